/*
 * Keeps three independent generators, each behind its own lock. gen() feeds RandN and is reseeded
 * by SeedRand. jitterGen() feeds JitterN and is seeded once, on first use, from the random device,
 * the process id and the monotonic clock. RandInt keeps a generator of its own and reseeds it from
 * env's clock on every call. Each draw maps uniformly onto 0..n-1.
 */
#include "common/rand.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>

#include "common/env.h"

namespace agent {
namespace {

std::mutex gRandMu;
std::mt19937_64& gen() {
  static std::mt19937_64 g(std::random_device{}());
  return g;
}

std::mutex gJitterMu;
std::mt19937_64& jitterGen() {
  // The process id and the monotonic clock join the entropy in case the
  // device gives little (containers started from one image).
  static std::mt19937_64 g([] {
    std::random_device rd;
    std::seed_seq seq{
        rd(), rd(), static_cast<unsigned>(::getpid()),
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }());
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

int64_t RandInt(const Env& env, int64_t n) {
  if (n <= 0) return 0;
  // Two calls that read the same nanosecond on env's clock seed identically and return the same
  // number.
  static std::mutex mu;
  static std::mt19937_64 gen;
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env.Now().time_since_epoch()).count();
  std::lock_guard g(mu);
  gen.seed(static_cast<uint64_t>(ns));
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

int64_t JitterN(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard g(gJitterMu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(jitterGen());
}

}  // namespace agent
