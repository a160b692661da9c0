#include "common/env.h"

namespace agent {
namespace {

// The clock GetClock() returns at each call, for the process's environment.
class ProcessClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return GetClock().Now(); }
  std::chrono::steady_clock::time_point SteadyNow() override { return GetClock().SteadyNow(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    return GetClock().SleepFor(d, stop);
  }
};

}  // namespace

Env::Env() : Env(std::shared_ptr<Clock>()) {}

Env::Env(std::shared_ptr<Clock> clock, std::string root)
    : clock_(clock ? std::move(clock) : std::make_shared<ProcessClock>()) {
  SetRoot(std::move(root));
}

Env& Env::Default() {
  // Never destroyed: threads of process-wide pools may still read it at exit.
  static Env* env = new Env();
  return *env;
}

std::string Env::HostPath(std::string_view abs_path) const {
  if (root_ == "/") return std::string(abs_path);
  return root_ + std::string(abs_path);
}

void Env::SetRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root_ = root.empty() ? "/" : std::move(root);
}

}  // namespace agent
