/*
 * Keeps gauge families and renders them in the Prometheus text format. Each GaugeVec holds its
 * series in a map keyed by label values, guarded by its own mutex. Set checks the value count and
 * UTF-8 before writing. Registry checks names once in Register and keeps pointers in registration
 * order. Text copies that list under the registry lock, then has each family append its lines
 * under the family's own lock, so formatting never holds the registry lock.
 */
#include "collect/prom.h"

#include <fmt/format.h>

#include <cmath>

namespace agent::prom {
namespace {

// Letters and underscores are allowed anywhere, colons only when colonAllowed, and digits only
// after the first character. "http_2xx" passes; "2xx" and "" fail.
bool validName(std::string_view s, bool colonAllowed) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (colonAllowed && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs bytes up to index i + n. For example, a two-byte lead at the last
    // position has i + n == size and is rejected.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds its low six bits to the code point.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond the Unicode range.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n + 1;
  }
  return true;
}

// Backslash and newline are always escaped. A double quote is escaped only inside label values
// (quote true); help text keeps it as is.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // fmt's default form is the shortest text that reads back to the same double, for example 0.1
    // or 1e+21.
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

GaugeVec::GaugeVec(std::string_view ns, std::string_view subsystem, std::string_view name,
                   std::string help, std::vector<std::string> labels)
    : help_(std::move(help)), labels_(std::move(labels)) {
  // Example: ns "agent", subsystem "" and name "up" give "agent_up".
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!name_.empty()) name_ += "_";
    name_ += part;
  }
  // An unlabelled family gets its single series at 0 right away, so it is exposed before any Set.
  if (labels_.empty()) series_[{}] = 0;
}

bool GaugeVec::Set(double v, std::initializer_list<std::string_view> labelValues) {
  return Set(v, std::vector<std::string>(labelValues.begin(), labelValues.end()));
}

bool GaugeVec::Set(double v, const std::vector<std::string>& labelValues) {
  // Both checks run before the lock is taken, so a rejected call changes nothing.
  if (labelValues.size() != labels_.size()) return false;
  for (const auto& lv : labelValues) {
    if (!validUtf8(lv)) return false;
  }
  std::lock_guard g(mu_);
  // A new combination of values adds a series; a known one is overwritten.
  series_[labelValues] = v;
  return true;
}

std::optional<double> GaugeVec::Get(std::initializer_list<std::string_view> labelValues) const {
  // The key is not checked, so a list of the wrong length is simply not found.
  std::vector<std::string> key(labelValues.begin(), labelValues.end());
  std::lock_guard g(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) return std::nullopt;
  return it->second;
}

void GaugeVec::AppendText(std::string& out) const {
  std::lock_guard g(mu_);
  // A labelled family that has never been Set prints nothing, not even its HELP and TYPE lines.
  if (series_.empty()) return;
  out += "# HELP " + name_ + " ";
  appendEscaped(out, help_, false);
  out += "\n# TYPE " + name_ + " gauge\n";
  for (const auto& [values, v] : series_) {
    out += name_;
    if (!labels_.empty()) {
      out.push_back('{');
      for (size_t i = 0; i < labels_.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += labels_[i] + "=\"";
        // Every key has labels_.size() values, because Set checks the count and the empty key
        // exists only when labels_ is empty.
        appendEscaped(out, values[i], true);
        out.push_back('"');
      }
      out.push_back('}');
    }
    out.push_back(' ');
    appendValue(out, v);
    out.push_back('\n');
  }
}

Status Registry::Register(GaugeVec& g) {
  if (!validName(g.Name(), true)) return Status::Error("invalid metric name \"" + g.Name() + "\"");
  for (size_t i = 0; i < g.Labels().size(); ++i) {
    const std::string& l = g.Labels()[i];
    // Label names may not contain colons and may not start with "__".
    if (!validName(l, false) || l.rfind("__", 0) == 0)
      return Status::Error("invalid label name \"" + l + "\" of " + g.Name());
    for (size_t k = 0; k < i; ++k) {
      if (g.Labels()[k] == l)
        return Status::Error("duplicate label name \"" + l + "\" of " + g.Name());
    }
  }
  std::lock_guard lk(mu_);
  // Duplicates are matched by name, so both re-registering the same object and registering a
  // distinct family with the same name fail.
  for (const GaugeVec* f : families_) {
    if (f->Name() == g.Name())
      return Status::Error("duplicate metrics collector registration attempted: " + g.Name());
  }
  families_.push_back(&g);
  return Status::OK();
}

bool Registry::IsRegistered(const GaugeVec& g) const {
  std::lock_guard lk(mu_);
  for (const GaugeVec* f : families_) {
    if (f == &g) return true;
  }
  return false;
}

std::string Registry::Text() const {
  std::vector<GaugeVec*> families;
  {
    std::lock_guard lk(mu_);
    // The copy lets the lock be released before formatting; the pointers stay usable because
    // families outlive the registry.
    families = families_;
  }
  std::string out;
  for (const GaugeVec* f : families) f->AppendText(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry r;
  return r;
}

}  // namespace agent::prom
