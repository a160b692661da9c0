#include "collect/command_output.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/thread_name.h"
#include "exec/command.h"
#include "log/log.h"

namespace agent::collect {

Result<std::string> getCmdOutBytes(const std::string& line) {
  int64_t jobid = exec::NewJobId();
  exec::Command cmd = exec::Command::Shell(line);
  cmd.CaptureStdout();
  cmd.SetNewProcessGroup();
  (void)cmd.Start();  // a start failure is reported by the runner
  auto [err, timedOut] = exec::CmdRunWithTimeout(cmd, std::chrono::seconds(3), jobid);
  if (timedOut) {
    logger::ERRORF("[sys][getCmdOutBytes] exec cmd:{} timeout, killed", line);
    return Status::Error("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!err.ok()) {
    logger::ERRORF("[sys][getCmdOutBytes] exec cmd:{} failed, error:{}", line, err.message());
    return Status::Error("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return cmd.Stdout();
}

namespace {

struct Target {
  std::string schemeHostPort;
  std::string path;
};

// Splits "scheme://host[:port][/path][?query][#fragment]".
std::optional<Target> splitUrl(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto rest = url.find_first_of("/?#", sep + 3);
  Target t;
  t.schemeHostPort = url.substr(0, rest);
  if (t.schemeHostPort.size() == sep + 3) return std::nullopt;  // no host
  std::string tail = rest == std::string::npos ? "" : url.substr(rest);
  if (auto hash = tail.find('#'); hash != std::string::npos) tail.erase(hash);
  if (tail.empty() || tail[0] != '/') tail = "/" + tail;
  t.path = tail;
  return t;
}

}  // namespace

bool CheckAddr(const std::string& url) {
  constexpr auto kLimit = std::chrono::seconds(5);
  auto target = splitUrl(url);
  if (!target) return false;
  try {
    httplib::Client cli(target->schemeHostPort);
    if (!cli.is_valid()) return false;
    cli.set_connection_timeout(kLimit);
    cli.set_read_timeout(kLimit);
    cli.set_write_timeout(kLimit);
    cli.set_follow_location(true);

    // The per-phase limits above do not bound the whole request (a server may
    // trickle its answer); a watchdog cancels it at the overall limit.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
      SetThreadName("check-addr");
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, kLimit, [&] { return finished; })) cli.stop();
    });
    // The answer's head is enough: stop at the first chunk of the body.
    bool gotBody = false;
    auto res = cli.Get(target->path, [&](const char*, size_t) {
      gotBody = true;
      return false;
    });
    bool ok = static_cast<bool>(res) || gotBody;
    {
      std::lock_guard g(mu);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace agent::collect
