/*
 * Splits a time point into whole seconds and nanoseconds, renders the seconds through localtime_r,
 * and appends the trimmed fraction; Rfc3339 adds the zone offset from the same conversion.
 */
#include "common/time_text.h"

#include <fmt/format.h>
#include <time.h>

namespace agent {

LocalTime FormatLocalTime(std::chrono::system_clock::time_point t, char dateTimeSep) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // At -1.5 s, or -1500000000 ns, division gives -1 and the remainder -500000000, which becomes
  // second -2 plus 500000000.
  if (frac < 0) {  // before 1970: the fraction counts forward from the earlier second
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&tt, &tm);
  LocalTime out;
  out.text = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, dateTimeSep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out.text += "." + f;
  }
  out.offsetSeconds = tm.tm_gmtoff;
  out.zone = tm.tm_zone ? tm.tm_zone : "";
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  LocalTime l = FormatLocalTime(t, 'T');
  if (l.offsetSeconds == 0) return l.text + "Z";
  long off = l.offsetSeconds < 0 ? -l.offsetSeconds : l.offsetSeconds;
  return l.text + fmt::format("{}{:02d}:{:02d}", l.offsetSeconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

}  // namespace agent
