#include "tools/btcard/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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
    OverrunWatch(Bridge& bridge, const ModelledDevice& device) : bridge_(bridge), device_(device) {}

    void Look() {
        SerialPort* port = bridge_.Port();
        DriverStatistics statistics;
        if (port == nullptr || !GetStatistics(*port, &statistics)) return;
        if (statistics.hwOverruns < seen_) seen_ = 0;
        if (statistics.hwOverruns == seen_) return;
        uint32_t added = statistics.hwOverruns - seen_;
        seen_ = statistics.hwOverruns;
        bridge_.DeviceLostBytes();
        std::string text = "the card overran " + std::to_string(added) + " more time(s), " + std::to_string(seen_) +
                           " since the open: bytes from the module were lost";
        const std::vector<sim::OverrunRecord> overruns = device_.Overruns();
        if (!overruns.empty()) text += "; the last: " + sim::DescribeOverrun(overruns.back());
        bridge_.Say(text);
    }

private:
    Bridge& bridge_;
    const ModelledDevice& device_;
    uint32_t seen_ = 0;
};

enum class StartUp { Done, Failed, Stopped };

// Runs a step of the start-up on a thread of its own, so that a stop signal
// meanwhile is acted on at once: it is said, and stopped() runs (the
// endpoint goes), while the step is waited out (a call into the driver,
// such as the settle time after the open's reset, cannot be cut short).
StartUp StartUpStep(
    const std::function<bool()>& step, const std::function<void()>& stopped = [] {}) {
    std::atomic<bool> done{false};
    bool worked = false;
    std::thread worker([&] {
        worked = step();
        done = true;
    });
    bool stopping = false;
    auto stop = [&] {
        stopping = true;
        stopped();
        std::fprintf(stderr, "btcard: signal %d during start-up: stopping\n", StopSignal());
    };
    while (!done) {
        pollfd signalled = {StopDescriptor(), POLLIN, 0};
        if (!stopping && ::poll(&signalled, 1, 10) > 0) {
            stop();
        } else if (stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    worker.join();
    if (!stopping && StopSignal() != 0) stop();
    if (stopping) return StartUp::Stopped;
    return worked ? StartUp::Done : StartUp::Failed;
}

}  // namespace

int RunBridge(const RunOptions& options) {
    if (!InstallStopSignals(false)) {
        std::fprintf(stderr, "btcard: cannot set up signal handling\n");
        return kExitFailed;
    }
    // Reading the terminal from the background must not stop the program,
    // nor writing to it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTIN, &ignore, nullptr);
    ::sigaction(SIGTTOU, &ignore, nullptr);

    std::string error;
    std::unique_ptr<ModelledDevice> device;
    StartUp created = StartUpStep([&] {
        device = ModelledDevice::Create(options.card, DeviceFaults{}, &error);
        return device != nullptr;
    });
    if (created == StartUp::Stopped) return kExitSuccess;
    if (created == StartUp::Failed) {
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
    if (log->Monitor() != nullptr) {
        log->Say("monitor on " + log->Monitor()->Path() + " (btmon -d " + log->Monitor()->Path() + ")");
    }
    Bridge bridge(*device, log.get());
    // Nobody is to connect to a bridge that is stopping.
    StartUp started = StartUpStep([&] { return bridge.StartDevice(options.card.rate, &error); },
                                  [&endpoint] { endpoint.reset(); });
    if (started == StartUp::Failed) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return kExitFailed;
    }
    if (started == StartUp::Stopped) {
        bridge.StopDevice();
        log->Say("device closed");
        return kExitSuccess;
    }
    log->Say(std::string(CardName(options.card.card)) + " card, " + device->ControllerDescription() + ", line rate " +
             std::to_string(options.card.rate) + " bit/s");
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
    OverrunWatch overruns(bridge, *device);
    bool quit = false;
    bool waitSaid = false;  // that a client waits, while this one is served
    while (!quit) {
        pollfd fds[5];
        nfds_t count = 0;
        fds[count++] = {StopDescriptor(), POLLIN, 0};
        int inputIndex = -1, listenIndex = -1, goneIndex = -1, waitIndex = -1;
        if (input.Readable()) {
            inputIndex = static_cast<int>(count);
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (endpoint->ClientsLeave()) {
            if (bridge.ClientAttached()) {
                goneIndex = static_cast<int>(count);
                fds[count++] = {bridge.ClientGoneDescriptor(), POLLIN, 0};
                if (!waitSaid) {
                    waitIndex = static_cast<int>(count);
                    fds[count++] = {endpoint->ListenDescriptor(), POLLIN, 0};
                }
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
            bridge.Say("client " + std::to_string(bridge.Counters().clients) + " left");
            waitSaid = false;
            // Made ready now, so that a client waiting already is served
            // as soon as the controller's reset is answered.
            bridge.PrepareForClient(console.Rate());
        }
        if (waitIndex >= 0 && fds[waitIndex].revents != 0 && bridge.ClientAttached()) {
            // Said once per client served: the one waiting is not ignored.
            bridge.Say("a client waits: one client at a time, and client " + std::to_string(bridge.Counters().clients) +
                       " is being served");
            waitSaid = true;
        }
        if (listenIndex >= 0 && fds[listenIndex].revents != 0) {
            // The next client finds the device as a fresh one: nothing left
            // of the client before in the card, the queues or the stream.
            bridge.PrepareForClient(console.Rate());
            int client = endpoint->TakeClient();
            if (client >= 0 && bridge.CardAbsent()) {
                // Silence would look like a dead bridge: the client is told
                // by the end of its stream, and the user here.
                bridge.Say("a client connected while the card is out: closed (insert the card first)");
                ::close(client);
                client = -1;
            }
            if (client >= 0) {
                bridge.Attach(client);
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
    log->Say("device closed");
    return kExitSuccess;
}

}  // namespace btcard
