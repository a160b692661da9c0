// demo-collector: a stand-in for the collection and heartbeat servers. It
// serves both gRPC services the agent calls, prints every batch and alive
// beat it receives (or writes them as JSON lines), answers like a healthy
// server, and can register itself in ZooKeeper the way real servers do, so
// that agents find it through their usual name lookups.
//
//   demo-collector [--listen 127.0.0.1:8433] [--json FILE|-]
//                  [--zk HOST:PORT[,...] --transfer-ns PATH --heartbeat-ns PATH]
//                  [--advertise IP] [--max-values N] [--log-dir DIR]
//
// Tokens are never shown: a batch's token prints as "******" (or "" when it
// has none).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "discovery/zk_conn.h"
#include "log/log.h"
#include "name_node.pb.h"
#include "quorvane3.grpc.pb.h"
#include "wire/json_form.h"
#include "wire/text_form.h"

namespace {

using agent::discovery::ZkConn;
using grpc::ServerContext;

// Filled by parse from the command line; Printer, Registrar and main read it.
struct Options {
  std::string listen = "127.0.0.1:8433";
  std::string json;  // empty: text on standard output; "-": JSON on standard output
  // Comma-separated ZooKeeper servers; empty means no registration.
  std::string zk;
  std::string transferNs;
  std::string heartbeatNs;
  std::string advertise;  // IP written into the registration; default: the listen host
  std::string logDir = "/tmp/demo-collector";
  int maxValues = 0;  // values printed per batch in text form; 0: all
};

// Prints the reason, if one is given, and the usage text to stderr, then exits with status 2;
// callers rely on it never returning.
[[noreturn]] void usage(const char* why) {
  if (why) std::fprintf(stderr, "demo-collector: %s\n", why);
  std::fprintf(
      stderr,
      "usage: demo-collector [--listen IP:PORT] [--json FILE|-] [--zk SERVERS]\n"
      "                      [--transfer-ns PATH] [--heartbeat-ns PATH]\n"
      "                      [--advertise IP] [--max-values N] [--log-dir DIR]\n"
      "  --listen        address to serve on (default 127.0.0.1:8433)\n"
      "  --json          write one JSON line per batch and beat to FILE (- = stdout)\n"
      "  --zk            ZooKeeper servers to register in\n"
      "  --transfer-ns   register as a collection server under this path\n"
      "  --heartbeat-ns  register as a heartbeat server under this path\n"
      "  --advertise     IP to register (default: the listen IP)\n"
      "  --max-values    values printed per batch in text form (default 0: all)\n"
      "  --log-dir       where the ZooKeeper session logs (default /tmp/demo-collector)\n");
  std::exit(2);
}

// Every option takes a value, and a repeated option overwrites the earlier one. String options are
// set through the member-pointer table, while --max-values goes through atoi, so a non-number
// gives 0, which means all values.
Options parse(int argc, char** argv) {
  const std::pair<const char*, std::string Options::*> kTextOptions[] = {
      {"--listen", &Options::listen},
      {"--json", &Options::json},
      {"--zk", &Options::zk},
      {"--transfer-ns", &Options::transferNs},
      {"--heartbeat-ns", &Options::heartbeatNs},
      {"--advertise", &Options::advertise},
      {"--log-dir", &Options::logDir}};
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") usage(nullptr);
    // This is checked before reading the value, so a flag in last place is reported instead of
    // reading past argv.
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    bool known = false;
    for (const auto& [name, field] : kTextOptions) {
      if (a != name) continue;
      o.*field = v;
      known = true;
    }
    if (a == "--max-values") {
      o.maxValues = std::atoi(v.c_str());
      known = true;
    }
    if (!known) usage(("unknown option " + a).c_str());
  }
  // --zk must be given exactly when at least one namespace is; --zk alone fails, and so does
  // --transfer-ns without --zk.
  if (o.zk.empty() != (o.transferNs.empty() && o.heartbeatNs.empty()))
    usage("--zk goes with --transfer-ns and/or --heartbeat-ns");
  return o;
}

// Local time to the second; the 19-character result fits in buf.
std::string nowText() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string masked(const std::string& token) { return token.empty() ? "" : "******"; }

// Everything received goes through here, one whole record at a time.
class Printer {
 public:
  // JSON output is on when --json is given; "-" keeps stdout, and any other value opens that file
  // in append mode, exiting with status 1 if it cannot be opened.
  explicit Printer(const Options& o) : json_(!o.json.empty()), maxValues_(o.maxValues) {
    out_ = stdout;
    if (json_ && o.json != "-") {
      out_ = std::fopen(o.json.c_str(), "a");
      if (!out_) {
        std::perror(o.json.c_str());
        std::exit(1);
      }
    }
  }

  // The request is taken by value, so masking the token does not change the message the response
  // is built from.
  void Batch(const std::string& kind, const std::string& peer, quorvane3::TransferRequest req) {
    req.set_token(masked(req.token()));
    if (json_) {
      std::string body;
      // If the JSON conversion fails, the record is still written, with "request":null.
      if (!agent::wire::AppendJson(req, body).ok()) body = "null";
      line(kind, peer, "\"request\":" + body);
      return;
    }
    std::string text =
        fmt::format("[{}] {} from {} ({}): {} values, session {}, token \"{}\"\n", nowText(), kind,
                    req.ip(), peer, req.metricvalues_size(), req.sessionid(), req.token());
    int shown = 0;
    for (const auto& v : req.metricvalues()) {
      // The test is true on the value after the limit; with a limit of 2 and 5 values, two lines
      // print and then "... and 3 more". With exactly the limit, the loop ends without the note.
      if (maxValues_ > 0 && shown++ == maxValues_) {
        text += fmt::format("    ... and {} more\n", req.metricvalues_size() - maxValues_);
        break;
      }
      text += "    " + agent::wire::ValueLine(v) + "\n";
    }
    write(text);
  }

  // Text batches are never cut by maxValues; the escaped braces put the tags inside {}.
  void TextBatch(const std::string& peer, quorvane3::TransferStringRequest req) {
    req.set_token(masked(req.token()));
    if (json_) {
      std::string body;
      if (!agent::wire::AppendJson(req, body).ok()) body = "null";
      line("string-update", peer, "\"request\":" + body);
      return;
    }
    std::string text = fmt::format("[{}] text batch from {} ({}): {} values, token \"{}\"\n",
                                   nowText(), req.ip(), peer, req.metricvalues_size(), req.token());
    for (const auto& v : req.metricvalues())
      text += fmt::format("    {} {} {{{}}} = \"{}\" @{}\n", v.metric(), v.endpoint(), v.tags(),
                          v.value(), v.timestamp());
    write(text);
  }

  void Beat(const std::string& peer, const quorvane3::HeartbeatAliveRequest& req) {
    if (json_) {
      agent::json::Writer w;
      w.BeginObject();
      w.Key("Ip");
      w.String(req.ip());
      w.Key("Count");
      w.Int(req.count());
      w.Key("TimeStamp");
      w.Int(req.timestamp());
      w.Key("SessionId");
      w.String(req.sessionid());
      w.EndObject();
      line("beat", peer, "\"beat\":" + w.str());
      return;
    }
    write(fmt::format("[{}] alive beat {} from {} ({}), sent at {}\n", nowText(), req.count(),
                      req.ip(), peer, req.timestamp()));
  }

  // A Writer holding only String produces a quoted JSON string, used as the value of "ip".
  void Asked(const std::string& what, const std::string& ip, const std::string& peer) {
    if (json_) {
      agent::json::Writer w;
      w.String(ip);
      line(what, peer, "\"ip\":" + w.str());
      return;
    }
    write(fmt::format("[{}] {} asked by {} ({})\n", nowText(), what, ip, peer));
  }

 private:
  // Builds {"time","kind","peer"} and then drops the closing brace so that rest, which must be
  // key:value pairs, joins the same object. This relies on Take() ending with '}'.
  void line(const std::string& kind, const std::string& peer, const std::string& rest) {
    agent::json::Writer w;
    w.BeginObject();
    w.Key("time");
    w.String(nowText());
    w.Key("kind");
    w.String(kind);
    w.Key("peer");
    w.String(peer);
    w.EndObject();
    std::string head = w.Take();
    head.pop_back();  // reopen the object for the record
    write(head + "," + rest + "}\n");
  }

  // gRPC handlers can run on several threads; the lock keeps records whole, and the flush after
  // each one makes it visible at once.
  void write(const std::string& s) {
    std::lock_guard l(mu_);
    std::fputs(s.c_str(), out_);
    std::fflush(out_);
  }

  bool json_;
  int maxValues_;
  FILE* out_;
  std::mutex mu_;
};

class TransferService final : public quorvane3::Transfer::Service {
 public:
  explicit TransferService(Printer& p) : p_(p) {}
  grpc::Status Update(ServerContext* ctx, const quorvane3::TransferRequest* req,
                      quorvane3::TransferResponse* resp) override {
    // The start time is taken before printing, so the reported latency includes the time spent
    // printing.
    auto start = std::chrono::steady_clock::now();
    p_.Batch("batch", ctx->peer(), *req);
    fill(*req, start, resp);
    return grpc::Status::OK;
  }
  grpc::Status StringUpdate(ServerContext* ctx, const quorvane3::TransferStringRequest* req,
                            quorvane3::TransferStringResponse* resp) override {
    auto start = std::chrono::steady_clock::now();
    p_.TextBatch(ctx->peer(), *req);
    fill(*req, start, resp);
    return grpc::Status::OK;
  }

 private:
  // Everything accepted; the latency is the handling time in microseconds.
  template <typename Req, typename Resp>
  static void fill(const Req& req, std::chrono::steady_clock::time_point start, Resp* resp) {
    // Total is every value in the request, since everything is accepted.
    resp->set_total(req.metricvalues_size());
    resp->set_latency(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    resp->set_message("ok");
    resp->set_sessionid(req.sessionid());
  }
  Printer& p_;
};

class HeartBeaterService final : public quorvane3::HeartBeater::Service {
 public:
  explicit HeartBeaterService(Printer& p) : p_(p) {}
  grpc::Status HeartbeatAlive(ServerContext* ctx, const quorvane3::HeartbeatAliveRequest* req,
                              quorvane3::HeartbeatAliveResponse* resp) override {
    p_.Beat(ctx->peer(), *req);
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    // The timestamp is this server's current time, not the one the agent sent.
    resp->set_timestamp(time(nullptr));
    return grpc::Status::OK;
  }
  // No plugins and no keyword rules to hand out.
  grpc::Status MinePlugins(ServerContext* ctx, const quorvane3::AgentHeartbeatRequest* req,
                           quorvane3::AgentPluginsResponse* resp) override {
    p_.Asked("plugin list", req->ip(), ctx->peer());
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status KernelLogConf(ServerContext* ctx, const quorvane3::KernelLogConfRequest* req,
                             quorvane3::KernelLogConfResponse* resp) override {
    p_.Asked("kernel-log rules", req->ip(), ctx->peer());
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  Printer& p_;
};

// Keeps one ephemeral registration node per given path for as long as the
// process runs, re-creating them after a lost session. Closing the session
// at exit removes them at once.
class Registrar {
 public:
  // Each registration holds a serialized NameNodeContent with the IP and port. One node is made
  // under each non-empty namespace, named from the IP and port, and the thread starts only if
  // there is at least one node.
  Registrar(const Options& o, const std::string& ip, int port) : zk_(o.zk) {
    agent::discovery::NameNodeContent c;
    c.set_ip(ip);
    c.set_port(static_cast<uint32_t>(port));
    data_ = c.SerializeAsString();
    std::string child = "/demo-collector-" + ip + ":" + std::to_string(port);
    for (const auto& ns : {o.transferNs, o.heartbeatNs})
      if (!ns.empty()) nodes_.push_back(ns + child);
    if (!nodes_.empty()) thread_ = std::jthread([this](std::stop_token st) { keep(st); });
  }
  ~Registrar() {
    // Assigning an empty jthread requests a stop, which wakes the wait, and joins the thread. This
    // comes before Close so that keep no longer touches conn_.
    thread_ = {};  // stops and joins
    if (conn_) conn_->Close();
  }

 private:
  // Every two seconds, reconnects if there is no connection or it is closed or expired, then makes
  // sure each node exists.
  void keep(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!conn_ || conn_->Closed() || conn_->State() == agent::discovery::SessionState::kExpired)
        connect(stop);
      if (conn_ && conn_->HasSession())
        for (const auto& n : nodes_) ensure(n);
      std::unique_lock l(mu_);
      // The predicate is always false, so the wait ends only on timeout or on a stop request.
      cv_.wait_for(l, stop, std::chrono::seconds(2), [] { return false; });
    }
  }

  // After a failed start, conn_ is cleared so the next round tries again; the session wait takes
  // stop so shutdown is not held up.
  void connect(std::stop_token stop) {
    if (conn_) conn_->Close();
    auto c = ZkConn::Start(zk_);
    if (!c.ok()) {
      std::fprintf(stderr, "demo-collector: zookeeper %s: %s\n", zk_.c_str(),
                   c.status().message().c_str());
      conn_.reset();
      return;
    }
    conn_ = *c;
    if (Status st = conn_->WaitForSession(stop); !st.ok())
      std::fprintf(stderr, "demo-collector: no zookeeper session: %s\n", st.message().c_str());
  }

  using Status = agent::Status;

  // Creates the node unless this session already owns it; a node left by an
  // earlier run (whose session has not expired yet) is replaced.
  void ensure(const std::string& node) {
    // If the check fails, the node is left alone until the next round.
    auto ex = conn_->NodeExists(node);
    if (!ex.ok()) return;
    if (ex->exists && ex->stat.ephemeralOwner == conn_->SessionId().id) return;
    // The delete result is not checked; if the node is still there, the create fails, is reported,
    // and is tried again in the next round.
    if (ex->exists) conn_->DeleteNode(node);
    auto created = conn_->CreateNode(node, data_);
    if (created.ok()) {
      std::fprintf(stderr, "demo-collector: registered %s\n", node.c_str());
    } else {
      std::fprintf(stderr, "demo-collector: cannot register %s: %s\n", node.c_str(),
                   created.status().message().c_str());
    }
  }

  std::string zk_;
  std::string data_;
  std::vector<std::string> nodes_;
  std::shared_ptr<ZkConn> conn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  auto colon = o.listen.rfind(':');
  if (colon == std::string::npos) usage("--listen needs IP:PORT");
  std::string ip = o.advertise.empty() ? o.listen.substr(0, colon) : o.advertise;

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads started later inherit this mask, so SIGINT and SIGTERM stay pending for sigwait and no
  // other thread handles them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  agent::logger::Options lo;
  lo.dir = o.logDir;
  lo.prefix = "demo-collector_";
  lo.suffix = ".log";
  lo.size_mib = 10;
  lo.level = "INFO";
  if (auto st = agent::logger::TryInitLogger(lo); !st.ok()) {
    std::fprintf(stderr, "demo-collector: log directory %s: %s\n", o.logDir.c_str(),
                 st.message().c_str());
    return 1;
  }

  Printer printer(o);
  TransferService transfer(printer);
  HeartBeaterService hbs(printer);
  grpc::ServerBuilder b;
  // A second collector on a taken port must fail, not split the traffic.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  // gRPC writes the bound port here, or leaves 0 if binding fails.
  b.AddListeningPort(o.listen, grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&transfer);
  b.RegisterService(&hbs);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "demo-collector: cannot listen on %s\n", o.listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "demo-collector: serving Transfer and HeartBeater on %s:%d\n", ip.c_str(),
               port);

  {
    Registrar reg(o, ip, port);
    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives.
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "demo-collector: stopping (%s)\n", strsignal(sig));
  }  // registrations removed first, so agents stop choosing this server
  // Calls still in progress get up to two seconds to finish.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  agent::logger::Flush();
  return 0;
}
