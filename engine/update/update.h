// Signed release manifests: which engine release a library carries, its
// artifact per platform, and the version rules that say whether a node may
// move from one release to another. A manifest is signed with Ed25519 by a
// release key; a node only believes manifests whose signer it trusts.
//
// The signed text is fixed byte for byte (see SigPayload), so that a
// publisher and every node agree on it whatever order the JSON carries its
// canary list or artifacts in. Stateless; safe from any thread (Sign changes
// the manifest it is given).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

namespace quorl::update {

// The first line of every signed manifest text, so that a signature made for
// something else (an operation, another product) never reads as a release.
inline constexpr std::string_view kSigLabel = "QUORL-REL1";
static_assert(kSigLabel.size() == 10);

inline constexpr size_t kSeedSize = 32;

// One platform's artifact: its blob in the library, its SHA-256 in hex and
// its size in bytes.
struct Artifact {
  std::string Blob;
  std::string SHA256;
  int64_t Size = 0;
  bool operator==(const Artifact&) const = default;
};

// JSON keys in field order: "version", "released", "artifacts", "canary"
// (left out when empty), "soakSecs" (left out when 0), "signer", "sig".
struct Manifest {
  std::string Version;
  int64_t Released = 0;  // the publisher's unit
  std::map<std::string, Artifact> Artifacts;  // platform key -> artifact
  std::vector<std::string> Canary;
  int64_t SoakSecs = 0;
  std::string Signer;  // lower-case hex of the 32-byte public key
  std::string Sig;     // lower-case hex of the 64-byte signature

  // Signs with a 32-byte Ed25519 seed: sets Signer and Sig.
  base::Status Sign(std::span<const uint8_t> seed);
  // Checks the signer against the trusted keys (hex, either case, spaces
  // around ignored) and the signature against the signed text.
  base::Status Verify(const std::vector<std::string>& trusted) const;
  // Two-space indented JSON, keys in field order, platforms ascending.
  base::Result<std::string> Marshal() const;
};

// The signed text: the label, then "version=", "released=", "soak=",
// "canary=" (sorted, comma-joined) and one "art[<len>]=<key>|<blob>|<sha>|
// <size>" per platform in key order, each on its own line, no final line
// feed. Signer and Sig are not part of it.
std::string SigPayload(const Manifest& m);

// Decodes a manifest without verifying it.
base::Result<Manifest> Parse(std::string_view json);

// vMAJOR.MINOR.PATCH with an optional suffix after the first "-" or "+".
struct Version {
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre;  // empty for a plain release
  std::string Raw;  // exactly as passed in
};
// Trims, drops one leading "v", splits the suffix off; three decimal parts.
base::Result<Version> ParseVersion(std::string_view text);

// Whether a build running `current` may move to `next`: true for a newer
// release, false (no error) for the same one; an error for an older one or
// for either text not being a release version.
base::Result<bool> Upgradeable(std::string_view current, std::string_view next);

// The newest version among manifest documents signed by a trusted key, as
// its manifest writes it; equal versions keep the earlier document. Empty
// when none survives.
std::string NewestVersion(const std::vector<std::string>& docs, const std::vector<std::string>& trusted);

// Whether a node running `version` should move to `latest`: false when
// either is empty, they are equal, or `latest` is no upgrade over it.
bool StaleAgainst(std::string_view version, std::string_view latest);

}  // namespace quorl::update
