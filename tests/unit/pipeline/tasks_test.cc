#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pipeline/bounded_queue.h"
#include "pipeline/pipeline.h"
#include "unit/pipeline/fixture.h"

namespace agent::pipeline::test {
namespace {

using namespace std::chrono_literals;
using agent::testing::WaitFor;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// ---------------------------------------------------------------- the queue

struct Taken {
  int value = -1;
  size_t remaining = 0;
};
Taken take(BoundedQueue<int>& q) {
  Taken t;
  EXPECT_TRUE(q.Take([&](int v, size_t rem) { t = {v, rem}; }));
  return t;
}

TEST(BoundedQueueTest, AWaitingProducerMovesInWithTheTakeSoTheQueueStaysFull) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Put(1));
  ASSERT_TRUE(q.Put(2));
  std::jthread producer([&] { EXPECT_TRUE(q.Put(3)); });
  ASSERT_TRUE(WaitFor([&] { return q.Waiters() == 1; }, 5s));
  Taken t = take(q);
  EXPECT_EQ(t.value, 1);
  EXPECT_EQ(t.remaining, 2u);
  producer.join();
  EXPECT_EQ(take(q).remaining, 1u);
  t = take(q);
  EXPECT_EQ(t.value, 3);
  EXPECT_EQ(t.remaining, 0u);
}

// A row handed over at once keeps Put's rules for every value: order, and
// waiting with the values that do not fit until takes make room.
TEST(BoundedQueueTest, ARowHandedOverTogetherKeepsOrderAndWaitsForRoom) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Put(0));
  std::jthread producer([&] { EXPECT_TRUE(q.PutAll({1, 2, 3, 4})); });
  ASSERT_TRUE(WaitFor([&] { return q.Waiters() == 1; }, 5s));
  EXPECT_EQ(q.Size(), 2u);
  std::vector<int> got;
  for (int i = 0; i < 5; i++) got.push_back(take(q).value);
  producer.join();
  EXPECT_THAT(got, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_FALSE(q.CloseAndDrain().size());
  EXPECT_FALSE(q.PutAll({5}));
}

TEST(BoundedQueueTest, WithoutRoomAValuePassesStraightFromProducerToTaker) {
  BoundedQueue<int> q(0);
  std::jthread producer([&] { EXPECT_TRUE(q.Put(7)); });
  Taken t = take(q);
  EXPECT_EQ(t.value, 7);
  EXPECT_EQ(t.remaining, 0u);
}

TEST(BoundedQueueTest, CloseAndDrainReturnsQueuedAndWaitingValuesAndRefusesMore) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Put(1));
  bool put2 = false;
  std::jthread producer([&] { put2 = q.Put(2); });
  ASSERT_TRUE(WaitFor([&] { return q.Waiters() == 1; }, 5s));
  EXPECT_THAT(q.CloseAndDrain(), ElementsAre(1, 2));
  producer.join();
  EXPECT_TRUE(put2);
  EXPECT_FALSE(q.Put(3));
  EXPECT_FALSE(q.Take([](int, size_t) {}));
}

TEST(BoundedQueueTest, AStoppedProducerGivesUpItsValue) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Put(1));
  std::stop_source stop;
  bool put = true;
  std::jthread producer([&] { put = q.Put(2, stop.get_token()); });
  ASSERT_TRUE(WaitFor([&] { return q.Waiters() == 1; }, 5s));
  stop.request_stop();
  producer.join();
  EXPECT_FALSE(put);
  EXPECT_EQ(q.Waiters(), 0u);
  EXPECT_THAT(q.CloseAndDrain(), ElementsAre(1));
}

// ---------------------------------------------------------------- consumer and timer

class TasksTest : public PipelineTest {
 protected:
  explicit TasksTest(TestClock::Mode mode = TestClock::Mode::kFrozen) : PipelineTest(mode) {}
  std::vector<int> sentIds() {
    std::vector<int> out;
    for (const auto& c : fake_.NormalCalls())
      for (int id : Ids(c.batch)) out.push_back(id);
    return out;
  }
  std::vector<int> spooled(const std::string& dir) {
    std::vector<int> out;
    for (const auto& f : files(dir))
      for (int id : FileIds(dir + "/" + f)) out.push_back(id);
    return out;
  }
};

TEST_F(TasksTest, TheConsumerSendsABatchWheneverItReachesThePackageSize) {
  struct Case {
    int64_t size;
    int values;
    std::vector<size_t> batches;
    size_t left;
  } cases[] = {{100, 250, {100, 100}, 50}, {0, 3, {1, 1, 1}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    settings_.packageSize = c.size;
    testing::RecordingUpstream fake;
    Spool spool(spoolSettings(), fake, nullptr, env_);
    ReceiveData rd(settings(), 1000, fake, spool, nullptr, nullptr, env_);
    for (int i = 0; i < c.values; ++i) ASSERT_TRUE(rd.Put(Value(i)));
    rd.StoreMetricValue(1000);
    ASSERT_TRUE(WaitFor(
        [&] {
          return rd.QueueLen() == 0 && rd.ItemsLen() == c.left &&
                 fake.NormalCount() == c.batches.size();
        },
        10s));
    std::vector<size_t> sizes;
    for (const auto& call : fake.NormalCalls()) sizes.push_back(call.batch.size());
    EXPECT_EQ(sizes, c.batches);
  }
}

TEST_F(TasksTest, ValuesTakenWhileTheQueueIsFullAreDiscarded) {
  settings_.packageSize = 1;
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  ReceiveData rd(settings(), 2, fake_, spool, nullptr, nullptr, env_);
  ASSERT_TRUE(rd.Put(Value(1)));
  ASSERT_TRUE(rd.Put(Value(2)));
  std::jthread producer([&] { EXPECT_TRUE(rd.Put(Value(3))); });
  ASSERT_TRUE(WaitFor([&] { return rd.QueueWaiters() == 1; }, 5s));
  rd.StoreMetricValue(2);
  // 1 is taken while 3 waits: the queue is still full, so 1 is dropped.
  ASSERT_TRUE(WaitFor([&] { return fake_.NormalCount() == 2; }, 10s));
  EXPECT_THAT(sentIds(), ElementsAre(2, 3));
  EXPECT_NE(LogText().find("[cache][StoreMetricValue] receiveQueue len exceed!"),
            std::string::npos);
}

class TimerTest : public TasksTest {
 protected:
  TimerTest() : TasksTest(TestClock::Mode::kBlocking) {}
};

TEST_F(TimerTest, TheFlushTimerSendsOnlyWhenTheBufferHoldsValues) {
  // A pool of the test's own, whose timer sleeps on this test's clock.
  timer::TimerPool timers("test", 1, 0, nullptr, env_);
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  ReceiveData rd(settings(), 1000, fake_, spool, &timers, nullptr, env_);
  rd.PackageDataTimer(5);
  ASSERT_TRUE(WaitFor([&] { return clock_->Sleeps() == 1; }, 5s));
  for (int tick = 1; tick <= 3; ++tick) {
    clock_->Advance(5s);
    ASSERT_TRUE(WaitFor([&] { return clock_->Sleeps() == tick + 1; }, 5s));
  }
  EXPECT_EQ(fake_.NormalCount(), 0u);

  for (int i = 0; i < 3; ++i) rd.appendData(Value(i));
  clock_->Advance(4s);
  EXPECT_EQ(fake_.NormalCount(), 0u);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return fake_.NormalCount() == 1; }, 5s));
  EXPECT_THAT(sentIds(), ElementsAre(0, 1, 2));
  EXPECT_EQ(rd.ItemsLen(), 0u);
}

TEST_F(TimerTest, TheRefillLoopResendsReadableFilesUntilStopped) {
  const std::string path = dataDir() + "/" + std::to_string(clock_->Unix() - 120);
  agent::testing::WriteFile(path, Lines(Values(0, 5)));
  {
    // A pool of the test's own, whose timer sleeps on this test's clock.
    timer::TimerPool timers("test", 1, 0, nullptr, env_);
    Spool spool(spoolSettings(), fake_, &timers, env_);
    spool.FillPointTimmer(dataDir(), Cluster::kNormal);
    // The job waits a second between passes and after each file sent.
    for (int i = 0; i < 2000 && agent::testing::ListDir(dataDir()).size() == 1; ++i) {
      clock_->Advance(1s);
      std::this_thread::sleep_for(2ms);
    }
  }  // the spool stops its job and waits for a pass in progress
  EXPECT_THAT(sentIds(), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_TRUE(agent::testing::ListDir(dataDir()).empty());
}

// ---------------------------------------------------------------- orderly stop

TEST_F(TasksTest, AtStopEveryValueNotYetDealtWithGoesToBothSpools) {
  settings_.gray = "g";
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  fake_.normal = [&](const Batch&, int attempt) {
    if (attempt == 0) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return Fail();
  };
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  ReceiveData rd(settings(), 10, fake_, spool, nullptr, nullptr, env_);
  rd.appendData(Value(0));
  rd.appendData(Value(1));
  std::jthread timer([&] { rd.sendData(); });  // as the flush timer would
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));  // [0 1] is being sent
  }
  rd.StoreMetricValue(10);
  ASSERT_TRUE(rd.Put(Value(2)));
  // The consumer takes 2 and waits for the batch lock with it.
  ASSERT_TRUE(WaitFor([&] { return rd.QueueLen() == 0; }, 5s));
  ASSERT_TRUE(rd.Put(Value(3)));
  ASSERT_TRUE(rd.Put(Value(4)));

  EXPECT_TRUE(SpoolPending(rd, spool, 2000ms, false));
  EXPECT_FALSE(rd.Put(Value(5)));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  timer.join();

  EXPECT_THAT(spooled(dataDir()), UnorderedElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(spooled(grayDir()), UnorderedElementsAre(0, 1, 2, 3, 4));
  for (const auto& c : fake_.NormalCalls()) EXPECT_THAT(Ids(c.batch), ElementsAre(0, 1));
}

// The stop path and a send that spools its batch hand it over exactly: the
// batch is written once, by whichever comes first, whether the stop comes
// during the last attempt or while the send's own spool write is still going.
TEST_F(TasksTest, ABatchSpooledAsTheStopArrivesIsStoredOnce) {
  settings_.resend = true;
  constexpr int kBatch = 2000;  // more than a pipe holds (about 240 KB)
  struct Case {
    const char* what;
    bool holdWrite;
  } cases[] = {{"stop during the last attempt", false}, {"stop during the spool write", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dataDir());
    std::filesystem::create_directories(dataDir());
    testing::RecordingUpstream fake;
    Spool spool(spoolSettings(), fake, nullptr, env_);
    ReceiveData rd(settings(), 10, fake, spool, nullptr, nullptr, env_);
    // The spool file is a pipe when the write is to be held: the send's write
    // stops when the pipe is full and goes on as the test reads.
    int readEnd = -1;
    const std::string file = dataDir() + "/" + std::to_string(clock_->Unix());
    if (c.holdWrite) {
      spool.StartToStore(dataDir(), Batch{});  // names the current file
      ASSERT_EQ(::unlink(file.c_str()), 0);
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      readEnd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(readEnd, 0);
    }
    std::string piped;
    auto drain = [&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(readEnd, buf, sizeof buf)) > 0) piped.append(buf, static_cast<size_t>(n));
    };
    bool stopped = false;
    fake.normal = [&](const Batch&, int attempt) {
      if (!c.holdWrite && attempt == 2) stopped = SpoolPending(rd, spool, 10000ms, false);
      return Fail();
    };
    for (int i = 0; i < kBatch; ++i) rd.appendData(Value(i));
    ASSERT_TRUE(rd.Put(Value(kBatch)));  // waiting in the queue: the stop takes it
    std::jthread sender([&] { rd.sendData(); });
    if (c.holdWrite) {
      // Lines in the pipe: the write has begun, and it cannot end before the
      // test reads, the batch being larger than the pipe holds.
      ASSERT_TRUE(WaitFor(
          [&] {
            int queued = 0;
            return ::ioctl(readEnd, FIONREAD, &queued) == 0 && queued > 0;
          },
          20s));
      std::jthread stopper([&] { stopped = SpoolPending(rd, spool, 20000ms, false); });
      ASSERT_TRUE(WaitFor([&] { return rd.QueueLen() == 0; }, 20s));  // the stop took the queue
      std::atomic<bool> done{false};
      std::jthread reader([&] {
        while (!done.load()) {
          struct pollfd p = {readEnd, POLLIN, 0};
          ::poll(&p, 1, 50);
          drain();
        }
      });
      sender.join();
      stopper.join();
      done.store(true);
      reader.join();
      drain();
      ::close(readEnd);
    } else {
      sender.join();
    }
    if (sender.joinable()) sender.join();
    EXPECT_TRUE(stopped);
    std::map<int, int> stored;
    auto count = [&](const std::string& text) {
      size_t pos = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        wire::MetricValue v;
        if (wire::ReadJson(text.substr(pos, nl - pos), v).ok())
          ++stored[static_cast<int>(v.value())];
        pos = nl + 1;
      }
    };
    count(piped);
    for (const auto& f : files(dataDir())) {
      struct stat st;
      if (::stat((dataDir() + "/" + f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        count(agent::testing::ReadFile(dataDir() + "/" + f));
      }
    }
    ASSERT_EQ(stored.size(), static_cast<size_t>(kBatch + 1));
    int twice = 0;
    for (const auto& [id, n] : stored) twice += n > 1;
    EXPECT_EQ(twice, 0);
  }
}

TEST_F(TasksTest, AtStopWithoutGrayOnlyTheNormalSpoolIsWritten) {
  Spool spool(spoolSettings(), fake_, nullptr, env_);
  ReceiveData rd(settings(), 10, fake_, spool, nullptr, nullptr, env_);
  rd.appendData(Value(0));
  ASSERT_TRUE(rd.Put(Value(1)));
  EXPECT_TRUE(SpoolPending(rd, spool, 2000ms, false));
  EXPECT_THAT(spooled(dataDir()), UnorderedElementsAre(0, 1));
  EXPECT_FALSE(PathExists(grayDir()));
  rd.sendData();  // nothing is sent once stopped
  EXPECT_EQ(fake_.NormalCount(), 0u);
}

TEST_F(TasksTest, AfterTheStopNoLaterWriteReachesTheSpool) {
  // The sealed spool keeps its writer lock for good: it is never destroyed,
  // nor is the Env it keeps.
  static auto* const idle = new testing::RecordingUpstream;
  static const Env* const env = new Env(clock_);
  static Spool* const sealed = new Spool([s = spoolSettings_] { return s; }, *idle, nullptr, *env);
  ReceiveData rd(settings(), 10, *idle, *sealed, nullptr, nullptr, env_);
  rd.appendData(Value(0));
  ASSERT_TRUE(SpoolPending(rd, *sealed, 2000ms, true));
  ReceiveData late(settings(), 10, *idle, *sealed, nullptr, nullptr, env_);
  late.appendData(Value(1));
  EXPECT_FALSE(SpoolPending(late, *sealed, 50ms, false));
  EXPECT_THAT(spooled(dataDir()), ElementsAre(0));
}

// A stop signal may arrive while start-up is still creating the pipeline: the
// stop path then reads the process-wide instances while start-up publishes
// them. Run under the race detector; the instances are never destroyed.
TEST(PipelineLifecycleTest, AStopDuringStartUpIsNotARace) {
  // The pipeline's tasks are never stopped: they and their pool wait on a
  // clock that never moves, in an Env that is never destroyed, so they touch
  // nothing while the test process exits.
  static const Env* const env = new Env(std::make_shared<TestClock>(TestClock::Mode::kBlocking));
  static auto* const pool = new timer::TimerPool("test", 1, 0, nullptr, *env);
  agent::testing::TempDir tmp;
  // The readers outlive the test: they hold copies.
  ReceiveSettings receive;
  receive.packageSize = 100;
  receive.datadir = tmp.Join("data");
  receive.datadirgray = tmp.Join("datagray");
  PipelineSettings settings;
  settings.queueLen = 10;
  settings.frequency = 3600;
  settings.receive = [receive] { return receive; };
  settings.spool = [] { return SpoolSettings{60, 3600}; };
  settings.timers = pool;
  settings.env = env;
  // Never destroyed, as the agent's; held here too, since a stop that comes
  // first leaves the pipeline unbuilt and nothing else pointing at it.
  static auto* const upstream = new testing::RecordingUpstream;
  std::atomic<bool> go{false};
  std::jthread starter([&] {
    while (!go.load()) std::this_thread::yield();
    InitReceiveData(*upstream, settings);
    PutMetricValue(Value(1));
  });
  std::jthread stopper([&] {
    while (!go.load()) std::this_thread::yield();
    EXPECT_TRUE(SpoolPendingOnStop(std::chrono::milliseconds(2000)));
  });
  go.store(true);
}

}  // namespace
}  // namespace agent::pipeline::test
