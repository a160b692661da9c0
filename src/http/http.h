// The local HTTP interface: the host and loopback listeners share one set of
// routes (admin, upload, statistics, metrics, profiling); the bare-metal relay
// has its own. Handlers are exposed as plain functions of the body so tests
// and fuzzers can drive them without a socket.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::http {

// Largest request body read; a longer one is a read failure.
inline constexpr size_t kMaxBody = 64u << 20;
inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";
inline constexpr char kBareMetalHost[] = "192.168.101.1";

// One answer of a handler.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Where the listeners bind; the defaults come from the live configuration.
struct Listeners {
  std::string host;  // `ip`
  int port = 0;      // `http.listen_port`
  std::string bareMetalHost = kBareMetalHost;
};

// Binds a server to host:port (0: any free port) with a listen backlog large
// enough for connection bursts; returns the port, or -1.
int BindListener(httplib::Server& s, const std::string& host, int port);

// Adds the shared routes (with recovery, 404 and the connection task queue).
void InstallRoutes(httplib::Server& s);
// Adds the relay routes.
void InstallBareMetalRoutes(httplib::Server& s);

// What start-up calls (in a task of its own): returns at once when
// `http.enabled` is false; otherwise registers the gauges, starts the host
// listener and the relay in the background and serves loopback in the calling
// thread. A main listener that stops ends the process with status 1.
void StartHttp();
void StartHttp(const Listeners& l);

// The relay listener; returns the error when it cannot serve.
Status startHttp4BareMetal(const Listeners& l);

// Registers the collector gauges and the two connection gauges once per
// process (later calls return the first outcome).
Status RegisterGauges();

// Handlers of the upload routes. readOk false: the body could not be read.
Reply Update(std::string_view body);
Reply Upload(std::string_view body, bool readOk = true);
// Relay handlers.
Reply Upload4MiniHost(std::string_view body, bool readOk = true);
Reply Heartbeat4MiniHost(std::string_view body, bool readOk = true);
Reply ProcessCollectTask4MiniHost(std::string_view body, bool readOk = true);
Reply KLogConfMiniHost(std::string_view body, bool readOk = true);

// Admin handlers.
Reply Reload();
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
