// SPDX-License-Identifier: MIT
/*
 * locked_file — the file side of region files, shared by region_file.cpp
 * (the kinds of file) and locked_file.cpp (reading under a lock and
 * replacing atomically). Internal to nvvars_files.
 *
 * Contract: OpenRegular opens a regular file without waiting on it (locked
 * for writing, and opened again should it have been replaced meanwhile);
 * CheckSize refuses a file larger than any input of its kind before it is
 * read; ReadAll reads to the end. Each throws ToolError with the cause as a
 * user names it (Cause, KindOf). Fd closes its descriptor when it goes.
 */
#ifndef NVVARS_HOST_LOCKED_FILE_H
#define NVVARS_HOST_LOCKED_FILE_H

#include "region_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvvars::host {

std::string Cause(int error);
const char *KindOf(mode_t mode);

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

int OpenRegular(const std::string &path, Access access, struct stat &st);
/* What the first kHeadBytes of the file at fd say it is (read without moving
 * its offset); nullopt when none could be read. */
std::optional<ContentKind> KindOfHead(int fd);
void CheckSize(int fd, const std::string &path, uint64_t size, uint64_t binaryLimit);
std::vector<uint8_t> ReadAll(int fd, const std::string &path);

} // namespace nvvars::host

#endif /* NVVARS_HOST_LOCKED_FILE_H */
