/*
 * Owns the two process-wide pipeline instances and their start and stop. InitReceiveData builds
 * the spool, then a receiver that sends and spools through it, publishes both and starts the
 * consumer thread and flush timer. SpoolPendingOnStop marks the stop under the same mutex, so no
 * instance is created afterwards, then hands whatever the receiver still holds to the spool under
 * a real-time deadline.
 */
#include "pipeline/pipeline.h"

#include <mutex>
#include <utility>

#include "log/log.h"

namespace agent::pipeline {

std::atomic<ReceiveData*> ReceiveDataCache{nullptr};
std::atomic<Spool*> GSpool{nullptr};

namespace {

// Start-up and the stop path may run at the same time (a stop signal during
// start-up): creating the instances and taking what they hold are serialised,
// and nothing is created once the stop began.
std::mutex& lifecycleMu() {
  // Allocated and never deleted, so the mutex is never destroyed and the stop path can still lock
  // it during static destruction.
  static auto* mu = new std::mutex;
  return *mu;
}
bool gStopped = false;  // guarded by lifecycleMu()

}  // namespace

void InitReceiveData(rpc::Upstream& upstream, PipelineSettings settings) {
  std::lock_guard g(lifecycleMu());
  // A second call, or a call after the stop began, returns without creating anything.
  if (gStopped || ReceiveDataCache.load() != nullptr) return;
  auto* spool = new Spool(std::move(settings.spool), upstream, settings.timers, *settings.env);
  auto* rd = new ReceiveData(std::move(settings.receive), settings.queueLen, upstream, *spool,
                             settings.timers, &service::ProcessLiveness(), *settings.env);
  // The spool is published before the receiver that holds a reference to it.
  GSpool.store(spool);
  ReceiveDataCache.store(rd);
  rd->StoreMetricValue(settings.queueLen);
  rd->PackageDataTimer(settings.frequency);
}

void PutMetricValue(wire::MetricValue&& v) {
  if (ReceiveData* rd = ReceiveDataCache.load()) rd->Put(std::move(v));
}

std::function<bool()> OfferMetricValues(std::vector<wire::MetricValue>&& vs) {
  if (ReceiveData* rd = ReceiveDataCache.load()) return rd->Offer(std::move(vs));
  return nullptr;
}

bool SpoolPendingOnStop(std::chrono::milliseconds budget) {
  ReceiveData* rd;
  Spool* spool;
  {
    std::lock_guard g(lifecycleMu());
    gStopped = true;
    rd = ReceiveDataCache.load();
    spool = GSpool.load();
  }
  // Nothing was started, so there is nothing to write; this counts as success.
  if (rd == nullptr || spool == nullptr) return true;
  return SpoolPending(*rd, *spool, budget, true);
}
bool SpoolPending(ReceiveData& rd, Spool& spool, std::chrono::milliseconds budget, bool seal) {
  // The deadline is on the steady clock, not the Env's clock.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto pending = rd.TakePending();
  const ReceiveSettings s = rd.Settings();
  std::vector<Spool::DirBatch> todo;
  if (!pending.normal.empty()) todo.push_back({s.datadir, &pending.normal});
  // The gray copy is spooled only when gray servers are configured; otherwise it is not written
  // anywhere.
  if (!s.gray.empty() && !pending.gray.empty()) {
    todo.push_back({s.datadirgray, &pending.gray});
  }
  // With seal set, the spool is still called on an empty list so its writer gets locked.
  if (todo.empty() && !seal) return true;
  if (!spool.StoreAllUntil(todo, deadline, seal)) {
    for (const auto& t : todo) {
      logger::ERRORF("[cache][SpoolPendingOnStop] spool busy, {} values for {} lost\n",
                     t.batch->size(), t.dir);
    }
    return false;
  }
  for (const auto& t : todo) {
    logger::INFOF("[cache][SpoolPendingOnStop] spooled {} values to {}\n", t.batch->size(), t.dir);
  }
  return true;
}

}  // namespace agent::pipeline
