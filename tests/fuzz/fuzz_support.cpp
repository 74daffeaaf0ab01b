#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

void Violation(const char* what) {
    std::fprintf(stderr, "fuzz: driver invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
