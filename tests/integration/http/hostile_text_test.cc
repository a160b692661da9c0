// Text from a hostile client through the real routes and the real logger:
// whatever a body, a record or a session id holds, the log keeps one line per
// logged event, stays text, and no line grows with the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "http/http.h"
#include "http_env.h"
#include "log/log.h"
#include "log/outside.h"
#include "support/fake_upstream.h"
#include "support/log_capture.h"

namespace agent::http {
namespace {

using agent::testing::FakeUpstream;

// A line that would pass for one the agent wrote, were it to reach the file
// at the start of a line.
const std::string kForged = "[2000-01-01 00:00:00.1] [ERROR][main] forged";
const std::string kBreak = "\n" + kForged + "\n";
constexpr size_t kLongest = 8192;

// What is wrong with the log written since `mark`: a forged line, a control
// byte, or a line longer than kLongest. Empty when nothing is.
std::string logFaults(size_t mark) {
  std::string text = agent::testing::LogSince(mark);
  std::string faults;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with("[2000-01-01")) faults += "forged line; ";
    if (line.size() > kLongest) faults += "line of " + std::to_string(line.size()) + " bytes; ";
    for (char c : line) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        faults += "control byte " + std::to_string(u) + "; ";
        break;
      }
    }
    start = end + 1;
  }
  return faults;
}

std::string jsonText(const std::string& s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string rec(const std::string& metric, const std::string& endpoint, const std::string& tags,
                int64_t ts) {
  return "{\"Metric\":" + jsonText(metric) + ",\"Endpoint\":" + jsonText(endpoint) +
         ",\"Tags\":" + jsonText(tags) + ",\"Value\":1,\"Timestamp\":" + std::to_string(ts) + "}";
}

std::string req(const std::string& session, const std::vector<std::string>& recs) {
  std::string out = "{\"SessionId\":" + jsonText(session) + ",\"Token\":\"tok\",\"MetricValues\":[";
  for (size_t i = 0; i < recs.size(); i++) out += (i ? "," : "") + recs[i];
  return out + "]}";
}

class HostileText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(up_.Start());
    UseUpstream(up_);
    logger::SetLogLevel("DEBUG");
  }
  FakeUpstream up_;
};

TEST_F(HostileText, NeverForgesBreaksOrFloodsTheLog) {
  Listener main(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  Listener relay(BareMetalRoutes(testing::LiveUpstream()));
  const std::string nul("a\0b\x1b[31m", 8);
  const std::string huge(1 << 20, 'x');
  struct Case {
    std::string name;
    const Listener* at;
    std::string path, body;
    std::string logged;  // a text the case's line still carries
  };
  const std::vector<Case> cases = {
      {"update: not JSON, a line break", &main, "/api/update", "[" + kBreak + "]",
       "[http][Update] value type is not int64 or string"},
      {"update: NUL and escape bytes", &main, "/api/update", nul,
       "[http][Update] value type is not int64 or string"},
      {"update: a megabyte", &main, "/api/update", huge,
       "[http][Update] value type is not int64 or string x"},
      {"update: mixed kinds with a line break", &main, "/api/update",
       "[" + rec("a.b.c", "h", "", 1) + ",{\"Metric\":" + jsonText(kBreak) + ",\"Value\":\"s\"}]",
       "[http][Update] value type is not unique"},
      {"upload: the request text of a megabyte tag", &main, "/api/upload",
       req("s" + kBreak, {rec("a.b.c", "h", "k=" + huge, 1)}),
       "[grpc][ThirdPartUpdate] request to transfer"},
      {"relay: refused record field by field", &relay, "/upload",
       req("s" + kBreak, {rec(kBreak + nul, "", "t=" + kBreak, 1)}),
       "[http][Upload4MiniHost]s\\n[2000"},
      {"relay: endpoint with a line break", &relay, "/upload",
       req("s", {rec("m", "h" + kBreak, huge, 1)}), "check data failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = agent::testing::LogMark();
    auto r = c.at->Client().Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(logFaults(mark), "");
    EXPECT_NE(agent::testing::LogSince(mark).find(c.logged), std::string::npos)
        << agent::testing::LogSince(mark).substr(0, 2000);
  }
}

// The helper every such text passes.
TEST(Outside, EscapesAndCaps) {
  struct Case {
    std::string in;
    size_t cap;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", 4096, "plain text"},
      {"a\nb\rc\td", 4096, "a\\nb\\rc\\td"},
      {std::string("n\0l", 3), 4096, "n\\x00l"},
      {"\x1b[2J\x7f", 4096, "\\x1b[2J\\x7f"},
      {"\xff\xfe ok", 4096, "\\xff\\xfe ok"},
      {"\xc2\x9b"
       "31m",
       4096, "\\xc2\\x9b31m"},  // C1 control
      {"温度 ok", 4096, "温度 ok"},
      {"abcdef", 4, "abcd... (6 bytes)"},
      {"ab温度", 4, "ab... (8 bytes)"},  // never cuts a character
      {"abcd", 4, "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::Outside(c.in, c.cap), c.out) << c.in;
}

}  // namespace
}  // namespace agent::http
