/*
 * Defines the process-wide send counters and breaker times declared in the header, each starting
 * at 0, and a reset for tests that stores 0 into every one of the twelve.
 */
#include "pipeline/counters.h"

#include <chrono>
#include <mutex>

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
  // Each counter is reset by its own store, so a reader on another thread may briefly see some
  // already at 0 and others still holding old values.
  for (auto* c : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray,
                  &StartSleepTime, &SleepTime, &StartSleepTimeGray, &SleepTimeGray,
                  &TransferRetryNum, &TransferGrayRetryNum, &UnmarshalFailedNum}) {
    c->store(0);
  }
}

}  // namespace agent::pipeline
