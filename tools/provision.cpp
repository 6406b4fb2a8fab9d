// SPDX-License-Identifier: MIT
/*
 * The provisioning commands: apply (a values file into an image), export
 * (an image's values as a values file) and gen (one firmware image per
 * device). All three run the store's own code, as set and get do.
 */
#include "commands.h"
#include "formats.h"
#include "image.h"
#include "json.h"
#include "nvvars.h"
#include "store_values.h"
#include "values_file.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace nvvars::tool {

namespace {

namespace fs = std::filesystem;

/* Writes the rows through the store in order. Like firmware, it compacts
 * (Defragment) only when a write reports LIBRARY_FULL_MEMORY, then tries
 * that write once more; a row that still does not fit is refused by its
 * line, and context (e.g. "device unit-001: ") after it. Returns the number
 * of compactions. */
unsigned WriteRows(const std::vector<ValueRow> &rows, const std::function<std::string(const ValueRow &)> &context)
{
    unsigned compactions = 0;
    for (const ValueRow &row : rows) {
        const std::string what = row.where + ": " + (context ? context(row) : "") + "id " + std::to_string(row.id);
        uint8_t status = WriteValue(row.id, row.value);
        if (status == LIBRARY_FULL_MEMORY) {
            const uint32_t compacted = Defragment();
            if (compacted != LIBRARY_OK) {
                throw ToolError(what + ": the half is full and Defragment failed with status " +
                                    std::to_string(compacted),
                                kExitRefused);
            }
            ++compactions;
            status = WriteValue(row.id, row.value);
        }
        if (status == LIBRARY_FULL_MEMORY) {
            throw ToolError(what + ": a " + std::to_string(NvvarsRecordSize(PayloadBytes(row.value))) +
                                "-byte record does not fit, even after Defragment (free " +
                                std::to_string(GetFreeSpace()) + " bytes of a " +
                                std::to_string(kGeometry.regionSize / 2u) +
                                "-byte half): the values need more room than the region has",
                            kExitRefused);
        }
        if (status != LIBRARY_OK) {
            throw ToolError(what + ": the write failed with status " + std::to_string(status), kExitRefused);
        }
    }
    return compactions;
}

std::string Plural(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1u ? one : many);
}

std::string RegionText()
{
    return Addr(kGeometry.regionStart) + "-" + Addr(kGeometry.regionStart + kGeometry.regionSize - 1u);
}

/* The type export gives a record: by its size, a number where the record
 * can hold the number's write (its last byte zero, as the store pads), else
 * a string of the whole payload, which keeps every byte. */
Type TypeOfRecord(const uint8_t *record, uint8_t size)
{
    const bool padded = record[size - 1u] == 0u;
    switch (size) {
    case 4:
        return Type::byte;
    case 8:
        return padded ? Type::dword : Type::string;
    case 12:
        return padded ? Type::dlong : Type::string;
    default:
        return Type::string;
    }
}

/* A device's rows: the base file's in its order, a value of the device's
 * row taking the place of the base value of its id, then the device's
 * other values in column order. */
std::vector<ValueRow> DeviceRows(const std::vector<ValueRow> &base, const DevicesFile &file, const Device &device)
{
    std::vector<ValueRow> rows = base;
    for (size_t k = 0; k < file.columns.size(); ++k) {
        ValueRow row{file.columns[k].id, device.values[k], device.where};
        const auto same = std::find_if(rows.begin(), rows.end(), [&](const ValueRow &r) { return r.id == row.id; });
        if (same != rows.end()) {
            *same = row;
        } else {
            rows.push_back(row);
        }
    }
    return rows;
}

/* The firmware's flash bytes by address, outside the region: its sections
 * as a programmer writes them (gaps between them stay erased). */
std::map<uint32_t, uint8_t> FirmwareBytes(const RegionFile &elf)
{
    std::map<uint32_t, uint8_t> memory;
    const uint64_t regionEnd = uint64_t{kGeometry.regionStart} + kGeometry.regionSize;
    for (const LoadedSection &s : elf.elfSections) {
        if (uint64_t{s.loadAddress} + s.size > kGeometry.wholeSize) {
            throw ToolError(elf.path + ": section " + s.name + " (" + Hex(s.loadAddress) + ", " +
                            std::to_string(s.size) + " bytes) lies outside the part's " +
                            std::to_string(kGeometry.wholeSize / 1024u) + " KB of program flash");
        }
        for (uint32_t i = 0; i < s.size; ++i) {
            const uint64_t address = uint64_t{s.loadAddress} + i;
            if (address < kGeometry.regionStart || address >= regionEnd) {
                memory[static_cast<uint32_t>(address)] = elf.bytes[s.offset + i];
            }
        }
    }
    return memory;
}

/* The manifest: a devices file with the file written as a second column and
 * every value the image holds from the base file and the device's row. */
std::vector<uint8_t> Manifest(const std::vector<std::vector<ValueRow>> &rows, const DevicesFile &devices,
                              const std::vector<std::string> &files)
{
    std::string out = std::string(kDeviceColumn) + ",file";
    for (const ValueRow &row : rows.front()) {
        out += "," + std::to_string(row.id) + ":" + TypeName(row.value.type);
    }
    out += "\n";
    for (size_t d = 0; d < rows.size(); ++d) {
        out += devices.devices[d].name + "," + ValueText({Type::string, 0, {files[d].begin(), files[d].end()}});
        for (const ValueRow &row : rows[d]) {
            out += "," + ValueText(row.value);
        }
        out += "\n";
    }
    return {out.begin(), out.end()};
}

/* Refuses a target that is not a regular file, and one that exists unless
 * force. */
void RequireNewTarget(const std::string &path, bool force)
{
    RequireRegularOrAbsent(path);
    std::error_code ec;
    if (!force && fs::exists(fs::symlink_status(path, ec))) {
        throw ToolError(path + " already exists (--force replaces it)");
    }
}

} // namespace

int Apply(const std::string &path, const std::string &valuesPath, bool force)
{
    const std::vector<ValueRow> rows = LoadValues(valuesPath);
    const Image img = Open(path, Access::write);
    const std::string forced = PrepareWrite(img, force);
    const unsigned compactions = WriteRows(rows, nullptr);
    WriteRegionBack(img.file, StoreRegion(), kGeometry);
    std::cout << "wrote " << Plural(rows.size(), "value", "values") << " from " << valuesPath << " into " << path
              << (compactions != 0u ? ", compacting " + Plural(compactions, "time", "times") + " when full" : "")
              << "; free " << GetFreeSpace() << " bytes\n";
    Warn(forced);
    return 0;
}

int Export(const std::string &path, bool json, const std::string &typesPath)
{
    std::map<uint16_t, ValueRow> typed;
    if (!typesPath.empty()) {
        for (ValueRow &row : LoadValues(typesPath)) {
            typed.emplace(row.id, std::move(row));
        }
    }
    const Image img = Open(path);
    if (const std::vector<std::string> problems = Problems(img); !problems.empty()) {
        Warn("the store cannot mount " + path + " whole (" + problems.front() + "): the values are those it indexes");
    }
    std::vector<ValueRow> values;
    for (uint16_t id = 0; id < kIds; ++id) {
        const uint32_t at = IndexEntry(id);
        if (at == kNoAddress) {
            continue;
        }
        const uint8_t size = HeaderSize(at);
        const auto given = typed.find(id);
        const Type type = given != typed.end()
                              ? given->second.value.type
                              : TypeOfRecord(img.mountedBytes.data() + (at - kGeometry.regionStart), size);
        ValueRow row{id, {}, ""};
        const uint8_t status = ReadValue(id, type, size - kHeaderBytes, row.value);
        if (status != LIBRARY_OK) {
            throw ToolError((given != typed.end() ? given->second.where + ": " : std::string()) + "id " +
                                std::to_string(id) + " holds a " + std::to_string(size) + "-byte record, not a " +
                                TypeName(type),
                            kExitRefused);
        }
        values.push_back(std::move(row));
    }
    if (json) {
        Json j;
        j.beginObject()
            .member("region_start", kGeometry.regionStart)
            .member("region_size", kGeometry.regionSize)
            .key("values")
            .beginArray();
        for (const ValueRow &row : values) {
            j.beginObject().member("id", static_cast<uint32_t>(row.id)).member("type", TypeName(row.value.type));
            if (row.value.type == Type::string) {
                const std::vector<uint8_t> &b = row.value.bytes;
                j.key("value")
                    .value(std::string_view(reinterpret_cast<const char *>(b.data()), b.size()))
                    .member("hex", BytesHex(b.data(), b.size(), ""));
            } else {
                j.member("value", row.value.number);
            }
            j.endObject();
        }
        j.endArray().endObject();
        std::cout << j.str() << "\n";
        return 0;
    }
    std::ostringstream out;
    out << "# region " << RegionText() << "\n" << kValuesHeader << "\n";
    for (const ValueRow &row : values) {
        out << row.id << "," << TypeName(row.value.type) << "," << ValueText(row.value) << "\n";
    }
    std::cout << out.str();
    return 0;
}

int Gen(const GenOptions &o)
{
    if (o.elf.empty()) {
        throw ToolError("gen takes the firmware's ELF file: --elf APP.elf");
    }
    const bool bin = o.format == "bin";
    if (!bin && o.format != "hex") {
        throw ToolError("--format " + o.format + ": give hex or bin");
    }
    const std::vector<ValueRow> base = LoadValues(o.values);
    const DevicesFile devices = LoadDevices(o.devices);
    if (devices.devices.empty()) {
        throw ToolError(o.devices + ": no device rows");
    }

    /* Every image is made, and every target checked, before anything is
     * written: a fault in any row leaves no file behind. */
    const Image firmware = Open(o.elf);
    (void)PrepareStore(firmware, false);
    const std::map<uint32_t, uint8_t> code = FirmwareBytes(firmware.file);
    std::vector<std::vector<ValueRow>> rows;
    std::vector<std::vector<uint8_t>> regions;
    for (const Device &device : devices.devices) {
        rows.push_back(DeviceRows(base, devices, device));
        LoadStore(firmware.file.region);
        (void)MountStore();
        (void)WriteRows(rows.back(), [&](const ValueRow &row) {
            return "device " + device.name + (row.where == device.where ? "" : " (" + device.where + ")") + ": ";
        });
        regions.push_back(StoreRegion());
    }
    std::vector<std::string> targets;
    for (const Device &device : devices.devices) {
        targets.push_back((fs::path(o.out) / (device.name + (bin ? ".bin" : ".hex"))).string());
        RequireNewTarget(targets.back(), o.force);
    }
    if (!o.manifest.empty()) {
        RequireNewTarget(o.manifest, o.force);
        const fs::path manifest = fs::absolute(o.manifest).lexically_normal();
        for (const std::string &target : targets) {
            if (fs::absolute(target).lexically_normal() == manifest) {
                throw ToolError("--manifest " + o.manifest + " is the image of a device");
            }
        }
    }

    RegionFile image;
    image.path = o.elf;
    if (bin) {
        image.format = Format::whole;
        image.bytes.assign(kGeometry.wholeSize, 0xFFu);
        for (const auto &[address, byte] : code) {
            image.bytes[address] = byte;
        }
    } else {
        image.format = Format::hex;
        image.hexMemory = code;
    }
    std::error_code ec;
    const bool madeDir = fs::create_directory(o.out, ec);
    if (ec) {
        throw ToolError("cannot make the folder " + o.out + ": " + ec.message());
    }
    std::vector<PendingFile> written;
    try {
        for (size_t d = 0; d < targets.size(); ++d) {
            written.emplace_back(targets[d], RenderRegionFile(image, regions[d], kGeometry));
        }
        if (!o.manifest.empty()) {
            written.emplace_back(o.manifest, Manifest(rows, devices, targets));
        }
        for (PendingFile &file : written) {
            file.commit();
        }
    } catch (...) {
        for (PendingFile &file : written) {
            file.remove();
        }
        if (madeDir) {
            fs::remove(o.out, ec);
        }
        throw;
    }
    for (size_t d = 0; d < targets.size(); ++d) {
        std::cout << targets[d] << ": " << devices.devices[d].name << ", " << Plural(rows[d].size(), "value", "values")
                  << "\n";
    }
    std::cout << "wrote " << Plural(targets.size(), "image", "images") << " of " << o.elf << " with the region "
              << RegionText() << (bin ? " (the whole flash each)" : " (the whole region each, erased bytes included)")
              << (o.manifest.empty() ? "" : "; manifest " + o.manifest) << "\n";
    return 0;
}

} // namespace nvvars::tool
