/*
 * Pins down the exact text the JSON writer produces and the limits its parsers enforce. The writer
 * tests go from text or value to output and compare whole strings, so a change in key order,
 * number form or escaping shows up as a byte difference. The append helpers are then held to that
 * same output, which makes the writer the reference for them. The last tests send one set of
 * deeply nested texts through each parse entry point and compare the outcomes, then check that an
 * exact parse writes back the text it read. No state is shared between tests.
 */
#include "engine/json/json.h"
#include "engine/json/append.h"

#include <limits>

#include <gtest/gtest.h>

namespace quorl::json {
namespace {

std::string W(const Value& v, const Style& s = {}) { return Write(v, s).value(); }

TEST(CanonicalJSON, GoldenTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Inputs are deliberately not canonical. "A" sorts before "a" because keys go by byte value.
  // 1e20 is written out in full while 1e21 takes the exponent form. 12345678901234567890 fits an
  // unsigned 64-bit integer and keeps its digits, but 12345678901234567168.0 is read as a double
  // and comes out as 12345678901234567000, the shortest digits that read back to it, padded with
  // zeros.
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
    // Must be an ASSERT: the next line dereferences the result, which holds no value after a
    // failed parse.
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(W(*v), c.want) << c.in;
  }
}

TEST(CanonicalJSON, IndentedFormAndOrderedKeys) {
  // The keys are not in byte order here, so the expected text fails if insertion order is lost.
  // The empty object stays on one line as {} even in the indented form.
  auto v = ParseOrdered(R"({"version":1,"name":"lib","keys":{},"peers":[1,2]})").value();
  EXPECT_EQ(WriteIndented(v).value(),
            "{\n  \"version\": 1,\n  \"name\": \"lib\",\n  \"keys\": {},\n  \"peers\": [\n    1,\n    2\n  ]\n}");
}

TEST(CanonicalJSON, RawTextIsCarriedUnchanged) {
  Value v = Value::object();
  // The doubled space, the z before a and the trailing zero of 2.50 would each change if this text
  // were parsed and written again, so they show it is copied.
  v["body"] = Raw(R"({"z": 1,  "a":2.50})");
  v["n"] = 1;
  EXPECT_EQ(W(v), R"({"body":{"z": 1,  "a":2.50},"n":1})");
}

TEST(CanonicalJSON, EscapingCanBeTurnedOffAndBadInputIsAnError) {
  EXPECT_EQ(QuoteString("<&>", false), "\"<&>\"");
  // 0xff cannot occur in UTF-8, so that one byte becomes the three bytes of U+FFFD and the text
  // around it is kept.
  EXPECT_EQ(QuoteString("bad\xff byte"), "\"bad\xef\xbf\xbd byte\"");
  EXPECT_FALSE(Write(Value(std::numeric_limits<double>::quiet_NaN())));
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad.error().Message().rfind("json: ", 0), 0u);
}

// Text appended by hand must read exactly as the writer writes the same
// value, escapes and replacement characters included.
TEST(AppendedJSON, MatchesTheWriter) {
  // The string with the NUL gives its length of 12 explicitly, since construction from a plain
  // literal would stop at the zero byte. The malformed sequences matter because both sides must
  // agree on how many replacement characters each one yields.
  const std::string cases[] = {
      "",
      "plain text, 123 / ~",
      std::string("nul \0 inside", 12),
      "\x01\x08\x09\x0a\x0c\x0d\x1f\x7f",
      "q\"uote \\back\\slash \\\"",
      "<b>&amp;</b>",
      "\u2028 \u2029 \u00e9 \U0001F600",
      "lone \x80 continuation, \xff and \xfe",
      "cut \xc3",               // a two-byte sequence without its end
      "cut \xe2\x82 more",      // three-byte, one short
      "overlong \xc0\xaf \xe0\x80\xaf",
      "surrogate \xed\xa0\x80",
      "past the end \xf4\x90\x80\x80",
      "\xf0\x9f\x98",           // four-byte, cut at the end
  };
  for (bool html : {true, false}) {
    Style style;
    style.escapeHTML = html;
    for (const std::string& c : cases) {
      // The brackets are added by hand to equal a one-element array from the writer, which also
      // shows that AppendQuoted keeps what the string already holds.
      std::string got = "[";
      AppendQuoted(got, c, html);
      got += ']';
      EXPECT_EQ(got, W(Value::array({c}), style)) << c << (html ? " (html)" : "");
    }
    // Every one- and two-byte text, against the writer's slow path.
    for (int a = 0; a < 256; ++a)
      for (int b = -1; b < 256; ++b) {
        // A b of -1 stands for the one-byte text, so each a covers 257 texts, 65,792 in all per
        // escaping mode.
        std::string c(1, char(a));
        if (b >= 0) c += char(b);
        std::string got;
        AppendQuoted(got, c, html);
        // ASSERT stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(got, QuoteString(c, html)) << a << " " << b;
      }
  }
  // 2^53 + 1 is the first positive integer a double cannot hold, so a detour through floating
  // point would show. The minimum has no positive counterpart in 64 bits, which catches code that
  // negates before printing digits.
  for (int64_t n : {int64_t(0), int64_t(-1), int64_t(7), (int64_t(1) << 53) + 1, -(int64_t(1) << 53) - 1,
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    std::string got = "x";
    AppendInt(got, n);
    EXPECT_EQ(got, "x" + W(Value(n))) << n;
  }
}

// Nesting from outside ends at MaxDepth levels, whatever the containers
// and wherever the deep part sits; anything shallower parses as before.
TEST(ParseLimits, NestingDeeperThanTheLimitIsRefused) {
  // Repeats the opener and the closer depth times around mid. An opener may itself hold several
  // levels: 120,000 copies of an array with an object inside make 240,000.
  auto nest = [](int depth, const std::string& open, const std::string& close, const std::string& mid) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += mid;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The limit is inclusive: 1000 levels parse and 1001 do not. In the wide document the outer
  // object and the docs array already use two levels, so the 1000 arrays inside reach 1002.
  const std::vector<Case> cases = {
      {"arrays at the limit", nest(MaxDepth, "[", "]", "1"), true},
      {"objects at the limit", nest(MaxDepth, R"({"k":)", "}", "1").substr(0), true},
      {"arrays one past", nest(MaxDepth + 1, "[", "]", ""), false},
      {"objects one past", nest(MaxDepth + 1, R"({"k":)", "}", "null"), false},
      {"mixed 240,000 deep", nest(120000, R"([{"a":)", "}]", "0"), false},
      {"unclosed 240,000 deep", std::string(240000, '['), false},
      {"deep inside a wide document", R"({"docs":[1,2,)" + nest(MaxDepth, "[", "]", "") + "]}", false},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    auto o = ParseOrdered(c.text);
    auto e = ParseExact(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.name;
    EXPECT_EQ(bool(o), c.ok) << c.name;
    EXPECT_EQ(bool(e), c.ok) << c.name;
    EXPECT_EQ(bool(Check(c.text)), c.ok) << c.name;
    EXPECT_EQ(ParseOrDiscarded(c.text).is_discarded(), !c.ok) << c.name;
    // A filter that keeps everything must give the same document as Parse, which is compared
    // below.
    auto f = ParseFiltered(c.text, [](int, Value::parse_event_t, Value&) { return true; });
    EXPECT_EQ(bool(f), c.ok) << c.name;
    Value built;
    // Passing false turns off the library's exceptions, so bad input comes back as a failed
    // status. The handler writes into built by reference, so built must outlive it.
    nlohmann::detail::json_sax_dom_parser<Value> dom(built, false);
    auto events = ParseEvents(c.text, dom);
    EXPECT_EQ(bool(events), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(built, *v) << c.name;
      EXPECT_EQ(*f, *v) << c.name;
      EXPECT_EQ(ParseOrDiscarded(c.text), *v) << c.name;
    }
    // The unclosed text is wrong in two ways, too deep and cut short, so for it only the failure
    // is checked and not which error is given.
    if (!c.ok && !c.name.starts_with("unclosed")) {
      EXPECT_TRUE(base::Is(Check(c.text).error(), ErrTooDeep)) << c.name;
      EXPECT_TRUE(base::Is(f.error(), ErrTooDeep)) << c.name;
      EXPECT_TRUE(base::Is(events.error(), ErrTooDeep)) << c.name;
    }
    if (!c.ok && !c.name.starts_with("unclosed")) {
      EXPECT_EQ(v.error().Message(), "json: nested deeper than 1000 levels") << c.name;
      EXPECT_EQ(e.error().Message(), "json: nested deeper than 1000 levels") << c.name;
    }
  }
  // A document that is simply bad still says where.
  auto bad = Parse(R"({"a":})");
  ASSERT_FALSE(bad);
  // The library's own wording has to survive in the message, as it tells a syntax error from a
  // depth refusal.
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos) << bad.error().Message();
  // Parse takes exactly one document: a second value after it is an error, and so is an empty
  // text.
  EXPECT_FALSE(Parse("[1] 2"));
  EXPECT_FALSE(Parse(""));
}

TEST(ParseLimits, ExactParseKeepsNumbersAndKeyOrder) {
  // Ordinary writing would turn 500.0 into 500, 1e300 into 1e+300 and -0.0 into -0. The value of h
  // is 2^127 - 1, too large for 64 bits, while u is 2^64 - 1, the largest that still fits.
  const std::string text =
      R"([{"b":500.0,"a":1.50,"h":170141183460469231731687303715884105727,"i":-7,"u":18446744073709551615,)"
      R"("n":[1e300,-0.0,{"z":2.50,"y":null}],"s":"x"}])";
  auto v = ParseExact(text);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Write(*v, {.indent = "", .escapeHTML = true}).value(), text);
  EXPECT_EQ((*v)[0].begin().key(), "b");
  // An integer within 64 bits stays a real number that callers can read, not carried text.
  EXPECT_TRUE((*v)[0]["i"].is_number_integer());
}

}  // namespace
}  // namespace quorl::json
