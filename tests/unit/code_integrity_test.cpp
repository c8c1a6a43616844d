// The code-integrity rule on fixtures: a table of /proc/PID/maps texts over a made-up tree of
// files, each file with its owner, mode, device and inode.
#include "platform/linux/shared/code_integrity.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace quorlen {
namespace {

// Owners in the fixture: root, whose files may pass the rule, and an ordinary user, whose files
// may not.
constexpr uid_t kRoot = 0;
constexpr uid_t kUser = 1000;

// A made-up file tree: folders up to /, each file with its owner, mode, device and inode.
class Tree {
  public:
    // Root-owned 0755 folders and 0644 files, a user's folder and library, and sticky
    // world-writable /tmp holding a root file; every entry has device 8:1, matching "08:01" in
    // maps lines.
    Tree() {
        folder("/");
        folder("/usr");
        folder("/usr/lib");
        folder("/usr/bin");
        file("/usr/bin/quorlen-safe", 10);
        file("/usr/lib/libc.so.6", 11);
        folder("/home", kRoot);
        folder("/home/user", kUser);
        file("/home/user/evil.so", 20, kUser);
        folder("/tmp", kRoot, 01777);
        file("/tmp/lib.so", 21);
    }

    // Assigning over an existing path replaces it, which is how a case's change loosens a mode or
    // swaps an inode.
    void folder(const std::string& path, uid_t owner = kRoot, mode_t mode = 0755) {
        entries_[path] = info(S_IFDIR | mode, owner, 1);
    }
    void file(const std::string& path, ino_t inode, uid_t owner = kRoot, mode_t mode = 0644) {
        entries_[path] = info(S_IFREG | mode, owner, inode);
    }
    // Puts a symbolic link at the path, so a mapping there is reached through a link.
    void link(const std::string& path) { entries_[path] = info(S_IFLNK | 0777, kRoot, 40); }

    // The returned function captures this, so the Tree must outlive every call; an unknown path
    // yields false, as a failed stat would.
    PathLookup lookup() const {
        return [this](const std::string& path, struct stat& out) {
            const auto found = entries_.find(path);
            if (found == entries_.end()) return false;
            out = found->second;
            return true;
        };
    }

  private:
    // Folders all get inode 1; files take the inode their maps line names, so a different inode
    // stands for a file replaced after mapping.
    static struct stat info(mode_t mode, uid_t owner, ino_t inode) {
        struct stat s {};
        s.st_mode = mode;
        s.st_uid = owner;
        s.st_gid = 0;
        s.st_ino = inode;
        s.st_dev = makedev(8, 1);
        return s;
    }

    std::map<std::string, struct stat> entries_;
};

// One line of a maps text: the mapping of `path` (device 08:01) with `perms`.
std::string mapping(const std::string& perms, const std::string& path, ino_t inode,
                    const std::string& device = "08:01") {
    // Fields follow /proc/PID/maps: address range, permissions, offset, device, inode, padding,
    // path.
    return "7f0000000000-7f0000001000 " + perms + " 00000000 " + device + " " +
           std::to_string(inode) + "                 " + path + "\n";
}

const std::string kProgram = mapping("r-xp", "/usr/bin/quorlen-safe", 10);
const std::string kLibc = mapping("r-xp", "/usr/lib/libc.so.6", 11);
// Anonymous writable memory with no path and no execute bit.
const std::string kData = "7f0000002000-7f0000003000 rw-p 00000000 00:00 0 \n";
// The one executable pseudo-mapping the rule accepts.
const std::string kVdso = "7fff00000000-7fff00002000 r-xp 00000000 00:00 0          [vdso]\n";

struct Case {
    const char* name;
    std::string maps;
    std::function<void(Tree&)> change;
    bool trusted;
};

// Passing needs at least one executable file mapping and every executable mapping to be the vDSO
// or a regular file owned by root and not writable by group or others. Its folders up to / must
// not be writable by group or others either, even with the sticky bit as on /tmp. The device and
// inode in the maps line must match the lookup. Mappings without execute are not checked.
TEST(CodeIntegrity, TrustsOnlyCodeFromFilesOnlyRootCanChange) {
    const auto same = [](Tree&) {};
    const Case cases[] = {
        {"the program and its libraries, the vDSO, data", kProgram + kLibc + kData + kVdso, same,
         true},
        {"a user's file mapped without execute",
         kProgram + mapping("r--p", "/home/user/evil.so", 20), same, true},
        {"no executable file at all", kData + kVdso, same, false},
        {"anonymous executable memory",
         kProgram + "7f0000004000-7f0000005000 rwxp 00000000 00:00 0\n", same, false},
        {"an executable pseudo-file other than the vDSO",
         kProgram + "7f0000004000-7f0000005000 r-xp 00000000 00:00 0   [heap]\n", same, false},
        {"a user's library", kProgram + mapping("r-xp", "/home/user/evil.so", 20), same, false},
        {"root's library in a folder others can write",
         kProgram + mapping("r-xp", "/tmp/lib.so", 21), same, false},
        {"root's library in a folder its group can write", kProgram + kLibc,
         [](Tree& t) { t.folder("/usr/lib", kRoot, 0775); }, false},
        {"root's library that its group can write", kProgram + kLibc,
         [](Tree& t) { t.file("/usr/lib/libc.so.6", 11, kRoot, 0664); }, false},
        {"a library replaced since it was mapped", kProgram + kLibc,
         [](Tree& t) { t.file("/usr/lib/libc.so.6", 12); }, false},
        {"a mapping of another device",
         kProgram + mapping("r-xp", "/usr/lib/libc.so.6", 11, "08:02"), same, false},
        {"a library deleted since it was mapped",
         kProgram + mapping("r-xp", "/usr/lib/libold.so (deleted)", 30), same, false},
        {"a library behind a link", kProgram + kLibc, [](Tree& t) { t.link("/usr/lib/libc.so.6"); },
         false},
    };
    for (const Case& c : cases) {
        // A fresh tree per case keeps one case's change from reaching the next.
        Tree tree;
        c.change(tree);
        std::istringstream maps(c.maps);
        EXPECT_EQ(executableMappingsOnlyRootCanChange(maps, tree.lookup()), c.trusted) << c.name;
    }
}

}  // namespace
}  // namespace quorlen
