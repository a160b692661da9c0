/*
 * Encodes JSON text through a Writer that tracks commas per open container. Decodes simdjson DOM
 * elements into plain values with strict kind checks. String escaping validates UTF-8 with
 * Utf8Len, and number formatting picks fixed or scientific form by magnitude. When simdjson
 * refuses a number, Parse retries once with oversized integer literals rewritten as doubles. The
 * To* helpers read null as the zero value and report wrong kinds through kindError.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/utf8.h"

namespace agent::json {

// Adds the separating comma: none after a key, and none before a container's first element. For
// {"a":1,"b":2}, Key("a") clears the object's first flag, Int(1) follows a key, and Key("b") finds
// the flag cleared and writes the comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  // Begin and End calls must pair up, since End pops the flag of the container it closes.
  first_.pop_back();
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

Status Writer::Double(double v) {
  // The value is checked before beforeValue, so a refused value leaves no stray comma.
  if (!std::isfinite(v)) return Status::Error("json: unsupported value: " + std::to_string(v));
  beforeValue();
  AppendDouble(out_, v);
  return Status::OK();
}

void Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

void Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
}

// Resets the nesting state along with the text, so the writer can start a fresh document.
void Writer::Clear() {
  out_.clear();
  first_.clear();
  afterKey_ = false;
}

namespace {

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned c) {
  out.append("\\u");
  out.push_back(kHex[(c >> 12) & 0xF]);
  out.push_back(kHex[(c >> 8) & 0xF]);
  out.push_back(kHex[(c >> 4) & 0xF]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

}  // namespace agent::json

namespace agent {

// Returns the length of a valid two- to four-byte UTF-8 sequence at s[i], or 0 when there is none.
// ASCII also gives 0, which callers handle first. Refused cases are lead bytes 0xC0, 0xC1 and
// those above 0xF4, overlong forms, surrogates, code points past U+10FFFF, and a sequence cut off
// by the end of s.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) {
    return n >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 ||
        (b(i + 3) & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace agent

namespace agent::json {

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Each invalid byte becomes one replacement character and scanning resumes at the next byte.
    // For example, a lone E2 followed by 80 at the end gives two replacements.
    if (n == 0) {
      out.append("\\ufffd");  // invalid byte: replacement character
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals: escape them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // E2 80 A8 is U+2028 and E2 80 A9 is U+2029; the masked test matches both, and the low bit
      // of the last byte picks which one to write.
      appendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {  // both zeros print as 0
    out.push_back('0');
    return true;
  }
  char buf[64];
  double a = std::fabs(v);
  // Exponent form is used only below 1e-6 or from 1e21 up; for example 0.5 prints as 0.5, and 1e21
  // prints as 1e+21.
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, r.ptr - buf);
    // to_chars writes at least two exponent digits; the short form drops a
    // leading zero of a negative exponent ("1e-07" -> "1e-7").
    auto e = t.find('e');
    // Keeps the mantissa, the 'e' and the sign; for "1e-07" that is "1e-", and the digits "07"
    // become "7".
    out.append(t.substr(0, e + 2));
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

std::string FormatDouble(double v) {
  std::string s;
  AppendDouble(s, v);
  return s;
}

// ---- reading ----

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

Status kindError(const Element& e, std::string_view field, std::string_view want) {
  std::string got(KindName(e));
  // A double is shown by value, for example "number 1.5", so the error says which number was
  // refused.
  if (e.is_double()) got = "number " + FormatDouble(double(e.get_double()));
  return Status::Error("json: cannot decode " + got + " into field " + std::string(field) +
                       " of type " + std::string(want));
}

}  // namespace

// Every key is visited and a later match overwrites an earlier one, so with both "Name" and "name"
// present the second wins.
std::optional<Element> Find(const Object& obj, std::string_view name) {
  std::optional<Element> found;
  for (auto field : obj) {
    if (EqualFold(field.key, name)) found = field.value;
  }
  return found;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Copies text with ".0" after every integer literal (outside strings) that does
// not fit in 64 bits, so that the parser reads it as a double.
std::string widenBigIntegers(std::string_view text) {
  // These are the largest magnitudes that fit: 2^64-1 for positive integers and 2^63 for negative
  // ones.
  static constexpr std::string_view kMaxUint64 = "18446744073709551615";
  static constexpr std::string_view kMinInt64Digits = "9223372036854775808";
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A backslash skips the character after it, so an escaped quote does not end the literal; an
    // unterminated literal runs to the end of the text.
    if (c == '"') {  // copy a string literal verbatim
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + (c == '-' ? 1 : 0);
    size_t digitsStart = j;
    while (j < text.size() && isDigit(text[j])) ++j;
    std::string_view digits = text.substr(digitsStart, j - digitsStart);
    // Digits count as an integer literal only when followed by neither '.' nor an exponent; the
    // loop below copies the rest of the number unchanged.
    bool integer = j == text.size() || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
    while (j < text.size() && (isDigit(text[j]) || text[j] == '.' || text[j] == 'e' ||
                               text[j] == 'E' || text[j] == '+' || text[j] == '-'))
      ++j;
    out.append(text.substr(i, j - i));
    // A negative integer fits down to -2^63 only.
    std::string_view limit = c == '-' ? kMinInt64Digits : kMaxUint64;
    // With equal lengths the text comparison is numeric. For example, 18446744073709551616 exceeds
    // the limit and becomes 18446744073709551616.0, while -9223372036854775808 is kept as is.
    if (integer && (digits.size() > limit.size() ||
                    (digits.size() == limit.size() && digits > limit)))
      out.append(".0");
    i = j;
  }
  return out;
}

}  // namespace

Status Parse(simdjson::dom::parser& parser, std::string_view text, Element& out) {
  auto err = parser.parse(text.data(), text.size()).get(out);
  if (err == simdjson::NUMBER_ERROR) {
    std::string widened = widenBigIntegers(text);
    // A retry happens only when some literal was widened; otherwise the number error stands.
    if (widened.size() != text.size()) err = parser.parse(widened).get(out);
  }
  if (err) return Status::Error(std::string("json: ") + simdjson::error_message(err));
  return Status::OK();
}

std::string_view KindName(const Element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return "number";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

Status ToString(const Element& e, std::string_view field, std::string& out) {
  if (e.is_null()) {
    out.clear();
    return Status::OK();
  }
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return kindError(e, field, "string");
  out.assign(s);
  return Status::OK();
}

Status ToInt64(const Element& e, std::string_view field, int64_t& out) {
  if (e.is_null()) {
    out = 0;
    return Status::OK();
  }
  if (e.is_int64()) {
    out = int64_t(e.get_int64());
    return Status::OK();
  }
  return kindError(e, field, "int64");
}

Status ToInt32(const Element& e, std::string_view field, int32_t& out) {
  int64_t v = 0;
  if (e.is_int64()) v = int64_t(e.get_int64());
  if (e.is_null()) {
    out = 0;
    return Status::OK();
  }
  // Integers outside the int32 range, such as 3000000000, are refused rather than truncated.
  if (!e.is_int64() || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return kindError(e, field, "int32");
  out = static_cast<int32_t>(v);
  return Status::OK();
}

Status ToDouble(const Element& e, std::string_view field, double& out) {
  if (e.is_null()) {
    out = 0;
    return Status::OK();
  }
  // Signed integers and unsigned values past the int64 range are both accepted and converted;
  // values above 2^53 may lose precision.
  if (e.is_int64()) {
    out = static_cast<double>(int64_t(e.get_int64()));
    return Status::OK();
  }
  if (e.is_uint64()) {
    out = static_cast<double>(uint64_t(e.get_uint64()));
    return Status::OK();
  }
  if (e.is_double()) {
    out = double(e.get_double());
    return Status::OK();
  }
  return kindError(e, field, "float64");
}

Status ToBool(const Element& e, std::string_view field, bool& out) {
  if (e.is_null()) {
    out = false;
    return Status::OK();
  }
  if (e.is_bool()) {
    out = bool(e.get_bool());
    return Status::OK();
  }
  return kindError(e, field, "bool");
}

Status ToStringList(const Element& e, std::string_view field, std::vector<std::string>& out,
                    bool& present) {
  out.clear();
  present = false;
  // Null leaves present false with an empty list, while [] sets present true, so callers can tell
  // an absent list from an empty one.
  if (e.is_null()) return Status::OK();
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return kindError(e, field, "[]string");
  present = true;
  for (auto item : arr) {
    std::string s;
    // Each item goes through ToString, so a null item becomes an empty string, and any other
    // non-string fails the whole list.
    if (auto st = ToString(item, field, s); !st.ok()) return st;
    out.push_back(std::move(s));
  }
  return Status::OK();
}

}  // namespace agent::json
