// Connection pools of the upstream clients.
//
// A GrpcCache keeps idle client connections per server address, lends one to
// a caller for one call and takes it back afterwards while it is healthy
// (connectivity state idle, connecting or ready). Connections are opened
// plaintext and without waiting. A caller gets a connection, makes exactly one
// call on it and then Closes it, on every path.
//
// GGrpcCache() serves the transfer servers: GetOneConn reuses any idle
// connection, whichever transfer server it leads to, and dials the requested
// address only when there is none. HbsGrpcCache() serves the heartbeat
// servers: GetOneHbsConn places the registered servers on a consistent-hash
// ring and keeps every agent on the one its `ip` setting hashes to.
//
// Addresses become known when first dialled and are forgotten only by
// ClearConn, which the expiry loop (ClearExpireConns) calls for addresses no
// longer registered in the name service. A connection lent at that moment is
// closed when it comes back. The pool never retries and never closes a
// connection for being idle.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/status.h"
#include "discovery/name_container.h"
#include "timer/timer_pool.h"

namespace agent::rpc {

class GrpcCache;

// One lent connection. Close gives it back to its pool when it is still
// usable and closes it otherwise; the destructor does the same for a
// connection that was not closed. Must not outlive its pool.
class GrpcConn {
 public:
  GrpcConn() = default;
  GrpcConn(std::shared_ptr<grpc::Channel> c, std::string addr, int64_t timeStamp, GrpcCache* cache)
      : C(std::move(c)), addr(std::move(addr)), timeStamp(timeStamp), gCache(cache) {}
  GrpcConn(GrpcConn&& o) noexcept;
  GrpcConn& operator=(GrpcConn&& o) noexcept;
  ~GrpcConn() { Close(); }
  GrpcConn(const GrpcConn&) = delete;
  GrpcConn& operator=(const GrpcConn&) = delete;

  void Close();

  std::shared_ptr<grpc::Channel> C;  // null once closed
  std::string addr;                  // "ip:port" it was opened to
  int64_t timeStamp = 0;             // Unix seconds (the pool's clock): created or last returned
  GrpcCache* gCache = nullptr;
};

// What GetOneConn and GetOneHbsConn hand out.
struct LentConn {
  GrpcConn conn;
  bool created = false;    // newly dialled (not taken from the pool)
  std::string reusedAddr;  // address of a reused connection; "" when created
};

class GrpcCache {
 public:
  static constexpr std::chrono::seconds kExpireEvery{1800};

  // Server lists come from `names` (the process-wide container by default);
  // connections are stamped with the time of `env` (kept by reference).
  explicit GrpcCache(discovery::NameContainer& names = discovery::GNameContainer(),
                     const Env& env = Env::Default());
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Any idle connection (whatever its address), or a new one to addr.
  Result<LentConn> GetOneConn(const std::string& addr);
  // An idle or new connection to the heartbeat server that the hash ring of
  // the "heartbeatns" servers assigns to `key` (this host's ip). *chosen
  // receives the address once one is chosen ("" before that).
  Result<LentConn> GetOneHbsConn(const std::string& key, std::string* chosen = nullptr);

  // Appends a returned connection to its address's list; closes it when the
  // address is no longer known.
  void RestoreConn(std::shared_ptr<grpc::Channel> c, const std::string& addr);
  // Makes addr known with an empty list.
  void mallocGrpcCache(const std::string& addr);
  // Forgets the addresses and closes their idle connections.
  void ClearConn(const std::vector<std::string>& addrs);

  // Adds the expiry job to `timers` and returns: every `every` (the first
  // pass one period after the start, the pause counted from the end of a
  // pass), forgets the addresses not registered under shortName. The job
  // ends when stop is requested; the cache outlives it.
  void ClearExpireConns(const std::string& shortName,
                        timer::TimerPool& timers = timer::SharedPool(), std::stop_token stop = {},
                        std::chrono::nanoseconds every = kExpireEvery);
  // One pass of the job above.
  void ClearExpireConnsOnce(const std::string& shortName);

  // Address -> number of idle connections (0 for a known address without).
  std::map<std::string, int64_t> GetConnNums();
  // Address -> one "YYYY-MM-DD hh:mm:ss" (local time of timeStamp) per idle
  // connection; addresses without idle connections are left out.
  std::map<std::string, std::vector<std::string>> GetConnInfo();
  // The "ip:port" of every server registered under shortName.
  Result<std::set<std::string>> GetAllServiceAddr(const std::string& shortName);

 private:
  struct Idle {
    std::shared_ptr<grpc::Channel> C;
    int64_t timeStamp;
  };
  // Steps shared by both getters once the pool was asked: drop an unusable
  // taken connection, else lend it; dial addr when nothing usable was taken.
  Result<LentConn> lendOrDial(std::optional<GrpcConn> taken, const std::string& addr);

  discovery::NameContainer& names_;
  const Env* const env_;
  std::shared_mutex mu_;
  std::map<std::string, std::deque<Idle>> grpcCache_;
};

// The process-wide pools (never destroyed).
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

// What start-up calls: creates both pools. Their expiry jobs are started with
// ClearExpireConns ("transferns" for GGrpcCache, "heartbeatns" for
// HbsGrpcCache).
void InitGrpcCaches();

}  // namespace agent::rpc
