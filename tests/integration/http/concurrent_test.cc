// Crowds on the listeners: idle connections and uploads held by a stalled
// collector must not keep other requests waiting. Every wait here is for an
// event (a count reached, an answer come); a wrong turn fails at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_env.h"

namespace agent::http {
namespace {

using agent::testing::FakeUpstream;
using agent::testing::HttpClient;
using namespace std::chrono_literals;

// Raises the soft descriptor limit as the agent does; false when the hard
// limit is too low for `need`.
bool enoughDescriptors(rlim_t need) {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= need;
}

// Connected sockets that send nothing.
class IdleConnections {
 public:
  bool Open(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    return true;
  }
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

TEST(Concurrency, IdleCrowdAndStalledUploadsLeaveFastRoutesAnswering) {
  constexpr int kIdle = 2100;  // more than the old thread cap of 2048
  constexpr int kUploads = 200;
  constexpr int kWorkers = 16;
  if (!enoughDescriptors(2 * kIdle + 2 * kUploads + 200))
    GTEST_SKIP() << "descriptor limit too low for the crowd";

  FakeUpstream up;
  ASSERT_TRUE(up.Start());
  up.SetMode(FakeUpstream::Mode::kStall);
  // Uploads stay stalled until the collector is stopped at the end.
  PublishSettings(up.Addr(), [](config::GlobalConfig& c) { c.Transfer->Timeout = 600; });

  // Both main listeners on one server, as the agent runs them; the idle
  // connections may stay as long as the test needs.
  web::ServerOptions opts;
  opts.maxWorkers = kWorkers;
  web::Server server(opts);
  web::Limits lim;
  lim.headerTimeout = 10min;
  lim.idleTimeout = 10min;
  auto lo =
      server.Listen("127.0.0.1", 0, MainRoutes(Face::kLoopback, testing::LiveUpstream()), lim);
  auto host = server.Listen("127.0.0.1", 0, MainRoutes(Face::kHost, testing::LiveUpstream()), lim);
  ASSERT_TRUE(lo.ok() && host.ok());
  ASSERT_TRUE(server.Start(2).ok());

  IdleConnections idle;
  ASSERT_TRUE(idle.Open(*lo, kIdle / 2));
  ASSERT_TRUE(idle.Open(*host, kIdle - kIdle / 2));
  ASSERT_TRUE(agent::testing::WaitFor(
      [&] { return server.Counts(*lo).open + server.Counts(*host).open == kIdle; }, 120s))
      << server.Counts(*lo).open << " + " << server.Counts(*host).open << " open";

  const std::string body =
      "{\"SessionId\":\"s\",\"Token\":\"t\",\"MetricValues\":[{\"Metric\":\"a.b.c\",\"Endpoint\":"
      "\"h\",\"Value\":1,\"Timestamp\":1}]}";
  // An upload answered while the collector stalls did not reach it: its
  // answer says why, and the wait below ends at once.
  std::atomic<bool> released{false};
  std::mutex earlyMu;
  std::string early;
  std::vector<std::thread> uploads;
  // However the test ends, the collector lets the held uploads go first.
  struct Release {
    std::atomic<bool>& released;
    FakeUpstream& up;
    std::vector<std::thread>& threads;
    ~Release() {
      released = true;
      up.Stop();
      for (auto& t : threads) t.join();
    }
  } release{released, up, uploads};
  for (int i = 0; i < kUploads; i++)
    uploads.emplace_back([&, i] {
      HttpClient c("127.0.0.1", i % 2 ? *host : *lo, 30min);
      auto r = c.Post("/api/upload", body, "application/json");
      if (released) return;
      std::lock_guard l(earlyMu);
      early +=
          r ? std::to_string(r->status) + " " + r->body + "\n" : "no answer: " + r.error + "\n";
    });
  auto earlyText = [&] {
    std::lock_guard l(earlyMu);
    return early;
  };
  // The workers take the first uploads to the collector, which holds them;
  // the others wait for a worker.
  ASSERT_TRUE(agent::testing::WaitFor(
      [&] { return up.Calls() >= static_cast<size_t>(kWorkers) || !earlyText().empty(); }, 300s))
      << up.Calls() << " calls held";
  ASSERT_EQ(earlyText(), "") << "uploads answered while the collector stalled";

  // Meanwhile every fast route answers on both listeners.
  for (int port : {*lo, *host}) {
    HttpClient c("127.0.0.1", port);
    for (const char* path : {"/api/stats", "/api/version", "/api/metrics", "/api/config"}) {
      auto r = c.Get(path);
      ASSERT_TRUE(r) << path << ": " << r.error;
      EXPECT_EQ(r->status, 200) << path;
    }
  }
  EXPECT_EQ(up.Calls(), static_cast<size_t>(kWorkers));  // no more than the workers
  EXPECT_EQ(earlyText(), "");
}

}  // namespace
}  // namespace agent::http
