// ReceiveData: the bounded receive queue, the batch buffer and the batch
// sender with its attempts, gray copy and circuit breakers.
//
// Producers Put values on the queue (waiting while it is full). One consumer
// task moves them into the batch buffer and sends the batch when it holds
// package.size values; a flush timer sends whatever is buffered every
// package.frequency seconds. A send holds the batch lock throughout, retry
// pauses included: that is the pipeline's back-pressure. A batch that is not
// delivered goes to the spool when resend.enabled is set, and always while a
// breaker pauses sending.
//
// An ordinary class with an injected upstream, spool and settings; the
// process-wide instance is ReceiveDataCache (pipeline.h). Settings are read
// through the reader it was given on every use, so a reload takes effect at the
// next one; pauses and times come from the clock of the Env it is handed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/service_notify.h"
#include "pipeline/batch.h"
#include "pipeline/bounded_queue.h"
#include "pipeline/counters.h"
#include "pipeline/spool.h"
#include "rpc/upstream.h"
#include "timer/timer_pool.h"

namespace agent::pipeline {

// What ReceiveData reads: the consumer after each batch it fills, a send once
// per batch.
struct ReceiveSettings {
  int64_t packageSize = 0;  // `package.size`: a batch is sent once it holds this many
  int64_t timeout = 0;      // `transfer.timeout`, seconds: how long one attempt may take
  bool resend = false;      // `resend.enabled`: spool a batch that was not delivered
  std::string gray;         // `transfer.gray`; empty: no gray copy
  std::string datadir;      // `resend.datadir`: the normal side's spool
  std::string datadirgray;  // `resend.datadirgray`: the gray side's spool
};
using ReceiveSettingsFn = std::function<ReceiveSettings()>;

class ReceiveData {
 public:
  // queueLen: capacity of the receive queue (package.queuelen; below 0 means 0).
  // The flush timer runs on `timers` (nullptr: the process-wide pool), which
  // should run on the same Env. The consumer is watched by `live` as
  // "consumer" (nullptr: not watched). Pauses and the breakers' times are on
  // the clock of `env` (kept by reference). Batches go to `upstream`; it,
  // the spool and env must outlive this.
  ReceiveData(ReceiveSettingsFn settings, int64_t queueLen, rpc::Upstream& upstream, Spool& spool,
              timer::TimerPool* timers = nullptr, service::Liveness* live = nullptr,
              const Env& env = Env::Default());

  // The settings as they read now.
  ReceiveSettings Settings() const { return settings_(); }
  // How long a send may show no progress (an attempt that ended, a pause
  // between attempts) before the loop that sends counts as hung.
  std::chrono::nanoseconds HungAfter() const;
  ~ReceiveData();  // stops the tasks it started and waits for them
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Producer side: puts v on the queue, waiting while it is full. False once
  // the pipeline was stopped (v is not taken) or when stop is requested.
  bool Put(wire::MetricValue&& v, std::stop_token stop = {});
  // Puts what fits of a row's values at once and leaves the rest waiting for
  // room, in order, as waiting producers' values (never waits itself). Null
  // when nothing waits; else a check that stays true while some values wait.
  BoundedQueue<wire::MetricValue>::Waiting Offer(std::vector<wire::MetricValue>&& vs);

  // Starts the consumer task; maxLen is package.queuelen. Returns at once.
  void StoreMetricValue(int64_t maxLen);
  // Starts the flush timer with a period of `frequency` seconds: a job of the
  // timer pool, not a thread of its own. Returns at once.
  void PackageDataTimer(int64_t frequency);

  // Appends one value to the batch buffer under the batch lock.
  void appendData(wire::MetricValue v);
  // Sends the current batch (attempts, gray copy, spool) and empties the
  // buffer, then runs the breaker evaluation.
  void sendData();

  // The batch lock.
  void Lock() { send_mu_.lock(); }
  void Unlock() { send_mu_.unlock(); }

  // Values waiting in the queue, and in the batch buffer (read without the
  // batch lock, as the flush timer does).
  size_t QueueLen() const { return queue_.Size(); }
  size_t ItemsLen() const { return items_len_.load(); }
  // Producers waiting for room in the queue.
  size_t QueueWaiters() const { return queue_.Waiters(); }

  // For an orderly stop: closes the queue and takes every value that has not
  // been dealt with yet: the queue (with the values of waiting producers), the
  // value the consumer holds, the batch buffer, and the batch a send is busy
  // with, per side that has not yet delivered or spooled it. No batch is sent
  // afterwards. `gray` holds the values the gray servers still lack.
  struct Pending {
    Batch normal;
    Batch gray;
  };
  Pending TakePending();

 private:
  void consume(int64_t maxLen, std::stop_token stop);
  // Moves the consumer's value into the buffer; returns the buffer's length.
  size_t depositHeld();
  bool attempt3(Request& req, bool gray);
  // Spools the batch of a side whose flag `open` (guarded by pending_mu_) is
  // still set, clearing it; a side the stop path took is left to it.
  void startToStore(const std::string& dir, const Values& batch, bool& open);
  void evaluate(int64_t now, int64_t steadyNow);

  // One circuit breaker: its process-wide start (wall seconds) and length,
  // and the start on the monotonic clock that times the pause.
  struct Breaker {
    std::atomic<int64_t>& start;
    std::atomic<int64_t>& length;
    std::atomic<int64_t> steadyStart{0};
    bool Pausing(int64_t steadyNow) const;
    void Step(const std::atomic<int64_t>& failed, const std::atomic<int64_t>& success,
              int64_t wallNow, int64_t steadyNow);
  };
  Breaker normal_breaker_{StartSleepTime, SleepTime};
  Breaker gray_breaker_{StartSleepTimeGray, SleepTimeGray};

  const Env* const env_;
  const ReceiveSettingsFn settings_;
  rpc::Upstream& upstream_;
  Spool& spool_;
  BoundedQueue<wire::MetricValue> queue_;

  std::mutex send_mu_;  // the batch lock: held for a whole send
  std::mutex eval_mu_;  // breaker evaluations, one at a time

  // Guarded by pending_mu_, a short lock never held across I/O or pauses, so
  // the stop path can see every value that is not yet dealt with.
  std::mutex pending_mu_;
  Request items_;                          // the batch buffer, held as the request that sends it
  std::optional<wire::MetricValue> held_;  // taken by the consumer, not yet in items_
  const Request* inflight_ = nullptr;      // the batch a send is busy with
  bool inflight_normal_open_ = false;      // ... not yet delivered or spooled, normal side
  bool inflight_gray_open_ = false;        // ... gray side
  bool stopping_ = false;
  std::atomic<size_t> items_len_{0};

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  timer::TimerPool* timers_;  // set once the flush timer starts
  service::Liveness* const live_;
  std::vector<timer::TimerPool::JobId> jobs_;  // guarded by tasks_mu_
};

}  // namespace agent::pipeline
