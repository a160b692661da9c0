/*
 * Serves RandN draws and SeedRand reseeding from one process-wide 64-bit Mersenne Twister, seeded
 * from the system's entropy on first use, with one mutex around every use.
 */
#include "discovery/rand.h"

#include <mutex>
#include <random>

namespace agent::discovery {
namespace {

std::mutex gRandMu;
std::mt19937_64& gen() {
  static std::mt19937_64 g(std::random_device{}());
  return g;
}

}  // namespace

void SeedRand(uint64_t seed) {
  std::lock_guard g(gRandMu);
  gen().seed(seed);
}

int64_t RandN(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard g(gRandMu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen());
}

}  // namespace agent::discovery
