#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent::json {
namespace {

TEST(JsonNumber, ShortestFormWithExponentOnlyAtTheEnds) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain decimals are expected from 1e-6 up to 1e20 and exponent form outside that band, so 1e21
  // and 1e-7 switch. Exponents have no leading zeros and take "+" only when positive, and negative
  // zero prints as "0".
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {-1.5e-10, "-1.5e-10"},
      {123456789012, "123456789012"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "0"},
      {0, "0"},
      {-42, "-42"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.v), c.want) << c.want;
    Writer w;
    ASSERT_TRUE(w.Double(c.v).ok());
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JsonNumber, NonFiniteRefusedAndNothingWritten) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    // The "x" sentinel shows that a refused non-finite value appends nothing, not even part of a
    // token.
    EXPECT_FALSE(AppendDouble(out, v));
    EXPECT_EQ(out, "x");

    Writer w;
    w.BeginArray();
    w.Int(1);
    // The refused Double writes neither a value nor a comma, so the next Int gets exactly one
    // separator: [1,2], not [1,,2].
    EXPECT_FALSE(w.Double(v).ok());
    w.Int(2);
    w.EndArray();
    EXPECT_EQ(w.str(), "[1,2]");
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"é€😀", "\"é€😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid UTF-8: every byte that starts no valid sequence becomes U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWriter, SeparatorsInNestedContainers) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.String("x");
  w.Bool(true);
  w.Null();
  // The largest uint64 checks that Uint prints all twenty digits; going through a double would
  // round it up.
  w.Uint(18446744073709551615u);
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.Raw("[1]");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[-1,"x",true,null,18446744073709551615],"b":{},"c":[1]})");
}

TEST(JsonParse, IntegersBeyond64BitsReadAsDoubles) {
  simdjson::dom::parser p;
  Element e;
  // The writer's own forms of large numbers must read back; negative ones
  // leave the integer range below -2^63.
  for (double v : {1e20, -1e19, -9223372036854777856.0}) {
    // Each value lies outside both the int64 and uint64 ranges, so the writer's text must parse
    // back as a double equal to the original.
    ASSERT_TRUE(Parse(p, FormatDouble(v), e).ok()) << FormatDouble(v);
    ASSERT_TRUE(e.is_double()) << FormatDouble(v);
    EXPECT_EQ(double(e.get_double()), v);
  }
  ASSERT_TRUE(Parse(p, "-9223372036854775808", e).ok());
  EXPECT_TRUE(e.is_int64());

  ASSERT_TRUE(
      Parse(p, R"({"s":"123456789012345678901234","v":[-18446744073709551616,1]})", e).ok());
  EXPECT_EQ(std::string_view(e["s"].get_string()), "123456789012345678901234");
  EXPECT_EQ(double(e["v"].at(0).get_double()), -18446744073709551616.0);
  EXPECT_TRUE(e["v"].at(1).is_int64());

  // Within the unsigned range the integer stays an integer.
  ASSERT_TRUE(Parse(p, "18446744073709551615", e).ok());
  EXPECT_TRUE(e.is_uint64());

  EXPECT_FALSE(Parse(p, "1e400", e).ok());
  EXPECT_FALSE(Parse(p, "[123456789012345678901234567890", e).ok());
  EXPECT_FALSE(Parse(p, "{\"a\":01}", e).ok());
  EXPECT_FALSE(Parse(p, "", e).ok());
}

TEST(JsonRead, FindTakesTheLastKeyInAnyCase) {
  simdjson::dom::parser p;
  Element e;
  ASSERT_TRUE(Parse(p, R"({"Metric":"a","METRIC":"b","other":1})", e).ok());
  // Keys compare without case and the last match wins, so "METRIC" beats "Metric"; a mere prefix
  // such as "metri" matches nothing.
  auto found = Find(e.get_object(), "metric");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::string_view(found->get_string()), "b");
  EXPECT_FALSE(Find(e.get_object(), "metri").has_value());
}

TEST(JsonRead, StrictNumberConversions) {
  struct Case {
    const char* json;
    bool int_ok;
    int64_t int_want;
    bool double_ok;
    double double_want;
  };
  const Case cases[] = {
      {"7", true, 7, true, 7},
      {"-0", true, 0, true, 0},
      {"null", true, 0, true, 0},
      {"9223372036854775807", true, 9223372036854775807, true, 9223372036854775807.0},
      {"9223372036854775808", false, 0, true, 9223372036854775808.0},
      {"1.0", false, 0, true, 1},
      {"1e3", false, 0, true, 1000},
      {"\"1\"", false, 0, false, 0},
      {"true", false, 0, false, 0},
      {"[]", false, 0, false, 0},
  };
  simdjson::dom::parser p;
  for (const auto& c : cases) {
    Element e;
    ASSERT_TRUE(Parse(p, c.json, e).ok()) << c.json;
    int64_t i = -1;
    double d = -1;
    EXPECT_EQ(ToInt64(e, "F", i).ok(), c.int_ok) << c.json;
    if (c.int_ok) {
      EXPECT_EQ(i, c.int_want) << c.json;
    }
    EXPECT_EQ(ToDouble(e, "F", d).ok(), c.double_ok) << c.json;
    if (c.double_ok) {
      EXPECT_EQ(d, c.double_want) << c.json;
    }
  }
}

}  // namespace
}  // namespace agent::json
