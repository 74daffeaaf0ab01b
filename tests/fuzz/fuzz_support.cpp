#include <cstdio>
#include <cstdlib>

#include "platform/host.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

void Violation(const char* what) {
    std::fprintf(stderr, "fuzz: driver invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void QuietDebugOutput() {
    plat::host::SetDebugSink([](const std::u16string&) {});
}

}  // namespace fuzz
