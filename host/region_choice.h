// SPDX-License-Identifier: MIT
/*
 * region_choice — which on-chip region a command works on, decided before
 * the store is chosen.
 *
 * Contract: ChooseRegion takes, in this order, --region START:SIZE (strict;
 * the part's flash from --elf, or from a whole-flash file's size), the
 * symbols of --elf FIRMWARE.elf, the symbols of FILE when it is an ELF, the
 * size of FILE when it is a raw region (2 to 16 sectors), and otherwise the
 * default region of the 128 KB part, marked as a default (a HEX file, which
 * LoadRegionFile refuses unless it covers that region, or a file that is not
 * there). It never guesses where a whole-flash image holds the region: such
 * a file without --elf or --region is refused. It also refuses (ToolError,
 * exit 2) a region no on-chip store can hold. Profile-free.
 */
#ifndef NVVARS_HOST_REGION_CHOICE_H
#define NVVARS_HOST_REGION_CHOICE_H

#include "region_geometry.h"

#include <optional>
#include <string>

namespace nvvars::host {

struct RegionChoice {
    RegionGeometry region;
    bool fromCommandLine = false; /* --region or --elf */
    bool isDefault = false;       /* nothing said where it is */
    const char *source = "";      /* "--region", "--elf", "the file" or "the default" */
};

RegionChoice ChooseRegion(const std::optional<std::string> &regionOption, const std::string &elfOption,
                          const std::string &file);

/* The tool's executable for a region of that many sectors, next to self. */
std::string StoreExecutable(const std::string &self, uint32_t sectors);

} // namespace nvvars::host

#endif /* NVVARS_HOST_REGION_CHOICE_H */
