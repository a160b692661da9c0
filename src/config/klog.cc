/*
 * Holds the kernel-log rules as one immutable vector behind a shared pointer, swapped whole under
 * a writer lock and copied out under a reader lock.
 */
#include "config/klog.h"

#include <mutex>

#include "log/log.h"
#include "log/outside.h"

namespace agent::config {

KlogConfCache KlogConfPointer;
std::atomic<bool> KlogConfInited{false};

KlogConfCache::KlogConfCache() : items_(std::make_shared<const std::vector<KlogConf>>()) {}

int KlogConfCache::UpdateKlogConfCache(std::vector<KlogConf> items, std::string_view sessionId) {
  if (items.empty()) {
    logger::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: {}",
                   logger::Outside(sessionId));
    return 0;
  }
  int n = static_cast<int>(items.size());
  // Built before locking, so readers wait only for the pointer swap.
  auto next = std::make_shared<const std::vector<KlogConf>>(std::move(items));
  std::unique_lock g(mu_);
  items_ = std::move(next);
  return n;
}

KlogConfList KlogConfCache::GetItems() const {
  std::shared_lock g(mu_);
  return items_;
}

}  // namespace agent::config
