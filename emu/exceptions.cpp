// SPDX-License-Identifier: MIT
/*
 * exceptions — the core's SysTick timer and the exception it raises, done
 * by the machine rather than by the engine: the engine runs the handler as
 * ordinary code, and the machine does what the core's exception logic does
 * around it (stacking, the vector fetch, EXC_RETURN, unstacking).
 *
 * The timer counts one per executed instruction with the core clock
 * selected (CLKSOURCE = 1), one per 16 with the external reference (the
 * KL25's core clock / 16). Only thread mode on the main stack is taken and
 * returned to; the SysTick handler is the only handler, so nothing nests.
 */
#include "machine_impl.h"

namespace nvvars_emu {

namespace {

constexpr uint32_t kCsrEnable = 1u << 0;
constexpr uint32_t kCsrTickInt = 1u << 1;
constexpr uint32_t kCsrClkSource = 1u << 2;
constexpr uint32_t kCsrCountFlag = 1u << 16;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uint32_t kIcsrPendStClr = 1u << 25;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrRealigned = 1u << 9; /* the frame was moved down by 4 to align it */
constexpr uint32_t kFrameBytes = 32u;
constexpr uint32_t kRefClockDivider = 16u;

/* The frame in stacking order, lowest address first. */
constexpr int kFrameRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                              UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

} // namespace

void Machine::Impl::resetCore()
{
    systCsr = 0;
    systRvr = 0;
    systCvr = 0;
    vtor = 0;
    shpr3 = 0;
    sysTickPending = false;
    inHandler = false;
    exceptionsTaken = 0;
    refClock = 0;
}

bool Machine::Impl::coreRegisterRead(uint32_t address, uint32_t &value)
{
    switch (address) {
    case kSystCsr:
        value = systCsr;
        systCsr &= ~kCsrCountFlag; /* cleared by the read */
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
    case kScbIcsr:
        value = (sysTickPending ? kIcsrPendStSet : 0u) | (inHandler ? kSysTickVector : 0u);
        return true;
    case kScbVtor:
        value = vtor;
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
    case kScbIcsr:
        if (value & kIcsrPendStClr) {
            sysTickPending = false;
        } else if (value & kIcsrPendStSet) {
            sysTickPending = true;
        }
        if (value & ~(kIcsrPendStSet | kIcsrPendStClr)) {
            note(address, "ICSR bits other than PENDSTSET/PENDSTCLR written: ignored");
        }
        return true;
    case kScbVtor:
        vtor = value & ~0x7Fu;
        return true;
    case kScbShpr3:
        shpr3 = value & 0xC0C00000u; /* PRI_15 and PRI_14, two bits each */
        return true;
    default:
        return false;
    }
}

void Machine::Impl::tick()
{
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
            sysTickPending = true;
        }
    }
}

bool Machine::Impl::exceptionAt(uint32_t address)
{
    if (address >= kExcReturnMin) {
        pc = address;
        const uint32_t excReturn = address | 1u;
        if (!inHandler) {
            fail(Failure::Kind::CpuException, "branch to EXC_RETURN " + hex32(excReturn) + " outside a handler",
                 address);
            return true;
        }
        if (excReturn != kExcReturnThreadMsp) {
            fail(Failure::Kind::CpuException,
                 "EXC_RETURN " + hex32(excReturn) + " (only the return to thread mode on the main stack is modelled)",
                 address);
            return true;
        }
        const uint32_t sp = reg(UC_ARM_REG_SP);
        if (sp < kRamBase || uint64_t{sp} + kFrameBytes > uint64_t{kRamBase} + kRamSize || (sp & 3u) != 0) {
            fail(Failure::Kind::Unmapped, "exception frame outside RAM at the return", sp);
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
        inHandler = false;
        /* Redirects the engine: the instruction here is never executed. */
        setReg(UC_ARM_REG_PC, frame[6] | 1u);
        return true;
    }
    if (!sysTickPending || inHandler || (reg(UC_ARM_REG_PRIMASK) & 1u) != 0) {
        return false;
    }
    pc = address;
    /* The vector fetch comes first, and it is a flash read when the table is
     * in flash. */
    const uint32_t vectorAddress = vtor + 4u * kSysTickVector;
    if (vectorAddress < kFlashSize && ctl.busy()) {
        fail(Failure::Kind::FlashBusyRead,
             "SysTick vector at " + hex32(vectorAddress) +
                 " fetched from flash while a flash command runs (launched at pc " + hex32(pending.launchPc) +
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
        fail(Failure::Kind::Unmapped, "exception stacking outside RAM", sp);
        return true;
    }
    uint32_t vector = 0;
    try {
        vector = m.read32(vectorAddress);
    } catch (const std::exception &) {
        fail(Failure::Kind::Unmapped, "SysTick vector read outside flash and RAM", vectorAddress);
        return true;
    }
    if ((vector & 1u) == 0) {
        fail(Failure::Kind::CpuException, "SysTick vector " + hex32(vector) + " without the Thumb bit", vectorAddress);
        return true;
    }
    for (size_t k = 0; k < 8; ++k) {
        const uint32_t v = k == 6 ? address : k == 7 ? xpsr : reg(kFrameRegs[k]);
        const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 24)};
        m.write(sp + static_cast<uint32_t>(4 * k), bytes);
    }
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_LR, kExcReturnThreadMsp);
    sysTickPending = false;
    inHandler = true;
    ++exceptionsTaken;
    setReg(UC_ARM_REG_PC, vector | 1u);
    return true;
}

} // namespace nvvars_emu
