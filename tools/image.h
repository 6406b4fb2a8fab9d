// SPDX-License-Identifier: MIT
/*
 * image — a region file with the store mounted over it, and the verdicts
 * built on both: what mounting does, what keeps the region from being sound,
 * and the status of each record.
 *
 * Open loads the file, mounts the store over it as at start-up and checks
 * the raw decode against the store's index and log length (exit 3 when they
 * disagree), so that nothing printed from the decode can mislead.
 */
#ifndef NVVARS_TOOLS_IMAGE_H
#define NVVARS_TOOLS_IMAGE_H

#include "layout.h"
#include "region_file.h"
#include "session.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nvvars::tool {

inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
inline constexpr int kExitRefused = 1;

struct Image {
    RegionFile file;
    Layout layout; /* the file as it is */
    MountResult mount;
    std::vector<uint8_t> mountedBytes; /* the store's flash after mounting */
    Layout mounted;                    /* and its decode */
    uint32_t free = 0;
    uint32_t reclaimable = 0;
};

Image Open(const std::string &path, Access access = Access::read);

/* Both halves used: what mounting makes of it. */
std::string BothUsedText(const Image &img);
std::string MountText(const Image &img);
/* What keeps the region from being sound, worst first. */
std::vector<std::string> Problems(const Image &img);
/* What check says besides its verdict: traces of a cut that the store mounts
 * whole, and, where the verdict rests on them, that a file holds no margins. */
std::vector<std::string> Notes(const Image &img);
const char *RecordStatus(const Image &img, int h, const Record &r);

/* ELF inputs are read-only. */
void RequireWritable(const RegionFile &file);
/* Before set or defrag writes the file: refuses (exit 1) an image that the
 * store's Mount does not leave sound, unless force, and prints what Mount
 * changed in flash, which the write saves. Returns the warning to print once
 * a forced write is done, or "". */
std::string PrepareWrite(const Image &img, bool force);
/* PrepareWrite but for the file's own writability: for writes whose result
 * goes to other files (gen). */
std::string PrepareStore(const Image &img, bool force);
/* Prints "nvvars: warning: " and warning on stderr; nothing for "". */
void Warn(const std::string &warning);

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_IMAGE_H */
