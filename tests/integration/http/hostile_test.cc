// The listeners against a hostile client: declared lengths, slow bodies,
// header floods, framing that could smuggle a second request, cross-site
// requests from a browser, and the relay's idle connections. Through real
// sockets, with the bounds the agent binds its listeners with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "http_env.h"

namespace agent::http {
namespace {

using agent::testing::HttpClient;
using agent::testing::RawConnection;
using agent::testing::RawExchange;
using namespace std::chrono_literals;

constexpr uint64_t kNofile = 65536;
// A second loopback address stands for the host address facing the network.
constexpr char kHostAddr[] = "127.0.0.2";

class Hostile : public UpstreamTest {};

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// The host and loopback listeners on one server, as the agent binds them.
struct MainServer {
  web::Server server;
  int host = 0, lo = 0;
  MainServer() {
    auto h = server.Listen(kHostAddr, 0, MainRoutes(Face::kHost, testing::LiveUpstream()),
                           MainLimits(Face::kHost, kNofile));
    auto l = server.Listen("127.0.0.1", 0, MainRoutes(Face::kLoopback, testing::LiveUpstream()),
                           MainLimits(Face::kLoopback, kNofile));
    if (!h.ok() || !l.ok() || !server.Start(2).ok()) throw std::runtime_error("cannot listen");
    host = *h;
    lo = *l;
  }
  ~MainServer() { server.Stop(); }
};

std::string uploadHead(const std::string& host, size_t length, bool expectContinue) {
  return "POST /api/upload HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         (expectContinue ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

// Three clients from the network declare large bodies and send them a byte
// at a time: uploads on both listeners are still answered, and the bytes
// held are those that arrived, not those declared.
TEST_F(Hostile, SlowDeclaredBodiesLeaveUploadsAnswered) {
  MainServer s;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t mib : {64, 64, 32}) {
    slow.push_back(std::make_unique<RawConnection>(s.host, kHostAddr));
    ASSERT_TRUE(slow.back()->Send(uploadHead(kHostAddr, (mib << 20) - 1, true)));
    // The interim answer says the head was read.
    std::string got = slow.back()->ReadUntilClosedOr("\r\n\r\n", 60s);
    ASSERT_EQ(statusLine(got), "HTTP/1.1 100 Continue") << got;
    ASSERT_TRUE(slow.back()->Send("{"));
  }
  for (auto [addr, port] : {std::pair<std::string, int>{"127.0.0.1", s.lo}, {kHostAddr, s.host}}) {
    HttpClient c(addr, port);
    auto r = c.Post("/api/upload", kGood, "application/json");
    ASSERT_TRUE(r) << addr << ": " << r.error;
    EXPECT_EQ(r->status, 200) << addr << ": " << r->body;
  }
  EXPECT_LT(s.server.BodyBytesHeld(), size_t{1} << 20);
}

// Bodies that did arrive fill the budget of their own listener only: the
// loopback listener still takes uploads while the host listener's is full.
TEST_F(Hostile, EachListenerHasItsOwnBodyBudget) {
  web::ServerOptions o;
  o.bodyBudget = 1u << 20;
  web::Server server(o);
  auto host = server.Listen(kHostAddr, 0, MainRoutes(Face::kHost, testing::LiveUpstream()),
                            MainLimits(Face::kHost, kNofile));
  auto lo = server.Listen("127.0.0.1", 0, MainRoutes(Face::kLoopback, testing::LiveUpstream()),
                          MainLimits(Face::kLoopback, kNofile));
  ASSERT_TRUE(host.ok() && lo.ok() && server.Start(2).ok());
  const size_t len = 900u << 10;
  RawConnection first(*host, kHostAddr);
  ASSERT_TRUE(first.Send(uploadHead(kHostAddr, len, false) + std::string(len - 10, ' ')));
  ASSERT_TRUE(agent::testing::WaitFor([&] { return server.BodyBytesHeld() >= len - 10; }, 60s));
  auto second = RawExchange(*host, uploadHead(kHostAddr, len, false) + std::string(len, ' '), 120s,
                            kHostAddr);
  EXPECT_EQ(statusLine(second.out), "HTTP/1.1 503 Service Unavailable") << second.out;
  HttpClient c("127.0.0.1", *lo);
  auto r = c.Post("/api/upload", kGood + std::string(len - kGood.size(), ' '), "application/json");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r->status, 200) << r->body;
  server.Stop();
}

// A body still arriving when the deadline after its head passes ends the
// request (408) and the connection, however steadily its bytes trickle.
TEST_F(Hostile, ABodyMustArriveBeforeItsDeadline) {
  web::Limits lim = MainLimits(Face::kHost, kNofile);
  lim.bodyDeadline = 1s;
  Listener l(MainRoutes(Face::kHost, testing::LiveUpstream()), 0, lim);
  RawConnection c(l.port());
  ASSERT_TRUE(c.Send(uploadHead("127.0.0.1", 100000, false) + "{"));
  std::string got;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    if (!c.Send(" ")) break;
    got += c.ReadUntilClosedOr("\r\n\r\n", 100ms);
  }
  got += c.ReadUntilClosedOr("", 10s);
  EXPECT_EQ(statusLine(got), "HTTP/1.1 408 Request Timeout") << got;
  ASSERT_TRUE(agent::testing::WaitFor([&] { return l.server().Counts(l.port()).open == 0; }, 60s));
  EXPECT_EQ(l.server().BodyBytesHeld(), 0u);
}

// At most 100 header fields: one more is answered 431 and the connection
// ends, whatever the bytes they take.
TEST_F(Hostile, HeaderFieldsAreCounted) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()), 0,
             MainLimits(Face::kLoopback, kNofile));
  struct Case {
    int fields;  // Host and Connection included
    std::string field;
    std::string want;
  };
  std::vector<Case> cases = {
      {100, "X-A: 1", "HTTP/1.1 200 OK"},
      {101, "X-A: 1", "HTTP/1.1 431 Request Header Fields Too Large"},
      {4000, "A:", "HTTP/1.1 431 Request Header Fields Too Large"},
      {1000, "X-Some-Longer-Name: v", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& k : cases) {
    std::string head = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (int i = 2; i < k.fields; ++i) head += k.field + "\r\n";
    auto r = RawExchange(l.port(), head + "\r\n", 20s);
    EXPECT_EQ(statusLine(r.out), k.want) << k.fields << " fields";
    if (k.want != "HTTP/1.1 200 OK") {
      EXPECT_TRUE(r.closed) << k.fields << " fields";
    }
  }
}

// Framing that two parsers could read differently is refused and the
// connection ends, so the bytes after the head are never read as a second
// request; a 1.0 client never gets an interim answer; 1.1 needs one Host.
TEST_F(Hostile, AmbiguousFramingIsRefused) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()), 0,
             MainLimits(Face::kLoopback, kNofile));
  const std::string smuggled = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name, request, want;
  };
  auto te = [&](const std::string& coding) {
    return "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding +
           "\r\n\r\n" + smuggled;
  };
  std::vector<Case> cases = {
      {"gzip", te("gzip"), "HTTP/1.1 400 Bad Request"},
      {"chunked, identity", te("chunked, identity"), "HTTP/1.1 400 Bad Request"},
      {"xchunked", te("xchunked"), "HTTP/1.1 400 Bad Request"},
      {"identity", te("identity"), "HTTP/1.1 400 Bad Request"},
      {"chunked then gzip",
       "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: gzip\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /api/version HTTP/1.1\r\n\r\n" + smuggled, "HTTP/1.1 400 Bad Request"},
      {"two Hosts",
       "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n" + smuggled,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& k : cases) {
    auto r = RawExchange(l.port(), k.request, 20s);
    EXPECT_EQ(statusLine(r.out), k.want) << k.name << "\n" << r.out;
    EXPECT_TRUE(r.closed) << k.name;
    EXPECT_EQ(count(r.out, "HTTP/1.1 "), 1u) << k.name << ": a second answer\n" << r.out;
  }
  EXPECT_EQ(up_.Calls(), 0u);

  // HTTP/1.0: no Host is fine, and Expect gets no 100 Continue.
  auto r = RawExchange(l.port(), "GET /api/version HTTP/1.0\r\n\r\n", 20s);
  EXPECT_EQ(statusLine(r.out), "HTTP/1.0 200 OK") << r.out;
  r = RawExchange(l.port(),
                  "POST /api/upload HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: " +
                      std::to_string(kGood.size()) + "\r\n\r\n" + kGood,
                  20s);
  EXPECT_EQ(statusLine(r.out), "HTTP/1.0 200 OK") << r.out;
  EXPECT_EQ(r.out.find(" 100 "), std::string::npos) << r.out;
  // And a 1.1 client asking for it still gets it.
  RawConnection c(l.port());
  ASSERT_TRUE(
      c.Send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
             "Content-Length: " +
             std::to_string(kGood.size()) + "\r\n\r\n"));
  EXPECT_EQ(statusLine(c.ReadUntilClosedOr("\r\n\r\n", 60s)), "HTTP/1.1 100 Continue");
}

// A browser's request from another site is refused on every listener (403,
// nothing done); on loopback so is a name other than a loopback one (a page
// whose name was rebound to 127.0.0.1). Clients that send none of these
// headers are served as before.
TEST_F(Hostile, CrossSiteRequestsAreRefused) {
  PublishSettings(up_.Addr(), [](config::GlobalConfig& c) { c.Zk = "zk:1"; });
  MainServer s;
  const std::string lo = "127.0.0.1:" + std::to_string(s.lo);
  const std::string host = std::string(kHostAddr) + ":" + std::to_string(s.host);
  struct Case {
    bool onLoopback;
    std::string host;   // the Host header ("" for none, HTTP/1.0)
    std::string extra;  // more header lines
    int want;
  };
  std::vector<Case> cases = {
      // Plain clients.
      {true, lo, "", 200},
      {true, "", "", 200},
      {true, "localhost:" + std::to_string(s.lo), "", 200},
      {true, "localhost", "", 200},
      {true, "127.0.0.1", "", 200},
      {true, "127.1.2.3:80", "", 200},
      {true, "[::1]:" + std::to_string(s.lo), "", 200},
      {false, host, "", 200},
      {false, "agent-host.example:" + std::to_string(s.host), "", 200},
      // Names rebound to loopback.
      {true, "evil.example:" + std::to_string(s.lo), "", 403},
      {true, "evil.example", "", 403},
      {true, "127.0.0.1.evil.example", "", 403},
      {true, "localhost.evil.example", "", 403},
      {true, "10.1.2.3:" + std::to_string(s.lo), "", 403},
      // Fetch metadata.
      {true, lo, "Sec-Fetch-Site: cross-site\r\n", 403},
      {true, lo, "Sec-Fetch-Site: same-site\r\n", 403},
      {false, host, "Sec-Fetch-Site: cross-site\r\n", 403},
      {true, lo, "Sec-Fetch-Site: same-origin\r\n", 200},
      {true, lo, "Sec-Fetch-Site: none\r\n", 200},
      // Origins.
      {true, lo, "Origin: http://evil.example\r\n", 403},
      {true, lo, "Origin: null\r\n", 403},
      {true, lo, "Origin: https://" + lo + "\r\n", 403},
      {true, lo, "Origin: http://127.0.0.1:1\r\n", 403},
      {false, host, "Origin: http://evil.example\r\n", 403},
      {false, host, "Origin: http://" + lo + "\r\n", 403},
      {true, lo, "Origin: http://" + lo + "\r\n", 200},
      {true, lo, "Origin: http://localhost:" + std::to_string(s.lo) + "\r\n", 200},
      {false, host, "Origin: http://" + host + "\r\n", 200},
  };
  int i = 0;
  for (const auto& k : cases) {
    ++i;
    const std::string zk = "case-" + std::to_string(i) + ":2181";
    // The switch exists on loopback only; the host listener's route is the index.
    std::string target = k.onLoopback ? "/debug/zk?addr=" + zk : "/api";
    std::string req = "GET " + target + (k.host.empty() ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    if (!k.host.empty()) req += "Host: " + k.host + "\r\n";
    req += k.extra + "Connection: close\r\n\r\n";
    auto r =
        RawExchange(k.onLoopback ? s.lo : s.host, req, 20s, k.onLoopback ? "127.0.0.1" : kHostAddr);
    std::string what = "case " + std::to_string(i) + ": " + req;
    ASSERT_NE(r.out, "") << what;
    EXPECT_EQ(r.out.substr(9, 3), std::to_string(k.want)) << what << r.out;
    if (k.onLoopback) {
      EXPECT_EQ(config::Config()->Zk.load() == zk, k.want == 200) << what;
    }
  }
  // A cross-site upload is not forwarded.
  auto r = RawExchange(s.lo,
                       "POST /api/upload HTTP/1.1\r\nHost: " + lo +
                           "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
                           "Content-Length: " +
                           std::to_string(kGood.size()) + "\r\n\r\n" + kGood,
                       20s);
  EXPECT_EQ(statusLine(r.out), "HTTP/1.1 403 Forbidden") << r.out;
  EXPECT_EQ(up_.Calls(), 0u);
  // The agent's own client is served.
  HttpClient c("127.0.0.1", s.lo);
  auto ok = c.Post("/api/upload", kGood, "application/json");
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_EQ(ok->status, 200) << ok->body;
}

// The relay keeps an idle kept-alive connection for ten minutes.
TEST_F(Hostile, RelayKeepsIdleConnectionsTenMinutes) {
  web::Server s;
  int port = agent::testing::FreePort();
  ASSERT_TRUE(
      startHttp4BareMetal(s, Listeners{"127.0.0.1", port, "127.0.0.1", true}, testing::LiveUpstream())
          .ok());
  EXPECT_EQ(s.LimitsOf(port).idleTimeout, std::chrono::milliseconds(600s));
  // The relay's clients are mini hosts, not browsers: any Host is served.
  EXPECT_FALSE(s.LimitsOf(port).loopbackHostsOnly);
  s.Stop();
}

}  // namespace
}  // namespace agent::http
