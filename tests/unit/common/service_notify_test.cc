#include "common/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "support/test_util.h"

namespace agent::service {
namespace {

using namespace std::chrono_literals;

// Plays the service manager's side: a datagram socket whose path is handed to
// the code under test as NOTIFY_SOCKET, with WATCHDOG_USEC set.
class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("notify");
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof a.sun_path);
    std::copy(path_.begin(), path_.end(), a.sun_path);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    ::unsetenv("WATCHDOG_PID");
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{});
    SetClockForTest(clock_);
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    if (fd_ >= 0) ::close(fd_);
  }
  // The next message, or "" when none is waiting.
  std::string Next() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(NotifySocket, ReadyStoppingAndWatchdogPings) {
  Liveness live;
  EXPECT_TRUE(NotifyReady());
  EXPECT_EQ(Next(), "READY=1");
  EXPECT_TRUE(FeedWatchdog(live));
  EXPECT_EQ(Next(), "WATCHDOG=1");
  EXPECT_TRUE(NotifyStopping());
  EXPECT_EQ(Next(), "STOPPING=1");
  EXPECT_EQ(Next(), "");
}

TEST_F(NotifySocket, NoPingWhileAWatchedLoopIsSilent) {
  Liveness live;
  live.Watch("collect", 10s);
  clock_->Advance(5s);
  EXPECT_TRUE(FeedWatchdog(live));
  EXPECT_EQ(Next(), "WATCHDOG=1");

  clock_->Advance(6s);  // 11 s without a beat
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(FeedWatchdog(live));
  EXPECT_FALSE(FeedWatchdog(live));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Next(), "");
  EXPECT_EQ(err, "[service][FeedWatchdog] no watchdog ping: loops not turning: collect\n");

  live.Beat("collect");
  EXPECT_TRUE(FeedWatchdog(live));
  EXPECT_EQ(Next(), "WATCHDOG=1");
}

TEST_F(NotifySocket, NothingWithoutAManagerOrWithoutWatchdog) {
  Liveness live;
  ::unsetenv("WATCHDOG_USEC");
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
