// Bencoding (BEP 3): the byte format of every extension message on the peer
// wire, of info dictionaries and of torrent files.
//
// Hand-written: no Debian package offers a bencode codec, and the exact
// error texts and lenient number reading are part of the wire's behaviour.
// Decoding is bounded: nesting deeper than kMaxDepth is refused and a byte
// string is only allocated once the input is known to hold all of it.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/allowance.h"
#include "engine/base/base.h"

namespace quorl::bencode {

class Value;
using List = std::vector<Value>;
// Keys are raw bytes ordered by unsigned byte value, the order of encoding.
using Dict = std::map<std::string, Value, std::less<>>;

// One bencoded value. Decoding yields integers, byte strings, lists and
// dictionaries; a null (left out of a dictionary when encoding) and a
// floating-point number (written as an integer when it has no fraction)
// exist for building messages only.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < 8))
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::span<const uint8_t> v) : v_(std::string(base::AsText(v))) {}
  Value(const base::Bytes& v) : Value(std::span<const uint8_t>(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Dict v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsDict() const { return std::holds_alternative<Dict>(v_); }

  // The value as that kind, or nullptr when it is another kind.
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const double* Float() const { return std::get_if<double>(&v_); }
  const std::string* Str() const { return std::get_if<std::string>(&v_); }
  // The string to take out of a value the caller owns (megabytes of a
  // message need not be copied to be kept).
  std::string* Str() { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Dict* AsDict() const { return std::get_if<Dict>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  Dict* AsDict() { return std::get_if<Dict>(&v_); }

  // A dictionary's entry, or nullptr when this is no dictionary or lacks it.
  const Value* Get(std::string_view key) const;

  bool operator==(const Value& o) const = default;

  // Name of the held kind, for messages: "<nil>", "int64", "float64",
  // "string", "list" or "dict".
  std::string TypeName() const;

 private:
  std::variant<std::monostate, int64_t, double, std::string, List, Dict> v_;
};

// Deeper nesting than this is refused when decoding. The engine's own
// messages use a handful of levels; torrent file trees one per directory.
inline constexpr int kMaxDepth = 256;

// The encoded bytes of a value. Fails with "bencode: non-integer number %v"
// for a fractional or non-finite number, "bencode: number out of range %v"
// for a whole number beyond 64 bits, and "bencode: cannot encode <nil>" for
// a null outside a dictionary.
base::Result<std::string> Encode(const Value& v);
// The same bytes appended to `out`, for a caller that puts a header before
// them without a second copy of a large value.
base::Status EncodeTo(std::string& out, const Value& v);
// A dictionary's, without first copying it into a Value.
base::Status EncodeTo(std::string& out, const Dict& d);
// The length of Encode's bytes (a number it refuses counts as nothing), so
// that a large message is made in one allocation of its exact size.
size_t EncodedSize(const Value& v);
size_t EncodedSize(const Dict& d);
// EncodeTo of `d` with one more entry, `key` -> a byte string of `bigSize`
// bytes, of which only the length prefix is written: the string's bytes
// belong at the returned offset of `out`, for a writer that sends them from
// where they are instead of copying megabytes into the message. `key` must
// not be in `d` ("bencode: key %q given twice"); nothing is appended on
// failure.
base::Result<size_t> EncodeWithGap(std::string& out, const Dict& d, std::string_view key, size_t bigSize);

// The one value the bytes hold; errors as the peer wire expects them
// ("bencode: truncated", "bencode: %d trailing bytes", ...).
base::Result<Value> Decode(std::string_view data);
inline base::Result<Value> Decode(std::span<const uint8_t> data) { return Decode(base::AsText(data)); }
// The same for bytes from outside: every string, list slot and dictionary
// entry the tree holds is spent from `allow` before it is made (what the
// allocator is asked for, not what the bytes weigh), and a refusal ends the
// decode with "bencode: decoded value over its budget (%d bytes built of a
// %d-byte input)". A list of empty strings costs some twenty times its
// weight; a message of a few large strings about its weight.
base::Result<Value> Decode(std::string_view data, base::Allowance& allow);
inline base::Result<Value> Decode(std::span<const uint8_t> data, base::Allowance& allow) {
  return Decode(base::AsText(data), allow);
}

}  // namespace quorl::bencode
