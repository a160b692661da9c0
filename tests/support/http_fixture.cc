#include "support/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace agent::testing {

HttpClient::HttpClient(std::string host, int port, std::chrono::milliseconds timeout)
    : conn_(std::make_unique<web::Connection>(std::move(host), port)), timeout_(timeout) {}

// Every request, Get and Post included, goes through here on the one kept-alive connection with
// the client's timeout; a failed send leaves ok false and res default-built, with the status
// message in error.
HttpResult HttpClient::Send(const std::string& method, const std::string& target,
                            const std::string& body, const std::string& contentType,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpResult r;
  auto got = conn_->Send(method, target, body, contentType, timeout_, headers);
  if (!got.ok()) {
    r.error = got.status().message();
    return r;
  }
  r.ok = true;
  r.res = std::move(*got);
  return r;
}

HttpResult HttpClient::Get(const std::string& target) { return Send("GET", target); }

HttpResult HttpClient::Post(const std::string& target, const std::string& body,
                            const std::string& contentType) {
  return Send("POST", target, body, contentType);
}

// Reports only whether opening succeeded; the status message of a failure is not kept.
bool HttpClient::Connect() { return conn_->Connect(timeout_).ok(); }

WebServer::WebServer(web::Router routes, int port, web::Limits limits, web::ServerOptions options)
    : server_(std::make_unique<web::Server>(std::move(options))) {
  // Listen comes before Start, so port 0 resolves to the real port and port_ is set before the I/O
  // threads start; a failure throws, so a test never holds a server that is not listening.
  auto bound = server_->Listen("127.0.0.1", port, std::move(routes), limits);
  if (!bound.ok()) throw std::runtime_error("test web server: " + bound.status().message());
  port_ = *bound;
  if (Status st = server_->Start(2); !st.ok())
    throw std::runtime_error("test web server: " + st.message());
}

WebServer::~WebServer() { server_->Stop(); }

namespace {

int connectLoopback(int port, const std::string& host) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("raw connection: not a loopback address: " + host);
  // Socket or connect failures return -1 rather than throwing; callers treat a negative fd as a
  // connection that sends and reads nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a short
    // write loops on the rest, and 0 or a negative result stops with false.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Appends what arrives to `out` until the peer closes (true), `until`
// appears, or the deadline passes.
bool readUntil(int fd, std::string& out, const std::string& until, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The marker is checked before each wait, also against data read earlier; finding it returns
    // false like a deadline, so only a close by the peer returns true, and an empty `until` never
    // matches.
    if (!until.empty() && out.find(until) != std::string::npos) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The time left is recomputed each pass, so `wait` bounds the whole read rather than each
    // poll.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv returning 0 is the peer's orderly close; a receive error is reported as closed too.
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& host)
    : fd_(connectLoopback(port, host)) {}
RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}
bool RawConnection::Send(const std::string& bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }
std::string RawConnection::ReadUntilClosedOr(const std::string& until,
                                             std::chrono::milliseconds wait) {
  std::string out;
  // An unconnected RawConnection returns an empty string at once, without waiting.
  if (fd_ >= 0) readUntil(fd_, out, until, wait);
  return out;
}

RawResult RawExchange(int port, const std::string& bytes, std::chrono::milliseconds wait,
                      const std::string& host) {
  RawResult r;
  int fd = connectLoopback(port, host);
  // A failed connect gives empty out and closed false.
  if (fd < 0) return r;
  sendAll(fd, bytes);
  // closed is true only when the server closed before `wait` ran out.
  r.closed = readUntil(fd, r.out, "", wait);
  ::close(fd);
  return r;
}

}  // namespace agent::testing
