// SPDX-License-Identifier: MIT
#include "ftfa_sim.h"

#include <cstring>

namespace ftfa_sim {

namespace {

constexpr uint8_t kErrorFlags = kRDCOLERR | kACCERR | kFPVIOL;
constexpr uint8_t kFailFlags = kACCERR | kFPVIOL | kMGSTAT0;
constexpr uint32_t kOffsetAddress = 0x04u;
constexpr uint32_t kOffsetData = 0x08u;
constexpr uint32_t kOffsetCode = 0x07u;
constexpr uint32_t kOffsetExpected = 0x0Cu;
constexpr uint32_t kFccobEnd = 0x10u;
/* FTFA offsets of FCCOB4, FCCOB5 and FCCOB6 (margin and count fields). */
constexpr uint32_t kOffsetFccob4 = 0x0Bu;
constexpr uint32_t kOffsetFccob5 = 0x0Au;
constexpr uint32_t kOffsetFccob6 = 0x09u;

bool is_check(uint8_t code) { return code == kReadOnesSection || code == kProgramCheck; }

uint32_t word_at(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

} // namespace

Controller::Controller() { reset(); }

void Controller::reset()
{
    flash_.fill(0xFFu);
    weak_.fill(0u);
    any_weak_ = false;
    weak_rng_ = 0x2545F491u;
    protected_.fill(false);
    sector_erases_.fill(0u);
    log_.clear();
    latency_ = 0u;
    timing_ = Timing::zero;
    min_resume_ns_ = kMinResumeNs;
    suspends_ = 0u;
    interrupt_storm_ = false;
    suspend_cut_points_ = false;
    interrupts_taken_ = 0u;
    interrupt_handler_ = nullptr;
    command_end_handler_ = nullptr;
    ignored_writes_ = 0u;
    erase_commands_ = 0u;
    program_commands_ = 0u;
    check_commands_ = 0u;
    unerased_programs_ = 0u;
    cache_clears_ = 0u;
    register_accesses_ = 0u;
    protocol_violations_ = 0u;
    placr_ = 0u;
    rearm();
}

void Controller::rearm()
{
    fccob_.fill(0u);
    fstat_flags_ = 0u;
    busy_ = false;
    polls_left_ = 0u;
    forced_.clear();
    cut_armed_ = false;
    cut_happened_ = false;
    cut_index_ = 0u;
    tear_ = Tear::none;
    launched_ = 0u;
    pending_ = Command{};
    now_ns_ = 0u;
    done_at_ns_ = 0u;
    fcnfg_ = 0u;
    suspended_ = false;
    steps_left_ = 0u;
    step_end_ns_ = 0u;
    resumed_ns_ = 0u;
    interrupt_pending_ = false;
    end_before_suspend_ = false;
    /* A weak cell's read is settled afresh by every power-up. */
    if (any_weak_) {
        any_weak_ = false;
        for (uint32_t a = 0u; a < kFlashSize; ++a) {
            if (weak_[a] != 0u) {
                set_weak_byte(a, weak_[a]);
            }
        }
    }
}

void Controller::set_weak_byte(uint32_t address, uint8_t mask)
{
    const auto reads = static_cast<uint8_t>(next_weak_read());
    flash_[address] = static_cast<uint8_t>((flash_[address] & ~mask) | (reads & mask));
    weak_[address] = static_cast<uint8_t>(weak_[address] | mask);
    any_weak_ = any_weak_ || mask != 0u;
}

void Controller::write_fccob32(uint32_t offset, uint32_t value)
{
    ++register_accesses_;
    if (busy_ || (offset != kOffsetAddress && offset != kOffsetData && offset != kOffsetExpected)) {
        ++protocol_violations_;
        return;
    }
    if (suspended_) {
        ++ignored_writes_;
        return;
    }
    for (uint32_t k = 0u; k < 4u; ++k) {
        fccob_[offset + k] = static_cast<uint8_t>(value >> (8u * k));
    }
}

void Controller::write_fccob8(uint32_t offset, uint8_t value)
{
    ++register_accesses_;
    if (busy_ || offset < kOffsetAddress || offset >= kFccobEnd) {
        ++protocol_violations_;
        return;
    }
    if (suspended_) {
        ++ignored_writes_;
        return;
    }
    fccob_[offset] = value;
}

uint8_t Controller::read_fccob8(uint32_t offset)
{
    ++register_accesses_;
    return offset >= kOffsetAddress && offset < kFccobEnd ? fccob_[offset] : 0u;
}

uint32_t Controller::command_address() const
{
    return static_cast<uint32_t>(fccob_[4]) | (static_cast<uint32_t>(fccob_[5]) << 8) |
           (static_cast<uint32_t>(fccob_[6]) << 16);
}

uint8_t Controller::validate(uint8_t code, uint32_t address) const
{
    if (address >= kFlashSize) {
        return kACCERR;
    }
    if (code == kReadOnesSection) {
        const uint32_t count = (static_cast<uint32_t>(fccob_[kOffsetFccob4]) << 8) | fccob_[kOffsetFccob5];
        const bool fits = count != 0u && count <= (kFlashSize - address) / 4u;
        return (address & 3u) != 0u || !fits || fccob_[kOffsetFccob6] > kMarginFactory ? kACCERR : 0u;
    }
    if (code == kProgramCheck) {
        const uint8_t margin = fccob_[kOffsetFccob4];
        return (address & 3u) != 0u || (margin != kMarginUser && margin != kMarginFactory) ? kACCERR : 0u;
    }
    if (code == kProgramLongword) {
        if ((address & 3u) != 0u) {
            return kACCERR;
        }
    } else if (code != kEraseSector) {
        return kACCERR;
    }
    return protected_[address / kSectorSize] ? kFPVIOL : 0u;
}

/* The verdict of an accepted check command: MGSTAT0 or nothing. The flash
 * does not change while a command runs, so it is judged at the launch. */
uint8_t Controller::check(uint8_t code, uint32_t address) const
{
    if (code == kReadOnesSection) {
        const uint32_t count = (static_cast<uint32_t>(fccob_[kOffsetFccob4]) << 8) | fccob_[kOffsetFccob5];
        const bool normal = fccob_[kOffsetFccob6] == kMarginNormal;
        for (uint32_t a = address; a < address + 4u * count; ++a) {
            if (flash_[a] != 0xFFu || (!normal && weak_[a] != 0u)) {
                return kMGSTAT0;
            }
        }
        return 0u;
    }
    /* Program Check: margin 1 and margin 0 each read a weak bit as the
     * opposite of the other, so a weak bit fails one of the two compares. */
    const uint32_t expected = word_at(&fccob_[kOffsetExpected]);
    return word_at(&flash_[address]) != expected || word_at(&weak_[address]) != 0u ? kMGSTAT0 : 0u;
}

void Controller::write_fstat(uint8_t value)
{
    ++register_accesses_;
    fstat_flags_ = static_cast<uint8_t>(fstat_flags_ & ~(value & kErrorFlags));
    if ((value & kCCIF) == 0u) {
        return;
    }
    if (suspended_) {
        /* A resume, once ERSSUSP is clear; the step under way starts again. */
        if ((fcnfg_ & kERSSUSP) != 0u) {
            ++protocol_violations_;
            return;
        }
        suspended_ = false;
        busy_ = true;
        resumed_ns_ = now_ns_;
        step_end_ns_ = now_ns_ + step_ns();
        done_at_ns_ = step_end_ns_ + (steps_left_ - 1u) * step_ns();
        if (steps_left_ == 1u) {
            step_end_ns_ = done_at_ns_;
        }
        if (cut_point(CutPoint::resumed)) {
            finish();
        }
        return;
    }
    if (busy_ || (fstat_flags_ & (kACCERR | kFPVIOL)) != 0u) {
        ++protocol_violations_;
        return;
    }
    fstat_flags_ = static_cast<uint8_t>(fstat_flags_ & ~kMGSTAT0);
    const uint8_t code = fccob_[kOffsetCode];
    const uint32_t address = command_address();
    uint32_t data = 0u;
    for (uint32_t k = 0u; k < 4u; ++k) {
        data |= static_cast<uint32_t>(fccob_[kOffsetData + k]) << (8u * k);
    }
    const uint32_t index = launched_++;
    const uint8_t verdict = validate(code, address);
    if (code == kEraseSector) {
        ++erase_commands_;
    } else if (code == kProgramLongword) {
        ++program_commands_;
        if (verdict == 0u && !erased_at_user_margin(address, 4u)) {
            ++unerased_programs_;
        }
    } else if (is_check(code)) {
        ++check_commands_;
    }
    busy_ = true;
    polls_left_ = latency_;
    uint32_t longwords = 0u;
    if (code == kReadOnesSection) {
        longwords = (static_cast<uint32_t>(fccob_[kOffsetFccob4]) << 8) | fccob_[kOffsetFccob5];
    }
    done_at_ns_ = now_ns_ + command_ns(code, timing_, longwords);
    resumed_ns_ = now_ns_;
    step_end_ns_ = now_ns_ + step_ns();

    /* The outcome is fixed now; flash changes when a poll finds it done. */
    pending_ = Command{code, address, data, 0u, false, false, word_at(&fccob_[kOffsetExpected])};
    pending_.at_ns = now_ns_;
    if (cut_armed_ && index >= cut_index_) {
        cut_happened_ = true;
        const bool accepted = index == cut_index_ && verdict == 0u && !is_check(code);
        pending_.happened = accepted && tear_ == Tear::complete;
        pending_.torn = accepted && tear_ != Tear::none && tear_ != Tear::complete;
    } else {
        uint8_t flags = verdict;
        if (flags == 0u && is_check(code)) {
            flags = check(code, address);
        }
        if ((flags & ~kMGSTAT0) == 0u) {
            const auto forced = forced_.find(index);
            if (forced != forced_.end()) {
                flags = forced->second;
            }
        }
        pending_.flags = flags;
        /* A check that found a mismatch still ran. */
        pending_.happened = is_check(code) ? (flags & (kACCERR | kFPVIOL)) == 0u : (flags & kFailFlags) == 0u;
    }
    /* Only an erase that runs has steps to suspend between. */
    const bool runs = pending_.happened || pending_.torn || (cut_happened_ && (pending_.flags & kFailFlags) == 0u);
    steps_left_ = code == kEraseSector && runs && validate(code, address) == 0u ? kEraseSteps : 0u;
    log_.push_back(pending_);
}

uint8_t Controller::read_fstat()
{
    ++register_accesses_;
    if (!busy_) {
        return static_cast<uint8_t>(kCCIF | fstat_flags_);
    }
    if (timing_ != Timing::zero) {
        return 0u; /* set_time_ns completes it */
    }
    if (polls_left_ != 0u) {
        --polls_left_;
        return 0u;
    }
    if (steps_left_ != 0u && (fcnfg_ & kERSSUSP) != 0u) {
        end_step(); /* one more step, then suspended or done */
    } else {
        finish();
    }
    if (!busy_ && !suspended_ && command_end_handler_ && !in_handler_) {
        in_handler_ = true;
        command_end_handler_();
        in_handler_ = false;
    }
    return static_cast<uint8_t>(kCCIF | fstat_flags_);
}

uint64_t Controller::step_ns() const { return command_ns(kEraseSector, timing_) / kEraseSteps; }

void Controller::write_fcnfg(uint8_t value)
{
    ++register_accesses_;
    const bool asked = (value & kERSSUSP) != 0u && (fcnfg_ & kERSSUSP) == 0u;
    if (asked && busy_ && steps_left_ != 0u && end_before_suspend_) {
        end_before_suspend_ = false;
        steps_left_ = 1u;
        end_step(); /* the last step ends: the erase is done */
    }
    fcnfg_ = static_cast<uint8_t>(value & kERSSUSP);
    if (asked && busy_ && steps_left_ != 0u) {
        /* A cut here ends the erase at the next point it would set CCIF. */
        (void)cut_point(CutPoint::suspend_asked);
    }
    if (asked && busy_ && steps_left_ != 0u && now_ns_ - resumed_ns_ < min_resume_ns_) {
        /* Too soon after the resume: the step under way is lost. */
        suspend();
    }
}

void Controller::end_step()
{
    if (--steps_left_ == 0u) {
        finish(); /* done before it could suspend: ERSSUSP reads 0 */
    } else if ((fcnfg_ & kERSSUSP) != 0u) {
        suspend();
    } else {
        step_end_ns_ = steps_left_ == 1u ? done_at_ns_ : step_end_ns_ + step_ns();
    }
}

void Controller::suspend()
{
    if (pending_.torn || cut_happened_) {
        finish(); /* the cut erase ends here, torn or not done */
        return;
    }
    if (cut_point(CutPoint::suspended)) {
        finish();
        return;
    }
    busy_ = false;
    suspended_ = true;
    ++suspends_;
}

bool Controller::cut_point(CutPoint point)
{
    if (!suspend_cut_points_) {
        return false;
    }
    const uint32_t index = launched_++;
    Command entry = pending_;
    entry.point = point;
    entry.at_ns = now_ns_;
    log_.push_back(entry);
    if (!cut_armed_ || cut_happened_ || index != cut_index_) {
        return false;
    }
    /* The erase had been accepted and was running: it is left as a cut
     * erase, with no error flag. */
    cut_happened_ = true;
    pending_.flags = 0u;
    pending_.happened = tear_ == Tear::complete;
    pending_.torn = tear_ != Tear::none && tear_ != Tear::complete;
    return true;
}

const char *CutPointName(CutPoint point)
{
    switch (point) {
    case CutPoint::launch:
        return "launch";
    case CutPoint::suspend_asked:
        return "suspend asked";
    case CutPoint::suspended:
        return "suspended";
    case CutPoint::resumed:
        return "resumed";
    }
    return "?";
}

void Controller::take_interrupt()
{
    if (interrupt_storm_) {
        ++interrupts_taken_;
    } else if (interrupt_pending_) {
        interrupt_pending_ = false;
        ++interrupts_taken_;
    } else {
        return;
    }
    if (interrupt_handler_ && !in_handler_) {
        in_handler_ = true;
        interrupt_handler_();
        in_handler_ = false;
    }
}

void Controller::set_time_ns(uint64_t now)
{
    if (now <= now_ns_) {
        return;
    }
    now_ns_ = now;
    if (!busy_ || timing_ == Timing::zero) {
        return;
    }
    if (steps_left_ == 0u) {
        if (now_ns_ >= done_at_ns_) {
            finish();
        }
        return;
    }
    while (busy_ && now_ns_ >= step_end_ns_) {
        end_step();
    }
}

void Controller::finish()
{
    /* A command that ends, rather than suspends, leaves ERSSUSP clear. */
    fcnfg_ = static_cast<uint8_t>(fcnfg_ & ~kERSSUSP);
    busy_ = false;
    suspended_ = false;
    steps_left_ = 0u;
    const Command &cmd = pending_;
    if (cmd.happened) {
        execute(cmd.code, cmd.address);
    } else if (cmd.torn) {
        tear(cmd.code, cmd.address);
    }
    fstat_flags_ = static_cast<uint8_t>(fstat_flags_ | cmd.flags);
}

uint32_t Controller::read_placr()
{
    ++register_accesses_;
    return placr_;
}

void Controller::write_placr(uint32_t value)
{
    ++register_accesses_;
    if ((value & kCFCC) != 0u) {
        ++cache_clears_;
    }
    placr_ = value & ~kCFCC;
}

void Controller::execute(uint8_t code, uint32_t address)
{
    if (code == kEraseSector) {
        const uint32_t sector = address / kSectorSize;
        std::memset(&flash_[sector * kSectorSize], 0xFF, kSectorSize);
        std::memset(&weak_[sector * kSectorSize], 0, kSectorSize);
        ++sector_erases_[sector];
    } else if (code == kProgramLongword) {
        for (uint32_t k = 0u; k < 4u; ++k) {
            const auto cleared = static_cast<uint8_t>(~fccob_[kOffsetData + k]);
            flash_[address + k] &= fccob_[kOffsetData + k];
            weak_[address + k] = static_cast<uint8_t>(weak_[address + k] & ~cleared);
        }
    }
}

void Controller::tear(uint8_t code, uint32_t address)
{
    if (code == kEraseSector) {
        Tear kind = tear_;
        if (kind == Tear::partial) {
            static constexpr Tear kForms[] = {Tear::erase_unchanged, Tear::erase_bits, Tear::erase_words,
                                              Tear::erase_leading, Tear::erase_trailing};
            kind = kForms[next_random() % 5u];
        }
        tear_erase(address / kSectorSize, kind);
        return;
    }
    tear_program(address, TearsErase(tear_) ? Tear::partial : tear_);
}

void Controller::tear_erase(uint32_t sector, Tear kind)
{
    uint8_t *base = &flash_[sector * kSectorSize];
    uint8_t *weak = &weak_[sector * kSectorSize];
    const uint32_t part = 4u * (1u + next_random() % (kSectorSize / 4u - 1u));
    switch (kind) {
    case Tear::erase_bits:
        for (uint32_t b = 0u; b < kSectorSize; ++b) {
            const auto set = static_cast<uint8_t>(next_random());
            base[b] = static_cast<uint8_t>(base[b] | set);
            weak[b] = static_cast<uint8_t>(weak[b] & ~set);
        }
        break;
    case Tear::erase_sparse:
        for (uint32_t bit = 0u; bit < 8u * kSectorSize; ++bit) {
            if (next_random() % 1000u == 0u) {
                const auto set = static_cast<uint8_t>(1u << (bit % 8u));
                base[bit / 8u] = static_cast<uint8_t>(base[bit / 8u] | set);
                weak[bit / 8u] = static_cast<uint8_t>(weak[bit / 8u] & ~set);
            }
        }
        break;
    case Tear::erase_words:
        for (uint32_t w = 0u; w < kSectorSize / 4u; ++w) {
            if ((next_random() & 1u) != 0u) {
                std::memset(base + 4u * w, 0xFF, 4u);
                std::memset(weak + 4u * w, 0, 4u);
            }
        }
        break;
    case Tear::erase_leading:
        std::memset(base, 0xFF, part);
        std::memset(weak, 0, part);
        break;
    case Tear::erase_trailing:
        std::memset(base + kSectorSize - part, 0xFF, part);
        std::memset(weak + kSectorSize - part, 0, part);
        break;
    case Tear::weak_erase: {
        /* Every bit that was to rise went part of the way: those past the
         * threshold are strong 1s, the others weak (at least one, else the
         * erase would have finished). */
        const uint32_t weakShare = 1u + next_random() % 255u; /* of 256 */
        uint32_t firstChanging = kSectorSize * 8u;
        bool anyWeak = false;
        for (uint32_t bit = 0u; bit < 8u * kSectorSize; ++bit) {
            const auto m = static_cast<uint8_t>(1u << (bit % 8u));
            const uint32_t b = bit / 8u;
            if ((base[b] & m) != 0u && (weak[b] & m) == 0u) {
                continue; /* already a strong 1 */
            }
            firstChanging = bit < firstChanging ? bit : firstChanging;
            if (next_random() % 256u < weakShare) {
                anyWeak = true;
                weak[b] = static_cast<uint8_t>(weak[b] & ~m);
                set_weak_byte(sector * kSectorSize + b, m);
            } else {
                base[b] = static_cast<uint8_t>(base[b] | m);
                weak[b] = static_cast<uint8_t>(weak[b] & ~m);
            }
        }
        if (!anyWeak && firstChanging < kSectorSize * 8u) {
            set_weak_byte(sector * kSectorSize + firstChanging / 8u, static_cast<uint8_t>(1u << (firstChanging % 8u)));
        }
        break;
    }
    default: /* erase_unchanged, and every form that tears only programs */
        break;
    }
    ++sector_erases_[sector];
}

void Controller::tear_program(uint32_t address, Tear kind)
{
    const uint32_t old = word_at(&flash_[address]);
    const uint32_t data = word_at(&fccob_[kOffsetData]);
    const uint32_t to_clear = old & ~data;
    const uint32_t lowest = to_clear & (~to_clear + 1u);
    uint32_t cleared = 0u;
    uint32_t weakened = 0u;
    if (kind == Tear::program_late) {
        /* p from 0.9 to 1, in 1/1024 steps. */
        const uint32_t p = 922u + next_random() % 103u;
        for (uint32_t b = 0u; b < 32u; ++b) {
            if ((to_clear >> b & 1u) != 0u && next_random() % 1024u < p) {
                cleared |= 1u << b;
            }
        }
    } else if (kind == Tear::weak_program) {
        /* Every bit that was to fall went part of the way: past the
         * threshold a strong 0, else weak; at least one is weak. */
        const uint32_t weakShare = 1u + next_random() % 255u;
        for (uint32_t b = 0u; b < 32u; ++b) {
            if ((to_clear >> b & 1u) != 0u) {
                if (next_random() % 256u < weakShare) {
                    weakened |= 1u << b;
                } else {
                    cleared |= 1u << b;
                }
            }
        }
        if (weakened == 0u && lowest != 0u) {
            weakened = lowest;
            cleared &= ~lowest;
        }
    } else {
        /* Clear a strict, non-empty subset of the bits the command would
         * clear (when there are at least two of them). */
        cleared = to_clear & next_random();
        if (cleared == 0u) {
            cleared = lowest;
        } else if (cleared == to_clear && lowest != to_clear) {
            cleared &= ~lowest;
        }
    }
    const uint32_t result = old & ~cleared;
    for (uint32_t k = 0u; k < 4u; ++k) {
        flash_[address + k] = static_cast<uint8_t>(result >> (8u * k));
        weak_[address + k] = static_cast<uint8_t>(weak_[address + k] & ~(cleared >> (8u * k)));
        const auto w = static_cast<uint8_t>(weakened >> (8u * k));
        if (w != 0u) {
            set_weak_byte(address + k, w);
        }
    }
}

uint32_t Controller::next_random()
{
    /* xorshift32: deterministic for a given seed. */
    uint32_t x = rng_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_ = x;
    return x;
}

uint32_t Controller::next_weak_read()
{
    uint32_t x = weak_rng_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    weak_rng_ = x;
    return x;
}

void Controller::seed_weak_reads(uint32_t seed) { weak_rng_ = seed != 0u ? seed : 0x2545F491u; }

std::vector<uint8_t> Controller::save_weak(uint32_t address, uint32_t len) const
{
    if (address > kFlashSize || len > kFlashSize - address) {
        return {};
    }
    return std::vector<uint8_t>(weak_.begin() + address, weak_.begin() + address + len);
}

void Controller::make_weak(uint32_t address, const std::vector<uint8_t> &mask)
{
    if (address > kFlashSize || mask.size() > kFlashSize - address) {
        return;
    }
    for (uint32_t k = 0u; k < mask.size(); ++k) {
        const auto fresh = static_cast<uint8_t>(mask[k] & ~weak_[address + k]);
        if (fresh != 0u) {
            set_weak_byte(address + k, fresh);
        }
    }
}

void Controller::load_weak(uint32_t address, const std::vector<uint8_t> &mask)
{
    if (address > kFlashSize || mask.size() > kFlashSize - address) {
        return;
    }
    std::memcpy(&weak_[address], mask.data(), mask.size());
    for (const uint8_t m : mask) {
        any_weak_ = any_weak_ || m != 0u;
    }
}

uint32_t Controller::weak_bits(uint32_t address, uint32_t len) const
{
    uint32_t n = 0u;
    for (uint32_t a = address; a < address + len && a < kFlashSize; ++a) {
        n += static_cast<uint32_t>(__builtin_popcount(weak_[a]));
    }
    return n;
}

bool Controller::erased_at_user_margin(uint32_t address, uint32_t len) const
{
    for (uint32_t a = address; a < address + len && a < kFlashSize; ++a) {
        if (flash_[a] != 0xFFu || weak_[a] != 0u) {
            return false;
        }
    }
    return true;
}

void Controller::cut_at(uint32_t k, Tear tear, uint32_t seed)
{
    cut_armed_ = true;
    cut_happened_ = false;
    cut_index_ = launched_ + k;
    tear_ = tear;
    rng_ = seed != 0u ? seed : 0x9E3779B9u;
}

std::vector<uint8_t> Controller::save(uint32_t address, uint32_t len) const
{
    if (address > kFlashSize || len > kFlashSize - address) {
        return {};
    }
    return std::vector<uint8_t>(flash_.begin() + address, flash_.begin() + address + len);
}

void Controller::load(uint32_t address, const std::vector<uint8_t> &bytes)
{
    if (bytes.empty() || address > kFlashSize || bytes.size() > kFlashSize - address) {
        return;
    }
    std::memcpy(&flash_[address], bytes.data(), bytes.size());
    std::memset(&weak_[address], 0, bytes.size());
}

void Controller::protect_sector(uint32_t sector, bool on)
{
    if (sector < kSectorCount) {
        protected_[sector] = on;
    }
}

void Controller::force_flags(uint32_t k, uint8_t flags) { forced_[k] = static_cast<uint8_t>(flags & ~kCCIF); }

const char *TearName(Tear tear)
{
    switch (tear) {
    case Tear::none:
        return "none";
    case Tear::complete:
        return "complete";
    case Tear::partial:
        return "partial";
    case Tear::erase_unchanged:
        return "erase_unchanged";
    case Tear::erase_bits:
        return "erase_bits";
    case Tear::erase_words:
        return "erase_words";
    case Tear::erase_leading:
        return "erase_leading";
    case Tear::erase_trailing:
        return "erase_trailing";
    case Tear::program_late:
        return "program_late";
    case Tear::erase_sparse:
        return "erase_sparse";
    case Tear::weak_program:
        return "weak_program";
    case Tear::weak_erase:
        return "weak_erase";
    }
    return "?";
}

bool TearsErase(Tear tear)
{
    switch (tear) {
    case Tear::partial:
    case Tear::erase_unchanged:
    case Tear::erase_bits:
    case Tear::erase_words:
    case Tear::erase_leading:
    case Tear::erase_trailing:
    case Tear::erase_sparse:
    case Tear::weak_erase:
        return true;
    default:
        return false;
    }
}

bool TearsProgram(Tear tear)
{
    return tear == Tear::partial || tear == Tear::program_late || tear == Tear::weak_program;
}

bool TearIsWeak(Tear tear) { return tear == Tear::weak_program || tear == Tear::weak_erase; }

bool TearActsOn(Tear tear, uint8_t code)
{
    if (code != kEraseSector && code != kProgramLongword) {
        return false; /* a check changes nothing, cut or not */
    }
    if (tear == Tear::none || tear == Tear::complete) {
        return true;
    }
    if (code == kEraseSector) {
        return TearsErase(tear);
    }
    return code == kProgramLongword && TearsProgram(tear);
}

const char *TimingName(Timing timing)
{
    switch (timing) {
    case Timing::zero:
        return "zero";
    case Timing::typical:
        return "typical";
    case Timing::maximum:
        return "max";
    }
    return "?";
}

Controller &controller()
{
    static Controller instance;
    return instance;
}

} // namespace ftfa_sim
