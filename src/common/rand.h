// The agent's pseudo-random numbers, in one place: the source shared by
// ZooKeeper session set-up (which reseeds it) and address choice, the source
// of the reconnection pauses, and the clock-seeded draws of the send pauses
// and first-run offsets.
#pragma once

#include <cstdint>

namespace agent {

class Env;

void SeedRand(uint64_t seed);
// A whole number from 0 to n-1 (0 when n <= 0).
int64_t RandN(int64_t n);

// As RandN, from a source seeded once per process from the system's entropy
// and never reseeded: agents that lost their ensemble at the same moment
// must not draw the same pauses, which any seed taken from the clock gives.
int64_t JitterN(int64_t n);

// A whole number from 0 to n-1 (0 when n <= 0). Reseeds its generator with the
// current time of env's clock in nanoseconds on every call, so a component
// draws from the clock it runs on.
int64_t RandInt(const Env& env, int64_t n);

}  // namespace agent
