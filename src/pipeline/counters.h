// Process-wide counters and breaker state of the send pipeline. The statistics
// route and the self-monitoring collector read them from other threads, so
// every one is atomic. Times are Unix seconds, pauses whole seconds.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::pipeline {

// Batches handed to the batch sender since the last breaker evaluation.
extern std::atomic<int64_t> ReqCount;
// Attempts to the normal servers since the last evaluation.
extern std::atomic<int64_t> SuccessCount;
extern std::atomic<int64_t> FailedCount;
// The same for the gray servers.
extern std::atomic<int64_t> SuccessCountGray;
extern std::atomic<int64_t> FailedCountGray;
// Start and length of the running pause of each breaker; 0 and 0 when closed.
extern std::atomic<int64_t> StartSleepTime;
extern std::atomic<int64_t> SleepTime;
extern std::atomic<int64_t> StartSleepTimeGray;
extern std::atomic<int64_t> SleepTimeGray;
// Second and third attempts since start, from batches and from the spool refill.
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;
// Spool lines that could not be decoded since start.
extern std::atomic<int64_t> UnmarshalFailedNum;

// Sets every counter and breaker time back to 0 (tests only).
void ResetCountersForTest();

}  // namespace agent::pipeline
