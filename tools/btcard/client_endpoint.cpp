#include "tools/btcard/client_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace btcard {

namespace {

// Clients waiting to be taken while one is served: rapid connects of a
// script must not stall.
constexpr int kListenBacklog = 128;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

class UnixSocketEndpoint : public ClientEndpoint {
public:
    ~UnixSocketEndpoint() override {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }

    bool Open(const std::string& path, std::string* error) {
        sockaddr_un address{};
        if (path.size() >= sizeof address.sun_path) {
            *error = "unix socket path too long: " + path;
            return false;
        }
        // A socket file left by an earlier run that nobody serves any more
        // is taken over; one somebody still listens on is not.
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (!S_ISSOCK(info.st_mode)) {
                *error = path + " exists and is not a socket";
                return false;
            }
            if (SomeoneListens(path)) {
                *error = path + " is in use by another server";
                return false;
            }
            ::unlink(path.c_str());
        }
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            *error = Errno("socket");
            return false;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Whoever can connect drives the card: the socket is the owner's
        // only, whatever the umask (the file takes its mode at bind).
        const mode_t umask = ::umask(0177);
        const bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::umask(umask);
        if (!bound || ::listen(fd_, kListenBacklog) != 0) {
            *error = Errno("cannot listen on " + path);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        path_ = path;
        return true;
    }

    std::string Description() const override { return "unix:" + path_; }
    int ListenDescriptor() const override { return fd_; }
    int TakeClient() override { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    bool ClientsLeave() const override { return true; }

private:
    static bool SomeoneListens(const std::string& path) {
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bool listens = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        return listens;
    }

    int fd_ = -1;
    std::string path_;
};

class TcpEndpoint : public ClientEndpoint {
public:
    ~TcpEndpoint() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool Open(uint16_t port, std::string* error) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            *error = Errno("socket");
            return false;
        }
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        // Loopback only: the bridge has no access control of its own.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, kListenBacklog) != 0) {
            *error = Errno("cannot listen on 127.0.0.1:" + std::to_string(port));
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        return true;
    }

    std::string Description() const override { return "tcp:127.0.0.1:" + std::to_string(port_); }
    int ListenDescriptor() const override { return fd_; }
    int TakeClient() override {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // HCI commands are small: send each at once.
            int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return client;
    }
    bool ClientsLeave() const override { return true; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The master side of a pseudo-terminal is the client stream; the slave is
// what a host stack opens as its serial port. btcard keeps a slave
// descriptor of its own open, so that a stack closing and reopening the
// port does not hang up the terminal, and so that the raw line settings
// made here stay in force. That also hides a stack's close from the
// master; the slave's node tells of it instead (inotify's close events).
class PtyEndpoint : public ClientEndpoint {
public:
    ~PtyEndpoint() override {
        if (closes_ >= 0) ::close(closes_);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    bool Open(std::string* error) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            *error = Errno("cannot create a pseudo-terminal");
            return false;
        }
        const char* name = ::ptsname(master_);
        if (name == nullptr) {
            *error = Errno("ptsname");
            return false;
        }
        path_ = name;
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            *error = Errno("cannot open " + path_);
            return false;
        }
        // H4 is binary: no echo, no line editing, no translation.
        termios settings{};
        if (::tcgetattr(slave_, &settings) == 0) {
            ::cfmakeraw(&settings);
            ::tcsetattr(slave_, TCSANOW, &settings);
        }
        // Watched after btcard's own open, so that only others' closes show.
        closes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (closes_ >= 0 && ::inotify_add_watch(closes_, path_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            ::close(closes_);
            closes_ = -1;
        }
        return true;
    }

    int LeaveDescriptor() const override { return closes_; }
    bool TakeLeaves() override {
        bool closed = false;
        alignas(inotify_event) char events[4096];
        for (;;) {
            ssize_t got = ::read(closes_, events, sizeof events);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) closed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return closed;
    }
    void Flush() override { ::tcflush(slave_, TCIFLUSH); }

    std::string Description() const override { return path_; }
    int ListenDescriptor() const override { return -1; }
    int TakeClient() override {
        if (taken_) return -1;
        taken_ = true;
        return ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
    }
    bool ClientsLeave() const override { return false; }

private:
    int master_ = -1;
    int slave_ = -1;
    int closes_ = -1;  // inotify: the slave's node closed by someone
    bool taken_ = false;
    std::string path_;
};

}  // namespace

std::unique_ptr<ClientEndpoint> OpenClientEndpoint(const RunOptions& options, std::string* error) {
    switch (options.listen) {
        case ListenKind::Unix: {
            auto endpoint = std::make_unique<UnixSocketEndpoint>();
            if (!endpoint->Open(options.unixPath, error)) return nullptr;
            return endpoint;
        }
        case ListenKind::Tcp: {
            auto endpoint = std::make_unique<TcpEndpoint>();
            if (!endpoint->Open(options.tcpPort, error)) return nullptr;
            return endpoint;
        }
        case ListenKind::Pty: {
            auto endpoint = std::make_unique<PtyEndpoint>();
            if (!endpoint->Open(error)) return nullptr;
            return endpoint;
        }
    }
    *error = "unknown endpoint";
    return nullptr;
}

}  // namespace btcard
