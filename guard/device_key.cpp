#include "guard/device_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/random.h"

namespace quorlen::guard {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads exactly `size` bytes into `into`, and then requires the end of the file: a longer
// file is not one the guard wrote.
bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    std::uint8_t extra = 0;
    return ::read(fd, &extra, 1) == 0;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Makes a rename, link or unlink in the folder of `path` survive a crash.
void syncFolderOf(const std::string& path) {
    const FileDescriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
}

// Opens `path` for reading when it is a plain file of this user closed to others, and
// returns its size in `size`; -1 otherwise.
int openPrivate(const std::string& path, off_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        return -1;
    }
    size = info.st_size;
    return fd;
}

}  // namespace

bool prepareStateDirectory(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat folder {};
    return ::lstat(directory.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
           folder.st_uid == ::geteuid() && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Presence presenceOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return Presence::present;
    return errno == ENOENT ? Presence::absent : Presence::unknown;
}

std::optional<SecretBytes> readKeyFile(const std::string& path) {
    off_t size = 0;
    const FileDescriptor fd(openPrivate(path, size));
    if (fd.get() < 0 || size != static_cast<off_t>(kDeviceKeyBytes)) return std::nullopt;
    SecretBytes key(kDeviceKeyBytes);
    if (!readExactly(fd.get(), key.data(), key.size())) return std::nullopt;
    return key;
}

std::optional<std::vector<std::uint8_t>> readPrivateFile(const std::string& path,
                                                         std::size_t limit) {
    off_t size = 0;
    const FileDescriptor fd(openPrivate(path, size));
    if (fd.get() < 0 || size < 0 || static_cast<std::size_t>(size) > limit) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!readExactly(fd.get(), bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

bool writePartialFile(const std::string& partial, std::span<const std::uint8_t> bytes) {
    // A partial file is never in use: a crash before its commit leaves it behind.
    ::unlink(partial.c_str());
    const FileDescriptor fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return false;
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

Commit commitFile(const std::string& partial, const std::string& path) {
    // link() and not rename(): it fails when a file is already in place, and that one, which
    // may hold the only copy of a key in use, is kept.
    const bool linked = ::link(partial.c_str(), path.c_str()) == 0;
    const int error = errno;
    ::unlink(partial.c_str());
    syncFolderOf(path);
    if (linked) return Commit::done;
    return error == EEXIST ? Commit::exists : Commit::failed;
}

bool removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    syncFolderOf(path);
    return true;
}

std::optional<SecretBytes> createKeyFile(const std::string& path) {
    SecretBytes key(kDeviceKeyBytes);
    if (!fillRandom(std::span(key.data(), key.size()))) return std::nullopt;
    const std::string partial = path + ".new";
    if (!writePartialFile(partial, key.bytes())) return std::nullopt;
    switch (commitFile(partial, path)) {
        case Commit::done:
            return key;
        case Commit::exists:
            return readKeyFile(path);
        case Commit::failed:
            break;
    }
    return std::nullopt;
}

}  // namespace quorlen::guard
