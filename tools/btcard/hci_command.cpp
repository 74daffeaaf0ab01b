#include "tools/btcard/hci_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/h4_framer.h"
#include "sim/hci.h"
#include "tools/btcard/hci_names.h"
#include "tools/btcard/hex_text.h"

namespace btcard {

namespace {

// A connected byte stream to the bridge, or -1 with the reason.
int ConnectToBridge(const std::string& where, std::string* error) {
    if (where.rfind("unix:", 0) == 0) {
        std::string path = where.substr(5);
        sockaddr_un address{};
        if (path.empty() || path.size() >= sizeof address.sun_path) {
            *error = "unix:PATH needs a socket path shorter than " + std::to_string(sizeof address.sun_path);
            return -1;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            *error = "cannot connect to " + path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }
    if (where.rfind("tcp:", 0) == 0) {
        // A bare port is the bridge's own, on 127.0.0.1, as run -l tcp:PORT
        // listens.
        std::string rest = where.substr(4);
        if (rest.find(':') == std::string::npos) rest = "127.0.0.1:" + rest;
        size_t colon = rest.rfind(':');
        if (colon == 0 || colon + 1 == rest.size()) {
            *error = "tcp: needs [HOST:]PORT, not '" + where.substr(4) + "'";
            return -1;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(rest.substr(0, colon).c_str(), rest.substr(colon + 1).c_str(), &hints, &found);
        if (rc != 0) {
            *error = "cannot resolve " + rest + ": " + ::gai_strerror(rc);
            return -1;
        }
        int fd = -1;
        std::string why = "no address";
        for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
            fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
            if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
                why = std::strerror(errno);
                ::close(fd);
                fd = -1;
            }
        }
        ::freeaddrinfo(found);
        if (fd < 0) {
            *error = "cannot connect to " + rest + ": " + why;
            return -1;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    // A terminal: the bridge's pseudo-terminal, raw.
    int fd = ::open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + where + ": " + std::strerror(errno);
        return -1;
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(fd, TCSANOW, &settings);
    }
    return fd;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Whether the event answers the command: its Command Complete or Command
// Status.
bool Answers(const std::vector<uint8_t>& event, uint16_t opcode) {
    if (event.size() >= 6 && event[1] == sim::hci::kCommandCompleteEvent) {
        return static_cast<uint16_t>(event[4] | event[5] << 8) == opcode;
    }
    if (event.size() >= 7 && event[1] == sim::hci::kCommandStatusEvent) {
        return static_cast<uint16_t>(event[5] | event[6] << 8) == opcode;
    }
    return false;
}

// Whether the bridge has left our bytes unread: it serves one client at a
// time, and until it takes this one nothing is read from it. A unix
// socket says how much of what we sent its peer has not taken; for TCP the
// kernel's table shows the bridge's end of the connection with its
// receive queue. False when it cannot be told.
bool BridgeHasNotRead(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    if (local.ss_family == AF_UNIX) {
        int unread = 0;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;
    }
    if (local.ss_family != AF_INET || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return false;
    }
    // /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", addresses as
    // the kernel holds them in hex, ports in hex. The bridge's end has the
    // peer's address as local and ours as remote.
    auto text = [](const sockaddr_storage& address) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        char out[16];
        std::snprintf(out, sizeof out, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
        return std::string(out);
    };
    std::string bridgeEnd = text(peer), ourEnd = text(local);
    std::ifstream table("/proc/net/tcp");
    std::string row;
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from != bridgeEnd || to != ourEnd) continue;
        size_t colon = queues.find(':');
        return colon != std::string::npos && std::strtoul(queues.c_str() + colon + 1, nullptr, 16) > 0;
    }
    return false;
}

constexpr int kBusyLookAfterMs = 500;
const char* const kServingAnother = "the bridge is serving another client";

}  // namespace

int RunHciCommand(const HciOptions& options) {
    std::string error;
    int fd = ConnectToBridge(options.connect, &error);
    if (fd < 0) {
        std::fprintf(stderr, "btcard hci: %s\n", error.c_str());
        return kExitFailed;
    }
    std::vector<uint8_t> command = sim::hci::Command(options.opcode, options.parameters);
    std::printf("%s: %s\n", DescribePacket(true, command.data(), command.size()).c_str(),
                HexBytes(command.data(), command.size()).c_str());
    std::fflush(stdout);
    if (!WriteAll(fd, command)) {
        std::fprintf(stderr, "btcard hci: cannot send the command: %s\n", std::strerror(errno));
        ::close(fd);
        return kExitFailed;
    }

    // Packets other than the answer (a Number_Of_Completed_Packets, data)
    // are shown and passed over.
    sim::H4Framer framing;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> answer;
    // -t 0 waits for ever.
    auto sent = std::chrono::steady_clock::now();
    auto deadline = sent + std::chrono::milliseconds(options.timeoutMs);
    bool forEver = options.timeoutMs == 0;
    bool busyLooked = false, busy = false;
    uint8_t buffer[1024];
    bool ended = false;
    while (answer.empty() && !ended) {
        auto now = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (!forEver && left.count() <= 0) break;
        int waitMs = forEver ? -1 : static_cast<int>(left.count());
        if (!busyLooked) {
            auto untilLook = kBusyLookAfterMs -
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - sent).count();
            if (untilLook <= 0) {
                busyLooked = true;
                busy = BridgeHasNotRead(fd);
                if (busy) {
                    std::fprintf(stderr, "btcard hci: %s; waiting my turn%s\n", kServingAnother,
                                 forEver ? "" : (" (-t " + std::to_string(options.timeoutMs) + " ms)").c_str());
                }
                continue;
            }
            if (waitMs < 0 || untilLook < waitMs) waitMs = static_cast<int>(untilLook);
        }
        pollfd pfd = {fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended = true;
            break;
        }
        framing.Feed(buffer, static_cast<size_t>(got),
                     [&](sim::H4Framer::Piece piece, const uint8_t* bytes, size_t n, bool ends) {
                         if (!answer.empty()) return;
                         if (piece == sim::H4Framer::Piece::Garbage) {
                             std::printf("%s: %s\n", DescribePacket(false, bytes, n).c_str(),
                                         HexBytes(bytes, n).c_str());
                             return;
                         }
                         packet.insert(packet.end(), bytes, bytes + n);
                         if (!ends) return;
                         std::printf("%s: %s\n", DescribePacket(false, packet.data(), packet.size()).c_str(),
                                     HexBytes(packet.data(), packet.size()).c_str());
                         if (packet[0] == sim::hci::kEventPacket && Answers(packet, options.opcode)) answer = packet;
                         packet.clear();
                     });
    }
    if (answer.empty()) {
        if (ended) {
            std::fprintf(stderr, "btcard hci: the bridge closed the stream before the answer came\n");
        } else {
            // Still unread at the end: the wait was for another client.
            busy = BridgeHasNotRead(fd);
            std::fprintf(stderr, "btcard hci: no answer within %u ms%s%s\n", options.timeoutMs, busy ? ": " : "",
                         busy ? kServingAnother : "");
        }
        ::close(fd);
        return kExitFailed;
    }
    ::close(fd);
    uint8_t status = 0;
    if (answer[1] == sim::hci::kCommandStatusEvent) {
        status = answer[3];
        std::printf("status 0x%02x %s (Command Status)\n", status, StatusName(status));
    } else {
        status = answer.size() > 6 ? answer[6] : 0;
        std::printf("status 0x%02x %s", status, StatusName(status));
        if (answer.size() > 7)
            std::printf("; return parameters %s", HexBytes(answer.data() + 7, answer.size() - 7).c_str());
        if (options.opcode == sim::hci::kReadBdAddr && status == 0 && answer.size() >= 13) {
            sim::BdAddr address;
            std::copy(answer.begin() + 7, answer.begin() + 13, address.begin());
            std::printf("; address %s", BdAddrText(address).c_str());
        }
        std::printf("\n");
    }
    return status == sim::hci::kSuccess ? kExitSuccess : kExitFailed;
}

}  // namespace btcard
