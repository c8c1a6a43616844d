// The guard's judgement of a caller on a fixture /proc: one process's stat, status, exe link
// and maps in a temporary folder, changed case by case.
#include "guard/peer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quorlen::guard {
namespace {

namespace fs = std::filesystem;

// The identities the fixture writes: uid 1000 in every uid slot, the user's own group 1000, the
// program's group 4321 in the gid slots after the first, and start time 777 as field 22 of stat.
constexpr pid_t kPid = 4242;
constexpr uid_t kUid = 1000;
constexpr gid_t kUserGroup = 1000;
constexpr gid_t kProgramGroup = 4321;
constexpr std::uint64_t kStartTime = 777;

// The executable mappings of this test's own libc: files only root can change, as the
// installed program's are.
std::string trustedMaps() {
    // Reads this test process's own maps and keeps the libc lines, which carry a real device and
    // inode; the trusted case depends on these lines being accepted.
    std::ifstream own("/proc/self/maps");
    std::string line;
    std::string maps;
    while (std::getline(own, line)) {
        if (line.find("/libc.so") != std::string::npos) maps += line + "\n";
    }
    return maps;
}

// A maps line that maps `path` as code, with its device and inode.
std::string mappingOf(const fs::path& path) {
    // Takes the device and inode from a real stat, so the line matches the file and only the
    // file's writable location can make it untrusted.
    struct stat info {};
    ::stat(path.c_str(), &info);
    char device[32];
    // Major and minor in hex with at least two digits each, the form maps lines use, e.g. 08:01.
    std::snprintf(device, sizeof device, "%02x:%02x", major(info.st_dev), minor(info.st_dev));
    return "7f0000004000-7f0000005000 r-xp 00000000 " + std::string(device) + " " +
           std::to_string(info.st_ino) + " " + path.string() + "\n";
}

class Fixture {
  public:
    Fixture() {
        // mkdtemp replaces the X's in place, so the name must be a writable array; every Fixture
        // gets its own folder, which the destructor removes.
        char name[] = "/tmp/quorlen-peer-test.XXXXXX";
        root_ = ::mkdtemp(name);
        proc_ = root_ / "proc";
        process_ = proc_ / std::to_string(kPid);
        fs::create_directories(process_);
        program_ = root_ / "quorlen-safe";
        write(program_, "the installed program");
        write(root_ / "another-program", "another program");
        writeStat(kStartTime);
        // Uid and Gid lines list the real, effective, saved and filesystem ids: every uid is 1000,
        // the real gid is 1000 and the other three are 4321; TracerPid 0 means no tracer.
        writeStatus("1000\t1000\t1000\t1000", "1000\t4321\t4321\t4321", "0");
        // exe points at the program file, as the kernel's link names a process's executable.
        fs::create_symlink(program_, process_ / "exe");
        write(process_ / "maps", trustedMaps());
    }
    ~Fixture() { fs::remove_all(root_); }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    void writeStat(std::uint64_t startTime) {
        // pid (comm) state, then fields 4 to 21, then the start time (field 22).
        std::string line = std::to_string(kPid) + " (quorlen) (safe) S";
        // Fields 4 to 21 are eighteen zeros, the start time follows as field 22, and two more
        // fields end the line.
        for (int field = 4; field <= 21; ++field) line += " 0";
        write(process_ / "stat", line + " " + std::to_string(startTime) + " 0 0\n");
    }
    void writeStatus(const std::string& uids, const std::string& gids, const std::string& tracer) {
        write(process_ / "status", "Name:\tquorlen-safe\nUid:\t" + uids + "\nGid:\t" + gids +
                                       "\nTracerPid:\t" + tracer + "\n");
    }
    void pointExeAt(const fs::path& target) {
        fs::remove(process_ / "exe");
        fs::create_symlink(target, process_ / "exe");
    }
    void writeMaps(const std::string& maps) { write(process_ / "maps", maps); }
    void remove(const char* leaf) { fs::remove(process_ / leaf); }

    const fs::path& root() const { return root_; }
    // proc_ is handed over as the /proc root, so judge reads the fixture's files instead of the
    // system's.
    TrustedProgram program() const { return {program_.string(), kProgramGroup, proc_.string()}; }

  private:
    static void write(const fs::path& path, const std::string& text) {
        // The temporary ofstream writes and closes at the end of the statement.
        std::ofstream(path) << text;
    }

    fs::path root_, proc_, process_, program_;
};

struct Case {
    const char* name;
    Peer peer;
    std::function<void(Fixture&)> change;
    Verdict verdict;
};

TEST(Judge, TrustsOnlyTheUntracedInstalledProgramWithItsGroup) {
    // Without libc lines the maps file would hold no trusted code, and the trusted case could not
    // pass.
    ASSERT_FALSE(trustedMaps().empty());
    // The baseline peer: it connected with the program's group and the start time that the stat
    // file holds.
    const Peer peer{kPid, kUid, kProgramGroup, kStartTime};
    const auto same = [](Fixture&) {};
    const Case cases[] = {
        {"the installed program, exec'd with its group", peer, same, Verdict::trusted},
        {"connected without the group (traced at exec, or another program)",
         Peer{kPid, kUid, kUserGroup, kStartTime}, same, Verdict::wrongGroup},
        {"the group is the user's own, not the exec's", peer,
         [](Fixture& f) { f.writeStatus("1000\t1000\t1000\t1000", "4321\t4321\t4321\t4321", "0"); },
         Verdict::wrongGroup},
        {"root connected", Peer{kPid, 0, kProgramGroup, kStartTime}, same, Verdict::rootCaller},
        {"root among its ids now", peer,
         [](Fixture& f) { f.writeStatus("1000\t1000\t0\t1000", "1000\t4321\t4321\t4321", "0"); },
         Verdict::rootCaller},
        {"its id now names a later process", peer, [](Fixture& f) { f.writeStat(kStartTime + 1); },
         Verdict::gone},
        {"the process ended", peer, [](Fixture& f) { f.remove("stat"); }, Verdict::gone},
        {"a tracer attached since", peer,
         [](Fixture& f) {
             // TracerPid 99 gives traced even though the group and ids are still right.
             f.writeStatus("1000\t1000\t1000\t1000", "1000\t4321\t4321\t4321", "99");
         },
         Verdict::traced},
        {"another executable", peer, [](Fixture& f) { f.pointExeAt(f.root() / "another-program"); },
         Verdict::otherProgram},
        {"code from no file", peer,
         [](Fixture& f) {
             // An executable mapping with device 00:00 and inode 0 is code from no file.
             f.writeMaps(trustedMaps() + "7f0000004000-7f0000005000 rwxp 00000000 00:00 0\n");
         },
         Verdict::untrustedCode},
        {"code from a file anyone may change", peer,
         [](Fixture& f) {
             // The fixture's own folder is under /tmp, which everyone may write.
             f.writeMaps(trustedMaps() + mappingOf(f.root() / "quorlen-safe"));
         },
         Verdict::untrustedCode},
        {"no maps to read", peer, [](Fixture& f) { f.remove("maps"); }, Verdict::untrustedCode},
    };
    for (const Case& c : cases) {
        // A fresh Fixture per case, so no change carries over into the next case.
        Fixture fixture;
        c.change(fixture);
        EXPECT_EQ(judge(c.peer, fixture.program()), c.verdict) << c.name;
    }
}

TEST(Judge, ReadsTheStartTimeAfterACommandNameWithSpacesAndParentheses) {
    Fixture fixture;
    EXPECT_EQ(processStartTime(kPid, (fixture.root() / "proc").string()), kStartTime);
    // Pid 4243 has no folder under the fixture's proc, so no start time is found.
    EXPECT_EQ(processStartTime(kPid + 1, (fixture.root() / "proc").string()), std::nullopt);
}

}  // namespace
}  // namespace quorlen::guard
