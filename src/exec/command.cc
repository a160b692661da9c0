#include "exec/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/file.h"
#include "common/rand.h"
#include "log/log.h"
#include "log/outside.h"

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
  std::string out;
  std::string err;
  bool done = false;
  Status result;
};

}  // namespace detail

namespace {

using detail::Run;

// Output captured per run, standard output and error together.
constexpr size_t kMaxCapture = size_t{16} << 20;
// How long a pipe may stay open after the command has exited.
constexpr std::chrono::milliseconds kPipeGrace{200};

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

Status infoResult(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return Status::OK();
      return Status::Error("exit status " + std::to_string(info.si_status), info.si_status);
    case CLD_KILLED:
      return Status::Error("signal: " + signalText(info.si_status), 128 + info.si_status);
    case CLD_DUMPED:
      return Status::Error("signal: " + signalText(info.si_status) + " (core dumped)",
                           128 + info.si_status);
    default:
      return Status::Error("wait: unexpected status " + std::to_string(info.si_code));
  }
}

// True once the child has exited; it stays an unreaped zombie (WNOWAIT), so
// its process id, and with it the id of its process group, cannot be reused
// before reap() while the runner may still signal the group.
// A wait that fails (the child is not ours to wait for any more) ends the
// wait too, with *waitErr set.
bool exitedUnreaped(pid_t pid, siginfo_t& info, Status* waitErr = nullptr) {
  info = {};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    if (waitErr) *waitErr = Status::Error("waitid: " + ErrnoText(errno));
    return true;
  }
  return info.si_pid == pid;
}

void reap(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Reaps a child that did not die within the runner's bound (stuck in the
// kernel, say) so that it never stays a zombie; the rare straggler gets its
// own short-lived thread.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    pthread_setname_np(pthread_self(), "cmd-reap");
    reap(pid);
  }).detach();
}

// Waits up to `bound` for the child to exit, then reaps it (or leaves that to
// a background reaper when it is still running).
void reapWithin(pid_t pid, int pidfd, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  siginfo_t info;
  while (!exitedUnreaped(pid, info)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reapInBackground(pid);
      return;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  reap(pid);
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
  // Started but never handed to the runner: nobody reads its output, and it
  // is reaped in the background so it does not stay a zombie.
  run_->waitCalled = true;
  closeFd(run_->outFd);
  closeFd(run_->errFd);
  reapInBackground(run_->pid);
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

  // Everything happens on the caller's thread: the capture pipes and the
  // child's exit (a pidfd) are polled together, so a process that keeps a
  // pipe open after the child has exited can hold the run for the grace
  // period at most.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, r->pid, 0));
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + timeout;
  SteadyClock::time_point graceEnd{};
  bool exited = false;
  Status exitStatus;
  Status capErr;
  size_t captured = 0;

  auto killGroup = [&] { return ::kill(-r->pid, SIGKILL) == 0 ? 0 : errno; };
  while (true) {
    siginfo_t info;
    Status waitErr;
    if (!exited && exitedUnreaped(r->pid, info, &waitErr)) {
      exited = true;
      exitStatus = waitErr.ok() ? infoResult(info) : waitErr;
      graceEnd = SteadyClock::now() + kPipeGrace;
    }
    const bool pipesOpen = r->outFd >= 0 || r->errFd >= 0;
    const auto now = SteadyClock::now();
    if (exited && (!pipesOpen || now >= graceEnd)) break;
    if (!exited && now >= deadline) break;

    pollfd fds[3];
    int* owners[2] = {nullptr, nullptr};
    std::string* bufs[2] = {nullptr, nullptr};
    nfds_t n = 0;
    if (r->outFd >= 0) {
      fds[n] = {r->outFd, POLLIN, 0};
      owners[n] = &r->outFd;
      bufs[n++] = &r->out;
    }
    if (r->errFd >= 0) {
      fds[n] = {r->errFd, POLLIN, 0};
      owners[n] = &r->errFd;
      bufs[n++] = &r->err;
    }
    const nfds_t pipes = n;
    if (!exited && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    auto until = exited ? graceEnd : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a pidfd the exit is noticed by looking again every few
    // milliseconds.
    if (!exited && pidfd < 0) wait = std::min<int64_t>(wait, 10);
    if (::poll(fds, n, static_cast<int>(std::min<int64_t>(wait, 60000))) < 0) {
      if (errno == EINTR) continue;
      for (nfds_t i = 0; i < pipes; ++i) closeFd(*owners[i]);
      continue;
    }
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        closeFd(*owners[i]);
        continue;
      }
      size_t take =
          std::min(static_cast<size_t>(got), kMaxCapture - std::min(captured, kMaxCapture));
      {
        std::lock_guard g(r->mu);
        bufs[i]->append(buf, take);
      }
      captured += static_cast<size_t>(got);
      if (captured > kMaxCapture && capErr.ok()) {
        // Bounded memory: stop reading and end the command.
        capErr = Status::Error("output exceeds " + std::to_string(kMaxCapture) + " bytes");
        killGroup();
        closeFd(r->outFd);
        closeFd(r->errFd);
      }
    }
  }

  if (exited) {
    // Whatever still holds a pipe belongs to the command; the leader is an
    // unreaped zombie here, so its group id is still its own.
    if (r->outFd >= 0 || r->errFd >= 0) killGroup();
    closeFd(r->outFd);
    closeFd(r->errFd);
    reap(r->pid);
    if (pidfd >= 0) ::close(pidfd);
    std::lock_guard g(r->mu);
    r->done = true;
    r->result = capErr.ok() ? exitStatus : capErr;
    return {r->result, false};
  }

  logger::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}",
                logger::Outside(r->path), jobid);
  Status killErr;
  if (int e = killGroup(); e != 0) {
    killErr = Status::Error(ErrnoText(e));
    // The child is not the leader of its own group: it must still not outlive
    // its time-out.
    ::kill(r->pid, SIGKILL);
  }
  if (!killErr.ok()) {
    logger::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}",
                   logger::Outside(r->path), killErr.message(), jobid);
  }
  closeFd(r->outFd);
  closeFd(r->errFd);
  reapWithin(r->pid, pidfd, std::chrono::seconds(5));
  if (pidfd >= 0) ::close(pidfd);
  return {killErr, true};
}

int64_t NewJobId() { return RandN(1000); }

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
