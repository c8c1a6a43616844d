#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/shared/code_integrity.h"

namespace quorlen {
namespace {

// Every folder from `path`'s parent up to the root must pass, or the file can be swapped.
// Folders already found to pass are in `passed`; most libraries share theirs.
bool foldersOnlyRootCanChange(std::string path, std::set<std::string>& passed,
                              const PathLookup& lookup) {
    std::vector<std::string> checked;
    while (true) {
        auto slash = path.find_last_of('/');
        if (slash == std::string::npos) return false;
        path.resize(slash == 0 ? 1 : slash);
        if (passed.count(path) != 0) break;
        struct stat info {};
        if (!lookup(path, info) || !S_ISDIR(info.st_mode) || !onlyRootCanChange(info)) {
            return false;
        }
        checked.push_back(path);
        if (path == "/") break;
    }
    passed.insert(checked.begin(), checked.end());
    return true;
}

// One line of /proc/self/maps: "start-end perms offset major:minor inode path".
bool mappingIsTrusted(const std::string& line, bool& executableFile,
                      std::set<std::string>& passedFolders, const PathLookup& lookup) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    std::string path;
    std::getline(fields >> std::ws, path);
    executableFile = false;
    if (perms.size() < 3 || perms[2] != 'x') return true;
    if (path.empty() || path[0] != '/') {
        // Anonymous executable memory, or a pseudo-file other than the vDSO's, is code
        // that came from no installed file.
        return path == "[vdso]" || path == "[vsyscall]";
    }
    executableFile = true;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) return false;
    struct stat info {};
    // A path that no longer names the mapped file (replaced or deleted) is not trusted.
    if (!lookup(path, info) || !S_ISREG(info.st_mode)) return false;
    if (info.st_dev != makedev(major, minor) || info.st_ino != inode) return false;
    return onlyRootCanChange(info) && foldersOnlyRootCanChange(path, passedFolders, lookup);
}

}  // namespace

bool onlyRootCanChange(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool executableMappingsOnlyRootCanChange(std::istream& maps) {
    return executableMappingsOnlyRootCanChange(maps,
                                               [](const std::string& path, struct stat& info) {
                                                   return ::lstat(path.c_str(), &info) == 0;
                                               });
}

bool executableMappingsOnlyRootCanChange(std::istream& maps, const PathLookup& lookup) {
    std::string line;
    bool sawFile = false;
    std::set<std::string> passedFolders;
    while (std::getline(maps, line)) {
        bool executableFile = false;
        if (!mappingIsTrusted(line, executableFile, passedFolders, lookup)) return false;
        sawFile = sawFile || executableFile;
    }
    return sawFile;
}

}  // namespace quorlen
