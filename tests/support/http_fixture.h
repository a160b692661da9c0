// HTTP on loopback for tests: a server with the routes a test gives, and a
// kept-alive client whose answers read like a result (true when answered).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/http_client.h"
#include "web/http_server.h"

namespace agent::testing {

struct HttpResult {
  bool ok = false;
  web::ClientResponse res;
  std::string error;  // why there is no answer
  explicit operator bool() const { return ok; }
  const web::ClientResponse* operator->() const { return &res; }
};

class HttpClient {
 public:
  HttpClient(std::string host, int port,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  HttpResult Get(const std::string& target);
  HttpResult Post(const std::string& target, const std::string& body,
                  const std::string& contentType);
  HttpResult Send(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& contentType = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Opens the connection without a request.
  bool Connect();

 private:
  std::unique_ptr<web::Connection> conn_;
  std::chrono::milliseconds timeout_;
};

// A server with `routes` on 127.0.0.1 (port 0: a free one), two I/O threads.
class WebServer {
 public:
  explicit WebServer(web::Router routes, int port = 0, web::Limits limits = {},
                     web::ServerOptions options = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  HttpClient Client() const { return HttpClient("127.0.0.1", port_); }
  web::Server& server() { return *server_; }

 private:
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

// Raw bytes to host:port (127.0.0.1 unless given; loopback addresses only)
// and whatever arrives until the server closes or `wait` passes (for
// requests no client library would send).
struct RawResult {
  std::string out;
  bool closed = false;  // the server closed the connection (else `wait` passed)
};
RawResult RawExchange(int port, const std::string& bytes,
                      std::chrono::milliseconds wait = std::chrono::seconds(120),
                      const std::string& host = "127.0.0.1");

// A raw connection a test writes to in pieces.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool Send(const std::string& bytes);
  // Reads until the server closes, `until` appears, or `wait` passes.
  std::string ReadUntilClosedOr(const std::string& until, std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace agent::testing
