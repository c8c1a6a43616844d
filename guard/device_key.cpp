#include "guard/device_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/random.h"

namespace quorlen::guard {
namespace {

constexpr const char* kFileName = "device-key";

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

bool readAll(int fd, SecretBytes& into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::read(fd, into.data() + done, into.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    // Nothing may follow: a longer file is not a key this guard made.
    std::uint8_t extra = 0;
    return ::read(fd, &extra, 1) == 0;
}

bool writeAll(int fd, const SecretBytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<SecretBytes> load(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
        info.st_size != static_cast<off_t>(kDeviceKeyBytes)) {
        return std::nullopt;
    }
    SecretBytes key(kDeviceKeyBytes);
    if (!readAll(fd.get(), key)) return std::nullopt;
    return key;
}

// Writes a fresh key beside the final name and renames it into place, so a crash leaves
// either no key or a whole one.
std::optional<SecretBytes> create(const std::string& directory, const std::string& path) {
    SecretBytes key(kDeviceKeyBytes);
    if (!fillRandom(std::span(key.data(), key.size()))) return std::nullopt;
    const std::string partial = path + ".new";
    ::unlink(partial.c_str());
    {
        const FileDescriptor fd(
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0 || !writeAll(fd.get(), key) || ::fsync(fd.get()) != 0) {
            ::unlink(partial.c_str());
            return std::nullopt;
        }
    }
    // link() fails if a key appeared meanwhile: that one is kept and used.
    if (::link(partial.c_str(), path.c_str()) != 0) {
        ::unlink(partial.c_str());
        return load(path);
    }
    ::unlink(partial.c_str());
    const FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return key;
}

}  // namespace

std::optional<SecretBytes> loadOrCreateDeviceKey(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat folder {};
    if (::lstat(directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    const std::string path = directory + "/" + kFileName;
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return load(path);
    if (errno != ENOENT) return std::nullopt;
    return create(directory, path);
}

}  // namespace quorlen::guard
