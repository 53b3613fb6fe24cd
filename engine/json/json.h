// JSON: parsing through nlohmann-json and one canonical writer for texts that
// must come out byte for byte the same on every node: object keys in byte
// order, <, > and & escaped, shortest round-trip numbers, raw JSON carried
// unchanged, and an indented form for configuration files.
//
// This header pulls in nlohmann-json: include it from .cpp files only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/base/base.h"

namespace quorl::json {

using Value = nlohmann::json;            // objects keep keys in byte order
using Ordered = nlohmann::ordered_json;  // objects keep insertion order

// Every parse refuses a document nested deeper than this many arrays and
// objects ("json: nested deeper than 1000 levels"), so that what comes from
// outside (request bodies, peer messages, files from peers) never reaches a
// recursive walk of the value that could exhaust the stack. The parse ends
// at the first level too deep.
inline constexpr int MaxDepth = 1000;
// Wrapped by that refusal (compare with base::Is).
extern const base::Error ErrTooDeep;  // "json: nested too deep"

base::Result<Value> Parse(std::string_view text);
base::Result<Ordered> ParseOrdered(std::string_view text);
// As ParseOrdered, but a number that is not an integer of 64 bits keeps its
// text (as Raw), so writing the value again gives the very digits read:
// "500.0", "1.50", a 128-bit integer.
base::Result<Ordered> ParseExact(std::string_view text);
// Whether the text is one JSON document within MaxDepth, without building
// it (for bodies too large to decode twice). The errors of Parse.
base::Status Check(std::string_view text);

// A value holding JSON text that the writer copies unchanged.
Value Raw(std::string_view jsonText);
Ordered RawOrdered(std::string_view jsonText);

struct Style {
  // Indentation per level; empty writes the compact form.
  std::string indent;
  // Escape <, > and & as \u003c, \u003e and \u0026.
  bool escapeHTML = true;
};

// Canonical text of a value. Integers print as integers, other numbers in
// the shortest form that reads back to the same double (exponent form below
// 1e-6 and from 1e21 up); NaN and infinities are an error.
base::Result<std::string> Write(const Value& v, const Style& style = {});
base::Result<std::string> Write(const Ordered& v, const Style& style = {});
// Two-space indented form used for configuration files.
base::Result<std::string> WriteIndented(const Value& v);
base::Result<std::string> WriteIndented(const Ordered& v);

// The JSON string literal of a text (invalid UTF-8 becomes U+FFFD).
std::string QuoteString(std::string_view s, bool escapeHTML = true);
// The JSON text of a number (as Write prints it); empty for NaN/Inf.
std::string FormatNumber(double v);

}  // namespace quorl::json
