#include "collect/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collect/catalogue.h"
#include "common/json.h"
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

TEST(MetricOverview, ServesEveryCategoryWithNullForEmptyOnes) {
  std::string text = define::MetricOverviewJson();
  simdjson::dom::parser parser;
  json::Element doc;
  ASSERT_TRUE(json::Parse(parser, text, doc).ok()) << text;
  json::Object obj = doc.get_object();

  std::vector<std::string> keys;
  for (auto field : obj) keys.emplace_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                            "net", "process", "self_monitor", "socket"}));
  for (const char* empty : {"net", "memory", "socket", "kernel_log", "self_monitor"})
    EXPECT_TRUE(obj[empty].is_null()) << empty;

  struct Want {
    const char* category;
    size_t count;
    const char* firstName;
  } wants[] = {{"cpu", 14, "sys.host.cpu.usage"},
               {"disk", 9, "sys.host.disk.df.used"},
               {"io", 8, "sys.host.disk.io.read.bytes"},
               {"load", 3, "sys.host.loadavg1min"},
               {"process", 6, "sys.host.process.etime"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.category);
    simdjson::dom::array list = obj[w.category].get_array();
    ASSERT_EQ(list.size(), w.count);
    simdjson::dom::object first = list.at(0).get_object();
    EXPECT_EQ(std::string_view(first["Name"].get_string()), w.firstName);
  }
  simdjson::dom::object etime = obj["process"].get_array().at(0).get_object();
  EXPECT_EQ(std::string_view(etime["NameCHN"].get_string()), "进程运行时间");
  EXPECT_EQ(std::string_view(etime["Annotation"].get_string()), "process execute time");
}

}  // namespace
}  // namespace agent::collect
