/*
 * Computes CRC-32 of strings through zlib and uses it to place each member's ring points and to
 * find the point that owns a key.
 */
#include "rpc/hash_ring.h"

#include <zlib.h>

namespace agent::rpc {

uint32_t Crc32(std::string_view s) {
  uLong c = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(
      crc32(c, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < replicas_; i++) circle_[Crc32(std::to_string(i) + member)] = member;
}

Result<std::string> HashRing::Get(std::string_view key) const {
  if (circle_.empty()) return Status::Error("empty circle");
  auto it = circle_.upper_bound(Crc32(key));
  // A key hashing at or above the last point wraps round to the lowest point.
  if (it == circle_.end()) it = circle_.begin();
  return it->second;
}

}  // namespace agent::rpc
