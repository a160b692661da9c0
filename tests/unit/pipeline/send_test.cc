/*
 * Tests of the batch sender's circuit breaker, retries and spooling on failure. Each send appends
 * one value and flushes it, so every call of send is one batch, which the RecordingUpstream
 * answers as the test sets. The breaker state is read from the global counters (SleepTime,
 * StartSleepTime, TransferRetryNum and the gray ones); SetUp and ResetCountersForTest zero them,
 * so sends in one test build on each other. With the frozen clock retry sleeps cost nothing, and a
 * pause ends only when Advance moves time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pipeline/receive_data.h"
#include "pipeline/spool.h"
#include "unit/pipeline/fixture.h"

namespace agent::pipeline::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The batch sender driven directly, one batch at a time, on a clock whose
// retry pauses take no time.
class SendTest : public PipelineTest {
 protected:
  void send(int id) {
    rd_.appendData(Value(id));
    rd_.sendData();
  }
  // Every value in the spool files of dir.
  std::vector<int> spooled(const std::string& dir) {
    std::vector<int> out;
    for (const auto& f : files(dir)) {
      for (int id : FileIds(dir + "/" + f)) out.push_back(id);
    }
    return out;
  }

  // Declared before rd_, so it is constructed before rd_ is given it.
  Spool spool_{spoolSettings(), fake_, nullptr, env_};
  ReceiveData rd_{settings(), 1000, fake_, spool_, nullptr, nullptr, env_};
};

TEST_F(SendTest, TheBreakerPausesFor30_60_120_300_300SecondsThenCloses) {
  fake_.normal = [](const Batch&, int) { return Fail(); };
  int id = 0;
  // Three attempts per batch: nine batches make 27 calls and the tenth brings them to 30, with two
  // retries each, 20 in all.
  for (int i = 0; i < 9; ++i) send(id++);
  EXPECT_EQ(SleepTime.load(), 0) << "evaluated before ten batches";
  send(id++);
  EXPECT_EQ(SleepTime.load(), 30);
  EXPECT_EQ(StartSleepTime.load(), clock_->Unix());
  EXPECT_EQ(fake_.NormalCount(), 30u);
  EXPECT_EQ(TransferRetryNum.load(), 20);
  EXPECT_THAT(files(dataDir()), IsEmpty()) << "resending is disabled";
  EXPECT_NE(LogText().find("[cache][sendData] ReceiveData， sender to transfer failed, retry  2"),
            std::string::npos);

  // Each pause: a batch in its last second goes to the spool without an
  // attempt; once it has passed, a window of failures sets the next pause.
  std::vector<int> pausedIds;
  for (int64_t next : {60, 120, 300, 300}) {
    SCOPED_TRACE(next);
    const int64_t pause = SleepTime.load();
    // One second short of the pause's end, so the breaker is still open.
    clock_->Advance(std::chrono::seconds(pause - 1));
    size_t calls = fake_.NormalCount();
    // Paused batches are the only ones expected in the spool, even though resending is disabled.
    pausedIds.push_back(id);
    send(id++);
    EXPECT_EQ(fake_.NormalCount(), calls);
    // Now one second past the pause's end.
    clock_->Advance(2s);
    // Nine failing batches after the paused one set the next pause.
    for (int i = 0; i < 9; ++i) send(id++);
    EXPECT_EQ(SleepTime.load(), next);
    EXPECT_EQ(StartSleepTime.load(), clock_->Unix());
  }
  EXPECT_THAT(spooled(dataDir()), UnorderedElementsAreArray(pausedIds));

  // After the last pause, batches that get through on their second attempt
  // close the breaker.
  clock_->Advance(301s);
  // Attempt 0 fails and attempt 1 succeeds, so each batch costs one retry and counts one failure
  // and one success.
  fake_.normal = [](const Batch&, int attempt) { return attempt == 0 ? Fail() : Status(); };
  int64_t retries = TransferRetryNum.load();
  send(id++);
  EXPECT_EQ(TransferRetryNum.load(), retries + 1);
  EXPECT_EQ(SuccessCount.load(), 1);
  EXPECT_EQ(FailedCount.load(), 1);
  for (int i = 0; i < 8; ++i) send(id++);
  EXPECT_EQ(SleepTime.load(), 300);
  // The tenth succeeding batch closes the breaker and clears its counters.
  send(id++);
  EXPECT_EQ(SleepTime.load(), 0);
  EXPECT_EQ(StartSleepTime.load(), 0);
  EXPECT_EQ(ReqCount.load(), 0);
}

TEST_F(SendTest, TheGrayBreakerOpensAloneAndGrayCopiesGoToTheGraySpool) {
  settings_.gray = "/quorvane3/transfer/gray";
  // Only the gray upstream fails, so the normal breaker stays closed: ten batches each try gray
  // three times, 30 calls.
  fake_.gray = [](const Batch&) { return Fail(); };
  for (int i = 0; i < 10; ++i) send(i);
  EXPECT_EQ(SleepTimeGray.load(), 30);
  EXPECT_EQ(StartSleepTimeGray.load(), clock_->Unix());
  EXPECT_EQ(SleepTime.load(), 0);
  EXPECT_EQ(fake_.GrayCalls().size(), 30u);
  EXPECT_EQ(TransferGrayRetryNum.load(), 20);
  EXPECT_EQ(TransferRetryNum.load(), 0);

  // 10 s into the 30 s gray pause.
  clock_->Advance(10s);
  ::testing::internal::CaptureStdout();
  send(10);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The status line shows the pause's start, 10 s before now, and its length.
  EXPECT_EQ(out, "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(clock_->Unix() - 10) + ", sleep time: 30\n");
  // The normal upstream still gets the batch while the gray copy goes to the gray spool without a
  // call.
  EXPECT_EQ(fake_.NormalCalls().back().batch.size(), 1u);
  EXPECT_EQ(fake_.NormalCount(), 11u);
  EXPECT_EQ(fake_.GrayCalls().size(), 30u);
  EXPECT_THAT(spooled(grayDir()), ElementsAre(10));
  EXPECT_FALSE(PathExists(dataDir()));
}

TEST_F(SendTest, ABatchThatFailsThreeTimesIsSpooledOnlyWhenResendingIsEnabled) {
  struct Case {
    bool enabled;
    std::string gray;
    std::vector<int> normalSpool, graySpool;
    size_t grayCalls;
  } cases[] = {
      {false, "", {}, {}, 0},
      {true, "", {7}, {}, 0},
      {false, "g", {}, {}, 3},
      {true, "g", {7}, {7}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enabled << " gray=" << c.gray);
    // Each case starts with empty spools, so files from an earlier case are not counted.
    std::filesystem::remove_all(dataDir());
    std::filesystem::remove_all(grayDir());
    settings_.resend = c.enabled;
    settings_.gray = c.gray;
    // A fresh upstream, spool and sender per case keep its call counts apart from other cases.
    testing::RecordingUpstream fake;
    fake.normal = [](const Batch&, int) { return Fail(); };
    fake.gray = [](const Batch&) { return Fail(); };
    Spool spool(spoolSettings(), fake, nullptr, env_);
    ReceiveData rd(settings(), 1000, fake, spool, nullptr, nullptr, env_);
    rd.appendData(Value(7));
    rd.sendData();
    auto normal = fake.NormalCalls();
    ASSERT_EQ(normal.size(), 3u);
    EXPECT_EQ(normal[0].attempt, 0);
    EXPECT_EQ(normal[2].attempt, 2);
    EXPECT_EQ(fake.GrayCalls().size(), c.grayCalls);
    EXPECT_EQ(spooled(dataDir()), c.normalSpool);
    EXPECT_EQ(spooled(grayDir()), c.graySpool);
    EXPECT_EQ(rd.ItemsLen(), 0u);
  }
}

// The breaker's pause is measured on the monotonic clock: setting the wall
// clock back an hour (or forward) neither stretches nor cuts it.
TEST_F(SendTest, TheBreakerPauseIgnoresStepsOfTheWallClock) {
  for (auto step : {-3600s, 3600s}) {
    SCOPED_TRACE(step.count());
    // The counters are global, so each wall-clock step starts with a closed breaker.
    ResetCountersForTest();
    testing::RecordingUpstream fake;
    fake.normal = [](const Batch&, int) { return Fail(); };
    Spool spool(spoolSettings(), fake, nullptr, env_);
    ReceiveData rd(settings(), 1000, fake, spool, nullptr, nullptr, env_);
    auto sendOne = [&](int id) {
      rd.appendData(Value(id));
      rd.sendData();
    };
    for (int i = 0; i < 10; ++i) sendOne(i);
    ASSERT_EQ(SleepTime.load(), 30);
    clock_->StepWall(step);
    // 10 s into the 30 s pause, measured on the monotonic clock.
    clock_->Advance(10s);
    size_t calls = fake.NormalCount();
    sendOne(10);
    EXPECT_EQ(fake.NormalCount(), calls) << "the pause still runs";
    // 31 s in all, past the pause, so the next batch makes three failing attempts.
    clock_->Advance(21s);
    sendOne(11);
    EXPECT_EQ(fake.NormalCount(), calls + 3) << "the pause is over";
  }
}

}  // namespace
}  // namespace agent::pipeline::test
