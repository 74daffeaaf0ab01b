#include "tools/btcard/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/btsnoop.h"
#include "tools/btcard/bridge.h"
#include "tools/btcard/client_endpoint.h"
#include "tools/btcard/console.h"
#include "tools/btcard/modelled_device.h"

namespace btcard {

namespace {

// Written by the signal handler, read by the main loop's poll.
int gSignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool InstallSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A client that leaves while bytes go to it must not end the program.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

// Standard input cut into lines.
class LineReader {
public:
    // False at end of input.
    bool ReadAvailable() {
        char buffer[512];
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (got <= 0) return false;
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
    std::string pending_;
};

void Answer(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int RunBridge(const RunOptions& options) {
    if (!InstallSignals()) {
        std::fprintf(stderr, "btcard: cannot set up signal handling\n");
        return 2;
    }
    std::string error;
    std::unique_ptr<ModelledDevice> device = ModelledDevice::Create(options.card, DeviceFaults{}, &error);
    if (!device) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return 2;
    }
    std::unique_ptr<sim::BtsnoopWriter> capture;
    if (!options.btsnoopPath.empty()) {
        capture = std::make_unique<sim::BtsnoopWriter>(options.btsnoopPath);
        if (!capture->IsOpen()) {
            std::fprintf(stderr, "btcard: cannot write %s\n", options.btsnoopPath.c_str());
            return 2;
        }
    }
    // The endpoint first: a place to listen that cannot be had is known
    // before the device is opened. A client that comes early waits until
    // the device is ready.
    std::unique_ptr<ClientEndpoint> endpoint = OpenClientEndpoint(options, &error);
    if (!endpoint) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return 2;
    }
    Bridge bridge(*device, capture.get());
    if (!bridge.StartDevice(options.card.rate, &error)) {
        std::fprintf(stderr, "btcard: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "btcard: %s card, %s, line rate %u bit/s\n", CardName(options.card.card),
                 device->ControllerDescription().c_str(), options.card.rate);
    Answer("btcard: listening on " + endpoint->Description());

    Console console(*device, bridge, options.card.rate);
    if (!endpoint->ClientsLeave()) bridge.Attach(endpoint->TakeClient(), true);

    LineReader input;
    bool inputOpen = true;
    bool quit = false;
    while (!quit) {
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {gSignalPipe[0], POLLIN, 0};
        int inputIndex = -1, listenIndex = -1, goneIndex = -1;
        if (inputOpen) {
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
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;  // SIGINT or SIGTERM
        if (goneIndex >= 0 && fds[goneIndex].revents != 0) {
            bridge.Detach();
            bridge.AcknowledgeClientGone();
            std::fprintf(stderr, "btcard: client left\n");
        }
        if (listenIndex >= 0 && fds[listenIndex].revents != 0) {
            int client = endpoint->TakeClient();
            if (client >= 0) {
                bridge.Attach(client, false);
                std::fprintf(stderr, "btcard: client connected\n");
            }
        }
        if (inputIndex >= 0 && fds[inputIndex].revents != 0) {
            // At the end of standard input the console closes; the bridge
            // goes on until a signal ends it.
            inputOpen = input.ReadAvailable();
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
    return 0;
}

}  // namespace btcard
