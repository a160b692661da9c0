/*
 * Tests TextForm, which writes a wire message as one line of text. The first test checks exact
 * output: an empty message gives an empty string, strings are quoted and escaped, and there is no
 * trailing space. The second test builds 5000 random TransferRequests and requires the
 * TransferRequest overload to match, byte for byte, the overload that takes a generic protobuf
 * Message.
 */
#include "wire/text_form.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "quorvane3.pb.h"

namespace agent::wire {
namespace {

TEST(WireTextForm, OneLineWithoutTrailingBlank) {
  // A default-constructed request has no fields set, so nothing is printed.
  EXPECT_EQ(TextForm(quorvane3::TransferRequest()), "");

  quorvane3::TransferRequest req;
  req.set_sessionid("s-1");
  req.set_ip("10.0.0.1");
  for (int i = 1; i <= 2; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("sys.host.m" + std::to_string(i));
    // Newline and quotes are escaped in the expected text, while "é" passes through as UTF-8
    // bytes.
    v->set_tags("line\nbreak \"q\" é");
    // This gives 0.5 and 1.0; the expected text shows "1", so a whole double prints with no
    // fraction.
    v->set_value(i * 0.5);
    v->set_timestamp(1700000000);
  }
  req.set_token("0123456789");
  EXPECT_EQ(
      TextForm(req),
      R"(SessionId: "s-1" Ip: "10.0.0.1" )"
      R"(MetricValues { Metric: "sys.host.m1" Tags: "line\nbreak \"q\" é" Value: 0.5 Timestamp: 1700000000 } )"
      R"(MetricValues { Metric: "sys.host.m2" Tags: "line\nbreak \"q\" é" Value: 1 Timestamp: 1700000000 } )"
      R"(Token: "0123456789")");

  quorvane3::AgentPluginsResponse r;
  r.add_ports(80);
  r.add_ports(443);
  r.add_processes("sshd");
  // Ports are added before Processes but printed after them, so field order comes from the
  // message, not from the order of the set calls.
  EXPECT_EQ(TextForm(r), R"(Processes: "sshd" Ports: 80 Ports: 443)");
}

// The batch request's own writer against the generic printer, on messages of
// every kind of value: doubles that need 15 or 17 digits, -0, nan, infinities,
// subnormals; strings with control bytes, quotes, UTF-8 and invalid bytes.
TEST(WireTextForm, BatchRequestWriterMatchesTheGenericPrinter) {
  using Limits = std::numeric_limits<double>;
  const double kDoubles[] = {0.0,        -0.0,        1.0,         -1.0,       0.5,
                             0.1,        0.3,         1.0 / 3,     2.0 / 3,    1e15,
                             1e16,       1e17,        1e21,        1e22,       1e-5,
                             1e-7,       123456789012345678.0,     DBL_MAX,    -DBL_MAX,
                             DBL_MIN,    Limits::denorm_min(),     Limits::quiet_NaN(),
                             -Limits::quiet_NaN(),    Limits::infinity(),      -Limits::infinity(),
                             99.99,      0.30000000000000004,      1797418871, 4.35};
  const int64_t kInts[] = {0, 1, -1, 1700000000, std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::min()};
  std::mt19937_64 rng(20261216);
  // A fixed seed makes the sequence repeatable, so a failure can be found again by its message
  // index.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&] {
    std::string s;
    // One string in four is empty, so empty strings are covered too.
    if (pick(4) == 0) return s;
    const char* const kPieces[] = {"a", "sys.host.cpu", " ", "\"", "'", "\\", "\n", "\r", "\t",
                                   "\x7f", "\x01", "\x1f", "é", "日本", "\xff", "\xc3", "7", "?"};
    for (size_t n = pick(6); n > 0; --n) {
      // One piece in three is a raw byte of any value from 0 to 255, including NUL and bytes that
      // are not valid UTF-8.
      if (pick(3) == 0)
        s += static_cast<char>(rng() & 0xff);
      else
        s += kPieces[pick(std::size(kPieces))];
    }
    return s;
  };
  auto number = [&] {
    if (pick(3) == 0) {
      // Random bits read as a double can reach any NaN payload, subnormal or infinity.
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    // This gives two-decimal values in [-10000, 10000]; for example, 1000123 minus 1000000 is 123,
    // which becomes 1.23.
    if (pick(3) == 0) return static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 100;
    return kDoubles[pick(std::size(kDoubles))];
  };
  auto integer = [&] {
    // Half the time this is an edge value from kInts, otherwise a full 64-bit random number taken
    // as signed.
    return pick(2) ? kInts[pick(std::size(kInts))] : static_cast<int64_t>(rng());
  };
  for (int i = 0; i < 5000; ++i) {
    quorvane3::TransferRequest req;
    req.set_sessionid(text());
    req.set_ip(text());
    for (size_t n = pick(5); n > 0; --n) {
      auto* v = req.add_metricvalues();
      v->set_metric(text());
      v->set_endpoint(text());
      v->set_tags(text());
      v->set_value(number());
      v->set_timestamp(integer());
      v->set_metrictype(text());
      v->set_frequency(integer());
    }
    req.set_token(text());
    // The base-class reference selects the generic overload instead of the TransferRequest one.
    const auto& generic = static_cast<const google::protobuf::Message&>(req);
    ASSERT_EQ(TextForm(req), TextForm(generic)) << "message " << i;
  }
}

}  // namespace
}  // namespace agent::wire
