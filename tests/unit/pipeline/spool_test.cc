#include "pipeline/spool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "config/config.h"
#include "pipeline/file_state.h"
#include "unit/pipeline/fixture.h"

namespace agent::pipeline::test {
namespace {

using namespace std::chrono_literals;
using agent::testing::CountSince;
using agent::testing::LogMark;
using agent::testing::ReadFile;
using agent::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SpoolTest : public PipelineTest {
 protected:
  std::string name(int64_t secondsAgo) const { return std::to_string(clock_->Unix() - secondsAgo); }
  std::string dataFile(const std::string& n) const { return dataDir() + "/" + n; }
  // A spool file of `age` seconds holding values [from, to).
  std::string writeSpool(const std::string& dir, int64_t age, int from, int to) {
    std::string path = dir + "/" + name(age);
    WriteFile(path, Lines(Values(from, to)));
    return path;
  }
  // One case of a table: an empty spool directory, a spool with an upstream of
  // its own and the log position it starts at.
  struct Fresh {
    Fresh(const std::string& dir, SpoolSettingsFn settings, const Env& env)
        : mark((std::filesystem::remove_all(dir), LogMark())),
          spool(std::move(settings), fake, nullptr, env) {}
    size_t mark;
    testing::RecordingUpstream fake;
    Spool spool;
  };
};

// ---------------------------------------------------------------- writing

TEST_F(SpoolTest, BatchesWithinTheSplitTimeShareAFileAndALaterOneStartsANewFile) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string first = std::to_string(clock_->Unix());
  spool.StartToStore(dataDir(), Values(0, 2));
  clock_->Advance(30s);
  spool.StartToStore(dataDir(), Values(2, 3));
  clock_->Advance(31s);  // 61 s after the file was created
  const std::string second = std::to_string(clock_->Unix());
  spool.StartToStore(dataDir(), Values(3, 4));

  EXPECT_THAT(files(dataDir()), ElementsAre(first, second));
  EXPECT_EQ(ReadFile(dataFile(first)), Lines(Values(0, 3)));
  EXPECT_EQ(ReadFile(dataFile(second)), Lines(Values(3, 4)));
  EXPECT_EQ(spool.storeTimeStamp(), clock_->Unix());
}

TEST_F(SpoolTest, AfterARestartTheNewestFileIsReusedOnlyWithinTheSplitTime) {
  struct Case {
    int64_t newestAge;
    bool reused;
  } cases[] = {{30, true}, {60, true}, {61, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newestAge);
    std::filesystem::remove_all(dataDir());
    writeSpool(dataDir(), 500, 0, 1);
    const std::string newest = writeSpool(dataDir(), c.newestAge, 1, 2);
    WriteFile(dataDir() + "/readme", "not a spool file\n");

    Spool spool(spoolSettings(), fake_, nullptr, env_);  // a fresh process: nothing remembered
    spool.StartToStore(dataDir(), Values(2, 3));

    if (c.reused) {
      EXPECT_EQ(files(dataDir()).size(), 3u);
      EXPECT_EQ(ReadFile(newest), Lines(Values(1, 3)));
      EXPECT_EQ(spool.storeTimeStamp(), 0);
    } else {
      const std::string created = dataFile(name(0));
      EXPECT_EQ(files(dataDir()).size(), 4u);
      EXPECT_EQ(ReadFile(created), Lines(Values(2, 3)));
      EXPECT_EQ(spool.storeTimeStamp(), clock_->Unix());
    }
    EXPECT_EQ(ReadFile(dataDir() + "/readme"), "not a spool file\n");
  }
}

TEST_F(SpoolTest, AGrayBatchReusesTheNormalFileNameAndCreatesTheGrayDirectory) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string n = name(0);
  spool.StartToStore(dataDir(), Values(0, 1));
  clock_->Advance(10s);
  ASSERT_FALSE(PathExists(grayDir()));
  spool.StartToStore(grayDir(), Values(1, 2));
  EXPECT_THAT(files(grayDir()), ElementsAre(n));
  EXPECT_EQ(ReadFile(grayDir() + "/" + n), Lines(Values(1, 2)));
}

TEST_F(SpoolTest, AValueThatCannotBeWrittenIsSkippedWithAnErrorLine) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  Batch b = Values(0, 3);
  b[1].set_value(std::numeric_limits<double>::quiet_NaN());
  b[2].set_value(INFINITY);
  b.push_back(Value(3));
  spool.StartToStore(dataDir(), b);
  EXPECT_EQ(ReadFile(dataFile(name(0))), Line(b[0]) + Line(b[3]));
  EXPECT_NE(LogText().find("[cache][storeThroughBuff] Write data: "), std::string::npos);
}

TEST_F(SpoolTest, ALargeBatchIsWrittenWhole) {
  // More than the write buffer holds, and one value longer than it.
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  Batch b = Values(0, 300);
  b[150].set_tags(std::string(10000, 't'));
  spool.StartToStore(dataDir(), b);
  EXPECT_EQ(ReadFile(dataFile(name(0))), Lines(b));
}

TEST_F(SpoolTest, WritingMarksExpireAnHourAfterTheyWereSet) {
  FileStateMap marks(env_);
  marks.Modify("100", true);
  EXPECT_TRUE(marks.Get("100"));
  EXPECT_FALSE(marks.Get("200"));
  clock_->Advance(3599s);
  marks.Modify("100", true);  // setting again restarts the expiry
  clock_->Advance(3599s);
  EXPECT_TRUE(marks.Get("100"));
  marks.Modify("100", false);
  EXPECT_FALSE(marks.Get("100"));
  marks.Modify("300", true);
  clock_->Advance(3601s);
  EXPECT_FALSE(marks.Get("300"));
  clock_->Advance(36000s);
  marks.Get("300");  // the purge runs on use once due
  EXPECT_EQ(marks.SizeForTest(), 0u);
}

// ---------------------------------------------------------------- refilling

TEST_F(SpoolTest, ListingSkipsYoungMarkedAndInvalidEntriesAndDeletesExpiredFiles) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string young = writeSpool(dataDir(), 60, 0, 1);  // not above the split time
  const std::string readable = writeSpool(dataDir(), 61, 1, 2);
  const std::string marked = writeSpool(dataDir(), 100, 2, 3);
  const std::string oldest = writeSpool(dataDir(), 3600, 3, 4);  // not above the retention
  const std::string expired = writeSpool(dataDir(), 3601, 4, 5);
  WriteFile(dataDir() + "/readme", "x\n");
  spool.ModifyFileState(name(100), true);

  EXPECT_THAT(spool.getFileNameArr(clock_->Unix(), dataDir()),
              ElementsAre(clock_->Unix() - 3600, clock_->Unix() - 61));
  EXPECT_FALSE(PathExists(expired));
  for (const auto& p : {young, readable, marked, oldest, dataDir() + "/readme"}) {
    EXPECT_TRUE(PathExists(p)) << p;
  }
  EXPECT_NE(LogText().find("[cache][getFileNameArr] Invalid file Name: readme"), std::string::npos);
  EXPECT_THAT(spool.getFileNameArr(clock_->Unix(), tmp_.Join("missing")), IsEmpty());
}

TEST_F(SpoolTest, AFileOf2500LinesIsResentAs1000And1000And500ThenDeleted) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string path = writeSpool(dataDir(), 120, 0, 2500);
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  auto calls = fake_.NormalCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].batch.size(), 1000u);
  EXPECT_EQ(calls[1].batch.size(), 1000u);
  EXPECT_EQ(calls[2].batch.size(), 500u);
  std::vector<int> sent;
  for (const auto& c : calls) {
    EXPECT_EQ(c.attempt, 0);
    for (int id : Ids(c.batch)) sent.push_back(id);
  }
  std::vector<int> want;
  for (int i = 0; i < 2500; ++i) want.push_back(i);
  EXPECT_EQ(sent, want);
  EXPECT_EQ(calls[2].batch.back().SerializeAsString(), Value(2499).SerializeAsString());
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(spool.LatestFileName(dataDir()), clock_->Unix() - 120);
}

TEST_F(SpoolTest, ExpiredAndYoungFilesAreNotSent) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  writeSpool(dataDir(), 3601, 0, 1);
  const std::string young = writeSpool(dataDir(), 10, 1, 2);
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  EXPECT_EQ(fake_.NormalCount(), 0u);
  EXPECT_THAT(files(dataDir()), ElementsAre(name(10)));
  EXPECT_TRUE(PathExists(young));
}

TEST_F(SpoolTest, UndecodableLinesAreCountedAndSkipped) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string path = dataDir() + "/" + name(120);
  WriteFile(path, Line(Value(0)) + "not json\n" + "{\"Value\":\"1\"}\n" + "\n" + Line(Value(4)) +
                      Line(Value(5)).substr(0, Line(Value(5)).size() - 1));  // no final line feed
  ASSERT_TRUE(spool.ReadThroughBuff(path, Cluster::kNormal));
  EXPECT_EQ(UnmarshalFailedNum.load(), 3);
  auto calls = fake_.NormalCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(Ids(calls[0].batch), ElementsAre(0, 4, 5));
  EXPECT_FALSE(PathExists(path));
  EXPECT_NE(LogText().find("[receiver][ReadThroughBuff] unmarshal failed, content: not json, err="),
            std::string::npos);
}

TEST_F(SpoolTest, ALineLongerThanTheReadBufferIsRestoredWhole) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  wire::MetricValue big = Value(7);
  big.set_tags(std::string(20000, 'x'));
  const std::string path = dataDir() + "/" + name(120);
  std::string first = Line(big);
  first.back() = '\r';  // a line ended by "\r\n"
  WriteFile(path, first + "\n" + Line(Value(8)));
  ASSERT_TRUE(spool.ReadThroughBuff(path, Cluster::kNormal));
  auto calls = fake_.NormalCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].batch.size(), 2u);
  EXPECT_EQ(calls[0].batch[0].tags().size(), 20000u);
}

TEST_F(SpoolTest, EachDirectoryIsResentToTheServersItWasGivenFor) {
  struct Case {
    std::string dir;
    Cluster cluster;
  } cases[] = {{grayDir(), Cluster::kGray},
               {tmp_.Join("spool-gray-2"), Cluster::kNormal},
               {tmp_.Join("other"), Cluster::kGray},
               {dataDir(), Cluster::kNormal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    testing::RecordingUpstream fake;
    Spool spool(spoolSettings(), fake, nullptr, env_);
    const std::string path = writeSpool(c.dir, 120, 0, 3);
    ASSERT_TRUE(spool.ReadThroughBuff(path, c.cluster));
    const bool gray = c.cluster == Cluster::kGray;
    EXPECT_EQ(fake.GrayCalls().size(), gray ? 1u : 0u);
    EXPECT_EQ(fake.NormalCalls().size(), gray ? 0u : 1u);
    EXPECT_FALSE(PathExists(path));
  }
}

TEST_F(SpoolTest, AFailingFileIsRetriedUntilItIsSent) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  int calls = 0;
  fake_.normal = [&](const Batch&, int) { return ++calls <= 7 ? Fail() : Status(); };
  const std::string path = writeSpool(dataDir(), 120, 0, 3);
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  EXPECT_EQ(calls, 8);  // three failed, then persistent rounds of up to three
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(TransferRetryNum.load(), 5);
  EXPECT_EQ(TransferGrayRetryNum.load(), 0);
}

TEST_F(SpoolTest, ANewerReadableFileEndsTheRetriesOfAnOlderOneAndIsSentFirst) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string older = writeSpool(dataDir(), 600, 0, 2);
  std::string newer;
  fake_.normal = [&](const Batch&, int) {
    if (newer.empty()) newer = writeSpool(dataDir(), 300, 2, 4);
    return Fail();
  };
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  EXPECT_TRUE(PathExists(older));
  EXPECT_TRUE(PathExists(newer));

  fake_.normal = [](const Batch&, int) { return Status(); };
  size_t before = fake_.NormalCount();
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  auto calls = fake_.NormalCalls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_THAT(Ids(calls[before].batch), ElementsAre(2, 3));
  EXPECT_THAT(Ids(calls[before + 1].batch), ElementsAre(0, 1));
  EXPECT_THAT(files(dataDir()), IsEmpty());
}

TEST_F(SpoolTest, AFileWrittenToWhileItIsResentIsKeptAndSentAgainWhole) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string n = name(120);
  const std::string path = writeSpool(dataDir(), 120, 0, 2);
  struct Case {
    const char* what;
    std::function<void()> during;
    std::function<void()> after;
  } cases[] = {
      {"appended", [&] { spool.StoreThroughBuff(path, Values(2, 3)); }, [] {}},
      {"being written", [&] { spool.ModifyFileState(n, true); },
       [&] {
         spool.StoreThroughBuff(path, Values(2, 3));  // the write ends, clearing the mark
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, Lines(Values(0, 2)));
    bool once = false;
    fake_.normal = [&](const Batch&, int) {
      if (!once) c.during();
      once = true;
      return Status();
    };
    EXPECT_TRUE(spool.ReadThroughBuff(path, Cluster::kNormal));
    EXPECT_TRUE(PathExists(path));
    c.after();
    size_t before = fake_.NormalCount();
    EXPECT_TRUE(spool.ReadThroughBuff(path, Cluster::kNormal));
    EXPECT_THAT(Ids(fake_.NormalCalls()[before].batch), ElementsAre(0, 1, 2));
    EXPECT_FALSE(PathExists(path));
  }
}

TEST_F(SpoolTest, AFileThatCannotBeOpenedEndsThePass) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  EXPECT_FALSE(spool.ReadThroughBuff(dataDir() + "/" + name(120), Cluster::kNormal));
  EXPECT_NE(LogText().find("[cache][ReadThroughBuff]  br err: open "), std::string::npos);
}

// ---------------------------------------------------------------- faults that lose or strand
// values

// The cluster of a refill comes from the directory it serves, never from the
// text of the path: an ordinary data directory below ".../graylog-agent/" is
// still the normal spool.
TEST_F(SpoolTest, ANormalSpoolWhosePathContainsGrayIsResentToTheNormalServers) {
  const std::string dir = tmp_.Join("graylog-agent/data");
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string path = writeSpool(dir, 120, 0, 3);
  spool.RefillOnce(dir, Cluster::kNormal);
  EXPECT_THAT(fake_.GrayCalls(), IsEmpty());
  ASSERT_EQ(fake_.NormalCount(), 1u);
  EXPECT_THAT(Ids(fake_.NormalCalls()[0].batch), ElementsAre(0, 1, 2));
  EXPECT_FALSE(PathExists(path));
}

// Every value of batches stored in the same second survives, whatever the
// split time says: a file is never truncated once created.
TEST_F(SpoolTest, ASplitTimeBelowOneNeverTruncatesAFile) {
  for (int64_t split : {-5, 0}) {
    SCOPED_TRACE(split);
    std::filesystem::remove_all(dataDir());
    spoolSettings_.splittime = split;
    Spool spool(spoolSettings(), fake_, nullptr, env_);
    spool.StartToStore(dataDir(), Values(0, 3));
    spool.StartToStore(dataDir(), Values(3, 6));
    clock_->Advance(1s);
    spool.StartToStore(dataDir(), Values(6, 7));
    std::vector<int> all;
    for (const auto& f : files(dataDir()))
      for (int id : FileIds(dataFile(f))) all.push_back(id);
    EXPECT_THAT(all, ElementsAre(0, 1, 2, 3, 4, 5, 6));
  }
}

// Settings that would destroy spooled values are clamped when the
// configuration is read, with a WARN line naming the key.
TEST_F(SpoolTest, SettingsThatWouldDestroySpooledValuesAreClampedAtLoad) {
  struct Case {
    int64_t split, retention;
    int64_t wantSplit, wantRetention;
    std::vector<std::string> warned;
  } cases[] = {
      {-5, 3600, 1, 3600, {"resend.splittime -5"}},
      {0, 0, 1, 601, {"resend.splittime 0", "resend.retentiontime 0"}},
      {600, 60, 600, 1200, {"resend.retentiontime 60"}},
      {600, 1199, 600, 1200, {"resend.retentiontime 1199"}},
      {600, 1200, 600, 1200, {}},
      {60, 3600, 60, 3600, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.split);
    const std::string path = tmp_.Join("cfg.json");
    WriteFile(path, "{\"resend\": {\"enabled\": true, \"splittime\": " + std::to_string(c.split) +
                        ", \"retentiontime\": " + std::to_string(c.retention) + "}}");
    ::testing::internal::CaptureStderr();
    auto cfg = config::ReadConfigFile(path);
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
    EXPECT_EQ((*cfg)->Resender->Splittime, c.wantSplit);
    EXPECT_EQ((*cfg)->Resender->Retentiontime, c.wantRetention);
    for (const auto& w : c.warned) {
      EXPECT_NE(out.find("[WARN][config][LoadConfig] " + w), std::string::npos) << out;
    }
    if (c.warned.empty()) {
      EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    }
  }
}

// A file named two hours ahead (a clock set back, a boot with a bad clock)
// takes no new batches, is re-sent at once, and expires by its age on disk.
TEST_F(SpoolTest, AFileNamedInTheFutureIsDueNowAndExpiresByItsAgeOnDisk) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string future = writeSpool(dataDir(), -7200, 0, 3);
  spool.StartToStore(dataDir(), Values(3, 5));
  EXPECT_EQ(ReadFile(future), Lines(Values(0, 3))) << "a later batch joined the future file";
  EXPECT_EQ(ReadFile(dataFile(name(0))), Lines(Values(3, 5)));

  spool.RefillOnce(dataDir(), Cluster::kNormal);
  ASSERT_EQ(fake_.NormalCount(), 1u);
  EXPECT_THAT(Ids(fake_.NormalCalls()[0].batch), ElementsAre(0, 1, 2));
  EXPECT_FALSE(PathExists(future));

  // Written more than the retention time ago: deleted unsent like any expired file.
  const std::string stale = writeSpool(dataDir(), -7200, 5, 6);
  struct timespec times[2] = {{clock_->Unix() - 3601, 0}, {clock_->Unix() - 3601, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  EXPECT_THAT(spool.getFileNameArr(clock_->Unix(), dataDir()), IsEmpty());
  EXPECT_FALSE(PathExists(stale));
}

// A refill batch the collector refuses for good is split in halves and each
// half sent on its own, down to single values: only a value refused alone
// three times in a row is set aside in rejected/ beside the spool, logged
// once; the rest of its file and every older file are still re-sent, each
// value once.
TEST_F(SpoolTest, ARefusedBatchIsSplitAndOnlyAValueRefusedAloneIsQuarantined) {
  const Status tooLarge = Status::Error(
      "rpc error: code = RESOURCE_EXHAUSTED desc = Received message larger than max (4194400 vs. "
      "4194304)",
      8);
  const Status invalid = Status::Error("rpc error: code = INVALID_ARGUMENT desc = bad value", 3);
  struct Case {
    const char* what;
    std::function<Status(const Batch&)> answer;
    std::vector<int> quarantined;
  } cases[] = {
      {"batches above 300 values are too large",
       [&](const Batch& b) { return b.size() > 300 ? tooLarge : Status(); },
       {}},
      {"value 0 is too large",
       [&](const Batch& b) { return Ids(b).front() == 0 ? tooLarge : Status(); },
       {0}},
      {"value 0 is invalid",
       [&](const Batch& b) {
         for (int id : Ids(b))
           if (id == 0) return invalid;
         return Status();
       },
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh f(dataDir(), spoolSettings(), env_);
    auto& [mark, fake, spool] = f;
    const std::string older = writeSpool(dataDir(), 600, 5000, 5002);
    const std::string n = name(120);
    const std::string path = writeSpool(dataDir(), 120, 0, 1500);
    std::stop_source stop;
    int calls = 0;
    fake.normal = [&](const Batch& b, int) {
      if (++calls > 500) stop.request_stop();  // never gives up otherwise
      return c.answer(b);
    };
    spool.RefillOnce(dataDir(), Cluster::kNormal, stop.get_token());
    EXPECT_LE(calls, 500);
    EXPECT_FALSE(PathExists(path));
    EXPECT_FALSE(PathExists(older));
    const std::string qpath = dataDir() + "/rejected/" + n;
    if (c.quarantined.empty()) {
      EXPECT_FALSE(PathExists(qpath));
    } else {
      EXPECT_EQ(FileIds(qpath), c.quarantined);
    }
    std::map<int, int> sent;
    for (const auto& call : fake.NormalCalls())
      if (c.answer(call.batch).ok())
        for (int id : Ids(call.batch)) ++sent[id];
    std::map<int, int> want;
    for (int i = 0; i < 1500; ++i)
      if (std::find(c.quarantined.begin(), c.quarantined.end(), i) == c.quarantined.end())
        want[i] = 1;
    want[5000] = want[5001] = 1;
    EXPECT_EQ(sent, want);
    EXPECT_EQ(CountSince(mark, "moved to " + qpath), c.quarantined.empty() ? 0u : 1u);
    // Quarantine is left alone by later passes.
    spool.RefillOnce(dataDir(), Cluster::kNormal);
    EXPECT_EQ(PathExists(qpath), !c.quarantined.empty());
    EXPECT_EQ(CountSince(mark, "Invalid file Name: rejected"), 0u);
  }
}

// RESOURCE_EXHAUSTED for any other reason than the size of the message is an
// overloaded server: retried like any passing failure, never quarantined.
TEST_F(SpoolTest, AnOverloadedServerIsRetriedNotQuarantined) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string path = writeSpool(dataDir(), 120, 0, 1500);
  int calls = 0;
  fake_.normal = [&](const Batch&, int) {
    return ++calls <= 7 ? Status::Error("rpc error: code = RESOURCE_EXHAUSTED desc = overloaded", 8)
                        : Status();
  };
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  EXPECT_FALSE(PathExists(path));
  EXPECT_FALSE(PathExists(dataDir() + "/rejected"));
  std::vector<int> sent;  // by the calls that succeeded
  auto all = fake_.NormalCalls();
  for (size_t i = 7; i < all.size(); ++i)
    for (int id : Ids(all[i].batch)) sent.push_back(id);
  std::vector<int> want;
  for (int i = 0; i < 1500; ++i) want.push_back(i);
  EXPECT_EQ(sent, want);
}

// A crash in the middle of a write leaves a torn last line; the next start
// appends to that file within the split time. The torn line must stay apart
// from the first new value.
TEST_F(SpoolTest, ATornLastLineIsEndedBeforeTheNextAppend) {
  const std::string n = name(10);
  const std::string torn = Line(Value(2)).substr(0, 25);
  WriteFile(dataFile(n), Lines(Values(0, 2)) + torn);
  Spool spool(spoolSettings(), fake_, nullptr, env_);  // the restarted process
  spool.StartToStore(dataDir(), Values(3, 5));
  ASSERT_THAT(files(dataDir()), ElementsAre(n));
  clock_->Advance(61s);
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  ASSERT_EQ(fake_.NormalCount(), 1u);
  EXPECT_THAT(Ids(fake_.NormalCalls()[0].batch), ElementsAre(0, 1, 3, 4));
  EXPECT_EQ(UnmarshalFailedNum.load(), 1);
}

// Peak resident memory of this process, in KiB, since the last reset.
int64_t peakKiB() {
  std::string status = ReadFile("/proc/self/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}

// A 100 MB line is skipped and counted without being held whole; the log
// shows its length and an escaped prefix.
TEST_F(SpoolTest, AnOverlongLineIsSkippedWithBoundedMemoryAndAnEscapedPrefix) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string path = dataFile(name(120));
  std::filesystem::create_directories(dataDir());
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(Line(Value(0)).c_str(), f);
    std::string chunk(1 << 20, 'x');
    chunk[0] = '\x01';
    chunk[1] = '\xff';
    for (int i = 0; i < 100; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fputs("\n", f);
    std::fputs(Line(Value(1)).c_str(), f);
    std::fclose(f);
  }
  agent::testing::WriteFile("/proc/self/clear_refs", "5");  // restart the peak
  const int64_t before = peakKiB();
  ASSERT_TRUE(spool.ReadThroughBuff(path, Cluster::kNormal));
  const int64_t grown = peakKiB() - before;
  EXPECT_LT(grown, 32 * 1024) << "KiB";
  ASSERT_EQ(fake_.NormalCount(), 1u);
  EXPECT_THAT(Ids(fake_.NormalCalls()[0].batch), ElementsAre(0, 1));
  EXPECT_EQ(UnmarshalFailedNum.load(), 1);
  const std::string log = LogText();
  EXPECT_LT(log.size(), 1u << 20);
  EXPECT_NE(log.find("(104857600 bytes)"), std::string::npos);
  EXPECT_NE(log.find("\\x01\\xffxxx"), std::string::npos);
  EXPECT_EQ(log.find('\x01'), std::string::npos);
}

// Both refill loops at once: a pass over the gray directory while a normal
// file is being retried must not make the normal loop drop that file half
// sent (and send its first part again later).
TEST_F(SpoolTest, TheTwoRefillLoopsKeepTheirOwnLatestFile) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const std::string normal = writeSpool(dataDir(), 120, 0, 2500);
  writeSpool(grayDir(), 300, 9000, 9001);
  int failures = 0;
  std::map<int, int> delivered;  // value -> times delivered
  fake_.normal = [&](const Batch& b, int) {
    if (Ids(b).front() == 1000 && failures < 3) {
      if (failures++ == 0) spool.RefillOnce(grayDir(), Cluster::kGray);  // the gray loop's pass
      return Fail();
    }
    for (int id : Ids(b)) ++delivered[id];
    return Status();
  };
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  spool.RefillOnce(dataDir(), Cluster::kNormal);
  EXPECT_FALSE(PathExists(normal));
  EXPECT_EQ(delivered.size(), 2500u);
  int twice = 0;
  for (const auto& [id, n] : delivered) twice += n > 1;
  EXPECT_EQ(twice, 0);
  EXPECT_THAT(files(grayDir()), IsEmpty());
}

// Whatever the file says about split and retention, a file gets room to be
// re-sent between becoming readable and expiring: one named a second past the
// split time is re-sent by the refill, not deleted.
TEST_F(SpoolTest, AFileJustPastTheSplitTimeIsResentWhateverTheRetention) {
  struct Case {
    int64_t split, retention;
  } cases[] = {{60, 3600}, {60, 60}, {600, 60}, {300, 301}, {1, 0}, {0, 0}, {60, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.split << "/" << c.retention);
    std::filesystem::remove_all(dataDir());
    const std::string cfgPath = tmp_.Join("cfg.json");
    WriteFile(cfgPath,
              "{\"resend\": {\"enabled\": true, \"splittime\": " + std::to_string(c.split) +
                  ", \"retentiontime\": " + std::to_string(c.retention) + ", \"datadir\": \"" +
                  dataDir() + "\"}}");
    ::testing::internal::CaptureStderr();
    auto cfg = config::ReadConfigFile(cfgPath);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
    // The spool reads what the agent hands it from the record it loaded.
    spoolSettings_ = {(*cfg)->Resender->Splittime, (*cfg)->Resender->Retentiontime};
    testing::RecordingUpstream fake;
    Spool spool(spoolSettings(), fake, nullptr, env_);
    const std::string path = writeSpool(dataDir(), (*cfg)->Resender->Splittime + 1, 0, 3);
    spool.RefillOnce(dataDir(), Cluster::kNormal);
    ASSERT_EQ(fake.NormalCount(), 1u);
    EXPECT_THAT(Ids(fake.NormalCalls()[0].batch), ElementsAre(0, 1, 2));
    EXPECT_FALSE(PathExists(path));
  }
}

// A clock that was behind (no clock at boot) and is then set right makes
// files look older than they are. A file is aged by its last write when that
// is later than its name (and not in the future); a file deleted unsent is
// named in a WARN line, whatever made it old.
TEST_F(SpoolTest, AFileIsAgedByItsLastWriteAndEveryFileDeletedUnsentIsLogged) {
  auto touch = [&](const std::string& path, int64_t secondsAgo) {
    const int64_t t = clock_->Unix() - secondsAgo;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  const size_t mark = LogMark();
  const std::string stepped = writeSpool(dataDir(), 7200, 0, 3);  // written 100 s ago
  touch(stepped, 100);
  const std::string stale = writeSpool(dataDir(), 7300, 3, 4);  // written 3601 s ago
  touch(stale, 3601);
  const std::string old = writeSpool(dataDir(), 3601, 4, 5);  // written when named
  touch(old, 3601);
  const std::string future = writeSpool(dataDir(), -600, 5, 6);  // written 3700 s ago
  touch(future, 3700);

  spool.RefillOnce(dataDir(), Cluster::kNormal);
  ASSERT_EQ(fake_.NormalCount(), 1u);
  EXPECT_THAT(Ids(fake_.NormalCalls()[0].batch), ElementsAre(0, 1, 2));
  EXPECT_THAT(files(dataDir()), IsEmpty());
  for (const auto& p : {stale, old, future}) {
    EXPECT_EQ(CountSince(mark, "[WARN][cache][getFileNameArr] " + p + " "), 1u) << p;
  }
  EXPECT_EQ(CountSince(mark, stepped), 0u);
}

// Makes a path immutable (as chattr +i does) while the object lives; without
// the privilege for that, takes its write permission away instead.
class Locked {
 public:
  explicit Locked(std::string path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      immutable_ = setImmutable(true);
      ok_ = immutable_;
    } else {
      struct stat st;
      ok_ = ::stat(path_.c_str(), &st) == 0 && ::chmod(path_.c_str(), st.st_mode & 0555) == 0;
      mode_ = st.st_mode & 07777;
    }
  }
  ~Locked() {
    if (immutable_) {
      setImmutable(false);
    } else if (ok_) {
      ::chmod(path_.c_str(), mode_);
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::string path_;
  bool immutable_ = false;
  bool ok_ = false;
  mode_t mode_ = 0;
};

// A spool that cannot be changed: a directory whose files cannot be deleted,
// or (with the files locked as well) what a read-only file system looks like.
// Each file is still re-sent, once: what was delivered is remembered and never
// sent again, and the failed delete is reported once.
TEST_F(SpoolTest, AFileThatCannotBeDeletedIsSentOnceAndReportedOnce) {
  struct Case {
    const char* what;
    bool lockFiles;
  } cases[] = {{"undeletable files", false}, {"read-only files", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh f(dataDir(), spoolSettings(), env_);
    auto& [mark, fake, spool] = f;
    const std::string older = writeSpool(dataDir(), 600, 0, 2);
    const std::string newer = writeSpool(dataDir(), 120, 2, 3);
    {
      std::optional<Locked> lockOlder, lockNewer;
      if (c.lockFiles) {
        lockOlder.emplace(older);
        lockNewer.emplace(newer);
        ASSERT_TRUE(lockOlder->ok() && lockNewer->ok());
      }
      Locked dir(dataDir());
      ASSERT_TRUE(dir.ok());
      for (int pass = 0; pass < 3; ++pass) {
        spool.RefillOnce(dataDir(), Cluster::kNormal);
        clock_->Advance(1s);
      }
      auto calls = fake.NormalCalls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_THAT(Ids(calls[0].batch), ElementsAre(2));
      EXPECT_THAT(Ids(calls[1].batch), ElementsAre(0, 1));
      EXPECT_TRUE(PathExists(older));
      EXPECT_TRUE(PathExists(newer));
      for (const auto& p : {older, newer}) {
        EXPECT_EQ(CountSince(mark, "remove " + p + ":"), 1u) << p;
      }
    }
  }
}

// An entry whose name is a number but not written the way the spool names
// files, or a numeric directory, is reported once and skipped: it blocks
// neither the older files nor the writer.
TEST_F(SpoolTest, AnOddlyNamedEntryIsReportedOnceAndBlocksNothing) {
  struct Case {
    const char* what;
    std::string entry;
    bool directory;
  } cases[] = {{"leading zero", "0" + name(120), false},
               {"plus sign", "+" + name(120), false},
               {"numeric directory", name(120), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh f(dataDir(), spoolSettings(), env_);
    auto& [mark, fake, spool] = f;
    const std::string older = writeSpool(dataDir(), 600, 0, 2);
    const std::string odd = dataDir() + "/" + c.entry;
    if (c.directory) {
      std::filesystem::create_directories(odd);
    } else {
      WriteFile(odd, Lines(Values(5, 6)));
    }
    spool.RefillOnce(dataDir(), Cluster::kNormal);
    clock_->Advance(1s);
    spool.RefillOnce(dataDir(), Cluster::kNormal);
    ASSERT_EQ(fake.NormalCount(), 1u);
    EXPECT_THAT(Ids(fake.NormalCalls()[0].batch), ElementsAre(0, 1));
    EXPECT_FALSE(PathExists(older));
    EXPECT_TRUE(PathExists(odd));
    EXPECT_EQ(CountSince(mark, "Invalid file Name: " + c.entry + ","), 1u);
  }
  // A numeric directory named within the split time is no file to append to.
  std::filesystem::remove_all(dataDir());
  std::filesystem::create_directories(dataDir() + "/" + name(5));
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  spool.StartToStore(dataDir(), Values(7, 9));
  EXPECT_THAT(FileIds(dataFile(name(0))), ElementsAre(7, 8));
}

}  // namespace
}  // namespace agent::pipeline::test
