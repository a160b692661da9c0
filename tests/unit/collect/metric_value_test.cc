/*
 * Checks that GaugeValue rounds to one decimal from the double's exact binary value rather than
 * its printed form. 0.35 is stored just below the half and goes down, while 0.05 is stored just
 * above and goes up, and exact halves go to the even digit. NaN and infinity pass through. It also
 * checks that GaugeValue and NewMetricValue fill name, comma-joined tags and kind, leaving
 * endpoint, timestamp and frequency at empty or zero.
 */
#include "collect/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.h"

namespace agent::collect {
namespace {

TEST(GaugeValue, RoundsTheExactBinaryValueToOneDecimal) {
  struct Case {
    double in;
    double want;
  } cases[] = {
      {0.25, 0.2},     // exact half: to the even digit
      {0.35, 0.3},     // stored just below the half
      {0.05, 0.1},     // stored just above the half
      {99.95, 100},    //
      {-0.05, -0.1},   //
      {12.34, 12.3},   //
      {66.666, 66.7},  //
      {1e20, 1e20},    // large values survive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GaugeValue("m", c.in).value(), c.want);
  }
  EXPECT_TRUE(std::isnan(GaugeValue("m", std::nan("")).value()));
  EXPECT_EQ(GaugeValue("m", std::numeric_limits<double>::infinity()).value(),
            std::numeric_limits<double>::infinity());
}

// GaugeValue always sets the kind "gauge", while NewMetricValue takes the kind as given.
TEST(GaugeValue, FillsNameKindAndTags) {
  auto tagged = GaugeValue("sys.host.cpu.usage", 1, {"a=1", "b=2"});
  EXPECT_EQ(tagged.metric(), "sys.host.cpu.usage");
  EXPECT_EQ(tagged.tags(), "a=1,b=2");
  EXPECT_EQ(tagged.metrictype(), "gauge");
  auto bare = GaugeValue("sys.host.loadavg1min", 1);
  EXPECT_EQ(bare.tags(), "");
  EXPECT_EQ(bare.metrictype(), "gauge");
  EXPECT_EQ(bare.endpoint(), "");
  EXPECT_EQ(bare.timestamp(), 0);
  EXPECT_EQ(bare.frequency(), 0);
  EXPECT_EQ(NewMetricValue("m", 1, "counter", {"x=y"}).metrictype(), "counter");
}

}  // namespace
}  // namespace agent::collect
