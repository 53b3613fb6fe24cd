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
// Parse for callers that treat every failure alike (not JSON, too deep): the
// document, or a discarded value (is_discarded()).
Value ParseOrDiscarded(std::string_view text);
// The library's parse with a callback that filters what is kept (see
// nlohmann's parser_callback_t), after Check has found the text to be one
// document within MaxDepth. Errors: those of Check.
base::Result<Value> ParseFiltered(std::string_view text, const Value::parser_callback_t& keep);

// Runs the library's event parser over the text with `handler` (any type
// the library takes as a SAX handler), stopping at the first level past
// MaxDepth with the refusal above. With `strict` false, text after the
// document is ignored. Errors: that refusal, "json: invalid document" when
// the text does not parse or the handler stops it.
template <class Handler>
base::Status ParseEvents(std::string_view text, Handler& handler, bool strict = true);

// Every parse of a JSON text goes through the functions above: they are the
// ones that bound its nesting. A test fails the build's test run when code
// outside this component calls the library's own parse.

// A value holding JSON text that the writer copies unchanged.
Value Raw(std::string_view jsonText);
Ordered RawOrdered(std::string_view jsonText);

struct Style {
  // Indentation per level; empty writes the compact form.
  std::string indent{};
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

// ------------------------------------------------------------- mechanism

namespace detail {

base::Error tooDeep();

// Forwards every event to the handler and counts the nesting on the way.
template <class Handler>
struct DepthLimited {
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Handler& h;
  int depth = 0;
  bool deep = false;

  bool null() { return h.null(); }
  bool boolean(bool v) { return h.boolean(v); }
  bool number_integer(number_integer_t v) { return h.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return h.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return h.number_float(v, s); }
  bool string(string_t& v) { return h.string(v); }
  bool binary(binary_t& v) { return h.binary(v); }
  bool start_object(std::size_t n) { return open() && h.start_object(n); }
  bool key(string_t& k) { return h.key(k); }
  bool end_object() { return --depth, h.end_object(); }
  bool start_array(std::size_t n) { return open() && h.start_array(n); }
  bool end_array() { return --depth, h.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return h.parse_error(at, token, e);
  }

 private:
  bool open() {
    if (++depth > MaxDepth) deep = true;
    return !deep;
  }
};

}  // namespace detail

template <class Handler>
base::Status ParseEvents(std::string_view text, Handler& handler, bool strict) {
  detail::DepthLimited<Handler> d{handler};
  if (Value::sax_parse(text.begin(), text.end(), &d, nlohmann::json::input_format_t::json, strict)) return {};
  if (d.deep) return base::Fail(detail::tooDeep());
  return base::Failf("json: invalid document");
}

}  // namespace quorl::json
