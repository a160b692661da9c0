#include "log/log.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "support/test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes export it; the compiler ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace agent::logger {
namespace {

using namespace std::chrono;
using agent::testing::ListDir;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WriteFile;

class LoggerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggerEnv);

// 2024-01-05 09:03:04 UTC
const system_clock::time_point kT = system_clock::from_time_t(1704445384);

TEST(FormatLine, Shapes) {
  struct Case {
    microseconds frac;
    int level;
    std::string text;
    std::string want;
  } cases[] = {
      {microseconds(5123), kInfo, "[http][router] reload config",
       "[2024-01-05 09:03:04.5123] [INFO][http][router] reload config\n"},
      {microseconds(42), kDebug, "x\n", "[2024-01-05 09:03:04.42] [DEBUG]x\n"},
      {microseconds(0), kError, "", "[2024-01-05 09:03:04.0] [ERROR]"},
      {microseconds(999999), kWarn, "w", "[2024-01-05 09:03:04.999999] [WARN]w\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(kT + c.frac, c.level, c.text), c.want) << c.text;
  }
}

TEST(LevelFromString, Words) {
  struct Case {
    const char* word;
    int want;
  } cases[] = {{"debug", kDebug}, {"DEBUG", kDebug}, {"info", kInfo},    {"warn", kWarn},
               {"WARN", kWarn},   {"error", kError}, {"ERROR", kError},  {"Warn", kInfo},
               {"Debug", kInfo},  {"WARNING", kInfo}, {"", kInfo}};
  for (const auto& c : cases) EXPECT_EQ(LevelFromString(c.word), c.want) << c.word;
}

TEST(LogName, DateAndIndexWithoutSeparator) {
  EXPECT_EQ(LogName("log", "corvesta_", ".log", 0, kT), "log/corvesta_202401050.log");
  EXPECT_EQ(LogName("log", "corvesta_", ".log", 12, kT), "log/corvesta_2024010512.log");
  EXPECT_EQ(TodayLogPrefix("/var/log", "a_", kT), "/var/log/a_20240105");
}

TEST(ParseIdx, Cases) {
  struct Case {
    const char* path;
    const char* dir;
    bool ok;
    int64_t want;
  } cases[] = {
      {"log/corvesta_2024010512.log", "log", true, 12},
      {"log/corvesta_202401050.log", "log", true, 0},
      {"corvesta_202401057.log", "", true, 7},
      {"log/corvesta_20240105x.log", "log", false, 0},
      {"log/corvesta_2024010599999999999.log", "log", false, 0},
      {"other/corvesta_202401051.log", "mylogs", false, 0},
      {"log/corvesta_2024.log", "log", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseIdx(c.path, c.dir, "corvesta_", ".log");
    EXPECT_EQ(r.ok(), c.ok) << c.path;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
  // A prefix that is not a valid pattern names no index instead of failing hard.
  EXPECT_FALSE(ParseIdx("log/a(202401051.log", "log", "a(", ".log").ok());
}

TEST(ConvenienceCalls, JoinOperandsWithBlanks) {
  EXPECT_EQ(detail::join("a", 1, Status::OK(), Status::Error("boom")), "a 1 <nil> boom\n");
  EXPECT_EQ(detail::join(), "\n");
}

class RotateTest : public ::testing::Test {
 protected:
  void Init(int64_t sizeBytes, const std::string& level = "DEBUG") {
    ASSERT_TRUE(TryInitLogger({dir.path(), "t_", ".log", 0, level, sizeBytes}).ok());
  }
  std::string Today(int64_t idx) {
    return LogName(dir.path(), "t_", ".log", idx, system_clock::now());
  }
  static int Lines(const std::string& path) {
    std::string s = ReadFile(path);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  TempDir dir;
};

TEST_F(RotateTest, RotatesBySizeOnEveryHundredthLine) {
  Init(1000);
  for (int i = 1; i <= 250; ++i) INFOF("[t] line {:04d}", i);
  Flush();
  // Line 100 finds file 0 over the limit and opens file 1; line 200 opens file 2.
  EXPECT_EQ(Lines(Today(0)), 99);
  EXPECT_EQ(Lines(Today(1)), 100);
  EXPECT_EQ(Lines(Today(2)), 51);
  EXPECT_NE(ReadFile(Today(1)).find("[INFO][t] line 0100\n"), std::string::npos);
}

// Sizes in MiB beyond what 64 bits of bytes hold mean "never by size", not a
// negative limit that rotates on every hundredth line.
TEST_F(RotateTest, AbsurdSizeInMiBNeverRotates) {
  for (int64_t mib : {INT64_MAX, INT64_MAX / 1048576 + 1}) {
    SCOPED_TRACE(mib);
    for (auto& name : ListDir(dir.path())) ::unlink(dir.Join(name).c_str());
    ASSERT_TRUE(TryInitLogger({dir.path(), "t_", ".log", mib, "DEBUG", 0}).ok());
    for (int i = 1; i <= 250; ++i) INFOF("[t] line {:04d}", i);
    Flush();
    EXPECT_EQ(ListDir(dir.path()).size(), 1u);
    EXPECT_EQ(Lines(Today(0)), 250);
  }
}

TEST_F(RotateTest, RecreatesRemovedFileOnNextLine) {
  Init(1 << 20);
  INFO("[t] first");
  Flush();
  ASSERT_EQ(::unlink(Today(0).c_str()), 0);
  INFO("[t] second");
  Flush();
  EXPECT_EQ(ReadFile(Today(0)).find("[t] first"), std::string::npos);
  EXPECT_NE(ReadFile(Today(0)).find("[t] second"), std::string::npos);
}

TEST_F(RotateTest, StartIndexContinuesNewestFile) {
  // Newest file over the limit: continue with the next index.
  WriteFile(Today(3), std::string(2000, 'x'));
  Init(1000);
  INFO("[t] after restart");
  Flush();
  EXPECT_NE(ReadFile(Today(4)).find("after restart"), std::string::npos);
}

TEST_F(RotateTest, StartIndexStaysInFileExactlyAtLimit) {
  WriteFile(Today(2), std::string(1000, 'x'));
  Init(1000);
  INFO("[t] after restart");
  Flush();
  EXPECT_NE(ReadFile(Today(2)).find("after restart"), std::string::npos);
  EXPECT_FALSE(agent::testing::ReadFile(Today(3)).size());
}

TEST_F(RotateTest, TrailingSlashGivesSameNames) {
  ASSERT_TRUE(TryInitLogger({dir.path() + "/", "t_", ".log", 0, "DEBUG", 0}).ok());
  INFO("[t] x");
  Flush();
  EXPECT_EQ(CurrentFile(), Today(0));
}

TEST_F(RotateTest, LevelFiltersLines) {
  Init(1 << 20, "WARN");
  DEBUG("[t] debug");
  INFO("[t] info");
  WARN("[t] warn");
  ERRORF("[t] error {}", 1);
  Flush();
  std::string s = ReadFile(Today(0));
  EXPECT_EQ(s.find("debug"), std::string::npos);
  EXPECT_EQ(s.find("[t] info"), std::string::npos);
  EXPECT_NE(s.find("[WARN][t] warn\n"), std::string::npos);
  EXPECT_NE(s.find("[ERROR][t] error 1"), std::string::npos);
}

TEST_F(RotateTest, ReinitialisationLosesNoLine) {
  Init(1 << 20);
  std::atomic<bool> stop{false};
  constexpr int kThreads = 4, kPerThread = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) INFOF("[t] w{} {}", t, i);
    });
  }
  std::thread reinit([&] {
    while (!stop) {
      ASSERT_TRUE(TryInitLogger({dir.path(), "t_", ".log", 0, "DEBUG", 0}).ok());
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  for (auto& t : ts) t.join();
  stop = true;
  reinit.join();
  Flush();
  int total = 0;
  for (auto& name : ListDir(dir.path())) total += Lines(dir.Join(name));
  EXPECT_EQ(total, kThreads * kPerThread);
}

// Bytes the process holds allocated now (the sanitizers' allocators count
// their own).
size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A burst of long lines (uploads log their 16 kB requests) is written in a few
// large gathers; the writer must not keep the largest buffer it ever built for
// the rest of the run.
TEST_F(RotateTest, ABurstLeavesNoBufferBehind) {
  Init(int64_t{1} << 40);
  INFOF("[t] warm-up");
  Flush();
  const size_t before = allocatedBytes();
  const std::string body(16 << 10, 'x');
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 250; ++i) INFOF("[t] {}", body);
    });
  }
  for (auto& t : ts) t.join();
  Flush();
  const size_t after = allocatedBytes();
  EXPECT_LT(after, before + (1 << 20)) << "held after the burst: " << (after - before) << " bytes";
}

// A full disk takes what fits of a write and refuses the rest: a line
// reaches the file whole or not at all, so the lines written once there is
// room again start lines of their own. The file size limit makes the same
// short write as a full disk, without a file system of its own.
TEST_F(RotateTest, AFullDiskNeverGluesLines) {
  Init(int64_t{1} << 40);
  INFO("[t] before");
  Flush();
  struct stat st;
  ASSERT_EQ(::stat(Today(0).c_str(), &st), 0);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(st.st_size) + 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  for (int i = 0; i < 40; ++i) INFOF("[t] full {:02d} {}", i, std::string(60, 'y'));
  Flush();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, oldHandler);
  INFO("[t] after");
  Flush();

  const std::regex whole(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+\] \[INFO\]\[t\] (before|after|full \d\d y{60}))");
  std::string text = ReadFile(Today(0));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  int fullLines = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    if (line.find("] [INFO][t] full ") != std::string::npos) ++fullLines;
    start = end + 1;
  }
  EXPECT_GT(fullLines, 0);
  EXPECT_LT(fullLines, 40);
  EXPECT_NE(text.find("] [INFO][t] after\n"), std::string::npos);
}

}  // namespace
}  // namespace agent::logger
