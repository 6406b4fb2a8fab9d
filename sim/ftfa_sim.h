// SPDX-License-Identifier: MIT
/*
 * ftfa_sim — a simulated MKL25Z4 flash controller (FTFA) and flash cache
 * control (MCM PLACR) for host builds and tests.
 *
 * Contract: one global controller (nvvars::sim::TheController()) owns a 128 KB
 * program flash array (addresses 0 to 0x1FFFF, erased to 0xFF) and the
 * registers the on-chip driver touches. Every bit of the array is a strong
 * 0, a strong 1 or weak: a cell that a cut program or erase left charged in
 * between. A weak bit reads 0 or 1 at the normal level (flash() holds what
 * the core reads), chosen afresh by a seeded generator at every rearm() (a
 * chip reset), and fails both user-margin checks. The driver's port layer reaches it
 * through the register operations below, which behave as the bus accesses of
 * the chip do; tests use the rest to inspect and disturb it (protection,
 * forced error flags, latency, power cuts and torn commands). Everything is
 * synchronous and single-threaded; nothing here is meant for firmware.
 *
 * Register model (offsets from the FTFA base, as on the chip):
 *   0x00 FSTAT   CCIF 0x80, RDCOLERR 0x40, ACCERR 0x20, FPVIOL 0x10,
 *                MGSTAT0 0x01. Reads 0x80 (CCIF) when idle and no flag set.
 *   0x04..0x07   FCCOB3, FCCOB2, FCCOB1, FCCOB0: command address bits 7..0,
 *                15..8, 23..16; FCCOB0 holds the command code.
 *   0x08..0x0B   FCCOB7, FCCOB6, FCCOB5, FCCOB4: program data; FCCOB7 lands
 *                in flash at address+0, FCCOB4 at address+3. Read 1s Section
 *                takes its longword count from FCCOB4 (high byte) and
 *                FCCOB5 and its margin from FCCOB6; Program Check its margin
 *                from FCCOB4.
 *   0x0C..0x0F   FCCOBB, FCCOBA, FCCOB9, FCCOB8: Program Check's expected
 *                longword, laid out as program data (FCCOBB is address+0).
 *   PLACR        32 bits; bit 10 (CFCC) is write-1-to-clear-the-cache and
 *                always reads 0; the other bits keep what was written.
 *
 * Commands (run when 0x80 is written to FSTAT with CCIF = 1):
 *   0x09 erase sector     sets the 1024 bytes of the sector holding the
 *                         command address to 0xFF; any address inside the
 *                         sector is accepted.
 *   0x06 program longword flash[a+k] &= FCCOB(7-k) for k = 0..3 (NOR
 *                         physics: bits only go from 1 to 0, and each bit
 *                         it clears becomes a strong 0); the address must
 *                         be a multiple of 4. Every erase leaves strong 1s.
 *   0x01 read 1s section  MGSTAT0 when any bit of the count longwords from
 *                         the address is not erased at the margin: at the
 *                         normal level a bit that reads 0, at the user or
 *                         factory level also a weak bit.
 *   0x02 program check    MGSTAT0 when the longword differs from the
 *                         expected one at margin 1 or margin 0: a weak bit
 *                         or a strong bit of the other value.
 *                         The check commands change nothing and no sector
 *                         protection applies to them.
 * Verdict, first match wins, and a failing command changes nothing:
 *   ACCERR  unknown code, address >= 128 KB, or misaligned longword address;
 *           read 1s section: count 0, range past the array, margin above 2;
 *           program check: margin other than user (1) or factory (2);
 *   FPVIOL  the sector holding the address is protected (erase, program);
 *   forced  flags a test forced on this command (see force_flags);
 *   else    the command happens and FSTAT ends as CCIF alone.
 *
 * Time: with Timing::zero (the default) a command completes at the FSTAT
 * read that follows latency() busy reads. With a timed setting (set_timing)
 * it completes when the controller's clock (set_time_ns, driven by the
 * caller) reaches its launch time plus its time from ftfa_times.h; busy
 * FSTAT reads then return 0 without counting anything down.
 *
 * Erase suspend (FCNFG at offset 0x01, ERSSUSP bit 4): an erase runs in
 * kEraseSteps steps, whatever the timing, and can be suspended between two.
 * ERSSUSP set while an erase runs suspends it at the end of the current step
 * (timed: when the step's share of the erase time is up; zero: at the FSTAT
 * read that would complete the erase, after one more step): CCIF reads 1,
 * ERSSUSP stays set, flash can be read, and FCCOB writes are ignored. When
 * the erase's last step ends first, ERSSUSP is cleared and the erase is
 * done. Clearing ERSSUSP and writing CCIF resumes it; the step under way
 * starts again. A suspend asked for sooner than min_resume_ns() after a
 * resume takes effect at once and the step under way makes no progress, so
 * an erase resumed too soon, every time, never completes. A power cut on an
 * erase takes effect where it would first set CCIF, suspended or done.
 * While suspended, FCCOB writes are ignored (counted by ignored_writes())
 * and a launch with ERSSUSP still set does nothing (a protocol violation).
 * A write that sets ERSSUSP while no erase runs sets the bit all the same;
 * end_erase_before_suspend() lets a test end an erase just before that
 * write, where a driver's last busy read of FSTAT and its ERSSUSP write
 * leave a window.
 */
#ifndef NVVARS_FTFA_SIM_H
#define NVVARS_FTFA_SIM_H

#include "ftfa_times.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace nvvars::sim {

constexpr uint32_t kFlashSize = 128u * 1024u;
constexpr uint32_t kSectorSize = 1024u;
constexpr uint32_t kSectorCount = kFlashSize / kSectorSize;

constexpr uint8_t kCCIF = 0x80u;
constexpr uint8_t kRDCOLERR = 0x40u;
constexpr uint8_t kACCERR = 0x20u;
constexpr uint8_t kFPVIOL = 0x10u;
constexpr uint8_t kMGSTAT0 = 0x01u;
constexpr uint8_t kERSSUSP = 0x10u; /* FCNFG */
constexpr uint32_t kCFCC = 0x400u;

/* The steps of a sector erase, between which it can be suspended, and the
 * default least time between a resume and a suspend that lets the step under
 * way progress. Neither is from a data sheet: the notes give no figure. */
constexpr uint32_t kEraseSteps = 256u;
constexpr uint64_t kMinResumeNs = 20'000u;

constexpr uint8_t kEraseSector = 0x09u;
constexpr uint8_t kProgramLongword = 0x06u;
constexpr uint8_t kReadOnesSection = 0x01u;
constexpr uint8_t kProgramCheck = 0x02u;

constexpr uint8_t kMarginNormal = 0x00u;
constexpr uint8_t kMarginUser = 0x01u;
constexpr uint8_t kMarginFactory = 0x02u;

/* How command k of a power cut (cutAt) is left. An erase only ever sets
 * bits (or leaves them weak) and a program only ever clears them (or leaves
 * them weak). Each mode names the command it tears; on the other command an
 * erase form tears a program as partial does, and a program form leaves an
 * erase as erase_unchanged. A check command at the cut changes nothing in
 * any mode.
 *
 * Two models of a cut command. In the binary one (partial to erase_sparse)
 * each bit flips fully or stays untouched, with nothing in between. In the
 * physical one (weak_program, weak_erase) the command acts on all its bits
 * at once, and each bit it was changing ends done (strong) or weak. */
enum class Tear {
    none,           /* it does not happen at all */
    complete,       /* it happens whole; only the later commands are cut */
    partial,        /* program: a strict, non-empty subset of the bits it
                       would clear is cleared (each with p = 1/2); erase: one
                       of the erase forms below, chosen by the seed */
    eraseUnchanged, /* erase: the sector is left as it was */
    eraseBits,      /* erase: each bit of the sector is set to 1 with
                        p = 1/2 */
    eraseWords,     /* erase: a pseudo-random subset of the sector's words is
                        set to 0xFFFFFFFF, the others are untouched */
    eraseLeading,   /* erase: a leading part (4 to 1020 bytes, from the seed)
                        of the sector is erased, the rest is untouched */
    eraseTrailing,  /* erase: a trailing part (4 to 1020 bytes, from the
                        seed) is erased, the first words are untouched */
    programLate,    /* program cut late in its pulse: each bit it would
                        clear is cleared with one p drawn from 0.9 to 1 */
    eraseSparse,    /* erase cut just after it started: each bit of the
                        sector is set to 1 with p = 1/1000 */
    weakProgram,    /* program, physical model: each bit it would clear ends
                        a strong 0 or weak, at least one of them weak */
    weakErase,      /* erase, physical model: each bit of the sector that is
                        not a strong 1 ends a strong 1 or weak, at least one
                        of them weak when any was to change */
};

/* Every mode of a cut command, for sweeps and the runner's --tear. */
inline constexpr Tear kAllTears[] = {Tear::none,        Tear::complete,    Tear::partial,      Tear::eraseUnchanged,
                                     Tear::eraseBits,   Tear::eraseWords,  Tear::eraseLeading, Tear::eraseTrailing,
                                     Tear::programLate, Tear::eraseSparse, Tear::weakProgram,  Tear::weakErase};
/* True for partial and the erase forms (erase_unchanged to erase_trailing,
 * erase_sparse, weak_erase): the modes that choose how a cut erase is left.
 * Such a mode on a program tears as partial does; every other mode leaves
 * a cut erase unchanged, or does not cut it at all. */
bool TearsErase(Tear tear);
/* True when the mode tears a program in a way of its own (partial,
 * program_late, weak_program). */
bool TearsProgram(Tear tear);
/* True for the modes of the physical model, which leave weak bits. */
bool TearIsWeak(Tear tear);
/* True when the mode leaves a cut program or erase in a way of its own, not
 * as another mode does (none and complete always): sweeps cut each command
 * only in such modes. Never for a check command: a cut there leaves flash as
 * a cut with none at the next command does. */
bool TearActsOn(Tear tear, uint8_t code);
const char *TearName(Tear tear);

/* One launched command, as the controller saw it. */
/* Where in a command a cut index falls: its launch, or (erases, with
 * set_suspend_cut_points) the points of a suspend and its resume. */
enum class CutPoint : uint8_t {
    launch,
    suspendAsked, /* ERSSUSP set, CCIF not yet 1 */
    suspended,    /* the erase stopped between two steps */
    resumed,      /* just after the CCIF write that resumed it */
};
const char *CutPointName(CutPoint point);

struct Command {
    uint8_t code;           /* FCCOB0 */
    uint32_t address;       /* 24-bit FCCOB1:FCCOB2:FCCOB3 */
    uint32_t data;          /* FCCOB4..7 as the little-endian word the driver stored */
    uint8_t flags;          /* FSTAT error flags the command ended with */
    bool happened;          /* it changed flash as commanded (false: refused,
                               failed, cut, or torn) */
    bool torn;              /* it is the torn command of a power cut */
    uint32_t expected = 0u; /* FCCOB8..B, Program Check's longword */
    CutPoint point = CutPoint::launch;
    uint64_t atNs = 0u; /* the controller's clock when it was logged */
};

class Controller {
  public:
    Controller();

    /* Fresh controller: flash erased to 0xFF with no weak bit, idle (FSTAT =
     * CCIF), FCCOB and PLACR zero, latency 0, no protection, no forced flags,
     * no cut, empty log, every counter zero, the weak-read generator at its
     * default seed. */
    void reset();

    /* Simulated chip reset after a power cut: the cut and the forced flags
     * are cleared, the command count (commands_launched, the index used by
     * cutAt and force_flags) restarts at 0, the registers return to idle,
     * and every weak bit reads a fresh value. Flash, weak marks,
     * protection, latency, log and counters are kept. */
    void rearm();

    /* --- bus side, used by the driver's port layer ---------------------- */

    /* 32-bit store at FTFA offset 0x04 (command address), 0x08 (program
     * data) or 0x0C (expected data): byte k of the little-endian value goes
     * to offset + k. Ignored, and counted as a protocol violation, while a
     * command runs or at any other offset. */
    void writeFccob32(uint32_t offset, uint32_t value);
    /* 8-bit store at FTFA offset 0x04..0x0F (0x07 is FCCOB0, the code). Same
     * rules as writeFccob32. */
    void writeFccob8(uint32_t offset, uint8_t value);
    /* 8-bit load at FTFA offset 0x04..0x0F: what the FCCOB register holds. */
    uint8_t readFccob8(uint32_t offset);
    /* 8-bit store to FSTAT. 1s in 0x70 clear RDCOLERR, ACCERR, FPVIOL. Then,
     * if bit 7 is 1 and the controller is idle, the loaded command launches;
     * it does not launch (protocol violation, nothing logged) while ACCERR or
     * FPVIOL is still set, as on the chip, or while a command runs.
     * Launching clears MGSTAT0 and makes CCIF read 0 for latency() reads. */
    void writeFstat(uint8_t value);
    /* 8-bit load of FSTAT. While a command runs the read returns 0 and
     * counts down the latency; the read that finds it done returns CCIF and
     * the command's flags. */
    uint8_t readFstat();
    uint32_t readPlacr();
    /* FCNFG: ERSSUSP is the only bit modelled; the others read 0. */
    void writeFcnfg(uint8_t value);
    uint8_t readFcnfg() const { return fcnfg_; }
    /* Keeps the value with CFCC masked off; CFCC set counts a cache clear. */
    void writePlacr(uint32_t value);

    /* --- test side ------------------------------------------------------ */

    uint8_t *flash() { return flash_.data(); }
    const uint8_t *flash() const { return flash_.data(); }
    /* Copy of len bytes from address (whole array by default). */
    std::vector<uint8_t> save(uint32_t address = 0u, uint32_t len = kFlashSize) const;
    /* Puts bytes into flash from address, as strong bits; must fit inside
     * the array. */
    void load(uint32_t address, const std::vector<uint8_t> &bytes);

    /* Weak bits, one mask byte per flash byte (1 = weak). A weak bit's
     * current read value is in flash(); writing flash() directly changes
     * what it reads until the next rearm(). */
    const uint8_t *weak() const { return weak_.data(); }
    std::vector<uint8_t> saveWeak(uint32_t address = 0u, uint32_t len = kFlashSize) const;
    /* Marks bits weak (mask 1s) from address; 0s leave a bit as it is.
     * Each newly weak bit reads a value from the weak-read generator. */
    void makeWeak(uint32_t address, const std::vector<uint8_t> &mask);
    /* Replaces the weak marks from address (the bits keep their reads). */
    void loadWeak(uint32_t address, const std::vector<uint8_t> &mask);
    /* Seeds the generator that picks weak bits' reads at every rearm(). */
    void seedWeakReads(uint32_t seed);
    /* Number of bits now weak in [address, address + len). */
    uint32_t weakBits(uint32_t address = 0u, uint32_t len = kFlashSize) const;
    /* True when every bit of [address, address + len) is a strong 1. */
    bool erasedAtUserMargin(uint32_t address, uint32_t len) const;

    /* Commands on a protected sector end with FPVIOL and change nothing. */
    void protectSector(uint32_t sector, bool on = true);
    /* Command number k (0-based, counted as commands_launched) ends with
     * exactly these flags (CCIF is added). With ACCERR, FPVIOL or MGSTAT0
     * among them it changes nothing; RDCOLERR alone lets it happen. */
    void forceFlags(uint32_t k, uint8_t flags);
    /* Number of FSTAT reads for which CCIF stays 0 after a launch. */
    void setLatency(uint32_t polls) { latency_ = polls; }
    uint32_t latency() const { return latency_; }
    /* Command times (kept across rearm and reset). */
    void setTiming(Timing timing) { timing_ = timing; }
    Timing timing() const { return timing_; }
    /* The controller's clock, in ns since the last rearm(); it only moves
     * forward. A timed command whose time is up completes here. */
    void setTimeNs(uint64_t now);
    uint64_t timeNs() const { return nowNs_; }
    /* When the command in flight completes (timed settings; 0 otherwise). */
    uint64_t doneAtNs() const { return busy_ ? doneAtNs_ : 0u; }
    /* The least time between a resume and a suspend that lets an erase
     * progress (kept across rearm and reset). */
    void setMinResumeNs(uint64_t ns) { minResumeNs_ = ns; }
    uint64_t minResumeNs() const { return minResumeNs_; }
    /* An erase is suspended (CCIF reads 1, but the command is not over). */
    bool suspended() const { return suspended_; }
    uint32_t suspends() const { return suspends_; }
    /* Steps of the erase under way still to run. */
    uint32_t eraseStepsLeft() const { return stepsLeft_; }
    /* Host builds: an interrupt line the driver's port reads (the NVIC's
     * pending and enabled interrupts on the chip) and takes, counted, when
     * it unmasks interrupts during a suspended erase. */
    void setInterruptPending(bool on) { interruptPending_ = on; }
    bool interruptPending() const { return interruptPending_ || interruptStorm_; }
    void takeInterrupt();
    uint32_t interruptsTaken() const { return interruptsTaken_; }
    /* Test hooks standing in for a handler: called when an interrupt is
     * taken (takeInterrupt), and when an FSTAT read finds a command done,
     * that is between two commands. Never called from inside themselves. */
    void setInterruptHandler(std::function<void()> handler) { interruptHandler_ = std::move(handler); }
    void setCommandEndHandler(std::function<void()> handler) { commandEndHandler_ = std::move(handler); }
    /* The erase under way ends, done, right before the next write that sets
     * ERSSUSP, which then sets the bit on an idle controller (one shot). */
    void endEraseBeforeSuspend() { endBeforeSuspend_ = true; }
    /* FCCOB writes ignored because an erase was suspended. */
    uint32_t ignoredWrites() const { return ignoredWrites_; }
    /* The line stays pending when taken: every erase meets an interrupt
     * (kept across rearm). */
    void setInterruptStorm(bool on) { interruptStorm_ = on; }
    /* Each suspend of an erase (its ERSSUSP write, the suspension) and each
     * resume take a cut index of their own, logged as an entry of the erase
     * with its CutPoint, so that cutAt can land there. A cut at one of them
     * leaves the erase as the tear says and ends it at once (kept across
     * rearm). */
    void setSuspendCutPoints(bool on) { suspendCutPoints_ = on; }
    /* FSTAT as the next read would see it, without reading it. */
    uint8_t peekFstat() const { return busy_ ? 0u : static_cast<uint8_t>(kCCIF | fstatFlags_); }

    /* Power cut: counting from this call (k = 0 is the next command), command
     * k and every later one complete with no error flag and no effect, except
     * that command k is left as tear says (Tear::complete: it happens) (only if it would have been
     * accepted: a command refused with ACCERR or FPVIOL does nothing either
     * way). Forced flags do not apply to cut commands. A new cutAt replaces
     * the previous one; rearm() lifts it. */
    void cutAt(uint32_t k, Tear tear = Tear::none, uint32_t seed = 1u);
    bool cutHappened() const { return cutHappened_; }
    uint32_t commandsLaunched() const { return launched_; }

    const std::vector<Command> &log() const { return log_; }
    void clearLog() { log_.clear(); }
    /* Launched commands by code since reset(), whatever their outcome. */
    uint32_t eraseCommands() const { return eraseCommands_; }
    uint32_t programCommands() const { return programCommands_; }
    uint32_t checkCommands() const { return checkCommands_; }
    /* Accepted programs of a longword that was not erased at the user
     * margin (a 0 or a weak bit in it): the chip forbids them, since they
     * over-stress the cells. Counted at launch, cut or not. */
    uint32_t unerasedPrograms() const { return unerasedPrograms_; }
    /* Erases that happened (fully or torn) on a sector since reset(). */
    uint32_t sectorErases(uint32_t sector) const { return sector < kSectorCount ? sectorErases_[sector] : 0u; }
    uint32_t cacheClears() const { return cacheClears_; }
    /* Every FTFA and PLACR bus access since reset(). */
    uint32_t registerAccesses() const { return registerAccesses_; }
    /* Accesses the chip would ignore: FCCOB writes or launches while busy,
     * launches while suspended with ERSSUSP set, launches with stale
     * ACCERR/FPVIOL, stores to unknown offsets. */
    uint32_t protocolViolations() const { return protocolViolations_; }
    bool busy() const { return busy_; }

  private:
    uint32_t commandAddress() const;
    uint8_t validate(uint8_t code, uint32_t address) const;
    void execute(uint8_t code, uint32_t address);
    void tear(uint8_t code, uint32_t address);
    void tearErase(uint32_t sector, Tear kind);
    void tearProgram(uint32_t address, Tear kind);
    uint8_t check(uint8_t code, uint32_t address) const;
    void setWeakByte(uint32_t address, uint8_t mask);
    void finish();
    /* The erase under way reached the end of a step. */
    void endStep();
    void suspend();
    /* A suspend cut point of the erase under way; true if the cut is here. */
    bool cutPoint(CutPoint point);
    uint64_t stepNs() const;
    uint32_t nextRandom();
    uint32_t nextWeakRead();

    std::array<uint8_t, kFlashSize> flash_{};
    std::array<uint8_t, kFlashSize> weak_{};
    bool anyWeak_ = false;            /* some weak_ byte may be non-zero */
    std::array<uint8_t, 16> fccob_{}; /* indexed by FTFA offset; 0..3 unused */
    std::array<bool, kSectorCount> protected_{};
    std::array<uint32_t, kSectorCount> sectorErases_{};
    std::map<uint32_t, uint8_t> forced_;
    std::vector<Command> log_;
    Command pending_{};       /* the launched command until a poll completes it */
    uint8_t fstatFlags_ = 0u; /* error flags without CCIF */
    bool busy_ = false;
    uint32_t pollsLeft_ = 0u;
    uint32_t placr_ = 0u;
    uint32_t latency_ = 0u;
    Timing timing_ = Timing::zero;
    uint64_t nowNs_ = 0u;
    uint64_t doneAtNs_ = 0u;
    uint8_t fcnfg_ = 0u;
    bool suspended_ = false;
    uint32_t stepsLeft_ = 0u;
    uint64_t stepEndNs_ = 0u;
    uint64_t resumedNs_ = 0u;
    uint64_t minResumeNs_ = kMinResumeNs;
    uint32_t suspends_ = 0u;
    bool interruptPending_ = false;
    bool interruptStorm_ = false;
    bool suspendCutPoints_ = false;
    uint32_t interruptsTaken_ = 0u;
    std::function<void()> interruptHandler_;
    std::function<void()> commandEndHandler_;
    bool inHandler_ = false;
    bool endBeforeSuspend_ = false;
    uint32_t ignoredWrites_ = 0u;
    bool cutArmed_ = false;
    bool cutHappened_ = false;
    uint32_t cutIndex_ = 0u;
    Tear tear_ = Tear::none;
    uint32_t rng_ = 1u;
    uint32_t weakRng_ = 1u;
    uint32_t launched_ = 0u;
    uint32_t eraseCommands_ = 0u;
    uint32_t programCommands_ = 0u;
    uint32_t checkCommands_ = 0u;
    uint32_t unerasedPrograms_ = 0u;
    uint32_t cacheClears_ = 0u;
    uint32_t registerAccesses_ = 0u;
    uint32_t protocolViolations_ = 0u;
};

/* The instance the driver's port layer talks to. */
Controller &TheController();

} // namespace nvvars::sim

#endif /* NVVARS_FTFA_SIM_H */
