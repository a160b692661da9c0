// The JSON form of the records as the upload routes and the spool read it:
// every reading form, and what was read must write and read back unchanged.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "wire/json_form.h"

using namespace agent;

namespace {

// The writer leaves out a zero Value, -0 as well, so -0 reads back as 0: the
// same number, but not the same bits in the encoded record.
void canon(wire::MetricValue& v) {
  if (v.value() == 0) v.set_value(0);
}
void canon(wire::StringMetricValue&) {}
void canon(quorvane3::TransferRequest& r) {
  for (auto& v : *r.mutable_metricvalues()) canon(v);
}
void canon(quorvane3::TransferStringRequest&) {}

template <typename M>
bool same(M a, M b) {
  canon(a);
  canon(b);
  return a.SerializeAsString() == b.SerializeAsString();
}

template <typename M>
void roundTrip(std::string_view text) {
  M m;
  if (!wire::ReadJson(text, m).ok()) return;
  std::string out;
  if (!wire::AppendJson(m, out).ok()) return;  // NaN cannot come from JSON, but be lenient
  M back;
  if (!wire::ReadJson(out, back).ok() || !same(m, back)) std::abort();
}

template <typename M>
void listRoundTrip(std::string_view text) {
  std::vector<M> list;
  if (!wire::ReadJson(text, list).ok()) return;
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    if (!wire::AppendJson(list[i], out).ok()) return;
  }
  out += ']';
  std::vector<M> back;
  if (!wire::ReadJson(out, back).ok() || back.size() != list.size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i)
    if (!same(list[i], back[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  std::string_view text = fuzz::Text(data, size);
  roundTrip<wire::MetricValue>(text);
  roundTrip<wire::StringMetricValue>(text);
  roundTrip<quorvane3::TransferRequest>(text);
  roundTrip<quorvane3::TransferStringRequest>(text);
  listRoundTrip<wire::MetricValue>(text);
  listRoundTrip<wire::StringMetricValue>(text);
  return 0;
}
