// Helpers shared by the system tests: reading what the demo collector wrote,
// starting it registered in ZooKeeper, and the agent's configuration.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_util.h"
#include "support/paths.h"
#include "wire/json_form.h"

namespace agent::systest {

struct Received {
  std::vector<wire::MetricValue> values;
  std::vector<std::string> beatIps;
};

// Reads the collector's JSON lines: batches carry a "request", beats a "beat".
inline Received readCollector(const std::string& path) {
  Received r;
  std::ifstream in(path);
  std::string line;
  simdjson::dom::parser parser;
  while (std::getline(in, line)) {
    simdjson::dom::element doc;
    if (parser.parse(line).get(doc) != simdjson::SUCCESS) continue;
    std::string_view kind;
    if (doc["kind"].get(kind) != simdjson::SUCCESS) continue;
    if (simdjson::dom::element req; doc["request"].get(req) == simdjson::SUCCESS) {
      quorvane3::TransferRequest tr;
      if (wire::ReadJson(simdjson::to_string(req), tr).ok())
        for (auto& v : tr.metricvalues()) r.values.push_back(v);
    }
    if (simdjson::dom::element beat; doc["beat"].get(beat) == simdjson::SUCCESS) {
      std::string_view ip;
      if (beat["Ip"].get(ip) == simdjson::SUCCESS) r.beatIps.emplace_back(ip);
    }
  }
  return r;
}

// What identifies a value: at-least-once delivery may repeat it.
using ValueKey = std::tuple<std::string, std::string, int64_t>;
inline ValueKey keyOf(const wire::MetricValue& v) { return {v.metric(), v.tags(), v.timestamp()}; }

inline std::set<ValueKey> keysOf(const std::vector<wire::MetricValue>& vs) {
  std::set<ValueKey> out;
  for (auto& v : vs) out.insert(keyOf(v));
  return out;
}

// Every line of every spool file in dir, decoded; *bad counts lines that do not decode.
inline std::vector<wire::MetricValue> readSpool(const std::string& dir, int* bad = nullptr) {
  std::vector<wire::MetricValue> out;
  for (auto& name : testing::ListDir(dir)) {
    std::ifstream in(dir + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      wire::MetricValue v;
      if (wire::ReadJson(line, v).ok()) {
        out.push_back(std::move(v));
      } else if (bad) {
        ++*bad;
      }
    }
  }
  return out;
}

// How often each distinct value (its whole content) arrived: at-least-once
// delivery may repeat a value, and a test counts every repeat.
using Deliveries = std::map<std::string, int>;
inline Deliveries countDeliveries(const std::vector<wire::MetricValue>& vs) {
  Deliveries out;
  for (auto& v : vs) ++out[v.SerializeAsString()];
  return out;
}

// The values of `expected` that never arrived, and the repeats among those
// that did (a value that arrived n times counts n - 1).
struct Tally {
  size_t expected = 0;
  size_t missing = 0;
  size_t repeats = 0;
  size_t repeatedValues = 0;
  std::string Report() const {
    return std::to_string(expected) + " values, " + std::to_string(missing) + " missing, " +
           std::to_string(repeatedValues) + " delivered more than once (" +
           std::to_string(repeats) + " extra deliveries)";
  }
};
inline Tally tally(const std::vector<wire::MetricValue>& expected, const Deliveries& got) {
  Tally t;
  std::set<std::string> seen;
  for (auto& v : expected) {
    std::string k = v.SerializeAsString();
    if (!seen.insert(k).second) continue;
    ++t.expected;
    auto it = got.find(k);
    if (it == got.end()) {
      ++t.missing;
    } else if (it->second > 1) {
      ++t.repeatedValues;
      t.repeats += static_cast<size_t>(it->second - 1);
    }
  }
  return t;
}

// Shows the count in the test's output and in its XML report.
inline void reportTally(const std::string& what, const Tally& t) {
  ::testing::Test::RecordProperty(what, t.Report());
  std::printf("[ counted  ] %s: %s\n", what.c_str(), t.Report().c_str());
  std::fflush(stdout);
}

inline int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The demo collector on 127.0.0.1:port, registered as collection and heartbeat
// server, appending what it receives to jsonPath. Null when it did not register.
inline std::unique_ptr<testing::Child> startCollector(int port, const std::string& jsonPath,
                                                      const std::string& zk, std::string* why) {
  auto c = std::make_unique<testing::Child>(std::vector<std::string>{
      agent::testing::DemoCollector(), "--listen", "127.0.0.1:" + std::to_string(port), "--json", jsonPath, "--zk",
      zk, "--transfer-ns", "/sys/transfer", "--heartbeat-ns", "/sys/heartbeat", "--log-dir",
      jsonPath + ".log"});
  bool ok = testing::WaitFor(
      [&] {
        std::string e = c->Err();
        return e.find("registered /sys/transfer") != std::string::npos &&
               e.find("registered /sys/heartbeat") != std::string::npos;
      },
      std::chrono::seconds(30));
  if (!ok) {
    if (why) *why = c->Out() + c->Err();
    return nullptr;
  }
  return c;
}

// The last n lines of the agent's log files, for failure messages (the
// temporary directory is gone after the test).
inline std::string logTail(const std::string& logDir, size_t n) {
  std::vector<std::string> lines;
  for (auto& name : testing::ListDir(logDir)) {
    std::ifstream in(logDir + "/" + name);
    std::string line;
    while (std::getline(in, line)) lines.push_back(name + ": " + line);
  }
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

struct AgentSettings {
  std::string zk;
  std::string dir;  // log/ and spool/ go below it
  int agentInterval = 2;
  int otherInterval = 60;
  int packageSize = 1000;
  int packageFrequency = 1;
  int splittime = 60;
};

// A configuration with short periods for the agent's own row and long ones for
// the rest, so the values of interest are few and regular.
inline std::string agentConfig(const AgentSettings& s) {
  const std::string a = std::to_string(s.agentInterval), o = std::to_string(s.otherInterval);
  return R"({
    "ip": "127.0.0.1", "zk": ")" + s.zk + R"(",
    "heartbeat": {"ns": "/sys/heartbeat", "timeout": 5, "alive_interval": 1},
    "transfer": {"ns": "/sys/transfer", "enabled": true, "interval": )" + o + R"(, "timeout": 5},
    "interval": {"cpu": )" + o + R"(, "net": )" + o + R"(, "mem": )" + o + R"(, "load": )" + o +
         R"(, "diskio": )" + o + R"(, "agent": )" + a + R"(},
    "log": {"logdir": ")" + s.dir + R"(/log", "logprefix": "agt_", "loglevel": "INFO"},
    "collector": {"ifaceprefix": [],
      "diskstats": {"deviceName": {"whitelist": ["."]}},
      "filesys": {"mountPoint": {"whitelist": ["^/$"]}}},
    "package": {"size": )" + std::to_string(s.packageSize) + R"(, "frequency": )" +
         std::to_string(s.packageFrequency) + R"(, "queuelen": 100000},
    "resend": {"enabled": true, "splittime": )" + std::to_string(s.splittime) +
         R"(, "retentiontime": 3600, "datadir": ")" + s.dir + R"(/spool"}
  })";
}

}  // namespace agent::systest
