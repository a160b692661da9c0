// The agent binary as a user meets it: version, configuration errors, the
// client mode, a start and an orderly stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http_fixture.h"
#include "support/paths.h"
#include "support/test_util.h"
#include "support/zk_server.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ProcResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

ProcResult Agent(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), agent::testing::AgentBinary());
  testing::ProcOptions o;
  o.cwd = cwd;
  o.timeout = 20s;
  return RunProcess(args, o);
}

std::string Config(const TempDir& dir, int port = 1, const std::string& zk = "127.0.0.1:1") {
  return R"({"ip": "127.0.0.1", "zk": ")" + zk + R"(",
    "log": {"logdir": ")" +
         dir.Join("log") + R"(", "logprefix": "agt_", "loglevel": "DEBUG"},
    "http": {"enabled": true, "listen_port": )" +
         std::to_string(port) + R"(},
    "transfer": {"enabled": false}})";
}

TEST(Binary, Version) {
  for (auto args : {std::vector<std::string>{"-v"}, {"-v", "-u", "-d", "x"}, {"-c=/nope", "-v"}}) {
    auto r = Agent(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2.3.4\n");
  }
}

TEST(Binary, CommandLineErrorsPrintUsageAndExit2) {
  for (auto args : {std::vector<std::string>{"-h"}, {"-help"}, {"-x"}, {"-c"}, {"-v=maybe"}}) {
    auto r = Agent(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("configuration file, json format"), std::string::npos) << r.err;
  }
}

TEST(Binary, ConfigurationFailuresExit1) {
  TempDir dir;
  WriteFile(dir.Join("broken.json"), "{\"ip\": ");
  WriteFile(dir.Join("badkind.json"), "{\"interval\": {\"cpu\": 1.5}}");
  // A named pipe would hold start-up until a writer came.
  testing::MakeFifo(dir.Join("fifo.json"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-c", dir.Join("missing.json")},
       "is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {{"-c", dir.Join("broken.json")},
       "[ERROR][config][LoadConfig] parse config file: " + dir.Join("broken.json") + " fail:"},
      {{"-c", dir.Join("badkind.json")}, "parse config file:"},
      {{"-c", ""}, "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {{"-c", dir.Join("fifo.json")},
       "read config file: " + dir.Join("fifo.json") + " fail: not a regular file but a named pipe"},
      // Client mode loads the configuration before it looks at the input.
      {{"-u", "-d", "short", "-c", dir.Join("missing.json")}, "is not existent"},
  };
  for (const auto& c : cases) {
    auto r = Agent(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // Console lines carry date, time and the source location.
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \w+\.cc:\d+: )")))
        << r.err;
  }
}

TEST(Binary, DefaultConfigurationPathIsTwoLevelsUp) {
  TempDir dir;
  // <dir>/bin/agent started as bin/agent from <dir> reads <dir>/etc/cfg.json.
  std::filesystem::create_directories(dir.Join("bin"));
  std::filesystem::copy_file(agent::testing::AgentBinary(), dir.Join("bin/agent"));
  auto r = RunProcess({dir.Join("bin/agent")}, {dir.path(), {}, 20s});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.Join("etc/cfg.json") + " is not existent"), std::string::npos) << r.err;
}

TEST(Binary, ClientMode) {
  TempDir dir;
  const std::string doc32(32, 'x');
  std::string got;
  web::Router routes;
  routes.Post("/api/update", [&](const web::Request& req) {
    got = req.body;
    web::Reply res;
    if (req.Header("Content-Type") != "application/json") res.status = 415;
    if (req.body.find("fail") != std::string::npos)
      res = {500, "application/json", "{\"RetCode\":1}"};
    return res;
  });
  testing::WebServer srv(std::move(routes));
  int port = srv.port();
  WriteFile(dir.Join("cfg.json"), Config(dir, port));
  WriteFile(dir.Join("closed.json"), Config(dir, testing::FreePort()));
  const std::string cfg = dir.Join("cfg.json");

  auto r = Agent({"-c", cfg, "-u", "-d", std::string(31, 'x')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "invalid input " + std::string(31, 'x') + "\n");

  r = Agent({"-c", cfg, "-u", "-d", doc32});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "success\n");
  EXPECT_EQ(got, doc32);
  // The client mode does not announce the configuration load.
  EXPECT_EQ(r.err.find("read config file"), std::string::npos);

  r = Agent({"-c", cfg, "-u", "-d", doc32 + "fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: {\"RetCode\":1}\n");

  r = Agent({"-c", dir.Join("closed.json"), "-u", "-d", doc32});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
  // The failed connection says why, not only that it was one.
  EXPECT_NE(r.out.find("/api/update\": dial tcp 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": connect: Connection refused\n"), std::string::npos) << r.out;
}

class Running : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zk = new testing::ZkServer();
    std::string err;
    ASSERT_TRUE(zk->Start(&err)) << err;
  }
  static void TearDownTestSuite() {
    delete zk;
    zk = nullptr;
  }
  // Starts the agent and waits for its start line.
  std::unique_ptr<Child> Start(int port = testing::FreePort(),
                               const testing::ProcOptions& opts = {}) {
    WriteFile(dir.Join("cfg.json"), Config(dir, port, zk->ConnStr()));
    auto c = std::make_unique<Child>(
        std::vector<std::string>{agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")}, opts);
    EXPECT_TRUE(WaitFor(
        [&] { return c->Out().find("[main] start agent success") != std::string::npos; }, 20s))
        << c->Out() << c->Err();
    return c;
  }
  TempDir dir;
  static testing::ZkServer* zk;
};
testing::ZkServer* Running::zk = nullptr;

TEST_F(Running, StopsOnSignalsWithStatus0) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGQUIT, "quit"}, {SIGINT, "interrupt"}};
  int starts = 0;
  for (const auto& c : cases) {
    auto agent = Start();
    ++starts;
    // The start line follows "start agent success"; a stop before it is
    // written would leave none (the agent exits at once on a stop).
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string f = ReadFile(dir.Join("log/fatal.log"));
          return std::count(f.begin(), f.end(), '\n') == starts;
        },
        10s));
    agent->Signal(c.sig);
    EXPECT_EQ(agent->Wait(10s), 0) << c.name;
    std::string err = agent->Err();
    EXPECT_NE(err.find(std::string("[main] stop begin.Signal: ") + c.name), std::string::npos)
        << err;
    EXPECT_NE(err.find("[main] stopping agent ok"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO][config][LoadConfig] read config file: " + dir.Join("cfg.json") +
                       " success"),
              std::string::npos);
  }
  // One fatal.log line per start.
  std::string fatal = ReadFile(dir.Join("log/fatal.log"));
  EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), starts);
  EXPECT_TRUE(std::regex_search(
      fatal,
      std::regex(
          R"(^agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)")))
      << fatal;
}

// Without a log directory the agent logs to log/ under its working
// directory: fatal.log goes there and the cleaner works there only, whatever
// else of the working directory begins with the prefix.
TEST_F(Running, EmptyLogDirectoryKeepsToLog) {
  WriteFile(dir.Join("cfg.json"), R"({"ip": "127.0.0.1", "zk": ")" + zk->ConnStr() + R"(",
    "log": {"logdir": "", "logprefix": "agt_", "logretention": 3600},
    "http": {"enabled": false}, "transfer": {"enabled": false}})");
  std::filesystem::create_directory(dir.Join("log"));
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* name : {"agt_notes.txt", "log/agt_201001010.log"}) {
    WriteFile(dir.Join(name), "x");
    std::filesystem::last_write_time(dir.Join(name), old);
  }
  testing::ProcOptions o;
  o.cwd = dir.path();
  Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")}, o);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.Join("log/fatal.log")); }, 20s))
      << agent.Out() << agent.Err();
  // The cleaner's first pass removes the old log file.
  EXPECT_TRUE(
      WaitFor([&] { return !std::filesystem::exists(dir.Join("log/agt_201001010.log")); }, 20s));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("agt_notes.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("fatal.log")));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST_F(Running, WritesItsLogFile) {
  auto agent = Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& n : testing::ListDir(dir.Join("log")))
          if (n.rfind("agt_", 0) == 0 &&
              ReadFile(dir.Join("log/" + n)).find("[main] ticker: ") != std::string::npos)
            return true;
        return false;
      },
      10s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// A main listener that cannot bind its port ends the agent: an agent that
// cannot take uploads must not look healthy to its supervisor. That holds when
// the port is held by another agent too: the two must not share it.
TEST_F(Running, TakenListenPortExits1) {
  auto expectExit1 = [&](int port, const char* holder) {
    TempDir other;
    WriteFile(other.Join("cfg.json"), Config(other, port, zk->ConnStr()));
    Child agent({agent::testing::AgentBinary(), "-c", other.Join("cfg.json")});
    EXPECT_EQ(agent.Wait(20s), 1) << holder << agent.Err();
    EXPECT_NE(
        agent.Err().find("[ERROR][http][StartHttp] listen tcp 127.0.0.1:" + std::to_string(port)),
        std::string::npos)
        << holder << agent.Err();
  };
  {
    testing::LoopbackListener holder;
    expectExit1(holder.port(), "a plain listener");
  }
  const int port = testing::FreePort();
  auto first = Start(port);
  expectExit1(port, "a running agent");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), 0);
}

// tcmalloc is not linked in; an operator preloads it to get heap samples.
TEST_F(Running, HeapProfileWithPreloadedAllocator) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer owns the allocator";
#endif
  int port = testing::FreePort();
  testing::ProcOptions opts;
  opts.env["LD_PRELOAD"] = "libtcmalloc.so.4";
  opts.env["TCMALLOC_SAMPLE_PARAMETER"] = "524288";
  auto agent = Start(port, opts);
  testing::HttpClient c("127.0.0.1", port);
  auto r = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.rfind("heap profile: ", 0), 0u) << r->body.substr(0, 200);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// With "ip" left empty, as in the example, the address found at start stays
// over a reload (the documented way to change the log level).
TEST_F(Running, ReloadKeepsTheDiscoveredAddress) {
  const int port = testing::FreePort();
  std::string cfg = Config(dir, port, zk->ConnStr());
  cfg.replace(cfg.find(R"("ip": "127.0.0.1")"), 17, R"("ip": "")");
  WriteFile(dir.Join("cfg.json"), cfg);
  Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
  ASSERT_TRUE(WaitFor(
      [&] { return agent.Out().find("[main] start agent success") != std::string::npos; }, 60s))
      << agent.Out() << agent.Err();
  std::smatch m;
  std::string err = agent.Err();
  ASSERT_TRUE(
      std::regex_search(err, m, std::regex(R"((get local ip success|Get ssh Addr):\s?(\S+))")))
      << err;
  const std::string ip = m[2];
  testing::HttpClient c("127.0.0.1", port);
  auto before = c.Get("/api/config");
  ASSERT_TRUE(before);
  EXPECT_NE(before->body.find(R"("ip":")" + ip + R"(")"), std::string::npos) << before->body;
  auto reload = c.Get("/api/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200) << reload->body;
  auto after = c.Get("/api/config");
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find(R"("ip":")" + ip + R"(")"), std::string::npos) << after->body;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

// The service manager's side of a Type=notify unit: a datagram socket named
// by NOTIFY_SOCKET.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), a.sun_path);
    ok_ = fd_ >= 0 && path.size() < sizeof a.sun_path &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Every message that has arrived since the last call, in order.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, n);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(Running, TellsTheServiceManagerReadyWatchdogAndStopping) {
  NotifyListener notify(dir.Join("notify"));
  ASSERT_TRUE(notify.ok());
  testing::ProcOptions opts;
  opts.env["NOTIFY_SOCKET"] = notify.path();
  opts.env["WATCHDOG_USEC"] = "10000000";
  auto agent = Start(testing::FreePort(), opts);
  std::vector<std::string> got;
  auto seen = [&](const std::string& m, size_t times) {
    for (auto& x : notify.Take()) got.push_back(x);
    return static_cast<size_t>(std::count(got.begin(), got.end(), m)) >= times;
  };
  ASSERT_TRUE(WaitFor([&] { return seen("READY=1", 1); }, 20s));
  // Ready comes after the start line, never before.
  EXPECT_NE(agent->Out().find("[main] start agent success"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return seen("WATCHDOG=1", 2); }, 20s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_TRUE(WaitFor([&] { return seen("STOPPING=1", 1); }, 5s));
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
}

// The shipped unit, laid out under a temporary prefix, passes systemd's own check.
TEST(Packaging, UnitVerifies) {
  std::string tool;
  for (const char* p : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
    if (tool.empty() && ::access(p, X_OK) == 0) tool = p;
  if (tool.empty()) GTEST_SKIP() << "systemd-analyze is not installed here";
  TempDir prefix;
  std::filesystem::create_directories(prefix.Join("bin"));
  std::filesystem::copy_file(agent::testing::AgentBinary(), prefix.Join("bin/agent"));
  std::string unit =
      ReadFile(std::string(agent::testing::SourceDir()) + "/packaging/agent.service");
  for (size_t p; (p = unit.find("/opt/agent")) != std::string::npos;)
    unit.replace(p, 10, prefix.path());
  WriteFile(prefix.Join("agent.service"), unit);
  auto r = RunProcess({tool, "verify", prefix.Join("agent.service")}, {"", {}, 60s});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Unknown keys and bad values are only warnings: none may name the unit.
  EXPECT_EQ((r.out + r.err).find("agent.service"), std::string::npos) << r.out << r.err;
  for (const char* key : {"Type=notify", "WatchdogSec=", "LimitNOFILE=", "CPUWeight="})
    EXPECT_NE(unit.find(key), std::string::npos) << key;
}

// Starts the agent through a shell line that sets limits first (the agent
// replaces the shell, so the child's pid is the agent's).
std::unique_ptr<Child> startLimited(const TempDir& dir, const std::string& limits, int port,
                                    const std::string& zk, const std::string& prefix = "") {
  WriteFile(dir.Join("cfg.json"), Config(dir, port, zk));
  auto c = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c",
                                                            limits + " && exec " + prefix +
                                                                agent::testing::AgentBinary() +
                                                                " -c " + dir.Join("cfg.json")});
  EXPECT_TRUE(WaitFor(
      [&] { return c->Out().find("[main] start agent success") != std::string::npos; }, 30s))
      << c->Out() << c->Err();
  return c;
}

std::string limitsLine(int pid, const std::string& name) {
  std::string all = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  size_t at = all.find(name);
  return at == std::string::npos ? "" : all.substr(at, all.find('\n', at) - at);
}

size_t openDescriptors(int pid) {
  return testing::ListDir("/proc/" + std::to_string(pid) + "/fd").size();
}

// Connected sockets that send nothing.
struct IdleCrowd {
  std::vector<int> fds;
  bool Open(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds.push_back(fd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    return true;
  }
  ~IdleCrowd() {
    for (int fd : fds) ::close(fd);
  }
};

// A service starts with 1024 descriptors: the agent raises the soft limit to
// the hard one and logs both. Where the hard limit is 1024 too, a crowd of
// idle connections larger than that cannot take the descriptors the agent
// needs: the listener closes what is beyond its share.
TEST_F(Running, DescriptorLimitRaisedAndKeptFromHttpClients) {
  {
    auto agent = startLimited(dir, "ulimit -Sn 1024", testing::FreePort(), zk->ConnStr());
    std::string line = limitsLine(agent->pid(), "Max open files");
    std::istringstream in(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    in >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_NE(soft, "1024") << line;
    EXPECT_NE(agent->Err().find("[main] open files limit: soft 1024 -> " + hard + ", hard " + hard),
              std::string::npos)
        << agent->Err();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
  }
  const int port = testing::FreePort();
  auto agent = startLimited(dir, "ulimit -n 1024", port, zk->ConnStr());
  IdleCrowd crowd;
  ASSERT_TRUE(crowd.Open(port, 1100));
  // The listener's share is reached and the rest are closed at once.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& n : testing::ListDir(dir.Join("log")))
          if (ReadFile(dir.Join("log/" + n)).find("connections open, the limit;") !=
              std::string::npos)
            return true;
        return false;
      },
      60s))
      << agent->Err();
  EXPECT_LT(openDescriptors(agent->pid()), 1024u - 256u);
  // The agent still opens files: its /proc readers, log and spool work.
  testing::HttpClient c("127.0.0.1", port);
  for (auto& fd : crowd.fds) ::close(fd);
  crowd.fds.clear();
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(c.Get("/api/stats")); }, 60s));
  std::string log;
  for (auto& n : testing::ListDir(dir.Join("log"))) log += ReadFile(dir.Join("log/" + n));
  EXPECT_EQ(log.find("too many open files"), std::string::npos);
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// When no worker thread can be had (the process limit reached), the request
// that needed one gets 503 and the agent goes on; nothing aborts.
TEST_F(Running, NoWorkerThreadMeans503NotAnAbort) {
  // The process limit binds an unprivileged user only.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const int port = testing::FreePort();
  auto agent = startLimited(dir, "true", port, zk->ConnStr(),
                            "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  testing::HttpClient c("127.0.0.1", port);
  ASSERT_TRUE(c.Get("/api/version"));
  // Lowered by the same user (no privilege is needed to lower a limit).
  auto p = RunProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "/usr/bin/prlimit", "--pid", std::to_string(agent->pid()), "--nproc=1:1"});
  ASSERT_EQ(p.status, 0) << p.err;
  for (int i = 0; i < 3; ++i) {
    auto r = testing::HttpClient("127.0.0.1", port).Post("/api/update", "[]", "application/json");
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r->status, 503) << r->body;
  }
  auto v = testing::HttpClient("127.0.0.1", port).Get("/api/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(agent->Wait(1ms), -1) << "the agent ended: " << agent->Err();
  std::string log;
  EXPECT_TRUE(WaitFor(
      [&] {
        log.clear();
        for (auto& n : testing::ListDir(dir.Join("log"))) log += ReadFile(dir.Join("log/" + n));
        return log.find("[http] cannot start a worker thread") != std::string::npos;
      },
      60s))
      << log;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// No TLS library and no other HTTP library is mapped into the agent.
TEST_F(Running, NoTlsLibraryMapped) {
  auto agent = Start();
  std::string maps = ReadFile("/proc/" + std::to_string(agent->pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libssl", "libcrypto", "httplib"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

// Every thread but the main one says what it is: none carries the program's
// name (a thread that names nothing inherits it) or that of the start-up
// thread, which ends once the agent runs.
TEST_F(Running, EveryThreadIsNamedAndStartUpEnds) {
  auto agent = Start();
  const std::string task = "/proc/" + std::to_string(agent->pid()) + "/task";
  const std::string program = ReadFile("/proc/" + std::to_string(agent->pid()) + "/comm");
  std::vector<std::string> unnamed;
  // Start-up ends right after its last line.
  EXPECT_TRUE(WaitFor(
      [&] {
        unnamed.clear();
        for (const auto& tid : testing::ListDir(task)) {
          if (tid == std::to_string(agent->pid())) continue;
          std::string comm = ReadFile(task + "/" + tid + "/comm");
          if (comm == program || comm == "start-up\n") unnamed.push_back(tid + ": " + comm);
        }
        return unnamed.empty();
      },
      10s))
      << ::testing::PrintToString(unnamed);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST(Binary, StopsWhileStartUpWaitsForZooKeeper) {
  TempDir dir;
  WriteFile(dir.Join("cfg.json"),
            Config(dir, testing::FreePort(), "127.0.0.1:" + std::to_string(testing::FreePort())));
  Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
  ASSERT_TRUE(
      WaitFor([&] { return agent.Err().find("read config file") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(300ms);  // into the wait for a ZooKeeper session
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_NE(agent.Err().find("[main] stopping agent ok"), std::string::npos) << agent.Err();
  EXPECT_EQ(agent.Out().find("start agent success"), std::string::npos);
}

// What a run in dir left there besides the files a test wrote.
std::vector<std::string> leftBehind(const TempDir& dir, const std::vector<std::string>& written) {
  std::vector<std::string> out;
  for (const auto& name : testing::ListDir(dir.path()))
    if (std::find(written.begin(), written.end(), name) == written.end()) out.push_back(name);
  return out;
}

// -t reads the file as a start and a reload do and answers 0 or 1, writing
// nothing: the log directory of the file and the default one (./log) stay
// absent.
TEST(Binary, CheckConfigurationAnswersAndTouchesNothing) {
  TempDir dir;
  WriteFile(dir.Join("good.json"), Config(dir, testing::FreePort()));
  // Clamped, not refused: a start would run with it.
  WriteFile(dir.Join("clamped.json"), R"({"log": {"logdir": ")" + dir.Join("log") +
                                          R"("}, "resend": {"splittime": 0, "retentiontime": 0}})");
  WriteFile(dir.Join("badkind.json"),
            R"({"http": {"listen_port": "x"}, "log": {"logdir": ")" + dir.Join("log") + R"("}})");
  WriteFile(dir.Join("broken.json"), "{\"ip\": ");
  testing::MakeFifo(dir.Join("fifo.json"));
  const std::vector<std::string> written = {"good.json", "clamped.json", "badkind.json",
                                            "broken.json", "fifo.json"};
  struct Case {
    std::string config;
    int status;
    std::string out, err;
  } cases[] = {
      {"good.json", 0, "configuration ok\n", ""},
      {"clamped.json", 0, "configuration ok\n", "resend.splittime 0 is below 1 second, using 1"},
      {"badkind.json", 1, "", "parse config file: " + dir.Join("badkind.json") + " fail: "},
      {"broken.json", 1, "",
       "parse config file: " + dir.Join("broken.json") + " fail: invalid JSON"},
      {"fifo.json", 1, "",
       "read config file: " + dir.Join("fifo.json") + " fail: not a regular file but a named pipe"},
      {"missing.json", 1, "", "config file: " + dir.Join("missing.json") + " is not existent"},
      {"", 1, "", "use -c to specify configuration file"},
  };
  for (const auto& c : cases) {
    auto r = Agent({"-t", "-c", c.config.empty() ? "" : dir.Join(c.config)}, dir.path());
    EXPECT_EQ(r.status, c.status) << c.config << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.config;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.config << ": " << r.err;
    EXPECT_EQ(leftBehind(dir, written), std::vector<std::string>{}) << c.config;
  }
}

// -once under AGENT_HOST_ROOT prints the values of the mounted tree, one a
// line as the demo collector prints them, and leaves nothing behind. The
// older kernel's meminfo has no MemAvailable: free memory is then the free
// pages plus buffers and page cache.
TEST(Binary, OncePrintsTheValuesOfTheHostTree) {
  struct Case {
    std::string tree;
    std::vector<std::string> lines;
  } cases[] = {
      {"two_cpu",
       {"sys.host.loadavg1min 127.0.0.1 {} = 0.5 @", "sys.host.loadavg15min 127.0.0.1 {} = 0.6 @",
        "sys.host.memory.used 127.0.0.1 {} = 8000000 @",
        "sys.host.memory.free 127.0.0.1 {} = 8000000 @",
        "sys.host.memory.used.percent 127.0.0.1 {} = 50 @",
        "sys.host.memory.swap.used 127.0.0.1 {} = 500000 @"}},
      {"old_kernel",
       {"sys.host.loadavg1min 127.0.0.1 {} = 3.2 @", "sys.host.loadavg5min 127.0.0.1 {} = 2.5 @",
        "sys.host.memory.used 127.0.0.1 {} = 2000000 @",
        "sys.host.memory.free 127.0.0.1 {} = 1000000 @",
        "sys.host.memory.used.percent 127.0.0.1 {} = 66.7 @",
        "sys.host.memory.swap.used 127.0.0.1 {} = 0 @"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.Join("cfg.json"), Config(dir, testing::FreePort()));
    testing::ProcOptions o;
    o.cwd = dir.path();
    o.env = {{"AGENT_HOST_ROOT",
              std::string(agent::testing::SourceDir()) + "/tests/fixtures/procfs/" + c.tree}};
    o.timeout = 60s;
    auto r = RunProcess({agent::testing::AgentBinary(), "-once", "-c", dir.Join("cfg.json")}, o);
    EXPECT_EQ(r.status, 0) << c.tree << "\n" << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    for (const auto& want : c.lines) {
      auto hit = std::find_if(got.begin(), got.end(),
                              [&](const std::string& l) { return l.rfind(want, 0) == 0; });
      EXPECT_NE(hit, got.end()) << c.tree << ": no line starting " << want << "\n" << r.out;
      // A whole value: "... @<stamp> gauge every <period>s".
      if (hit != got.end()) {
        EXPECT_TRUE(std::regex_match(*hit, std::regex(R"(.* @\d+ \w+ every \d+s)"))) << *hit;
      }
    }
    EXPECT_EQ(leftBehind(dir, {"cfg.json"}), std::vector<std::string>{}) << c.tree;
  }
}

TEST(Binary, UnusableLogDirectoryExits255) {
  TempDir dir;
  WriteFile(dir.Join("file"), "");
  WriteFile(dir.Join("cfg.json"),
            R"({"ip": "10.0.0.1", "log": {"logdir": ")" + dir.Join("file/sub") + R"("}})");
  auto r = Agent({"-c", dir.Join("cfg.json")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("Init Logger fail: ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace agent
