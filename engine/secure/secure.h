// The secure channel: turns one byte stream between two nodes into an
// authenticated, encrypted stream. Each side proves its node identity (an
// Ed25519 key) by signing the handshake transcript; an ephemeral X25519
// exchange and HKDF-SHA256 give one AES-256-GCM key per direction; every
// write then travels as one sealed frame whose nonce carries the frame
// counter, so a changed, replayed, dropped or reordered frame fails to open.
//
// Crypto comes from OpenSSL 3; only the handshake layout and labels are ours.
//
// Handshake, each step in one write:
//   1 client → server (72): Magic, client ephemeral key, client identity key
//   2 server → client (128): server ephemeral key, server identity key,
//                            server signature
//   3 client → server (64): client signature
// A signature covers a role label and the transcript hash
//   TH = SHA-256(Magic ‖ client eph ‖ client id ‖ server eph ‖ server id).
// Frame: 4-byte big-endian length L (16 ≤ L ≤ kMaxFrame), then L bytes of
// AES-GCM output (ciphertext and 16-byte tag), no additional data; nonce =
// 4-byte direction prefix ‖ 64-bit big-endian frame counter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/base.h"
#include "engine/stream/stream.h"

namespace quorl::secure {

// Opens every client greeting; the sync server recognises the channel by it.
inline constexpr std::string_view Magic = "P2PSEC01";

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPlaintext = 32u << 20;
inline constexpr size_t kMaxFrame = kMaxPlaintext + kTagSize;
// The most plaintext one written frame carries: with its tag, 64 KiB.
inline constexpr size_t kWriteFrame = (64u << 10) - kTagSize;

// Fixed labels; both sides of every connection must use the same values.
// Role labels (10 bytes) share their first 9 bytes, as do the key labels.
inline constexpr std::string_view kServerRole = "P2PSEC01/s";
inline constexpr std::string_view kClientRole = "P2PSEC01/c";
inline constexpr std::string_view kClientToServerKey = "P2PSEC01/c2s";
inline constexpr std::string_view kServerToClientKey = "P2PSEC01/s2c";
// Nonce prefixes of the two directions.
inline constexpr std::string_view kClientToServerDir = "c2s:";
inline constexpr std::string_view kServerToClientDir = "s2c:";

// Handshake failures, compared by identity through any wrapping.
extern const base::Error ErrBadMagic;         // "secure handshake: bad magic"
extern const base::Error ErrServerSignature;  // "secure handshake: server signature invalid"
extern const base::Error ErrServerIdentity;   // "secure handshake: server identity mismatch"
extern const base::Error ErrClientSignature;  // "secure handshake: client signature invalid"
// The peer's ephemeral key gave an all-zero X25519 shared secret (a
// low-order point): no secret key can come from it.
extern const base::Error ErrZeroSecret;  // "secure handshake: key agreement: all-zero shared secret"

using Key = std::array<uint8_t, kKeySize>;

// An open channel. One reader and one writer may work at the same time;
// two writers (or two readers) must be serialised by the caller. Close,
// addresses and deadlines pass straight to the underlying stream. There is
// no rekeying and no close message.
class Conn final : public stream::Conn {
 public:
  // A channel over `raw` with keys agreed elsewhere (the handshakes below
  // make them). `sendDir` and `recvDir` are the 4-byte nonce prefixes.
  Conn(stream::ConnPtr raw, const Key& send, const Key& recv, std::string_view sendDir,
       std::string_view recvDir);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Plaintext of the current frame, reading the next frame when none is
  // left; never spans two frames. Frames with empty plaintext are skipped.
  // Errors: "secure: bad frame length %d", "secure: frame auth failed: %w"
  // (wrapping keys::ErrOpen); then the channel is unusable.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Seals `buf` into frames of at most kWriteFrame bytes of plaintext and
  // sends them; a reader sees the same bytes, whatever their frames.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override { return raw_->Close(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Status SetDeadline(stream::Time t) override { return raw_->SetDeadline(t); }
  base::Status SetReadDeadline(stream::Time t) override { return raw_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(stream::Time t) override { return raw_->SetWriteDeadline(t); }

  const stream::ConnPtr& Raw() const { return raw_; }

  // The largest plaintext a frame may carry from now on, at most
  // kMaxPlaintext: a server keeps it small until the peer is admitted. A
  // longer frame fails the read with "secure: bad frame length %d".
  void SetMaxPlaintext(size_t n) { maxPlain_ = n < kMaxPlaintext ? n : kMaxPlaintext; }
  // The budget received frames draw on. A frame that does not get its
  // length from it in time fails the read with "secure: frame of %d bytes
  // is over the frame budget"; a frame's bytes go back (and its buffer is
  // freed) once its plaintext has been read.
  void SetBudget(stream::FrameBudget b) { budget_ = std::move(b); }

 private:
  struct Cipher;
  stream::ConnPtr raw_;
  std::unique_ptr<Cipher> send_, recv_;
  std::array<uint8_t, 4> sendDir_{}, recvDir_{};
  uint64_t sendN_ = 0, recvN_ = 0;
  base::Bytes pt_;
  size_t ptOff_ = 0;
  size_t maxPlain_ = kMaxPlaintext;
  stream::FrameBudget budget_;
  stream::BudgetHold held_;
};

// An established channel and the node id the peer proved (the lower-case
// hex SHA-256 of its identity key).
struct Session {
  std::shared_ptr<Conn> conn;
  std::string nodeID;
};

// The dialling side. `seed` and `pub` are this node's 32-byte Ed25519 seed
// and public key; a non-empty `expectNodeID` must equal the server's node id
// exactly, else ErrServerIdentity (and nothing more is sent). The handshake
// sets no deadline: set one on `raw` first. On failure the caller closes `raw`.
base::Result<Session> Client(stream::ConnPtr raw, std::span<const uint8_t> seed, std::span<const uint8_t> pub,
                             std::string_view expectNodeID);

// The answering side, on a stream positioned after the first byte of the
// client's greeting (the dispatcher consumed it to recognise the channel).
// Any client key is accepted; what a node id may do is the caller's choice.
base::Result<Session> Server(stream::ConnPtr raw, std::span<const uint8_t> seed, std::span<const uint8_t> pub);

}  // namespace quorl::secure
