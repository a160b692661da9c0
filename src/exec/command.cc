#include "exec/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "common/file.h"
#include "log/log.h"

extern char** environ;

namespace agent::exec {

namespace detail {

// State shared by the Command, the runner and the wait task; the wait task
// keeps it alive after a time-out until the child is reaped.
struct Run {
  std::string program;
  std::vector<std::string> args;
  std::string path;
  bool captureOut = false;
  bool captureErr = false;
  bool newGroup = false;

  bool started = false;
  bool waitCalled = false;
  pid_t pid = -1;
  int outFd = -1;  // read ends of the capture pipes, owned by the wait task once it runs
  int errFd = -1;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string out;
  std::string err;
  bool done = false;
  Status result;
};

}  // namespace detail

namespace {

using detail::Run;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first
// executable match on PATH.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Status::Error("exec: \"" + program + "\": executable file not found in $PATH");
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status exitResult(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return Status::OK();
    return Status::Error("exit status " + std::to_string(WEXITSTATUS(st)), WEXITSTATUS(st));
  }
  if (WIFSIGNALED(st)) {
    std::string msg = "signal: " + signalText(WTERMSIG(st));
    if (WCOREDUMP(st)) msg += " (core dumped)";
    return Status::Error(msg, 128 + WTERMSIG(st));
  }
  return Status::Error("wait: unexpected status " + std::to_string(st));
}

// Copies the capture pipes into the buffers until every writer has closed
// them (the whole group has exited or been killed).
void drainPipes(Run& r) {
  while (r.outFd >= 0 || r.errFd >= 0) {
    pollfd fds[2];
    int* owners[2];
    std::string* bufs[2];
    nfds_t n = 0;
    if (r.outFd >= 0) {
      fds[n] = {r.outFd, POLLIN, 0};
      owners[n] = &r.outFd;
      bufs[n++] = &r.out;
    }
    if (r.errFd >= 0) {
      fds[n] = {r.errFd, POLLIN, 0};
      owners[n] = &r.errFd;
      bufs[n++] = &r.err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      for (nfds_t i = 0; i < n; ++i) closeFd(*owners[i]);
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        closeFd(*owners[i]);
        continue;
      }
      std::lock_guard g(r.mu);
      bufs[i]->append(buf, static_cast<size_t>(got));
    }
  }
}

// The wait task: output first (a full pipe would otherwise stall the child),
// then the exit. The child stays a zombie until the lock is taken so that a
// concurrent kill of its group can never hit a reused process id.
void waitTask(std::shared_ptr<Run> r) {
  drainPipes(*r);
  siginfo_t info;
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(r->pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  Status result;
  std::unique_lock lk(r->mu);
  if (rc < 0) {
    result = Status::Error("waitid: " + ErrnoText(errno));
  } else {
    int st = 0;
    pid_t got;
    do {
      got = ::waitpid(r->pid, &st, 0);
    } while (got < 0 && errno == EINTR);
    result = got < 0 ? Status::Error("wait: " + ErrnoText(errno)) : exitResult(st);
  }
  r->result = std::move(result);
  r->done = true;
  r->cv.notify_all();
}

}  // namespace

Command::Command(std::string program, std::vector<std::string> args)
    : run_(std::make_shared<Run>()) {
  run_->program = std::move(program);
  run_->args = std::move(args);
  auto p = lookPath(run_->program);
  run_->path = p.ok() ? *p : run_->program;
}

Command Command::Shell(std::string line) { return Command("sh", {"-c", std::move(line)}); }

Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;

Command::~Command() {
  if (!run_ || !run_->started || run_->waitCalled) return;
  // Started but never handed to the runner: reap it in the background so it
  // does not stay a zombie.
  run_->waitCalled = true;
  std::thread(waitTask, run_).detach();
}

void Command::CaptureStdout() { run_->captureOut = true; }
void Command::CaptureStderr() { run_->captureErr = true; }
void Command::SetNewProcessGroup(bool on) { run_->newGroup = on; }

const std::string& Command::Path() const {
  static const std::string kEmpty;
  return run_ ? run_->path : kEmpty;
}

pid_t Command::Pid() const { return run_ && run_->started ? run_->pid : -1; }

std::string Command::Stdout() const {
  if (!run_) return {};
  std::lock_guard g(run_->mu);
  return run_->out;
}

std::string Command::Stderr() const {
  if (!run_) return {};
  std::lock_guard g(run_->mu);
  return run_->err;
}

Status Command::Start() {
  Run& r = *run_;
  if (r.started) return Status::Error("exec: already started");
  auto path = lookPath(r.program);
  if (!path.ok()) return path.status();
  r.path = *path;

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
  };
  if ((r.captureOut && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (r.captureErr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    Status s = Status::Error("pipe: " + ErrnoText(errno));
    cleanup();
    return s;
  }

  // posix_spawn (vfork-style in glibc) keeps the child free of anything that
  // is unsafe after fork in a threaded process.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (r.captureOut) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (r.captureErr) {
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors that libraries opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (r.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  // The agent blocks its stop signals in every thread and may ignore SIGPIPE;
  // a command must start with neither.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(r.program.data());
  for (auto& a : r.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, r.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    cleanup();
    return Status::Error("fork/exec " + r.path + ": " + ErrnoText(rc));
  }
  r.pid = pid;
  r.outFd = outPipe[0];
  r.errFd = errPipe[0];
  r.started = true;
  return Status::OK();
}

std::pair<Status, bool> CmdRunWithTimeout(Command& cmd, std::chrono::nanoseconds timeout,
                                          int64_t jobid) {
  if (!cmd.run_ || !cmd.run_->started) return {Status::Error("exec: not started"), false};
  std::shared_ptr<Run> r = cmd.run_;
  if (r->waitCalled) return {Status::Error("exec: Wait was already called"), false};
  r->waitCalled = true;

  std::thread waiter(waitTask, r);
  {
    std::unique_lock lk(r->mu);
    if (r->cv.wait_for(lk, timeout, [&] { return r->done; })) {
      Status result = r->result;
      lk.unlock();
      waiter.join();
      return {result, false};
    }
  }
  // Time-out. The wait task finishes by itself once the killed group is gone.
  waiter.detach();
  logger::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", r->path,
                jobid);
  Status killErr;
  {
    // Under the lock the child is at worst an unreaped zombie, so its process
    // id (and group id) cannot have been reused.
    std::lock_guard g(r->mu);
    if (::kill(-r->pid, SIGKILL) != 0) killErr = Status::Error(ErrnoText(errno));
  }
  if (!killErr.ok()) {
    logger::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}",
                   r->path, killErr.message(), jobid);
  }
  return {killErr, true};
}

int64_t NewJobId() {
  static std::mutex mu;
  static std::mt19937_64 gen(std::random_device{}());
  std::lock_guard g(mu);
  return std::uniform_int_distribution<int64_t>(0, 999)(gen);
}

}  // namespace agent::exec

namespace agent::exec {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace agent::exec
