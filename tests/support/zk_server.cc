/*
 * Runs a standalone ZooKeeper under java as a child process, configured through a file in its own
 * temporary directory. The constructor fixes the port and writes zoo.cfg once, so Stop followed by
 * Start reuses the port and the data. Start forks and execs the server, then polls two checks:
 * ready asks the "stat" four-letter word for standalone mode, and gone consults waitpid and /proc
 * so a crashed server ends the wait early. Stop and the destructor kill the process and reap it.
 */
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace agent::testing {
namespace {

// The process state letter from /proc/<pid>/stat; 0 when there is none.
char procState(int pid) {
  // The command name may hold spaces or parentheses, so the search starts at the last ')'; the
  // state follows after one space, e.g. "123 (java) S 1" gives 'S'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto p = line.rfind(')');
  if (p == std::string::npos || p + 2 >= line.size()) return 0;
  return line[p + 2];
}

// Sends a four-letter word and returns the whole answer ("" when refused).
std::string fourLetter(int port, const char* word) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // Two-second send and receive timeouts keep a hung server from stalling one readiness poll for
  // long.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, word, 4) == 4) {
    // The server closes after answering, so reading until read returns 0 gathers the whole reply.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

}  // namespace

ZkServer::ZkServer() : port_(FreePort()) {
  // stat is whitelisted because ready() depends on it; clientPortAddress keeps the server on
  // loopback and the admin server is off so no second port opens.
  WriteFile(dir_.Join("zoo.cfg"),
            "tickTime=2000\n"
            "clientPort=" +
                std::to_string(port_) +
                "\n"
                "clientPortAddress=127.0.0.1\n"
                "dataDir=" +
                dir_.Join("data") +
                "\n"
                "admin.enableServer=false\n"
                "4lw.commands.whitelist=ruok,stat\n");
}

ZkServer::~ZkServer() {
  // No clean shutdown here: SIGKILL, then waitpid reaps it.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ZkServer::ConnStr() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ZkServer::Output() const { return ReadFile(dir_.Join("server.out")); }

bool ZkServer::ready() const {
  return fourLetter(port_, "stat").find("Mode: standalone") != std::string::npos;
}

// Reaps the process when it has exited. A process that has exited may linger
// as a zombie for a moment, so /proc decides as well.
bool ZkServer::gone() {
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
  char s = procState(pid_);
  // No stat file (0) means the process is gone; 'Z' and 'X' are zombie and dead states.
  return s == 0 || s == 'Z' || s == 'X';
}

bool ZkServer::Start(std::string* err, std::chrono::milliseconds timeout) {
  // A server already started counts as success without checking that it still serves.
  if (pid_ > 0) return true;
  std::vector<std::string> argv = {"/usr/bin/java",
                                   "-Xmx256m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Dzookeeper.preAllocSize=1024",
                                   "-cp",
                                   "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar",
                                   "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                   dir_.Join("zoo.cfg")};
  // The argument pointers are built before the fork, so the child only makes system calls.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string out = dir_.Join("server.out");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG kills the server when the forking thread ends; if the parent died before
    // prctl took effect, getppid differs and the child exits instead.
    if (::getppid() != parent) _exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // O_APPEND keeps earlier runs' output across restarts, so Output shows every start.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    // A server that exited ends the wait at once instead of polling to the timeout.
    if (gone()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server's own output goes into the error to show why it failed; Stop then reaps what
  // remains.
  if (err) *err = "zookeeper did not come up on port " + std::to_string(port_) + ": " + Output();
  Stop();
  return false;
}

void ZkServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets 15 seconds for a clean exit before SIGKILL and another 15 seconds.
  if (!WaitFor([&] { return gone(); }, std::chrono::seconds(15))) {
    ::kill(pid_, SIGKILL);
    WaitFor([&] { return gone(); }, std::chrono::seconds(15));
  }
  ::waitpid(pid_, nullptr, 0);  // reaps it if /proc saw the zombie first
  // pid_ -1 lets Start run again and makes a later Stop or the destructor do nothing.
  pid_ = -1;
}

}  // namespace agent::testing
