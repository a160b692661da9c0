/*
 * Sends plain HTTP/1.1 requests with Boost.Beast over a socket driven by a private io_context that
 * only the calling thread runs. Each write or read is started asynchronously and then run to its
 * end or to a deadline, so one time limit can bound every step. Fetch parses the location, sends
 * once on a fresh Impl and follows redirects hop by hop under a single deadline. Connection wraps
 * the same Impl and keeps it open between Sends, reconnecting when the server has dropped it.
 */
#include "web/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <limits>
#include <optional>

namespace agent::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kNoTls[] =
    "https is not supported: the agent carries no TLS library, use an http:// location";

// Lowers only the first letter, so a system message such as "Connection refused" reads "connection
// refused" after a colon.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// A zero or negative timeout gives time_point::max, which run() treats as no deadline at all.
Clock::time_point deadlineOf(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

}  // namespace

Result<Url> ParseUrl(std::string_view url) {
  if (iequalsPrefix(url, "https://")) return Status::Error(kNoTls);
  if (!iequalsPrefix(url, "http://")) return Status::Error("unsupported protocol scheme");
  std::string_view rest = url.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos)
    return Status::Error("user information in the location is not supported");
  Url u;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Status::Error("bad host in request URL");
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return Status::Error("bad port in request URL");
      u.port = std::string(authority.substr(1));
    }
  } else {
    // Unbracketed, the last colon splits host and port: "h:81" gives "h" and "81", and "h:" leaves
    // an empty port that becomes "80" below.
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return Status::Error("no host in request URL");
  if (u.port.empty()) u.port = "80";
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return Status::Error("bad port in request URL");
  // The length check comes before stoi so stoi cannot overflow; "99999" passes it but fails the
  // range check.
  if (u.port.size() > 5 || std::stoi(u.port) > 65535)
    return Status::Error("bad port in request URL");
  std::string target = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  // A bare query such as "?q=1" becomes "/?q=1".
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  u.target = target;
  return u;
}

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return "";
}

struct Connection::Impl {
  Impl(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}

  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  std::string host;
  std::string port;
  bool open = false;

  // An IPv6 literal is bracketed: host "::1" with port "80" gives "[::1]:80".
  std::string where() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }

  // Errors are ignored, so this is harmless on a closed socket; clearing the buffer keeps bytes of
  // the old connection from being parsed as the next answer.
  void close() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    buf.clear();
    open = false;
  }

  // Runs one started operation to its end or to the deadline; at the
  // deadline the socket is closed and the error is timed_out.
  template <typename StartOp>
  error_code run(StartOp start, Clock::time_point deadline) {
    // The handler writes these locals by reference, so the handler must have run before this
    // function returns.
    error_code result;
    bool done = false;
    start([&](error_code ec) {
      result = ec;
      done = true;
    });
    // Restart is needed because the previous run left the context stopped.
    ioc.restart();
    if (deadline == Clock::time_point::max()) {
      ioc.run();
    } else {
      ioc.run_until(deadline);
      if (!done) {
        // Closing cancels the pending operation; running again lets its handler run before the
        // captured locals go out of scope.
        close();
        ioc.restart();
        ioc.run();
        return asio::error::timed_out;
      }
    }
    return result;
  }

  Status connect(Clock::time_point deadline) {
    close();
    error_code ec;
    tcp::resolver::results_type eps;
    // An address literal is used as is, without a lookup.
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      eps = tcp::resolver::results_type::create(
          tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(port))), host, port);
    } else {
      // A name is looked up synchronously (no resolver thread): the system's
      // resolver has its own time-outs.
      tcp::resolver r(ioc);
      eps = r.resolve(host, port, ec);
      if (ec) return Status::Error("dial tcp: lookup " + host + ": " + lowerFirst(ec.message()));
    }
    ec = run(
        [&](auto done) {
          asio::async_connect(sock, eps, [done](error_code e, const tcp::endpoint&) { done(e); });
        },
        deadline);
    if (ec == asio::error::timed_out) return Status::Error("dial tcp " + where() + ": i/o timeout");
    if (ec) return Status::Error("dial tcp " + where() + ": connect: " + ec.message());
    // A failure to set no-delay is ignored; the connection still counts as open.
    sock.set_option(tcp::no_delay(true), ec);
    open = true;
    return Status::OK();
  }

  struct Exchange {
    std::string method, target, body, contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    Clock::time_point deadline = Clock::time_point::max();
    bool headersOnly = false;
    // A redirect with a location ends the exchange after its headers.
    bool stopOnRedirect = false;
    size_t maxBody = size_t{64} << 20;
    const std::function<Status(std::string_view)>* sink = nullptr;
  };

  Result<ClientResponse> send(const Exchange& x) {
    // A retry is only worth it when the connection was already open before this call.
    bool reused = open;
    if (!open)
      if (Status st = connect(x.deadline); !st.ok()) return st;
    auto r = once(x);
    // A kept-alive connection the server closed meanwhile: once more, anew.
    if (!r.ok() && reused && r.status().code() == 1) {
      if (Status st = connect(x.deadline); !st.ok()) return st;
      r = once(x);
    }
    return r;
  }

  // Error code 1: nothing of an answer arrived (a retry is safe).
  Result<ClientResponse> once(const Exchange& x) {
    auto timedOut = [] { return Status::Error("request exceeded the time limit"); };
    bhttp::request<bhttp::string_body> req;
    req.method_string(x.method);
    req.target(x.target);
    req.version(11);
    // Port 80 is left out of Host; other ports, and bracketed IPv6 hosts, use where().
    req.set(bhttp::field::host, port == "80" ? host : where());
    if (!x.contentType.empty()) req.set(bhttp::field::content_type, x.contentType);
    for (const auto& [k, v] : x.headers) req.set(k, v);
    req.body() = x.body;
    // A POST or PUT with an empty body still gets "Content-Length: 0".
    if (!x.body.empty() || x.method == "POST" || x.method == "PUT") req.prepare_payload();
    error_code ec = run(
        [&](auto done) {
          bhttp::async_write(sock, req, [done](error_code e, size_t) { done(e); });
        },
        x.deadline);
    if (ec == asio::error::timed_out) return timedOut();
    if (ec) {
      close();
      return Status::Error("write: " + lowerFirst(ec.message()), 1);
    }
    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(64 << 10);
    // The caller's cap is checked while reading (boost::none compares as
    // smaller than any length here).
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    ec = run(
        [&](auto done) {
          bhttp::async_read_header(sock, buf, p, [done](error_code e, size_t) { done(e); });
        },
        x.deadline);
    if (ec == asio::error::timed_out) return timedOut();
    if (ec) {
      // End of stream or a reset before any header means the server dropped a kept-alive
      // connection, so the request may be sent again.
      bool nothing = ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset;
      close();
      return Status::Error("read: " + lowerFirst(ec.message()), nothing ? 1 : 0);
    }
    ClientResponse res;
    res.status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get())
      res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    int s = res.status;
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                    !res.Header("Location").empty();
    // The body is left unread, so the connection cannot be reused and is closed.
    if (x.headersOnly || (x.stopOnRedirect && redirect)) {
      close();
      return res;
    }
    bool keep = p.get().keep_alive();
    size_t total = 0;
    char chunk[16384];
    // Each pass points the buffer body at `chunk`; the parser lowers `size` by the bytes it
    // stores, which gives `n` below.
    while (!p.is_done()) {
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
      ec = run(
          [&](auto done) {
            bhttp::async_read_some(sock, buf, p, [done](error_code e, size_t) { done(e); });
          },
          x.deadline);
      // need_buffer only means `chunk` is full; the next pass supplies it again.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == asio::error::timed_out) return timedOut();
      if (ec) {
        close();
        return Status::Error("read body: " + lowerFirst(ec.message()));
      }
      size_t n = sizeof chunk - p.get().body().size;
      total += n;
      // Checked before the sink sees the piece: with maxBody 10000, a first read of 16384 bytes
      // fails without delivering any of them.
      if (total > x.maxBody) {
        close();
        return Status::Error("answer body larger than " + std::to_string(x.maxBody) + " bytes");
      }
      // A pass may store nothing, as when only a chunk header was parsed.
      if (n == 0) continue;
      if (x.sink && *x.sink) {
        if (Status st = (*x.sink)(std::string_view(chunk, n)); !st.ok()) {
          close();
          return st;
        }
      } else {
        res.body.append(chunk, n);
      }
    }
    if (!keep) close();
    return res;
  }
};

Connection::Connection(std::string host, int port)
    : impl_(std::make_unique<Impl>(std::move(host), std::to_string(port))) {}
Connection::~Connection() = default;

Status Connection::Connect(std::chrono::milliseconds timeout) {
  return impl_->connect(deadlineOf(timeout));
}

void Connection::Close() { impl_->close(); }

Result<ClientResponse> Connection::Send(
    const std::string& method, const std::string& target, const std::string& body,
    const std::string& contentType, std::chrono::milliseconds timeout,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  Impl::Exchange x;
  x.method = method;
  x.target = target;
  x.body = body;
  x.contentType = contentType;
  x.headers = headers;
  x.deadline = deadlineOf(timeout);
  // Any exception closes the connection, so the next Send connects anew.
  try {
    return impl_->send(x);
  } catch (const std::exception& e) {
    impl_->close();
    return Status::Error(e.what());
  }
}

Result<ClientResponse> Fetch(const ClientRequest& r) {
  const auto deadline = deadlineOf(r.timeout);
  std::string url = r.url;
  std::string method = r.method;
  std::string body = r.body;
  // Each hop uses a fresh connection, but `deadline` was taken once, so the timeout covers every
  // hop.
  for (int hop = 0;; ++hop) {
    auto fail = [&](const Status& st) {
      // As in `Get "http://...": connection refused`.
      std::string m = method;
      for (size_t i = 1; i < m.size(); ++i)
        m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
      return Status::Error(m + " \"" + url + "\": " + st.message());
    };
    auto u = ParseUrl(url);
    if (!u.ok()) return fail(u.status());
    Connection::Impl c(u->host, u->port);
    Connection::Impl::Exchange x;
    x.method = method;
    x.target = u->target;
    x.body = body;
    x.contentType = r.contentType;
    x.deadline = deadline;
    x.headersOnly = r.headersOnly;
    // With maxRedirects 2, hops 0 and 1 stop on a redirect; at hop 2 the redirect is read as the
    // final answer.
    x.stopOnRedirect = hop < r.maxRedirects;
    x.maxBody = r.maxBody;
    x.sink = &r.sink;
    Result<ClientResponse> res = Status::Error("");
    try {
      res = c.send(x);
    } catch (const std::exception& e) {
      res = Status::Error(e.what());
    }
    if (!res.ok()) return fail(res.status());
    int s = res->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string loc = res->Header("Location");
    if (!x.stopOnRedirect || !redirect || loc.empty()) return res;
    // A path-only location is resolved against the current server; any other relative form fails
    // in ParseUrl on the next hop.
    if (loc[0] == '/') loc = "http://" + c.where() + loc;
    // A 303 always becomes a GET without a body, and a 301 or 302 does so only after a POST; 307
    // and 308 keep the method and body.
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    url = loc;
  }
}

}  // namespace agent::web
