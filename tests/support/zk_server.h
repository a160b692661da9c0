// A real ZooKeeper server for integration tests: standalone, on a free
// loopback port, with its data in a temporary directory. Stop() and Start()
// again keep the port and the data (a restart); the destructor kills it.
#pragma once

#include <chrono>
#include <memory>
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
  bool Running() const { return child_ != nullptr; }

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string ConnStr() const;
  // The server's own output so far (for failure messages).
  std::string Output() const;

 private:
  bool ready() const;

  TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
  std::string lastOutput_;
};

}  // namespace agent::testing
