// The client of the rendezvous service's public library directory: a list of
// libraries that anyone may read. A node publishes one signed listing for its
// library (name, a line about it, an address a guest can reach, how many nodes
// it knows, when), replaces it by publishing again, withdraws it with a
// signed request, and reads the whole list back, checking every listing's
// signature itself: the service is trusted to store and serve, never to vouch.
//
// Wire, under a base address (trailing "/" removed):
//   PUT    <base>/v1/dir/<node id>   a listing {"entry", "pubkey", "sig"}
//   DELETE <base>/v1/dir/<node id>   a withdrawal {"nonce", "pubkey", "sig"}
//   GET    <base>/v1/dir             {"entries": [listing, …]}
// The signature of a listing is pure Ed25519 over Canonical(entry); that of
// a withdrawal over the nonce text (NonceLabel and the time in Unix ms).
//
// Stateless: every function may run on any number of threads at once. Each
// call makes its own HTTP exchange through libcurl and blocks its caller for
// at most Timeout. Nothing is retried or stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

namespace quorl::directory {

// One call's whole exchange (connection, request, reply) ends within this.
inline constexpr base::Duration Timeout = std::chrono::seconds(10);
// The most of a list reply that is read; a longer one is cut and then fails
// to decode.
inline constexpr size_t ListLimit = size_t{4} << 20;
// The most of a refusal's body quoted in the error.
inline constexpr size_t ErrorBodyLimit = 200;
// The fixed ten characters that begin every withdrawal nonce; the service
// must expect the same.
inline constexpr std::string_view NonceLabel = "quorl-dir:";

// One listing.
struct Entry {
  std::string NodeID;       // "node_id": 64 lower-case hex digits, SHA-256 of the public key
  std::string Library;      // "library"
  std::string Description;  // "description": one line, may be empty
  std::string Address;      // "address": host:port a guest can reach
  int64_t Nodes = 0;        // "nodes": nodes the publisher knows, itself included
  int64_t PublishedAt = 0;  // "published_at": Unix ms

  bool operator==(const Entry&) const = default;
};

// A listing as read back, with the verdict of its check.
struct Listed {
  directory::Entry Entry;
  bool Verified = false;
  std::string Problem;  // why the check failed; empty when it passed
};

// A listing as it travels: the entry, the publisher's key and the signature,
// both as lower-case hex text.
struct Listing {
  directory::Entry Entry;
  std::string PubKey;
  std::string Sig;
};

// The bytes that are signed: one JSON object with the six keys in byte order
// ("address", "description", "library", "node_id", "nodes",
// "published_at"), no white space, numbers as plain integers, texts with
// ", \ and control characters escaped (\b \f \n \r \t, others \u00xx), <, >
// and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and each byte
// that is not valid UTF-8 as \ufffd. Never fails.
std::string Canonical(const Entry& e);

// The node id of a public key: lower-case hex of SHA-256 over its bytes.
std::string NodeIDOf(std::span<const uint8_t> pub);

// Checks one listing, the first failing check giving the error: "bad public
// key" (not 32 bytes of hex), "bad signature" (not 64 bytes of hex), "node id
// is not the hash of the key" (compared exactly: an upper-case id fails),
// "signature does not verify".
base::Status Verify(std::string_view pubHex, std::string_view sigHex, const Entry& e);

// Signs and sends `e` with PUT. An empty NodeID becomes NodeIDOf(pub); any
// other id than that fails with "the entry's node id is not this node's" and
// sends nothing. A transport failure (the time-out included) is returned as
// libcurl reports it; a status other than 2xx fails with "the directory
// answered %s: %s" (the status line, such as "409 Conflict", and at most
// ErrorBodyLimit bytes of the reply body, trimmed).
base::Status Publish(std::string_view base, std::span<const uint8_t> seed, std::span<const uint8_t> pub, Entry e);

// Withdraws this key's listing with a signed nonce, by DELETE; failures as
// for Publish.
base::Status Unpublish(std::string_view base, std::span<const uint8_t> seed, std::span<const uint8_t> pub);

// Reads the whole directory: every listing in the order received, each
// checked (a failed check marks it, never drops it); empty, not an error,
// when nothing is listed. Failures: the transport's; "the directory answered
// %s" for a status other than 2xx (its body unread); the decoding error of
// a reply that is not the list (one cut at ListLimit included). A list of
// 256 listings or more is checked on several threads of its own, one per
// processor at most, all joined before it returns.
base::Result<std::vector<Listed>> List(std::string_view base);

// JSON texts of the records, keys in field order, texts HTML-safe: an entry
// {"node_id", "library", "description", "address", "nodes",
// "published_at"}; a read-back listing {"entry", "verified", "problem" (left
// out when empty)}; a listing on the wire {"entry", "pubkey", "sig"}.
std::string EntryJSON(const Entry& e);
std::string ListedJSON(const Listed& l);
std::string ListingJSON(const Listing& l);

// Decodes one listing on the wire. A missing key reads as empty or 0; a key
// of the wrong type, or a text that is not a JSON object, is an error.
base::Result<Listing> ParseListing(std::string_view text);
// Decodes a list reply {"entries": [...]} (a missing or null list is empty).
base::Result<std::vector<Listing>> ParseList(std::string_view text);

}  // namespace quorl::directory
