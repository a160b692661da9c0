#include "pipeline/pipeline.h"

#include "config/config.h"
#include "log/log.h"

namespace agent::pipeline {

ReceiveData* ReceiveDataCache = nullptr;
Spool* GSpool = nullptr;

void InitReceiveData(Senders senders) {
  auto cfg = config::Config();
  GSpool = new Spool(senders);
  ReceiveDataCache = new ReceiveData(cfg->Package->Queuelen, std::move(senders), *GSpool);
  ReceiveDataCache->StoreMetricValue(cfg->Package->Queuelen);
  ReceiveDataCache->PackageDataTimer(cfg->Package->Frequency);
}

void StartFillPointTimmers() {
  auto cfg = config::Config();
  GSpool->FillPointTimmer(cfg->Resender->Datadir);
  if (!cfg->Transfer->Gray.empty()) GSpool->FillPointTimmer(cfg->Resender->Datadirgray);
}

void PutMetricValue(wire::MetricValue&& v) {
  if (ReceiveDataCache != nullptr) ReceiveDataCache->Put(std::move(v));
}

bool SpoolPendingOnStop(std::chrono::milliseconds budget) {
  if (ReceiveDataCache == nullptr || GSpool == nullptr) return true;
  return SpoolPending(*ReceiveDataCache, *GSpool, budget, true);
}

bool SpoolPending(ReceiveData& rd, Spool& spool, std::chrono::milliseconds budget, bool seal) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto pending = rd.TakePending();
  auto cfg = config::Config();
  std::vector<Spool::DirBatch> todo;
  if (!pending.normal.empty()) todo.push_back({cfg->Resender->Datadir, &pending.normal});
  if (!cfg->Transfer->Gray.empty() && !pending.gray.empty()) {
    todo.push_back({cfg->Resender->Datadirgray, &pending.gray});
  }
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
