// SPDX-License-Identifier: MIT
// nvvars-bench: what the store costs on the emulated MKL25Z4. Stops a
// firmware image at main, calls the store's entry points by symbol with the
// flash controller completing every command at its first poll, and prints
// one table: instructions, flash commands, bytes read, stack per call, the
// estimated time on the chip, flash wear, and the footprint per module.
// `--check` prints the budgets only and fails when one is over.
//
// budgets.h holds the figures the verdicts depend on, measure.cpp the runs,
// report.cpp the table and the verdicts.

#include "budgets.h"
#include "measure.h"
#include "report.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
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

int usage()
{
    std::fprintf(stderr, "usage: nvvars-bench [--check] [--image demo_onchip|demo_ramflash] [--firmware-dir DIR]\n"
                         "                    [--reference DIR]\n"
                         "  prints the cost table of the image (default demo_onchip); --check prints the\n"
                         "  budgets of the on-chip image only and exits 1 when one is over; --reference\n"
                         "  also compares the image's calls with those of the same image in DIR (the\n"
                         "  project's own build, when DIR holds a consumer's)\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool check = false;
    std::string imageName = "demo_onchip";
    std::string firmwareDir = NVVARS_FIRMWARE_DIR;
    std::string referenceDir;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--check") {
            check = true;
        } else if (a == "--image" && k + 1 < argc) {
            imageName = argv[++k];
        } else if (a == "--firmware-dir" && k + 1 < argc) {
            firmwareDir = argv[++k];
        } else if (a == "--reference" && k + 1 < argc) {
            referenceDir = argv[++k];
        } else {
            return usage();
        }
    }
    if ((check || !referenceDir.empty()) && imageName != "demo_onchip") {
        return usage();
    }
    try {
        using namespace nvvars_bench;
        const nvvars_emu::ElfImage image = nvvars_emu::ElfImage::load(firmwareDir + "/" + imageName + ".elf");
        const Scratch scratch;
        const bool onchip = !image.symbol("arrayFlashInRam").has_value();
        const std::vector<std::string> &modules = onchip ? kStoreModulesOnchip : kStoreModulesRam;
        Results res = measure(image, firmwareDir, !check, modules, scratch.path);
        /* The demonstration calls no space figure, so its image drops them;
         * the same store with every entry point kept measures them. */
        const std::string entries = firmwareDir + "/" + imageName + "_entries.elf";
        if (!image.symbol("GetFreeSpace") && fs::exists(entries)) {
            const nvvars_emu::ElfImage kept = nvvars_emu::ElfImage::load(entries);
            res.space = measureSpaceFigures(kept, scratch.path, res.stacks);
        }
        if (!check && onchip) {
            res.options = measureOptions(image.path(), firmwareDir, modules);
        }
        if (!check) {
            printTable(imageName + ".elf", res, onchip, modules);
        }
        if (onchip) {
            Verdicts v = checkBudgets(res);
            if (!referenceDir.empty()) {
                const nvvars_emu::ElfImage reference =
                    nvvars_emu::ElfImage::load(referenceDir + "/" + imageName + ".elf");
                const Results ref = measure(reference, referenceDir, false, modules, scratch.path);
                checkAgainstReference(v, res, ref);
            }
            if (!check) {
                std::printf("\n");
            }
            printVerdicts(imageName + ".elf", v);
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
