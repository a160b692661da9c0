// Discovery of the host's own address, the endpoint of every metric value and
// the client address of every upstream call. Order of preference: the SSH
// daemon's private listen address, else the local side of a TCP connection to
// one of the ZooKeeper servers.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/status.h"

namespace agent::config {

// Stores the discovered address as the live record's Ip. In start-up mode a
// complete failure ends the process with status 1; in refresh mode the
// current address is kept and the failure logged, so a ZooKeeper outage does
// not take the running agent down. The SSH daemon's configuration is read
// under env's root; pauses between attempts are on env's clock.
void InitLocalIp(bool startup, const Env& env = Env::Default());

// A parsed address in 16-byte form; IPv4 is held IPv4-mapped.
using IP = std::array<uint8_t, 16>;
std::optional<IP> ParseIP(std::string_view text);

// The first "ListenAddress <addr>" line of the SSH daemon's configuration
// whose address passes checkAddr.
std::optional<std::string> getSSHAddr(const Env& env);
// False for "", "0.0.0.0", "::" and text that is no IP address; else isPriviteIP.
bool checkAddr(std::string_view addr);
// True for an IPv4 (or IPv4-mapped) address in 10/8, 172.16/12 or 192.168/16.
bool isPriviteIP(const std::optional<IP>& ip);

// Building blocks of the ZooKeeper fallback, exposed for tests.
// The name lookup, as getaddrinfo: 0 and the list, or an EAI_ code.
using Resolver = std::function<int(const std::string& host, const std::string& port,
                                   const addrinfo& hints, addrinfo** res)>;
Resolver SystemResolver();
// Connects to "host:port" and returns the local side as "ip:port" text. The
// name lookup and the connection share `timeout`: a lookup still going when
// it ends is left to finish on its own thread.
Result<std::string> dialLocalAddr(const std::string& hostport, std::chrono::milliseconds timeout,
                                  const Resolver& resolve = SystemResolver());
// A socket address as "ip:port", or "[ip]:port" for IPv6.
std::string addrText(const sockaddr* sa);

}  // namespace agent::config
