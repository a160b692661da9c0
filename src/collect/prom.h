// A small Prometheus registry: gauge families with optional labels and their
// text exposition (format 0.0.4). Depends on nothing but common/, so it can
// move to a lower layer when other subsystems need gauges of their own.
//
// A family without labels holds one series from the start (value 0); a family
// with labels holds one series per distinct list of label values set so far,
// and shows nothing until the first Set. Series are never removed. Families
// appear in registration order, series sorted by their label values.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

class GaugeVec {
 public:
  // The exposed name is namespace, subsystem and name joined by "_" (empty
  // parts left out).
  GaugeVec(std::string_view ns, std::string_view subsystem, std::string_view name, std::string help,
           std::vector<std::string> labels = {});
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }

  // Sets the series of these label values (one per label name, valid UTF-8);
  // returns false and changes nothing when they do not fit.
  bool Set(double v, std::initializer_list<std::string_view> labelValues = {});
  bool Set(double v, const std::vector<std::string>& labelValues);
  // The series' value, if it exists.
  std::optional<double> Get(std::initializer_list<std::string_view> labelValues = {}) const;

  // Appends the family's exposition (nothing when it has no series).
  void AppendText(std::string& out) const;

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> series_;
};

class Registry {
 public:
  // Fails for an invalid metric or label name, repeated label names, or a
  // name already registered. The family must outlive the registry.
  Status Register(GaugeVec& g);
  bool IsRegistered(const GaugeVec& g) const;
  // The text exposition of every registered family.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<GaugeVec*> families_;
};

// The process-wide registry served at "/api/metrics".
Registry& DefaultRegistry();

}  // namespace agent::prom
