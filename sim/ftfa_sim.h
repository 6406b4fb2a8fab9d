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
 */
#ifndef NVVARS_FTFA_SIM_H
#define NVVARS_FTFA_SIM_H

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace ftfa_sim {

constexpr uint32_t kFlashSize = 128u * 1024u;
constexpr uint32_t kSectorSize = 1024u;
constexpr uint32_t kSectorCount = kFlashSize / kSectorSize;

constexpr uint8_t kCCIF = 0x80u;
constexpr uint8_t kRDCOLERR = 0x40u;
constexpr uint8_t kACCERR = 0x20u;
constexpr uint8_t kFPVIOL = 0x10u;
constexpr uint8_t kMGSTAT0 = 0x01u;
constexpr uint32_t kCFCC = 0x400u;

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
    /* Keeps the value with CFCC masked off; CFCC set counts a cache clear. */
    void write_placr(uint32_t value);

    /* --- test side ------------------------------------------------------ */

    uint8_t *flash() { return flash_.data(); }
    const uint8_t *flash() const { return flash_.data(); }
    /* Copy of len bytes from address (whole array by default). */
    std::vector<uint8_t> save(uint32_t address = 0u, uint32_t len = kFlashSize) const;
    /* Puts bytes into flash from address; must fit inside the array. */
    void load(uint32_t address, const std::vector<uint8_t> &bytes);

    /* Commands on a protected sector end with FPVIOL and change nothing. */
    void protect_sector(uint32_t sector, bool on = true);
    /* Command number k (0-based, counted as commands_launched) ends with
     * exactly these flags (CCIF is added). With ACCERR, FPVIOL or MGSTAT0
     * among them it changes nothing; RDCOLERR alone lets it happen. */
    void force_flags(uint32_t k, uint8_t flags);
    /* Number of FSTAT reads for which CCIF stays 0 after a launch. */
    void set_latency(uint32_t polls) { latency_ = polls; }
    uint32_t latency() const { return latency_; }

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
