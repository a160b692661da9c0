#include "klog/analysis.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/env.h"
#include "klog/record.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::klog {
namespace {

using testing::CountSince;
using testing::LogText;
using testing::TempDir;

// The local instant of a wall-clock reading.
int64_t localUnix(int year, int mon, int mday, int h, int m, int s) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// An environment whose "now" is the local instant given.
Env at(int year, int mon, int mday, int h, int m, int s) {
  return Env(std::make_shared<FakeClock>(std::chrono::system_clock::from_time_t(
      static_cast<time_t>(localUnix(year, mon, mday, h, m, s)))));
}

// Pins "now" to the middle of 2023, a common year.
class KlogTimeTest : public ::testing::Test {
 protected:
  const Env env_ = at(2023, 6, 15, 12, 0, 0);
};

TEST_F(KlogTimeTest, FormatTimeLayout) {
  struct Case {
    const char* month;
    const char* day;
    const char* clock;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"Jan", "2", "15:04:05", localUnix(2023, 1, 2, 15, 4, 5)},
      {"Jan", " 2", "15:04:05", localUnix(2023, 1, 2, 15, 4, 5)},  // padded day
      // Later this year means last year: no line comes from the future.
      {"dec", "31", "23:59:59", localUnix(2022, 12, 31, 23, 59, 59)},
      {"Jun", "16", "11:00:00", localUnix(2023, 6, 16, 11, 0, 0)},  // within a day: clock skew
      {"Jun", "16", "12:00:01", localUnix(2022, 6, 16, 12, 0, 1)},
      {"Jan", "2", "7:04:05", localUnix(2023, 1, 2, 7, 4, 5)},    // one-digit hour
      {"Feb", "29", "00:00:00", localUnix(2023, 3, 1, 0, 0, 0)},  // rolls over
      {"Feb", "30", "00:00:00", std::nullopt},
      {"Apr", "31", "00:00:00", std::nullopt},
      {"Jan", "0", "00:00:00", std::nullopt},
      {"Jan", "2", "24:00:00", std::nullopt},
      {"Jan", "2", "15:4:05", std::nullopt},  // minutes take two digits
      {"Jan", "2", "15:04:60", std::nullopt},
      {"Jan", "2", "15:04:05x", std::nullopt},
      {"Foo", "2", "15:04:05", std::nullopt},
      {"Jan", "", "15:04:05", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = formatTime(env_, c.month, c.day, c.clock);
    std::string what = std::string(c.month) + "|" + c.day + "|" + c.clock;
    ASSERT_EQ(got.ok(), c.want.has_value()) << what << ": " << got.status().ToString();
    if (c.want) {
      EXPECT_EQ(got->time_since_epoch().count(), *c.want) << what;
    }
  }
}

// Read just after New Year, the lines of 31 December belong to the year that
// just ended, and those of 1 January to the new one.
TEST(KlogYear, DecemberLineReadInJanuary) {
  const Env env = at(2024, 1, 1, 0, 0, 10);
  struct Case {
    const char* line;
    int64_t want;
  } cases[] = {
      {"Dec 31 23:59:50 h kernel: [9.0] I/O error", localUnix(2023, 12, 31, 23, 59, 50)},
      {"Jan  1 00:00:05 h kernel: [9.1] I/O error", localUnix(2024, 1, 1, 0, 0, 5)},
      {"Feb 29 08:00:00 h kernel: [9.2] old", localUnix(2023, 3, 1, 8, 0, 0)},
  };
  for (const auto& c : cases) {
    auto info = analysisKlogString(env, c.line);
    ASSERT_TRUE(info.has_value()) << c.line;
    EXPECT_EQ(info->timeStamp, c.want) << c.line;
  }
}

TEST_F(KlogTimeTest, AnalysisOfSyslogLines) {
  struct Case {
    const char* line;
    std::optional<int64_t> time;  // nullopt: not a kernel line
    const char* message;
  };
  const int64_t mar5 = localUnix(2023, 3, 5, 10, 0, 0);
  const Case cases[] = {
      // Blank-padded day, since-boot time with blanks inside: the field after
      // the facility is a bare "[", so the time stays in the message.
      {"Mar  5 10:00:00 host kernel: [    1.234567] usb 1-1: new device", mar5,
       "[    1.234567] usb 1-1: new device"},
      // Two-digit day, since-boot time as one word: dropped.
      {"Mar 15 10:00:00 host kernel: [12345.678901] EXT4-fs error (device sda1)",
       localUnix(2023, 3, 15, 10, 0, 0), "EXT4-fs error (device sda1)"},
      {"Mar 15 10:00:00 host kernel: Out of memory: Kill process 42",
       localUnix(2023, 3, 15, 10, 0, 0), "Out of memory: Kill process 42"},
      // A daemon's facility with its process id.
      {"Mar 15 10:00:00 host sshd[1234]: Accepted publickey for root", std::nullopt, ""},
      {"Mar 15 10:00:00 host kernelx: text", std::nullopt, ""},
      // The facility is the last field: analysed with an empty message.
      {"Mar  5 10:00:00 host kernel:", mar5, ""},
      {"Mar 15 10:00:00 host kernel: [1.5]", localUnix(2023, 3, 15, 10, 0, 0), ""},
      {"Mar 15 10:00:00 host kernel:", std::nullopt, ""},  // too few fields
      {"Mar 15 25:00:00 host kernel: text", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = analysisKlogString(env_, c.line);
    ASSERT_EQ(got.has_value(), c.time.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->timeStamp, *c.time) << c.line;
    EXPECT_EQ(got->facility, "kernel");
    EXPECT_EQ(got->message, c.message) << c.line;
  }
}

TEST(KlogRecord, ReadAndWrite) {
  TempDir dir;
  const std::string path = dir.Join("kernel.record");
  struct Case {
    const char* content;  // nullptr: no file
    int64_t want;
    bool err;
    const char* logged;  // ERROR line expected, or nullptr
  };
  const Case cases[] = {
      {nullptr, 0, true,
       "[sys][readOrWriteData] Read record file failed or empty file,error: open "},
      {"", 0, false, "[sys][readOrWriteData] Read record file failed or empty file,error: <nil>"},
      {"1700000000", 1700000000, false, nullptr},
      {"1700000000 and more", 1700000000, false, nullptr},
      {"abc", 0, true, "[sys][readOrWriteData] time string(byte[]) to int64 failed,error: "},
      {"1700000000\n", 0, true, "[sys][readOrWriteData] time string(byte[]) to int64 failed"},
      {"99999999999999999999", 0, true, "to int64 failed,error: "},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    if (c.content) testing::WriteFile(path, c.content);
    size_t mark = LogText().size();
    auto [v, err] = readOrWriteData(0, 0, path);
    std::string what = c.content ? c.content : "(none)";
    EXPECT_EQ(v, c.want) << what;
    EXPECT_EQ(!err.ok(), c.err) << what << ": " << err.ToString();
    if (c.logged) {
      EXPECT_EQ(CountSince(mark, c.logged), 1u) << what;
    }
  }

  // A write replaces a longer content completely.
  testing::WriteFile(path, "17000000000000");
  EXPECT_TRUE(readOrWriteData(1700000123, 1, path).second.ok());
  EXPECT_EQ(testing::ReadFile(path), "1700000123");
  EXPECT_EQ(readOrWriteData(0, 0, path).first, 1700000123);

  EXPECT_EQ(readOrWriteData(1, 2, path).second.message(), "bad option");
  EXPECT_FALSE(readOrWriteData(1, 1, dir.Join("missing/kernel.record")).second.ok());
}

// A write that fails part-way (a full disk, a file size limit) leaves the
// record it was to replace as it was, and no stray file beside it.
TEST(KlogRecord, AFailedWriteKeepsThePreviousRecord) {
  TempDir dir;
  const std::string path = dir.Join("kernel.record");
  testing::WriteFile(path, "1700000000");
  // Writes past 4 bytes fail (EFBIG) while the limit holds; the signal that
  // would end the process is ignored.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  Status st = readOrWriteData(1700000999, 1, path).second;
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(st.ok());
  EXPECT_EQ(testing::ReadFile(path), "1700000000");
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"kernel.record"});
  EXPECT_EQ(readOrWriteData(0, 0, path).first, 1700000000);
}

}  // namespace
}  // namespace agent::klog
