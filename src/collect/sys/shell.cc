#include "collect/sys/shell.h"

#include "exec/command.h"

namespace agent::collect::sys {

ShellResult RunShell(const std::string& line, std::chrono::seconds limit) {
  exec::Command cmd = exec::Command::Shell(line);
  cmd.CaptureStdout();
  cmd.SetNewProcessGroup();
  (void)cmd.Start();  // a start failure is reported by the runner
  auto [err, timedOut] = exec::CmdRunWithTimeout(cmd, limit, exec::NewJobId());
  return ShellResult{cmd.Stdout(), std::move(err), timedOut};
}

}  // namespace agent::collect::sys
