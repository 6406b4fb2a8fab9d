// SPDX-License-Identifier: MIT
/*
 * elf_image — the loadable segments and the symbol table of a firmware ELF
 * (libelf), with the sections a programmer writes and the storage region its
 * symbols give (firmware_elf.h). Throws std::runtime_error for a file that is
 * not a 32-bit ARM ELF with loadable contents, or larger than any firmware
 * ELF (nvvars::tool::kElfLimit).
 */
#ifndef NVVARS_EMU_ELF_IMAGE_H
#define NVVARS_EMU_ELF_IMAGE_H

#include "firmware_elf.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nvvars::emu {

/* The MKL25Z4 memory map the images are linked for: the largest part's
 * flash (smaller parts use its first bytes). */
inline constexpr uint32_t kFlashSize = 128u * 1024u;
inline constexpr uint64_t kElfFileLimit = 64u * 1024u * 1024u;
inline constexpr uint32_t kFlashSectorSize = 1024u;
inline constexpr uint32_t kRamBase = 0x1FFFF000u;
inline constexpr uint32_t kRamSize = 16u * 1024u;
inline constexpr uint8_t kRamFill = 0xA5u;

struct Symbol {
    uint32_t address = 0; /* without the Thumb bit */
    uint32_t size = 0;
    bool function = false;
};

/* The loadable contents and the symbol table of a firmware ELF. */
class ElfImage {
  public:
    struct Segment {
        uint32_t address; /* load (physical) address */
        std::vector<uint8_t> bytes;
    };

    static ElfImage load(const std::string &path);

    const std::string &path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Segment> &segments() const { return segments_; }
    std::optional<Symbol> symbol(std::string_view name) const;
    /* The region of the image's nvvars_region.ld symbols, or nullopt; a
     * non-empty regionProblem() says why those cannot be used. */
    const std::optional<nvvars::host::RegionGeometry> &region() const { return region_; }
    const std::string &regionProblem() const { return regionProblem_; }
    const std::vector<nvvars::host::LoadedSection> &sections() const { return sections_; }
    /* "name+0x12" of the function holding the address, or "" */
    std::string describe(uint32_t address) const;

  private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::map<std::string, Symbol, std::less<>> symbols_;
    std::vector<std::pair<Symbol, std::string>> functions_; /* by address */
    std::optional<nvvars::host::RegionGeometry> region_;
    std::string regionProblem_;
    std::vector<nvvars::host::LoadedSection> sections_;
};

} // namespace nvvars::emu

#endif /* NVVARS_EMU_ELF_IMAGE_H */
