/*
 * Implements the shared test helpers over POSIX calls: temporary directories and files, named
 * pipes, loopback sockets and child processes. Child runs a program via spawn with stdout and
 * stderr sent to two mkstemp files. It keeps the decoded status once waitpid reports it, and kills
 * and reaps the process on destruction if no status was collected. RunProcess builds on Child: it
 * waits up to the options' timeout, kills on time-out and waits again briefly before reading the
 * output files.
 */
#include "support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace agent::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place, hence the
  // mutable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/agent-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  // Parent directories are made first, so a test can write a nested path in one call.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void MakeFifo(const std::string& path) {
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
}

void ReleaseFifo(const std::string& path) {
  // With O_NONBLOCK this open fails instead of blocking when no reader has the pipe open; with a
  // reader, the open-and-close gives it end of input.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // A missing directory yields an empty list; sorting lets tests compare the names directly.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The zeroed port asks the kernel for a free one; getsockname then reads which it chose.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 and closing at once only shows the port was free at the moment of the bind.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

namespace {

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A signal death maps to 128 plus the signal number: SIGKILL (9) gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const ProcOptions& opts, const std::string& out,
            const std::string& err) {
  // Everything the child needs is made before the fork: the child of a
  // process with other threads must not allocate (a lock another thread held
  // at the fork stays taken in the child, which then hangs for ever).
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Inherited variables whose name opts.env also sets are dropped, so with env {PATH: /x} the
    // parent's PATH is skipped and PATH=/x appended once.
    if (!opts.env.count(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
  }
  for (auto& [k, v] : opts.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A failed chdir exits 127, the same code as a failed execve, and the parent sees it through
    // Wait.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and execve, so it is cleared to give the program default
    // delivery of every signal even if the test blocked some.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    // execve does no PATH search, so argv[0] must be a path to the program; reaching here means it
    // failed.
    _exit(127);
  }
  return pid;
}

std::string tempPath(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/agent-proc-" + tag + "-XXXXXX";
  // mkstemp creates the file to reserve the name; only the name is kept, and the child reopens it
  // with O_TRUNC.
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ProcOptions& opts)
    : out_path_(tempPath("out")), err_path_(tempPath("err")) {
  pid_ = spawn(argv, opts, out_path_, err_path_);
}

Child::~Child() {
  // status_ still -1 means Wait never saw the exit, so the process may still run and is killed and
  // reaped here.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

int Child::Wait(std::chrono::milliseconds timeout) {
  // A collected status is returned again, since waitpid reports a child's exit only once.
  if (status_ >= 0) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st;
    // WNOHANG with a 10 ms sleep lets the timeout be honoured; any result other than pid_ keeps
    // polling until the deadline.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::Out() const { return ReadFile(out_path_); }
std::string Child::Err() const { return ReadFile(err_path_); }

ProcResult RunProcess(const std::vector<std::string>& argv, const ProcOptions& opts) {
  ProcResult r;
  Child c(argv, opts);
  r.status = c.Wait(opts.timeout);
  // On time-out the child gets SIGKILL and five more seconds to be reaped, so status usually ends
  // as 137, with timed_out telling it from a real exit.
  if (r.status < 0) {
    r.timed_out = true;
    c.Signal(SIGKILL);
    r.status = c.Wait(std::chrono::milliseconds(5000));
  }
  // Output is read before c is destroyed, because the destructor unlinks both files.
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

}  // namespace agent::testing
