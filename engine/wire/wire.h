// The BitTorrent peer wire over one byte stream: the 68-byte handshake,
// length-prefixed messages of up to 32 MiB and the extension protocol of
// BEP 10 (extension messages and the extension handshake).
//
// Hand-written: the framing is a few lines over stream::Conn and no Debian
// package offers it without a whole torrent client around it.
//
// The wire adds no encryption, buffering or locking. One task may read while
// another writes; two writers (or two readers) must be serialised by the
// caller. Every handshake and message is handed to the stream in a single
// write, so serialised writers never interleave inside a message and the
// secure channel carries each message as exactly one frame. After any read
// error the framing position is lost: end the conversation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/base.h"
#include "engine/bencode/bencode.h"
#include "engine/stream/stream.h"

namespace quorl::wire {

// Message ids.
inline constexpr uint8_t MsgChoke = 0;
inline constexpr uint8_t MsgUnchoke = 1;
inline constexpr uint8_t MsgInterested = 2;
inline constexpr uint8_t MsgBitfield = 5;
inline constexpr uint8_t MsgRequest = 6;
inline constexpr uint8_t MsgPiece = 7;
inline constexpr uint8_t MsgExtended = 20;
inline constexpr uint8_t MsgHashRequest = 21;
inline constexpr uint8_t MsgHashes = 22;
inline constexpr uint8_t MsgHashReject = 23;

inline constexpr std::string_view kProtocol = "BitTorrent protocol";
inline constexpr size_t kHandshakeSize = 68;
// The largest frame length (id byte + payload) a reader accepts.
inline constexpr uint32_t kMaxMessage = 32u << 20;
// The version text of our extension handshakes.
inline constexpr std::string_view kVersion = "orvantis 0.1";
// Reserved byte 5 of the handshake, bit 0x10: BEP 10 extensions.
inline constexpr size_t kExtensionByte = 25;
inline constexpr uint8_t kExtensionBit = 0x10;

// The largest frame (id byte + payload) a message of this id can be: the
// fixed sizes of the messages that carry no data of variable length,
// kMaxMessage for the others.
uint32_t MaxFrameOf(uint8_t id);

// The engine's peer ids: this prefix, then 12 random bytes (20 in all).
inline constexpr std::string_view kPeerIDPrefix = "-KX0010-";
base::Bytes MakePeerID();

// A peer's handshake as read: its 68 bytes, and views of its fields.
using HandshakeBytes = std::array<uint8_t, kHandshakeSize>;
inline std::span<const uint8_t> InfoHashOf(const HandshakeBytes& h) { return std::span(h).subspan(28, 20); }
inline std::span<const uint8_t> PeerIDOf(const HandshakeBytes& h) { return std::span(h).subspan(48, 20); }
inline bool HasExtensionBit(const HandshakeBytes& h) { return (h[kExtensionByte] & kExtensionBit) != 0; }

struct Message {
  uint8_t id = 0;
  base::Bytes payload;
};

// One received extension message: the extended id and its dictionary.
struct Ext {
  uint8_t ID = 0;
  bencode::Dict Dict;
};

// Extension names announced in an extension handshake, each with the id
// under which this side wants to receive that extension's messages.
using ExtNames = std::map<std::string, int64_t, std::less<>>;

class Conn {
 public:
  explicit Conn(stream::ConnPtr sock) : sock_(std::move(sock)) {}
  static Conn New(stream::ConnPtr sock) { return Conn(std::move(sock)); }

  const stream::ConnPtr& Sock() const { return sock_; }

  // Writes the handshake with the first 20 bytes of each value (shorter
  // values leave the rest zero) and the extension bit set.
  base::Status WriteHandshake(std::span<const uint8_t> infoHash, std::span<const uint8_t> peerID);
  // Reads 68 bytes and checks only the protocol string: "bad handshake header".
  base::Result<HandshakeBytes> ReadHandshake();
  base::Result<HandshakeBytes> Handshake(std::span<const uint8_t> infoHash, std::span<const uint8_t> peerID);

  // One frame: 4-byte big-endian length (payload + 1), id, payload. The
  // writer sets no size limit; readers refuse more than kMaxMessage.
  base::Status WriteMessage(uint8_t id, std::span<const uint8_t> payload);
  // The same for a payload the caller has already placed at frame[5...]:
  // the first five bytes (length and id) are filled in here, and the frame
  // goes out without being copied. Fails for a frame shorter than 5 bytes.
  base::Status WriteFramed(uint8_t id, std::span<uint8_t> frame);
  // The next message that is not a keep-alive; "message too large: %d" for
  // a length above the reader's limit (SetMaxMessage), or above what the
  // message's id can hold (MaxFrameOf), refused before its body is read.
  base::Result<Message> ReadMessage();
  // The same into `m`, reusing its payload's allocation (a reader of many
  // equal-sized blocks allocates once); on failure `m` holds nothing useful.
  base::Status ReadMessage(Message& m);
  // Where ReadMessage(m, head, place) puts the rest of a body: `place`
  // sees the message's id and the first bytes of its payload in `m` (at
  // most the `head` asked for) and gives back a span of exactly `rest`
  // bytes to read the rest into, or an empty span for m.payload to take it
  // after them, as ReadMessage does. It is called only for a body longer
  // than `head`, after the length was checked against every limit above.
  using Placer = std::function<std::span<uint8_t>(const Message& m, size_t rest)>;
  // The same as ReadMessage(m), but a large body's rest may go straight
  // where it belongs (a block into its piece) instead of through m.payload.
  // A span of any other size than `rest` fails the read ("placed %d bytes
  // of a rest of %d") with nothing of the rest read. On any failure the
  // placed span holds nothing useful either.
  base::Status ReadMessage(Message& m, size_t head, const Placer& place);
  // The largest frame length this reader accepts from now on, at most
  // kMaxMessage: a server keeps it small until a peer has said who it is.
  void SetMaxMessage(uint32_t n) { max_ = n < kMaxMessage ? n : kMaxMessage; }
  uint32_t MaxMessage() const { return max_; }
  // The budget received messages draw on, whatever framing carries their
  // bytes below (a secure channel budgets its own frames as well: a large
  // frame and the message assembled from it are both held). A message
  // that does not get its length from it in
  // time fails the read with "message of %d bytes is over the frame
  // budget"; its bytes go back when the next message is read, or with
  // this Conn.
  void SetBudget(stream::FrameBudget b) { budget_ = std::move(b); }
  // What a message read by ReadExt may become once decoded: beyond the
  // budget's free bytes the decoded tree draws on the same budget as the
  // frames, in steps, each waiting at most FrameBudget::StepWait; the frame's own bytes
  // go back as soon as it is decoded, and the tree's with the next read.
  // Without a budget a message may become at most kMaxDecoded bytes.
  base::Allowance DecodeAllowance();
  static constexpr size_t kMaxDecoded = size_t(4) * kMaxMessage;
  // The allowance the last message ReadExt returned was decoded under, for
  // what the caller builds from it (a text copied out, a list parsed from
  // it): it spends the room the message claimed (FrameBudget::Claim) first,
  // then draws on the budget in steps. Valid until the next read, which
  // gives back what it held; the Conn must not move meanwhile.
  base::Allowance& MessageAllowance() { return allow_; }

  base::Status WriteExt(uint8_t extID, const bencode::Dict& dict) { return WriteExtRaw(extID, dict, {}); }
  // The same, giving up the dictionary's memory before the bytes go out.
  base::Status WriteExt(uint8_t extID, bencode::Dict&& dict);
  // An extension message: id 20, the extended id, the encoded dictionary,
  // then `trailer` raw. An encoding error writes nothing.
  base::Status WriteExtRaw(uint8_t extID, const bencode::Dict& dict, std::span<const uint8_t> trailer);
  // An extension message of `dict` with one more entry, `key` -> the byte
  // string `big`, whose bytes go out from where they are: a message of
  // megabytes is neither copied into a dictionary nor into its frame.
  // The same bytes as WriteExt of the whole dictionary.
  base::Status WriteExtWith(uint8_t extID, const bencode::Dict& dict, std::string_view key, std::string_view big);
  // The next extension message; other messages (and id-20 messages without
  // an extended id) are dropped. The rest of the frame must be exactly one
  // dictionary: "bad ext payload: %w", "ext payload is not a dict". A
  // dictionary that would take more than DecodeAllowance grants is refused
  // with "bad ext payload: bencode: decoded value over its budget ...".
  base::Result<Ext> ReadExt();

  base::Status ExtHandshake(const ExtNames& names) { return ExtHandshakeWith(names, nullptr); }
  // The extension handshake: "m" from `names`, "v" = kVersion, then every
  // entry of `extra` (which may replace "m" or "v").
  base::Status ExtHandshakeWith(const ExtNames& names, const bencode::Dict* extra);

  base::Status Close() { return sock_->Close(); }

  // From now on reads take whatever the peer has already sent, up to
  // kReadAhead bytes at a time, so a run of small messages costs one read
  // call; from then on the socket must be read through this Conn only.
  void BufferReads() { buffered_ = true; }
  static constexpr size_t kReadAhead = 64 << 10;

 private:
  base::Status readFull(std::span<uint8_t> out);

  stream::ConnPtr sock_;
  uint32_t max_ = kMaxMessage;
  bool buffered_ = false;
  base::Bytes in_;  // read ahead: in_[at_, end_) is still to be taken
  size_t at_ = 0, end_ = 0;
  stream::FrameBudget budget_;
  stream::BudgetHold held_;
  stream::BudgetHold decoded_;  // what the last extension message became
  size_t room_ = 0;             // of held_, what the last message claimed beside its own bytes
  base::Allowance allow_;
};

}  // namespace quorl::wire
