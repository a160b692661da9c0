/*
 * Validates connect strings, probes one server at a time with a raw session handshake, and wraps
 * the ZooKeeper C client in ZkConn for node reads, writes and one-shot watches. A probe that gets
 * an answer hands the client only that numeric address and the granted session, and such pool
 * sessions close themselves on any loss instead of letting the client retry. SessionCtx records
 * connection and loss times from the session watcher. Watch events reach waiters through a
 * WatchQueue that keeps one event. ZkConnPool caches one connection per connect string, lets one
 * attempt at a time run per string, and paces attempts with jittered backoff, resuming a lost
 * session when the server still has it.
 */
#include "discovery/zk_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/rand.h"
#include "common/thread_name.h"
#include "log/log.h"

namespace agent::discovery {

namespace logger = agent::logger;

Status ErrInvalidServers() { return Status::Error("invalid connect string", kErrInvalidServers); }
Status ErrConnect() { return Status::Error("can not connect remote servers", kErrConnect); }
bool IsErrInvalidServers(const Status& s) { return s.code() == kErrInvalidServers; }
bool IsErrConnect(const Status& s) { return s.code() == kErrConnect; }
bool IsStopped(const Status& s) { return s.code() == kErrStopped; }

// True for codes after which this session cannot serve the call: the local closed code, or the
// client's loss, time-out, expiry or invalid-state codes.
bool IsConnectionClosed(const Status& s) {
  int c = s.code();
  // The client fails pending calls with ZOPERATIONTIMEOUT when it drops a
  // connection that stopped answering.
  return c == kErrClosed || c == ZCONNECTIONLOSS || c == ZOPERATIONTIMEOUT ||
         c == ZSESSIONEXPIRED || c == ZINVALIDSTATE;
}

namespace {

Status invalidPath() { return Status::Error("Invalid Path", kErrInvalidPath); }
Status errClosed() { return Status::Error("connection closed", kErrClosed); }
Status errStopped() { return Status::Error("stopped", kErrStopped); }
// Keeps the client's return code as the status code, with the client's text for it, so callers can
// compare codes such as ZNONODE or ZCONNECTIONLOSS directly.
Status clientErr(int rc) { return Status::Error(zerror(rc), rc); }

// One to five digits are checked before stoi, so stoi cannot throw or overflow; then the range:
// "0" and "70000" fail, "2181" passes.
bool validPort(const std::string& p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  int v = std::stoi(p);
  return v >= 1 && v <= 65535;
}

// Commas are refused because they separate entries; bytes from 0x7f up are refused as well.
bool validHost(const std::string& h) {
  if (h.empty()) return false;
  for (unsigned char c : h)
    // "/" would start a chroot suffix in the client; blanks never resolve.
    if (c <= ' ' || c == '/' || c == ',' || c >= 0x7f) return false;
  return true;
}

std::string serverListText(const std::vector<std::string>& entries) {
  return fmt::format("[{}]", fmt::join(entries, " "));
}

// Keeps empty pieces: "a,,b" gives "a", "", "b", and a string without commas gives one piece, so
// ParseServers sees the empty entry and rejects it.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Any state number not listed becomes kUnknown.
SessionState toState(int s) {
  if (s == ZOO_CONNECTING_STATE) return SessionState::kConnecting;
  if (s == ZOO_ASSOCIATING_STATE) return SessionState::kAssociating;
  if (s == ZOO_CONNECTED_STATE) return SessionState::kConnected;
  if (s == ZOO_READONLY_STATE) return SessionState::kReadOnly;
  if (s == ZOO_EXPIRED_SESSION_STATE) return SessionState::kExpired;
  if (s == ZOO_AUTH_FAILED_STATE) return SessionState::kAuthFailed;
  if (s == ZOO_NOTCONNECTED_STATE) return SessionState::kNotConnected;
  return SessionState::kUnknown;
}

EventType toType(int t) {
  if (t == ZOO_CREATED_EVENT) return EventType::kCreated;
  if (t == ZOO_DELETED_EVENT) return EventType::kDeleted;
  if (t == ZOO_CHANGED_EVENT) return EventType::kChanged;
  if (t == ZOO_CHILD_EVENT) return EventType::kChild;
  if (t == ZOO_SESSION_EVENT) return EventType::kSession;
  if (t == ZOO_NOTWATCHING_EVENT) return EventType::kNotWatching;
  return EventType::kUnknown;
}

// States after which the client never gets the session back: session waits end on them and Dead
// reports them.
bool terminalState(int s) { return s == ZOO_EXPIRED_SESSION_STATE || s == ZOO_AUTH_FAILED_STATE; }

NodeStat toStat(const struct Stat& s) {
  NodeStat n;
  n.czxid = s.czxid;
  n.mzxid = s.mzxid;
  n.ctime = s.ctime;
  n.mtime = s.mtime;
  n.version = s.version;
  n.cversion = s.cversion;
  n.aversion = s.aversion;
  n.ephemeralOwner = s.ephemeralOwner;
  n.dataLength = s.dataLength;
  n.numChildren = s.numChildren;
  n.pzxid = s.pzxid;
  return n;
}

// Copies the client's strings and then frees its vector, so v must not be used afterwards; a count
// of 0 gives an empty vector.
std::vector<std::string> takeStrings(struct String_vector& v) {
  std::vector<std::string> out;
  out.reserve(v.count);
  for (int i = 0; i < v.count; i++) out.emplace_back(v.data[i]);
  deallocate_String_vector(&v);
  return out;
}

// The client's own log lines go to our log at DEBUG instead of standard error,
// at most one a second: while the servers refuse, the client would otherwise
// write one for every attempt.
void clientLog(const char* msg) {
  static std::mutex mu;
  // Starts at the clock's epoch, so the very first line always passes.
  static std::chrono::steady_clock::time_point last{};
  static int64_t dropped = 0;
  int64_t droppedNow = 0;
  {
    std::lock_guard g(mu);
    auto now = std::chrono::steady_clock::now();
    // Example: lines at 0.0s, 0.3s, 0.7s and 1.1s log the first and the last, the last with "2
    // more"; the two between only count.
    if (now - last < std::chrono::seconds(1)) {
      ++dropped;
      return;
    }
    last = now;
    droppedNow = dropped;
    dropped = 0;
  }
  // The log call runs after the mutex is released, so other client threads are not held up by the
  // sink.
  if (droppedNow > 0)
    logger::DEBUGF("[zk][client]{} (and {} more client lines in the last second)", msg, droppedNow);
  else
    logger::DEBUGF("[zk][client]{}", msg);
}

// The host of a "host:port" entry, without the brackets of an IPv6 address.
std::pair<std::string, std::string> splitEntry(const std::string& entry) {
  // Split at the last colon, because a bracketed IPv6 host has colons of its own: "[::1]:2181"
  // gives "::1" and "2181".
  size_t colon = entry.rfind(':');
  std::string host = entry.substr(0, colon), port = entry.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

// How one handshake with one server ended.
enum class Probe { kServing, kExpired, kRefused, kClosed, kTimedOut, kUnresolved };

// Text for the pool's "still trying" warning.
std::string_view probeText(Probe p) {
  switch (p) {
    case Probe::kServing:
      return "serving";
    case Probe::kExpired:
      return "session expired";
    case Probe::kRefused:
      return "refused";
    case Probe::kClosed:
      return "closed without an answer";
    case Probe::kTimedOut:
      return "no answer in time";
    case Probe::kUnresolved:
      return "does not resolve";
  }
  return "";
}

// The kind stays kRefused when no address of the entry accepts a connection.
struct ProbeResult {
  Probe kind = Probe::kRefused;
  std::string addr;          // the address that answered, numeric, for the client
  ZkConn::ClientId session;  // the session the server created or resumed
};

// Milliseconds until the deadline, clamped at 0 and narrowed to int for poll.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits for `events` on fd; false on time-out or error.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // An EINTR poll is retried with the time then left, so a signal does not end the wait early; a
  // ready count also covers error or hang-up, which callers then see through read or SO_ERROR.
  while (true) {
    int left = msLeft(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Appends the low `bytes` bytes of v, most significant first: putBE(out, 258, 4) appends 00 00 01
// 02.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must make sure in holds at least at + bytes bytes.
uint64_t getBE(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// The session handshake a client opens every connection with: protocol
// version, last transaction seen, session time-out, session id (0: a new
// session), password (16 bytes), read-only allowed; length-prefixed.
std::string connectRequest(const ZkConn::ClientId& session) {
  std::string body;
  // Protocol version 0, then the last transaction seen as 0.
  putBE(body, 0, 4);
  putBE(body, 0, 8);
  putBE(body, static_cast<uint64_t>(ZkConn::kSessionTimeout.count()), 4);
  putBE(body, static_cast<uint64_t>(session.id), 8);
  // Only a resumed session sends its password; resize pads or cuts the field to exactly 16 bytes.
  std::string pw = session.id != 0 ? session.passwd : std::string();
  pw.resize(16, '\0');
  putBE(body, pw.size(), 4);
  body += pw;
  // Read-only allowed: false.
  body.push_back('\0');
  std::string out;
  // The body is 4+8+4+8+4+16+1 = 45 bytes, so 49 bytes go out with the length prefix.
  putBE(out, body.size(), 4);
  return out + body;
}

// The answer: protocol version, negotiated time-out (0: the session is
// unknown or expired), session id, password.
Probe readAnswer(int fd, std::chrono::steady_clock::time_point deadline,
                 ZkConn::ClientId* session) {
  // Reads may arrive in pieces of any size, so bytes collect in got until the prefix and the whole
  // length it announces are in.
  std::string got;
  while (true) {
    if (got.size() >= 4) {
      uint64_t len = getBE(got, 0, 4);
      // A length under 20 cannot carry the version, time-out, session id and password length read
      // below.
      if (len < 20 || len > 4096) return Probe::kClosed;  // not a server we can use
      if (got.size() >= 4 + len) break;
    }
    if (!waitFd(fd, POLLIN, deadline)) return Probe::kTimedOut;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Probe::kClosed;
    got.append(buf, static_cast<size_t>(n));
  }
  // Offsets past the 4-byte prefix: version at 4, time-out at 8, session id at 12, password length
  // at 20, password at 24.
  auto timeout = static_cast<int32_t>(getBE(got, 8, 4));
  if (timeout <= 0) return Probe::kExpired;
  session->id = static_cast<int64_t>(getBE(got, 12, 8));
  uint64_t pwLen = getBE(got, 20, 4);
  // Only a 16-byte password is taken; a body of exactly 20 bytes has no room for it and counts as
  // closed.
  if (pwLen != 16 || got.size() < 24 + pwLen) return Probe::kClosed;
  session->passwd = got.substr(24, pwLen);
  return Probe::kServing;
}

// Empty when getnameinfo fails, which probeServer reports as kClosed.
std::string numericAddr(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  // The client splits host and port at the last colon and takes no brackets,
  // so an IPv6 address is written bare.
  return fmt::format("{}:{}", host, port);
}

// The stream addresses of a "host:port" entry; getaddrinfo's return code.
int resolve(const std::string& entry, addrinfo** res) {
  // ParseServers leaves only digits in the port, so AI_NUMERICSERV skips any service-name lookup;
  // on success the caller must free res.
  auto [host, port] = splitEntry(entry);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, res);
}

// One handshake with one "host:port" entry within the timeout: one
// connection (to the first of its addresses that takes it). It resumes
// `resume` when it has an id, else it asks for a new session, which the
// client then takes over.
ProbeResult probeServer(const std::string& entry, const ZkConn::ClientId& resume,
                        std::chrono::milliseconds timeout) {
  addrinfo* res = nullptr;
  // An entry that does not resolve returns before any socket is opened.
  if (resolve(entry, &res) != 0) return ProbeResult{Probe::kUnresolved, {}, {}};
  // One deadline covers connecting and the answer across all addresses of the entry.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProbeResult out{Probe::kRefused, {}, {}};
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so the connect can be bounded by the deadline through poll.
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // EINPROGRESS means the connect goes on in the background; writability marks its end and
    // SO_ERROR tells whether it succeeded.
    if (!connected && errno == EINPROGRESS) {
      // The deadline is shared, so a time-out ends the whole probe rather than trying the next
      // address.
      if (!waitFd(fd, POLLOUT, deadline)) {
        ::close(fd);
        out.kind = Probe::kTimedOut;
        break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
    if (!connected) {
      ::close(fd);
      continue;  // refused: the entry's next address
    }
    std::string req = connectRequest(resume);
    // A fresh connection's send buffer takes the few dozen bytes at once.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      out.kind = Probe::kClosed;
    } else {
      // Once a connection is made, its outcome ends the probe; only a refused connect moves on to
      // the next address.
      out.kind = readAnswer(fd, deadline, &out.session);
      out.addr = numericAddr(ai->ai_addr, ai->ai_addrlen);
      // The client is later given this numeric address, so a probe without one is of no use.
      if (out.addr.empty()) out.kind = Probe::kClosed;
    }
    ::close(fd);
    break;
  }
  ::freeaddrinfo(res);
  return out;
}

// True when the entry's host name has no address (as opposed to a lookup
// that could not be made now).
bool unresolvable(const std::string& entry) {
  // Temporary lookup failures such as EAI_AGAIN give false here, so a resolver outage does not get
  // the connect string refused.
  addrinfo* res = nullptr;
  int rc = resolve(entry, &res);
  if (res) ::freeaddrinfo(res);
  return rc == EAI_NONAME || rc == EAI_FAIL
#ifdef EAI_NODATA
         || rc == EAI_NODATA
#endif
      ;
}

// Runs once per process before the first client handle is made; the /dev/null stream is never
// closed.
void quietClientOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    // Lines logged without a session handle would otherwise reach stderr.
    if (FILE* devnull = std::fopen("/dev/null", "w")) zoo_set_log_stream(devnull);
  });
}

}  // namespace

// Names for log lines; kUnknown and any value outside the enum give "unknown".
std::string_view ToString(EventType t) {
  switch (t) {
    case EventType::kCreated:
      return "created";
    case EventType::kDeleted:
      return "deleted";
    case EventType::kChanged:
      return "changed";
    case EventType::kChild:
      return "child";
    case EventType::kSession:
      return "session";
    case EventType::kNotWatching:
      return "notwatching";
    case EventType::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view ToString(SessionState s) {
  switch (s) {
    case SessionState::kConnecting:
      return "connecting";
    case SessionState::kAssociating:
      return "associating";
    case SessionState::kConnected:
      return "connected";
    case SessionState::kReadOnly:
      return "readonly";
    case SessionState::kExpired:
      return "expired";
    case SessionState::kAuthFailed:
      return "authfailed";
    case SessionState::kNotConnected:
      return "notconnected";
    case SessionState::kDisconnected:
      return "disconnected";
    case SessionState::kUnknown:
      break;
  }
  return "unknown";
}

// Rewrites each entry as host:port, port 2181 by default, and fails the whole string on any bad
// entry: "a,b:2182" gives "a:2181" and "b:2182", while "a,,b" fails.
Result<std::vector<std::string>> ParseServers(const std::string& connStr) {
  if (connStr.empty()) return ErrInvalidServers();
  std::vector<std::string> out;
  for (auto& e : splitComma(connStr)) {
    std::string host, port = "2181";
    if (!e.empty() && e.front() == '[') {
      // An IPv6 address between brackets, then an optional port.
      size_t close = e.find(']');
      if (close == std::string::npos) return ErrInvalidServers();
      // The brackets stay in host, so the result keeps the "[::1]:2181" form.
      host = e.substr(0, close + 1);
      std::string rest = e.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return ErrInvalidServers();
        port = rest.substr(1);
      }
      in6_addr a;
      // The bracketed text must be a literal IPv6 address; host names in brackets are refused.
      if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a) != 1)
        return ErrInvalidServers();
    } else {
      size_t colon = e.rfind(':');
      // Without brackets only the last colon separates the port, so a bare IPv6 address such as
      // "::1" leaves a colon in host and fails.
      host = colon == std::string::npos ? e : e.substr(0, colon);
      if (colon != std::string::npos) port = e.substr(colon + 1);
      if (!validHost(host) || host.find(':') != std::string::npos) return ErrInvalidServers();
    }
    if (!validPort(port)) return ErrInvalidServers();
    out.push_back(host + ":" + port);
  }
  return out;
}

// ---- watch queue ----

void WatchQueue::Deliver(Event e) {
  {
    // Only the first event is kept and later ones are dropped, since the watch fires once and
    // Close or the end of the session may deliver as well.
    std::lock_guard g(mu_);
    if (ev_) return;
    ev_ = std::move(e);
  }
  cv_.notify_all();
}

// The event is not cleared, so every waiter and every later Wait gets the same one; nullopt only
// when stop is requested before an event arrives.
std::optional<Event> WatchQueue::Wait(std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, stop, [&] { return ev_.has_value(); })) return std::nullopt;
  return ev_;
}

// As Wait, and nullopt also when d passes without an event.
std::optional<Event> WatchQueue::WaitFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, stop, d, [&] { return ev_.has_value(); })) return std::nullopt;
  return ev_;
}

bool WatchQueue::Ready() const {
  std::lock_guard g(mu_);
  return ev_.has_value();
}

// ---- session ----

struct ZkConn::SessionCtx {
  std::mutex mu;
  std::condition_variable_any cv;
  // The last state number from sessionWatcher; 0 before the first session event.
  int state = 0;
  bool everConnected = false;
  // Since when the established session has had no connection (lost only).
  bool lost = false;
  std::chrono::steady_clock::time_point lostAt{};
  // Set on the first connection only; later reconnects of the same client leave it.
  std::chrono::steady_clock::time_point connectedAt{};
  // The id and password of the latest connected state, kept so the pool can resume the session
  // after this client is closed.
  ZkConn::ClientId lastId;
  // Set for the pool's sessions: a loss closes the client at once, from a
  // thread of its own (the client's callback thread cannot close it).
  bool closeOnLoss = false;
  bool closing = false;
  // Weak, since the ZkConn owns this context; closeSoon closes the connection only while it still
  // exists.
  std::weak_ptr<ZkConn> self;
  const Env* env = nullptr;  // the clock of connectedAt and lostAt
};

// One registered watch. The client keeps calling it with session events until
// the watched event fires; only then (fired) may it be freed.
struct ZkConn::WatchCtx {
  // The owning connection's watchMu_, which guards fired and the registry.
  std::mutex* registryMu = nullptr;
  std::shared_ptr<WatchQueue> queue = std::make_shared<WatchQueue>();
  bool fired = false;
};

namespace {

// A detached thread; if the connection is already gone by then, it does nothing.
void closeSoon(std::weak_ptr<ZkConn> conn) {
  std::thread([conn] {
    pthread_setname_np(pthread_self(), "zk-close");
    if (auto c = conn.lock()) c->Close();
  }).detach();
}

void sessionWatcher(zhandle_t* zh, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || !ctx) return;
  // Runs on the client's callback thread; ctx is the connection's SessionCtx.
  auto* s = static_cast<ZkConn::SessionCtx*>(ctx);
  bool close = false;
  {
    std::lock_guard g(s->mu);
    s->state = state;
    if (state == ZOO_CONNECTED_STATE) {
      if (!s->everConnected) s->connectedAt = s->env->SteadyNow();
      s->everConnected = true;
      s->lost = false;
      // The credentials are refreshed at every connection, so a resume after a loss uses the
      // latest ones.
      if (const clientid_t* id = zoo_client_id(zh))
        s->lastId = {id->client_id, std::string(id->passwd, sizeof id->passwd)};
    } else if (s->everConnected && !s->lost) {
      s->lost = true;
      s->lostAt = s->env->SteadyNow();
    }
    // The client would retry by itself every few dozen milliseconds.
    if (s->closeOnLoss && s->everConnected && state != ZOO_CONNECTED_STATE && !s->closing) {
      s->closing = true;
      close = true;
    }
  }
  // Notified after the lock is released; WaitForSession wakes and checks for a connected or
  // terminal state.
  s->cv.notify_all();
  // Closing directly would call into the client from its own callback, hence the separate thread.
  if (close) closeSoon(s->self);
}

void oneShotWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  auto* w = static_cast<ZkConn::WatchCtx*>(ctx);
  // Holding the registry lock keeps fired and newWatch's pruning from racing.
  std::lock_guard g(*w->registryMu);
  if (type == ZOO_SESSION_EVENT) {
    // Connection blips are ridden out by the client, which re-arms the watch
    // on reconnect; only the end of the session ends the watch.
    if (terminalState(state))
      w->queue->Deliver({EventType::kNotWatching, SessionState::kDisconnected, path ? path : ""});
    return;
  }
  w->queue->Deliver({toType(type), toState(state), path ? path : ""});
  w->fired = true;  // the client has dropped this watch
}

}  // namespace

// Gives the client every parsed server, with no probe and no pacing; such a session is not closed
// on loss, so the client retries by itself.
Result<std::shared_ptr<ZkConn>> ZkConn::Start(const std::string& connStr, const Env& env) {
  auto servers = ParseServers(connStr);
  if (!servers.ok()) return servers.status();
  return start(connStr, *servers, *servers, nullptr, false, env);
}

// Gives the client only the probed address and the probed session, and closes the client on any
// loss so the pool decides when to try again.
Result<std::shared_ptr<ZkConn>> ZkConn::startPaced(const std::string& connStr,
                                                   const std::string& addr, const ClientId& session,
                                                   const Env& env) {
  auto servers = ParseServers(connStr);
  if (!servers.ok()) return servers.status();
  return start(connStr, *servers, {addr}, &session, true, env);
}

Result<std::shared_ptr<ZkConn>> ZkConn::start(const std::string& connStr,
                                              const std::vector<std::string>& servers,
                                              const std::vector<std::string>& clientHosts,
                                              const ClientId* session, bool closeOnLoss,
                                              const Env& env) {
  quietClientOnce();
  std::shared_ptr<ZkConn> c(new ZkConn());
  c->cstr_ = connStr;
  c->servers_ = servers;
  c->session_ = std::make_unique<SessionCtx>();
  c->session_->closeOnLoss = closeOnLoss;
  c->session_->self = c;
  c->session_->env = &env;
  std::string hosts = fmt::format("{}", fmt::join(clientHosts, ","));
  clientid_t id{};
  // Only a nonzero id is resumed; otherwise no client id is passed and the client asks for a new
  // session.
  if (session && session->id != 0) {
    id.client_id = session->id;
    std::memcpy(id.passwd, session->passwd.data(),
                std::min(sizeof id.passwd, session->passwd.size()));
  }
  // The client starts its I/O and completion threads here.
  ScopedThreadName name("zk-client");
  // session_ is the watcher context; it outlives the handle because the destructor body closes the
  // handle before members are destroyed.
  c->zh_ = zookeeper_init2(hosts.c_str(), sessionWatcher, static_cast<int>(kSessionTimeout.count()),
                           id.client_id != 0 ? &id : nullptr, c->session_.get(), 0, clientLog);
  // A null handle is reported as an invalid connect string.
  if (!c->zh_) return ErrInvalidServers();
  // The client would otherwise resolve every server name on each turn of its
  // I/O loop (a name lookup a second per session); a lost connection still
  // resolves them again at once.
  zoo_set_servers_resolution_delay(c->zh_, 60000);
  return c;
}

ZkConn::~ZkConn() { Close(); }

Status ZkConn::WaitForSession(std::stop_token stop, std::chrono::milliseconds logEvery,
                              std::chrono::milliseconds limit) {
  // A limit of max means no end: the loop wakes every logEvery to log, and the deadline computed
  // below goes unused.
  const bool bounded = limit != std::chrono::milliseconds::max();
  const auto deadline = std::chrono::steady_clock::now() + (bounded ? limit : logEvery);
  std::unique_lock lk(session_->mu);
  while (true) {
    auto left = bounded ? std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                        : logEvery;
    if (left.count() <= 0) return ErrConnect();
    // Example: logEvery 10s and limit 25s wait 10, 10 and 5 seconds, warning after the first two,
    // then return ErrConnect.
    bool done = session_->cv.wait_for(lk, stop, std::min(logEvery, left), [&] {
      return session_->state == ZOO_CONNECTED_STATE || terminalState(session_->state);
    });
    // A terminal state also ends the wait, as ErrConnect.
    if (done) return session_->state == ZOO_CONNECTED_STATE ? Status::OK() : ErrConnect();
    if (stop.stop_requested()) return errStopped();
    if (bounded && std::chrono::steady_clock::now() >= deadline) return ErrConnect();
    logger::WARNF("[zk]no session with zk servers {} yet, still trying", serverListText(servers_));
  }
}

// Dead when closed, when the session reached a terminal state, or when the connection has stayed
// lost longer than kSessionTimeout.
bool ZkConn::Dead() const {
  if (Closed()) return true;
  std::lock_guard g(session_->mu);
  if (terminalState(session_->state)) return true;
  return session_->lost && session_->env->SteadyNow() - session_->lostAt > kSessionTimeout;
}

// The shared opMu_ keeps Close from freeing the handle while zoo_state reads it.
SessionState ZkConn::State() const {
  std::shared_lock l(opMu_);
  if (closed_) return SessionState::kDisconnected;
  return toState(zoo_state(zh_));
}

bool ZkConn::Closed() const {
  std::shared_lock l(opMu_);
  return closed_;
}

void ZkConn::Close() {
  // The exclusive lock waits for every call holding the shared lock, so none uses the handle after
  // zookeeper_close.
  std::unique_lock l(opMu_);
  if (closed_) return;
  closed_ = true;
  if (zh_) zookeeper_close(zh_);
  zh_ = nullptr;
  // The client forgets its watches silently on close; tell their waiters.
  std::lock_guard g(watchMu_);
  for (auto& w : watches_)
    w->queue->Deliver({EventType::kNotWatching, SessionState::kDisconnected, ""});
  watches_.clear();
}

// Read from the live handle; LastSession still holds the last connected session after close.
ZkConn::ClientId ZkConn::SessionId() const {
  std::shared_lock l(opMu_);
  if (closed_) return {};
  const clientid_t* id = zoo_client_id(zh_);
  return {id->client_id, std::string(id->passwd, sizeof id->passwd)};
}

ZkConn::ClientId ZkConn::LastSession() const {
  std::lock_guard g(session_->mu);
  return session_->lastId;
}

std::optional<std::chrono::steady_clock::time_point> ZkConn::ConnectedAt() const {
  std::lock_guard g(session_->mu);
  if (!session_->everConnected) return std::nullopt;
  return session_->connectedAt;
}

std::optional<std::chrono::steady_clock::time_point> ZkConn::LostAt() const {
  std::lock_guard g(session_->mu);
  if (!session_->lost) return std::nullopt;
  return session_->lostAt;
}

// Fired watches are pruned before adding, so the registry holds only watches the client may still
// call, and Close can notify each of them.
std::shared_ptr<ZkConn::WatchCtx> ZkConn::newWatch() {
  auto w = std::make_shared<WatchCtx>();
  w->registryMu = &watchMu_;
  std::lock_guard g(watchMu_);
  std::erase_if(watches_, [](const auto& x) { return x->fired; });
  watches_.push_back(w);
  return w;
}

namespace {

// Filled by dataCompletion on the client's completion thread; getData blocks on cv until done.
struct DataReply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::string data;
  struct Stat stat {};
};

void dataCompletion(int rc, const char* value, int len, const struct Stat* stat, const void* d) {
  auto* r = static_cast<DataReply*>(const_cast<void*>(d));
  std::lock_guard g(r->mu);
  r->rc = rc;
  if (rc == ZOK) {
    // The data is copied inside the callback, because value belongs to the client.
    if (value && len > 0) r->data.assign(value, len);
    if (stat) r->stat = *stat;
  }
  r->done = true;
  r->cv.notify_all();
}

}  // namespace

// Asynchronous form, so that data of any size arrives whole in one round trip.
Result<DataWatch> ZkConn::getData(const std::string& path, bool watch) {
  // The shared lock is held through the wait, so Close cannot free the handle before the reply
  // arrives.
  std::shared_lock l(opMu_);
  if (closed_) return errClosed();
  DataReply reply;
  std::shared_ptr<WatchCtx> w;
  int rc;
  if (watch) {
    w = newWatch();
    rc = zoo_awget(zh_, path.c_str(), oneShotWatcher, w.get(), dataCompletion, &reply);
  } else {
    rc = zoo_aget(zh_, path.c_str(), 0, dataCompletion, &reply);
  }
  // reply lives on this frame, so once the call is queued the wait for done must always happen
  // before returning.
  if (rc == ZOK) {
    std::unique_lock lk(reply.mu);
    reply.cv.wait(lk, [&] { return reply.done; });
    rc = reply.rc;
  }
  if (rc != ZOK) {
    if (w) {
      std::lock_guard g(watchMu_);
      w->fired = true;  // never registered
    }
    return clientErr(rc);
  }
  DataWatch out{std::move(reply.data), toStat(reply.stat), w ? w->queue : nullptr};
  return out;
}

Result<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return invalidPath();
  auto r = getData(path, false);
  if (!r.ok()) return r.status();
  return std::move(r->data);
}

Result<DataWatch> ZkConn::GetZNodeWatcher(const std::string& path) { return getData(path, true); }

// A plain read without a watch, synchronous under the shared lock.
Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return invalidPath();
  std::shared_lock l(opMu_);
  if (closed_) return errClosed();
  struct String_vector v {};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &v);
  if (rc != ZOK) return clientErr(rc);
  return takeStrings(v);
}

// The list and the watch come from one call, so no change between reading and arming goes unseen;
// the queue gets the first change after it.
Result<ChildrenWatch> ZkConn::GetChildrenWatcher(const std::string& path) {
  std::shared_lock l(opMu_);
  if (closed_) return errClosed();
  auto w = newWatch();
  struct String_vector v {};
  struct Stat st {};
  int rc = zoo_wget_children2(zh_, path.c_str(), oneShotWatcher, w.get(), &v, &st);
  if (rc != ZOK) {
    std::lock_guard g(watchMu_);
    w->fired = true;  // never registered
    return clientErr(rc);
  }
  ChildrenWatch out{takeStrings(v), toStat(st), w->queue};
  return out;
}

Result<Existence> ZkConn::NodeExists(const std::string& path) {
  if (path.empty()) return invalidPath();
  std::shared_lock l(opMu_);
  if (closed_) return errClosed();
  struct Stat st {};
  int rc = zoo_exists(zh_, path.c_str(), 0, &st);
  // A missing node is a result here, not an error.
  if (rc == ZNONODE) return Existence{false, {}};
  if (rc != ZOK) return clientErr(rc);
  return Existence{true, toStat(st)};
}

Result<std::string> ZkConn::CreateNode(const std::string& path, const std::string& data) {
  if (path.empty()) return invalidPath();
  // Splits on '/': "/a/b/c" gives "", "a", "b", "c", and the loop below then ensures "/a" and
  // "/a/b" exist, creating absent ones as empty persistent nodes.
  std::vector<std::string> parts = [&] {
    std::vector<std::string> p;
    size_t start = 0;
    while (true) {
      size_t s = path.find('/', start);
      p.push_back(path.substr(start, s == std::string::npos ? std::string::npos : s - start));
      if (s == std::string::npos) break;
      start = s + 1;
    }
    return p;
  }();
  std::string parent;
  for (size_t i = 1; i + 1 < parts.size(); i++) {
    parent += "/" + parts[i];
    auto ex = NodeExists(parent);
    if (!ex.ok()) return ex.status();
    if (ex->exists) continue;
    std::shared_lock l(opMu_);
    if (closed_) return errClosed();
    int rc =
        zoo_create(zh_, parent.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
    if (rc != ZOK) return clientErr(rc);
  }
  auto ex = NodeExists(path);
  if (!ex.ok()) return ex.status();
  // The target must not exist yet; it is created ephemeral, so it disappears when this session
  // ends.
  if (ex->exists) return Status::Error(fmt::format("[{}]  exists", path), kErrNodeState);
  std::shared_lock l(opMu_);
  if (closed_) return errClosed();
  // Room for the name the client writes back, nul-terminated, cut at that nul below.
  std::string created(path.size() + 64, '\0');
  int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, created.data(),
                      static_cast<int>(created.size()));
  if (rc != ZOK) return clientErr(rc);
  created.resize(created.find('\0'));
  return created;
}

Status ZkConn::SetNode(const std::string& path, const std::string& data) {
  if (path.empty()) return invalidPath();
  auto ex = NodeExists(path);
  if (!ex.ok())
    return Status::Error(fmt::format("check node[{}] exist fail:{}", path, ex.status()),
                         ex.status().code());
  if (!ex->exists)
    return Status::Error(fmt::format("node [{}] dosen't exist,can't be setted", path),
                         kErrNodeState);
  std::shared_lock l(opMu_);
  if (closed_) return errClosed();
  // Passing the version seen by the existence check makes the write conditional: if another
  // session changed the node in between, zoo_set fails.
  int rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), ex->stat.version);
  return rc == ZOK ? Status::OK() : clientErr(rc);
}

Status ZkConn::DeleteNode(const std::string& path) {
  if (path.empty()) return invalidPath();
  auto ex = NodeExists(path);
  if (!ex.ok()) return ex.status();
  if (!ex->exists)
    return Status::Error(fmt::format("path [\"{}\"] doesn't exist", path), kErrNodeState);
  std::shared_lock l(opMu_);
  if (closed_) return errClosed();
  // As in SetNode, the delete applies only to the version seen by the check.
  int rc = zoo_delete(zh_, path.c_str(), ex->stat.version);
  return rc == ZOK ? Status::OK() : clientErr(rc);
}

// ---- pool ----

ZkConnPool::~ZkConnPool() {
  // Closes every cached connection, whether or not it has a session.
  std::lock_guard g(mu_);
  for (auto& [_, c] : pool_) c->Close();
}

// Any cached connection, with or without a session.
std::shared_ptr<ZkConn> ZkConnPool::Cached(const std::string& connStr) const {
  std::lock_guard g(mu_);
  auto it = pool_.find(connStr);
  return it == pool_.end() ? nullptr : it->second;
}

std::chrono::milliseconds SleepController::Next() {
  count++;
  // min(kCap, kFirst * 2^(count - 2)), without overflowing for long outages.
  auto ceiling = kFirst;
  for (int64_t i = 2; i < count && ceiling < kCap; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, kCap);
  // Half the ceiling plus a jittered part of up to half again: a ceiling of 1000ms gives a pause
  // from 500 to 1000ms.
  interval = ceiling / 2 + std::chrono::milliseconds(JitterN(ceiling.count() / 2 + 1));
  return interval;
}

bool SleepController::Pause(std::stop_token stop) {
  Next();
  // Checked apart: a sleep cut short by stop must not count as a full pause.
  return env_->SleepFor(interval, stop) && !stop.stop_requested();
}

// Only a cached connection that still has a session.
std::shared_ptr<ZkConn> ZkConnPool::cachedLive(const std::string& connStr) const {
  std::lock_guard g(mu_);
  auto it = pool_.find(connStr);
  return it != pool_.end() && it->second->HasSession() ? it->second : nullptr;
}

Result<std::shared_ptr<ZkConn>> ZkConnPool::initZkConn(const std::string& connStr, Slot& slot,
                                                       std::stop_token stop) {
  if (connStr.empty()) {
    logger::ERRORF("Connect zk server failed:{}", ErrInvalidServers());
    return ErrInvalidServers();
  }
  // Reseeds the shared source from the wall clock on every attempt.
  SeedRand(static_cast<uint64_t>(env_->Now().time_since_epoch().count()));
  // The raw entries are kept only for the log lines.
  auto entries = splitComma(connStr);
  auto servers = ParseServers(connStr);
  // A host name without an address is refused as a malformed entry is: no
  // waiting on it, so start-up goes on without the name service.
  if (!servers.ok() || std::any_of(servers->begin(), servers->end(), unresolvable)) {
    logger::ERRORF("Connect zk servers {} failed:{}", serverListText(entries), ErrInvalidServers());
    return ErrInvalidServers();
  }
  if (stop.stop_requested()) return errStopped();
  // One server per attempt, in turn.
  const std::string& server = (*servers)[slot.next++ % servers->size()];
  ProbeResult p = probeServer(server, slot.session, kProbeTimeout);
  if (p.kind == Probe::kExpired && slot.session.id != 0) {
    // The server serves but our session is gone: ask it for a new one.
    slot.session = {};
    p = probeServer(server, slot.session, kProbeTimeout);
  }
  if (p.kind != Probe::kServing) {
    bool warn = false;
    {
      std::lock_guard g(mu_);
      auto now = std::chrono::steady_clock::now();
      // lastWarn_ belongs to the pool, so warnings are limited to one per waitLogEvery_ across all
      // connect strings.
      if (now - lastWarn_ >= waitLogEvery_) {
        lastWarn_ = now;
        warn = true;
      }
    }
    if (warn)
      logger::WARNF("[zk]no session with zk servers {} yet, still trying ({}: {})",
                    serverListText(*servers), server, probeText(p.kind));
    return ErrConnect();
  }
  // The client gets only the address that answered and the session it granted, which it then
  // resumes.
  auto conn = ZkConn::startPaced(connStr, p.addr, p.session, *env_);
  if (!conn.ok()) {
    logger::ERRORF("Connect zk servers {} failed:{}", serverListText(entries), ErrInvalidServers());
    return ErrInvalidServers();
  }
  // Waits up to sessionWait_; on failure the new client is closed so it does not go on retrying.
  Status st = (*conn)->WaitForSession(stop, waitLogEvery_, sessionWait_);
  if (!st.ok()) {
    (*conn)->Close();
    if (IsErrConnect(st))
      logger::ERRORF("Connect zk Servers {} failed:{}", serverListText(entries), ErrConnect());
    return st;
  }
  return *conn;
}

Result<std::shared_ptr<ZkConn>> ZkConnPool::GetZkInstance(const std::string& connStr,
                                                          std::stop_token stop) {
  std::shared_ptr<ZkConn> stale;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard g(mu_);
    auto it = pool_.find(connStr);
    if (it != pool_.end()) {
      // A cached connection with a session is returned at once, without the slot or any pacing.
      if (it->second->HasSession()) return it->second;
      stale = it->second;
      // A sessionless one leaves the map now and is closed outside the lock.
      pool_.erase(it);
    }
    auto& sl = slots_[connStr];
    if (!sl) {
      sl = std::make_shared<Slot>(*env_);
      // Agents of one fleet share a connect string: each starts at a server
      // of its own.
      sl->next = static_cast<size_t>(JitterN(1 << 16));
    }
    slot = sl;
  }
  // Stops the client's own retries at once.
  if (stale) stale->Close();

  // One attempt at a time; the others wait for its outcome.
  {
    std::unique_lock lk(mu_);
    // busy is guarded by the pool mutex, the same lock as the map; stop ends the wait as
    // errStopped.
    if (!slot->idle.wait(lk, stop, [&] { return !slot->busy; })) return errStopped();
    slot->busy = true;
  }
  // Clears busy on every return path and wakes the callers waiting for the slot.
  struct Release {
    ZkConnPool* pool;
    Slot* slot;
    ~Release() {
      {
        std::lock_guard g(pool->mu_);
        slot->busy = false;
      }
      slot->idle.notify_all();
    }
  } release{this, slot.get()};
  // Another caller may have connected while this one waited for the slot; its connection is
  // returned as it is.
  if (auto live = cachedLive(connStr)) return live;
  if (stale) {
    // A lost session: resume it if the server still has it, after a pause
    // counted from the loss, so a fleet that lost its ensemble together does
    // not come back together.
    slot->session = stale->LastSession();
    auto since = stale->ConnectedAt();
    // A session that stayed up at least kStable resets the backoff, so a rare loss starts again
    // from the first pause.
    if (since && env_->SteadyNow() - *since >= kStable) slot->pacing.Reset();
    auto lostAt = stale->LostAt().value_or(env_->SteadyNow());
    // Example: lost at t with a drawn pause of 700ms gives notBefore t+700ms, unless an earlier
    // failure already set a later time.
    slot->notBefore = std::max(slot->notBefore, lostAt + slot->pacing.Next());
  }
  auto now = env_->SteadyNow();
  if (slot->notBefore > now && !env_->SleepFor(slot->notBefore - now, stop)) return errStopped();
  if (stop.stop_requested()) return errStopped();

  auto conn = initZkConn(connStr, *slot, stop);
  if (!conn.ok()) {
    // Only connection failures push notBefore out; an invalid connect string or a stop returns
    // without delaying the next caller.
    if (IsErrConnect(conn.status())) slot->notBefore = env_->SteadyNow() + slot->pacing.Next();
    return conn.status();
  }
  std::vector<std::shared_ptr<ZkConn>> replaced;
  std::shared_ptr<ZkConn> out = *conn;
  {
    std::lock_guard g(mu_);
    // try_emplace leaves an existing entry in place, which the branch below settles.
    auto [it, fresh] = pool_.try_emplace(connStr, out);
    // Another caller opened one meanwhile: keep the cached one.
    if (!fresh) {
      if (it->second->HasSession()) {
        replaced.push_back(out);
        out = it->second;
      } else {
        replaced.push_back(it->second);
        it->second = out;
      }
    }
    // Sessionless connections under other connect strings are dropped too; everything replaced is
    // closed after the lock is released.
    for (auto i = pool_.begin(); i != pool_.end();) {
      if (i->first != connStr && !i->second->HasSession()) {
        replaced.push_back(i->second);
        i = pool_.erase(i);
      } else {
        ++i;
      }
    }
  }
  for (auto& c : replaced) c->Close();
  return out;
}

ZkConnPool& GZkConnPool() {
  // Never deleted, so the pool stays usable by other static objects until the process ends.
  static auto* pool = new ZkConnPool();
  return *pool;
}

// The same as calling GetZkInstance on the process-wide pool.
Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connStr, std::stop_token stop) {
  return GZkConnPool().GetZkInstance(connStr, stop);
}

}  // namespace agent::discovery
