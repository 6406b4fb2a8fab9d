// SPDX-License-Identifier: MIT
#include "nvvars.h"

#include "config.h"
#include "flash_access.h"
#include "nvvars_internal.h"
#include "nvvars_record.h"

#include "nvvars_half.h"
#if PLATFORM == KL25
#include "nvvars_recovery.h"
/* Instantiated once, in nvvars_recovery.cpp. */
extern template NvvarsRecoveryVerdict NvvarsDecideTwoUsedHalves(const NvvarsFlashHalf, const NvvarsFlashHalf,
                                                                uint32_t (&)[FLASH_MAXIMUM_VARIABLES]);
#elif defined(NVVARS_HOST_SEAM)
#include "ram_backend.h" /* the seam tests whether an array is lent */
#endif

#include <stdint.h>

/* The hot flash reads: under link-time optimisation the access layer and the
 * driver's read path are inlined here, so that a header read is the range
 * check and one word load. */
#define NVVARS_FLASH_PATH __attribute__((flatten))

/* Public entry points stay real, out-of-line functions even under link-time
 * optimisation, so that callers (and anyone tracing calls by symbol) see them. */
#if defined(__clang__)
#define NVVARS_ENTRY extern "C" __attribute__((noinline))
#else
#define NVVARS_ENTRY extern "C" __attribute__((noipa, externally_visible))
#endif

extern "C" {
NVVARS_EXTERNAL uint32_t variablesList[FLASH_MAXIMUM_VARIABLES];
NVVARS_EXTERNAL uint8_t wasMount = 0;
NVVARS_EXTERNAL uint32_t gFlashWriteAddress = 0xFFFFFFFFu;
/* 1 while a store call that touches flash or the index runs: a call that
 * starts meanwhile (from a handler, or another task) is refused. Kept under
 * link-time optimisation: the release names it from assembly. */
NVVARS_EXTERNAL __attribute__((used)) uint8_t gStoreBusy = 0;
}

namespace {

/* ---- The re-entry guard ------------------------------------------------- */

/*
 * Claims the store for the call that asks, or tells it that another call
 * holds it. The core has no exclusive-access instructions, so the test and
 * the set of the flag run with PRIMASK set, which keeps a task switch out of
 * the two; PRIMASK then goes back to what it was, so a caller that masked
 * interrupts stays masked. A handler's call is never preempted in between by
 * the code it interrupted, and an NMI's call runs to its end before that code
 * goes on, so neither needs more. Forced inline: a call and its return would
 * cost more than the test itself.
 */
inline __attribute__((always_inline)) bool ClaimStore()
{
#if defined(__arm__)
    uint32_t primask;
    __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask) : : "memory");
    const uint8_t held = gStoreBusy;
    gStoreBusy = 1u;
    __asm__ volatile("msr primask, %0" : : "r"(primask) : "memory");
#else
    const uint8_t held = gStoreBusy;
    gStoreBusy = 1u;
#endif
    return held == 0u;
}

/* Gives the store back; the memory clobber keeps every access of the call
 * before it. The flag's address is taken afresh: kept from the claim across
 * the whole call, it would take a register or a stack slot all along. */
inline __attribute__((always_inline)) void ReleaseStore()
{
#if defined(__arm__)
    uint8_t *flag;
    __asm__ volatile("ldr %0, =gStoreBusy" : "=l"(flag) : : "memory");
#else
    uint8_t *flag = &gStoreBusy;
    __asm__ volatile("" : : : "memory");
#endif
    *flag = 0u;
}

/* What every writer and reader tests before it touches flash or the index,
 * in this order: mounted, id in range, the store not held by another call.
 * LIBRARY_OK: the caller now holds the store. */
inline __attribute__((always_inline)) uint8_t ClaimForId(uint16_t id)
{
    if (wasMount == 0u) {
        return LIBRARY_MOUNT_ERROR;
    }
    if (id > FLASH_MAXIMUM_VARIABLES - 1u) {
        return LIBRARY_ID_OUT_OF_RANGE;
    }
    return ClaimStore() ? LIBRARY_OK : LIBRARY_BUSY;
}

/* The kind of a guarded call (GuardedCall): kWriteCall writes its buffer,
 * any other kind reads into it a record of that many bytes, 0 for a string
 * read. No record size is kWriteCall: every one is a multiple of 4. */
constexpr uint8_t kWriteCall = 1u;
static_assert(kWriteCall % 4u != 0u, "a write is never taken for a read");

/* ---- Records and the log walk -------------------------------------------- */

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
/*
 * The write address of a sealed log: Mount found the newest record of the
 * active half, or the free run behind it, failing its check at the user
 * margin, so the last command before the reset was cut there. No half's
 * start plus the half size reaches past it, so the free-space search finds
 * no room, with no test of its own on the writers' path, until Defragment
 * sets a write address in a half that verified erased.
 */
[[maybe_unused]] constexpr uint32_t kSealedLog = 0xFFFFFFFEu; /* used by the on-chip profile only */
constexpr uint32_t kHalfSize = FLASH_REGION_SIZE / 2u;
/* The starts of the two halves, the one definition every function uses. */
constexpr uint32_t firstMemoryAddress = FLASH_START_ADDRESS;
constexpr uint32_t halfMemoryAddress = FLASH_START_ADDRESS + kHalfSize;
constexpr uint32_t kHalfSectors = FLASH_COUNT_SECTOR / 2u;
constexpr uint32_t kErasedWord = 0xFFFFFFFFu;

static_assert(sizeof(STORAGE_RECORD) == 4, "a header is read as one 4-byte unit");
static_assert(STORAGE_RECORD_MAXIMUM_SIZE % 4 == 0 && STORAGE_RECORD_MAXIMUM_SIZE > STORAGE_RECORD_HEAD);
static_assert(FLASH_START_ADDRESS == FLASH_START_SECTOR * FLASH_SECTOR_SIZE && kHalfSize % FLASH_SECTOR_SIZE == 0,
              "each half starts on a sector boundary");

/* A whole record as handed to the flash layer, which reads and writes it in
 * longwords: a 4-byte aligned byte array provides their storage. */
struct RecordBuffer {
    alignas(4) uint8_t bytes[STORAGE_RECORD_MAXIMUM_SIZE];
    uint32_t *words() { return reinterpret_cast<uint32_t *>(bytes); }
};

/* The value of a numeric writer or reader, held in the frame as a whole
 * longword (two for a 64-bit value): the core stores and loads a longword of
 * the frame in one instruction, a byte or halfword only through an address
 * computed first. Little-endian, the value is the slot's first bytes. */
template <typename T> using ValueSlot = decltype(T{} + uint32_t{});
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a value is the first bytes of its slot");

/* The header longword at address; a refused read gives the erased pattern,
 * which ends any walk. */
NVVARS_FLASH_PATH uint32_t ReadHeaderWord(uint32_t address)
{
    uint32_t word = kErasedWord;
    (void)FlashRead(address, &word, 4u);
    return word;
}

/* States to the compiler a fact that holds by construction, so that it drops
 * the tests the fact decides (the inlined flash path's alignment and range
 * tests). Where it would not hold, the host builds' undefined-behaviour
 * sanitizer traps. */
inline __attribute__((always_inline)) void Assume(bool holds)
{
    if (!holds) {
        __builtin_unreachable();
    }
}

/*
 * What holds of every header address a log walk reads at, stated to the
 * compiler so that it drops the read's range test from the walk's loop,
 * where that test cannot fail: the address is aligned and a whole longword
 * of the region starts there. A walk starts at a half's start or at a record
 * of its log, and each step adds a sound size (a multiple of 4 that ends the
 * record at or before the walk's end, which is at most the end of the
 * region), so the next address read, short of that end, keeps both.
 */
inline __attribute__((always_inline)) void AssumeWalkAddress(uint32_t address)
{
    Assume((address & 3u) == 0u && address - FLASH_START_ADDRESS <= FLASH_REGION_SIZE - 4u);
}

/* The flash size of a record of recordSize bytes (value length + 3), in
 * 8-bit arithmetic as the record's size byte holds it: 253 to 255 give 0. */
uint8_t RoundUpRecordSize(uint8_t recordSize) { return static_cast<uint8_t>((recordSize + 3u) & ~3u); }

/*
 * A header the store itself can have written: its size is a whole number of
 * 4-byte units, at most one record buffer long, and the record ends inside
 * its half. Anything else only stands in damaged flash; every walk treats it
 * as the end of the log, so no walk loops, reads unaligned or leaves its half,
 * and no buffer receives more than STORAGE_RECORD_MAXIMUM_SIZE bytes.
 */
bool IsSoundSize(uint8_t size, uint32_t offsetInHalf) { return NvvarsIsSoundSize(size, offsetInHalf, kHalfSize); }

/*
 * The half scan shared by the index build and the lookups: visits every sound
 * record of an id below FLASH_MAXIMUM_VARIABLES in log order, steps over
 * sound records of other ids, and stops at the first erased or unsound header
 * or at endAddress: the end of the half, or a record of the log, before which
 * the scan then stops (no record that reaches past it is sound). Returns the length of the log in bytes, and in
 * *lastRecord (when given) the address of its last record, of any id, or
 * kNoAddress.
 *
 * This loop is Mount's cost per record, and on the Cortex-M0+ it fills the
 * eight low registers: one more value live across it costs several
 * instructions per record. So it walks by address, and takes the sound-size
 * test in addresses (the header's address in a half that ends at
 * endAddress), which leaves the offset in the half unneeded; and the test
 * for an erased id comes after the one for an id of the index, off the
 * common path. Flattened wherever it is used, so that this form of the test
 * is never an out-of-line call that the store's other tests would share; and
 * AssumeWalkAddress leaves only the word load of each header read.
 */
template <typename Visit>
NVVARS_FLASH_PATH uint32_t ScanHalf(uint32_t startAddress, uint32_t endAddress, Visit &&visit,
                                    uint32_t *lastRecord = nullptr)
{
    uint32_t address = startAddress;
    uint32_t last = kNoAddress;
    while (address != endAddress) {
        AssumeWalkAddress(address);
        const uint32_t header = ReadHeaderWord(address);
        if (NvvarsClassifyHeader(header, address, endAddress) != NVVARS_HEADER_RECORD) {
            break;
        }
        const uint16_t id = NvvarsHeaderId(header);
        const uint8_t size = NvvarsHeaderSize(header);
        if (id < FLASH_MAXIMUM_VARIABLES) {
            visit(address, id, size);
        }
        last = address;
        address += size;
    }
    if (lastRecord != nullptr) {
        *lastRecord = last;
    }
    return address - startAddress;
}

/* Whether a header's id reads other than erased (NvvarsHeaderId(header) !=
 * NO_VALID_ID): its 16 bits, inverted and shifted to the top of the word,
 * are not all zero, a test that needs no 0xFFFF from the literal pool. */
constexpr bool HoldsAnId(uint32_t header) { return (~header << 16) != 0u; }
static_assert(!HoldsAnId(NvvarsHeaderWord(NO_VALID_ID, 0xFFu, 0xFFu)) &&
              HoldsAnId(NvvarsHeaderWord(0xFFFEu, 0xFFu, 0xFFu)) && HoldsAnId(NvvarsHeaderWord(0u, 0u, 0u)));

/* Which halves are used, decided by the id of each half's first header
 * alone: bit 0 the first half, bit 1 the second. */
constexpr uint32_t kFirstUsed = 1u;
constexpr uint32_t kSecondUsed = 2u;
constexpr uint32_t kBothUsed = kFirstUsed | kSecondUsed;

NVVARS_FLASH_PATH uint32_t UsedHalves()
{
    return (HoldsAnId(ReadHeaderWord(firstMemoryAddress)) ? kFirstUsed : 0u) |
           (HoldsAnId(ReadHeaderWord(halfMemoryAddress)) ? kSecondUsed : 0u);
}

/* The half that holds the log, by what UsedHalves answered: the first half
 * unless only the second one is used. Writes go there, and Mount indexes it. */
constexpr uint32_t LogHalf(uint32_t used) { return used == kSecondUsed ? halfMemoryAddress : firstMemoryAddress; }

/* The half that the index build and the lookups scan: the used one when
 * exactly one half is used, otherwise none. */
uint32_t ScannedHalf()
{
    switch (UsedHalves()) {
    case kFirstUsed:
        return firstMemoryAddress;
    case kSecondUsed:
        return halfMemoryAddress;
    default:
        return kNoAddress;
    }
}

/* The last byte of the half that holds address. */
uint32_t LastByteOfHalf(uint32_t address)
{
    return address < halfMemoryAddress ? halfMemoryAddress - 1u : FLASH_END_ADDRESS;
}

} // namespace

/* ReadHeaderWord as one out-of-line copy, for the reads off the hot paths of
 * Mount and the readers: the free-space search's walk, the compaction's copy
 * (header and value longwords alike) and the half reader of the recovery. */
__attribute__((noinline)) uint32_t NvvarsReadLongword(uint32_t address) { return ReadHeaderWord(address); }

namespace {

/* Whether sizeBytes (a multiple of 4) of flash from address read erased.
 * Through NvvarsReadLongword, a refused read gives the erased pattern; the one caller
 * asks only for aligned longwords inside the half it walked, which the
 * access layer never refuses. */
bool ReadsErased(uint32_t address, uint32_t sizeBytes)
{
    for (const uint32_t end = address + sizeBytes; address != end; address += 4u) {
        if (NvvarsReadLongword(address) != kErasedWord) {
            return false;
        }
    }
    return true;
}

/*
 * The free-space search: picks the half to write (first half unless only the
 * second is used), starts at the cached address when there is one, and walks
 * the log to the header that ends it. Returns that address when its whole
 * longword reads erased and a record of recordSize bytes (0: none, only the
 * header longword) fits there, else kNoAddress: no room, damage, a header
 * whose id alone reads erased over leftovers, or a log that Mount sealed
 * (kSealedLog). Besides the fit test, the longwords the record will occupy
 * and the one right after it (the next header, inside the half) must read
 * erased: a write cut short leaves later longwords programmed behind an
 * erased header, and a record placed there would turn them into a header of
 * the log. Such leftovers make the half full until Defragment reclaims it.
 *
 * A cached address is the log end of the half it was found or advanced in,
 * so it names that half without a look at the headers: the byte before it
 * lies in the half, since a write address never equals the second half's
 * start (a log there is not empty; halfMemoryAddress is a full first half)
 * and the first half's start belongs to the first half either way. kSealedLog
 * lies at or past the end of every half, as a full half's address lies at its
 * end: the walk, which runs while the address lies below the end, finds no
 * room there. A write in the second half finds no room while the first half
 * reads used: both halves then hold records, which only a compaction that
 * failed to undo its copy leaves behind (without a cached address the second
 * half is picked only when the first reads unused, and the test passes).
 * Kept out of line (noinline), as ProgramRecord, in the flattened
 * GuardedCall.
 */
__attribute__((noinline)) uint32_t FindLogEnd(uint32_t recordSize)
{
    uint32_t a = gFlashWriteAddress;
    /* A byte of the half to write: the one before a cached address. */
    uint32_t inHalf = a - 1u;
    if (a == kNoAddress) {
        a = LogHalf(UsedHalves());
        inHalf = a;
    }
    uint32_t endAddress = halfMemoryAddress;
    if (inHalf >= halfMemoryAddress) {
        if (HoldsAnId(ReadHeaderWord(firstMemoryAddress))) {
            return kNoAddress;
        }
        endAddress = halfMemoryAddress + kHalfSize;
    }

    while (a < endAddress) {
        const uint32_t header = NvvarsReadLongword(a);
        /* The log ends at an erased header. A record is programmed there
         * next, so the whole longword must read erased, not the id alone:
         * tested first, since a write with a cached address meets it at
         * once. */
        if (header == kErasedWord) {
            if (a + recordSize > endAddress) {
                return kNoAddress;
            }
            /* The header longword was read by the walk; the rest is read
             * here, the next header only when it lies inside the half. */
            const uint32_t checked = a + recordSize < endAddress ? recordSize : recordSize - 4u;
            return ReadsErased(a + 4u, checked) ? a : kNoAddress;
        }
        if (NvvarsClassifyHeader(header, a, endAddress) != NVVARS_HEADER_RECORD) {
            return kNoAddress; /* leftovers under an erased id, or damage: never program over them */
        }
        a += NvvarsHeaderSize(header);
    }
    return kNoAddress;
}

/* ---- The free-run memo --------------------------------------------------- */

} // namespace

/*
 * What the last GetFreeSpace found: flash from gFreeRunStart up to
 * gFreeRunEnd read erased, and gFreeRunEnd is the end of its half or a
 * longword that did not. External linkage, so that a footprint count or a
 * debugger finds them.
 *
 * The invariant: while the log end lies in the run, the run from the log end
 * up to gFreeRunEnd still reads erased. Records are programmed only at the
 * log end, and copies only below the log end of a half. An erase only
 * lengthens the run, so the longword at gFreeRunEnd is read again to see that
 * it still ends it. A write that fails part-way may leave longwords past the
 * log end: it forgets the run (ForgetFreeRun). So does every change of the
 * log end other than a write or a Defragment (ForgetWriteAddress). Hence,
 * while no write address is cached, a remembered run starts at the log end.
 * Two changes keep the run and leave no write address: a Defragment that
 * copied nothing and the RAM-backed Mount; both leave both halves blank, where
 * the log end is the first half's start.
 */
NVVARS_EXTERNAL uint32_t gFreeRunStart = 0xFFFFFFFFu;
NVVARS_EXTERNAL uint32_t gFreeRunEnd = 0u;

namespace {

void ForgetFreeRun() { gFreeRunStart = kNoAddress; }

/* No cached write address: the next write searches the log. */
void ForgetWriteAddress()
{
    gFlashWriteAddress = kNoAddress;
    ForgetFreeRun();
}

/* Bytes that read erased from address on, up to and including lastByte. */
uint32_t ErasedRun(uint32_t address, uint32_t lastByte)
{
    uint32_t run = 0;
    while (address + run <= lastByte) {
        uint32_t word = 0u;
        if (FlashRead(address + run, &word, 4u) != FLASH_ERROR_OK || word != kErasedWord) {
            break;
        }
        run += 4u;
    }
    return run;
}

/* The log end as GetFreeSpace finds it: with no write address cached, where
 * the remembered run starts, or the first half's start when both halves read
 * blank; else the log walk. */
uint32_t FreeRunLogEnd()
{
    if (gFlashWriteAddress == kNoAddress && gFreeRunStart != kNoAddress) {
        return UsedHalves() == 0u ? firstMemoryAddress : gFreeRunStart;
    }
    return FindLogEnd(0u);
}

/* The erased bytes from the log end a up to lastByte: the remembered run
 * while it still holds, else read and remembered. */
uint32_t FreeRunFrom(uint32_t a, uint32_t lastByte)
{
    uint32_t word = kErasedWord;
    if (a >= gFreeRunStart && a < gFreeRunEnd &&
        (gFreeRunEnd > lastByte || (FlashRead(gFreeRunEnd, &word, 4u), word != kErasedWord))) {
        return gFreeRunEnd - a;
    }
    const uint32_t run = ErasedRun(a, lastByte);
    gFreeRunStart = a;
    gFreeRunEnd = a + run;
    return run;
}

/* ---- The index and mounting ---------------------------------------------- */

void ResetIndex()
{
    for (uint32_t &entry : variablesList) {
        entry = kNoAddress;
    }
}

/* Rebuilds the index from the records from startAddress up to endAddress
 * (as ScanHalf takes it): every entry is cleared first, so that no id keeps
 * an address outside that range. Returns the address of the last record, or
 * kNoAddress; the log length follows from that record's size. Handing back
 * the length as well, through a pointer, would keep one more value live
 * across the scan and cost two instructions per record. */
NVVARS_FLASH_PATH uint32_t IndexHalf(uint32_t startAddress, uint32_t endAddress)
{
    ResetIndex();
    uint32_t last = kNoAddress;
    (void)ScanHalf(
        startAddress, endAddress, [](uint32_t address, uint16_t id, uint8_t) { variablesList[id] = address; }, &last);
    return last;
}

uint32_t EraseHalf(uint32_t start) { return FlashErase(start / FLASH_SECTOR_SIZE, kHalfSectors); }

/* Whether sizeBytes of flash from address fail to verify erased, or the
 * check is refused: at the user margin on the chip, where a cell that a cut
 * erase left in between fails even when it reads 1. */
bool FailsEraseVerify(uint32_t address, uint32_t sizeBytes)
{
    uint32_t verified = 0u;
    return FlashVerifyErase(address, sizeBytes, &verified) != FLASH_ERROR_OK || verified == 0u;
}

/*
 * Makes the half at start verify erased before anything is programmed into
 * it: erases it, at most maxErases times, while it does not. Returns
 * FLASH_ERROR_OK (also when it verified at once), a failing erase's status,
 * or FLASH_ERROR_CMDFAILED when it still fails after the last erase. Sets
 * *erased (when given) when it erased, and leaves it as it was otherwise.
 */
uint32_t MakeErased(uint32_t start, bool *erased, uint32_t maxErases)
{
    for (uint32_t erasesLeft = maxErases; FailsEraseVerify(start, kHalfSize); --erasesLeft) {
        if (erasesLeft == 0u) {
            return FLASH_ERROR_CMDFAILED;
        }
        if (erased != nullptr) {
            *erased = true;
        }
        const uint32_t status = EraseHalf(start);
        if (status != FLASH_ERROR_OK) {
            return status;
        }
    }
    return FLASH_ERROR_OK;
}

#if PLATFORM == KL25
/* No write lands in the active half until Defragment has moved the log. */
void SealLog()
{
    ForgetFreeRun();
    gFlashWriteAddress = kSealedLog;
}

/*
 * The checks at the user margin that make a cut command harmless. Only the
 * last command before a reset can have been cut, and every command that
 * changes the active half lands at its log end: a write programs its later
 * longwords into the free run and then the header that commits it. So the
 * newest record and the free run behind it are the only places in the active
 * half where cells can be in between (the spare half is verified by
 * Defragment before each copy). A newest record that fails was never
 * acknowledged and leaves the index; with either failing the log is sealed
 * (so a failing newest record leaves the free run unverified):
 * programming over cells in between is not allowed, and skipping them is not
 * stable, since on a later boot a header there may read another size. Out of
 * line, so that its checks do not deepen the frame of a recovering Mount.
 * start is the scanned half's start (the first half's when Mount scanned
 * none, and then last is kNoAddress).
 */
__attribute__((noinline)) void CheckLogTail(uint32_t start, uint32_t last)
{
    const NvvarsFlashHalf reader{start};
    uint32_t logLength = 0u;
    if (last != kNoAddress) {
        /* The newest header is read again: one that reads otherwise than in
         * the scan has cells in between, and fails its check below whatever
         * it reads now. */
        const uint32_t lastSize = NvvarsHeaderSize(reader.Word(last - start));
        if (!reader.PassesUserMargin(last - start, lastSize)) {
            /* Sealed whatever the free run holds: it is not verified. */
            (void)IndexHalf(start, last);
            SealLog();
            return;
        }
        logLength = last - start + lastSize;
    }
    if (FailsEraseVerify(start + logLength, kHalfSize - logLength)) {
        SealLog();
    }
}
#endif

uint32_t CreateVariablesList()
{
    /* The half ScannedHalf names. With none, the first half: unused, its
     * first header's id reads erased, which ends the scan there. With both
     * used (the recovery's erase failed), an empty range at the first half's
     * start. Either way the index is only cleared, and the first half is
     * checked. */
    const uint32_t used = UsedHalves();
    const uint32_t readStartAddress = LogHalf(used);
    const uint32_t readEndAddress = used == kBothUsed ? readStartAddress : readStartAddress + kHalfSize;
    const uint32_t lastRecord = IndexHalf(readStartAddress, readEndAddress);
#if PLATFORM == KL25
    CheckLogTail(readStartAddress, lastRecord);
#else
    (void)lastRecord;
#endif
    return 0;
}

#if PLATFORM == KL25
/*
 * Mount-time repair: when both halves read used, erase the half that the
 * decision (nvvars_recovery.h) does not keep. Its sectors are erased in
 * ascending order, so that its first header, which makes it read used, is the
 * first to go; a cut in that erase only sets bits of the half being dropped,
 * which leaves the decision where it was. The index serves as the decision's
 * scratch: the index build that follows rewrites it.
 */
void RecoverInterruptedCompaction()
{
    if (UsedHalves() != kBothUsed) {
        return;
    }
    /* All ones: the decision's index holds no record in either lane. The
     * index build over an empty range clears the index and nothing more. */
    (void)IndexHalf(firstMemoryAddress, firstMemoryAddress);
    const NvvarsRecoveryVerdict verdict = NvvarsDecideTwoUsedHalves(NvvarsFlashHalf{firstMemoryAddress},
                                                                    NvvarsFlashHalf{halfMemoryAddress}, variablesList);
    /* The half not kept: the second, or one half size below it (keepSecond
     * is 0 or 1, so the product picks the start without a branch). */
    (void)EraseHalf(halfMemoryAddress - kHalfSize * verdict.keepSecond);
    ForgetWriteAddress();
}
#endif

/* The index-free lookups, which the store names for a build without the
 * index: the newest record of an id, found by walking flash. Nothing calls
 * them while the index is in use. */
[[maybe_unused]] uint32_t DefragmentFindRecordAddressById(uint16_t searchedId, uint32_t startAddress)
{
    uint32_t newestRecordAddress = kNoAddress;
    ScanHalf(startAddress, startAddress + kHalfSize, [&](uint32_t address, uint16_t id, uint8_t) {
        if (id == searchedId) {
            newestRecordAddress = address;
        }
    });
    return newestRecordAddress;
}

[[maybe_unused]] uint32_t FindRecordAddressById(uint16_t searchedId)
{
    const uint32_t readStartAddress = ScannedHalf();
    if (readStartAddress == kNoAddress) {
        return LIBRARY_MEMORY_READ_ERROR;
    }
    return DefragmentFindRecordAddressById(searchedId, readStartAddress);
}

} // namespace

#if PLATFORM == KL25
NVVARS_ENTRY uint32_t Mount(void)
{
#ifndef NVVARS_FTFA_SIM
    /* A reference without code to a symbol only nvvars_region.ld defines,
     * once it has checked the region against the script's flash: a linker
     * script that does not include it, and so reserves nothing where the
     * store writes, fails to link. */
    __asm__(".reloc ., R_ARM_NONE, __nvvars_region_reserved");
#endif
    if (!ClaimStore()) {
        return LIBRARY_BUSY;
    }
    RecoverInterruptedCompaction();
    (void)CreateVariablesList();
    wasMount = 1;
    ReleaseStore();
    return LIBRARY_OK;
}
#else
NVVARS_ENTRY uint32_t Mount(uint32_t *ramMemoryAddress)
{
    if (!ClaimStore()) {
        return LIBRARY_BUSY;
    }
    (void)FlashInitialize(ramMemoryAddress);
    /* The region was just erased: a cached address would point mid-half,
     * where neither the scan nor Defragment could find what lands there.
     * The free run may stay: both halves read blank now. */
    gFlashWriteAddress = kNoAddress;
    (void)CreateVariablesList();
    wasMount = 1;
    ReleaseStore();
    return LIBRARY_OK;
}
#endif

NVVARS_ENTRY uint32_t Unmount(void) { return LIBRARY_OK; }

/* ---- Writing ------------------------------------------------------------- */

namespace {

uint8_t NullTmpRecord(uint8_t *tmpRecord)
{
    /* tmpRecord is a writer's word-aligned RecordBuffer. */
    uint32_t *words = reinterpret_cast<uint32_t *>(tmpRecord);
    for (uint32_t i = 0; i < STORAGE_RECORD_MAXIMUM_SIZE / 4u; ++i) {
        words[i] = 0u;
    }
    return 0;
}

/*
 * Programs a record so that it becomes part of the log only when complete:
 * every longword after the first, then the first one, which holds id and
 * size. Until that last program the header reads erased and the log ends
 * before the record. Returns the first failing flash status. Never inlined:
 * GuardedCall is flattened, and with this and FindLogEnd inlined there the
 * store is 88 bytes larger (writes 18 instructions faster).
 */
__attribute__((noinline)) NVVARS_FLASH_PATH uint32_t ProgramRecord(uint32_t address, uint32_t *words, uint32_t size)
{
    /* address is a half's start plus whole records (the free-space search's
     * walk, the compaction's copy), so aligned: the inlined program path's
     * alignment test goes. */
    Assume((address & 3u) == 0u);
    /* One program call, one longword at a time (a single inlined copy of the
     * program path): offsets 4 up to size, then 0, after which the offset
     * steps back to 4 and the loop ends. */
    uint32_t offset = 4u;
    uint32_t status;
    do {
        if (offset == size) {
            offset = 0u;
        }
        status = FlashWrite(address + offset, words + offset / 4u, 4u);
        offset += 4u;
    } while (status == FLASH_ERROR_OK && offset != 4u);
    return status;
}

/* A writer's work once its tests passed and it holds the store: the record
 * in tmpRecord, roundedUpSize bytes long, appended to the log. */
uint8_t AppendRecord(uint16_t id, uint8_t roundedUpSize, uint32_t *tmpRecord)
{
    const uint32_t a = FindLogEnd(roundedUpSize);
    if (a == kNoAddress) {
        return LIBRARY_FULL_MEMORY;
    }
    gFlashWriteAddress = a;
    const uint8_t result = static_cast<uint8_t>(ProgramRecord(a, tmpRecord, roundedUpSize));
    if (result != 0u) {
        ForgetFreeRun();
        return result;
    }
    variablesList[id] = a;
    gFlashWriteAddress = a + roundedUpSize;
    return LIBRARY_OK;
}

/* What every writer does once it holds the store: a zeroed scratch record
 * with its header and the payload from byte 3, appended to the log. */
uint8_t WritePayload(uint16_t id, const void *data, uint8_t size)
{
    const uint8_t roundedUpSize = RoundUpRecordSize(static_cast<uint8_t>(size + STORAGE_RECORD_HEAD));
    RecordBuffer tmpRecord;
    (void)NullTmpRecord(tmpRecord.bytes);
    tmpRecord.words()[0] = NvvarsHeaderWord(id, roundedUpSize, 0u);
    uint8_t *to = tmpRecord.bytes + STORAGE_RECORD_HEAD;
    for (const uint8_t *from = static_cast<const uint8_t *>(data), *end = from + size; from != end;) {
        *to++ = *from++;
    }
    return AppendRecord(id, roundedUpSize, tmpRecord.words());
}

/* ---- Reading ------------------------------------------------------------- */

/* Copies n payload bytes of the record at recordAddress (size bytes long,
 * at most one record buffer) into out. Both are multiples of 4: the header
 * read at recordAddress was not refused (a refused one gives size 0xFF,
 * which no reader takes), and size is sound or a numeric record's: stated
 * (Assume), so that the copy's own alignment test goes. false, with out
 * untouched, when the record's read is refused all the same: its header
 * changed under the store, so that the record now reaches past the region. */
bool CopyPayload(uint32_t recordAddress, uint32_t size, uint8_t *out, uint32_t n)
{
    Assume(((recordAddress | size) & 3u) == 0u);
    RecordBuffer tmp;
    if (FlashRead(recordAddress, tmp.words(), size) != FLASH_ERROR_OK) {
        return false;
    }
    const uint8_t *from = tmp.bytes + STORAGE_RECORD_HEAD;
    for (const uint8_t *end = out + n; out != end;) {
        *out++ = *from++;
    }
    return true;
}

/*
 * A reader's work once its tests passed and it holds the store: each failure
 * as a store status and the value written only on success. A numeric reader
 * names the record size its value takes (expectedSize) and reads only a
 * record of that size, anything else being LIBRARY_DATA_LENGTH_NOT_ALOVED.
 * ReadString (expectedSize 0) takes a sound record of at most the size
 * length rounds to and copies as much of its payload as fits.
 */
uint8_t ReadRecord(uint16_t id, void *value, uint8_t length, uint8_t expectedSize)
{
    const uint32_t recordAddress = variablesList[id];
    if (recordAddress == kNoAddress) {
        return LIBRARY_ID_DO_NOT_EXISTS;
    }
    uint32_t header = ReadHeaderWord(recordAddress);
    /* Hides the erased pattern of a refused read from the compiler, which
     * would otherwise give that path a copy of the tests below. */
    __asm__("" : "+r"(header));
    const uint32_t size = NvvarsHeaderSize(header);
    uint32_t n = length;
    if (expectedSize != 0u) {
        if (size != expectedSize) {
            return LIBRARY_DATA_LENGTH_NOT_ALOVED;
        }
    } else {
        /* The index only points at sound records; a header that no longer
         * reads as one (flash changed under the store) is no record. */
        if (!IsSoundSize(static_cast<uint8_t>(size), 0u)) {
            return LIBRARY_ID_DO_NOT_EXISTS;
        }
        if (RoundUpRecordSize(static_cast<uint8_t>(length + STORAGE_RECORD_HEAD)) < size) {
            /* The request rounds to a shorter record than the stored one. */
            return LIBRARY_DATA_LENGTH_NOT_ALOVED;
        }
        const uint32_t stored = size - STORAGE_RECORD_HEAD;
        if (stored < n) {
            n = stored;
        }
    }
    return CopyPayload(recordAddress, size, static_cast<uint8_t *>(value), n) ? LIBRARY_OK : LIBRARY_ID_DO_NOT_EXISTS;
}

/*
 * Every writer's and reader's path, one copy for both, so that the claim and
 * the release are there once: the tests of ClaimForId, then the write of
 * length bytes from buffer (kind kWriteCall) or the read of id's record into
 * buffer (ReadRecord, with kind as its expectedSize), then the store given
 * back. Flattened for the readers' flash path (the header read and the copy
 * are the range check and word loads); the free-space search and the
 * program path are kept out of line.
 */
NVVARS_FLASH_PATH uint8_t GuardedCall(uint16_t id, void *buffer, uint8_t length, uint8_t kind)
{
    if (const uint8_t claimed = ClaimForId(id); claimed != LIBRARY_OK) {
        return claimed;
    }
    const uint8_t status = kind == kWriteCall ? WritePayload(id, buffer, length) : ReadRecord(id, buffer, length, kind);
    ReleaseStore();
    return status;
}

template <typename T> uint8_t ReadNumeric(uint16_t id, T *value)
{
    constexpr uint8_t kSize = static_cast<uint8_t>(NvvarsRecordSize(sizeof(T)));
    return GuardedCall(id, value, sizeof(T), kSize);
}

/* The in-band readers: the value, or all ones of its type on any failure. */
template <typename T> T ReadOrAllOnes(uint16_t id)
{
    ValueSlot<T> slot = ~ValueSlot<T>{0};
    (void)GuardedCall(id, &slot, sizeof(T), static_cast<uint8_t>(NvvarsRecordSize(sizeof(T))));
    return static_cast<T>(slot);
}

} // namespace

NVVARS_ENTRY uint8_t WriteByte(uint16_t id, uint8_t data)
{
    ValueSlot<uint8_t> slot = data;
    return GuardedCall(id, &slot, sizeof(data), kWriteCall);
}

NVVARS_ENTRY uint8_t WriteWord(uint16_t id, uint16_t data)
{
    ValueSlot<uint16_t> slot = data;
    return GuardedCall(id, &slot, sizeof(data), kWriteCall);
}

NVVARS_ENTRY uint8_t WriteDoubleWord(uint16_t id, uint32_t data)
{
    return GuardedCall(id, &data, sizeof(data), kWriteCall);
}

NVVARS_ENTRY uint8_t WriteDoubleLong(uint16_t id, uint64_t data)
{
    return GuardedCall(id, &data, sizeof(data), kWriteCall);
}

NVVARS_ENTRY uint8_t WriteString(uint16_t id, const void *data, uint8_t length)
{
    if (length > STORAGE_RECORD_MAXIMUM_SIZE - STORAGE_RECORD_HEAD) {
        return LIBRARY_DATA_LENGTH_NOT_ALOVED;
    }
    /* A write only reads its buffer. */
    return GuardedCall(id, const_cast<void *>(data), length, kWriteCall);
}

NVVARS_ENTRY uint8_t TryReadByte(uint16_t id, uint8_t *value) { return ReadNumeric(id, value); }

NVVARS_ENTRY uint8_t TryReadWord(uint16_t id, uint16_t *value) { return ReadNumeric(id, value); }

NVVARS_ENTRY uint8_t TryReadDoubleWord(uint16_t id, uint32_t *value) { return ReadNumeric(id, value); }

NVVARS_ENTRY uint8_t TryReadDoubleLong(uint16_t id, uint64_t *value) { return ReadNumeric(id, value); }

NVVARS_ENTRY uint8_t ReadByte(uint16_t id) { return ReadOrAllOnes<uint8_t>(id); }

NVVARS_ENTRY uint16_t ReadWord(uint16_t id) { return ReadOrAllOnes<uint16_t>(id); }

NVVARS_ENTRY uint32_t ReadDoubleWord(uint16_t id) { return ReadOrAllOnes<uint32_t>(id); }

NVVARS_ENTRY uint64_t ReadDoubleLong(uint16_t id) { return ReadOrAllOnes<uint64_t>(id); }

NVVARS_ENTRY uint8_t ReadString(uint16_t id, uint8_t *data, uint8_t length)
{
    return GuardedCall(id, data, length, 0u);
}

/* ---- Compaction ---------------------------------------------------------- */

namespace {

/*
 * An empty store whose halves do not verify erased: the very first write was
 * cut after some of its longwords, or in its header, or an erase was cut. No
 * half holds a record, so erasing the dirty ones loses nothing and lets
 * writes go on. Returns whether anything was erased; *status is the first
 * failure of MakeErased.
 */
bool EraseLeftovers(uint32_t *status)
{
    bool erased = false;
    *status = MakeErased(firstMemoryAddress, &erased, 2u);
    const uint32_t secondStatus = MakeErased(halfMemoryAddress, &erased, 2u);
    *status = *status != FLASH_ERROR_OK ? *status : secondStatus;
    if (erased) {
        ForgetWriteAddress();
        return true;
    }
    return false;
}

} // namespace

namespace {

uint32_t Compact()
{
    const uint32_t used = UsedHalves();
    if (uint32_t status = FLASH_ERROR_OK; used == 0u && wasMount != 0u && EraseLeftovers(&status)) {
        return status == FLASH_ERROR_OK ? LIBRARY_OK : status;
    }
    if (used == 0u || used == kBothUsed) {
        return LIBRARY_DEFRAGMENT_ERROR;
    }
    /* Copy from the used half into the blank one. */
    const uint32_t defragmentStartAddress = used == kSecondUsed ? firstMemoryAddress : halfMemoryAddress;
    const uint32_t defragmentReadStartAddress = firstMemoryAddress + halfMemoryAddress - defragmentStartAddress;

    if (wasMount == 0u) {
        return LIBRARY_MOUNT_ERROR;
    }
    /* A spare half whose first header reads erased may still hold leftovers
     * or cells in between (a cut erase, a cut copy): copies must only land on
     * flash that verifies erased. */
    if (const uint32_t status = MakeErased(defragmentStartAddress, nullptr, 2u); status != FLASH_ERROR_OK) {
        return status;
    }

    uint32_t defragmentActualAddress = defragmentStartAddress;
    for (uint32_t &entry : variablesList) {
        const uint32_t recordAddress = entry;
        if (recordAddress == kNoAddress) {
            continue;
        }
        RecordBuffer tmpRecord;
        uint32_t *words = tmpRecord.words();
        words[0] = NvvarsReadLongword(recordAddress);
        const uint8_t size = NvvarsHeaderSize(words[0]);
        if (!IsSoundSize(size, 0u)) {
            continue; /* cannot come from the index; never overrun the buffer */
        }
        for (uint32_t offset = 4u; offset < size; offset += 4u) {
            words[offset / 4u] = NvvarsReadLongword(recordAddress + offset);
        }
        const uint32_t status = ProgramRecord(defragmentActualAddress, words, size);
        if (status != FLASH_ERROR_OK) {
            /* Keep the old half and everything pointing into it: undo the
             * partial copy and rebuild the index from the old half. */
            (void)EraseHalf(defragmentStartAddress);
            IndexHalf(defragmentReadStartAddress, defragmentReadStartAddress + kHalfSize);
            ForgetFreeRun();
            return status;
        }
        entry = defragmentActualAddress;
        defragmentActualAddress += size;
    }
    /* With nothing copied (a half whose records the index never took, as
     * over damage) both halves end blank: the next write must search from
     * the first half rather than trust the start of the second. */
    gFlashWriteAddress = defragmentActualAddress == defragmentStartAddress ? kNoAddress : defragmentActualAddress;
    /* The old half is verified too, and erased once more when it fails: a
     * later copy would find it dirty anyway, but a sector that does not
     * erase is reported now. */
    if (const uint32_t status = EraseHalf(defragmentReadStartAddress); status != FLASH_ERROR_OK) {
        return status;
    }
    if (const uint32_t status = MakeErased(defragmentReadStartAddress, nullptr, 1u); status != FLASH_ERROR_OK) {
        return status;
    }
    return LIBRARY_OK;
}

} // namespace

/* Its first test reads flash, so the guard comes first. */
NVVARS_ENTRY uint32_t Defragment(void)
{
    if (!ClaimStore()) {
        return LIBRARY_BUSY;
    }
    const uint32_t result = Compact();
    ReleaseStore();
    return result;
}

/* ---- Space figures ------------------------------------------------------- */

namespace {

uint32_t FreeSpace()
{
    const uint32_t a = FreeRunLogEnd();
    if (a == kNoAddress) {
        return 0;
    }
    const uint32_t endingAddress = LastByteOfHalf(a);
    const uint32_t run = FreeRunFrom(a, endingAddress);
    /* A record of n bytes fits when its n bytes and the next header read
     * erased, or when it ends exactly at the end of the half. */
    if (a + run - 1u == endingAddress) {
        return run;
    }
    return run >= 4u ? run - 4u : 0u;
}

/* Out of line, so that the scan's registers do not meet the guard's. */
__attribute__((noinline)) uint32_t ReclaimableSpace()
{
    const uint32_t activeHalf = ScannedHalf();
    if (activeHalf == kNoAddress) {
        return 0;
    }
    uint32_t live = 0;
    const uint32_t logLength =
        ScanHalf(activeHalf, activeHalf + kHalfSize, [&](uint32_t address, uint16_t id, uint8_t size) {
            if (variablesList[id] == address) {
                live += size;
            }
        });
    return logLength - live;
}

/* The space figures: 0 before Mount, and 0 inside another call, with the
 * free-run memo left as that call has it. */
template <uint32_t (*Figure)()> uint32_t SpaceFigure()
{
    if (wasMount == 0u || !ClaimStore()) {
        return 0;
    }
    const uint32_t bytes = Figure();
    ReleaseStore();
    return bytes;
}

} // namespace

NVVARS_ENTRY uint32_t GetFreeSpace(void) { return SpaceFigure<FreeSpace>(); }

NVVARS_ENTRY uint32_t GetReclaimableSpace(void) { return SpaceFigure<ReclaimableSpace>(); }

/* ---- Host seam ----------------------------------------------------------- */

#if defined(NVVARS_HOST_SEAM)
extern "C" void NvvarsHostReset(void)
{
    for (uint32_t &entry : variablesList) {
        entry = 0u;
    }
    wasMount = 0u;
    gStoreBusy = 0u;
    gFlashWriteAddress = kNoAddress;
    gFreeRunStart = kNoAddress;
    gFreeRunEnd = 0u;
}

extern "C" uint32_t NvvarsHostAdopt(void)
{
#if PLATFORM == KL25
    return Mount();
#else
    if (ramFlashStartAddress == ~static_cast<uintptr_t>(0)) {
        return RAM_FLASH_ADDRESS_NOT_DEFINED;
    }
    (void)CreateVariablesList();
    wasMount = 1u;
    return LIBRARY_OK;
#endif
}

extern "C" uint8_t NvvarsHostRecoveryRow(void)
{
#if PLATFORM == KL25
    if (UsedHalves() != kBothUsed) {
        return NVVARS_ROW_NONE;
    }
    uint32_t scratch[FLASH_MAXIMUM_VARIABLES];
    for (uint32_t &entry : scratch) {
        entry = kNoAddress;
    }
    return NvvarsDecideTwoUsedHalves(NvvarsFlashHalf{firstMemoryAddress}, NvvarsFlashHalf{halfMemoryAddress}, scratch)
        .row;
#else
    return 0u;
#endif
}
#endif
