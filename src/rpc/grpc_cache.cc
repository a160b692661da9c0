/*
 * Keeps, per server address, a list of idle gRPC channels with the time each was opened or
 * returned, and lends them out as GrpcConn objects that hand the channel back on Close. Lending
 * takes a usable idle channel or dials a new one through lendOrDial, which also creates the
 * address's list. A returned channel rejoins its list only while the address still has one. The
 * periodic expiry pass drops the lists of addresses no longer registered under a service name.
 * Channels leaving the pool are released outside the lock.
 */
#include "rpc/grpc_cache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "discovery/agent_names.h"
#include "log/log.h"
#include "rpc/channel.h"
#include "rpc/hash_ring.h"

namespace agent::rpc {

namespace logger = agent::logger;

// The source's channel is emptied, so a later Close on the moved-from object returns at once
// instead of handing the channel back a second time.
GrpcConn::GrpcConn(GrpcConn&& o) noexcept
    : C(std::move(o.C)), addr(std::move(o.addr)), timeStamp(o.timeStamp), gCache(o.gCache) {
  o.C.reset();
}

GrpcConn& GrpcConn::operator=(GrpcConn&& o) noexcept {
  if (this != &o) {
    // Any channel this object still holds goes back to its own pool, or is dropped, before the
    // other's is taken over.
    Close();
    C = std::move(o.C);
    o.C.reset();
    addr = std::move(o.addr);
    timeStamp = o.timeStamp;
    gCache = o.gCache;
  }
  return *this;
}

void GrpcConn::Close() {
  if (!C) return;
  // C is emptied before the hand-back, so a repeated Close does nothing.
  std::shared_ptr<grpc::Channel> c = std::move(C);
  C.reset();
  // Dropping the last reference closes a channel; that cannot fail.
  if (gCache && IsUsable(*c)) gCache->RestoreConn(std::move(c), addr);
}

GrpcCache::GrpcCache(discovery::NameContainer& names, const Env& env) : names_(names), env_(&env) {}

// The oldest idle channel of the first address in map order that has one is lent, whatever `addr`
// is; `addr` is dialled only when every list is empty, and reusedAddr tells the caller which
// server a reused channel leads to.
Result<LentConn> GrpcCache::GetOneConn(const std::string& addr) {
  std::optional<GrpcConn> taken;
  {
    std::unique_lock l(mu_);
    for (auto& [a, list] : grpcCache_) {
      if (list.empty()) continue;
      Idle idle = std::move(list.front());
      list.pop_front();
      taken.emplace(std::move(idle.C), a, idle.timeStamp, this);
      break;
    }
  }
  return lendOrDial(std::move(taken), addr);
}

// The ring is rebuilt from the registered heartbeat servers on each call, and only the chosen
// server's idle list is used.
Result<LentConn> GrpcCache::GetOneHbsConn(const std::string& key, std::string* chosen) {
  if (chosen) chosen->clear();
  auto addrs = GetAllServiceAddr(ns::kHeartbeatNs);
  if (!addrs.ok()) {
    logger::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:{}\n", addrs.status());
    return addrs.status();
  }
  HashRing ring;
  for (const auto& a : *addrs) ring.Add(a);
  auto addr = ring.Get(key);
  if (!addr.ok()) {
    logger::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: {}\n", addr.status());
    return addr.status();
  }
  if (chosen) *chosen = *addr;
  std::optional<GrpcConn> taken;
  {
    std::unique_lock l(mu_);
    auto it = grpcCache_.find(*addr);
    if (it != grpcCache_.end() && !it->second.empty()) {
      Idle idle = std::move(it->second.front());
      it->second.pop_front();
      taken.emplace(std::move(idle.C), *addr, idle.timeStamp, this);
    }
  }
  auto lent = lendOrDial(std::move(taken), *addr);
  // Here a reused channel always leads to the chosen address, which the caller already has through
  // `chosen`.
  if (lent.ok()) lent->reusedAddr.clear();
  return lent;
}

Result<LentConn> GrpcCache::lendOrDial(std::optional<GrpcConn> taken, const std::string& addr) {
  if (taken && !IsUsable(*taken->C)) {
    logger::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n",
                   taken->addr);
    // Closed, not given back: detach it from the pool first.
    taken->gCache = nullptr;
    taken.reset();
  }
  if (taken) {
    LentConn out;
    out.reusedAddr = taken->addr;
    out.conn = std::move(*taken);
    return out;
  }
  auto ch = OpenChannel(addr);
  if (!ch.ok()) {
    logger::ERRORF("[grpc][GetOneConn] new grpc connection error:{}, addr:{}\n", ch.status(), addr);
    return ch.status();
  }
  // The list is made only after a successful open, so an address joins the pool once a channel to
  // it has been dialled; the stamp is the dial time in Unix seconds.
  mallocGrpcCache(addr);
  LentConn out;
  out.conn = GrpcConn(std::move(*ch), addr, env_->NowUnix(), this);
  out.created = true;
  return out;
}

// Returned channels go to the back, so the front pops lend the longest-idle one first; the stamp
// becomes the return time.
void GrpcCache::RestoreConn(std::shared_ptr<grpc::Channel> c, const std::string& addr) {
  {
    std::unique_lock l(mu_);
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end()) {
      it->second.push_back(Idle{std::move(c), env_->NowUnix()});
      return;
    }
  }
  // The address was cleared while the connection was lent: it leads to a
  // server that is no longer registered. Closed here, outside the lock.
  c.reset();
}

// try_emplace leaves an existing list and its channels untouched.
void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock l(mu_);
  grpcCache_.try_emplace(addr);
}

// Erasing the key also makes channels to that address that are out on loan close on return instead
// of rejoining.
void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<Idle> list;
    {
      std::unique_lock l(mu_);
      auto it = grpcCache_.find(a);
      if (it == grpcCache_.end()) continue;
      list = std::move(it->second);
      grpcCache_.erase(it);
    }
    list.clear();  // closes them, outside the lock
  }
}

// Only registers the job and returns: the first pass comes one interval after the call, each later
// one an interval after the previous pass ends.
void GrpcCache::ClearExpireConns(const std::string& shortName, timer::TimerPool& timers,
                                 std::stop_token stop, std::chrono::nanoseconds every) {
  PeriodicJob job;
  job.name = "expire " + shortName;
  job.run = [this, shortName] { ClearExpireConnsOnce(shortName); };
  job.period = [every]() -> std::optional<std::chrono::nanoseconds> { return every; };
  job.fixedRate = false;  // the pause follows each pass
  job.firstDelay = every;
  job.stop = stop;
  timers.Add(std::move(job));
}

// A failed registry lookup clears nothing. An unregistered address is expired even when its list
// is empty.
void GrpcCache::ClearExpireConnsOnce(const std::string& shortName) {
  auto registered = GetAllServiceAddr(shortName);
  if (!registered.ok()) {
    logger::ERRORF("[ClearExpireConns] get all transfer addrs failed: {}\n", registered.status());
    return;
  }
  std::vector<std::string> expired;
  {
    std::shared_lock l(mu_);
    for (const auto& [a, list] : grpcCache_)
      if (!registered->count(a)) expired.push_back(a);
  }
  if (expired.empty()) return;
  logger::INFOF("[grpc][ClearExpireConns] expire transfer nodes: [{}]\n", fmt::join(expired, " "));
  ClearConn(expired);
}

// Counts idle channels only: lent ones are not in the lists.
std::map<std::string, int64_t> GrpcCache::GetConnNums() {
  std::map<std::string, int64_t> out;
  std::shared_lock l(mu_);
  for (const auto& [a, list] : grpcCache_) out[a] = static_cast<int64_t>(list.size());
  return out;
}

// One entry per idle channel, oldest first, in the host's local time zone.
std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() {
  std::map<std::string, std::vector<std::string>> out;
  std::shared_lock l(mu_);
  for (const auto& [a, list] : grpcCache_) {
    for (const auto& idle : list) {
      time_t t = static_cast<time_t>(idle.timeStamp);
      struct tm tm;
      localtime_r(&t, &tm);
      out[a].push_back(fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
    }
  }
  return out;
}

// Each registered name becomes "ip:port"; the set drops duplicates.
Result<std::set<std::string>> GrpcCache::GetAllServiceAddr(const std::string& shortName) {
  auto all = names_.GetNameBatch(shortName);
  if (!all.ok()) return all.status();
  std::set<std::string> out;
  for (const auto& n : *all) out.insert(JoinAddr(n.ip(), n.port()));
  return out;
}

// Created on first use and never deleted, so it is still there for code that runs during process
// exit.
GrpcCache& GGrpcCache() {
  static GrpcCache* c = new GrpcCache();
  return *c;
}

GrpcCache& HbsGrpcCache() {
  static GrpcCache* c = new GrpcCache();
  return *c;
}

// Creates both pools now rather than on their first use.
void InitGrpcCaches() {
  GGrpcCache();
  HbsGrpcCache();
}

}  // namespace agent::rpc
