#include "wire/json_form.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "wire/text_form.h"

namespace agent::wire {
namespace {

using google::protobuf::util::MessageDifferencer;

// Together with NaN, this gives the non-finite values the writer must refuse.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets every field, even to an empty string or zero, so the tests show that the writer leaves such
// fields out instead of only never seeing them; type and freq default to empty and zero.
MetricValue mv(std::string metric, std::string endpoint, std::string tags, double value, int64_t ts,
               std::string type = "", int64_t freq = 0) {
  MetricValue v;
  v.set_metric(std::move(metric));
  v.set_endpoint(std::move(endpoint));
  v.set_tags(std::move(tags));
  v.set_value(value);
  v.set_timestamp(ts);
  v.set_metrictype(std::move(type));
  v.set_frequency(freq);
  return v;
}

// Uses EXPECT rather than ASSERT, so a failing case is reported and the caller's loop still checks
// the remaining cases.
std::string toJson(const MetricValue& v) {
  std::string out;
  Status st = AppendJson(v, out);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

// Keys come out in the order Metric, Endpoint, Tags, Value, Timestamp, MetricType, Frequency, with
// no spaces.
TEST(WireJsonWrite, MetricValue) {
  struct Case {
    MetricValue v;
    const char* want;
  };
  // -0.0 counts as zero and is dropped, giving {}; the negative Timestamp -1 is nonzero and kept.
  // 1e21 is written in exponent form while 1e20 is written with all 21 digits, and 1e-7 uses an
  // exponent with no padding, while 0.1 keeps its short form.
  const Case cases[] = {
      {mv("sys.host.plugin.timeout", "10.0.0.1", "plugin=a.sh", 1, 1700000000, "gauge", 60),
       R"({"Metric":"sys.host.plugin.timeout","Endpoint":"10.0.0.1","Tags":"plugin=a.sh",)"
       R"("Value":1,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"},
      // Zero value and empty tags are left out.
      {mv("m", "e", "", 0, 5), R"({"Metric":"m","Endpoint":"e","Timestamp":5})"},
      {mv("", "", "", -0.0, 0), "{}"},
      {mv("", "", "", 1e21, -1), R"({"Value":1e+21,"Timestamp":-1})"},
      {mv("", "", "", 1e20, 0), R"({"Value":100000000000000000000})"},
      {mv("", "", "", 1e-7, 0), R"({"Value":1e-7})"},
      {mv("", "", "", 0.1, 0), R"({"Value":0.1})"},
      {mv("", "", "", -123456789012, 0), R"({"Value":-123456789012})"},
      {mv("a<b", "", "k=v&w=\"x\"\n", 0, 0),
       R"({"Metric":"a\u003cb","Tags":"k=v\u0026w=\"x\"\n"})"},
  };
  // Each case writes to a fresh string, so output cannot leak from one case into the next.
  for (const auto& c : cases) EXPECT_EQ(toJson(c.v), c.want);
}

TEST(WireJsonWrite, AppendsToTheCallersBuffer) {
  // AppendJson adds to the end of what the string already holds and writes no newline of its own;
  // the caller puts one between records, giving one document per line after the prefix.
  std::string out = "prefix\n";
  ASSERT_TRUE(AppendJson(mv("a", "", "", 2, 0), out).ok());
  out.push_back('\n');
  ASSERT_TRUE(AppendJson(mv("b", "", "", 3, 0), out).ok());
  EXPECT_EQ(out, "prefix\n{\"Metric\":\"a\",\"Value\":2}\n{\"Metric\":\"b\",\"Value\":3}");
}

// For NaN and both infinities the call fails and out still reads "kept", so a failed call leaves
// no partial record behind.
TEST(WireJsonWrite, NonFiniteValueFailsAndLeavesBufferAlone) {
  for (double bad : {std::nan(""), kInf, -kInf}) {
    std::string out = "kept";
    Status st = AppendJson(mv("m", "e", "", bad, 1), out);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(out, "kept");

    // The bad value is the second record, after one that could be written; the whole request
    // fails, and even the first record's JSON must not be left in out.
    quorvane3::TransferRequest req;
    *req.add_metricvalues() = mv("ok", "", "", 1, 0);
    *req.add_metricvalues() = mv("bad", "", "", bad, 0);
    EXPECT_FALSE(AppendJson(req, out).ok());
    EXPECT_EQ(out, "kept");
  }
  // The error text for NaN is pinned word for word.
  std::string out;
  EXPECT_EQ(AppendJson(mv("", "", "", std::nan(""), 0), out).message(),
            "json: unsupported value: NaN");
}

// An empty request writes as {}, with no empty MetricValues array.
TEST(WireJsonWrite, Requests) {
  quorvane3::TransferRequest req;
  EXPECT_EQ(
      [&] {
        std::string s;
        EXPECT_TRUE(AppendJson(req, s).ok());
        return s;
      }(),
      "{}");

  // Record b has Timestamp 2 and no Value, because inside the array each record drops its zero
  // fields as a lone value does.
  req.set_sessionid("sid");
  req.set_ip("1.2.3.4");
  *req.add_metricvalues() = mv("a", "", "", 1, 0);
  *req.add_metricvalues() = mv("b", "", "", 0, 2);
  req.set_token("0123456789");
  std::string out;
  ASSERT_TRUE(AppendJson(req, out).ok());
  EXPECT_EQ(out, R"({"SessionId":"sid","Ip":"1.2.3.4","MetricValues":[{"Metric":"a","Value":1},)"
                 R"({"Metric":"b","Timestamp":2}],"Token":"0123456789"})");

  quorvane3::TransferStringRequest sreq;
  sreq.set_ip("h");
  auto* s = sreq.add_metricvalues();
  s->set_metric("m");
  s->set_value("<up>");
  s->set_timestamp(9);
  out.clear();
  ASSERT_TRUE(AppendJson(sreq, out).ok());
  EXPECT_EQ(out,
            R"({"Ip":"h","MetricValues":[{"Metric":"m","Value":"\u003cup\u003e","Timestamp":9}]})");
}

// Writing then reading must give back an equal message at the edges: the smallest subnormal, the
// largest finite double, 0.1 + 0.2, both int64 extremes as Timestamp, and strings with quotes,
// backslashes, slashes, control bytes and multibyte UTF-8.
TEST(WireJsonRoundTrip, MetricValues) {
  const MetricValue cases[] = {
      mv("sys.host.cpu.usage", "10.0.0.1", "core=0,mode=idle", 12.5, 1700000000, "gauge", 10),
      mv("", "", "", 0, 0),
      mv("m", "", "", 1e21, std::numeric_limits<int64_t>::max()),
      mv("m", "", "", 1e20, std::numeric_limits<int64_t>::min()),
      mv("m", "", "", -1.8446744073709552e19, 0),
      mv("m", "", "", 1e-7, 0),
      mv("m", "", "", 5e-324, 0),
      mv("m", "", "", std::numeric_limits<double>::max(), 0),
      mv("m", "", "", 0.1 + 0.2, 0),
      mv("<>&\"\\/\t\x01", "é€😀\xe2\x80\xa8", "a=b", -7, 1),
  };
  for (const auto& want : cases) {
    std::string line = toJson(want);
    // Every field starts stale, so equality afterwards shows that ReadJson clears the message
    // first; for the empty case the line is {}, and any field it failed to reset would still say
    // stale.
    MetricValue got = mv("stale", "stale", "stale", 99, 99, "stale", 99);
    Status st = ReadJson(line, got);
    ASSERT_TRUE(st.ok()) << line << ": " << st.message();
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << line << " -> " << TextForm(got);
  }
}

// Each case reads into a message with a stale Metric and checks the text form of what remains,
// after failures too.
TEST(WireJsonRead, MetricValue) {
  struct Case {
    const char* json;
    int code;          // 0: success
    const char* want;  // text form of the result
  };
  // Later keys win: Metric a followed by metric b gives b. Unknown keys are skipped whatever they
  // hold, including Metrics, which only starts like a field name. A null leaves its field unset,
  // and a whole-document null reads as an empty message. Timestamp must be a plain integer that
  // fits int64, so 1.5, 1e3 and 9223372036854775808 are refused. A string Value keeps the fields
  // around it, as Metric m and Timestamp 3 show.
  const Case cases[] = {
      {R"({"Metric":"m","Value":2,"Timestamp":3})", 0, R"(Metric: "m" Value: 2 Timestamp: 3)"},
      {R"({"metric":"m","value":2,"timestamp":3,"METRICTYPE":"gauge","fReQuEnCy":60})", 0,
       R"(Metric: "m" Value: 2 Timestamp: 3 MetricType: "gauge" Frequency: 60)"},
      {R"({"Metric":"a","metric":"b"})", 0, R"(Metric: "b")"},
      {R"({"Metric":"m","Extra":{"a":[1,"x",null]},"Metrics":5,"x":1.5e300})", 0, R"(Metric: "m")"},
      {R"({"Metric":null,"Value":null,"Timestamp":null,"Tags":"t"})", 0, R"(Tags: "t")"},
      {R"({"Value":-1.5e-7,"Timestamp":-0})", 0, R"(Value: -1.5e-07)"},
      {R"({"Value":100000000000000000000})", 0, R"(Value: 1e+20)"},
      {" \n{}\r\n", 0, ""},
      {"null", 0, ""},
      // Wrong kinds.
      {R"({"Value":"1"})", kValueIsString, ""},
      {R"({"Metric":"m","Value":"1","Timestamp":3})", kValueIsString,
       R"(Metric: "m" Timestamp: 3)"},
      {R"({"Timestamp":"1","Value":"1"})", kWrongKind, ""},
      {R"({"Timestamp":1.5})", kWrongKind, ""},
      {R"({"Timestamp":1e3})", kWrongKind, ""},
      {R"({"Timestamp":9223372036854775808})", kWrongKind, ""},
      {R"({"Frequency":1.0})", kWrongKind, ""},
      {R"({"Metric":5})", kWrongKind, ""},
      {R"({"Tags":["a"]})", kWrongKind, ""},
      {R"({"Value":true})", kWrongKind, ""},
      {R"([{"Metric":"m"}])", kWrongKind, ""},
      {R"("m")", kWrongKind, ""},
      // Not JSON.
      {"", kBadJson, ""},
      {"{", kBadJson, ""},
      {R"({"Metric":"m"} x)", kBadJson, ""},
      {R"({"Metric":"m",})", kBadJson, ""},
      {R"({"Value":1e400})", kBadJson, ""},
      {"{\"Metric\":\"\xff\"}", kBadJson, ""},
  };
  // Both the code and ok() are compared, so a status whose code and ok() disagree is caught.
  for (const auto& c : cases) {
    MetricValue got = mv("stale", "", "", 0, 0);
    Status st = ReadJson(c.json, got);
    EXPECT_EQ(st.code(), c.code) << c.json << ": " << st.message();
    EXPECT_EQ(st.ok(), c.code == 0) << c.json;
    EXPECT_EQ(TextForm(got), c.want) << c.json;
  }
}

// A string Value is accepted here. MetricType and Frequency do not appear in the result, even with
// Frequency given as a string, and a numeric Value is kWrongKind instead of kValueIsString.
TEST(WireJsonRead, StringMetricValue) {
  StringMetricValue v;
  ASSERT_TRUE(ReadJson(R"({"metric":"m","VALUE":"up","Timestamp":4,"MetricType":"gauge",)"
                       R"("Frequency":"ignored"})",
                       v)
                  .ok());
  EXPECT_EQ(TextForm(v), R"(Metric: "m" Value: "up" Timestamp: 4)");
  EXPECT_EQ(ReadJson(R"({"Value":1})", v).code(), kWrongKind);
}

// Reading into a vector replaces its contents. After a kind mismatch every record is still kept,
// and the status is that of the first mismatch in document order. With a string Value first the
// code is kValueIsString, and with a fractional Timestamp first it is kWrongKind.
TEST(WireJsonRead, ArraysKeepEveryRecordAndTheFirstMismatch) {
  struct Case {
    const char* json;
    int code;
    size_t records;
  };
  const Case cases[] = {
      {R"([{"Metric":"a","Value":1},{"metric":"b","value":2.5}])", 0, 2},
      {"[]", 0, 0},
      {"null", 0, 0},
      {"[null]", 0, 1},
      {R"([{"Metric":"a","Value":1},{"Metric":"b","Value":"x"}])", kValueIsString, 2},
      {R"([{"Value":"x"},{"Timestamp":1.5}])", kValueIsString, 2},
      {R"([{"Timestamp":1.5},{"Value":"x"}])", kWrongKind, 2},
      {R"([1,{"Metric":"b"}])", kWrongKind, 2},
      {R"({"Metric":"a"})", kWrongKind, 0},
      {R"([{"Metric":"a"},)", kBadJson, 0},
  };
  for (const auto& c : cases) {
    // Starting with three records shows that the vector is resized to the document: down to zero
    // for null, for a lone object and for bad JSON, and up to one for [null].
    std::vector<MetricValue> got(3);
    Status st = ReadJson(c.json, got);
    EXPECT_EQ(st.code(), c.code) << c.json << ": " << st.message();
    EXPECT_EQ(got.size(), c.records) << c.json;
  }

  // Records come back in document order, and each keeps only the fields its own object gave.
  std::vector<MetricValue> got;
  ASSERT_TRUE(ReadJson(R"([{"Metric":"a","Value":1},{"metric":"b","value":2.5}])", got).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(TextForm(got[1]), R"(Metric: "b" Value: 2.5)");
  EXPECT_EQ(TextForm(got[0]), R"(Metric: "a" Value: 1)");

  // The same body as string records: a numeric Value no longer fits.
  std::vector<StringMetricValue> strs;
  EXPECT_TRUE(ReadJson(R"([{"Metric":"a","Value":"x"},{"Value":"y"}])", strs).ok());
  EXPECT_EQ(strs.size(), 2u);
  // A numeric Value in a string record is kWrongKind, the mirror of kValueIsString for numeric
  // records.
  EXPECT_EQ(ReadJson(R"([{"Metric":"a","Value":"x"},{"Value":2}])", strs).code(), kWrongKind);
}

// Keys at request level also match without regard to case, and the unknown key Other with its
// array is skipped.
TEST(WireJsonRead, TransferRequest) {
  quorvane3::TransferRequest req;
  ASSERT_TRUE(ReadJson(R"({"sessionid":"s","IP":"1.2.3.4","Token":"t","Other":[1],)"
                       R"("metricValues":[{"Metric":"m","Value":1,"Timestamp":2}]})",
                       req)
                  .ok());
  EXPECT_EQ(TextForm(req),
            R"(SessionId: "s" Ip: "1.2.3.4" MetricValues { Metric: "m" Value: 1 Timestamp: 2 })"
            R"( Token: "t")");

  // A later list replaces an earlier one; null empties it.
  ASSERT_TRUE(
      ReadJson(R"({"MetricValues":[{"Metric":"a"},{}],"MetricValues":[{"Metric":"b"}]})", req)
          .ok());
  // Only the last MetricValues list remains; the two lists are not joined.
  EXPECT_EQ(TextForm(req), R"(MetricValues { Metric: "b" })");
  // metricvalues names the same field as MetricValues, so its null empties the list read just
  // before.
  ASSERT_TRUE(ReadJson(R"({"MetricValues":[{"Metric":"a"}],"metricvalues":null})", req).ok());
  EXPECT_EQ(req.metricvalues_size(), 0);

  struct Bad {
    const char* json;
    int code;
  };
  // An object where the array belongs is kWrongKind, and a string Value inside a record surfaces
  // at request level as kValueIsString.
  const Bad bad[] = {
      {R"({"MetricValues":{"Metric":"a"}})", kWrongKind},
      {R"({"MetricValues":[{"Value":"1"}]})", kValueIsString},
      {R"({"SessionId":1})", kWrongKind},
      {R"([])", kWrongKind},
      {R"({"Token":"t")", kBadJson},
  };
  for (const auto& b : bad) EXPECT_EQ(ReadJson(b.json, req).code(), b.code) << b.json;

  // The string request mirrors this: it takes string Values, and a numeric one is kWrongKind.
  quorvane3::TransferStringRequest sreq;
  ASSERT_TRUE(ReadJson(R"({"Ip":"h","MetricValues":[{"Value":"v"}]})", sreq).ok());
  EXPECT_EQ(TextForm(sreq), R"(Ip: "h" MetricValues { Value: "v" })");
  EXPECT_EQ(ReadJson(R"({"MetricValues":[{"Value":1}]})", sreq).code(), kWrongKind);
}

// Reads a request of 5000 records, more than 100000 bytes of JSON, and then a small one, so a
// large read must leave nothing behind that spoils the next read.
TEST(WireJsonRead, LargeDocumentThenSmallOnes) {
  quorvane3::TransferRequest big;
  // i is both the Value and the Timestamp, so record 0 has neither written and must still read
  // back equal.
  for (int i = 0; i < 5000; ++i) *big.add_metricvalues() = mv("sys.host.m", "h", "", i, i);
  std::string text;
  ASSERT_TRUE(AppendJson(big, text).ok());
  ASSERT_GT(text.size(), size_t{100000});

  quorvane3::TransferRequest got;
  ASSERT_TRUE(ReadJson(text, got).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(got, big));
  MetricValue small;
  ASSERT_TRUE(ReadJson(R"({"Metric":"x"})", small).ok());
  EXPECT_EQ(small.metric(), "x");
}

TEST(WireJsonRead, ThreadsReadIndependently) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string want = "m" + std::to_string(t);
      const std::string line = R"({"Metric":")" + want + R"(","Value":)" + std::to_string(t) + "}";
      for (int i = 0; i < 2000; ++i) {
        MetricValue v;
        if (!ReadJson(line, v).ok() || v.metric() != want || v.value() != t) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace agent::wire

namespace agent::wire {
namespace {

// A request over a megabyte is read a record at a time: every document
// gives the same request, status and error text as the same document small
// enough to be read whole. The size comes from a key no record has.
TEST(WireJsonRead, LargeRequestsReadAsSmallOnes) {
  // A record with every field set and keys in their usual case.
  const std::string v1 =
      R"({"Metric":"a.b.c","Endpoint":"h","Tags":"x=1","Value":1.5,"Timestamp":17,"MetricType":"GAUGE","Frequency":60})";
  // A record with keys in other cases and some fields left out.
  const std::string v2 = R"({"metric":"d.e.f","ENDPOINT":"g","Value":-2,"Timestamp":18})";
  // Documents with "@" where the padding key goes.
  const std::vector<std::string> docs = {
      R"({@,"SessionId":"s","Ip":"1.2.3.4","MetricValues":[)" + v1 + "," + v2 + R"(],"Token":"t"})",
      R"({"sessionid":"a","SESSIONID":"b",@,"metricvalues":[)" + v1 + R"(],"MetricValues":[)" + v2 +
          "]}",
      R"({"MetricValues":null,@})",
      R"({"MetricValues":[{"Metric":"m","Timestamp":"x"}],@,"SessionId":5})",
      R"({"MetricValues":{"a":1},@})",
      R"({"MetricValues":[{"Metric":"m","Value":"1.5"}],@})",
      R"({"MetricValues":[1,null,)" + v1 + R"(,[2]],@})",
      R"({"MetricValues":[{"Metric":"m","Timestamp":123456789012345678901234}],@})",
      R"({"Session\u0049d":"s",@})",
      R"({@,"MetricValues":[)" + v1 + ",",
      R"({@,"SessionId":"s"} x)",
      R"({@,"SessionId":"s",})",
      R"([{@}])",
      R"(null)",
  };
  // Replaces the @ with a Padding key holding n letters p. With n = 10 this gives the small
  // document, and with 2u << 20 = 2097152 the large one, which is over the megabyte.
  auto padded = [](std::string doc, size_t n) {
    return doc.replace(doc.find('@'), 1, "\"Padding\":\"" + std::string(n, 'p') + "\"");
  };
  // The one document without @, null, is read unchanged as both the small and the large form.
  for (const auto& doc : docs) {
    std::string small = doc.find('@') == std::string::npos ? doc : padded(doc, 10);
    std::string large = doc.find('@') == std::string::npos ? doc : padded(doc, 2u << 20);
    quorvane3::TransferRequest a, b;
    Status sa = ReadJson(small, a);
    Status sb = ReadJson(large, b);
    // Ok, code and message must all match, so an error such as the unclosed array or the trailing
    // x must read the same at either size.
    EXPECT_EQ(sa.ok(), sb.ok()) << small;
    EXPECT_EQ(sa.code(), sb.code()) << small;
    EXPECT_EQ(sa.message(), sb.message()) << small;
    EXPECT_TRUE(MessageDifferencer::Equals(a, b)) << small << "\n"
                                                  << TextForm(a) << "\n"
                                                  << TextForm(b);
    // Read in place when the bytes after it may be read.
    std::string room = large;
    // reserve makes the capacity at least 64 bytes past the string's length, and that capacity is
    // passed as the third argument; the status text and result must still match the small
    // document's.
    room.reserve(large.size() + 64);
    quorvane3::TransferRequest c;
    EXPECT_EQ(ReadJson(room, c, room.capacity()).message(), sa.message()) << small;
    EXPECT_TRUE(MessageDifferencer::Equals(a, c)) << small;
    // The same documents read as string requests must also agree between the two sizes.
    quorvane3::TransferStringRequest sa2, sb2;
    EXPECT_EQ(ReadJson(small, sa2).message(), ReadJson(large, sb2).message()) << small;
    EXPECT_TRUE(MessageDifferencer::Equals(sa2, sb2)) << small;
  }
  // A large list of records.
  std::string many = R"({"SessionId":"s","MetricValues":[)";
  // Each copy of v1 is about 110 bytes with its comma, so 20000 of them make about 2.2 million
  // bytes, past the 2097152 checked below.
  const int n = 20000;
  // The first record gets no leading comma, so the array stays valid JSON.
  for (int i = 0; i < n; ++i) many += (i ? "," : "") + v1;
  many += "]}";
  ASSERT_GT(many.size(), 2u << 20);
  quorvane3::TransferRequest req;
  ASSERT_TRUE(ReadJson(many, req).ok());
  ASSERT_EQ(req.metricvalues_size(), n);
  // MetricType stays GAUGE in upper case: values are kept as written, and only keys are matched
  // without regard to case.
  MetricValue want = mv("a.b.c", "h", "x=1", 1.5, 17, "GAUGE", 60);
  EXPECT_TRUE(MessageDifferencer::Equals(req.metricvalues(0), want));
  EXPECT_TRUE(MessageDifferencer::Equals(req.metricvalues(n - 1), want));
  // SessionId comes before the long list and must survive the reading of it.
  EXPECT_EQ(req.sessionid(), "s");
}

}  // namespace
}  // namespace agent::wire
