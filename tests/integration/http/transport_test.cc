// The transport under the routes: methods, bodies, limits, time-outs, the
// loopback-only routes, profiles and the relay's start, through real sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/service_notify.h"
#include "config/config.h"
#include "http/stats.h"
#include "http_env.h"
#include "support/ahead_clock.h"
#include "support/log_capture.h"
#include "support/notify_socket.h"

namespace agent::http {
namespace {

using agent::testing::HttpClient;
using agent::testing::RawExchange;
using namespace std::chrono_literals;

class Transport : public UpstreamTest {};

// HEAD and methods not listed answer 404 and touch nothing: no reload, no
// switch, no upload.
TEST_F(Transport, HeadAndUnlistedMethodsAre404WithoutSideEffects) {
  agent::testing::TempDir d;
  std::string path = d.Join("cfg.json");
  agent::testing::WriteFile(path, "{\"zk\":\"from-file:1\",\"http\":{\"enabled\":true}}");
  ASSERT_TRUE(config::TryLoadConfig(path, false).ok());
  PublishSettings(up_.Addr(), [](config::GlobalConfig& c) { c.Zk = "live:1"; });
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  struct Case {
    std::string method, target;
  };
  std::vector<Case> cases = {
      {"HEAD", "/api/reload"},
      {"HEAD", "/debug/zk?addr=x:1"},
      {"HEAD", "/debug/transfer?addr=y"},
      {"HEAD", "/api/version"},
      {"PUT", "/api/upload"},
      {"PUT", "/api/update"},
      {"DELETE", "/api/reload"},
      {"OPTIONS", "/api"},
      {"PATCH", "/api/upload"},
      {"GET", "/api/upload"},
  };
  for (const auto& k : cases) {
    auto c = l.Client();
    auto r = c.Send(k.method, k.target, k.method == "HEAD" ? "" : kGood, "application/json");
    ASSERT_TRUE(r) << k.method << " " << k.target << ": " << r.error;
    EXPECT_EQ(r->status, 404) << k.method << " " << k.target;
  }
  EXPECT_EQ(config::Config()->Zk.load(), "live:1");
  EXPECT_EQ(config::Config()->Transfer->Ns.load(), "");
  EXPECT_EQ(up_.Calls(), 0u);
}

// HTTP/1.1 without Content-Length or Transfer-Encoding has an empty body:
// answered at once; chunked bodies are read whole.
TEST_F(Transport, BodiesWithoutLengthAreEmptyAndChunkedBodiesWork) {
  Listener main(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  Listener relay(BareMetalRoutes(testing::LiveUpstream()));
  struct Case {
    int port;
    std::string path, want;  // the start of the answer's body
  };
  std::vector<Case> cases = {
      {main.port(), "/api/update", "value type is not float64 or string"},
      {main.port(), "/api/upload", "{\"Message\":\"Invalid data Format\",\"RetCode\":110102}"},
      {main.port(), "/api/config", "404 page not found"},
      {relay.port(), "/upload", "{\"Message\":\"Invalid data Format\",\"RetCode\":110102}"},
      {relay.port(), "/heartbeat", "{\"Message\":\"Invalid data Format\",\"RetCode\":110102}"},
  };
  for (const auto& k : cases) {
    auto r =
        RawExchange(k.port, "POST " + k.path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.closed) << k.path;
    EXPECT_NE(r.out.find("\r\n\r\n" + k.want), std::string::npos) << k.path << "\n" << r.out;
  }
  // The same upload in three chunks.
  std::string chunked;
  for (size_t at = 0; at < kGood.size(); at += 40) {
    std::string piece = kGood.substr(at, 40);
    char len[16];
    snprintf(len, sizeof len, "%zx", piece.size());
    chunked += std::string(len) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto r = RawExchange(main.port(),
                       "POST /api/upload HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" +
                           chunked);
  EXPECT_EQ(statusLine(r.out), "HTTP/1.1 200 OK") << r.out;
  EXPECT_NE(r.out.find("\"RetCode\":0"), std::string::npos) << r.out;
  EXPECT_EQ(up_.Updates().size(), 1u);
}

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A compressed body is read as sent: a gzip of a valid upload is not JSON,
// and a small gzip of 200 MB of blanks stays small in memory.
TEST_F(Transport, ContentEncodingIsNotDecoded) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();
  std::string bomb = gzip(std::string(200u << 20, ' '));
  ASSERT_LT(bomb.size(), 1u << 20);
  for (const auto& body : {gzip(kGood), bomb}) {
    auto r =
        c.Send("POST", "/api/upload", body, "application/json", {{"Content-Encoding", "gzip"}});
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("\"RetCode\":110102"), std::string::npos) << r->body;
  }
  EXPECT_EQ(up_.Calls(), 0u);
}

// Bodies held at once are capped: a second request whose bytes go beyond
// the cap gets 503 while the first is still arriving, and the first is
// answered normally.
TEST_F(Transport, AllBodiesTogetherAreCapped) {
  web::ServerOptions o;
  o.bodyBudget = 1u << 20;
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()), 0, {}, o);
  const size_t len = 700u << 10;
  const std::string head =
      "POST /api/upload HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
  agent::testing::RawConnection first(l.port());
  ASSERT_TRUE(first.Send(head + std::string(len - 10, ' ')));
  ASSERT_TRUE(agent::testing::WaitFor([&] { return l.server().BodyBytesHeld() >= len - 10; }, 60s));
  auto second = RawExchange(l.port(), head + std::string(len, ' '));
  EXPECT_EQ(statusLine(second.out), "HTTP/1.1 503 Service Unavailable") << second.out;
  ASSERT_TRUE(first.Send(std::string(10, ' ')));
  std::string answer = first.ReadUntilClosedOr("}", 120s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
  EXPECT_NE(answer.find("\"RetCode\":110102"), std::string::npos) << answer;
  ASSERT_TRUE(agent::testing::WaitFor([&] { return l.server().BodyBytesHeld() == 0; }, 60s));
}

// A client that trickles its request head, or keeps a connection idle, is
// closed; a listener at its connection limit closes new ones at once and
// says so once.
TEST_F(Transport, SlowHeadsIdleConnectionsAndTheConnectionLimit) {
  web::Limits lim;
  lim.headerTimeout = 500ms;
  lim.idleTimeout = 500ms;
  lim.maxConnections = 4;
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()), 0, lim);
  // A partial request line: closed without an answer.
  auto r = RawExchange(l.port(), "GET /api/vers", 120s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.out, "");
  // A request answered, then nothing: the idle connection is closed.
  r = RawExchange(l.port(), "GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n", 120s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(statusLine(r.out), "HTTP/1.1 200 OK");
  ASSERT_TRUE(agent::testing::WaitFor([&] { return l.server().Counts(l.port()).open == 0; }, 60s));

  // Four connections held open (long time-outs), the fifth closed at once.
  lim.headerTimeout = lim.idleTimeout = 10min;
  Listener full(MainRoutes(Face::kLoopback, testing::LiveUpstream()), 0, lim);
  size_t mark = agent::testing::LogMark();
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpClient>("127.0.0.1", full.port()));
    ASSERT_TRUE(held.back()->Get("/api/version"));
  }
  for (int i = 0; i < 3; ++i) {
    auto extra = RawExchange(full.port(), "GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n", 120s);
    EXPECT_TRUE(extra.closed);
    EXPECT_EQ(extra.out, "");
  }
  EXPECT_EQ(full.server().Counts(full.port()).refused, 3);
  EXPECT_EQ(
      agent::testing::CountSince(mark, "connections open, the limit; 1 new ones closed at once"),
      1u)
      << agent::testing::LogSince(mark);
  // The held connections still serve, and once one goes a new one is served.
  EXPECT_TRUE(held[0]->Get("/api/stats"));
  held.pop_back();
  ASSERT_TRUE(
      agent::testing::WaitFor([&] { return full.server().Counts(full.port()).open == 3; }, 60s));
  EXPECT_TRUE(full.Client().Get("/api/version"));
}

// The switches and profiles answer on loopback only; the host and relay
// listeners answer 404 and change nothing. Every /api route stays on both.
TEST_F(Transport, DebugRoutesAnswerOnlyOnLoopback) {
  PublishSettings(up_.Addr(), [](config::GlobalConfig& c) {
    c.Zk = "zk:1";
    c.Transfer->Ns = "ns";
  });
  Listener host(MainRoutes(Face::kHost, testing::LiveUpstream()));
  Listener relay(BareMetalRoutes(testing::LiveUpstream()));
  Listener lo(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  for (const char* path : {"/debug/zk?addr=evil:2181", "/debug/transfer?addr=evil", "/debug/pprof/",
                           "/debug/pprof/threads", "/debug/pprof/heap", "/debug/pprof/symbol"}) {
    for (int port : {host.port(), relay.port()}) {
      auto r = HttpClient("127.0.0.1", port).Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 404) << path << " on " << port;
    }
  }
  EXPECT_EQ(config::Config()->Zk.load(), "zk:1");
  EXPECT_EQ(config::Config()->Transfer->Ns.load(), "ns");
  for (const char* path : {"/api", "/api/config", "/api/collect", "/api/version", "/api/stats",
                           "/api/metrics", "/api/cache"}) {
    auto r = HttpClient("127.0.0.1", host.port()).Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  auto r = HttpClient("127.0.0.1", lo.port()).Get("/debug/zk?addr=mine:2181");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(config::Config()->Zk.load(), "mine:2181");
}

// The CPU profile goes to a file the agent creates itself in a private
// directory: a link planted at the old fixed path is never followed.
TEST_F(Transport, ProfileNeverFollowsAPlantedLink) {
  agent::testing::TempDir d;
  std::string victim = d.Join("victim");
  agent::testing::WriteFile(victim, "precious");
  std::string planted = "/tmp/agent-cpu-" + std::to_string(getpid()) + ".prof";
  std::filesystem::remove(planted);
  std::filesystem::create_symlink(victim, planted);
  // The profile's private directory goes under a temporary directory of this
  // test's own, where no other process's can appear.
  agent::testing::TempDir tmp;
  const char* before = getenv("TMPDIR");
  const std::string saved = before ? before : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  Listener lo(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto r = lo.Client().Get("/debug/pprof/profile?seconds=1");
  if (before) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::filesystem::remove(planted);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(agent::testing::ReadFile(victim), "precious");
  // Nothing of the profile stays behind.
  EXPECT_EQ(agent::testing::ListDir(tmp.path()), std::vector<std::string>{});
}

// The relay's bind error names the reason, and "/heartbeat" and "/process"
// take a JSON null as an empty record.
TEST_F(Transport, RelayBindErrorAndNullBodies) {
  agent::testing::LoopbackListener taken;
  web::Server s;
  size_t mark = agent::testing::LogMark();
  Status st = startHttp4BareMetal(s, Listeners{"127.0.0.1", taken.port(), "127.0.0.1", true},
                                  testing::LiveUpstream());
  EXPECT_EQ(st.message(), "bind: address already in use");
  EXPECT_EQ(
      agent::testing::CountSince(mark, "[http][startHttp4BareMetal] http server listen 127.0.0.1:" +
                                           std::to_string(taken.port()) +
                                           " failed, err: bind: address already in use"),
      1u)
      << agent::testing::LogSince(mark);

  struct Case {
    std::string path;
    size_t beats, plugins;
  };
  for (const auto& k : std::vector<Case>{{"/heartbeat", 1, 0}, {"/process", 0, 1}}) {
    up_.Clear();
    auto r =
        k.path == "/heartbeat" ? Heartbeat4MiniHost(testing::LiveUpstream(), "null")
                               : ProcessCollectTask4MiniHost(testing::LiveUpstream(), "null");
    EXPECT_EQ(r.status, 200) << k.path << r.body;
    EXPECT_NE(r.body.find("\"RetCode\":0"), std::string::npos) << k.path << r.body;
    EXPECT_EQ(up_.Beats().size(), k.beats) << k.path;
    EXPECT_EQ(up_.PluginRequests().size(), k.plugins) << k.path;
  }
}

// Threads of this process with the given name.
size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& tid : agent::testing::ListDir("/proc/self/task"))
    if (agent::testing::ReadFile("/proc/self/task/" + tid + "/comm") == name + "\n") ++n;
  return n;
}

// A burst of handlers that wait does not leave its worker threads behind: an
// idle worker ends, and the next such handler starts one again.
TEST_F(Transport, IdleWorkersEnd) {
  web::ServerOptions o;
  o.name = "idle";
  o.workerIdle = 200ms;
  web::Router routes;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  routes.Post("/wait", [&](const web::Request&) {
    ++inside;
    while (!release) std::this_thread::sleep_for(1ms);
    return web::Reply{200, "text/plain", "ok", {}};
  });
  Listener l(std::move(routes), 0, {}, o);
  constexpr int kBurst = 4;
  std::vector<std::thread> clients;
  for (int i = 0; i < kBurst; ++i)
    clients.emplace_back([&] {
      HttpClient c = l.Client();
      auto r = c.Post("/wait", "x", "text/plain");
      EXPECT_TRUE(r && r->status == 200);
    });
  ASSERT_TRUE(agent::testing::WaitFor([&] { return inside == kBurst; }, 60s));
  EXPECT_EQ(threadsNamed("idle-work"), static_cast<size_t>(kBurst));
  release = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(agent::testing::WaitFor([&] { return threadsNamed("idle-work") == 0; }, 60s))
      << threadsNamed("idle-work") << " workers left";
  HttpClient c = l.Client();
  auto r = c.Post("/wait", "x", "text/plain");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->status, 200);
}

// A handler stuck on an I/O thread or on a worker stops the watchdog pings;
// threads that only wait for requests do not.
TEST_F(Transport, AStuckHandlerStopsTheWatchdogPings) {
  testing::NotifySocket manager;
  struct Case {
    const char* name;
    web::Run run;
    bool stuck;
  } cases[] = {
      {"waiting for requests", web::Run::kWorker, false},
      {"stuck on an I/O thread", web::Run::kInline, true},
      {"stuck on a worker", web::Run::kWorker, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<testing::AheadClock>();
    const Env env(clock);
    service::Liveness live(env);
    web::ServerOptions o;
    o.live = &live;
    std::atomic<bool> inside{false}, release{false};
    web::Router routes;
    routes.Get(
        "/stuck",
        [&](const web::Request&) {
          inside = true;
          while (!release) std::this_thread::sleep_for(1ms);
          return web::Reply{200, "text/plain", "ok", {}};
        },
        c.run);
    Listener l(std::move(routes), 0, {}, o);
    std::thread client;
    if (c.stuck) {
      client = std::thread([&] { (void)l.Client().Get("/stuck"); });
      ASSERT_TRUE(agent::testing::WaitFor([&] { return inside.load(); }, 60s));
    }
    clock->Advance(std::chrono::hours(1));  // past any allowance
    if (c.stuck) {
      // The other threads go on turning; the stuck one does not.
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(service::FeedWatchdog(live));
      EXPECT_EQ(manager.Next(), "");
    } else {
      EXPECT_TRUE(agent::testing::WaitFor([&] { return service::FeedWatchdog(live); }, 60s));
      EXPECT_EQ(manager.Next(), "WATCHDOG=1");
    }
    release = true;
    if (client.joinable()) client.join();
  }
}

}  // namespace
}  // namespace agent::http
