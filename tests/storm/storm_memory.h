// The soak's watch on the process: resident memory, open descriptors,
// threads and the platform's kernel handles, sampled at a fixed period. A
// driver that leaks per open, per packet or per purge shows as growth once
// the storm has warmed up (rings made, threads started, the allocator's
// pools filled); the run fails on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace storm {

class ProcessSampler {
public:
    struct Sample {
        double at = 0;  // seconds since the storm began
        uint64_t rssKiB = 0;
        uint64_t descriptors = 0;
        uint64_t threads = 0;
        uint64_t handles = 0;  // the platform's open kernel handles
    };
    // Growth allowed over the highest sample of the warm-up.
    static constexpr uint64_t kRssSlackKiB = 4096;
    static constexpr uint64_t kCountSlack = 4;

    ProcessSampler(double period, double warmUp);
    ~ProcessSampler();
    void Start();
    void Stop();
    // Prints the samples; false when anything grew after the warm-up.
    bool Report(std::ostream& out) const;

    static Sample Take();

private:
    void Run();

    const double period_;
    const double warmUp_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<Sample> samples_;  // mutex_
    std::thread thread_;
};

}  // namespace storm
