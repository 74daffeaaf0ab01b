#include "tools/btcard/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/btcard/bridge.h"
#include "tools/btcard/client_endpoint.h"
#include "tools/btcard/console.h"
#include "tools/btcard/modelled_device.h"
#include "tools/btcard/port_requests.h"
#include "tools/btcard/stop_signals.h"
#include "tools/btcard/traffic_log.h"

namespace btcard {

namespace {

// How often the bridge looks at the driver's overrun count (and, while the
// program runs in the background of a terminal, whether it is back in
// front).
constexpr int kWatchIntervalMs = 250;

// The console on standard input, cut into lines. It is read only while it
// can be: never with --no-console or without a standard input, and not
// while the program sits in the background of its terminal (a read there
// would stop the whole program with SIGTTIN).
class ConsoleInput {
public:
    explicit ConsoleInput(bool wanted)
        : open_(wanted && ::fcntl(STDIN_FILENO, F_GETFL) >= 0), terminal_(open_ && ::isatty(STDIN_FILENO) != 0) {}

    bool Open() const { return open_; }
    bool Terminal() const { return terminal_; }

    // Whether to read now.
    bool Readable() const {
        if (!open_) return false;
        if (!terminal_) return true;
        return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    }

    // False at end of input.
    bool ReadAvailable() {
        char buffer[512];
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // EIO: the terminal moved the program to the background meanwhile.
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) return true;
        if (got <= 0) {
            open_ = false;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    bool NextLine(std::string* line) {
        size_t end = pending_.find('\n');
        if (end == std::string::npos) return false;
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
    }

private:
    bool open_;
    bool terminal_;
    std::string pending_;
};

void Answer(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Says once per growth of the driver's overrun count that the card lost
// bytes; the count starts again with each open.
class OverrunWatch {
public:
    OverrunWatch(Bridge& bridge, const ModelledDevice& device, TrafficLog* log)
        : bridge_(bridge), device_(device), log_(log) {}

    void Look() {
        SerialPort* port = bridge_.Port();
        DriverStatistics statistics;
        if (port == nullptr || !GetStatistics(*port, &statistics)) return;
        if (statistics.hwOverruns < seen_) seen_ = 0;
        if (statistics.hwOverruns == seen_) return;
        uint32_t added = statistics.hwOverruns - seen_;
        seen_ = statistics.hwOverruns;
        std::string text = "the card overran " + std::to_string(added) + " more time(s), " +
                           std::to_string(seen_) + " since the open: bytes from the module were lost";
        const std::vector<sim::OverrunRecord> overruns = device_.Overruns();
        if (!overruns.empty()) text += "; the last: " + sim::DescribeOverrun(overruns.back());
        std::fprintf(stderr, "btcard: %s\n", text.c_str());
        if (log_ != nullptr) log_->AddNote("overrun: " + std::to_string(seen_) + " since the open");
    }

private:
    Bridge& bridge_;
    const ModelledDevice& device_;
    TrafficLog* log_;
    uint32_t seen_ = 0;
};

}  // namespace

int RunBridge(const RunOptions& options) {
    if (!InstallStopSignals(false)) {
        std::fprintf(stderr, "btcard: cannot set up signal handling\n");
        return kExitFailed;
    }
    // Reading the terminal from the background must not stop the program,
    // nor writing to it.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTIN, &ignore, nullptr);
    ::sigaction(SIGTTOU, &ignore, nullptr);

    std::string error;
    std::unique_ptr<ModelledDevice> device = ModelledDevice::Create(options.card, DeviceFaults{}, &error);
    if (!device) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return kExitFailed;
    }
    // The endpoint first: a place to listen that cannot be had is known
    // before the device is opened, and before a capture file is touched.
    // A client that comes early waits until the device is ready.
    std::unique_ptr<ClientEndpoint> endpoint = OpenClientEndpoint(options, &error);
    if (!endpoint) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return kExitFailed;
    }
    std::unique_ptr<TrafficLog> log = TrafficLog::Open(options.capture, options.card.verbose, &error);
    if (!log) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return kExitFailed;
    }
    Bridge bridge(*device, log.get());
    if (!bridge.StartDevice(options.card.rate, &error)) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "btcard: %s card, %s, line rate %u bit/s\n", CardName(options.card.card),
                 device->ControllerDescription().c_str(), options.card.rate);
    Answer("btcard: listening on " + endpoint->Description());

    Console console(*device, bridge, options.card.rate);
    if (!endpoint->ClientsLeave()) {
        Bridge::LastingStream stream;
        stream.leaveFd = endpoint->LeaveDescriptor();
        stream.takeLeaves = [&endpoint] { return endpoint->TakeLeaves(); };
        stream.flush = [&endpoint] { endpoint->Flush(); };
        bridge.Attach(endpoint->TakeClient(), &stream, options.card.rate);
    }

    ConsoleInput input(!options.noConsole);
    OverrunWatch overruns(bridge, *device, log.get());
    bool quit = false;
    while (!quit) {
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {StopDescriptor(), POLLIN, 0};
        int inputIndex = -1, listenIndex = -1, goneIndex = -1;
        if (input.Readable()) {
            inputIndex = static_cast<int>(count);
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (endpoint->ClientsLeave()) {
            if (bridge.ClientAttached()) {
                goneIndex = static_cast<int>(count);
                fds[count++] = {bridge.ClientGoneDescriptor(), POLLIN, 0};
            } else {
                listenIndex = static_cast<int>(count);
                fds[count++] = {endpoint->ListenDescriptor(), POLLIN, 0};
            }
        }
        int ready = ::poll(fds, count, kWatchIntervalMs);
        if (ready < 0 && errno != EINTR) break;
        overruns.Look();
        if (ready <= 0) continue;
        if (fds[0].revents != 0) break;  // SIGINT, SIGTERM or SIGHUP
        if (goneIndex >= 0 && fds[goneIndex].revents != 0) {
            bridge.Detach();
            bridge.AcknowledgeClientGone();
            std::fprintf(stderr, "btcard: client left\n");
        }
        if (listenIndex >= 0 && fds[listenIndex].revents != 0) {
            // The next client finds the device as a fresh one: nothing left
            // of the client before in the card, the queues or the stream.
            bridge.PrepareForClient(console.Rate());
            int client = endpoint->TakeClient();
            if (client >= 0) {
                bridge.Attach(client);
                std::fprintf(stderr, "btcard: client connected\n");
                if (options.overrunAtFirstClient && bridge.Counters().clients == 1) device->InjectOverrun();
            }
        }
        if (inputIndex >= 0 && fds[inputIndex].revents != 0) {
            // Ctrl-D on the terminal means quit; at the end of other input
            // (a pipe, /dev/null) the console closes and the bridge goes on
            // until a signal ends it.
            if (!input.ReadAvailable() && input.Terminal()) {
                Answer("quit: closing the device");
                quit = true;
            }
            std::string line;
            while (!quit && input.NextLine(&line)) {
                if (line.find_first_not_of(" \t") == std::string::npos) continue;
                Answer(console.Execute(line, &quit));
            }
        }
    }
    bridge.Detach();
    bridge.StopDevice();
    std::fprintf(stderr, "btcard: device closed\n");
    return kExitSuccess;
}

}  // namespace btcard
