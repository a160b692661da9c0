#include "support/fake_upstream.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <link.h>
#include <sanitizer/common_interface_defs.h>

#include <cerrno>
#endif

#include "quorvane3.grpc.pb.h"

#if defined(__SANITIZE_THREAD__)
// Tests that talk gRPC run the race detector over the gRPC, upb and Abseil
// libraries, which are not built for it: their own synchronisation is
// invisible to it and it reports their internals (a message copied by upb on
// a gRPC thread shows up as a race with the channel that made it). Reports
// whose stacks pass through those libraries, and memory calls made from upb,
// are dropped, and so are replies parsed from buffers that gRPC's threads
// filled (the hand-over is inside gRPC); races in the program's code remain.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libabsl_\n"
         "race:libgrpc\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "called_from_lib:libupb.so\n"
         // A reply parsed from a buffer that gRPC's own threads filled.
         "race:grpc::SerializationTraits\n";
}

// Matching a report against those suppressions symbolises its stack, and the
// first look at each library searches for debug files that are not there:
// the failed opens leave errno at ENOENT in whichever thread reports. gRPC
// reports tens of thousands of dropped races a process, and one that fell
// between its connect() and its reading of errno failed the connect with "No
// such file or directory". Looking at every loaded library once, before any
// test runs, leaves nothing for a later report to open.
namespace {
int lookAtLibrary(dl_phdr_info* info, size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || ph.p_memsz == 0) continue;
    char buf[512];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(info->dlpi_addr + ph.p_vaddr), "%F", buf,
                             sizeof buf);
  }
  return 0;
}
const bool librariesSymbolised = [] {
  int saved = errno;
  dl_iterate_phdr(lookAtLibrary, nullptr);
  errno = saved;
  return true;
}();
}  // namespace
#endif

namespace agent::testing {

using grpc::ServerContext;
using Mode = FakeUpstream::Mode;

struct FakeUpstream::State {
  mutable std::mutex mu;
  std::condition_variable received;  // a call was recorded
  Mode mode = Mode::kOk;
  int64_t rejected = 0;
  int64_t latency = 0;
  quorvane3::AgentPluginsResponse plugins;
  quorvane3::KernelLogConfResponse klog;
  std::vector<quorvane3::TransferRequest> updates;
  std::vector<quorvane3::TransferStringRequest> stringUpdates;
  std::vector<quorvane3::HeartbeatAliveRequest> beats;
  std::vector<quorvane3::AgentHeartbeatRequest> pluginRequests;
  std::vector<quorvane3::KernelLogConfRequest> klogRequests;
  std::vector<std::string> peers;
  std::atomic<bool> stopping{false};

  // The server; guarded by serverMu. The first start picks the port.
  mutable std::mutex serverMu;
  int port = 0;
  std::unique_ptr<grpc::Service> transfer;
  std::unique_ptr<grpc::Service> hbs;
  std::unique_ptr<grpc::Server> server;

  // Records the call and says how to answer it (OK: go on and reply).
  template <typename Req>
  grpc::Status receive(ServerContext* ctx, const Req& req, std::vector<Req>& into) {
    Mode m;
    {
      std::lock_guard l(mu);
      into.push_back(req);
      peers.push_back(ctx->peer());
      m = mode;
    }
    received.notify_all();
    if (m == Mode::kFail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake upstream fails");
    if (m == Mode::kStall) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!ctx->IsCancelled() && !stopping && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "fake upstream stalled");
    }
    return grpc::Status::OK;
  }

  template <typename Req, typename Resp>
  void transferReply(const Req& req, Resp* resp) {
    std::lock_guard l(mu);
    int64_t n = req.metricvalues_size();
    resp->set_total(n);
    if (mode == Mode::kReject) resp->set_invalid(rejected < 0 ? n : rejected);
    resp->set_latency(latency < 0 ? n : latency);
    resp->set_message("ok");
    resp->set_sessionid(req.sessionid());
  }
};

namespace {

class TransferService final : public quorvane3::Transfer::Service {
 public:
  explicit TransferService(FakeUpstream::State* s) : s_(s) {}
  grpc::Status Update(ServerContext* ctx, const quorvane3::TransferRequest* req,
                      quorvane3::TransferResponse* resp) override {
    grpc::Status st = s_->receive(ctx, *req, s_->updates);
    if (st.ok()) s_->transferReply(*req, resp);
    return st;
  }
  grpc::Status StringUpdate(ServerContext* ctx, const quorvane3::TransferStringRequest* req,
                            quorvane3::TransferStringResponse* resp) override {
    grpc::Status st = s_->receive(ctx, *req, s_->stringUpdates);
    if (st.ok()) s_->transferReply(*req, resp);
    return st;
  }

 private:
  FakeUpstream::State* s_;
};

class HeartBeaterService final : public quorvane3::HeartBeater::Service {
 public:
  explicit HeartBeaterService(FakeUpstream::State* s) : s_(s) {}
  grpc::Status HeartbeatAlive(ServerContext* ctx, const quorvane3::HeartbeatAliveRequest* req,
                              quorvane3::HeartbeatAliveResponse* resp) override {
    grpc::Status st = s_->receive(ctx, *req, s_->beats);
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(req->timestamp());
    return st;
  }
  grpc::Status MinePlugins(ServerContext* ctx, const quorvane3::AgentHeartbeatRequest* req,
                           quorvane3::AgentPluginsResponse* resp) override {
    grpc::Status st = s_->receive(ctx, *req, s_->pluginRequests);
    std::lock_guard l(s_->mu);
    *resp = s_->plugins;
    return st;
  }
  grpc::Status KernelLogConf(ServerContext* ctx, const quorvane3::KernelLogConfRequest* req,
                             quorvane3::KernelLogConfResponse* resp) override {
    grpc::Status st = s_->receive(ctx, *req, s_->klogRequests);
    std::lock_guard l(s_->mu);
    *resp = s_->klog;
    return st;
  }

 private:
  FakeUpstream::State* s_;
};

}  // namespace

FakeUpstream::FakeUpstream() : s_(std::make_shared<State>()) {}

FakeUpstream::~FakeUpstream() { Stop(); }

bool FakeUpstream::Start(std::string* err) {
  std::lock_guard l(s_->serverMu);
  if (s_->server) return true;
  s_->stopping = false;
  s_->transfer = std::make_unique<TransferService>(s_.get());
  s_->hbs = std::make_unique<HeartBeaterService>(s_.get());
  grpc::ServerBuilder b;
  // A restart on the same port must fail if another test took the port in
  // between, not share it and split the calls.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int selected = 0;
  b.AddListeningPort("127.0.0.1:" + std::to_string(s_->port), grpc::InsecureServerCredentials(),
                     &selected);
  b.RegisterService(s_->transfer.get());
  b.RegisterService(s_->hbs.get());
  s_->server = b.BuildAndStart();
  if (!s_->server || selected == 0) {
    if (err) *err = "fake upstream cannot listen on 127.0.0.1:" + std::to_string(s_->port);
    s_->server.reset();
    return false;
  }
  s_->port = selected;
  return true;
}

void FakeUpstream::Stop() {
  std::lock_guard l(s_->serverMu);
  if (!s_->server) return;
  s_->stopping = true;
  s_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  s_->server->Wait();
  s_->server.reset();
}

bool FakeUpstream::Running() const {
  std::lock_guard l(s_->serverMu);
  return s_->server != nullptr;
}

int FakeUpstream::port() const {
  std::lock_guard l(s_->serverMu);
  return s_->port;
}

std::string FakeUpstream::Addr() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeUpstream::SetMode(Mode m) {
  std::lock_guard l(s_->mu);
  s_->mode = m;
}
void FakeUpstream::SetRejected(int64_t n) {
  std::lock_guard l(s_->mu);
  s_->rejected = n;
}
void FakeUpstream::SetLatency(int64_t latency) {
  std::lock_guard l(s_->mu);
  s_->latency = latency;
}
void FakeUpstream::SetPluginsReply(const quorvane3::AgentPluginsResponse& r) {
  std::lock_guard l(s_->mu);
  s_->plugins = r;
}
void FakeUpstream::SetKlogReply(const quorvane3::KernelLogConfResponse& r) {
  std::lock_guard l(s_->mu);
  s_->klog = r;
}

std::vector<quorvane3::TransferRequest> FakeUpstream::Updates() const {
  std::lock_guard l(s_->mu);
  return s_->updates;
}
std::vector<quorvane3::TransferStringRequest> FakeUpstream::StringUpdates() const {
  std::lock_guard l(s_->mu);
  return s_->stringUpdates;
}
std::vector<quorvane3::HeartbeatAliveRequest> FakeUpstream::Beats() const {
  std::lock_guard l(s_->mu);
  return s_->beats;
}
std::vector<quorvane3::AgentHeartbeatRequest> FakeUpstream::PluginRequests() const {
  std::lock_guard l(s_->mu);
  return s_->pluginRequests;
}
std::vector<quorvane3::KernelLogConfRequest> FakeUpstream::KlogRequests() const {
  std::lock_guard l(s_->mu);
  return s_->klogRequests;
}
std::vector<std::string> FakeUpstream::Peers() const {
  std::lock_guard l(s_->mu);
  return s_->peers;
}

size_t FakeUpstream::Calls() const {
  std::lock_guard l(s_->mu);
  return s_->peers.size();
}

bool FakeUpstream::WaitForCalls(size_t n, std::chrono::milliseconds max) const {
  std::unique_lock l(s_->mu);
  return s_->received.wait_for(l, max, [&] { return s_->peers.size() >= n; });
}

namespace {
template <typename S>
void clearRecords(S& s) {
  s.updates.clear();
  s.stringUpdates.clear();
  s.beats.clear();
  s.pluginRequests.clear();
  s.klogRequests.clear();
  s.peers.clear();
}
}  // namespace

void FakeUpstream::ClearAndSetMode(Mode m) {
  std::lock_guard l(s_->mu);
  s_->mode = m;
  clearRecords(*s_);
}

void FakeUpstream::Clear() {
  std::lock_guard l(s_->mu);
  clearRecords(*s_);
}

}  // namespace agent::testing
