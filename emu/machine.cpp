// SPDX-License-Identifier: MIT
#include "machine_impl.h"

#include "elf_symbols.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <tuple>

namespace nvvars::emu {

// Gives exactly ten characters, which fit buf with the terminator: 0x1F becomes "0x0000001F".
std::string Hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

namespace {

std::string CpuExceptionName(uint32_t intno)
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

// An access of 4 bytes might read: "read of 4 bytes outside the memory map; pc 0x00000412 in
// main+0x12, address 0x50000000". The function part is dropped when no symbol covers the pc.
std::string Failure::message() const
{
    if (kind == Kind::none) {
        return "no failure";
    }
    return what + "; pc " + Hex32(pc) + (function.empty() ? "" : " in " + function) + ", address " + Hex32(address);
}

/* ---- the engine and its hooks ---- */

void Machine::Impl::fail(Failure::Kind kind, std::string what, uint32_t address)
{
    // The first failure wins. A later report leaves the record as it is, because it is often a
    // consequence of the first, but the engine is still asked to stop.
    if (!failure) {
        failure.kind = kind;
        failure.what = std::move(what);
        failure.pc = pc;
        failure.function = m.image_.describe(pc);
        failure.address = address;
    }
    uc_emu_stop(uc);
}

// Decides what a CPU fault leads to: the end of the run, a lock-up, or an entry into HardFault.
// The entry is not made here, since this runs inside engine callbacks: the flag and the return
// address are left for emulate(), which acts on them once uc_emu_start has returned.
void Machine::Impl::cpuFault(Failure::Kind kind, std::string what, uint32_t address, uint32_t resumePc)
{
    // One fault can be reported more than once before the engine has stopped, so anything after
    // the first report is dropped until emulate() has dealt with it.
    if (failure || hardFaultToEnter) {
        return;
    }
    // Mode::run is set by run() alone, so call() and runToMain() end at the faulting instruction
    // even with faultsToHandler set.
    if (!m.options_.faultsToHandler || mode != Mode::run) {
        fail(kind, std::move(what), address);
        return;
    }
    const bool locked =
        std::any_of(active.begin(), active.end(), [](uint32_t e) { return e == kHardFault || e == kNmi; });
    if (locked) {
        /* The chip cannot take HardFault from there: it locks up. */
        fail(kind, what + " in the " + ExceptionName(active.back()) + " handler: the core locks up", address);
        return;
    }
    /* The run reports the first; a handler that returns may meet more. */
    if (!vectoredFault) {
        vectoredFault = Failure{kind, std::move(what), pc, m.image_.describe(pc), address};
    }
    hardFaultToEnter = true;
    faultReturnPc = resumePc;
    uc_emu_stop(uc);
}

/* The first instruction run from .ramfunc: RAM there must hold the
 * section's load image, which the start-up copies from flash. Code that is
 * not there runs whatever RAM holds, and fails later with no clue. */
void Machine::Impl::checkRamfuncCopied(uint32_t address)
{
    // Set before the comparison, so that it is made once per reset whatever its result; reset()
    // clears the flag.
    ramfuncChecked = true;
    const uint32_t offset = ramfunc.address - kRamBase;
    // The first test must stay first: for an address below kRamBase the subtraction above has
    // wrapped, and offset means nothing. A section that does not lie wholly in RAM is left
    // unchecked.
    if (ramfunc.address < kRamBase || offset + ramfunc.size > ram.size()) {
        return;
    }
    // Flash is mapped at address 0, so a load address serves directly as an offset into the
    // controller's flash.
    const uint8_t *image = ctl.flash() + ramfunc.loadAddress;
    if (!std::equal(image, image + ramfunc.size, ram.begin() + offset)) {
        fail(Failure::Kind::cpuException,
             "code run from .ramfunc (RAM " + Hex32(ramfunc.address) + ", " + std::to_string(ramfunc.size) +
                 " bytes) is not the section's load image at " + Hex32(ramfunc.loadAddress) +
                 ": the start-up did not copy .ramfunc to RAM (copy it from __ramfunc_load before the first store "
                 "call, as .data is copied, or place *(.ramfunc .ramfunc.*) inside .data)",
             address);
    }
}

void Machine::Impl::note(uint32_t address, const std::string &text)
{
    // Notes are keyed by the address accessed, not by pc or text, so a loop polling one register
    // logs one line. Without a log callback nothing is inserted.
    if (m.options_.log && logged.insert(address).second) {
        m.options_.log("pc " + Hex32(pc) + ": " + text);
    }
}

// For engine set-up, where an error means that the machine cannot work at all: it throws rather
// than recording a Failure.
void Machine::Impl::check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

// Builds a fresh engine, which reset() does every time. Flash and RAM are mapped by pointer, so
// the engine and the host share the same bytes: read() and write() need no engine call, and
// neither buffer may move or be freed while the engine is open.
void Machine::Impl::open()
{
    close();
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    /* Must precede everything else: the model is fixed by the first use. */
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "select Cortex-M0");
    // No write permission, so that a store to flash reaches onProt() instead of changing the
    // controller's bytes.
    check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, ctl.flash()), "map flash");
    check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "map RAM");
    // The two bytes are the Thumb nop 0xBF00 in little-endian order. The test on k + 1 keeps the
    // second store inside the page.
    for (size_t k = 0; k + 1 < excReturnPage.size(); k += 2) {
        excReturnPage[k] = 0x00; /* nop: never executed, the code hook ends the handler */
        excReturnPage[k + 1] = 0xBF;
    }
    check(uc_mem_map_ptr(uc, kExcReturnPage, static_cast<uint32_t>(excReturnPage.size()), UC_PROT_READ | UC_PROT_EXEC,
                         excReturnPage.data()),
          "map EXC_RETURN page");
    windowContexts.clear();
    // The engine keeps the address of each element as its callback context. The reserve is what
    // stops emplace_back from moving elements already handed over; without it those pointers would
    // dangle.
    windowContexts.reserve(std::size(kWindows));
    for (const Window &w : kWindows) {
        windowContexts.emplace_back(this, w.base);
        void *ctx = &windowContexts.back();
        check(uc_mmio_map(uc, w.base, w.size, &Impl::mmioRead, ctx, &Impl::mmioWrite, ctx), "map peripherals");
    }
    uc_hook h;
    // In unicorn a begin address above the end address (1, 0) makes a hook cover the whole address
    // space. The two read hooks below give real ranges instead, whose last address is inclusive,
    // hence the - 1.
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::onCode), this, 1, 0), "code hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&Impl::onUnmapped), this, 1, 0),
          "unmapped hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(&Impl::onProt), this, 1, 0),
          "protection hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&Impl::onFlashRead), this, 0, kFlashSize - 1),
          "flash read hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&Impl::onIntr), this, 1, 0), "interrupt hook");
    if (m.ramArray_) {
        const uint64_t from = m.ramArray_->address + nvvars::host::kRamRegion.start;
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&Impl::onRamRegionRead), this, from,
                          from + nvvars::host::kRamRegion.size - 1),
              "region read hook");
    }
}

void Machine::Impl::onCode(uc_engine *, uint64_t address, uint32_t, void *user)
{
    auto *s = static_cast<Impl *>(user);
    /* Nothing may unwind through the engine. */
    try {
        s->step(static_cast<uint32_t>(address));
    } catch (const std::exception &e) {
        s->fail(Failure::Kind::engine, e.what(), static_cast<uint32_t>(address));
    }
}

// The work done for each instruction, from the code hook, before the instruction executes. The
// order matters: exceptions and the debugger may send the core elsewhere, so they come before the
// counting; the failure checks follow, and tracing and idle detection come last, so that they see
// only instructions that passed the checks.
void Machine::Impl::step(uint32_t address)
{
    // When exceptionAt() has dealt with this address, it is neither counted nor traced as an
    // instruction.
    if (exceptionAt(address)) {
        return;
    }
    pc = address;
    if (m.options_.beforeInstruction) {
        m.options_.beforeInstruction(address);
        // The callback may have called stop() or written pc. The instruction at address then does
        // not run now, so it must not be counted.
        if (failure || reg(UC_ARM_REG_PC) != address) {
            return; /* stopped, or sent elsewhere */
        }
    }
    ++count;
    // instructionLimit is checked against cpuCount, so polling a slow flash command does not use
    // it up: of 100 instructions, 60 of them with a command in flight, 40 count.
    if (!ctl.busy()) {
        ++cpuCount;
    }
    tick();
    if (m.options_.onInstruction) {
        m.options_.onInstruction(address);
    }
    // A busy controller fails fetches from flash only. Code that runs from RAM passes, which is
    // how a firmware can wait for its command.
    if (ctl.busy() && address < kFlashSize) {
        const std::string where = active.empty() ? "" : " in the " + ExceptionName(active.back()) + " handler";
        fail(Failure::Kind::flashBusyFetch,
             "instruction fetched from flash" + where + " while a flash command runs (launched at pc " +
                 Hex32(pending.launchPc) + ": flash cannot be read until CCIF is set)",
             address);
        return;
    }
    if (address >= ramfunc.address && address < ramfunc.address + ramfunc.size && !ramfuncChecked) {
        checkRamfuncCopied(address);
        if (failure) {
            return;
        }
    }
    // With a limit of 5, the sixth counted instruction fails. The message prints the option
    // because countLimit is cumulative: emulate() adds the limit to what cpuCount already holds.
    if (cpuCount > countLimit) {
        fail(Failure::Kind::instructionLimit,
             "instruction limit of " + std::to_string(m.options_.instructionLimit) + " reached", address);
        return;
    }
    if (powerCut || sleepAt(address)) {
        return;
    }
    watchFaultHandler(address);
    if (failure) {
        return;
    }
    // SP is sampled before each instruction, so what a push takes shows up at the next
    // instruction.
    if (inCall) {
        const uint32_t sp = reg(UC_ARM_REG_SP);
        lowestSp = std::min(lowestSp, sp);
    }
    if (!watched.empty()) {
        if (auto it = watched.find(address); it != watched.end()) {
            ++entryCounts[it->second];
        }
    }
    // Call tracing and idle detection serve run() alone; callAddress() gathers its effects itself.
    if (mode != Mode::run) {
        return;
    }
    if (inCall) {
        const uint32_t sp = reg(UC_ARM_REG_SP);
        // A return needs both the address and the stack pointer to match. The return address alone
        // could also be reached deeper in the stack, for instance by a handler running the same
        // code, and would end the call too early. The nested call is tested first because it is
        // the inner one.
        if (!nestedCalls.empty() && address == nestedCalls.back().returnPc && sp == nestedCalls.back().returnSp) {
            finishNestedCall();
        } else if (address == returnPc && sp == returnSp) {
            finishTracedCall();
        } else if (!active.empty()) {
            // Inside a traced call, an entry point is recorded separately only when an exception
            // handler is active. Without one, it is the store calling itself, and that work
            // belongs to the outer call.
            if (auto it = storeEntries.find(address); it != storeEntries.end()) {
                beginNestedCall(it->second);
            }
        }
        // Leaving here also keeps instructions run during a store call out of mainVisits.
        return;
    }
    if (auto it = storeEntries.find(address); it != storeEntries.end()) {
        beginTracedCall(it->second);
        return;
    }
    // Each address in main has its own count, so a one-instruction loop and a longer one both end
    // here: with the default of 64, the first address to be executed for the 64th time marks main
    // idle. Functions that main calls lie outside the range and are not counted.
    if (address >= main.address && address < main.address + main.size) {
        if (++mainVisits[address] >= m.options_.idleRepeats) {
            idle = true;
            idlePc = address;
            uc_emu_stop(uc);
        }
    }
}

/* After a fault taken to HardFault: the handler looping at one place ends
 * the run, as main's idle loop does. */
void Machine::Impl::watchFaultHandler(uint32_t address)
{
    // The whole stack of active exceptions is searched, not just its top, so an exception taken on
    // top of HardFault still counts as being in the handler.
    if (!vectoredFault || std::find(active.begin(), active.end(), kHardFault) == active.end()) {
        return;
    }
    if (++handlerVisits[address] >= m.options_.idleRepeats) {
        // run() recognises this end by comparing the text, so the two strings must be changed
        // together.
        fail(Failure::Kind::cpuException, "HardFault handler idles", address);
    }
}

bool Machine::Impl::onUnmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
{
    auto *s = static_cast<Impl *>(user);
    const char *what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch"
                       : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                       : "read";
    /* A fetch fault returns to the address fetched; a data one to the
     * instruction that made the access. */
    s->cpuFault(Failure::Kind::unmapped,
                std::string(what) + " of " + std::to_string(size) + " bytes outside the memory map",
                static_cast<uint32_t>(address), type == UC_MEM_FETCH_UNMAPPED ? static_cast<uint32_t>(address) : s->pc);
    // False tells the engine that the access was not resolved, and uc_emu_start returns an error.
    // emulate() ignores that error because the failure or the pending HardFault is already
    // recorded.
    return false;
}

bool Machine::Impl::onProt(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user)
{
    auto *s = static_cast<Impl *>(user);
    const auto a = static_cast<uint32_t>(address);
    // Goes to fail() and not to cpuFault(), so a store to flash ends the run at once even with
    // faultsToHandler set.
    if (type == UC_MEM_WRITE_PROT && a < kFlashSize) {
        s->fail(Failure::Kind::flashStore,
                "store of " + std::to_string(size) + " bytes to flash (flash is programmed only by commands)", a);
    } else {
        s->cpuFault(Failure::Kind::unmapped, "access not allowed by the memory map", a,
                    type == UC_MEM_FETCH_PROT ? a : s->pc);
    }
    return false;
}

void Machine::Impl::onFlashRead(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user)
{
    auto *s = static_cast<Impl *>(user);
    // The sum is made in 64 bits so that the end of the region cannot wrap. A word read that
    // starts inside the region adds 4 to regionBytes.
    if (address >= s->m.regionStart_ && address < uint64_t{s->m.regionStart_} + s->m.regionSize_) {
        s->regionBytes += static_cast<unsigned>(size);
    }
    if (s->ctl.busy()) {
        s->fail(Failure::Kind::flashBusyRead,
                "data read from flash while a flash command runs (launched at pc " + Hex32(s->pending.launchPc) + ")",
                static_cast<uint32_t>(address));
    }
}

// Needs no address test: open() installed this hook on the region's range of the array alone.
void Machine::Impl::onRamRegionRead(uc_engine *, uc_mem_type, uint64_t, int size, int64_t, void *user)
{
    static_cast<Impl *>(user)->regionBytes += static_cast<unsigned>(size);
}

void Machine::Impl::onIntr(uc_engine *, uint32_t intno, void *user)
{
    auto *s = static_cast<Impl *>(user);
    const std::string what = "CPU exception: " + CpuExceptionName(intno);
    /* svc (whose SVCall the machine does not raise) and an exception return
     * stop the run as before: neither is a fault. */
    if (intno == 2 || intno == 8) {
        s->fail(Failure::Kind::cpuException, what, s->reg(UC_ARM_REG_PC));
    } else {
        s->cpuFault(Failure::Kind::cpuException, what, s->reg(UC_ARM_REG_PC), s->pc);
    }
}

// Runs the engine until the end address, a failure or another stop, restarting it after each
// HardFault entry. The limit is set once, before the loop, so the handler shares the budget of the
// code that faulted.
void Machine::Impl::emulate(uint32_t begin, uint32_t until)
{
    countLimit = cpuCount + m.options_.instructionLimit;
    for (;;) {
        // Bit 0 of the start address selects Thumb state, the only one a Cortex-M0 has.
        const uc_err err = uc_emu_start(uc, begin | 1u, until, 0, 0);
        // An error that arrives with a failure or a pending HardFault is the echo of a hook's own
        // report. Only an error that no hook explained is classified here.
        if (err != UC_ERR_OK && !failure && !hardFaultToEnter) {
            pc = reg(UC_ARM_REG_PC);
            if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
                cpuFault(Failure::Kind::cpuException, "CPU exception: undefined instruction", pc, pc);
            } else {
                fail(Failure::Kind::engine, std::string("emulation stopped: ") + uc_strerror(err), pc);
            }
        }
        if (!hardFaultToEnter || failure) {
            return;
        }
        /* The faulting instruction is not completed: HardFault is entered
         * with its address stacked, and the engine goes on in the handler. */
        hardFaultToEnter = false;
        if (!enterException(kHardFault, faultReturnPc) || failure) {
            return;
        }
        begin = reg(UC_ARM_REG_PC) & ~1u;
    }
}

/* ---- Machine ---- */

Machine::Machine(const ElfImage &image, Options options)
    : image_(image), options_(std::move(options)), controller_(std::make_unique<nvvars::sim::Controller>())
{
    // A data symbol of this name means that the store lives in a RAM array. It must be known
    // before the reset() at the end, whose open() places the region read hook by it.
    if (auto s = image_.symbol("arrayFlashInRam"); s && !s->function) {
        ramArray_ = s;
    }
    /* The region and the part: the image's symbols, else the 128 KB part's
     * default region; --region moves the region on the same part. */
    nvvars::host::RegionGeometry region = image_.region().value_or(nvvars::host::kOnchipRegion);
    // A faulty region in the image is tolerated when the options name another, which then has to
    // pass the checks below itself.
    if (image_.region() && !image_.regionProblem().empty() && !options_.region) {
        throw std::runtime_error(image_.path() + ": " + image_.regionProblem());
    }
    // Replaces start and size only: memorySize, and with it the part's flash size, still comes
    // from the image or the default.
    if (options_.region) {
        std::tie(region.start, region.size) = *options_.region;
    }
    if (const std::string problem = nvvars::host::OnchipRegionProblem(region); !problem.empty()) {
        throw std::runtime_error(image_.path() + ": " + problem);
    }
    if (const auto inside = nvvars::host::CodeInRegion(image_.sections(), region)) {
        throw std::runtime_error(nvvars::host::CodeInRegionText(image_.path(), *inside, region));
    }
    regionStart_ = region.start;
    regionSize_ = region.size;
    flashSize_ = region.memorySize;
    // The image must be in flash before the reset() below, which reads SP and PC from the vector
    // table there.
    programImage();
    impl_ = std::make_unique<Impl>(*this);
    for (const nvvars::host::LoadedSection &section : image_.sections()) {
        if (section.name == ".ramfunc") {
            impl_->ramfunc = section;
        }
    }
    for (const std::string &name : StoreEntryPoints()) {
        if (auto s = image_.symbol(name); s && s->function) {
            // Keyed by address, so that step() can look up the pc. If two entry points share one
            // address, the first name listed is kept.
            impl_->storeEntries.emplace(s->address, name);
        }
    }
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

std::vector<uint8_t> Machine::flash() const { return controller_->save(); }

void Machine::programImage()
{
    /* Like a flash programmer: erase each sector the image occupies, then
     * program the image; everything else is kept. */
    for (const auto &seg : image_.segments()) {
        const uint32_t first = seg.address / kFlashSectorSize;
        // The - 1 makes this the sector of the last byte. With 1024-byte sectors, 0x20 bytes at
        // 0x3F0 end at 0x40F and touch sectors 0 and 1, while a segment ending at 0x3FF touches
        // sector 0 alone.
        const uint32_t last = static_cast<uint32_t>((seg.address + seg.bytes.size() - 1) / kFlashSectorSize);
        for (uint32_t s = first; s <= last; ++s) {
            std::fill_n(controller_->flash() + s * kFlashSectorSize, kFlashSectorSize, uint8_t{0xFF});
        }
    }
    for (const auto &seg : image_.segments()) {
        controller_->load(seg.address, seg.bytes);
    }
}

// A file that cannot be opened gives false and leaves the machine as it was. One of the wrong size
// throws before anything is loaded.
bool Machine::loadFlash(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != flashSize_) {
        throw std::runtime_error(path + ": a flash file of this part holds exactly " + std::to_string(flashSize_) +
                                 " bytes, this one " + std::to_string(bytes.size()));
    }
    loadFlash(bytes);
    return true;
}

void Machine::loadFlash(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() != flashSize_) {
        throw std::runtime_error("a flash image of this part holds exactly " + std::to_string(flashSize_) + " bytes");
    }
    controller_->load(0, bytes);
    // Sectors that the image occupies come from the image and the rest from the bytes given, so
    // stored data survives a change of firmware.
    programImage();
    reset();
}

std::vector<uint8_t> Machine::partFlash() const { return controller_->save(0, flashSize_); }

void Machine::saveFlash(const std::string &path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes flashSize_ bytes, the exact length that loadFlash() demands.
    out.write(reinterpret_cast<const char *>(controller_->flash()), static_cast<std::streamsize>(flashSize_));
    if (!out) {
        throw std::runtime_error(path + ": cannot write the flash file");
    }
}

void Machine::reset()
{
    Impl &s = *impl_;
    // The engine comes first: the register writes at the end of reset() need it open.
    s.open();
    std::fill(s.ram.begin(), s.ram.end(), kRamFill);
    s.resetPeripherals();
    s.failure = Failure{};
    s.ramfuncChecked = false;
    s.count = 0;
    s.cpuCount = 0;
    s.longestWait = 0;
    s.longestWaitException.clear();
    s.inCall = false;
    s.nestedCalls.clear();
    s.calls.clear();
    s.mainVisits.clear();
    s.idle = false;
    s.powerCut = false;
    s.vectoredFault = Failure{};
    s.hardFaultToEnter = false;
    s.handlerVisits.clear();
    s.mode = Impl::Mode::free;
    /* The core does not fetch SP and PC from the vector table itself. */
    s.resetSp = read32(0);
    s.resetPc = read32(4);
    s.setReg(UC_ARM_REG_SP, s.resetSp);
    // The reset stack pointer is a starting value; runToMain() replaces it with the one main is
    // entered with.
    s.callSp = s.resetSp;
    s.pc = s.resetPc & ~1u;
}

RunResult Machine::run()
{
    reset();
    Impl &s = *impl_;
    RunResult result;
    // An even reset vector would ask for a state the core lacks, so the run is refused before any
    // instruction, with the rest of the result at its defaults.
    if ((s.resetPc & 1u) == 0) {
        result.failure.kind = Failure::Kind::cpuException;
        result.failure.what = "reset vector without the Thumb bit";
        result.failure.pc = s.resetPc;
        return result;
    }
    s.mode = Impl::Mode::run;
    s.emulate(s.resetPc, kReturnTrap);
    if (s.idle) {
        s.setReg(UC_ARM_REG_PC, s.idlePc | 1u);
    }
    // The emulation stopped without a failure, an idle main or a power cut, so a run that simply
    // ends is not mistaken for a good one.
    if (!s.failure && !s.idle && !s.powerCut) {
        s.pc = s.reg(UC_ARM_REG_PC);
        s.fail(Failure::Kind::noIdleLoop, "emulation ended before main reached its idle loop", s.pc);
    }
    s.mode = Impl::Mode::free;
    result.failure = s.failure;
    if (s.vectoredFault) {
        /* The fault is the run's failure, whatever its handler did next. */
        std::string handler = "HardFault";
        try {
            const uint32_t vector = read32(s.vtor + 4u * kHardFault) & ~1u;
            std::string name = image_.describe(vector);
            // describe() marks the start of a function with "+0x0", which is cut off here:
            // "HardFault_Handler+0x0" at 0x150 is reported as "HardFault, HardFault_Handler at
            // 0x00000150".
            if (name.ends_with("+0x0")) {
                name.resize(name.size() - 4);
            }
            handler += ", " + (name.empty() ? "" : name + " at ") + Hex32(vector);
        } catch (const std::exception &) {
            /* the entry failed at the vector read: s.failure says so */
        }
        std::string then;
        // Must equal the text given in watchFaultHandler().
        if (s.failure.what == "HardFault handler idles") {
            then = "its handler idles at " + Hex32(s.failure.pc);
        } else if (s.failure) {
            then = "then: " + s.failure.message();
        } else if (s.idle) {
            then = "its handler returned, and main went idle";
        } else {
            then = "the run then ended at a power cut";
        }
        result.failure = s.vectoredFault;
        result.failure.what += " (the core took " + handler + "; " + then + ")";
        result.faultVectored = true;
    }
    result.irqsEnabled = s.iserEver;
    result.calls = std::move(s.calls);
    // A moved-from vector has no specified content, so it is emptied explicitly.
    s.calls.clear();
    // The run ended inside a traced call: it is handed over as unfinished, and inCall is dropped
    // so that the state does not leak into later work.
    if (s.inCall) {
        result.unfinished = s.current;
        s.inCall = false;
    }
    result.instructions = s.count;
    result.cycles = s.cycles;
    result.sysTicks = s.taken.count(kSysTickVector) != 0 ? s.taken.at(kSysTickVector) : 0;
    for (const auto &[e, n] : s.taken) {
        result.exceptions[ExceptionName(e)] = n;
    }
    for (const auto &[e, n] : s.lostRaises) {
        result.lostRaises[ExceptionName(e)] = n;
    }
    result.longestWait = s.longestWait;
    result.longestWaitException = s.longestWaitException;
    result.idlePc = s.idlePc;
    result.powerCut = s.powerCut;
    return result;
}

Failure Machine::runToMain()
{
    reset();
    Impl &s = *impl_;
    s.mode = Impl::Mode::toMain;
    s.emulate(s.resetPc, s.main.address);
    s.mode = Impl::Mode::free;
    // The engine stops at the end address before executing it, so a start-up that worked leaves PC
    // exactly on main.
    if (!s.failure && s.reg(UC_ARM_REG_PC) != s.main.address) {
        s.fail(Failure::Kind::engine, "the start-up did not reach main", s.main.address);
    }
    // AAPCS wants SP 8-byte aligned at a call, so it is rounded down: 0x20002FEC becomes
    // 0x20002FE8.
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

// Sets up what a caller would: arguments in r0-r3, the stack, and a link register that points at
// kReturnTrap, where the engine stops. RAM and flash keep their contents between calls; only the
// registers set here and the call's own state start afresh.
CallResult Machine::callAddress(uint32_t address, std::array<uint32_t, 4> args)
{
    Impl &s = *impl_;
    CallResult result;
    const uint32_t entry = address & ~1u;
    s.failure = Failure{};
    const int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    for (size_t k = 0; k < 4; ++k) {
        s.setReg(regs[k], args[k]);
    }
    // Each call starts from callSp, so a call that was cut short leaves no stack use behind.
    s.setReg(UC_ARM_REG_SP, s.callSp);
    s.setReg(UC_ARM_REG_LR, kReturnTrap | 1u);
    s.mode = Impl::Mode::call;
    s.inCall = true;
    s.powerCut = false;
    s.pc = entry;
    s.beginEffects();
    s.emulate(entry, kReturnTrap);
    s.noteWaitsAtEnd();
    s.inCall = false;
    s.mode = Impl::Mode::free;
    if (!s.failure && !s.powerCut && s.reg(UC_ARM_REG_PC) != kReturnTrap) {
        s.fail(Failure::Kind::engine, "the call of " + Hex32(entry) + " did not return", s.reg(UC_ARM_REG_PC));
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
    // Rounded up to a multiple of 8 to keep callSp aligned: 5 bytes take 8, and 9 take 16.
    const auto size = static_cast<uint32_t>((bytes.size() + 7u) & ~size_t{7});
    // Keeps at least 0x100 bytes between the pushed data and the start of RAM. Pushes add up,
    // since callSp is not raised again until a reset or runToMain().
    if (s.callSp - kRamBase < size + 0x100u) {
        throw std::runtime_error("pushBytes: no room below the stack");
    }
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
    // emplace leaves an existing entry alone, so watching a function twice neither fails nor
    // clears its count.
    impl_->entryCounts.emplace(std::string(function), 0);
}

std::vector<uint8_t> Machine::read(uint32_t address, uint32_t size) const
{
    // In 64 bits the end cannot wrap: 8 bytes at 0xFFFFFFFC end at 0x100000004 and are refused,
    // not taken for a low flash address.
    const uint64_t end = uint64_t{address} + size;
    if (end <= kFlashSize) {
        return {controller_->flash() + address, controller_->flash() + end};
    }
    if (address >= kRamBase && end <= uint64_t{kRamBase} + kRamSize) {
        const auto &ram = impl_->ram;
        return {ram.begin() + (address - kRamBase), ram.begin() + static_cast<std::ptrdiff_t>(end - kRamBase)};
    }
    throw std::runtime_error("read of " + std::to_string(size) + " bytes at " + Hex32(address) +
                             " outside flash and RAM");
}

std::optional<uint32_t> Machine::peekSystemRegister(uint32_t address) const
{
    uint32_t value = 0;
    if (!impl_->coreRegisterValue(address, value)) {
        return std::nullopt;
    }
    return value;
}

uint32_t Machine::read32(uint32_t address) const
{
    const auto b = read(address, 4);
    // Little-endian: the bytes 78 56 34 12 give 0x12345678. The top byte is made unsigned first,
    // because shifting a value of 0x80 or more by 24 would not fit an int.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void Machine::write(uint32_t address, std::span<const uint8_t> bytes)
{
    // RAM only; an address in flash throws, as flash changes through the controller.
    if (address < kRamBase || uint64_t{address} + bytes.size() > uint64_t{kRamBase} + kRamSize) {
        throw std::runtime_error("write at " + Hex32(address) + " outside RAM");
    }
    std::copy(bytes.begin(), bytes.end(), impl_->ram.begin() + (address - kRamBase));
}

std::vector<uint32_t> Machine::index() const
{
    auto s = image_.symbol("variablesList");
    if (!s || s->function) {
        return {};
    }
    std::vector<uint32_t> out(s->size / 4);
    for (size_t k = 0; k < out.size(); ++k) {
        out[k] = read32(s->address + static_cast<uint32_t>(4 * k));
    }
    return out;
}

uint32_t Machine::writeAddress() const
{
    auto s = image_.symbol("gFlashWriteAddress");
    // 0xFFFFFFFF stands for an image without the variable.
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
        r.start = nvvars::host::kRamRegion.start;
        r.halfSize = nvvars::host::kRamRegion.half();
        const auto bytes = ramArray();
        // When the array is too small to hold the region, bytes stays empty although halfSize is
        // set, so a reader must go by the size of bytes.
        if (bytes.size() >= nvvars::host::kRamRegion.start + nvvars::host::kRamRegion.size) {
            r.bytes.assign(bytes.begin() + nvvars::host::kRamRegion.start,
                           bytes.begin() + nvvars::host::kRamRegion.start + nvvars::host::kRamRegion.size);
        }
    } else {
        r.start = regionStart_;
        r.halfSize = regionSize_ / 2;
        r.bytes = controller_->save(regionStart_, regionSize_);
    }
    return r;
}

namespace {
// The position in this table is the register number of coreRegister() and setCoreRegister(), so
// the order must not change.
constexpr int kCoreRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                             UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                             UC_ARM_REG_PC,  UC_ARM_REG_XPSR};
} // namespace

uint32_t Machine::coreRegister(unsigned n) const { return n < std::size(kCoreRegs) ? impl_->reg(kCoreRegs[n]) : 0u; }

void Machine::setCoreRegister(unsigned n, uint32_t value)
{
    // Bit 0 of a written PC selects Thumb state, so a caller may pass a plain even address.
    // Numbers above 16 are ignored here and read as 0 in coreRegister().
    if (n == 15) {
        value |= 1u; /* Thumb */
    }
    if (n < std::size(kCoreRegs)) {
        impl_->setReg(kCoreRegs[n], value);
    }
}

// Goes through fail(), so a failure recorded earlier is kept and why is then dropped.
void Machine::stop(const std::string &why) { impl_->fail(Failure::Kind::engine, why, impl_->pc); }

uint64_t Machine::cycles() const { return impl_->cycles; }

bool Machine::watchdogOn() const { return impl_->copOn; }

unsigned Machine::totalCacheClears() const { return impl_->cacheClears(); }

} // namespace nvvars::emu
