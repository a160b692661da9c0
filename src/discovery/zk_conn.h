// ZooKeeper sessions for service discovery.
//
// ZkConn is one client session opened on a connect string ("host:port" or bare
// "host" entries joined by ","; bare hosts get port 2181). The client reconnects
// and keeps the session alive in the background; a session that has been lost
// (expired) stays dead and is replaced by the pool on the next GetZkInstance.
//
// ZkConnPool keeps one session per connect string: a cached session is handed
// out while it has a session, otherwise it is closed and a new one opened.
// The client library, left to itself, retries every server of its list every
// few dozen milliseconds for as long as it gets no session, so the pool never
// lets it: an attempt is one handshake with one server (the next in turn),
// made by the pool itself, and only a server that answered it is handed to a
// client, which re-attaches to the session that handshake created or resumed.
// A session made this way is closed as soon as it loses its connection.
// Attempts on one connect string are made one at a time whoever asks, and are
// paced by a SleepController: growing random pauses after every failure
// (refused, accepted and closed, no answer in time, session expired), so an
// ensemble that is down or recovering sees a trickle, not a herd. The pool's
// lock is never held across a wait. GZkConnPool() is the process-wide pool;
// tests build their own. Session times (when a session began and was lost)
// and the pauses are on the clock of the Env a session or pool is handed
// (kept by reference: it must outlive them; Env::Default() by default). Each
// handshake and the wait for a session are bounded in real time: they wait on
// sockets and on the client's threads.
//
// Node operations are methods of ZkConn and return the client's errors
// unchanged (text from the client, code = the client's return code), apart
// from the wrapper's own texts. Child watches are one-shot: the queue delivers
// one event and then nothing more; losing the session (or closing it) delivers
// an event of type kNotWatching with state kDisconnected.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/status.h"

struct _zhandle;

namespace agent::discovery {

// Codes of the wrapper's own errors; client errors carry the client's
// (negative) return codes.
enum ErrCode : int {
  kErrInvalidServers = 1001,
  kErrConnect = 1002,
  kErrInvalidPath = 1003,
  kErrClosed = 1004,
  kErrStopped = 1005,
  kErrNodeState = 1006,
};

// The two fixed errors of session set-up; compare with the Is* helpers.
Status ErrInvalidServers();  // "invalid connect string"
Status ErrConnect();         // "can not connect remote servers"
bool IsErrInvalidServers(const Status& s);
bool IsErrConnect(const Status& s);
bool IsStopped(const Status& s);
// True for errors that mean the session or its connection is gone, so that a
// retry on a fresh session may succeed: connection loss (or a connection
// dropped for not answering), an expired session, a closed session.
bool IsConnectionClosed(const Status& s);

// Splits a connect string into "host:port" entries, adding port 2181 to bare
// hosts. An IPv6 address is written between brackets ("[::1]:2181"). Fails
// with ErrInvalidServers for an empty string or any entry that is empty or not
// a host with an optional decimal port (1..65535).
Result<std::vector<std::string>> ParseServers(const std::string& connStr);

enum class EventType { kUnknown, kCreated, kDeleted, kChanged, kChild, kSession, kNotWatching };
enum class SessionState {
  kUnknown,
  kConnecting,
  kAssociating,
  kConnected,  // has a session
  kReadOnly,
  kExpired,
  kAuthFailed,
  kNotConnected,
  kDisconnected,  // the session is gone for this watch (lost or closed)
};
std::string_view ToString(EventType t);
std::string_view ToString(SessionState s);

struct Event {
  EventType type = EventType::kUnknown;
  SessionState state = SessionState::kUnknown;
  std::string path;
};

// Delivers at most one event; later deliveries are dropped.
class WatchQueue {
 public:
  void Deliver(Event e);
  // Waits for the event; nullopt when stop was requested first.
  std::optional<Event> Wait(std::stop_token stop = {});
  // As Wait, but nullopt also when d has passed without an event.
  std::optional<Event> WaitFor(std::chrono::milliseconds d, std::stop_token stop = {});
  bool Ready() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Event> ev_;
};

struct NodeStat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t version = 0;
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeralOwner = 0;
  int32_t dataLength = 0;
  int32_t numChildren = 0;
  int64_t pzxid = 0;
};

struct ChildrenWatch {
  std::vector<std::string> children;
  NodeStat stat;
  std::shared_ptr<WatchQueue> watch;
};

struct DataWatch {
  std::string data;
  NodeStat stat;
  std::shared_ptr<WatchQueue> watch;
};

struct Existence {
  bool exists = false;
  NodeStat stat;
};

class ZkConn {
 public:
  static constexpr std::chrono::milliseconds kSessionTimeout{4000};

  // Starts a client session on the servers of connStr without waiting for it.
  // Fails with ErrInvalidServers when the string is malformed or the client
  // refuses it (e.g. a host that does not resolve). ConnectedAt, LostAt and
  // Dead read env's monotonic clock.
  static Result<std::shared_ptr<ZkConn>> Start(const std::string& connStr,
                                               const Env& env = Env::Default());
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // Waits until the session is established, at most `limit`. ErrConnect when
  // the client gives up for good (expired or refused session) or the time is
  // up; kErrStopped when stop was requested. Every logEvery without a session
  // logs a warning.
  Status WaitForSession(std::stop_token stop = {},
                        std::chrono::milliseconds logEvery = std::chrono::seconds(5),
                        std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  const std::string& cstr() const { return cstr_; }
  const std::vector<std::string>& servers() const { return servers_; }
  SessionState State() const;
  bool HasSession() const { return State() == SessionState::kConnected; }
  bool Closed() const;
  // True once the session cannot come back: closed, expired, or without a
  // connection for longer than the session timeout (the servers have dropped
  // it by then, while the client would go on retrying).
  bool Dead() const;
  // Ends the session. Later operations fail with "connection closed"; every
  // pending watch receives {kNotWatching, kDisconnected}.
  void Close();

  struct ClientId {
    int64_t id = 0;
    std::string passwd;
  };
  ClientId SessionId() const;
  // The session this client last had (kept after Close), and when it had a
  // session first and lost its connection last (nullopt: not yet).
  ClientId LastSession() const;
  std::optional<std::chrono::steady_clock::time_point> ConnectedAt() const;
  std::optional<std::chrono::steady_clock::time_point> LostAt() const;

  Result<std::string> GetNode(const std::string& path);
  Result<std::vector<std::string>> ListChildren(const std::string& path);
  Result<ChildrenWatch> GetChildrenWatcher(const std::string& path);
  Result<DataWatch> GetZNodeWatcher(const std::string& path);
  Result<Existence> NodeExists(const std::string& path);
  // Creates missing parents (persistent, empty) and then path itself
  // (ephemeral, with data); returns the created path.
  Result<std::string> CreateNode(const std::string& path, const std::string& data);
  Status SetNode(const std::string& path, const std::string& data);
  Status DeleteNode(const std::string& path);

  struct SessionCtx;
  struct WatchCtx;

 private:
  friend class ZkConnPool;
  ZkConn() = default;
  // A client on the one server `addr` that re-attaches to `session`, and is
  // closed as soon as it loses its connection (the pool paces what follows).
  static Result<std::shared_ptr<ZkConn>> startPaced(const std::string& connStr,
                                                    const std::string& addr,
                                                    const ClientId& session, const Env& env);
  // servers: the connect string's entries; clientHosts: what the client is
  // given.
  static Result<std::shared_ptr<ZkConn>> start(const std::string& connStr,
                                               const std::vector<std::string>& servers,
                                               const std::vector<std::string>& clientHosts,
                                               const ClientId* session, bool closeOnLoss,
                                               const Env& env);
  // Registers a new watch context; drops contexts the client no longer holds.
  std::shared_ptr<WatchCtx> newWatch();
  Result<DataWatch> getData(const std::string& path, bool watch);

  std::string cstr_;
  std::vector<std::string> servers_;
  _zhandle* zh_ = nullptr;
  std::unique_ptr<SessionCtx> session_;

  // Operations hold it shared; Close holds it exclusively so the client
  // handle is never freed under a running call.
  mutable std::shared_mutex opMu_;
  bool closed_ = false;

  std::mutex watchMu_;  // guards watches_ and the contexts' fired flags
  std::vector<std::shared_ptr<WatchCtx>> watches_;
};

// Pacing of connection attempts on one connect string: after the n-th failure
// in a row the next attempt waits a random time between half and all of
// min(kCap, kFirst * 2^(n-1)): 1-2 s, 2-4 s, 4-8 s, ... and then 15-30 s for as
// long as it fails. The halves keep any two agents from drawing the same
// moment; the draws come from a source seeded per process.
struct SleepController {
  static constexpr std::chrono::milliseconds kFirst{2000};
  static constexpr std::chrono::milliseconds kCap{30000};

  // Pause sleeps on env's clock (env is kept by reference).
  explicit SleepController(const Env& env = Env::Default()) : env_(&env) {}

  int64_t count = 1;                      // failures so far, plus one
  std::chrono::milliseconds interval{0};  // the pause drawn last

  // Counts a failure and draws the pause that follows it into `interval`.
  std::chrono::milliseconds Next();
  // Next(), then sleeps it; false when stop was requested.
  bool Pause(std::stop_token stop = {});
  void Reset() { count = 1; }

 private:
  const Env* env_;
};

class ZkConnPool {
 public:
  // How long a new session is awaited once a server answered the handshake.
  static constexpr std::chrono::milliseconds kSessionWait{10000};
  // Bound of one handshake with one server (connect and answer).
  static constexpr std::chrono::milliseconds kProbeTimeout{3000};
  // A session that lasted this long ends a run of failures: pauses start
  // again from the shortest. A shorter one (a server that takes sessions and
  // drops them) keeps them growing.
  static constexpr std::chrono::seconds kStable{60};

  // How often a wait without a session is logged.
  static constexpr std::chrono::milliseconds kWaitLogEvery{5000};

  // Pauses, and the sessions the pool opens, are on env's clock (env is kept
  // by reference and must outlive the pool and its sessions).
  explicit ZkConnPool(std::chrono::milliseconds waitLogEvery = kWaitLogEvery,
                      std::chrono::milliseconds sessionWait = kSessionWait,
                      const Env& env = Env::Default())
      : waitLogEvery_(waitLogEvery), sessionWait_(sessionWait), env_(&env) {}
  ~ZkConnPool();
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // The cached session for connStr while it has a session; otherwise closes
  // the cached one and, once the pause that pacing asks for is over, makes
  // one attempt (ErrConnect when it fails; callers that ask meanwhile wait
  // for its outcome). A failure caches nothing. A new session closes the
  // cached sessions of other connect strings that have none, so a replaced
  // connect string is not retried beside the live one.
  Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connStr,
                                                std::stop_token stop = {});
  // The cached entry, without checks (nullptr when there is none).
  std::shared_ptr<ZkConn> Cached(const std::string& connStr) const;
  const Env& env() const { return *env_; }

 private:
  // What the pool remembers of one connect string between attempts.
  struct Slot {
    explicit Slot(const Env& env) : pacing(env) {}
    bool busy = false;  // a caller is making the attempt (guarded by mu_)
    std::condition_variable_any idle;
    // Used only by the caller that set `busy`:
    SleepController pacing;
    std::chrono::steady_clock::time_point notBefore{};
    size_t next = 0;           // the server to try next
    ZkConn::ClientId session;  // the last session, to resume (id 0: none)
  };
  Result<std::shared_ptr<ZkConn>> initZkConn(const std::string& connStr, Slot& slot,
                                             std::stop_token stop);
  std::shared_ptr<ZkConn> cachedLive(const std::string& connStr) const;

  const std::chrono::milliseconds waitLogEvery_;
  const std::chrono::milliseconds sessionWait_;
  const Env* const env_;
  mutable std::mutex mu_;  // guards pool_, slots_ and lastWarn_; never held across a wait
  std::chrono::steady_clock::time_point lastWarn_{};
  std::map<std::string, std::shared_ptr<ZkConn>> pool_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// The process-wide pool (never destroyed).
ZkConnPool& GZkConnPool();
Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connStr,
                                              std::stop_token stop = {});

}  // namespace agent::discovery

template <>
struct fmt::formatter<agent::discovery::Event> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const agent::discovery::Event& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(
        fmt::format("{{type:{} state:{} path:{}}}", agent::discovery::ToString(e.type),
                    agent::discovery::ToString(e.state), e.path),
        ctx);
  }
};
