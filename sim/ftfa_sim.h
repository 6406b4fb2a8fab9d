// SPDX-License-Identifier: MIT
/*
 * ftfa_sim — a simulated MKL25Z4 flash controller (FTFA) and flash cache
 * control (MCM PLACR) for host builds and tests.
 *
 * Contract: one global controller (ftfa_sim::controller()) owns a 128 KB
 * program flash array (addresses 0 to 0x1FFFF, erased to 0xFF) and the
 * registers the on-chip driver touches. The driver's port layer reaches it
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
 *                in flash at address+0, FCCOB4 at address+3.
 *   PLACR        32 bits; bit 10 (CFCC) is write-1-to-clear-the-cache and
 *                always reads 0; the other bits keep what was written.
 *
 * Commands (run when 0x80 is written to FSTAT with CCIF = 1):
 *   0x09 erase sector     sets the 1024 bytes of the sector holding the
 *                         command address to 0xFF; any address inside the
 *                         sector is accepted.
 *   0x06 program longword flash[a+k] &= FCCOB(7-k) for k = 0..3 (NOR
 *                         physics: bits only go from 1 to 0); the address
 *                         must be a multiple of 4.
 * Verdict, first match wins, and a failing command changes nothing:
 *   ACCERR  unknown code, address >= 128 KB, or misaligned longword address;
 *   FPVIOL  the sector holding the address is protected;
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
 */
#ifndef NVVARS_FTFA_SIM_H
#define NVVARS_FTFA_SIM_H

#include "ftfa_times.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace ftfa_sim {

constexpr uint32_t kFlashSize = 128u * 1024u;
constexpr uint32_t kSectorSize = 1024u;
constexpr uint32_t kSectorCount = kFlashSize / kSectorSize;
constexpr uint32_t kStorageStart = 0x19000u;
constexpr uint32_t kStorageSize = 0x1000u;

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

/* How command k of a power cut (cut_at) is left. An erase only ever sets
 * bits and a program only ever clears them; no other flash state is made. */
enum class Tear {
    none,            /* it does not happen at all */
    complete,        /* it happens whole; only the later commands are cut */
    partial,         /* program: a strict, non-empty subset of the bits it
                        would clear is cleared; erase: one of the erase forms
                        below, chosen by the seed */
    erase_unchanged, /* erase: the sector is left as it was */
    erase_bits,      /* erase: a pseudo-random subset of the sector's bits is
                        set to 1 */
    erase_words,     /* erase: a pseudo-random subset of the sector's words is
                        set to 0xFFFFFFFF, the others are untouched */
    erase_leading,   /* erase: a leading part (4 to 1020 bytes, from the seed)
                        of the sector is erased, the rest is untouched */
    erase_trailing,  /* erase: a trailing part (4 to 1020 bytes, from the
                        seed) is erased, the first words are untouched */
};

/* Every mode of a cut command, for sweeps. For a program command every
 * erase form tears as partial does. */
inline constexpr Tear kAllTears[] = {Tear::none,       Tear::complete,    Tear::partial,       Tear::erase_unchanged,
                                     Tear::erase_bits, Tear::erase_words, Tear::erase_leading, Tear::erase_trailing};
const char *TearName(Tear tear);

/* One launched command, as the controller saw it. */
struct Command {
    uint8_t code;     /* FCCOB0 */
    uint32_t address; /* 24-bit FCCOB1:FCCOB2:FCCOB3 */
    uint32_t data;    /* FCCOB4..7 as the little-endian word the driver stored */
    uint8_t flags;    /* FSTAT error flags the command ended with */
    bool happened;    /* it changed flash as commanded (false: refused,
                         failed, cut, or torn) */
    bool torn;        /* it is the torn command of a power cut */
};

class Controller {
  public:
    Controller();

    /* Fresh controller: flash erased to 0xFF, idle (FSTAT = CCIF), FCCOB and
     * PLACR zero, latency 0, no protection, no forced flags, no cut, empty
     * log, every counter zero. */
    void reset();

    /* Simulated chip reset after a power cut: the cut and the forced flags
     * are cleared, the command count (commands_launched, the index used by
     * cut_at and force_flags) restarts at 0, the registers return to idle.
     * Flash, protection, latency, log and counters are kept. */
    void rearm();

    /* --- bus side, used by the driver's port layer ---------------------- */

    /* 32-bit store at FTFA offset 0x04 (command address) or 0x08 (program
     * data): byte k of the little-endian value goes to offset + k. Ignored,
     * and counted as a protocol violation, while a command runs or at any
     * other offset. */
    void write_fccob32(uint32_t offset, uint32_t value);
    /* 8-bit store at FTFA offset 0x04..0x0B (0x07 is FCCOB0, the code). Same
     * rules as write_fccob32. */
    void write_fccob8(uint32_t offset, uint8_t value);
    /* 8-bit store to FSTAT. 1s in 0x70 clear RDCOLERR, ACCERR, FPVIOL. Then,
     * if bit 7 is 1 and the controller is idle, the loaded command launches;
     * it does not launch (protocol violation, nothing logged) while ACCERR or
     * FPVIOL is still set, as on the chip, or while a command runs.
     * Launching clears MGSTAT0 and makes CCIF read 0 for latency() reads. */
    void write_fstat(uint8_t value);
    /* 8-bit load of FSTAT. While a command runs the read returns 0 and
     * counts down the latency; the read that finds it done returns CCIF and
     * the command's flags. */
    uint8_t read_fstat();
    uint32_t read_placr();
    /* FCNFG: ERSSUSP is the only bit modelled; the others read 0. */
    void write_fcnfg(uint8_t value);
    uint8_t read_fcnfg() const { return fcnfg_; }
    /* Keeps the value with CFCC masked off; CFCC set counts a cache clear. */
    void write_placr(uint32_t value);

    /* --- test side ------------------------------------------------------ */

    uint8_t *flash() { return flash_.data(); }
    const uint8_t *flash() const { return flash_.data(); }
    /* Copy of len bytes from address (whole array by default). */
    std::vector<uint8_t> save(uint32_t address = 0u, uint32_t len = kFlashSize) const;
    /* Puts bytes into flash from address; must fit inside the array. */
    void load(uint32_t address, const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> save_storage() const { return save(kStorageStart, kStorageSize); }
    void load_storage(const std::vector<uint8_t> &bytes) { load(kStorageStart, bytes); }

    /* Commands on a protected sector end with FPVIOL and change nothing. */
    void protect_sector(uint32_t sector, bool on = true);
    /* Command number k (0-based, counted as commands_launched) ends with
     * exactly these flags (CCIF is added). With ACCERR, FPVIOL or MGSTAT0
     * among them it changes nothing; RDCOLERR alone lets it happen. */
    void force_flags(uint32_t k, uint8_t flags);
    /* Number of FSTAT reads for which CCIF stays 0 after a launch. */
    void set_latency(uint32_t polls) { latency_ = polls; }
    uint32_t latency() const { return latency_; }
    /* Command times (kept across rearm and reset). */
    void set_timing(Timing timing) { timing_ = timing; }
    Timing timing() const { return timing_; }
    /* The controller's clock, in ns since the last rearm(); it only moves
     * forward. A timed command whose time is up completes here. */
    void set_time_ns(uint64_t now);
    uint64_t time_ns() const { return now_ns_; }
    /* When the command in flight completes (timed settings; 0 otherwise). */
    uint64_t done_at_ns() const { return busy_ ? done_at_ns_ : 0u; }
    /* The least time between a resume and a suspend that lets an erase
     * progress (kept across rearm and reset). */
    void set_min_resume_ns(uint64_t ns) { min_resume_ns_ = ns; }
    uint64_t min_resume_ns() const { return min_resume_ns_; }
    /* An erase is suspended (CCIF reads 1, but the command is not over). */
    bool suspended() const { return suspended_; }
    uint32_t suspends() const { return suspends_; }
    /* Steps of the erase under way still to run. */
    uint32_t erase_steps_left() const { return steps_left_; }
    /* Host builds: an interrupt line the driver's port reads (the NVIC's
     * pending and enabled interrupts on the chip) and takes, counted, when
     * it unmasks interrupts during a suspended erase. */
    void set_interrupt_pending(bool on) { interrupt_pending_ = on; }
    bool interrupt_pending() const { return interrupt_pending_; }
    void take_interrupt();
    uint32_t interrupts_taken() const { return interrupts_taken_; }
    /* FSTAT as the next read would see it, without reading it. */
    uint8_t peek_fstat() const { return busy_ ? 0u : static_cast<uint8_t>(kCCIF | fstat_flags_); }

    /* Power cut: counting from this call (k = 0 is the next command), command
     * k and every later one complete with no error flag and no effect, except
     * that command k is left as tear says (Tear::complete: it happens) (only if it would have been
     * accepted: a command refused with ACCERR or FPVIOL does nothing either
     * way). Forced flags do not apply to cut commands. A new cut_at replaces
     * the previous one; rearm() lifts it. */
    void cut_at(uint32_t k, Tear tear = Tear::none, uint32_t seed = 1u);
    bool cut_happened() const { return cut_happened_; }
    uint32_t commands_launched() const { return launched_; }

    const std::vector<Command> &log() const { return log_; }
    void clear_log() { log_.clear(); }
    /* Launched commands by code since reset(), whatever their outcome. */
    uint32_t erase_commands() const { return erase_commands_; }
    uint32_t program_commands() const { return program_commands_; }
    /* Erases that happened (fully or torn) on a sector since reset(). */
    uint32_t sector_erases(uint32_t sector) const { return sector < kSectorCount ? sector_erases_[sector] : 0u; }
    uint32_t cache_clears() const { return cache_clears_; }
    /* Every FTFA and PLACR bus access since reset(). */
    uint32_t register_accesses() const { return register_accesses_; }
    /* Accesses the chip would ignore: FCCOB writes or launches while busy,
     * launches with stale ACCERR/FPVIOL, stores to unknown offsets. */
    uint32_t protocol_violations() const { return protocol_violations_; }
    bool busy() const { return busy_; }

  private:
    uint32_t command_address() const;
    uint8_t validate(uint8_t code, uint32_t address) const;
    void execute(uint8_t code, uint32_t address);
    void tear(uint8_t code, uint32_t address);
    void finish();
    /* The erase under way reached the end of a step. */
    void end_step();
    void suspend();
    uint64_t step_ns() const;
    uint32_t next_random();

    std::array<uint8_t, kFlashSize> flash_{};
    std::array<uint8_t, 12> fccob_{}; /* indexed by FTFA offset; 0..3 unused */
    std::array<bool, kSectorCount> protected_{};
    std::array<uint32_t, kSectorCount> sector_erases_{};
    std::map<uint32_t, uint8_t> forced_;
    std::vector<Command> log_;
    Command pending_{};        /* the launched command until a poll completes it */
    uint8_t fstat_flags_ = 0u; /* error flags without CCIF */
    bool busy_ = false;
    uint32_t polls_left_ = 0u;
    uint32_t placr_ = 0u;
    uint32_t latency_ = 0u;
    Timing timing_ = Timing::zero;
    uint64_t now_ns_ = 0u;
    uint64_t done_at_ns_ = 0u;
    uint8_t fcnfg_ = 0u;
    bool suspended_ = false;
    uint32_t steps_left_ = 0u;
    uint64_t step_end_ns_ = 0u;
    uint64_t resumed_ns_ = 0u;
    uint64_t min_resume_ns_ = kMinResumeNs;
    uint32_t suspends_ = 0u;
    bool interrupt_pending_ = false;
    uint32_t interrupts_taken_ = 0u;
    bool cut_armed_ = false;
    bool cut_happened_ = false;
    uint32_t cut_index_ = 0u;
    Tear tear_ = Tear::none;
    uint32_t rng_ = 1u;
    uint32_t launched_ = 0u;
    uint32_t erase_commands_ = 0u;
    uint32_t program_commands_ = 0u;
    uint32_t cache_clears_ = 0u;
    uint32_t register_accesses_ = 0u;
    uint32_t protocol_violations_ = 0u;
};

/* The instance the driver's port layer talks to. */
Controller &controller();

} // namespace ftfa_sim

#endif /* NVVARS_FTFA_SIM_H */
