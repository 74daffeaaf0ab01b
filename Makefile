# btcard: the two commands a newcomer needs are `make demo` and `make test`.
.PHONY: all deps build demo test clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build
	cmake --build build -j $(JOBS)

demo: build
	./build/bin/btcard demo

test: deps
	JOBS=$(JOBS) bash scripts/run-tests.sh

clean:
	rm -rf build build-asan build-tsan build-wine build-arm build-*.log
