// Our in-process figures against the tools they replace, run at the same
// moment on this host. Each comparison states its tolerance: the host keeps
// changing between the two readings. A missing tool skips its comparison.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "collect/process_cpu.h"
#include "collect/sys/fields.h"
#include "collect/sys/net_tcp.h"
#include "collect/sys/proc_info.h"
#include "collect/sys/tree_size.h"
#include "collect/top.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using testing::RunProcess;
using testing::TempDir;
namespace fs = std::filesystem;

// The tool's path, "" when it is not installed.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (fs::exists(dir + name)) return dir + name;
  return "";
}

#define NEED_TOOL(name) \
  if (tool(name).empty()) GTEST_SKIP() << name << " is not installed here: nothing to compare with"

// Loopback connections held open for the comparison. With `ipv6`, the
// client ends are IPv6 sockets (to the IPv4-mapped loopback address, which
// needs no IPv6 loopback), so that both address families are counted.
class Connections {
 public:
  explicit Connections(int n, bool ipv6 = false) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto port = htons(static_cast<uint16_t>(listener_.port()));
      int rc = -1;
      if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = port;
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
        a.sin6_addr.s6_addr[12] = 127;
        a.sin6_addr.s6_addr[15] = 1;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = port;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      if (rc == 0)
        fds_.push_back(fd);
      else
        ::close(fd);
    }
  }
  size_t size() const { return fds_.size(); }
  ~Connections() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  testing::LoopbackListener listener_;
  std::vector<int> fds_;
};

TEST(AgainstTheTools, SocketStatesMatchSs) {
  NEED_TOOL("ss");
  Connections held(8);  // 16 established ends at least
  // 8 more client ends of the IPv6 family: a reader that dumps one family
  // only is short by more than the tolerance.
  Connections held6(8, true);
  ASSERT_EQ(held6.size(), 8u);
  // Sockets open and close between the three readings: they must agree within
  // 5 or 10 %, the larger, in one of several tries (a busy machine, a parallel
  // test run, can open and close dozens between two readings). A reader that
  // counts wrongly never agrees.
  std::string last;
  bool agreed = false;
  for (int attempt = 0; attempt < 20 && !agreed; ++attempt) {
    auto ss = RunProcess({tool("ss"), "-tan"});
    auto byNetlink = sys::SocketStatesByNetlink();
    auto byProc = sys::SocketStatesByProc(Env());
    ASSERT_EQ(ss.status, 0) << ss.err;
    ASSERT_TRUE(byNetlink.ok()) << byNetlink.status().message();
    ASSERT_TRUE(byProc.ok()) << byProc.status().message();
    std::map<std::string, double> theirs{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
    for (auto line : sys::Lines(ss.out)) {
      auto w = sys::Fields(line);
      if (!w.empty() && theirs.count(std::string(w[0]))) theirs[std::string(w[0])] += 1;
    }
    EXPECT_GE(theirs["ESTAB"], 32);
    agreed = true;
    last.clear();
    for (const auto& [state, n] : theirs) {
      const double tolerance = std::max(5.0, n * 0.1);
      if (std::abs(byNetlink->at(state) - n) > tolerance ||
          std::abs(byProc->at(state) - n) > tolerance)
        agreed = false;
      last += fmt::format("{}: netlink {}, tables {}, ss {}; ", state, byNetlink->at(state),
                          byProc->at(state), n);
    }
    if (!agreed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(agreed) << last;
}

TEST(AgainstTheTools, UpdaterLookupMatchesPgrep) {
  NEED_TOOL("pgrep");
  const std::string token = fmt::format("h16-lookup-probe-{}", ::getpid());
  // Two commands, so the shell stays (a single one may be exec'd).
  testing::Child probe({tool("sh"), "-c", "sleep 60; true", token});
  // Until the child has exec'd the shell it still carries this test's
  // command line, and pgrep (run first) would not find it.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto cmd = testing::ReadFile(fmt::format("/proc/{}/cmdline", probe.pid()));
        return cmd.find(token) != std::string::npos;
      },
      30s));
  auto pg = RunProcess({tool("pgrep"), "-f", token});
  auto ours = pidOf(Env(), token);
  ASSERT_TRUE(ours.ok()) << ours.status().message();
  EXPECT_EQ(*ours, std::string(TrimSpace(pg.out)));  // exact: the same process
  EXPECT_EQ(*ours, std::to_string(probe.pid()));

  auto none = pidOf(Env(), token + "-absent");
  EXPECT_EQ(none.status().message(), "process not exist");
  EXPECT_EQ(RunProcess({tool("pgrep"), "-f", token + "-absent"}).out, "");
}

TEST(AgainstTheTools, OpenDescriptorsMatchLs) {
  NEED_TOOL("ls");
  testing::Child probe({tool("sleep"), "60"});
  const std::string dir = fmt::format("/proc/{}/fd", probe.pid());
  // Until `sleep` has started and loaded its libraries, the child's
  // descriptors change (what it took from the test process, closed at exec;
  // the loader's files): the two counts must agree once it sleeps. A wrong
  // count ("." and ".." included, say) never agrees.
  size_t theirs = 0;
  Result<uint64_t> ours = Status::Error("not read");
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        theirs = sys::Lines(RunProcess({tool("ls"), dir}).out).size();
        auto h = sys::ProcessHandle::New(Env::Default(), probe.pid());
        if (!h.ok()) return false;
        ours = h->OpenFiles();
        return ours.ok() && *ours == theirs;
      },
      30s))
      << "ours " << (ours.ok() ? std::to_string(*ours) : ours.status().message()) << ", ls "
      << theirs;
}

TEST(AgainstTheTools, SpoolSizeMatchesDu) {
  NEED_TOOL("du");
  TempDir spool;
  fs::create_directories(spool.Join("a/b"));
  testing::WriteFile(spool.Join("one"), std::string(3 << 20, 'x'));
  testing::WriteFile(spool.Join("a/two"), std::string(70000, 'y'));
  testing::WriteFile(spool.Join("a/b/three"), "z");
  fs::create_hard_link(spool.Join("one"), spool.Join("a/one-again"));  // counted once
  fs::create_symlink("one", spool.Join("link"));                       // not followed
  auto du = RunProcess({tool("du"), "-sb", spool.path()});
  auto ours = sys::TreeBytes(spool.path());
  ASSERT_EQ(du.status, 0) << du.err;
  ASSERT_TRUE(ours.ok()) << ours.status().message();
  auto w = sys::Fields(du.out);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(std::to_string(*ours), std::string(w[0]));  // exact: nothing else writes here
}

TEST(AgainstTheTools, BusyProcessMatchesTop) {
  NEED_TOOL("top");
  testing::Child spinner({tool("sh"), "-c", "while :; do :; done"});
  TopSampler sampler;
  ASSERT_TRUE(sampler.Sample(Env()).ok());
  // top's second iteration covers the same two seconds as our second sample.
  auto top = std::async(std::launch::async, [&] {
    return RunProcess(
        {tool("top"), "-b", "-n", "2", "-d", "2", "-p", std::to_string(spinner.pid())});
  });
  std::this_thread::sleep_for(2s);
  auto usages = sampler.Sample(Env(), 100000);
  auto out = top.get();
  ASSERT_TRUE(usages.ok());
  ASSERT_EQ(out.status, 0) << out.err;
  double topCpu = -1, topMem = -1;
  for (auto line : sys::Lines(out.out)) {  // the last line of the pid wins
    auto w = sys::Fields(line);
    if (w.size() >= 12 && w[0] == std::to_string(spinner.pid())) {
      topCpu = *sys::ParseFloat(w[8]);
      topMem = *sys::ParseFloat(w[9]);
    }
  }
  ASSERT_GE(topCpu, 0) << out.out;
  const TopUsage* mine = nullptr;
  for (const auto& u : *usages)
    if (static_cast<int>(u.Pid) == spinner.pid()) mine = &u;
  ASSERT_NE(mine, nullptr);
  // The windows differ by the time a process takes to start; on a shared,
  // loaded host the spinner's share moves within them: 25 points.
  EXPECT_NEAR(mine->Cpu, topCpu, 25) << "ours " << mine->Cpu << ", top " << topCpu;
  EXPECT_NEAR(mine->Mem, topMem, 0.2);
  EXPECT_EQ(mine->Process, "sh");
}

}  // namespace
}  // namespace agent::collect
