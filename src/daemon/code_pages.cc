#include "daemon/code_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
  bool own = false;  // of the program's own file
  unsigned long long offset = 0;  // in the file
};

// "Rss:   123 kB" -> 123
size_t kbField(const std::string& line) {
  size_t i = line.find(':');
  return i == std::string::npos ? 0 : std::strtoull(line.c_str() + i + 1, nullptr, 10);
}

// `ownFd`: the program's file open, or -1.
void release(const Mapping& m, int ownFd, ReleasedPages& out) {
  // A private copy of a page (a relocation, a breakpoint) would be lost.
  if (!m.candidate || m.anonKb > 0 || m.rssKb == 0) return;
  void* at = reinterpret_cast<void*>(m.begin);
  const size_t len = m.end - m.begin;
  // The page cache holds the program in large blocks (read ahead when it was
  // loaded), and a fault maps every cached page around the one used: the
  // running agent, using a page here and there, soon had most of its file
  // resident again. So later faults on its own file read just their page (the
  // kernel may still read ahead for code), and its pages, once unmapped, leave
  // the cache too; those mapped again meanwhile by another thread or process,
  // or not written back yet (a program just built), stay.
  if (m.own) ::madvise(at, len, MADV_RANDOM);
  if (::madvise(at, len, MADV_DONTNEED) != 0) return;
  if (m.own && ownFd >= 0)
    ::posix_fadvise(ownFd, static_cast<off_t>(m.offset), static_cast<off_t>(len),
                    POSIX_FADV_DONTNEED);
  out.mappings++;
  out.kb += m.rssKb;
}

}  // namespace

ReleasedPages ReleaseReadOnlyFilePages(const char* own) {
  ReleasedPages out;
  // The file open is the one matched (a path may be replaced meanwhile).
  const int ownFd = own ? ::open(own, O_RDONLY | O_CLOEXEC) : -1;
  struct stat ownStat {};
  const bool ownKnown = ownFd >= 0 && ::fstat(ownFd, &ownStat) == 0;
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
      release(cur, ownFd, out);
      cur = Mapping{};
      cur.begin = std::stoull(line.substr(0, dash), nullptr, 16);
      cur.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      char perms[5] = {};
      unsigned long long offset = 0, inode = 0;
      unsigned devMajor = 0, devMinor = 0;
      char path[8] = {};
      int n = std::sscanf(line.c_str() + space + 1, "%4s %llx %x:%x %llu %7s", perms, &offset,
                          &devMajor, &devMinor, &inode, path);
      cur.candidate = n >= 5 && perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' &&
                      inode != 0 && path[0] != '[';
      cur.offset = offset;
      cur.own = ownKnown && ownStat.st_dev == ::makedev(devMajor, devMinor) &&
                ownStat.st_ino == inode;
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) cur.rssKb = kbField(line);
    if (line.rfind("Anonymous:", 0) == 0) cur.anonKb = kbField(line);
    if (line.rfind("VmFlags:", 0) == 0 && line.find(" lo") != std::string::npos)
      cur.candidate = false;
  }
  release(cur, ownFd, out);
  if (ownFd >= 0) ::close(ownFd);
  return out;
}

}  // namespace agent
