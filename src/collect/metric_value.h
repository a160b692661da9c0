// What every collector shares: the shape of a collector function and the one
// way to build the values it returns.
//
// A collector takes nothing and returns a new list of values, or nothing at
// all when it failed (it has logged why). The scheduler stamps endpoint,
// timestamp and frequency; collectors fill metric, value, tags and kind.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_form.h"

namespace agent::collect {

using MetricList = std::vector<wire::MetricValue>;
using CollectorFunc = std::function<std::optional<MetricList>()>;

// The value rounded to one decimal the way every reported value is: the exact
// binary value formatted with one fractional digit (ties to even) and read
// back. NaN and the infinities pass through.
double RoundOneDecimal(double v);

// A value with Metric, Value (rounded), MetricType and Tags (joined with ",";
// empty without tags).
wire::MetricValue NewMetricValue(std::string_view metric, double value, std::string_view kind,
                                 const std::vector<std::string>& tags);
// NewMetricValue with the kind "gauge".
wire::MetricValue GaugeValue(std::string_view metric, double value,
                             std::initializer_list<std::string_view> tags = {});
wire::MetricValue GaugeValue(std::string_view metric, double value,
                             const std::vector<std::string>& tags);

}  // namespace agent::collect
