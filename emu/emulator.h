/*
 * emulator — runs an MKL25Z4 firmware image on an emulated Cortex-M0+ and
 * watches what it does to the variable store and to the flash.
 *
 * Contract: a Machine holds 128 KB of program flash at 0 (read and execute
 * only: a store to flash is a failure), 16 KB of RAM at 0x1FFFF000, the
 * flash controller (FTFA and MCM PLACR: an ftfa_sim::Controller, the same
 * model as the host tests', with its power cuts, tears and forced flags;
 * FPVIOL for the sectors that the flash configuration field protects) and
 * the COP watchdog control SIM_COPC. Every other
 * peripheral address reads as zero and ignores writes; each such address is
 * logged once. A command completes at the FSTAT read that follows the launch
 * after Options::commandPolls busy reads (0 by default).
 *
 * A run fails, with what happened, the PC and the address, on: a CPU
 * exception (fault, undefined instruction, bkpt, svc: the emulated core does
 * not vector them), an access outside the memory map, a store to flash, a
 * flash command launched while the watchdog is on, an instruction fetch or
 * data read from flash while a command runs (from the launch write to the
 * FSTAT read that reports CCIF), and the instruction limit.
 *
 * Program flash outlives reset(): the image is programmed once at
 * construction (and again over a loaded flash file); RAM is filled with a
 * pattern at every reset, so nothing that relies on uninitialised RAM passes
 * by chance. The store's state (variablesList, gFlashWriteAddress and, in the
 * RAM-backed image, arrayFlashInRam) is read by symbol.
 *
 * Host code: throws std::runtime_error for an image or file that cannot be
 * used; emulation failures come back in the results.
 */
#ifndef NVVARS_EMU_EMULATOR_H
#define NVVARS_EMU_EMULATOR_H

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

#include "ftfa_sim.h"

namespace nvvars_emu {

inline constexpr uint32_t kFlashSize = 128u * 1024u;
inline constexpr uint32_t kFlashSectorSize = 1024u;
inline constexpr uint32_t kRamBase = 0x1FFFF000u;
inline constexpr uint32_t kRamSize = 16u * 1024u;
inline constexpr uint8_t kRamFill = 0xA5u;

struct Symbol {
    uint32_t address = 0; /* without the Thumb bit */
    uint32_t size = 0;
    bool function = false;
};

/* The loadable contents and the symbol table of a firmware ELF. */
class ElfImage {
  public:
    struct Segment {
        uint32_t address; /* load (physical) address */
        std::vector<uint8_t> bytes;
    };

    static ElfImage load(const std::string &path);

    const std::string &path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Segment> &segments() const { return segments_; }
    std::optional<Symbol> symbol(std::string_view name) const;
    /* "name+0x12" of the function holding the address, or "" */
    std::string describe(uint32_t address) const;

  private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::map<std::string, Symbol, std::less<>> symbols_;
    std::vector<std::pair<Symbol, std::string>> functions_; /* by address */
};

/* FTFA command codes and FSTAT bits, as the controller model defines them. */
inline constexpr uint8_t kCmdProgramLongword = ftfa_sim::kProgramLongword;
inline constexpr uint8_t kCmdEraseSector = ftfa_sim::kEraseSector;
inline constexpr uint8_t kFstatCcif = ftfa_sim::kCCIF;
inline constexpr uint8_t kFstatRdcolerr = ftfa_sim::kRDCOLERR;
inline constexpr uint8_t kFstatAccerr = ftfa_sim::kACCERR;
inline constexpr uint8_t kFstatFpviol = ftfa_sim::kFPVIOL;
inline constexpr uint8_t kFstatMgstat0 = ftfa_sim::kMGSTAT0;

struct FlashCommand {
    uint8_t code = 0;
    uint32_t address = 0;
    uint32_t data = 0;            /* program longword: the word, flash byte k = byte k */
    uint8_t verdict = 0;          /* FSTAT at completion */
    bool programmedZeros = false; /* programmed a 1 over a bit already 0 */
    uint32_t launchPc = 0;
    bool happened = false; /* it changed flash as commanded */
    bool torn = false;     /* the torn command of a power cut */
};

/* Something in a run that the chip would not have done, or that the image
 * must never do. */
struct Failure {
    enum class Kind {
        None,
        CpuException,
        Unmapped,
        FlashStore,
        FlashBusyFetch,
        FlashBusyRead,
        WatchdogOn,
        InstructionLimit,
        Engine,
        NoIdleLoop,
    };
    Kind kind = Kind::None;
    std::string what;
    uint32_t pc = 0;
    std::string function; /* "name+0x12" holding pc, or "" */
    uint32_t address = 0;

    explicit operator bool() const { return kind != Kind::None; }
    std::string message() const; /* one line: what, at pc, address */
};

/* Everything a call of one function did, from its entry to its return. */
struct CallEffects {
    uint64_t instructions = 0;
    std::vector<FlashCommand> commands;
    unsigned cacheClears = 0;
    uint32_t lowestSp = 0;
    std::map<std::string, uint64_t, std::less<>> entries; /* calls of watched functions */
    /* Bytes the CPU loaded from the storage region (the flash region, or the
     * region inside the lent RAM array): the read traffic of the store even
     * where FlashRead is inlined. */
    uint64_t regionBytesRead = 0;
};

/* One call of a store entry point made by the firmware. */
struct StoreCall {
    std::string name;
    std::array<uint32_t, 4> args{}; /* r0 to r3 at entry */
    uint64_t result = 0;            /* r0, and r1 in bits 63..32 */
    /* WriteString: the bytes handed in; ReadString: the buffer after the
     * call; TryRead*: the value bytes written through the pointer. */
    std::vector<uint8_t> data;
    CallEffects effects;
    std::vector<uint32_t> indexAfter; /* variablesList after the call */
    uint32_t writeAddressAfter = 0xFFFFFFFFu;
    std::optional<uint32_t> recordAddress; /* a writer's record, when it wrote one */
};

struct RunResult {
    Failure failure;
    std::vector<StoreCall> calls;
    std::optional<StoreCall> unfinished; /* the traced call a failure stopped */
    uint64_t instructions = 0;
    uint32_t idlePc = 0;
    /* The run ended at an armed power cut: the cut command completed (torn,
     * done or not done as armed) and the core stopped there. */
    bool powerCut = false;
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
    /* Busy FSTAT reads before a launched command completes. */
    unsigned commandPolls = 0;
    /* Instructions per run or per call before it is stopped as a failure. */
    uint64_t instructionLimit = 5'000'000;
    /* Times one PC in main is executed, with no store call in between,
     * before main counts as idle. */
    unsigned idleRepeats = 64;
    /* Called with the address of every instruction executed (profiling). */
    std::function<void(uint32_t)> onInstruction;
    /* Receives notes: peripheral accesses read as zero, commands refused. */
    std::function<void(const std::string &)> log;
};

/* The storage region as the firmware sees it. */
struct Region {
    uint32_t start = 0; /* address of the first byte (flash address or array offset) */
    uint32_t halfSize = 0;
    std::vector<uint8_t> bytes; /* both halves */
};

/* A record found by walking a half. */
struct Record {
    uint32_t address = 0;
    uint16_t id = 0;
    uint8_t size = 0;
    std::vector<uint8_t> value; /* bytes 3 .. size-1 of the record */
};

struct HalfLog {
    uint32_t start = 0;
    std::vector<Record> records;
    uint32_t end = 0;    /* first address after the log */
    bool erased = false; /* every byte 0xFF */
    std::string damage;  /* why the walk stopped early, or "" */
};

/* Walks one half of a region: records from its first byte up to an id of
 * 0xFFFF, the end of the half, or a header no store writes. */
HalfLog decodeHalf(const Region &region, unsigned half);

/* Names of store and flash status codes ("LIBRARY_OK", ...), or "". */
std::string_view statusName(uint32_t status);

/* Every public entry point of the store, as the runner traces them. */
const std::vector<std::string> &storeEntryPoints();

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
    ftfa_sim::Controller &controller() { return *controller_; }
    const ftfa_sim::Controller &controller() const { return *controller_; }
    /* Called with the controller at the end of the next reset() only, after
     * the rearm: the place to arm a power cut or force flags for one run.
     * A run stops at the completion of a cut command (RunResult::powerCut). */
    void afterNextReset(std::function<void(ftfa_sim::Controller &)> arm) { armNext_ = std::move(arm); }
    /* Loads a 128 KB flash file and programs the image over it (erasing the
     * sectors the image occupies). False when the file does not exist. */
    bool loadFlash(const std::string &path);
    void saveFlash(const std::string &path) const;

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

    /* Controller state for tests. */
    bool watchdogOn() const;
    unsigned totalCacheClears() const;

    struct Impl;

  private:
    const ElfImage &image_;
    Options options_;
    std::unique_ptr<ftfa_sim::Controller> controller_;
    std::function<void(ftfa_sim::Controller &)> armNext_;
    std::optional<Symbol> ramArray_;
    std::unique_ptr<Impl> impl_;

    void programImage();
};

} // namespace nvvars_emu

#endif /* NVVARS_EMU_EMULATOR_H */
