// SPDX-License-Identifier: MIT
/*
 * machine_impl — the inside of a Machine, shared by its parts: the engine
 * and its hooks (machine.cpp), the bus to the flash controller and the other
 * peripherals (flash_bus.cpp) and the tracing of store calls (call_trace.cpp).
 * Not for users of the emulator.
 */
#ifndef NVVARS_EMU_MACHINE_IMPL_H
#define NVVARS_EMU_MACHINE_IMPL_H

#include "machine.h"

#include <unicorn/unicorn.h>

#include <set>
#include <unordered_map>

namespace nvvars::emu {

/* Peripheral windows of the KL25: the peripheral bridge and GPIO, the
 * private peripheral bus, the MTB/MCM block and the fast GPIO port. */
struct Window {
    uint32_t base;
    uint32_t size;
};
inline constexpr Window kWindows[] = {
    {0x40000000u, 0x00100000u},
    {0xE0000000u, 0x00100000u},
    {0xF0000000u, 0x00004000u},
    {0xF8000000u, 0x00001000u},
};

inline constexpr uint32_t kFtfaBase = 0x40020000u;
inline constexpr uint32_t kFtfaSize = 0x14u;
inline constexpr uint32_t kSimCopc = 0x40048100u;
inline constexpr uint32_t kMcmPlacr = 0xF000300Cu;
inline constexpr uint32_t kCopcReset = 0x0Cu; /* COPT = 11: watchdog on */
inline constexpr uint32_t kCopcCopt = 0x0Cu;
inline constexpr uint32_t kFlashConfigFprot = 0x408u;
inline constexpr uint32_t kFlashConfigFsec = 0x40Cu;
inline constexpr uint32_t kFlashConfigFopt = 0x40Du;
inline constexpr uint32_t kProtRegion = kFlashSize / 32u;

/* The core's SysTick and the system control block registers it needs. */
inline constexpr uint32_t kSystCsr = 0xE000E010u;
inline constexpr uint32_t kSystRvr = 0xE000E014u;
inline constexpr uint32_t kSystCvr = 0xE000E018u;
inline constexpr uint32_t kSystCalib = 0xE000E01Cu;
inline constexpr uint32_t kScbIcsr = 0xE000ED04u;
inline constexpr uint32_t kScbVtor = 0xE000ED08u;
inline constexpr uint32_t kScbScr = 0xE000ED10u;
inline constexpr uint32_t kScbShpr2 = 0xE000ED1Cu;
inline constexpr uint32_t kScbShpr3 = 0xE000ED20u;
inline constexpr uint32_t kNvicIser = 0xE000E100u;
inline constexpr uint32_t kNvicIcer = 0xE000E180u;
inline constexpr uint32_t kNvicIspr = 0xE000E200u;
inline constexpr uint32_t kNvicIcpr = 0xE000E280u;
inline constexpr uint32_t kNvicIpr = 0xE000E400u;

/* Exception numbers (vector table entries). */
inline constexpr uint32_t kNmi = 2u;
inline constexpr uint32_t kHardFault = 3u;
inline constexpr uint32_t kSvCall = 11u;
inline constexpr uint32_t kPendSv = 14u;
inline constexpr uint32_t kSysTickVector = 15u;
inline constexpr uint32_t kFirstIrq = 16u;
inline constexpr uint32_t kExceptions = kFirstIrq + 32u;

/* EXC_RETURN values are fetched from this page: a branch there ends the
 * handler. Mapped so that the fetch reaches the code hook. */
inline constexpr uint32_t kExcReturnPage = 0xFFFFF000u;
inline constexpr uint32_t kExcReturnMin = 0xFFFFFFF0u;
inline constexpr uint32_t kExcReturnThreadMsp = 0xFFFFFFF9u;

/* Calls return here; the address is mapped (top of flash) but never holds
 * code of the image, and emulation stops before executing it. */
inline constexpr uint32_t kReturnTrap = kFlashSize - 4u;

std::string Hex32(uint32_t v);
/* "SysTick", "NMI", "IRQ 22", ... */
std::string ExceptionName(uint32_t exception);

struct Machine::Impl {
    Machine &m;
    uc_engine *uc = nullptr;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, kRamFill);
    std::vector<std::pair<Impl *, uint32_t>> windowContexts;

    /* CPU tracking */
    uint32_t pc = 0;
    uint64_t count = 0;
    uint64_t countLimit = 0;
    Failure failure;
    uint32_t resetSp = 0;
    uint32_t resetPc = 0;

    /* flash controller: the model is m.controller_; these are what the core
     * sees of it besides the registers */
    nvvars::sim::Controller &ctl;
    FlashCommand pending;               /* the command in flight */
    std::vector<FlashCommand> commands; /* completed since reset */
    unsigned clearsAtReset = 0;         /* the controller counts since its own reset */
    std::array<uint8_t, 6> config{};    /* FSEC, FOPT, FPROT3..0 loaded from the configuration field */
    bool copOn = true;
    bool copWritten = false;
    uint32_t copc = kCopcReset;
    std::set<uint32_t> logged;
    /* .ramfunc as linked (its RAM address and load address), checked at the
     * first instruction run from it after each reset */
    nvvars::host::LoadedSection ramfunc{"", 0u, 0u, 0u};
    bool ramfuncChecked = false;

    /* The core clock, SysTick, the NVIC and the exceptions (exceptions.cpp) */
    uint64_t cycles = 0;     /* core clocks since reset: instructions and sleep */
    uint64_t busyCycles = 0; /* of them with a flash command in flight */
    uint64_t cpuCount = 0;   /* instructions executed with no command in flight */
    double nsPerCycle = 1.0;
    uint32_t systCsr = 0;
    uint32_t systRvr = 0;
    uint32_t systCvr = 0;
    uint32_t vtor = 0;
    uint32_t scr = 0;
    uint32_t shpr2 = 0;
    uint32_t shpr3 = 0;
    uint32_t iser = 0;
    uint32_t iserEver = 0; /* every bit ISER had since reset */
    std::array<uint8_t, 32> ipr{};
    uint64_t pendingMask = 0; /* bit n: exception n pending */
    std::array<uint64_t, kExceptions> pendSince{};
    std::vector<uint32_t> active; /* handlers running, innermost last */
    bool event = false;           /* WFE's event register */
    uint64_t exceptionsTaken = 0;
    std::map<uint32_t, uint64_t> taken; /* by exception number */
    uint32_t refClock = 0;              /* core clocks towards the next reference clock */
    struct Raise {
        uint32_t exception;
        uint64_t next; /* cycle of the next raise, UINT64_MAX: none */
        uint64_t period;
    };
    std::vector<Raise> raises;
    uint64_t nextRaise = UINT64_MAX;
    std::map<uint32_t, uint64_t> lostRaises; /* raises that found the exception still pending */
    /* the longest wait of an enabled exception in the traced call */
    uint64_t callStartCycles = 0;
    uint64_t callWait = 0;
    uint32_t callWaitException = 0;
    uint64_t startBusyCycles = 0;
    uint64_t startExceptions = 0;
    /* the longest of the run's calls */
    uint64_t longestWait = 0;
    std::string longestWaitException;
    std::vector<uint8_t> excReturnPage = std::vector<uint8_t>(0x1000u);

    /* what the hooks are looking for */
    enum class Mode { free, toMain, call, run } mode = Mode::free;
    std::unordered_map<uint32_t, std::string> storeEntries;
    std::unordered_map<uint32_t, std::string> watched;
    std::map<std::string, uint64_t, std::less<>> entryCounts;
    Symbol main;
    uint32_t callSp = 0;

    /* the traced call in progress (Run and Call modes) */
    bool inCall = false;
    StoreCall current;
    uint32_t returnPc = 0;
    uint32_t returnSp = 0;
    /* store calls made from a handler inside the traced one, innermost last */
    struct NestedCall {
        StoreCall call;
        uint32_t returnPc;
        uint32_t returnSp;
        uint64_t startCount;
        size_t startCommand;
    };
    std::vector<NestedCall> nestedCalls;
    uint64_t startCount = 0;
    size_t startCommand = 0;
    unsigned startClears = 0;
    uint64_t regionBytes = 0; /* loaded from the storage region, since reset */
    uint64_t startRegionBytes = 0;
    std::map<std::string, uint64_t, std::less<>> startEntries;
    uint32_t lowestSp = 0;

    /* run results */
    std::vector<StoreCall> calls;
    std::unordered_map<uint32_t, unsigned> mainVisits;
    bool idle = false;
    uint32_t idlePc = 0;
    bool powerCut = false;
    /* a CPU fault taken to HardFault (Options::faultsToHandler): the fault,
     * whether the engine must enter the handler before it goes on, and
     * where the handler idles */
    Failure vectoredFault;
    bool hardFaultToEnter = false;
    uint32_t faultReturnPc = 0;
    std::unordered_map<uint32_t, unsigned> handlerVisits;

    explicit Impl(Machine &machine) : m(machine), ctl(*machine.controller_) {}
    ~Impl() { close(); }

    void close()
    {
        if (uc != nullptr) {
            uc_close(uc);
            uc = nullptr;
        }
    }

    uint32_t reg(int r) const
    {
        uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void setReg(int r, uint32_t v) { uc_reg_write(uc, r, &v); }

    void fail(Failure::Kind kind, std::string what, uint32_t address);
    /* A fault of the CPU, to return to resumePc: taken to HardFault
     * (Options::faultsToHandler), or a failure as fail() makes. */
    void cpuFault(Failure::Kind kind, std::string what, uint32_t address, uint32_t resumePc);
    void checkRamfuncCopied(uint32_t address);

    void note(uint32_t address, const std::string &text);

    void check(uc_err err, const char *what);

    /* ---- engine set-up ---- */

    void open();

    void resetPeripherals();

    unsigned cacheClears() const { return ctl.cacheClears() - clearsAtReset; }

    /* ---- flash controller ---- */

    bool overlapsImage(uint32_t from, uint32_t size) const;

    void fstatWrite(uint8_t value);

    uint8_t fstatRead();

    /* The command in flight stopped: suspended, or complete. */
    void stopped(uint8_t verdict);
    void complete(uint8_t verdict);

    uint8_t ftfaRead(uint32_t offset);

    void ftfaWrite(uint32_t offset, uint8_t value);

    /* ---- clock, SysTick, NVIC and exceptions (exceptions.cpp) ---- */

    void resetCore();
    bool coreRegisterRead(uint32_t address, uint32_t &value);
    /* The same, without the read's side effects (a debugger's read). */
    bool coreRegisterValue(uint32_t address, uint32_t &value) const;
    bool coreRegisterWrite(uint32_t address, uint32_t value);
    uint64_t nsAt(uint64_t clocks) const { return static_cast<uint64_t>(static_cast<double>(clocks) * nsPerCycle); }
    /* One core clock: the flash controller's time, the raised interrupts,
     * SysTick. */
    void tick();
    void setPending(uint32_t exception);
    int priority(uint32_t exception) const;
    bool enabled(uint32_t exception) const;
    /* The priority of what runs: the active handlers, and PRIMASK. */
    int runningPriority(bool withPrimask) const;
    /* The pending exception that would be taken now (0: none); with
     * ignorePriority, the highest pending one whatever runs. */
    uint32_t nextException(bool ignorePriority) const;
    void raiseDue();
    /* Records an exception's wait so far in the traced call's longest. */
    void noteWait(uint32_t exception);
    /* ... for every enabled exception still pending at the call's end. */
    void noteWaitsAtEnd();
    /* Whether SysTick or a raised interrupt can still end a sleep. */
    bool canWake() const;
    /* At a WFI or WFE (true): sleeps until it wakes and goes on after it, or
     * ends the run as idle when nothing can wake the core. */
    bool sleepAt(uint32_t address);
    /* Before the instruction at address: takes the pending exception the
     * priorities allow (true: the core now runs its handler), or ends a
     * handler at an EXC_RETURN address (true: back in the interrupted code). */
    bool exceptionAt(uint32_t address);
    bool exceptionReturn(uint32_t address);
    /* Enters exception e with returnAddress stacked: the frame, LR, the
     * vector fetch (true: the core now runs the handler, or the entry
     * failed). */
    bool enterException(uint32_t e, uint32_t returnAddress);

    /* ---- peripheral windows ---- */

    uint64_t peripheralRead(uint32_t address, unsigned size);

    void peripheralWrite(uint32_t address, unsigned size, uint64_t value);

    static uint64_t mmioRead(uc_engine *, uint64_t offset, unsigned size, void *user);

    static void mmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user);

    /* ---- hooks ---- */

    static void onCode(uc_engine *, uint64_t address, uint32_t, void *user);

    void step(uint32_t address);
    void watchFaultHandler(uint32_t address);

    void beginEffects();

    /* endCount: instructions executed up to the call's last one. */
    CallEffects endEffects(uint64_t endCount) const;

    void beginTracedCall(const std::string &name);

    void finishTracedCall();

    /* A store call from a handler while a traced call runs. */
    void beginNestedCall(const std::string &name);
    void finishNestedCall();

    std::vector<uint8_t> safeRead(uint32_t address, uint32_t size) const;

    static bool onUnmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user);

    static bool onProt(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user);

    static void onFlashRead(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user);

    static void onRamRegionRead(uc_engine *, uc_mem_type, uint64_t, int size, int64_t, void *user);

    static void onIntr(uc_engine *, uint32_t intno, void *user);

    /* Runs from begin to until; a failure found by a hook or by the engine
     * ends up in `failure`. */
    void emulate(uint32_t begin, uint32_t until);
};

} // namespace nvvars::emu

#endif /* NVVARS_EMU_MACHINE_IMPL_H */
