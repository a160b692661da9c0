#include "plugins/plugin_scheduler.h"

#include <atomic>
#include <chrono>

#include "common/clock.h"
#include "common/rand.h"
#include "common/watched_loop.h"
#include "log/log.h"
#include "log/outside.h"

namespace agent::plugins {

namespace {
// Longer periods are taken as this one, so sleeps cannot overflow.
constexpr int64_t kMaxPeriod = int64_t{10} * 365 * 24 * 3600;
// The longest a healthy run stays silent beyond its script's time-out: the
// script downloads (5 s an attempt) and the sends of its values.
constexpr std::chrono::minutes kRunSlack{5};
std::atomic<uint64_t> schedulerSerial{0};
}  // namespace

PluginScheduler::PluginScheduler(PluginItem plugin, PluginSettingsFn settings,
                                 rpc::Upstream& upstream, service::Liveness& live)
    : Plugin_(std::move(plugin)),
      settings_(std::move(settings)),
      upstream_(upstream),
      live_(live) {}

PluginScheduler::~PluginScheduler() { Stop(); }

Status PluginScheduler::Schedule() {
  if (Plugin_.frequency() < 1) {
    logger::ERRORF("[plugins][Schedule] script: {} , frequency:{} is below 1, not scheduled",
                   logger::Outside(Plugin_.scriptname()), Plugin_.frequency());
    return Status::Error("plugin frequency below 1");
  }
  if (task_.joinable()) {
    logger::ERRORF("[plugins][Schedule] script: {} is already scheduled",
                   logger::Outside(Plugin_.scriptname()));
    return Status::Error("plugin already scheduled");
  }
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  return Status::OK();
}

void PluginScheduler::Stop() { task_.request_stop(); }

void PluginScheduler::run(std::stop_token stop) {
  // Two plans may name the same script: each task is watched under a name of its own.
  const service::WatchedLoop watched(
      live_, fmt::format("plugin {} #{}", logger::Outside(Plugin_.scriptname()), ++schedulerSerial),
      kRunSlack + std::chrono::seconds(RunTimeout(Plugin_)));
  const std::string& loop = watched.name();
  const int64_t frequency = std::min(Plugin_.frequency(), kMaxPeriod);
  const Env& env = *settings_().env;
  const int64_t offset = RandInt(env, frequency);
  logger::INFOF("[plugins][Schedule] srcipt: {} , offset:{} second\n",
                logger::Outside(Plugin_.scriptname()), offset);
  if (!env.SleepFor(std::chrono::seconds(offset), stop)) return;

  Clock& clock = env.clock();
  const auto period = std::chrono::seconds(frequency);
  auto next = clock.SteadyNow() + period;
  while (!stop.stop_requested()) {
    auto now = clock.SteadyNow();
    if (next > now && !env.SleepFor(next - now, stop)) return;
    const auto tick = clock.SteadyNow();
    {
      service::Turn turn(live_, loop);
      PluginRun(Plugin_, settings_, upstream_);
    }
    // The next tick on the period's grid after this one; ticks that fell due
    // during the run were kept as one (taken at once) and the rest dropped.
    do next += period;
    while (next <= tick);
  }
}

}  // namespace agent::plugins
