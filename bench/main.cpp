// SPDX-License-Identifier: MIT
// nvvars-bench: what the store costs on the emulated MKL25Z4. Stops a
// firmware image at main, calls the store's entry points by symbol with the
// flash controller completing every command at its first poll, and prints
// one table: instructions, flash commands, bytes read, stack per call, the
// estimated time on the chip, flash wear, and the footprint per module.
// `--check` prints the budgets only and fails when one is over.
// `--write-costs FILE` writes the cost page (docs/costs.md); with `--compare
// DOC` it also fails, naming the first line, when DOC is not that page.
//
// budgets.h holds the figures the verdicts depend on, measure.cpp the runs,
// report.cpp the table and the verdicts.

#include "budgets.h"
#include "cli_args.h"
#include "costs_page.h"
#include "measure.h"
#include "report.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

/* Removes the scratch flash file however the run ends. */
struct Scratch {
    fs::path path = fs::temp_directory_path() / ("nvvars-bench-" + std::to_string(getpid()) + ".bin");
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot read");
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error(path + ": cannot write");
    }
}

/* 0 when doc holds the page; else 1, naming the first line that differs and
 * the command that writes the page again. */
int CompareCosts(const std::string &doc, const std::string &page, const std::string &self)
{
    const auto d = nvvars::bench::FirstDifference(page, ReadText(doc));
    if (!d) {
        return 0;
    }
    const std::string shown = fs::path(doc).lexically_normal().string();
    std::fprintf(stderr,
                 "%s:%u: not what the bench measures now\n"
                 "  bench: %s\n"
                 "  file:  %s\n"
                 "the costs changed (or the page was edited): write it again with\n"
                 "  %s --write-costs %s\n",
                 shown.c_str(), d->line, d->expected.c_str(), d->found.c_str(), self.c_str(), shown.c_str());
    return 1;
}

/* The program; main catches what the argument set-up may throw. */
int Run(int argc, char **argv)
{
    bool check = false;
    std::string imageName = "demo_onchip";
    std::string firmwareDir = NVVARS_FIRMWARE_DIR;
    std::string referenceDir;
    std::string costsFile;
    std::string compareDoc;
    CLI::App app{"The store's cost on the emulated MKL25Z4: the table of the image (default demo_onchip), the "
                 "budgets, or the cost page."};
    app.name("nvvars-bench");
    app.add_flag("--check", check, "the budgets of the on-chip image only; exit 1 when one is over");
    app.add_option("--image", imageName, "demo_onchip, demo_ramflash or another image of the firmware build");
    app.add_option("--firmware-dir", firmwareDir, "the firmware build's folder");
    CLI::Option *write = app.add_option("--write-costs", costsFile, "write the cost page of the on-chip image to FILE");
    app.add_option("--compare", compareDoc, "with --write-costs: exit 1 when DOC is not that page, naming the line")
        ->needs(write);
    write->excludes("--check");
    app.add_option("--reference", referenceDir,
                   "with --check: also compare the calls with those of the same image in DIR (the project's own "
                   "build, when --firmware-dir holds a consumer's)");
    if (const std::optional<int> exit = nvvars::host::ParseArguments(app, argc, argv)) {
        return *exit;
    }
    if ((check || !costsFile.empty()) && imageName != "demo_onchip") {
        std::fprintf(stderr, "nvvars-bench: --check and --write-costs measure demo_onchip only\n");
        return 2;
    }
    if (!referenceDir.empty() && !check) {
        std::fprintf(stderr, "nvvars-bench: --reference needs --check\n");
        return 2;
    }
    const bool page = !costsFile.empty();
    try {
        using namespace nvvars::bench;
        const nvvars::emu::ElfImage image = nvvars::emu::ElfImage::load(firmwareDir + "/" + imageName + ".elf");
        const Scratch scratch;
        const bool onchip = !image.symbol("arrayFlashInRam").has_value();
        const std::vector<std::string> &modules = onchip ? kStoreModulesOnchip : kStoreModulesRam;
        Results res = Measure(image, firmwareDir, !check, modules, scratch.path);
        /* The demonstration calls no space figure, so its image drops them;
         * the same store with every entry point kept measures them. */
        const std::string entries = firmwareDir + "/" + imageName + "_entries.elf";
        if (!image.symbol("GetFreeSpace") && fs::exists(entries)) {
            const nvvars::emu::ElfImage kept = nvvars::emu::ElfImage::load(entries);
            res.space = MeasureSpaceFigures(kept, scratch.path, res.stacks);
        }
        if (!check && onchip) {
            res.options = MeasureOptions(image.path(), firmwareDir, modules);
        }
        if (page) {
            std::optional<Results> calls;
            const std::string callsElf = firmwareDir + "/demo_onchip_calls.elf";
            if (fs::exists(callsElf)) {
                calls = Measure(nvvars::emu::ElfImage::load(callsElf), firmwareDir, false, modules, scratch.path);
            }
            const std::string text = CostsPage(res, CheckBudgets(res), calls);
            WriteText(costsFile, text);
            return compareDoc.empty() ? 0 : CompareCosts(compareDoc, text, argv[0]);
        }
        if (!check) {
            PrintTable(imageName + ".elf", res, onchip, modules);
        }
        if (onchip) {
            Verdicts v = CheckBudgets(res);
            if (!referenceDir.empty()) {
                const nvvars::emu::ElfImage reference =
                    nvvars::emu::ElfImage::load(referenceDir + "/" + imageName + ".elf");
                const Results ref = Measure(reference, referenceDir, false, modules, scratch.path);
                CheckAgainstReference(v, res, ref);
            }
            if (!check) {
                std::printf("\n");
            }
            PrintVerdicts(imageName + ".elf", v);
            if (check) {
                return v.allPass ? 0 : 1;
            }
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nvvars-bench: %s\n", e.what());
        return 2;
    }
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "nvvars-bench: the arguments could not be set up\n");
        return 2;
    }
}
