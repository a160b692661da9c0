/*
 * Runs top once through a ShellRunner. For each of its first five process lines, it runs a
 * descriptor listing and, when the name was cut short, a status lookup, so up to eleven commands
 * may run per call. A time-out is logged and its partial output is still used. Any other failure
 * is logged and drops that result.
 */
#include "collect/sys/top.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "collect/sys/fields.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect::sys {
namespace {

constexpr std::chrono::seconds kLimit(5);
constexpr size_t kProcesses = 5;

// The id as a number, refusing anything but decimal digits: it becomes part
// of a shell command line.
Result<uint32_t> parsePid(std::string_view word) {
  // Ten digits at most, so the range check below fails only above the uint32_t maximum, for
  // example 4294967296.
  bool digits = !word.empty() && word.size() <= 10 &&
                std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Status::Error("parsing \"" + std::string(word) + "\": invalid syntax");
  auto v = ParseUint(word);
  if (!v.ok() || *v > std::numeric_limits<uint32_t>::max())
    return Status::Error("parsing \"" + std::string(word) + "\": value out of range");
  return static_cast<uint32_t>(*v);
}

void logParseFailure(const Status& s) {
  logger::ERROR("[sys][top] strconv.ParseFloat failed:", "strconv.ParseFloat: " + s.message());
}

}  // namespace

std::string postProcessName(uint32_t pid, const std::string& name, const ShellRunner& run) {
  if (name.empty() || name.back() != '+') return name;
  // A uint32_t formats as digits only, so the line needs no quoting. The awk prints the second
  // word of the Name line.
  const std::string line = fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid);
  ShellResult r = run(line, kLimit);
  if (r.timedOut) {
    logger::ERRORF("[sys][postProcessName] exec cmd:{} timeout, killed", line);
    return name;
  }
  if (!r.err.ok()) {
    logger::ERRORF("[sys][postProcessName] exec cmd:{} failed, error:{}", line, r.err.message());
    return name;
  }
  std::string resolved = r.out;
  // Removes the newline of awk's print. An empty answer keeps top's name.
  std::erase(resolved, '\n');
  return resolved.empty() ? name : resolved;
}

Result<std::vector<TopUsage>> Top(const ShellRunner& run) {
  const std::string topLine(kTopCmd);
  ShellResult top = run(topLine, kLimit);
  if (top.timedOut) {
    logger::ERRORF("[sys][Top] exec cmd:{} timeout, killed", topLine);
  } else if (!top.err.ok()) {
    logger::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", topLine, top.err.message());
    return top.err;
  }

  std::vector<TopUsage> out;
  // Top's summary lines before the one holding "PID USER" are skipped, and so is that header.
  bool header = false;
  size_t counted = 0;
  for (std::string_view line : Lines(top.out)) {
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    if (counted >= kProcesses) break;
    auto w = Fields(line);
    if (w.size() < 12) continue;
    // In top's default batch layout, these are the PID, USER, %CPU, %MEM and COMMAND columns.
    std::string_view pidWord = w[0], user = w[1], cpuWord = w[8], memWord = w[9], command = w[11];
    if (command == "top") continue;  // the tool itself
    // Counted before the checks below, so a line dropped for a bad id or number still uses one of
    // the five places.
    ++counted;

    auto pid = parsePid(pidWord);
    if (!pid.ok()) {
      logParseFailure(pid.status());
      continue;
    }
    const std::string lsLine = fmt::format("ls -f /proc/{}/fd/|wc -l", *pid);
    ShellResult ls = run(lsLine, kLimit);
    // After a time-out, the partial listing is still parsed. ls -f also lists "." and "..", so
    // File counts them too.
    if (ls.timedOut) {
      logger::ERRORF("[sys][Top] exec cmd:{} timeout, killed", lsLine);
    } else if (!ls.err.ok()) {
      logger::ERRORF("[sys][Top] exec cmd:{} failed, error:{}", lsLine, ls.err.message());
      continue;
    }
    auto files = ParseFloat(TrimSpace(ls.out));
    if (!files.ok()) {
      logParseFailure(files.status());
      continue;
    }
    auto cpu = ParseFloat(cpuWord);
    if (!cpu.ok()) {
      logParseFailure(cpu.status());
      continue;
    }
    auto mem = ParseFloat(memWord);
    if (!mem.ok()) {
      logParseFailure(mem.status());
      continue;
    }
    TopUsage u;
    u.Pid = *pid;
    u.Process = postProcessName(*pid, std::string(command), run);
    u.User = std::string(user);
    u.Cpu = *cpu;
    u.Mem = *mem;
    u.File = *files;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace agent::collect::sys
