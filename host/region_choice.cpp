// SPDX-License-Identifier: MIT
#include "region_choice.h"

#include "locked_file.h"
#include "region_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace nvvars::host {

namespace {

/* What FILE is, judged without reading it whole: its size and first byte. */
struct FileKind {
    bool exists = false;
    uint64_t size = 0;
    bool elf = false;
    bool binary = false; /* neither ELF nor text that could be Intel HEX */
};

// A path that stat cannot reach, or that is no regular file, comes back with every field at its
// initial value. ChooseRegion then falls through to the default region unless an option placed it.
FileKind Inspect(const std::string &path)
{
    FileKind kind;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return kind; /* LoadRegionFile names the fault */
    }
    kind.exists = true;
    kind.size = static_cast<uint64_t>(st.st_size);
    // O_NONBLOCK keeps this open from waiting if the path has become a FIFO since the stat, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. A failed open leaves content
    // empty, so elf and binary both stay false.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    const std::optional<ContentKind> content = fd >= 0 ? KindOfHead(fd) : std::nullopt;
    if (fd >= 0) {
        close(fd);
    }
    kind.elf = content == ContentKind::elf;
    kind.binary = content == ContentKind::binary;
    return kind;
}

// The region is two equal halves of whole sectors, hence the test against a pair of sectors: three
// sectors leave a remainder of one and fail, four pass if they are within the limits.
bool IsRegionSize(uint64_t bytes)
{
    const uint64_t sector = kOnchipRegion.sectorSize;
    return bytes % (2u * sector) == 0u && bytes >= kToolSectorsMin * sector && bytes <= kToolSectorsMax * sector;
}

} // namespace

RegionChoice ChooseRegion(const std::optional<std::string> &regionOption, const std::string &elfOption,
                          const std::string &file)
{
    std::optional<RegionGeometry> fromElf;
    if (!elfOption.empty()) {
        fromElf = ElfFileRegion(elfOption);
        if (!fromElf) {
            throw ToolError(elfOption + ": no storage region symbols (__storage_region_start, __storage_region_end): "
                                        "link it with nvvars_region.ld, or give --region START:SIZE");
        }
    }
    const FileKind kind = Inspect(file);
    uint32_t flash = fromElf ? fromElf->memorySize : kOnchipRegion.memorySize;
    // A binary as large as a known part's flash sets the flash size even when --region gives the
    // place, so the region is later checked against that part. With --elf the symbols' own
    // memorySize wins.
    if (!fromElf && kind.binary && IsPartFlashSize(kind.size)) {
        flash = static_cast<uint32_t>(kind.size);
    }

    // Starts as the default region credited to the file; the branches below replace only what
    // their source knows.
    RegionChoice choice{DefaultOnchipRegion(flash), false, false, "the file"};
    if (regionOption) {
        const std::optional<RegionOption> parsed = ParseRegionOption(*regionOption);
        if (!parsed) {
            throw ToolError("--region '" + *regionOption +
                            "': give START:SIZE in decimal or 0x hex digits, e.g. 0x7000:4096");
        }
        choice = {{parsed->start, parsed->size, kOnchipRegion.sectorSize, flash}, true, false, "--region"};
    } else if (fromElf) {
        choice = {*fromElf, true, false, "--elf"};
    } else if (const auto own = kind.elf ? ElfFileRegion(file) : std::nullopt) {
        choice.region = *own;
    } else if (kind.binary && IsRegionSize(kind.size)) {
        // A raw region carries no address, so only the size is taken from it and the start stays
        // the default one.
        choice.region.size = static_cast<uint32_t>(kind.size);
    } else if (kind.binary && IsPartFlashSize(kind.size)) {
        /* The part's default region is only where a build that moved nothing
         * put it: an application with its own linker script, region size or
         * start sector keeps its records elsewhere in the same file. */
        throw ToolError(file + ": a whole-flash image of the " + std::to_string(kind.size / 1024u) +
                        " KB part says nothing of where its storage region lies (the default would be " +
                        RangeText(choice.region.start, choice.region.end()) +
                        "); give the firmware's --elf FIRMWARE.elf, or --region START:SIZE");
    } else {
        choice.isDefault = true;
        choice.source = "the default";
    }

    // Runs after the choice so that a region from the options, symbols or file size passes the
    // same test.
    if (const std::string problem = OnchipRegionProblem(choice.region); !problem.empty()) {
        throw ToolError(problem);
    }
    return choice;
}

// The link in /proc/self/exe gives the real folder even when the tool was found through PATH and
// self has no folder part. Self is used only when the link cannot be read. For /opt/bin/nvvars and
// 4 sectors the result is /opt/bin/nvvars-sectors-4.
std::string StoreExecutable(const std::string &self, uint32_t sectors)
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::path(self).parent_path() : exe.parent_path();
    return (dir / ("nvvars-sectors-" + std::to_string(sectors))).string();
}

} // namespace nvvars::host
