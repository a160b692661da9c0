/*
 * Builds the three heartbeat requests and sends each through hbsCall. hbsCall borrows a connection
 * from the target's pool, sets the deadline and logs the request, then the reply or the error, and
 * returns the reply or the call's status. The alive loop keeps a counter and a beat function in
 * AliveBeats, which the job's run closure shares. The timer pool calls Once after each pause, and
 * that pause is fixed when the beats are made.
 */
#include "rpc/hbs_client.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <thread>

#include "log/log.h"
#include "log/outside.h"
#include "quorvane3.grpc.pb.h"
#include "rpc/channel.h"
#include "rpc/counters.h"
#include "rpc/grpc_cache.h"
#include "rpc/log_records.h"
#include "rpc/upstream.h"

namespace agent::rpc {

namespace logger = agent::logger;

namespace {

// The log texts of one call, in the order the steps use them.
struct CallTexts {
  const char* connectFailed;  // address, error
  const char* request;        // address, request
  const char* failed;         // address, error
  const char* response;       // address, reply
};

// Get a connection, make the call, give the connection back: the steps the
// three calls share. `call` runs the method on a stub.
template <typename Req, typename Resp, typename Call>
Result<Resp> hbsCall(const HbsTarget& to, const CallTexts& t, const Req& req, Call call) {
  // GetOneHbsConn fills this in once a server is picked, so a failure before the choice logs "-"
  // as the address.
  std::string chosen;
  auto lent = to.pool.GetOneHbsConn(to.key, &chosen);
  if (!lent.ok()) {
    logger::ERRORF(fmt::runtime(t.connectFailed), chosen.empty() ? "-" : chosen, lent.status());
    return lent.status();
  }
  // lent->conn goes back to the pool (or is closed) when this returns.
  const std::string& addr = lent->conn.addr;
  grpc::ClientContext ctx;
  SetDeadline(ctx, to.timeout);
  if (lent->created) CountHbsConnCreated();
  // The request record is built only when the current level is below info, which spares the JSON
  // otherwise.
  if (logger::CurrentLevel() < logger::kInfo)
    logger::DEBUGF(fmt::runtime(t.request), addr, logger::Outside(RequestRecord(req)));
  Resp resp;
  auto stub = quorvane3::HeartBeater::NewStub(lent->conn.C);
  grpc::Status st = call(*stub, ctx, req, resp);
  if (!st.ok()) {
    logger::ERRORF(fmt::runtime(t.failed), addr, logger::Outside(CallError(st)));
    // On failure lent still goes out of scope, so its connection is given back or closed just as
    // on success.
    return CallStatus(st);
  }
  logger::INFOF(fmt::runtime(t.response), addr, logger::Outside(ReplyRecord(resp)));
  return resp;
}

}  // namespace

Result<quorvane3::HeartbeatAliveResponse> MineHeartbeatAlive(const HbsTarget& to, int64_t count,
                                                             const std::string& ip) {
  static const CallTexts t{"[grpc][MineHeartbeatAlive] connect to hbs failed, add:{}, error:{}\n",
                           "[grpc][MineHeartbeatAlive] request to hbs {},body: {}",
                           "[grpc][MineHeartbeatAlive]get response from hbs {} failed: {}",
                           "[grpc][MineHeartbeatAlive] response from hbs {},body: {}"};
  // The ip is sent as given, the session id is new for every call, and the timestamp comes from
  // the target's clock in Unix seconds.
  quorvane3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  req.set_timestamp(to.env->NowUnix());
  req.set_count(count);
  return hbsCall<quorvane3::HeartbeatAliveRequest, quorvane3::HeartbeatAliveResponse>(
      to, t, req, [](auto& stub, auto& ctx, const auto& rq, auto& rp) {
        return stub.HeartbeatAlive(&ctx, rq, &rp);
      });
}

Result<quorvane3::AgentPluginsResponse> MinePlugins(const HbsTarget& to, const std::string& ip) {
  static const CallTexts t{"[grpc][MinePlugins] connect to hbs failed, add:{}, error:{}\n",
                           "[grpc][MinePlugins] request to hbs {},body: {}",
                           "[grpc][MinePlugins] sync my plugins from hbs {} failed: {}",
                           "[grpc][MinePlugins] response from hbs {},body: {}"};
  quorvane3::AgentHeartbeatRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  // This request carries the agent version instead of a timestamp.
  req.set_agentversion(kAgentVersion);
  return hbsCall<quorvane3::AgentHeartbeatRequest, quorvane3::AgentPluginsResponse>(
      to, t, req, [](auto& stub, auto& ctx, const auto& rq, auto& rp) {
        return stub.MinePlugins(&ctx, rq, &rp);
      });
}

Result<quorvane3::KernelLogConfResponse> MineKernelLogKeywords(const HbsTarget& to,
                                                               const std::string& ip) {
  static const CallTexts t{
      "[grpc][MineKernelLogKeywords] connect to hbs failed, add:{}, error:{}\n",
      "[grpc][MineKernelLogKeywords] request to hbs {},body: {}",
      "[grpc][MineKernelLogKeywords] get response from hbs {} failed: {}",
      "[grpc][MineKernelLogKeywords] response from hbs {},body: {}"};
  quorvane3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_sessionid(NewSessionId());
  req.set_timestamp(to.env->NowUnix());
  return hbsCall<quorvane3::KernelLogConfRequest, quorvane3::KernelLogConfResponse>(
      to, t, req, [](auto& stub, auto& ctx, const auto& rq, auto& rp) {
        return stub.KernelLogConf(&ctx, rq, &rp);
      });
}

namespace {

// The beats of the alive job, one per Once().
class AliveBeats {
 public:
  // An empty opts.beat falls back to a lambda that calls the upstream's MineHeartbeatAlive. That
  // lambda holds upstream by reference, so the upstream must outlive the beats.
  AliveBeats(Upstream& upstream, AliveLoopOptions opts)
      : upstream_(upstream),
        beat_(opts.beat ? std::move(opts.beat)
                        : BeatFn([&upstream](int64_t count, const std::string& ip) {
                            return upstream.MineHeartbeatAlive(count, ip);
                          })),
        count_(opts.startCount) {
    int64_t seconds = opts.aliveInterval;
    // A zero or negative interval becomes 60 seconds; for example, alive_interval -5 gives a pause
    // of 60 s.
    if (seconds < 1) seconds = 60;
    pause_ = std::chrono::seconds(seconds);
  }
  // `heartbeat.alive_interval` as read when the beats were made.
  std::chrono::nanoseconds Pause() const { return pause_; }

  void Once() {
    // With kCountLimit at 518400, a count of 518400 is reset to 0 before the increment, so the
    // next beat sends 1.
    if (count_ >= AliveLoopOptions::kCountLimit) {
      logger::INFO(
          "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      count_ = 0;
    }
    count_++;
    // HostIp is read on every beat, so a changed host address takes effect on the next one.
    auto r = beat_(count_, upstream_.HostIp());
    if (!r.ok()) {
      logger::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count {}: {}",
                     count_, r.status());
    } else {
      // The duration field prints pause_.count() in nanoseconds, for example 60000000000 for 60 s.
      logger::INFOF(
          "[cron][UpdateHeartbeatAlive] Count {} alive signal got response, timestamp: {}, "
          "duration:{}\n",
          r->count(), r->timestamp(), pause_.count());
    }
  }

 private:
  Upstream& upstream_;
  BeatFn beat_;
  int64_t count_;
  std::chrono::nanoseconds pause_;
};

}  // namespace

void UpdateHeartbeatAlive(Upstream& upstream, AliveLoopOptions opts, timer::TimerPool& pool,
                          std::stop_token stop) {
  // The beats are shared so that the run closure keeps them alive for as long as the pool keeps
  // the job.
  auto beats = std::make_shared<AliveBeats>(upstream, std::move(opts));
  PeriodicJob job;
  job.name = "alive beat";
  job.run = [beats] { beats->Once(); };
  // The pause is copied once, so a later change to the setting does not affect the running job.
  job.period = [pause = beats->Pause()]() -> std::optional<std::chrono::nanoseconds> {
    return pause;
  };
  job.fixedRate = false;  // the pause follows each beat
  // The first beat also waits one pause, so no beat is sent at the moment of the call.
  job.firstDelay = beats->Pause();
  job.stop = stop;
  pool.Add(std::move(job));
}

}  // namespace agent::rpc
