#include "pipeline/counters.h"

#include <chrono>
#include <mutex>
#include <random>

#include "common/clock.h"

namespace agent::pipeline {

std::atomic<int64_t> ReqCount{0};
std::atomic<int64_t> SuccessCount{0};
std::atomic<int64_t> FailedCount{0};
std::atomic<int64_t> SuccessCountGray{0};
std::atomic<int64_t> FailedCountGray{0};
std::atomic<int64_t> StartSleepTime{0};
std::atomic<int64_t> SleepTime{0};
std::atomic<int64_t> StartSleepTimeGray{0};
std::atomic<int64_t> SleepTimeGray{0};
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};
std::atomic<int64_t> UnmarshalFailedNum{0};

void ResetCountersForTest() {
  for (auto* c : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray,
                  &StartSleepTime, &SleepTime, &StartSleepTimeGray, &SleepTimeGray,
                  &TransferRetryNum, &TransferGrayRetryNum, &UnmarshalFailedNum}) {
    c->store(0);
  }
}

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  std::lock_guard g(mu);
  gen.seed(static_cast<uint64_t>(ns));
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace agent::pipeline
