/*
 * Checks the file helpers. ToString returns a file's bytes unchanged, and ToTrimString strips the
 * surrounding whitespace. ToString fails on a missing path and on a directory. ReadLine drops \n
 * and \r\n endings, keeps very long lines whole and returns a final unterminated line. HostPath
 * prefixes an optional root.
 */
#include "common/file.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/env.h"
#include "support/test_util.h"

namespace agent {
namespace {

TEST(ToString, ReadsFilesAndRefusesDirectories) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("f"), "  text\n");
  EXPECT_EQ(*ToString(dir.Join("f")), "  text\n");
  EXPECT_EQ(*ToTrimString(dir.Join("f")), "text");
  EXPECT_FALSE(ToString(dir.Join("missing")).ok());
  auto r = ToString(dir.path());
  ASSERT_FALSE(r.ok());
  // The directory failure must say "directory" so the cause reads from the message alone.
  EXPECT_NE(r.status().message().find("directory"), std::string::npos);
}

TEST(ReadLine, WholeLinesWithoutLineEnds) {
  std::string longLine(200000, 'a');
  std::istringstream in("one\r\ntwo\n" + longLine + "\nlast");
  std::vector<std::string> got;
  std::string line;
  while (ReadLine(in, line)) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", longLine, "last"}));
}

TEST(HostPath, PrefixesTheRoot) {
  EXPECT_EQ(Env().HostPath("/proc/stat"), "/proc/stat");
  // A root given with a trailing slash still yields a single slash before "proc".
  EXPECT_EQ(Env("/tmp/fixture/").HostPath("/proc/stat"), "/tmp/fixture/proc/stat");
}

}  // namespace
}  // namespace agent
