// Helpers shared by the vault's source files; not part of its surface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/json/json.h"
#include "internal/vault/vault.h"

namespace brindlock::vault::internal {

// Open into the caller's buffer, which holds at least the plaintext (the
// sealed size less 40 bytes): the plaintext's size, or Open's errors.
quorl::base::Result<size_t> openInto(std::span<const uint8_t> key, std::span<const uint8_t> aad,
                                     std::span<const uint8_t> sealed, std::span<uint8_t> out);
// The associated data of a record by its name, written into `aad`.
void entryAADInto(std::string_view recordName, quorl::base::Bytes& aad);

// Fills the buffer from the system's random source; without one the process
// ends with "no randomness: " and the cause, as nothing safe can go on.
void mustRand(std::span<uint8_t> out);

// Gives every page of `b` its memory now, so that the first writes into
// it later do not each wait for a fresh page.
void prefault(std::span<uint8_t> b);
// A uniform integer in [0, n) by rejection sampling; n > 0.
uint32_t randN(uint32_t n);
// A uniform random permutation of 0 … n-1.
std::vector<int> perm(int n);

// Unicode code points of UTF-8 text, an invalid byte counting as one.
size_t runeCount(std::string_view s);
// Simple Unicode lower-casing; invalid bytes become U+FFFD.
std::string lower(std::string_view s);
// The text without surrounding Unicode white space.
std::string_view trimSpace(std::string_view s);

// JSON field readers: a missing or null field leaves `out` unchanged; any
// other type is an error naming the key.
quorl::base::Status getString(const quorl::json::Value& o, const char* key, std::string& out);
quorl::base::Status getUint(const quorl::json::Value& o, const char* key, uint64_t max, uint64_t& out);
quorl::base::Status getInt64(const quorl::json::Value& o, const char* key, int64_t& out);
quorl::base::Status getBool(const quorl::json::Value& o, const char* key, bool& out);
quorl::base::Status getBytes(const quorl::json::Value& o, const char* key, quorl::base::Bytes& out);
// Zeroes every text held by a parsed JSON value, at any depth.
void wipeJSON(quorl::json::Value& v);

// The removed-device list of the "brindlock.removed" record: a JSON array
// of {id, name, at, by} (null reads as none), and its compact writing.
quorl::base::Result<std::vector<RemovedDevice>> parseRemoved(std::span<const uint8_t> data);
std::string marshalRemoved(const std::vector<RemovedDevice>& list);

}  // namespace brindlock::vault::internal
