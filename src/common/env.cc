#include "common/env.h"

namespace agent {

Env::Env() : Env(std::shared_ptr<Clock>()) {}

Env::Env(std::shared_ptr<Clock> clock, std::string root)
    // Without a clock of its own: the real one, which lives for the whole process
    // (held without an owner).
    : clock_(clock ? std::move(clock)
                   : std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &RealClock())) {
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
