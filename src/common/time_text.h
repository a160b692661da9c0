// Local wall-clock time as text, for the few places that show a time to people
// or to JSON readers.
#pragma once

#include <chrono>
#include <string>

namespace agent {

struct LocalTime {
  // "2006-01-02<sep>15:04:05[.fraction]": the fraction of the second in
  // nanoseconds with its trailing zeros dropped (none when it is zero).
  std::string text;
  long offsetSeconds = 0;  // east of UTC
  std::string zone;        // abbreviation, e.g. "CST"
};

LocalTime FormatLocalTime(std::chrono::system_clock::time_point t, char dateTimeSep);

// "2006-01-02T15:04:05.123456789+08:00", "Z" for UTC.
std::string Rfc3339(std::chrono::system_clock::time_point t);

}  // namespace agent
