// SPDX-License-Identifier: MIT
/*
 * region_file — reading a storage region out of the files engineers have at
 * hand, and writing a changed region back into the same kind of file.
 *
 * Contract: a Geometry says where the region lies; LoadRegionFile detects the
 * kind of file (ELF by its magic, Intel HEX by a leading ':' in an all-text
 * file, otherwise a binary judged by its size) and returns the region's bytes
 * (erased 0xFF where an ELF or HEX file has no content). Only regular files
 * are read, and a file that is not wholly what it claims to be is refused:
 * a HEX record after the end-of-file record, a HEX data byte given twice
 * or past the part's program flash (Geometry::wholeSize), an ELF that is
 * truncated, not 32-bit little-endian ARM, or without a loadable segment, an
 * ELF with code or data inside its own region, a binary of a size the
 * profile does not use. Sizes are checked before anything is read: a binary at most the
 * largest size the geometry takes, an Intel HEX file at most kHexLimit
 * bytes, an ELF at most kElfLimit. Where the region is only the default
 * (Geometry::defaultRegion), a HEX or ELF file whose content does not reach
 * it is refused, since it may be an image of another part.
 *
 * Loaded for writing, the file is held under an exclusive flock() until the
 * RegionFile goes, and refused when it has other hard links or may not be
 * written. WriteRegionBack changes only the region and replaces the file
 * atomically (a temporary file in the same folder, then rename), after
 * checking that the file is still the one read (inode, size, mtime); ELF
 * files are never written. Every failure throws ToolError with a one-line
 * message and leaves the file as it was. Profile-free: nothing here includes
 * the store's configuration.
 */
#ifndef NVVARS_HOST_REGION_FILE_H
#define NVVARS_HOST_REGION_FILE_H

#include "firmware_elf.h"
#include "region_geometry.h"

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nvvars::host {

/* A failure the user can act on; code is the process exit status. */
class ToolError : public std::runtime_error {
  public:
    explicit ToolError(const std::string &message, int code = 2) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

struct Geometry {
    const char *profile;     /* "on-chip" or "RAM-backed" */
    uint32_t regionStart;    /* address of the region's first byte (flash address or array offset) */
    uint32_t regionSize;     /* bytes of the region, two equal halves */
    uint32_t wholeSize;      /* size of a whole image that holds the region at regionStart */
    uint32_t otherWholeSize; /* a second such size (the demonstration's lent array), or 0 */
    std::string wholeName;   /* "128 KB program-flash image", "lent RAM array" */
    const char *wholeKey;    /* "flash", "array" */
    bool hexAndElf;          /* Intel HEX and ELF inputs are accepted */
    /* An ELF's absolute symbols __storage_region_start and
     * __storage_region_end place the region (false once a region is given
     * on the command line). */
    bool regionFromElf;
    /* Nothing said where the region lies (no --region, --elf or symbols). */
    bool defaultRegion = false;
};

/* Largest inputs read: an Intel HEX file of 128 KB of data is about 360 KB,
 * and a firmware ELF with debug information a few MB. */
inline constexpr uint64_t kHexLimit = 8u * 1024u * 1024u;
inline constexpr uint64_t kElfLimit = 64u * 1024u * 1024u;

/* The file geometry of each profile's region: the on-chip one on the part
 * its memorySize gives, the RAM-backed one in a lent array (a whole array of
 * the region's end, or of the demonstration's memorySize). */
Geometry OnchipFileGeometry(const RegionGeometry &region);
Geometry RamFileGeometry(const RegionGeometry &region);

enum class Format { region, whole, hex, elf };

struct RegionFile {
    std::string path;
    Format format = Format::region;
    std::vector<uint8_t> bytes;   /* the file as read */
    std::vector<uint8_t> region;  /* Geometry::regionSize bytes */
    bool hasRegionContent = true; /* HEX/ELF: some byte of the region is in the file */
    uint32_t regionStart = 0;     /* where the region was read: Geometry::regionStart or the ELF's symbols */
    /* Intel HEX only: every data byte by address, the start-address records
     * (kept verbatim) and the line ending in use. */
    std::map<uint32_t, uint8_t> hexMemory;
    std::vector<std::string> hexStartRecords;
    std::string hexEol = "\n";
    /* ELF only: the sections a programmer writes (their bytes in bytes). */
    std::vector<LoadedSection> elfSections;
    /* Loaded for writing: the open file under flock(), and what it was when
     * read (device, inode, size, mtime). */
    std::shared_ptr<const int> lock;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtimeNs = 0;
};

enum class Access { read, write };

/* One-phrase description of the file's kind, e.g. "raw region image". */
std::string DescribeFormat(const RegionFile &file, const Geometry &g);

RegionFile LoadRegionFile(const std::string &path, const Geometry &g, Access access = Access::read);

/* The parsers alone, over bytes in memory (no file is opened): what
 * LoadRegionFile does after reading. */
RegionFile ParseRegionBytes(const std::string &path, std::vector<uint8_t> bytes, const Geometry &g);

/* The bytes of file with its region replaced, in its own format. */
std::vector<uint8_t> RenderRegionFile(const RegionFile &file, const std::vector<uint8_t> &region, const Geometry &g);

/* Writes region (regionSize bytes) back into file.path, keeping its format. */
void WriteRegionBack(const RegionFile &file, const std::vector<uint8_t> &region, const Geometry &g);

/* Creates path with these bytes; refuses to replace a file unless force,
 * and anything but a regular file even with force. */
void WriteNewFile(const std::string &path, const std::vector<uint8_t> &bytes, bool force);

/* A new file, written in full under a temporary name beside path when made,
 * and put in place by commit() (a rename over whatever path holds); dropped
 * before that, it is removed. For output that appears whole or not at all.
 * remove() deletes what it wrote, committed or not. */
class PendingFile {
  public:
    PendingFile(std::string path, const std::vector<uint8_t> &bytes);
    PendingFile(PendingFile &&other) noexcept;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    PendingFile &operator=(PendingFile &&) = delete;
    ~PendingFile();

    const std::string &path() const { return path_; }
    void commit();
    void remove();

  private:
    enum class State { written, committed, gone };
    std::string path_;
    std::string temporary_;
    int fd_ = -1; /* holds the temporary file's lock until it is renamed */
    State state_ = State::written;
};

/* What a file's bytes say it is, the one test of a file's kind: ELF by its
 * magic, Intel HEX when they are text whose first non-blank character is
 * ':', else a binary. Judged on the bytes given: a whole file, or its first
 * kHeadBytes before it is read. */
inline constexpr size_t kHeadBytes = 64;
enum class ContentKind { elf, hex, binary };
ContentKind KindOfContent(const uint8_t *bytes, size_t n);

/* The bytes of the regular file path, refused by its size, before it is
 * read, when it is larger than limit; kind names such a file in the
 * message ("a values file"). */
std::vector<uint8_t> ReadRegularFile(const std::string &path, uint64_t limit, const char *kind);

/* Refuses (ToolError) a path that exists and is not a regular file: output
 * to a FIFO or a device would wait or write somewhere else. */
void RequireRegularOrAbsent(const std::string &path);

/* The region, sector size and program flash an ELF file's symbols give, or
 * nullopt when it has none. Refuses the file as LoadRegionFile does, and
 * when the symbols are inconsistent or code or data lies in the region. */
std::optional<RegionGeometry> ElfFileRegion(const std::string &path);

} // namespace nvvars::host

#endif /* NVVARS_HOST_REGION_FILE_H */
