# Two entry points: `make demo` (build both firmware images and run them on the
# emulated Cortex-M0+) and `make test` (the whole test suite). Both install the
# missing Debian packages first.

JOBS ?= $(shell nproc)
CMAKE_QUIET = > build/.configure.log 2>&1 || (cat build/.configure.log; exit 1)

.PHONY: all setup firmware host asan demo test bench fuzz tidy format format-check clean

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

# The cost table of both firmware images on the emulator (instructions, flash
# commands, wear, footprint, stack) and the budgets of the on-chip one.
bench: host
	@build/host/bench/nvvars-bench
	@echo
	@build/host/bench/nvvars-bench --image demo_ramflash
	@echo
	@echo "FlashRead calls per store call (the same sources without link-time optimisation):"
	@build/host/bench/nvvars-bench --image demo_onchip_calls | sed -n '1,25p'

# FORMAT_CHECK=1 adds the layout check (scripts/format.sh --check); off until
# the tree is formatted.
FORMAT_CHECK ?= 0
test: host asan
	@ctest --preset host -j $(JOBS)
	@ctest --preset asan -j $(JOBS)
	@$(MAKE) --no-print-directory tidy
ifeq ($(FORMAT_CHECK),1)
	@$(MAKE) --no-print-directory format-check
endif
	@$(MAKE) --no-print-directory fuzz

# clang-tidy (.clang-tidy) over the project's sources, on the clang build's
# compile database; unchanged files are not read again.
tidy: setup
	@scripts/tidy.sh -j $(JOBS)

# clang-format (.clang-format): `format` rewrites the tree, `format-check`
# only lists the files that deviate.
format: setup
	@scripts/format.sh
format-check: setup
	@scripts/format.sh --check

# The libFuzzer target (clang) over a copy of fuzz/corpus, for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: setup
	@cmake --preset fuzz $(CMAKE_QUIET)
	@cmake --build --preset fuzz -j $(JOBS)
	@fuzz/run.sh build/fuzz/fuzz/store_fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
