// A consistent-hash ring: each member owns `replicas` points on a 32-bit
// circle, the CRC-32 (IEEE) of the replica index in decimal followed by the
// member ("0" + "10.0.0.1:80", "1" + ...). A key belongs to the member of the
// first point strictly above the key's own CRC-32, wrapping round. Adding or
// removing one member moves only the keys of that member's arcs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::rpc {

uint32_t Crc32(std::string_view s);

class HashRing {
 public:
  static constexpr int kReplicas = 20;

  explicit HashRing(int replicas = kReplicas) : replicas_(replicas) {}

  // Members added later win the rare point they share with an earlier one.
  void Add(const std::string& member);
  // The member that owns key; fails with "empty circle" when there is none.
  Result<std::string> Get(std::string_view key) const;
  size_t Points() const { return circle_.size(); }

 private:
  int replicas_;
  std::map<uint32_t, std::string> circle_;
};

}  // namespace agent::rpc
