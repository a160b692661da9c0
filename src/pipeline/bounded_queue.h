// A bounded first-in first-out queue with hand-over semantics: while the queue
// is full, producers wait with their values, and a take moves the first waiting
// producer's next value into the freed slot in the same step. The queue therefore
// stays full for as long as producers wait, and a taker that looks at the
// remaining count sees it at the capacity; the consumer's load shedding relies
// on that. A capacity of 0 hands values from producer to taker directly.
//
// A producer may also leave values waiting without a thread waiting with them
// (Offer): a collector row on a shared worker hands its values over and goes,
// and the values move in as takes make room, exactly as a waiting producer's.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace agent::pipeline {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts v, waiting while the queue is full. False when the queue was closed
  // before v got in or stop was requested while waiting (v is then dropped).
  bool Put(T v, std::stop_token stop = {}) {
    std::vector<T> one;
    one.push_back(std::move(v));
    return PutAll(std::move(one), stop);
  }

  // Puts each value of vs in turn as Put does. Those that fit at once go in
  // under one lock with one wake-up of the taker: a collector's row arrives
  // together, and a wake-up per value cost more than the values' hand-over.
  bool PutAll(std::vector<T>&& vs, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    auto w = offerLocked(std::move(vs));
    if (!w) return false;
    // The taker is woken once the lock is free, so that it does not wake
    // only to wait for the lock.
    lk.unlock();
    not_empty_.notify_all();
    // All went in (the usual case): no need to take the lock back from the
    // taker just woken.
    if (w->done) return true;
    lk.lock();
    if (w->done) return true;
    handed_.wait(lk, stop, [&] { return w->done.load(); });
    if (w->done) return true;
    std::erase(waiters_, w);
    return false;
  }

  // True while values handed to Offer still wait for room.
  using Waiting = std::function<bool()>;
  // Puts what fits of vs at once and leaves the rest waiting, in order, as a
  // waiting producer's values: they move in as takes make room, and
  // CloseAndDrain returns them. Never waits. Returns nullptr when every value
  // went in (or the queue was closed, which drops them), else a check that
  // stays true while some still wait.
  Waiting Offer(std::vector<T>&& vs) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu_);
      w = offerLocked(std::move(vs));
    }
    if (w) not_empty_.notify_all();
    if (!w || w->done) return nullptr;
    return [w] { return !w->done.load(); };
  }

  // Takes the oldest value, waiting while there is none, and calls
  // sink(value, remaining) under the queue's lock, where remaining is the count
  // left in the queue after the take (and after a waiting producer moved in).
  // Nothing can observe the value between the take and the sink. False when
  // closed or stop was requested.
  template <typename Sink>
  bool Take(Sink&& sink, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, stop, [&] { return closed_ || !items_.empty() || !waiters_.empty(); });
    if (closed_ || (items_.empty() && waiters_.empty())) return false;
    T v;
    if (!items_.empty()) {
      v = std::move(items_.front());
      items_.pop_front();
      if (!waiters_.empty()) items_.push_back(handOver());
    } else {
      v = handOver();
    }
    sink(std::move(v), items_.size());
    return true;
  }

  size_t Size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }
  // Producers (or offered batches) waiting for room.
  size_t Waiters() const {
    std::lock_guard g(mu_);
    return waiters_.size();
  }

  // Closes the queue for good and returns what it held, oldest first, followed
  // by the values of the producers that were waiting (their Put succeeds).
  std::vector<T> CloseAndDrain() {
    std::lock_guard g(mu_);
    closed_ = true;
    std::vector<T> out;
    out.reserve(items_.size() + waiters_.size());
    for (auto& v : items_) out.push_back(std::move(v));
    items_.clear();
    while (!waiters_.empty()) out.push_back(handOver());
    not_empty_.notify_all();
    return out;
  }

 private:
  struct Waiter {
    std::deque<T> values;
    std::atomic<bool> done{false};  // every value moved in (or was drained)
  };

  // Requires mu_. Puts what fits; the rest waits as one producer. Null when
  // closed. The caller wakes the taker after letting go of mu_.
  std::shared_ptr<Waiter> offerLocked(std::vector<T>&& vs) {
    if (closed_) return nullptr;
    auto w = std::make_shared<Waiter>();
    size_t i = 0;
    while (i < vs.size() && waiters_.empty() && items_.size() < cap_)
      items_.push_back(std::move(vs[i++]));
    for (; i < vs.size(); ++i) w->values.push_back(std::move(vs[i]));
    if (w->values.empty()) {
      w->done = true;
    } else {
      waiters_.push_back(w);
    }
    return w;
  }

  // Requires mu_ and a waiting producer.
  T handOver() {
    const std::shared_ptr<Waiter>& w = waiters_.front();
    T v = std::move(w->values.front());
    w->values.pop_front();
    if (w->values.empty()) {
      w->done = true;
      waiters_.pop_front();
      handed_.notify_all();
    }
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any handed_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;
};

}  // namespace agent::pipeline
