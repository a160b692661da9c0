// Client connections to the upstream servers and the small things every call
// needs: opening a plaintext channel without waiting, reading its health, a
// session identifier, a deadline, and the masked form of a token.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "config/config.h"

namespace agent::rpc {

struct ChannelOptions {
  // Pooled connections never go through an HTTP proxy; one-call connections
  // leave that to the library's default (the proxy environment variables).
  bool noProxy = true;
};

// The first time several threads queue on one lock, the lock library under
// gRPC measures the CPU's frequency once, and where /sys has no such file that
// leaves errno at ENOENT. gRPC 1.51's TCP client can read a connect()'s errno
// after taking locks, so the first connects of a busy process could fail with
// "No such file or directory" against a healthy server. This takes the
// measurement once, up front; OpenChannel calls it before any channel exists.
// It also turns off the lock library's deadlock detection (see there); the
// agent calls it once at start.
void PrepareConnects();

// Opens a plaintext HTTP/2 channel to "host:port" without waiting: the
// connection is made in the background and a call made meanwhile waits for it
// within its deadline. Each channel has its own connection (none is shared
// with other channels to the same address). Fails only for an unusable target
// text.
Result<std::shared_ptr<grpc::Channel>> OpenChannel(const std::string& addr,
                                                   ChannelOptions opts = {});

// False when the channel is in transient failure or shut down; idle,
// connecting and ready channels can carry a call.
bool IsUsable(grpc::Channel& ch);

// A fresh random (version 4) UUID in canonical lower-case text form.
std::string NewSessionId();

// Sets the deadline of a call `seconds` from now; 0 or less gives a deadline
// that has already passed.
void SetDeadline(grpc::ClientContext& ctx, int64_t seconds);

// The error text of a failed call: "rpc error: code = <NAME> desc = <message>".
std::string CallError(const grpc::Status& s);
// The same as an agent error value (code = the gRPC status code).
Status CallStatus(const grpc::Status& s);

// The text that stands for a token in log lines: empty stays empty, anything
// else is fully masked.
std::string RedactToken(std::string_view token);

// "host:port" of a registered server.
std::string JoinAddr(const std::string& ip, int64_t port);

}  // namespace agent::rpc
