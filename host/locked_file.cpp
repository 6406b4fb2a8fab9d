// SPDX-License-Identifier: MIT
// Region files read under a lock and replaced atomically: the open that
// never waits on a FIFO, the size check before the read, the write
// permission and hard-link refusals, and the temporary file renamed over
// the target only if the target is still the file that was read.
#include "locked_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace nvvars::host {

namespace fs = std::filesystem;

namespace {
std::string Errno() { return std::strerror(errno); }
} // namespace

/* The cause of a failed open or stat, as a user would name it. */
std::string Cause(int error)
{
    switch (error) {
    case ENOENT:
        return "no such file";
    case ELOOP:
        return "a symlink loop (too many levels of symbolic links)";
    case EACCES:
    case EPERM:
        return "permission denied";
    case ENOTDIR:
        return "a part of the path is not a folder";
    default:
        return std::strerror(error);
    }
}

const char *KindOf(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a plain file";
}

Fd::~Fd()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

/* Opens path without waiting on it (a FIFO would block a plain open) and
 * refuses anything but a regular file. For writing, the file is locked, and
 * opened again should a writer have replaced it while the lock was awaited,
 * so that what is read is the file as it stands. */
int OpenRegular(const std::string &path, Access access, struct stat &st)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (fd.get() < 0) {
            throw ToolError("cannot open " + path + ": " + Cause(errno));
        }
        if (fstat(fd.get(), &st) != 0) {
            throw ToolError("cannot read " + path + ": " + Cause(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            throw ToolError("cannot read " + path + ": not a regular file (" + KindOf(st.st_mode) + ")");
        }
        if (access == Access::read) {
            return fd.release();
        }
        while (flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw ToolError("cannot lock " + path + ": " + Errno());
            }
        }
        struct stat now;
        if (stat(path.c_str(), &now) != 0) {
            continue; /* removed while we waited: open whatever is there now */
        }
        if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            st = now;
            return fd.release();
        }
    }
    throw ToolError("cannot lock " + path + ": it keeps being replaced");
}

std::optional<ContentKind> KindOfHead(int fd)
{
    uint8_t head[kHeadBytes] = {};
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    return KindOfContent(head, static_cast<size_t>(n));
}

/* Refuses a file larger than any input of its kind, judged by its first
 * bytes, before reading it. */
void CheckSize(int fd, const std::string &path, uint64_t size, uint64_t binaryLimit)
{
    const std::optional<ContentKind> kind = KindOfHead(fd);
    const bool elf = kind == ContentKind::elf;
    const bool text = kind == ContentKind::hex;
    const uint64_t limit = elf ? kElfLimit : text ? kHexLimit : binaryLimit;
    if (size > limit) {
        throw ToolError(path + ": too large, " + std::to_string(size) + " bytes (" +
                        (elf    ? "an ELF file is at most "
                         : text ? "an Intel HEX file is at most "
                                : "a binary image is at most ") +
                        std::to_string(limit) + " bytes)");
    }
}

std::vector<uint8_t> ReadAll(int fd, const std::string &path)
{
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ToolError("cannot read " + path + ": " + Cause(errno));
        }
        if (n == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

/* Writes to the target would be refused, or should be: no write permission
 * for this user, or none for anyone (kept as it is even for root, as an
 * in-place editor asks before overwriting a read-only file). */
static void RequireWritePermission(const std::string &path, const struct stat &st)
{
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 || (st.st_mode & 0222) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw ToolError("cannot write " + path + ": permission denied (mode " + mode + ")");
    }
    if (st.st_nlink > 1) {
        throw ToolError("refusing to write " + path + ": it has " + std::to_string(st.st_nlink) +
                        " hard links, and replacing it would leave the others with the old bytes (copy it, "
                        "then write the copy)");
    }
}

/* The temporary files of earlier writes of the file called name in dir:
 * ".NAME." and mkstemp's six letters or digits. A writer holds its own
 * under flock() until it renames it, so one that takes the lock at once was
 * left by a writer that was killed, and goes. */
static void RemoveStaleTemporaries(const fs::path &dir, const std::string &name)
{
    const std::string prefix = "." + name + ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.size() != prefix.size() + 6u || entry.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            continue;
        }
        const int fd = open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlink(it->path().c_str());
        }
        close(fd);
    }
}

/* The mode of a new file: 0666 less the umask, as open() would give it. */
static mode_t NewFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

/* Writes bytes in full to a new temporary file beside target, first removing
 * the temporary files that killed writes left there; synced, with mode, and
 * locked while fd stays open, so that no later writer takes it for stale.
 * On failure it is removed and ToolError thrown. */
struct Temporary {
    std::string path;
    int fd;
};
static Temporary WriteTemporary(const fs::path &target, const std::vector<uint8_t> &bytes, mode_t mode)
{
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    RemoveStaleTemporaries(dir, target.filename().string());
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        throw ToolError("cannot create a temporary file in " + dir.string() + ": " + Errno());
    }
    (void)flock(fd, LOCK_EX);
    const auto fail = [&](const std::string &what) {
        const std::string reason = Errno();
        close(fd);
        unlink(tmpl.c_str());
        throw ToolError(what + ": " + reason);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write " + tmpl);
        }
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
        fail("cannot write " + tmpl);
    }
    return {tmpl, fd};
}

/* Writes bytes to a temporary file next to path and renames it over path.
 * The new file keeps the old one's permission bits. */
static void ReplaceAtomically(const std::string &path, const std::vector<uint8_t> &bytes, bool keepMode,
                              const RegionFile *original = nullptr)
{
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        target = fs::canonical(target, ec);
        if (ec) {
            throw ToolError("cannot resolve " + path + ": " + ec.message());
        }
    }
    struct stat st;
    const mode_t mode = keepMode && stat(target.c_str(), &st) == 0 ? st.st_mode & 07777 : NewFileMode();
    const Temporary tmp = WriteTemporary(target, bytes, mode);
    /* The lock keeps other nvvars writers out; this catches any other
     * program that changed the file since it was read. */
    struct stat now;
    if (original != nullptr &&
        (stat(target.c_str(), &now) != 0 || static_cast<uint64_t>(now.st_dev) != original->device ||
         static_cast<uint64_t>(now.st_ino) != original->inode || static_cast<uint64_t>(now.st_size) != original->size ||
         static_cast<int64_t>(now.st_mtim.tv_sec) * 1000000000 + now.st_mtim.tv_nsec != original->mtimeNs)) {
        close(tmp.fd);
        unlink(tmp.path.c_str());
        throw ToolError(path + " changed while nvvars worked on it (written by another program?); nothing written, "
                               "run the command again",
                        1);
    }
    /* Closed after the rename: until then the temporary file is locked. */
    if (rename(tmp.path.c_str(), target.c_str()) != 0) {
        const std::string reason = Errno();
        close(tmp.fd);
        unlink(tmp.path.c_str());
        throw ToolError("cannot replace " + path + ": " + reason);
    }
    close(tmp.fd);
}

PendingFile::PendingFile(std::string path, const std::vector<uint8_t> &bytes) : path_(std::move(path))
{
    const Temporary tmp = WriteTemporary(path_, bytes, NewFileMode());
    temporary_ = tmp.path;
    fd_ = tmp.fd;
}

PendingFile::PendingFile(PendingFile &&other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)), fd_(other.fd_), state_(other.state_)
{
    other.fd_ = -1;
    other.state_ = State::gone;
}

PendingFile::~PendingFile()
{
    if (state_ == State::written) {
        unlink(temporary_.c_str());
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void PendingFile::commit()
{
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw ToolError("cannot write " + path_ + ": " + Errno());
    }
    state_ = State::committed;
    close(fd_);
    fd_ = -1;
}

void PendingFile::remove()
{
    unlink((state_ == State::committed ? path_ : temporary_).c_str());
    state_ = State::gone;
}

std::vector<uint8_t> ReadRegularFile(const std::string &path, uint64_t limit, const char *kind)
{
    struct stat st;
    const Fd fd(OpenRegular(path, Access::read, st));
    if (static_cast<uint64_t>(st.st_size) > limit) {
        throw ToolError(path + ": too large, " + std::to_string(st.st_size) + " bytes (" + kind + " is at most " +
                        std::to_string(limit) + " bytes)");
    }
    return ReadAll(fd.get(), path);
}

RegionFile LoadRegionFile(const std::string &path, const Geometry &g, Access access)
{
    struct stat st;
    /* Closed when the last holder goes: here for reading, with the
     * RegionFile for writing (which releases the lock). */
    const std::shared_ptr<const int> fd(new int(OpenRegular(path, access, st)), [](const int *p) {
        close(*p);
        delete p;
    });
    if (access == Access::write) {
        RequireWritePermission(path, st);
    }
    /* Binaries up to the largest part's flash get the size check below,
     * which names the sizes this geometry takes. */
    CheckSize(*fd, path, static_cast<uint64_t>(st.st_size),
              std::max({g.regionSize, g.wholeSize, g.otherWholeSize, kPartFlashSizes[std::size(kPartFlashSizes) - 1]}));
    RegionFile file = ParseRegionBytes(path, ReadAll(*fd, path), g);
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.size = static_cast<uint64_t>(st.st_size);
    file.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (access == Access::write) {
        file.lock = fd;
    }
    return file;
}

void WriteRegionBack(const RegionFile &file, const std::vector<uint8_t> &region, const Geometry &g)
{
    ReplaceAtomically(file.path, RenderRegionFile(file, region, g), true, &file);
}

void RequireRegularOrAbsent(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw ToolError("refusing to write " + path + ": not a regular file (" + KindOf(st.st_mode) + ")");
    }
}

void WriteNewFile(const std::string &path, const std::vector<uint8_t> &bytes, bool force)
{
    RequireRegularOrAbsent(path);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)) && !force) {
        throw ToolError(path + " already exists (use --force to replace it)");
    }
    if (fs::is_directory(path, ec)) {
        throw ToolError(path + " is a directory");
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw ToolError("cannot write " + path + ": " + Cause(ec.value()));
    }
    ReplaceAtomically(path, bytes, false);
}

} // namespace nvvars::host
