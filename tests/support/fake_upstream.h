// Real Transfer and HeartBeater gRPC services on 127.0.0.1, for tests of the
// upstream clients. Every call is recorded as received (whatever the mode);
// the mode decides the answer:
//   kOk      replies normally: Total = values received, Invalid = 0
//   kFail    fails every call with UNAVAILABLE
//   kStall   answers nothing until the caller's deadline has passed
//   kReject  replies with Invalid = SetRejected's count (-1: every value)
// The first Start picks a free port; Stop and Start again reuse it, so a
// client sees the same server go away and come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvane3.pb.h"

namespace agent::testing {

class FakeUpstream {
 public:
  enum class Mode { kOk, kFail, kStall, kReject };

  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  bool Start(std::string* err = nullptr);
  // Ends the server; calls in progress (stalled ones included) are cancelled.
  void Stop();
  bool Running() const;
  int port() const;
  std::string Addr() const;  // "127.0.0.1:<port>"

  void SetMode(Mode m);
  void SetRejected(int64_t n);
  // Latency of every Transfer reply; -1: the number of values received, so
  // that concurrent callers see different latencies.
  void SetLatency(int64_t latency);
  void SetPluginsReply(const quorvane3::AgentPluginsResponse& r);
  void SetKlogReply(const quorvane3::KernelLogConfResponse& r);

  std::vector<quorvane3::TransferRequest> Updates() const;
  std::vector<quorvane3::TransferStringRequest> StringUpdates() const;
  std::vector<quorvane3::HeartbeatAliveRequest> Beats() const;
  std::vector<quorvane3::AgentHeartbeatRequest> PluginRequests() const;
  std::vector<quorvane3::KernelLogConfRequest> KlogRequests() const;
  // The client address ("ipv4:127.0.0.1:<port>") of every call, in order:
  // two calls over one connection show the same peer.
  std::vector<std::string> Peers() const;
  size_t Calls() const;
  // Waits until n calls in all have been recorded (a stalled call is recorded
  // when it arrives, before it stalls); false when max passed first.
  bool WaitForCalls(size_t n, std::chrono::milliseconds max) const;
  void Clear();
  // Both at once: no call answered in the old mode is left on record.
  void ClearAndSetMode(Mode m);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace agent::testing
