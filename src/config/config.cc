#include "config/config.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <utility>

#include "common/atomic_shared_ptr.h"
#include "common/file.h"
#include "common/json.h"
#include "log/console.h"

namespace agent::config {

namespace {

using json::Element;


std::string joinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

// ---- one decoder and one encoder per field type ----
// All overloads are declared before the record tables that call them.

Status decodeValue(const Element& e, const std::string& path, std::string& out) {
  return json::ToString(e, path, out);
}
Status decodeValue(const Element& e, const std::string& path, int64_t& out) {
  return json::ToInt64(e, path, out);
}
Status decodeValue(const Element& e, const std::string& path, int32_t& out) {
  return json::ToInt32(e, path, out);
}
Status decodeValue(const Element& e, const std::string& path, double& out) {
  return json::ToDouble(e, path, out);
}
Status decodeValue(const Element& e, const std::string& path, bool& out) {
  return json::ToBool(e, path, out);
}
Status decodeValue(const Element& e, const std::string& path, AtomicInt64& out) {
  int64_t v = 0;
  Status st = json::ToInt64(e, path, v);
  out.store(v);
  return st;
}
Status decodeValue(const Element& e, const std::string& path, AtomicString& out) {
  std::string v;
  Status st = json::ToString(e, path, v);
  out.store(std::move(v));
  return st;
}
Status decodeValue(const Element& e, const std::string& path, StringList& out) {
  std::vector<std::string> v;
  bool present = false;
  if (Status st = json::ToStringList(e, path, v, present); !st.ok()) return st;
  if (present) {
    out.Set(std::move(v));
  } else {
    out.Reset();
  }
  return Status::OK();
}
template <typename R>
Status decodeValue(const Element& e, const std::string& path, Nullable<R>& out);

Status encodeValue(json::Writer& w, const std::string& v) {
  w.String(v);
  return Status::OK();
}
Status encodeValue(json::Writer& w, int64_t v) {
  w.Int(v);
  return Status::OK();
}
Status encodeValue(json::Writer& w, int32_t v) {
  w.Int(v);
  return Status::OK();
}
Status encodeValue(json::Writer& w, double v) { return w.Double(v); }
Status encodeValue(json::Writer& w, bool v) {
  w.Bool(v);
  return Status::OK();
}
Status encodeValue(json::Writer& w, const AtomicInt64& v) {
  w.Int(v.load());
  return Status::OK();
}
Status encodeValue(json::Writer& w, const AtomicString& v) {
  w.String(v.load());
  return Status::OK();
}
Status encodeValue(json::Writer& w, const StringList& v) {
  if (!v.present()) {
    w.Null();
    return Status::OK();
  }
  w.BeginArray();
  for (const auto& s : *v) w.String(s);
  w.EndArray();
  return Status::OK();
}
template <typename R>
Status encodeValue(json::Writer& w, const Nullable<R>& v);

// ---- record tables: key, decoder and encoder of each field, in file order ----

template <typename R>
struct Field {
  std::string_view key;
  std::function<Status(const Element&, const std::string&, R&)> decode;
  std::function<Status(json::Writer&, const R&)> encode;
  bool secret = false;  // its errors name the field, never the value
};

template <typename R>
struct RecordLayout {
  std::string_view name;
  std::vector<Field<R>> fields;
};

template <typename R, typename M>
Field<R> field(std::string_view key, M R::*m) {
  return {key,
          [m](const Element& e, const std::string& path, R& out) {
            return decodeValue(e, path, out.*m);
          },
          [m](json::Writer& w, const R& in) { return encodeValue(w, in.*m); }};
}

// A credential: read like any text, written masked so that the configuration
// route never shows it in clear. An empty one stays empty (visibly unset).
template <typename R>
Field<R> secretField(std::string_view key, std::string R::*m) {
  return {key,
          [m](const Element& e, const std::string& path, R& out) {
            return decodeValue(e, path, out.*m);
          },
          [m](json::Writer& w, const R& in) {
            w.String((in.*m).empty() ? "" : kMaskedSecret);
            return Status::OK();
          },
          true};
}

template <typename R>
const RecordLayout<R>& layout();

template <>
const RecordLayout<PluginConfig>& layout() {
  static const RecordLayout<PluginConfig> s{
      "PluginConfig", {field("dir", &PluginConfig::Dir), field("wget", &PluginConfig::Wget)}};
  return s;
}

template <>
const RecordLayout<HeartbeatConfig>& layout() {
  using C = HeartbeatConfig;
  static const RecordLayout<C> s{
      "HeartbeatConfig",
      {field("addr", &C::Addr), field("ns", &C::Ns), field("enabled", &C::Enabled),
       field("interval", &C::Interval), field("timeout", &C::Timeout),
       field("alive_interval", &C::AliveInterval)}};
  return s;
}

template <>
const RecordLayout<TransferConfig>& layout() {
  using C = TransferConfig;
  static const RecordLayout<C> s{
      "TransferConfig",
      {field("addr", &C::Addr), field("ns", &C::Ns), field("gray", &C::Gray),
       field("enabled", &C::Enabled), field("interval", &C::Interval),
       field("timeout", &C::Timeout), secretField("token", &C::Token)}};
  return s;
}

template <>
const RecordLayout<IntervalConfig>& layout() {
  using C = IntervalConfig;
  static const RecordLayout<C> s{
      "IntervalConfig",
      {field("cpu", &C::Cpu), field("net", &C::Net), field("mem", &C::Mem), field("load", &C::Load),
       field("diskio", &C::DiskIo), field("agent", &C::Agent)}};
  return s;
}

template <>
const RecordLayout<LogConfig>& layout() {
  using C = LogConfig;
  static const RecordLayout<C> s{
      "LogConfig",
      {field("logdir", &C::Logdir), field("logprefix", &C::Logprefix),
       field("logsuffix", &C::Logsuffix), field("logsize", &C::Logsize),
       field("logtotalsize", &C::Logtotalsize), field("loglevel", &C::Loglevel),
       field("logretention", &C::Logretention)}};
  return s;
}

template <>
const RecordLayout<LimitConfig>& layout() {
  static const RecordLayout<LimitConfig> s{
      "LimitConfig", {field("cpu", &LimitConfig::Cpu), field("memory", &LimitConfig::Memory)}};
  return s;
}

template <>
const RecordLayout<BlackWhiteList>& layout() {
  static const RecordLayout<BlackWhiteList> s{"BlackWhiteList",
                                              {field("whitelist", &BlackWhiteList::WhiteList),
                                               field("blacklist", &BlackWhiteList::Blacklist)}};
  return s;
}

template <>
const RecordLayout<DiskStatsConfig>& layout() {
  static const RecordLayout<DiskStatsConfig> s{"DiskStatsConfig",
                                               {field("deviceName", &DiskStatsConfig::DeviceName)}};
  return s;
}

template <>
const RecordLayout<FileSysConfig>& layout() {
  using C = FileSysConfig;
  static const RecordLayout<C> s{
      "FileSysConfig",
      {field("fileSystem", &C::FileSystem), field("mountDevice", &C::MountDevice),
       field("mountPoint", &C::MountPoint)}};
  return s;
}

template <>
const RecordLayout<CollectorConfig>& layout() {
  using C = CollectorConfig;
  static const RecordLayout<C> s{
      "CollectorConfig",
      {field("ifaceprefix", &C::IfacePrefix), field("diskstats", &C::DiskStats),
       field("filesys", &C::FileSys)}};
  return s;
}

template <>
const RecordLayout<HttpConfig>& layout() {
  static const RecordLayout<HttpConfig> s{
      "HttpConfig",
      {field("enabled", &HttpConfig::Enabled), field("listen_port", &HttpConfig::ListenPort)}};
  return s;
}

template <>
const RecordLayout<PackageConfig>& layout() {
  using C = PackageConfig;
  static const RecordLayout<C> s{"PackageConfig",
                                 {field("size", &C::Size), field("frequency", &C::Frequency),
                                  field("queuelen", &C::Queuelen)}};
  return s;
}

template <>
const RecordLayout<ResenderConfig>& layout() {
  using C = ResenderConfig;
  static const RecordLayout<C> s{
      "ResenderConfig",
      {field("enabled", &C::Enabled), field("splittime", &C::Splittime),
       field("retentiontime", &C::Retentiontime), field("datadir", &C::Datadir),
       field("datadirgray", &C::Datadirgray)}};
  return s;
}

template <>
const RecordLayout<GlobalConfig>& layout() {
  using C = GlobalConfig;
  static const RecordLayout<C> s{
      "GlobalConfig",
      {field("ip", &C::Ip), field("zk", &C::Zk), field("Plugin", &C::Plugin),
       field("heartbeat", &C::Heartbeat), field("transfer", &C::Transfer),
       field("interval", &C::Interval), field("log", &C::Log), field("limit", &C::Limit),
       field("collector", &C::Collector), field("http", &C::Http), field("package", &C::Package),
       field("resend", &C::Resender)}};
  return s;
}

// The number literals of the file being decoded, in document order (the
// order the parsed tree keeps), so that errors quote the file's own text and
// a number no double holds (1e400) is refused only where a field reads it.
struct NumberLiterals {
  std::vector<std::string_view> texts;  // views into the file's text
  std::vector<bool> outOfRange;
  size_t next = 0;  // the first literal of the value being decoded
};
thread_local NumberLiterals* tlNumbers = nullptr;

bool isNumber(const Element& e) {
  auto t = e.type();
  return t == simdjson::dom::element_type::INT64 || t == simdjson::dom::element_type::UINT64 ||
         t == simdjson::dom::element_type::DOUBLE;
}

size_t countNumbers(const Element& e) {
  if (isNumber(e)) return 1;
  size_t n = 0;
  simdjson::dom::array arr;
  json::Object obj;
  if (e.get_array().get(arr) == simdjson::SUCCESS) {
    for (auto item : arr) n += countNumbers(item);
  } else if (e.get_object().get(obj) == simdjson::SUCCESS) {
    for (auto member : obj) n += countNumbers(member.value);
  }
  return n;
}

// Records every number literal outside strings and returns the text with
// those beyond the doubles' range written as 0.5, which the parser takes and
// only a floating-point field accepts; what the literal was stays on record.
std::string scanNumbers(std::string_view text, NumberLiterals& out) {
  std::string copy;
  size_t copied = 0;
  size_t i = 0;
  auto isNumChar = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && isNumChar(text[j])) ++j;
    std::string_view lit = text.substr(i, j - i);
    std::string owned(lit);
    errno = 0;
    double v = std::strtod(owned.c_str(), nullptr);
    const bool huge = errno == ERANGE && std::isinf(v);
    out.texts.push_back(lit);
    out.outOfRange.push_back(huge);
    if (huge) {
      copy.append(text.substr(copied, i - copied));
      copy.append("0.5");
      copied = j;
    }
    i = j;
  }
  if (copied == 0) return std::string(text);
  copy.append(text.substr(copied));
  return copy;
}

// An error about the number at literal `at` quotes it as the file writes it
// (a secret field's only by kind).
Status quoteNumber(const Status& st, const NumberLiterals& nums, size_t at, bool secret) {
  const std::string& m = st.message();
  constexpr std::string_view kHead = "json: cannot decode number";
  size_t into = m.find(" into field ");
  if (!m.starts_with(kHead) || into == std::string::npos) return st;
  if (!secret && at >= nums.texts.size()) return st;
  std::string shown = secret ? "" : " " + std::string(nums.texts[at]);
  return Status::Error(std::string(kHead) + shown + m.substr(into));
}

// Every member of the object is decoded in order, so a duplicate key is checked
// too and the last one counts. A key picks the field with the same spelling,
// else the first field equal to it without regard to case.
template <typename R>
Status decodeRecord(const Element& e, const std::string& path, R& out) {
  const RecordLayout<R>& s = layout<R>();
  json::Object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) {
    std::string where = path.empty() ? "" : " field " + path + " of type";
    return Status::Error(
        fmt::format("json: cannot decode {} into{} {}", json::KindName(e), where, s.name));
  }
  for (auto member : obj) {
    const Field<R>* f = nullptr;
    for (const auto& c : s.fields) {
      if (c.key == member.key) {
        f = &c;
        break;
      }
    }
    if (!f) {
      for (const auto& c : s.fields) {
        if (json::EqualFold(c.key, member.key)) {
          f = &c;
          break;
        }
      }
    }
    NumberLiterals* nums = tlNumbers;
    const size_t at = nums ? nums->next : 0;
    if (!f) {
      if (nums) nums->next = at + countNumbers(member.value);
      continue;
    }
    const std::string fieldPath = joinPath(path, f->key);
    Status st = f->decode(member.value, fieldPath, out);
    // Only a floating-point field takes the fraction that stands in for a
    // number beyond the doubles' range; it refuses it here.
    if (st.ok() && nums && isNumber(member.value) && at < nums->outOfRange.size() &&
        nums->outOfRange[at])
      st = Status::Error("json: cannot decode number into field " + fieldPath +
                         " of type float64: out of range");
    // A list fails at its first item of another kind: the first number in it.
    if (!st.ok() && nums && (isNumber(member.value) || member.value.is_array()))
      return quoteNumber(st, *nums, at, f->secret);
    if (!st.ok()) return st;
    if (nums) nums->next = at + countNumbers(member.value);
  }
  return Status::OK();
}

template <typename R>
Status decodeValue(const Element& e, const std::string& path, Nullable<R>& out) {
  if (e.is_null()) {
    out.Reset();
    return Status::OK();
  }
  R fresh{};
  if (Status st = decodeRecord(e, path, fresh); !st.ok()) return st;
  out.Set(std::move(fresh));
  return Status::OK();
}

template <typename R>
Status encodeRecord(json::Writer& w, const R& r) {
  w.BeginObject();
  for (const auto& f : layout<R>().fields) {
    w.Key(f.key);
    if (Status st = f.encode(w, r); !st.ok()) return st;
  }
  w.EndObject();
  return Status::OK();
}

template <typename R>
Status encodeValue(json::Writer& w, const Nullable<R>& v) {
  if (!v.present()) {
    w.Null();
    return Status::OK();
  }
  return encodeRecord(w, *v);
}

// ---- the live record ----

// Never destroyed: background tasks may still read it while the process exits.
AtomicSharedPtr<GlobalConfig>& live() {
  // An all-zero record until the first load, so that no reader checks for null.
  static auto* cfg = [] {
    auto* p = new AtomicSharedPtr<GlobalConfig>();
    p->store(std::make_shared<GlobalConfig>());
    return p;
  }();
  return *cfg;
}

struct FileName {
  std::mutex mu;
  std::string path;
};

FileName& configFile() {
  static FileName f;
  return f;
}

// The address that discovery found in this process, kept apart from the
// record so that a reload of a file without an address does not lose it.
AtomicString& discoveredIp() {
  static auto* ip = new AtomicString();
  return *ip;
}

// Spool settings that would destroy spooled values are clamped: a split time
// below 1 second, and a retention that leaves a file less than kRefillRoom
// seconds between becoming readable (older than the split time) and being
// deleted unsent (older than the retention): with no room, every file would be
// deleted in the second it could first be re-sent. A file without a "resend"
// section is left as it is.
void clampSpoolSettings(GlobalConfig& cfg) {
  if (!cfg.Resender.present()) return;
  auto& r = *cfg.Resender;
  if (r.Splittime < 1) {
    console::Print(fmt::format(
        "[WARN][config][LoadConfig] resend.splittime {} is below 1 second, using 1", r.Splittime));
    r.Splittime = 1;
  }
  // Saturating: a split time near the largest number must not wrap.
  const int64_t least =
      r.Splittime > INT64_MAX - kRefillRoom ? INT64_MAX : r.Splittime + kRefillRoom;
  if (r.Retentiontime < least) {
    console::Print(fmt::format(
        "[WARN][config][LoadConfig] resend.retentiontime {} leaves less than {} s to re-send a "
        "file after resend.splittime {}, using {}",
        r.Retentiontime, kRefillRoom, r.Splittime, least));
    r.Retentiontime = least;
  }
}

}  // namespace

Result<GlobalConfig> DecodeConfig(std::string_view text) {
  simdjson::dom::parser parser;
  Element root;
  NumberLiterals nums;
  const std::string scanned = scanNumbers(text, nums);
  // The shared reader takes integers beyond 64 bits as floating-point numbers,
  // so such a value is refused only where the field's kind is an integer.
  if (Status st = json::Parse(parser, scanned, root); !st.ok()) {
    // The reader's text begins "json: "; the file's errors read "invalid JSON: ...".
    std::string_view why = st.message();
    if (why.starts_with("json: ")) why.remove_prefix(6);
    return Status::Error("invalid JSON: " + std::string(why));
  }
  GlobalConfig cfg;
  tlNumbers = &nums;
  Status st = decodeRecord(root, "", cfg);
  tlNumbers = nullptr;
  if (!st.ok()) return st;
  return cfg;
}

Result<std::string> EncodeConfig(const GlobalConfig& cfg) {
  json::Writer w;
  if (Status st = encodeRecord(w, cfg); !st.ok()) return st;
  return w.Take();
}

std::shared_ptr<GlobalConfig> Config() { return live().load(); }

void PublishConfig(std::shared_ptr<GlobalConfig> cfg) {
  live().store(cfg ? std::move(cfg) : std::make_shared<GlobalConfig>());
}

std::string ConfigFile() {
  FileName& f = configFile();
  std::lock_guard g(f.mu);
  return f.path;
}

Result<std::shared_ptr<GlobalConfig>> ReadConfigFile(const std::string& path) {
  if (path.empty()) {
    return Status::Error("[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  if (!IsExist(path)) {
    return Status::Error(fmt::format(
        "[ERROR][config][LoadConfig] config file: {} is not existent. maybe you need `mv "
        "cfg.example.json cfg.json`",
        path));
  }
  {
    FileName& f = configFile();
    std::lock_guard g(f.mu);
    f.path = path;
  }
  // Only a regular file: a named pipe would hold start-up, or a reload's
  // worker, until something wrote to it.
  auto text = ReadRegularFile(path);
  if (!text.ok()) {
    return Status::Error(fmt::format("[ERROR][config][LoadConfig] read config file: {} fail: {}",
                                     path, text.status()));
  }
  auto cfg = DecodeConfig(*text);
  if (!cfg.ok()) {
    return Status::Error(fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}",
                                     path, cfg.status()));
  }
  clampSpoolSettings(*cfg);
  auto out = std::make_shared<GlobalConfig>(std::move(*cfg));
  out->IpFromFile = IpConfigured(out->Ip.load());
  if (!out->IpFromFile) {
    if (std::string found = discoveredIp().load(); !found.empty()) out->Ip.store(found);
  }
  return out;
}

bool IpConfigured(std::string_view ip) {
  static const std::regex kDottedQuad("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  return std::regex_search(ip.begin(), ip.end(), kDottedQuad);
}

void ForgetDiscoveredIpForTest() { discoveredIp().store(""); }

void SetDiscoveredIp(const std::string& ip) {
  discoveredIp().store(ip);
  // One record throughout: a reload that publishes another meanwhile
  // decides for itself from the file.
  auto live = Config();
  if (!live->IpFromFile) live->Ip.store(ip);
}

void ReportLoaded(const std::string& path) {
  console::Print(fmt::format("[INFO][config][LoadConfig] read config file: {} success", path));
}

Status TryLoadConfig(const std::string& path, bool verbose) {
  auto cfg = ReadConfigFile(path);
  if (!cfg.ok()) return cfg.status();
  PublishConfig(std::move(*cfg));
  if (verbose) ReportLoaded(path);
  return Status::OK();
}

void LoadConfig(const std::string& path, bool verbose) {
  if (Status st = TryLoadConfig(path, verbose); !st.ok()) console::Fatal(st.message());
}

}  // namespace agent::config
