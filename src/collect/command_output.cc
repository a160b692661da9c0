#include "collect/command_output.h"

#include <chrono>

#include "exec/command.h"
#include "log/log.h"
#include "web/http_client.h"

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

bool CheckAddr(const std::string& url) {
  // Plain http only: there is no TLS in the process, so an https location
  // counts as unreachable.
  web::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  req.maxRedirects = 10;
  req.headersOnly = true;  // the answer's head is enough
  return web::Fetch(req).ok();
}

}  // namespace agent::collect
