#include "bench/loopback_host.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "sim/h4.h"

namespace bench {

namespace {

constexpr int kControllerAclBuffers = 8;
// With nothing in flight coming back for this long (a few packets' line
// time even at the lowest top rate), the host takes its buffers as free
// again: what was in flight was lost whole.
constexpr int kCreditWaitMs = 100;

// Payload: the packet's number (4 bytes), then bytes derived from it.
uint8_t PatternByte(uint32_t packet, uint32_t index) { return static_cast<uint8_t>(packet * 13u + index); }

}  // namespace

bool LoopbackHost::Start(std::string* error) {
    const uint8_t command[] = {0x01, 0x02, 0x18, 0x01, 0x01};  // Write_Loopback_Mode, local
    if (port_.Write(command, sizeof command) != sizeof command) {
        *error = "Write_Loopback_Mode was not written";
        return false;
    }
    sim::H4Reassembler parser;
    bool complete = false;
    const double deadline = WallSeconds() + 5;
    std::vector<uint8_t> buffer(512);
    while (handle_ == 0 && WallSeconds() < deadline) {
        const uint32_t got = port_.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
        parser.Feed(buffer.data(), got, [&](const std::vector<uint8_t>& p) {
            if (p.size() >= 7 && p[0] == 0x04 && p[1] == 0x0E && p[4] == 0x02 && p[5] == 0x18) complete = p[6] == 0;
            if (p.size() >= 6 && p[0] == 0x04 && p[1] == 0x03 && p[3] == 0x00) {
                handle_ = static_cast<uint16_t>(p[4] | (p[5] << 8));
            }
        });
    }
    if (!complete || handle_ == 0) {
        *error = "the controller did not enter local loopback";
        return false;
    }
    return true;
}

LoopbackFigures LoopbackHost::Run(double warmup, double seconds, uint16_t payload,
                                  const std::function<void()>& afterwards) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0}, read{0}, back{0}, damaged{0}, creditsRestored{0};
    // Packets come back in the order they went: an intact packet numbered n
    // tells that every packet before it is back or lost, so the credits of
    // the lost ones return at once (under `mutex`).
    uint64_t settled = 0;  // packets numbered below this are back or lost
    uint64_t issued = 0;   // packets numbered below this have taken a credit
    std::mutex mutex;
    std::condition_variable creditsChanged;
    int credits = kControllerAclBuffers;

    // The host's port threads run time-critical, as a stack's transport
    // threads do on the device: while one of them is inside the driver's
    // interrupt exclusion the card's interrupt waits for it, and an ordinary
    // thread preempted there on a busy machine would make the card overrun.
    // Both only ever block in the driver; neither spins.
    std::thread writer([&] {
        plat::host::NameCurrentThread("host-writer");
        plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_TIME_CRITICAL);
        std::vector<uint8_t> packet(5 + payload);
        const uint16_t handleAndFlags = static_cast<uint16_t>(handle_ | 0x2000);
        packet[0] = 0x02;
        packet[1] = static_cast<uint8_t>(handleAndFlags);
        packet[2] = static_cast<uint8_t>(handleAndFlags >> 8);
        packet[3] = static_cast<uint8_t>(payload);
        packet[4] = static_cast<uint8_t>(payload >> 8);
        for (uint32_t n = 0; !stop.load(); ++n) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                const bool got = creditsChanged.wait_for(lock, std::chrono::milliseconds(kCreditWaitMs),
                                                         [&] { return credits > 0 || stop; });
                if (stop) break;
                if (!got) {
                    // Everything in flight was lost (the card overran) and
                    // nothing came back to tell: its credits never come back.
                    credits = kControllerAclBuffers;
                    ++creditsRestored;
                }
                --credits;
                issued = n + 1u;
            }
            for (uint32_t i = 0; i < 4; ++i) packet[5 + i] = static_cast<uint8_t>(n >> (8 * i));
            for (uint32_t i = 4; i < payload; ++i) packet[5 + i] = PatternByte(n, i);
            const auto length = static_cast<uint32_t>(packet.size());
            if (port_.Write(packet.data(), length) == length) written += length;
        }
    });
    std::thread reader([&] {
        plat::host::NameCurrentThread("host-reader");
        plat::SetThreadPriority(plat::GetCurrentThread(), plat::THREAD_PRIORITY_TIME_CRITICAL);
        sim::H4Reassembler parser;
        std::vector<uint8_t> buffer(4096);
        while (!stop.load()) {
            const uint32_t got = port_.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
            read += got;
            parser.Feed(buffer.data(), got, [&](const std::vector<uint8_t>& p) {
                if (p[0] == 0x02) {
                    ++back;
                    bool intact = p.size() == 5u + payload;
                    uint32_t n = 0;
                    for (uint32_t i = 0; intact && i < 4; ++i) n |= static_cast<uint32_t>(p[5 + i]) << (8 * i);
                    for (uint32_t i = 4; intact && i < payload; ++i) intact = p[5 + i] == PatternByte(n, i);
                    if (!intact) {
                        ++damaged;
                        return;
                    }
                    // The controller completed every packet up to this one;
                    // its buffers are free whatever became of their
                    // Number_Of_Completed_Packets.
                    std::lock_guard<std::mutex> lock(mutex);
                    if (n + 1u > settled) settled = n + 1u;
                    const int inFlight = issued > settled ? static_cast<int>(issued - settled) : 0;
                    if (kControllerAclBuffers - inFlight > credits) {
                        credits = kControllerAclBuffers - inFlight;
                        creditsChanged.notify_all();
                    }
                }
            });
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const uint64_t written0 = written, read0 = read, back0 = back;
    const double start = WallSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    LoopbackFigures figures;
    figures.seconds = WallSeconds() - start;
    figures.bytesWritten = written - written0;
    figures.bytesRead = read - read0;
    figures.packetsBack = back - back0;
    if (afterwards) afterwards();
    stop.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex);
        creditsChanged.notify_all();
    }
    writer.join();
    reader.join();
    figures.damaged = damaged;
    figures.creditsRestored = creditsRestored;
    return figures;
}

}  // namespace bench
