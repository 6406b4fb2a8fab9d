// SPDX-License-Identifier: MIT
/*
 * nvvars — inspect, check and provision storage-region images.
 *
 * The tool runs the store's own code: the region is loaded where the store's
 * flash is (session.h), the store is mounted as at start-up, and every
 * verdict (which record is the newest, what mounting keeps, free and
 * reclaimable space, whether a write fits) comes from the store's public
 * functions. Only the display of the raw bytes is decoded here (layout.h),
 * and it is checked against the store before anything is printed.
 *
 * This source is built once per profile: `nvvars` (on-chip flash) and
 * `nvvars-ram` (RAM-backed region). `nvvars --ram ...` runs `nvvars-ram` from
 * the same folder with the same arguments. The store's region size is fixed
 * when it is compiled, so the on-chip tool is built once more for every even
 * sector count from 2 to 16 (`nvvars-sectors-N`; `nvvars` itself holds 4):
 * once the region of a command is known (region_choice.h), a region of
 * another size runs the executable of its size with the same arguments.
 *
 * Exit status: 0 success (check: sound); 1 the store refused or the region
 * is unsound; 2 bad input; 3 the decoded layout disagrees with the store.
 */
#include "args.h"
#include "commands.h"
#include "nvvars.h"
#include "region_choice.h"
#include "region_file.h"
#include "session.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace nvvars::tool {
namespace {

#if PLATFORM == KL25
/* nvvars --ram: the RAM-backed profile is another build of this source. */
[[noreturn]] void RunRamBuild(char **argv)
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string ram = (ec ? std::filesystem::path(argv[0]).parent_path() : self.parent_path()) / "nvvars-ram";
    argv[0] = const_cast<char *>(ram.c_str());
    execv(ram.c_str(), argv);
    throw ToolError("cannot run " + ram + " for --ram: " + std::strerror(errno));
}

/* A region of another size than this executable's store: its sibling. */
[[noreturn]] void RunStoreOfSize(char **argv, uint32_t sectors)
{
    const std::string exe = StoreExecutable(argv[0], sectors);
    argv[0] = const_cast<char *>(exe.c_str());
    execv(exe.c_str(), argv);
    throw ToolError("cannot run " + exe + " for a region of " + std::to_string(sectors) +
                    " sectors: " + std::strerror(errno));
}
#endif

/* How set and defrag treat the file they replace. */
const char *const kWriteRules =
    "\nThe file is replaced whole (a new file renamed over it) under an exclusive lock, and only if no other "
    "program changed it meanwhile. Refused: a file without write permission, a file with other hard links "
    "(they would keep the old bytes: write a copy instead), an ELF file, and an image that the store's Mount "
    "cannot take whole (see check; --force writes anyway).";

int Run(int argc, char **argv)
{
    CLI::App app{std::string("Inspect, check and provision storage-region images of the nvvars store (") +
                 (PLATFORM == KL25 ? "on-chip region: from --elf, --region or the file (a whole-flash BIN needs "
                                     "--elf or --region), else 0x19000-0x19FFF of the 128 KB part; --ram: the "
                                     "RAM-backed region"
                                   : "RAM-backed region: bytes 64 to 191 of the lent array") +
                 ").\nThe store's own code decides what the region means. set and defrag refuse a file with other "
                 "hard links (replacing it would leave them with the old bytes).\nExit status: 0 ok, 1 refused by "
                 "the store or unsound, 2 bad input."};
    app.name("nvvars");
    bool ram = false;
    app.add_flag("--ram", ram,
                 "the RAM-backed profile's region: a 128-byte region image or a whole lent array (192 or 320 bytes, "
                 "region at bytes 64 to 191)");
    std::string region;
    app.add_option("--region", region,
                   "START:SIZE (decimal or 0x hex): the on-chip region lies at START and holds SIZE bytes (an even "
                   "number of 1024-byte sectors, 2 to 16, from sector 2 on), instead of where --elf or the file "
                   "says");
    std::string elf;
    app.add_option("--elf", elf,
                   "FIRMWARE.elf: the firmware's own ELF gives the region, its size and the part's flash size "
                   "(its nvvars_region.ld symbols), for a file that does not say them (a whole-flash image, which "
                   "needs it or --region, a HEX file)");
    app.fallthrough();
    app.require_subcommand(1);

    std::string path;
    std::string id;
    std::string type;
    std::string value;
    bool json = false;
    bool hex = false;
    bool force = false;
    const char *fileHelp = "region image: raw region, whole program-flash image, Intel HEX or ELF (with --ram: raw "
                           "region or lent array)";

    CLI::App *dump = app.add_subcommand("dump", "show both halves, every record, the store's index and verdict");
    dump->add_option("FILE", path, fileHelp)->required();
    dump->add_flag("--json", json, "print JSON");

    CLI::App *get = app.add_subcommand("get", "read one variable through the store");
    get->add_option("FILE", path, fileHelp)->required();
    get->add_option("ID", id, "variable id, 0 to 99")->required();
    get->add_option("--as", type, "byte, word, dword, dlong or string[:LEN] (LEN 0 to 17, default 17)")->required();
    get->add_flag("--json", json, "print JSON");

    CLI::App *set = app.add_subcommand("set", "write one variable through the store and save the file");
    set->add_option("FILE", path, fileHelp)->required();
    set->add_option("ID", id, "variable id, 0 to 99")->required();
    set->add_option("VALUE", value, "decimal or 0x hex number; for string the text (or hex bytes with --hex)")
        ->required();
    set->add_option("--as", type, "byte, word, dword, dlong or string[:LEN] (LEN: zero-pad the text to LEN bytes)")
        ->required();
    set->add_flag("--hex", hex, "VALUE of a string is hex bytes, e.g. 48656c6c6f00");
    set->add_flag("--force", force, "write even when the store cannot mount the image whole");

    CLI::App *defrag = app.add_subcommand("defrag", "compact the store (Defragment) and save the file");
    defrag->add_option("FILE", path, fileHelp)->required();
    defrag->add_flag("--force", force, "compact even when the store cannot mount the image whole");

    CLI::App *make = app.add_subcommand("new", "write a blank (erased) raw region image");
    make->add_option("FILE", path, "file to create")->required();
    make->add_flag("--force", force, "replace an existing file");

    CLI::App *check = app.add_subcommand("check", "exit 0 when the region is sound, 1 with the reason otherwise");
    check->add_option("FILE", path, fileHelp)->required();
    check->add_flag("--json", json, "print JSON");

    std::string values;
    CLI::App *apply = app.add_subcommand("apply", "write a values file's variables through the store, in file order, "
                                                  "and save the file (all or nothing)");
    apply->add_option("FILE", path, fileHelp)->required();
    apply->add_option("VALUES", values, "values file: CSV of id,type,value rows")->required();
    apply->add_flag("--force", force, "write even when the store cannot mount the image whole");

    CLI::App *exportValues =
        app.add_subcommand("export", "print the region's variables as a values file (stdout; messages on stderr)");
    exportValues->add_option("FILE", path, fileHelp)->required();
    exportValues->add_flag("--json", json, "print JSON");
    exportValues->add_option("--types", values,
                             "VALUES.csv: each id's type from this values file (else by the record's size)");

    GenOptions gen;
    gen.format = "hex";
    CLI::App *generate = app.add_subcommand(
        "gen", "write one firmware image per device: the ELF's code, its region holding the base values with the "
               "device's row over them");
    generate->add_option("--values", gen.values, "BASE.csv: values file of every device")->required();
    generate->add_option("--devices", gen.devices, "DEVICES.csv: header device,ID:TYPE,... and one row per device")
        ->required();
    generate->add_option("--out", gen.out, "DIR: the images, DIR/<device>.hex (made when missing)")->required();
    generate->add_option("--format", gen.format,
                         "hex (default: the firmware and the whole region) or bin (the part's whole flash)");
    generate->add_option("--manifest", gen.manifest, "FILE: CSV of each device, its file and the values written");
    generate->add_flag("--force", gen.force, "replace images and a manifest that exist");
    generate->footer("--elf APP.elf (before or after gen) is the firmware: its code goes into every image, and its "
                     "nvvars_region.ld symbols give the region.\nEvery row is checked and every image made before "
                     "anything is written; the files are written under temporary names and renamed at the end, and "
                     "a failure removes what was written.");

    for (CLI::App *sub : {dump, get, set, defrag, make, check, apply, exportValues}) {
        sub->footer(std::string("With --ram (before or after the subcommand): the RAM-backed region.") +
                    (sub == set || sub == defrag || sub == apply ? kWriteRules : ""));
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);
        }
        std::cerr << "nvvars: error: " << e.what() << " (see nvvars --help)\n";
        return 2;
    }
#if PLATFORM == KL25
    if (ram) {
        RunRamBuild(argv);
    }
#endif
    const bool regionGiven = app.count("--region") != 0u;
    if (app.count("--elf") != 0u && elf.empty()) {
        throw ToolError("--elf takes the firmware's ELF file");
    }
    if (PLATFORM == KL25) {
        /* new writes FILE without reading it: what it holds now says nothing. */
        const RegionChoice choice = ChooseRegion(regionGiven ? std::optional(region) : std::nullopt, elf,
                                                 make->parsed() ? std::string() : path);
#if PLATFORM == KL25
        if (choice.region.size != kStoreRegionSize) {
            RunStoreOfSize(argv, choice.region.sectors());
        }
#endif
        UseRegion(choice.region, choice.fromCommandLine, choice.isDefault);
        SetRegionSource(choice.source);
    } else if (regionGiven || app.count("--elf") != 0u) {
        UseRegion(kRamRegion, true, false); /* refused: the RAM-backed region is fixed */
    }
    /* dump and check show the region in their output. */
    if (!dump->parsed() && !check->parsed()) {
        std::cerr << "nvvars: " << RegionInUse() << "\n";
    }
    if (dump->parsed()) {
        return Dump(path, json);
    }
    if (get->parsed()) {
        return Get(path, id, type, json);
    }
    if (set->parsed()) {
        return Set(path, id, type, value, hex, force);
    }
    if (defrag->parsed()) {
        return Defrag(path, force);
    }
    if (make->parsed()) {
        return New(path, force);
    }
    if (apply->parsed()) {
        return Apply(path, values, force);
    }
    if (exportValues->parsed()) {
        return Export(path, json, values);
    }
    if (generate->parsed()) {
        gen.elf = elf;
        return Gen(gen);
    }
    return Check(path, json);
}

} // namespace
} // namespace nvvars::tool

int main(int argc, char **argv)
{
    try {
        return nvvars::tool::Run(argc, argv);
    } catch (const nvvars::tool::ToolError &e) {
        std::cerr << "nvvars: error: " << e.what() << "\n";
        return e.code();
    } catch (const std::exception &e) {
        std::cerr << "nvvars: error: " << e.what() << "\n";
        return 2;
    }
}
