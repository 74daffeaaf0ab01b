// The driver's receive and transmit paths on their own, for counting the
// instructions they take per byte (valgrind's callgrind, through
// instructions_per_byte.py): a device set up as open on a register window
// that keeps the card's buffer protocol, and no other thread (see
// engine_loops.h).
//
//   bench_engine_paths --path receive|transmit|both [--bytes N]
#include <cstdio>
#include <string>

#include "bench/bench_report.h"
#include "bench/engine_loops.h"
#include "engine/register_map.h"
#include "support/debug_print.h"

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--path receive|transmit|both", "--bytes N"});
    const std::string path = args.Text("--path", "receive");
    const auto bytes = static_cast<uint64_t>(args.Number("--bytes", 1 << 20));
    debugMask = 0;
    sim::BufferProtocolCard card(false);
    bench::StandaloneDevice::Options options;
    options.timerThread = false;
    bench::StandaloneDevice device(card.Window(), kTervaloCard, options);
    bench::UseNonBlockingReads(device);
    const double start = bench::WallSeconds();
    bench::EngineTraffic traffic;
    if (path == "transmit") {
        traffic = bench::RunTransmitPath(device, card, bytes);
    } else if (path == "both") {
        traffic = bench::RunBothPaths(device, card, bytes);
    } else {
        traffic = bench::RunReceivePath(device, card, bytes);
    }
    const double seconds = bench::WallSeconds() - start;
    const uint64_t moved = traffic.received + traffic.sent;
    std::printf("%s: %llu bytes received, %llu sent in %.3f s (%.1f MB/s on one thread)\n", path.c_str(),
                static_cast<unsigned long long>(traffic.received), static_cast<unsigned long long>(traffic.sent),
                seconds, moved / seconds / 1e6);
    const bool done = path == "both" ? traffic.received >= bytes && traffic.sent >= bytes : moved >= bytes;
    return done ? 0 : 1;
}
