// /proc/net/tcp and /proc/net/tcp6: the state of every TCP socket of the
// host's network namespace, the same sockets "ss -tan" lists.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::collect::sys {

// Exactly the keys "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double>;

// Adds the sockets of one table's text to `s`: the "st" column, in hex as
// the kernel writes it (01 established, 06 time-wait, 08 close-wait). The
// header and lines of another shape are skipped.
void ParseNetTcp(std::string_view text, SocketSummary& s);

// Both tables of HostPath("/proc/net"). The IPv4 table must be readable; the
// IPv6 one is absent on a kernel without IPv6 and then adds nothing. A failure
// is logged and returned.
Result<SocketSummary> SocketStatSummary();

}  // namespace agent::collect::sys
