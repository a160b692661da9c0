#include "rpc/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <uuid/uuid.h>

#include <absl/base/internal/cycleclock.h>
#include <absl/synchronization/mutex.h>
#include <cerrno>
#include <mutex>

#include <charconv>
#include <chrono>
#include <iterator>

namespace agent::rpc {

namespace {

// "host:port" with a non-empty host and a decimal port 1..65535; IPv6 hosts
// in brackets.
bool validTarget(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return false;
  std::string_view host(addr.data(), colon);
  if (host.find_first_of(" \t\r\n/") != std::string_view::npos) return false;
  if (host.front() != '[' && host.find(':') != std::string_view::npos) return false;
  std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  return ec == std::errc() && end == port.data() + port.size() && p >= 1 && p <= 65535;
}

}  // namespace

void PrepareConnects() {
  static std::once_flag once;
  std::call_once(once, [] {
    int saved = errno;
    (void)absl::base_internal::CycleClock::Frequency();
    // The lock library's deadlock detection, on in the build of it we link,
    // keeps a graph of the locks gRPC creates and holds together, in memory of
    // its own that kept growing over a long run of uploads, and does work on
    // every lock taken.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    errno = saved;
  });
}

Result<std::shared_ptr<grpc::Channel>> OpenChannel(const std::string& addr, ChannelOptions opts) {
  PrepareConnects();
  if (!validTarget(addr)) return Status::Error("invalid target address \"" + addr + "\"");
  grpc::ChannelArguments args;
  // Channels to one address would otherwise share one connection, and a
  // pool of them would be a pool of names for the same connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (opts.noProxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Nothing reads the library's channel introspection, and each upload opens
  // a channel of its own: registering and tracing every one cost about 6 % of
  // an upload's time.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  auto ch = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  if (!ch || ch->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    return Status::Error("cannot open a channel to \"" + addr + "\"");
  return ch;
}

bool IsUsable(grpc::Channel& ch) {
  auto s = ch.GetState(false);
  return s != GRPC_CHANNEL_TRANSIENT_FAILURE && s != GRPC_CHANNEL_SHUTDOWN;
}

std::string NewSessionId() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

void SetDeadline(grpc::ClientContext& ctx, int64_t seconds) {
  // Far enough to never matter, near enough not to overflow the clock.
  constexpr int64_t kMaxSeconds = int64_t{1} << 30;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  // The network needs the real clock, not the test seam. A deadline that has
  // already passed is set well in the past: one of "now" could still be met by
  // a fast reply on a ready connection.
  auto now = std::chrono::system_clock::now();
  ctx.set_deadline(seconds <= 0 ? now - std::chrono::hours(1)
                                : now + std::chrono::seconds(seconds));
}

std::string CallError(const grpc::Status& s) {
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  int c = static_cast<int>(s.error_code());
  std::string name =
      c >= 0 && c < static_cast<int>(std::size(kNames)) ? kNames[c] : std::to_string(c);
  return "rpc error: code = " + name + " desc = " + s.error_message();
}

Status CallStatus(const grpc::Status& s) {
  if (s.ok()) return Status::OK();
  return Status::Error(CallError(s), static_cast<int>(s.error_code()));
}

std::string RedactToken(std::string_view token) {
  return token.empty() ? std::string() : std::string(config::kMaskedSecret);
}

std::string JoinAddr(const std::string& ip, int64_t port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace agent::rpc
