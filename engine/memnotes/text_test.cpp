// Identifier tokens, previews and token estimates.
#include <gtest/gtest.h>

#include "engine/json/json.h"
#include "engine/memnotes/internal.h"
#include "engine/memnotes/memnotes.h"

namespace mn = quorl::memnotes;
using quorl::json::Value;
using Strings = std::vector<std::string>;

TEST(IdentifierTokens, Table) {
  struct Case {
    const char* name;
    std::string text;
    Strings want;
  };
  // Some cases turn on where a match may end. In "1.2.3.4.5" the first match takes four parts, and
  // the ".5" left over has too few parts for another. In "#123x" no word boundary follows the 3,
  // and falling back to "#12" fails as well because a digit follows. In "123456.7" the dot ends a
  // word, so the hex pattern finds 123456 on its own.
  const Case cases[] = {
      {"one of each kind in kind order", "#42 ABC-123 deadbeef12 v1.2.3", {"v1.2.3", "deadbeef12", "ABC-123", "#42"}},
      {"the four in order", "v1.2.3 deadbeef12 ABC-123 #42", {"v1.2.3", "deadbeef12", "ABC-123", "#42"}},
      {"a version named twice", "fixed in v1.2.3, see v1.2.3 and 2.0", {"v1.2.3", "2.0"}},
      {"no identifiers", "where did I leave the keys?", {}},
      {"four parts at most", "1.2.3.4.5", {"1.2.3.4"}},
      {"version inside a word is no token", "xv1.2 1.2x", {}},
      {"hex runs: lower case, 6 to 64", "abc123 ABC123 abc12 0123456789abcdef", {"abc123", "0123456789abcdef"}},
      {"hex run too long", std::string(65, 'a'), {}},
      {"ticket keys", "A-1 AB-1 ABCDEFGHIJ-9 ABCDEFGHIJK-9 Ab-1", {"AB-1", "ABCDEFGHIJ-9"}},
      {"issue numbers need two digits", "#1 #12 #123x #0042", {"#12", "#0042"}},
      {"a version's digits also make a hex run", "123456.7", {"123456.7", "123456"}},
      {"non-ASCII letters are no word characters", "é1.2", {"1.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mn::IdentifierTokens(c.text), c.want);
  }
}

TEST(RecallPreviews, ShapesEachDecodableDocument) {
  std::string long700(700, 'x');
  std::vector<std::string> docs = {
      R"({"_id":"a","text":")" + long700 + R"(","emb":[0.1,0.2],"source":"s"})",
      "not json",
      R"([1,2])",
      R"({"_id":"b","text":"short"})",
      R"({"_id":"c","text":5})",
  };
  // Distances are matched to documents by position in the input, so the two undecodable texts
  // still use up theirs and "b" gets 0.25.
  std::vector<double> dists = {0.12345, 0.5, 0.5, 0.25};  // none for "c"
  auto got = mn::RecallPreviews(docs, dists, 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["_id"], "a");
  EXPECT_FALSE(got[0].contains("emb"));
  // The length is that of the full text, not of the 600 bytes kept.
  EXPECT_EQ(got[0]["textLen"], 700);
  EXPECT_EQ(got[0]["text"], std::string(600, 'x') + "\u2026");
  // 1 - 0.12345 = 0.87655, which times 1000 is 876.55, rounds to 877 and gives 0.877.
  EXPECT_DOUBLE_EQ(got[0]["similarity"].get<double>(), 0.877);
  EXPECT_EQ(got[0]["source"], "s");
  EXPECT_EQ(got[1]["text"], "short");
  EXPECT_EQ(got[1]["textLen"], 5);
  EXPECT_DOUBLE_EQ(got[1]["similarity"].get<double>(), 0.75);
  EXPECT_FALSE(got[2].contains("similarity"));
  EXPECT_FALSE(got[2].contains("textLen"));
  // A text that is not a string passes through unchanged, without a length.
  EXPECT_EQ(got[2]["text"], 5);
}

TEST(RecallPreviews, Limits) {
  struct Case {
    const char* name;
    int max;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"0 means 600", 0, std::string(601, 'a'), std::string(600, 'a') + "\u2026"},
      {"exactly the limit is not cut", 0, std::string(600, 'a'), std::string(600, 'a')},
      {"negative never cuts", -1, std::string(700, 'a'), std::string(700, 'a')},
      {"a small maximum", 3, "abcdef", "abc\u2026"},
      // "é" is two bytes; a cut inside it steps back to before it.
      {"a cut inside a character", 3, "ab\u00e9cd", "ab\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = {{"_id", "x"}, {"text", c.text}};
    auto got = mn::RecallPreviews({doc.dump()}, {}, c.max);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["text"], c.want);
    // Bytes are counted before the cut, so the case with the two-byte character gives 6, not 5.
    EXPECT_EQ(got[0]["textLen"], c.text.size());
  }
}

TEST(EstimateTokensJSON, Table) {
  struct Case {
    const char* name;
    Value v;
    int64_t want;
  };
  // The estimate is (bytes + 3) / 4 in whole numbers: 4 bytes give 1, 5 give 2, 13 give 4. The "<"
  // case shows the escaping: unescaped it would be 3 bytes and give 1. NaN cannot be written as
  // JSON, which gives 0 rather than an error.
  const Case cases[] = {
      {"null", Value(), 1},                                 // "null": 4 bytes
      {"five bytes round up", Value("abc"), 2},             // "\"abc\""
      {"keys sorted, compact", Value{{"b", 1}, {"a", 2}}, 4},  // {"a":2,"b":1}: 13 bytes
      {"escaped <", Value("<"), 2},                         // "\u003c": 8 bytes
      {"empty list", Value::array(), 1},
      {"no JSON form", Value(std::nan("")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mn::EstimateTokensJSON(c.v), c.want);
  }
}

TEST(QuoteMeta, EscapedTokensMatchThemselvesOnly) {
  EXPECT_EQ(mn::quoteMeta("v1.2.3"), R"(v1\.2\.3)");
  // The # and - at the end stay bare, as neither has a special meaning outside a character class.
  EXPECT_EQ(mn::quoteMeta(R"(a+b*c?(d)|[e]{f}^$\g#-)"), R"(a\+b\*c\?\(d\)\|\[e\]\{f\}\^\$\\g#-)");
  // Each quoted string must compile as a pattern and match its own source in full, which covers
  // backslashes and brackets too.
  for (const char* s : {"v1.2.3", "a+b*c?(d)|[e]{f}^$\\g", "x.y"}) {
    RE2 re(mn::quoteMeta(s));
    ASSERT_TRUE(re.ok()) << s;
    EXPECT_TRUE(RE2::FullMatch(s, re)) << s;
  }
  // PartialMatch searches anywhere in the text, so this fails as soon as one dot is left
  // unescaped.
  EXPECT_FALSE(RE2::PartialMatch("v1x2x3", RE2(mn::quoteMeta("v1.2.3"))));
}

TEST(WikiLinks, NamesInOrder) {
  // Repeated names are kept here, so a caller that wants each name once has to remove the
  // duplicates itself. Spaces and empty names fall outside the pattern.
  EXPECT_EQ(mn::wikiLinks("see [[alpha]], [[be-ta_1.x]] and [[alpha]]; not [[a b]] or [[]] or [x]"),
            (Strings{"alpha", "be-ta_1.x", "alpha"}));
  // A name cannot contain a bracket, so the match starts at the second opening bracket and the
  // outer pair is ignored.
  EXPECT_EQ(mn::wikiLinks("[[[nested]]]"), (Strings{"nested"}));
}
