// Node identity and integrity primitives of a library: Ed25519 node key
// pairs, node ids, signing and checking the canonical text of an operation,
// unwrapping a table data key under a library master key and the short id of
// a master key. Stateless; every function may run on any number of threads.
//
// Crypto comes from OpenSSL 3 (Ed25519, SHA-256, AES-256-GCM); only the
// canonical op text and the fixed labels are ours.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/base.h"

namespace quorl::keys {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// The node id of a public key: lower-case hex of SHA-256 of its bytes.
std::string Fingerprint(std::span<const uint8_t> pub);

struct Keypair {
  base::Bytes pub;   // 32 bytes
  base::Bytes priv;  // the 32-byte seed itself
};

// Derives the Ed25519 key pair of a 32-byte seed; any other length fails.
base::Result<Keypair> KeypairFromSeed(std::span<const uint8_t> seed);

// The canonical signed text of an operation: a fixed label line, then node
// id, seq, ts and type each followed by a line feed, then the body text.
std::string OpPayload(std::string_view nodeID, int64_t seq, int64_t ts, std::string_view opType,
                      std::string_view bodyJSON);

// Pure Ed25519 signature (64 bytes) of `payload` under the key expanded from
// a 32-byte seed; a seed of any other length is refused before signing.
base::Result<base::Bytes> SignOp(std::span<const uint8_t> privSeed, std::span<const uint8_t> payload);
inline base::Result<base::Bytes> SignOp(std::span<const uint8_t> privSeed, std::string_view payload) {
  return SignOp(privSeed, base::AsBytes(payload));
}

// True only for a valid signature; false for a public key other than 32
// bytes, a signature other than 64 bytes, or a failed check.
bool VerifyOp(std::span<const uint8_t> pub, std::span<const uint8_t> payload, std::span<const uint8_t> sig);
inline bool VerifyOp(std::span<const uint8_t> pub, std::string_view payload, std::span<const uint8_t> sig) {
  return VerifyOp(pub, base::AsBytes(payload), sig);
}

// A public key parsed once, for checking many signatures of one author:
// VerifyOp parses the key and sets up the check on every call, which costs
// about a tenth of the check itself and takes OpenSSL's shared locks.
// Immutable once made; Verify may run on any number of threads at once
// (each thread keeps its own prepared check per key, a few keys per thread).
class PublicKey {
 public:
  // Null for a key other than 32 bytes or one OpenSSL refuses.
  static std::shared_ptr<const PublicKey> Parse(std::span<const uint8_t> pub);
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // The same answer as VerifyOp with this key: true only for a valid
  // signature of exactly 64 bytes.
  bool Verify(std::span<const uint8_t> payload, std::span<const uint8_t> sig) const;
  bool Verify(std::string_view payload, std::span<const uint8_t> sig) const {
    return Verify(base::AsBytes(payload), sig);
  }

  struct Impl;

 private:
  explicit PublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a data key wrapped under a library master key: standard base64 of
// nonce (12 bytes) || AES-256-GCM ciphertext and tag, the key-encryption key
// being SHA-256 of a fixed label and the master key text, `aad` the
// additional data. Base64 and authentication errors pass up unchanged.
base::Result<std::string> UnwrapKey(std::string_view masterKey, std::string_view wrappedB64,
                                    std::string_view aad);

// The short id of a master key: first 16 hex characters of SHA-256 of a
// fixed label and the master key text.
std::string KeyID(std::string_view masterKey);

// The cipher's authentication failure, returned by UnwrapKey.
extern const base::Error ErrOpen;  // "cipher: message authentication failed"

// Fixed labels; every node of a library must use the same values.
inline constexpr std::string_view kOpLabel = "quorl-op\n";    // 9 bytes
inline constexpr std::string_view kKekLabel = "quorl-kek|";   // 10 bytes
inline constexpr std::string_view kKeyIDLabel = "quorl-id|";  // 9 bytes

}  // namespace quorl::keys
