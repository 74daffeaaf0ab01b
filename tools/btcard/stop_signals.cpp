#include "tools/btcard/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace btcard {

namespace {

// Written by the handler, read by the command's threads.
int gStopPipe[2] = {-1, -1};
std::atomic<int> gStopSignal{0};

void OnStopSignal(int signal) {
    int saved = errno;
    int none = 0;
    gStopSignal.compare_exchange_strong(none, signal);
    char byte = 1;
    ssize_t ignored = ::write(gStopPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

bool InstallStopSignals(bool pipeStops) {
    if (gStopPipe[0] < 0 && ::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    // A client that leaves while bytes go to it must not end the bridge;
    // the demo's own output closing must end the demo.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, pipeStops ? &action : &ignore, nullptr);
    return true;
}

int StopDescriptor() { return gStopPipe[0]; }

int StopSignal() { return gStopSignal.load(); }

void EndByStopSignal() {
    int signal = gStopSignal.load();
    if (signal == 0) std::_Exit(1);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace btcard
