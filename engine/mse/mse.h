// Message stream encryption (BitTorrent protocol encryption), answering side
// only: this node accepts obfuscated connections from ordinary BitTorrent
// clients but never opens one. Accept runs the whole handshake (768-bit
// Diffie-Hellman, synchronisation on a hash keyed by an info hash both sides
// know, RC4 or plaintext selection) and returns a stream that carries the
// ordinary peer wire afterwards. It proves no node identity.
//
// Diffie-Hellman and SHA-1 come from OpenSSL 3; RC4 from its legacy provider,
// loaded into a private library context. The legacy module ships apart from
// libcrypto, so where it cannot be loaded a small RC4 of our own stands in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/base.h"
#include "engine/stream/stream.h"

namespace quorl::mse {

// A 20-byte BitTorrent info hash (v2 hashes travel truncated to 20 bytes).
using InfoHash = std::array<uint8_t, 20>;

struct Accepted;
// The info hashes this node serves, in order of preference. Called once per
// handshake, after the initiator has shown it knows the shared secret.
using Candidates = std::function<std::vector<InfoHash>()>;

inline constexpr size_t kKeyLen = 96;         // bytes of a public value and of S
inline constexpr size_t kMaxPad = 512;        // longest PadB, PadC, PadD
inline constexpr size_t kDiscardRC4 = 1024;   // keystream bytes dropped after keying
inline constexpr uint32_t kCryptoPlain = 1;   // plaintext after the handshake
inline constexpr uint32_t kCryptoRC4 = 2;     // RC4 after the handshake
inline constexpr size_t kSearchLimit = 4096;  // bytes after Ya within which req1 must appear
inline constexpr size_t kMaxIA = 2048;        // largest initial payload accepted
// The deadline the caller sets on the connection before Accept.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

// Fixed-text failures of Accept.
extern const base::Error ErrUnknownInfohash;  // "no infohash this node serves matches the encrypted request"
extern const base::Error ErrBadVC;            // "VC did not decrypt to zero — wrong key or not MSE"

// An RC4 keystream whose first kDiscardRC4 bytes were thrown away at keying.
// Movable, not copyable; one instance serves one direction of a stream.
class RC4 {
 public:
  RC4(RC4&&) noexcept;
  RC4& operator=(RC4&&) noexcept;
  ~RC4();
  // XORs the next buf.size() keystream bytes into buf.
  base::Status Apply(std::span<uint8_t> buf);

  struct State;

 private:
  friend base::Result<RC4> NewRC4(std::span<const uint8_t> key);
  friend base::Result<RC4> NewOwnRC4ForTest(std::span<const uint8_t> key);
  explicit RC4(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// RC4 keyed with `key` (1 to 256 bytes), first 1024 keystream bytes dropped.
base::Result<RC4> NewRC4(std::span<const uint8_t> key);
// The same from the stand-in RC4, whether or not the provider loaded; lets
// tests hold the two against each other.
base::Result<RC4> NewOwnRC4ForTest(std::span<const uint8_t> key);

// The stream an accepted handshake leaves: the initial payload first, then
// the wrapped stream, decrypted and encrypted with RC4 when that was chosen.
// Close, addresses and deadlines pass straight to the wrapped stream. One
// reader and one writer may work at once; two of either must take turns.
class Conn final : public stream::Conn {
 public:
  // While initial payload is left, returns as much of it as fits and nothing
  // from the stream in that call.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Encrypts a copy (RC4) and writes it in one write.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(stream::Time t) override { return inner_->SetDeadline(t); }
  base::Status SetReadDeadline(stream::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(stream::Time t) override { return inner_->SetWriteDeadline(t); }

 private:
  friend base::Result<Accepted> Accept(stream::ConnPtr, std::span<const uint8_t>, const Candidates&);
  Conn(stream::ConnPtr inner, std::optional<RC4> in, std::optional<RC4> out, base::Bytes pre);

  stream::ConnPtr inner_;
  std::optional<RC4> in_;   // decrypts what the initiator sends; absent for plaintext
  std::optional<RC4> out_;  // encrypts what this side sends; absent for plaintext
  base::Bytes pre_;         // decrypted initial payload not yet read
  size_t preOff_ = 0;
};

struct Accepted {
  std::shared_ptr<Conn> conn;
  InfoHash skey;  // the served info hash the initiator asked for
};

// Runs the answering side of the handshake on `c`. `pre` holds bytes the
// caller already read from `c` (they are consumed before the stream). Reads
// are exact: no byte behind the handshake is taken from the stream. On
// failure the stream is in an undefined state and the caller closes it.
base::Result<Accepted> Accept(stream::ConnPtr c, std::span<const uint8_t> pre,
                              const Candidates& candidates);

// True when `first20` starts neither a plain BitTorrent handshake (19 then
// "BitTorrent protocol") nor with `magic`; a magic that is empty or longer
// than 20 bytes never matches.
bool LooksLikeMSE(std::span<const uint8_t> first20, std::span<const uint8_t> magic);

}  // namespace quorl::mse
