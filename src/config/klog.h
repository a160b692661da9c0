// The kernel-log keyword rules: the list received from the heartbeat server,
// replaced whole and read by the kernel-log watcher and its metric function.
//
// KlogConfPointer is the process-wide list; KlogConfInited tells the watcher
// that rules have been loaded (whoever loads them raises it). Readers get the
// list as an immutable snapshot, so a replacement never disturbs a reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agent::config {

// One keyword rule. Name is the pattern searched in kernel messages and also
// the rule's identity in the alarm list; ShortName is its metric tag value.
struct KlogConf {
  int64_t Id = 0;
  std::string Name;
  std::string Content;
  std::string ShortName;
};

using KlogConfList = std::shared_ptr<const std::vector<KlogConf>>;

class KlogConfCache {
 public:
  KlogConfCache();

  // Replaces the list with `items` when it is not empty and returns its size;
  // an empty list changes nothing, is logged at ERROR with the reply's session
  // id, and returns 0.
  int UpdateKlogConfCache(std::vector<KlogConf> items, std::string_view sessionId);

  // The same from a heartbeat-server reply (KernelLogConfResponse): takes Id,
  // Name, Content and ShortName of each rule, in order.
  template <typename Response>
  int UpdateKlogConfCache(const Response& resp) {
    std::vector<KlogConf> items;
    items.reserve(static_cast<size_t>(resp.klogconfs_size()));
    for (const auto& c : resp.klogconfs())
      items.push_back(KlogConf{c.id(), c.name(), c.content(), c.shortname()});
    return UpdateKlogConfCache(std::move(items), resp.sessionid());
  }

  // The current list (never null; empty until the first update).
  KlogConfList GetItems() const;

 private:
  mutable std::shared_mutex mu_;
  KlogConfList items_;
};

extern KlogConfCache KlogConfPointer;
extern std::atomic<bool> KlogConfInited;

}  // namespace agent::config
