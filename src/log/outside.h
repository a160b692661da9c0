// Text from outside the agent (request bodies and texts, tags, endpoints,
// plugin names and output, kernel-log lines, upstream answers) as a log line
// shows it. Every such text goes through here before it reaches a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::logger {

inline constexpr size_t kOutsideCap = 4096;

// Control bytes (C0, DEL and the C1 range) and bytes that are not UTF-8 are
// escaped (\n, \r, \t, \xNN), so the text can neither end the line, nor forge
// another, nor make the file binary; at most `cap` bytes of it are kept
// (never half a character), followed by "... (N bytes)" with the whole
// length. Texts already rendered escaped (JSON, the one-line text form) pass
// unchanged but for the cap.
std::string Outside(std::string_view text, size_t cap = kOutsideCap);
// The same for the first bytes of a longer text of `fullSize` bytes, given at
// least `cap` + 8 of them (only they need to be built).
std::string Outside(std::string_view head, size_t cap, size_t fullSize);

}  // namespace agent::logger
