// SPDX-License-Identifier: MIT
// The core's peripheral bus: the FTFA registers and MCM PLACR go to the
// machine's nvvars::sim::Controller, SIM_COPC is the watchdog's control, and
// every other peripheral address reads as zero.

#include "machine_impl.h"

#include <cstdio>

namespace nvvars::emu {

void Machine::Impl::resetPeripherals()
{
    /* A chip reset: the controller idles with the cut and forced flags
     * lifted and its log restarted (the commands of this run); the
     * configuration field sets the protection and the registers that mirror
     * it. */
    ctl.rearm();
    ctl.clearLog();
    ctl.setLatency(m.options_.commandPolls);
    ctl.setTiming(m.options_.flashTiming);
    ctl.writePlacr(0);
    const uint8_t *flash = ctl.flash();
    config = {flash[kFlashConfigFsec],      flash[kFlashConfigFopt],      flash[kFlashConfigFprot],
              flash[kFlashConfigFprot + 1], flash[kFlashConfigFprot + 2], flash[kFlashConfigFprot + 3]};
    /* PROT[n] (0 = protected) guards the n-th 1/32 of the flash:
     * FPROT3 holds PROT[7:0], FPROT0 PROT[31:24]. */
    const uint32_t prot = config[2] | config[3] << 8 | config[4] << 16 | static_cast<uint32_t>(config[5]) << 24;
    for (uint32_t s = 0; s < nvvars::sim::kSectorCount; ++s) {
        ctl.protectSector(s, (prot >> (s * kFlashSectorSize / kProtRegion) & 1u) == 0u);
    }
    pending = FlashCommand{};
    commands.clear();
    clearsAtReset = ctl.cacheClears();
    resetCore();
    copOn = true;
    copWritten = false;
    copc = kCopcReset;
    if (m.armNext_) {
        auto arm = std::move(m.armNext_);
        m.armNext_ = nullptr;
        arm(ctl);
    }
}

bool Machine::Impl::overlapsImage(uint32_t from, uint32_t size) const
{
    for (const auto &seg : m.image_.segments()) {
        if (from < seg.address + seg.bytes.size() && seg.address < from + size) {
            return true;
        }
    }
    return false;
}

void Machine::Impl::fstatWrite(uint8_t value)
{
    const bool launch = (value & kFstatCcif) != 0 && !ctl.busy();
    if (launch && copOn) {
        const uint8_t flags = static_cast<uint8_t>(ctl.readFstat() & ~(value & 0x70u));
        if ((flags & (kFstatAccerr | kFstatFpviol)) == 0) {
            fail(Failure::Kind::watchdogOn, "flash command launched while the COP watchdog is on", kFtfaBase);
            return;
        }
    }
    const uint32_t launched = ctl.commandsLaunched();
    const uint32_t violations = ctl.protocolViolations();
    /* A CCIF write over a suspended erase resumes it: the same command goes
     * on (with suspend cut points it takes an index of its own, and a cut
     * there ends the erase at once). */
    const bool resume = ctl.suspended();
    ctl.setTimeNs(nsAt(cycles)); /* the launch time of a timed command */
    ctl.writeFstat(value);
    if (resume) {
        if (ctl.protocolViolations() != violations) {
            note(kFtfaBase, "resume ignored: ERSSUSP still set");
        } else if (!ctl.busy() && !ctl.suspended()) {
            stopped(ctl.peekFstat());
        }
        return;
    }
    if (ctl.commandsLaunched() != launched) {
        const nvvars::sim::Command &c = ctl.log().back();
        pending = FlashCommand{};
        pending.code = c.code;
        pending.address = c.address;
        pending.data = c.data;
        pending.launchPc = pc;
        pending.launchCycle = cycles;
        /* The flash does not change between the launch and the
         * completion, so the request can be judged now. */
        if (c.code == kCmdProgramLongword && (c.flags & (kFstatAccerr | kFstatFpviol)) == 0 &&
            c.address + 4u <= kFlashSize) {
            for (uint32_t k = 0; k < 4; ++k) {
                if ((static_cast<uint8_t>(c.data >> (8 * k)) & ~ctl.flash()[c.address + k]) != 0) {
                    pending.programmedZeros = true;
                }
            }
        }
    } else if (launch && ctl.protocolViolations() != violations) {
        note(kFtfaBase, "launch ignored: ACCERR or FPVIOL still set");
    }
}

uint8_t Machine::Impl::fstatRead()
{
    const bool wasBusy = ctl.busy();
    const uint8_t value = ctl.readFstat();
    if (wasBusy && !ctl.busy()) {
        stopped(value);
    }
    return value;
}

void Machine::Impl::stopped(uint8_t verdict)
{
    if (ctl.suspended()) {
        ++pending.suspends;
    } else {
        complete(verdict);
    }
}

void Machine::Impl::complete(uint8_t verdict)
{
    FlashCommand &c = pending;
    const nvvars::sim::Command &done = ctl.log().back();
    c.verdict = verdict;
    c.endCycle = cycles;
    c.happened = done.happened;
    c.torn = done.torn;
    if (c.code != kCmdEraseSector && c.code != kCmdProgramLongword && c.code != nvvars::sim::kReadOnesSection &&
        c.code != nvvars::sim::kProgramCheck) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "flash command 0x%02X is not modelled: ACCERR", c.code);
        note(kFtfaBase + 7, buf);
    } else if (c.happened || c.torn) {
        const uint32_t from = c.code == kCmdEraseSector ? c.address & ~(kFlashSectorSize - 1u) : c.address;
        const uint32_t size = c.code == kCmdEraseSector ? kFlashSectorSize : 4u;
        if (overlapsImage(from, size)) {
            uc_ctl_remove_cache(uc, from, from + size);
        }
    }
    commands.push_back(c);
    if (ctl.cutHappened()) {
        /* The power is gone: the core stops with the command. */
        powerCut = true;
        uc_emu_stop(uc);
    }
}

uint8_t Machine::Impl::ftfaRead(uint32_t offset)
{
    switch (offset) {
    case 0:
        return fstatRead();
    case 1:
        return ctl.readFcnfg();
    case 2:
    case 3:
        return config[offset - 2];
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
        return config[offset - 0x10 + 2];
    default:
        if (offset >= 4 && offset < 0x10) {
            return ctl.readFccob8(offset);
        }
        note(kFtfaBase + offset, "read of an unmodelled FTFA register reads as zero");
        return 0;
    }
}

void Machine::Impl::ftfaWrite(uint32_t offset, uint8_t value)
{
    if (offset == 0) {
        fstatWrite(value);
    } else if (offset >= 4 && offset < 0x10) {
        const uint32_t violations = ctl.protocolViolations();
        ctl.writeFccob8(offset, value);
        if (ctl.protocolViolations() != violations) {
            note(kFtfaBase + offset, "FCCOB write while a command runs: ignored");
        }
    } else if (offset == 1) {
        ctl.setTimeNs(nsAt(cycles)); /* the least resume time is judged now */
        const bool wasBusy = ctl.busy();
        ctl.writeFcnfg(value);
        if (wasBusy && !ctl.busy()) {
            stopped(ctl.peekFstat()); /* suspended at once (too soon after a resume), or cut there */
        }
    } else {
        note(kFtfaBase + offset, "write to a read-only FTFA register: ignored");
    }
}

uint64_t Machine::Impl::peripheralRead(uint32_t address, unsigned size)
{
    if (address >= kFtfaBase && address < kFtfaBase + kFtfaSize) {
        uint64_t v = 0;
        for (unsigned k = 0; k < size && address + k < kFtfaBase + kFtfaSize; ++k) {
            v |= uint64_t{ftfaRead(address - kFtfaBase + k)} << (8 * k);
        }
        return v;
    }
    if (address == kSimCopc) {
        return copc;
    }
    if (address == kMcmPlacr) {
        return ctl.readPlacr();
    }
    if (uint32_t v = 0; size == 4 && coreRegisterRead(address, v)) {
        return v;
    }
    note(address, "read of " + std::to_string(size) + " bytes at " + Hex32(address) + " reads as zero");
    return 0;
}

void Machine::Impl::peripheralWrite(uint32_t address, unsigned size, uint64_t value)
{
    if (address >= kFtfaBase && address < kFtfaBase + kFtfaSize) {
        const uint32_t offset = address - kFtfaBase;
        if (size == 4 && (offset == 4 || offset == 8 || offset == 0x0C)) {
            const uint32_t violations = ctl.protocolViolations();
            ctl.writeFccob32(offset, static_cast<uint32_t>(value));
            if (ctl.protocolViolations() != violations) {
                note(address, "FCCOB write while a command runs: ignored");
            }
            return;
        }
        for (unsigned k = 0; k < size && address + k < kFtfaBase + kFtfaSize; ++k) {
            ftfaWrite(address - kFtfaBase + k, static_cast<uint8_t>(value >> (8 * k)));
        }
        return;
    }
    if (address == kSimCopc) {
        /* Write-once after reset. */
        if (copWritten) {
            note(address, "SIM_COPC written again: ignored (write-once)");
        } else {
            copWritten = true;
            copc = static_cast<uint32_t>(value) & 0xFFu;
            copOn = (copc & kCopcCopt) != 0;
        }
        return;
    }
    if (address == kMcmPlacr) {
        ctl.writePlacr(static_cast<uint32_t>(value));
        return;
    }
    if (size == 4 && coreRegisterWrite(address, static_cast<uint32_t>(value))) {
        return;
    }
    note(address, "write of " + std::to_string(size) + " bytes at " + Hex32(address) + " ignored");
}

uint64_t Machine::Impl::mmioRead(uc_engine *, uint64_t offset, unsigned size, void *user)
{
    auto *ctx = static_cast<std::pair<Impl *, uint32_t> *>(user);
    return ctx->first->peripheralRead(ctx->second + static_cast<uint32_t>(offset), size);
}

void Machine::Impl::mmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
{
    auto *ctx = static_cast<std::pair<Impl *, uint32_t> *>(user);
    ctx->first->peripheralWrite(ctx->second + static_cast<uint32_t>(offset), size, value);
}

} // namespace nvvars::emu
