// An event-driven HTTP/1.1 server: a few I/O threads serve every connection,
// handlers that may wait run on a small bounded worker pool, and every bound
// (connections, header bytes, body bytes, bytes of all bodies held at once,
// time) is explicit. Hitting a bound refuses one request or closes one
// connection, logs once a minute at most, and the server goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/service_notify.h"
#include "common/status.h"

namespace agent::web {

// One request as a handler sees it.
struct Request {
  std::string method;  // "GET", "POST"
  std::string path;    // the target without its query
  std::string query;   // the raw text after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // False when the body could not be read whole (too large): the handler
  // answers as for an unreadable body.
  bool bodyOk = true;

  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  // The first value of a header (case-insensitive name); "" when absent.
  std::string Header(std::string_view name) const;
};

// One answer of a handler.
struct Reply {
  Reply() = default;
  Reply(int s, std::string type, std::string b,
        std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), contentType(std::move(type)), body(std::move(b)), headers(std::move(h)) {}

  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Reply(const Request&)>;

// Where a handler runs: quick handlers that never wait run on the I/O
// thread; handlers that may wait (on a collector, a file, a clock) run on
// the worker pool, so they never hold an I/O thread.
enum class Run { kInline, kWorker };

// Exact paths per method; a prefix route matches every path under it.
class Router {
 public:
  void Get(std::string path, Handler h, Run run = Run::kInline);
  void Post(std::string path, Handler h, Run run = Run::kWorker);
  void GetPrefix(std::string prefix, Handler h, Run run = Run::kWorker);

  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
    Run run = Run::kInline;
  };
  // nullptr: answer 404 (any method other than those added, HEAD included).
  const Route* Find(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Bounds of one listener.
struct Limits {
  // Open connections; one more is accepted and closed at once.
  size_t maxConnections = 4096;
  size_t maxBody = size_t{64} << 20;
  // Request line and headers; with the connection limit it bounds what slow
  // senders of headers can make the agent hold.
  size_t maxHeader = size_t{16} << 10;
  // A fresh connection has this long for its request line and headers, and
  // so has a kept-alive one from its first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // A kept-alive connection that sends nothing for this long is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Each read of the body must bring bytes within this time.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
  // The whole body must have arrived this long after the headers.
  std::chrono::milliseconds bodyDeadline{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Only a Host that is a loopback address or "localhost" is served: a web
  // page whose name was made to point at this address is refused.
  bool loopbackHostsOnly = false;
};

struct ServerOptions {
  std::string name = "http";  // thread names: <name>-io, <name>-work
  int maxWorkers = 16;
  size_t maxQueued = 4096;  // handlers waiting for a worker
  // A worker idle this long ends; the next handler that waits starts one.
  std::chrono::milliseconds workerIdle{std::chrono::seconds(30)};
  // Bytes of request bodies each listener holds at once, counted as they
  // arrive; beyond it a request gets 503.
  size_t bodyBudget = size_t{160} << 20;
  // Where the I/O threads and the workers report their turns (none: not
  // watched). A handler that never returns then stops the watchdog pings.
  service::Liveness* live = nullptr;
};

// What a listener has seen; read by tests and the statistics.
struct ListenerCounts {
  int64_t open = 0;
  int64_t refused = 0;  // closed at once at the connection limit
};

class Server {
 public:
  explicit Server(ServerOptions o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (0: any free port) and starts accepting once the server
  // runs. Returns the bound port, or the error ("bind: address already in
  // use").
  Result<int> Listen(const std::string& host, int port, Router router, Limits limits = {});

  // Starts `threads` I/O threads (at least one must start).
  Status Start(int threads);
  // Serves in the calling thread too, until Stop.
  void Run();
  // Closes listeners and connections and joins every thread; handlers that
  // are running are waited for.
  void Stop();

  ListenerCounts Counts(int port) const;
  // The bounds the listener on `port` was bound with (defaults when none).
  Limits LimitsOf(int port) const;
  // Bytes of request bodies held right now, all listeners together.
  size_t BodyBytesHeld() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of a query component ("+" is a blank).
std::string QueryUnescape(std::string_view s);

// The largest number of connections each of `listeners` may hold so that
// together they stay well below the soft descriptor limit `nofile`.
size_t ConnectionLimitFor(uint64_t nofile, int listeners);

}  // namespace agent::web
