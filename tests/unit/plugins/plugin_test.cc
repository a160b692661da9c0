/*
 * Tests the plugin runner: fetching scripts and checking them against the plan's md5 digest,
 * running them, turning their JSON output into points sent upstream, and keeping failure and
 * latency statistics, plus the scheduler and its effect on watchdog pings. The PluginTest fixture
 * serves scripts from a loopback ScriptServer, points the settings at a temporary directory and
 * records every send through a RecordingUpstream. The run counter, the failure map and the latency
 * maps are process-wide and outlive each test, so tests read a value before a run and compare the
 * difference afterwards.
 */
#include "plugins/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/file.h"
#include "common/service_notify.h"
#include "plugins/plugin_scheduler.h"
#include "support/ahead_clock.h"
#include "support/http_fixture.h"
#include "support/log_capture.h"
#include "support/notify_socket.h"
#include "support/recording_upstream.h"
#include "support/test_util.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::LogText;
using testing::TempDir;
using testing::WaitFor;

// Serves scripts on a free loopback port at /scripts/<name>; counts requests.
class ScriptServer {
 public:
  // srv_ is the last member, so mu_, files_ and hits_ already exist when the router's handler,
  // which captures this, can first be called.
  ScriptServer() : srv_(routes()) {}
  void Put(const std::string& name, const std::string& content) {
    std::lock_guard g(mu_);
    files_[name] = content;
  }
  // operator[] creates a zero entry, so a name never requested reads as 0 hits.
  int Hits(const std::string& name) {
    std::lock_guard g(mu_);
    return hits_[name];
  }
  // The prefix ends in a slash, so a script name is appended to it directly.
  std::string Prefix() const { return srv_.Url("/scripts/"); }

 private:
  web::Router routes() {
    web::Router r;
    r.GetPrefix("/scripts/", [this](const web::Request& req) {
      std::lock_guard g(mu_);
      // The name is cut from the path as requested, still percent-encoded, which is why the
      // encoding test stores its files under the encoded form.
      std::string name = req.path.substr(std::string("/scripts/").size());
      // The hit is counted before the lookup, so a request that gets 404 still counts as one
      // download.
      ++hits_[name];
      auto it = files_.find(name);
      if (it == files_.end()) return web::Reply{404, "", ""};
      return web::Reply{200, "application/octet-stream", it->second};
    });
    return r;
  }
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  testing::WebServer srv_;
};

// The digest as the system's own tool computes it.
std::string md5sum(const std::string& content) {
  TempDir dir;
  testing::WriteFile(dir.Join("f"), content);
  // The file's path is passed as $0, so the shell command needs no quoting of it.
  auto r = testing::RunProcess({"/bin/sh", "-c", "md5sum < \"$0\"", dir.Join("f")});
  EXPECT_EQ(r.status, 0) << r.err;
  // md5sum prints the 32 hex digits first, followed by a marker for standard input, which is
  // dropped.
  return r.out.substr(0, 32);
}

// A script with no entry yet counts as 0, so before-and-after differences also work on a first
// run.
int64_t failures(const std::string& scriptName) {
  auto m = GetFailedNumMap();
  auto it = m.find(scriptName);
  return it == m.end() ? 0 : it->second;
}

// A script directory, a script server and the settings pointing at both.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.ip = "10.9.8.7";
    // The trailing slash matters because scriptPath and the runner join directory and name by
    // plain concatenation.
    settings_.dir = dir_.Join("plugins/");  // created by the first run
    settings_.wget = server_.Prefix();
    // A failed text send is not examined.
    sent_.text = [](const rpc::Upstream::StringValues&) { return Status::Error("upstream down"); };
  }

  std::string scriptPath(const std::string& name) { return settings_.dir + name; }

  // Serves a script and returns a plan for it.
  PluginItem plan(const std::string& name, const std::string& body, int64_t reportType = 0) {
    server_.Put(name, body);
    PluginItem item;
    // The frequency 60 and the metric name "app.<name>" reappear in the sent points' frequency and
    // in the time-out point's tag.
    item.set_frequency(60);
    item.set_scriptname(name);
    item.set_scriptmd5(md5sum(body));
    item.set_metricname("app." + name);
    item.set_reporttype(reportType);
    item.set_scripttimeout(10);
    return item;
  }

  TempDir dir_;
  ScriptServer server_;
  PluginSettings settings_;
  // Each call returns the current settings_, so changes made between runs (gray, ip, env) are seen
  // by the next run.
  const PluginSettingsFn read_ = [this] { return settings_; };
  testing::RecordingUpstream sent_;
};

TEST_F(PluginTest, CheckScriptDownloadsReplacesAndRefuses) {
  const std::string good = "#!/bin/sh\necho good\n";
  const std::string bad = "#!/bin/sh\necho tampered\n";
  ASSERT_TRUE(EnsureDir(settings_.dir).ok());
  struct Case {
    const char* name;
    const char* local;   // nullptr: no file
    const char* served;  // nullptr: 404
    bool ok;
    int downloads;
    const char* after;  // file content afterwards, nullptr: no file
  };
  const Case cases[] = {
      {"missing.sh", nullptr, good.c_str(), true, 1, good.c_str()},
      {"stale.sh", bad.c_str(), good.c_str(), true, 1, good.c_str()},
      {"current.sh", good.c_str(), bad.c_str(), true, 0, good.c_str()},
      // The served file does not match the plan either: never made runnable.
      {"served-bad.sh", nullptr, bad.c_str(), false, 1, bad.c_str()},
      {"still-bad.sh", bad.c_str(), bad.c_str(), false, 1, bad.c_str()},
      {"absent.sh", nullptr, nullptr, false, 1, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = scriptPath(c.name);
    if (c.local) testing::WriteFile(path, c.local);
    if (c.served) server_.Put(c.name, c.served);
    // The expected digest is always that of good, so a served bad body downloads but fails the
    // check.
    Status st = checkScript(settings_.wget, settings_.dir, c.name, md5sum(good));
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.ToString();
    // current.sh already matches locally, so no request is made; every other case fetches exactly
    // once.
    EXPECT_EQ(server_.Hits(c.name), c.downloads) << c.name;
    if (c.after) {
      EXPECT_EQ(testing::ReadFile(path), c.after) << c.name;
      struct stat sb;
      ASSERT_EQ(::stat(path.c_str(), &sb), 0);
      // Execute bits are set only when verification passed; a downloaded but mismatching file
      // stays on disk without them.
      EXPECT_EQ((sb.st_mode & 0111) != 0, c.ok)
          << c.name << ": only a verified script is made runnable";
    } else {
      EXPECT_FALSE(IsExist(path)) << c.name;
    }
  }
  // A 404 is reported with this fixed message.
  EXPECT_EQ(checkScript(settings_.wget, settings_.dir, "absent.sh", md5sum(good)).message(),
            "download script failed");
}

// Downloads are plain http, streamed to disk and capped: an https location
// fails with a clear line, an answer beyond the cap fails, and a failed
// download leaves the old script in place.
TEST_F(PluginTest, DownloadsArePlainHttpAndCapped) {
  ASSERT_TRUE(EnsureDir(settings_.dir).ok());
  const std::string old = "#!/bin/sh\necho old\n";
  // One byte over the cap must fail, while exactly kMaxScriptBytes in fits.sh succeeds.
  server_.Put("big.sh", std::string(kMaxScriptBytes + 1, '#'));
  server_.Put("fits.sh", std::string(kMaxScriptBytes, '#'));
  size_t mark = testing::LogMark();
  struct Case {
    std::string prefix, name;
    std::string error;  // empty: success
  };
  // The expected error is the unsupported-scheme line, not a connection error, so the scheme is
  // refused before port 1 is ever tried.
  const std::string https = "https://127.0.0.1:1/scripts/";
  std::vector<Case> cases = {
      {https, "tls.sh",
       "Get \"" + https +
           "tls.sh\": https is not supported: the agent carries no TLS library, use an "
           "http:// location"},
      {server_.Prefix(), "big.sh",
       "Get \"" + server_.Prefix() + "big.sh\": answer body larger than 16777216 bytes"},
      {server_.Prefix(), "fits.sh", ""},
  };
  for (const auto& c : cases) {
    // The old script is written before each case so a failed download can be shown to leave it
    // untouched.
    testing::WriteFile(scriptPath(c.name), old);
    Status st = downloadScript(c.prefix, settings_.dir, c.name);
    EXPECT_EQ(st.message(), c.error) << c.name;
    std::string now = testing::ReadFile(scriptPath(c.name));
    if (c.error.empty()) {
      EXPECT_EQ(now.size(), kMaxScriptBytes) << c.name;
    } else {
      EXPECT_EQ(now, old) << c.name;
      EXPECT_EQ(testing::CountSince(mark, "[plugins][downloadScript] http server:" + c.prefix +
                                              c.name + " ,error:" + c.error),
                1u)
          << testing::LogSince(mark);
    }
    // No temporary .download file may remain after either success or failure.
    EXPECT_FALSE(IsExist(scriptPath(c.name) + ".download")) << c.name;
  }
}

TEST_F(PluginTest, NumericOutputIsSentWithTimeoutPoint) {
  PluginItem item = plan("numeric.sh",
                         "#!/bin/sh\n"
                         "echo 'disk almost full' >&2\n"
                         "echo '[{\"Metric\":\"theirs\",\"Endpoint\":\"elsewhere\",\"Value\":3,"
                         "\"Tags\":\"disk=sda\",\"Timestamp\":5,\"Frequency\":7}]'\n");
  const int64_t records = PluginProcesNum.load();
  const int64_t failed = failures("numeric.sh");
  const int64_t before = Env::Default().NowUnix();
  size_t mark = LogText().size();
  PluginRun(item, read_, sent_);
  const int64_t after = Env::Default().NowUnix();

  ASSERT_EQ(sent_.NormalCalls().size(), 1u);
  EXPECT_EQ(sent_.NormalCalls()[0].attempt, 0);
  EXPECT_TRUE(sent_.GrayCalls().empty());
  // The script's own Metric, Endpoint, Timestamp and Frequency are overridden by the plan's metric
  // name, the settings' ip, the run time and the plan's frequency; only Value and Tags are kept.
  const auto values = sent_.NormalCalls()[0].batch;
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].metric(), "app.numeric.sh");
  EXPECT_EQ(values[0].endpoint(), "10.9.8.7");
  EXPECT_EQ(values[0].value(), 3);
  EXPECT_EQ(values[0].tags(), "disk=sda");
  EXPECT_EQ(values[0].frequency(), 60);
  EXPECT_GE(values[0].timestamp(), before);
  EXPECT_LE(values[0].timestamp(), after);
  EXPECT_EQ(values[1].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(values[1].endpoint(), "10.9.8.7");
  // Value 1 marks a run that finished within its time-out; the killed-run test expects 0.
  EXPECT_EQ(values[1].value(), 1);
  EXPECT_EQ(values[1].tags(), "plugin=app.numeric.sh");
  EXPECT_EQ(values[1].timestamp(), values[0].timestamp());
  EXPECT_EQ(values[1].frequency(), 60);
  // One numeric record was printed, so the run counter grows by one.
  EXPECT_EQ(PluginProcesNum.load() - records, 1);
  EXPECT_EQ(failures("numeric.sh"), failed);
  // Output on stderr is logged as an error but does not count as a failure.
  EXPECT_EQ(CountSince(mark, "[ERROR][plugins][PluginRun] exec plugin:" + scriptPath("numeric.sh") +
                                 " stderr, error:disk almost full"),
            1u);
  EXPECT_EQ(GetCurrentLatencyMap().count("numeric.sh"), 1u);
  EXPECT_EQ(GetMaxLantencyMap().count("numeric.sh"), 1u);

  // With gray servers configured the same list goes there too; the script is
  // already in place and not fetched again. A new address shows in the next run.
  settings_.gray = true;
  settings_.ip = "10.9.8.6";
  PluginRun(item, read_, sent_);
  ASSERT_EQ(sent_.GrayCalls().size(), 1u);
  EXPECT_EQ(sent_.GrayCalls()[0].batch.size(), 2u);
  const auto gray = sent_.GrayCalls()[0].batch;
  for (const auto& v : gray) EXPECT_EQ(v.endpoint(), "10.9.8.6");
  // The local copy already matches the digest, so the second run makes no new request.
  EXPECT_EQ(server_.Hits("numeric.sh"), 1);
}

TEST_F(PluginTest, KilledRunSendsLoneZeroPoint) {
  PluginItem item = plan("slow.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\nsleep 10\n");
  // A one-second time-out against a ten-second sleep makes the run get killed.
  item.set_scripttimeout(1);
  const int64_t failed = failures("slow.sh");
  size_t mark = LogText().size();
  PluginRun(item, read_, sent_);
  // The record printed before the kill is dropped; only the time-out point with value 0 is sent.
  ASSERT_EQ(sent_.NormalCalls().size(), 1u);
  ASSERT_EQ(sent_.NormalCalls()[0].batch.size(), 1u);
  const auto point = sent_.NormalCalls()[0].batch[0];
  EXPECT_EQ(point.metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(point.value(), 0);
  EXPECT_EQ(point.tags(), "plugin=app.slow.sh");
  EXPECT_EQ(point.frequency(), 60);
  EXPECT_EQ(failures("slow.sh") - failed, 1);
  EXPECT_EQ(CountSince(mark, "exec plugin:" + scriptPath("slow.sh") + " timeout, killed,jobid:"),
            1u);
}

TEST_F(PluginTest, ReportTypes) {
  // Type 1: text values go out with the string update, without a time-out point.
  PluginItem text =
      plan("text.sh", "#!/bin/sh\necho '[{\"Value\":\"up\",\"Tags\":\"svc=a\"}]'\n", 1);
  // The text send returns the error set in SetUp, but the recording upstream still keeps the call.
  PluginRun(text, read_, sent_);
  ASSERT_EQ(sent_.TextCalls().size(), 1u);
  ASSERT_EQ(sent_.TextCalls()[0].size(), 1u);
  EXPECT_EQ(sent_.TextCalls()[0][0].metric(), "app.text.sh");
  EXPECT_EQ(sent_.TextCalls()[0][0].endpoint(), "10.9.8.7");
  EXPECT_EQ(sent_.TextCalls()[0][0].value(), "up");
  EXPECT_EQ(sent_.TextCalls()[0][0].tags(), "svc=a");
  EXPECT_GT(sent_.TextCalls()[0][0].timestamp(), 0);
  EXPECT_TRUE(sent_.NormalCalls().empty());

  // Type 2 runs the script and sends nothing; an unknown type runs it and
  // is refused afterwards. Neither counts as a failure.
  TempDir marks;
  for (int64_t type : {2, 7}) {
    std::string name = "run-only-" + std::to_string(type) + ".sh";
    std::string mark = marks.Join(name);
    // Touching the mark file proves that the script actually ran even when nothing is sent.
    PluginItem item = plan(name, "#!/bin/sh\ntouch " + mark + "\necho '[{\"Value\":1}]'\n", type);
    const int64_t failed = failures(name);
    size_t logMark = LogText().size();
    PluginRun(item, read_, sent_);
    EXPECT_TRUE(IsExist(mark)) << type;
    EXPECT_EQ(failures(name), failed) << type;
    const char* line = type == 2 ? "[INFO][plugins][PluginRun] exec plugin:"
                                 : "[WARN][plugins][PluginRun] plugin.ReportType illegal";
    EXPECT_EQ(CountSince(logMark, line), 1u) << type;
  }
  // Only the type 1 text call went out; types 2 and 7 sent nothing.
  EXPECT_EQ(sent_.Total(), 1u);
}

TEST_F(PluginTest, FailedRunsAreCountedAndSendNothing) {
  struct Case {
    const char* name;
    std::string body;
    int64_t reportType;
    int64_t failures;
    int64_t records;  // numeric records counted
    std::string logged;
  };
  // records counts numeric records as they are read, so the mixed list counts 2 even though the
  // run fails; exit3.sh prints valid output but fails on its exit status and counts none.
  const Case cases[] = {
      {"silent.sh", "#!/bin/sh\n", 0, 1, 0, "json.Unmarshal stdout of "},
      {"wrong-kind.sh", "#!/bin/sh\necho '[{\"Value\":\"x\"},{\"Value\":2}]'\n", 0, 1, 2,
       "json.Unmarshal stdout of "},
      // A bad text output is logged but not counted.
      {"bad-text.sh", "#!/bin/sh\necho '{oops'\n", 1, 0, 0, "json.Unmarshal stdout of "},
      {"exit3.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\nexit 3\n", 0, 1, 0,
       " failed, error:exit status 3,jobid:"},
      {"no-shebang.sh", "echo hi\n", 0, 1, 0, "[ERROR][plugins][PluginRun] exec plugin:"},
  };
  for (const Case& c : cases) {
    PluginItem item = plan(c.name, c.body, c.reportType);
    const int64_t records = PluginProcesNum.load();
    const int64_t failed = failures(c.name);
    size_t mark = LogText().size();
    PluginRun(item, read_, sent_);
    EXPECT_EQ(failures(c.name) - failed, c.failures) << c.name;
    EXPECT_EQ(PluginProcesNum.load() - records, c.records) << c.name;
    EXPECT_EQ(CountSince(mark, c.logged), 1u) << c.name;
    // Latency is recorded for failed runs too.
    EXPECT_EQ(GetCurrentLatencyMap().count(c.name), 1u) << c.name;
  }
  EXPECT_EQ(sent_.Total(), 0u);
}

TEST_F(PluginTest, PlanNamesAreCheckedBeforeAnythingRuns) {
  server_.Put("a.sh", "#!/bin/sh\n");
  struct Case {
    std::string names;
    std::string sums;
    std::string logged;
  };
  const std::string sum = md5sum("#!/bin/sh\n");
  // Each case fails at the name check: a count mismatch, an empty name (alone or after a trailing
  // comma), an absolute path, a path with a directory or "..", or a name with control or NUL
  // characters.
  const Case cases[] = {
      {"a.sh,b.sh", sum,
       "[WARN][plugins][PluginRun] number of scripts is not equal number of md5sum"},
      {"", sum, "[ERROR][plugins][PluginRun] illegal script name:\"\""},
      {"a.sh,", sum + "," + sum, "[ERROR][plugins][PluginRun] illegal script name:\"\""},
      {"/bin/true", sum, "illegal script name:\"/bin/true\""},
      {"../a.sh", sum, "illegal script name:\"../a.sh\""},
      {"sub/a.sh", sum, "illegal script name:\"sub/a.sh\""},
      {"..", sum, "illegal script name:\"..\""},
      {"a.sh,../../etc/cron.d/x", sum + "," + sum, "illegal script name:\"../../etc/cron.d/x\""},
      // Control characters would split the download's request line, and a
      // NUL would name another file than the one checked; both are logged
      // escaped.
      {"a.sh\r\nX-Injected: 1", sum, "illegal script name:\"a.sh\\r\\nX-Injected: 1\""},
      {std::string("z\0.sh", 5), sum, "illegal script name:\"z\\x00.sh\""},
      {"a\tb.sh", sum, "illegal script name:\"a\\tb.sh\""},
      {"a\x7f.sh", sum, "illegal script name:\"a\\x7f.sh\""},
  };
  for (const Case& c : cases) {
    PluginItem item;
    item.set_frequency(60);
    item.set_scriptname(c.names);
    item.set_scriptmd5(c.sums);
    // Failures are keyed by the whole comma-separated name string.
    const int64_t failed = failures(c.names);
    size_t mark = LogText().size();
    PluginRun(item, read_, sent_);
    EXPECT_EQ(failures(c.names) - failed, 1) << c.names;
    EXPECT_EQ(CountSince(mark, c.logged), 1u) << c.names;
  }
  // No download was attempted, and the script directory was never created.
  EXPECT_EQ(server_.Hits("a.sh"), 0);
  EXPECT_FALSE(IsExist(settings_.dir));
  EXPECT_EQ(sent_.Total(), 0u);
  // The file helpers refuse such names on their own too.
  EXPECT_FALSE(checkScript(server_.Prefix(), dir_.path() + "/", "../x", sum).ok());
  EXPECT_FALSE(downloadScript(server_.Prefix(), dir_.path() + "/", "a/../../x").ok());
  EXPECT_FALSE(downloadScript(server_.Prefix(), dir_.path() + "/", "a\r\nX: 1").ok());
  EXPECT_FALSE(
      checkScript(server_.Prefix(), dir_.path() + "/", std::string("z\0.sh", 5), sum).ok());
  // The name with a NUL was not cut at the NUL into a file named "z".
  EXPECT_FALSE(IsExist(dir_.Join("z")));
}

// Any other name is sent percent-encoded, as a well-formed request line, and
// the script lands under its own name.
TEST_F(PluginTest, NamesAreSentPercentEncoded) {
  ASSERT_TRUE(EnsureDir(settings_.dir).ok());
  const std::string body = "#!/bin/sh\necho hi\n";
  struct Case {
    std::string name, sent;
  };
  // Unreserved characters pass as they are; a space, the UTF-8 bytes of non-ASCII text, and ? # %
  // + & = ; are percent-encoded.
  const Case cases[] = {
      {"plain-1_2.~sh", "plain-1_2.~sh"},       {"a b.sh", "a%20b.sh"},
      {"温度.sh", "%E6%B8%A9%E5%BA%A6.sh"},     {"q?x#y%z.sh", "q%3Fx%23y%25z.sh"},
      {"a+b&c=d;e.sh", "a%2Bb%26c%3Dd%3Be.sh"},
  };
  for (const auto& c : cases) {
    // The server keys files by the raw path, so the body is stored under the encoded name.
    server_.Put(c.sent, body);
    Status st = checkScript(settings_.wget, settings_.dir, c.name, md5sum(body));
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.ToString();
    EXPECT_EQ(server_.Hits(c.sent), 1) << c.name;
    // On disk the script keeps its decoded name.
    EXPECT_EQ(testing::ReadFile(scriptPath(c.name)), body) << c.name;
  }
}

TEST(PluginStats, LatencyKeepsLastAndLargest) {
  // The fake clock stands still, so each elapsed time equals exactly the offset given to
  // startBefore.
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(1000000s));
  const Env env(clock);
  PluginItem item;
  item.set_scriptname("stats.sh,helper.sh");
  // Returns a start time d before now, in nanoseconds since the epoch.
  auto startBefore = [&](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (clock->Now() - d).time_since_epoch())
        .count();
  };
  // The three runs take 5000, 1200 and 7 ms: the current map keeps the last, the max map the
  // largest.
  updateLatency(env, startBefore(5000ms), item);
  updateLatency(env, startBefore(1200ms), item);
  auto copy = GetCurrentLatencyMap();
  updateLatency(env, startBefore(7ms), item);

  // The map taken before the third update still reads 1200.
  EXPECT_EQ(copy.at("stats.sh,helper.sh"), 1200);  // a copy is not affected later
  EXPECT_EQ(GetCurrentLatencyMap().at("stats.sh,helper.sh"), 7);
  EXPECT_EQ(GetMaxLantencyMap().at("stats.sh,helper.sh"), 5000);

  const int64_t failed = failures("stats.sh,helper.sh");
  updateFailedNum(item);
  updateFailedNum(item);
  EXPECT_EQ(failures("stats.sh,helper.sh") - failed, 2);
}

TEST_F(PluginTest, SchedulerRefusesBadFrequencyAndRunsUntilStopped) {
  for (int64_t freq : {0, -5}) {
    PluginItem item;
    item.set_frequency(freq);
    item.set_scriptname("never.sh");
    size_t mark = LogText().size();
    PluginScheduler s(item, read_, sent_);
    EXPECT_FALSE(s.Schedule().ok());
    EXPECT_EQ(CountSince(mark, "[ERROR][plugins][Schedule] script: never.sh , frequency:" +
                                   std::to_string(freq)),
              1u);
  }

  // Period 1 s, offset 0: the runs of a plan with a refused name fail fast.
  PluginItem item;
  item.set_frequency(1);
  // The name contains "..", so every run fails at the name check straight away, and a 1 s period
  // gives two failures well within 10 s.
  item.set_scriptname("../tick.sh");
  item.set_scriptmd5("x");
  const int64_t failed = failures("../tick.sh");
  PluginScheduler s(item, read_, sent_);
  ASSERT_TRUE(s.Schedule().ok());
  // A plan that is already scheduled refuses a second Schedule.
  EXPECT_FALSE(s.Schedule().ok());
  ASSERT_TRUE(WaitFor([&] { return failures("../tick.sh") - failed >= 2; }, 10s));
  s.Stop();
}

// A plugin run that never ends (a script waiting for ever within a long
// time-out) stops the watchdog pings; a plan between runs does not.
TEST_F(PluginTest, AStuckRunStopsTheWatchdogPings) {
  testing::NotifySocket manager;
  const std::string release = dir_.Join("release");
  struct Case {
    const char* name;
    std::string body;
    bool wantPing;
  } cases[] = {
      {"runs that end", "#!/bin/sh\necho '[]'\n", true},
      {"a run that waits", "#!/bin/sh\nwhile [ ! -e " + release + " ]; do sleep 0.1; done\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Report type 2 runs the script without sending anything.
    PluginItem item = plan(c.wantPing ? "ends.sh" : "waits.sh", c.body, 2);
    item.set_frequency(1);  // no offset: the first run starts at once
    // A one-hour time-out keeps the waiting script from being killed during the test.
    item.set_scripttimeout(3600);
    std::filesystem::remove(release);
    const size_t mark = LogText().size();
    auto clock = std::make_shared<testing::AheadClock>();
    const Env env(clock);
    service::Liveness live(env);
    // env lives only for this iteration, so the pointer is reset to the default clock at the end
    // of the loop.
    settings_.env = &env;  // the runs' clock too
    {
      PluginScheduler s(item, read_, sent_, live);
      ASSERT_TRUE(s.Schedule().ok());
      ASSERT_TRUE(WaitFor([&] { return CountSince(mark, "start exec plugin:") >= 1; }, 30s));
      // Jumping the clock three hours takes every run past its allowance.
      clock->Advance(std::chrono::hours(3));  // past any allowance
      if (c.wantPing) {
        // A run that the jump caught in progress ends at once.
        EXPECT_TRUE(WaitFor([&] { return service::FeedWatchdog(live); }, 30s));
        EXPECT_EQ(manager.Next(), "WATCHDOG=1");
      } else {
        EXPECT_FALSE(service::FeedWatchdog(live));
        EXPECT_EQ(manager.Next(), "");
      }
      // Creating the release file lets the waiting script end so that Stop can return.
      testing::WriteFile(release, "");
      s.Stop();
    }
    // A plan that stopped is no longer watched.
    EXPECT_TRUE(service::FeedWatchdog(live));
    EXPECT_EQ(manager.Next(), "WATCHDOG=1");
    settings_.env = &Env::Default();
  }
}

}  // namespace
}  // namespace agent::plugins
