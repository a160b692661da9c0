// The JSON form of the metric records: one MetricValue per spool line, arrays of
// values and whole requests on the local upload routes.
//
// Writing: keys named exactly as the fields, in field order; zero and empty
// fields left out; no white space; numbers in the shortest round-trip form
// (exponent only below 1e-6 and from 1e21 up); "<", ">" and "&" escaped. A
// NaN or infinite Value cannot be written: the write fails and leaves the
// caller's buffer as it was.
//
// Reading: each key is matched to a field exactly or, failing that, without
// regard to ASCII case; a later key for the same field overrides an earlier
// one; unknown keys are ignored; a missing key or null leaves the field zero.
// A value of the wrong kind for its field (a string for a double, a fraction
// or exponent for an int64, ...) fails the whole read. After such a failure
// the rest of the document has still been decoded into `out`, with the
// offending fields left zero, so a caller can count the records it held; after
// malformed JSON `out` is empty. Each thread reuses one parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "quorvane3.pb.h"

namespace agent::wire {

using MetricValue = quorvane3::TransferRequest_MetricValue;
using StringMetricValue = quorvane3::TransferStringRequest_MetricValue;

// Status::code() of read failures.
inline constexpr int kBadJson = 1;    // not a JSON document
inline constexpr int kWrongKind = 2;  // a value of the wrong kind for its field
// As kWrongKind, where the first mismatch in document order is a string given
// for the numeric "Value": the document may hold string records instead.
inline constexpr int kValueIsString = 3;

// Appends the JSON object of a record to out.
Status AppendJson(const MetricValue& v, std::string& out);
Status AppendJson(const StringMetricValue& v, std::string& out);
Status AppendJson(const quorvane3::TransferRequest& req, std::string& out);
Status AppendJson(const quorvane3::TransferStringRequest& req, std::string& out);

// Replace out with the record read from text: a single object, an array of
// objects, or a whole request.
Status ReadJson(std::string_view text, MetricValue& out);
Status ReadJson(std::string_view text, StringMetricValue& out);
Status ReadJson(std::string_view text, std::vector<MetricValue>& out);
Status ReadJson(std::string_view text, std::vector<StringMetricValue>& out);
// readable: how many bytes from text.data() may be read; at least 64 past
// the end lets a large request be read in place instead of from a copy.
Status ReadJson(std::string_view text, quorvane3::TransferRequest& out, size_t readable = 0);
Status ReadJson(std::string_view text, quorvane3::TransferStringRequest& out);

}  // namespace agent::wire
