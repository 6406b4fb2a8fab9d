// SPDX-License-Identifier: MIT
#include "ftfa_sim.h"

#include <cstring>

namespace nvvars::sim {

namespace {

// The flags that writeFstat clears when a 1 is written to them. MGSTAT0 is not among them: it goes
// away when the next command is launched.
constexpr uint8_t kErrorFlags = kRDCOLERR | kACCERR | kFPVIOL;
// Any of these keeps an erase or program from changing flash. RDCOLERR is left out, so a command
// forced to report it alone still takes effect.
constexpr uint8_t kFailFlags = kACCERR | kFPVIOL | kMGSTAT0;
// The code byte is the top byte of the word at 0x04 and the address its lower three, so writing
// 0x09019000 there sets code 0x09 and address 0x19000 at once.
constexpr uint32_t kOffsetAddress = 0x04u;
constexpr uint32_t kOffsetData = 0x08u;
constexpr uint32_t kOffsetCode = 0x07u;
constexpr uint32_t kOffsetExpected = 0x0Cu;
constexpr uint32_t kFccobEnd = 0x10u;
/* FTFA offsets of FCCOB4, FCCOB5 and FCCOB6 (margin and count fields). */
constexpr uint32_t kOffsetFccob4 = 0x0Bu;
constexpr uint32_t kOffsetFccob5 = 0x0Au;
constexpr uint32_t kOffsetFccob6 = 0x09u;

// Checks read flash without changing it, so a cut never tears them and their MGSTAT0 is a result,
// not a failure to run.
bool IsCheck(uint8_t code) { return code == kReadOnesSection || code == kProgramCheck; }

uint32_t WordAt(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

} // namespace

Controller::Controller() { reset(); }

// Returns the whole simulated part to a blank state: erased flash, no weak cells or protection,
// counters at zero, no handlers. The weak map is emptied before rearm(), which would otherwise
// settle the old weak cells again over the erased bytes.
void Controller::reset()
{
    flash_.fill(0xFFu);
    weak_.fill(0u);
    anyWeak_ = false;
    weakRng_ = 0x2545F491u;
    protected_.fill(false);
    sectorErases_.fill(0u);
    log_.clear();
    latency_ = 0u;
    timing_ = Timing::zero;
    minResumeNs_ = kMinResumeNs;
    suspends_ = 0u;
    interruptStorm_ = false;
    suspendCutPoints_ = false;
    interruptsTaken_ = 0u;
    interruptHandler_ = nullptr;
    commandEndHandler_ = nullptr;
    ignoredWrites_ = 0u;
    eraseCommands_ = 0u;
    programCommands_ = 0u;
    checkCommands_ = 0u;
    unerasedPrograms_ = 0u;
    cacheClears_ = 0u;
    registerAccesses_ = 0u;
    protocolViolations_ = 0u;
    placr_ = 0u;
    rearm();
}

// Acts as a power-up. The command under way, the register contents, forced flags and any armed cut
// are dropped and the clock returns to 0, while flash contents, weak cells, protection, counters,
// handlers, timing and the log stay. Command numbering restarts at 0.
void Controller::rearm()
{
    fccob_.fill(0u);
    fstatFlags_ = 0u;
    busy_ = false;
    pollsLeft_ = 0u;
    forced_.clear();
    cutArmed_ = false;
    cutHappened_ = false;
    cutIndex_ = 0u;
    tear_ = Tear::none;
    launched_ = 0u;
    pending_ = Command{};
    nowNs_ = 0u;
    doneAtNs_ = 0u;
    fcnfg_ = 0u;
    suspended_ = false;
    stepsLeft_ = 0u;
    stepEndNs_ = 0u;
    resumedNs_ = 0u;
    interruptPending_ = false;
    endBeforeSuspend_ = false;
    /* A weak cell's read is settled afresh by every power-up. */
    if (anyWeak_) {
        // Cleared first so that setWeakByte raises it again just when a weak cell is still
        // present. Without weak cells, later power-ups skip the scan of the flash.
        anyWeak_ = false;
        for (uint32_t a = 0u; a < kFlashSize; ++a) {
            if (weak_[a] != 0u) {
                setWeakByte(a, weak_[a]);
            }
        }
    }
}

// Marks the mask's bits weak and settles what they read as until the next power-up; the other bits
// keep their value. Flash 0xF0 with mask 0x03 and a draw of 0x05 becomes 0xF1, the draw's bit 2
// being outside the mask.
void Controller::setWeakByte(uint32_t address, uint8_t mask)
{
    const auto reads = static_cast<uint8_t>(nextWeakRead());
    flash_[address] = static_cast<uint8_t>((flash_[address] & ~mask) | (reads & mask));
    weak_[address] = static_cast<uint8_t>(weak_[address] | mask);
    anyWeak_ = anyWeak_ || mask != 0u;
}

// Accepts just the three word-aligned groups of command registers. A write while a command runs,
// or elsewhere, counts as a protocol violation; one during a suspended erase is dropped and
// counted apart, because the registers still belong to that erase.
void Controller::writeFccob32(uint32_t offset, uint32_t value)
{
    ++registerAccesses_;
    if (busy_ || (offset != kOffsetAddress && offset != kOffsetData && offset != kOffsetExpected)) {
        ++protocolViolations_;
        return;
    }
    if (suspended_) {
        ++ignoredWrites_;
        return;
    }
    for (uint32_t k = 0u; k < 4u; ++k) {
        fccob_[offset + k] = static_cast<uint8_t>(value >> (8u * k));
    }
}

void Controller::writeFccob8(uint32_t offset, uint8_t value)
{
    ++registerAccesses_;
    if (busy_ || offset < kOffsetAddress || offset >= kFccobEnd) {
        ++protocolViolations_;
        return;
    }
    if (suspended_) {
        ++ignoredWrites_;
        return;
    }
    fccob_[offset] = value;
}

uint8_t Controller::readFccob8(uint32_t offset)
{
    ++registerAccesses_;
    return offset >= kOffsetAddress && offset < kFccobEnd ? fccob_[offset] : 0u;
}

// The address is 24 bits wide; the fourth byte of that word is the command code.
uint32_t Controller::commandAddress() const
{
    return static_cast<uint32_t>(fccob_[4]) | (static_cast<uint32_t>(fccob_[5]) << 8) |
           (static_cast<uint32_t>(fccob_[6]) << 16);
}

// Decides whether a command would be accepted, and returns the error flag or 0 without touching
// any state. Checks never give kFPVIOL, as protection bars changes and not reads. An erase may
// name any address in its sector, so its alignment is not tested.
uint8_t Controller::validate(uint8_t code, uint32_t address) const
{
    if (address >= kFlashSize) {
        return kACCERR;
    }
    if (code == kReadOnesSection) {
        // The count is in longwords, high byte first. Comparing it with the longwords left avoids
        // an overflowing end address: with 1024 bytes left, 256 is the largest count accepted.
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
        // At the normal margin a weak bit counts as whatever it currently reads; at the stricter
        // margins it fails the check even when it reads 1.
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
    const uint32_t expected = WordAt(&fccob_[kOffsetExpected]);
    return WordAt(&flash_[address]) != expected || WordAt(&weak_[address]) != 0u ? kMGSTAT0 : 0u;
}

// Models the status register's write-1 behaviour: error flags written as 1 are cleared, then a 1
// in CCIF resumes a suspended erase or launches the command held in the registers. Because
// clearing comes first, one write can do both. The launch settles the outcome in pending_, and
// finish() applies it later.
void Controller::writeFstat(uint8_t value)
{
    ++registerAccesses_;
    fstatFlags_ = static_cast<uint8_t>(fstatFlags_ & ~(value & kErrorFlags));
    if ((value & kCCIF) == 0u) {
        return;
    }
    if (suspended_) {
        /* A resume, once ERSSUSP is clear; the step under way starts again. */
        if ((fcnfg_ & kERSSUSP) != 0u) {
            ++protocolViolations_;
            return;
        }
        suspended_ = false;
        busy_ = true;
        resumedNs_ = nowNs_;
        // The interrupted step is run again in full. Resuming at 100 ns with 3 steps of 10 ns left
        // puts the step's end at 110 and the erase's end at 130.
        stepEndNs_ = nowNs_ + stepNs();
        doneAtNs_ = stepEndNs_ + (stepsLeft_ - 1u) * stepNs();
        if (stepsLeft_ == 1u) {
            stepEndNs_ = doneAtNs_;
        }
        if (cutPoint(CutPoint::resumed)) {
            finish();
        }
        return;
    }
    // Old ACCERR or FPVIOL flags block a launch until they are cleared, and a refused launch takes
    // no command number.
    if (busy_ || (fstatFlags_ & (kACCERR | kFPVIOL)) != 0u) {
        ++protocolViolations_;
        return;
    }
    fstatFlags_ = static_cast<uint8_t>(fstatFlags_ & ~kMGSTAT0);
    const uint8_t code = fccob_[kOffsetCode];
    const uint32_t address = commandAddress();
    uint32_t data = 0u;
    for (uint32_t k = 0u; k < 4u; ++k) {
        data |= static_cast<uint32_t>(fccob_[kOffsetData + k]) << (8u * k);
    }
    // Numbers run from the last rearm(), refused commands included. Cut points inside an erase
    // draw from the same counter when they are enabled.
    const uint32_t index = launched_++;
    const uint8_t verdict = validate(code, address);
    if (code == kEraseSector) {
        ++eraseCommands_;
    } else if (code == kProgramLongword) {
        ++programCommands_;
        // Only accepted programs are counted. The program still goes ahead and can do no more than
        // clear further bits.
        if (verdict == 0u && !erasedAtUserMargin(address, 4u)) {
            ++unerasedPrograms_;
        }
    } else if (IsCheck(code)) {
        ++checkCommands_;
    }
    busy_ = true;
    pollsLeft_ = latency_;
    uint32_t longwords = 0u;
    if (code == kReadOnesSection) {
        longwords = (static_cast<uint32_t>(fccob_[kOffsetFccob4]) << 8) | fccob_[kOffsetFccob5];
    }
    doneAtNs_ = nowNs_ + CommandNs(code, timing_, longwords);
    resumedNs_ = nowNs_;
    stepEndNs_ = nowNs_ + stepNs();

    /* The outcome is fixed now; flash changes when a poll finds it done. */
    pending_ = Command{code, address, data, 0u, false, false, WordAt(&fccob_[kOffsetExpected])};
    pending_.atNs = nowNs_;
    // The power is gone from the cut command onwards. The command at the cut index may complete or
    // tear; later ones run their time but leave flash alone and report no flags, so the caller
    // sees an ordinary completion until rearm().
    if (cutArmed_ && index >= cutIndex_) {
        cutHappened_ = true;
        const bool accepted = index == cutIndex_ && verdict == 0u && !IsCheck(code);
        pending_.happened = accepted && tear_ == Tear::complete;
        pending_.torn = accepted && tear_ != Tear::none && tear_ != Tear::complete;
    } else {
        uint8_t flags = verdict;
        if (flags == 0u && IsCheck(code)) {
            flags = check(code, address);
        }
        // Forced flags replace a clean result or a check's MGSTAT0, but never hide an ACCERR or
        // FPVIOL that the command earned itself.
        if ((flags & ~kMGSTAT0) == 0u) {
            const auto forced = forced_.find(index);
            if (forced != forced_.end()) {
                flags = forced->second;
            }
        }
        pending_.flags = flags;
        /* A check that found a mismatch still ran. */
        pending_.happened = IsCheck(code) ? (flags & (kACCERR | kFPVIOL)) == 0u : (flags & kFailFlags) == 0u;
    }
    /* Only an erase that runs has steps to suspend between. */
    const bool runs = pending_.happened || pending_.torn || (cutHappened_ && (pending_.flags & kFailFlags) == 0u);
    // A cut command carries no flags, so a refused erase would look as if it ran. Validating again
    // keeps it from getting steps.
    stepsLeft_ = code == kEraseSector && runs && validate(code, address) == 0u ? kEraseSteps : 0u;
    log_.push_back(pending_);
}

// With Timing::zero the polls themselves move the command on: a latency of 2 gives two busy reads,
// and the third completes the command and returns CCIF. With the other timings a read never ends a
// command.
uint8_t Controller::readFstat()
{
    ++registerAccesses_;
    if (!busy_) {
        return static_cast<uint8_t>(kCCIF | fstatFlags_);
    }
    if (timing_ != Timing::zero) {
        return 0u; /* set_time_ns completes it */
    }
    if (pollsLeft_ != 0u) {
        --pollsLeft_;
        return 0u;
    }
    if (stepsLeft_ != 0u && (fcnfg_ & kERSSUSP) != 0u) {
        endStep(); /* one more step, then suspended or done */
    } else {
        finish();
    }
    // The handler runs inside the poll that saw the command end, not after a mere suspension. The
    // inHandler_ guard, shared with takeInterrupt(), stops a handler that polls the controller
    // from being entered again.
    if (!busy_ && !suspended_ && commandEndHandler_ && !inHandler_) {
        inHandler_ = true;
        commandEndHandler_();
        inHandler_ = false;
    }
    return static_cast<uint8_t>(kCCIF | fstatFlags_);
}

// The division drops a remainder, which endStep() gives to the last step by ending it at
// doneAtNs_. An erase of 103 ns in 5 steps has steps of 20 ns and still ends at 103.
uint64_t Controller::stepNs() const { return CommandNs(kEraseSector, timing_) / kEraseSteps; }

void Controller::writeFcnfg(uint8_t value)
{
    ++registerAccesses_;
    // A request is a change of ERSSUSP from 0 to 1. Writing 1 again while it is set asks for
    // nothing new.
    const bool asked = (value & kERSSUSP) != 0u && (fcnfg_ & kERSSUSP) == 0u;
    // A one-shot case: the erase completes just as the suspend is requested. Cutting the steps to
    // 1 makes endStep() finish it, which is why busy_ is tested again below.
    if (asked && busy_ && stepsLeft_ != 0u && endBeforeSuspend_) {
        endBeforeSuspend_ = false;
        stepsLeft_ = 1u;
        endStep(); /* the last step ends: the erase is done */
    }
    fcnfg_ = static_cast<uint8_t>(value & kERSSUSP);
    if (asked && busy_ && stepsLeft_ != 0u) {
        /* A cut here ends the erase at the next point it would set CCIF. */
        (void)cutPoint(CutPoint::suspendAsked);
    }
    // The step is not counted as done, so stepsLeft_ stays as it was. An erase suspended again and
    // again within minResumeNs_ of each resume makes no progress. A fresh launch starts the same
    // interval.
    if (asked && busy_ && stepsLeft_ != 0u && nowNs_ - resumedNs_ < minResumeNs_) {
        /* Too soon after the resume: the step under way is lost. */
        suspend();
    }
}

// Ends one erase step. The erase then finishes, suspends if that was requested, or moves on to its
// next step; a request therefore normally takes effect at a step boundary.
void Controller::endStep()
{
    if (--stepsLeft_ == 0u) {
        finish(); /* done before it could suspend: ERSSUSP reads 0 */
    } else if ((fcnfg_ & kERSSUSP) != 0u) {
        suspend();
    } else {
        stepEndNs_ = stepsLeft_ == 1u ? doneAtNs_ : stepEndNs_ + stepNs();
    }
}

// Halts the erase with its remaining steps kept for the resume. Flash is still unchanged at this
// point, because finish() applies the whole erase at its end. An erase that a cut has already hit
// ends here instead, since there is no power to resume it.
void Controller::suspend()
{
    if (pending_.torn || cutHappened_) {
        finish(); /* the cut erase ends here, torn or not done */
        return;
    }
    if (cutPoint(CutPoint::suspended)) {
        finish();
        return;
    }
    busy_ = false;
    suspended_ = true;
    ++suspends_;
}

// Records a moment in a suspended or resumed erase at which power may fail, and returns true if it
// fails there. The callers that suspend or resume must then call finish(). With the option off no
// number is taken, so numbers count launches alone.
bool Controller::cutPoint(CutPoint point)
{
    if (!suspendCutPoints_) {
        return false;
    }
    const uint32_t index = launched_++;
    Command entry = pending_;
    entry.point = point;
    entry.atNs = nowNs_;
    log_.push_back(entry);
    if (!cutArmed_ || cutHappened_ || index != cutIndex_) {
        return false;
    }
    /* The erase had been accepted and was running: it is left as a cut
     * erase, with no error flag. */
    cutHappened_ = true;
    pending_.flags = 0u;
    // The outcome fixed at launch is replaced: the erase now completes, tears or does nothing, as
    // the armed tear says. Flags forced at launch are dropped as well.
    pending_.happened = tear_ == Tear::complete;
    pending_.torn = tear_ != Tear::none && tear_ != Tear::complete;
    return true;
}

const char *CutPointName(CutPoint point)
{
    switch (point) {
    case CutPoint::launch:
        return "launch";
    case CutPoint::suspendAsked:
        return "suspend asked";
    case CutPoint::suspended:
        return "suspended";
    case CutPoint::resumed:
        return "resumed";
    }
    return "?";
}

// Gives the handler its chance to run. In a storm each call takes an interrupt and a pending one
// stays pending; otherwise a pending interrupt is taken once. It is counted even when no handler
// is set or one is already running.
void Controller::takeInterrupt()
{
    if (interruptStorm_) {
        ++interruptsTaken_;
    } else if (interruptPending_) {
        interruptPending_ = false;
        ++interruptsTaken_;
    } else {
        return;
    }
    if (interruptHandler_ && !inHandler_) {
        inHandler_ = true;
        interruptHandler_();
        inHandler_ = false;
    }
}

void Controller::setTimeNs(uint64_t now)
{
    // Time never runs backwards; an equal or earlier value is ignored.
    if (now <= nowNs_) {
        return;
    }
    nowNs_ = now;
    if (!busy_ || timing_ == Timing::zero) {
        return;
    }
    // Programs, checks and erases that were refused or failed have no steps and end at doneAtNs_
    // alone.
    if (stepsLeft_ == 0u) {
        if (nowNs_ >= doneAtNs_) {
            finish();
        }
        return;
    }
    // One large jump in time can end several steps. If a suspend is requested, the first step to
    // end clears busy_ and so stops the loop, leaving the other steps for the resume.
    while (busy_ && nowNs_ >= stepEndNs_) {
        endStep();
    }
}

// The common end of a command, whether completed, failed, torn or cut. Flash changes here and not
// at the launch, so until then it still reads its old contents. A command neither happened nor
// torn leaves flash as it was.
void Controller::finish()
{
    /* A command that ends, rather than suspends, leaves ERSSUSP clear. */
    fcnfg_ = static_cast<uint8_t>(fcnfg_ & ~kERSSUSP);
    busy_ = false;
    suspended_ = false;
    stepsLeft_ = 0u;
    const Command &cmd = pending_;
    if (cmd.happened) {
        execute(cmd.code, cmd.address);
    } else if (cmd.torn) {
        tear(cmd.code, cmd.address);
    }
    fstatFlags_ = static_cast<uint8_t>(fstatFlags_ | cmd.flags);
}

uint32_t Controller::readPlacr()
{
    ++registerAccesses_;
    return placr_;
}

void Controller::writePlacr(uint32_t value)
{
    ++registerAccesses_;
    if ((value & kCFCC) != 0u) {
        ++cacheClears_;
    }
    // The cache-clear bit is an action and not a setting: it is counted above and never reads back
    // as 1.
    placr_ = value & ~kCFCC;
}

void Controller::execute(uint8_t code, uint32_t address)
{
    if (code == kEraseSector) {
        const uint32_t sector = address / kSectorSize;
        std::memset(&flash_[sector * kSectorSize], 0xFF, kSectorSize);
        std::memset(&weak_[sector * kSectorSize], 0, kSectorSize);
        ++sectorErases_[sector];
    } else if (code == kProgramLongword) {
        // Programming can only turn 1s into 0s: 0xF0 programmed with 0x3C leaves 0x30. Weak bits
        // driven to 0 become strong, while those whose data bit is 1 stay weak. The data is still
        // the launch's, as register writes are refused while a command is busy or suspended.
        for (uint32_t k = 0u; k < 4u; ++k) {
            const auto cleared = static_cast<uint8_t>(~fccob_[kOffsetData + k]);
            flash_[address + k] &= fccob_[kOffsetData + k];
            weak_[address + k] = static_cast<uint8_t>(weak_[address + k] & ~cleared);
        }
    }
}

// Leaves flash as a power cut in mid-command would. On an erase, the partial kind picks one of
// five forms at random, the sparse and weak ones not among them. On a program, a kind meant for
// erases falls back to partial.
void Controller::tear(uint8_t code, uint32_t address)
{
    if (code == kEraseSector) {
        Tear kind = tear_;
        if (kind == Tear::partial) {
            static constexpr Tear kForms[] = {Tear::eraseUnchanged, Tear::eraseBits, Tear::eraseWords,
                                              Tear::eraseLeading, Tear::eraseTrailing};
            kind = kForms[nextRandom() % 5u];
        }
        tearErase(address / kSectorSize, kind);
        return;
    }
    tearProgram(address, TearsErase(tear_) ? Tear::partial : tear_);
}

void Controller::tearErase(uint32_t sector, Tear kind)
{
    uint8_t *base = &flash_[sector * kSectorSize];
    uint8_t *weak = &weak_[sector * kSectorSize];
    // A whole number of longwords, at least one and never the full sector: 4 to 1020 bytes for a
    // 1024-byte sector. It is drawn for all kinds, so each uses up one random number here.
    const uint32_t part = 4u * (1u + nextRandom() % (kSectorSize / 4u - 1u));
    switch (kind) {
    case Tear::eraseBits:
        for (uint32_t b = 0u; b < kSectorSize; ++b) {
            // About half of the bits rise to strong 1s. An erase never lowers a bit, hence the OR.
            const auto set = static_cast<uint8_t>(nextRandom());
            base[b] = static_cast<uint8_t>(base[b] | set);
            weak[b] = static_cast<uint8_t>(weak[b] & ~set);
        }
        break;
    case Tear::eraseSparse:
        for (uint32_t bit = 0u; bit < 8u * kSectorSize; ++bit) {
            if (nextRandom() % 1000u == 0u) {
                const auto set = static_cast<uint8_t>(1u << (bit % 8u));
                base[bit / 8u] = static_cast<uint8_t>(base[bit / 8u] | set);
                weak[bit / 8u] = static_cast<uint8_t>(weak[bit / 8u] & ~set);
            }
        }
        break;
    case Tear::eraseWords:
        for (uint32_t w = 0u; w < kSectorSize / 4u; ++w) {
            if ((nextRandom() & 1u) != 0u) {
                std::memset(base + 4u * w, 0xFF, 4u);
                std::memset(weak + 4u * w, 0, 4u);
            }
        }
        break;
    case Tear::eraseLeading:
        std::memset(base, 0xFF, part);
        std::memset(weak, 0, part);
        break;
    case Tear::eraseTrailing:
        std::memset(base + kSectorSize - part, 0xFF, part);
        std::memset(weak + kSectorSize - part, 0, part);
        break;
    case Tear::weakErase: {
        /* Every bit that was to rise went part of the way: those past the
         * threshold are strong 1s, the others weak (at least one, else the
         * erase would have finished). */
        const uint32_t weakShare = 1u + nextRandom() % 255u; /* of 256 */
        // The starting value, one past the last bit, means that no bit had to change, as in a
        // sector already fully erased. No weak bit is then forced below.
        uint32_t firstChanging = kSectorSize * 8u;
        bool anyWeak = false;
        for (uint32_t bit = 0u; bit < 8u * kSectorSize; ++bit) {
            const auto m = static_cast<uint8_t>(1u << (bit % 8u));
            const uint32_t b = bit / 8u;
            if ((base[b] & m) != 0u && (weak[b] & m) == 0u) {
                continue; /* already a strong 1 */
            }
            firstChanging = bit < firstChanging ? bit : firstChanging;
            if (nextRandom() % 256u < weakShare) {
                anyWeak = true;
                weak[b] = static_cast<uint8_t>(weak[b] & ~m);
                setWeakByte(sector * kSectorSize + b, m);
            } else {
                base[b] = static_cast<uint8_t>(base[b] | m);
                weak[b] = static_cast<uint8_t>(weak[b] & ~m);
            }
        }
        if (!anyWeak && firstChanging < kSectorSize * 8u) {
            // Chance left all changing bits strong, which would equal a completed erase, so the
            // first of them is made weak.
            setWeakByte(sector * kSectorSize + firstChanging / 8u, static_cast<uint8_t>(1u << (firstChanging % 8u)));
        }
        break;
    }
    default: /* erase_unchanged, and every form that tears only programs */
        break;
    }
    // A torn erase wears the sector too, so it is counted even if its contents did not change.
    ++sectorErases_[sector];
}

void Controller::tearProgram(uint32_t address, Tear kind)
{
    const uint32_t old = WordAt(&flash_[address]);
    const uint32_t data = WordAt(&fccob_[kOffsetData]);
    // Only bits that are 1 now and 0 in the data can be affected by the cut.
    const uint32_t toClear = old & ~data;
    // Two's complement isolates the lowest set bit: for toClear 0x0C, the negation ends in 0xF4
    // and the AND gives 0x04. It is 0 when nothing was to be cleared.
    const uint32_t lowest = toClear & (~toClear + 1u);
    uint32_t cleared = 0u;
    uint32_t weakened = 0u;
    if (kind == Tear::programLate) {
        /* p from 0.9 to 1, in 1/1024 steps. */
        const uint32_t p = 922u + nextRandom() % 103u;
        for (uint32_t b = 0u; b < 32u; ++b) {
            if ((toClear >> b & 1u) != 0u && nextRandom() % 1024u < p) {
                cleared |= 1u << b;
            }
        }
    } else if (kind == Tear::weakProgram) {
        /* Every bit that was to fall went part of the way: past the
         * threshold a strong 0, else weak; at least one is weak. */
        const uint32_t weakShare = 1u + nextRandom() % 255u;
        for (uint32_t b = 0u; b < 32u; ++b) {
            if ((toClear >> b & 1u) != 0u) {
                if (nextRandom() % 256u < weakShare) {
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
        cleared = toClear & nextRandom();
        // With toClear 0x0C, a draw that clears nothing is changed to clear 0x04, and one that
        // clears both bits is cut back to 0x08. A single bit is cleared outright.
        if (cleared == 0u) {
            cleared = lowest;
        } else if (cleared == toClear && lowest != toClear) {
            cleared &= ~lowest;
        }
    }
    const uint32_t result = old & ~cleared;
    for (uint32_t k = 0u; k < 4u; ++k) {
        // The byte is stored before setWeakByte runs, because that call changes the weakened bits
        // in flash_ itself; the other order would overwrite their settled reading.
        flash_[address + k] = static_cast<uint8_t>(result >> (8u * k));
        weak_[address + k] = static_cast<uint8_t>(weak_[address + k] & ~(cleared >> (8u * k)));
        const auto w = static_cast<uint8_t>(weakened >> (8u * k));
        if (w != 0u) {
            setWeakByte(address + k, w);
        }
    }
}

uint32_t Controller::nextRandom()
{
    /* xorshift32: deterministic for a given seed. */
    uint32_t x = rng_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_ = x;
    return x;
}

// Weak reads have a generator of their own, so that settling them does not shift the sequence from
// which nextRandom() shapes the tears.
uint32_t Controller::nextWeakRead()
{
    uint32_t x = weakRng_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    weakRng_ = x;
    return x;
}

// A zero state would make xorshift return 0 forever, so 0 selects a fixed nonzero seed.
void Controller::seedWeakReads(uint32_t seed) { weakRng_ = seed != 0u ? seed : 0x2545F491u; }

std::vector<uint8_t> Controller::saveWeak(uint32_t address, uint32_t len) const
{
    // Subtracting from the flash size avoids the wrap that address + len could have. A range that
    // does not fit gives an empty vector.
    if (address > kFlashSize || len > kFlashSize - address) {
        return {};
    }
    return std::vector<uint8_t>(weak_.begin() + address, weak_.begin() + address + len);
}

// Makes cells weak and gives them a new reading. Bits that are already weak are left out, so they
// keep the value they settled to.
void Controller::makeWeak(uint32_t address, const std::vector<uint8_t> &mask)
{
    if (address > kFlashSize || mask.size() > kFlashSize - address) {
        return;
    }
    for (uint32_t k = 0u; k < mask.size(); ++k) {
        const auto fresh = static_cast<uint8_t>(mask[k] & ~weak_[address + k]);
        if (fresh != 0u) {
            setWeakByte(address + k, fresh);
        }
    }
}

// Restores a saved weak map over the range without settling the bits again, so flash keeps its
// readings. It must follow load(), which clears the weak marks of the bytes it writes.
void Controller::loadWeak(uint32_t address, const std::vector<uint8_t> &mask)
{
    if (address > kFlashSize || mask.size() > kFlashSize - address) {
        return;
    }
    std::memcpy(&weak_[address], mask.data(), mask.size());
    for (const uint8_t m : mask) {
        anyWeak_ = anyWeak_ || m != 0u;
    }
}

uint32_t Controller::weakBits(uint32_t address, uint32_t len) const
{
    uint32_t n = 0u;
    for (uint32_t a = address; a < address + len && a < kFlashSize; ++a) {
        n += static_cast<uint32_t>(__builtin_popcount(weak_[a]));
    }
    return n;
}

// Stricter than reading 0xFF: a weak bit that happens to read 1 still makes the range count as not
// erased. The part of a range beyond the flash is not looked at.
bool Controller::erasedAtUserMargin(uint32_t address, uint32_t len) const
{
    for (uint32_t a = address; a < address + len && a < kFlashSize; ++a) {
        if (flash_[a] != 0xFFu || weak_[a] != 0u) {
            return false;
        }
    }
    return true;
}

// Arms a cut k steps ahead, 0 being the next command launched, or the next cut point inside an
// erase if those are enabled. The seed fixes the shape of the tear, so the same seed and command
// sequence repeat it.
void Controller::cutAt(uint32_t k, Tear tear, uint32_t seed)
{
    cutArmed_ = true;
    cutHappened_ = false;
    cutIndex_ = launched_ + k;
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

// Writes the image directly, so bits can also rise from 0 to 1, and protection, counters and the
// log play no part. An image that does not fit is ignored whole.
void Controller::load(uint32_t address, const std::vector<uint8_t> &bytes)
{
    if (bytes.empty() || address > kFlashSize || bytes.size() > kFlashSize - address) {
        return;
    }
    std::memcpy(&flash_[address], bytes.data(), bytes.size());
    std::memset(&weak_[address], 0, bytes.size());
}

void Controller::protectSector(uint32_t sector, bool on)
{
    if (sector < kSectorCount) {
        protected_[sector] = on;
    }
}

// Here k counts from the last rearm(), unlike the k of cutAt(), which counts from now. CCIF is
// stripped because readFstat() supplies it from the busy state.
void Controller::forceFlags(uint32_t k, uint8_t flags) { forced_[k] = static_cast<uint8_t>(flags & ~kCCIF); }

const char *TearName(Tear tear)
{
    switch (tear) {
    case Tear::none:
        return "none";
    case Tear::complete:
        return "complete";
    case Tear::partial:
        return "partial";
    case Tear::eraseUnchanged:
        return "erase_unchanged";
    case Tear::eraseBits:
        return "erase_bits";
    case Tear::eraseWords:
        return "erase_words";
    case Tear::eraseLeading:
        return "erase_leading";
    case Tear::eraseTrailing:
        return "erase_trailing";
    case Tear::programLate:
        return "program_late";
    case Tear::eraseSparse:
        return "erase_sparse";
    case Tear::weakProgram:
        return "weak_program";
    case Tear::weakErase:
        return "weak_erase";
    }
    return "?";
}

// Tells which kinds leave an erase incomplete. None and complete are not tears, so they give false
// here, and TearActsOn() accepts them separately.
bool TearsErase(Tear tear)
{
    switch (tear) {
    case Tear::partial:
    case Tear::eraseUnchanged:
    case Tear::eraseBits:
    case Tear::eraseWords:
    case Tear::eraseLeading:
    case Tear::eraseTrailing:
    case Tear::eraseSparse:
    case Tear::weakErase:
        return true;
    default:
        return false;
    }
}

bool TearsProgram(Tear tear) { return tear == Tear::partial || tear == Tear::programLate || tear == Tear::weakProgram; }

bool TearIsWeak(Tear tear) { return tear == Tear::weakProgram || tear == Tear::weakErase; }

// Lets a caller skip pairs of tear and command that have no meaning together, such as weakProgram
// on an erase.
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

Controller &TheController()
{
    // Built at the first call and shared by all callers, so state left by one user remains for the
    // next until reset().
    static Controller instance;
    return instance;
}

} // namespace nvvars::sim
