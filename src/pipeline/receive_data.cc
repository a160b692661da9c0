#include "pipeline/receive_data.h"

#include <algorithm>
#include <cstdio>

#include "common/clock.h"
#include "config/config.h"
#include "log/log.h"
#include "pipeline/counters.h"
#include "pipeline/pause.h"

namespace agent::pipeline {
namespace {

bool pausing(int64_t start, int64_t length, int64_t now) {
  return start > 0 && length > 0 && now - start < length;
}

int64_t nextPause(int64_t current) {
  switch (current) {
    case 0:
      return 30;
    case 30:
      return 60;
    case 60:
      return 120;
    default:
      return 300;
  }
}

// One breaker's evaluation over the window that just ended.
void stepBreaker(const std::atomic<int64_t>& failed, const std::atomic<int64_t>& success,
                 std::atomic<int64_t>& start, std::atomic<int64_t>& length, int64_t now) {
  if (failed.load() <= 0 || now - start.load() <= length.load()) return;
  if (success.load() > 0) {
    start.store(0);
    length.store(0);
  } else {
    start.store(now);
    length.store(nextPause(length.load()));
  }
}

}  // namespace

ReceiveData::ReceiveData(int64_t queueLen, Senders senders, Spool& spool)
    : senders_(std::move(senders)),
      spool_(spool),
      queue_(static_cast<size_t>(std::max<int64_t>(queueLen, 0))) {}

ReceiveData::~ReceiveData() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard g(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.request_stop();
}

bool ReceiveData::Put(wire::MetricValue&& v, std::stop_token stop) {
  return queue_.Put(std::move(v), stop);
}

void ReceiveData::StoreMetricValue(int64_t maxLen) {
  std::lock_guard g(tasks_mu_);
  tasks_.emplace_back([this, maxLen](std::stop_token stop) { consume(maxLen, stop); });
}

void ReceiveData::PackageDataTimer(int64_t frequency) {
  std::lock_guard g(tasks_mu_);
  tasks_.emplace_back([this, frequency](std::stop_token stop) { flushTimer(frequency, stop); });
}

void ReceiveData::consume(int64_t maxLen, std::stop_token stop) {
  if (!Pause(std::chrono::seconds(RandInt(10)), stop)) return;
  std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
  std::fflush(stdout);
  while (!stop.stop_requested()) {
    bool discard = false;
    // The value passes from the queue to held_ under the queue's lock, so the
    // stop path finds it in one place or the other.
    bool took = queue_.Take(
        [&](wire::MetricValue&& v, size_t remaining) {
          if (static_cast<int64_t>(remaining) >= maxLen) {
            discard = true;
            return;
          }
          std::lock_guard g(pending_mu_);
          held_ = std::move(v);
        },
        stop);
    if (!took) return;  // stopped, or the pipeline is stopping
    if (discard) {
      logger::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
      continue;
    }
    size_t n = depositHeld();
    if (static_cast<int64_t>(n) >= config::Config()->Package->Size) sendData();
  }
}

size_t ReceiveData::depositHeld() {
  std::lock_guard lk(send_mu_);
  std::lock_guard g(pending_mu_);
  if (held_) {
    items_.push_back(std::move(*held_));
    held_.reset();
    items_len_.store(items_.size());
  }
  return items_.size();
}

void ReceiveData::appendData(wire::MetricValue v) {
  std::lock_guard lk(send_mu_);
  std::lock_guard g(pending_mu_);
  if (stopping_) return;
  items_.push_back(std::move(v));
  items_len_.store(items_.size());
}

void ReceiveData::flushTimer(int64_t frequency, std::stop_token stop) {
  // A period below 1 second cannot tick; take the shortest one that can.
  const std::chrono::seconds period(std::max<int64_t>(frequency, 1));
  auto next = GetClock().SteadyNow() + period;
  while (!stop.stop_requested()) {
    auto now = GetClock().SteadyNow();
    if (next > now && !Pause(next - now, stop)) return;
    if (items_len_.load() > 0) sendData();
    // Ticks that fell due during the send are merged into one.
    now = GetClock().SteadyNow();
    next += period;
    while (next + period <= now) next += period;
  }
}

bool ReceiveData::attempt3(const Batch& batch, bool gray) {
  auto& retries = gray ? TransferGrayRetryNum : TransferRetryNum;
  auto& success = gray ? SuccessCountGray : SuccessCount;
  auto& failed = gray ? FailedCountGray : FailedCount;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      SleepFor(std::chrono::seconds(RandInt(attempt == 1 ? 5 : 30)));
    }
    Status st = gray ? senders_.update_gray(batch) : senders_.update(batch, attempt);
    if (st.ok()) {
      success.fetch_add(1);
      return true;
    }
    failed.fetch_add(1);
    if (gray) {
      logger::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
    } else {
      logger::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ", attempt);
    }
  }
  return false;
}

void ReceiveData::startToStore(const std::string& dir, const Batch& batch) {
  spool_.StartToStore(dir, batch);
}

void ReceiveData::sendData() {
  std::unique_lock lk(send_mu_);
  // The buffer is handed over whole and replaced by a new one; appendData
  // waits for the batch lock, so nothing joins the batch while it is sent.
  Batch batch;
  {
    std::lock_guard g(pending_mu_);
    if (stopping_) return;
    batch = std::move(items_);
    items_ = Batch{};
    items_len_.store(0);
    inflight_ = &batch;
    inflight_normal_open_ = true;
    inflight_gray_open_ = true;
  }
  auto settle = [&](bool& side) {
    std::lock_guard g(pending_mu_);
    side = false;
  };
  const auto cfg = config::Config();
  const int64_t now = NowUnix();
  ReqCount.fetch_add(1);

  if (pausing(StartSleepTime.load(), SleepTime.load(), now)) {
    startToStore(cfg->Resender->Datadir, batch);
  } else if (!attempt3(batch, false) && cfg->Resender->Enabled) {
    startToStore(cfg->Resender->Datadir, batch);
  }
  settle(inflight_normal_open_);

  if (pausing(StartSleepTimeGray.load(), SleepTimeGray.load(), now)) {
    std::fputs(fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, "
                           "sleep time: {}\n",
                           ReqCount.load(), SuccessCountGray.load(), FailedCountGray.load(),
                           StartSleepTimeGray.load(), SleepTimeGray.load())
                   .c_str(),
               stdout);
    std::fflush(stdout);
    startToStore(cfg->Resender->Datadirgray, batch);
  } else if (!cfg->Transfer->Gray.empty()) {
    if (!attempt3(batch, true) && cfg->Resender->Enabled) {
      startToStore(cfg->Resender->Datadirgray, batch);
    }
  }
  {
    std::lock_guard g(pending_mu_);
    inflight_ = nullptr;
    inflight_normal_open_ = false;
    inflight_gray_open_ = false;
  }
  lk.unlock();
  evaluate(now);
}

void ReceiveData::evaluate(int64_t now) {
  // The breaker times are written only here, one evaluation at a time; sends
  // read them atomically.
  std::lock_guard g(eval_mu_);
  if (ReqCount.load() < 10) return;
  stepBreaker(FailedCount, SuccessCount, StartSleepTime, SleepTime, now);
  stepBreaker(FailedCountGray, SuccessCountGray, StartSleepTimeGray, SleepTimeGray, now);
  for (auto* c : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray}) {
    c->store(0);
  }
}

ReceiveData::Pending ReceiveData::TakePending() {
  std::vector<wire::MetricValue> queued = queue_.CloseAndDrain();
  Pending out;
  std::lock_guard g(pending_mu_);
  stopping_ = true;
  Batch common;
  if (inflight_ != nullptr) {
    if (inflight_normal_open_) out.normal = *inflight_;
    if (inflight_gray_open_) out.gray = *inflight_;
  }
  for (auto& v : items_) common.push_back(std::move(v));
  items_ = Batch{};
  items_len_.store(0);
  if (held_) {
    common.push_back(std::move(*held_));
    held_.reset();
  }
  for (auto& v : queued) common.push_back(std::move(v));
  out.normal.insert(out.normal.end(), common.begin(), common.end());
  out.gray.insert(out.gray.end(), std::make_move_iterator(common.begin()),
                  std::make_move_iterator(common.end()));
  return out;
}

}  // namespace agent::pipeline
