// SPDX-License-Identifier: MIT
/*
 * exceptions — the core's clock, its SysTick timer, the NVIC and the
 * exceptions they raise, done by the machine rather than by the engine: the
 * engine runs handlers as ordinary code, and the machine does what the
 * core's exception logic does around them (priorities, stacking, the vector
 * fetch, EXC_RETURN, unstacking) and what its sleep does (WFI, WFE).
 *
 * Time is core clocks: one per executed instruction, and the clocks slept in
 * WFI or WFE. The flash controller's clock follows it (Options::coreMhz),
 * so a timed command completes after its time whatever the core does.
 * SysTick counts one per core clock (CLKSOURCE = 1) or one per 16 (the
 * KL25's external reference is the core clock / 16).
 *
 * Priorities as on the Cortex-M0+: NMI -2, HardFault -1, the others two
 * bits (SHPR2, SHPR3, IPR0-7; 0 is the highest). A pending exception is
 * taken when its priority is higher than the running one; PRIMASK raises
 * the running priority to 0, so it holds off everything but NMI and
 * HardFault. Handlers nest; returns go to thread mode or to the handler
 * they interrupted, on the main stack (the process stack is not modelled).
 */
#include "machine_impl.h"

#include <algorithm>
#include <cmath>

namespace nvvars::emu {

namespace {

constexpr uint32_t kCsrEnable = 1u << 0;
constexpr uint32_t kCsrTickInt = 1u << 1;
constexpr uint32_t kCsrClkSource = 1u << 2;
constexpr uint32_t kCsrCountFlag = 1u << 16;
constexpr uint32_t kIcsrNmiPendSet = 1u << 31;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uint32_t kIcsrPendStClr = 1u << 25;
constexpr uint32_t kIcsrIsrPending = 1u << 22;
constexpr uint32_t kScrSevOnPend = 1u << 4;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrRealigned = 1u << 9; /* the frame was moved down by 4 to align it */
constexpr uint32_t kFrameBytes = 32u;
constexpr uint32_t kRefClockDivider = 16u;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr int kThreadPriority = 256; /* below every configurable priority */

constexpr uint16_t kWfi = 0xBF30u;
constexpr uint16_t kWfe = 0xBF20u;
constexpr uint16_t kSev = 0xBF40u;

/* The frame in stacking order, lowest address first. */
constexpr int kFrameRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                              UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

uint64_t ExceptionBit(uint32_t exception) { return uint64_t{1} << exception; }

} // namespace

std::string ExceptionName(uint32_t exception)
{
    switch (exception) {
    case kNmi:
        return "NMI";
    case kHardFault:
        return "HardFault";
    case kSvCall:
        return "SVCall";
    case kPendSv:
        return "PendSV";
    case kSysTickVector:
        return "SysTick";
    default:
        return exception >= kFirstIrq ? "IRQ " + std::to_string(exception - kFirstIrq)
                                      : "exception " + std::to_string(exception);
    }
}

void Machine::Impl::resetCore()
{
    systCsr = 0;
    systRvr = 0;
    systCvr = 0;
    vtor = 0;
    shpr2 = 0;
    shpr3 = 0;
    scr = 0;
    iser = 0;
    iserEver = 0;
    ipr.fill(0);
    pendingMask = 0;
    pendSince.fill(0);
    active.clear();
    event = false;
    exceptionsTaken = 0;
    taken.clear();
    refClock = 0;
    cycles = 0;
    busyCycles = 0;
    nsPerCycle = 1000.0 / m.options_.coreMhz;
    raises.clear();
    lostRaises.clear();
    for (const Options::Interrupt &irq : m.options_.interrupts) {
        const auto at = [&](double us) { return static_cast<uint64_t>(std::llround(us * m.options_.coreMhz)); };
        raises.push_back(Raise{irq.exception, at(irq.startUs), std::max<uint64_t>(at(irq.periodUs), 0)});
    }
    nextRaise = UINT64_MAX;
    for (const Raise &r : raises) {
        nextRaise = std::min(nextRaise, r.next);
    }
}

bool Machine::Impl::coreRegisterRead(uint32_t address, uint32_t &value)
{
    if (!coreRegisterValue(address, value)) {
        return false;
    }
    if (address == kSystCsr) {
        systCsr &= ~kCsrCountFlag; /* cleared by the read */
    }
    return true;
}

bool Machine::Impl::coreRegisterValue(uint32_t address, uint32_t &value) const
{
    if (address >= kNvicIpr && address < kNvicIpr + 32u) {
        const uint32_t n = address - kNvicIpr;
        value = ipr[n] | ipr[n + 1] << 8 | ipr[n + 2] << 16 | static_cast<uint32_t>(ipr[n + 3]) << 24;
        return true;
    }
    switch (address) {
    case kSystCsr:
        value = systCsr;
        return true;
    case kSystRvr:
        value = systRvr;
        return true;
    case kSystCvr:
        value = systCvr;
        return true;
    case kSystCalib:
        value = 0; /* no calibration value */
        return true;
    case kNvicIser:
    case kNvicIcer:
        value = iser;
        return true;
    case kNvicIspr:
    case kNvicIcpr:
        value = static_cast<uint32_t>(pendingMask >> kFirstIrq);
        return true;
    case kScbIcsr: {
        const uint32_t next = nextException(true);
        value = ((pendingMask & ExceptionBit(kNmi)) != 0 ? kIcsrNmiPendSet : 0u) |
                ((pendingMask & ExceptionBit(kPendSv)) != 0 ? kIcsrPendSvSet : 0u) |
                ((pendingMask & ExceptionBit(kSysTickVector)) != 0 ? kIcsrPendStSet : 0u) |
                ((pendingMask >> kFirstIrq) != 0 ? kIcsrIsrPending : 0u) | (next & 0x3Fu) << 12 |
                (active.empty() ? 0u : active.back());
        return true;
    }
    case kScbVtor:
        value = vtor;
        return true;
    case kScbScr:
        value = scr;
        return true;
    case kScbShpr2:
        value = shpr2;
        return true;
    case kScbShpr3:
        value = shpr3;
        return true;
    default:
        return false;
    }
}

bool Machine::Impl::coreRegisterWrite(uint32_t address, uint32_t value)
{
    if (address >= kNvicIpr && address < kNvicIpr + 32u) {
        for (uint32_t k = 0; k < 4; ++k) {
            ipr[address - kNvicIpr + k] = static_cast<uint8_t>(value >> (8 * k)) & 0xC0u; /* two bits each */
        }
        return true;
    }
    switch (address) {
    case kSystCsr:
        systCsr = (systCsr & kCsrCountFlag) | (value & (kCsrEnable | kCsrTickInt | kCsrClkSource));
        return true;
    case kSystRvr:
        systRvr = value & 0x00FFFFFFu;
        return true;
    case kSystCvr:
        /* Any write clears the counter and COUNTFLAG; the next count reloads. */
        systCvr = 0;
        systCsr &= ~kCsrCountFlag;
        return true;
    case kNvicIser:
        iser |= value;
        iserEver |= value;
        return true;
    case kNvicIcer:
        iser &= ~value;
        return true;
    case kNvicIspr:
        for (uint32_t n = 0; n < 32; ++n) {
            if ((value >> n & 1u) != 0) {
                setPending(kFirstIrq + n);
            }
        }
        return true;
    case kNvicIcpr:
        pendingMask &= ~(uint64_t{value} << kFirstIrq);
        return true;
    case kScbIcsr:
        if (value & kIcsrNmiPendSet) {
            setPending(kNmi);
        }
        if (value & kIcsrPendSvClr) {
            pendingMask &= ~ExceptionBit(kPendSv);
        } else if (value & kIcsrPendSvSet) {
            setPending(kPendSv);
        }
        if (value & kIcsrPendStClr) {
            pendingMask &= ~ExceptionBit(kSysTickVector);
        } else if (value & kIcsrPendStSet) {
            setPending(kSysTickVector);
        }
        return true;
    case kScbVtor:
        vtor = value & ~0x7Fu;
        return true;
    case kScbScr:
        scr = value & 0x16u; /* SEVONPEND, SLEEPDEEP, SLEEPONEXIT */
        return true;
    case kScbShpr2:
        shpr2 = value & 0xC0000000u; /* PRI_11 */
        return true;
    case kScbShpr3:
        shpr3 = value & 0xC0C00000u; /* PRI_15 and PRI_14 */
        return true;
    default:
        return false;
    }
}

void Machine::Impl::setPending(uint32_t exception)
{
    if ((pendingMask & ExceptionBit(exception)) == 0) {
        pendingMask |= ExceptionBit(exception);
        pendSince[exception] = cycles;
        if ((scr & kScrSevOnPend) != 0) {
            event = true;
        }
    }
}

int Machine::Impl::priority(uint32_t exception) const
{
    switch (exception) {
    case kNmi:
        return -2;
    case kHardFault:
        return -1;
    case kSvCall:
        return static_cast<int>(shpr2 >> 24);
    case kPendSv:
        return static_cast<int>(shpr3 >> 16 & 0xFFu);
    case kSysTickVector:
        return static_cast<int>(shpr3 >> 24);
    default:
        return exception >= kFirstIrq ? ipr[exception - kFirstIrq] : kThreadPriority;
    }
}

bool Machine::Impl::enabled(uint32_t exception) const
{
    return exception < kFirstIrq || (iser >> (exception - kFirstIrq) & 1u) != 0;
}

int Machine::Impl::runningPriority(bool withPrimask) const
{
    int p = kThreadPriority;
    for (const uint32_t e : active) {
        p = std::min(p, priority(e));
    }
    if (withPrimask && (reg(UC_ARM_REG_PRIMASK) & 1u) != 0) {
        p = std::min(p, 0);
    }
    return p;
}

uint32_t Machine::Impl::nextException(bool ignorePriority) const
{
    uint32_t best = 0;
    int bestPriority = ignorePriority ? INT32_MAX : runningPriority(true);
    for (uint64_t left = pendingMask; left != 0; left &= left - 1) {
        const auto e = static_cast<uint32_t>(__builtin_ctzll(left));
        if (enabled(e) && priority(e) < bestPriority) {
            best = e;
            bestPriority = priority(e);
        }
    }
    return best;
}

void Machine::Impl::noteWait(uint32_t exception)
{
    if (!inCall) {
        return;
    }
    const uint64_t wait = cycles - std::max(pendSince[exception], callStartCycles);
    if (wait >= callWait) {
        callWait = wait;
        callWaitException = exception;
    }
}

void Machine::Impl::noteWaitsAtEnd()
{
    for (uint64_t left = pendingMask; left != 0; left &= left - 1) {
        const auto e = static_cast<uint32_t>(__builtin_ctzll(left));
        if (enabled(e)) {
            noteWait(e);
        }
    }
}

void Machine::Impl::raiseDue()
{
    nextRaise = UINT64_MAX;
    for (Raise &r : raises) {
        if (r.next <= cycles) {
            /* Raised, enabled, while still pending from its last raise:
             * that event is lost, as on the chip, where the pending bit is
             * one bit. */
            if ((pendingMask & ExceptionBit(r.exception)) != 0 && enabled(r.exception)) {
                ++lostRaises[r.exception];
            }
            setPending(r.exception);
            r.next = r.period == 0 ? UINT64_MAX : r.next + r.period;
        }
        nextRaise = std::min(nextRaise, r.next);
    }
}

void Machine::Impl::tick()
{
    ++cycles;
    if (ctl.busy()) {
        ++busyCycles;
        ctl.setTimeNs(nsAt(cycles));
        if (!ctl.busy()) {
            stopped(ctl.peekFstat());
        }
    }
    if (cycles >= nextRaise) {
        raiseDue();
    }
    if ((systCsr & kCsrEnable) == 0) {
        return;
    }
    if ((systCsr & kCsrClkSource) == 0 && ++refClock % kRefClockDivider != 0) {
        return;
    }
    if (systCvr == 0) {
        systCvr = systRvr;
        return;
    }
    if (--systCvr == 0) {
        systCsr |= kCsrCountFlag;
        if (systCsr & kCsrTickInt) {
            setPending(kSysTickVector);
        }
    }
}

bool Machine::Impl::canWake() const
{
    if ((systCsr & (kCsrEnable | kCsrTickInt)) == (kCsrEnable | kCsrTickInt) && systRvr != 0) {
        return true;
    }
    /* A raised IRQ that the NVIC keeps disabled never wakes the core. */
    return std::any_of(raises.begin(), raises.end(), [&](const Raise &r) {
        return r.next != UINT64_MAX && (enabled(r.exception) || (scr & kScrSevOnPend) != 0);
    });
}

bool Machine::Impl::sleepAt(uint32_t address)
{
    const uint8_t *code = address < kFlashSize ? ctl.flash() + address
                          : address >= kRamBase && address + 2u <= kRamBase + kRamSize
                              ? ram.data() + (address - kRamBase)
                              : nullptr;
    if (code == nullptr) {
        return false;
    }
    const auto insn = static_cast<uint16_t>(code[0] | code[1] << 8);
    if (insn == kSev) {
        event = true;
        return false;
    }
    if (insn != kWfi && insn != kWfe) {
        return false;
    }
    if (insn == kWfe && event) {
        event = false;
    } else {
        /* Asleep until an exception pends that would preempt with PRIMASK
         * clear (WFE also on an event); the core then goes on after the
         * instruction and takes it there unless PRIMASK holds it off. */
        const int running = runningPriority(false);
        const auto wakes = [&] {
            for (uint64_t left = pendingMask; left != 0; left &= left - 1) {
                const auto e = static_cast<uint32_t>(__builtin_ctzll(left));
                if (enabled(e) && priority(e) < running) {
                    return true;
                }
            }
            return insn == kWfe && event;
        };
        while (!wakes()) {
            if (!canWake()) {
                if (mode == Mode::run && !inCall && active.empty()) {
                    idle = true;
                    idlePc = address;
                    uc_emu_stop(uc);
                    /* The engine must not execute the WFI itself: the run
                     * ends at the trap, and run() puts the PC back. */
                    setReg(UC_ARM_REG_PC, kReturnTrap | 1u);
                } else {
                    fail(Failure::Kind::noIdleLoop,
                         std::string(insn == kWfi ? "WFI" : "WFE") + " with nothing left that could wake the core",
                         address);
                }
                return true;
            }
            tick();
            if (failure || powerCut) {
                return true;
            }
        }
        event = false;
    }
    setReg(UC_ARM_REG_PC, (address + 2u) | 1u);
    return true;
}

bool Machine::Impl::exceptionAt(uint32_t address)
{
    if (address >= kExcReturnMin) {
        return exceptionReturn(address);
    }
    if (pendingMask == 0) {
        return false;
    }
    const uint32_t e = nextException(false);
    if (e == 0) {
        return false;
    }
    return enterException(e, address);
}

bool Machine::Impl::enterException(uint32_t e, uint32_t address)
{
    pc = address;
    const std::string name = ExceptionName(e);
    /* The vector fetch comes first, and it is a flash read when the table is
     * in flash. */
    const uint32_t vectorAddress = vtor + 4u * e;
    if (vectorAddress < kFlashSize && ctl.busy()) {
        fail(Failure::Kind::flashBusyRead,
             name + " vector at " + Hex32(vectorAddress) +
                 " fetched from flash while a flash command runs (launched at pc " + Hex32(pending.launchPc) +
                 ": flash cannot be read until CCIF is set)",
             vectorAddress);
        return true;
    }
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t xpsr = reg(UC_ARM_REG_XPSR) | kXpsrThumb;
    /* ARMv6-M always aligns the frame to 8 bytes. */
    if (sp & 4u) {
        sp -= 4u;
        xpsr |= kXpsrRealigned;
    }
    sp -= kFrameBytes;
    if (sp < kRamBase || uint64_t{sp} + kFrameBytes > uint64_t{kRamBase} + kRamSize || (sp & 3u) != 0) {
        fail(Failure::Kind::unmapped, name + " exception stacking outside RAM", sp);
        return true;
    }
    uint32_t vector = 0;
    try {
        vector = m.read32(vectorAddress);
    } catch (const std::exception &) {
        fail(Failure::Kind::unmapped, name + " vector read outside flash and RAM", vectorAddress);
        return true;
    }
    if ((vector & 1u) == 0) {
        fail(Failure::Kind::cpuException, name + " vector " + Hex32(vector) + " without the Thumb bit", vectorAddress);
        return true;
    }
    xpsr = (xpsr & ~0x3Fu) | (active.empty() ? 0u : active.back());
    for (size_t k = 0; k < 8; ++k) {
        const uint32_t v = k == 6 ? address : k == 7 ? xpsr : reg(kFrameRegs[k]);
        const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 24)};
        m.write(sp + static_cast<uint32_t>(4 * k), bytes);
    }
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_LR, active.empty() ? kExcReturnThreadMsp : kExcReturnHandler);
    noteWait(e);
    pendingMask &= ~ExceptionBit(e);
    active.push_back(e);
    event = true;
    ++exceptionsTaken;
    ++taken[e];
    setReg(UC_ARM_REG_PC, vector | 1u);
    return true;
}

bool Machine::Impl::exceptionReturn(uint32_t address)
{
    pc = address;
    const uint32_t excReturn = address | 1u;
    if (active.empty()) {
        fail(Failure::Kind::cpuException, "branch to EXC_RETURN " + Hex32(excReturn) + " outside a handler", address);
        return true;
    }
    const uint32_t expected = active.size() > 1 ? kExcReturnHandler : kExcReturnThreadMsp;
    if (excReturn != expected) {
        fail(Failure::Kind::cpuException,
             "EXC_RETURN " + Hex32(excReturn) + " from the " + ExceptionName(active.back()) + " handler (expected " +
                 Hex32(expected) + "; the process stack is not modelled)",
             address);
        return true;
    }
    const uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp < kRamBase || uint64_t{sp} + kFrameBytes > uint64_t{kRamBase} + kRamSize || (sp & 3u) != 0) {
        fail(Failure::Kind::unmapped, "exception frame outside RAM at the return", sp);
        return true;
    }
    uint32_t frame[8];
    for (size_t k = 0; k < 8; ++k) {
        frame[k] = m.read32(sp + static_cast<uint32_t>(4 * k));
    }
    for (size_t k = 0; k < 6; ++k) {
        setReg(kFrameRegs[k], frame[k]);
    }
    const uint32_t xpsr = frame[7];
    setReg(UC_ARM_REG_APSR, xpsr & 0xF0000000u);
    setReg(UC_ARM_REG_SP, sp + kFrameBytes + ((xpsr & kXpsrRealigned) != 0 ? 4u : 0u));
    active.pop_back();
    /* Redirects the engine: the instruction here is never executed. */
    setReg(UC_ARM_REG_PC, frame[6] | 1u);
    return true;
}

} // namespace nvvars::emu
