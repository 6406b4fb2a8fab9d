// SPDX-License-Identifier: MIT
#include "machine_impl.h"

namespace nvvars::emu {

namespace {

/* Width in bytes of an entry point's result (8 = r0:r1). */
unsigned ResultWidth(std::string_view name)
{
    if (name == "ReadWord")
        return 2;
    if (name == "ReadDoubleLong")
        return 8;
    if (name == "Mount" || name == "Unmount" || name == "Defragment" || name == "ReadDoubleWord" ||
        name == "GetFreeSpace" || name == "GetReclaimableSpace") {
        return 4;
    }
    // Names not matched above get one byte, the width of a status. A new entry point with a wider
    // result needs its own case, or the mask in finishTracedCall cuts its value to the low byte.
    return 1;
}

/* Bytes a TryRead function writes through its pointer. */
unsigned TryReadWidth(std::string_view name)
{
    if (name == "TryReadByte")
        return 1;
    if (name == "TryReadWord")
        return 2;
    if (name == "TryReadDoubleWord")
        return 4;
    if (name == "TryReadDoubleLong")
        return 8;
    // Zero marks a name that is no TryRead function; both finish methods then skip the read
    // through r1.
    return 0;
}

} // namespace

// The spellings must match the strings that ResultWidth and TryReadWidth compare against, since a
// mismatch falls silently to their defaults.
const std::vector<std::string> &StoreEntryPoints()
{
    static const std::vector<std::string> names = {"Mount",
                                                   "Unmount",
                                                   "WriteByte",
                                                   "WriteWord",
                                                   "WriteDoubleWord",
                                                   "WriteDoubleLong",
                                                   "WriteString",
                                                   "ReadByte",
                                                   "ReadWord",
                                                   "ReadDoubleWord",
                                                   "ReadDoubleLong",
                                                   "ReadString",
                                                   "Defragment",
                                                   "TryReadByte",
                                                   "TryReadWord",
                                                   "TryReadDoubleWord",
                                                   "TryReadDoubleLong",
                                                   "GetFreeSpace",
                                                   "GetReclaimableSpace"};
    return names;
}

std::string_view StatusName(uint32_t status)
{
    switch (status) {
    case 0:
        return "LIBRARY_OK";
    case 1:
        return "FLASH_ERROR_ALIGNMENT";
    case 2:
        return "FLASH_ERROR_ADDRESS";
    case 3:
        return "FLASH_ERROR_ACCESS";
    case 4:
        return "FLASH_ERROR_PROTECTION";
    case 5:
        return "FLASH_ERROR_CMDFAILED";
    case 6:
        return "RAM_FLASH_ADDRESS_NOT_DEFINED";
    case 11:
        return "LIBRARY_FULL_MEMORY";
    case 12:
        return "LIBRARY_DEFRAGMENT_ERROR";
    case 13:
        return "LIBRARY_ID_OUT_OF_RANGE";
    case 14:
        return "LIBRARY_ID_DO_NOT_EXISTS";
    case 15:
        return "LIBRARY_MEMORY_READ_ERROR";
    case 16:
        return "LIBRARY_DATA_LENGTH_NOT_ALOVED";
    case 17:
        return "LIBRARY_MOUNT_ERROR";
    case 18:
        return "LIBRARY_BUSY";
    // Codes without a case, 7 to 10 among them, give an empty name.
    default:
        return "";
    }
}

/* ---- the tracing of one call, inside the machine ---- */

void Machine::Impl::beginEffects()
{
    // Totals are saved here rather than reset, and endEffects subtracts them. The two callWait
    // fields describe a single call, so they start again from zero.
    startCount = count;
    startCommand = commands.size();
    startClears = cacheClears();
    startRegionBytes = regionBytes;
    startEntries = entryCounts;
    lowestSp = reg(UC_ARM_REG_SP);
    callStartCycles = cycles;
    startBusyCycles = busyCycles;
    startExceptions = exceptionsTaken;
    callWait = 0;
    callWaitException = 0;
}

// The caller passes endCount because the step at the return address is already in count. If the
// entry step makes count 101, startCount becomes 100; a return seen at 151 passes 150, which gives
// 50 instructions.
CallEffects Machine::Impl::endEffects(uint64_t endCount) const
{
    CallEffects e;
    e.instructions = endCount - startCount;
    e.cycles = cycles - callStartCycles;
    e.flashCycles = busyCycles - startBusyCycles;
    e.exceptionsTaken = exceptionsTaken - startExceptions;
    e.longestWait = callWait;
    e.longestWaitException = callWaitException == 0 ? "" : ExceptionName(callWaitException);
    // startCommand is a position in commands, so the list must not be shortened between
    // beginEffects and this copy.
    e.commands.assign(commands.begin() + static_cast<std::ptrdiff_t>(startCommand), commands.end());
    e.cacheClears = cacheClears() - startClears;
    e.regionBytesRead = regionBytes - startRegionBytes;
    e.lowestSp = lowestSp;
    for (const auto &[name, n] : entryCounts) {
        // A function first entered during the call has no saved count and starts from 0. One that
        // went from 5 to 7 reports 2, and one not entered since still appears, with 0.
        auto it = startEntries.find(name);
        e.entries[name] = n - (it == startEntries.end() ? 0 : it->second);
    }
    return e;
}

// Must run before the first instruction of the function changes r0 to r3, LR or SP, as the
// arguments and the return point are taken from them.
void Machine::Impl::beginTracedCall(const std::string &name)
{
    inCall = true;
    current = StoreCall{};
    current.name = name;
    current.args = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3)};
    current.handler = active.empty() ? "" : ExceptionName(active.back());
    // Bit 0 of LR is the Thumb flag, not part of the address: 0x1235 returns to 0x1234.
    returnPc = reg(UC_ARM_REG_LR) & ~1u;
    returnSp = reg(UC_ARM_REG_SP);
    nestedCalls.clear();
    beginEffects();
    /* The step that entered the call counts inside it. */
    --startCount;
    // The bytes are copied at entry, so later changes to the buffer don't show. Only the low byte
    // of r2 counts as the length: 0x106 reads 6 bytes.
    if (name == "WriteString") {
        current.data = safeRead(current.args[1], current.args[2] & 0xFFu);
    }
}

void Machine::Impl::finishTracedCall()
{
    // Has to come before endEffects, which copies callWait and callWaitException into the record.
    noteWaitsAtEnd();
    inCall = false;
    StoreCall &c = current;
    const uint32_t r0 = reg(UC_ARM_REG_R0);
    const uint32_t r1 = reg(UC_ARM_REG_R1);
    switch (ResultWidth(c.name)) {
    case 1:
        c.result = r0 & 0xFFu;
        break;
    case 2:
        c.result = r0 & 0xFFFFu;
        break;
    case 4:
        c.result = r0;
        break;
    default:
        // r1 is widened before the shift, as shifting a 32-bit value by 32 is undefined. With r1 =
        // 1 and r0 = 2 the result is 0x100000002.
        c.result = uint64_t{r1} << 32 | r0;
        break;
    }
    /* The step at the return address belongs to the caller. */
    c.effects = endEffects(count - 1);
    // The empty-name test lets the first wait in even if its length is 0; the inner test keeps out
    // calls in which no exception waited.
    if (c.effects.longestWait > longestWait || longestWaitException.empty()) {
        if (!c.effects.longestWaitException.empty()) {
            longestWait = c.effects.longestWait;
            longestWaitException = c.effects.longestWaitException;
        }
    }
    c.indexAfter = m.index();
    c.writeAddressAfter = m.writeAddress();
    // The ReadString buffer is kept whatever the status, while a TryRead value is read only after
    // status 0.
    if (c.name == "ReadString") {
        c.data = safeRead(c.args[1], c.args[2] & 0xFFu);
    } else if (const unsigned w = TryReadWidth(c.name); w != 0 && c.result == 0) {
        c.data = safeRead(c.args[1], w);
    }
    const uint32_t id = c.args[0] & 0xFFFFu;
    // Uses indexAfter as filled above, so that copy must come first. An id beyond the index leaves
    // recordAddress empty.
    if (c.name.starts_with("Write") && c.result == 0 && id < c.indexAfter.size()) {
        c.recordAddress = c.indexAfter[id];
    }
    calls.push_back(std::move(c));
    mainVisits.clear();
}

// Needs an active handler, since active.back() has no meaning on an empty list. It keeps its own
// start marks instead of calling beginEffects, which would overwrite those of the outer call.
void Machine::Impl::beginNestedCall(const std::string &name)
{
    NestedCall n{StoreCall{}, reg(UC_ARM_REG_LR) & ~1u, reg(UC_ARM_REG_SP), count - 1, commands.size()};
    n.call.name = name;
    n.call.args = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3)};
    n.call.handler = ExceptionName(active.back());
    if (name == "WriteString") {
        n.call.data = safeRead(n.call.args[1], n.call.args[2] & 0xFFu);
    }
    nestedCalls.push_back(std::move(n));
}

void Machine::Impl::finishNestedCall()
{
    // The last call begun is the first to return, because a handler that interrupts another
    // finishes before it.
    NestedCall n = std::move(nestedCalls.back());
    nestedCalls.pop_back();
    StoreCall &c = n.call;
    const uint32_t r0 = reg(UC_ARM_REG_R0);
    const unsigned width = ResultWidth(c.name);
    c.result = width == 1   ? r0 & 0xFFu
               : width == 2 ? r0 & 0xFFFFu
               : width == 4 ? r0
                            : uint64_t{reg(UC_ARM_REG_R1)} << 32 | r0;
    if (const unsigned w = TryReadWidth(c.name); w != 0 && c.result == 0) {
        c.data = safeRead(c.args[1], w);
    }
    c.effects.instructions = count - 1 - n.startCount;
    // These commands also appear in the outer call's effects, whose range covers the whole nested
    // call.
    c.effects.commands.assign(commands.begin() + static_cast<std::ptrdiff_t>(n.startCommand), commands.end());
    current.nested.push_back(std::move(c));
}

std::vector<uint8_t> Machine::Impl::safeRead(uint32_t address, uint32_t size) const
{
    // A bad pointer from the firmware yields no bytes instead of ending the trace, so empty data
    // can mean a failed read as well as a length of 0.
    try {
        return m.read(address, size);
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace nvvars::emu
