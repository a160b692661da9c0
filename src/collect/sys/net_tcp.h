// TCP socket states of the host's network namespace, the same sockets
// "ss -tan" lists: from sock_diag netlink as ss asks for them (the kernel
// sends only the sockets in the states wanted), or from /proc/net/tcp and
// tcp6 under a fixture root or where netlink is refused.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/status.h"

namespace agent::collect::sys {

// Exactly the keys "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double>;

// Adds the sockets of one table's text to `s`: the "st" column, in hex as
// the kernel writes it (01 established, 06 time-wait, 08 close-wait). The
// header and lines of another shape are skipped.
void ParseNetTcp(std::string_view text, SocketSummary& s);

// The counts of established, time-wait and close-wait sockets of both
// families, by netlink (NETLINK_SOCK_DIAG), or an error.
Result<SocketSummary> SocketStatesByNetlink();

// Both tables of env.HostPath("/proc/net"). The IPv4 table must be readable; the
// IPv6 one is absent on a kernel without IPv6 and then adds nothing.
Result<SocketSummary> SocketStatesByProc(const Env& env);

// Netlink on the real host (the tables when it fails), the tables under a
// fixture root. A failure is logged and returned.
Result<SocketSummary> SocketStatSummary(const Env& env);

}  // namespace agent::collect::sys
