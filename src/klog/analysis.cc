#include "klog/analysis.h"

#include <time.h>

#include <array>
#include <vector>

namespace agent::klog {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr time_t kFutureSlack = 24 * 3600;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Parses the date layout "Jan _2 15:04:05". A blank in the layout takes one
// or more blanks of the text.
class TimeParser {
 public:
  explicit TimeParser(std::string_view s) : s_(s) {}

  bool month(int& out) {
    if (s_.size() < 3) return false;
    for (size_t m = 0; m < kMonths.size(); ++m) {
      bool same = true;
      for (size_t i = 0; i < 3; ++i) same = same && lower(s_[i]) == lower(kMonths[m][i]);
      if (same) {
        out = static_cast<int>(m) + 1;
        s_.remove_prefix(3);
        return true;
      }
    }
    return false;
  }
  bool blanks() {
    if (s_.empty() || s_[0] != ' ') return false;
    while (!s_.empty() && s_[0] == ' ') s_.remove_prefix(1);
    return true;
  }
  bool literal(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // One or two digits, or exactly two when `fixed`.
  bool number(int& out, bool fixed) {
    if (s_.empty() || !isDigit(s_[0])) return false;
    if (s_.size() < 2 || !isDigit(s_[1])) {
      if (fixed) return false;
      out = s_[0] - '0';
      s_.remove_prefix(1);
      return true;
    }
    out = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    return true;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

int daysIn(int month) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1];  // the layout has no year: February may have 29 days
}

// True when `field` holds "[<digits>.<digits>]" somewhere.
bool hasSinceBootTime(std::string_view field) {
  for (size_t open = field.find('['); open != std::string_view::npos;
       open = field.find('[', open + 1)) {
    size_t i = open + 1;
    size_t intStart = i;
    while (i < field.size() && isDigit(field[i])) ++i;
    if (i == intStart || i >= field.size() || field[i] != '.') continue;
    size_t fracStart = ++i;
    while (i < field.size() && isDigit(field[i])) ++i;
    if (i == fracStart || i >= field.size() || field[i] != ']') continue;
    return true;
  }
  return false;
}

std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    line.remove_prefix(sp + 1);
  }
}

}  // namespace

Result<std::chrono::sys_seconds> formatTime(const Env& env, std::string_view month,
                                            std::string_view day, std::string_view clock) {
  std::string text;
  text.append(month).append(" ").append(day).append(" ").append(clock);
  TimeParser p(text);
  int mon = 0, mday = 0, hour = 0, min = 0, sec = 0;
  bool ok = p.month(mon) && p.blanks();
  if (ok) {
    p.literal(' ');  // the blank that pads a one-digit day
    ok = p.number(mday, false) && p.blanks() && p.number(hour, false) && p.literal(':') &&
         p.number(min, true) && p.literal(':') && p.number(sec, true) && p.done();
  }
  if (!ok) return Status::Error("cannot parse \"" + text + "\" as \"Jan _2 15:04:05\"");
  if (hour > 23 || min > 59 || sec > 59)
    return Status::Error("parsing time \"" + text + "\": clock out of range");
  if (mday < 1 || mday > daysIn(mon))
    return Status::Error("parsing time \"" + text + "\": day out of range");

  time_t now = std::chrono::system_clock::to_time_t(env.Now());
  struct tm local;
  localtime_r(&now, &local);
  struct tm tm = {};
  tm.tm_year = local.tm_year;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  struct tm first = tm;
  time_t t = mktime(&tm);  // normalises 29 February of a common year to 1 March
  // The line has no year: it is the most recent such date that is not in the
  // future, so a December line read in January belongs to last year. A day of
  // slack keeps lines of a clock running slightly ahead in this year.
  if (t > now + kFutureSlack) {
    first.tm_year -= 1;
    t = mktime(&first);
  }
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

std::optional<klogInfo> analysisKlogString(const Env& env, std::string_view line) {
  std::vector<std::string_view> f = splitBlanks(line);
  if (f.size() <= 5) return std::nullopt;
  const size_t k = f[1].empty() ? 1 : 0;
  std::string_view facility = f[4 + k].substr(0, f[4 + k].find(':'));
  if (facility != "kernel") return std::nullopt;
  auto t = formatTime(env, f[0], f[1 + k], f[2 + k]);
  if (!t.ok()) return std::nullopt;

  klogInfo info;
  info.timeStamp = t->time_since_epoch().count();
  info.facility = "kernel";
  // A facility field that ends the line leaves an empty message.
  size_t first = 5 + k;
  if (first < f.size() && hasSinceBootTime(f[first])) ++first;
  for (size_t i = first; i < f.size(); ++i) {
    if (i > first) info.message.push_back(' ');
    info.message.append(f[i]);
  }
  return info;
}

}  // namespace agent::klog
