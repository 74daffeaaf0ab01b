#include "sim/btvirt_shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

std::string Reason(const std::string& path, const char* what) { return path + ": " + what; }

// A plain file with one name: what a shared file must be before use.
bool PlainFile(int fd, const std::string& path, struct stat* info, std::string* error) {
    if (::fstat(fd, info) != 0) {
        *error = Reason(path, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(info->st_mode)) {
        *error = Reason(path, "not a plain file (refused)");
        return false;
    }
    if (info->st_nlink != 1) {
        *error = Reason(path, "has more than one name, a hard link (refused)");
        return false;
    }
    return true;
}

std::string OpenFailure(const std::string& path) {
    if (errno == ELOOP) return Reason(path, "a symbolic link (refused: shared files are never followed)");
    if (errno == EISDIR) return Reason(path, "not a plain file (refused)");
    return Reason(path, std::strerror(errno));
}

}  // namespace

int OpenSharedLockFile(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = OpenFailure(path);
        return -1;
    }
    struct stat info {};
    if (!PlainFile(fd, path, &info, error)) {
        ::close(fd);
        return -1;
    }
    // Other users' runs share it: the one who made it opens it to all.
    if (info.st_uid == ::geteuid()) ::fchmod(fd, 0666);
    return fd;
}

pid_t ReadOwnPidFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info {};
    std::string ignored;
    char text[32] = {};
    ssize_t got = 0;
    if (PlainFile(fd, path, &info, &ignored) && info.st_uid == ::geteuid()) {
        got = ::read(fd, text, sizeof text - 1);
    }
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && end != text ? static_cast<pid_t>(pid) : 0;
}

bool WriteOwnPidFile(const std::string& path, pid_t pid, std::string* error) {
    RemoveOwnFile(path, S_IFREG);
    // O_EXCL: whatever still holds the name (a link, another user's file)
    // is not written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno == EEXIST ? Reason(path, "is another user's or not a plain file (refused)") : OpenFailure(path);
        return false;
    }
    const std::string text = std::to_string(pid) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) *error = Reason(path, std::strerror(errno));
    ::close(fd);
    return written;
}

void RemoveOwnFile(const std::string& path, mode_t type) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if ((info.st_mode & S_IFMT) != type || info.st_uid != ::geteuid()) return;
    ::unlink(path.c_str());
}

}  // namespace sim
