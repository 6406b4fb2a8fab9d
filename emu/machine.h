// SPDX-License-Identifier: MIT
/*
 * machine — the emulated MKL25Z4 (see emulator.h for the contract): the
 * core on unicorn, its memory map, the flash controller behind its bus, and
 * the runs and calls that the runner and the tests make.
 */
#ifndef NVVARS_EMU_MACHINE_H
#define NVVARS_EMU_MACHINE_H

#include "call_trace.h"
#include "elf_image.h"
#include "ftfa_sim.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nvvars::emu {

/* The storage region as the firmware sees it; host/layout.h decodes its
 * bytes. */
struct Region {
    uint32_t start = 0; /* address of the first byte (flash address or array offset) */
    uint32_t halfSize = 0;
    std::vector<uint8_t> bytes; /* both halves */
};

/* Something in a run that the chip would not have done, or that the image
 * must never do. */
struct Failure {
    enum class Kind {
        none,
        cpuException,
        unmapped,
        flashStore,
        flashBusyFetch,
        flashBusyRead,
        watchdogOn,
        instructionLimit,
        engine,
        noIdleLoop,
    };
    Kind kind = Kind::none;
    std::string what;
    uint32_t pc = 0;
    std::string function; /* "name+0x12" holding pc, or "" */
    uint32_t address = 0;

    explicit operator bool() const { return kind != Kind::none; }
    std::string message() const; /* one line: what, at pc, address */
};

struct RunResult {
    Failure failure;
    std::vector<StoreCall> calls;
    std::optional<StoreCall> unfinished; /* the traced call a failure stopped */
    uint64_t instructions = 0;
    uint64_t cycles = 0;   /* core clocks: instructions and sleep */
    uint64_t sysTicks = 0; /* SysTick exceptions taken */
    /* Exceptions taken, by name ("SysTick", "IRQ 22", "NMI"). */
    std::map<std::string, uint64_t> exceptions;
    /* Raises (--irq) that found their exception still pending, by name:
     * events the application lost. */
    std::map<std::string, uint64_t> lostRaises;
    /* The longest time, in core clocks, that an enabled exception stayed
     * pending during a store call, and which one. */
    uint64_t longestWait = 0;
    std::string longestWaitException;
    uint32_t idlePc = 0;
    /* The run ended at an armed power cut: the cut command completed (torn,
     * done or not done as armed) and the core stopped there. */
    bool powerCut = false;
    /* Bit n: IRQ n was enabled in the NVIC (ISER) at some point of the run. */
    uint32_t irqsEnabled = 0;
    /* The failure is a CPU fault that the core vectored to the image's
     * HardFault handler (Options::faultsToHandler): the registers are the
     * handler's now, failure.pc is the faulting instruction's. */
    bool faultVectored = false;
    bool ok() const { return !failure; }
};

struct CallResult {
    Failure failure;
    bool powerCut = false; /* the call ended at an armed power cut */
    uint32_t r0 = 0;
    uint32_t r1 = 0;
    CallEffects effects;
    bool ok() const { return !failure; }
    uint64_t value64() const { return uint64_t{r1} << 32 | r0; }
};

struct Options {
    /* How long flash commands take (ftfa_times.h). With Timing::zero a
     * command completes after commandPolls busy FSTAT reads. */
    nvvars::sim::Timing flashTiming = nvvars::sim::Timing::zero;
    unsigned commandPolls = 0;
    /* The core clock, which converts the command times to core clocks. */
    double coreMhz = nvvars::sim::kResetCoreMhz;
    /* Instructions executed with no flash command in flight, per run or per
     * call, before it is stopped as a failure (the wait for a command does
     * not count, so the limit holds at every flash timing). */
    uint64_t instructionLimit = 5'000'000;
    /* Exceptions the machine raises (sets pending) at startUs after reset,
     * then every periodUs (0: once): an IRQ is kFirstIrq + n, NMI 2. */
    struct Interrupt {
        uint32_t exception;
        double startUs;
        double periodUs;
    };
    std::vector<Interrupt> interrupts;
    /* Times one PC in main is executed, with no store call in between,
     * before main counts as idle. */
    unsigned idleRepeats = 64;
    /* Called before every instruction (a debugger's stop): may read and write
     * registers and memory through the Machine. */
    std::function<void(uint32_t)> beforeInstruction;
    /* Called with the address of every instruction executed (profiling). */
    std::function<void(uint32_t)> onInstruction;
    /* The on-chip storage region {start, size}; by default the image's
     * nvvars_region.ld symbols, else the 128 KB part's default region. */
    std::optional<std::pair<uint32_t, uint32_t>> region;
    /* Receives notes: peripheral accesses read as zero, commands refused. */
    std::function<void(const std::string &)> log;
    /* A CPU fault in a run() (undefined instruction, bus fault, an access
     * outside the memory map, unaligned access, bkpt) is taken as the chip
     * takes it: HardFault is entered through the image's vector, and the run
     * goes on in its handler until that idles (the run then fails with the
     * fault, RunResult::faultVectored) or main does. A fault in the HardFault
     * or NMI handler locks the core up: the run stops there. false: the run
     * stops at the faulting instruction. */
    bool faultsToHandler = false;
};

class Machine {
  public:
    explicit Machine(const ElfImage &image, Options options = {});
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    const ElfImage &image() const { return image_; }
    bool ramBacked() const { return ramArray_.has_value(); }

    /* The whole program flash, kept across resets. */
    std::vector<uint8_t> flash() const;
    /* The flash controller the core's FTFA registers and MCM PLACR reach: it
     * owns the program flash. Machine::reset() rearms it (a chip reset) and
     * sets the protection of the flash configuration field; tests arm cuts,
     * tears and forced flags on it after that, through afterNextReset. */
    nvvars::sim::Controller &controller() { return *controller_; }
    const nvvars::sim::Controller &controller() const { return *controller_; }
    /* Called with the controller at the end of the next reset() only, after
     * the rearm: the place to arm a power cut or force flags for one run.
     * A run stops at the completion of a cut command (RunResult::powerCut). */
    void afterNextReset(std::function<void(nvvars::sim::Controller &)> arm) { armNext_ = std::move(arm); }
    /* Loads a 128 KB flash file and programs the image over it (erasing the
     * sectors the image occupies). False when the file does not exist. */
    /* The part's whole program flash (flashSize() bytes), as a file or as
     * bytes: loaded, then the image programmed over it and the core reset. */
    bool loadFlash(const std::string &path);
    void loadFlash(const std::vector<uint8_t> &bytes);
    void saveFlash(const std::string &path) const;
    std::vector<uint8_t> partFlash() const;
    /* Program-flash bytes of the part the image is for (its symbols; 128 KB
     * without them). */
    uint32_t flashSize() const { return flashSize_; }

    /* Power-on reset: peripherals to their reset state, RAM filled with
     * kRamFill, SP and PC from the vector table. Flash is kept. */
    void reset();

    /* reset(), then runs until main is idle, tracing every call of a store
     * entry point made outside another traced call. */
    RunResult run();

    /* reset(), then runs the start-up until the first instruction of main. */
    Failure runToMain();
    /* Calls a function by symbol with r0-r3 (a 64-bit argument goes in an
     * even/odd pair per AAPCS) on the stack main started with, and runs it to
     * its return. Needs runToMain() first. */
    CallResult call(std::string_view symbol, std::array<uint32_t, 4> args = {});
    /* The same for code at an address (Thumb bit optional). */
    CallResult callAddress(uint32_t address, std::array<uint32_t, 4> args = {});
    /* Copies bytes below the stack of later calls and returns their address;
     * valid until the next reset. */
    uint32_t pushBytes(std::span<const uint8_t> bytes);
    /* Counts the entries of a function in CallEffects::entries and, for a
     * run(), in each StoreCall. FlashRead is watched from the start when the
     * image has it. */
    void watch(std::string_view function);

    /* Memory as the CPU sees it (flash or RAM). */
    std::vector<uint8_t> read(uint32_t address, uint32_t size) const;
    uint32_t read32(uint32_t address) const;
    void write(uint32_t address, std::span<const uint8_t> bytes);

    std::vector<uint32_t> index() const;   /* variablesList, empty if absent */
    uint32_t writeAddress() const;         /* gFlashWriteAddress */
    std::vector<uint8_t> ramArray() const; /* arrayFlashInRam, empty if absent */
    Region region() const;
    /* The on-chip storage region's first address and size in bytes. */
    uint32_t regionStart() const { return regionStart_; }
    uint32_t regionSize() const { return regionSize_; }

    /* A register of the core's System Control Space (SysTick, NVIC, SCB:
     * 0xE000E000 to 0xE000EFFF) as a debugger reads it, without the side
     * effects of a CPU read; nullopt for an address the core does not model. */
    std::optional<uint32_t> peekSystemRegister(uint32_t address) const;

    /* Core registers 0-15 (r0-r12, sp, lr, pc) and 16 (xPSR); writing pc
     * from beforeInstruction redirects the core. */
    uint32_t coreRegister(unsigned n) const;
    void setCoreRegister(unsigned n, uint32_t value);
    /* Stops the run in progress as a failure (a debugger's kill). */
    void stop(const std::string &why);
    /* Core clocks since reset. */
    uint64_t cycles() const;
    double coreMhz() const { return options_.coreMhz; }

    /* Controller state for tests. */
    bool watchdogOn() const;
    unsigned totalCacheClears() const;

    struct Impl;

  private:
    const ElfImage &image_;
    Options options_;
    std::unique_ptr<nvvars::sim::Controller> controller_;
    std::function<void(nvvars::sim::Controller &)> armNext_;
    std::optional<Symbol> ramArray_;
    uint32_t regionStart_ = 0; /* the on-chip region */
    uint32_t regionSize_ = 0;
    uint32_t flashSize_ = 0;
    std::unique_ptr<Impl> impl_;

    void programImage();
};

} // namespace nvvars::emu

#endif /* NVVARS_EMU_MACHINE_H */
