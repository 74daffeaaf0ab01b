// Another thread's account at the scheduler: its processor-time clock (a
// per-thread CPU clock named by its id, as the kernel encodes it: ~id << 3,
// per-thread, scheduler time), the kernel's files of the process's tasks
// (/proc/self/task/<id>/schedstat, stat and status) and the processor's line
// of /proc/stat. Read without a heap allocation: the card
// model reads it at a loss, with its own lock held.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"

namespace plat {
namespace host {
namespace {

// The file's first bytes, terminated; the count read (0 on failure).
size_t ReadHead(const char* path, char* text, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = read(fd, text + got, size - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text[got] = '\0';
    return got;
}

uint64_t NumberAfter(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    return at == nullptr ? 0 : std::strtoull(at + std::strlen(key), nullptr, 10);
}

}  // namespace

uint64_t CurrentThreadId() {
    thread_local const uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
    return id;
}

void NameCurrentThread(const char* name) { pthread_setname_np(pthread_self(), name); }

SchedulerView ThreadSchedulerView(uint64_t threadId, bool full) {
    SchedulerView view;
    if (threadId == 0) return view;
    char path[64];
    char text[2048];
    std::snprintf(path, sizeof path, "/proc/self/task/%llu/schedstat", static_cast<unsigned long long>(threadId));
    if (ReadHead(path, text, sizeof text) == 0) return view;
    unsigned long long run = 0, queued = 0;
    if (std::sscanf(text, "%llu %llu", &run, &queued) != 2) return view;
    view.queuedNanoseconds = queued;
    // schedstat's run time is brought up to date only at a switch or a tick
    // (a thread spinning for a millisecond may show none of it); the
    // thread's processor-time clock counts up to now.
    // The kernel's clock of a thread by its id: the id's complement shifted
    // up by three, with the per-thread scheduler-clock bits (6); shifted as
    // an unsigned word (a negative one may not be shifted).
    const clockid_t clock = static_cast<clockid_t>((~static_cast<uint32_t>(threadId) << 3) | 6u);
    timespec cpu{};
    view.runNanoseconds = clock_gettime(clock, &cpu) == 0
                              ? static_cast<uint64_t>(cpu.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(cpu.tv_nsec)
                              : run;
    if (!full) {
        view.known = true;
        return view;
    }

    // stat: "pid (comm) state ..." with the processor the 39th field; the
    // name may hold spaces and parentheses, so fields count from the last ')'.
    std::snprintf(path, sizeof path, "/proc/self/task/%llu/stat", static_cast<unsigned long long>(threadId));
    if (ReadHead(path, text, sizeof text) == 0) return view;
    const char* field = std::strrchr(text, ')');
    if (field == nullptr || field[1] != ' ') return view;
    field += 2;
    view.state = *field;
    for (int n = 3; n < 39 && field != nullptr; ++n) {
        field = std::strchr(field, ' ');
        if (field != nullptr) field += 1;
    }
    if (field == nullptr) return view;
    view.processor = std::atoi(field);

    std::snprintf(path, sizeof path, "/proc/self/task/%llu/status", static_cast<unsigned long long>(threadId));
    if (ReadHead(path, text, sizeof text) == 0) return view;
    view.voluntarySwitches = NumberAfter(text, "\nvoluntary_ctxt_switches:");
    view.involuntarySwitches = NumberAfter(text, "\nnonvoluntary_ctxt_switches:");

    // /proc/stat: "cpuN user nice system idle iowait irq softirq steal ...";
    // the processors' lines come first.
    char stat[4096];
    if (ReadHead("/proc/stat", stat, sizeof stat) != 0) {
        char key[24];
        std::snprintf(key, sizeof key, "\ncpu%d ", view.processor);
        const char* line = std::strstr(stat, key);
        if (line != nullptr) {
            unsigned long long f[8] = {};
            if (std::sscanf(line + std::strlen(key), "%llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2],
                            &f[3], &f[4], &f[5], &f[6], &f[7]) == 8) {
                view.processorStealTicks = f[7];
            }
        }
    }
    view.known = true;
    return view;
}

}  // namespace host
}  // namespace plat
