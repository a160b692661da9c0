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
  return SpoolPending(*ReceiveDataCache, *GSpool, budget);
}

bool SpoolPending(ReceiveData& rd, Spool& spool, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto pending = rd.TakePending();
  auto cfg = config::Config();
  bool ok = true;
  auto store = [&](const std::string& dir, const Batch& batch) {
    if (batch.empty()) return;
    if (spool.StartToStoreUntil(dir, batch, deadline)) {
      logger::INFOF("[cache][SpoolPendingOnStop] spooled {} values to {}\n", batch.size(), dir);
    } else {
      logger::ERRORF("[cache][SpoolPendingOnStop] spool busy, {} values for {} lost\n",
                     batch.size(), dir);
      ok = false;
    }
  };
  store(cfg->Resender->Datadir, pending.normal);
  if (!cfg->Transfer->Gray.empty()) store(cfg->Resender->Datadirgray, pending.gray);
  return ok;
}

}  // namespace agent::pipeline
