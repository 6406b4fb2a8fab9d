// SPDX-License-Identifier: MIT
// The region cases of region_cases.txt put to the host programs' check: an
// accepted case is a region OnchipRegionProblem takes, at the first sector
// the table names (the default start from DefaultOnchipRegion, config.h's
// rule); a refused one is a region it refuses. region_cases.cmake puts the
// same lines to config.h and to the configure-time check.
#include "region_geometry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct RegionCase {
    std::string name;
    std::string pflash;
    std::string start;
    std::string count;
    std::string verdict;
    uint32_t first = 0;
};

std::vector<RegionCase> ReadCases()
{
    std::ifstream in(NVVARS_REGION_CASES);
    std::vector<RegionCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        RegionCase c;
        fields >> c.name >> c.pflash >> c.start >> c.count >> c.verdict;
        if (c.verdict == "ok") {
            fields >> c.first;
        }
        cases.push_back(c);
    }
    return cases;
}

uint32_t Given(const std::string &field, uint32_t otherwise)
{
    return field == "-" ? otherwise : static_cast<uint32_t>(std::stoul(field, nullptr, 0));
}

TEST(RegionCases, TheHostCheckSaysWhatTheTableSays)
{
    const std::vector<RegionCase> cases = ReadCases();
    ASSERT_FALSE(cases.empty()) << NVVARS_REGION_CASES;
    for (const RegionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t pflash = Given(c.pflash, nvvars::host::kOnchipRegion.memorySize);
        const uint32_t count = Given(c.count, nvvars::host::kOnchipRegion.sectors());
        /* DefaultOnchipRegion reads a count of 0 as "not given": it places the
         * region, and the table's count sizes it. */
        const uint32_t start =
            c.start == "-" ? nvvars::host::DefaultOnchipRegion(pflash, count).start : Given(c.start, 0) * 1024u;
        const nvvars::host::RegionGeometry region{start, count * 1024u, 1024u, pflash};
        const std::string problem = nvvars::host::OnchipRegionProblem(region);
        ASSERT_TRUE(c.verdict == "ok" || c.verdict == "refused") << c.verdict;
        if (c.verdict == "ok") {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(region.start, c.first * 1024u);
            EXPECT_EQ(region.size, count * 1024u);
        } else {
            EXPECT_NE(problem, "");
        }
    }
}

} // namespace
