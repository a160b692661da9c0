// Field holders of the configuration record.
//
// Nullable<T>: a sub-record or list that the file may leave out. Readers use it
// like a pointer without checking presence: an absent one reads as a zero T.
// The presence flag only matters when the record is written back as JSON.
//
// AtomicInt64, AtomicString: the few fields that running tasks overwrite after
// the record has been published. A reader sees the old or the new value whole.
// Both are copyable so a record can be built and copied before publication.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace agent::config {

template <typename T>
class Nullable {
 public:
  Nullable() = default;
  explicit Nullable(T v) : v_(std::move(v)), present_(true) {}

  bool present() const { return present_; }
  void Set(T v) {
    v_ = std::move(v);
    present_ = true;
  }
  void Reset() {
    v_ = T{};
    present_ = false;
  }

  const T& operator*() const { return v_; }
  T& operator*() { return v_; }
  const T* operator->() const { return &v_; }
  T* operator->() { return &v_; }

 private:
  T v_{};
  bool present_ = false;
};

class AtomicInt64 {
 public:
  AtomicInt64(int64_t v = 0) : v_(v) {}  // NOLINT: implicit so records read naturally
  AtomicInt64(const AtomicInt64& o) : v_(o.load()) {}
  AtomicInt64& operator=(const AtomicInt64& o) {
    store(o.load());
    return *this;
  }
  AtomicInt64& operator=(int64_t v) {
    store(v);
    return *this;
  }

  int64_t load() const { return v_.load(std::memory_order_relaxed); }
  void store(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  operator int64_t() const { return load(); }  // NOLINT

 private:
  std::atomic<int64_t> v_;
};

class AtomicString {
 public:
  AtomicString() = default;
  AtomicString(std::string v) : v_(std::move(v)) {}  // NOLINT
  AtomicString(const char* v) : v_(v) {}             // NOLINT
  AtomicString(const AtomicString& o) : v_(o.load()) {}
  AtomicString& operator=(const AtomicString& o) {
    if (this != &o) store(o.load());
    return *this;
  }
  AtomicString& operator=(std::string v) {
    store(std::move(v));
    return *this;
  }
  AtomicString& operator=(const char* v) {
    store(v);
    return *this;
  }

  std::string load() const {
    std::lock_guard g(mu_);
    return v_;
  }
  void store(std::string v) {
    std::lock_guard g(mu_);
    v_.swap(v);
  }
  operator std::string() const { return load(); }  // NOLINT

 private:
  mutable std::mutex mu_;
  std::string v_;
};

}  // namespace agent::config

template <>
struct fmt::formatter<agent::config::AtomicInt64> : fmt::formatter<int64_t> {
  template <typename Ctx>
  auto format(const agent::config::AtomicInt64& v, Ctx& ctx) const {
    return fmt::formatter<int64_t>::format(v.load(), ctx);
  }
};

template <>
struct fmt::formatter<agent::config::AtomicString> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const agent::config::AtomicString& v, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(v.load(), ctx);
  }
};
