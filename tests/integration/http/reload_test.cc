// "/api/reload" through a real listener: what it answers on each face, what
// it tells the console, and that concurrent reloads leave the configuration
// and the logger from the same file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "http/http.h"
#include "http_env.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::http {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

class ReloadTest : public ::testing::Test {
 protected:
  std::string cfgText(const std::string& zk, const std::string& logdir,
                      const std::string& extra = "") {
    return "{\"ip\":\"10.1.2.3\",\"zk\":\"" + zk + "\"," + extra +
           "\"http\":{\"enabled\":true},\"log\":{\"logdir\":\"" + logdir +
           "\",\"logprefix\":\"r_\",\"loglevel\":\"DEBUG\"}}";
  }
  TempDir d_;
  std::string path_ = d_.Join("cfg.json");
};

// A token written as a number is refused by the field's name: the digits
// reach neither the answer nor the log. On the host address, which faces the
// network, the answer does not carry the loader's text at all.
TEST_F(ReloadTest, ARefusedFileShowsNoSecretAndTheHostNoLoaderText) {
  WriteFile(path_, cfgText("a:1", d_.path()));
  ASSERT_TRUE(config::TryLoadConfig(path_, false).ok());
  WriteFile(path_, cfgText("b:2", d_.path(), "\"transfer\":{\"token\":9876543210},"));
  for (Face face : {Face::kLoopback, Face::kHost}) {
    SCOPED_TRACE(face == Face::kHost ? "host" : "loopback");
    Listener l(MainRoutes(face, testing::LiveUpstream()));
    size_t mark = agent::testing::LogMark();
    auto r = l.Client().Get("/api/reload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_THAT(r->body, Not(HasSubstr("9876543210")));
    if (face == Face::kHost) {
      EXPECT_THAT(r->body, Not(HasSubstr(path_)));
      EXPECT_THAT(r->body, Not(HasSubstr("token")));
    } else {
      EXPECT_THAT(r->body, HasSubstr("field transfer.token"));
    }
    std::string log = agent::testing::LogSince(mark);
    EXPECT_THAT(log, HasSubstr("[http][router] reload config failed"));
    EXPECT_THAT(log, HasSubstr("field transfer.token"));
    EXPECT_THAT(log, Not(HasSubstr("9876543210")));
    EXPECT_EQ(config::Config()->Zk.load(), "a:1");
  }
}

// A reload loads the file verbosely, as at start: the console says so.
TEST_F(ReloadTest, SuccessIsReportedOnTheConsole) {
  WriteFile(path_, cfgText("a:1", d_.path()));
  ASSERT_TRUE(config::TryLoadConfig(path_, false).ok());
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();
  agent::testing::HttpResult r;
  ::testing::internal::CaptureStderr();
  r = c.Get("/api/reload");
  std::fflush(stderr);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_THAT(err, HasSubstr("[INFO][config][LoadConfig] read config file: " + path_ + " success"));
}

// Reloads racing while the file changes between two versions: whichever
// reload answers last decides both the configuration and the log directory.
TEST_F(ReloadTest, ConcurrentReloadsAgreeOnOneFile) {
  const std::string dirs[2] = {d_.Join("log-a"), d_.Join("log-b")};
  const std::string texts[2] = {cfgText("a:1", dirs[0]), cfgText("b:2", dirs[1])};
  for (int i = 0; i < 2; ++i) WriteFile(d_.Join("v" + std::to_string(i)), texts[i]);
  WriteFile(path_, texts[0]);
  ASSERT_TRUE(config::TryLoadConfig(path_, false).ok());
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  int mismatches = 0;
  for (int round = 0; round < 40; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
      ts.emplace_back([&, t] {
        auto c = l.Client();
        ASSERT_TRUE(c.Connect());
        ready.fetch_add(1);
        while (ready.load() < 6) std::this_thread::yield();
        // Two threads switch the file between the versions as the others reload.
        if (t < 2) {
          std::string tmp = path_ + ".tmp" + std::to_string(t);
          WriteFile(tmp, texts[(round + t) % 2]);
          std::filesystem::rename(tmp, path_);
        }
        auto r = c.Get("/api/reload");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
      });
    }
    for (auto& t : ts) t.join();
    const int used = config::Config()->Zk.load() == "a:1" ? 0 : 1;
    const std::string logDir = std::filesystem::path(logger::CurrentFile()).parent_path();
    if (logDir != dirs[used]) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace agent::http
