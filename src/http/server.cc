// The listeners, the shared routes, the admin routes and the profiling
// routes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "collect/prom.h"
#include "common/file.h"
#include "common/json.h"
#include "common/service_notify.h"
#include "common/version.h"
#include "config/config.h"
#include "http/http.h"
#include "log/console.h"
#include "log/log.h"
#include "sched/collectors.h"

namespace agent::http {

namespace {

// The allocator's class is only declared here (tcmalloc is found at run time),
// so the sanitizer's dynamic-type check, which needs its type information,
// stays out of this one call.
__attribute__((no_sanitize("vptr"))) void heapSample(MallocExtension* m, std::string* out) {
  m->GetHeapSample(out);
}

using web::Request;
using web::Router;
using web::Run;

Reply json200(std::string body) { return Reply{200, kJsonType, std::move(body)}; }

std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

using BodyHandler = Reply (*)(rpc::Upstream&, std::string_view, bool);

// A POST route over a body handler; it may wait on a collector, so it runs
// on a worker.
void postBody(Router& r, const std::string& path, rpc::Upstream& upstream, BodyHandler h) {
  r.Post(path, [h, up = &upstream](const Request& req) { return h(*up, req.body, req.bodyOk); });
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

// A private directory of the agent's own (mode 0700) holding one file that
// the agent creates exclusively: nothing another user planted can be
// followed or overwritten. Both go when the profile has been read.
Result<std::string> cpuProfile(int64_t secs) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "agent-prof-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Status::Error("cannot create a private directory: " + ErrnoText(errno));
  const std::string dir = tmpl;
  const std::string path = dir + "/cpu.prof";
  struct Cleanup {
    std::string dir, path;
    ~Cleanup() {
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{dir, path};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("cannot create the profile file: " + ErrnoText(errno));
  ::close(fd);
  if (!ProfilerStart(path.c_str())) return Status::Error("could not start the profiler");
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  ProfilerStop();
  return ToString(path);
}

void profilingRoutes(Router& r) {
  r.Get("/debug/pprof/", [](const Request&) {
    return Reply{200, kTextType,
                 "profiles:\n"
                 "/debug/pprof/profile?seconds=N  CPU profile (gperftools format), default 30 s\n"
                 "/debug/pprof/heap               heap sample (needs tcmalloc preloaded)\n"
                 "/debug/pprof/threads            the process's threads\n"
                 "/debug/pprof/symbol             GET: symbol count; POST: addresses to resolve\n"};
  });
  r.Get(
      "/debug/pprof/profile",
      [](const Request& req) {
        static std::mutex one;  // the profiler is process-wide: one profile at a time
        int64_t secs = 30;
        if (req.HasParam("seconds")) secs = std::atoll(req.Param("seconds").c_str());
        secs = std::clamp<int64_t>(secs, 1, 300);
        std::unique_lock lk(one, std::try_to_lock);
        if (!lk.owns_lock()) return Reply{409, kTextType, "a profile is already running"};
        auto data = cpuProfile(secs);
        if (!data.ok()) return Reply{500, kTextType, data.status().message()};
        return Reply{200, "application/octet-stream", std::move(*data)};
      },
      Run::kWorker);
  r.Get(
      "/debug/pprof/heap",
      [](const Request&) {
        // tcmalloc is not linked: it alone costs the agent about 4 MB of
        // resident memory. Preloaded by an operator who wants heap samples, it
        // is found here at run time.
        using Instance = MallocExtension* (*)();
        auto instance =
            reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
        if (instance == nullptr)
          return Reply{501, kTextType,
                       "heap profile needs tcmalloc: start the agent with "
                       "LD_PRELOAD=libtcmalloc.so.4 TCMALLOC_SAMPLE_PARAMETER=524288\n"};
        std::string out;
        heapSample(instance(), &out);
        return Reply{200, "application/octet-stream", std::move(out)};
      },
      Run::kWorker);
  r.Get("/debug/pprof/threads", [](const Request&) {
    std::string out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string tid = it->path().filename();
      auto comm = ToTrimString(it->path().string() + "/comm");
      out += tid + " " + (comm.ok() ? *comm : std::string("?")) + "\n";
    }
    return Reply{200, kTextType, out};
  });
  // Symbols are resolved offline from the binary; the count tells the tool
  // that the route exists.
  auto symbol = [](const Request&) { return Reply{200, kTextType, "num_symbols: 0\n"}; };
  r.Get("/debug/pprof/symbol", symbol);
  r.Post("/debug/pprof/symbol", symbol, Run::kInline);
}

}  // namespace

Reply Reload(Face face) {
  // One reload at a time: reading the file, re-creating the logger and
  // publishing are one step, so the last reload that answers "ok" decides
  // both the configuration and the log.
  static std::mutex one;
  std::lock_guard g(one);
  // The host address faces the network: what the loader says about the file
  // (its name, its faults) stays in the log.
  auto refused = [face](const std::string& why) {
    return Reply{500, kTextType, face == Face::kHost ? "reload failed, see the agent's log" : why};
  };
  const std::string path = config::ConfigFile();
  auto cfg = config::ReadConfigFile(path);
  if (!cfg.ok()) {
    logger::ERRORF("[http][router] reload config failed: {}", cfg.status().message());
    return refused(cfg.status().message());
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
    return refused(st.message());
  }
  config::PublishConfig(next);
  // The loader's verbose report, as at start.
  config::ReportLoaded(path);
  return Reply{200, kTextType, "ok"};
}

Router MainRoutes(Face face, rpc::Upstream& upstream) {
  Router r;
  if (face == Face::kLoopback) {
    profilingRoutes(r);
    r.Get("/debug/transfer", [](const Request& req) {
      std::string addr = req.Param("addr");
      config::Config()->Transfer->Ns.store(addr);
      return json200(jsonString(addr));
    });
    r.Get("/debug/zk", [](const Request& req) {
      std::string addr = req.Param("addr");
      config::Config()->Zk.store(addr);
      return json200(jsonString(addr));
    });
  }
  r.Get("/api", [](const Request&) { return json200(mapJson(routeIndex())); });
  r.Get("/api/config", [](const Request&) {
    auto text = config::EncodeConfig(*config::Config());
    if (!text.ok()) return Reply{500, kTextType, text.status().message()};
    return json200(std::move(*text));
  });
  r.Get("/api/collect", [](const Request&) { return json200(sched::MetricOverviewJson()); });
  r.Get("/api/version", [](const Request&) {
    std::map<std::string, std::string> v{
        {"commitNo", CommitNo()}, {"status", "running"}, {"version", kVersion}};
    return json200(mapJson(v));
  });
  r.Get("/api/stats", [](const Request&) { return json200(setStatsuntime()); });
  // Reads the file and re-opens the log: a worker's job.
  r.Get(
      "/api/reload", [face](const Request&) { return Reload(face); }, Run::kWorker);
  r.Get("/api/metrics", [](const Request&) {
    return Reply{200, std::string(prom::kTextContentType), prom::DefaultRegistry().Text()};
  });
  r.Get("/api/cache", [](const Request& req) {
    std::optional<std::string> cache = sched::CacheJson(req.Param("type"));
    if (!cache) return json200(jsonString("No this Map"));
    return json200(std::move(*cache));
  });
  r.Post("/api/update", [up = &upstream](const Request& req) {
    if (!req.bodyOk) return Reply{400, kTextType, "Error data"};
    return Update(*up, req.body);
  });
  // The server leaves room after a body: a large upload is read in place.
  r.Post("/api/upload", [up = &upstream](const Request& req) {
    return Upload(*up, req.body, req.bodyOk, req.body.capacity());
  });
  return r;
}

Router BareMetalRoutes(rpc::Upstream& upstream) {
  Router r;
  r.Get("/host", [up = &upstream](const Request&) { return json200(jsonString(up->HostIp())); });
  r.Post("/upload", [up = &upstream](const Request& req) {
    return Upload4MiniHost(*up, req.body, req.bodyOk);
  });
  postBody(r, "/heartbeat", upstream, &Heartbeat4MiniHost);
  postBody(r, "/process", upstream, &ProcessCollectTask4MiniHost);
  postBody(r, "/klog", upstream, &KLogConfMiniHost);
  return r;
}

HttpLimits LimitsFor(uint64_t nofile) {
  HttpLimits l;
  // Two main listeners and the relay share what the descriptor limit leaves
  // to HTTP; the relay gets a quarter of a main listener's share.
  size_t share = web::ConnectionLimitFor(nofile, 3);
  l.mainConnections = share;
  l.relayConnections = std::max<size_t>(16, std::min<size_t>(1024, share / 4));
  return l;
}

web::Limits MainLimits(Face face, uint64_t nofile) {
  web::Limits lim;
  lim.maxConnections = LimitsFor(nofile).mainConnections;
  // A browser on this host reaches loopback too: a page whose name was made
  // to point at 127.0.0.1 is refused by its Host.
  lim.loopbackHostsOnly = face == Face::kLoopback;
  return lim;
}

web::Limits RelayLimits(uint64_t nofile) {
  web::Limits lim;
  lim.maxConnections = LimitsFor(nofile).relayConnections;
  // Mini hosts keep their connection between reports.
  lim.idleTimeout = std::chrono::minutes(10);
  return lim;
}

namespace {

uint64_t softNofile() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return rl.rlim_cur;
}

}  // namespace

Status startHttp4BareMetal(web::Server& server, const Listeners& l, rpc::Upstream& upstream) {
  std::string addr = l.bareMetalHost + ":" + std::to_string(l.port);
  auto bound =
      server.Listen(l.bareMetalHost, l.port, BareMetalRoutes(upstream), RelayLimits(softNofile()));
  if (bound.ok()) return Status::OK();
  logger::ERRORF("[http][startHttp4BareMetal] http server listen {} failed, err: {}", addr,
                 bound.status().message());
  return bound.status();
}

void StartHttp(const Listeners& l, rpc::Upstream& upstream) {
  if (!l.enabled) return;
  if (Status st = RegisterGauges(); !st.ok())
    console::Fatal("[ERROR][http][StartHttp] " + st.message());
  std::string hostAddr = l.host + ":" + std::to_string(l.port);
  std::string loAddr = "127.0.0.1:" + std::to_string(l.port);
  console::Print("[INFO][http][StartHttp] http listening " + hostAddr + " " + loAddr);
  const uint64_t nofile = softNofile();
  // The server lives as long as the process: there is no orderly stop.
  web::ServerOptions options;
  options.live = &service::ProcessLiveness();  // a stuck handler stops the watchdog pings
  auto* server = new web::Server(std::move(options));
  // A host address of 127.0.0.1 is the loopback listener itself: binding it
  // twice would fail against ourselves.
  if (hostAddr != loAddr) {
    auto bound = server->Listen(l.host, l.port, MainRoutes(Face::kHost, upstream),
                                MainLimits(Face::kHost, nofile));
    if (!bound.ok())
      console::Fatal("[ERROR][http][StartHttp] listen tcp " + hostAddr + ": " +
                     bound.status().message());
  }
  auto bound = server->Listen("127.0.0.1", l.port, MainRoutes(Face::kLoopback, upstream),
                              MainLimits(Face::kLoopback, nofile));
  if (!bound.ok())
    console::Fatal("[ERROR][http][StartHttp] listen tcp " + loAddr + ": " +
                   bound.status().message());
  if (Status st = startHttp4BareMetal(*server, l, upstream); !st.ok())
    logger::ERRORF("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", hostAddr,
                   st.message());
  // One more I/O thread beside this one; if it cannot start, this one serves.
  (void)server->Start(1);
  pthread_setname_np(pthread_self(), "http-io");
  server->Run();
  console::Fatal("[ERROR][http][StartHttp] http: Server closed");
}

}  // namespace agent::http
