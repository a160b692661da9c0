#include "daemon/code_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace agent {
namespace {

struct Mapping {
  uintptr_t begin = 0, end = 0;
  bool candidate = false;
  size_t rssKb = 0;
  size_t anonKb = 0;
};

// "Rss:   123 kB" -> 123
size_t kbField(const std::string& line) {
  size_t i = line.find(':');
  return i == std::string::npos ? 0 : std::strtoull(line.c_str() + i + 1, nullptr, 10);
}

void release(const Mapping& m, ReleasedPages& out) {
  // A private copy of a page (a relocation, a breakpoint) would be lost.
  if (!m.candidate || m.anonKb > 0 || m.rssKb == 0) return;
  if (::madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, MADV_DONTNEED) != 0) return;
  out.mappings++;
  out.kb += m.rssKb;
}

}  // namespace

ReleasedPages ReleaseReadOnlyFilePages() {
  ReleasedPages out;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  Mapping cur;
  while (std::getline(in, line)) {
    // A mapping's header: "begin-end perms offset dev inode [path]"; the
    // field lines under it start with a capitalised name and a colon.
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find(':') > space) {
      release(cur, out);
      cur = Mapping{};
      cur.begin = std::stoull(line.substr(0, dash), nullptr, 16);
      cur.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      char perms[5] = {};
      unsigned long long offset = 0, inode = 0;
      char dev[16] = {};
      char path[8] = {};
      int n = std::sscanf(line.c_str() + space + 1, "%4s %llx %15s %llu %7s", perms, &offset, dev,
                          &inode, path);
      cur.candidate = n >= 4 && perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' &&
                      inode != 0 && path[0] != '[';
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) cur.rssKb = kbField(line);
    if (line.rfind("Anonymous:", 0) == 0) cur.anonKb = kbField(line);
    if (line.rfind("VmFlags:", 0) == 0 && line.find(" lo") != std::string::npos)
      cur.candidate = false;
  }
  release(cur, out);
  return out;
}

}  // namespace agent
