# Two entry points: `make demo` (build both firmware images and run them on the
# emulated Cortex-M0+) and `make test` (the whole test suite). Both install the
# missing Debian packages first.

JOBS ?= $(shell nproc)
CMAKE_QUIET = > build/.configure.log 2>&1 || (cat build/.configure.log; exit 1)

.PHONY: all setup firmware host asan demo test bench fuzz clean

all: host

setup:
	@scripts/setup.sh
	@mkdir -p build

firmware: setup
	@cmake --preset firmware $(CMAKE_QUIET)
	@cmake --build --preset firmware -j $(JOBS)

host: firmware
	@cmake --preset host $(CMAKE_QUIET)
	@cmake --build --preset host -j $(JOBS)

asan: firmware
	@cmake --preset asan $(CMAKE_QUIET)
	@cmake --build --preset asan -j $(JOBS)

demo: host
	@scripts/demo.sh

test: host asan
	@ctest --preset host -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

clean:
	rm -rf build
