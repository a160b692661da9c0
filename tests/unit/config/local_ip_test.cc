/*
 * Tests how the agent finds its local IP address. The pieces are: deciding which IPv4 addresses
 * are private, checking address text, reading sshd's ListenAddress under a host root, and dialing
 * ZooKeeper entries to learn the local side of the connection. InitLocalIp's order of sources, its
 * retry waits and where it reports are tested on top of these. HostFixture gives each test a fake
 * clock, so the 60-second waits cost no real time, plus a freshly published config and a log file.
 * Reload and refresh cases check that an ip from the config file outlasts discovery, and that a
 * discovered one outlasts reloads.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/file.h"
#include "config/config.h"
#include "log/log.h"
#include "support/test_util.h"

namespace agent::config {
namespace {

using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(IsPriviteIP, Addresses) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"172.15.0.1", false},
      {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.7", true},     {"192.169.0.1", false},   {"127.0.0.1", false},
      {"169.254.1.1", false},    {"224.0.0.1", false},     {"8.8.8.8", false},
      {"::ffff:10.1.2.3", true}, {"::10.1.2.3", false},    {"fe80::1", false},
      {"fd00::1", false},        {"::1", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.addr);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(isPriviteIP(ip), c.want) << c.addr;
  }
  EXPECT_FALSE(isPriviteIP(std::nullopt));
}

// Only a bare IP literal that is not unspecified passes. An added port, a leading zero, a leading
// blank or a host name each fails it.
TEST(CheckAddr, Texts) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"", false},          {"0.0.0.0", false},     {"::", false},
      {"10.0.0.5", true},   {"10.0.0.5:22", false}, {"010.0.0.5", false},
      {" 10.0.0.5", false}, {"host.local", false},  {"192.168.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAddr(c.addr), c.want) << "'" << c.addr << "'";
}

// Routes the agent log into a temporary file so tests can read its lines.
class LogCapture {
 public:
  LogCapture() {
    logger::Options o;
    o.dir = dir_.path();
    o.prefix = "t_";
    o.suffix = ".log";
    o.level = "debug";
    // A failed init is recorded as a test failure, but the object is still built.
    Status st = logger::TryInitLogger(o);
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
  std::string Text() {
    logger::Flush();
    return ReadFile(logger::CurrentFile());
  }

 private:
  TempDir dir_;
};

// A host root with its own sshd_config, a fake clock and a fresh live record.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock starts at the epoch, and waits advance it. Slept() later reports their total,
    // which the tests compare against 60 s per failing entry.
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{});
    env_ = Env(clock_, root_.path());
    // Publishing an empty config and forgetting the discovered address keeps one test's Ip and Zk
    // from carrying into the next.
    PublishConfig(std::make_shared<GlobalConfig>());
    ForgetDiscoveredIpForTest();
  }
  void WriteSshd(const std::string& text) { WriteFile(root_.Join("etc/ssh/sshd_config"), text); }

  TempDir root_;
  std::shared_ptr<FakeClock> clock_;
  Env env_;  // root_ on clock_
  LogCapture log_;
};

using GetSSHAddr = HostFixture;

// Each case rewrites the same file. A line qualifies only as ListenAddress, exactly one space, and
// a private address. Outer blanks and CRLF endings are trimmed, a missing final newline is
// accepted, and the first qualifying line wins. The 100000-character line checks that an overlong
// line does not end the scan.
TEST_F(GetSSHAddr, ListenAddressLines) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "ListenAddress 10.0.0.5\n", "10.0.0.5"},
      {"unspecified", "ListenAddress 0.0.0.0\n", std::nullopt},
      {"loopback", "ListenAddress 127.0.0.1\n", std::nullopt},
      {"public", "ListenAddress 8.8.8.8\n", std::nullopt},
      {"two blanks", "ListenAddress  10.0.0.5\n", std::nullopt},
      {"with port", "ListenAddress 10.0.0.5:22\n", std::nullopt},
      {"tab", "ListenAddress\t10.0.0.5\n", std::nullopt},
      {"outer blanks", "   ListenAddress 192.168.1.7  \n", "192.168.1.7"},
      {"commented", "#ListenAddress 10.0.0.5\n", std::nullopt},
      {"crlf and no final newline", "Port 22\r\nListenAddress 10.0.0.6\r\nListenAddress 10.0.0.5",
       "10.0.0.6"},
      {"first qualifying wins",
       "ListenAddress 0.0.0.0\nListenAddress 172.16.0.1\nListenAddress 10.0.0.5\n", "172.16.0.1"},
      {"long line", std::string(100000, 'x') + "\nListenAddress 10.0.0.8\n", "10.0.0.8"},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteSshd(c.file);
    EXPECT_EQ(getSSHAddr(env_), c.want) << c.name;
  }
}

// No file is written here, so the read fails and the log names the path as mapped under the host
// root.
TEST_F(GetSSHAddr, MissingFileIsLogged) {
  EXPECT_EQ(getSSHAddr(env_), std::nullopt);
  EXPECT_THAT(log_.Text(), HasSubstr("[config][getSSHAddr] read " +
                                     env_.HostPath("/etc/ssh/sshd_config") + " failed:open "));
}

// IPv4 comes out as address:port and IPv6 in brackets. An IPv4-mapped IPv6 address comes out as
// plain IPv4, so cutting at the first colon yields a parseable address only in the IPv4 forms.
TEST(AddrText, LocalSideBeforeFirstColon) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(40000);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  EXPECT_EQ(addrText(reinterpret_cast<sockaddr*>(&v4)), "10.1.2.3:40000");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(40000);
  inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
  std::string text = addrText(reinterpret_cast<sockaddr*>(&v6));
  EXPECT_EQ(text, "[2001:db8::5]:40000");
  // Cut at the first colon this would be "[2001": discovery refuses it
  // instead (see IPv6ServerIsSkippedForTheNextEntry).
  EXPECT_FALSE(ParseIP(text.substr(0, text.find(':'))).has_value());

  inet_pton(AF_INET6, "::ffff:10.1.2.3", &v6.sin6_addr);
  EXPECT_EQ(addrText(reinterpret_cast<sockaddr*>(&v6)), "10.1.2.3:40000");
}

using Listener = agent::testing::LoopbackListener;

// A free port with nothing listening, so a dial to it is refused.
std::string ClosedAddr() { return "127.0.0.1:" + std::to_string(agent::testing::FreePort()); }

TEST(DialLocalAddr, Outcomes) {
  Listener l;
  auto ok = dialLocalAddr(l.Addr(), std::chrono::seconds(10));
  ASSERT_TRUE(ok.ok()) << ok.status().ToString();
  EXPECT_THAT(*ok, ::testing::StartsWith("127.0.0.1:"));

  // A refused port, an empty string, a missing port and a non-numeric port must each fail.
  for (std::string bad :
       {ClosedAddr(), std::string(), std::string("127.0.0.1"), std::string("127.0.0.1:notaport")}) {
    auto r = dialLocalAddr(bad, std::chrono::seconds(10));
    EXPECT_FALSE(r.ok()) << bad;
  }
}

// A name server that does not answer holds the lookup for as long as the
// system resolver's own time-outs add up to; the dial's limit bounds it.
TEST(DialLocalAddr, ALookupThatDoesNotAnswerEndsAtTheLimit) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, finished = false;
  };
  // The gate is shared with the resolver lambda, so it stays alive for the lookup the dial
  // abandons.
  auto gate = std::make_shared<Gate>();
  Resolver hanging = [gate](const std::string&, const std::string&, const addrinfo&, addrinfo**) {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    gate->finished = true;
    gate->cv.notify_all();
    return EAI_AGAIN;
  };
  // The 200 ms limit ends the dial while the resolver is still blocked. The message names the host
  // and port that were looked up.
  auto r = dialLocalAddr("zk.invalid:2181", std::chrono::milliseconds(200), hanging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "dial tcp: lookup zk.invalid:2181: i/o timeout");
  // The lookup left behind ends on its own once the resolver returns.
  std::unique_lock lk(gate->mu);
  gate->open = true;
  gate->cv.notify_all();
  // Waiting for finished keeps the leftover lookup from outliving this test.
  gate->cv.wait(lk, [&] { return gate->finished; });
}

using InitLocalIpTest = HostFixture;

// A qualifying sshd address is taken without dialing: Zk points at a closed port, yet no wait was
// spent. The last check guards against a doubled level tag.
TEST_F(InitLocalIpTest, SshAddressComesFirst) {
  WriteSshd("ListenAddress 10.0.0.5\n");
  Config()->Zk = ClosedAddr();
  InitLocalIp(true, env_);
  EXPECT_EQ(Config()->Ip.load(), "10.0.0.5");
  EXPECT_EQ(clock_->Slept(), std::chrono::nanoseconds(0));
  EXPECT_THAT(log_.Text(), HasSubstr("[INFO][config][InitLocalIp] Get ssh Addr:10.0.0.5\n"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("[INFO][INFO]")));
}

// The closed first entry is dialed ten times, logged as dial counts 0 to 9, with 60 s of waits in
// all. Then the listener in the second entry answers with 127.0.0.1. At startup these messages go
// to stderr.
TEST_F(InitLocalIpTest, FirstServerRefusesSecondAnswers) {
  Listener l;
  std::string closed = ClosedAddr();
  Config()->Zk = closed + "," + l.Addr();

  ::testing::internal::CaptureStderr();
  InitLocalIp(true, env_);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Config()->Ip.load(), "127.0.0.1");
  EXPECT_EQ(clock_->Slept(), std::chrono::seconds(60));
  EXPECT_THAT(err,
              HasSubstr("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + closed));
  EXPECT_THAT(err, HasSubstr(" dial count: 0\n"));
  EXPECT_THAT(err, HasSubstr(" dial count: 9\n"));
  EXPECT_THAT(err, Not(HasSubstr(" dial count: 10")));
  EXPECT_THAT(err, HasSubstr("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " +
                             closed + "\n"));
  EXPECT_THAT(err, HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
}

// On a refresh nothing reaches stderr. Success goes to the agent log, and the discovered address
// replaces 10.0.0.1.
TEST_F(InitLocalIpTest, RefreshReportsSuccessInAgentLog) {
  Listener l;
  Config()->Ip = "10.0.0.1";
  Config()->Zk = l.Addr();
  ::testing::internal::CaptureStderr();
  InitLocalIp(false, env_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Config()->Ip.load(), "127.0.0.1");
  EXPECT_THAT(log_.Text(),
              HasSubstr("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("[INFO][INFO]")));
}

// Each failing entry costs 60 s, so two cost 120 s. The empty entry shows as nothing after "zk= ".
// The refresh keeps the old address and logs the overall failure once, to the agent log.
TEST_F(InitLocalIpTest, RefreshKeepsAddressWhenNoServerAnswers) {
  Config()->Ip = "10.0.0.1";
  Config()->Zk = ClosedAddr() + ",";  // the empty second entry fails too
  ::testing::internal::CaptureStderr();
  InitLocalIp(false, env_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Config()->Ip.load(), "10.0.0.1");
  EXPECT_EQ(clock_->Slept(), std::chrono::seconds(120));
  EXPECT_THAT(err, HasSubstr("get local addr failed after 60s,zk= \n"));
  EXPECT_THAT(
      log_.Text(),
      HasSubstr("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList\n"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("[ERROR][ERROR]")));
}

// What the reload route does: read the remembered file again and publish it.
void Reload() {
  // ConfigFile() gives back the path that TryLoadConfig last loaded.
  auto cfg = ReadConfigFile(ConfigFile());
  ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
  PublishConfig(*cfg);
}

// An empty ip or one that is not a dotted quad lets discovery fill in 127.0.0.1. Two reloads that
// change only the log level keep it. An ip set in the file is kept as it is.
TEST_F(InitLocalIpTest, ReloadKeepsTheDiscoveredAddress) {
  Listener l;
  struct Case {
    const char* name;
    std::string ip;  // in the file
    std::string want;
  } cases[] = {
      {"empty", "", "127.0.0.1"},
      {"no dotted quad", "host-a", "127.0.0.1"},
      {"configured", "10.0.0.9", "10.0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the previous case's discovered address would carry over.
    ForgetDiscoveredIpForTest();
    std::string path = root_.Join("cfg.json");
    WriteFile(path,
              R"({"ip":")" + c.ip + R"(","zk":")" + l.Addr() + R"(","log":{"loglevel":"INFO"}})");
    ASSERT_TRUE(TryLoadConfig(path, false).ok());
    ::testing::internal::CaptureStderr();
    // This mirrors start-up: discovery runs only when the file's ip does not count as configured.
    if (!IpConfigured(Config()->Ip.load())) InitLocalIp(true, env_);
    ::testing::internal::GetCapturedStderr();

    WriteFile(path,
              R"({"ip":")" + c.ip + R"(","zk":")" + l.Addr() + R"(","log":{"loglevel":"DEBUG"}})");
    Reload();
    EXPECT_EQ(Config()->Log->Loglevel, "DEBUG");
    EXPECT_EQ(Config()->Ip.load(), c.want);
    Reload();
    EXPECT_EQ(Config()->Ip.load(), c.want);
  }
}

// The 600-second refresh replaces only an address that was discovered: one
// that a reload took from the file stays.
TEST_F(InitLocalIpTest, RefreshNeverReplacesAnAddressFromTheFile) {
  Listener l;
  struct Case {
    const char* name;
    std::string reloaded;  // the file's ip at the reload
    std::string want;      // after the refresh
  } cases[] = {
      {"set through a reload", "10.0.0.9", "10.0.0.9"},
      {"still not in the file", "", "10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetDiscoveredIpForTest();
    // With no sshd_config, the first discovery dials and gets 127.0.0.1. The file written later
    // gives the refresh a different answer, 10.0.0.5.
    std::filesystem::remove(root_.Join("etc/ssh/sshd_config"));
    std::string path = root_.Join("cfg.json");
    WriteFile(path, R"({"ip":"","zk":")" + l.Addr() + R"("})");
    ASSERT_TRUE(TryLoadConfig(path, false).ok());
    ::testing::internal::CaptureStderr();
    InitLocalIp(true, env_);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(Config()->Ip.load(), "127.0.0.1");

    WriteFile(path, R"({"ip":")" + c.reloaded + R"(","zk":")" + l.Addr() + R"("})");
    Reload();
    WriteSshd("ListenAddress 10.0.0.5\n");  // the host's address moved
    InitLocalIp(false, env_);
    EXPECT_EQ(Config()->Ip.load(), c.want);
  }
}

// A listener on ::1, for ZooKeeper reached over IPv6.
class V6Listener {
 public:
  // The address is zeroed, so the bind asks for port 0 and the kernel picks the port, which
  // getsockname reads back. ok_ is false if any step fails, and the test using this class then
  // skips.
  V6Listener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
          ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin6_port);
  }
  ~V6Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string Addr() const { return "[::1]:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The IPv6 server's local side comes back bracketed and does not parse. It therefore counts as
// failed after its 60 s of retries, and discovery goes on to the IPv4 entry, at startup and on
// refresh alike.
TEST_F(InitLocalIpTest, IPv6ServerIsSkippedForTheNextEntry) {
  V6Listener v6;
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  Listener v4;
  for (bool startup : {true, false}) {
    SCOPED_TRACE(startup);
    Config()->Ip = "";
    Config()->Zk = v6.Addr() + "," + v4.Addr();
    ::testing::internal::CaptureStderr();
    InitLocalIp(startup, env_);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Config()->Ip.load(), "127.0.0.1");
    EXPECT_THAT(err, Not(HasSubstr("success: [")));
    EXPECT_THAT(err, HasSubstr("get local addr failed after 60s,zk= " + v6.Addr() + "\n"));
  }
  // A single IPv6 server never yields an address: the refresh keeps the old one.
  Config()->Ip = "10.0.0.1";
  Config()->Zk = v6.Addr();
  ::testing::internal::CaptureStderr();
  InitLocalIp(false, env_);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Config()->Ip.load(), "10.0.0.1");
}

TEST_F(InitLocalIpTest, StartupEndsProcessWhenNoServerAnswers) {
  // The threadsafe style runs the death test in a fresh run of the test binary instead of forking
  // this process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config()->Zk = ClosedAddr();
  // At startup, when every entry fails, the process exits with code 1 after logging the failure.
  EXPECT_EXIT(
      InitLocalIp(true, env_), ::testing::ExitedWithCode(1),
      "\\[ERROR\\]\\[config\\]\\[InitLocalIp\\] get local addr failed from all zk in ZkList");
}

}  // namespace
}  // namespace agent::config
