#include "tests/storm/storm_memory.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/host.h"
#include "tests/storm/storm_traffic.h"

namespace storm {

namespace {

// Under AddressSanitizer (its quarantine of freed memory) and
// ThreadSanitizer (its shadow and history) resident memory grows by design
// for most of a run: there it is shown, not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif
#else
constexpr bool kJudgeMemory = true;
#endif

uint64_t EntriesIn(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return 0;
    uint64_t n = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

uint64_t ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

}  // namespace

ProcessSampler::ProcessSampler(double period, double warmUp) : period_(period), warmUp_(warmUp) {}

ProcessSampler::~ProcessSampler() { Stop(); }

ProcessSampler::Sample ProcessSampler::Take() {
    Sample s;
    s.at = Now();
    s.rssKiB = ResidentKiB();
    // The listing's own descriptor is among the entries.
    const uint64_t descriptors = EntriesIn("/proc/self/fd");
    s.descriptors = descriptors > 0 ? descriptors - 1 : 0;
    s.threads = EntriesIn("/proc/self/task");
    s.handles = plat::host::OpenHandleCount();
    return s;
}

void ProcessSampler::Start() {
    thread_ = std::thread([this] { Run(); });
}

void ProcessSampler::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProcessSampler::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::duration<double>(period_), [&] { return stop_; })) {
        lock.unlock();
        const Sample s = Take();
        lock.lock();
        samples_.push_back(s);
    }
}

bool ProcessSampler::Report(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Sample high;  // the warm-up's highest of each figure
    bool warmed = false;
    for (const Sample& s : samples_) {
        if (s.at > warmUp_) continue;
        warmed = true;
        high.rssKiB = std::max(high.rssKiB, s.rssKiB);
        high.descriptors = std::max(high.descriptors, s.descriptors);
        high.threads = std::max(high.threads, s.threads);
        high.handles = std::max(high.handles, s.handles);
    }
    out << "process every " << period_ << " s (warm-up " << warmUp_ << " s): s, resident KiB"
        << (kJudgeMemory ? "" : " (not judged under a sanitizer)") << ", descriptors, threads, handles\n";
    bool pass = true;
    for (const Sample& s : samples_) {
        out << "  " << static_cast<int>(s.at) << " " << s.rssKiB << " " << s.descriptors << " " << s.threads << " "
            << s.handles;
        if (warmed && s.at > warmUp_) {
            const bool grew = (kJudgeMemory && s.rssKiB > high.rssKiB + kRssSlackKiB) ||
                              s.descriptors > high.descriptors + kCountSlack ||
                              s.threads > high.threads + kCountSlack || s.handles > high.handles + kCountSlack;
            if (grew) {
                out << "  grew";
                pass = false;
            }
        }
        out << "\n";
    }
    if (!pass) out << "  FAIL: the process grew after the warm-up\n";
    return pass;
}

}  // namespace storm
