// nvvars-bench: what the store costs on the emulated MKL25Z4. Stops a
// firmware image at main, calls the store's entry points by symbol with the
// flash controller completing every command at its first poll, and prints
// one table: instructions, flash commands, bytes read, stack per call, the
// estimated time on the chip, flash wear, and the footprint per module.
// `--check` prints the budgets only and fails when one is over.

#include "emulator.h"
#include "footprint.h"
#include "nvvars.h"
#include "nvvars_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nvvars_emu;
namespace fs = std::filesystem;

namespace {

/* ---- Chip figures and budgets: everything the verdicts depend on --------- */

constexpr double kCoreMHz = 20.97;          /* start-up clock: FLL on the internal reference */
constexpr double kLongwordProgramUs = 65.0; /* typical, this flash family */
constexpr double kSectorEraseUs = 14000.0;  /* typical, this flash family */
// Read only by the lifetime estimate printed after the wear run; no budget verdict depends on it.
constexpr double kEraseCyclesPerSector = 50000.0;

/* Besides these figures, every reader must cost the same instructions over
 * a half of 5 records and over one of 500. */
struct Budgets {
    /* CPU time of a cached-address WriteWord / WriteDoubleWord, as a share of
     * the time the flash takes to program its record. */
    double writerCpuShareOfProgramming = 0.10;
    uint64_t readWordInstructions = 120;
    double mountInstructionsPerRecord = 40.0; /* slope between 64 and 512 records */
    // Compared with .text alone. The .ramfunc bytes are printed beside the figure but do not count
    // against the limit.
    uint32_t codeBytes = 1638;                /* .text of nvvars + flash_access + onchip_flash */
    uint32_t staticRamBytes = 420;            /* .data + .bss of the same */
    // Held against the lowest stack pointer seen while the calls ran. The static worst chain is
    // printed for comparison and carries no verdict.
    uint32_t stackBytes = 160;                /* deepest stack of any public call */
};
constexpr Budgets kBudgets;

/* Budgets the store does not meet, each at the figure it stands at and why.
 * Over its budget but not over this ceiling such a row reads OVER and does
 * not fail the check; past the ceiling (a regression) it fails like any
 * other. The ceiling is in the row's counted unit: instructions for the
 * writers, bytes for the code. */
struct KnownOverrun {
    // Must equal, character for character, the text checkBudgets passes to Verdicts::add. A row
    // whose text was changed on one side only no longer matches and reads FAIL.
    const char *budget;
    // Inclusive: a count equal to the ceiling still reads OVER.
    double ceiling;
    const char *why;
};
constexpr KnownOverrun kKnownOverruns[] = {
    {"WriteWord CPU, cached address", 301,
     "power-loss safety: header programmed last (2 program calls) and the next longwords checked erased"},
    {"WriteDoubleWord CPU, cached address", 315,
     "power-loss safety: header programmed last (2 program calls) and the next longwords checked erased"},
    {".text of nvvars + flash_access + onchip_flash", 2474,
     "power-loss and damage mends (commit order, leftover checks, the decision between two used halves, the free-run memo) and the "
     "inlined read path"},
};

/* The store modules the code and RAM budgets count, on-chip image. */
const std::vector<std::string> kStoreModulesOnchip = {"nvvars", "flash_access", "onchip_flash"};
const std::vector<std::string> kStoreModulesRam = {"nvvars", "flash_access", "ram_backend"};

/* Every entry point of nvvars.h. */
const std::vector<std::string> &kPublicCalls = nvvars_emu::storeEntryPoints();

// Stands for "no address" in what the machine reports: measureMount expects it for ids without a
// record, and measureWriters stops when the cached write address still has it.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr unsigned kStringLength = 17;
constexpr unsigned kWearWrites = 10000;
constexpr unsigned kWearIds = 10;

/* Bytes of the record a payload of n bytes takes, header included. */
constexpr uint32_t recordBytes(uint32_t payload)
{
    // Adding 3 and clearing the two low bits rounds up to whole longwords. With the three header
    // bytes that record() fills, a payload of 1 takes 7 & ~3 = 4 bytes, 2 takes 8, 4 takes 8, 8
    // takes 12 and 17 takes 20.
    return (payload + STORAGE_RECORD_HEAD + 3u) & ~3u;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf only measures the length and uses up args, so the second pass needs its
    // own copy of the list.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    // A negative result, which is a formatting error, gives an empty string instead of a huge
    // size.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0u, '\0');
    // The extra byte is the string's own terminator, over which vsnprintf writes its zero.
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// Lays a record as the store is expected to find it in flash: id low byte, id high byte, total
// length, value, then zero bytes up to a whole longword. The length counts header and padding and
// has a single byte, so a record built here must stay below 256 bytes; the longest in use is the
// 17-byte string, at 20.
std::vector<uint8_t> record(uint16_t id, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> r(recordBytes(static_cast<uint32_t>(value.size())), 0u);
    r[0] = static_cast<uint8_t>(id);
    r[1] = static_cast<uint8_t>(id >> 8);
    r[2] = static_cast<uint8_t>(r.size());
    std::copy(value.begin(), value.end(), r.begin() + STORAGE_RECORD_HEAD);
    return r;
}

// Takes at most 8 bytes of v: a larger n would shift by 64 bits or more, which C++ leaves
// undefined.
std::vector<uint8_t> littleEndian(uint64_t v, unsigned n)
{
    std::vector<uint8_t> out(n);
    for (unsigned k = 0; k < n; ++k) {
        out[k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> stringValue()
{
    std::vector<uint8_t> s(kStringLength);
    for (unsigned k = 0; k < kStringLength; ++k) {
        s[k] = static_cast<uint8_t>('A' + k);
    }
    return s;
}

// Counts by command code alone, whatever the command's outcome; Session::call rejects failed
// commands separately.
unsigned countCommands(const CallEffects &e, uint8_t code)
{
    return static_cast<unsigned>(std::count_if(e.commands.begin(), e.commands.end(),
                                               [code](const FlashCommand &c) { return c.code == code; }));
}

/* One measured call, as a row of the table. */
struct Row {
    std::string label;
    std::string call;
    uint64_t instructions = 0;
    unsigned longwords = 0;
    unsigned erases = 0;
    // Stays 0 for calls that write no record, and callLine then prints "-" instead of dividing by
    // it.
    unsigned payload = 0; /* writers: payload bytes */
    // Empty when the image has no FlashRead symbol to count, which prints as "-". A 0 says that
    // the function exists and the call never entered it.
    std::optional<uint64_t> flashReads;
    uint64_t regionBytes = 0;
    uint32_t stack = 0;
    std::string note;

    // Megahertz are cycles per microsecond, so at one instruction per cycle the quotient is in
    // microseconds: 272 instructions / 20.97 give about 12.97 us.
    double cpuUs() const { return static_cast<double>(instructions) / kCoreMHz; }
    double flashUs() const { return longwords * kLongwordProgramUs + erases * kSectorEraseUs; }
};

/* The deepest stack each entry point reached, over every call made. */
struct StackLog {
    std::map<std::string, std::pair<uint32_t, std::string>> deepest; /* call -> bytes, where */
    // The first call is stored even if it used 0 bytes, because its place is still empty. After
    // that only a strictly deeper call replaces the entry, so on a tie the earlier place stays.
    void note(const std::string &call, uint32_t bytes, const std::string &where)
    {
        auto &d = deepest[call];
        if (bytes > d.first || d.second.empty()) {
            d = {bytes, where};
        }
    }
};

/* A machine over one image, started over a chosen storage region. */
class Session {
  public:
    // Holds references to the image and the stack log, so both must outlive the session. In
    // measure() the log is part of the Results declared before the session.
    Session(const ElfImage &image, const fs::path &scratch, StackLog &stacks)
        : image_(image), scratch_(scratch), stacks_(stacks), m_(image, options())
    {
        hasFlashRead_ = image.symbol("FlashRead").has_value();
    }

    Machine &machine() { return m_; }
    bool ram() const { return m_.ramBacked(); }
    uint32_t regionStart() { return m_.region().start; }
    uint32_t halfSize() { return m_.region().halfSize; }

    /* Reset with the storage region holding the given halves (the rest
     * erased; on-chip image only), run to main and Mount. */
    Row start(const std::vector<uint8_t> &first = {}, const std::vector<uint8_t> &second = {},
              const std::string &label = "Mount")
    {
        if (!ram()) {
            const Region r = m_.region();
            if (first.size() > r.halfSize || second.size() > r.halfSize) {
                throw std::logic_error("records do not fit the half");
            }
            // Works on a copy of the machine's flash so that bytes outside the storage region, the
            // firmware among them, are loaded back as they were. Both halves are blanked to 0xFF
            // first, so no record of an earlier run remains behind shorter new contents.
            std::vector<uint8_t> flash = m_.flash();
            std::fill_n(flash.begin() + r.start, 2 * r.halfSize, uint8_t{0xFF});
            std::copy(first.begin(), first.end(), flash.begin() + r.start);
            std::copy(second.begin(), second.end(), flash.begin() + r.start + r.halfSize);
            {
                // The stream lives in its own block: leaving it closes the file, so the bytes are
                // on disk before loadFlash opens it.
                std::ofstream out(scratch_, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char *>(flash.data()),
                          static_cast<std::streamsize>(flash.size()));
                if (!out) {
                    throw std::runtime_error(scratch_.string() + ": cannot write");
                }
            }
            if (!m_.loadFlash(scratch_.string())) {
                throw std::runtime_error(scratch_.string() + ": cannot load");
            }
        } else if (!first.empty() || !second.empty()) {
            throw std::logic_error("the RAM-backed image erases its region at Mount");
        }
        // A Failure tests true when something went wrong. Start-up runs only after the region has
        // been filled, so Mount finds the chosen records.
        if (const Failure f = m_.runToMain()) {
            throw std::runtime_error("start-up: " + f.message());
        }
        // The RAM-backed image needs the address of the array it lends; for the on-chip image the
        // argument stays 0.
        uint32_t arg = 0;
        if (ram()) {
            arg = image_.symbol("arrayFlashInRam").value().address;
        }
        Row mount = call(label, "Mount", {arg});
        expectStatus(mount, LIBRARY_OK, "Mount");
        return mount;
    }

    Row call(const std::string &label, const std::string &name, std::array<uint32_t, 4> args = {})
    {
        const uint32_t entrySp = m_.pushBytes({}); /* the stack pointer the call starts with */
        const CallResult r = m_.call(name, args);
        if (!r.ok()) {
            throw std::runtime_error(label + ": " + r.failure.message());
        }
        // Kept whole for last(), expectStatus() and the callers that read r0. The next call
        // replaces it, so results have to be checked before anything else is called.
        last_ = r;
        Row row;
        row.label = label;
        row.call = name;
        row.instructions = r.effects.instructions;
        row.longwords = countCommands(r.effects, kCmdProgramLongword);
        row.erases = countCommands(r.effects, kCmdEraseSector);
        if (hasFlashRead_) {
            const auto it = r.effects.entries.find("FlashRead");
            // A missing entry in the map means the function was never entered during this call,
            // hence 0 and not "unknown".
            row.flashReads = it == r.effects.entries.end() ? 0 : it->second;
        }
        row.regionBytes = r.effects.regionBytesRead;
        // The stack grows downwards, so the entry pointer minus the lowest one seen is the depth
        // in bytes.
        row.stack = entrySp - r.effects.lowestSp;
        stacks_.note(name, row.stack, label == name ? name : name + " (" + label + ")");
        for (const FlashCommand &c : r.effects.commands) {
            // Looked at apart from the returned status: a command that ended with an error flag
            // stops the whole run, even if the store itself reported success.
            if ((c.verdict & (kFstatAccerr | kFstatFpviol | kFstatMgstat0)) != 0) {
                throw std::runtime_error(label + ": a flash command failed");
            }
        }
        return row;
    }

    const CallResult &last() const { return last_; }
    // Gives the address of the bytes in the machine's memory, for use as a pointer argument.
    // call() samples the stack pointer after the push, so the buffer is not counted as stack of
    // the call.
    uint32_t push(const std::vector<uint8_t> &bytes) { return m_.pushBytes(bytes); }

    void expectStatus(const Row &row, uint32_t status, const std::string &what) const
    {
        // The status comes from the latest call, and row only supplies the label for the message,
        // so this has to follow directly the call that made the row. Only the low byte of r0 is
        // compared.
        if ((last_.r0 & 0xFFu) != status) {
            throw std::runtime_error(
                what + " (" + row.label + "): status " + std::to_string(last_.r0 & 0xFFu) + " " +
                std::string(statusName(last_.r0 & 0xFFu)) + ", expected " + std::string(statusName(status)));
        }
    }
    void expectValue(uint64_t got, uint64_t want, const std::string &what) const
    {
        if (got != want) {
            throw std::runtime_error(what + format(": read 0x%llx, expected 0x%llx",
                                                   static_cast<unsigned long long>(got),
                                                   static_cast<unsigned long long>(want)));
        }
    }

  private:
    static Options options()
    {
        Options o;
        o.commandPolls = 0; /* every command completes at its first poll */
        o.instructionLimit = 20'000'000;
        return o;
    }

    const ElfImage &image_;
    fs::path scratch_;
    StackLog &stacks_;
    Machine m_;
    bool hasFlashRead_ = false;
    CallResult last_;
};

/* ---- The measurements ---------------------------------------------------- */

constexpr uint8_t kByteValue = 0x5A;
// These values serve the writers, the records laid directly into flash and the checks in readAll,
// so changing one keeps all three in step.
constexpr uint16_t kWordValue = 0xBEEF;
constexpr uint32_t kDoubleWordValue = 0x12345678u;
constexpr uint64_t kDoubleLongValue = 0x0123456789ABCDEFull;

/* The five writers with a cached write address: a first write after Mount
 * caches it. */
std::vector<Row> measureWriters(Session &s)
{
    // Starts from an erased region, so the warm-up write is the first record. It uses id 99 to
    // leave ids 1 to 5, which the rows below write and the readers later read, untouched.
    s.start();
    Row warm = s.call("first write after Mount", "WriteByte", {99, 1});
    s.expectStatus(warm, LIBRARY_OK, "warm-up write");
    // The rows claim a cached address. If the store kept none, they would measure a different
    // path, so the run stops instead of printing them.
    if (s.machine().writeAddress() == kNone) {
        throw std::runtime_error("no cached write address after the first write");
    }
    std::vector<Row> rows;
    const auto write = [&](const std::string &label, const std::string &name, std::array<uint32_t, 4> args,
                           unsigned payload) {
        Row r = s.call(label, name, args);
        s.expectStatus(r, LIBRARY_OK, name);
        r.payload = payload;
        rows.push_back(r);
    };
    write("WriteByte", "WriteByte", {1, kByteValue}, 1);
    write("WriteWord", "WriteWord", {2, kWordValue}, 2);
    write("WriteDoubleWord", "WriteDoubleWord", {3, kDoubleWordValue}, 4);
    // The ARM calling convention passes a 64-bit argument in an even and odd register pair, so
    // after the id in r0 the value skips r1. The 0 fills that gap; r2 gets the low word 0x89ABCDEF
    // and r3 the high word 0x01234567.
    write("WriteDoubleLong", "WriteDoubleLong",
          {4, 0, static_cast<uint32_t>(kDoubleLongValue), static_cast<uint32_t>(kDoubleLongValue >> 32)}, 8);
    const uint32_t text = s.push(stringValue());
    write("WriteString 17 B", "WriteString", {5, text, kStringLength}, kStringLength);
    return rows;
}

/* The records the readers read, in the order they are laid. */
std::vector<uint8_t> readTargets()
{
    // Ids, types and values match what measureWriters stores, so readAll can check either state.
    // The five records take 4 + 8 + 8 + 12 + 20 = 52 bytes.
    std::vector<uint8_t> out;
    append(out, record(1, littleEndian(kByteValue, 1)));
    append(out, record(2, littleEndian(kWordValue, 2)));
    append(out, record(3, littleEndian(kDoubleWordValue, 4)));
    append(out, record(4, littleEndian(kDoubleLongValue, 8)));
    append(out, record(5, stringValue()));
    return out;
}

/* The five readers over the current state, each checked against what was
 * written. */
std::vector<Row> readAll(Session &s, const std::string &suffix)
{
    std::vector<Row> rows;
    /* A reader loads at least the record it returns from the region. */
    const auto keep = [&](const Row &r, uint32_t payload) {
        // Guards the "rd B" column: ReadWord, for example, has to show at least 8 bytes, its
        // record with header and padding. A lower figure would mean that the value did not come
        // from the region or that loads went uncounted.
        if (r.regionBytes < recordBytes(payload)) {
            throw std::runtime_error(
                r.label + format(": %llu bytes loaded from the region, the record has %u",
                                 static_cast<unsigned long long>(r.regionBytes), recordBytes(payload)));
        }
        rows.push_back(r);
    };
    Row r = s.call("ReadByte" + suffix, "ReadByte", {1});
    s.expectValue(s.last().r0 & 0xFFu, kByteValue, "ReadByte");
    keep(r, 1);
    r = s.call("ReadWord" + suffix, "ReadWord", {2});
    s.expectValue(s.last().r0 & 0xFFFFu, kWordValue, "ReadWord");
    keep(r, 2);
    r = s.call("ReadDoubleWord" + suffix, "ReadDoubleWord", {3});
    s.expectValue(s.last().r0, kDoubleWordValue, "ReadDoubleWord");
    keep(r, 4);
    r = s.call("ReadDoubleLong" + suffix, "ReadDoubleLong", {4});
    s.expectValue(s.last().value64(), kDoubleLongValue, "ReadDoubleLong");
    keep(r, 8);
    // Room for 17 + 3 = 20 bytes, a whole number of longwords; only the first 17 are compared.
    const uint32_t out = s.push(std::vector<uint8_t>(kStringLength + 3, 0));
    r = s.call("ReadString 17 B" + suffix, "ReadString", {5, out, kStringLength});
    s.expectStatus(r, LIBRARY_OK, "ReadString");
    if (s.machine().read(out, kStringLength) != stringValue()) {
        throw std::runtime_error("ReadString: wrong bytes");
    }
    keep(r, kStringLength);
    return rows;
}

/* Readers over a half holding only the records they read, and over one
 * holding 495 other records before them (500 in all). */
struct ReadRows {
    std::vector<Row> few;
    std::vector<Row> many;
    // Has to equal the number of records readTargets() lays, since the count of filler records is
    // derived from it: 500 - 5 = 495.
    unsigned fewRecords = 5;
    unsigned manyRecords = 500;
};

ReadRows measureReaders(Session &s)
{
    ReadRows out;
    s.start(readTargets());
    out.few = readAll(s, "");
    std::vector<uint8_t> half;
    const unsigned others = out.manyRecords - out.fewRecords;
    for (unsigned i = 0; i < others; ++i) {
        // The filler ids run from 50 to 98 and never meet ids 1 to 5, so they cannot replace a
        // value the readers check. Each takes 4 bytes, so the half holds 495 x 4 + 52 = 2032
        // bytes, which start() tests against the half size.
        append(half, record(static_cast<uint16_t>(50 + i % 49), {static_cast<uint8_t>(i)}));
    }
    // The records to be read come last, behind all the filler. A reader that walked the half from
    // its start would need more instructions here than over 5 records, and that is the difference
    // checkBudgets looks for.
    append(half, readTargets());
    s.start(half);
    out.many = readAll(s, " (500 records)");
    return out;
}

/* Readers of the RAM-backed image, over what the writers left. */
std::vector<Row> measureReadersAfterWriters(Session &s)
{
    // Depends on the region as measureWriters left it, so it must run before the next start(),
    // whose Mount erases the lent array.
    return readAll(s, "");
}

/* A half of n 4-byte byte records, ids 0..99 in turn. */
std::vector<uint8_t> byteRecords(unsigned n)
{
    std::vector<uint8_t> half;
    for (unsigned i = 0; i < n; ++i) {
        // Ids repeat after 99, so from 101 records on the half also holds superseded ones. The
        // value is the low byte of the position and wraps at 256; the Mount checks compare
        // addresses, not values.
        append(half, record(static_cast<uint16_t>(i % 100), {static_cast<uint8_t>(i)}));
    }
    return half;
}

struct MountRows {
    // Entry k belongs to mount[k] and firstWrite[k] on the on-chip image. The RAM-backed run adds
    // its single rows without a count and leaves this empty.
    std::vector<unsigned> records;
    std::vector<Row> mount;
    std::vector<Row> firstWrite;
};

MountRows measureMount(Session &s, const std::vector<unsigned> &counts)
{
    MountRows out;
    for (const unsigned n : counts) {
        out.records.push_back(n);
        Row mount = s.start(byteRecords(n), {}, format("Mount over %u records", n));
        /* The index must point at the newest record of every id. */
        const std::vector<uint32_t> index = s.machine().index();
        for (uint32_t id = 0; id < index.size(); ++id) {
            uint32_t want = kNone;
            // Ids are laid in turn, so with fewer than 100 records only the ids below n have one.
            // Over 64 records, ids 64 and up must have no address.
            if (id < n) {
                // Finds the last position below n that holds this id. For n = 256 and id 7, (255 -
                // 7) / 100 = 2, so the newest record is number 207, at byte 828 of the half. For
                // id 60 the quotient is 1 and the record is number 160.
                want = s.regionStart() + 4u * (id + 100u * ((n - 1u - id) / 100u));
            }
            if (index[id] != want) {
                throw std::runtime_error(
                    mount.label + format(": index of id %u is 0x%x, expected 0x%x", id, index[id], want));
            }
        }
        // An empty half has no cost per record, and the test also avoids dividing by 0.
        if (n > 0) {
            mount.note = format("%.1f instr/record", static_cast<double>(mount.instructions) / n);
        }
        out.mount.push_back(mount);

        // Measured straight after Mount, before another write could have cached the write address,
        // unlike the rows of measureWriters.
        Row w =
            s.call(format("first WriteDoubleWord over %u rec.", n), "WriteDoubleWord", {7, 0xC0FFEE00u + n});
        // Decides which status is right. Over 512 records the new one would end at 2048 + 8 = 2056
        // bytes; where the half is smaller than that, LIBRARY_FULL_MEMORY is the expected answer.
        // The payload is then set to 0, because nothing was stored to relate the programmed bytes
        // to.
        const bool fits = 4u * n + recordBytes(4) <= s.halfSize();
        s.expectStatus(w, fits ? LIBRARY_OK : LIBRARY_FULL_MEMORY, "first write");
        w.payload = fits ? 4 : 0;
        w.note = fits ? "" : "LIBRARY_FULL_MEMORY (half full)";
        out.firstWrite.push_back(w);
    }
    return out;
}

Row measureDefragment(Session &s, unsigned liveIds)
{
    s.start();
    // Each id is written once, so none of the records is superseded and Defragment has to carry
    // all of them over. That makes the row the cost of copying liveIds records of 8 bytes each.
    for (uint32_t id = 0; id < liveIds; ++id) {
        Row w = s.call("WriteDoubleWord before Defragment", "WriteDoubleWord", {id, 0xD0000000u + id});
        s.expectStatus(w, LIBRARY_OK, "fill before Defragment");
    }
    Row d = s.call(format("Defragment, %u live ids (dwords)", liveIds), "Defragment");
    s.expectStatus(d, LIBRARY_OK, "Defragment");
    // Reads back every id, because a compaction that lost or mixed up records could look cheap.
    // These rows are dropped, but call() still logs their stack.
    for (uint32_t id = 0; id < liveIds; ++id) {
        s.call("ReadDoubleWord after Defragment", "ReadDoubleWord", {id});
        s.expectValue(s.last().r0, 0xD0000000u + id, "ReadDoubleWord after Defragment");
    }
    return d;
}

/* Paths of Mount and Defragment that the plain cases do not take, for the
 * deepest stack: a compaction cut short, and a spare half with leftovers. */
std::vector<Row> measureRecoveryPaths(Session &s)
{
    std::vector<Row> rows;
    std::vector<uint8_t> complete;
    std::vector<uint8_t> copy;
    for (uint16_t id = 0; id < 10; ++id) {
        const auto r = record(id, littleEndian(0xA0000000u + id, 4));
        append(complete, r);
        // Builds the state of a compaction cut after five of ten records: the first half holds 80
        // bytes, the second the leading 40 of its copy in ascending id order. Mount has to
        // recognise the first half as the source and erase the second.
        if (id < 5) {
            append(copy, r);
        }
    }
    rows.push_back(s.start(complete, copy, "Mount over a cut compaction"));
    const Region after = s.machine().region();
    // Examines the second half only, where any byte other than 0xFF means that the unfinished copy
    // is still there.
    if (!std::all_of(after.bytes.begin() + after.halfSize, after.bytes.end(),
                     [](uint8_t b) { return b == 0xFF; })) {
        throw std::runtime_error("Mount left the copy in progress");
    }
    rows.back().note = "copy erased";

    // Bytes 0 to 15 read erased and bytes 16 to 19 are zero. A look at the start of the spare half
    // alone would take it for empty, so this drives Defragment through its handling of a spare
    // half that is not.
    std::vector<uint8_t> leftovers(16, 0xFF);
    leftovers.resize(20, 0x00); /* a longword programmed behind an erased header */
    s.start(complete, leftovers);
    Row d = s.call("Defragment, spare half dirty", "Defragment");
    s.expectStatus(d, LIBRARY_OK, "Defragment over leftovers");
    rows.push_back(d);
    return rows;
}

/* A mounted store holding the records the readers read. */
void startWithTargets(Session &s)
{
    // Only the on-chip image can be given records before Mount. The RAM-backed one erases its
    // array there, so it has to store the same five through the writers.
    if (!s.ram()) {
        s.start(readTargets());
        return;
    }
    s.start();
    // Pushed after start(), because start() resets the machine and the string must still be in
    // memory when WriteString reads it.
    const uint32_t text = s.push(stringValue());
    const std::vector<std::pair<std::string, std::array<uint32_t, 4>>> writes = {
        {"WriteByte", {1, kByteValue}},
        {"WriteWord", {2, kWordValue}},
        {"WriteDoubleWord", {3, kDoubleWordValue}},
        {"WriteDoubleLong",
         {4, 0, static_cast<uint32_t>(kDoubleLongValue), static_cast<uint32_t>(kDoubleLongValue >> 32)}},
        {"WriteString", {5, text, kStringLength}},
    };
    for (const auto &[name, args] : writes) {
        Row r = s.call(name, name, args);
        s.expectStatus(r, LIBRARY_OK, name);
    }
}

/* Public entry points main does not call exist only when the image keeps
 * them; each is called once for its stack. */
std::vector<std::string> measureOtherEntries(Session &s, const ElfImage &image)
{
    std::vector<std::string> absent;
    startWithTargets(s);
    for (const std::string &name : kPublicCalls) {
        const auto sym = image.symbol(name);
        // A symbol that exists but is no function cannot be called either, so it is listed as
        // absent too.
        if (!sym || !sym->function) {
            absent.push_back(name);
            continue;
        }
        // rfind with position 0 matches only at the beginning, so this picks the names that start
        // with TryRead.
        if (name.rfind("TryRead", 0) == 0) {
            const uint32_t value = s.push(std::vector<uint8_t>(8, 0));
            // Chooses the record whose payload has the size the reader expects. Names other than
            // the first three get id 4, the 8-byte record, and the 8-byte buffer above is large
            // enough for each of these sizes.
            const uint32_t id = name == "TryReadByte"         ? 1
                                : name == "TryReadWord"       ? 2
                                : name == "TryReadDoubleWord" ? 3
                                                              : 4;
            // Checks the status but not the value: the call is made for its stack, and the figures
            // of this row are dropped.
            Row r = s.call(name, name, {id, value});
            s.expectStatus(r, LIBRARY_OK, name);
        } else if (name == "GetFreeSpace" || name == "GetReclaimableSpace" || name == "Unmount") {
            s.call(name, name);
        }
    }
    return absent;
}

struct Wear {
    unsigned writes = 0;
    unsigned defragments = 0;
    std::vector<unsigned> erasesPerSector;
    unsigned totalErases() const
    {
        unsigned n = 0;
        for (const unsigned e : erasesPerSector) {
            n += e;
        }
        return n;
    }
    // max_element on an empty vector would give nothing to dereference, so erasesPerSector must
    // have entries; measureWear sizes it before it counts. The most-erased sector matters because
    // it is the first to reach its rated cycles.
    unsigned worstSector() const { return *std::max_element(erasesPerSector.begin(), erasesPerSector.end()); }
};

Wear measureWear(Session &s)
{
    Wear w;
    s.start();
    const uint32_t start = s.regionStart();
    // One counter for each sector of both halves, the first half's sectors first.
    w.erasesPerSector.assign(2 * s.halfSize() / kFlashSectorSize, 0);
    const auto countErases = [&]() {
        for (const FlashCommand &c : s.last().effects.commands) {
            if (c.code == kCmdEraseSector) {
                // Reads the commands of the latest call, so it has to run after every call, once.
                // at() turns an erase outside the region into an exception instead of a write past
                // the counters.
                ++w.erasesPerSector.at((c.address - start) / kFlashSectorSize);
            }
        }
    };
    for (uint32_t k = 0; k < kWearWrites; ++k) {
        // The ids take turns, so write number 37 stores 37 under id 7, and only the ten newest
        // records are live when Defragment runs.
        const uint32_t id = k % kWearIds;
        Row r = s.call("wear WriteDoubleWord", "WriteDoubleWord", {id, k});
        countErases();
        // A full half is expected here: one Defragment, then the same id and value again. The
        // erases of all three calls are counted, and a retry that does not succeed either ends the
        // run at the status check below.
        if ((s.last().r0 & 0xFFu) == LIBRARY_FULL_MEMORY) {
            Row d = s.call("wear Defragment", "Defragment");
            s.expectStatus(d, LIBRARY_OK, "Defragment");
            countErases();
            ++w.defragments;
            r = s.call("wear WriteDoubleWord, retried", "WriteDoubleWord", {id, k});
            countErases();
        }
        s.expectStatus(r, LIBRARY_OK, "wear write");
        ++w.writes;
    }
    for (uint32_t id = 0; id < kWearIds; ++id) {
        s.call("ReadDoubleWord after the wear run", "ReadDoubleWord", {id});
        // The last round of writes holds the final values: id 3 must read 10000 - 10 + 3 = 9993.
        // This only works while kWearWrites is a multiple of kWearIds.
        s.expectValue(s.last().r0, kWearWrites - kWearIds + id, "ReadDoubleWord after the wear run");
    }
    return w;
}

/* ---- Footprint ------------------------------------------------------------ */

struct Footprint {
    bool available = false;
    std::string error;
    nvvars_bench::ImageFacts facts;
    nvvars_bench::ModuleBytes store; /* the store modules together */
    nvvars_bench::ModuleBytes rest;  /* everything else with a module */
};

Footprint measureFootprint(const std::string &elf, const std::string &firmwareDir,
                           const std::vector<std::string> &storeModules)
{
    Footprint f;
    const nvvars_bench::Tools tools{NVVARS_READELF, NVVARS_OBJDUMP, NVVARS_GCC_NM};
    try {
        std::string map = elf;
        // Replaces the last four characters, so the path has to end in ".elf", as the one main
        // builds does: demo_onchip.elf becomes demo_onchip.map.
        map.replace(map.size() - 4, 4, ".map");
        f.facts = nvvars_bench::analyseImage(elf, map, firmwareDir, tools);
        for (const auto &[module, bytes] : f.facts.modules) {
            // Adds each module to exactly one of the two sums. Symbols without a module and
            // alignment fill are in neither, and printTable shows them on lines of their own.
            if (std::find(storeModules.begin(), storeModules.end(), module) != storeModules.end()) {
                f.store += bytes;
            } else {
                f.rest += bytes;
            }
        }
        // Set last, so figures left half filled by an exception are never taken for usable ones.
        f.available = true;
    } catch (const std::exception &e) {
        // Keeps the reason instead of ending the run: the call table can still be printed, and
        // checkBudgets turns the missing footprint into a failed row.
        f.error = e.what();
    }
    return f;
}

/* ---- Output --------------------------------------------------------------- */

std::string callHeader()
{
    // The column widths repeat those in both formats of callLine, so a width changed here has to
    // be changed there too.
    return format("%-34s %7s %5s %5s %6s %6s %6s %5s %8s %9s %9s  %s", "call", "instr", "prog", "erase",
                  "B/pay", "FlRead", "rd B", "stack", "CPU us", "flash us", "total us", "note");
}

std::string callLine(const Row &r, bool flash)
{
    // Bytes programmed per payload byte, at 4 bytes a longword: a 2-byte value stored with 2
    // longwords gives 8 / 2 = 4.00, a 17-byte string stored with 5 gives 20 / 17 = 1.18.
    const std::string perPayload =
        r.payload != 0 && flash ? format("%.2f", 4.0 * r.longwords / r.payload) : "-";
    const std::string reads = r.flashReads ? std::to_string(*r.flashReads) : "-";
    if (!flash) {
        return format("%-34s %7llu %5s %5s %6s %6s %6llu %5u %8.1f %9s %9.1f  %s", r.label.c_str(),
                      static_cast<unsigned long long>(r.instructions), "-", "-", perPayload.c_str(),
                      reads.c_str(), static_cast<unsigned long long>(r.regionBytes), r.stack, r.cpuUs(), "-",
                      r.cpuUs(), r.note.c_str());
    }
    return format("%-34s %7llu %5u %5u %6s %6s %6llu %5u %8.1f %9.1f %9.1f  %s", r.label.c_str(),
                  static_cast<unsigned long long>(r.instructions), r.longwords, r.erases, perPayload.c_str(),
                  reads.c_str(), static_cast<unsigned long long>(r.regionBytes), r.stack, r.cpuUs(),
                  r.flashUs(), r.cpuUs() + r.flashUs(), r.note.c_str());
}

std::string sizeLine(const std::string &what, const nvvars_bench::ModuleBytes &b)
{
    return format("  %-40s %6u %8u %7u %6u %6u", what.c_str(), b.text, b.ramfunc, b.rodata, b.data, b.bss);
}

// Collects the budget rows as finished text, together with one overall result that a single failed
// row turns false for good.
struct Verdicts {
    bool allPass = true;
    std::vector<std::string> lines;
    /* counted: the figure in the unit of a known overrun's ceiling. */
    void add(const std::string &what, const std::string &figure, const std::string &limit, bool pass,
             const std::string &how, double counted = 0.0)
    {
        const char *verdict = pass ? "PASS" : "FAIL";
        std::string note = how;
        if (!pass) {
            for (const KnownOverrun &k : kKnownOverruns) {
                // A known overrun up to its ceiling counts as passed and only its word changes.
                // WriteWord at 290 instructions is over its limit of 272 but within 301, so it
                // reads OVER; at 310 it reads FAIL. A row listed there has to pass its real count,
                // since the default of 0 lies under every ceiling.
                if (what == k.budget && counted <= k.ceiling) {
                    verdict = "OVER";
                    note += format("; known, at most %.0f: %s", k.ceiling, k.why);
                    pass = true;
                }
            }
        }
        allPass = allPass && pass;
        lines.push_back(format("  %-44s %12s %12s  %s  %s", what.c_str(), figure.c_str(), limit.c_str(), verdict,
                               note.c_str()));
    }
};

const Row &find(const std::vector<Row> &rows, const std::string &call)
{
    // Matches the entry point's name, not the label, and returns the first hit. The result refers
    // into the caller's vector, which has to stay alive and unchanged while it is used.
    for (const Row &r : rows) {
        if (r.call == call) {
            return r;
        }
    }
    throw std::logic_error("no row for " + call);
}

/* Everything measured on one image. */
struct Results {
    std::vector<Row> writers;
    ReadRows reads;
    MountRows mount;
    std::vector<Row> defragment;
    std::vector<Row> recovery;
    // Stays empty with --check and for the RAM-backed image, and the wear section is then not
    // printed.
    std::optional<Wear> wear;
    uint32_t halfSize = 0;
    std::vector<std::string> absentEntries;
    Footprint footprint;
    // Filled by the Session through its reference. It covers every call made, also those whose
    // rows are thrown away, such as fills and read-backs.
    StackLog stacks;
};

// Needs results of the on-chip image: the reader comparison and the Mount slope use rows that the
// RAM-backed run does not produce. main calls it only for the former.
Verdicts checkBudgets(const Results &res)
{
    Verdicts v;
    for (const std::string call : {"WriteWord", "WriteDoubleWord"}) {
        const Row &r = find(res.writers, call);
        const uint32_t longwords = recordBytes(r.payload) / 4u;
        // WriteWord has 2 payload bytes, so its record is 8 bytes or 2 longwords. Programming
        // takes 2 x 65 = 130 us, of which 10% is 13 us, and at 20.97 MHz that is 272 instructions,
        // rounded down.
        const double limitUs = kBudgets.writerCpuShareOfProgramming * longwords * kLongwordProgramUs;
        const auto limitInstr = static_cast<uint64_t>(std::floor(limitUs * kCoreMHz));
        // The limit only makes sense if the call programmed exactly its record and erased nothing.
        // Otherwise the row fails however fast it was, and the count of 1e30 passed below keeps it
        // above any ceiling, so it cannot read OVER.
        const bool commandsAsRecord = r.longwords == longwords && r.erases == 0;
        v.add(call + " CPU, cached address", format("%.2f us", r.cpuUs()), format("%.2f us", limitUs),
              r.cpuUs() <= limitUs && commandsAsRecord,
              format("%llu instr, limit %llu = %.0f%% of %u x %.0f us at %.2f MHz%s",
                     static_cast<unsigned long long>(r.instructions),
                     static_cast<unsigned long long>(limitInstr),
                     100.0 * kBudgets.writerCpuShareOfProgramming, longwords, kLongwordProgramUs, kCoreMHz,
                     commandsAsRecord
                         ? ""
                         : format("; programmed %u longwords, %u erases", r.longwords, r.erases).c_str()),
              commandsAsRecord ? static_cast<double>(r.instructions) : 1e30);
    }
    const Row &readWord = find(res.reads.few, "ReadWord");
    v.add("ReadWord instructions", std::to_string(readWord.instructions),
          std::to_string(kBudgets.readWordInstructions),
          readWord.instructions <= kBudgets.readWordInstructions, "");
    // Both lists come from readAll, so entry k is the same reader in each. The counts must be
    // equal, with no tolerance: one extra instruction over 500 records means that the cost depends
    // on how full the half is.
    for (size_t k = 0; k < res.reads.few.size(); ++k) {
        const Row &a = res.reads.few[k];
        const Row &b = res.reads.many[k];
        v.add(a.call + format(" over %u = over %u records", res.reads.fewRecords, res.reads.manyRecords),
              format("%llu/%llu", static_cast<unsigned long long>(a.instructions),
                     static_cast<unsigned long long>(b.instructions)),
              "equal", a.instructions == b.instructions, "instructions");
    }
    const auto at = [&](unsigned n) -> const Row & {
        for (size_t k = 0; k < res.mount.records.size(); ++k) {
            if (res.mount.records[k] == n) {
                return res.mount.mount[k];
            }
        }
        throw std::logic_error("no Mount row");
    };
    // Taking the difference of two runs removes the part of Mount that does not depend on the
    // records. If Mount cost 1000 + 30 n instructions, the total per record at 64 would be 45.6,
    // but the slope is 30.
    const double slope =
        (static_cast<double>(at(512).instructions) - static_cast<double>(at(64).instructions)) / (512 - 64);
    v.add("Mount instructions per record, 64..512", format("%.2f", slope),
          format("%.2f", kBudgets.mountInstructionsPerRecord), slope <= kBudgets.mountInstructionsPerRecord,
          format("(%llu - %llu) / 448; total/records: %.1f at 64, %.1f at 512",
                 static_cast<unsigned long long>(at(512).instructions),
                 static_cast<unsigned long long>(at(64).instructions),
                 static_cast<double>(at(64).instructions) / 64,
                 static_cast<double>(at(512).instructions) / 512));
    if (res.footprint.available) {
        const auto &s = res.footprint.store;
        v.add(".text of nvvars + flash_access + onchip_flash", format("%u B", s.text),
              format("%u B", kBudgets.codeBytes), s.text <= kBudgets.codeBytes,
              format("+ .ramfunc %u B (command sequence, run from RAM)", s.ramfunc), s.text);
        v.add("static RAM (.data + .bss) of the same", format("%u B", s.data + s.bss),
              format("%u B", kBudgets.staticRamBytes), s.data + s.bss <= kBudgets.staticRamBytes,
              format("+ .ramfunc %u B copied to RAM", s.ramfunc));
    } else {
        // No footprint means no proof that the budget is met, so the row fails. Its text matches
        // no known overrun, so it cannot turn into OVER.
        v.add("code and static RAM of the store", "?", format("%u B", kBudgets.codeBytes), false,
              "footprint unavailable: " + res.footprint.error);
    }
    std::pair<uint32_t, std::string> deepest{0, ""};
    for (const auto &[call, d] : res.stacks.deepest) {
        (void)call;
        // Strictly greater, so on a tie the name that sorts first in the map is the one reported.
        if (d.first > deepest.first) {
            deepest = d;
        }
    }
    v.add("deepest stack of a public call", format("%u B", deepest.first),
          format("%u B", kBudgets.stackBytes), deepest.first <= kBudgets.stackBytes,
          "measured in: " + deepest.second);
    return v;
}

std::string chainText(const nvvars_bench::ImageFacts &facts, const nvvars_bench::Chain &c)
{
    std::string out;
    for (const std::string &f : c.functions) {
        if (!out.empty()) {
            out += " > ";
        }
        // A function without a known frame is shown with 0 bytes instead of being left out, so the
        // chain of calls stays complete.
        const auto frame = facts.frame.find(f);
        out +=
            nvvars_bench::plainName(f) + " " + std::to_string(frame == facts.frame.end() ? 0 : frame->second);
        // The mark shows that the frame size has another source than the compiler's .su files.
        if (auto from = facts.frameFrom.find(f); from != facts.frameFrom.end() && from->second != "su") {
            out += "*";
        }
    }
    return out +
           format(" = %u B%s", c.bytes, c.bounded ? "" : " (unbounded: recursion or unknown indirect call)");
}

void printTable(const std::string &imageName, const Results &res, bool flash,
                const std::vector<std::string> &storeModules)
{
    std::printf("nvvars cost on the emulated MKL25Z4: %s, every flash command done at its first poll\n\n",
                imageName.c_str());
    std::printf("%s\n", callHeader().c_str());
    const auto rows = [&](const std::vector<Row> &list) {
        for (const Row &r : list) {
            std::printf("%s\n", callLine(r, flash).c_str());
        }
    };
    rows(res.writers);
    if (!res.reads.many.empty()) {
        // A copy, because the notes are overwritten with the 500-record counts and the results
        // themselves are const here.
        std::vector<Row> few = res.reads.few;
        for (size_t k = 0; k < few.size(); ++k) {
            few[k].note = format("%llu over %u records",
                                 static_cast<unsigned long long>(res.reads.many[k].instructions),
                                 res.reads.manyRecords);
        }
        rows(few);
    } else {
        rows(res.reads.few);
    }
    rows(res.mount.mount);
    rows(res.mount.firstWrite);
    rows(res.defragment);
    rows(res.recovery);

    if (res.wear) {
        const Wear &w = *res.wear;
        std::string perSector;
        for (size_t k = 0; k < w.erasesPerSector.size(); ++k) {
            perSector += format("%s%u", k == 0 ? "" : "/", w.erasesPerSector[k]);
        }
        // Scales the run up to the point where its most-erased sector reaches the rated cycles. If
        // that sector had 20 erases in 10000 writes, the estimate would be 50000 x 10000 / 20 = 25
        // million writes.
        const double lifetime = kEraseCyclesPerSector * w.writes / w.worstSector();
        std::printf(
            "\nwear: %u WriteDoubleWord to ids 0..%u in turn, Defragment on LIBRARY_FULL_MEMORY and retry:\n",
            w.writes, kWearIds - 1);
        std::printf(
            "  %u Defragment calls, %.0f sector erases per 10000 writes (per sector %s); most-erased\n"
            "  sector %u per %u writes -> lifetime %.1f million writes at %.0f erase cycles per sector\n",
            w.defragments, 10000.0 * w.totalErases() / w.writes, perSector.c_str(), w.worstSector(), w.writes,
            lifetime / 1e6, kEraseCyclesPerSector);
    }

    const Footprint &fp = res.footprint;
    std::printf("\nfootprint (-Os, linked image; bytes):\n");
    if (!fp.available) {
        std::printf("  unavailable: %s\n", fp.error.c_str());
    } else {
        std::printf("  %-40s %6s %8s %7s %6s %6s\n", "module", ".text", ".ramfunc", ".rodata", ".data",
                    ".bss");
        for (const std::string &m : storeModules) {
            // A store module that the analysis did not find still gets its line, filled with
            // zeros.
            const auto it = fp.facts.modules.find(m);
            std::printf(
                "%s\n",
                sizeLine(m, it == fp.facts.modules.end() ? nvvars_bench::ModuleBytes{} : it->second).c_str());
        }
        std::printf("%s\n", sizeLine("store + access layer + back-end", fp.store).c_str());
        std::printf("%s\n", sizeLine("rest of the image (main, start-up, libc)", fp.rest).c_str());
        // The line for unassigned symbols appears only if they hold at least one byte in one of
        // the five sections.
        if (fp.facts.unattributed.text + fp.facts.unattributed.rodata + fp.facts.unattributed.ramfunc +
                fp.facts.unattributed.data + fp.facts.unattributed.bss !=
            0) {
            std::string names;
            for (const std::string &n : fp.facts.unattributedNames) {
                names += (names.empty() ? "" : ", ") + n;
            }
            std::printf("%s  (%s)\n", sizeLine("symbols of no known module", fp.facts.unattributed).c_str(),
                        names.c_str());
        }
        std::printf("%s\n", sizeLine("outside symbols (alignment fill)", fp.facts.gaps).c_str());
        std::printf(
            "  from the ELF's symbol sizes; module = object defining the symbol, or source file in the\n"
            "  .su files%s\n",
            fp.facts.lto ? " (LTO: code inlined across modules counts to the function that holds it;\n"
                           "  the sum of the store's modules does not depend on that)"
                         : "");
    }

    std::printf("\nstack (bytes below SP at entry; measured = lowest SP seen in the call):\n");
    std::string measured;
    for (const std::string &call : kPublicCalls) {
        if (auto it = res.stacks.deepest.find(call); it != res.stacks.deepest.end()) {
            measured += format("%s%s %u", measured.empty() ? "" : ", ", call.c_str(), it->second.first);
        }
    }
    std::printf("  measured: %s\n", measured.c_str());
    if (fp.available) {
        std::string statics;
        std::string deepestCall;
        nvvars_bench::Chain deepest;
        for (const std::string &call : kPublicCalls) {
            // Entry points without a frame entry are skipped, as there is no chain to follow from
            // them.
            if (fp.facts.frame.count(call) == 0) {
                continue;
            }
            const nvvars_bench::Chain c = nvvars_bench::worstChain(fp.facts, call);
            statics += format("%s%s %u", statics.empty() ? "" : ", ", call.c_str(), c.bytes);
            // Keeps the deepest chain together with the entry point it starts at, which is
            // compared further down with the call that was deepest when measured.
            if (c.bytes > deepest.bytes) {
                deepest = c;
                deepestCall = call;
            }
        }
        std::printf("  static (.su frames over the call graph): %s\n", statics.c_str());
        std::printf("  worst static chain: %s\n", chainText(fp.facts, deepest).c_str());
        std::string measuredCall;
        uint32_t measuredBytes = 0;
        for (const auto &[call, d] : res.stacks.deepest) {
            if (d.first > measuredBytes) {
                measuredBytes = d.first;
                measuredCall = call;
            }
        }
        // The two methods may name different calls. The chain of the measured one is printed only
        // then, since otherwise it would repeat the line above.
        if (!measuredCall.empty() && measuredCall != deepestCall) {
            std::printf("  chain of the deepest measured call: %s\n",
                        chainText(fp.facts, nvvars_bench::worstChain(fp.facts, measuredCall)).c_str());
        }
        for (const std::string &n : fp.facts.notes) {
            std::printf("  note: %s\n", n.c_str());
        }
    }
    if (!res.absentEntries.empty()) {
        std::string names;
        for (const std::string &n : res.absentEntries) {
            names += (names.empty() ? "" : ", ") + n;
        }
        std::printf("  not in the image (main does not call them): %s\n", names.c_str());
    }

    std::printf("\nprog = program-longword commands, erase = sector erases, B/pay = bytes programmed per "
                "payload byte,\n"
                "FlRead = calls of FlashRead (\"-\": not a function in this image, inlined at link time),\n"
                "rd B = bytes the CPU loaded from the storage region, stack = bytes below SP at entry;\n"
                "a frame marked * has no .su entry (C library) and is read from the function's prologue.\n");
    if (flash) {
        std::printf(
            "Time model: CPU = instructions / %.2f MHz, one instruction per cycle (optimistic: loads, "
            "stores\n"
            "and taken branches take 2 cycles on the Cortex-M0+); flash = %.0f us per longword programmed +\n"
            "%.0f ms per sector erase (typical figures of this flash family). The CPU busy-waits during "
            "flash\n"
            "time; those polls are not in the instruction count.\n",
            kCoreMHz, kLongwordProgramUs, kSectorEraseUs / 1000.0);
    } else {
        std::printf(
            "Time model: CPU = instructions / %.2f MHz, one instruction per cycle (optimistic). The\n"
            "RAM-backed region has no flash time; its half is %u bytes, so the runs over hundreds of\n"
            "records, 100 live ids and the wear run apply to the on-chip image only.\n",
            kCoreMHz, res.halfSize);
    }
}

Results measure(const ElfImage &image, const std::string &firmwareDir, bool full,
                const std::vector<std::string> &storeModules, const fs::path &scratch)
{
    Results res;
    // The session writes its stack figures into res.stacks, so res has to be declared first and is
    // destroyed last.
    Session s(image, scratch, res.stacks);
    res.halfSize = s.halfSize();
    res.writers = measureWriters(s);
    if (s.ram()) {
        // Uses the records the writers have just stored, so it stands directly after them and
        // before the start() below.
        res.reads.few = measureReadersAfterWriters(s);
        Row mount = s.start({}, {}, "Mount (erases the lent array)");
        res.mount.mount.push_back(mount);
        Row w = s.call("first WriteDoubleWord after Mount", "WriteDoubleWord", {7, 0xC0FFEE00u});
        s.expectStatus(w, LIBRARY_OK, "first write");
        w.payload = 4;
        res.mount.firstWrite.push_back(w);
        res.defragment.push_back(measureDefragment(s, 5));
    } else {
        res.reads = measureReaders(s);
        // checkBudgets looks up the rows for 64 and 512 by their counts, and a list without either
        // of them would end in an exception there.
        res.mount = measureMount(s, {0, 64, 256, 512});
        res.defragment.push_back(measureDefragment(s, 5));
        res.defragment.push_back(measureDefragment(s, 100));
        res.recovery = measureRecoveryPaths(s);
        // Left out with --check, because no budget uses the wear figures. The calls of that run
        // are then missing from the stack log as well.
        if (full) {
            res.wear = measureWear(s);
        }
    }
    res.absentEntries = measureOtherEntries(s, image);
    res.footprint = measureFootprint(image.path(), firmwareDir, storeModules);
    return res;
}

/* Removes the scratch flash file however the run ends. */
struct Scratch {
    // The process id in the name keeps two runs at the same time from overwriting each other's
    // file.
    fs::path path = fs::temp_directory_path() / ("nvvars-bench-" + std::to_string(getpid()) + ".bin");
    ~Scratch()
    {
        std::error_code ignored;
        // This form of remove reports through the error code and does not throw, as a destructor
        // may be running because of another exception. The file may also not exist, since the
        // RAM-backed image never writes it.
        fs::remove(path, ignored);
    }
};

int usage()
{
    std::fprintf(stderr,
                 "usage: nvvars-bench [--check] [--image demo_onchip|demo_ramflash] [--firmware-dir DIR]\n"
                 "  prints the cost table of the image (default demo_onchip); --check prints the\n"
                 "  budgets of the on-chip image only and exits 1 when one is over\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool check = false;
    std::string imageName = "demo_onchip";
    std::string firmwareDir = NVVARS_FIRMWARE_DIR;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--check") {
            check = true;
        } else if (a == "--image" && k + 1 < argc) {
            imageName = argv[++k];
        } else if (a == "--firmware-dir" && k + 1 < argc) {
            firmwareDir = argv[++k];
        } else {
            return usage();
        }
    }
    // Budgets are judged for the on-chip image only. Without this test, --check on another image
    // would end with 0 although nothing had been compared.
    if (check && imageName != "demo_onchip") {
        return usage();
    }
    try {
        const ElfImage image = ElfImage::load(firmwareDir + "/" + imageName + ".elf");
        // Declared inside the try block, so that an exception on its way to the handler below
        // still destroys it and removes the file.
        const Scratch scratch;
        // The kind of image is told by the symbol of the lent array, the same one Session::start
        // passes to Mount, and not by the file name.
        const bool onchip = !image.symbol("arrayFlashInRam").has_value();
        const std::vector<std::string> &modules = onchip ? kStoreModulesOnchip : kStoreModulesRam;
        const Results res = measure(image, firmwareDir, !check, modules, scratch.path);
        if (!check) {
            printTable(imageName + ".elf", res, onchip, modules);
        }
        if (onchip) {
            const Verdicts v = checkBudgets(res);
            std::printf("%sbudgets (%s):\n", check ? "" : "\n", (imageName + ".elf").c_str());
            std::printf("  %-44s %12s %12s  %s\n", "budget", "figure", "limit", "verdict");
            for (const std::string &line : v.lines) {
                std::printf("%s\n", line.c_str());
            }
            // Only --check turns the verdicts into an exit code. The full table prints the same
            // rows but ends with 0 even if one of them failed.
            if (check) {
                return v.allPass ? 0 : 1;
            }
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nvvars-bench: %s\n", e.what());
        // Separates a run that could not be measured, which gives 2 like wrong arguments, from a
        // budget that is over, which gives 1.
        return 2;
    }
}
