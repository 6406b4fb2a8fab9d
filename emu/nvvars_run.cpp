// SPDX-License-Identifier: MIT
// nvvars-run — runs a firmware image of the variable store on the emulated
// MKL25Z4 and shows what it did: each store call with its result, where its
// record went and what it cost, then the storage region decoded as records.
// Exit status: 0 when every run reached main's idle loop, 1 when a run
// failed, 2 for a usage or file error.

#include "emulator.h"
#include "gdb_stub.h"
#include "run_args.h"
#include "run_report.h"
#include "layout.h"
#include "region_file.h"
#include "region_geometry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nvvars::emu;

namespace {

/* A FIFO or a device would be waited on by the readers below: refused at
 * once. A missing --flash file is not an error (the run starts erased). */
void RequireRegularFile(const std::string &path, bool mayBeMissing)
{
    // stat follows symbolic links, so a link is judged by the file it points to.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Only a path that does not exist is forgiven. Other stat failures, such as a directory
        // that may not be searched, still throw even when mayBeMissing is set.
        if (mayBeMissing && errno == ENOENT) {
            return;
        }
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(path + ": not a regular file");
    }
}

/* Shows the debugger the state a run ended in: the faulting instruction
 * with the registers it had, or main's idle loop. */
void StopForDebugger(GdbStub &gdb, Machine &machine, const RunResult &result)
{
    using Kind = Failure::Kind;
    // A run that reached the idle loop needs no register change: the debugger sees the core as the
    // run left it.
    if (result.ok()) {
        gdb.stopped(machine, 5, Formatted("main is idle at 0x%08X; continue ends the run", result.idlePc));
        return;
    }
    const Kind k = result.failure.kind;
    // These five kinds are reported to the debugger with 11. Any other failure gets 5, the same
    // number as the idle stop above.
    const bool fault = k == Kind::cpuException || k == Kind::unmapped || k == Kind::flashStore ||
                       k == Kind::flashBusyFetch || k == Kind::flashBusyRead;
    /* A fault taken to HardFault: the core is in its handler, registers and
     * all; the faulting instruction's are in the stacked frame. */
    if (!result.faultVectored) {
        // Core register 15 is the ARM program counter. Setting it to the recorded pc makes the
        // debugger show the instruction the failure belongs to.
        machine.setCoreRegister(15, result.failure.pc);
    }
    gdb.stopped(machine, fault ? 11 : 5, "run failed: " + result.failure.message());
}

} // namespace

// Checks the paths and loads the image, runs one Machine args.runs times, then saves the flash if
// asked to. An exception derived from std::exception in any of these stages ends in the handler at
// the bottom with status 2. A failed run returns 1 from inside the loop, so the save is not
// reached and the output file stays as it was.
int main(int argc, char **argv)
{
    Args args;
    // The test is whether a status is present, not whether it is nonzero: a returned 0 also ends
    // the program here, and only an empty optional lets it go on.
    if (const std::optional<int> exit = ParseRunArgs(argc, argv, args)) {
        return *exit;
    }
    try {
        RequireRegularFile(args.elf, false);
        if (!args.flashIn.empty()) {
            RequireRegularFile(args.flashIn, true);
        }
        // The output path is checked before the first run, so an unusable one is reported without
        // waiting for the emulation to finish.
        if (!args.flashOut.empty()) {
            nvvars::host::RequireRegularOrAbsent(args.flashOut);
        }
        const ElfImage image = ElfImage::load(args.elf);
        Options options;
        options.commandPolls = args.polls;
        options.flashTiming = args.flashTiming;
        options.coreMhz = args.coreMhz;
        options.interrupts = args.interrupts;
        options.region = args.region;
        // The sense is inverted: unless args.stopOnFault is set, CPU faults are taken to the
        // firmware's HardFault handler.
        options.faultsToHandler = !args.stopOnFault;
        // gdb and debugged are declared ahead of the machine and outside the if because the
        // instruction hook captures them by reference. Being declared earlier, they are also
        // destroyed later than the machine that holds the hook.
        std::unique_ptr<GdbStub> gdb;
        // The hook has to be in the options before the Machine is constructed, yet it needs that
        // Machine. It goes through this pointer, which stays null until just after the
        // construction, so no instruction may be executed before then.
        Machine *debugged = nullptr;
        if (args.gdbPort) {
            gdb = std::make_unique<GdbStub>(*args.gdbPort);
            // Printed before accept() because the user needs the port number to connect.
            std::fprintf(stderr, "nvvars-run: waiting for gdb on 127.0.0.1:%u\n", gdb->port());
            std::fflush(stderr);
            gdb->accept();
            options.beforeInstruction = [&](uint32_t address) { gdb->beforeInstruction(*debugged, address); };
        }
        // A limit of 0 means none was given and keeps the default of Options.
        if (args.limit != 0)
            options.instructionLimit = args.limit;
        // Verbosity 0 prints the summary lines and warnings, 1 adds the store calls and the
        // decoded region, and 2 adds the machine's own notes.
        if (args.verbosity >= 2) {
            options.log = [](const std::string &line) { std::printf("      note: %s\n", line.c_str()); };
        }
        Machine machine(image, options);
        debugged = &machine;
        const Printer print(machine, args.verbosity);

        std::string origin = "erased storage region";
        /* The --flash file as a region file whose region is the part's whole
         * flash: a binary of its size or Intel HEX. Saved to the same path,
         * it stays locked from here to the save, and the save is refused
         * when another program changed it meanwhile. */
        const nvvars::host::Geometry whole{"on-chip",
                                           0u,
                                           machine.flashSize(),
                                           machine.flashSize(),
                                           0u,
                                           std::to_string(machine.flashSize() / 1024u) + " KB flash image",
                                           "flash",
                                           true,
                                           false};
        // Declared outside the block below because the save after the last run needs it again. It
        // stays empty when no --flash file was given or the file does not exist yet, and the save
        // then creates a new file.
        std::optional<nvvars::host::RegionFile> flashFile;
        if (!args.flashIn.empty()) {
            struct stat st;
            if (stat(args.flashIn.c_str(), &st) == 0) {
                flashFile = nvvars::host::LoadRegionFile(args.flashIn, whole,
                                                         args.flashOut == args.flashIn ? nvvars::host::Access::write
                                                                                       : nvvars::host::Access::read);
                if (flashFile->format == nvvars::host::Format::elf) {
                    throw std::runtime_error(args.flashIn + ": --flash takes a flash image (binary or Intel HEX)");
                }
                machine.loadFlash(flashFile->region);
                origin = "flash from " + args.flashIn;
            } else {
                origin = args.flashIn + " not found, erased storage region";
            }
        }
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
        // path. For "build/fw.elf" the slash is at 5, so the name starts at 6: "fw.elf".
        const std::string name = image.path().substr(image.path().find_last_of('/') + 1);
        if (machine.ramBacked()) {
            std::printf("%s: RAM-backed store, region = arrayFlashInRam bytes 64..191 (addresses are offsets)\n",
                        name.c_str());
        } else {
            // The printed end is inclusive, hence the - 1: a start of 0x1F800 with a size of 0x800
            // would show as 0x1F800..0x1FFFF.
            std::printf("%s: on-chip flash store, region 0x%05X..0x%05X\n", name.c_str(), machine.regionStart(),
                        machine.regionStart() + machine.regionSize() - 1u);
        }

        // What the previous run showed, kept so that a repeated call list or region is reported in
        // one line instead of being printed again.
        std::vector<uint8_t> previousRegion;
        std::vector<std::string> previousCalls;
        uint32_t unerasedBefore = 0;
        uint32_t irqsWarned = 0;
        // All runs share one Machine, so each run after the first starts from the flash the one
        // before it left.
        for (unsigned run = 1; run <= args.runs; ++run) {
            // Only the first run is cut. With two or more runs, the later ones show how the
            // firmware starts up on the flash the cut left behind.
            if (run == 1 && args.cutAt) {
                machine.afterNextReset(
                    [&](nvvars::sim::Controller &ctl) { ctl.cutAt(*args.cutAt, args.tear, args.seed); });
            }
            const RunResult result = machine.run();
            // Interrupts already warned about are masked out first: with 0x5 warned and 0x7
            // enabled, only 0x2 is passed on. The returned bits join the mask for the following
            // runs.
            irqsWarned |= WarnUnraised(result.irqsEnabled & ~irqsWarned, args.interrupts);
            const std::string from = run == 1 ? origin : "after a reset, flash kept";
            if (args.verbosity >= 1) {
                std::printf("\nrun %u of %u (%s)\n", run, args.runs, from.c_str());
                const std::vector<std::string> lines = print.calls(result.calls, result.unfinished, result.powerCut);
                if (run > 1 && lines == previousCalls) {
                    std::printf("  the same calls, results and costs as in run %u\n", run - 1);
                } else {
                    // Each line is copied so that trimming touches only the printed text;
                    // previousCalls keeps the untrimmed lines that the next run is compared with.
                    for (std::string l : lines) {
                        // For a line of blanks only, npos + 1 is 0 and the whole line is erased.
                        l.erase(l.find_last_not_of(' ') + 1);
                        std::printf("%s\n", l.c_str());
                    }
                }
                previousCalls = lines;
            }
            if (!result.ok()) {
                // Flushed first so that the results so far come before the error message when both
                // streams go to the same place.
                std::fflush(stdout);
                std::fprintf(stderr, "nvvars-run: %s: run %u failed: %s\n", name.c_str(), run,
                             result.failure.message().c_str());
                if (gdb) {
                    StopForDebugger(*gdb, machine, result);
                    gdb->finished(1);
                }
                return 1;
            }
            // After a successful run the debugger is stopped only at the last one; earlier runs go
            // straight on to the next.
            if (gdb && run == args.runs) {
                StopForDebugger(*gdb, machine, result);
            }
            const char *indent = args.verbosity >= 1 ? "  " : "";
            const auto &log = machine.controller().log();
            if (result.powerCut) {
                const nvvars::sim::Command &c = log.back();
                // Commands are numbered from 0 here, so with 8 launched the cut fell on command 7,
                // the last entry of the log.
                std::printf("%srun %u: power cut at flash command %u (%s @%s, %s, seed %u) after %zu store calls "
                            "and %llu instructions\n",
                            indent, run, machine.controller().commandsLaunched() - 1u,
                            c.code == kCmdEraseSector       ? "erase"
                            : c.code == kCmdProgramLongword ? "prog lw"
                                                            : "cmd",
                            print.address(c.address).c_str(), nvvars::sim::TearName(args.tear), args.seed,
                            result.calls.size(), static_cast<unsigned long long>(result.instructions));
            } else {
                // Cycles divided by MHz give microseconds, and a further 1000 gives milliseconds:
                // 4,800,000 cycles at 48 MHz are 100.00 ms.
                std::printf("%srun %u: %zu store calls, main idle at 0x%08X after %llu instructions (%s ms)%s\n",
                            indent, run, result.calls.size(), result.idlePc,
                            static_cast<unsigned long long>(result.instructions),
                            Formatted("%.2f", static_cast<double>(result.cycles) / machine.coreMhz() / 1000).c_str(),
                            InterruptsTaken(result).c_str());
            }
            // An empty name means that no wait was recorded, so it serves as the flag for both
            // lines.
            if (!result.longestWaitException.empty()) {
                std::printf("%srun %u: longest interrupt wait %s µs (%s, during a store call)\n", indent, run,
                            print.micros(result.longestWait).c_str(), result.longestWaitException.c_str());
                std::printf("%srun %u: longest interrupt wait by call:%s\n", indent, run,
                            WaitsByCall(print, result).c_str());
            }
            for (const auto &[exception, n] : result.lostRaises) {
                std::printf("%srun %u: %llu %s raises found it still pending: events lost\n", indent, run,
                            static_cast<unsigned long long>(n), exception.c_str());
            }
            if (const std::string nested = NestedCalls(result); !nested.empty()) {
                std::printf("%srun %u: %s\n", indent, run, nested.c_str());
            }
            if (args.countCommands) {
                std::printf("%srun %u: %u flash commands\n", indent, run, machine.controller().commandsLaunched());
            }
            // The count is treated as a running total, so only its growth is reported: 3 before
            // and 5 now warns of 2 programs.
            if (const uint32_t n = machine.controller().unerasedPrograms(); n != unerasedBefore) {
                std::printf("%srun %u: warning: %u programs of longwords not erased at the user margin\n", indent, run,
                            n - unerasedBefore);
                unerasedBefore = n;
            }
            if (args.verbosity >= 1) {
                const Region region = machine.region();
                // The raw bytes are compared, not the decoded records, so any changed byte brings
                // the full listing back.
                if (run > 1 && region.bytes == previousRegion) {
                    std::printf("storage region after run %u: the same as after run %u\n", run, run - 1);
                } else {
                    std::printf("storage region after run %u:\n", run);
                    print.region(machine.index());
                }
                previousRegion = region.bytes;
            }
            std::fflush(stdout); /* one run at a time, also through a pipe */
        }
        // Reached only when no run failed; a run ended by the power cut counts as successful, and
        // its flash is saved too.
        if (!args.flashOut.empty()) {
            if (flashFile && args.flashOut == args.flashIn) {
                nvvars::host::WriteRegionBack(*flashFile, machine.partFlash(), whole);
            } else {
                nvvars::host::WriteNewFile(args.flashOut, machine.partFlash(), true);
            }
            if (args.verbosity >= 1)
                std::printf("flash saved to %s\n", args.flashOut.c_str());
        }
        // Comes after the save, so an exception thrown while saving skips it and the program ends
        // with status 2.
        if (gdb)
            gdb->finished(0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nvvars-run: %s\n", e.what());
        return 2;
    }
    return 0;
}
