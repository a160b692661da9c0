#include "pipeline/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "pipeline/file_state.h"
#include "unit/pipeline/fixture.h"

namespace agent::pipeline::test {
namespace {

using namespace std::chrono_literals;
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
};

// ---------------------------------------------------------------- writing

TEST_F(SpoolTest, BatchesWithinTheSplitTimeShareAFileAndALaterOneStartsANewFile) {
  Spool spool(fake_.senders());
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

    Spool spool(fake_.senders());  // a fresh process: nothing remembered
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
  Spool spool(fake_.senders());
  const std::string n = name(0);
  spool.StartToStore(dataDir(), Values(0, 1));
  clock_->Advance(10s);
  ASSERT_FALSE(PathExists(grayDir()));
  spool.StartToStore(grayDir(), Values(1, 2));
  EXPECT_THAT(files(grayDir()), ElementsAre(n));
  EXPECT_EQ(ReadFile(grayDir() + "/" + n), Lines(Values(1, 2)));
}

TEST_F(SpoolTest, AValueThatCannotBeWrittenIsSkippedWithAnErrorLine) {
  Spool spool(fake_.senders());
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
  Spool spool(fake_.senders());
  Batch b = Values(0, 300);
  b[150].set_tags(std::string(10000, 't'));
  spool.StartToStore(dataDir(), b);
  EXPECT_EQ(ReadFile(dataFile(name(0))), Lines(b));
}

TEST_F(SpoolTest, WritingMarksExpireAnHourAfterTheyWereSet) {
  FileStateMap marks;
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
  Spool spool(fake_.senders());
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
  Spool spool(fake_.senders());
  const std::string path = writeSpool(dataDir(), 120, 0, 2500);
  spool.RefillOnce(dataDir());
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
  EXPECT_EQ(spool.LatestFileName(), clock_->Unix() - 120);
}

TEST_F(SpoolTest, ExpiredAndYoungFilesAreNotSent) {
  Spool spool(fake_.senders());
  writeSpool(dataDir(), 3601, 0, 1);
  const std::string young = writeSpool(dataDir(), 10, 1, 2);
  spool.RefillOnce(dataDir());
  EXPECT_EQ(fake_.NormalCount(), 0u);
  EXPECT_THAT(files(dataDir()), ElementsAre(name(10)));
  EXPECT_TRUE(PathExists(young));
}

TEST_F(SpoolTest, UndecodableLinesAreCountedAndSkipped) {
  Spool spool(fake_.senders());
  const std::string path = dataDir() + "/" + name(120);
  WriteFile(path, Line(Value(0)) + "not json\n" + "{\"Value\":\"1\"}\n" + "\n" + Line(Value(4)) +
                      Line(Value(5)).substr(0, Line(Value(5)).size() - 1));  // no final line feed
  ASSERT_TRUE(spool.ReadThroughBuff(path));
  EXPECT_EQ(UnmarshalFailedNum.load(), 3);
  auto calls = fake_.NormalCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(Ids(calls[0].batch), ElementsAre(0, 4, 5));
  EXPECT_FALSE(PathExists(path));
  EXPECT_NE(LogText().find("[receiver][ReadThroughBuff] unmarshal failed, content: not json, err="),
            std::string::npos);
}

TEST_F(SpoolTest, ALineLongerThanTheReadBufferIsRestoredWhole) {
  Spool spool(fake_.senders());
  wire::MetricValue big = Value(7);
  big.set_tags(std::string(20000, 'x'));
  const std::string path = dataDir() + "/" + name(120);
  std::string first = Line(big);
  first.back() = '\r';  // a line ended by "\r\n"
  WriteFile(path, first + "\n" + Line(Value(8)));
  ASSERT_TRUE(spool.ReadThroughBuff(path));
  auto calls = fake_.NormalCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].batch.size(), 2u);
  EXPECT_EQ(calls[0].batch[0].tags().size(), 20000u);
}

TEST_F(SpoolTest, APathContainingGrayIsResentToTheGrayServers) {
  struct Case {
    std::string dir;
    bool gray;
  } cases[] = {{grayDir(), true}, {tmp_.Join("spool-gray-2"), true}, {dataDir(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    FakeSenders fake;
    Spool spool(fake.senders());
    const std::string path = writeSpool(c.dir, 120, 0, 3);
    ASSERT_TRUE(spool.ReadThroughBuff(path));
    EXPECT_EQ(fake.GrayCalls().size(), c.gray ? 1u : 0u);
    EXPECT_EQ(fake.NormalCalls().size(), c.gray ? 0u : 1u);
    EXPECT_FALSE(PathExists(path));
  }
}

TEST_F(SpoolTest, AFailingFileIsRetriedUntilItIsSent) {
  Spool spool(fake_.senders());
  int calls = 0;
  fake_.normal = [&](const Batch&, int) { return ++calls <= 7 ? Fail() : Status(); };
  const std::string path = writeSpool(dataDir(), 120, 0, 3);
  spool.RefillOnce(dataDir());
  EXPECT_EQ(calls, 8);  // three failed, then persistent rounds of up to three
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(TransferRetryNum.load(), 5);
  EXPECT_EQ(TransferGrayRetryNum.load(), 0);
}

TEST_F(SpoolTest, ANewerReadableFileEndsTheRetriesOfAnOlderOneAndIsSentFirst) {
  Spool spool(fake_.senders());
  const std::string older = writeSpool(dataDir(), 600, 0, 2);
  std::string newer;
  fake_.normal = [&](const Batch&, int) {
    if (newer.empty()) newer = writeSpool(dataDir(), 300, 2, 4);
    return Fail();
  };
  spool.RefillOnce(dataDir());
  EXPECT_TRUE(PathExists(older));
  EXPECT_TRUE(PathExists(newer));

  fake_.normal = [](const Batch&, int) { return Status(); };
  size_t before = fake_.NormalCount();
  spool.RefillOnce(dataDir());
  auto calls = fake_.NormalCalls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_THAT(Ids(calls[before].batch), ElementsAre(2, 3));
  EXPECT_THAT(Ids(calls[before + 1].batch), ElementsAre(0, 1));
  EXPECT_THAT(files(dataDir()), IsEmpty());
}

TEST_F(SpoolTest, AFileWrittenToWhileItIsResentIsKeptAndSentAgainWhole) {
  Spool spool(fake_.senders());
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
    EXPECT_TRUE(spool.ReadThroughBuff(path));
    EXPECT_TRUE(PathExists(path));
    c.after();
    size_t before = fake_.NormalCount();
    EXPECT_TRUE(spool.ReadThroughBuff(path));
    EXPECT_THAT(Ids(fake_.NormalCalls()[before].batch), ElementsAre(0, 1, 2));
    EXPECT_FALSE(PathExists(path));
  }
}

TEST_F(SpoolTest, AFileThatCannotBeOpenedEndsThePass) {
  Spool spool(fake_.senders());
  EXPECT_FALSE(spool.ReadThroughBuff(dataDir() + "/" + name(120)));
  EXPECT_NE(LogText().find("[cache][ReadThroughBuff]  br err: open "), std::string::npos);
}

}  // namespace
}  // namespace agent::pipeline::test
