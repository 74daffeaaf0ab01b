# btcard: the two commands a newcomer needs are `make demo` and `make test`.
.PHONY: all deps demo-deps build demo test bench storm fuzz explore clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash scripts/install-deps.sh test

demo-deps:
	@bash scripts/install-deps.sh demo

build: deps
	cmake -S . -B build
	cmake --build build -j $(JOBS)

# The makes that cmake --build runs say nothing of the directories they enter.
MAKEFLAGS += --no-print-directory

# The demo installs only what the program needs and builds only it; the
# build's output goes to a log, shown when the build fails.
DEMO_LOG = build-demo.log
demo: demo-deps
	@echo "building btcard (the log: $(DEMO_LOG))"
	@{ cmake -S . -B build && cmake --build build -j $(JOBS) --target btcard; } >$(DEMO_LOG) 2>&1 || \
	  { tail -n 40 $(DEMO_LOG); echo "the build failed; all of it is in $(DEMO_LOG)"; exit 1; }
	@./build/bin/btcard demo

test: deps
	JOBS=$(JOBS) bash scripts/run-tests.sh

# The measured figures (docs/performance.md): microbenchmarks of the hot
# paths and the whole-system programs, written to build/bench/. Each timing
# program runs quiet and then with one busy process per core beside it
# (--load); the two are printed side by side.
BENCH_SECONDS ?= 60
SIDE_BY_SIDE = python3 bench/side_by_side.py
bench: build
	mkdir -p build/bench
	./build/bin/bench_hot_paths --benchmark_out=build/bench/hot_paths.json --benchmark_out_format=json \
	    | tee build/bench/hot_paths.txt
	./build/bin/bench_line_utilisation --seconds $(BENCH_SECONDS)
	./build/bin/bench_line_utilisation --seconds $(BENCH_SECONDS) --load
	./build/bin/bench_line_utilisation --seconds $(BENCH_SECONDS) --stop-level-cleared
	./build/bin/bench_round_trip
	./build/bin/bench_round_trip --load
	./build/bin/bench_headroom
	./build/bin/bench_headroom --load
	python3 bench/instructions_per_byte.py build/bin/bench_engine_paths --out build/bench/instructions_per_byte.txt
	./build/bin/bench_scale
	./build/bin/bench_scale --load
	./build/bin/bench_scale --stop-level-cleared
	./build/bin/bench_memory
	$(SIDE_BY_SIDE) build/bench/line_utilisation.txt build/bench/line_utilisation_loaded.txt
	$(SIDE_BY_SIDE) build/bench/round_trip.txt build/bench/round_trip_loaded.txt
	$(SIDE_BY_SIDE) build/bench/headroom.txt build/bench/headroom_loaded.txt
	$(SIDE_BY_SIDE) build/bench/scale.txt build/bench/scale_loaded.txt

# The fault storm: both card types, cards pulled every 2 s (STORM_SECONDS);
# every lost packet accounted, the process's memory and handles held flat
# (STORM_SECONDS=600 is the soak).
STORM_SECONDS ?= 60
storm: build
	./build/bin/btcard_storm --seconds $(STORM_SECONDS) --out build/storm.txt

# The fuzzers (clang, libFuzzer with ASan and UBSan, in build-fuzz), each for
# FUZZ_SECONDS with FUZZ_JOBS processes (FUZZ_JOBS=6 FUZZ_SECONDS=600: the
# long run of docs/performance.md).
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 1
fuzz: deps
	FUZZ_JOBS=$(FUZZ_JOBS) BUILD_JOBS=$(JOBS) bash tests/fuzz/run-fuzzers.sh $(FUZZ_SECONDS)

# Systematic exploration (docs/driver-design.md, "The deterministic
# scheduler"): every exploration scenario under new seeds for SECONDS each
# (make test runs 64 seeds of each). A failure prints its seed and the
# command that replays it.
SECONDS ?= 60
explore: build
	BTCARD_EXPLORE_SECONDS=$(SECONDS) ./build/bin/exploration_test --gtest_filter='Scenarios/*'

clean:
	rm -rf build build-asan build-tsan build-wine build-wine32 build-arm build-armv4 build-fuzz build-*.log
