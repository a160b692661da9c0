// A high-water mark kept in an atomic counter.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {

// Raises c to v when v is larger; concurrent raises keep the largest.
inline void RaiseMax(std::atomic<int64_t>& c, int64_t v) {
  int64_t cur = c.load();
  while (v > cur && !c.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace agent
