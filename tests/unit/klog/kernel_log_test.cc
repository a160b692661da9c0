/*
 * Exercises the kernel log pipeline: a keyword matcher that returns the pattern of the first rule
 * matching a line, a converter from collected alarms to gauge metrics, the rule cache filled from
 * a heartbeat reply, and the watcher thread that ties them together. The watcher waits for the
 * inited flag, follows the messages file, skips lines dated before the recorded second, appends
 * each matched pattern to the alarms and writes its progress to kernel.record. Log assertions take
 * a mark of the captured log text first and count lines written after it, so output from earlier
 * tests is not counted.
 */
#include "klog/kernel_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "klog/analysis.h"
#include "quorvane3.pb.h"
#include "support/test_util.h"
#include "support/log_capture.h"

namespace agent::klog {
namespace {

using namespace std::chrono_literals;
using config::KlogConf;
using config::KlogConfCache;
using testing::CountSince;
using testing::LogText;
using testing::TempDir;
using testing::WaitFor;

// Wraps rules into the shared, immutable list type that Match and the watcher's cache hand around.
config::KlogConfList rules(std::vector<KlogConf> items) {
  return std::make_shared<const std::vector<KlogConf>>(std::move(items));
}

TEST(KeywordMatcher, FirstMatchingRuleWins) {
  KeywordMatcher m;
  // In each rule the second field is the pattern Match reports as the name, and the fourth becomes
  // the metric tag.
  auto list = rules({
      {1, "(?<!soft )lockup", "", "lockup"},   // lookbehind
      {2, "I/O error(?=, dev sd)", "", "io"},  // lookahead
      {3, "error", "", "error"},
      {4, "(?i)EXT4-FS", "", "ext4"},
  });
  struct Case {
    const char* message;
    const char* want;  // "" for no match
  };
  // The cases show that lookbehind, lookahead and inline flags are supported, and that a line with
  // invalid UTF-8 bytes is still searched.
  const Case cases[] = {
      {"watchdog: BUG: hard lockup on CPU#3", "(?<!soft )lockup"},
      {"watchdog: BUG: soft lockup - CPU#3 stuck", ""},
      {"blk_update_request: I/O error, dev sda, sector 1", "I/O error(?=, dev sd)"},
      // Both the second and third rules would match: the earlier one wins.
      {"I/O error, dev sdb", "I/O error(?=, dev sd)"},
      {"I/O error, dev nvme0n1", "error"},
      {"ext4-fs warning", "(?i)EXT4-FS"},
      {"all fine", ""},
      {"invalid \xff\xfe bytes then error", "error"},
  };
  for (const Case& c : cases) {
    // Match yields whether any rule matched and that rule's pattern, or an empty name when none
    // did.
    auto [matched, name] = m.Match(list, c.message);
    EXPECT_EQ(matched, *c.want != '\0') << c.message;
    EXPECT_EQ(name, c.want) << c.message;
  }
}

TEST(KeywordMatcher, BadRuleIsLoggedOnceAndNeverMatches) {
  KeywordMatcher m;
  auto list = rules({{9, "broken(", "", "bad"}, {10, "oops", "", "oops"}});
  size_t mark = LogText().size();
  // The broken rule is skipped, so the second rule's "oops" is found further along the same line.
  EXPECT_EQ(m.Match(list, "broken( oops").second, "oops");
  EXPECT_FALSE(m.Match(list, "broken(").first);
  // A new list that keeps the rule does not report it again.
  auto next = rules({{9, "broken(", "", "bad"}, {11, "panic", "", "panic"}});
  EXPECT_EQ(m.Match(next, "kernel panic").second, "panic");
  // One report across three calls and two lists, although the broken rule came back in the second
  // list.
  EXPECT_EQ(
      CountSince(mark, "[ERROR][sys][errorKeywordMatch] rule broken( (id 9) does not compile"), 1u);
}

// A rule that backtracks without end is cut off by the match limit: the line
// counts as no match for it, the rule is named once in the log, and every
// such line is counted. The rules after it still get their chance.
TEST(KeywordMatcher, CatastrophicRuleHitsTheLimitAndIsReportedOnce) {
  KeywordMatcher m;
  // The nested quantifiers ending in $ can never match a line ending in "!", so the engine
  // backtracks until the limit stops it.
  auto list = rules({{21, "(\\w+\\s?)+$", "", "slow"}, {22, "oops", "", "oops"}});
  const std::string word(40, 'a');
  const std::string line = word + " " + word + " oops!";
  size_t mark = LogText().size();
  int64_t before = KlogMatchLimitHits.load();
  // The line is cut off by rule 21 and then matched by rule 22; the second line hits the limit too
  // and matches nothing else, which makes two hits.
  EXPECT_EQ(m.Match(list, line).second, "oops");
  EXPECT_FALSE(m.Match(list, word + "!").first);
  EXPECT_EQ(m.LimitHits(), 2);
  // The global counter is shared with other tests, so only its growth since `before` is checked.
  EXPECT_EQ(KlogMatchLimitHits.load() - before, 2);
  EXPECT_EQ(CountSince(mark,
                       "[WARN][sys][errorKeywordMatch] rule (\\w+\\s?)+$ (id 21) hit the "
                       "match limit"),
            1u);
}

TEST(KeywordMatcher, EmptyRuleListIsAnError) {
  KeywordMatcher m;
  size_t mark = LogText().size();
  // An empty list matches nothing and logs an error instead of failing.
  EXPECT_FALSE(m.Match(rules({}), "anything").first);
  EXPECT_EQ(CountSince(mark, "[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!"), 1u);
}

TEST(KernelLog, OneValuePerAlarmOrOneZeroPerRule) {
  kernelLogAlarm alarms;
  // Duplicate alarm names are kept; each gives a value of its own.
  for (const char* name : {"oom", "gone-rule", "oom"}) alarms.appendData(name);
  std::vector<KlogConf> list = {{1, "oom", "", "oom"}, {2, "I/O error", "", "io"}};

  // Trace: the two "oom" alarms give two type=oom values of 1, "gone-rule" has no rule and is
  // dropped, and rule io had no alarm, so it gets a single 0, three metrics in all.
  collect::MetricList got = KernelLogFrom(list, alarms);
  ASSERT_EQ(got.size(), 3u);
  const std::pair<const char*, double> want[] = {{"type=oom", 1}, {"type=oom", 1}, {"type=io", 0}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].metric(), "sys.host.kernel.log");
    EXPECT_EQ(got[i].tags(), want[i].first);
    EXPECT_EQ(got[i].value(), want[i].second);
    EXPECT_EQ(got[i].metrictype(), "gauge");
  }
  // The alarms are consumed; unknown ones are dropped without a value.
  EXPECT_TRUE(alarms.Items().empty());
  // With no alarms left, each of the two rules gets one zero.
  got = KernelLogFrom(list, alarms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value(), 0);
  EXPECT_TRUE(KernelLogFrom({}, alarms).empty());
}

TEST(KernelLog, RulesFromHeartbeatReply) {
  quorvane3::KernelLogConfResponse resp;
  resp.set_sessionid("s-1");
  auto* r = resp.add_klogconfs();
  r->set_id(5);
  r->set_name("Out of memory");
  r->set_content("oom killer");
  r->set_modifytime(99);
  r->set_shortname("oom");
  KlogConfCache cache;
  // One rule is loaded from a reply carrying one rule.
  ASSERT_EQ(cache.UpdateKlogConfCache(resp), 1);
  const KlogConf& got = cache.GetItems()->front();
  EXPECT_EQ(got.Id, 5);
  EXPECT_EQ(got.Name, "Out of memory");
  EXPECT_EQ(got.Content, "oom killer");
  EXPECT_EQ(got.ShortName, "oom");
}

// A watcher over a temporary messages file with its own rules and alarms.
class WatcherTest : public ::testing::Test {
 protected:
  // Short polls and pauses keep the waits in these tests to tens of milliseconds; kernel.record
  // lives in recordDir.
  void SetUp() override {
    opts_.messagesPath = dir_.Join("messages");
    opts_.recordDir = dir_.path();
    opts_.rules = &cache_;
    opts_.alarms = &alarms_;
    opts_.inited = &inited_;
    opts_.initPoll = 20ms;
    opts_.restartPause = 20ms;
    opts_.followPoll = 10ms;
  }
  void start() {
    watcher_ = std::jthread([this](std::stop_token st) { WatchKernelLog(opts_, st); });
  }
  void stop() {
    watcher_.request_stop();
    watcher_.join();
  }
  std::string record() { return testing::ReadFile(dir_.Join("kernel.record")); }
  // Gives the epoch count for a Mar 5 timestamp at the given clock time, the number that the
  // record file holds as text.
  static int64_t at(const char* clock) {
    return formatTime(Env::Default(), "Mar", "5", clock)->time_since_epoch().count();
  }

  TempDir dir_;
  KlogConfCache cache_;
  kernelLogAlarm alarms_;
  std::atomic<bool> inited_{false};
  WatchOptions opts_;
  std::jthread watcher_;
};

TEST_F(WatcherTest, WaitsForRulesThenSkipsRecordedLinesAndRecordsProgress) {
  // The EXT4 rule comes first, so an EXT4 line is named by it and not by the general "error" rule.
  cache_.UpdateKlogConfCache({{1, "EXT4-fs error", "", "ext4"}, {2, "error", "", "any"}}, "s");
  testing::WriteFile(dir_.Join("kernel.record"), std::to_string(at("10:00:00")));
  // Trace with the record at 10:00:00: the 09:59:59 line is ignored and logged, the kernel line at
  // 10:00:00 still matches, the sshd line gives no alarm, "disk error" matches "error", and the
  // record moves to 10:00:01.
  testing::WriteFile(opts_.messagesPath,
                     "Mar  5 09:59:59 h kernel: [1.0] EXT4-fs error old\n"
                     "Mar  5 10:00:00 h kernel: [2.0] EXT4-fs error same second\n"
                     "Mar  5 10:00:00 h sshd[7]: error in a daemon\n"
                     "Mar  5 10:00:01 h kernel: disk error\n"
                     "Mar  5 10:00:01 h kernel: all good\n");
  size_t mark = LogText().size();
  start();
  // Nothing happens before the rules are announced.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(alarms_.Items().empty());
  EXPECT_EQ(record(), std::to_string(at("10:00:00")));

  // Announcing the rules lets the waiting watcher begin.
  inited_ = true;
  ASSERT_TRUE(WaitFor([&] { return record() == std::to_string(at("10:00:01")); }, 10s));
  ASSERT_TRUE(WaitFor([&] { return alarms_.Items().size() == 2; }, 10s));
  EXPECT_EQ(alarms_.Items(), (std::vector<std::string>{"EXT4-fs error", "error"}));
  EXPECT_EQ(CountSince(mark, "[sys][CollectKernelLog] Klog Config init finished,start to collect!"),
            1u);
  EXPECT_EQ(
      CountSince(mark, "[sys][CollectKernelLog] Ignore this log," + std::to_string(at("09:59:59")) +
                           " < " + std::to_string(at("10:00:00"))),
      1u);
  EXPECT_EQ(CountSince(mark,
                       "[sys][CollectKernelLog] match success update alarm,Mar  5 10:00:01 h "
                       "kernel: disk error"),
            1u);
  stop();

  // A restart reads the record: only the lines of the recorded second count again.
  (void)alarms_.takeItems();
  start();
  std::ofstream(opts_.messagesPath, std::ios::app) << "Mar  5 10:00:02 h kernel: new error\n";
  ASSERT_TRUE(WaitFor([&] { return record() == std::to_string(at("10:00:02")); }, 10s));
  ASSERT_TRUE(WaitFor([&] { return alarms_.Items().size() == 2; }, 10s));
  EXPECT_EQ(alarms_.Items(), (std::vector<std::string>{"error", "error"}));
  stop();
}

// A record in the future (left by a line once dated into the next year) is
// taken as now: today's lines are seen again.
TEST_F(WatcherTest, RecordInTheFutureCountsAsNow) {
  cache_.UpdateKlogConfCache({{1, "I/O error", "", "io"}}, "s");
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The record lies 200 days ahead, but the line at now+60 is still expected to raise an alarm.
  testing::WriteFile(dir_.Join("kernel.record"), std::to_string(now + 200 * 24 * 3600));
  // A line a little after now, written in the syslog layout.
  const time_t soon = now + 60;
  struct tm tm;
  localtime_r(&soon, &tm);
  char stamp[32];
  // %e pads the day with a blank, giving the "Mar  5" layout syslog writes.
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  testing::WriteFile(opts_.messagesPath,
                     std::string(stamp) + " h kernel: [5.0] blk_update_request: I/O error\n");
  inited_ = true;
  start();
  EXPECT_TRUE(WaitFor([&] { return alarms_.Items().size() == 1; }, 10s));
  stop();
}

TEST_F(WatcherTest, FailedFollowerIsRestarted) {
  cache_.UpdateKlogConfCache({{1, "oops", "", "oops"}}, "s");
  inited_ = true;
  // The follower fails to read a directory, and the watcher logs the failure and starts a new
  // follower after restartPause.
  std::filesystem::create_directory(opts_.messagesPath);  // cannot be read as a file
  size_t mark = LogText().size();
  start();
  ASSERT_TRUE(WaitFor(
      [&] { return CountSince(mark, "[ERROR][sys][CollectKernelLog] follow ") >= 1; }, 10s));
  // Once a real file replaces the directory, a restarted follower reads it and the line matches.
  std::filesystem::remove(opts_.messagesPath);
  testing::WriteFile(opts_.messagesPath, "Mar  5 10:00:00 h kernel: oops\n");
  EXPECT_TRUE(WaitFor([&] { return alarms_.Items().size() == 1; }, 10s));
  stop();
}

}  // namespace
}  // namespace agent::klog
