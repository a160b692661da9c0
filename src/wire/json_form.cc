#include "wire/json_form.h"

#include <charconv>
#include <cmath>

#include "common/json.h"

namespace agent::wire {
namespace {

// ---- writing ----

Status unsupported(double v) {
  std::string_view text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  return Status::Error("json: unsupported value: " + std::string(text));
}

// Appends the members of one object; keys are plain ASCII names, written as they are.
class ObjectOut {
 public:
  explicit ObjectOut(std::string& out) : out_(out) { out_.push_back('{'); }
  void End() { out_.push_back('}'); }

  void String(std::string_view key, const std::string& v) {
    if (v.empty()) return;
    Key(key);
    json::AppendString(out_, v);
  }
  void Int(std::string_view key, int64_t v) {
    if (v == 0) return;
    Key(key);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void Double(std::string_view key, double v) {  // v is finite
    if (v == 0) return;
    Key(key);
    json::AppendDouble(out_, v);
  }
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write(const MetricValue& v, std::string& out) {
  ObjectOut o(out);
  o.String("Metric", v.metric());
  o.String("Endpoint", v.endpoint());
  o.String("Tags", v.tags());
  o.Double("Value", v.value());
  o.Int("Timestamp", v.timestamp());
  o.String("MetricType", v.metrictype());
  o.Int("Frequency", v.frequency());
  o.End();
}

void write(const StringMetricValue& v, std::string& out) {
  ObjectOut o(out);
  o.String("Metric", v.metric());
  o.String("Endpoint", v.endpoint());
  o.String("Tags", v.tags());
  o.String("Value", v.value());
  o.Int("Timestamp", v.timestamp());
  o.End();
}

template <typename Request>
void writeRequest(const Request& req, std::string& out) {
  ObjectOut o(out);
  o.String("SessionId", req.sessionid());
  o.String("Ip", req.ip());
  if (!req.metricvalues().empty()) {
    std::string& s = o.Key("MetricValues");
    s.push_back('[');
    for (int i = 0; i < req.metricvalues_size(); ++i) {
      if (i > 0) s.push_back(',');
      write(req.metricvalues(i), s);
    }
    s.push_back(']');
  }
  o.String("Token", req.token());
  o.End();
}

// ---- reading ----

// Documents up to this size keep the thread's parser buffers for the next
// read; a larger one (a big upload) releases them afterwards.
constexpr size_t kKeepParserBytes = 64 << 10;

// Collects the first failure in document order and lets decoding go on.
struct Decoder {
  Status first;
  void Note(const Status& st, int code = kWrongKind) {
    if (!st.ok() && first.ok()) first = Status::Error(st.message(), code);
  }
};

template <size_t N>
int fieldIndex(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (json::EqualFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

// The object of e; false for null (nothing to decode) and for other kinds
// (noted as a mismatch).
bool asObject(const json::Element& e, std::string_view what, json::Object& obj, Decoder& d) {
  if (e.is_null()) return false;
  if (e.get_object().get(obj) == simdjson::SUCCESS) return true;
  d.Note(Status::Error("json: cannot decode " + std::string(json::KindName(e)) + " into " +
                       std::string(what) + " of type object"));
  return false;
}

// Keys in field order; the enums below index them.
constexpr std::string_view kMetricValueKeys[] = {"Metric",    "Endpoint",   "Tags",     "Value",
                                                 "Timestamp", "MetricType", "Frequency"};
enum { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency };
constexpr std::string_view kRequestKeys[] = {"SessionId", "Ip", "MetricValues", "Token"};
enum { kSessionId, kIp, kMetricValues, kToken };

void readString(const json::Element& x, std::string_view field, std::string* out, Decoder& d) {
  d.Note(json::ToString(x, field, *out));
}

template <typename Set>
void readInt64(const json::Element& x, std::string_view field, Set set, Decoder& d) {
  int64_t n = 0;
  Status st = json::ToInt64(x, field, n);
  if (st.ok()) set(n);
  d.Note(st);
}

void decode(const json::Element& e, MetricValue& v, Decoder& d) {
  json::Object obj;
  if (!asObject(e, "MetricValue", obj, d)) return;
  for (auto [key, x] : obj) {
    switch (fieldIndex(key, kMetricValueKeys)) {
      case kMetric:
        readString(x, "Metric", v.mutable_metric(), d);
        break;
      case kEndpoint:
        readString(x, "Endpoint", v.mutable_endpoint(), d);
        break;
      case kTags:
        readString(x, "Tags", v.mutable_tags(), d);
        break;
      case kValue: {
        double f = 0;
        Status st = json::ToDouble(x, "Value", f);
        if (st.ok()) v.set_value(f);
        d.Note(st, x.is_string() ? kValueIsString : kWrongKind);
        break;
      }
      case kTimestamp:
        readInt64(
            x, "Timestamp", [&](int64_t n) { v.set_timestamp(n); }, d);
        break;
      case kMetricType:
        readString(x, "MetricType", v.mutable_metrictype(), d);
        break;
      case kFrequency:
        readInt64(
            x, "Frequency", [&](int64_t n) { v.set_frequency(n); }, d);
        break;
      default:
        break;  // unknown key
    }
  }
}

void decode(const json::Element& e, StringMetricValue& v, Decoder& d) {
  json::Object obj;
  if (!asObject(e, "MetricValue", obj, d)) return;
  for (auto [key, x] : obj) {
    switch (fieldIndex(key, kMetricValueKeys)) {
      case kMetric:
        readString(x, "Metric", v.mutable_metric(), d);
        break;
      case kEndpoint:
        readString(x, "Endpoint", v.mutable_endpoint(), d);
        break;
      case kTags:
        readString(x, "Tags", v.mutable_tags(), d);
        break;
      case kValue:
        readString(x, "Value", v.mutable_value(), d);
        break;
      case kTimestamp:
        readInt64(
            x, "Timestamp", [&](int64_t n) { v.set_timestamp(n); }, d);
        break;
      default:
        break;  // unknown key, or a numeric record's MetricType/Frequency
    }
  }
}

// std::vector spelled like a repeated field, so that decodeList serves both.
template <typename T>
struct VectorList {
  std::vector<T>& v;
  void Clear() { v.clear(); }
  void Reserve(int n) { v.reserve(static_cast<size_t>(n)); }
};

template <typename T>
T& appendNew(VectorList<T>& list) {
  return list.v.emplace_back();
}
template <typename T>
T& appendNew(google::protobuf::RepeatedPtrField<T>& list) {
  return *list.Add();
}

// A later list for the same field replaces an earlier one; null empties it.
template <typename List>
void decodeList(const json::Element& e, List& list, Decoder& d) {
  list.Clear();
  if (e.is_null()) return;
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) {
    d.Note(Status::Error("json: cannot decode " + std::string(json::KindName(e)) +
                         " into MetricValues of type array"));
    return;
  }
  list.Reserve(static_cast<int>(arr.size()));
  for (auto item : arr) decode(item, appendNew(list), d);
}

template <typename Request>
void decodeRequestField(int key, const json::Element& x, Request& req, Decoder& d) {
  switch (key) {
    case kSessionId:
      readString(x, "SessionId", req.mutable_sessionid(), d);
      break;
    case kIp:
      readString(x, "Ip", req.mutable_ip(), d);
      break;
    case kMetricValues:
      decodeList(x, *req.mutable_metricvalues(), d);
      break;
    case kToken:
      readString(x, "Token", req.mutable_token(), d);
      break;
    default:
      break;  // unknown key
  }
}

template <typename Request>
void decodeRequest(const json::Element& e, Request& req, Decoder& d) {
  json::Object obj;
  if (!asObject(e, "TransferRequest", obj, d)) return;
  for (auto [key, x] : obj) decodeRequestField(fieldIndex(key, kRequestKeys), x, req, d);
}

simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Requests above this size are read a record at a time.
constexpr size_t kRecordAtATimeBytes = 1 << 20;

// The JSON text of one value; the iteration goes past it.
simdjson::error_code rawValue(simdjson::ondemand::value v, std::string_view& out) {
  simdjson::ondemand::json_type t;
  if (auto err = v.type().get(t)) return err;
  if (t == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    if (auto err = v.get_array().get(a)) return err;
    return a.raw_json().get(out);
  }
  if (t == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    if (auto err = v.get_object().get(o)) return err;
    return o.raw_json().get(out);
  }
  out = v.raw_json_token();
  return simdjson::SUCCESS;
}

// A large request read with the whole document in one tree costs six times
// its size; here the document is only walked, and each of its values (each
// record of the list, the bulk of it) is read as a small tree of its own
// with the same decoding rules. False when the document is not an object or
// not well formed: the caller reads it whole, for the same outcome and error
// text as a small one.
template <typename Request>
bool readRequestByRecord(std::string_view text, size_t readable, Request& req, Status& out) {
  simdjson::ondemand::parser walker;  // its buffers go with this call
  simdjson::padded_string copy;
  simdjson::padded_string_view in(text.data(), text.size(), readable);
  if (readable < text.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(text.data(), text.size());
    in = copy;
  }
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (walker.iterate(in).get(doc) || doc.get_object().get(obj)) return false;
  simdjson::dom::parser& parser = threadParser();
  Decoder d;
  auto read = [&](simdjson::ondemand::value v, json::Element& e) {
    std::string_view raw;
    return !rawValue(v, raw) && json::Parse(parser, raw, e).ok();
  };
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return false;
    const int k = fieldIndex(key, kRequestKeys);
    simdjson::ondemand::json_type t;
    if (k == kMetricValues && !v.type().get(t) && t == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array arr;
      if (v.get_array().get(arr)) return false;
      auto& list = *req.mutable_metricvalues();
      list.Clear();  // a later list replaces an earlier one
      for (auto item : arr) {
        simdjson::ondemand::value iv;
        json::Element e;
        if (item.get(iv) || !read(iv, e)) return false;
        decode(e, appendNew(list), d);
      }
      continue;
    }
    json::Element e;
    if (!read(v, e)) return false;
    decodeRequestField(k, e, req, d);
  }
  // Nothing may follow the object.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return false;
  out = std::move(d.first);
  return true;
}

// Parses text with this thread's parser and runs fn on the root.
template <typename Fn>
Status readDocument(std::string_view text, Fn&& fn) {
  simdjson::dom::parser& parser = threadParser();
  json::Element root;
  Status st = json::Parse(parser, text, root);
  Decoder d;
  if (st.ok())
    fn(root, d);
  else
    d.Note(st, kBadJson);
  if (text.size() > kKeepParserBytes) parser = simdjson::dom::parser{};
  return std::move(d.first);
}

template <typename Request>
Status readRequest(std::string_view text, size_t readable, Request& out) {
  out.Clear();
  if (text.size() > kRecordAtATimeBytes) {
    Status st;
    bool done = readRequestByRecord(text, readable, out, st);
    if (threadParser().capacity() > kKeepParserBytes) threadParser() = simdjson::dom::parser{};
    if (done) return st;
    out.Clear();
  }
  return readDocument(text,
                      [&](const json::Element& root, Decoder& d) { decodeRequest(root, out, d); });
}

}  // namespace

Status AppendJson(const MetricValue& v, std::string& out) {
  if (!std::isfinite(v.value())) return unsupported(v.value());
  write(v, out);
  return Status::OK();
}

Status AppendJson(const StringMetricValue& v, std::string& out) {
  write(v, out);
  return Status::OK();
}

Status AppendJson(const quorvane3::TransferRequest& req, std::string& out) {
  for (const auto& v : req.metricvalues())
    if (!std::isfinite(v.value())) return unsupported(v.value());
  writeRequest(req, out);
  return Status::OK();
}

Status AppendJson(const quorvane3::TransferStringRequest& req, std::string& out) {
  writeRequest(req, out);
  return Status::OK();
}

Status ReadJson(std::string_view text, MetricValue& out) {
  out.Clear();
  return readDocument(text, [&](const json::Element& root, Decoder& d) { decode(root, out, d); });
}

Status ReadJson(std::string_view text, StringMetricValue& out) {
  out.Clear();
  return readDocument(text, [&](const json::Element& root, Decoder& d) { decode(root, out, d); });
}

Status ReadJson(std::string_view text, std::vector<MetricValue>& out) {
  VectorList<MetricValue> list{out};
  list.Clear();
  return readDocument(text,
                      [&](const json::Element& root, Decoder& d) { decodeList(root, list, d); });
}

Status ReadJson(std::string_view text, std::vector<StringMetricValue>& out) {
  VectorList<StringMetricValue> list{out};
  list.Clear();
  return readDocument(text,
                      [&](const json::Element& root, Decoder& d) { decodeList(root, list, d); });
}

Status ReadJson(std::string_view text, quorvane3::TransferRequest& out, size_t readable) {
  return readRequest(text, readable, out);
}

Status ReadJson(std::string_view text, quorvane3::TransferStringRequest& out) {
  return readRequest(text, 0, out);
}

}  // namespace agent::wire
