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
constexpr uint32_t kFccobEnd = 0x0Cu;

} // namespace

Controller::Controller() { reset(); }

void Controller::reset()
{
    flash_.fill(0xFFu);
    protected_.fill(false);
    sector_erases_.fill(0u);
    log_.clear();
    latency_ = 0u;
    timing_ = Timing::zero;
    min_resume_ns_ = kMinResumeNs;
    suspends_ = 0u;
    interrupts_taken_ = 0u;
    erase_commands_ = 0u;
    program_commands_ = 0u;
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
}

void Controller::write_fccob32(uint32_t offset, uint32_t value)
{
    ++register_accesses_;
    if (busy_ || suspended_ || (offset != kOffsetAddress && offset != kOffsetData)) {
        ++protocol_violations_;
        return;
    }
    for (uint32_t k = 0u; k < 4u; ++k) {
        fccob_[offset + k] = static_cast<uint8_t>(value >> (8u * k));
    }
}

void Controller::write_fccob8(uint32_t offset, uint8_t value)
{
    ++register_accesses_;
    if (busy_ || suspended_ || offset < kOffsetAddress || offset >= kFccobEnd) {
        ++protocol_violations_;
        return;
    }
    fccob_[offset] = value;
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
    if (code == kProgramLongword) {
        if ((address & 3u) != 0u) {
            return kACCERR;
        }
    } else if (code != kEraseSector) {
        return kACCERR;
    }
    return protected_[address / kSectorSize] ? kFPVIOL : 0u;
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
    if (code == kEraseSector) {
        ++erase_commands_;
    } else if (code == kProgramLongword) {
        ++program_commands_;
    }
    busy_ = true;
    polls_left_ = latency_;
    uint32_t longwords = 0u;
    if (code == 0x01u) {
        longwords = static_cast<uint32_t>(fccob_[kOffsetData + 3u]) << 8 | fccob_[kOffsetData + 2u];
    }
    done_at_ns_ = now_ns_ + command_ns(code, timing_, longwords);
    resumed_ns_ = now_ns_;
    step_end_ns_ = now_ns_ + step_ns();

    /* The outcome is fixed now; flash changes when a poll finds it done. */
    pending_ = Command{code, address, data, 0u, false, false};
    if (cut_armed_ && index >= cut_index_) {
        cut_happened_ = true;
        const bool accepted = index == cut_index_ && validate(code, address) == 0u;
        pending_.happened = accepted && tear_ == Tear::complete;
        pending_.torn = accepted && tear_ != Tear::none && tear_ != Tear::complete;
    } else {
        uint8_t flags = validate(code, address);
        if (flags == 0u) {
            const auto forced = forced_.find(index);
            if (forced != forced_.end()) {
                flags = forced->second;
            }
        }
        pending_.flags = flags;
        pending_.happened = (flags & kFailFlags) == 0u;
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
    return static_cast<uint8_t>(kCCIF | fstat_flags_);
}

uint64_t Controller::step_ns() const { return command_ns(kEraseSector, timing_) / kEraseSteps; }

void Controller::write_fcnfg(uint8_t value)
{
    ++register_accesses_;
    const bool asked = (value & kERSSUSP) != 0u && (fcnfg_ & kERSSUSP) == 0u;
    fcnfg_ = static_cast<uint8_t>(value & kERSSUSP);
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
    busy_ = false;
    suspended_ = true;
    ++suspends_;
}

void Controller::take_interrupt()
{
    if (interrupt_pending_) {
        interrupt_pending_ = false;
        ++interrupts_taken_;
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
        ++sector_erases_[sector];
    } else {
        for (uint32_t k = 0u; k < 4u; ++k) {
            flash_[address + k] &= fccob_[kOffsetData + k];
        }
    }
}

void Controller::tear(uint8_t code, uint32_t address)
{
    if (code == kEraseSector) {
        const uint32_t sector = address / kSectorSize;
        uint8_t *base = &flash_[sector * kSectorSize];
        Tear kind = tear_;
        if (kind == Tear::partial) {
            static constexpr Tear kForms[] = {Tear::erase_unchanged, Tear::erase_bits, Tear::erase_words,
                                              Tear::erase_leading, Tear::erase_trailing};
            kind = kForms[next_random() % 5u];
        }
        const uint32_t part = 4u * (1u + next_random() % (kSectorSize / 4u - 1u));
        switch (kind) {
        case Tear::erase_bits:
            for (uint32_t b = 0u; b < kSectorSize; ++b) {
                base[b] = static_cast<uint8_t>(base[b] | next_random());
            }
            break;
        case Tear::erase_words:
            for (uint32_t w = 0u; w < kSectorSize / 4u; ++w) {
                if ((next_random() & 1u) != 0u) {
                    std::memset(base + 4u * w, 0xFF, 4u);
                }
            }
            break;
        case Tear::erase_leading:
            std::memset(base, 0xFF, part);
            break;
        case Tear::erase_trailing:
            std::memset(base + kSectorSize - part, 0xFF, part);
            break;
        default: /* erase_unchanged */
            break;
        }
        ++sector_erases_[sector];
        return;
    }
    /* Program: clear a strict, non-empty subset of the bits the command
     * would clear (when there are at least two of them). */
    uint32_t old = 0u;
    uint32_t data = 0u;
    for (uint32_t k = 0u; k < 4u; ++k) {
        old |= static_cast<uint32_t>(flash_[address + k]) << (8u * k);
        data |= static_cast<uint32_t>(fccob_[kOffsetData + k]) << (8u * k);
    }
    const uint32_t to_clear = old & ~data;
    uint32_t cleared = to_clear & next_random();
    if (cleared == 0u) {
        cleared = to_clear & (~to_clear + 1u); /* lowest bit */
    } else if (cleared == to_clear) {
        const uint32_t lowest = to_clear & (~to_clear + 1u);
        if (lowest != to_clear) {
            cleared &= ~lowest;
        }
    }
    const uint32_t result = old & ~cleared;
    for (uint32_t k = 0u; k < 4u; ++k) {
        flash_[address + k] = static_cast<uint8_t>(result >> (8u * k));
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
    }
    return "?";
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
