// Round trip: Read_BD_ADDR through `btcard run --listen unix:PATH`, from the
// moment the client writes the command until it has read the whole Command
// Complete, on each card type at its top rate. The 17 H4 bytes (4 of the
// command, 13 of the event) take 170 bit times of line; the figures minus
// that line time show what the driver, the bridge and the card model add.
// Targets: median within 0.3 ms of the line time, 99th percentile within 2 ms.
//
//   bench_round_trip [--count 1000] [--btcard PATH] [--load] [--out DIR]
//
// --load: one busy process per core at normal priority beside the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/machine_load.h"
#include "bench/modelled_port.h"
#include "platform/constants.h"
#include "platform/platform.h"
#include "sim/world.h"
#include "support/debug_print.h"
#include "tools/driver_module.h"

#ifndef BTCARD_TOOL_PATH
#define BTCARD_TOOL_PATH "btcard"
#endif

namespace {

constexpr uint8_t kReadBdAddr[] = {0x01, 0x09, 0x10, 0x00};
constexpr size_t kAnswerLength = 13;  // 04 0E 0A 01 09 10 status address(6)
constexpr double kH4Bytes = sizeof kReadBdAddr + kAnswerLength;

pid_t StartBridge(const std::string& tool, const std::string& card, const std::string& path) {
    const pid_t child = fork();
    if (child != 0) return child;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    const std::string listen = "unix:" + path;
    execl(tool.c_str(), tool.c_str(), "run", "--listen", listen.c_str(), "--card", card.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
}

int Connect(const std::string& path, double timeoutSeconds) {
    const double deadline = bench::WallSeconds() + timeoutSeconds;
    while (bench::WallSeconds() < deadline) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// One Read_BD_ADDR; seconds from write to the last byte of its answer, or
// a negative value when the answer did not come.
double RoundTrip(int fd) {
    const double start = bench::WallSeconds();
    if (write(fd, kReadBdAddr, sizeof kReadBdAddr) != static_cast<ssize_t>(sizeof kReadBdAddr)) return -1;
    uint8_t answer[64];
    size_t got = 0;
    while (got < kAnswerLength) {
        const ssize_t n = read(fd, answer + got, sizeof answer - got);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    const double end = bench::WallSeconds();
    if (answer[0] != 0x04 || answer[1] != 0x0E || answer[4] != 0x09 || answer[5] != 0x10) return -1;
    return end - start;
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

uint64_t WallMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Where the time of one round trip goes, measured in process on the card
// model's own clock: the driver and the card from the write to the first
// command byte on the wire, the module and its controller (and the model's
// batching of byte moves) from the command's last byte to the answer's
// first, and the card's idle hand-over and the driver from the answer's
// last byte to the read's return. Medians over `count` round trips.
struct Breakdown {
    double transmit = 0, far = 0, receive = 0;
    // receive, split: from the moment the card's idle time-out falls due
    // (4 characters after the answer's last byte) until the model hands the
    // buffer over, and from the hand-over until the read returns.
    double handOverLate = 0, handOverToRead = 0;
};

Breakdown Measure(uint8_t cardType, uint32_t rate, int count) {
    Breakdown result;
    sim::World world;
    bench::ModelledPort port(world, 0, cardType);
    std::string error;
    if (!port.Open(&error) || !port.SetRate(rate)) return result;
    std::mutex mutex;
    uint64_t commandFirst = 0, answerFirst = 0;
    port.Card().SetLinkTap([&](bool toModule, const uint8_t*, size_t, uint64_t micros) {
        std::lock_guard<std::mutex> lock(mutex);
        if (toModule && commandFirst == 0) commandFirst = micros;
        if (!toModule && answerFirst == 0) answerFirst = micros;
    });
    const double byteMicros = 10e6 / rate;
    std::vector<double> transmit, far, receive, late, toRead;
    // A watcher that notes when a receive buffer is handed over.
    std::atomic<bool> watching{true};
    std::atomic<uint64_t> handedOverAt{0};
    std::thread watcher([&] {
        bool before = false;
        while (watching.load()) {
            const sim::CardState state = port.Card().State();
            const bool now = state.receive[0].handedOver || state.receive[1].handedOver;
            if (now && !before && handedOverAt.load() == 0) handedOverAt.store(WallMicros());
            before = now;
        }
    });
    uint8_t answer[64];
    for (int i = 0; i < count + 10; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            commandFirst = answerFirst = 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        handedOverAt.store(0);
        const uint64_t start = WallMicros();
        port.Write(kReadBdAddr, sizeof kReadBdAddr);
        size_t got = 0;
        while (got < kAnswerLength) {
            const uint32_t n = port.Read(answer + got, static_cast<uint32_t>(kAnswerLength - got));
            if (n == 0) break;
            got += n;
        }
        const uint64_t end = WallMicros();
        std::lock_guard<std::mutex> lock(mutex);
        if (i < 10 || got < kAnswerLength || commandFirst == 0 || answerFirst == 0) continue;
        // Arrival times are of each byte's last bit.
        transmit.push_back(static_cast<double>(commandFirst) - start - byteMicros);
        far.push_back(static_cast<double>(answerFirst) - (commandFirst + 3 * byteMicros) - byteMicros);
        receive.push_back(static_cast<double>(end) - (answerFirst + 12 * byteMicros));
        const uint64_t handOver = handedOverAt.load();
        if (handOver != 0) {
            late.push_back(static_cast<double>(handOver) - (answerFirst + 16 * byteMicros));
            toRead.push_back(static_cast<double>(end) - static_cast<double>(handOver));
        }
    }
    watching.store(false);
    watcher.join();
    if (!late.empty()) {
        result.handOverLate = Percentile(late, 0.5) / 1e3;
        result.handOverToRead = Percentile(toRead, 0.5) / 1e3;
    }
    if (transmit.empty()) return result;
    result.transmit = Percentile(transmit, 0.5) / 1e3;
    result.far = Percentile(far, 0.5) / 1e3;
    result.receive = Percentile(receive, 0.5) / 1e3;
    return result;
}

// The median time from SetEvent on one thread to the return of a waiting
// WaitForSingleObject on another: one thread hand-over of the platform's, as
// the interrupt thread waking the reader takes.
double WakeLatency(int count) {
    plat::Handle ping = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
    plat::Handle pong = plat::CreateEvent(plat::kFalse, plat::kFalse, nullptr);
    std::atomic<uint64_t> setAt{0};
    std::vector<double> latencies;
    std::thread waiter([&] {
        for (int i = 0; i < count; ++i) {
            plat::WaitForSingleObject(ping, plat::INFINITE);
            latencies.push_back(static_cast<double>(WallMicros() - setAt.load()));
            plat::SetEvent(pong);
        }
    });
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        setAt.store(WallMicros());
        plat::SetEvent(ping);
        plat::WaitForSingleObject(pong, plat::INFINITE);
    }
    waiter.join();
    plat::CloseHandle(ping);
    plat::CloseHandle(pong);
    return Percentile(latencies, 0.5) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--count N", "--btcard PATH"});
    const bench::MachineLoad load(args, "bench_round_trip");
    const int count = static_cast<int>(args.Number("--count", 1000));
    const std::string tool = args.Text("--btcard", BTCARD_TOOL_PATH);
    signal(SIGPIPE, SIG_IGN);
    debugMask = 0;
    tools::RegisterDriverModule();
    bench::Figures figures(load.Named("round_trip"));
    figures.Note(load.Describe());
    bool ok = true;
    for (const char* card : {"ericsson", "tervalo"}) {
        const uint32_t rate = std::strcmp(card, "ericsson") == 0 ? 460800u : 921600u;
        const std::string path = "/tmp/btcard-bench-" + std::to_string(getpid()) + "-" + card + ".sock";
        unlink(path.c_str());
        const pid_t bridge = StartBridge(tool, card, path);
        const int fd = Connect(path, 20);
        std::vector<double> times;
        int lost = 0;
        if (fd >= 0) {
            // The measuring client stands for a host stack that gets the
            // processor when its answer is there: its own wait for a core is
            // not the driver's.
            plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_TIME_CRITICAL);
            // The first commands meet the settle time after the card reset.
            for (int i = 0; i < 10; ++i) RoundTrip(fd);
            for (int i = 0; i < count; ++i) {
                const double t = RoundTrip(fd);
                if (t < 0) {
                    ++lost;
                    break;
                }
                times.push_back(t);
            }
            close(fd);
            plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_NORMAL);
        }
        kill(bridge, SIGTERM);
        int status = 0;
        waitpid(bridge, &status, 0);
        unlink(path.c_str());
        const std::string prefix = std::string(card) + " " + std::to_string(rate) + ": ";
        if (times.empty()) {
            std::fprintf(stderr, "round trip: %s: no answer through btcard run (%s)\n", card, tool.c_str());
            ok = false;
            continue;
        }
        const double line = kH4Bytes * 10.0 / rate;
        const double median = Percentile(times, 0.5);
        const double p99 = Percentile(times, 0.99);
        figures.Add(prefix + "line time of 17 H4 bytes", line * 1e3, "ms");
        figures.Add(prefix + "median", median * 1e3, "ms");
        figures.Add(prefix + "p99", p99 * 1e3, "ms");
        figures.Add(prefix + "median minus line time", (median - line) * 1e3, "ms", "<= 0.3 ms",
                    median - line <= 0.3e-3 ? 1 : 0);
        figures.Add(prefix + "p99 minus line time", (p99 - line) * 1e3, "ms", "<= 2 ms", p99 - line <= 2e-3 ? 1 : 0);
        figures.Add(prefix + "round trips", static_cast<double>(times.size()), "", "", lost == 0 ? -1 : 0);
        const Breakdown b = Measure(std::strcmp(card, "ericsson") == 0 ? 2 : 3, rate, std::min(count, 300));
        figures.Add(prefix + "in process: write to first command byte", b.transmit, "ms");
        figures.Add(prefix + "in process: module and controller", b.far, "ms");
        figures.Add(prefix + "in process: last answer byte to read", b.receive, "ms");
        figures.Add(prefix + "  of which the card's idle time-out (4 characters)", 40e3 / rate, "ms");
        figures.Add(prefix + "  of which the model's hand-over after it fell due", b.handOverLate, "ms");
        figures.Add(prefix + "  of which hand-over to the read's return", b.handOverToRead, "ms");
    }
    figures.Add("one thread wake-up on this machine (event, median)", WakeLatency(500), "ms");
    figures.Publish(args.OutputDir());
    return ok ? 0 : 1;
}
