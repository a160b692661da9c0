#include "support/zk_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace agent::testing {
namespace {

// The process state letter from /proc/<pid>/stat; 0 when there is none.
char procState(int pid) {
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
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, word, 4) == 4) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

}  // namespace

ZkServer::ZkServer() : port_(FreePort()) {
  WriteFile(dir_.Join("zoo.cfg"), "tickTime=2000\n"
                                  "clientPort=" + std::to_string(port_) + "\n"
                                  "clientPortAddress=127.0.0.1\n"
                                  "dataDir=" + dir_.Join("data") + "\n"
                                  "admin.enableServer=false\n"
                                  "4lw.commands.whitelist=ruok,stat\n");
}

ZkServer::~ZkServer() {
  if (child_) child_->Signal(SIGKILL);
  child_.reset();
}

std::string ZkServer::ConnStr() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ZkServer::Output() const { return child_ ? child_->Err() + child_->Out() : lastOutput_; }

bool ZkServer::ready() const {
  return fourLetter(port_, "stat").find("Mode: standalone") != std::string::npos;
}

bool ZkServer::Start(std::string* err, std::chrono::milliseconds timeout) {
  if (child_) return true;
  child_ = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/java", "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
      "-Dzookeeper.preAllocSize=1024", "-cp",
      "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar",
      "org.apache.zookeeper.server.quorum.QuorumPeerMain", dir_.Join("zoo.cfg")});
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    if (child_->Wait(std::chrono::milliseconds(0)) >= 0) break;  // exited
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (err) *err = "zookeeper did not come up on port " + std::to_string(port_) + ": " + Output();
  Stop();
  return false;
}

void ZkServer::Stop() {
  if (!child_) return;
  int pid = child_->pid();
  auto gone = [&] {
    if (child_->Wait(std::chrono::milliseconds(0)) >= 0) return true;
    char s = procState(pid);
    return s == 0 || s == 'Z' || s == 'X';
  };
  child_->Signal(SIGTERM);
  if (!WaitFor(gone, std::chrono::seconds(15))) {
    child_->Signal(SIGKILL);
    WaitFor(gone, std::chrono::seconds(15));
  }
  lastOutput_ = child_->Err() + child_->Out();
  child_.reset();  // reaps it
}

}  // namespace agent::testing
