// The agent's own upstream as start-up builds it: the process-wide pool and
// name container, the settings read from the published record at every call,
// so a test points it at fake servers by publishing settings. Only for tests
// that link the gRPC client.
#pragma once

#include "config/config.h"
#include "discovery/name_container.h"
#include "rpc/grpc_cache.h"
#include "rpc/upstream.h"

namespace agent::testing {

inline rpc::GrpcUpstream& LiveUpstream() {
  static auto* const up = new rpc::GrpcUpstream(
      [] {
        auto c = config::Config();
        return rpc::UpstreamSettings{c->Transfer->Addr,    c->Ip.load(), c->Transfer->Token,
                                     c->Transfer->Timeout, c->Transfer->Gray,
                                     c->Heartbeat->Timeout};
      },
      rpc::GGrpcCache(), rpc::HbsGrpcCache(), discovery::GNameContainer());
  return *up;
}

}  // namespace agent::testing
