#include "sim/btvirt_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/btvirt_shared_files.h"

extern char** environ;

namespace sim {

namespace {

// Next to btvirt's own sockets, shared by every process on the machine.
constexpr const char* kGuardLockPath = "/tmp/btcard-btvirt.lock";   // start and stop, one at a time
constexpr const char* kUsersLockPath = "/tmp/btcard-btvirt.users";  // a shared lock per user
constexpr const char* kPidPath = "/tmp/btcard-btvirt.pid";          // the btvirt a user started

constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string FindBtvirt() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/bin:/usr/sbin:/usr/local/bin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        const std::string candidate = dir + "/btvirt";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Whether someone accepts connections on the socket. (Each connection is a
// controller to btvirt; it is gone again when the connection closes.)
bool SocketAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answers;
}

// btvirt's sockets (it serves all of them with -s); a btvirt that was
// killed leaves them behind, and a new one could not bind them.
const char* const kBtvirtSockets[] = {"/tmp/bt-server-bredr", "/tmp/bt-server-le", "/tmp/bt-server-bredrle",
                                      "/tmp/bt-server-amp", "/tmp/bt-server-mon"};

bool Lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Holds the start/stop lock for its lifetime.
class StartStopGuard {
public:
    StartStopGuard() : fd_(OpenSharedLockFile(kGuardLockPath, &error_)) {
        if (fd_ >= 0 && !Lock(fd_, LOCK_EX)) {
            error_ = std::string("cannot lock ") + kGuardLockPath + ": " + std::strerror(errno);
        }
    }
    bool Held() const { return fd_ >= 0 && error_.empty(); }
    const std::string& Error() const { return error_; }
    ~StartStopGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StartStopGuard(const StartStopGuard&) = delete;
    StartStopGuard& operator=(const StartStopGuard&) = delete;

private:
    std::string error_;
    const int fd_;
};

bool IsBtvirt(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name == "btvirt";
}

pid_t SpawnBtvirt(const std::string& program, std::string* error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: a signal meant for the starting test does not
    // take down a btvirt that other tests still use.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

    std::string name = "btvirt";
    std::string serve = "-s";
    char* argv[] = {name.data(), serve.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error) *error = "cannot start " + program + ": " + std::strerror(rc);
        return 0;
    }
    return pid;
}

// Reaps a btvirt this process started, once it has ended (a little after
// its socket closed), so that none is left a zombie; gives up after the
// stop time-out. Other processes are not its parent: waitpid fails at once.
void Reap(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool WaitFor(const std::chrono::steady_clock::duration timeout, bool (*condition)()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool BredrAnswers() { return SocketAnswers(BtvirtServer::kBredrSocketPath); }
bool BredrSilent() { return !SocketAnswers(BtvirtServer::kBredrSocketPath); }

void StopBtvirt(pid_t pid) {
    if (pid <= 0 || !IsBtvirt(pid)) {
        return;  // gone already, or the pid now belongs to another program
    }
    ::kill(pid, SIGTERM);
    WaitFor(kStopTimeout, &BredrSilent);
    Reap(pid);
}

// With the start/stop lock held: when no run uses btvirt any more (none
// holds the users' lock), what a run that was killed left is cleared away:
// the btvirt it started (its pid file says which), the pid file, and
// sockets that nobody serves.
void ClearWhatADeadRunLeft() {
    std::string ignored;
    const int probe = OpenSharedLockFile(kUsersLockPath, &ignored);
    if (probe < 0) return;
    if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
        const pid_t pid = ReadOwnPidFile(kPidPath);
        if (pid > 0) StopBtvirt(pid);
        RemoveOwnFile(kPidPath, S_IFREG);
        if (!SocketAnswers(BtvirtServer::kBredrSocketPath)) {
            for (const char* path : kBtvirtSockets) RemoveOwnFile(path, S_IFSOCK);
        }
    }
    ::close(probe);
}

}  // namespace

bool BtvirtServer::Installed() { return !FindBtvirt().empty(); }

std::unique_ptr<BtvirtServer> BtvirtServer::Acquire(std::string* error) {
    StartStopGuard guard;
    if (!guard.Held()) {
        if (error) *error = guard.Error();
        return nullptr;
    }
    ClearWhatADeadRunLeft();
    std::string why;
    const int usersFd = OpenSharedLockFile(kUsersLockPath, &why);
    if (usersFd < 0 || !Lock(usersFd, LOCK_SH)) {
        if (usersFd >= 0) why = std::string("cannot lock ") + kUsersLockPath + ": " + std::strerror(errno);
        if (error) *error = why;
        if (usersFd >= 0) ::close(usersFd);
        return nullptr;
    }
    if (BredrAnswers()) {
        return std::unique_ptr<BtvirtServer>(new BtvirtServer(usersFd, false, kBredrSocketPath));
    }
    const std::string program = FindBtvirt();
    if (program.empty()) {
        if (error) *error = "btvirt is not installed (Debian package bluez-test-tools)";
        ::close(usersFd);
        return nullptr;
    }
    const pid_t pid = SpawnBtvirt(program, error);
    if (pid == 0) {
        ::close(usersFd);
        return nullptr;
    }
    if (!WriteOwnPidFile(kPidPath, pid, &why)) {
        // A btvirt nobody could stop later is not left running.
        if (error) *error = why;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(usersFd);
        return nullptr;
    }
    if (!WaitFor(kStartTimeout, &BredrAnswers)) {
        if (error) *error = std::string("btvirt did not serve ") + kBredrSocketPath;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        RemoveOwnFile(kPidPath, S_IFREG);
        ::close(usersFd);
        return nullptr;
    }
    return std::unique_ptr<BtvirtServer>(new BtvirtServer(usersFd, true, kBredrSocketPath));
}

std::unique_ptr<BtvirtServer> BtvirtServer::Acquire(const std::string& socketPath, std::string* error) {
    char resolved[PATH_MAX];
    const bool leadsToBredr = socketPath == kBredrSocketPath || (::realpath(socketPath.c_str(), resolved) != nullptr &&
                                                                 std::string(resolved) == kBredrSocketPath);
    if (leadsToBredr) {
        return Acquire(error);
    }
    if (!SocketAnswers(socketPath)) {
        if (error) {
            *error = "nothing serves " + socketPath + " (btvirt listens only on " + kBredrSocketPath + ")";
        }
        return nullptr;
    }
    return std::unique_ptr<BtvirtServer>(new BtvirtServer(-1, false, socketPath));
}

BtvirtServer::BtvirtServer(int usersFd, bool startedHere, std::string socketPath)
    : usersFd_(usersFd), startedHere_(startedHere), socketPath_(std::move(socketPath)) {}

BtvirtServer::~BtvirtServer() {
    if (usersFd_ < 0) {
        return;  // another socket: nothing counted, nothing started
    }
    StartStopGuard guard;
    ::close(usersFd_);  // drops this user's shared lock
    std::string ignored;
    const int probe = OpenSharedLockFile(kUsersLockPath, &ignored);
    if (probe < 0) {
        return;
    }
    if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
        // The last user: stop a btvirt that a user started.
        const pid_t pid = ReadOwnPidFile(kPidPath);
        if (pid > 0) {
            StopBtvirt(pid);
            RemoveOwnFile(kPidPath, S_IFREG);
        }
    }
    ::close(probe);
}

}  // namespace sim
