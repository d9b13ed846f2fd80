# Entry points. Each target installs what it needs first (as root), or says
# which command to run.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: test demo bench fuzz host windows windows-clang clean

test:
	tools/ensure-deps.sh build host wine test
	$(MAKE) host windows windows-clang
	ctest --preset host
	ctest --preset windows-x86
	ctest --preset windows-x86-clang

host:
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

windows:
	cmake --preset windows-x86
	cmake --build --preset windows-x86 -j $(JOBS)

windows-clang:
	cmake --preset windows-x86-clang
	cmake --build --preset windows-x86-clang -j $(JOBS)

demo:
	tools/ensure-deps.sh build wine demo
	$(MAKE) windows
	demo/run-demo.sh

clean:
	rm -rf build

bench:
	tools/ensure-deps.sh build wine bench
	$(MAKE) windows
	bench/run-bench.sh

# FUZZ_SECONDS=N sets how long the fuzzer runs (default 60).
fuzz:
	tools/ensure-deps.sh host fuzz
	cmake --workflow --preset fuzz
