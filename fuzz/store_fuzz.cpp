// SPDX-License-Identifier: MIT
// libFuzzer target: the on-chip store over an arbitrary storage-region image
// and an arbitrary sequence of calls.
//
// Input: bytes 0..4095 are the region image (0x19000..0x19FFF; a shorter
// input is padded with 0xFF, the rest of the simulated flash stays erased),
// then operations, each an opcode byte (taken modulo kOpCount) and its
// arguments. A missing argument byte reads as 0. An id byte is taken modulo
// 106 (ids 0..105, so 100..105 must be refused).
//
//   0 WriteByte        id v
//   1 WriteWord        id v0 v1
//   2 WriteDoubleWord  id v0..v3
//   3 WriteDoubleLong  id v0..v7
//   4 WriteString      id n (modulo 21: 0..20) and n bytes
//   5..8 TryRead*/Read* (byte, word, double word, double long)  id
//   9 ReadString       id n (0..255), into a heap buffer of exactly n bytes
//  10 Defragment
//  11 GetFreeSpace
//  12 GetReclaimableSpace
//  13 reset (RAM state, controller rearmed) and Mount
//  14 Mount again without a reset
//  15 power cut        k mode seed, then one operation (any but 15; 15
//                      there means Defragment) runs with its command number
//                      k cut, then reset and Mount. k below 128 cuts command
//                      k modulo 16 (writes, first copies), above it command
//                      4 * (k - 128) (late in a compaction). mode modulo 8
//                      selects how the cut command is left, in the order of
//                      nvvars::sim::kAllTears: not done, done, torn (a program
//                      in part; an erase in one of its forms), or an erase
//                      left unchanged, with bits set, with words erased, in
//                      a leading or a trailing part.
//
// Invariants, whatever the image (a violation aborts, so libFuzzer reports
// it with the input): no crash, no sanitizer report, no flash command outside
// the region, every index entry absent or the aligned address of a sound
// record of its own id inside the active half, readers and space figures
// change neither flash nor RAM state, a successful write reads back and moves
// only its own index entry, a write of n bytes succeeds exactly when
// n <= GetFreeSpace(), a refused write changes nothing, Defragment succeeds
// whenever one half is used, refuses (changing nothing) when both are, and
// when it succeeds keeps every value and frees all but the live records, and
// a reset or a cut that tears nothing loses no value but the one being
// written while at most one half was used and it held no flash past its log
// beyond one record (damage no cut leaves, which Mount reads as the trace of
// an erase).
//
// With NVVARS_FUZZ_STRICT_CUTS=1 in the environment, a torn command (a
// longword programmed with only some of its bits, a sector erased only in
// part) must keep the values too. NVVARS_FUZZ_TRACE=1 prints every call and
// its result, for replaying a reported input by hand.
#include "layout.h"
#include "nvvars_internal.h"
#include "nvvars_record.h"

#include "ftfa_sim.h"

#include "store_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kStart = FLASH_START_ADDRESS;
constexpr uint32_t kRegion = FLASH_REGION_SIZE;
constexpr uint32_t kHalf = kRegion / 2u;
constexpr uint32_t kSecond = kStart + kHalf;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kIdSpan = FLASH_MAXIMUM_VARIABLES + 6u;
constexpr uint8_t kOpCount = 16;
constexpr uint8_t kOpPowerCut = 15;
constexpr uint8_t kOpDefragment = 10;
constexpr uint32_t kMaxOps = 256;

static_assert(kStart + kRegion <= nvvars::sim::kFlashSize, "the region lies in the simulated flash");

bool gStrictCuts = false;
bool gTrace = false;
const char *gCall = "";

#define TRACE(...)                                                                                                     \
    do {                                                                                                               \
        if (gTrace) {                                                                                                  \
            std::fprintf(stderr, __VA_ARGS__);                                                                         \
        }                                                                                                              \
    } while (0)

[[noreturn]] void Violated(const char *what, int line)
{
    std::fprintf(stderr, "store_fuzz: invariant violated after %s: %s (line %d)\n", gCall, what, line);
    std::abort();
}

// A shared invariant (store_check.h) that must hold: its problem, if any.
#define REQUIRE_NO_PROBLEM(check)                                                                                      \
    do {                                                                                                               \
        const std::string &problem_ = (check);                                                                         \
        if (!problem_.empty()) {                                                                                       \
            Violated(problem_.c_str(), __LINE__);                                                                      \
        }                                                                                                              \
    } while (0)

#define REQUIRE(cond)                                                                                                  \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            Violated(#cond, __LINE__);                                                                                 \
        }                                                                                                              \
    } while (0)

nvvars::sim::Controller &Sim() { return nvvars::sim::TheController(); }
const uint8_t *Flash(uint32_t address) { return Sim().flash() + address; }

class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    uint8_t byte()
    {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }
    uint16_t id() { return static_cast<uint16_t>(byte() % kIdSpan); }
    template <typename T> T value()
    {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            v = static_cast<T>(v | static_cast<T>(static_cast<T>(byte()) << (8u * i)));
        }
        return v;
    }

  private:
    const uint8_t *data_;
    size_t size_;
};

bool Used(uint32_t halfStart) { return nvvars::host::HalfUsed(Flash(halfStart)); }
bool BothUsed() { return Used(kStart) && Used(kSecond); }

// Whether the half holds flash that does not read erased more than one
// record's length past its log's end: what a torn erase of that half leaves,
// or damage, but never a cut write. Mount takes such a half, beside a
// complete copy, for the one an erase worked on, so over damage of that
// shape a compaction cut short can keep its copy.
bool FlashPastTheLog(uint32_t halfStart)
{
    uint32_t end = 0;
    while (end < kHalf) {
        const uint32_t header = nvvars::host::HeaderAt(Flash(halfStart + end));
        if (NvvarsClassifyHeader(header, end, kHalf) != NVVARS_HEADER_RECORD) {
            break;
        }
        end += NvvarsHeaderSize(header);
    }
    for (uint32_t a = end + STORAGE_RECORD_MAXIMUM_SIZE; a + 4u <= kHalf; a += 4u) {
        if (nvvars::host::HeaderAt(Flash(halfStart + a)) != 0xFFFFFFFFu) {
            return true;
        }
    }
    return false;
}

// ---- What the store holds -------------------------------------------------

struct State {
    std::vector<uint32_t> index;
    uint32_t writeAddress;
    bool operator==(const State &) const = default;
};

State Snapshot()
{
    return {std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList)), gFlashWriteAddress};
}

// What every id reads as, as the suites read it.
using Values = nvvars::host::check::Values;

Values ReadValues()
{
    std::string problem;
    Values values = nvvars::host::check::ReadValues(Sim().flash(), &problem);
    REQUIRE_NO_PROBLEM(problem);
    return values;
}

uint32_t LiveBytes()
{
    uint32_t live = 0;
    for (uint32_t a : variablesList) {
        if (a != kNone) {
            live += NvvarsHeaderSize(nvvars::host::HeaderAt(Flash(a)));
        }
    }
    return live;
}

// Every flash command since the last check hit the region; returns how many
// there were.
// The commands that changed flash (programs and erases; the checks at the
// user margin change nothing) since the last call.
size_t CheckCommands()
{
    REQUIRE_NO_PROBLEM(nvvars::host::check::CommandProblem(Sim().log()));
    const size_t n = static_cast<size_t>(std::count_if(Sim().log().begin(), Sim().log().end(), [](const auto &c) {
        return c.code == nvvars::sim::kProgramLongword || c.code == nvvars::sim::kEraseSector;
    }));
    Sim().clearLog();
    REQUIRE(!Sim().busy());
    return n;
}

void CheckIndex() { REQUIRE_NO_PROBLEM(nvvars::host::check::IndexProblem(Sim().flash())); }

// After a call that must not touch flash or the store's RAM state.
void CheckQuiet(const State &before)
{
    REQUIRE(CheckCommands() == 0u);
    REQUIRE(Snapshot() == before);
}

// ---- Operations --------------------------------------------------------------

struct Context {
    bool cutArmed = false; // command effects may silently not happen
};

// A write of `payload` bytes under `id` has just been asked for; `write`
// performs it and `readsBack` checks the value through the readers.
template <typename Write, typename ReadsBack>
void DoWrite(const Context &ctx, uint16_t id, uint32_t payload, bool lengthRefused, Write write, ReadsBack readsBack)
{
    const State before = Snapshot();
    const uint32_t free = GetFreeSpace();
    CheckQuiet(before);
    const uint8_t status = write();
    const size_t commands = CheckCommands();
    TRACE("%s(id %u, %u payload bytes) = %u at 0x%X, free before %u, next 0x%X\n", gCall, id, payload, status,
          id < FLASH_MAXIMUM_VARIABLES ? variablesList[id] : 0u, free, gFlashWriteAddress);
    if (ctx.cutArmed) {
        return; // what landed is for the remount to sort out
    }
    const uint32_t size = NvvarsRecordSize(payload);
    if (lengthRefused || id >= FLASH_MAXIMUM_VARIABLES) {
        REQUIRE(status == (lengthRefused ? LIBRARY_DATA_LENGTH_NOT_ALOVED : LIBRARY_ID_OUT_OF_RANGE));
        REQUIRE(commands == 0u && Snapshot() == before);
        return;
    }
    // No fault is injected, so no flash status may come back.
    REQUIRE(status == LIBRARY_OK || status == LIBRARY_FULL_MEMORY);
    REQUIRE((status == LIBRARY_OK) == (size <= free)); // GetFreeSpace predicts the write
    const State after = Snapshot();
    if (status != LIBRARY_OK) {
        REQUIRE(commands == 0u && after == before);
        return;
    }
    const uint32_t at = after.index[id];
    REQUIRE(at != kNone && at != before.index[id]);
    REQUIRE(after.writeAddress == at + size);
    for (uint32_t i = 0; i < FLASH_MAXIMUM_VARIABLES; ++i) {
        REQUIRE(i == id || after.index[i] == before.index[i]);
    }
    REQUIRE(NvvarsHeaderSize(nvvars::host::HeaderAt(Flash(at))) == size);
    readsBack();
    CheckQuiet(after);
}

template <typename T> void CheckPayload(uint16_t id, T value)
{
    const uint32_t a = variablesList[id];
    REQUIRE(a != kNone && NvvarsHeaderSize(nvvars::host::HeaderAt(Flash(a))) == NvvarsRecordSize(sizeof(T)));
    T stored;
    std::memcpy(&stored, Flash(a) + STORAGE_RECORD_HEAD, sizeof(T));
    REQUIRE(stored == value);
}

template <typename T> void DoRead(uint16_t id, uint8_t (*tryRead)(uint16_t, T *), T (*read)(uint16_t))
{
    const State before = Snapshot();
    T value = 0;
    const uint8_t status = tryRead(id, &value);
    const T plain = read(id);
    TRACE("%s(id %u) = %u, value 0x%llX\n", gCall, id, status, static_cast<unsigned long long>(value));
    CheckQuiet(before);
    REQUIRE(status == LIBRARY_OK || status == LIBRARY_ID_OUT_OF_RANGE || status == LIBRARY_ID_DO_NOT_EXISTS ||
            status == LIBRARY_DATA_LENGTH_NOT_ALOVED);
    REQUIRE((status == LIBRARY_ID_OUT_OF_RANGE) == (id >= FLASH_MAXIMUM_VARIABLES));
    if (status == LIBRARY_OK) {
        REQUIRE(plain == value);
        CheckPayload(id, value);
    } else {
        REQUIRE(plain == static_cast<T>(~T{0}));
    }
}

void DoReadString(uint16_t id, uint8_t length)
{
    const State before = Snapshot();
    std::unique_ptr<uint8_t[]> data(new uint8_t[length]); // exactly length bytes
    std::memset(data.get(), 0xA5, length);
    const uint8_t status = ReadString(id, data.get(), length);
    TRACE("ReadString(id %u, length %u) = %u\n", id, length, status);
    CheckQuiet(before);
    REQUIRE(status == LIBRARY_OK || status == LIBRARY_ID_OUT_OF_RANGE || status == LIBRARY_ID_DO_NOT_EXISTS ||
            status == LIBRARY_DATA_LENGTH_NOT_ALOVED);
    REQUIRE((status == LIBRARY_ID_OUT_OF_RANGE) == (id >= FLASH_MAXIMUM_VARIABLES));
    if (status == LIBRARY_OK) {
        const uint8_t *r = Flash(variablesList[id]);
        const uint32_t stored = r[2] - STORAGE_RECORD_HEAD;
        REQUIRE(std::memcmp(data.get(), r + STORAGE_RECORD_HEAD, length < stored ? length : stored) == 0);
    }
}

void DoDefragment(const Context &ctx)
{
    const bool usedFirst = Used(kStart);
    const bool usedSecond = Used(kSecond);
    const bool oneUsed = usedFirst != usedSecond;
    const Values values = ReadValues();
    const State before = Snapshot();
    const uint32_t status = Defragment();
    const size_t commands = CheckCommands();
    TRACE("Defragment() = %u, halves used %d %d before, %d %d after, next 0x%X, %zu commands\n", status, usedFirst,
          usedSecond, Used(kStart), Used(kSecond), gFlashWriteAddress, commands);
    if (ctx.cutArmed) {
        return;
    }
    // One used half always compacts; two used halves never do. Two blank
    // halves may be refused, or have their leftovers erased.
    REQUIRE(status == LIBRARY_OK || status == LIBRARY_DEFRAGMENT_ERROR);
    REQUIRE(status == LIBRARY_OK || !oneUsed);
    REQUIRE(status == LIBRARY_DEFRAGMENT_ERROR || !(usedFirst && usedSecond));
    if (status != LIBRARY_OK) {
        REQUIRE(commands == 0u && Snapshot() == before);
        return;
    }
    REQUIRE(ReadValues() == values);
    const State after = Snapshot();
    REQUIRE(GetReclaimableSpace() == 0u);
    REQUIRE(GetFreeSpace() == kHalf - LiveBytes()); // all but the live records is free again
    CheckQuiet(after);
}

void DoSpace(uint32_t (*figure)(void))
{
    const State before = Snapshot();
    const uint32_t n = figure();
    TRACE("%s() = %u\n", gCall, n);
    CheckQuiet(before);
    REQUIRE(n <= kHalf);
}

void MountAgain(bool reset)
{
    if (reset) {
        NvvarsHostReset();
        Sim().rearm();
    }
    REQUIRE(Mount() == LIBRARY_OK);
    const size_t commands = CheckCommands();
    TRACE("%sMount(): %zu commands, halves used: %d %d\n", reset ? "reset, " : "", commands, Used(kStart),
          Used(kSecond));
    CheckIndex();
}

// A reset loses nothing while at most one half is used: the index is rebuilt
// from the very log the writes and compactions kept.
void DoRemount(bool reset)
{
    const bool keeps = !BothUsed();
    const Values values = ReadValues();
    const uint32_t writeAddress = gFlashWriteAddress;
    MountAgain(reset);
    if (keeps) {
        REQUIRE(ReadValues() == values);
    }
    if (!reset && keeps) {
        REQUIRE(gFlashWriteAddress == writeAddress); // Mount keeps the cached address
    }
}

void Step(Input &in, Context &ctx, uint8_t op);

void DoPowerCut(Input &in)
{
    const uint8_t at = in.byte();
    const uint32_t k = at < 128u ? at % 16u : 4u * (at - 128u);
    const nvvars::sim::Tear mode = nvvars::sim::kAllTears[in.byte() % 8u];
    const uint32_t seed = in.byte() + 1u;
    uint8_t inner = static_cast<uint8_t>(in.byte() % kOpCount);
    if (inner == kOpPowerCut) {
        inner = kOpDefragment;
    }
    // A cut keeps every value while at most one half is used, unless that
    // half already holds flash past its log (FlashPastTheLog).
    const bool keeps = !BothUsed() && !FlashPastTheLog(kStart) && !FlashPastTheLog(kSecond);
    const Values values = ReadValues();

    TRACE("power cut at command %u, %s, seed %u:\n", k, nvvars::sim::TearName(mode), seed);
    Context cut;
    cut.cutArmed = true;
    Sim().cutAt(k, mode, seed);
    Input args = in;
    Step(in, cut, inner);
    // The id the interrupted write was for, if it was one.
    const bool wasWrite = inner <= 4u;
    const uint16_t writtenId = wasWrite ? args.id() : 0xFFFFu;

    gCall = "the remount after a power cut";
    MountAgain(true);
    const bool tears = mode != nvvars::sim::Tear::none && mode != nvvars::sim::Tear::complete;
    if (!keeps || (tears && !gStrictCuts)) {
        return;
    }
    const Values now = ReadValues();
    for (uint32_t id = 0; id < FLASH_MAXIMUM_VARIABLES; ++id) {
        if (id != writtenId) {
            REQUIRE(now[id] == values[id]); // a cut loses at most the value being written
        }
    }
}

void Step(Input &in, Context &ctx, uint8_t op)
{
    switch (op) {
    case 0: {
        gCall = "WriteByte";
        const uint16_t id = in.id();
        const auto v = in.value<uint8_t>();
        DoWrite(
            ctx, id, 1, false, [&] { return WriteByte(id, v); },
            [&] {
                uint8_t got = 0;
                REQUIRE(TryReadByte(id, &got) == LIBRARY_OK && got == v && ReadByte(id) == v);
            });
        break;
    }
    case 1: {
        gCall = "WriteWord";
        const uint16_t id = in.id();
        const auto v = in.value<uint16_t>();
        DoWrite(
            ctx, id, 2, false, [&] { return WriteWord(id, v); },
            [&] {
                uint16_t got = 0;
                REQUIRE(TryReadWord(id, &got) == LIBRARY_OK && got == v && ReadWord(id) == v);
            });
        break;
    }
    case 2: {
        gCall = "WriteDoubleWord";
        const uint16_t id = in.id();
        const auto v = in.value<uint32_t>();
        DoWrite(
            ctx, id, 4, false, [&] { return WriteDoubleWord(id, v); },
            [&] {
                uint32_t got = 0;
                REQUIRE(TryReadDoubleWord(id, &got) == LIBRARY_OK && got == v && ReadDoubleWord(id) == v);
            });
        break;
    }
    case 3: {
        gCall = "WriteDoubleLong";
        const uint16_t id = in.id();
        const auto v = in.value<uint64_t>();
        DoWrite(
            ctx, id, 8, false, [&] { return WriteDoubleLong(id, v); },
            [&] {
                uint64_t got = 0;
                REQUIRE(TryReadDoubleLong(id, &got) == LIBRARY_OK && got == v && ReadDoubleLong(id) == v);
            });
        break;
    }
    case 4: {
        gCall = "WriteString";
        const uint16_t id = in.id();
        const uint8_t length = static_cast<uint8_t>(in.byte() % 21u);
        std::vector<uint8_t> text(length);
        for (uint8_t &t : text) {
            t = in.byte();
        }
        const bool refused = length > STORAGE_RECORD_MAXIMUM_SIZE - STORAGE_RECORD_HEAD;
        DoWrite(
            ctx, id, refused ? 0u : length, refused, [&] { return WriteString(id, text.data(), length); },
            [&] {
                std::unique_ptr<uint8_t[]> back(new uint8_t[length]);
                REQUIRE(ReadString(id, back.get(), length) == LIBRARY_OK);
                REQUIRE(length == 0u || std::memcmp(back.get(), text.data(), length) == 0);
            });
        break;
    }
    case 5:
        gCall = "TryReadByte";
        DoRead<uint8_t>(in.id(), TryReadByte, ReadByte);
        break;
    case 6:
        gCall = "TryReadWord";
        DoRead<uint16_t>(in.id(), TryReadWord, ReadWord);
        break;
    case 7:
        gCall = "TryReadDoubleWord";
        DoRead<uint32_t>(in.id(), TryReadDoubleWord, ReadDoubleWord);
        break;
    case 8:
        gCall = "TryReadDoubleLong";
        DoRead<uint64_t>(in.id(), TryReadDoubleLong, ReadDoubleLong);
        break;
    case 9: {
        gCall = "ReadString";
        const uint16_t id = in.id();
        DoReadString(id, in.byte());
        break;
    }
    case 10:
        gCall = "Defragment";
        DoDefragment(ctx);
        break;
    case 11:
        gCall = "GetFreeSpace";
        DoSpace(GetFreeSpace);
        break;
    case 12:
        gCall = "GetReclaimableSpace";
        DoSpace(GetReclaimableSpace);
        break;
    case 13:
        gCall = "reset and Mount";
        if (ctx.cutArmed) {
            NvvarsHostReset(); // the cut stays armed: it may hit the mount's repair
            (void)Mount();
            CheckCommands();
        } else {
            DoRemount(true);
        }
        break;
    case 14:
        gCall = "Mount";
        if (ctx.cutArmed) {
            (void)Mount();
            CheckCommands();
        } else {
            DoRemount(false);
        }
        break;
    default:
        gCall = "power cut";
        DoPowerCut(in);
        break;
    }
    if (!ctx.cutArmed) {
        CheckIndex(); // under a cut the RAM state may describe writes that never landed
    }
}

bool ErasedOutsideRegion()
{
    static const std::vector<uint8_t> erased(nvvars::sim::kFlashSize, 0xFFu);
    const uint8_t *f = Sim().flash();
    return std::memcmp(f, erased.data(), kStart) == 0 &&
           std::memcmp(f + kStart + kRegion, erased.data(), nvvars::sim::kFlashSize - kStart - kRegion) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *strict = std::getenv("NVVARS_FUZZ_STRICT_CUTS");
    gStrictCuts = strict != nullptr && std::strcmp(strict, "1") == 0;
    const char *trace = std::getenv("NVVARS_FUZZ_TRACE");
    gTrace = trace != nullptr && std::strcmp(trace, "1") == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t imageBytes = size < kRegion ? size : kRegion;
    std::vector<uint8_t> image(kRegion, 0xFFu);
    if (imageBytes != 0) {
        std::memcpy(image.data(), data, imageBytes);
    }
    Sim().reset();
    Sim().load(kStart, image);
    NvvarsHostReset();
    gCall = "Mount";
    REQUIRE(Mount() == LIBRARY_OK);
    CheckCommands();
    CheckIndex();

    Input in(data + imageBytes, size - imageBytes);
    Context ctx;
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        Step(in, ctx, static_cast<uint8_t>(in.byte() % kOpCount));
    }
    gCall = "the last operation";
    REQUIRE(ErasedOutsideRegion());
    REQUIRE(Sim().protocolViolations() == 0u);
    return 0;
}
