# SPDX-License-Identifier: MIT
# Two entry points: `make demo` (build both firmware images and run them on the
# emulated Cortex-M0+) and `make test` (the whole test suite). Both install the
# missing Debian packages first. `make flash` programs a board, `make docs`
# writes the API reference.

JOBS ?= $(shell nproc)
CMAKE_QUIET = > build/.configure.log 2>&1 || (cat build/.configure.log; exit 1)

.PHONY: all setup dist firmware firmware-debug host asan demo test bench fuzz docs flash tidy format format-check clean

all: host

setup:
	@scripts/setup.sh
	@mkdir -p build

firmware: setup
	@cmake --preset firmware $(CMAKE_QUIET)
	@cmake --build --preset firmware -j $(JOBS)

# -Og -g and no link-time optimisation, for a debugger: build/fw-debug/.
firmware-debug: setup
	@cmake --preset firmware-debug $(CMAKE_QUIET)
	@cmake --build --preset firmware-debug -j $(JOBS)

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

# The layout check (scripts/format.sh --check); FORMAT_CHECK=0 skips it.
# scripts/test.sh runs the steps and closes with one line: passed, with the
# test counts and the time, or the step that failed.
FORMAT_CHECK ?= 1
test: setup
	@scripts/test.sh $(JOBS) $(FORMAT_CHECK)

# The release archive for FetchContent: build/nvvars-VERSION.tar.gz.
dist:
	@scripts/dist.sh . build/nvvars-$(VERSION).tar.gz

# The API reference from the header contracts (Doxygen, warnings are errors):
# build/docs/html/index.html.
VERSION = $(shell sed -nE 's/^\#define NVVARS_VERSION_STRING "(.*)"/\1/p' Sources/nvvars.h)
docs: setup
	@rm -rf build/docs && mkdir -p build/docs
	@NVVARS_VERSION=$(VERSION) NVVARS_DOCS_OUT=build/docs doxygen docs/Doxyfile
	@echo "docs: build/docs/html/index.html"

# Programs a FRDM-KL25Z over its OpenSDA debug interface with openocd
# (Debian's package and its board/frdm-kl25z.cfg; OPENOCD_BOARD selects
# another board file). APP is an image name of the firmware build
# (demo_onchip, demo_ramflash, boot_counter), built first when it is not
# there yet, or the path of an ELF, Intel HEX or whole-flash BIN file (a
# provisioned image, say), programmed as it is, with no build. Only the
# sectors the image covers are erased and programmed: the storage region keeps
# its records unless the file holds it. `make flash ERASE=all` mass-erases the
# chip first, which clears the region too.
APP ?= demo_onchip
OPENOCD ?= openocd
OPENOCD_BOARD ?= board/frdm-kl25z.cfg
FLASH_HINT = the FRDM-KL25Z's OpenSDA must run the CMSIS-DAP firmware (not the P&E or J-Link one) to be seen by \
  openocd; another probe or board: OPENOCD_BOARD=<openocd board or interface file>
# The firmware build flash may need, named through a variable: a recipe line
# that says $(MAKE) itself runs even under `make -n`, and this one programs
# the board. Without the parent's MAKEFLAGS, it needs no jobserver.
FLASH_FIRMWARE_BUILD = env -u MAKEFLAGS -u MFLAGS $(MAKE) --no-print-directory firmware
flash:
	@command -v $(OPENOCD) >/dev/null 2>&1 || scripts/setup.sh flash
	@command -v $(OPENOCD) >/dev/null 2>&1 || { echo "flash: $(OPENOCD) is not installed (Debian: apt-get install openocd)" >&2; exit 1; }
	@file="$(APP)"; \
	  if [ ! -f "$$file" ]; then \
	    file=$$(find build/fw -name "$(APP).elf" 2>/dev/null | head -1); \
	    [ -n "$$file" ] || { $(FLASH_FIRMWARE_BUILD) >/dev/null && file=$$(find build/fw -name "$(APP).elf" | head -1); }; \
	  fi; \
	  [ -n "$$file" ] && [ -f "$$file" ] || { echo "flash: no image $(APP) (a file, or build/fw/**/$(APP).elf)" >&2; exit 1; }; \
	  case "$$file" in *.bin) program="program $$file 0x0";; *) program="program $$file";; esac; \
	  erase=""; [ "$(ERASE)" = all ] && erase="kinetis mdm mass_erase;"; \
	  echo "flash: $$file with $(OPENOCD) -f $(OPENOCD_BOARD)"; \
	  $(OPENOCD) -f $(OPENOCD_BOARD) -c "init; $$erase $$program verify reset exit" || \
	    { echo "flash: $(OPENOCD) failed; $(FLASH_HINT)" >&2; exit 1; }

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

# The libFuzzer targets (clang): the store over a copy of fuzz/corpus for
# FUZZ_SECONDS, then the tool's parsers over fuzz/tool_corpus.
FUZZ_SECONDS ?= 60
TOOL_FUZZ_SECONDS ?= $(FUZZ_SECONDS)
fuzz: setup
	@cmake --preset fuzz $(CMAKE_QUIET)
	@cmake --build --preset fuzz -j $(JOBS)
	@fuzz/run.sh build/fuzz/fuzz/store_fuzz $(FUZZ_SECONDS)
	@fuzz/run.sh build/fuzz/fuzz/tool_fuzz $(TOOL_FUZZ_SECONDS) fuzz/tool_corpus 8192

clean:
	rm -rf build
