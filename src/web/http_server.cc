#include "web/http_server.h"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/watched_loop.h"
#include "log/log.h"

namespace agent::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string QueryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Finds the first "name=value" pair of a query.
std::optional<std::string_view> findParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (QueryUnescape(key) == name)
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// At most one line a minute per kind of event, with the count since the last.
class Throttle {
 public:
  // True when a line is due; *n is the number of events it covers.
  bool Tick(int64_t* n) {
    std::lock_guard g(mu_);
    ++count_;
    auto now = Clock::now();
    if (logged_ && now - last_ < std::chrono::minutes(1)) return false;
    logged_ = true;
    last_ = now;
    *n = count_;
    count_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  Clock::time_point last_{};
  bool logged_ = false;
  int64_t count_ = 0;
};

// Bytes of request bodies held at once.
class Budget {
 public:
  explicit Budget(size_t cap) : cap_(cap) {}
  bool Take(size_t n) {
    size_t cur = held_.load();
    do {
      if (n > cap_ || cur > cap_ - n) return false;
    } while (!held_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void Give(size_t n) { held_.fetch_sub(n); }
  size_t Held() const { return held_.load(); }

 private:
  const size_t cap_;
  std::atomic<size_t> held_{0};
};

// Threads started on demand up to a bound; a task that finds neither a free
// worker nor room in the queue is refused, never run on the caller. A worker
// left idle for `idleEnd` ends, so a burst does not leave its threads behind.
// Longest a handler may run before its worker counts as stuck: a CPU profile
// takes up to five minutes.
constexpr std::chrono::minutes kHandlerHungAfter{10};
// Longest an I/O thread may go without finishing a handler or a wait.
constexpr std::chrono::minutes kIoHungAfter{5};

class WorkerPool {
 public:
  WorkerPool(std::string name, int max, size_t maxQueued, std::chrono::milliseconds idleEnd,
             service::Liveness* live)
      : name_(std::move(name)), max_(max), maxQueued_(maxQueued), idleEnd_(idleEnd), live_(live) {}
  ~WorkerPool() { Stop(); }

  // False: refused (queue full, stopping, or no worker could be started).
  bool Submit(std::function<void()> fn) {
    std::list<std::thread> ended;
    std::unique_lock lk(mu_);
    ended.swap(ended_);
    if (stop_ || queue_.size() >= maxQueued_) {
      lk.unlock();
      joinAll(ended);
      return false;
    }
    queue_.push_back(std::move(fn));
    if (idle_ < queue_.size() && static_cast<int>(threads_.size()) < max_) {
      try {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { loop(self); });
      } catch (const std::system_error& e) {
        threads_.pop_back();
        if (threads_.empty()) {
          queue_.pop_back();
          lk.unlock();
          joinAll(ended);
          int64_t n = 0;
          if (startFailed_.Tick(&n))
            logger::ERRORF("[http] cannot start a worker thread ({} times): {}", n, e.what());
          return false;
        }
        // The workers that exist take it in turn.
      }
    }
    cv_.notify_one();
    lk.unlock();
    joinAll(ended);  // threads that have ended: the joins do not wait
    return true;
  }

  void Stop() {
    std::list<std::thread> ts;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard g(mu_);
      stop_ = true;
      ts.swap(threads_);
      ts.splice(ts.end(), ended_);
      dropped.swap(queue_);
    }
    cv_.notify_all();
    joinAll(ts);
  }

  // Workers alive now.
  size_t Threads() {
    std::lock_guard g(mu_);
    return threads_.size();
  }

 private:
  static void joinAll(std::list<std::thread>& ts) {
    for (auto& t : ts)
      if (t.joinable()) t.join();
  }

  void loop(std::list<std::thread>::iterator self) {
    std::string n = name_ + "-work";
    nameThread(n.substr(0, 15).c_str());
    // Each handler is a turn of this worker; waiting for one is idle.
    std::optional<service::WatchedLoop> watched;
    if (live_)
      watched.emplace(*live_, fmt::format("{}-work {}", name_, ++serial_), kHandlerHungAfter);
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lk, idleEnd_, [this] { return stop_ || !queue_.empty(); });
      --idle_;
      if (stop_) return;
      if (!got) {
        // Idle for long enough: hand this thread over to be joined.
        ended_.splice(ended_.end(), threads_, self);
        return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      {
        std::optional<service::Turn> turn;
        if (watched) turn.emplace(*live_, watched->name());
        try {
          fn();
        } catch (const std::exception& e) {
          logger::ERRORF("[http] a handler failed: {}", e.what());
        }
        fn = nullptr;
      }
      lk.lock();
    }
  }

  const std::string name_;
  const int max_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idleEnd_;
  service::Liveness* const live_;
  std::atomic<uint64_t> serial_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;  // workers alive
  std::list<std::thread> ended_;    // workers that ended, to be joined
  size_t idle_ = 0;
  bool stop_ = false;
  Throttle startFailed_;
};

Reply textReply(int status, std::string body) {
  return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// Header fields of one request; one more is answered 431.
constexpr int kMaxFields = 100;
// Bytes kept free after a body, so that a parser reading in blocks may read
// past its end in place instead of copying it.
constexpr size_t kBodyPadding = 64;
// The first allocation of a body of unknown or large length; it doubles from
// there as bytes arrive.
constexpr size_t kFirstBodyStep = size_t{64} << 10;

// Reads one request straight into a Request: the request line, each header
// field once (there is no second list of fields beside it), and the body,
// whose memory grows with the bytes that arrived and is charged to the
// listener's budget as it grows, never for a length merely declared.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, Budget& budget, size_t& held)
      : req_(req), budget_(budget), held_(held) {}

  unsigned version = 11;
  int hosts = 0;
  std::string host;
  std::optional<std::string> origin, fetchSite;
  bool expectContinue = false;
  bool overBudget = false;  // the body did not fit in the budget (or in memory)

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    version = static_cast<unsigned>(v);
    std::string_view t(target.data(), target.size());
    size_t q = t.find('?');
    req_.method.assign(method.data(), method.size());
    req_.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req_.query = std::string(t.substr(q + 1));
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (++fields_ > kMaxFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    std::string_view v(value.data(), value.size());
    switch (f) {
      case bhttp::field::host:
        ++hosts;
        host = v;
        break;
      case bhttp::field::origin:
        // Two origins are no origin of ours.
        if (origin) twoOrigins_ = true;
        origin = std::string(v);
        break;
      case bhttp::field::transfer_encoding:
        transferEncoding_ = true;
        break;
      case bhttp::field::expect:
        expectContinue = beast::iequals(value, "100-continue");
        break;
      default:
        if (beast::iequals(name, "Sec-Fetch-Site")) fetchSite = std::string(v);
        break;
    }
    req_.headers.emplace_back(std::string(name.data(), name.size()), std::string(v));
  }

  void on_header_impl(error_code& ec) override {
    if (twoOrigins_) origin = "";
    // Only chunked framing is understood: a body in any other transfer
    // coding has no length we could trust, and reading on would take its
    // bytes for the next request.
    if (transferEncoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    if (length) declared_ = static_cast<size_t>(*length);
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t append(beast::string_view piece, error_code& ec) {
    std::string& b = req_.body;
    size_t need = b.size() + piece.size();
    if (need > room_) {
      // Doubling from a small first step: the memory follows the bytes that
      // came, and a declared length only caps it.
      size_t want = std::max(need, std::max(2 * room_, kFirstBodyStep));
      if (declared_) want = std::max(need, std::min(want, *declared_));
      size_t bytes = want + kBodyPadding;
      if (bytes > held_ && !budget_.Take(bytes - held_)) return refuse(ec);
      held_ = std::max(held_, bytes);
      try {
        // A new string of exactly this size (reserve may round up).
        std::string grown;
        grown.reserve(bytes);
        grown.append(b);
        b.swap(grown);
      } catch (const std::bad_alloc&) {
        return refuse(ec);
      }
      room_ = want;
    }
    b.append(piece.data(), piece.size());
    return piece.size();
  }
  size_t refuse(error_code& ec) {
    overBudget = true;
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    return 0;
  }

  Request& req_;
  Budget& budget_;
  size_t& held_;  // bytes of the budget this request holds
  int fields_ = 0;
  bool transferEncoding_ = false;
  bool twoOrigins_ = false;
  std::optional<size_t> declared_;
  size_t room_ = 0;  // body bytes that fit without growing
};

// Whether a Host names this machine's loopback: a loopback address or
// "localhost", with or without a port.
bool loopbackHost(std::string_view h) {
  std::string_view name = h;
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return false;
    name = h.substr(1, end - 1);
    h.remove_prefix(end + 1);
    if (!h.empty() && h.front() != ':') return false;
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    name = h.substr(0, colon);
  }
  if (beast::iequals(name, "localhost")) return true;
  error_code ec;
  auto a = asio::ip::make_address(std::string(name), ec);
  return !ec && a.is_loopback();
}

}  // namespace

std::string Request::Param(std::string_view name) const {
  auto v = findParam(query, name);
  return v ? QueryUnescape(*v) : std::string();
}

bool Request::HasParam(std::string_view name) const { return findParam(query, name).has_value(); }

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return "";
}

void Router::Get(std::string path, Handler h, Run run) {
  routes_.push_back(Route{"GET", std::move(path), false, std::move(h), run});
}
void Router::Post(std::string path, Handler h, Run run) {
  routes_.push_back(Route{"POST", std::move(path), false, std::move(h), run});
}
void Router::GetPrefix(std::string prefix, Handler h, Run run) {
  routes_.push_back(Route{"GET", std::move(prefix), true, std::move(h), run});
}

const Router::Route* Router::Find(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    if (r.prefix ? path.substr(0, r.path.size()) == r.path && path.size() > r.path.size()
                 : path == r.path)
      return &r;
  }
  return nullptr;
}

size_t ConnectionLimitFor(uint64_t nofile, int listeners) {
  // A quarter of the descriptors (and at least 512) stay with the
  // collectors, spool, log, gRPC and child processes.
  constexpr uint64_t kMax = 4096, kMin = 16;
  uint64_t reserve = std::max<uint64_t>(512, nofile / 4);
  uint64_t room = nofile > reserve ? nofile - reserve : 0;
  uint64_t per = listeners > 0 ? room / static_cast<uint64_t>(listeners) : room;
  return static_cast<size_t>(std::clamp(per, kMin, kMax));
}

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        pool(opts.name, opts.maxWorkers, opts.maxQueued, opts.workerIdle, opts.live) {}

  struct Listener;
  class Session;

  ServerOptions opts;
  WorkerPool pool;
  std::optional<asio::io_context> ioc{std::in_place};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::thread> threads;
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopped = false;
  Throttle busyLog;

  // Runs handlers until the server stops. An idle thread sleeps until there
  // is work (a timed look would wake it every second); a route handler that
  // runs on it is a watched turn, so one that never returns leaves the
  // thread silent while waiting for requests is not.
  void runLoop() {
    const std::string me = fmt::format("{}-io {}", opts.name, ++ioSerial);
    if (opts.live) {
      opts.live->Watch(me, kIoHungAfter);
      opts.live->Idle(me);
    }
    ioName = &me;
    for (;;) {
      try {
        ioc->run();
        break;
      } catch (const std::exception& e) {
        logger::ERRORF("[http] an I/O handler failed: {}", e.what());
      }
    }
    ioName = nullptr;
    if (opts.live) opts.live->Forget(me);
  }
  // The name the calling I/O thread is watched under.
  static thread_local const std::string* ioName;
  std::atomic<uint64_t> ioSerial{0};
};

thread_local const std::string* Server::Impl::ioName = nullptr;

struct Server::Impl::Listener : std::enable_shared_from_this<Listener> {
  Listener(Impl* s, tcp::acceptor a, Router r, Limits l, std::string ad)
      : srv(s),
        acc(std::move(a)),
        router(std::move(r)),
        limits(l),
        addr(std::move(ad)),
        budget(srv->opts.bodyBudget),
        retry(srv->ioc->get_executor()) {}

  Impl* srv;
  tcp::acceptor acc;
  Router router;
  Limits limits;
  std::string addr;
  int port = 0;
  // Each listener's bodies have a budget of their own: clients of the
  // address facing the network cannot use up that of loopback.
  Budget budget;
  // The origins of the listener's own address ("http://<address>:<port>",
  // and "http://localhost:<port>" on a loopback address).
  std::vector<std::string> origins;
  asio::steady_timer retry;
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> refused{0};
  Throttle refusedLog, acceptLog, crossSiteLog, budgetLog;

  // The part of a request a browser sends for a page of another site that
  // is not allowed here, or nullptr.
  const char* crossSite(const RequestParser& p) const {
    if (p.fetchSite && !beast::iequals(*p.fetchSite, "same-origin") &&
        !beast::iequals(*p.fetchSite, "none"))
      return "Sec-Fetch-Site";
    if (p.origin && std::none_of(origins.begin(), origins.end(), [&](const std::string& o) {
          return beast::iequals(o, *p.origin);
        }))
      return "Origin";
    if (limits.loopbackHostsOnly && p.hosts > 0 && !loopbackHost(p.host)) return "Host";
    return nullptr;
  }

  void accept();
};

class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, std::shared_ptr<Listener> l)
      : sock_(std::move(s)),
        timer_(sock_.get_executor()),
        buf_(l->limits.maxHeader + kSlack),
        l_(std::move(l)) {
    l_->open.fetch_add(1);
  }
  ~Session() {
    releaseBody();
    l_->open.fetch_sub(1);
  }

  void Start() {
    arm(l_->limits.headerTimeout);
    readHeader();
  }

 private:
  // The read buffer holds the headers up to their limit and this much more;
  // it also bounds each read of a body.
  static constexpr size_t kSlack = size_t{16} << 10;

  Impl* srv() const { return l_->srv; }

  // A request the parser refused (as opposed to a connection that ended).
  static bool malformed(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }
  const Limits& limits() const { return l_->limits; }

  void arm(std::chrono::milliseconds d) { armUntil(Clock::now() + d); }
  void armUntil(Clock::time_point t) {
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (self->timer_.expiry() > Clock::now()) return;
      if (self->readingBody_) {
        // The read in progress ends and the request is answered 408.
        self->timedOut_ = true;
        error_code e;
        self->sock_.cancel(e);
        return;
      }
      self->closeSocket();
    });
  }

  void closeSocket() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  void finish() {
    timer_.cancel();
    closeSocket();
  }

  void releaseBody() {
    if (held_ > 0) l_->budget.Give(held_);
    held_ = 0;
  }

  void waitForRequest() {
    // A request already in the buffer (pipelined) is read at once; otherwise
    // the connection waits without a buffer or a parser.
    if (buf_.size() > 0) {
      arm(limits().headerTimeout);
      return readHeader();
    }
    buf_.shrink_to_fit();
    arm(limits().idleTimeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->finish();
      self->arm(self->limits().headerTimeout);
      self->readHeader();
    });
  }

  void readHeader() {
    request_ = Request{};
    timedOut_ = false;
    parser_.emplace(request_, l_->budget, held_);
    parser_->header_limit(static_cast<uint32_t>(limits().maxHeader));
    parser_->body_limit(limits().maxBody);
    bhttp::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  // Answers a request refused before its body was read; the connection
  // ends when a body follows.
  void refuse(int status, std::string text) {
    if (bodyPending_) keepAlive_ = false;
    write(textReply(status, std::move(text)));
  }

  void onHeader(error_code ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      keepAlive_ = false;
      return write(textReply(431, "Request Header Fields Too Large"));
    }
    if (ec && ec != bhttp::error::body_limit) {
      if (!malformed(ec)) return finish();
      keepAlive_ = false;
      return write(textReply(400, "Bad Request"));
    }
    auto& p = *parser_;
    version_ = p.version;
    keepAlive_ = !ec && p.keep_alive();
    // A Content-Length over the body limit stops the parser inside the
    // header, where the length may not be asked for: that request has a body.
    const bool tooLong = ec == bhttp::error::body_limit;
    bodyPending_ = tooLong || p.chunked() ||
                   (p.is_header_done() && p.content_length() && *p.content_length() > 0);
    // One Host names the site on HTTP/1.1; two are never read one way only.
    if (p.hosts > 1 || (version_ >= 11 && p.hosts == 0)) {
      keepAlive_ = false;
      return write(textReply(400, "Bad Request: one Host header field is required"));
    }
    if (const char* why = l_->crossSite(p)) {
      int64_t n = 0;
      if (l_->crossSiteLog.Tick(&n))
        logger::WARNF("[http] {}: {} requests of a browser for another site refused, for {}",
                      l_->addr, n, why);
      return refuse(403, "Forbidden: a request of a web page of another site\n");
    }
    route_ = l_->router.Find(request_.method, request_.path);
    if (request_.method == "HEAD") {
      // No route answers HEAD; its answer carries no body, and the
      // connection ends so no client misreads one.
      keepAlive_ = false;
      return write(Reply{404, "", "", {}});
    }
    if (!route_) {
      // The body of an unknown route is not read: the connection ends.
      if (ec) keepAlive_ = false;
      return refuse(404, "404 page not found");
    }
    if (tooLong) return dispatch(false);
    bodyDeadline_ = Clock::now() + limits().bodyDeadline;
    // An HTTP/1.0 client knows no interim answers.
    if (!p.is_done() && p.expectContinue && version_ >= 11) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(limits().writeTimeout);
      return asio::async_write(sock_, asio::buffer(kContinue),
                               [self = shared_from_this()](error_code e, size_t) {
                                 if (e) return self->finish();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch(true);
    readingBody_ = true;
    armUntil(std::min(Clock::now() + limits().bodyTimeout, bodyDeadline_));
    if (buf_.size() > 0) return readSome();
    // A body that has stopped coming holds no read buffer: the buffer is
    // taken when bytes are there to read.
    buf_.shrink_to_fit();
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->bodyFailed(ec);
      self->buf_.reserve(self->buf_.max_size());
      self->readSome();
    });
  }

  void readSome() {
    bhttp::async_read_some(sock_, buf_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->bodyFailed(ec);
                             self->readBody();
                           });
  }

  void bodyFailed(error_code ec) {
    readingBody_ = false;
    if (timedOut_) {
      keepAlive_ = false;
      return write(textReply(408, "Request Timeout"));
    }
    if (ec == bhttp::error::body_limit) return dispatch(false);
    if (parser_->overBudget) {
      int64_t n = 0;
      if (l_->budgetLog.Tick(&n))
        logger::WARNF(
            "[http] {}: request bodies over the limit of {} bytes held at once, {} refused",
            l_->addr, srv()->opts.bodyBudget, n);
      keepAlive_ = false;
      return write(textReply(503, "Service Unavailable: too many request bodies at once"));
    }
    if (!malformed(ec)) return finish();
    keepAlive_ = false;
    write(textReply(400, "Bad Request"));
  }

  static Reply call(const Router::Route* route, const Request& r) {
    try {
      return route->handler(r);
    } catch (const std::bad_alloc&) {
      return textReply(503, "Service Unavailable");
    } catch (...) {
      return textReply(500, "Internal Server Error");
    }
  }

  void dispatch(bool bodyOk) {
    timer_.cancel();
    if (bodyOk) bodyPending_ = false;
    if (!bodyOk) keepAlive_ = false;
    readingBody_ = false;
    request_.bodyOk = bodyOk;
    parser_.reset();
    if (!bodyOk) {
      request_.body = std::string();
      releaseBody();
    }
    // The handler may wait: the connection holds no read buffer meanwhile.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    const Router::Route* route = route_;
    if (route->run == Run::kInline) {
      std::optional<service::Turn> turn;
      if (srv()->opts.live && Impl::ioName) turn.emplace(*srv()->opts.live, *Impl::ioName);
      Reply r = call(route, request_);
      turn.reset();
      request_ = Request{};
      releaseBody();
      return write(std::move(r));
    }
    // The worker owns the request and the bytes it holds until the handler
    // returns; the answer comes back to this connection's strand.
    struct Job {
      Request req;
      size_t held = 0;
      Budget* budget = nullptr;
      ~Job() {
        if (held) budget->Give(held);
      }
    };
    auto job = std::make_shared<Job>();
    job->req = std::move(request_);
    request_ = Request{};
    job->held = held_;
    job->budget = &l_->budget;
    held_ = 0;
    auto self = shared_from_this();
    bool queued = srv()->pool.Submit([self, job, route] {
      Reply r = call(route, job->req);
      job->req = Request{};
      asio::post(self->sock_.get_executor(),
                 [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
    });
    if (!queued) {
      int64_t n = 0;
      if (srv()->busyLog.Tick(&n))
        logger::WARNF("[http] {}: no worker free for {} {}, answered 503 ({} times)", l_->addr,
                      job->req.method, job->req.path, n);
      keepAlive_ = false;
      write(textReply(503, "Service Unavailable: no worker free"));
    }
  }

  void write(Reply r) {
    parser_.reset();
    try {
      res_.emplace();
      res_->version(version_ ? version_ : 11);
      res_->result(static_cast<unsigned>(r.status));
      if (!r.contentType.empty()) res_->set(bhttp::field::content_type, r.contentType);
      for (auto& [k, v] : r.headers) res_->set(k, v);
      res_->body() = std::move(r.body);
      res_->keep_alive(keepAlive_);
      res_->prepare_payload();
    } catch (const std::exception&) {
      return finish();
    }
    arm(limits().writeTimeout);
    bhttp::async_write(sock_, *res_, [self = shared_from_this()](error_code ec, size_t) {
      self->res_.reset();
      if (!ec && !self->keepAlive_ && self->bodyPending_) return self->lingerClose();
      if (ec || !self->keepAlive_) {
        error_code e;
        self->sock_.shutdown(tcp::socket::shutdown_send, e);
        return self->finish();
      }
      self->waitForRequest();
    });
  }

  // The answer went out before the request's body was read: the rest of
  // the body is read and dropped for a while, so that closing does not
  // reset the connection before the client has read the answer.
  void lingerClose() {
    error_code e;
    sock_.shutdown(tcp::socket::shutdown_send, e);
    arm(std::chrono::seconds(5));
    drainSome();
  }
  void drainSome() {
    if (drained_ > limits().maxBody + (size_t{1} << 20)) return finish();
    buf_.consume(buf_.size());
    sock_.async_read_some(buf_.prepare(16384),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            if (ec) return self->finish();
                            self->drained_ += n;
                            self->drainSome();
                          });
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::shared_ptr<Listener> l_;
  std::optional<RequestParser> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  Request request_;
  const Router::Route* route_ = nullptr;
  size_t held_ = 0;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool bodyPending_ = false;
  bool readingBody_ = false;
  bool timedOut_ = false;  // the body's time ran out
  Clock::time_point bodyDeadline_{};
  size_t drained_ = 0;
};

void Server::Impl::Listener::accept() {
  acc.async_accept(asio::make_strand(*srv->ioc), [self = shared_from_this()](error_code ec,
                                                                             tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    int64_t n = 0;
    if (ec) {
      // Out of descriptors or memory: this one connection is lost; accepting
      // resumes shortly instead of spinning.
      if (self->acceptLog.Tick(&n))
        logger::WARNF("[http] {}: accept failed ({} times): {}", self->addr, n, ec.message());
      self->retry.expires_after(std::chrono::milliseconds(100));
      self->retry.async_wait([self](error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    if (static_cast<size_t>(self->open.load()) >= self->limits.maxConnections) {
      self->refused.fetch_add(1);
      error_code e;
      s.close(e);
      if (self->refusedLog.Tick(&n))
        logger::WARNF("[http] {}: {} connections open, the limit; {} new ones closed at once",
                      self->addr, self->limits.maxConnections, n);
    } else {
      try {
        error_code e;
        s.set_option(tcp::no_delay(true), e);
        std::make_shared<Session>(std::move(s), self)->Start();
      } catch (const std::exception& e) {
        if (self->acceptLog.Tick(&n))
          logger::WARNF("[http] {}: connection dropped ({} times): {}", self->addr, n, e.what());
      }
    }
    self->accept();
  });
}

Server::Server(ServerOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {
  impl_->work.emplace(impl_->ioc->get_executor());
}

Server::~Server() { Stop(); }

Result<int> Server::Listen(const std::string& host, int port, Router router, Limits limits) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Status::Error("lookup " + host + ": " + ec.message());
  tcp::endpoint ep(address, static_cast<unsigned short>(port));
  tcp::acceptor acc(*impl_->ioc);
  auto fail = [](const char* what, const error_code& e) {
    std::string m = e.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return Status::Error(std::string(what) + ": " + m, e.value());
  };
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  // A quick rebind over old connections, but no port sharing: a second
  // agent on the host must fail to start.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(1024, ec);
  if (ec) return fail("listen", ec);
  int bound = acc.local_endpoint(ec).port();
  std::string addr = host + ":" + std::to_string(bound);
  auto l = std::make_shared<Impl::Listener>(impl_.get(), std::move(acc), std::move(router), limits,
                                            addr);
  l->port = bound;
  auto own = [&](const std::string& name) {
    l->origins.push_back("http://" + name + ":" + std::to_string(bound));
    if (bound == 80) l->origins.push_back("http://" + name);
  };
  own(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
  if (address.is_loopback()) own("localhost");
  impl_->listeners.push_back(l);
  asio::post(*impl_->ioc, [l] { l->accept(); });
  return bound;
}

Status Server::Start(int threads) {
  std::string n = impl_->opts.name + "-io";
  n = n.substr(0, 15);
  for (int i = 0; i < threads; ++i) {
    try {
      impl_->threads.emplace_back([this, n] {
        nameThread(n.c_str());
        impl_->runLoop();
      });
    } catch (const std::system_error& e) {
      logger::ERRORF("[http] cannot start an I/O thread: {}", e.what());
      if (impl_->threads.empty()) return Status::Error(e.what());
      break;
    }
  }
  return Status::OK();
}

void Server::Run() { impl_->runLoop(); }

void Server::Stop() {
  {
    std::lock_guard g(impl_->stopMu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->work.reset();
  impl_->ioc->stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  impl_->pool.Stop();
  for (auto& l : impl_->listeners) {
    error_code ec;
    l->acc.close(ec);
    l->retry.cancel();
  }
  impl_->listeners.clear();
  // Connections still open go with their pending operations.
  impl_->ioc.reset();
}

ListenerCounts Server::Counts(int port) const {
  for (const auto& l : impl_->listeners)
    if (l->port == port) return ListenerCounts{l->open.load(), l->refused.load()};
  return {};
}

Limits Server::LimitsOf(int port) const {
  for (const auto& l : impl_->listeners)
    if (l->port == port) return l->limits;
  return {};
}

size_t Server::BodyBytesHeld() const {
  size_t n = 0;
  for (const auto& l : impl_->listeners) n += l->budget.Held();
  return n;
}

}  // namespace agent::web
