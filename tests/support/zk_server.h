// A real ZooKeeper server for integration tests: standalone, on a free
// loopback port, with its data in a temporary directory. Stop() and Start()
// again keep the port and the data (a restart); the destructor kills it. The
// server also dies with the thread that started it, so a test process killed
// by a time limit leaves no server behind: call Start() from a thread that
// outlives the server (the test's main thread).
#pragma once

#include <chrono>
#include <string>

#include "support/test_util.h"

namespace agent::testing {

class ZkServer {
 public:
  ZkServer();
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Starts the server and waits until it serves ("stat" reports standalone
  // mode). Returns false, with the reason in *err, when it does not come up.
  bool Start(std::string* err = nullptr,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Ends the server (SIGTERM, then SIGKILL) and waits until the process is gone.
  void Stop();
  bool Running() const { return pid_ > 0; }

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string ConnStr() const;
  // The server's own output so far (for failure messages).
  std::string Output() const;

 private:
  bool ready() const;
  bool gone();

  TempDir dir_;
  int port_;
  int pid_ = -1;
};

}  // namespace agent::testing
