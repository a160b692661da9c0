/*
 * Defines the upstream counters, all starting at 0, and the path that records a new pooled
 * connection. Each creation call adds one to its pool's counter, then pushes the new count to that
 * pool's gauge setter, if one is installed. The setters sit in one heap object that is never
 * deleted, and a single lock guards both installing them and calling them.
 */
#include "rpc/counters.h"

#include <mutex>
#include <utility>

namespace agent::rpc {

std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};
std::atomic<int64_t> TransferCreateGrpcConnections{0};
std::atomic<int64_t> HbsCreateGrpcConnections{0};
std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};
std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};

namespace {

struct Gauges {
  std::mutex mu;
  GaugeSetter transfer;
  GaugeSetter hbs;
};

Gauges& gauges() {
  static Gauges* g = new Gauges;
  return *g;
}

// `which` picks this counter's setter as a member pointer, e.g. &Gauges::hbs for
// HbsCreateGrpcConnections.
void count(std::atomic<int64_t>& c, GaugeSetter Gauges::*which) {
  c.fetch_add(1);
  Gauges& g = gauges();
  std::lock_guard l(g.mu);
  // Read under the lock, so that racing creations never leave the gauge
  // behind the counter.
  if (g.*which) (g.*which)(c.load());
}

}  // namespace

// Taking the same lock as count means a count sees either the old pair of setters or the new one;
// passing empty functions turns the gauges off.
void SetConnCreateGauges(GaugeSetter transfer, GaugeSetter hbs) {
  Gauges& g = gauges();
  std::lock_guard l(g.mu);
  g.transfer = std::move(transfer);
  g.hbs = std::move(hbs);
}

void CountTransferConnCreated() { count(TransferCreateGrpcConnections, &Gauges::transfer); }
void CountHbsConnCreated() { count(HbsCreateGrpcConnections, &Gauges::hbs); }

}  // namespace agent::rpc
