/*
 * Checks Rfc3339 and FormatLocalTime under POSIX TZ strings. SetUp saves TZ and TearDown restores
 * or unsets it, and each change is followed by tzset so the C library rereads the zone before the
 * next conversion.
 */
#include "common/time_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace agent {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// POSIX zone strings need no time-zone database on the machine.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(ZoneTest, Rfc3339) {
  // Fractions lose trailing zeros and vanish when zero. POSIX offsets carry the opposite sign to
  // RFC 3339, so "CST-8" prints +08:00 and "NST+3:30" prints -03:30.
  struct Case {
    const char* tz;
    int64_t ns;
    std::string want;
  } cases[] = {
      {"UTC0", 1700000000'000000000, "2023-11-14T22:13:20Z"},
      {"UTC0", 1700000000'500000000, "2023-11-14T22:13:20.5Z"},
      {"UTC0", 1700000000'000000123, "2023-11-14T22:13:20.000000123Z"},
      {"CST-8", 1700000000'250000000, "2023-11-15T06:13:20.25+08:00"},
      {"NST+3:30", 1700000000'000000000, "2023-11-14T18:43:20-03:30"},
      // Before 1970 the fraction still counts forward within its second.
      {"UTC0", -500000000, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(Rfc3339(system_clock::time_point(nanoseconds(c.ns))), c.want) << c.tz << " " << c.ns;
  }
}

TEST_F(ZoneTest, LocalTimeWithOtherSeparatorAndZone) {
  Zone("CST-8");
  LocalTime l = FormatLocalTime(system_clock::time_point(nanoseconds(1700000000'000000000)), ' ');
  EXPECT_EQ(l.text, "2023-11-15 06:13:20");
  // offsetSeconds is positive east of UTC, and zone is the abbreviation named in the TZ string.
  EXPECT_EQ(l.offsetSeconds, 8 * 3600);
  EXPECT_EQ(l.zone, "CST");
}

}  // namespace
}  // namespace agent
