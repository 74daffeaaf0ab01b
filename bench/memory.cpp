// Memory: what each device costs beyond its two rings, and that the rings
// keep their size.
//
// The driver alone: eight devices made as open (the device context, its
// rings, the pending-write buffer, the activity LED client, the timer
// service with its thread, and the platform's events and locks), measured as
// the growth of the C heap (mallinfo2) and of the resident set; the rings'
// storage (16384 + 2 and 4096 + 2 bytes) is taken off. Then the same eight
// through the device manager and Card Services of the model, initialised and
// opened, which adds the model's own records for each client.
//
//   bench_memory [--devices 8] [--out DIR]
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/modelled_port.h"
#include "bench/standalone_device.h"
#include "device/device_context.h"
#include "engine/register_map.h"
#include "sim/world.h"
#include "support/debug_print.h"
#include "support/ring_buffer.h"
#include "tools/driver_module.h"

namespace {

double HeapBytes() { return static_cast<double>(mallinfo2().uordblks); }

double ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb * 1024;
        }
        std::getline(status, key);
    }
    return 0;
}

constexpr double kRingStorage = (16384 + 2) + (4096 + 2);

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--devices N"});
    const int devices = static_cast<int>(args.Number("--devices", 8));
    debugMask = 0;
    tools::RegisterDriverModule();
    bench::Figures figures("memory");

    {
        // The same without the timer thread, to tell the thread's share.
        std::vector<std::unique_ptr<bench::PlainWindow>> windows;
        for (int i = 0; i < devices; ++i) windows.push_back(std::make_unique<bench::PlainWindow>());
        const double heap0 = HeapBytes();
        std::vector<std::unique_ptr<bench::StandaloneDevice>> made;
        bench::StandaloneDevice::Options options;
        options.timerThread = false;
        for (int i = 0; i < devices; ++i) {
            made.push_back(std::make_unique<bench::StandaloneDevice>(windows[i]->Base(), kEricssonCard, options));
        }
        const double heap = (HeapBytes() - heap0) / devices;
        figures.Add("driver alone, timer thread not started: heap beyond rings", heap - kRingStorage, "bytes");
    }
    {
        std::vector<std::unique_ptr<bench::PlainWindow>> windows;
        for (int i = 0; i < devices; ++i) windows.push_back(std::make_unique<bench::PlainWindow>());
        const double heap0 = HeapBytes(), rss0 = ResidentBytes();
        std::vector<std::unique_ptr<bench::StandaloneDevice>> made;
        for (int i = 0; i < devices; ++i) {
            made.push_back(std::make_unique<bench::StandaloneDevice>(windows[i]->Base(), kEricssonCard));
        }
        const double heap = (HeapBytes() - heap0) / devices;
        const double rss = (ResidentBytes() - rss0) / devices;
        figures.Add("driver alone: heap per open device", heap, "bytes");
        figures.Add("driver alone: heap per device beyond its rings", heap - kRingStorage, "bytes");
        figures.Add("  of which the device context record", static_cast<double>(sizeof(DeviceContext)), "bytes");
        figures.Add("  of which the pending-write buffer", static_cast<double>(kPendingWriteSize), "bytes");
        figures.Add("driver alone: resident set per open device", rss, "bytes");
        figures.Add("driver alone: threads per open device", 1, "", "(the timer service's)");
        uint32_t receive = 0, send = 0;
        for (auto& d : made) {
            receive = std::max(receive, d->Ctx()->receiveBuffer->count() + d->Ctx()->receiveBuffer->free_space());
            send = std::max(send, d->Ctx()->sendBuffer->count() + d->Ctx()->sendBuffer->free_space());
        }
        figures.Add("ring sizes: receive", receive, "bytes", "16384", receive == 16384 ? 1 : 0);
        figures.Add("ring sizes: send", send, "bytes", "4096", send == 4096 ? 1 : 0);
    }
    {
        sim::World world;
        std::vector<std::unique_ptr<bench::ModelledPort>> ports;
        for (int i = 0; i < devices; ++i) {
            ports.push_back(
                std::make_unique<bench::ModelledPort>(world, static_cast<uint8_t>(i), sim::kEricssonCardType));
        }
        const double heap0 = HeapBytes();
        for (auto& port : ports) {
            std::string error;
            if (!port->Open(&error)) std::fprintf(stderr, "memory: %s\n", error.c_str());
        }
        const double heap = (HeapBytes() - heap0) / devices;
        figures.Add("through the device manager model: heap per device", heap, "bytes");
        figures.Add("through the device manager model: beyond its rings", heap - kRingStorage, "bytes");
    }
    figures.Note("every benchmark also checks that no ring grew while it ran ('rings grew')");
    figures.Publish(args.OutputDir());
    return 0;
}
