/*
 * Table tests for finding a top-level member in compact JSON by scanning bytes, for skipping one
 * value, and for decoding a string member. The lookup relies on the skip to step over whole
 * values, and the string form relies on the lookup's count, so a fault in skipping can show up in
 * all three tables.
 */
#include "engine/jsonkey/jsonkey.h"

#include <gtest/gtest.h>

namespace quorl::jsonkey {
namespace {

TEST(TopLevelValue, Table) {
  struct Case {
    std::string name, text, key, value;
    int count;
  };
  // Nested keys go uncounted because each value is skipped whole. An unterminated value runs to
  // the end of the text and still counts as one.
  const std::vector<Case> cases = {
      {"first member", R"({"_id":"a","x":1})", "_id", R"("a")", 1},
      {"last member", R"({"x":1,"_id":7})", "_id", "7", 1},
      {"absent", R"({"x":1})", "_id", "", 0},
      {"empty object", "{}", "_id", "", 0},
      {"nested key does not count", R"({"a":{"_id":"in"},"b":["_id"]})", "_id", "", 0},
      {"repeated: first value, both counted", R"({"_id":"a","_id":"b"})", "_id", R"("a")", 2},
      {"escaped key spelling", R"({"\u005fid":"k"})", "_id", R"("k")", 1},
      {"escaped and plain both count", R"({"\u005fid":"k","_id":"j"})", "_id", R"("k")", 2},
      {"value holding braces and quotes", R"({"a":"}{\"","_id":{"b":[1,"]"]}})", "_id", R"({"b":[1,"]"]})", 1},
      {"key holding an escaped quote", R"({"a\"b":1,"_id":null})", "_id", "null", 1},
      {"unterminated value", R"({"_id":"abc)", "_id", R"("abc)", 1},
      {"not an object", R"(["_id"])", "_id", "", 0},
  };
  for (const auto& c : cases) {
    // The returned view points into c.text, so the text must outlive it; a temporary string here
    // would leave it dangling.
    const TopLevel got = TopLevelValue(c.text, c.key);
    EXPECT_EQ(got.Count, c.count) << c.name;
    EXPECT_EQ(got.Value, c.value) << c.name;
  }
}

TEST(SkipValue, Table) {
  struct Case {
    std::string name, text;
    size_t at, want;
  };
  // Each result is the index just past the value: "a\"b" takes six bytes, so 6. The bracket inside
  // a string does not close the array, and a start beyond the text gives its length.
  const std::vector<Case> cases = {
      {"string", R"("a\"b",1)", 0, 6},
      {"number", "12.5e3,", 0, 6},
      {"literal before brace", "true}", 0, 4},
      {"object with nested array", R"({"a":[1,{"b":"]"}]},2)", 0, 19},
      {"unbalanced runs to the end", R"([1,[2)", 0, 5},
      {"past the end", "1", 5, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipValue(c.text, c.at), c.want) << c.name;
}

TEST(StringValue, Table) {
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  // Two equal values still give none, since exactly one member is required. \x is no JSON escape,
  // so decoding fails.
  const std::vector<Case> cases = {
      {"plain", R"({"_id":"abc"})", "abc"},
      {"escapes decoded", R"({"_id":"a\u00e9\"b"})", "a\xC3\xA9\"b"},
      {"number", R"({"_id":5})", std::nullopt},
      {"null", R"({"_id":null})", std::nullopt},
      {"repeated", R"({"_id":"a","_id":"a"})", std::nullopt},
      {"absent", R"({"a":"b"})", std::nullopt},
      {"bad escape", R"({"_id":"\x"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StringValue(c.text, "_id"), c.want) << c.name;
}

}  // namespace
}  // namespace quorl::jsonkey
