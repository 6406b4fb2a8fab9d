// SPDX-License-Identifier: MIT
#include "measure.h"

#include "ftfa_times.h"
#include "nvvars.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

namespace nvvars::bench {

using namespace nvvars::emu;
namespace fs = std::filesystem;

namespace {

// Stands for "no address": an id without a record in the index, or a write address that is not
// cached. The checks below compare against it.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr unsigned kStringLength = 17;
// The read-back at the end of MeasureWear relies on this being a whole multiple of kWearIds, so
// that the last round writes every id once.
constexpr unsigned kWearWrites = 10000;

std::vector<uint8_t> EncodedRecord(uint16_t id, const std::vector<uint8_t> &value)
{
    return nvvars::host::EncodeRecord(id, value);
}

// Lowest byte first: 0xBEEF with n = 2 gives EF BE. n must not exceed 8, since a shift by 64 or
// more is undefined for a 64-bit value.
std::vector<uint8_t> LittleEndianBytes(uint64_t v, unsigned n)
{
    std::vector<uint8_t> out(n);
    for (unsigned k = 0; k < n; ++k) {
        out[k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

void Append(std::vector<uint8_t> &to, const std::vector<uint8_t> &bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The 17 letters 'A' to 'Q' with no terminating zero; writers and readers get the length as an
// argument of its own.
std::vector<uint8_t> StringValue()
{
    std::vector<uint8_t> s(kStringLength);
    for (unsigned k = 0; k < kStringLength; ++k) {
        s[k] = static_cast<uint8_t>('A' + k);
    }
    return s;
}

// Counts by command code alone, whatever the verdict was; Session::call rejects failed commands
// separately.
unsigned CountCommands(const CallEffects &e, uint8_t code)
{
    return static_cast<unsigned>(
        std::count_if(e.commands.begin(), e.commands.end(), [code](const FlashCommand &c) { return c.code == code; }));
}

/* A machine over one image, started over a chosen storage region. */
class Session {
  public:
    // The image and the stack log are kept by reference, so both must outlive the session.
    // options() is static because it runs here, before the members are complete.
    Session(const ElfImage &image, const fs::path &scratch, StackLog &stacks)
        : image_(image), scratch_(scratch), stacks_(stacks), m_(image, options())
    {
        // An image may have no FlashRead symbol. call() then leaves row.flashReads at its default
        // instead of reporting a count of zero that was not measured.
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
        // On chip, the records are placed by rewriting the flash contents before the reset. A
        // RAM-backed region cannot be prepared this way, so asking for records there is a usage
        // error.
        if (!ram()) {
            const Region r = m_.region();
            // Checked before copying: a first half that is too long would spill into the second,
            // and a second one would overwrite whatever follows the region.
            if (first.size() > r.halfSize || second.size() > r.halfSize) {
                throw std::logic_error("records do not fit the half");
            }
            // Starts from the whole flash so that the program outside the region stays as it is.
            // The two halves lie back to back, the second at start + halfSize.
            std::vector<uint8_t> flash = m_.flash();
            std::fill_n(flash.begin() + r.start, 2 * r.halfSize, uint8_t{0xFF});
            std::copy(first.begin(), first.end(), flash.begin() + r.start);
            std::copy(second.begin(), second.end(), flash.begin() + r.start + r.halfSize);
            {
                // The inner block closes the stream, which flushes it, before loadFlash opens the
                // same file by name.
                std::ofstream out(scratch_, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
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
        // Must follow loadFlash, so that start-up and Mount run over the new region contents.
        if (const Failure f = m_.runToMain()) {
            throw std::runtime_error("start-up: " + f.message());
        }
        // Mount gets the address of the lent array on a RAM-backed image and 0 on chip. value()
        // throws if that symbol is missing.
        uint32_t arg = 0;
        if (ram()) {
            arg = image_.symbol("arrayFlashInRam").value().address;
        }
        // Mount goes through call() like any other entry point, so its costs and stack are
        // recorded under the given label, even when the caller drops the row.
        Row mount = call(label, "Mount", {arg});
        expectStatus(mount, LIBRARY_OK, "Mount");
        return mount;
    }

    // Runs one entry point by symbol and turns its effects into a table row. Throws when the run
    // or a flash command fails, but leaves the store's own status to the caller, since a full half
    // can be an expected answer.
    Row call(const std::string &label, const std::string &name, std::array<uint32_t, 4> args = {})
    {
        const uint32_t entrySp = m_.pushBytes({}); /* the stack pointer the call starts with */
        const CallResult r = m_.call(name, args);
        if (!r.ok()) {
            throw std::runtime_error(label + ": " + r.failure.message());
        }
        // Kept for expectStatus and last(), which see the latest completed call only: a caller
        // must look at the result before making the next call.
        last_ = r;
        Row row;
        row.label = label;
        row.call = name;
        row.instructions = r.effects.instructions;
        row.longwords = CountCommands(r.effects, kCmdProgramLongword);
        row.erases = CountCommands(r.effects, kCmdEraseSector);
        for (const FlashCommand &c : r.effects.commands) {
            // Only the read-ones section command has a length that affects its time; it sits in
            // the upper 16 bits of data. 0x00100000 means 16 longwords, which count as 64 bytes
            // checked below.
            const uint32_t longwords = c.code == nvvars::sim::kReadOnesSection ? c.data >> 16 : 0u;
            // CommandNs gives nanoseconds and the row keeps microseconds. The typical and maximum
            // times are summed side by side over all commands of the call.
            row.flashTypicalUs +=
                static_cast<double>(nvvars::sim::CommandNs(c.code, nvvars::sim::Timing::typical, longwords)) / 1000.0;
            row.flashMaximumUs +=
                static_cast<double>(nvvars::sim::CommandNs(c.code, nvvars::sim::Timing::maximum, longwords)) / 1000.0;
            // A program check covers one longword, hence 4 bytes.
            if (c.code == nvvars::sim::kProgramCheck) {
                ++row.checks;
                row.checkBytes += 4u;
            } else if (c.code == nvvars::sim::kReadOnesSection) {
                ++row.checks;
                row.checkBytes += 4u * (c.data >> 16); /* FCCOB4:5, the longword count */
            }
        }
        if (hasFlashRead_) {
            // No entry in the map means FlashRead was never entered during this call, so the count
            // is a true zero.
            const auto it = r.effects.entries.find("FlashRead");
            row.flashReads = it == r.effects.entries.end() ? 0 : it->second;
        }
        row.regionBytes = r.effects.regionBytesRead;
        // The stack grows downwards, so the depth is the starting pointer minus the lowest one
        // reached. Bytes pushed as arguments before the call lie above entrySp and are not
        // counted.
        row.stack = entrySp - r.effects.lowestSp;
        // The log is kept per entry point, and the label tells which case was the deepest, as in
        // "Mount (Mount over 64 records)".
        stacks_.note(name, row.stack, label == name ? name : name + " (" + label + ")");
        // Access errors and protection violations are fatal for every command. Throwing here keeps
        // a call with a failed command out of the tables.
        for (const FlashCommand &c : r.effects.commands) {
            /* MGSTAT0 is a check command's answer, not a failure. */
            const bool check = c.code == nvvars::sim::kProgramCheck || c.code == nvvars::sim::kReadOnesSection;
            if ((c.verdict & (kFstatAccerr | kFstatFpviol | (check ? 0 : kFstatMgstat0))) != 0) {
                throw std::runtime_error(label + ": a flash command failed");
            }
        }
        return row;
    }

    const CallResult &last() const { return last_; }
    // Returns the address of the bytes in the machine's memory, for entry points that take a
    // pointer. start() resets the machine, so push after it, not before.
    uint32_t push(const std::vector<uint8_t> &bytes) { return m_.pushBytes(bytes); }

    void expectStatus(const Row &row, uint32_t status, const std::string &what) const
    {
        // The status is one byte; the upper bits of r0 are masked off so that they cannot spoil
        // the comparison.
        if ((last_.r0 & 0xFFu) != status) {
            throw std::runtime_error(what + " (" + row.label + "): status " + std::to_string(last_.r0 & 0xFFu) + " " +
                                     std::string(StatusName(last_.r0 & 0xFFu)) + ", expected " +
                                     std::string(StatusName(status)));
        }
    }
    // Compares as 64 bits for all widths. The caller masks narrow results first, because this
    // check does not know the type the reader returned.
    void expectValue(uint64_t got, uint64_t want, const std::string &what) const
    {
        if (got != want) {
            throw std::runtime_error(what + Formatted(": read 0x%llx, expected 0x%llx",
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
// None of the wider values repeats a byte, so a byte lost, doubled or swapped between writer and
// reader changes the value read back.
constexpr uint16_t kWordValue = 0xBEEF;
constexpr uint32_t kDoubleWordValue = 0x12345678u;
constexpr uint64_t kDoubleLongValue = 0x0123456789ABCDEFull;

/* The five writers with a cached write address: a first write after Mount
 * caches it. */
std::vector<Row> MeasureWriters(Session &s)
{
    s.start();
    // This row is checked but not returned: it would include the search for the write address. Id
    // 99 is not among the ids the readers use later.
    Row warm = s.call("first write after Mount", "WriteByte", {99, 1});
    s.expectStatus(warm, LIBRARY_OK, "warm-up write");
    // Without a cached address the rows below would measure the slower path under the wrong name,
    // so the run stops.
    if (s.machine().writeAddress() == kNone) {
        throw std::runtime_error("no cached write address after the first write");
    }
    std::vector<Row> rows;
    const auto write = [&](const std::string &label, const std::string &name, std::array<uint32_t, 4> args,
                           unsigned payload) {
        // The payload is set here because call() sees only registers and cannot tell how many of
        // the arguments are user data.
        Row r = s.call(label, name, args);
        s.expectStatus(r, LIBRARY_OK, name);
        r.payload = payload;
        rows.push_back(r);
    };
    write("WriteByte", "WriteByte", {1, kByteValue}, 1);
    write("WriteWord", "WriteWord", {2, kWordValue}, 2);
    write("WriteDoubleWord", "WriteDoubleWord", {3, kDoubleWordValue}, 4);
    // The ARM calling convention passes a 64-bit argument in an even-numbered register pair, so r1
    // is skipped and filled with 0: r2 gets 0x89ABCDEF and r3 gets 0x01234567.
    write("WriteDoubleLong", "WriteDoubleLong",
          {4, 0, static_cast<uint32_t>(kDoubleLongValue), static_cast<uint32_t>(kDoubleLongValue >> 32)}, 8);
    const uint32_t text = s.push(StringValue());
    write("WriteString 17 B", "WriteString", {5, text, kStringLength}, kStringLength);
    return rows;
}

/* The records the readers read, in the order they are laid. */
std::vector<uint8_t> ReadTargets()
{
    // Ids and values match those MeasureWriters writes, so MeasureAllReaders can check either
    // source with the same expectations.
    std::vector<uint8_t> out;
    Append(out, EncodedRecord(1, LittleEndianBytes(kByteValue, 1)));
    Append(out, EncodedRecord(2, LittleEndianBytes(kWordValue, 2)));
    Append(out, EncodedRecord(3, LittleEndianBytes(kDoubleWordValue, 4)));
    Append(out, EncodedRecord(4, LittleEndianBytes(kDoubleLongValue, 8)));
    Append(out, EncodedRecord(5, StringValue()));
    return out;
}

/* The five readers over the current state, each checked against what was
 * written. */
std::vector<Row> MeasureAllReaders(Session &s, const std::string &suffix)
{
    std::vector<Row> rows;
    /* A reader loads at least the record it returns from the region. */
    const auto keep = [&](const Row &r, uint32_t payload) {
        // Fewer bytes than the record holds would mean that the load counter missed reads, and the
        // row would look cheaper than it is.
        if (r.regionBytes < RecordBytes(payload)) {
            throw std::runtime_error(r.label + Formatted(": %llu bytes loaded from the region, the record has %u",
                                                         static_cast<unsigned long long>(r.regionBytes),
                                                         RecordBytes(payload)));
        }
        rows.push_back(r);
    };
    // The pattern for each reader: call, check the value through last(), then keep the row. A
    // wrong value ends the run, so no cost of a failing read is reported.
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
    // Three spare bytes bring the buffer to 20, a multiple of four. Only the first 17 are
    // compared.
    const uint32_t out = s.push(std::vector<uint8_t>(kStringLength + 3, 0));
    r = s.call("ReadString 17 B" + suffix, "ReadString", {5, out, kStringLength});
    s.expectStatus(r, LIBRARY_OK, "ReadString");
    if (s.machine().read(out, kStringLength) != StringValue()) {
        throw std::runtime_error("ReadString: wrong bytes");
    }
    keep(r, kStringLength);
    return rows;
}

ReadRows MeasureReaders(Session &s)
{
    ReadRows out;
    s.start(ReadTargets());
    out.few = MeasureAllReaders(s, "");
    std::vector<uint8_t> half;
    // The filler makes up the difference, so the half holds manyRecords in total once the targets
    // are added.
    const unsigned others = out.manyRecords - out.fewRecords;
    for (unsigned i = 0; i < others; ++i) {
        // Filler ids run from 50 to 98 and so never replace the targets, ids 1 to 5.
        Append(half, EncodedRecord(static_cast<uint16_t>(50 + i % 49), {static_cast<uint8_t>(i)}));
    }
    // The targets come last, behind all the filler, so they are the newest records of the log.
    Append(half, ReadTargets());
    s.start(half);
    out.many = MeasureAllReaders(s, " (500 records)");
    return out;
}

/* Readers of the RAM-backed image, over what the writers left. */
std::vector<Row> MeasureReadersAfterWriters(Session &s) { return MeasureAllReaders(s, ""); }

/* A half of n 4-byte byte records, ids 0..99 in turn. */
std::vector<uint8_t> ByteRecords(unsigned n)
{
    // Each record takes 4 bytes, so record i starts at byte 4 * i; MeasureMount computes its
    // expected addresses from that. The value is the low byte of i: record 300 holds 44.
    std::vector<uint8_t> half;
    for (unsigned i = 0; i < n; ++i) {
        Append(half, EncodedRecord(static_cast<uint16_t>(i % 100), {static_cast<uint8_t>(i)}));
    }
    return half;
}

MountRows MeasureMount(Session &s, const std::vector<unsigned> &counts)
{
    MountRows out;
    for (const unsigned n : counts) {
        out.records.push_back(n);
        // start() erases and refills the region, so each count is measured independently of the
        // one before.
        Row mount = s.start(ByteRecords(n), {}, Formatted("Mount over %u records", n));
        /* The index must point at the newest record of every id. */
        const std::vector<uint32_t> index = s.machine().index();
        for (uint32_t id = 0; id < index.size(); ++id) {
            uint32_t want = kNone;
            if (id < n) {
                // The newest record of an id is the last i below n with i % 100 == id. For n = 256
                // and id 7, (255 - 7) / 100 = 2, so it is record 207 at offset 828. The test id <
                // n also keeps the unsigned subtraction from wrapping.
                want = s.regionStart() + 4u * (id + 100u * ((n - 1u - id) / 100u));
            }
            if (index[id] != want) {
                throw std::runtime_error(mount.label +
                                         Formatted(": index of id %u is 0x%x, expected 0x%x", id, index[id], want));
            }
        }
        // With no records there is nothing to divide by, and the note stays empty.
        if (n > 0) {
            mount.note = Formatted("%.1f instr/record", static_cast<double>(mount.instructions) / n);
        }
        out.mount.push_back(mount);

        Row w = s.call(Formatted("first WriteDoubleWord over %u rec.", n), "WriteDoubleWord", {7, 0xC0FFEE00u + n});
        // 512 records take 2048 bytes. If the half has no room left for a double word record, the
        // write must answer LIBRARY_FULL_MEMORY, and its payload counts as 0 because nothing was
        // stored.
        const bool fits = 4u * n + RecordBytes(4) <= s.halfSize();
        s.expectStatus(w, fits ? LIBRARY_OK : LIBRARY_FULL_MEMORY, "first write");
        w.payload = fits ? 4 : 0;
        w.note = fits ? "" : "LIBRARY_FULL_MEMORY (half full)";
        out.firstWrite.push_back(w);
    }
    return out;
}

// Gives each id one double word, so every record is live and Defragment has to copy them all. The
// records must fit one half together, or the fill fails its status check.
Row MeasureDefragment(Session &s, unsigned liveIds)
{
    s.start();
    for (uint32_t id = 0; id < liveIds; ++id) {
        Row w = s.call("WriteDoubleWord before Defragment", "WriteDoubleWord", {id, 0xD0000000u + id});
        s.expectStatus(w, LIBRARY_OK, "fill before Defragment");
    }
    Row d = s.call(Formatted("Defragment, %u live ids (dwords)", liveIds), "Defragment");
    s.expectStatus(d, LIBRARY_OK, "Defragment");
    // Reads everything back, so that a compaction that loses or mixes up records cannot pass as a
    // cheap one. The returned row was taken before these reads.
    for (uint32_t id = 0; id < liveIds; ++id) {
        s.call("ReadDoubleWord after Defragment", "ReadDoubleWord", {id});
        s.expectValue(s.last().r0, 0xD0000000u + id, "ReadDoubleWord after Defragment");
    }
    return d;
}

/* Paths of Mount and Defragment that the plain cases do not take, for the
 * deepest stack: a compaction cut short, and a spare half with leftovers. */
std::vector<Row> MeasureRecoveryPaths(Session &s)
{
    std::vector<Row> rows;
    // The first half gets ten records and the second only copies of the first five, as if power
    // had failed halfway through Defragment.
    std::vector<uint8_t> complete;
    std::vector<uint8_t> copy;
    for (uint16_t id = 0; id < 10; ++id) {
        const auto r = EncodedRecord(id, LittleEndianBytes(0xA0000000u + id, 4));
        Append(complete, r);
        if (id < 5) {
            Append(copy, r);
        }
    }
    rows.push_back(s.start(complete, copy, "Mount over a cut compaction"));
    // The host-side decoder looks at the raw region, so the check does not depend on the store's
    // own view: the second half must be neither in use nor dirty.
    const nvvars::host::Layout after = nvvars::host::DecodeRegion(s.machine().region().bytes);
    if (after.halves[1].used || after.halves[1].leftover) {
        throw std::runtime_error("Mount left the copy in progress");
    }
    rows.back().note = "copy erased";

    // 16 erased bytes and then one zero longword. A look at the start of the half alone would take
    // it for erased.
    std::vector<uint8_t> leftovers(16, 0xFF);
    leftovers.resize(20, 0x00); /* a longword programmed behind an erased header */
    // Only the stack of this Mount is of use, and call() has logged it already, so the row is
    // dropped.
    s.start(complete, leftovers);
    Row d = s.call("Defragment, spare half dirty", "Defragment");
    s.expectStatus(d, LIBRARY_OK, "Defragment over leftovers");
    rows.push_back(d);
    return rows;
}

/* A mounted store holding the records the readers read. */
void StartWithTargets(Session &s)
{
    // The on-chip region can be filled directly; the RAM-backed one is empty after Mount, so the
    // same five records are written through the store.
    if (!s.ram()) {
        s.start(ReadTargets());
        return;
    }
    s.start();
    // Pushed after start(), because the reset would discard the stack contents.
    const uint32_t text = s.push(StringValue());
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
std::vector<std::string> MeasureOtherEntries(Session &s, const ElfImage &image)
{
    std::vector<std::string> absent;
    StartWithTargets(s);
    for (const std::string &name : StoreEntryPoints()) {
        // A data symbol of the same name does not count as an entry point. Names that are present
        // but match neither branch below are neither called nor reported as absent.
        const auto sym = image.symbol(name);
        if (!sym || !sym->function) {
            absent.push_back(name);
            continue;
        }
        if (name.rfind("TryRead", 0) == 0) {
            // Eight bytes hold the widest result. The ids below pick the record of matching width
            // from the targets, 4 being the double long.
            const uint32_t value = s.push(std::vector<uint8_t>(8, 0));
            const uint32_t id = name == "TryReadByte"         ? 1
                                : name == "TryReadWord"       ? 2
                                : name == "TryReadDoubleWord" ? 3
                                                              : 4;
            Row r = s.call(name, name, {id, value});
            s.expectStatus(r, LIBRARY_OK, name);
        } else if (name == "GetFreeSpace" || name == "GetReclaimableSpace" || name == "Unmount") {
            // No status is checked here; the rows are dropped and only the stack depth noted by
            // call() remains.
            s.call(name, name);
        }
    }
    return absent;
}

/* The wear run: WriteDoubleWord to ids 0..kWearIds-1 in turn, Defragment on
 * LIBRARY_FULL_MEMORY and retry; counts the erases of every sector. */
Wear MeasureWear(Session &s)
{
    Wear w;
    s.start();
    const uint32_t start = s.regionStart();
    // One counter for each sector of both halves.
    w.erasesPerSector.assign(2 * s.halfSize() / kFlashSectorSize, 0);
    // Reads the latest call only, so it must run after every write and Defragment, before the next
    // call. Erases by the initial Mount are not counted. An address outside the region gives an
    // index too large for at(), which throws.
    const auto countErases = [&]() {
        for (const FlashCommand &c : s.last().effects.commands) {
            if (c.code == kCmdEraseSector) {
                ++w.erasesPerSector.at((c.address - start) / kFlashSectorSize);
            }
        }
    };
    for (uint32_t k = 0; k < kWearWrites; ++k) {
        const uint32_t id = k % kWearIds;
        Row r = s.call("wear WriteDoubleWord", "WriteDoubleWord", {id, k});
        countErases();
        // Defragment makes room, then the same value is written again. r now holds the retry, so
        // the status check below judges that one, and a half still full ends the run. A refused
        // attempt does not count in w.writes.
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
        // The last round leaves each id with its own k. If there were 10 ids, id 3 would end with
        // 10000 - 10 + 3 = 9993.
        s.expectValue(s.last().r0, kWearWrites - kWearIds + id, "ReadDoubleWord after the wear run");
    }
    return w;
}

/* ---- Footprint ------------------------------------------------------------ */

Footprint MeasureFootprint(const std::string &elf, const std::string &firmwareDir,
                           const std::vector<std::string> &storeModules)
{
    // A missing tool or file is not fatal here: the error text is kept and available stays false,
    // so the measured calls can still be reported.
    Footprint f;
    const Tools tools{NVVARS_READELF, NVVARS_OBJDUMP, NVVARS_GCC_NM};
    try {
        std::string map = elf;
        // Swaps the last four characters, so the path must end in ".elf", with the map beside it.
        map.replace(map.size() - 4, 4, ".map");
        f.facts = AnalyseImage(elf, map, firmwareDir, tools);
        for (const auto &[module, bytes] : f.facts.modules) {
            // Every known module goes to one of the two sums. Symbols of no known module and
            // section gaps are in neither; they stay in facts.
            if (std::find(storeModules.begin(), storeModules.end(), module) != storeModules.end()) {
                f.store += bytes;
            } else {
                f.rest += bytes;
            }
        }
        // Set last, so that sums left incomplete by an exception are never marked as available.
        f.available = true;
    } catch (const std::exception &e) {
        f.error = e.what();
    }
    return f;
}

} // namespace

std::vector<std::pair<std::string, Footprint>> MeasureOptions(const std::string &elf, const std::string &firmwareDir,
                                                              const std::vector<std::string> &storeModules)
{
    std::vector<std::pair<std::string, Footprint>> out;
    const std::string stem = elf.substr(0, elf.size() - 4);
    // Each suffix names a variant next to the given image; the empty one is the image itself.
    // Variants that were not built are skipped, and option + 1 drops the underscore for the label.
    for (const char *option : {"", "_masked", "_ramvec", "_suspend", "_entries"}) {
        const std::string path = stem + option + ".elf";
        if (fs::exists(path)) {
            out.emplace_back(*option == '\0' ? "default" : option + 1,
                             MeasureFootprint(path, firmwareDir, storeModules));
        }
    }
    return out;
}

/* The space figures over a half of 64 byte records (256 bytes used): the
 * first GetFreeSpace after Mount walks the log and reads the free part of the
 * half; a later one reads one longword of it. */
std::vector<Row> MeasureSpaceFigures(const ElfImage &image, const fs::path &scratch, StackLog &stacks)
{
    Session s(image, scratch, stacks);
    std::vector<Row> rows;
    const unsigned records = 64;
    s.start(ByteRecords(records));
    // 64 records of 4 bytes take 256 bytes of the half, and the rest must be reported as free.
    const uint32_t free = s.halfSize() - 4u * records;
    rows.push_back(s.call("GetFreeSpace, first after Mount", "GetFreeSpace"));
    s.expectValue(s.last().r0, free, "GetFreeSpace");
    rows.push_back(s.call("GetFreeSpace, again", "GetFreeSpace"));
    s.expectValue(s.last().r0, free, "GetFreeSpace again");
    // Not a row of the table: it adds a 4-byte record, so the next figure must be free - 4.
    Row w = s.call("WriteByte", "WriteByte", {1, 1});
    s.expectStatus(w, LIBRARY_OK, "WriteByte between the space figures");
    rows.push_back(s.call("GetFreeSpace after a write", "GetFreeSpace"));
    s.expectValue(s.last().r0, free - 4u, "GetFreeSpace after a write");
    rows.push_back(s.call("GetReclaimableSpace, 65 records", "GetReclaimableSpace"));
    // Ids 0 to 63 each had one record, so the write to id 1 made exactly one old record obsolete:
    // 4 bytes.
    s.expectValue(s.last().r0, 4u, "GetReclaimableSpace");
    return rows;
}

Results Measure(const ElfImage &image, const std::string &firmwareDir, bool full,
                const std::vector<std::string> &storeModules, const fs::path &scratch)
{
    Results res;
    // The session logs into res.stacks, so res must be declared first and outlive it.
    Session s(image, scratch, res.stacks);
    res.halfSize = s.halfSize();
    // Has to come before the RAM readers, which read what the writers left; any start() in between
    // would erase it.
    res.writers = MeasureWriters(s);
    if (s.ram()) {
        res.reads.few = MeasureReadersAfterWriters(s);
        Row mount = s.start({}, {}, "Mount (erases the lent array)");
        res.mount.mount.push_back(mount);
        Row w = s.call("first WriteDoubleWord after Mount", "WriteDoubleWord", {7, 0xC0FFEE00u});
        s.expectStatus(w, LIBRARY_OK, "first write");
        w.payload = 4;
        res.mount.firstWrite.push_back(w);
        res.defragment.push_back(MeasureDefragment(s, 5));
    } else {
        res.reads = MeasureReaders(s);
        res.mount = MeasureMount(s, {0, 64, 256, 512});
        res.defragment.push_back(MeasureDefragment(s, 5));
        res.defragment.push_back(MeasureDefragment(s, 100));
        res.recovery = MeasureRecoveryPaths(s);
        // The wear run takes thousands of calls, so only a full measurement includes it.
        if (full) {
            res.wear = MeasureWear(s);
        }
    }
    // Comes after the other runs because it may unmount the store; it starts the store afresh for
    // itself.
    res.absentEntries = MeasureOtherEntries(s, image);
    // Works on the build's files rather than the machine, so it does not depend on the runs above.
    res.footprint = MeasureFootprint(image.path(), firmwareDir, storeModules);
    return res;
}

} // namespace nvvars::bench
