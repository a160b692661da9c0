// The local HTTP interface: the host and loopback listeners share one set of
// routes (admin, upload, statistics, metrics, profiling); the bare-metal relay
// has its own. Handlers are exposed as plain functions of the body so tests
// and fuzzers can drive them without a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "rpc/upstream.h"
#include "web/http_server.h"

namespace agent::http {

// Largest request body read; a longer one is a read failure.
inline constexpr size_t kMaxBody = 64u << 20;
inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";
inline constexpr char kBareMetalHost[] = "192.168.101.1";

// One answer of a handler.
using Reply = web::Reply;

// Whether and where the listeners bind.
struct Listeners {
  std::string host;  // `ip`
  int port = 0;      // `http.listen_port`
  std::string bareMetalHost = kBareMetalHost;
  bool enabled = true;  // `http.enabled`
};

// Which listener a route set serves. The "/debug/" routes (the two live
// switches and profiling) answer only on loopback: the host address faces
// the network.
enum class Face { kLoopback, kHost };

// The shared routes of the loopback and host listeners. The upload and relay
// routes send through `upstream`, which must outlive the routes.
web::Router MainRoutes(Face face, rpc::Upstream& upstream);
// The relay routes.
web::Router BareMetalRoutes(rpc::Upstream& upstream);

// Bounds of the listeners (the README's HTTP section names them).
struct HttpLimits {
  size_t mainConnections = 4096;   // per main listener
  size_t relayConnections = 1024;  // relay listener
};
// The connection limits for a soft descriptor limit: all listeners
// together stay well below it.
HttpLimits LimitsFor(uint64_t nofile);
// The bounds a main listener and the relay listener are bound with.
web::Limits MainLimits(Face face, uint64_t nofile);
web::Limits RelayLimits(uint64_t nofile);

// What start-up calls (in a task of its own): returns at once when not
// enabled; otherwise registers the gauges, binds the host and loopback
// listeners (a failure ends the process with status 1) and the relay (a
// failure is logged), and serves them all, the calling thread being one of
// the server's I/O threads.
void StartHttp(const Listeners& l, rpc::Upstream& upstream);

// Binds the relay listener on `server`; returns the error (logged) when it
// cannot serve.
Status startHttp4BareMetal(web::Server& server, const Listeners& l, rpc::Upstream& upstream);

// Registers the collector gauges and the two connection gauges once per
// process (later calls return the first outcome).
Status RegisterGauges();

// Handlers of the upload routes. readOk false: the body could not be read;
// readable: bytes from body.data() that may be read (see wire::ReadJson).
Reply Update(rpc::Upstream& upstream, std::string_view body);
Reply Upload(rpc::Upstream& upstream, std::string_view body, bool readOk = true,
             size_t readable = 0);
// Relay handlers.
Reply Upload4MiniHost(rpc::Upstream& upstream, std::string_view body, bool readOk = true);
Reply Heartbeat4MiniHost(rpc::Upstream& upstream, std::string_view body, bool readOk = true);
Reply ProcessCollectTask4MiniHost(rpc::Upstream& upstream, std::string_view body,
                                  bool readOk = true);
Reply KLogConfMiniHost(rpc::Upstream& upstream, std::string_view body, bool readOk = true);

// Admin handlers. On the host face a refused reload answers without the
// loader's text (file name and faults stay in the log).
Reply Reload(Face face);
// The statistics document (keys sorted at both levels).
std::string setStatsuntime();

// The tags rule of "/api/upload".
bool ValidTags(std::string_view tags);
// The metric-name rule of "/api/upload".
bool ValidMetricName(std::string_view metric);

// The source revision the binary was built from ("-dirty" when the tree had
// uncommitted changes, "unknown" outside a checkout); written at build time.
const char* CommitNo();

}  // namespace agent::http
