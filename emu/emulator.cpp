/*
 * Runs a firmware ELF on an emulated Cortex-M0 and records what its storage calls do to a modelled
 * flash controller. ElfImage::load extracts segments and symbols; Machine programs the segments
 * into the controller's flash, and Impl maps that same memory into the engine, so host, controller
 * and core share one copy. The code hook drives step(), register accesses reach the controller
 * through the mmio callbacks, and the other hooks turn illegal accesses into a Failure that stops
 * emulation. run() resets and traces calls until main idles, while call() works on the state left
 * by runToMain() and earlier calls.
 */
#include "emulator.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>
#include <unicorn/unicorn.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace nvvars_emu {

namespace {

/* Peripheral windows of the KL25: the peripheral bridge and GPIO, the
 * private peripheral bus, the MTB/MCM block and the fast GPIO port. */
struct Window {
    uint32_t base;
    uint32_t size;
};
constexpr Window kWindows[] = {
    {0x40000000u, 0x00100000u},
    {0xE0000000u, 0x00100000u},
    {0xF0000000u, 0x00004000u},
    {0xF8000000u, 0x00001000u},
};

constexpr uint32_t kFtfaBase = 0x40020000u;
constexpr uint32_t kFtfaSize = 0x14u;
constexpr uint32_t kSimCopc = 0x40048100u;
constexpr uint32_t kMcmPlacr = 0xF000300Cu;
constexpr uint32_t kCopcReset = 0x0Cu; /* COPT = 11: watchdog on */
// Mask of the COPT field. The watchdog counts as on while either bit is set, so writing 0x04 to
// SIM_COPC leaves it on and writing 0 turns it off.
constexpr uint32_t kCopcCopt = 0x0Cu;
constexpr uint32_t kFlashConfigFprot = 0x408u;
constexpr uint32_t kFlashConfigFsec = 0x40Cu;
constexpr uint32_t kFlashConfigFopt = 0x40Du;
// One protection bit covers 128 KiB / 32 = 4096 bytes, which is four sectors of 1024 bytes.
constexpr uint32_t kProtRegion = kFlashSize / 32u;

/* Calls return here; the address is mapped (top of flash) but never holds
 * code of the image, and emulation stops before executing it. */
constexpr uint32_t kReturnTrap = kFlashSize - 4u;

/* Storage regions of the two profiles. */
constexpr uint32_t kOnchipRegionStart = 0x19000u;
// The two halves lie back to back: 0x19000 to 0x197FF and 0x19800 to 0x19FFF.
constexpr uint32_t kOnchipHalf = 0x800u;
// An offset into arrayFlashInRam, not an address: the halves take bytes 64 to 127 and 128 to 191
// of the array.
constexpr uint32_t kRamRegionStart = 64u;
constexpr uint32_t kRamHalf = 64u;



/* Width in bytes of an entry point's result (8 = r0:r1). */
unsigned resultWidth(std::string_view name)
{
    // finishTracedCall cuts r0 to this width, so a name that is not listed below keeps only its
    // lowest byte. A new entry point with a wider result has to be added here.
    if (name == "ReadWord")
        return 2;
    if (name == "ReadDoubleLong")
        return 8;
    if (name == "Mount" || name == "Unmount" || name == "Defragment" || name == "ReadDoubleWord" ||
        name == "GetFreeSpace" || name == "GetReclaimableSpace") {
        return 4;
    }
    return 1;
}

/* Bytes a TryRead function writes through its pointer. */
unsigned tryReadWidth(std::string_view name)
{
    if (name == "TryReadByte")
        return 1;
    if (name == "TryReadWord")
        return 2;
    if (name == "TryReadDoubleWord")
        return 4;
    if (name == "TryReadDoubleLong")
        return 8;
    // Zero tells finishTracedCall that there is no pointer result to copy.
    return 0;
}

std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string exceptionName(uint32_t intno)
{
    /* QEMU's exception numbers as unicorn reports them. */
    switch (intno) {
    case 1:
        return "undefined instruction";
    case 2:
        return "svc";
    case 3:
        return "prefetch abort (instruction fetch fault)";
    case 4:
        return "data abort (bus fault)";
    case 7:
        return "bkpt";
    case 8:
        return "exception return";
    case 17:
        return "unaligned access";
    case 18:
        return "invalid state (Thumb bit clear)";
    default:
        return "CPU exception " + std::to_string(intno);
    }
}

} // namespace

/* ------------------------------------------------------------------------ */

ElfImage ElfImage::load(const std::string &path)
{
    // libelf wants this version handshake before any other call; elf_begin fails without it.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw std::runtime_error("libelf: " + std::string(elf_errmsg(-1)));
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    }
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    ElfImage image;
    image.path_ = path;
    try {
        GElf_Ehdr ehdr;
        if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &ehdr) == nullptr ||
            gelf_getclass(elf) != ELFCLASS32 || ehdr.e_machine != EM_ARM) {
            throw std::runtime_error(path + ": not a 32-bit ARM ELF file");
        }
        // Bit 0 of a Thumb entry address marks the instruction set and is not part of the address:
        // 0x411 becomes 0x410.
        image.entry_ = static_cast<uint32_t>(ehdr.e_entry) & ~1u;

        size_t fileSize = 0;
        const char *raw = elf_rawfile(elf, &fileSize);
        size_t phnum = 0;
        elf_getphdrnum(elf, &phnum);
        for (size_t k = 0; k < phnum; ++k) {
            GElf_Phdr ph;
            // A segment without file bytes, such as one that holds only zero-initialised data, has
            // nothing to program. Skipping it also keeps each Segment non-empty, which the
            // last-sector sum in programImage relies on.
            if (gelf_getphdr(elf, static_cast<int>(k), &ph) == nullptr || ph.p_type != PT_LOAD ||
                ph.p_filesz == 0) {
                continue;
            }
            // GElf fields are 64 bits wide while the file class is 32-bit, so neither this sum nor
            // the one in the flash check below can wrap.
            if (ph.p_offset + ph.p_filesz > fileSize) {
                throw std::runtime_error(path + ": segment beyond the end of the file");
            }
            // The load address counts here, not the run address: initialised data runs in RAM, but
            // its bytes are stored in flash for the start-up code to copy.
            if (ph.p_paddr + ph.p_filesz > kFlashSize) {
                throw std::runtime_error(path + ": a segment loads outside the program flash at " +
                                         hex32(static_cast<uint32_t>(ph.p_paddr)));
            }
            Segment seg;
            seg.address = static_cast<uint32_t>(ph.p_paddr);
            // The raw pointer belongs to the libelf handle and dies with elf_end, so the bytes are
            // copied.
            seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
            image.segments_.push_back(std::move(seg));
        }

        Elf_Scn *scn = nullptr;
        while ((scn = elf_nextscn(elf, scn)) != nullptr) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) {
                continue;
            }
            Elf_Data *data = elf_getdata(scn, nullptr);
            const size_t count = sh.sh_size / sh.sh_entsize;
            for (size_t k = 0; data != nullptr && k < count; ++k) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) {
                    continue;
                }
                const int type = GELF_ST_TYPE(sym.st_info);
                // Sections, file names and untyped labels are dropped, so symbol() cannot find a
                // label that carries no type.
                if (type != STT_FUNC && type != STT_OBJECT) {
                    continue;
                }
                const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (name == nullptr || *name == '\0') {
                    continue;
                }
                Symbol s;
                s.function = type == STT_FUNC;
                // Only functions lose bit 0. A data object may really start at an odd address, so
                // its value is kept whole.
                s.address = static_cast<uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
                s.size = static_cast<uint32_t>(sym.st_size);
                // Weak symbols count as global here, since only the local binding is excluded.
                const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
                auto it = image.symbols_.find(name);
                /* A global wins over a file-local symbol of the same name. */
                if (it == image.symbols_.end()) {
                    image.symbols_.emplace(name, s);
                } else if (global) {
                    // A local symbol that comes after a global one is ignored, and a later global
                    // replaces whatever is stored.
                    it->second = s;
                }
                if (s.function) {
                    int status = 0;
                    // Only functions_ gets readable names; symbols_ stays keyed by the raw name. A
                    // plain C name does not demangle, gives a non-zero status and is used as it
                    // is. The returned buffer is malloc memory, hence the free below.
                    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
                    image.functions_.emplace_back(s, status == 0 && plain != nullptr ? plain : name);
                    std::free(plain);
                }
            }
        }
        std::sort(image.functions_.begin(), image.functions_.end(),
                  [](const auto &a, const auto &b) { return a.first.address < b.first.address; });
    } catch (...) {
        // The segments and names already taken are copies, so both handles can be released before
        // the error travels on.
        if (elf != nullptr)
            elf_end(elf);
        ::close(fd);
        throw;
    }
    elf_end(elf);
    ::close(fd);
    // This check has to stay outside the try block: the handles are already released, and the
    // handler would release them a second time.
    if (image.segments_.empty()) {
        throw std::runtime_error(path + ": no loadable contents");
    }
    return image;
}

std::optional<Symbol> ElfImage::symbol(std::string_view name) const
{
    // The map's transparent comparison lets a string_view be looked up without building a string.
    auto it = symbols_.find(name);
    if (it == symbols_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string ElfImage::describe(uint32_t address) const
{
    for (const auto &[sym, name] : functions_) {
        // A symbol of size 0 is treated as one byte long, so it matches at its own address only.
        // For a function at 0x400 with size 0x20, address 0x412 gives its name followed by +0x12.
        // If ranges overlap, the function with the lowest address is returned.
        if (address >= sym.address && address < sym.address + std::max<uint32_t>(sym.size, 1u)) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "+0x%X", address - sym.address);
            return name + buf;
        }
    }
    return "";
}

/* ------------------------------------------------------------------------ */

std::string Failure::message() const
{
    if (kind == Kind::None) {
        return "no failure";
    }
    return what + "; pc " + hex32(pc) + (function.empty() ? "" : " in " + function) + ", address " +
           hex32(address);
}

const std::vector<std::string> &storeEntryPoints()
{
    // These strings are looked up unchanged among the raw ELF names, so a function is traced only
    // if its symbol is not mangled. The constructor passes over names the image lacks. resultWidth
    // and tryReadWidth compare against the same spelling.
    static const std::vector<std::string> names = {
        "Mount",       "Unmount",        "WriteByte",         "WriteWord",         "WriteDoubleWord",
        "WriteDoubleLong", "WriteString", "ReadByte",         "ReadWord",          "ReadDoubleWord",
        "ReadDoubleLong", "ReadString",  "Defragment",        "TryReadByte",       "TryReadWord",
        "TryReadDoubleWord", "TryReadDoubleLong", "GetFreeSpace", "GetReclaimableSpace"};
    return names;
}

std::string_view statusName(uint32_t status)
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
    default:
        // Codes 7 to 10 and those above 17 have no name here and give an empty string.
        return "";
    }
}

HalfLog decodeHalf(const Region &region, unsigned half)
{
    HalfLog log;
    const uint32_t offset = half * region.halfSize;
    log.start = region.start + offset;
    // A half that cannot be decoded is reported as an empty log, with its end equal to its start.
    log.end = log.start;
    // This catches a region whose bytes were left empty, as Machine::region() does for an array
    // that is too small.
    if (offset + region.halfSize > region.bytes.size()) {
        log.damage = "half lies outside the region";
        return log;
    }
    const uint8_t *base = region.bytes.data() + offset;
    log.erased = std::all_of(base, base + region.halfSize, [](uint8_t b) { return b == 0xFF; });
    uint32_t at = 0;
    // The smallest record is 4 bytes, so fewer bytes than that at the end of the half cannot hold
    // a header and are not read.
    while (at + 4u <= region.halfSize) {
        // A record is a 16-bit little-endian id, one size byte and then the value. The bytes 05 00
        // 08 start a record with id 5 that is 8 bytes long.
        const uint16_t id = static_cast<uint16_t>(base[at] | base[at + 1] << 8);
        const uint8_t size = base[at + 2];
        // An id of 0xFFFF is erased flash, which marks the end of the log.
        if (id == 0xFFFFu) {
            break;
        }
        // The size covers the header as well. Zero has to be rejected or the loop would not
        // advance, and a size that is no multiple of 4 or runs past the half would misplace what
        // follows. Records read before the damage are kept.
        if (size == 0 || size % 4 != 0 || at + size > region.halfSize) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "header at %u has size %u", log.start + at, size);
            log.damage = buf;
            break;
        }
        Record r;
        r.address = log.start + at;
        r.id = id;
        r.size = size;
        // The value starts after the 3 header bytes, so a record of size 8 carries 5 value bytes,
        // any padding included.
        r.value.assign(base + at + 3, base + at + size);
        log.records.push_back(std::move(r));
        at += size;
    }
    // The end is the first address not taken by a good record: free space, the damaged header or
    // the end of the half.
    log.end = log.start + at;
    return log;
}

/* ------------------------------------------------------------------------ */

struct Machine::Impl {
    Machine &m;
    uc_engine *uc = nullptr;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, kRamFill);
    // The engine holds raw pointers to these elements, so the vector must not reallocate while the
    // engine is open.
    std::vector<std::pair<Impl *, uint32_t>> windowContexts;

    /* CPU tracking */
    uint32_t pc = 0;
    uint64_t count = 0;
    uint64_t countLimit = 0;
    Failure failure;
    uint32_t resetSp = 0;
    uint32_t resetPc = 0;

    /* flash controller: the model is m.controller_; these are what the core
     * sees of it besides the registers */
    ftfa_sim::Controller &ctl;
    FlashCommand pending;               /* the command in flight */
    std::vector<FlashCommand> commands; /* completed since reset */
    unsigned clearsAtReset = 0;         /* the controller counts since its own reset */
    uint8_t fcnfg = 0;
    std::array<uint8_t, 6> config{}; /* FSEC, FOPT, FPROT3..0 loaded from the configuration field */
    bool copOn = true;
    bool copWritten = false;
    uint32_t copc = kCopcReset;
    std::set<uint32_t> logged;

    /* what the hooks are looking for */
    enum class Mode { Free, ToMain, Call, Run } mode = Mode::Free;
    std::unordered_map<uint32_t, std::string> storeEntries;
    std::unordered_map<uint32_t, std::string> watched;
    std::map<std::string, uint64_t, std::less<>> entryCounts;
    Symbol main;
    // Stack pointer the next callAddress starts from. pushBytes lowers it; reset and runToMain set
    // it anew.
    uint32_t callSp = 0;

    /* the traced call in progress (Run and Call modes) */
    bool inCall = false;
    StoreCall current;
    uint32_t returnPc = 0;
    uint32_t returnSp = 0;
    uint64_t startCount = 0;
    size_t startCommand = 0;
    unsigned startClears = 0;
    uint64_t regionBytes = 0; /* loaded from the storage region, since reset */
    uint64_t startRegionBytes = 0;
    std::map<std::string, uint64_t, std::less<>> startEntries;
    uint32_t lowestSp = 0;

    /* run results */
    std::vector<StoreCall> calls;
    // Visits of each address in main since the last traced call ended; step() uses them to
    // recognise the idle loop.
    std::unordered_map<uint32_t, unsigned> mainVisits;
    bool idle = false;
    uint32_t idlePc = 0;
    bool powerCut = false;

    explicit Impl(Machine &machine) : m(machine), ctl(*machine.controller_) {}
    ~Impl() { close(); }

    void close()
    {
        if (uc != nullptr) {
            uc_close(uc);
            uc = nullptr;
        }
    }

    uint32_t reg(int r) const
    {
        uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void setReg(int r, uint32_t v) { uc_reg_write(uc, r, &v); }

    void fail(Failure::Kind kind, std::string what, uint32_t address)
    {
        // The first failure wins. An error found by a hook usually makes uc_emu_start return an
        // error as well, and that second report must not replace the cause.
        if (!failure) {
            failure.kind = kind;
            failure.what = std::move(what);
            failure.pc = pc;
            failure.function = m.image_.describe(pc);
            failure.address = address;
        }
        uc_emu_stop(uc);
    }

    void note(uint32_t address, const std::string &text)
    {
        // One message per address for the life of the machine: a loop that polls a register logs
        // once, and reset() does not clear the set. Different texts for the same address share
        // that single slot.
        if (m.options_.log && logged.insert(address).second) {
            m.options_.log("pc " + hex32(pc) + ": " + text);
        }
    }

    void check(uc_err err, const char *what)
    {
        if (err != UC_ERR_OK) {
            throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
        }
    }

    /* ---- engine set-up ---- */

    void open()
    {
        // Each reset builds a fresh engine, which drops registers, hooks and translated code in
        // one go.
        close();
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
        /* Must precede everything else: the model is fixed by the first use. */
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "select Cortex-M0");
        // Both memories are mapped in place, not copied: what the controller programs is visible
        // to the core, and Machine::read sees the core's stores. The buffers must therefore not
        // move while the engine is open. Flash gets no write permission, so a plain store to it
        // ends in onProt.
        check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, ctl.flash()), "map flash");
        check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "map RAM");
        windowContexts.clear();
        // Reserving first keeps the addresses of earlier elements valid while later ones are
        // added; the callbacks receive those addresses.
        windowContexts.reserve(std::size(kWindows));
        for (const Window &w : kWindows) {
            windowContexts.emplace_back(this, w.base);
            void *ctx = &windowContexts.back();
            check(uc_mmio_map(uc, w.base, w.size, &Impl::mmioRead, ctx, &Impl::mmioWrite, ctx),
                  "map peripherals");
        }
        uc_hook h;
        // A range whose begin lies above its end, here 1 and 0, makes unicorn call the hook for
        // all addresses.
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::onCode), this, 1, 0),
              "code hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&Impl::onUnmapped), this, 1,
                          0),
              "unmapped hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(&Impl::onProt), this, 1, 0),
              "protection hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&Impl::onFlashRead), this, 0,
                          kFlashSize - 1),
              "flash read hook");
        check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&Impl::onIntr), this, 1, 0),
              "interrupt hook");
        if (m.ramArray_) {
            // Covers both halves, bytes 64 to 191 of the array, to count what the firmware loads
            // from the storage region.
            const uint64_t from = m.ramArray_->address + kRamRegionStart;
            check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&Impl::onRamRegionRead), this,
                              from, from + 2 * kRamHalf - 1),
                  "region read hook");
        }
    }

    void resetPeripherals()
    {
        /* A chip reset: the controller idles with the cut and forced flags
         * lifted; the configuration field sets the protection and the
         * registers that mirror it. */
        ctl.rearm();
        ctl.set_latency(m.options_.commandPolls);
        ctl.write_placr(0);
        const uint8_t *flash = ctl.flash();
        // The flash must already hold the image here, because these bytes come from the
        // configuration field in flash. The order matches ftfaRead: index 0 and 1 for offsets 2
        // and 3, index 2 to 5 for offsets 0x10 to 0x13.
        config = {flash[kFlashConfigFsec], flash[kFlashConfigFopt], flash[kFlashConfigFprot],
                  flash[kFlashConfigFprot + 1], flash[kFlashConfigFprot + 2], flash[kFlashConfigFprot + 3]};
        /* PROT[n] (0 = protected) guards the n-th 1/32 of the flash:
         * FPROT3 holds PROT[7:0], FPROT0 PROT[31:24]. */
        const uint32_t prot = config[2] | config[3] << 8 | config[4] << 16 | static_cast<uint32_t>(config[5]) << 24;
        for (uint32_t s = 0; s < ftfa_sim::kSectorCount; ++s) {
            // Sector 5 starts at 5120, and 5120 / 4096 = 1, so bit 1 decides. A clear bit means
            // protected.
            ctl.protect_sector(s, (prot >> (s * kFlashSectorSize / kProtRegion) & 1u) == 0u);
        }
        fcnfg = 0;
        pending = FlashCommand{};
        commands.clear();
        // Taken after the PLACR write above, so nothing the reset itself adds to the controller's
        // counter shows up in cacheClears().
        clearsAtReset = ctl.cache_clears();
        copOn = true;
        copWritten = false;
        copc = kCopcReset;
        if (m.armNext_) {
            // The hook applies to one reset only. It is moved out and cleared before it runs, and
            // it runs last so that rearm() cannot wipe what it sets up.
            auto arm = std::move(m.armNext_);
            m.armNext_ = nullptr;
            arm(ctl);
        }
    }

    unsigned cacheClears() const { return ctl.cache_clears() - clearsAtReset; }

    /* ---- flash controller ---- */

    bool overlapsImage(uint32_t from, uint32_t size) const
    {
        for (const auto &seg : m.image_.segments()) {
            // Half-open ranges: two that merely touch do not overlap.
            if (from < seg.address + seg.bytes.size() && seg.address < from + size) {
                return true;
            }
        }
        return false;
    }

    void fstatWrite(uint8_t value)
    {
        // Writing CCIF as 1 asks for a launch, which counts only while no command runs.
        const bool launch = (value & kFstatCcif) != 0 && !ctl.busy();
        if (launch && copOn) {
            // The error flags are cleared by writing 1 to them, so one write can clear them and
            // launch. These are the flags left after that clearing. If ACCERR or FPVIOL would
            // remain, the launch is not going to happen and the watchdog rule does not apply; the
            // write then goes on to the note below.
            const uint8_t flags = static_cast<uint8_t>(ctl.read_fstat() & ~(value & 0x70u));
            if ((flags & (kFstatAccerr | kFstatFpviol)) == 0) {
                fail(Failure::Kind::WatchdogOn, "flash command launched while the COP watchdog is on", kFtfaBase);
                return;
            }
        }
        // The controller decides whether the write launches anything. Comparing its counters
        // before and after the write shows the outcome without repeating its rules here.
        const uint32_t launched = ctl.commands_launched();
        const uint32_t violations = ctl.protocol_violations();
        ctl.write_fstat(value);
        if (ctl.commands_launched() != launched) {
            const ftfa_sim::Command &c = ctl.log().back();
            pending = FlashCommand{};
            pending.code = c.code;
            pending.address = c.address;
            pending.data = c.data;
            pending.launchPc = pc;
            /* The flash does not change between the launch and the
             * completion, so the request can be judged now. */
            if (c.code == kCmdProgramLongword && (c.flags & (kFstatAccerr | kFstatFpviol)) == 0 &&
                c.address + 4u <= kFlashSize) {
                for (uint32_t k = 0; k < 4; ++k) {
                    // Programming can only turn ones into zeros. A request for 0xF0 over a stored
                    // 0x0F gives 0xF0 & 0xF0, which is not zero, so it asks for ones where the
                    // flash holds zeros; over an erased 0xFF the result is 0. Byte k of the
                    // longword is bits 8k to 8k+7.
                    if ((static_cast<uint8_t>(c.data >> (8 * k)) & ~ctl.flash()[c.address + k]) != 0) {
                        pending.programmedZeros = true;
                    }
                }
            }
        } else if (launch && ctl.protocol_violations() != violations) {
            note(kFtfaBase, "launch ignored: ACCERR or FPVIOL still set");
        }
    }

    uint8_t fstatRead()
    {
        // Reading FSTAT is what moves a running command forward in the model. The change from busy
        // to idle across this read marks the completion, so complete() runs once per command.
        const bool wasBusy = ctl.busy();
        const uint8_t value = ctl.read_fstat();
        if (wasBusy && !ctl.busy()) {
            complete(value);
        }
        return value;
    }

    void complete(uint8_t verdict)
    {
        FlashCommand &c = pending;
        const ftfa_sim::Command &done = ctl.log().back();
        c.verdict = verdict;
        c.happened = done.happened;
        c.torn = done.torn;
        if (c.code != kCmdEraseSector && c.code != kCmdProgramLongword) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "flash command 0x%02X is not modelled: ACCERR", c.code);
            note(kFtfaBase + 7, buf);
        } else if (c.happened || c.torn) {
            // An erase address may point anywhere in its sector and is rounded down: 0x19010
            // becomes 0x19000.
            const uint32_t from = c.code == kCmdEraseSector ? c.address & ~(kFlashSectorSize - 1u) : c.address;
            const uint32_t size = c.code == kCmdEraseSector ? kFlashSectorSize : 4u;
            if (overlapsImage(from, size)) {
                // The controller changes the mapped flash behind the engine's back, so code
                // already translated from these addresses would keep running in its old form. A
                // torn command counts too, since it may have changed part of the range.
                uc_ctl_remove_cache(uc, from, from + size);
            }
        }
        // Stored before the power cut is handled, so the interrupted command is also in the list.
        commands.push_back(c);
        if (ctl.cut_happened()) {
            /* The power is gone: the core stops with the command. */
            powerCut = true;
            uc_emu_stop(uc);
        }
    }

    uint8_t ftfaRead(uint32_t offset)
    {
        switch (offset) {
        case 0:
            return fstatRead();
        case 1:
            return fcnfg;
        case 2:
        case 3:
            return config[offset - 2];
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
            return config[offset - 0x10 + 2];
        default:
            // Offsets 4 to 0x0F end up here: the values written through write_fccob8 and
            // write_fccob32 are not read back.
            note(kFtfaBase + offset, "read of an FCCOB register reads as zero");
            return 0;
        }
    }

    void ftfaWrite(uint32_t offset, uint8_t value)
    {
        if (offset == 0) {
            fstatWrite(value);
        } else if (offset >= 4 && offset < 0x0C) {
            // The model drops a write made during a command; the growing violation count is the
            // sign of it.
            const uint32_t violations = ctl.protocol_violations();
            ctl.write_fccob8(offset, value);
            if (ctl.protocol_violations() != violations) {
                note(kFtfaBase + offset, "FCCOB write while a command runs: ignored");
            }
        } else if (offset == 1) {
            fcnfg = value;
        } else {
            note(kFtfaBase + offset, "write to a read-only FTFA register: ignored");
        }
    }

    /* ---- peripheral windows ---- */

    uint64_t peripheralRead(uint32_t address, unsigned size)
    {
        if (address >= kFtfaBase && address < kFtfaBase + kFtfaSize) {
            uint64_t v = 0;
            // Wider reads are put together from byte registers, lowest offset in the lowest byte.
            // Bytes past the last register stay zero.
            for (unsigned k = 0; k < size && address + k < kFtfaBase + kFtfaSize; ++k) {
                v |= uint64_t{ftfaRead(address - kFtfaBase + k)} << (8 * k);
            }
            return v;
        }
        if (address == kSimCopc) {
            return copc;
        }
        if (address == kMcmPlacr) {
            return ctl.read_placr();
        }
        note(address, "read of " + std::to_string(size) + " bytes at " + hex32(address) + " reads as zero");
        return 0;
    }

    void peripheralWrite(uint32_t address, unsigned size, uint64_t value)
    {
        if (address >= kFtfaBase && address < kFtfaBase + kFtfaSize) {
            const uint32_t offset = address - kFtfaBase;
            // An aligned word write to FCCOB is passed on whole. Other accesses are split below
            // into byte writes, lowest offset first.
            if (size == 4 && (offset == 4 || offset == 8)) {
                const uint32_t violations = ctl.protocol_violations();
                ctl.write_fccob32(offset, static_cast<uint32_t>(value));
                if (ctl.protocol_violations() != violations) {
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
                // Only the low byte is kept. Any first write uses up the single chance, even one
                // that leaves the watchdog on.
                copc = static_cast<uint32_t>(value) & 0xFFu;
                copOn = (copc & kCopcCopt) != 0;
            }
            return;
        }
        if (address == kMcmPlacr) {
            ctl.write_placr(static_cast<uint32_t>(value));
            return;
        }
        note(address, "write of " + std::to_string(size) + " bytes at " + hex32(address) + " ignored");
    }

    static uint64_t mmioRead(uc_engine *, uint64_t offset, unsigned size, void *user)
    {
        // Unicorn passes an offset within the window, so the context supplies the window's base to
        // rebuild the full address.
        auto *ctx = static_cast<std::pair<Impl *, uint32_t> *>(user);
        return ctx->first->peripheralRead(ctx->second + static_cast<uint32_t>(offset), size);
    }

    static void mmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
    {
        auto *ctx = static_cast<std::pair<Impl *, uint32_t> *>(user);
        ctx->first->peripheralWrite(ctx->second + static_cast<uint32_t>(offset), size, value);
    }

    /* ---- hooks ---- */

    static void onCode(uc_engine *, uint64_t address, uint32_t, void *user)
    {
        auto *s = static_cast<Impl *>(user);
        /* Nothing may unwind through the engine. */
        try {
            s->step(static_cast<uint32_t>(address));
        } catch (const std::exception &e) {
            s->fail(Failure::Kind::Engine, e.what(), static_cast<uint32_t>(address));
        }
    }

    void step(uint32_t address)
    {
        // Set before any check so that fail() and note() name the current instruction.
        pc = address;
        ++count;
        if (m.options_.onInstruction) {
            m.options_.onInstruction(address);
        }
        // Flash cannot be fetched from while a command runs, so firmware has to launch and poll
        // from code in RAM. Such addresses lie above kFlashSize and pass this test.
        if (ctl.busy() && address < kFlashSize) {
            fail(Failure::Kind::FlashBusyFetch,
                 "instruction fetched from flash while a flash command runs (launched at pc " +
                     hex32(pending.launchPc) + ": flash cannot be read until CCIF is set)",
                 address);
            return;
        }
        if (count > countLimit) {
            fail(Failure::Kind::InstructionLimit,
                 "instruction limit of " + std::to_string(m.options_.instructionLimit) + " reached", address);
            return;
        }
        if (inCall) {
            // The hook runs before the instruction, so a push shows in the sample taken at the
            // next one.
            const uint32_t sp = reg(UC_ARM_REG_SP);
            lowestSp = std::min(lowestSp, sp);
        }
        // Watched functions are counted in each mode, also inside a traced call.
        if (!watched.empty()) {
            if (auto it = watched.find(address); it != watched.end()) {
                ++entryCounts[it->second];
            }
        }
        if (mode != Mode::Run) {
            return;
        }
        if (inCall) {
            // The address alone is not enough: the same return address can be reached deeper in a
            // recursion. The stack pointer has to be back at its value on entry as well.
            if (address == returnPc && reg(UC_ARM_REG_SP) == returnSp) {
                finishTracedCall();
            }
            // While a call is traced, other entry points reached from it are not recorded as calls
            // of their own, and main is not checked for idling.
            return;
        }
        if (auto it = storeEntries.find(address); it != storeEntries.end()) {
            beginTracedCall(it->second);
            return;
        }
        if (address >= main.address && address < main.address + main.size) {
            // An address in main that comes round idleRepeats times with no traced call completed
            // in between is taken as the idle loop. With a limit of 3, a branch to itself stops
            // the run on its third visit. finishTracedCall clears the counts, so a loop that keeps
            // calling the store is not taken for idle.
            if (++mainVisits[address] >= m.options_.idleRepeats) {
                idle = true;
                idlePc = address;
                uc_emu_stop(uc);
            }
        }
    }

    void beginEffects()
    {
        // Counters keep running across calls; endEffects() subtracts these snapshots.
        startCount = count;
        startCommand = commands.size();
        startClears = cacheClears();
        startRegionBytes = regionBytes;
        startEntries = entryCounts;
        lowestSp = reg(UC_ARM_REG_SP);
    }

    /* endCount: instructions executed up to the call's last one. */
    CallEffects endEffects(uint64_t endCount) const
    {
        CallEffects e;
        e.instructions = endCount - startCount;
        e.commands.assign(commands.begin() + static_cast<std::ptrdiff_t>(startCommand), commands.end());
        e.cacheClears = cacheClears() - startClears;
        e.regionBytesRead = regionBytes - startRegionBytes;
        e.lowestSp = lowestSp;
        for (const auto &[name, n] : entryCounts) {
            auto it = startEntries.find(name);
            // A function first watched after the snapshot has no start value and counts from zero.
            e.entries[name] = n - (it == startEntries.end() ? 0 : it->second);
        }
        return e;
    }

    void beginTracedCall(const std::string &name)
    {
        inCall = true;
        current = StoreCall{};
        current.name = name;
        current.args = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3)};
        // LR and SP hold the caller's values only at the first instruction, before the function's
        // prologue runs.
        returnPc = reg(UC_ARM_REG_LR) & ~1u;
        returnSp = reg(UC_ARM_REG_SP);
        beginEffects();
        /* The step that entered the call counts inside it. */
        --startCount;
        if (name == "WriteString") {
            // Taken on entry, before the call can change the buffer. The length is the low byte of
            // the third argument.
            current.data = safeRead(current.args[1], current.args[2] & 0xFFu);
        }
    }

    void finishTracedCall()
    {
        inCall = false;
        StoreCall &c = current;
        const uint32_t r0 = reg(UC_ARM_REG_R0);
        const uint32_t r1 = reg(UC_ARM_REG_R1);
        switch (resultWidth(c.name)) {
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
            c.result = uint64_t{r1} << 32 | r0;
            break;
        }
        /* The step at the return address belongs to the caller. */
        c.effects = endEffects(count - 1);
        // The index is read from RAM at the moment of return, before the caller runs on.
        c.indexAfter = m.index();
        c.writeAddressAfter = m.writeAddress();
        if (c.name == "ReadString") {
            // The output buffer is filled only once the call returns, so it is read here and not
            // on entry.
            c.data = safeRead(c.args[1], c.args[2] & 0xFFu);
        } else if (const unsigned w = tryReadWidth(c.name); w != 0 && c.result == 0) {
            // A TryRead value is taken only when the status is 0; otherwise data stays empty.
            c.data = safeRead(c.args[1], w);
        }
        const uint32_t id = c.args[0] & 0xFFFFu;
        if (c.name.starts_with("Write") && c.result == 0 && id < c.indexAfter.size()) {
            // Only a successful write with an id inside the index gets a record address; the range
            // test also covers an image without variablesList, where the index is empty.
            c.recordAddress = c.indexAfter[id];
        }
        calls.push_back(std::move(c));
        mainVisits.clear();
    }

    std::vector<uint8_t> safeRead(uint32_t address, uint32_t size) const
    {
        // A pointer from the firmware may lie outside flash and RAM. That gives empty data here,
        // because an exception reaching onCode would end the run as an engine failure.
        try {
            return m.read(address, size);
        } catch (const std::exception &) {
            return {};
        }
    }

    static bool onUnmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
    {
        auto *s = static_cast<Impl *>(user);
        const char *what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch"
                           : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                           : "read";
        s->fail(Failure::Kind::Unmapped,
                std::string(what) + " of " + std::to_string(size) + " bytes outside the memory map",
                static_cast<uint32_t>(address));
        // False tells the engine that the access was not repaired, so emulation ends.
        return false;
    }

    static bool onProt(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
    {
        auto *s = static_cast<Impl *>(user);
        const auto a = static_cast<uint32_t>(address);
        if (type == UC_MEM_WRITE_PROT && a < kFlashSize) {
            s->fail(Failure::Kind::FlashStore,
                    "store of " + std::to_string(size) +
                        " bytes to flash (flash is programmed only by commands)",
                    a);
        } else {
            s->fail(Failure::Kind::Unmapped, "access not allowed by the memory map", a);
        }
        return false;
    }

    static void onFlashRead(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user)
    {
        auto *s = static_cast<Impl *>(user);
        if (address >= kOnchipRegionStart && address < kOnchipRegionStart + 2 * kOnchipHalf) {
            // Counted by the start address of the access, with its full width.
            s->regionBytes += static_cast<unsigned>(size);
        }
        if (s->ctl.busy()) {
            s->fail(Failure::Kind::FlashBusyRead,
                    "data read from flash while a flash command runs (launched at pc " +
                        hex32(s->pending.launchPc) + ")",
                    static_cast<uint32_t>(address));
        }
    }

    static void onRamRegionRead(uc_engine *, uc_mem_type, uint64_t, int size, int64_t, void *user)
    {
        static_cast<Impl *>(user)->regionBytes += static_cast<unsigned>(size);
    }

    static void onIntr(uc_engine *, uint32_t intno, void *user)
    {
        auto *s = static_cast<Impl *>(user);
        s->fail(Failure::Kind::CpuException, "CPU exception: " + exceptionName(intno), s->reg(UC_ARM_REG_PC));
    }

    /* Runs from begin to until; a failure found by a hook or by the engine
     * ends up in `failure`. */
    void emulate(uint32_t begin, uint32_t until)
    {
        // The limit applies to each emulation separately, while count itself goes on from the last
        // reset.
        countLimit = count + m.options_.instructionLimit;
        // Bit 0 selects Thumb state for the engine. Emulation ends before the instruction at until
        // is executed, so that one is not counted.
        const uc_err err = uc_emu_start(uc, begin | 1u, until, 0, 0);
        // An error that follows a failure already recorded by a hook is only its consequence.
        if (err != UC_ERR_OK && !failure) {
            pc = reg(UC_ARM_REG_PC);
            if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
                fail(Failure::Kind::CpuException, "CPU exception: undefined instruction", pc);
            } else {
                fail(Failure::Kind::Engine, std::string("emulation stopped: ") + uc_strerror(err), pc);
            }
        }
    }
};

/* ------------------------------------------------------------------------ */

Machine::Machine(const ElfImage &image, Options options)
    : image_(image), options_(std::move(options)), controller_(std::make_unique<ftfa_sim::Controller>())
{
    // This symbol selects the profile: with the array present the store lives in RAM, otherwise in
    // on-chip flash. It has to be known before reset(), whose open() hooks the array.
    if (auto s = image_.symbol("arrayFlashInRam"); s && !s->function) {
        ramArray_ = s;
    }
    // Needs only the controller, and has to come before reset(), which reads the vector table and
    // the configuration field from flash.
    programImage();
    impl_ = std::make_unique<Impl>(*this);
    for (const std::string &name : storeEntryPoints()) {
        if (auto s = image_.symbol(name); s && s->function) {
            // If two names share one address, emplace keeps the first, and calls are recorded
            // under that name.
            impl_->storeEntries.emplace(s->address, name);
        }
    }
    // watch() throws for a missing function; this test keeps images without FlashRead usable.
    if (image_.symbol("FlashRead")) {
        watch("FlashRead");
    }
    auto mainSym = image_.symbol("main");
    if (!mainSym || !mainSym->function) {
        throw std::runtime_error(image_.path() + ": no function main");
    }
    impl_->main = *mainSym;
    reset();
}

Machine::~Machine() = default;

std::vector<uint8_t> Machine::flash() const
{
    return controller_->save();
}

void Machine::programImage()
{
    /* Like a flash programmer: erase each sector the image occupies, then
     * program the image; everything else is kept. */
    for (const auto &seg : image_.segments()) {
        const uint32_t first = seg.address / kFlashSectorSize;
        // The last byte decides the last sector: 0x20 bytes at 0x3F0 end at 0x40F, so sectors 0
        // and 1 are erased.
        const uint32_t last = static_cast<uint32_t>((seg.address + seg.bytes.size() - 1) / kFlashSectorSize);
        for (uint32_t s = first; s <= last; ++s) {
            std::fill_n(controller_->flash() + s * kFlashSectorSize, kFlashSectorSize, uint8_t{0xFF});
        }
    }
    // A separate loop, because two segments can share a sector and a later erase would wipe a
    // segment already programmed.
    for (const auto &seg : image_.segments()) {
        controller_->load(seg.address, seg.bytes);
    }
}

bool Machine::loadFlash(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is not an error: false is returned and the flash stays as it
    // was. A file of the wrong size throws before anything changes.
    if (!in) {
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kFlashSize) {
        throw std::runtime_error(path + ": a flash file holds exactly " + std::to_string(kFlashSize) +
                                 " bytes, this one " + std::to_string(bytes.size()));
    }
    controller_->load(0, bytes);
    // The image goes over the loaded contents, so the sectors it occupies hold the current program
    // while the others, such as stored data, come from the file.
    programImage();
    reset();
    return true;
}

void Machine::saveFlash(const std::string &path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(controller_->flash()), static_cast<std::streamsize>(kFlashSize));
    if (!out) {
        throw std::runtime_error(path + ": cannot write the flash file");
    }
}

void Machine::reset()
{
    Impl &s = *impl_;
    s.open();
    // Refilled in place, since the engine has this buffer mapped.
    std::fill(s.ram.begin(), s.ram.end(), kRamFill);
    s.resetPeripherals();
    s.failure = Failure{};
    s.count = 0;
    s.inCall = false;
    s.calls.clear();
    s.mainVisits.clear();
    s.idle = false;
    s.powerCut = false;
    s.mode = Impl::Mode::Free;
    /* The core does not fetch SP and PC from the vector table itself. */
    s.resetSp = read32(0);
    s.resetPc = read32(4);
    s.setReg(UC_ARM_REG_SP, s.resetSp);
    s.callSp = s.resetSp;
    s.pc = s.resetPc & ~1u;
}

RunResult Machine::run()
{
    reset();
    Impl &s = *impl_;
    RunResult result;
    // emulate() sets the Thumb bit itself, which would hide a bad vector, so it is checked here
    // first.
    if ((s.resetPc & 1u) == 0) {
        result.failure.kind = Failure::Kind::CpuException;
        result.failure.what = "reset vector without the Thumb bit";
        result.failure.pc = s.resetPc;
        return result;
    }
    s.mode = Impl::Mode::Run;
    s.emulate(s.resetPc, kReturnTrap);
    // A good run ends by idling or by a power cut. Reaching the return trap or stopping in any
    // other way means main never settled.
    if (!s.failure && !s.idle && !s.powerCut) {
        s.pc = s.reg(UC_ARM_REG_PC);
        s.fail(Failure::Kind::NoIdleLoop, "emulation ended before main reached its idle loop", s.pc);
    }
    s.mode = Impl::Mode::Free;
    result.failure = s.failure;
    result.calls = std::move(s.calls);
    s.calls.clear();
    if (s.inCall) {
        // A call cut short by a failure or by the power cut has not been through finishTracedCall:
        // it carries its name and arguments, but no result or effects.
        result.unfinished = s.current;
        s.inCall = false;
    }
    result.instructions = s.count;
    result.idlePc = s.idlePc;
    result.powerCut = s.powerCut;
    return result;
}

Failure Machine::runToMain()
{
    reset();
    Impl &s = *impl_;
    s.mode = Impl::Mode::ToMain;
    // Stops before main's first instruction, with the start-up code done and RAM initialised by
    // it.
    s.emulate(s.resetPc, s.main.address);
    s.mode = Impl::Mode::Free;
    if (!s.failure && s.reg(UC_ARM_REG_PC) != s.main.address) {
        s.fail(Failure::Kind::Engine, "the start-up did not reach main", s.main.address);
    }
    // The ARM calling convention wants the stack 8-byte aligned at a call, so this rounds down:
    // 0x1FFFFFFC becomes 0x1FFFFFF8.
    s.callSp = s.reg(UC_ARM_REG_SP) & ~7u;
    return s.failure;
}

CallResult Machine::call(std::string_view symbol, std::array<uint32_t, 4> args)
{
    auto fn = image_.symbol(symbol);
    if (!fn || !fn->function) {
        throw std::runtime_error(image_.path() + ": no function " + std::string(symbol));
    }
    return callAddress(fn->address, args);
}

CallResult Machine::callAddress(uint32_t address, std::array<uint32_t, 4> args)
{
    Impl &s = *impl_;
    CallResult result;
    const uint32_t entry = address & ~1u;
    // Only the failure is cleared; RAM, flash and registers keep what earlier calls left.
    s.failure = Failure{};
    const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    for (size_t k = 0; k < 4; ++k) {
        s.setReg(regs[k], args[k]);
    }
    // Each call starts at the same depth, below any bytes placed by pushBytes.
    s.setReg(UC_ARM_REG_SP, s.callSp);
    // The function returns to the trap address, where emulation stops. Bit 0 has to be set,
    // because a return to an address without it would leave Thumb state.
    s.setReg(UC_ARM_REG_LR, kReturnTrap | 1u);
    s.mode = Impl::Mode::Call;
    // Makes step() sample the stack depth. In Call mode it goes no further, so entry points are
    // not traced as separate calls.
    s.inCall = true;
    s.powerCut = false;
    s.pc = entry;
    // Taken before the first instruction is counted, and the trap itself is never executed, so no
    // correction by one is needed as in the traced calls.
    s.beginEffects();
    s.emulate(entry, kReturnTrap);
    s.inCall = false;
    s.mode = Impl::Mode::Free;
    if (!s.failure && !s.powerCut && s.reg(UC_ARM_REG_PC) != kReturnTrap) {
        s.fail(Failure::Kind::Engine, "the call of " + hex32(entry) + " did not return",
               s.reg(UC_ARM_REG_PC));
    }
    result.failure = s.failure;
    result.powerCut = s.powerCut;
    result.r0 = s.reg(UC_ARM_REG_R0);
    result.r1 = s.reg(UC_ARM_REG_R1);
    result.effects = s.endEffects(s.count);
    return result;
}

uint32_t Machine::pushBytes(std::span<const uint8_t> bytes)
{
    Impl &s = *impl_;
    // Rounded up to a multiple of 8 to keep the stack aligned: 13 bytes take 16.
    const auto size = static_cast<uint32_t>((bytes.size() + 7u) & ~size_t{7});
    // At least 0x100 bytes stay free above the bottom of RAM for the called function's stack.
    if (s.callSp - kRamBase < size + 0x100u) {
        throw std::runtime_error("pushBytes: no room below the stack");
    }
    // The space is not given back after a call; it lasts until reset() or runToMain() sets callSp
    // again.
    s.callSp -= size;
    write(s.callSp, bytes);
    return s.callSp;
}

void Machine::watch(std::string_view function)
{
    auto fn = image_.symbol(function);
    if (!fn || !fn->function) {
        throw std::runtime_error(image_.path() + ": no function " + std::string(function));
    }
    impl_->watched.emplace(fn->address, std::string(function));
    // Starting at zero makes the name appear in the effects even if the function is never entered.
    impl_->entryCounts.emplace(std::string(function), 0);
}

std::vector<uint8_t> Machine::read(uint32_t address, uint32_t size) const
{
    // Computed in 64 bits so that an address near the top of the range cannot wrap round and pass
    // the checks.
    const uint64_t end = uint64_t{address} + size;
    if (end <= kFlashSize) {
        return {controller_->flash() + address, controller_->flash() + end};
    }
    if (address >= kRamBase && end <= uint64_t{kRamBase} + kRamSize) {
        const auto &ram = impl_->ram;
        // Taken from the host buffers directly, so neither the engine nor its read hooks are
        // involved and the region byte count is not disturbed.
        return {ram.begin() + (address - kRamBase),
                ram.begin() + static_cast<std::ptrdiff_t>(end - kRamBase)};
    }
    throw std::runtime_error("read of " + std::to_string(size) + " bytes at " + hex32(address) +
                             " outside flash and RAM");
}

uint32_t Machine::read32(uint32_t address) const
{
    const auto b = read(address, 4);
    // Little-endian. The top byte is cast first, because shifting it as a signed int could reach
    // the sign bit.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void Machine::write(uint32_t address, std::span<const uint8_t> bytes)
{
    if (address < kRamBase || uint64_t{address} + bytes.size() > uint64_t{kRamBase} + kRamSize) {
        throw std::runtime_error("write at " + hex32(address) + " outside RAM");
    }
    std::copy(bytes.begin(), bytes.end(), impl_->ram.begin() + (address - kRamBase));
}

std::vector<uint32_t> Machine::index() const
{
    auto s = image_.symbol("variablesList");
    if (!s || s->function) {
        return {};
    }
    // One 32-bit entry per id, with the count taken from the symbol's size.
    std::vector<uint32_t> out(s->size / 4);
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = read32(s->address + static_cast<uint32_t>(4 * k));
    }
    return out;
}

uint32_t Machine::writeAddress() const
{
    auto s = image_.symbol("gFlashWriteAddress");
    // All ones stands for an image without this variable.
    return s && !s->function ? read32(s->address) : 0xFFFFFFFFu;
}

std::vector<uint8_t> Machine::ramArray() const
{
    return ramArray_ ? read(ramArray_->address, ramArray_->size) : std::vector<uint8_t>{};
}

Region Machine::region() const
{
    Region r;
    if (ramArray_) {
        r.start = kRamRegionStart;
        r.halfSize = kRamHalf;
        const auto bytes = ramArray();
        // The array has to hold at least 64 + 2 * 64 = 192 bytes; otherwise bytes stays empty and
        // decodeHalf reports both halves as outside the region.
        if (bytes.size() >= kRamRegionStart + 2 * kRamHalf) {
            r.bytes.assign(bytes.begin() + kRamRegionStart, bytes.begin() + kRamRegionStart + 2 * kRamHalf);
        }
    } else {
        r.start = kOnchipRegionStart;
        r.halfSize = kOnchipHalf;
        r.bytes = controller_->save(kOnchipRegionStart, 2 * kOnchipHalf);
    }
    return r;
}

bool Machine::watchdogOn() const
{
    return impl_->copOn;
}

unsigned Machine::totalCacheClears() const
{
    return impl_->cacheClears();
}

} // namespace nvvars_emu
