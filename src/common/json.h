// The agent's JSON form: a compact writer (fields in the order given, numbers in
// the shortest round-trip form with exponents only below 1e-6 and from 1e21 up,
// "<", ">" and "&" escaped) and strict decoding helpers over simdjson's DOM
// (keys matched without regard to letter case, the last matching key winning,
// null leaving a field zero, wrong kinds refused).
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::json {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails (writing nothing) for NaN and infinities.
  Status Double(double v);
  void Bool(bool v);
  void Null();
  // Inserts already-encoded JSON as one value.
  void Raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear();

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (with quotes).
void AppendString(std::string& out, std::string_view s);
// Appends a finite double in the shortest form; returns false for NaN/inf.
bool AppendDouble(std::string& out, double v);
// The shortest text of a finite double as above.
std::string FormatDouble(double v);

// ---- reading ----

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;

// Parses a whole document with a caller-owned (reusable) parser; out stays
// valid until the parser's next parse. Integers beyond the 64-bit range are
// read as doubles, as they must be for the writer's own output: it writes
// doubles below 1e21 without an exponent, e.g. 1e20 as 100000000000000000000.
Status Parse(simdjson::dom::parser& parser, std::string_view text, Element& out);

// ASCII case-insensitive equality, the key matching rule of Find.
bool EqualFold(std::string_view a, std::string_view b);

// The value of the last key of obj that equals name without regard to ASCII
// letter case; nullopt when there is none.
std::optional<Element> Find(const Object& obj, std::string_view name);

// Strict conversions. A null element yields the zero value. `field` names the
// field in error texts.
Status ToString(const Element& e, std::string_view field, std::string& out);
Status ToInt64(const Element& e, std::string_view field, int64_t& out);
Status ToInt32(const Element& e, std::string_view field, int32_t& out);
Status ToDouble(const Element& e, std::string_view field, double& out);
Status ToBool(const Element& e, std::string_view field, bool& out);
// A list of texts; null gives an empty, absent list (present=false).
Status ToStringList(const Element& e, std::string_view field, std::vector<std::string>& out,
                    bool& present);

// Name of the JSON kind of an element, for error texts ("string", "number", ...).
std::string_view KindName(const Element& e);

}  // namespace agent::json
