// A loopback address that takes ZooKeeper client connections and fails them,
// in one of the ways a fleet meets while an ensemble is down or recovering,
// and counts every connection it is offered. Counting happens at the server,
// so it sees every attempt whoever makes it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace agent::testing {

class FakeZkEndpoint {
 public:
  enum class Mode {
    kCloseAtOnce,   // accepts and closes (a server out of quorum)
    kSilent,        // accepts, reads, never answers (a handshake that times out)
    kAnswerExpired  // answers every handshake "session expired", then closes
  };

  // Listens on 127.0.0.1:port (0: a free port); throws when it cannot.
  explicit FakeZkEndpoint(Mode mode, int port = 0);
  ~FakeZkEndpoint();
  FakeZkEndpoint(const FakeZkEndpoint&) = delete;
  FakeZkEndpoint& operator=(const FakeZkEndpoint&) = delete;

  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, and those accepted in [from, to).
  size_t Accepted() const;
  size_t AcceptedBetween(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) const;

 private:
  void serve();

  const Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

}  // namespace agent::testing
