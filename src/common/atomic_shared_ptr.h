// A shared_ptr that one thread may replace while others read it. Readers get
// a whole old or new pointer. A short mutex rather than std::atomic<shared_ptr>,
// whose lock bit inside the pointer the thread sanitizer cannot see.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace agent {

template <typename T>
class AtomicSharedPtr {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard g(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard g(mu_);
    p_.swap(p);
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard g(mu_);
    p_.swap(p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace agent
