#include "engine/wire/wire.h"

#include <algorithm>
#include <cstring>

namespace quorl::wire {

namespace b = quorl::base;

namespace {

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

b::Status Conn::readFull(std::span<uint8_t> out) {
  if (!buffered_) return stream::ReadFull(*sock_, out);
  size_t got = 0;
  while (got < out.size()) {
    if (at_ < end_) {
      const size_t n = std::min(out.size() - got, end_ - at_);
      std::memcpy(out.data() + got, in_.data() + at_, n);
      at_ += n;
      got += n;
      continue;
    }
    // A large rest goes straight where it belongs; a small one comes with
    // whatever else the peer has already sent.
    const bool direct = out.size() - got >= kReadAhead;
    if (!direct && in_.size() < kReadAhead) in_.resize(kReadAhead);
    at_ = end_ = 0;
    auto n = sock_->Read(direct ? out.subspan(got) : std::span<uint8_t>(in_));
    if (!n) {
      if (got > 0 && b::Is(n.error(), stream::ErrEOF)) return b::Fail(stream::ErrUnexpectedEOF);
      return b::Fail(n.error());
    }
    (direct ? got : end_) += *n;
  }
  return {};
}

namespace {

// Reads exactly n bytes into buf, growing it as the bytes arrive, so a peer
// that only announces a large frame does not get it allocated up front. The
// buffer's earlier allocation is reused.
// A body whose length a budget has granted gets its room reserved at once:
// untouched pages cost nothing, and the growth copies nothing.
// The first `from` bytes already in buf are kept, and n more read after them.
template <class ReadFull>
b::Status readBody(const ReadFull& readFull, size_t n, b::Bytes& buf, bool granted, size_t from = 0) {
  constexpr size_t kFirstStep = 1 << 20;
  buf.resize(from);
  n += from;
  if (granted) buf.reserve(n);
  size_t got = from;
  while (got < n) {
    size_t step = std::min(n - got, std::max(got, kFirstStep));
    buf.resize(got + step);
    if (auto st = readFull(std::span(buf).subspan(got, step)); !st) {
      if (got > 0 && b::Is(st.error(), stream::ErrEOF)) return b::Fail(stream::ErrUnexpectedEOF);
      return b::Fail(st.error());
    }
    got += step;
  }
  return {};
}

}  // namespace

uint32_t MaxFrameOf(uint8_t id) {
  switch (id) {
    case MsgChoke:
    case MsgUnchoke:
    case MsgInterested:
    case 3:  // not interested
      return 1;
    case 4:  // have: a piece index
      return 5;
    case MsgRequest:
    case 8:  // cancel: index, begin, length
      return 13;
    case MsgHashRequest:
    case MsgHashReject:  // pieces root, base layer, index, length, proof layers
      return 49;
    default:
      return kMaxMessage;
  }
}

b::Bytes MakePeerID() {
  b::Bytes id(20);
  std::memcpy(id.data(), kPeerIDPrefix.data(), kPeerIDPrefix.size());
  b::RandomFill(std::span(id).subspan(kPeerIDPrefix.size()));
  return id;
}

b::Status Conn::WriteHandshake(std::span<const uint8_t> infoHash, std::span<const uint8_t> peerID) {
  HandshakeBytes h{};
  h[0] = static_cast<uint8_t>(kProtocol.size());
  std::memcpy(h.data() + 1, kProtocol.data(), kProtocol.size());
  h[kExtensionByte] = kExtensionBit;
  std::memcpy(h.data() + 28, infoHash.data(), std::min<size_t>(infoHash.size(), 20));
  std::memcpy(h.data() + 48, peerID.data(), std::min<size_t>(peerID.size(), 20));
  return stream::WriteAll(*sock_, h);
}

b::Result<HandshakeBytes> Conn::ReadHandshake() {
  HandshakeBytes h{};
  if (auto st = readFull(h); !st) return b::Fail(st.error());
  if (h[0] != kProtocol.size() || std::memcmp(h.data() + 1, kProtocol.data(), kProtocol.size()) != 0)
    return b::Failf("bad handshake header");
  return h;
}

b::Result<HandshakeBytes> Conn::Handshake(std::span<const uint8_t> infoHash, std::span<const uint8_t> peerID) {
  if (auto st = WriteHandshake(infoHash, peerID); !st) return b::Fail(st.error());
  return ReadHandshake();
}

b::Status Conn::WriteFramed(uint8_t id, std::span<uint8_t> frame) {
  if (frame.size() < 5) return b::Failf("frame of %d bytes has no room for its header", int64_t(frame.size()));
  putU32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
  frame[4] = id;
  return stream::WriteAll(*sock_, frame);
}

b::Status Conn::WriteMessage(uint8_t id, std::span<const uint8_t> payload) {
  b::Bytes frame(5 + payload.size());
  putU32(frame.data(), static_cast<uint32_t>(payload.size() + 1));
  frame[4] = id;
  if (!payload.empty()) std::memcpy(frame.data() + 5, payload.data(), payload.size());
  return stream::WriteAll(*sock_, frame);
}

b::Result<Message> Conn::ReadMessage() {
  Message m;
  if (auto st = ReadMessage(m); !st) return b::Fail(st.error());
  return m;
}

b::Status Conn::ReadMessage(Message& m) { return ReadMessage(m, 0, nullptr); }

b::Status Conn::ReadMessage(Message& m, size_t head, const Placer& place) {
  if (held_.Held() > 0) {
    // The last large message is the caller's no longer: its room goes back.
    m.payload = b::Bytes();
    held_.Release();
  }
  decoded_.Release();
  room_ = 0;
  allow_ = b::Allowance();
  for (;;) {
    uint8_t hdr[4];
    if (auto st = readFull(hdr); !st) return b::Fail(st.error());
    uint32_t n = getU32(hdr);
    if (n == 0) continue;  // keep-alive
    if (n > max_) return b::Failf("message too large: %d", n);
    auto st = readFull(std::span(&m.id, 1));
    if (st && n > MaxFrameOf(m.id)) return b::Failf("message too large: %d", n);
    const bool budgeted = budget_.Of && n > budget_.Free;
    // The message and the room it claims for what it becomes, in one take.
    const size_t claim =
        budgeted ? std::max<size_t>(n, std::min(size_t(n) * std::max<size_t>(1, budget_.Claim), budget_.Of->Total()))
                 : 0;
    if (st && budgeted && !held_.Take(budget_.Of, claim, stream::After(budget_.Wait)))
      return b::Failf("message of %d bytes is over the frame budget", n);
    if (st && budgeted) room_ = claim - n;
    const auto read = [this](std::span<uint8_t> out) { return readFull(out); };
    const size_t body = n - 1, first = place ? std::min(head, body) : body;
    if (st) st = readBody(read, first, m.payload, budgeted);
    if (st && first < body) {
      const size_t rest = body - first;
      const std::span<uint8_t> to = place(m, rest);
      if (to.empty())
        st = readBody(read, rest, m.payload, budgeted, first);
      else if (to.size() != rest)
        st = b::Failf("placed %d bytes of a rest of %d", int64_t(to.size()), int64_t(rest));
      else
        st = readFull(to);
    }
    if (!st) {
      // The length was read, so the stream ended inside the frame.
      if (b::Is(st.error(), stream::ErrEOF)) return b::Fail(stream::ErrUnexpectedEOF);
      return b::Fail(st.error());
    }
    return {};
  }
}

namespace {
// An extended message's frame: the dictionary encoded once, straight after
// its header, so that a large message is held once while it is written.
b::Result<std::string> extFrame(uint8_t extID, const bencode::Dict& dict, std::span<const uint8_t> trailer) {
  std::string frame;
  frame.reserve(6 + bencode::EncodedSize(dict) + trailer.size());
  frame.resize(6);
  if (auto st = bencode::EncodeTo(frame, dict); !st) return b::Fail(st.error());
  frame.append(b::AsText(trailer));
  const size_t body = frame.size() - 4;
  if (body > UINT32_MAX) return b::Failf("message of %d bytes is too large", int64_t(body));
  putU32(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(body));
  frame[4] = static_cast<char>(MsgExtended);
  frame[5] = static_cast<char>(extID);
  return frame;
}
}  // namespace

b::Status Conn::WriteExtRaw(uint8_t extID, const bencode::Dict& dict, std::span<const uint8_t> trailer) {
  auto frame = extFrame(extID, dict, trailer);
  if (!frame) return b::Fail(frame.error());
  return stream::WriteAll(*sock_, *frame);
}

b::Status Conn::WriteExtWith(uint8_t extID, const bencode::Dict& dict, std::string_view key, std::string_view big) {
  std::string frame(6, '\0');
  auto gap = bencode::EncodeWithGap(frame, dict, key, big.size());
  if (!gap) return b::Fail(gap.error());
  const size_t body = frame.size() + big.size() - 4;
  if (body > UINT32_MAX) return b::Failf("message of %d bytes is too large", int64_t(body));
  putU32(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(body));
  frame[4] = static_cast<char>(MsgExtended);
  frame[5] = static_cast<char>(extID);
  const std::string_view f(frame);
  for (std::string_view part : {f.substr(0, *gap), big, f.substr(*gap)})
    if (!part.empty())
      if (auto st = stream::WriteAll(*sock_, b::AsBytes(part)); !st) return st;
  return {};
}

b::Status Conn::WriteExt(uint8_t extID, bencode::Dict&& dict) {
  auto frame = extFrame(extID, dict, {});
  // The dictionary's large values are gone before the write, which may wait
  // on a slow reader for as long as its deadline allows.
  bencode::Dict().swap(dict);
  if (!frame) return b::Fail(frame.error());
  return stream::WriteAll(*sock_, *frame);
}

b::Result<Ext> Conn::ReadExt() {
  for (;;) {
    auto m = ReadMessage();
    if (!m) return b::Fail(m.error());
    if (m->id != MsgExtended || m->payload.empty()) continue;
    allow_ = DecodeAllowance();
    auto v = bencode::Decode(std::span<const uint8_t>(m->payload).subspan(1), allow_);
    const uint8_t extID = m->payload[0];
    // The frame's bytes are spent: what they became is held instead, and
    // the room claimed for it stays held until the next read.
    m->payload = b::Bytes();
    held_.Keep(room_);
    if (!v) {
      decoded_.Release();
      return b::Failf("bad ext payload: %w", v.error());
    }
    bencode::Dict* d = v->AsDict();
    if (!d) return b::Failf("ext payload is not a dict");
    Ext e;
    e.ID = extID;
    e.Dict = std::move(*d);
    return e;
  }
}

b::Allowance Conn::DecodeAllowance() {
  decoded_.Release();
  if (!budget_.Of) return b::Allowance(kMaxDecoded);
  return b::Allowance(budget_.Free + room_, [this](size_t n) {
    return decoded_.Add(budget_.Of, n, stream::After(budget_.StepWait()));
  });
}

b::Status Conn::ExtHandshakeWith(const ExtNames& names, const bencode::Dict* extra) {
  bencode::Dict m;
  for (const auto& [name, id] : names) m.insert_or_assign(name, id);
  bencode::Dict hs;
  hs.insert_or_assign("m", std::move(m));
  hs.insert_or_assign("v", kVersion);
  if (extra)
    for (const auto& [k, v] : *extra) hs.insert_or_assign(k, v);
  return WriteExtRaw(0, hs, {});
}

}  // namespace quorl::wire
