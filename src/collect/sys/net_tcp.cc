#include "collect/sys/net_tcp.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "collect/sys/fields.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect::sys {

void ParseNetTcp(std::string_view text, SocketSummary& s) {
  static const std::pair<std::string_view, const char*> kStates[] = {
      {"01", "ESTAB"}, {"06", "TIME-WAIT"}, {"08", "CLOSE-WAIT"}};
  for (std::string_view line : Lines(text)) {
    auto w = Fields(line);
    // "<sl>:" local remote st ...
    if (w.size() < 4 || w[0].empty() || w[0].back() != ':') continue;
    for (const auto& [code, name] : kStates) {
      if (w[3] == code) {
        s[name] += 1;
        break;
      }
    }
  }
}

namespace {

// NLMSG_OK without its mixed-sign comparison, which clang refuses.
bool nlmsgOk(const nlmsghdr* h, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

SocketSummary emptySummary() { return {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}; }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status netlinkError(const char* what, int err) {
  return Status::Error(std::string("sock_diag ") + what + ": " + ErrnoText(err));
}

constexpr uint32_t kStates =
    (1u << TCP_ESTABLISHED) | (1u << TCP_TIME_WAIT) | (1u << TCP_CLOSE_WAIT);

// Sends one dump request of `type` carrying `req`, then counts the sockets of
// the answer into `s`.
template <typename Req>
Status dump(int fd, uint16_t type, const Req& req, SocketSummary& s) {
  struct {
    nlmsghdr nlh;
    Req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = type;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return netlinkError("send", errno);

  alignas(nlmsghdr) char buf[32768];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return netlinkError("receive", errno);
    }
    if (n == 0) return netlinkError("receive", EPIPE);
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); nlmsgOk(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return Status::OK();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return netlinkError("dump", e->error < 0 ? -e->error : EIO);
      }
      if (h->nlmsg_type != type || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      switch (m->idiag_state) {
        case TCP_ESTABLISHED:
          s["ESTAB"] += 1;
          break;
        case TCP_TIME_WAIT:
          s["TIME-WAIT"] += 1;
          break;
        case TCP_CLOSE_WAIT:
          s["CLOSE-WAIT"] += 1;
          break;
        default:
          break;
      }
    }
  }
}

// The older TCP request dumps both address families in one walk of the
// kernel's connection table; the per-family request walks the whole table
// once per family, which on a host with a large table is most of the cost.
Status dumpBothFamilies(int fd, SocketSummary& s) {
  inet_diag_req req{};
  req.idiag_family = AF_UNSPEC;
  req.idiag_states = kStates;
  return dump(fd, TCPDIAG_GETSOCK, req, s);
}

// One dump of TCP sockets of `family` in the three states, counted into `s`.
Status dumpFamily(int fd, uint8_t family, SocketSummary& s) {
  inet_diag_req_v2 req{};
  req.sdiag_family = family;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = kStates;
  return dump(fd, SOCK_DIAG_BY_FAMILY, req, s);
}

}  // namespace

Result<SocketSummary> SocketStatesByNetlink() {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return netlinkError("socket", errno);
  // A kernel that does not answer must not hold the collector.
  timeval limit{3, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SocketSummary s = emptySummary();
  Status both = dumpBothFamilies(sock.fd, s);
  if (both.ok()) return s;
  // Only a kernel that refuses the older request gets one dump per family.
  if (both.message().find("dump") == std::string::npos) return both;
  s = emptySummary();
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    Status st = dumpFamily(sock.fd, family, s);
    // A kernel without IPv6 has nothing to dump for it.
    if (!st.ok() && !(family == AF_INET6 && st.message().find("dump") != std::string::npos))
      return st;
  }
  return s;
}

Result<SocketSummary> SocketStatesByProc(const Env& env) {
  SocketSummary s = emptySummary();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string path = env.HostPath(table);
    auto text = ToString(path);
    if (!text.ok()) {
      if (std::string_view(table).ends_with("6") && !IsExist(path)) continue;
      return text.status();
    }
    ParseNetTcp(*text, s);
  }
  return s;
}

Result<SocketSummary> SocketStatSummary(const Env& env) {
  if (env.Root() == "/") {
    auto s = SocketStatesByNetlink();
    if (s.ok()) return s;
    logger::WARNF("[sys][SocketStatSummary] netlink failed, reading the tables instead: {}",
                  s.status().message());
  }
  auto s = SocketStatesByProc(env);
  if (!s.ok()) {
    logger::ERRORF("[sys][SocketStatSummary] read socket tables failed, error:{}",
                   s.status().message());
  }
  return s;
}

}  // namespace agent::collect::sys
