// The process-wide send pipeline and what start-up and the stop path call.
//
// Start-up, in this order:
//   1. InitReceiveData(upstream, settings): creates the spool and
//      ReceiveDataCache with a queue of package.queuelen values and starts its
//      consumer and flush timer (returns at once). Both send through
//      `upstream` (never destroyed).
//   2. OfferMetricValues is the producer the collector rows use.
//   3. GSpool->FillPointTimmer per spool directory: a refill pass every
//      second on the pool of the settings (resend.datadir to the normal
//      servers and, when transfer.gray is set, resend.datadirgray to the gray
//      ones).
// On SIGINT, SIGTERM or SIGQUIT, before exiting: SpoolPendingOnStop(budget).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "pipeline/batch.h"
#include "pipeline/counters.h"
#include "pipeline/receive_data.h"
#include "pipeline/spool.h"
#include "rpc/upstream.h"

namespace agent::pipeline {

// The process-wide instances; null before InitReceiveData. Never destroyed.
// Published atomically: the stop path may read them while start-up sets them.
extern std::atomic<ReceiveData*> ReceiveDataCache;
extern std::atomic<Spool*> GSpool;

// What start-up hands the pipeline. The queue length and the flush period
// are fixed at start-up; the readers are kept and read at every use.
struct PipelineSettings {
  int64_t queueLen = 0;   // `package.queuelen`
  int64_t frequency = 0;  // `package.frequency`, seconds between flushes
  ReceiveSettingsFn receive;
  SpoolSettingsFn spool;
  // The pool of the flush timer and the refill jobs (null: the shared pool)
  // and the Env both components run in; the pool runs on the same Env, and
  // both live as long as the process.
  timer::TimerPool* timers = nullptr;
  const Env* env = &Env::Default();
};
void InitReceiveData(rpc::Upstream& upstream, PipelineSettings settings);

// Puts one value on the receive queue, waiting while it is full. Values
// offered before InitReceiveData or after the stop began are dropped.
void PutMetricValue(wire::MetricValue&& v);
// What the collector rows use: a row's values handed over together without
// waiting; those that do not fit wait for room in the queue (see
// ReceiveData::Offer). Null when nothing waits.
std::function<bool()> OfferMetricValues(std::vector<wire::MetricValue>&& vs);

// Writes every value not yet dealt with (the receive queue, the value the
// consumer holds, the batch buffer and a batch still being sent) to
// resend.datadir and, when transfer.gray is set, to resend.datadirgray (the
// receiver's settings as they read at the stop), so the next start re-sends
// them. Nothing is sent or spooled afterwards: the queue is closed and the
// spool writer stays locked until the process exits. Waits at most `budget`
// (real time) for a spool write in progress. False when the values could not
// be written.
bool SpoolPendingOnStop(std::chrono::milliseconds budget);
// What SpoolPendingOnStop does, for any receiver and spool; seal keeps the
// spool writer locked afterwards.
bool SpoolPending(ReceiveData& rd, Spool& spool, std::chrono::milliseconds budget, bool seal);

}  // namespace agent::pipeline
