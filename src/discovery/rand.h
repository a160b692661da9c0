// The pseudo-random source shared by session set-up (which reseeds it) and the
// name service (address choice draws from it), and a second source for the
// pauses between reconnection attempts.
#pragma once

#include <cstdint>

namespace agent::discovery {

void SeedRand(uint64_t seed);
// A whole number from 0 to n-1 (0 when n <= 0).
int64_t RandN(int64_t n);

// As RandN, from a source seeded once per process from the system's entropy
// and never reseeded: agents that lost their ensemble at the same moment
// must not draw the same pauses, which any seed taken from the clock gives.
int64_t JitterN(int64_t n);

}  // namespace agent::discovery
