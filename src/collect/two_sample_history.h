// The newest two samples of every device or interface, from which the disk
// I/O and network collectors compute rates. Each refresh replaces the whole
// history: a name that was not read this time drops out, a new one starts
// with a newest sample only.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace agent::collect {

// `Name` is the member that names a sample (a device, an interface).
template <class Sample, std::string Sample::*Name>
class TwoSampleHistory {
 public:
  // Newest and previous sample; previous is null after a name's first read.
  using Pair = std::array<std::shared_ptr<const Sample>, 2>;
  using Map = std::map<std::string, Pair>;
  // True when `incoming` came too soon after `newest` and should not shift
  // the pair.
  using KeepPair = std::function<bool(const Sample& newest, const Sample& incoming)>;

  void Push(const std::vector<Sample>& read, const KeepPair& keep = {}) {
    std::unique_lock lk(mu_);
    Map next;
    for (const Sample& s : read) {
      const std::string& name = s.*Name;
      auto it = map_.find(name);
      const bool known = it != map_.end() && it->second[0];
      if (known && keep && keep(*it->second[0], s)) {
        next[name] = it->second;
        continue;
      }
      next[name] = {std::make_shared<const Sample>(s), known ? it->second[0] : nullptr};
    }
    map_.swap(next);
  }

  Map Snapshot() const {
    std::shared_lock lk(mu_);
    return map_;
  }

  // Calls f(name, pair) for every name while holding the read lock, so the
  // pairs seen belong to one refresh.
  template <class F>
  void ForEach(F&& f) const {
    std::shared_lock lk(mu_);
    for (const auto& [name, pair] : map_) f(name, pair);
  }

 private:
  mutable std::shared_mutex mu_;
  Map map_;
};

}  // namespace agent::collect
