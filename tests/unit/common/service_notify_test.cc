/*
 * Tests the service-manager notifications against a fixture socket that queues each message sent;
 * Next returns "" once none is left. NotifyReady, NotifyStopping and FeedWatchdog send READY=1,
 * STOPPING=1 and WATCHDOG=1. FeedWatchdog withholds its ping and logs to stderr while a watched
 * Liveness loop has gone past its allowance, timed by a FakeClock the tests advance.
 */
#include "common/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "support/notify_socket.h"

namespace agent::service {
namespace {

using namespace std::chrono_literals;

class NotifySocket : public ::testing::Test {
 protected:
  std::string Next() { return socket_.Next(); }

  testing::NotifySocket socket_;
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(std::chrono::system_clock::time_point{});
  const Env env_{clock_};
};

TEST_F(NotifySocket, ReadyStoppingAndWatchdogPings) {
  Liveness live(env_);
  EXPECT_TRUE(NotifyReady());
  EXPECT_EQ(Next(), "READY=1");
  EXPECT_TRUE(FeedWatchdog(live));
  EXPECT_EQ(Next(), "WATCHDOG=1");
  EXPECT_TRUE(NotifyStopping());
  EXPECT_EQ(Next(), "STOPPING=1");
  EXPECT_EQ(Next(), "");
}

TEST_F(NotifySocket, NoPingWhileAWatchedLoopIsSilent) {
  Liveness live(env_);
  live.Watch("collect", 10s);
  clock_->Advance(5s);
  EXPECT_TRUE(FeedWatchdog(live));
  EXPECT_EQ(Next(), "WATCHDOG=1");

  // Watch starts the count and the earlier ping does not reset it, so 5 s plus 6 s is 11 s, past
  // the 10 s allowance.
  clock_->Advance(6s);  // 11 s without a beat
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(FeedWatchdog(live));
  EXPECT_FALSE(FeedWatchdog(live));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Next(), "");
  // Two refused feeds leave a single stderr line, naming each stale loop.
  EXPECT_EQ(err, "[service][FeedWatchdog] no watchdog ping: loops not turning: collect\n");

  live.Beat("collect");
  EXPECT_TRUE(FeedWatchdog(live));
  EXPECT_EQ(Next(), "WATCHDOG=1");
}

// A loop waiting for work is not hung however long it waits; a turn is hung
// once it shows no progress for longer than the allowance.
TEST_F(NotifySocket, IdleLoopsAreNotHungAndProgressKeepsATurnAlive) {
  Liveness live(env_);
  live.Watch("consumer", 10s);
  live.Idle("consumer");
  clock_->Advance(1h);
  EXPECT_TRUE(live.Stale().empty());
  {
    Turn turn(live, "consumer");
    clock_->Advance(8s);
    StillTurning();  // an attempt ended
    clock_->Advance(8s);
    EXPECT_TRUE(live.Stale().empty());
    // Each StillTurning inside the Turn counts as a beat. 8 s after the last one is within the 10
    // s, 8 s plus 3 s is past it, and another call clears it.
    clock_->Advance(3s);
    EXPECT_EQ(live.Stale(), std::vector<std::string>{"consumer"});
    StillTurning();
    EXPECT_TRUE(live.Stale().empty());
  }
  clock_->Advance(1h);
  EXPECT_TRUE(live.Stale().empty());  // idle again
  StillTurning();                     // outside any turn: nothing to beat
  live.Forget("consumer");
  EXPECT_TRUE(live.Stale().empty());
}

TEST_F(NotifySocket, NothingWithoutAManagerOrWithoutWatchdog) {
  Liveness live(env_);
  ::unsetenv("WATCHDOG_USEC");
  // With WATCHDOG_USEC unset no ping is sent, even though a notify socket exists.
  EXPECT_FALSE(FeedWatchdog(live));  // no pings asked for
  EXPECT_EQ(Next(), "");
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  EXPECT_FALSE(NotifyReady());
  EXPECT_FALSE(NotifyStopping());
  EXPECT_FALSE(FeedWatchdog(live));
  EXPECT_EQ(Next(), "");
}

}  // namespace
}  // namespace agent::service
