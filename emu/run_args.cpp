// SPDX-License-Identifier: MIT
#include "run_args.h"

#include "cli_args.h"
#include "numbers.h"
#include "region_geometry.h"

#include <CLI/CLI.hpp>

#include <cstdlib>

namespace nvvars::emu {

namespace {

/* --irq N@START,PERIOD: IRQ n (0 to 31), nmi, hardfault or pendsv, first raised at
 * START µs after reset, then every PERIOD µs (0 or none: once). */
std::optional<Options::Interrupt> InterruptNamed(const std::string &text)
{
    // The text is split at the first '@': the source is on its left, the times on its right.
    // "5@100,50" gives exception 21, startUs 100 and periodUs 50. A text that doesn't fit the form
    // yields nullopt, and the caller words the message.
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string what = text.substr(0, at);
    // The braces matter because periodUs is assigned only when a comma follows the start time;
    // "nmi@10" leaves it as initialised here.
    Options::Interrupt irq{};
    if (what == "nmi") {
        // The core's own exceptions have fixed numbers in the Arm architecture: NMI 2, HardFault
        // 3, PendSV 14. They bypass the IRQ offset added below.
        irq.exception = 2;
    } else if (what == "pendsv") {
        irq.exception = 14;
    } else if (what == "hardfault") {
        irq.exception = 3;
    } else {
        // Anything that isn't one of the three names must be an IRQ number, with 31 as the upper
        // bound because the NVIC of this core has 32 external lines.
        const std::optional<uint64_t> n = nvvars::host::ParseNumber(what, 31u);
        if (!n) {
            return std::nullopt;
        }
        // External interrupts follow the 16 system entries of the vector table, so IRQ 0 is
        // exception 16 and IRQ 31 is exception 47.
        irq.exception = 16u + static_cast<uint32_t>(*n);
    }
    const std::string times = text.substr(at + 1);
    char *end = nullptr;
    irq.startUs = std::strtod(times.c_str(), &end);
    // strtod leaves end at the start of the text when it reads no number, so "5@" is refused here
    // instead of passing as a start of 0.
    if (end == times.c_str() || irq.startUs < 0) {
        return std::nullopt;
    }
    if (*end == ',') {
        // The same end pointer is moved past the period, so the check for leftover text below
        // serves both forms. A comma with nothing after it, as in "5@100,", is refused, while an
        // explicit period of 0 is accepted.
        const char *period = end + 1;
        irq.periodUs = std::strtod(period, &end);
        if (end == period || irq.periodUs < 0) {
            return std::nullopt;
        }
    }
    // Trailing text is an error: "5@100us" stops at the 'u' and is refused, as is a second comma.
    if (*end != '\0') {
        return std::nullopt;
    }
    return irq;
}

// Compares against the simulator's own names, exactly and with case, so a tear added to kAllTears
// is accepted here and listed by TearNames without a change in this file.
std::optional<nvvars::sim::Tear> TearNamed(const std::string &name)
{
    for (const nvvars::sim::Tear t : nvvars::sim::kAllTears) {
        if (name == nvvars::sim::TearName(t)) {
            return t;
        }
    }
    return std::nullopt;
}

std::string TearNames()
{
    std::string s;
    for (const nvvars::sim::Tear t : nvvars::sim::kAllTears) {
        // The separator is chosen while s still lacks the new name, so the first name gets none
        // and the list has no trailing comma.
        s += (s.empty() ? "" : ", ") + std::string(nvvars::sim::TearName(t));
    }
    return s;
}

const char *const kDescription =
    "Runs the image from reset on an emulated MKL25Z4: the Cortex-M0+ core (one core clock per instruction, at "
    "--core-mhz), its SysTick timer, the NVIC (ISER, ICER, ISPR, ICPR, IPR; SHPR2/3, ICSR, VTOR, SCR), nested "
    "exceptions by priority (NMI and HardFault are not masked by PRIMASK; vectors are read from the table VTOR "
    "points at, in flash or RAM), WFI and WFE, the flash controller with the command times of the data sheet, and "
    "the COP watchdog control. Other peripherals read as zero.\n"
    "A run ends well when main is idle: it loops at one place with no store call, or sleeps (WFI, WFE) with "
    "nothing that could wake it. It fails (exit status 1) at a CPU fault, an access outside the memory map, a "
    "store to flash, a flash command with the watchdog on, an instruction fetch, data read or vector read from "
    "flash while a flash command runs (named, with the handler it was in), and at the instruction limit. A CPU "
    "fault (undefined instruction, bus fault, an access outside the memory map) is taken to the image's HardFault "
    "handler first, as on the chip; the run fails once that handler idles, naming the fault.\n"
    "Peripherals other than the flash controller are not modelled: an interrupt the image enables in the NVIC "
    "comes only from --irq, and a warning names each one that no --irq raises.";

} // namespace

// Fills a from the command line. nullopt means the run may go on; a number is the exit status the
// caller should end with, 2 for the errors found here after parsing. Some options write straight
// into a, while those that need a conversion, or where "not given" differs from a value, go to
// locals first and are copied once parsing has succeeded.
std::optional<int> ParseRunArgs(int argc, char **argv, Args &a)
{
    CLI::App app{kDescription};
    app.name("nvvars-run");
    std::string image;
    std::string elf;
    std::string flashTime;
    std::string tear;
    std::string region;
    std::vector<std::string> irqs;
    uint32_t cutAt = 0;
    uint16_t gdbPort = 0;
    bool quiet = false;
    bool verbose = false;
    app.add_option("IMAGE", image, "the firmware image (ELF)");
    app.add_option("--elf", elf, "the image, as the nvvars tool names it");
    nvvars::host::AddNumberOption(app, "--runs", a.runs, "run N times (1 to 1000), resetting in between; flash is kept",
                                  1u, 1000u);
    app.add_option("--flash", a.flashIn,
                   "start from this flash file when it exists: the part's whole flash as a binary of its size (128, "
                   "64 or 32 KB, from the image's symbols) or an Intel HEX file");
    app.add_option("--save-flash", a.flashOut,
                   "save the part's whole flash after the last run (the --flash file in its own format, held locked "
                   "from the read to the save; any other file as a binary), replaced atomically");
    app.add_option("--flash-time", flashTime,
                   "typical (default), max or zero: flash commands take the data sheet's typical or maximum time, or "
                   "complete at once")
        ->check(CLI::IsMember({"typical", "max", "zero"}));
    // Kept apart from a.polls because giving the option also changes the flash timing, even with a
    // count of 0.
    unsigned pollCount = 0;
    CLI::Option *pollOption = nvvars::host::AddNumberOption(
        app, "--polls", pollCount, "zero flash time, each command completing after N busy FSTAT reads", 0u, 1000000u);
    app.add_option("--core-mhz", a.coreMhz, "the core clock (default 20.97, the reset clock)")
        ->check(CLI::Range(1.0, 100.0));
    app.add_option(
           "--irq", irqs,
           "N@START,PERIOD: raise IRQ N (0 to 31; or nmi, hardfault, pendsv) START µs after reset and then every "
           "PERIOD µs (none or 0: once); repeatable")
        ->type_name("N@START,PERIOD")
        ->allow_extra_args(false) /* one value each time, so the image may follow */
        ->check([](const std::string &text) {
            // CLI11 takes an empty string from a check as success and any other text as the error
            // to show. Running the full parser here is what lets the loop after parsing
            // dereference its result without a test.
            return InterruptNamed(text) ? std::string() : "'" + text + "' is not N@START[,PERIOD]";
        });
    nvvars::host::AddNumberOption(
        app, "--limit", a.limit,
        "instructions per run before giving up, not counting those that wait for a flash command "
        "(default 5000000)",
        uint64_t{1});
    app.add_flag("--quiet", quiet, "one line per run");
    app.add_flag("--verbose", verbose, "every flash command, stack depth, peripheral notes");
    CLI::Option *cut =
        nvvars::host::AddNumberOption(app, "--cut-at", cutAt,
                                      "cut the power at flash command K (0-based) of the first run: the core "
                                      "stops when that command completes; the next run starts from a reset "
                                      "with the flash as the cut left it");
    app.add_option("--tear", tear, "how command K is left (default none): " + TearNames())
        ->check([](const std::string &name) {
            // The same arrangement as for --irq: a name that passes here is sure to be found again
            // when a.tear is set.
            return TearNamed(name) ? std::string() : "unknown --tear mode '" + name + "' (one of: " + TearNames() + ")";
        });
    nvvars::host::AddNumberOption(app, "--seed", a.seed, "seed of the torn bits, words or lengths (default 1)");
    app.add_flag("--count-commands", a.countCommands, "print the flash commands each run issued");
    app.add_flag("--stop-on-fault", a.stopOnFault,
                 "stop at a CPU fault's instruction instead of entering the image's HardFault handler");
    CLI::Option *gdb =
        nvvars::host::AddNumberOption(app, "--gdb", gdbPort,
                                      "wait for a GDB client on 127.0.0.1:PORT (0: a free port, printed) "
                                      "before the first instruction: registers, memory, breakpoints, step, "
                                      "continue, kill, detach");
    app.add_option("--region", region,
                   "START:SIZE: the on-chip storage region shown and decoded (default: the image's "
                   "__storage_region_start/_end symbols, else 0x19000:4096)");
    // The locals hold the user's values only after this call, so everything that reads them or
    // asks an option for its count has to stay below it.
    if (const std::optional<int> exit = nvvars::host::ParseArguments(app, argc, argv)) {
        return exit;
    }
    // Neither spelling of the image can be marked as required, since either one will do, so giving
    // both or none is caught by hand here and below.
    if (!image.empty() && !elf.empty()) {
        std::fprintf(stderr, "nvvars-run: the image given twice: %s and --elf %s\n", image.c_str(), elf.c_str());
        return 2;
    }
    a.elf = image.empty() ? elf : image;
    if (a.elf.empty()) {
        std::fprintf(stderr, "nvvars-run: no image given (see --help)\n");
        return 2;
    }
    // The count catches a --region given with an empty value, which goes to the parser like any
    // other text instead of being taken as absent.
    if (!region.empty() || app.count("--region") != 0u) {
        const auto parsed = nvvars::host::ParseRegionOption(region);
        if (!parsed) {
            std::fprintf(stderr,
                         "nvvars-run: --region '%s': give START:SIZE in decimal or 0x hex digits, e.g. 0x7000:4096\n",
                         region.c_str());
            return 2;
        }
        a.region = std::pair{parsed->start, parsed->size};
    }
    if (!flashTime.empty()) {
        // The IsMember check has limited the text to three words, so the last branch stands for
        // "zero" alone. Without the option, a.flashTiming keeps the value the caller gave it.
        a.flashTiming = flashTime == "typical" ? nvvars::sim::Timing::typical
                        : flashTime == "max"   ? nvvars::sim::Timing::maximum
                                               : nvvars::sim::Timing::zero;
    }
    // Comes after --flash-time so that it wins: "--flash-time max --polls 8" ends with zero timing
    // and 8 polls.
    if (pollOption->count() != 0u) {
        a.flashTiming = nvvars::sim::Timing::zero;
        a.polls = pollCount;
    }
    for (const std::string &text : irqs) {
        a.interrupts.push_back(*InterruptNamed(text));
    }
    // Command 0 is a valid place to cut, so the option's count, not its value, tells whether a cut
    // was asked for.
    if (cut->count() != 0u) {
        a.cutAt = cutAt;
    }
    if (!tear.empty()) {
        a.tear = *TearNamed(tear);
    }
    // Port 0 asks for a free port, so here too only the count can tell it from no --gdb at all.
    if (gdb->count() != 0u) {
        a.gdbPort = gdbPort;
    }
    if (quiet) {
        a.verbosity = 0;
    }
    // Tested after quiet, so with both flags the verbose level 2 stands; with neither, a.verbosity
    // is left as it came in.
    if (verbose) {
        a.verbosity = 2;
    }
    return std::nullopt;
}

} // namespace nvvars::emu
