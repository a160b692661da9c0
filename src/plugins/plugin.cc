/*
 * Keeps plugin scripts in line with a plan, runs them and reports what they print. PluginRun
 * checks the comma-separated script names and MD5 sums pairwise. Each script is checked through
 * checkScript, which downloads it via downloadScript when it is missing or its hash differs. Only
 * the first script is then executed, under a timeout, and its stdout is parsed as JSON metrics
 * according to the item's report type. Latency, maximum latency and failure counts per script-name
 * string live in three global StatTables guarded by their own mutexes. A LatencyGuard records the
 * latency on every return path of a run.
 */
#include "plugins/plugin.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/file.h"
#include "exec/command.h"
#include "log/log.h"
#include "log/outside.h"
#include "web/http_client.h"

namespace agent::plugins {

// Keyed by the item's full scriptname string: the last run latency in ms, the largest seen, and
// the failure count; PluginProcesNum adds up the values read from report-type-0 output.
StatTable PluginLatencyMap;
StatTable PluginMaxLatencyMap;
StatTable PluginFailedLatencyMap;
std::atomic<int64_t> PluginProcesNum{0};

// Returns a snapshot taken under the shared lock, so callers can read it afterwards without
// holding mu_.
StatTable::Map StatTable::Copy() const {
  std::shared_lock g(mu_);
  return m_;
}

StatTable::Map GetCurrentLatencyMap() { return PluginLatencyMap.Copy(); }
StatTable::Map GetMaxLantencyMap() { return PluginMaxLatencyMap.Copy(); }
StatTable::Map GetFailedNumMap() { return PluginFailedLatencyMap.Copy(); }

namespace {

constexpr char kTimeoutMetric[] = "sys.host.plugin.timeout";
// Seconds a script may run when its item gives no positive timeout.
constexpr int64_t kDefaultTimeout = 30;
// Longer limits are taken as this one, so the wait's deadline cannot overflow.
constexpr int64_t kMaxTimeout = int64_t{10} * 365 * 24 * 3600;

int64_t nowNs(const Env& env) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(env.Now().time_since_epoch()).count();
}

// Keeps empty pieces: "a,b" gives ["a","b"], "a,,b" gives ["a","","b"] and "" gives [""]. The last
// substr runs with comma == npos, which takes the rest of the string. Empty names later fail
// validScriptName.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// MD5 of an open file's content as lower-case hex.
Result<std::string> md5Of(int fd) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  unsigned char buf[65536];
  while (true) {
    // Reads from the descriptor's current offset in 64 KiB chunks until end of file, retrying a
    // read interrupted by a signal.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error("read: " + ErrnoText(errno));
    }
    MD5Update(&ctx, buf, static_cast<size_t>(n));
  }
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5End(&ctx, hex);  // lower-case hex
  return std::string(hex);
}

Result<std::string> md5OfFile(const std::string& path) {
  // The descriptor is closed whether or not hashing succeeded.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  auto sum = md5Of(fd);
  ::close(fd);
  return sum;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked, so the rest is offered again until data is empty;
    // an interrupted call is simply retried.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(ErrnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

// Runs updateLatency on every way out of a run.
class LatencyGuard {
 public:
  // The start time is taken at construction; item is held by reference and must outlive the guard.
  LatencyGuard(const Env& env, const PluginItem& item)
      : env_(env), start_(nowNs(env)), item_(item) {}
  ~LatencyGuard() { updateLatency(env_, start_, item_); }
  LatencyGuard(const LatencyGuard&) = delete;
  LatencyGuard& operator=(const LatencyGuard&) = delete;

 private:
  const Env& env_;
  int64_t start_;
  const PluginItem& item_;
};

}  // namespace

// Rejects "/" anywhere and any "..", even inside a name such as "a..b", so a name cannot leave the
// directory.
bool validScriptName(std::string_view name) {
  // A control character (NUL included) would split the download's request
  // line or end the file name early; a name stays one file of the directory.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos &&
         std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

namespace {

// A script name as a URL path segment: everything but the unreserved
// characters percent-encoded, so that blanks, "?", "#" and UTF-8 make a
// well-formed request for the file of that name.
std::string percentEncoded(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      // Example: a blank (0x20) becomes kHex[2], kHex[0], i.e. "%20", so "my script.sh" is
      // requested as "my%20script.sh".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace

void updateLatency(const Env& env, int64_t startNs, const PluginItem& item) {
  // Both tables are locked, always in this order, so the latest and maximum values change
  // together; milliseconds are truncated from nanoseconds.
  std::unique_lock latency(PluginLatencyMap.mu_);
  std::unique_lock max(PluginMaxLatencyMap.mu_);
  int64_t ms = (nowNs(env) - startNs) / 1000000;
  PluginLatencyMap.m_[item.scriptname()] = ms;
  auto it = PluginMaxLatencyMap.m_.find(item.scriptname());
  if (it == PluginMaxLatencyMap.m_.end()) {
    PluginMaxLatencyMap.m_.emplace(item.scriptname(), ms);
  } else if (ms > it->second) {
    it->second = ms;
  }
  logger::INFOF("[scheduler][updateLatency] run plugin:{}, latency time:{}\n",
                logger::Outside(item.scriptname()), ms);
}

void updateFailedNum(const PluginItem& item) {
  std::unique_lock g(PluginFailedLatencyMap.mu_);
  // operator[] inserts zero for a new name, so its first failure counts as 1.
  ++PluginFailedLatencyMap.m_[item.scriptname()];
}

// PluginRun sends value 0 when a script times out and appends value 1 to a successful
// report-type-0 request.
wire::MetricValue generatePluginTimeoutPoint(double value, const PluginItem& item, int64_t unixTime,
                                             const std::string& ip) {
  wire::MetricValue v;
  v.set_metric(kTimeoutMetric);
  v.set_endpoint(ip);
  v.set_tags("plugin=" + item.metricname());
  v.set_value(value);
  v.set_timestamp(unixTime);
  v.set_metrictype("gauge");
  v.set_frequency(item.frequency());
  return v;
}

void sendTimeoutPoint(const Env& env, const PluginItem& item, const std::string& ip,
                      rpc::Upstream& upstream) {
  rpc::Upstream::Request req;
  *req.add_metricvalues() = generatePluginTimeoutPoint(0, item, env.NowUnix(), ip);
  (void)upstream.Update(req, 0);
}

// The path is dir and name joined as they are, so dir is expected to end with a separator; the URL
// is prefix plus the encoded name.
Status downloadScript(const std::string& prefix, const std::string& dir, const std::string& name) {
  if (!validScriptName(name)) return Status::Error("illegal script name \"" + name + "\"");
  logger::INFOF("[plugins][downloadScript] download script {} from {}", logger::Outside(name),
                prefix);
  const std::string url = prefix + percentEncoded(name);
  const std::string path = dir + name;
  // The answer goes straight to a file beside the script, which replaces the
  // script only when the whole answer has arrived: nothing is held in memory
  // and a failed download leaves the old script in place.
  const std::string part = path + ".download";
  int fd = -1;
  auto closePart = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  web::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  req.maxRedirects = 10;
  req.maxBody = kMaxScriptBytes;
  int status = 0;
  Status writeErr = Status::OK();
  // The part file is opened on the first piece only. O_TRUNC drops leftovers of an earlier failed
  // download, and O_NOFOLLOW refuses a symbolic link at that path. A failure is kept in writeErr
  // and returned to Fetch.
  req.sink = [&](std::string_view piece) {
    if (fd < 0) {
      fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) {
        writeErr = Status::Error("open " + part + ": " + ErrnoText(errno));
        return writeErr;
      }
    }
    if (Status st = writeAll(fd, piece); !st.ok()) {
      writeErr = Status::Error("write " + part + ": " + st.message());
      return writeErr;
    }
    return Status::OK();
  };
  auto got = web::Fetch(req);
  if (got.ok()) status = got->status;
  // Any failure closes and removes the part file. The reports then follow in order: write error,
  // transport error, then HTTP status.
  if (!got.ok() || status != 200 || !writeErr.ok()) {
    closePart();
    ::unlink(part.c_str());
  }
  if (!writeErr.ok()) {
    logger::WARNF("[plugins][downloadScript] write script {} failed:{}", logger::Outside(name),
                  logger::Outside(writeErr.message()));
    return writeErr;
  }
  if (!got.ok()) {
    logger::WARNF("[plugins][downloadScript] http server:{} ,error:{} ", logger::Outside(url),
                  logger::Outside(got.status().message()));
    return got.status();
  }
  if (status != 200) {
    logger::WARNF("[plugins][downloadScript] download script {} from {} failed",
                  logger::Outside(name), logger::Outside(url));
    return Status::Error("download script failed");
  }
  // A 200 answer with no body never opened the file, so it is created here and the script becomes
  // empty.
  if (fd < 0) {  // an empty script
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      Status err = Status::Error("open " + part + ": " + ErrnoText(errno));
      logger::WARNF("[plugins][downloadScript] create script {} failed:{}", logger::Outside(name),
                    logger::Outside(err.message()));
      return err;
    }
  }
  Status err = Status::OK();
  // close is checked because a delayed write error can surface there. rename within one directory
  // replaces the old script in a single step, and only after a clean close.
  if (::close(fd) != 0) err = Status::Error("write " + part + ": " + ErrnoText(errno));
  fd = -1;
  if (err.ok() && ::rename(part.c_str(), path.c_str()) != 0)
    err = Status::Error("rename " + part + ": " + ErrnoText(errno));
  if (!err.ok()) {
    ::unlink(part.c_str());
    logger::WARNF("[plugins][downloadScript] write script {} failed:{}", logger::Outside(name),
                  logger::Outside(err.message()));
    return err;
  }
  return Status::OK();
}

Status checkScript(const std::string& prefix, const std::string& dir, const std::string& name,
                   const std::string& md5) {
  if (!validScriptName(name)) return Status::Error("illegal script name \"" + name + "\"");
  const std::string path = dir + name;
  // A missing file (ENOENT) leads to a download; any other open error fails the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    Status err = Status::Error("open " + path + ": " + ErrnoText(errno));
    logger::WARN("[plugins][checkScript] open script", logger::Outside(name),
                 "failed:", logger::Outside(err.message()));
    return err;
  }
  if (fd < 0) {
    logger::INFOF("[plugins][checkScript] script {} not exists,download it", logger::Outside(path));
    if (Status err = downloadScript(prefix, dir, name); !err.ok()) {
      logger::WARNF("[plugins][checkScript] script {} not exists,download it failed:{}",
                    logger::Outside(path), logger::Outside(err.message()));
      return err;
    }
    logger::INFOF("[plugins][checkScript] script {} not exists,download it success",
                  logger::Outside(path));
  } else {
    auto sum = md5Of(fd);
    ::close(fd);
    if (!sum.ok()) {
      logger::WARN("[plugins][checkScript] open script", logger::Outside(name),
                   "failed:", logger::Outside(sum.status().message()));
      return sum.status();
    }
    logger::INFOF("[plugins][checkScript] script {} md5sum: {}, checksum: {}\n",
                  logger::Outside(name), *sum, logger::Outside(md5));
    // A matching hash needs no download and no second hash; the script is just made executable.
    if (*sum == md5) {
      ::chmod(path.c_str(), 0755);
      return Status::OK();
    }
    logger::INFOF("[plugins][checkScript] script {} md5sum is not {},download it",
                  logger::Outside(path), logger::Outside(md5));
    if (Status err = downloadScript(prefix, dir, name); !err.ok()) {
      logger::WARN("[plugins][checkScript] download script", logger::Outside(name),
                   "failed:", logger::Outside(err.message()));
      return err;
    }
    logger::INFOF("[plugins][checkScript] script {} md5sum error,download it success",
                  logger::Outside(path));
  }
  // Whatever was downloaded must match the plan before it may run.
  auto sum = md5OfFile(path);
  if (!sum.ok()) {
    logger::WARN("[plugins][checkScript] open script", logger::Outside(name),
                 "failed:", logger::Outside(sum.status().message()));
    return sum.status();
  }
  // Example: a server that answers 200 with other content leaves the new file in place but fails
  // here, so PluginRun does not run it.
  if (*sum != md5) {
    Status err = Status::Error("downloaded script " + name + " has md5sum " + *sum +
                               ", the plan expects " + md5);
    logger::WARN("[plugins][checkScript] download script", logger::Outside(name),
                 "failed:", logger::Outside(err.message()));
    return err;
  }
  ::chmod(path.c_str(), 0755);
  return Status::OK();
}

int64_t RunTimeout(const PluginItem& item) {
  // Example: 0 or -5 gives 30, 60 stays 60, and anything above ten years of seconds is cut to
  // kMaxTimeout.
  return item.scripttimeout() <= 0 ? kDefaultTimeout : std::min(item.scripttimeout(), kMaxTimeout);
}

void PluginRun(const PluginItem& item, const PluginSettingsFn& settings, rpc::Upstream& upstream) {
  // settings() is called at several points. env, dir and gray come from the first calls, while
  // wget and ip are read again when used, so a reload during a run can change those two.
  const Env& env = *settings().env;
  LatencyGuard latency(env, item);
  const int64_t jobid = exec::NewJobId();
  const int64_t timeout = RunTimeout(item);
  const std::vector<std::string> names = splitComma(item.scriptname());
  const std::vector<std::string> sums = splitComma(item.scriptmd5());
  const PluginSettings atStart = settings();
  const std::string& dir = atStart.dir;

  // Example: "a.sh,b.sh" with one sum splits to two names and one sum, and the run is counted as
  // failed.
  if (names.size() != sums.size()) {
    logger::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    updateFailedNum(item);
    return;
  }
  // Names come from outside: each must stay a file inside the script directory.
  for (const std::string& name : names) {
    if (!validScriptName(name)) {
      logger::ERRORF("[plugins][PluginRun] illegal script name:\"{}\" in {}, not run",
                     logger::Outside(name), logger::Outside(item.scriptname()));
      updateFailedNum(item);
      return;
    }
  }
  // Only the first name is executed; the others are checked and downloaded beside it.
  const std::string path = dir + names[0];
  if (Status err = EnsureDir(dir); !err.ok()) {
    logger::ERROR("[plugins][PluginRun] check or create plugin dir failed:", err);
    updateFailedNum(item);
    return;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (Status err = checkScript(settings().wget, dir, names[i], sums[i]); !err.ok()) {
      logger::WARN("[plugins][PluginRun] check script", logger::Outside(names[i]),
                   "failed:", logger::Outside(err.message()));
      updateFailedNum(item);
      return;
    }
  }

  // A bare relative name would be looked up on PATH instead of run from here.
  exec::Command cmd(path.find('/') == std::string::npos ? "./" + path : path, {});
  cmd.CaptureStdout();
  cmd.CaptureStderr();
  cmd.SetNewProcessGroup();
  Status started = cmd.Start();
  logger::INFOF("[plugins][PluginRun] start exec plugin:{},jobid:{},timeout:{}",
                logger::Outside(path), jobid, timeout);
  // When start fails, no wait happens and the start error is reported as the run's error, with
  // timedOut false.
  auto [err, timedOut] = started.ok()
                             ? exec::CmdRunWithTimeout(cmd, std::chrono::seconds(timeout), jobid)
                             : std::pair<Status, bool>{started, false};
  if (!err.ok()) {
    logger::ERRORF("[plugins][PluginRun] exec plugin:{} failed, error:{},jobid:{}",
                   logger::Outside(path), logger::Outside(err.message()), jobid);
    updateFailedNum(item);
    return;
  }
  // A timeout counts as a failure and also reports the timeout metric with value 0.
  if (timedOut) {
    logger::ERRORF("[plugins][PluginRun] exec plugin:{} timeout, killed,jobid:{}",
                   logger::Outside(path), jobid);
    updateFailedNum(item);
    sendTimeoutPoint(env, item, settings().ip, upstream);
    return;
  }
  // Output on stderr is logged, but the run still goes on to its report.
  const std::string stderrText = cmd.Stderr();
  if (!stderrText.empty()) {
    logger::ERRORF("[plugins][PluginRun] exec plugin:{} stderr, error:{},jobid:{}",
                   logger::Outside(path), logger::Outside(stderrText), jobid);
  }
  const std::string out = cmd.Stdout();

  // Report type 2 discards stdout, 0 reads numeric MetricValues and 1 reads StringMetricValues.
  switch (item.reporttype()) {
    case 2:
      logger::INFOF("[plugins][PluginRun] exec plugin:{} success,jobid:{}", logger::Outside(path),
                    jobid);
      return;
    case 0: {
      std::vector<wire::MetricValue> values;
      Status parsed = wire::ReadJson(out, values);
      PluginProcesNum += static_cast<int64_t>(values.size());
      if (!parsed.ok()) {
        logger::ERRORF(
            "[plugins][PluginRun] json.Unmarshal stdout of {} fail. error:{} stdout: \n{}",
            logger::Outside(path), logger::Outside(parsed.message()), logger::Outside(out));
        updateFailedNum(item);
        return;
      }
      const int64_t now = env.NowUnix();
      const std::string ip = settings().ip;
      // One request for both clusters: each call only stamps it.
      rpc::Upstream::Request req;
      // One extra slot is reserved for the timeout point appended after the script's values.
      req.mutable_metricvalues()->Reserve(static_cast<int>(values.size()) + 1);
      for (wire::MetricValue& v : values) {
        // Metric name, endpoint, timestamp and frequency are overwritten from the item and
        // settings; only the other fields printed by the script are kept.
        v.set_metric(item.metricname());
        v.set_endpoint(ip);
        v.set_timestamp(now);
        v.set_frequency(item.frequency());
        *req.add_metricvalues() = std::move(v);
      }
      *req.add_metricvalues() = generatePluginTimeoutPoint(1, item, now, ip);
      (void)upstream.Update(req, 0);
      // The gray copy follows the flag as it was at the start of the run.
      if (atStart.gray) (void)upstream.UpdateGary(req);
      return;
    }
    case 1: {
      std::vector<wire::StringMetricValue> values;
      Status parsed = wire::ReadJson(out, values);
      if (!parsed.ok()) {
        logger::ERRORF(
            "[plugins][PluginRun] json.Unmarshal stdout of {} fail. error:{} stdout: \n{}",
            logger::Outside(path), logger::Outside(parsed.message()), logger::Outside(out));
        return;
      }
      const int64_t now = env.NowUnix();
      const std::string ip = settings().ip;
      // String values get metric, endpoint and timestamp set, but no frequency, before they go to
      // StringUpdate.
      for (wire::StringMetricValue& v : values) {
        v.set_metric(item.metricname());
        v.set_endpoint(ip);
        v.set_timestamp(now);
      }
      (void)upstream.StringUpdate(values);
      return;
    }
    // An unknown report type is logged and the run ends without counting a failure.
    default:
      logger::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

}  // namespace agent::plugins
