// The HTTP server's reading of a request: whatever bytes a client sends (then
// closing its side), the server answers with a well-formed status line or
// closes the connection, within its time-outs, and never crashes. The routes
// here echo the body and a query parameter, so what the parser handed over
// is visible in the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "web/http_server.h"

using namespace agent;

namespace {

int port() {
  static const int p = [] {
    web::Router r;
    r.Get("/q", [](const web::Request& req) {
      return web::Reply{200, "text/plain", req.Param("a")};
    });
    r.Post("/echo", [](const web::Request& req) {
      return web::Reply{req.bodyOk ? 200 : 413, "text/plain", req.body};
    });
    web::Limits lim;
    lim.maxBody = 1 << 16;
    lim.headerTimeout = std::chrono::seconds(2);
    lim.bodyTimeout = std::chrono::seconds(2);
    lim.idleTimeout = std::chrono::seconds(2);
    web::ServerOptions o;
    o.maxWorkers = 2;
    o.bodyBudget = 1 << 20;
    static auto* s = new web::Server(o);
    auto bound = s->Listen("127.0.0.1", 0, r, lim);
    if (!bound.ok() || !s->Start(1).ok()) std::abort();
    return *bound;
  }();
  return p;
}

// A connection from the next loopback source address (127.0.0.1 to
// 127.0.0.254): at over a thousand inputs a second, every connection's
// TIME_WAIT would otherwise use up the ports of one source address within a
// run, and connect would fail for want of a port, not for the server.
int connectToServer() {
  static uint32_t next = 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 254; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + (next++ % 254));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return fd;
    const int err = errno;
    ::close(fd);
    // Refused: the listener is gone, the server is at fault. Anything else
    // (no port or buffer to be had on a busy machine) is the client's lack.
    if (err == ECONNREFUSED) std::abort();
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  int fd = connectToServer();
  if (fd < 0) return 0;  // this machine could not open a connection: no verdict
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The server closes at the latest when its time-outs run out. The
    // fuzzer's own timer signal interrupts a long wait: wait again.
    int ready = ::poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) std::abort();
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Every answer starts with a status line.
  for (size_t at = 0; at < out.size();) {
    if (out.compare(at, 5, "HTTP/") != 0) std::abort();
    size_t end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) std::abort();
    size_t cl = out.find("Content-Length: ", at);
    if (cl == std::string::npos || cl > end) break;
    at = end + 4 + std::strtoul(out.c_str() + cl + 16, nullptr, 10);
  }
  return 0;
}
