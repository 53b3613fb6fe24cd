// Top-level key scanning of compact JSON object texts, without decoding
// them: the raw document put finds a document's "_id" this way.
//
// The scanner assumes the compact text of one JSON object (no white space
// between tokens) and never reads past the end of its input; on malformed
// text it stops early rather than fails. Pure functions: any number of
// threads may call them at once. Returned views point into `text`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::jsonkey {

// The raw bytes of the value of the first top-level member named `key`, and
// how many top-level members carry that name. A key written with escapes
// (for example "\u005fid") matches its decoded text.
struct TopLevel {
  std::string_view Value;  // empty when Count is 0
  int Count = 0;
};
TopLevel TopLevelValue(std::string_view text, std::string_view key);

// The index just after the JSON value starting at `i` (a string, object,
// array or scalar); the end of the text when the value is unterminated.
size_t SkipValue(std::string_view text, size_t i);

// The decoded text of `key`'s value when exactly one top-level member
// carries the key and its value is a JSON string; none otherwise.
std::optional<std::string> StringValue(std::string_view text, std::string_view key);

}  // namespace quorl::jsonkey
