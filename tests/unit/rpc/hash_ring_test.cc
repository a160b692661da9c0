#include "rpc/hash_ring.h"

#include <gtest/gtest.h>

namespace agent::rpc {
namespace {

TEST(Crc32, IsTheIeeeChecksum) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

// Owners worked out apart from this code, from the point scheme alone.
TEST(HashRing, KeysGoToTheFirstPointAboveThem) {
  HashRing three;
  for (const char* m : {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030"}) three.Add(m);
  HashRing two;
  for (const char* m : {"10.0.0.1:6030", "10.0.0.2:6030"}) two.Add(m);
  EXPECT_EQ(three.Points(), 60u);

  struct Case {
    const char* key;
    const char* withThree;
    const char* withTwo;
  };
  const Case cases[] = {
      {"192.168.1.10", "10.0.0.3:6030", "10.0.0.1:6030"},
      {"10.20.30.40", "10.0.0.2:6030", "10.0.0.2:6030"},
      {"172.16.0.5", "10.0.0.1:6030", "10.0.0.1:6030"},
      {"127.0.0.1", "10.0.0.2:6030", "10.0.0.2:6030"},
      // Hashes above the highest point: wraps round to the lowest.
      {"10.9.0.31", "10.0.0.2:6030", "10.0.0.2:6030"},
      // Hashes exactly onto replica 0 of the first member: strictly above
      // means the next point.
      {"010.0.0.1:6030", "10.0.0.3:6030", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = three.Get(c.key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.withThree);
    if (c.withTwo) {
      EXPECT_EQ(*two.Get(c.key), c.withTwo);
    }
  }
}

TEST(HashRing, EmptyRingFails) {
  HashRing ring;
  auto got = ring.Get("10.0.0.1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "empty circle");
}

}  // namespace
}  // namespace agent::rpc
