/*
 * Runs getCmdOutBytes on real shell commands and CheckAddr against a local web server. Output is
 * returned only when the command exits zero within its time limit. A nonzero exit or a timeout
 * gives a fixed status message, logs the command text, and is checked by counting log lines after
 * a mark. LocalServer's /slow handler waits on a condition variable until the server object is
 * destroyed, so a check against it runs to its overall limit.
 */
#include "collect/command_output.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/http_fixture.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using testing::CountSince;
using testing::LogText;

TEST(GetCmdOutBytes, OutputFailureAndTimeout) {
  auto hi = getCmdOutBytes("echo hi");
  ASSERT_TRUE(hi.ok());
  EXPECT_EQ(*hi, "hi\n");

  size_t mark = LogText().size();
  // Output written before a nonzero exit is thrown away. The status carries no exit code; only the
  // log line has it.
  auto failed = getCmdOutBytes("echo partial; exit 3");
  EXPECT_EQ(failed.status().message(), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_EQ(CountSince(mark,
                       "[ERROR][sys][getCmdOutBytes] exec cmd:echo partial; exit 3 failed, "
                       "error:exit status 3"),
            1u);

  // sleep 10 outlasts the limit, and the helper that kills it logs its own warning too.
  auto slow = getCmdOutBytes("echo early; sleep 10");
  EXPECT_EQ(slow.status().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_EQ(CountSince(mark,
                       "[ERROR][sys][getCmdOutBytes] exec cmd:echo early; sleep 10 timeout, "
                       "killed"),
            1u);
  EXPECT_EQ(CountSince(mark, "[WARN][plugins][CmdRunWithTimeout] timeout, process:"), 1u);
}

class LocalServer {
 public:
  LocalServer() : srv_(routes()) {}
  // Releasing in the destructor body, before any member is destroyed, lets a blocked /slow handler
  // return so the server can shut down.
  ~LocalServer() {
    {
      std::lock_guard g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string Url(const std::string& path) const { return srv_.Url(path); }

 private:
  web::Router routes() {
    web::Router r;
    r.Get("/missing", [](const web::Request&) { return web::Reply{404, "", ""}; });
    r.Get("/big", [](const web::Request&) {
      return web::Reply{200, "text/plain", std::string(1 << 20, 'x')};
    });
    r.Get("/", [](const web::Request&) { return web::Reply{200, "text/plain", "root"}; });
    r.Get(
        "/slow",
        [this](const web::Request&) {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return released_; });
          return web::Reply{200, "text/plain", "late"};
        },
        web::Run::kWorker);
    return r;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Declared last so it is destroyed first, while mu_ and cv_ still exist for a handler that is
  // finishing.
  testing::WebServer srv_;
};

// Any HTTP answer counts, even a 404, and a query and fragment are accepted. A closed port, a
// missing scheme, a non-http scheme, a missing host or an empty string all fail.
TEST(CheckAddr, AnyAnswerCountsAsReachable) {
  LocalServer srv;
  EXPECT_TRUE(CheckAddr(srv.Url("/missing")));
  EXPECT_TRUE(CheckAddr(srv.Url("/big?x=1#frag")));
  EXPECT_TRUE(CheckAddr(srv.Url("")));
  int closed = testing::FreePort();
  EXPECT_FALSE(CheckAddr("http://127.0.0.1:" + std::to_string(closed) + "/"));
  for (const char* bad : {"", "127.0.0.1/x", "ftp://127.0.0.1/", "http://"})
    EXPECT_FALSE(CheckAddr(bad)) << bad;
}

// A server that accepts but never answers fails the check at the overall limit.
TEST(CheckAddr, SilentServerFails) {
  LocalServer srv;
  EXPECT_FALSE(CheckAddr(srv.Url("/slow")));
}

}  // namespace
}  // namespace agent::collect
