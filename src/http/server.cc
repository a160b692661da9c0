// The listeners, the shared routes, the recovery middleware, the admin routes
// and the profiling routes.
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "collect/catalogue.h"
#include "collect/cpu.h"
#include "collect/disk_io.h"
#include "collect/prom.h"
#include "common/file.h"
#include "common/json.h"
#include "common/version.h"
#include "config/config.h"
#include "http/http.h"
#include "log/console.h"
#include "log/log.h"

namespace agent::http {

namespace {

// The allocator's class is only declared here (tcmalloc is found at run time),
// so the sanitizer's dynamic-type check, which needs its type information,
// stays out of this one call.
__attribute__((no_sanitize("vptr"))) void heapSample(MallocExtension* m, std::string* out) {
  m->GetHeapSample(out);
}

// One thread per connection up to a generous cap, so keep-alive connections
// held by slow uploads never starve other clients; beyond the cap tasks wait.
class ThreadPerTask : public httplib::TaskQueue {
 public:
  static constexpr size_t kCap = 2048;
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    if (running_ >= kCap) {
      waiting_.push_back(std::move(fn));
      return;
    }
    ++running_;
    lk.unlock();
    std::thread([this, fn = std::move(fn)]() mutable { run(std::move(fn)); }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    done_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  void run(std::function<void()> fn) {
    for (;;) {
      fn();
      std::unique_lock lk(mu_);
      if (waiting_.empty()) {
        if (--running_ == 0) done_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
  }
  std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
  std::vector<std::function<void()>> waiting_;
};

void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, r.contentType.c_str());
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// Reads the whole body, refusing more than kMaxBody; false when it could
// not be read.
bool readBody(const httplib::ContentReader& reader, std::string& body) {
  bool ok = reader([&](const char* d, size_t n) {
    if (body.size() + n > kMaxBody) return false;
    body.append(d, n);
    return true;
  });
  return ok && body.size() <= kMaxBody;
}

using BodyHandler = Reply (*)(std::string_view, bool);

void postBody(httplib::Server& s, const std::string& path, BodyHandler h) {
  s.Post(path, [h](const httplib::Request&, httplib::Response& res,
                   const httplib::ContentReader& reader) {
    std::string body;
    bool ok = readBody(reader, body);
    send(res, h(body, ok));
  });
}

// Limits, recovery and task queue shared by every listener.
void common(httplib::Server& s) {
  s.new_task_queue = [] { return new ThreadPerTask; };
  s.set_keep_alive_max_count(1u << 30);
  s.set_keep_alive_timeout(600);
  s.set_read_timeout(600, 0);
  s.set_write_timeout(600, 0);
  s.set_payload_max_length(kMaxBody);
  // Headers and body go out in two writes; without this the second waits for
  // the client's delayed acknowledgement, about 40 ms on every kept-alive request.
  s.set_tcp_nodelay(true);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", kTextType);
  });
}

std::map<std::string, std::string> routeIndex() {
  return {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
}

std::string mapJson(const std::map<std::string, std::string>& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return w.Take();
}

void json200(httplib::Response& res, std::string body) {
  res.status = 200;
  res.set_content(body, kJsonType);
}

void profilingRoutes(httplib::Server& s) {
  s.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "profiles:\n"
        "/debug/pprof/profile?seconds=N  CPU profile (gperftools format), default 30 s\n"
        "/debug/pprof/heap               heap sample (needs tcmalloc preloaded)\n"
        "/debug/pprof/threads            the process's threads\n"
        "/debug/pprof/symbol             GET: symbol count; POST: addresses to resolve\n",
        kTextType);
  });
  s.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    static std::mutex one;  // the profiler is process-wide: one profile at a time
    int64_t secs = 30;
    if (req.has_param("seconds")) secs = std::atoll(req.get_param_value("seconds").c_str());
    secs = std::clamp<int64_t>(secs, 1, 300);
    std::unique_lock lk(one, std::try_to_lock);
    if (!lk.owns_lock()) {
      res.status = 409;
      res.set_content("a profile is already running", kTextType);
      return;
    }
    std::string path = "/tmp/agent-cpu-" + std::to_string(getpid()) + ".prof";
    if (!ProfilerStart(path.c_str())) {
      res.status = 500;
      res.set_content("could not start the profiler", kTextType);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    ProfilerStop();
    auto data = ToString(path);
    std::filesystem::remove(path);
    if (!data.ok()) {
      res.status = 500;
      res.set_content(data.status().message(), kTextType);
      return;
    }
    res.set_content(*data, "application/octet-stream");
  });
  s.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    // tcmalloc is not linked: it alone costs the agent about 4 MB of
    // resident memory. Preloaded by an operator who wants heap samples, it
    // is found here at run time.
    using Instance = MallocExtension* (*)();
    auto instance = reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
    if (instance == nullptr) {
      res.status = 501;
      res.set_content(
          "heap profile needs tcmalloc: start the agent with "
          "LD_PRELOAD=libtcmalloc.so.4 TCMALLOC_SAMPLE_PARAMETER=524288\n",
          kTextType);
      return;
    }
    std::string out;
    heapSample(instance(), &out);
    res.set_content(out, "application/octet-stream");
  });
  s.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    std::string out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string tid = it->path().filename();
      auto comm = ToTrimString(it->path().string() + "/comm");
      out += tid + " " + (comm.ok() ? *comm : std::string("?")) + "\n";
    }
    res.set_content(out, kTextType);
  });
  auto symbol = [](const httplib::Request&, httplib::Response& res) {
    // Symbols are resolved offline from the binary; the count tells the
    // tool that the route exists.
    res.set_content("num_symbols: 0\n", kTextType);
  };
  s.Get("/debug/pprof/symbol", symbol);
  s.Post("/debug/pprof/symbol", symbol);
}

}  // namespace

Reply Reload() {
  auto cfg = config::ReadConfigFile(config::ConfigFile());
  if (!cfg.ok()) {
    logger::ERRORF("[http][router] reload config failed: {}", cfg.status().message());
    return Reply{500, kTextType, cfg.status().message()};
  }
  const auto& next = *cfg;
  logger::INFO("[http][router] reload config,set the loglevel to", next->Log->Loglevel);
  logger::Options o;
  o.dir = next->Log->Logdir;
  o.prefix = next->Log->Logprefix;
  o.suffix = next->Log->Logsuffix;
  o.size_mib = next->Log->Logsize;
  o.level = next->Log->Loglevel;
  if (Status st = logger::TryInitLogger(o); !st.ok()) {
    logger::ERRORF("[http][router] reload logger failed: {}", st.message());
    return Reply{500, kTextType, st.message()};
  }
  config::PublishConfig(next);
  return Reply{200, kTextType, "ok"};
}

void InstallRoutes(httplib::Server& s) {
  common(s);
  profilingRoutes(s);
  s.Get("/api", [](const httplib::Request&, httplib::Response& res) {
    json200(res, mapJson(routeIndex()));
  });
  s.Get("/debug/transfer", [](const httplib::Request& req, httplib::Response& res) {
    std::string addr = req.get_param_value("addr");
    auto cfg = config::Config();
    if (cfg) cfg->Transfer->Ns.store(addr);
    json200(res, jsonString(addr));
  });
  s.Get("/debug/zk", [](const httplib::Request& req, httplib::Response& res) {
    std::string addr = req.get_param_value("addr");
    auto cfg = config::Config();
    if (cfg) cfg->Zk.store(addr);
    json200(res, jsonString(addr));
  });
  s.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    auto cfg = config::Config();
    if (!cfg) return json200(res, "null");
    auto text = config::EncodeConfig(*cfg);
    if (!text.ok()) throw std::runtime_error(text.status().message());
    json200(res, *text);
  });
  s.Get("/api/collect", [](const httplib::Request&, httplib::Response& res) {
    json200(res, collect::define::MetricOverviewJson());
  });
  s.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    std::map<std::string, std::string> v{
        {"commitNo", CommitNo()}, {"status", "running"}, {"version", kVersion}};
    json200(res, mapJson(v));
  });
  s.Get("/api/stats",
        [](const httplib::Request&, httplib::Response& res) { json200(res, setStatsuntime()); });
  s.Get("/api/reload",
        [](const httplib::Request&, httplib::Response& res) { send(res, Reload()); });
  s.Get("/api/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(prom::DefaultRegistry().Text(), std::string(prom::kTextContentType).c_str());
  });
  s.Get("/api/cache", [](const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_param_value("type");
    if (type == "disk") return json200(res, collect::DiskStatsJson(collect::GetDiskStats()));
    if (type == "proc") return json200(res, collect::ProcStatsJson(collect::GetProcStats()));
    json200(res, jsonString("No this Map"));
  });
  s.Post("/api/update",
         [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
           std::string body;
           if (!readBody(reader, body)) {
             res.status = 400;
             res.set_content("Error data", kTextType);
             return;
           }
           send(res, Update(body));
         });
  postBody(s, "/api/upload", &Upload);
}

void InstallBareMetalRoutes(httplib::Server& s) {
  common(s);
  profilingRoutes(s);
  s.Get("/host", [](const httplib::Request&, httplib::Response& res) {
    auto cfg = config::Config();
    json200(res, jsonString(cfg ? cfg->Ip.load() : std::string()));
  });
  postBody(s, "/upload", &Upload4MiniHost);
  postBody(s, "/heartbeat", &Heartbeat4MiniHost);
  postBody(s, "/process", &ProcessCollectTask4MiniHost);
  postBody(s, "/klog", &KLogConfMiniHost);
}

int BindListener(httplib::Server& s, const std::string& host, int port) {
  auto fd = std::make_shared<std::atomic<int>>(-1);
  // The library's default shares the port with any socket of the same user
  // (SO_REUSEPORT): a second agent on the host would then take half of the
  // connections instead of failing to start. Only a quick rebind over old
  // connections is allowed.
  s.set_socket_options([fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fd->store(sock);
  });
  int bound = port;
  if (port == 0) {
    bound = s.bind_to_any_port(host);
  } else if (!s.bind_to_port(host, port)) {
    bound = -1;
  }
  // The library listens with a backlog of 5, which drops bursts of new
  // connections (clients then wait out SYN retries for seconds). Listening
  // again on the bound socket only raises its backlog.
  if (bound > 0 && fd->load() >= 0) ::listen(fd->load(), 1024);
  return bound;
}

namespace {
bool bindWithBacklog(httplib::Server& s, const std::string& host, int port) {
  return BindListener(s, host, port) > 0;
}
}  // namespace

Status startHttp4BareMetal(const Listeners& l) {
  httplib::Server s;
  InstallBareMetalRoutes(s);
  std::string addr = l.bareMetalHost + ":" + std::to_string(l.port);
  std::string err;
  if (!bindWithBacklog(s, l.bareMetalHost, l.port)) {
    err = "bind: cannot assign requested address";
  } else if (!s.listen_after_bind()) {
    err = "server stopped";
  }
  logger::ERRORF("[http][startHttp4BareMetal] http server listen {} failed, err: {}", addr, err);
  return Status::Error(err);
}

void StartHttp(const Listeners& l) {
  auto cfg = config::Config();
  if (!cfg || !cfg->Http->Enabled) return;
  if (Status st = RegisterGauges(); !st.ok())
    console::Fatal("[ERROR][http][StartHttp] " + st.message());
  std::string hostAddr = l.host + ":" + std::to_string(l.port);
  std::string loAddr = "127.0.0.1:" + std::to_string(l.port);
  console::Print("[INFO][http][StartHttp] http listening " + hostAddr + " " + loAddr);
  // The servers live as long as the process: there is no orderly stop.
  auto* lo = new httplib::Server;
  InstallRoutes(*lo);
  // A host address of 127.0.0.1 is the loopback listener itself: binding it
  // twice would fail against ourselves.
  if (hostAddr != loAddr) {
    auto* host = new httplib::Server;
    InstallRoutes(*host);
    std::thread([host, l, hostAddr] {
      if (!bindWithBacklog(*host, l.host, l.port))
        console::Fatal("[ERROR][http][StartHttp] listen tcp " + hostAddr + ": bind failed");
      host->listen_after_bind();
      console::Fatal("[ERROR][http][StartHttp] http: Server closed");
    }).detach();
  }
  std::thread([l, hostAddr] {
    Status st = startHttp4BareMetal(l);
    if (!st.ok())
      logger::ERRORF("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", hostAddr,
                     st.message());
  }).detach();
  if (!bindWithBacklog(*lo, "127.0.0.1", l.port))
    console::Fatal("[ERROR][http][StartHttp] listen tcp " + loAddr + ": bind failed");
  lo->listen_after_bind();
  console::Fatal("[ERROR][http][StartHttp] http: Server closed");
}

void StartHttp() {
  auto cfg = config::Config();
  if (!cfg || !cfg->Http->Enabled) return;
  StartHttp(Listeners{cfg->Ip.load(), static_cast<int>(cfg->Http->ListenPort), kBareMetalHost});
}

}  // namespace agent::http
