#include "pipeline/receive_data.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/rand.h"
#include "log/log.h"
#include "pipeline/attempts.h"
#include "pipeline/counters.h"
#include "pipeline/pause.h"

namespace agent::pipeline {
namespace {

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

int64_t steadySeconds(const Env& env) {
  return std::chrono::duration_cast<std::chrono::seconds>(env.SteadyNow().time_since_epoch())
      .count();
}

}  // namespace

ReceiveData::ReceiveData(ReceiveSettingsFn settings, int64_t queueLen, rpc::Upstream& upstream,
                         Spool& spool, timer::TimerPool* timers, service::Liveness* live,
                         const Env& env)
    : env_(&env),
      settings_(std::move(settings)),
      upstream_(upstream),
      spool_(spool),
      queue_(static_cast<size_t>(std::max<int64_t>(queueLen, 0))),
      timers_(timers),
      live_(live) {}

std::chrono::nanoseconds ReceiveData::HungAfter() const {
  // The longest quiet stretch of a healthy send is one attempt (its deadline)
  // or one pause between attempts (under 30 s).
  return std::chrono::minutes(5) + std::chrono::seconds(std::max<int64_t>(0, settings_().timeout));
}

ReceiveData::~ReceiveData() {
  std::vector<std::jthread> tasks;
  std::vector<timer::TimerPool::JobId> jobs;
  {
    std::lock_guard g(tasks_mu_);
    tasks.swap(tasks_);
    jobs.swap(jobs_);
  }
  for (auto& t : tasks) t.request_stop();
  for (auto id : jobs) timers_->Remove(id);
}

bool ReceiveData::Put(wire::MetricValue&& v, std::stop_token stop) {
  return queue_.Put(std::move(v), stop);
}

BoundedQueue<wire::MetricValue>::Waiting ReceiveData::Offer(std::vector<wire::MetricValue>&& vs) {
  return queue_.Offer(std::move(vs));
}

void ReceiveData::StoreMetricValue(int64_t maxLen) {
  std::lock_guard g(tasks_mu_);
  tasks_.emplace_back([this, maxLen](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "consumer");
    consume(maxLen, stop);
  });
}

void ReceiveData::PackageDataTimer(int64_t frequency) {
  // A period below 1 second cannot tick; take the shortest one that can.
  const std::chrono::nanoseconds period = std::chrono::seconds(std::max<int64_t>(frequency, 1));
  PeriodicJob job;
  job.name = "batch flush";
  job.run = [this] {
    if (items_len_.load() > 0) sendData();
  };
  job.period = [period]() -> std::optional<std::chrono::nanoseconds> { return period; };
  // Ticks that fell due during a send merge into one.
  job.fixedRate = true;
  job.firstDelay = period;
  // A send with its attempts and pauses takes a while when the servers fail.
  job.limit = std::chrono::seconds(60);
  job.hungAfter = HungAfter();
  std::lock_guard g(tasks_mu_);
  if (!timers_) timers_ = &timer::SharedPool();
  jobs_.push_back(timers_->Add(std::move(job)));
}

void ReceiveData::consume(int64_t maxLen, std::stop_token stop) {
  if (!Pause(*env_, std::chrono::seconds(RandInt(*env_, 10)), stop)) return;
  std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
  std::fflush(stdout);
  // Waiting on an empty queue is idle; a value taken starts a turn, which a
  // send that never ends keeps from ending.
  static const std::string kName = "consumer";
  if (live_) {
    live_->Watch(kName, HungAfter());
    live_->Idle(kName);
  }
  // Read again after each batch, not for each value: a reload takes effect
  // from the next batch on, and a value costs no settings copy.
  int64_t packageSize = settings_().packageSize;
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
    if (!took) break;  // stopped, or the pipeline is stopping
    std::optional<service::Turn> turn;
    if (live_) turn.emplace(*live_, kName);
    if (discard) {
      logger::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
      continue;
    }
    size_t n = depositHeld();
    if (static_cast<int64_t>(n) >= packageSize) {
      sendData();
      packageSize = settings_().packageSize;
    }
  }
  if (live_) live_->Forget(kName);
}

size_t ReceiveData::depositHeld() {
  std::lock_guard lk(send_mu_);
  std::lock_guard g(pending_mu_);
  if (held_) {
    *items_.add_metricvalues() = std::move(*held_);
    held_.reset();
    items_len_.store(static_cast<size_t>(items_.metricvalues_size()));
  }
  return static_cast<size_t>(items_.metricvalues_size());
}

void ReceiveData::appendData(wire::MetricValue v) {
  std::lock_guard lk(send_mu_);
  std::lock_guard g(pending_mu_);
  if (stopping_) return;
  *items_.add_metricvalues() = std::move(v);
  items_len_.store(static_cast<size_t>(items_.metricvalues_size()));
}

bool ReceiveData::attempt3(Request& req, bool gray) {
  auto& failed = gray ? FailedCountGray : FailedCount;
  AttemptsResult r = SendWithRetries(
      *env_,
      [&](int attempt) {
        return gray ? upstream_.UpdateGary(req) : upstream_.Update(req, attempt);
      },
      gray ? TransferGrayRetryNum : TransferRetryNum,
      [&](int attempt, const Status&) {
        failed.fetch_add(1);
        if (gray) {
          logger::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
        } else {
          logger::ERROR("[cache][sendData] ReceiveData， sender to transfer failed, retry ",
                        attempt);
        }
      });
  if (r.sent) (gray ? SuccessCountGray : SuccessCount).fetch_add(1);
  return r.sent;
}

// The pause runs on the monotonic clock, so that a step of the wall clock
// neither stretches nor cuts it; StartSleepTime keeps the wall time for the
// statistics.
bool ReceiveData::Breaker::Pausing(int64_t steadyNow) const {
  const int64_t len = length.load();
  return start.load() > 0 && len > 0 && steadyNow - steadyStart.load() < len;
}

void ReceiveData::Breaker::Step(const std::atomic<int64_t>& failed,
                                const std::atomic<int64_t>& success, int64_t wallNow,
                                int64_t steadyNow) {
  if (failed.load() <= 0) return;
  if (start.load() > 0 && steadyNow - steadyStart.load() <= length.load()) return;
  if (success.load() > 0) {
    start.store(0);
    length.store(0);
  } else {
    steadyStart.store(steadyNow);
    start.store(wallNow);
    length.store(nextPause(length.load()));
  }
}

void ReceiveData::startToStore(const std::string& dir, const Values& batch, bool& open) {
  // The batch is claimed under the spool's writer lock: either the stop path
  // took it first (and writes it itself), or it finds the side settled and
  // leaves it to this write, which it waits for. Never both.
  spool_.StartToStoreIf(dir, batch, [&] {
    std::lock_guard g(pending_mu_);
    const bool mine = open;
    open = false;
    return mine;
  });
}

void ReceiveData::sendData() {
  std::unique_lock lk(send_mu_);
  // The buffer is handed over whole and replaced by a new one; appendData
  // waits for the batch lock, so nothing joins the batch while it is sent.
  // The buffer is the request itself: it is sent by every attempt of both
  // sides without being copied.
  Request req;
  {
    std::lock_guard g(pending_mu_);
    if (stopping_) return;
    req.Swap(&items_);
    items_len_.store(0);
    inflight_ = &req;
    inflight_normal_open_ = true;
    inflight_gray_open_ = true;
  }
  auto settle = [&](bool& side) {
    std::lock_guard g(pending_mu_);
    side = false;
  };
  const ReceiveSettings s = settings_();
  const int64_t now = env_->NowUnix();
  const int64_t steadyNow = steadySeconds(*env_);
  ReqCount.fetch_add(1);

  const Values& batch = req.metricvalues();
  if (normal_breaker_.Pausing(steadyNow)) {
    startToStore(s.datadir, batch, inflight_normal_open_);
  } else if (!attempt3(req, false) && s.resend) {
    startToStore(s.datadir, batch, inflight_normal_open_);
  }
  settle(inflight_normal_open_);

  if (gray_breaker_.Pausing(steadyNow)) {
    std::fputs(fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, "
                           "sleep time: {}\n",
                           ReqCount.load(), SuccessCountGray.load(), FailedCountGray.load(),
                           StartSleepTimeGray.load(), SleepTimeGray.load())
                   .c_str(),
               stdout);
    std::fflush(stdout);
    startToStore(s.datadirgray, batch, inflight_gray_open_);
  } else if (!s.gray.empty()) {
    if (!attempt3(req, true) && s.resend) {
      startToStore(s.datadirgray, batch, inflight_gray_open_);
    }
  }
  {
    std::lock_guard g(pending_mu_);
    inflight_ = nullptr;
    inflight_normal_open_ = false;
    inflight_gray_open_ = false;
  }
  lk.unlock();
  evaluate(now, steadyNow);
}

void ReceiveData::evaluate(int64_t now, int64_t steadyNow) {
  // The breaker times are written only here, one evaluation at a time; sends
  // read them atomically.
  std::lock_guard g(eval_mu_);
  if (ReqCount.load() < 10) return;
  normal_breaker_.Step(FailedCount, SuccessCount, now, steadyNow);
  gray_breaker_.Step(FailedCountGray, SuccessCountGray, now, steadyNow);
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
    const auto& sent = inflight_->metricvalues();
    // Taken over: a spool write of the send that has not claimed its side
    // yet now leaves it alone.
    if (inflight_normal_open_) out.normal.assign(sent.begin(), sent.end());
    if (inflight_gray_open_) out.gray.assign(sent.begin(), sent.end());
    inflight_normal_open_ = false;
    inflight_gray_open_ = false;
  }
  for (auto& v : *items_.mutable_metricvalues()) common.push_back(std::move(v));
  items_ = Request{};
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
