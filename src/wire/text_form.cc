#include "wire/text_form.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace agent::wire {

std::string TextForm(const google::protobuf::Message& m) {
  // Printing is const and keeps no state between calls: one printer serves all threads.
  static const google::protobuf::TextFormat::Printer* const printer = [] {
    auto* p = new google::protobuf::TextFormat::Printer;
    p->SetSingleLineMode(true);
    p->SetUseUtf8StringEscaping(true);
    return p;
  }();
  std::string out;
  printer->PrintToString(m, &out);
  // Single-line mode ends every field with a blank, the last one included.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// As the generic printer escapes a string: the six C escapes, other bytes
// below 0x20 and 0x7f as three octal digits, everything else (UTF-8 included)
// as it is.
void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          const char esc[4] = {'\\', static_cast<char>('0' + (u >> 6)),
                               static_cast<char>('0' + ((u >> 3) & 7)),
                               static_cast<char>('0' + (u & 7))};
          out.append(esc, 4);
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

void stringField(std::string& out, std::string_view name, const std::string& v) {
  if (v.empty()) return;  // a default value is not printed
  out += name;
  out += ": ";
  quoted(out, v);
  out += ' ';
}

void intField(std::string& out, std::string_view name, int64_t v) {
  if (v == 0) return;
  out += name;
  out += ": ";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
  out += ' ';
}

// The generic printer's doubles: 15 significant digits when they read back as
// the same value, else 17, as printf's %g writes them; nan and inf by name.
void doubleField(std::string& out, std::string_view name, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (bits == 0) return;  // only +0 is the default: -0 is printed
  out += name;
  out += ": ";
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    if (back != v) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
  }
  out += ' ';
}

bool hasUnknownFields(const google::protobuf::Message& m) {
  // The library makes its shared empty set on first use, behind a guard that
  // the race detector does not see (the library is not built for it): made
  // once here, behind ours, every later use is ordered after it.
  static const bool made = (google::protobuf::UnknownFieldSet::default_instance(), true);
  (void)made;
  return !m.GetReflection()->GetUnknownFields(m).empty();
}

}  // namespace

std::string TextForm(const quorvane3::TransferRequest& m) { return TextForm(m, SIZE_MAX, nullptr); }

std::string TextForm(const quorvane3::TransferRequest& m, size_t keep, size_t* total) {
  // Fields this writer does not know (from a newer peer) are the generic printer's.
  auto generic = [&] {
    std::string all = TextForm(static_cast<const google::protobuf::Message&>(m));
    if (total) *total = all.size();
    return all;
  };
  if (hasUnknownFields(m)) return generic();
  std::string out;
  if (keep == SIZE_MAX) out.reserve(64 + static_cast<size_t>(m.metricvalues_size()) * 96);
  // Each piece is written apart and kept only while the text is short of
  // `keep`, so a log line of a huge batch never builds the whole text.
  std::string piece;
  size_t len = 0;
  auto add = [&] {
    len += piece.size();
    if (out.size() < keep) out += piece;
    piece.clear();
  };
  stringField(piece, "SessionId", m.sessionid());
  stringField(piece, "Ip", m.ip());
  add();
  for (const auto& v : m.metricvalues()) {
    if (hasUnknownFields(v)) return generic();
    piece += "MetricValues { ";
    stringField(piece, "Metric", v.metric());
    stringField(piece, "Endpoint", v.endpoint());
    stringField(piece, "Tags", v.tags());
    doubleField(piece, "Value", v.value());
    intField(piece, "Timestamp", v.timestamp());
    stringField(piece, "MetricType", v.metrictype());
    intField(piece, "Frequency", v.frequency());
    piece += "} ";
    add();
  }
  stringField(piece, "Token", m.token());
  add();
  // The blank after the last field goes.
  if (len > 0) {
    --len;
    if (out.size() > len) out.pop_back();
  }
  if (total) *total = len;
  return out;
}

std::string ValueLine(const quorvane3::TransferRequest_MetricValue& v) {
  return fmt::format("{} {} {{{}}} = {} @{} {} every {}s", v.metric(), v.endpoint(), v.tags(),
                     v.value(), v.timestamp(), v.metrictype(), v.frequency());
}

}  // namespace agent::wire
