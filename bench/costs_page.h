// SPDX-License-Identifier: MIT
/*
 * costs_page — docs/costs.md, written from what the bench measured.
 *
 * Contract: costsPage() turns the on-chip image's results, its budget
 * verdicts and the FlashRead counts of the image built without link-time
 * optimisation into the Markdown page, every figure in it taken from those
 * results or from the time model; it depends on nothing else, so the same
 * firmware build always gives the same page. firstDifference() compares a
 * page with a file line by line.
 */
#ifndef NVVARS_BENCH_COSTS_PAGE_H
#define NVVARS_BENCH_COSTS_PAGE_H

#include "measure.h"
#include "report.h"

#include <optional>
#include <string>

namespace nvvars::bench {

/* calls: the results of demo_onchip_calls, when that image was measured. */
std::string CostsPage(const Results &res, const Verdicts &verdicts, const std::optional<Results> &calls);

/* Where two texts first differ: the 1-based line and both lines ("" past the
 * end of one of them); nothing when they are equal. */
struct LineDifference {
    unsigned line = 0;
    std::string expected;
    std::string found;
};
std::optional<LineDifference> FirstDifference(const std::string &expected, const std::string &found);

} // namespace nvvars::bench

#endif /* NVVARS_BENCH_COSTS_PAGE_H */
