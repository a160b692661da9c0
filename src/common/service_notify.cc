/*
 * Sends state lines to systemd's notification socket and decides from a registry of loops whether
 * to ping the watchdog. Liveness keeps named loops in a list under a mutex, each with its last
 * beat and an idle flag. A Turn beats on entry, marks its loop idle on exit, and links to the
 * enclosing turn on its thread so StillTurning beats them all. FeedWatchdog pings only when Stale
 * finds no loop silent past its allowance.
 */
#include "common/service_notify.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace agent::service {

namespace {

// sd_notify returns a positive value only when a message went out, so a missing socket (zero) and
// an error (negative) both give false.
bool notify(const char* state) { return sd_notify(0, state) > 0; }

// common sits below the logger: the one line about a withheld ping goes to
// standard error, which the service manager's journal keeps.
void report(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool NotifyReady() { return notify("READY=1"); }
bool NotifyStopping() { return notify("STOPPING=1"); }

void Liveness::Watch(const std::string& name, std::chrono::nanoseconds maxSilence) {
  std::lock_guard g(mu_);
  auto now = env_->SteadyNow();
  for (auto& l : loops_) {
    if (l.name == name) {
      l.maxSilence = maxSilence;
      l.last = now;
      return;
    }
  }
  loops_.push_back(Loop{name, maxSilence, now});
}

void Liveness::Beat(const std::string& name) {
  std::lock_guard g(mu_);
  for (auto& l : loops_) {
    if (l.name == name) {
      l.last = env_->SteadyNow();
      l.idle = false;
    }
  }
}

void Liveness::Idle(const std::string& name) {
  std::lock_guard g(mu_);
  for (auto& l : loops_)
    if (l.name == name) l.idle = true;
}

void Liveness::Forget(const std::string& name) {
  std::lock_guard g(mu_);
  std::erase_if(loops_, [&](const Loop& l) { return l.name == name; });
}

std::vector<std::string> Liveness::Stale() const {
  std::lock_guard g(mu_);
  auto now = env_->SteadyNow();
  std::vector<std::string> out;
  for (const auto& l : loops_)
    if (!l.idle && now - l.last > l.maxSilence) out.push_back(l.name);
  return out;
}

namespace {
thread_local Turn* currentTurn = nullptr;
}  // namespace

Turn::Turn(Liveness& live, std::string name)
    : live_(live), name_(std::move(name)), outer_(currentTurn) {
  live_.Beat(name_);
  currentTurn = this;
}

Turn::~Turn() {
  live_.Idle(name_);
  currentTurn = outer_;
}

void StillTurning() {
  for (Turn* t = currentTurn; t; t = t->outer_) t->live_.Beat(t->name_);
}

Liveness& ProcessLiveness() {
  static auto* l = new Liveness();
  return *l;
}

bool FeedWatchdog(Liveness& live) {
  static std::atomic<bool> withholding{false};
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return false;
  std::vector<std::string> stale = live.Stale();
  if (!stale.empty()) {
    // The exchange lets only the first stale call of a spell write the report; the flag clears
    // once no loop is stale.
    if (!withholding.exchange(true))
      report(fmt::format("[service][FeedWatchdog] no watchdog ping: loops not turning: {}\n",
                         fmt::join(stale, " ")));
    return false;
  }
  withholding = false;
  return notify("WATCHDOG=1");
}

}  // namespace agent::service
