// The agent's entry point: the command line, the start-up order and the wait
// for a termination signal. Everything else lives in the subsystems.
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cgroup/cgroup.h"
#include "collect/agent_self.h"
#include "common/env.h"
#include "common/file.h"
#include "common/service_notify.h"
#include "common/version.h"
#include "config/config.h"
#include "config/local_ip.h"
#include "daemon/code_pages.h"
#include "daemon/commandline.h"
#include "daemon/commands.h"
#include "daemon/process_setup.h"
#include "discovery/agent_names.h"
#include "discovery/name_container.h"
#include "http/http.h"
#include "log/console.h"
#include "log/log.h"
#include "log/retention.h"
#include "pipeline/pipeline.h"
#include "pipeline/spool.h"
#include "rpc/channel.h"
#include "rpc/grpc_cache.h"
#include "rpc/hbs_client.h"
#include "rpc/upstream.h"
#include "sched/scheduler.h"
#include "web/http_client.h"

namespace agent {
namespace {

using config::Config;

void println(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Client mode: hand one JSON document to the running agent's upload route.
[[noreturn]] void clientMode(const CommandLine& cl) {
  config::LoadConfig(cl.config, false);
  if (cl.data.size() < 32) {
    println("invalid input " + cl.data);
    std::exit(1);
  }
  int port = static_cast<int>(Config()->Http->ListenPort);
  // The upload route answers once the collector has; wait for it however long.
  web::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/api/update", port);
  req.body = cl.data;
  req.contentType = "application/json";
  auto res = web::Fetch(req);
  if (!res.ok()) {
    println("error: " + res.status().message());
    std::exit(1);
  }
  if (res->status == 200) {
    println("success");
    std::exit(0);
  }
  println("error: " + res->body);
  std::exit(1);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
  }
  return strsignal(sig);
}

// Blocks until SIGINT, SIGTERM or SIGQUIT arrives. The signals are blocked in
// every thread (the mask is set before any thread starts) and taken here.
void stop(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  console::Print(fmt::format("[main] stop begin.Signal: {}\n", signalName(sig)));
  logger::INFOF("[main] stop agent.Signal: {}\n", signalName(sig));
}

// The periodic jobs of this file run on the scheduler's shared pool.
PeriodicJob every(std::string name, std::chrono::seconds period, bool fixedRate,
                  std::function<void()> run) {
  PeriodicJob job;
  job.name = std::move(name);
  job.run = std::move(run);
  job.period = [period]() -> std::optional<std::chrono::nanoseconds> { return period; };
  job.fixedRate = fixedRate;
  return job;
}

void startTicker() {
  auto tick = std::make_shared<int64_t>(0);
  // The line, then a pause of a second.
  PeriodicJob job = every("ticker", std::chrono::seconds(1), false, [tick] {
    logger::INFOF("[main] ticker: {}\n", Env::Default().NowUnix());
    // Reaching this line means the logger takes lines and the scheduler's
    // pool turns: with the loops watched by the liveness registry, that is
    // what a ping stands for.
    service::FeedWatchdog();
    // A burst of uploads leaves freed memory in the allocator's arenas; hand
    // it back to the system once a minute.
    if (++*tick % 60 == 0) malloc_trim(0);
  });
  job.firstDelay = std::chrono::seconds(1);
  timer::SharedPool().Add(std::move(job));
}

// Everything the agent starts, in order; runs in the start-up thread.
void startAgent(const CommandLine& cl, FileLimit files) {
  config::LoadConfig(cl.config, true);
  auto cfg = Config();
  logger::InitLogger({cfg->Log->Logdir, cfg->Log->Logprefix, cfg->Log->Logsuffix, cfg->Log->Logsize,
                      cfg->Log->Loglevel, 0});
  console::Print(FileLimitText(files));
  logger::INFO(FileLimitText(files));

  // Waits until ZooKeeper has answered once and the server lists are read.
  ns::InitNameService([] {
    auto c = Config();
    return ns::NameSettings{c->Zk.load(), c->Transfer->Ns.load(), c->Transfer->Gray,
                            c->Heartbeat->Ns};
  });

  // Local address: a configured ip containing a dotted quad is used as it is.
  std::string ip = cfg->Ip.load();
  if (!config::IpConfigured(ip)) {
    console::Print("[INFO][main][main] ip is not configured,resolve it");
    config::InitLocalIp(true);
    PeriodicJob refresh;
    refresh.name = "address refresh";
    refresh.run = [] { config::InitLocalIp(false); };
    refresh.firstDelay = std::chrono::seconds(600);  // once
    timer::SharedPool().Add(std::move(refresh));
  }

  // Connection pools of the collection and heartbeat servers, with their
  // 30-minute expiry loops.
  rpc::InitGrpcCaches();
  rpc::GGrpcCache().ClearExpireConns(ns::kTransferNs);
  rpc::HbsGrpcCache().ClearExpireConns(ns::kHeartbeatNs);

  // The one way to the collection servers, for the pipeline and the upload
  // and relay routes; a reload takes effect at the next call. Never destroyed.
  auto* upstream = new rpc::GrpcUpstream(
      [] {
        auto c = Config();
        return rpc::UpstreamSettings{c->Transfer->Addr,    c->Ip.load(), c->Transfer->Token,
                                     c->Transfer->Timeout, c->Transfer->Gray,
                                     c->Heartbeat->Timeout};
      },
      rpc::GGrpcCache(), rpc::HbsGrpcCache(), discovery::GNameContainer());
  // Receive queue, batching and sending; collectors feed it, the upstream
  // drains it. The queue length and the flush period are taken now; the rest
  // is read at every use, so a reload takes effect at the next one.
  pipeline::InitReceiveData(
      *upstream,
      {.queueLen = cfg->Package->Queuelen,
       .frequency = cfg->Package->Frequency,
       .receive =
           [] {
             auto c = Config();
             return pipeline::ReceiveSettings{.packageSize = c->Package->Size,
                                              .timeout = c->Transfer->Timeout,
                                              .resend = c->Resender->Enabled,
                                              .gray = c->Transfer->Gray,
                                              .datadir = c->Resender->Datadir,
                                              .datadirgray = c->Resender->Datadirgray};
           },
       .spool =
           [] {
             auto c = Config();
             return pipeline::SpoolSettings{c->Resender->Splittime, c->Resender->Retentiontime};
           }});

  collect::SetRetryCounters(&pipeline::TransferRetryNum, &pipeline::TransferGrayRetryNum);
  // The scheduler's own settings are read afresh at each use; collectors and
  // history updaters take theirs from the live record on each run.
  const sched::SchedSettingsFn schedSettings = [] { return sched::SchedSettingsOf(*Config()); };
  sched::BuildMappers(Config);
  sched::InitDataHistory(schedSettings, Config);

  // Absent when a stop came during start-up.
  if (auto* spool = pipeline::GSpool.load()) {
    spool->FillPointTimmer(cfg->Resender->Datadir, pipeline::Cluster::kNormal);
    if (!cfg->Transfer->Gray.empty())
      spool->FillPointTimmer(cfg->Resender->Datadirgray, pipeline::Cluster::kGray);
  }
  rpc::AliveLoopOptions alive;
  alive.aliveInterval = cfg->Heartbeat->AliveInterval;
  rpc::UpdateHeartbeatAlive(*upstream, alive);
  logger::CleanLog(
      timer::SharedPool(),
      [] {
        auto c = Config();
        return logger::CleanSettings{
            c->Log->Logdir,       c->Log->Logprefix, c->Log->Logretention.load(), c->Log->Logsize,
            c->Log->Logtotalsize, c->Log->Logsuffix, logger::CurrentFile()};
      },
      [](int64_t v) { Config()->Log->Logretention.store(v); });
  // Loopback and host listeners (and the bare-metal relay); a main listener
  // that stops ends the process.
  http::Listeners listeners;
  listeners.host = Config()->Ip.load();  // resolved above when not configured
  listeners.port = static_cast<int>(cfg->Http->ListenPort);
  listeners.enabled = cfg->Http->Enabled;
  std::thread([upstream, listeners] {
    pthread_setname_np(pthread_self(), "http");
    http::StartHttp(listeners, *upstream);
  }).detach();

  cgroup::SetCGroupSwitch();
  cgroup::StartCGroup(Env::Default());

  startTicker();

  sched::Collect(pipeline::OfferMetricValues, schedSettings);

  println("[main] start agent success");
  logger::INFO("[main] start agent success");
  service::NotifyReady();
  CatchFatalInfo(cfg->Log->Logdir);
  // Code that only start-up ran (the initialisers of every library linked in)
  // stays mapped otherwise; what the running agent uses comes back on use.
  ReleasedPages released = ReleaseReadOnlyFilePages();
  logger::INFOF("[main] released {} kB of code pages used by start-up, from {} mappings",
                released.kb, released.mappings);
}

}  // namespace

int Main(int argc, char** argv) {
  // Every thread would otherwise get an arena of its own (up to eight per
  // core), which the HTTP workers and spare pool threads leave behind after a burst.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of 256 KiB and more (request bodies as they grow, the parsers'
  // buffers of a large upload) come from and go back to the system at once;
  // a threshold that followed the largest block freed would leave them in
  // the heap and add them up to a peak several times a large upload.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  rpc::PrepareConnects();
  const CommandLine& cl = ProcessOptions(argc, argv);
  if (cl.version) {
    println(kVersion);
    return 0;
  }
  if (cl.upload) clientMode(cl);
  // Container mode: the host's /proc, /sys and /etc are read under this root.
  if (const char* root = std::getenv("AGENT_HOST_ROOT"); root != nullptr && *root != '\0')
    Env::Default().SetRoot(root);
  if (cl.check) return CheckConfigCommand(cl);
  if (cl.once) return OnceCommand(cl);
  const FileLimit files = RaiseFileLimit();

  // The stop signals are blocked in every thread (the mask is set before any
  // thread starts) and taken by this one, which waits for them from the start:
  // start-up runs in a thread of its own that ends once the agent runs, so a
  // stop that comes while start-up still waits (for ZooKeeper, for an address)
  // is answered at once and no thread stays behind only to wait for a signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([&cl, files] {
    pthread_setname_np(pthread_self(), "start-up");
    startAgent(cl, files);
  }).detach();

  stop(stopSignals);
  service::NotifyStopping();
  // Values still in memory go to the spool so the next start sends them.
  pipeline::SpoolPendingOnStop(std::chrono::milliseconds(3000));
  console::Print("[main] stopping agent ok");
  logger::Flush(std::chrono::milliseconds(1000));
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace agent

int main(int argc, char** argv) { return agent::Main(argc, argv); }
