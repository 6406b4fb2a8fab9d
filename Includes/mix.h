// SPDX-License-Identifier: MIT
/*
 * mix — the one hash mixer of the seeded runs: the power-cut oracle's cut
 * seeds and the firmware workload's values. Freestanding (no library call,
 * no host header), so that the cross-compiled workload includes it too; it
 * sits here, below both the firmware and the host code, for that reason.
 */
#ifndef NVVARS_MIX_H
#define NVVARS_MIX_H

#include <stdint.h>

namespace nvvars {

/* A bijection of 32-bit values whose outputs look independent. */
constexpr uint32_t Mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

} // namespace nvvars

#endif /* NVVARS_MIX_H */
