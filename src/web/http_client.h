// A plain-HTTP/1.1 client for the agent's few outgoing requests (the client
// mode, the reachability check, plugin downloads). There is no TLS in the
// process: an "https://" location fails with a clear error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace agent::web {

// The parts of an "http://host[:port][/path][?query]" location.
struct Url {
  std::string host;
  std::string port = "80";
  std::string target = "/";  // path and query, never empty
};

// Parses an absolute http location; "https://" and other schemes fail.
Result<Url> ParseUrl(std::string_view url);

struct ClientResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (case-insensitive name); "" when absent.
  std::string Header(std::string_view name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string contentType;
  // The whole exchange, redirects included; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Redirects followed (to http locations only).
  int maxRedirects = 0;
  // Stop once the status line and headers are in (the body is not read).
  bool headersOnly = false;
  // Largest body taken; a longer one fails the request.
  size_t maxBody = size_t{64} << 20;
  // When set, the body goes here piece by piece instead of into the
  // response; an error from it ends the request with that error.
  std::function<Status(std::string_view)> sink;
};

// One request on a fresh connection.
Result<ClientResponse> Fetch(const ClientRequest& req);

// A kept-alive connection to one server, for callers that send many
// requests (tests, tools). Not thread-safe.
class Connection {
 public:
  Connection(std::string host, int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (again) when needed; timeout zero: none.
  Result<ClientResponse> Send(const std::string& method, const std::string& target,
                              const std::string& body = "", const std::string& contentType = "",
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                              const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Opens the connection without sending anything.
  Status Connect(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  void Close();

 private:
  friend Result<ClientResponse> Fetch(const ClientRequest& req);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::web
