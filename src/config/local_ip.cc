/*
 * Finds the host's address from the SSH daemon's ListenAddress lines, or else by connecting to
 * each ZooKeeper server and taking the local side of that connection. InitLocalIp drives the
 * search. dialLocalAddr splits host and port and runs the name lookup on a detached thread bounded
 * by the dial's deadline. It then tries each IPv4 result with a non-blocking connect that shares
 * that deadline. Addresses are compared in the 16-byte form that ParseIP builds, with IPv4 held
 * mapped.
 */
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/file.h"
#include "common/thread_name.h"
#include "config/config.h"
#include "log/console.h"
#include "log/log.h"

namespace agent::config {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(6);
constexpr int kDialAttempts = 10;
// Status code for a server reachable only over IPv6; it tells InitLocalIp to stop retrying that
// entry.
constexpr int kErrNoIPv4 = 1;
// Not an EAI_ code: the lookup outlasted the dial's deadline.
constexpr int kLookupTimedOut = 1;
const char kAllFailed[] =
    "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList";

// Keeps empty pieces: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Strips spaces only; tabs stay.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// True when the first 12 bytes are the ::ffff:0:0/96 prefix, the form ParseIP gives every IPv4
// address.
bool isV4(const IP& ip) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, sizeof kPrefix) == 0;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

bool isLinkLocalMulticast(const IP& ip) {
  if (isV4(ip)) return ip[12] == 224 && ip[13] == 0 && ip[14] == 0;
  return ip[0] == 0xff && (ip[1] & 0x0f) == 0x02;
}

bool isLinkLocalUnicast(const IP& ip) {
  if (isV4(ip)) return ip[12] == 169 && ip[13] == 254;
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, and a bracketed host loses its brackets: "[::1]:80" gives "::1" and
// "80". In "[::1]" the last colon lies inside the brackets and close+1 is the text's end, so the
// result is a missing port. "a:b:80" fails with too many colons.
Result<HostPort> splitHostPort(const std::string& hostport) {
  auto bad = [&](std::string_view why) {
    return Status::Error(fmt::format("address {}: {}", hostport, why));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  HostPort hp;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 != colon)
      return bad(close + 1 == hostport.size() ? "missing port in address"
                                              : "too many colons in address");
    hp.host = hostport.substr(1, close - 1);
  } else {
    hp.host = hostport.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  hp.port = hostport.substr(colon + 1);
  return hp;
}

// One non-blocking connect bounded by the time left before the deadline.
Status connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
                  std::string& local) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return Status::Error("socket: " + ErrnoText(errno));
  auto fail = [&](std::string what, int err) {
    ::close(fd);
    return Status::Error(what + ": " + ErrnoText(err));
  };
  // A non-blocking connect usually returns EINPROGRESS; the socket is then polled for writability
  // and the outcome read from SO_ERROR.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail("connect", errno);
    pollfd p{fd, POLLOUT, 0};
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Also reached after poll timed out (n == 0): the next pass finds no time left.
      if (left.count() <= 0) {
        ::close(fd);
        return Status::Error("i/o timeout");
      }
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return fail("poll", errno);
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail("connect", errno);
    if (soerr != 0) return fail("connect", soerr);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The kernel's choice of local address and port for this route is the answer; the connection
  // itself is closed unused.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail("getsockname", errno);
  }
  local = addrText(reinterpret_cast<sockaddr*>(&ss));
  ::close(fd);
  return Status::OK();
}

// A lookup on a thread of its own, so that the caller waits no longer than
// its deadline; the system's resolver has time-outs of its own that can add
// up to far more (several servers, several tries each).
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* res = nullptr;
};

// Returns the resolver's code, kLookupTimedOut when the deadline passes first, or EAI_AGAIN when
// no thread can be started; *res is set only when the lookup finished in time.
int lookupUntil(const Resolver& resolve, const std::string& host, const std::string& port,
                const addrinfo& hints, std::chrono::steady_clock::time_point deadline,
                addrinfo** res) {
  // Shared by caller and thread, so whichever leaves last frees it; the thread captures host, port
  // and hints by value because the caller may return first.
  auto l = std::make_shared<Lookup>();
  try {
    std::thread([l, resolve, host, port, hints] {
      SetThreadName("resolve");
      addrinfo* got = nullptr;
      int rc = resolve(host, port, hints, &got);
      std::lock_guard g(l->mu);
      // Checked under the same mutex the caller holds when it gives up, so a result arriving late
      // is freed here instead of being left behind.
      if (l->abandoned) {
        if (rc == 0 && got) ::freeaddrinfo(got);
        return;
      }
      l->rc = rc;
      l->res = got;
      l->done = true;
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return EAI_AGAIN;
  }
  std::unique_lock lk(l->mu);
  if (!l->cv.wait_until(lk, deadline, [&] { return l->done; })) {
    l->abandoned = true;
    return kLookupTimedOut;
  }
  *res = l->res;
  return l->rc;
}

}  // namespace

Resolver SystemResolver() {
  return
      [](const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** res) {
        // An empty host passes a null node; without AI_PASSIVE, getaddrinfo then gives the
        // loopback address.
        return ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, res);
      };
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isPriviteIP(const std::optional<IP>& ip) {
  if (!ip) return false;
  if (isLoopback(*ip) || isLinkLocalMulticast(*ip) || isLinkLocalUnicast(*ip)) return false;
  if (!isV4(*ip)) return false;
  const uint8_t a = (*ip)[12], b = (*ip)[13];
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool checkAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  return isPriviteIP(ParseIP(addr));
}

std::optional<std::string> getSSHAddr(const Env& env) {
  // Read under env's root; a read failure is logged and counts as no address.
  const std::string path = env.HostPath("/etc/ssh/sshd_config");
  auto text = ToString(path);
  if (!text.ok()) {
    logger::ERRORF("[config][getSSHAddr] read {} failed:{}\n", path, text.status());
    return std::nullopt;
  }
  std::istringstream in(*text);
  std::string line;
  while (ReadLine(in, line)) {
    std::string_view l = trimBlanks(line);
    // Lines commented out start with '#' after trimming and are skipped.
    if (!l.starts_with("ListenAddress")) continue;
    auto parts = splitAll(l, ' ');
    if (parts.size() == 2 && checkAddr(parts[1])) return parts[1];
  }
  return std::nullopt;
}

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A mapped IPv4 address is shown in dotted form, as an AF_INET socket's would be.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    char ifname[IF_NAMESIZE] = {};
    // A scoped address gets %interface, or the numeric index when the name is unknown.
    if (in6->sin6_scope_id != 0) {
      host += "%";
      host += ::if_indextoname(in6->sin6_scope_id, ifname) ? std::string(ifname)
                                                           : std::to_string(in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

Result<std::string> dialLocalAddr(const std::string& hostport, std::chrono::milliseconds timeout,
                                  const Resolver& resolve) {
  if (hostport.empty()) return Status::Error("dial tcp: missing address");
  auto hp = splitHostPort(hostport);
  if (!hp.ok()) return Status::Error("dial tcp: " + hp.status().message());
  auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = lookupUntil(resolve, hp->host, hp->port, hints, deadline, &res);
  if (rc == kLookupTimedOut) {
    return Status::Error(fmt::format("dial tcp: lookup {}: i/o timeout", hostport));
  }
  if (rc != 0) {
    return Status::Error(fmt::format("dial tcp: lookup {}: {}", hostport, ::gai_strerror(rc)));
  }
  // The host's address is an IPv4 one: an IPv6 local side has no IPv4 form.
  Status last = Status::Error("no IPv4 address", kErrNoIPv4);
  std::string local;
  // Only IPv4 results are tried, each with the time left to the common deadline; if none exists,
  // last keeps the no-IPv4 code.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    last = connectOne(ai, deadline, local);
    if (last.ok()) break;
  }
  ::freeaddrinfo(res);
  // The code is carried through so InitLocalIp can tell this case from a failed connection.
  if (last.code() == kErrNoIPv4) {
    return Status::Error(fmt::format("dial tcp {}: {}", hostport, last.message()), kErrNoIPv4);
  }
  if (!last.ok()) return Status::Error(fmt::format("dial tcp {}: {}", hostport, last.message()));
  return local;
}

void InitLocalIp(bool startup, const Env& env) {
  if (auto addr = getSSHAddr(env)) {
    SetDiscoveredIp(*addr);
    logger::INFOF("[config][InitLocalIp] Get ssh Addr:{}\n", *addr);
    return;
  }
  // Entries are comma-separated host:port pairs, tried in order.
  const std::string zk = Config()->Zk.load();
  for (const std::string& entry : splitAll(zk, ',')) {
    for (int i = 0; i < kDialAttempts; ++i) {
      auto local = dialLocalAddr(entry, kDialTimeout);
      std::string ip;
      if (local.ok()) {
        ip = local->substr(0, local->find(':'));
        auto parsed = ParseIP(ip);
        if (!parsed || !isV4(*parsed))
          local = Status::Error("local side " + *local + " is no IPv4 address", kErrNoIPv4);
      }
      if (!local.ok()) {
        console::Print(
            fmt::format("[ERROR][config][InitLocalIp] get local addr failed {} dial count: {}",
                        local.status(), i));
        // Another attempt at a server reached only over IPv6 gives the same
        // answer: go on with the next entry.
        if (local.status().code() == kErrNoIPv4) break;
        // Other failures get up to kDialAttempts tries per entry, pausing on env's clock between
        // them.
        env.SleepFor(kRetryPause);
        continue;
      }
      SetDiscoveredIp(ip);
      if (startup) {
        console::Print("[INFO][config][InitLocalIp] get local ip success: " + ip);
      } else {
        logger::INFO("[config][InitLocalIp] get local ip success:", ip);
      }
      return;
    }
    // Reached once this entry's attempts are used up or it proved to have no IPv4 address.
    console::Print("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + entry);
  }
  // At start-up the agent has no address to report under, so every entry failing ends the process
  // here.
  if (startup) console::Fatal(kAllFailed);
  // A refresh keeps the address it has: losing ZooKeeper for a while must not
  // stop an agent that is already collecting.
  // The level tag comes from the logger: the console text without its own.
  logger::ERROR(std::string_view(kAllFailed).substr(std::string_view("[ERROR]").size()));
}

}  // namespace agent::config
