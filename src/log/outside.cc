/*
 * Escapes text for log lines by walking it one character at a time: ASCII and undecodable bytes
 * are tested byte by byte, well-formed multibyte sequences outside the C1 range are copied whole,
 * and the walk stops before the first character that would cross the cap.
 */
#include "log/outside.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "common/utf8.h"

namespace agent::logger {

std::string Outside(std::string_view text, size_t cap, size_t fullSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), cap) + 16);
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : Utf8Len(text, i);
    // The cap counts input bytes, so escapes can make the output up to four times longer, and a
    // character is never split.
    if (i + std::max<size_t>(n, 1) > cap) break;
    // The C1 controls (U+0080-U+009F) are terminal controls too.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n > 1 && !c1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    for (size_t k = 0; k < std::max<size_t>(n, 1); ++k, ++i) {
      c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7f) {
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else if (c == '\t') {
        out.append("\\t");
      } else {
        const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 4);
      }
    }
  }
  // With 5000 plain bytes and cap 4096, 4096 are kept and the result ends with "... (5000 bytes)".
  if (i < text.size() || fullSize > text.size())
    fmt::format_to(std::back_inserter(out), "... ({} bytes)", std::max(fullSize, text.size()));
  return out;
}

std::string Outside(std::string_view text, size_t cap) { return Outside(text, cap, text.size()); }

}  // namespace agent::logger
