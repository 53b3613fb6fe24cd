#include "engine/json/json.h"

#include <gtest/gtest.h>

namespace quorl::json {
namespace {

std::string W(const Value& v, const Style& s = {}) { return Write(v, s).value(); }

TEST(CanonicalJSON, GoldenTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"],"A":{}})", R"({"A":{},"a":[true,null,"x"],"b":1})"},
      {R"({"html":"<a href='x'>&</a>"})", R"({"html":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})"},
      {R"([3.0, 2.5, 1e21, 1e20, 0.000001, 0.0000001, -0.0, 12345678901234567890])",
       R"([3,2.5,1e+21,100000000000000000000,0.000001,1e-7,-0,12345678901234567890])"},
      {R"(["line\nbreak\ttab\u0001\u2028", "é"])", R"(["line\nbreak\ttab\u0001\u2028","é"])"},
      {R"({"nested":{"z":[],"y":[{}]}})", R"({"nested":{"y":[{}],"z":[]}})"},
      {R"(1.5e300)", R"(1.5e+300)"},
      {R"(123456789.125)", R"(123456789.125)"},
      {R"([12345678901234567168.0, 1e20, 0.000123])", R"([12345678901234567000,100000000000000000000,0.000123])"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(W(*v), c.want) << c.in;
  }
}

TEST(CanonicalJSON, IndentedFormAndOrderedKeys) {
  auto v = ParseOrdered(R"({"version":1,"name":"lib","keys":{},"peers":[1,2]})").value();
  EXPECT_EQ(WriteIndented(v).value(),
            "{\n  \"version\": 1,\n  \"name\": \"lib\",\n  \"keys\": {},\n  \"peers\": [\n    1,\n    2\n  ]\n}");
}

TEST(CanonicalJSON, RawTextIsCarriedUnchanged) {
  Value v = Value::object();
  v["body"] = Raw(R"({"z": 1,  "a":2.50})");
  v["n"] = 1;
  EXPECT_EQ(W(v), R"({"body":{"z": 1,  "a":2.50},"n":1})");
}

TEST(CanonicalJSON, EscapingCanBeTurnedOffAndBadInputIsAnError) {
  EXPECT_EQ(QuoteString("<&>", false), "\"<&>\"");
  EXPECT_EQ(QuoteString("bad\xff byte"), "\"bad\xef\xbf\xbd byte\"");
  EXPECT_FALSE(Write(Value(std::numeric_limits<double>::quiet_NaN())));
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("json: ", 0), 0u);
}

}  // namespace
}  // namespace quorl::json
