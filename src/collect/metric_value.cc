#include "collect/metric_value.h"

#include <fmt/format.h>

#include <cstdlib>

namespace agent::collect {

double RoundOneDecimal(double v) {
  // fmt rounds the exact binary value correctly, so 0.35 (stored just below
  // the half) goes down and an exact half goes to the even digit.
  std::string text = fmt::format("{:.1f}", v);
  return std::strtod(text.c_str(), nullptr);
}

wire::MetricValue NewMetricValue(std::string_view metric, double value, std::string_view kind,
                                 const std::vector<std::string>& tags) {
  wire::MetricValue mv;
  mv.set_metric(std::string(metric));
  mv.set_value(RoundOneDecimal(value));
  mv.set_metrictype(std::string(kind));
  if (!tags.empty()) mv.set_tags(fmt::format("{}", fmt::join(tags, ",")));
  return mv;
}

wire::MetricValue GaugeValue(std::string_view metric, double value,
                             std::initializer_list<std::string_view> tags) {
  return NewMetricValue(metric, value, "gauge", std::vector<std::string>(tags.begin(), tags.end()));
}

wire::MetricValue GaugeValue(std::string_view metric, double value,
                             const std::vector<std::string>& tags) {
  return NewMetricValue(metric, value, "gauge", tags);
}

}  // namespace agent::collect
