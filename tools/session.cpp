// SPDX-License-Identifier: MIT
#include "session.h"

#include "flash_access.h"
#include "layout.h"
#include "nvvars_internal.h"
#include "nvvars_record.h"

#if PLATFORM == KL25
#include "ftfa_sim.h"
#else
#include "main.h"
#include "ram_backend.h"
#endif

#include <algorithm>
#include <cstring>

namespace nvvars::tool {

#if PLATFORM == KL25

namespace {
/* The store runs at its own address in the simulated 128 KB flash; the
 * file's region may lie elsewhere, on a part of another size (UseRegion). */
Geometry gGeometry =
    OnchipFileGeometry({FLASH_START_ADDRESS, FLASH_REGION_SIZE, FLASH_SECTOR_SIZE, kOnchipRegion.memorySize});
} // namespace
// A read-only view of gGeometry: what UseRegion changes there is seen at once through this
// reference.
const Geometry &kGeometry = gGeometry;
const bool kMountRecovers = true;
const uint32_t kStoreRegionSize = FLASH_REGION_SIZE;

static_assert(FLASH_END_ADDRESS < nvvars::sim::kFlashSize, "the tool's store runs in the simulated flash");

// The image goes to the store's own address, whatever regionStart says about the file. The store
// is reset afterwards but not yet brought up; that is left to MountStore.
void LoadStore(const std::vector<uint8_t> &region)
{
    nvvars::sim::TheController().reset();
    nvvars::sim::TheController().load(FLASH_START_ADDRESS, region);
    NvvarsHostReset();
}

std::vector<uint8_t> StoreRegion() { return nvvars::sim::TheController().save(FLASH_START_ADDRESS, FLASH_REGION_SIZE); }

// Finds out what mounting did by comparing the region before and after. The recovery row is read
// first because adopting the store may change the halves it is derived from.
MountResult MountStore()
{
    const std::vector<uint8_t> before = StoreRegion();
    MountResult result;
    result.row = NvvarsHostRecoveryRow();
    (void)NvvarsHostAdopt();
    const std::vector<uint8_t> after = StoreRegion();
    const auto half = static_cast<long>(FLASH_REGION_SIZE / 2u);
    for (int h = 0; h < 2; ++h) {
        const auto from = after.begin() + h * half;
        const bool changed = !std::equal(from, from + half, before.begin() + h * half);
        // A half that was already blank is unchanged and so not reported. In a region of 0x1000
        // bytes, h = 1 stands for offsets 0x800 to 0xFFF.
        if (changed && std::all_of(from, from + half, [](uint8_t b) { return b == 0xFFu; })) {
            result.erasedHalf = h;
        }
    }
    return result;
}

#else

namespace {
/* The lent array: the region is its bytes FLASH_START_ADDRESS to
 * FLASH_END_ADDRESS, as in the firmware's arrayFlashInRam. */
alignas(4) uint32_t gArray[(FLASH_END_ADDRESS + 1u) / 4u];
uint8_t *ArrayBytes() { return reinterpret_cast<uint8_t *>(gArray); }
} // namespace

/* A lent array spans at least FLASH_END_ADDRESS + 1 bytes; the demonstration
 * program lends one of MAIN_FLASH_IN_RAM_WORDS words. */
namespace {
Geometry gGeometry =
    RamFileGeometry({FLASH_START_ADDRESS, FLASH_REGION_SIZE, FLASH_SECTOR_SIZE, MAIN_FLASH_IN_RAM_WORDS * 4u});
} // namespace
const Geometry &kGeometry = gGeometry;
const bool kMountRecovers = false;
const uint32_t kStoreRegionSize = FLASH_REGION_SIZE;

// Clears the array first so that nothing of an earlier image remains around the region. region
// must hold at least FLASH_REGION_SIZE bytes, since that many are copied without a check.
void LoadStore(const std::vector<uint8_t> &region)
{
    std::memset(gArray, 0, sizeof gArray);
    std::memcpy(ArrayBytes() + FLASH_START_ADDRESS, region.data(), FLASH_REGION_SIZE);
    NvvarsHostReset();
    /* Adopted, not lent with ram_flash_init: that (and so Mount) would erase
     * the region. */
    ram_flash_adopt(gArray);
}

std::vector<uint8_t> StoreRegion()
{
    return {ArrayBytes() + FLASH_START_ADDRESS, ArrayBytes() + FLASH_START_ADDRESS + FLASH_REGION_SIZE};
}

// The default result, erasedHalf -1 and row 0, agrees with kMountRecovers being false in this
// profile.
MountResult MountStore()
{
    (void)NvvarsHostAdopt();
    return {};
}

#endif

void UseRegion(const RegionGeometry &region, bool fromCommandLine, bool defaultRegion)
{
#if PLATFORM == KL25
    if (region.size != FLASH_REGION_SIZE) {
        throw ToolError("a region of " + std::to_string(region.size) + " bytes: this tool's store holds " +
                            std::to_string(FLASH_REGION_SIZE),
                        kExitInternal);
    }
    // Both checks come before gGeometry is touched, so a refused region leaves the previous one in
    // use. An empty string means there is no objection.
    if (const std::string problem = OnchipRegionProblem(region); !problem.empty()) {
        throw ToolError(problem);
    }
    gGeometry.regionStart = region.start;
    // OnchipFileGeometry builds a fresh object, so the flag is carried across by hand. A region
    // from the command line clears it, and later calls then keep it false.
    const bool fromElf = gGeometry.regionFromElf;
    gGeometry = OnchipFileGeometry({region.start, FLASH_REGION_SIZE, FLASH_SECTOR_SIZE, region.memorySize});
    gGeometry.regionFromElf = fromElf;
    gGeometry.regionFromElf = gGeometry.regionFromElf && !fromCommandLine;
    gGeometry.defaultRegion = defaultRegion;
#else
    (void)region;
    (void)fromCommandLine;
    (void)defaultRegion;
    throw ToolError("the RAM-backed region is fixed (bytes " + std::to_string(FLASH_START_ADDRESS) + " to " +
                    std::to_string(FLASH_END_ADDRESS) + " of the lent array)");
#endif
}

namespace {
const char *gRegionSource = "the default";
} // namespace

// Keeps the pointer, not a copy, so the text must outlive its use in RegionInUse; a string literal
// does.
void SetRegionSource(const char *source) { gRegionSource = source; }

std::string RegionInUse()
{
#if PLATFORM == KL25
    return "region " + nvvars::host::RangeText(kGeometry.regionStart, kGeometry.regionStart + kGeometry.regionSize) +
           " (from " + gRegionSource + ")";
#else
    return "region " + nvvars::host::RangeText(kGeometry.regionStart, kGeometry.regionStart + kGeometry.regionSize) +
           " of the lent array (the RAM-backed profile's)";
#endif
}

// Translates from the store's own address to the file's. If the store ran at 0x1F000 and the
// file's region lay at 0x19000, an entry of 0x1F010 would be returned as 0x19010. The empty value
// 0xFFFFFFFF is tested first because translation would alter it.
uint32_t IndexEntry(uint16_t id)
{
    if (id >= FLASH_MAXIMUM_VARIABLES || variablesList[id] == 0xFFFFFFFFu) {
        return 0xFFFFFFFFu;
    }
    return variablesList[id] - FLASH_START_ADDRESS + kGeometry.regionStart;
}

uint8_t HeaderSize(uint32_t address)
{
    const uint32_t offset = address - kGeometry.regionStart;
    // An address below the region wraps to a huge unsigned offset, so one comparison covers both
    // ends. With 0x1000 bytes, 0xFFC is the last offset with room for a 4-byte header; 0xFFD gives
    // 0.
    if (offset > FLASH_REGION_SIZE - 4u) {
        return 0u;
    }
    // StoreRegion returns a temporary copy that lives until the end of this statement, so the
    // header has to be read within it.
    return NvvarsHeaderSize(HeaderAt(StoreRegion().data() + offset));
}

} // namespace nvvars::tool
