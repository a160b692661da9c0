// The command runner. Every external command of the agent (the collectors'
// shell pipelines, plugin scripts) is started as the leader of its own process
// group and waited for with a time limit by CmdRunWithTimeout; a command that
// overruns is killed together with its whole group, and the child is always
// reaped, also after a time-out.
//
// Calling order: build a Command (Shell for "sh -c <line>"), ask for captured
// output and a new process group, Start it (a start error may be ignored: the
// runner then fails at once with "exec: not started"), then call the runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace agent::exec {

namespace detail {
struct Run;
}

class Command {
 public:
  // `program` is looked up on PATH unless it contains a "/"; `args` excludes
  // the program itself.
  Command(std::string program, std::vector<std::string> args);
  // The program "sh" with the arguments "-c" and `line`.
  static Command Shell(std::string line);

  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  // Standard output / error into in-memory buffers; otherwise /dev/null.
  void CaptureStdout();
  void CaptureStderr();
  // The child becomes the leader of a new process group (group id = its pid).
  void SetNewProcessGroup(bool on = true);

  // Starts the child once. Errors: program not found, spawn failure, or a
  // second call.
  Status Start();

  // The program's path as resolved at construction or start (for log lines).
  const std::string& Path() const;
  // The child's pid; -1 unless started.
  pid_t Pid() const;
  // Captured output. Complete once CmdRunWithTimeout has returned with the
  // flag false; after a time-out it holds whatever arrived before the kill.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  friend std::pair<Status, bool> CmdRunWithTimeout(Command& cmd, std::chrono::nanoseconds timeout,
                                                   int64_t jobid);
  std::shared_ptr<detail::Run> run_;
};

// Waits for a started command for at most `timeout`, on the caller's thread.
// Returns (error, timed out):
//  - finished in time: (none, false) for exit status 0; ("exit status N" or
//    "signal: NAME", false) otherwise; ("exec: not started", false) at once
//    when the command never started. The child is reaped as soon as it has
//    exited; a pipe that something else (a background process) still holds
//    is waited for 200 ms more, then the child's group is killed and the
//    output read so far is the command's output;
//  - more than 16 MiB of output (standard output and error together): the
//    group is killed and the result is ("output exceeds 16777216 bytes",
//    false), with the first 16 MiB captured;
//  - timed out: logs a WARN line, sends SIGKILL to the child's process group
//    (and to the child itself when that fails) and returns (the group kill's
//    error or none, true) once the child is reaped.
// No thread, descriptor or zombie of the run is left behind when it returns.
// `jobid` only ties the log lines of one run together.
std::pair<Status, bool> CmdRunWithTimeout(Command& cmd, std::chrono::nanoseconds timeout,
                                          int64_t jobid);

// A job id for log lines: a pseudo-random number from 0 to 999.
int64_t NewJobId();

}  // namespace agent::exec

namespace agent::exec {

// `s` as one shell word: wrapped in single quotes, each single quote written
// as '\''. Every outside value put into a command line goes through this.
std::string ShellQuote(std::string_view s);

}  // namespace agent::exec
