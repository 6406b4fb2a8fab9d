// SPDX-License-Identifier: MIT
#include "costs_page.h"

#include "call_trace.h"
#include "ftfa_times.h"
#include "text.h"

#include <sstream>

namespace nvvars::bench {

namespace {

std::string Micros(double v) { return Formatted("%.1f", v); }

std::string Ull(uint64_t v) { return std::to_string(static_cast<unsigned long long>(v)); }

/* The calls in the order of the table, each with its label. */
std::vector<const Row *> AllRows(const Results &res)
{
    std::vector<const Row *> out;
    for (const std::vector<Row> *list : {&res.writers, &res.reads.few, &res.mount.mount, &res.mount.firstWrite,
                                         &res.defragment, &res.recovery, &res.space}) {
        for (const Row &r : *list) {
            out.push_back(&r);
        }
    }
    return out;
}

const Row *ByLabel(const std::vector<Row> &rows, const std::string &label)
{
    for (const Row &r : rows) {
        if (r.label == label) {
            return &r;
        }
    }
    return nullptr;
}

void CallTable(std::ostringstream &out, const Results &res)
{
    out << "## Cost per call\n\n"
           "Flash µs is the time of the programs and erases at the typical times;\n"
           "the checks at the user margin are counted apart (their time is in\n"
           "[Blocking times](#blocking-times)). Stack is the bytes below the stack\n"
           "pointer at entry that the call reached.\n\n"
           "| call | instructions | programs | erases | checks | CPU µs | flash µs | stack B | note |\n"
           "|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const Row *r : AllRows(res)) {
        std::string note = r->note;
        for (size_t k = 0; k < res.reads.few.size(); ++k) {
            if (&res.reads.few[k] == r && k < res.reads.many.size()) {
                note =
                    Formatted("%s over %u records", Ull(res.reads.many[k].instructions).c_str(), res.reads.manyRecords);
            }
        }
        out << "| " << r->label << " | " << r->instructions << " | " << r->longwords << " | " << r->erases << " | "
            << r->checks << " | " << Micros(r->cpuUs()) << " | " << Micros(r->flashUs()) << " | " << r->stack << " | "
            << note << " |\n";
    }
    out << "\n";
}

void CommandTimes(std::ostringstream &out)
{
    out << "## Flash command times\n\n"
           "The data sheet's figures, one table in `sim/ftfa_times.h` for the\n"
           "simulator, the runner and the bench. Where it gives a maximum only, the\n"
           "typical time is that maximum.\n\n"
           "| command | typical µs | maximum µs | per |\n"
           "|---|---:|---:|---|\n";
    for (const nvvars::sim::CommandTime &t : nvvars::sim::kCommandTimes) {
        out << "| " << t.name << " | " << t.typicalUs << " | " << t.maximumUs << " | "
            << (t.perSector ? "1 KB sector" : "command") << " |\n";
    }
    out << "\n";
}

void BlockingTimes(std::ostringstream &out, const Results &res)
{
    out << "## Blocking times\n\n"
           "How long each call that runs a flash command keeps the caller, every\n"
           "command (checks included) at the typical and at the maximum time, plus\n"
           "its CPU time; the runner shows the same per call (`nvvars-run\n"
           "--flash-time typical|max`).\n\n"
           "| call | programs | erases | checks | CPU µs | typical µs | maximum µs |\n"
           "|---|---:|---:|---:|---:|---:|---:|\n";
    for (const Row *r : AllRows(res)) {
        if (r->longwords + r->erases + r->checks == 0) {
            continue;
        }
        out << "| " << r->label << " | " << r->longwords << " | " << r->erases << " | " << r->checks << " | "
            << Micros(r->cpuUs()) << " | " << Micros(r->cpuUs() + r->flashTypicalUs) << " | "
            << Micros(r->cpuUs() + r->flashMaximumUs) << " |\n";
    }
    out << "\n";
}

void MarginChecks(std::ostringstream &out, const Results &res)
{
    unsigned least = ~0u;
    unsigned most = 0;
    for (const Row &r : res.mount.mount) {
        least = std::min(least, r.checks);
        most = std::max(most, r.checks);
    }
    out << "## The checks at the user margin\n\n"
           "`Mount` over one used half runs a Program Check per longword of the\n"
           "newest record and one Read 1s Section of the free run (per sector it\n"
           "touches): "
        << least << " to " << most << " checks over the bench's halves of byte records.";
    if (const Row *cut = ByLabel(res.recovery, "Mount over a cut compaction")) {
        out << " Over two used halves it adds the first and last records of each half: " << cut->checks
            << " checks in the bench's cut compaction.";
    }
    if (!res.defragment.empty()) {
        out << " `Defragment` runs " << res.defragment.front().checks << " Read 1s Sections of a half";
        if (const Row *dirty = ByLabel(res.recovery, "Defragment, spare half dirty")) {
            out << " (" << dirty->checks << " with a dirty spare, which costs " << dirty->erases << " erases)";
        }
        out << ".";
    }
    out << " `nvvars-bench` shows them in its `chk` column.\n\n";
}

void WearTable(std::ostringstream &out, const Results &res)
{
    if (!res.wear) {
        return;
    }
    const Wear &w = *res.wear;
    out << "## Wear\n\n"
        << Formatted("%u `WriteDoubleWord` calls over %u ids in turn, with `Defragment` on\n"
                     "`LIBRARY_FULL_MEMORY`: %u compactions and %u sector erases, at most %u on one\n"
                     "sector; at %.0f erase cycles per sector, a lifetime of %.1f million such\n"
                     "writes.\n\n",
                     w.writes, kWearIds, w.defragments, w.totalErases(), w.worstSector(), kEraseCyclesPerSector,
                     kEraseCyclesPerSector * w.writes / w.worstSector() / 1e6);
}

void FootprintTable(std::ostringstream &out, const Results &res)
{
    const Footprint &fp = res.footprint;
    out << "## Footprint\n\n";
    if (!fp.available) {
        out << "Unavailable: " << fp.error << "\n\n";
        return;
    }
    out << "Bytes of the linked on-chip image (`-Os`), by the module that defines\n"
           "each symbol: a function of the store's one translation unit counts to its\n"
           "source file, a function of a header to the header. `.ramfunc` is held in\n"
           "flash and copied to RAM at start-up. The store's code, as the code budget\n"
           "counts it (`.text` + `.rodata` + `.ramfunc`): "
        << fp.store.text + fp.store.rodata + fp.store.ramfunc
        << " bytes.\n\n"
           "| module | .text | .ramfunc | .rodata | .data | .bss |\n"
           "|---|---:|---:|---:|---:|---:|\n";
    const auto line = [&](const std::string &what, const ModuleBytes &b) {
        out << "| " << what << " | " << b.text << " | " << b.ramfunc << " | " << b.rodata << " | " << b.data << " | "
            << b.bss << " |\n";
    };
    for (const std::string &m : kStoreModulesOnchip) {
        const auto it = fp.facts.modules.find(m);
        line("`" + m + "`", it == fp.facts.modules.end() ? ModuleBytes{} : it->second);
    }
    line("store + access layer + back-end", fp.store);
    line("rest of the image (main, start-up, libc)", fp.rest);
    out << "\n";
}

void InterruptOptions(std::ostringstream &out, const Results &res)
{
    if (res.options.empty()) {
        return;
    }
    out << "## Interrupt options\n\n"
           "The demonstration image built in each option of\n"
           "[Interrupts during flash commands](integration.md#interrupts-during-flash-commands)\n"
           "(bytes; `NVVARS_RAM_VECTORS` puts the vector table in the start-up's\n"
           "`.bss`, and an application's handlers in RAM add their own `.ramfunc`).\n\n"
           "`every call` is the default build with every public call kept, not only\n"
           "the demonstration's; store code is `.text` + `.rodata` + `.ramfunc` of the\n"
           "store's modules.\n\n"
           "| build | store code | store .text | image .ramfunc | start-up .text | start-up .bss |\n"
           "|---|---:|---:|---:|---:|---:|\n";
    for (const auto &[option, f] : res.options) {
        const std::string name = option == "masked"    ? "`NVVARS_MASK_INTERRUPTS`"
                                 : option == "ramvec"  ? "`NVVARS_RAM_VECTORS`"
                                 : option == "suspend" ? "`NVVARS_ERASE_SUSPEND`"
                                 : option == "entries" ? "every call"
                                                       : option;
        if (!f.available) {
            out << "| " << name << " | unavailable: " << f.error << " | | | | |\n";
            continue;
        }
        const auto startup = f.facts.modules.find("startup_MKL25Z4");
        const ModuleBytes su = startup == f.facts.modules.end() ? ModuleBytes{} : startup->second;
        out << "| " << name << " | " << f.store.text + f.store.rodata + f.store.ramfunc << " | " << f.store.text
            << " | " << f.store.ramfunc + f.rest.ramfunc + f.facts.unattributed.ramfunc + f.facts.gaps.ramfunc << " | "
            << su.text << " | " << su.bss << " |\n";
    }
    out << "\n";
}

void StackTable(std::ostringstream &out, const Results &res)
{
    out << "## Stack\n\n"
           "The deepest stack each public call reached (bytes below the stack\n"
           "pointer at entry):";
    bool first = true;
    for (const std::string &call : nvvars::emu::StoreEntryPoints()) {
        if (auto it = res.stacks.deepest.find(call); it != res.stacks.deepest.end()) {
            out << (first ? " " : ", ") << "`" << call << "` " << it->second.first;
            first = false;
        }
    }
    out << ".";
    const Footprint &fp = res.footprint;
    if (fp.available) {
        Chain deepest;
        for (const std::string &call : nvvars::emu::StoreEntryPoints()) {
            if (fp.facts.frame.count(call) != 0) {
                const Chain c = WorstChain(fp.facts, call);
                if (c.bytes > deepest.bytes) {
                    deepest = c;
                }
            }
        }
        out << " The deepest chain of frames in the `.su` files: " << ChainText(fp.facts, deepest) << ".";
    }
    out << "\n\n";
}

void BudgetTable(std::ostringstream &out, const Verdicts &v)
{
    out << "## Budgets\n\n"
           "`nvvars-bench --check` (a test of `make test`) fails when a budget is\n"
           "over. A budget the store does not meet has a ceiling and a reason in\n"
           "`bench/budgets.h`: within the ceiling it reads OVER, past it (a\n"
           "regression) it fails like any other.\n\n"
           "| budget | figure | limit | verdict | how |\n"
           "|---|---:|---:|---|---|\n";
    for (const Verdict &e : v.entries) {
        out << "| " << e.what << " | " << e.figure << " | " << e.limit << " | " << e.verdict << " | " << e.note
            << " |\n";
    }
    out << "\n";
}

void FlashReads(std::ostringstream &out, const std::optional<Results> &calls)
{
    if (!calls) {
        return;
    }
    const Row *write = ByLabel(calls->writers, "WriteWord");
    const Row *read = ByLabel(calls->reads.few, "ReadWord");
    if (write == nullptr || read == nullptr || !write->flashReads || !read->flashReads ||
        calls->mount.mount.size() < 2 || !calls->mount.mount.front().flashReads ||
        !calls->mount.mount.back().flashReads) {
        return;
    }
    const Row &few = calls->mount.mount[calls->mount.mount.size() - 2];
    const Row &many = calls->mount.mount.back();
    const double perRecord = static_cast<double>(*many.flashReads - *few.flashReads) /
                             (calls->mount.records.back() - calls->mount.records[calls->mount.records.size() - 2]);
    out << "## FlashRead calls\n\n"
           "The access layer is inlined into the store's one translation unit, so\n"
           "`FlashRead` calls are counted on `demo_onchip_calls`, the same sources\n"
           "compiled module by module without link-time optimisation (`make bench`\n"
           "prints its table too): "
        << *write->flashReads << " per cached `WriteWord`, " << *read->flashReads << " per `ReadWord`, "
        << Formatted("%.2f", perRecord) << " per record at `Mount`.\n\n";
}

} // namespace

std::string CostsPage(const Results &res, const Verdicts &verdicts, const std::optional<Results> &calls)
{
    std::ostringstream out;
    out << "<!-- Written by `nvvars-bench --write-costs docs/costs.md`; `make test`\n"
           "     fails when it differs from what the bench measures. Do not edit. -->\n"
           "# Costs\n\n"
           "Measured by `nvvars-bench` on the emulated Cortex-M0+ with the on-chip\n"
           "demonstration image (`-Os`), every flash command completing at its first\n"
           "poll. The store library is one translation unit, so a consumer's build at\n"
           "its defaults gets these figures (see\n"
           "[What a consumer's build gets](integration.md#what-a-consumers-build-gets)).\n"
           "CPU time is the instruction count at the start-up clock ("
        << Formatted("%.2f", kCoreMHz)
        << " MHz, one instruction counted as one cycle: optimistic,\n"
           "since loads, stores and taken branches take 2 cycles on the Cortex-M0+);\n"
           "flash time is "
        << Formatted("%.0f", kLongwordProgramUs) << " µs per longword programmed and "
        << Formatted("%.0f", kSectorEraseUs / 1000.0)
        << " ms per sector erase, the\n"
           "typical figures. `make bench` prints the whole table for both images.\n\n"
           "```sh\n"
           "make bench                                            # both images, and the FlashRead counts\n"
           "build/host/bench/nvvars-bench --check                 # the budgets only\n"
           "build/host/bench/nvvars-bench --write-costs docs/costs.md   # this page\n"
           "```\n\n";
    CallTable(out, res);
    CommandTimes(out);
    BlockingTimes(out, res);
    MarginChecks(out, res);
    WearTable(out, res);
    FootprintTable(out, res);
    InterruptOptions(out, res);
    StackTable(out, res);
    BudgetTable(out, verdicts);
    FlashReads(out, calls);
    std::string page = out.str();
    while (page.size() >= 2 && page[page.size() - 1] == '\n' && page[page.size() - 2] == '\n') {
        page.pop_back();
    }
    return page;
}

std::optional<LineDifference> FirstDifference(const std::string &expected, const std::string &found)
{
    std::istringstream a(expected);
    std::istringstream b(found);
    std::string x;
    std::string y;
    for (unsigned line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(a, x));
        const bool moreB = static_cast<bool>(std::getline(b, y));
        if (!moreA && !moreB) {
            return std::nullopt;
        }
        if (!moreA || !moreB || x != y) {
            return LineDifference{line, moreA ? x : "", moreB ? y : ""};
        }
    }
}

} // namespace nvvars::bench
