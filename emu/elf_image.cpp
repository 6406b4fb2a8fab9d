// SPDX-License-Identifier: MIT
#include "elf_image.h"

#include "elf_symbols.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace nvvars::emu {

// Turns a firmware ELF on disk into an in-memory image that outlives the file, and answers name
// and address queries on it. The loader checks the file, copies segment bytes, then fills two
// symbol stores: a map by raw ELF name for exact lookup, and an address-sorted function list for
// turning an address into readable text. Both queries only read what loading left behind. Unusable
// input ends in an exception, so a caller never receives a half-filled image.
ElfImage ElfImage::load(const std::string &path)
{
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw std::runtime_error("libelf: " + std::string(elf_errmsg(-1)));
    }
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file check
    // below could refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kElfFileLimit) {
        ::close(fd);
        throw std::runtime_error(path + ": not a regular file of at most " + std::to_string(kElfFileLimit) +
                                 " bytes (a firmware ELF)");
    }
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    ElfImage image;
    image.path_ = path;
    try {
        GElf_Ehdr ehdr;
        if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &ehdr) == nullptr ||
            gelf_getclass(elf) != ELFCLASS32 || ehdr.e_machine != EM_ARM) {
            throw std::runtime_error(path + ": not a 32-bit ARM ELF file");
        }
        // Bit 0 of a Thumb entry point marks the instruction set, not the location: 0x411 becomes
        // 0x410.
        image.entry_ = static_cast<uint32_t>(ehdr.e_entry) & ~1u;

        size_t fileSize = 0;
        const char *raw = elf_rawfile(elf, &fileSize);
        size_t phnum = 0;
        elf_getphdrnum(elf, &phnum);
        for (size_t k = 0; k < phnum; ++k) {
            GElf_Phdr ph;
            // A segment with no file bytes, such as one holding only .bss, has nothing to program.
            if (gelf_getphdr(elf, static_cast<int>(k), &ph) == nullptr || ph.p_type != PT_LOAD || ph.p_filesz == 0) {
                continue;
            }
            if (ph.p_offset + ph.p_filesz > fileSize) {
                throw std::runtime_error(path + ": segment beyond the end of the file");
            }
            // The load address counts, not the run address, so initialised data that runs in RAM
            // passes when its stored copy lies in flash.
            if (ph.p_paddr + ph.p_filesz > kFlashSize) {
                char at[16];
                std::snprintf(at, sizeof at, "0x%08X", static_cast<uint32_t>(ph.p_paddr));
                throw std::runtime_error(path + ": a segment loads outside the program flash at " + at);
            }
            Segment seg;
            seg.address = static_cast<uint32_t>(ph.p_paddr);
            // Copied, because the raw pointer dies with elf_end.
            seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
            image.segments_.push_back(std::move(seg));
        }

        nvvars::host::ForEachElfSymbol(elf, [&](const char *name, const GElf_Sym &sym) {
            const int type = GELF_ST_TYPE(sym.st_info);
            /* Absolute symbols too: the linker script's region bounds. */
            const bool absolute = type == STT_NOTYPE && sym.st_shndx == SHN_ABS;
            if (type != STT_FUNC && type != STT_OBJECT && !absolute) {
                return;
            }
            Symbol s;
            s.function = type == STT_FUNC;
            // Only functions carry the Thumb bit; a byte variable may really sit at an odd
            // address.
            s.address = static_cast<uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<uint32_t>(sym.st_size);
            const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
            auto it = image.symbols_.find(name);
            /* A global wins over a file-local symbol of the same name. */
            if (it == image.symbols_.end()) {
                image.symbols_.emplace(name, s);
            } else if (global) {
                // Among globals of one name the last stays; among locals, the first.
                it->second = s;
            }
            // Unlike the map, this list keeps functions whose names repeat, so same-named static
            // functions can each be described.
            if (s.function) {
                int status = 0;
                char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
                image.functions_.emplace_back(s, status == 0 && plain != nullptr ? plain : name);
                std::free(plain);
            }
        });
        image.region_ = nvvars::host::ElfRegion(elf, image.regionProblem_);
        image.sections_ = nvvars::host::LoadedSections(elf);
        std::sort(image.functions_.begin(), image.functions_.end(),
                  [](const auto &a, const auto &b) { return a.first.address < b.first.address; });
    } catch (...) {
        if (elf != nullptr)
            elf_end(elf);
        ::close(fd);
        throw;
    }
    elf_end(elf);
    ::close(fd);
    // The handle and descriptor are already released here, so this throw needs no cleanup.
    if (image.segments_.empty()) {
        throw std::runtime_error(path + ": no loadable contents");
    }
    return image;
}

// Expects the name as the ELF spells it, mangled for C++; the map's transparent comparison avoids
// building a std::string.
std::optional<Symbol> ElfImage::symbol(std::string_view name) const
{
    auto it = symbols_.find(name);
    if (it == symbols_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Scans upward and takes the first function whose range holds the address. With a start of 0x400
// and size 0x20, 0x412 gives "+0x12" and 0x420 is outside. Size 0 counts as one byte, so such a
// symbol still matches its own start.
std::string ElfImage::describe(uint32_t address) const
{
    for (const auto &[sym, name] : functions_) {
        if (address >= sym.address && address < sym.address + std::max<uint32_t>(sym.size, 1u)) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "+0x%X", address - sym.address);
            return name + buf;
        }
    }
    return "";
}

} // namespace nvvars::emu
