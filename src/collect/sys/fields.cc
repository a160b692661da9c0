/*
 * Splits /proc text into lines and words and parses whole words as numbers. Every view these
 * functions return points into the caller's text, so that text must outlive them. Both number
 * parsers report a bad word with its text quoted, as either a syntax or a range error.
 */
#include "collect/sys/fields.h"

#include <charconv>

namespace agent::collect::sys {
namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Status syntaxError(std::string_view word) {
  return Status::Error("parsing \"" + std::string(word) + "\": invalid syntax");
}
Status rangeError(std::string_view word) {
  return Status::Error("parsing \"" + std::string(word) + "\": value out of range");
}
}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Each pass skips a run of blanks and then takes one word; this check drops the empty word
    // left by trailing blanks, so "a  b " gives "a" and "b".
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Removing the "\r" handles "\r\n" ends; a line that is only "\r" becomes an empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    // A final "\n" leaves the text empty and ends the loop, so no empty last line is added;
    // "a\n\nb" still keeps its empty middle line.
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<uint64_t> ParseUint(std::string_view word) {
  uint64_t v = 0;
  // Empty words and words that start with a sign or a blank fail here, before from_chars runs.
  if (word.empty() || word[0] < '0' || word[0] > '9') return syntaxError(word);
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 10);
  // More digits than fit, as in "18446744073709551616", give the range error.
  if (ec == std::errc::result_out_of_range) return rangeError(word);
  // Trailing text such as "12kB" is a syntax error.
  if (ec != std::errc() || p != word.data() + word.size()) return syntaxError(word);
  return v;
}

Result<double> ParseFloat(std::string_view word) {
  std::string_view w = word;
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);  // from_chars refuses a plus sign
  double v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // An exponent beyond the double range, as in "1e999", is a range error; errors quote the word as
  // given, plus sign included.
  if (ec == std::errc::result_out_of_range) return rangeError(word);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty()) return syntaxError(word);
  return v;
}

}  // namespace agent::collect::sys
