// SPDX-License-Identifier: MIT
/*
 * report — the cost table and the budget verdicts of nvvars-bench.
 *
 * Contract: printTable prints every measured row, the wear run, the
 * footprint per module and the stack figures of one image. checkBudgets
 * judges the on-chip image's results against budgets.h: a row over its
 * budget fails unless it is a known overrun within its ceiling (OVER).
 * Output goes to stdout.
 */
#ifndef NVVARS_BENCH_REPORT_H
#define NVVARS_BENCH_REPORT_H

#include "measure.h"

#include <string>
#include <vector>

namespace nvvars::bench {

/* One budget's verdict, as the table and the cost page show it. */
struct Verdict {
    std::string what;
    std::string figure;
    std::string limit;
    std::string verdict; /* PASS, OVER (a known overrun within its ceiling) or FAIL */
    std::string note;
};

struct Verdicts {
    bool allPass = true;
    std::vector<std::string> lines;
    std::vector<Verdict> entries;
    /* counted: the figure in the unit of a known overrun's ceiling. */
    void add(const std::string &what, const std::string &figure, const std::string &limit, bool pass,
             const std::string &how, double counted = 0.0);
};

Verdicts CheckBudgets(const Results &res);

/* The rows of kReferenceCalls in res (a consumer's build) against the same
 * rows of reference (the project's image), added to v. */
void CheckAgainstReference(Verdicts &v, const Results &res, const Results &reference);

/* The functions of a stack chain with their frames, and its total. */
std::string ChainText(const ImageFacts &facts, const Chain &c);

/* flash: the image programs flash (on-chip); storeModules as measured. */
void PrintTable(const std::string &imageName, const Results &res, bool flash,
                const std::vector<std::string> &storeModules);

/* The budget lines under a heading naming the image. */
void PrintVerdicts(const std::string &imageName, const Verdicts &v);

} // namespace nvvars::bench

#endif /* NVVARS_BENCH_REPORT_H */
