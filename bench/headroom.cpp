// Headroom: with the link unpaced, the bytes per second the driver carries
// both ways through KVZ_Write and KVZ_Read, divided by the top line rate's
// byte rate (921600 / 10). Target: 100 times or more on one core of this
// machine (the device's processor is some 50 times slower). The process is
// held to one core.
//
// Two figures: the driver alone (engine_loops.h: one thread drives reads,
// writes and the interrupt service against a card that sends at once), and
// the driver on the card model with its link unpaced (the model's link and
// interrupt threads share the core and cost most of it; the far end is a
// module that takes every byte and sends an endless stream of ACL packets,
// so that no controller work is counted).
//
//   bench_headroom [--seconds 10] [--bytes 20000000] [--all-cores] [--load] [--out DIR]
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/engine_loops.h"
#include "bench/machine_load.h"
#include "bench/modelled_port.h"
#include "engine/register_map.h"
#include "sim/module.h"
#include "sim/world.h"
#include "support/debug_print.h"
#include "tools/driver_module.h"

namespace {

// The Tervalo card's far end at full speed: follows the card's latched rate
// (so that nothing is garbled), takes every byte, and always has the next
// byte of a stream of 1021-byte ACL packets to send.
class SourceSinkModule : public sim::Module {
public:
    void SetReset(bool inReset) override { inReset_.store(inReset); }
    void LatchRate(uint32_t bitsPerSecond) override { rate_.store(bitsPerSecond); }
    uint32_t Rate() const override { return rate_.load(); }
    void ReceiveFromCard(uint8_t) override { received_.fetch_add(1, std::memory_order_relaxed); }
    bool TakeByteForCard(uint8_t* byte) override {
        if (inReset_.load()) return false;
        *byte = NextByte();
        return true;
    }
    bool ClearToSend() const override { return true; }
    void SetWakeCallback(std::function<void()> wake) override {
        if (wake) wake();
    }

private:
    uint8_t NextByte() {
        // 02, handle 0x2001, length 1021, then the payload.
        static const uint8_t kHeader[5] = {0x02, 0x01, 0x20, 0xFD, 0x03};
        const uint32_t at = position_++ % 1026u;
        return at < 5 ? kHeader[at] : static_cast<uint8_t>(at);
    }

    std::atomic<bool> inReset_{false};
    std::atomic<uint32_t> rate_{115200};
    std::atomic<uint64_t> received_{0};
    uint32_t position_ = 0;  // the link thread only
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--seconds S", "--all-cores", "--bytes N"});
    const bench::MachineLoad load(args, "bench_headroom");  // before the pinning below
    const double seconds = args.Number("--seconds", 10);
    const bool allCores = args.Flag("--all-cores");
    debugMask = 0;
    tools::RegisterDriverModule();
    if (!allCores) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);  // threads made from now on inherit it
    }

    bench::Figures figures(load.Named("headroom"));
    figures.Note(load.Describe());
    const double lineBytes = 921600 / 10.0;
    {
        sim::BufferProtocolCard card;
        bench::StandaloneDevice::Options options;
        options.timerThread = false;
        bench::StandaloneDevice device(card.Window(), kTervaloCard, options);
        bench::UseNonBlockingReads(device);
        const uint64_t each = static_cast<uint64_t>(args.Number("--bytes", 20e6));
        const double cpu0 = bench::CpuSecondsOfProcess();
        const double start = bench::WallSeconds();
        const bench::EngineTraffic t = bench::RunBothPaths(device, card, each);
        const double elapsed = bench::WallSeconds() - start;
        const double cpu = bench::CpuSecondsOfProcess() - cpu0;
        const double both = (t.received + t.sent) / elapsed;
        figures.Add("driver alone: both ways", both, "bytes/s");
        figures.Add("driver alone: both ways / top line byte rate", both / lineBytes, "x", ">= 100x",
                    both / lineBytes >= 100 ? 1 : 0);
        figures.Add("driver alone: CPU per byte carried", cpu / (t.received + t.sent) * 1e9, "ns/byte");
    }
    sim::World world(sim::WorldOptions{false});
    bench::ModelledPort port(world, 0, 3, std::make_unique<SourceSinkModule>(), sim::LinkPacing::Unpaced);
    std::string error;
    if (!port.Open(&error) || !port.SetRate(921600)) {
        std::fprintf(stderr, "headroom: %s\n", error.empty() ? "rate not taken" : error.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0}, read{0};
    std::thread writer([&] {
        std::vector<uint8_t> chunk(4096, 0x5A);
        while (!stop.load()) {
            const uint32_t n = port.Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
            if (n == chunk.size()) written += n;
        }
    });
    std::thread reader([&] {
        std::vector<uint8_t> buffer(4096);
        while (!stop.load()) read += port.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t w0 = written, r0 = read;
    const double cpu0 = bench::CpuSecondsOfProcess();
    const double start = bench::WallSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = bench::WallSeconds() - start;
    const double cpu = bench::CpuSecondsOfProcess() - cpu0;
    const uint64_t w = written - w0, r = read - r0;
    stop.store(true);
    writer.join();
    reader.join();

    const double both = (w + r) / elapsed;
    figures.Add("card model unpaced: host to card (KVZ_Write)", w / elapsed, "bytes/s");
    figures.Add("card model unpaced: card to host (KVZ_Read)", r / elapsed, "bytes/s");
    figures.Add("card model unpaced: both ways / top line byte rate", both / lineBytes, "x");
    figures.Add("card model unpaced: process CPU", cpu / elapsed, "cores", allCores ? "" : "(held to one core)");
    figures.Add("card model unpaced: CPU per byte (driver and model)", cpu / (w + r) * 1e9, "ns/byte");
    const bool grew = port.RingsGrew();
    figures.Add("rings grew", grew ? 1 : 0, "", "0", grew ? 0 : 1);
    figures.Note(
        "card model: its link and interrupt threads share the core and are counted in; a far end that "
        "never pauses keeps a receive buffer pending at every interrupt, and the service takes a full "
        "receive buffer before send-empty, so the transmit side gets the passes left over");
    figures.Publish(args.OutputDir());
    return 0;
}
