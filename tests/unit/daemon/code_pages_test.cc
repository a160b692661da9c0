#include "daemon/code_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace agent {
namespace {

// The resident kB of the mapping that starts at addr, from /proc/self/smaps.
long residentKb(const void* addr) {
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(addr));
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool in_it = false;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0) in_it = true;
    else if (in_it && line.rfind("Rss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

constexpr size_t kSize = 64 * 4096;

// A file of kSize bytes, each page filled with its own number.
std::string pagesFile() {
  char path[] = "/tmp/code-pages-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::vector<char> data(kSize);
  for (size_t i = 0; i < kSize; i++) data[i] = static_cast<char>(i / 4096);
  EXPECT_EQ(write(fd, data.data(), kSize), static_cast<ssize_t>(kSize));
  close(fd);
  return path;
}

char* mapFile(const std::string& path, int prot) {
  int fd = open(path.c_str(), O_RDONLY);
  void* p = mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0);
  close(fd);
  EXPECT_NE(p, MAP_FAILED);
  return static_cast<char*>(p);
}

int sum(const char* p) {
  int s = 0;
  for (size_t i = 0; i < kSize; i += 4096) s += p[i];
  return s;
}

// Read-only file pages leave the process and read back unchanged; a private
// copy (a writable mapping that was written, or one made read-only after it
// was written, as relocations are) keeps what was written.
TEST(ReleaseReadOnlyFilePages, DropsOnlyPagesTheFileCanGiveBack) {
  const std::string path = pagesFile();
  char* ro = mapFile(path, PROT_READ);
  char* rw = mapFile(path, PROT_READ | PROT_WRITE);
  char* relro = mapFile(path, PROT_READ | PROT_WRITE);
  const int want = sum(ro);
  for (size_t i = 0; i < kSize; i += 4096) rw[i] = 100, relro[i] = 100;
  ASSERT_EQ(mprotect(relro, kSize, PROT_READ), 0);
  ASSERT_EQ(residentKb(ro), static_cast<long>(kSize / 1024));

  ReleasedPages r = ReleaseReadOnlyFilePages();

  EXPECT_GE(r.kb, kSize / 1024);
  EXPECT_EQ(residentKb(ro), 0);
  EXPECT_EQ(sum(ro), want);
  for (size_t i = 0; i < kSize; i += 4096) {
    EXPECT_EQ(rw[i], 100);
    EXPECT_EQ(relro[i], 100);
  }
  munmap(ro, kSize);
  munmap(rw, kSize);
  munmap(relro, kSize);
  unlink(path.c_str());
}

// Pages used after the release come back one at a time. The page cache holds
// a binary in large blocks (read ahead when it was loaded), and a fault maps
// every cached page around the one touched: the agent, using a page here and
// there, soon had most of its constants resident again. (This kernel reads
// ahead in executable mappings whatever the program asks; a readable mapping
// shows what the agent controls.)
TEST(ReleaseReadOnlyFilePages, PagesUsedAfterwardsComeBackAlone) {
  constexpr size_t kBig = 16 << 20, kStep = 1 << 20;
  char path[] = "/tmp/code-pages-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<char> data(kBig, 'x');
  ASSERT_EQ(write(fd, data.data(), kBig), static_cast<ssize_t>(kBig));
  ASSERT_EQ(fsync(fd), 0);
  // Loaded as a program is: faults read it ahead into the cache, all of it.
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  int s = 0;
  auto* loader = static_cast<char*>(mmap(nullptr, kBig, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(loader, MAP_FAILED);
  for (size_t i = 0; i < kBig; i += 4096) s += loader[i];
  munmap(loader, kBig);
  auto* p = static_cast<char*>(mmap(nullptr, kBig, PROT_READ, MAP_PRIVATE, fd, 0));
  close(fd);
  ASSERT_NE(p, MAP_FAILED);
  // Start-up used a page in each MiB, the running agent others.
  for (size_t i = 0; i < kBig; i += kStep) s += p[i];

  ReleaseReadOnlyFilePages(path);
  for (size_t i = kStep / 2; i < kBig; i += kStep) s += p[i];

  const long touched = kBig / kStep;
  EXPECT_LE(residentKb(p), touched * 4 * 4) << "touched " << touched << " pages; sum " << s;
  munmap(p, kBig);
  unlink(path);
}

// Left to its default, the release finds the program's own file among the
// mappings: its code and constants are then read no further ahead than the
// kernel insists on (what smaps shows as "rr"), other files' are not.
TEST(ReleaseReadOnlyFilePages, FindsTheProgramsOwnFileByDefault) {
  ReleaseReadOnlyFilePages();

  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::ifstream in("/proc/self/smaps");
  std::string line, path;
  int own = 0, ownRandom = 0, otherRandom = 0;
  bool ownNow = false;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space && line.find(':') > space) {
      const auto slash = line.find('/');
      path = slash == std::string::npos ? "" : line.substr(slash);
      ownNow = path == exe && line.find(" r-xp ") != std::string::npos;
      own += ownNow;
    } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" rr") != std::string::npos) {
      if (ownNow) ++ownRandom;
      else if (!path.empty() && path != exe) ++otherRandom;
    }
  }
  ASSERT_EQ(own, 1) << exe;
  EXPECT_EQ(ownRandom, 1) << "the program's code mapping was not found as its own";
  EXPECT_EQ(otherRandom, 0);
}

}  // namespace
}  // namespace agent
