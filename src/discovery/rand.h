// The pseudo-random source shared by session set-up (which reseeds it) and the
// name service (reconnect pauses reseed it; address choice draws from it).
#pragma once

#include <cstdint>

namespace agent::discovery {

void SeedRand(uint64_t seed);
// A whole number from 0 to n-1 (0 when n <= 0).
int64_t RandN(int64_t n);

}  // namespace agent::discovery
