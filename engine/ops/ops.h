// The signed operation record of a library's op log and its validity test,
// plus its JSON form (the form in which ops travel between nodes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/allowance.h"
#include "engine/base/base.h"

namespace quorl::ops {

struct Op {
  std::string NodeID;  // author's node id
  int64_t Seq = 0;     // author's sequence number, from 1
  int64_t TS = 0;      // author's time stamp, Unix ms
  std::string Type;    // "file_add", "txn", ...
  std::string Body;    // the exact JSON text the author signed
  std::string Sig;     // hex of the 64-byte Ed25519 signature
  std::string Pubkey;  // hex of the author's 32-byte public key

  bool operator==(const Op&) const = default;
};

// True when the op is authentic: Pubkey decodes (either hex case) to 32
// bytes whose fingerprint equals NodeID exactly, and Sig (hex) is a valid
// signature of the op's canonical text. Never fails otherwise.
bool Valid(const Op& op);

// The JSON object of an op: keys node_id, seq, ts, type, body, sig, pubkey
// in that order; the body travels as a JSON string holding its text.
std::string ToJSON(const Op& op);
std::string ListToJSON(const std::vector<Op>& list);
// Reads an op object; a missing sig or pubkey reads as empty text, other
// fields must have their JSON types (seq and ts integers).
base::Result<Op> FromJSON(std::string_view text);
base::Result<std::vector<Op>> ListFromJSON(std::string_view text);
// The same for a peer's list: every op kept (its record and each field's
// bytes) is spent from `allow` first, and a refusal ends the read with "ops:
// list over its budget (%d bytes built after %d op(s))".
base::Result<std::vector<Op>> ListFromJSON(std::string_view text, base::Allowance& allow);

}  // namespace quorl::ops
