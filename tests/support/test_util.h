// Small helpers shared by the tests: temporary directories, files, free
// loopback ports and running a child process with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace agent::testing {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);

// A named pipe at path (replacing a file there). A reader that opens it
// without O_NONBLOCK waits for a writer; ReleaseFifo is that writer, opening
// and closing at once so such a reader sees the end of input.
void MakeFifo(const std::string& path);
void ReleaseFifo(const std::string& path);

// A listening socket on 127.0.0.1 (a free port); the kernel completes
// connections without accept. Closed on destruction.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct ProcResult {
  int status = -1;       // exit status, or 128+signal when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcOptions {
  std::string cwd;
  std::map<std::string, std::string> env;  // added to the current environment
  std::chrono::milliseconds timeout{30000};
};

// Runs argv[0] with its arguments and waits for it (killing it at the time limit).
ProcResult RunProcess(const std::vector<std::string>& argv, const ProcOptions& opts = {});

// A child process running in the background, killed (SIGKILL) on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcOptions& opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; returns the status as in ProcResult, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  // Output so far (stdout and stderr are redirected to files).
  std::string Out() const;
  std::string Err() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// Polls cond every 20 ms until it holds or the time runs out.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds timeout);

}  // namespace agent::testing

#include <thread>
template <typename F>
bool agent::testing::WaitFor(F cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
