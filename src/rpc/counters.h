// Process-wide counters of the upstream clients, shown by the statistics
// route. Each starts at 0 and is changed atomically by the client that owns
// it; the maxima are only ever raised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace agent::rpc {

// The upstream's Update calls (upstream.h).
extern std::atomic<int64_t> TransferSuccessNum;             // values delivered
extern std::atomic<int64_t> TransferCurrentLatency;         // latest reply Latency
extern std::atomic<int64_t> TransferMaxLatency;             // largest reply Latency
extern std::atomic<int64_t> TransferCreateGrpcConnections;  // pooled connections created

// Heartbeat-server client: pooled connections created.
extern std::atomic<int64_t> HbsCreateGrpcConnections;

// Third-part uploads (normal and gray cluster).
extern std::atomic<int64_t> ThirdPartSuccessNum;
extern std::atomic<int64_t> ThirdPartCurrentLatency;
extern std::atomic<int64_t> ThirdPartMaxLatency;
extern std::atomic<int64_t> ThirdPartInvalidPoints;  // latest non-zero rejected count
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;

// The gauges "transfer_connections_create" and "heartbeat_connections_create"
// (label "connections") belong to the metrics registry, which is built above
// this library; it installs these setters at start-up. Each is called with the
// new count after a pool created a connection (label value "TransferCreate" or
// "HbsCreate" respectively). Unset setters are skipped.
using GaugeSetter = std::function<void(int64_t)>;
void SetConnCreateGauges(GaugeSetter transfer, GaugeSetter hbs);

// Adds one to the counter and sets the matching gauge to the new count.
void CountTransferConnCreated();
void CountHbsConnCreated();

}  // namespace agent::rpc
