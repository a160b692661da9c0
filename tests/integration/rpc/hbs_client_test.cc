// The heartbeat-server client against a fake heartbeat server, and the alive
// loop (its pauses driven by a fake clock).
#include "rpc/hbs_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "common/clock.h"
#include "common/env.h"
#include "rpc_env.h"
#include "rpc/upstream.h"
#include "support/fake_upstream.h"
#include "support/recording_upstream.h"

namespace agent::rpc {
namespace {

using agent::testing::FakeUpstream;
using agent::testing::WaitFor;
using Mode = FakeUpstream::Mode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HbsClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The server is started before it is registered, so the address published under "heartbeatns"
    // is the one it actually listens on.
    ASSERT_TRUE(server_.Start());
    Register(discovery::GNameContainer(), "heartbeatns", {server_.Addr()});
  }
  FakeUpstream server_;
  // The agent's upstream over the process-wide pools, with settings of its own.
  UpstreamSettings settings_ = [] {
    UpstreamSettings s;
    s.ip = kIp;
    s.hbsTimeout = 5;
    return s;
  }();
  // Declared after server_ and settings_, so both exist before up_ is built; the lambda captures
  // this, not a copy of the settings.
  GrpcUpstream up_{[this] { return settings_; }, GGrpcCache(), HbsGrpcCache(),
                   discovery::GNameContainer()};
};

TEST_F(HbsClientTest, CallsCarryTheirRequestsAndReturnTheReplies) {
  quorvane3::AgentPluginsResponse plugins;
  plugins.add_items()->set_scriptname("disk.sh");
  plugins.add_ports(22);
  server_.SetPluginsReply(plugins);
  quorvane3::KernelLogConfResponse klog;
  klog.add_klogconfs()->set_name("Out of memory");
  server_.SetKlogReply(klog);
  size_t mark = LogMark();

  auto beat = up_.MineHeartbeatAlive(5, "10.0.0.9");
  ASSERT_TRUE(beat.ok()) << beat.status().ToString();
  EXPECT_EQ(beat->count(), 5);
  auto got = up_.MinePlugins("10.0.0.9");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->SerializeAsString(), plugins.SerializeAsString());
  auto rules = up_.MineKernelLogKeywords("10.0.0.9");
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->SerializeAsString(), klog.SerializeAsString());

  auto beats = server_.Beats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].ip(), "10.0.0.9");
  EXPECT_EQ(beats[0].count(), 5);
  EXPECT_NEAR(beats[0].timestamp(), Env::Default().NowUnix(), 60);
  // Only the length of the session id is checked, not its value.
  EXPECT_EQ(beats[0].sessionid().size(), 36u);
  ASSERT_EQ(server_.PluginRequests().size(), 1u);
  EXPECT_EQ(server_.PluginRequests()[0].agentversion(), "2.3.4");
  ASSERT_EQ(server_.KlogRequests().size(), 1u);
  EXPECT_EQ(server_.KlogRequests()[0].ip(), "10.0.0.9");

  // One connection, created once and reused by the later calls.
  EXPECT_EQ(HbsCreateGrpcConnections, 1);
  // ElementsAre with peers[0] three times passes only if exactly three calls arrived, all from the
  // same client address, which confirms that one connection served all three calls.
  auto peers = server_.Peers();
  EXPECT_THAT(peers, ElementsAre(peers[0], peers[0], peers[0]));

  const std::string a = server_.Addr();
  // Only log lines written after the mark are searched, so lines from earlier tests cannot satisfy
  // these matches.
  std::string log = LogSince(mark);
  EXPECT_THAT(log, HasSubstr("[grpc][MineHeartbeatAlive] request to hbs " + a +
                             R"(,body: {"Ip":"10.0.0.9","SessionId":")" + beats[0].sessionid()));
  EXPECT_THAT(log, HasSubstr("[grpc][MineHeartbeatAlive] response from hbs " + a +
                             R"(,body: {"Ip":"10.0.0.9","Count":5,"TimeStamp":)"));
  EXPECT_THAT(log, HasSubstr("[grpc][MinePlugins] response from hbs " + a +
                             R"(,body: {"Items":[{"Id":0,"Frequency":0,"ScriptName":"disk.sh",)"));
  // The expected log body shows an empty repeated field written as null and a filled one written
  // as an array.
  EXPECT_THAT(log, HasSubstr(R"("Processes":null,"Ports":[22],"SessionId":""})"));
  EXPECT_THAT(log, HasSubstr("[grpc][MineKernelLogKeywords] response from hbs " + a +
                             R"(,body: {"Items":[{"Id":0,"Name":"Out of memory",)"));
}

TEST_F(HbsClientTest, FailuresAreReturnedAndLogged) {
  struct Case {
    const char* name;
    Mode mode;
    int64_t timeout;
    const char* error;
  };
  // The fail case keeps a 5 s deadline because the error comes back at once; the stall case uses 1
  // s so the deadline passes quickly.
  const Case cases[] = {
      {"server fails", Mode::kFail, 5, "rpc error: code = UNAVAILABLE"},
      {"server stalls", Mode::kStall, 1, "rpc error: code = DEADLINE_EXCEEDED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetMode(c.mode);
    // This takes effect on the next call through the settings lambda in up_.
    settings_.hbsTimeout = c.timeout;
    size_t mark = LogMark();
    auto beat = up_.MineHeartbeatAlive(1, kIp);
    ASSERT_FALSE(beat.ok());
    EXPECT_THAT(beat.status().message(), StartsWith(c.error));
    auto rules = up_.MineKernelLogKeywords(kIp);
    ASSERT_FALSE(rules.ok());
    std::string log = LogSince(mark);
    // The two expected prefixes differ by a space before "get"; each copies its method's log line
    // exactly as it is written.
    EXPECT_THAT(log, HasSubstr("[grpc][MineHeartbeatAlive]get response from hbs " + server_.Addr() +
                               " failed: " + c.error));
    EXPECT_THAT(log, HasSubstr("[grpc][MineKernelLogKeywords] get response from hbs " +
                               server_.Addr() + " failed: " + c.error));
  }
}

TEST_F(HbsClientTest, NoHeartbeatServerRegistered) {
  // With the short name cleared, the failure comes from name lookup, so the expected log shows
  // "add:-" and the server is never called.
  discovery::GNameContainer().ClearNameValues("heartbeatns");
  size_t mark = LogMark();
  auto got = up_.MinePlugins(kIp);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "shortname length to zk node empty");
  EXPECT_THAT(LogSince(mark), HasSubstr("[grpc][MinePlugins] connect to hbs failed, add:-, "
                                        "error:shortname length to zk node empty"));
  EXPECT_EQ(server_.Calls(), 0u);
}

// The alive job on a pool of its own with a fake clock (pauses end at once)
// and a recording beat that stops the job after `beats` beats.
class AliveLoopTest : public ::testing::Test {
 protected:
  // The beat callback records each count, ip and fake-clock time, and requests a stop once `beats`
  // beats are recorded; with `fail` set, every beat returns an error instead of a reply.
  void Run(int beats, int64_t aliveInterval, bool fail = false, int64_t startCount = 0) {
    std::stop_source stop;
    AliveLoopOptions o;
    o.aliveInterval = aliveInterval;
    o.startCount = startCount;
    o.beat = [&](int64_t count,
                 const std::string& ip) -> Result<quorvane3::HeartbeatAliveResponse> {
      std::lock_guard g(mu_);
      counts_.push_back(count);
      ips_.push_back(ip);
      at_.push_back(clock_->SteadyNow());
      if (static_cast<int>(counts_.size()) == beats) stop.request_stop();
      if (fail) return Status::Error("hbs down");
      quorvane3::HeartbeatAliveResponse r;
      r.set_count(count);
      r.set_timestamp(1700000000);
      return r;
    };
    timer::TimerPool pool("alive", 1, 0, nullptr, env_);
    // Taken before the job is scheduled, so the first entry of pauses() measures the pause before
    // the first beat.
    start_ = clock_->SteadyNow();
    testing::RecordingUpstream up;
    up.hostIp = kIp;
    UpdateHeartbeatAlive(up, o, pool, stop.get_token());
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard g(mu_);
          return static_cast<int>(counts_.size()) >= beats;
        },
        std::chrono::seconds(20)));
    // The pool is stopped before Run returns because the beat callback holds references to `stop`
    // and `o`, which are local to Run.
    pool.Stop();
  }

  // The pause before each beat.
  std::vector<std::chrono::nanoseconds> pauses() {
    // Each beat time minus the previous one, starting from start_; beats at start+60 s, +120 s and
    // +180 s give 60 s, 60 s, 60 s.
    std::vector<std::chrono::nanoseconds> out;
    auto last = start_;
    for (auto t : at_) {
      out.push_back(t - last);
      last = t;
    }
    return out;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  // Declared after clock_, so the Env is built with the fake clock that the beat callback also
  // reads.
  const Env env_{clock_};
  std::mutex mu_;
  std::vector<int64_t> counts_;
  std::vector<std::string> ips_;
  std::vector<std::chrono::steady_clock::time_point> at_;
  std::chrono::steady_clock::time_point start_;
};

TEST_F(AliveLoopTest, PausesTheIntervalBeforeEachBeat) {
  struct Case {
    int64_t setting;
    int64_t pause;
  };
  // A setting of 0 or -5 leads to the 60 s pause, while 7 is used as it stands.
  for (Case c : {Case{0, 60}, Case{-5, 60}, Case{7, 7}}) {
    SCOPED_TRACE(c.setting);
    // The fixture's vectors are shared by all three cases, so they are emptied before each run.
    counts_.clear();
    ips_.clear();
    at_.clear();
    size_t mark = LogMark();
    Run(3, c.setting);
    EXPECT_THAT(counts_, ElementsAre(1, 2, 3));
    EXPECT_THAT(ips_, ElementsAre(kIp, kIp, kIp));
    const std::chrono::nanoseconds pause = std::chrono::seconds(c.pause);
    EXPECT_THAT(pauses(), ElementsAre(pause, pause, pause));
    // The logged duration is in nanoseconds: a 60 s pause appears as duration:60000000000.
    EXPECT_THAT(LogSince(mark),
                HasSubstr("[cron][UpdateHeartbeatAlive] Count 3 alive signal got response, "
                          "timestamp: 1700000000, duration:" +
                          std::to_string(c.pause * 1000000000)));
  }
}

TEST_F(AliveLoopTest, CountStartsAgainAfterAYearOfBeats) {
  size_t mark = LogMark();
  // Starting at kCountLimit - 2, the beats are limit-1 (518399) and limit (518400); the next count
  // passes the limit, so it starts again at 1.
  Run(3, 60, false, AliveLoopOptions::kCountLimit - 2);
  EXPECT_THAT(counts_, ElementsAre(518399, 518400, 1));
  EXPECT_THAT(LogSince(mark), HasSubstr("[cron][UpdateHeartbeatAlive] Alive count add up for one "
                                        "year,reset aliveCount = 0!"));
}

TEST_F(AliveLoopTest, FailedBeatsStillAdvanceTheCount) {
  size_t mark = LogMark();
  // Every beat returns an error, yet the counts are still 1 and 2.
  Run(2, 60, true);
  EXPECT_THAT(counts_, ElementsAre(1, 2));
  std::string log = LogSince(mark);
  EXPECT_THAT(log, HasSubstr("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in "
                             "count 1: hbs down"));
  EXPECT_THAT(log, HasSubstr("failed in count 2: hbs down"));
}

TEST_F(HbsClientTest, AliveLoopBeatsReachTheServer) {
  // A fake clock of this test's own, so the alive job's pauses end at once while the beats go over
  // real gRPC to server_.
  const Env env(std::make_shared<FakeClock>(std::chrono::system_clock::now()));
  GrpcUpstream up{[this] { return settings_; }, GGrpcCache(), HbsGrpcCache(),
                  discovery::GNameContainer(), env};
  {
    timer::TimerPool pool("alive", 1, 0, nullptr, env);
    UpdateHeartbeatAlive(up, {}, pool);
    EXPECT_TRUE(WaitFor([&] { return server_.Beats().size() >= 3; }, std::chrono::seconds(20)));
  }
  auto beats = server_.Beats();
  ASSERT_GE(beats.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(beats[i].count(), i + 1);
    EXPECT_EQ(beats[i].ip(), kIp);
  }
}

}  // namespace
}  // namespace agent::rpc
