// Blob seeding: the server side of a BitTorrent v2 conversation for one blob
// (bitfield, extension handshake, seed slots, block requests, BEP 9 metadata,
// BEP 52 hash requests, BEP 11 peer exchange), and the small server helpers
// dialable and serverDeadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/merkle/merkle.h"
#include "engine/ratelimit/ratelimit.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;
using internal::Logf;
using namespace std::chrono_literals;

namespace {

// The wait happens inside the conversation's own loop, so no other message from this peer is read
// until it ends.
constexpr b::Duration kSeedSlotWait = 45s;
// These ids are the ones this side announces, so they mark incoming extended messages. Outgoing
// ones carry the id the peer chose for the same extension in its own handshake.
constexpr int64_t kUtMetadataID = 1;
constexpr int64_t kUtPexID = 2;
// Metadata travels in pieces of this size, and the last may be shorter: 300 bytes of info make one
// piece of 300.
constexpr int64_t kMetadataPiece = 16384;
constexpr int64_t kMetadataRequest = 0, kMetadataData = 1, kMetadataReject = 2;
// A 32-byte root followed by four big-endian 32-bit numbers: base layer, index, length and proof
// layers.
constexpr size_t kHashHeaderLen = 48;
// The largest block one request may ask for.
constexpr int64_t kMaxBlock = 131072;
// Read deadline while seeding, renewed before every message.
constexpr b::Duration kSeedReadDeadline = 60s;

// Each byte is widened to unsigned before the shift, since a promoted int would overflow on a
// first byte of 0x80 or more. Reads four bytes unchecked, so the caller tests the length first.
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads exactly buf.size() bytes at `off`; a short file is an error.
bool preadFull(int fd, std::span<uint8_t> buf, int64_t off) {
  // pread may return fewer bytes than asked, so the loop goes on from what it has. It leaves the
  // descriptor's own position alone; zero means the end of the file came too early.
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(off + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// True for an IPv4 literal or an IPv4-mapped IPv6 literal; `out` gets its
// four address bytes.
bool ipv4Bytes(const std::string& host, std::array<uint8_t, 4>& out) {
  // Only literals are parsed, with no name lookup, so a host name gives false. inet_pton stores
  // the address in network order, which is the order peer exchange sends.
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::memcpy(out.data(), &a4, 4);
    return true;
  }
  in6_addr a6{};
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(&a6) + 12, 4);
    return true;
  }
  return false;
}

// Closes the descriptor on whichever return leaves the scope. It must not be copied, as each copy
// would close the same descriptor.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---------------------------------------------------------------- helpers

namespace {
// A fetcher's extension handshake and metadata requests are a few entries:
// decoded, none needs more than this.
constexpr size_t kSmallDecoded = 1 << 20;
}  // namespace

// Looks `name` up in the "m" dictionary of an extension handshake. Undecodable input, a missing
// name and an id that is not an integer all give -1. The id's range is not checked here; seedFile
// accepts only 1 to 255.
int64_t peerExtID(std::span<const uint8_t> body, std::string_view name) {
  b::Allowance allow(kSmallDecoded);
  auto v = bencode::Decode(body, allow);
  if (!v) return -1;
  const bencode::Value* m = v->Get("m");
  if (!m || !m->IsDict()) return -1;
  const bencode::Value* id = m->Get(name);
  if (!id || !id->Int()) return -1;
  return *id->Int();
}

// Proves the port answers by connecting and closing at once, which can block the caller for up to
// four seconds. The range test comes first, so the narrowing cast cannot change the port.
bool dialable(std::string_view host, int64_t port) {
  if (port <= 0 || port > 65535) return false;
  auto c = stream::DialTCP(host, static_cast<int>(port), 4s);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

// Takes whole seconds from the environment, with blanks trimmed and one leading plus allowed: " 7
// " gives 7 seconds. Unset, zero, signed negative or otherwise non-numeric text such as "3s" gives
// a minute.
b::Duration serverDeadline() {
  const std::string v = b::EnvString("QUORL_SYNC_TIMEOUT");
  size_t i = v.find_first_not_of(" \t\r\n");
  size_t j = v.find_last_not_of(" \t\r\n");
  if (i == std::string::npos) return 60s;
  const std::string t = v.substr(i, j - i + 1);
  int64_t n = 0;
  size_t k = 0;
  if (!t.empty() && t[0] == '+') k = 1;
  if (k == t.size()) return 60s;
  for (; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return 60s;
    if (n > (int64_t{1} << 40)) return 60s;
    n = n * 10 + (t[k] - '0');
  }
  if (n <= 0) return 60s;
  return std::chrono::seconds(n);
}

// The library's topic comes first even when no SeedInfohashes callback is set. Duplicates are not
// removed.
std::vector<InfoHash> Server::Impl::seedInfohashes() const {
  std::vector<InfoHash> list{TopicInfohash(srv.Library)};
  if (srv.SeedInfohashes)
    for (const auto& h : srv.SeedInfohashes()) list.push_back(h);
  return list;
}

// ------------------------------------------------------------ conversation

void Server::Impl::seedFile(wire::Conn& c, const stream::ConnPtr& sock, const InfoHash& ih, SeedFile f) const {
  // Rounds up so a short last piece counts: 600000 bytes in pieces of 262144 make 3. A piece
  // length of zero gives no pieces, and the first block request then ends the conversation.
  const int64_t pieces = f.PieceLength > 0 ? (f.Length + f.PieceLength - 1) / f.PieceLength : 0;
  if (f.Length < 0 || pieces < 0) return;

  if (!c.WriteHandshake(ih, wire::MakePeerID())) return;
  // The highest bit of the first byte stands for piece 0, so three pieces give 0xe0 with the spare
  // bits zero. The bitfield has to be the first message after the handshake.
  b::Bytes bits(static_cast<size_t>((pieces + 7) / 8), 0);
  for (int64_t i = 0; i < pieces; ++i) bits[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  if (!c.WriteMessage(wire::MsgBitfield, bits)) return;
  wire::ExtNames names{{"ut_pex", kUtPexID}};
  bencode::Dict extra;
  // Metadata is offered only when there are info bytes to serve, and its size goes along so that
  // the peer can work out how many pieces to ask for.
  if (!f.Info.empty()) {
    names.emplace("ut_metadata", kUtMetadataID);
    extra.emplace("metadata_size", static_cast<int64_t>(f.Info.size()));
  }
  if (!c.ExtHandshakeWith(names, f.Info.empty() ? nullptr : &extra)) return;
  const int fd = ::open(f.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  FileCloser closer{fd};

  const std::string remote = sock->RemoteAddr();
  Logf(srv.Log, "seeding %s to %s", f.Name, remote);

  const ratelimit::SlotsPtr slots = ratelimit::SeedSlots();
  // Gives the slot back on every way out of the conversation. It refers to `slots`, which is
  // declared earlier and so outlives it.
  struct SlotHolder {
    const ratelimit::SlotsPtr& s;
    bool held = false;
    ~SlotHolder() {
      if (held) ratelimit::Release(s);
    }
  } slot{slots};
  // Becomes true only once a peer list has gone out, so a later extension handshake can try again
  // if there was nothing to offer.
  bool pexSent = false;
  int64_t theirMeta = -1;
  int64_t served = 0;
  // One frame reused for every block: header, index and begin, then the
  // bytes read from the file in place.
  b::Bytes frame;
  // Four bytes of length and one of message id, then four each of index and begin.
  constexpr size_t kPieceHead = 5 + 8;
  bool fileSends = true;  // until the stream says it cannot send from the file
  // Requests come many at a time: read them in runs, not a few bytes per call.
  c.BufferReads();
  wire::Message msg;
  const wire::Message* m = &msg;

  for (;;) {
    (void)sock->SetDeadline(stream::After(kSeedReadDeadline));
    // A closed connection and an expired deadline both end here; this is the exit that logs the
    // total, zero padding included.
    if (!c.ReadMessage(msg)) {
      if (served > 0) Logf(srv.Log, "seeded %d byte(s) of %s", served, f.Name);
      return;
    }
    switch (m->id) {
      case wire::MsgInterested: {
        // The slot is taken once and kept until the conversation ends. Repeated interest is just
        // unchoked again, without using up a second slot.
        if (!slot.held) {
          if (!ratelimit::Acquire(slots, kSeedSlotWait)) {
            Logf(srv.Log, "at capacity (%d/%d), %s waits choked", slots->InUse(), slots->Cap(), remote);
            // Nothing is sent, so the peer stays choked, but it may send interested again for
            // another wait.
            continue;
          }
          slot.held = true;
        }
        if (!c.WriteMessage(wire::MsgUnchoke, {})) return;
        continue;
      }
      case wire::MsgRequest: {
        // Requests from a choked peer are dropped without ending the conversation.
        if (!slot.held) continue;
        if (m->payload.size() < 12) return;
        const int64_t index = be32(m->payload.data());
        const int64_t begin = be32(m->payload.data() + 4);
        const int64_t length = be32(m->payload.data() + 8);
        // Bounding the index before the multiplication keeps the offset in range: with 300000
        // bytes in pieces of 262144, only 0 and 1 pass. If the length is an exact multiple, the
        // index one past the last piece passes here and is caught by the offset test below.
        if (f.PieceLength <= 0 || index > f.Length / f.PieceLength) return;
        const int64_t off = f.PieceLength * index + begin;
        // BitTorrent v2 clients may ask for the whole last 16 KiB block of a
        // blob whose length is not a multiple of it; the bytes past the end
        // of the blob read as zeros, as in the padded merkle leaf.
        const int64_t blockEnd = (f.Length + merkle::BlockSize - 1) / merkle::BlockSize * merkle::BlockSize;
        // With 300000 bytes, blockEnd is 311296: a request for 16384 bytes at 294912 ends exactly
        // there and passes, while one byte more ends the conversation.
        if (length <= 0 || length > kMaxBlock || off >= f.Length || off + length > blockEnd) return;
        // In that last block 5088 bytes come from the file and the other 11296 are zeros. A padded
        // block cannot be sent straight from the file.
        const int64_t held = std::min(length, f.Length - off);
        if (held == length && fileSends) {
          // Straight from the page cache to the socket where the stream the
          // wire writes to allows it (never `sock` itself: under the secure
          // wire that is the ciphertext's stream); otherwise read here and
          // written as one frame.
          uint8_t head[kPieceHead];
          // The length prefix counts the id, index, begin and block but not itself: a block of
          // 16384 gives 16393.
          const uint32_t frameLen = uint32_t(1 + 8 + length);
          for (int k = 0; k < 4; ++k) head[k] = uint8_t(frameLen >> (24 - 8 * k));
          head[4] = wire::MsgPiece;
          std::copy(m->payload.begin(), m->payload.begin() + 8, head + 5);
          auto st = c.Sock()->WriteFrom(head, fd, off, size_t(length));
          if (st) {
            served += length;
            continue;
          }
          // Falling through sends the whole frame again, so this error has to mean that nothing
          // was written yet. Any other error may have left a partial frame and ends the
          // conversation.
          if (!b::Is(st.error(), stream::ErrNoFileSend)) return;
          fileSends = false;
        }
        // The buffer only grows, so the span below cuts it to this block's size.
        if (frame.size() < kPieceHead + size_t(length)) frame.resize(kPieceHead + size_t(length));
        const auto out = std::span(frame).first(kPieceHead + size_t(length));
        std::copy(m->payload.begin(), m->payload.begin() + 8, out.begin() + 5);
        if (!preadFull(fd, out.subspan(kPieceHead, size_t(held)), off)) return;
        // The buffer still holds earlier blocks, so without this the peer would get their bytes as
        // padding.
        std::fill(out.begin() + kPieceHead + held, out.end(), 0);  // the padded end of the last block
        if (!c.WriteFramed(wire::MsgPiece, out)) return;
        served += length;
        continue;
      }
      case wire::MsgExtended: {
        if (m->payload.empty()) return;
        const uint8_t ext = m->payload[0];
        const auto body = std::span<const uint8_t>(m->payload).subspan(1);
        if (ext == 0) {
          const int64_t meta = peerExtID(body, "ut_metadata");
          const int64_t pex = peerExtID(body, "ut_pex");
          // An extended id is one byte on the wire: a larger one cannot be addressed.
          if (pex >= 1 && pex <= 255 && !pexSent) pexSent = sendPex(c, pex, ih, sock);
          if (meta >= 1 && meta <= 255) theirMeta = meta;
        } else if (ext == kUtMetadataID) {
          // Until the peer's handshake has named its metadata id, there is no id to answer with.
          if (f.Info.empty() || theirMeta < 0) continue;
          if (!serveMetadata(c, theirMeta, f.Info, body)) return;
        }
        continue;
      }
      case wire::MsgHashRequest:
        // Hash requests are answered without a seed slot, so a choked peer can still verify what
        // it has.
        if (!serveHashes(c, f, m->payload)) return;
        continue;
      default:
        continue;
    }
  }
}

// False means only that a write failed; messages that are malformed or not requests are ignored
// with true. A piece out of range gets a reject that repeats its number.
bool Server::Impl::serveMetadata(wire::Conn& c, int64_t theirID, std::span<const uint8_t> info,
                                 std::span<const uint8_t> body) const {
  b::Allowance allow(kSmallDecoded);
  auto v = bencode::Decode(body, allow);
  if (!v || !v->IsDict()) return true;
  const bencode::Value* type = v->Get("msg_type");
  const bencode::Value* piece = v->Get("piece");
  if (!type || !type->Int() || *type->Int() != kMetadataRequest || !piece || !piece->Int()) return true;
  const int64_t p = *piece->Int();
  const int64_t size = static_cast<int64_t>(info.size());
  const auto id = static_cast<uint8_t>(theirID);
  // The division test bounds p before it is multiplied. The second test catches a size that is an
  // exact multiple: for 32768 bytes, piece 2 passes the first and fails here.
  if (p < 0 || p > size / kMetadataPiece || p * kMetadataPiece >= size)
    return static_cast<bool>(c.WriteExt(id, {{"msg_type", kMetadataReject}, {"piece", p}}));
  const int64_t start = p * kMetadataPiece;
  const int64_t end = std::min(start + kMetadataPiece, size);
  return static_cast<bool>(c.WriteExtRaw(id, {{"msg_type", kMetadataData}, {"piece", p}, {"total_size", size}},
                                         info.subspan(size_t(start), size_t(end - start))));
}

// A request too short to hold the header is ignored, since a reject has to echo those 48 bytes.
// False means a write failed.
bool Server::Impl::serveHashes(wire::Conn& c, SeedFile& f, std::span<const uint8_t> req) const {
  if (req.size() < kHashHeaderLen) return true;
  const auto header = req.first(kHashHeaderLen);
  auto reject = [&] { return static_cast<bool>(c.WriteMessage(wire::MsgHashReject, header)); };
  const uint8_t* p = req.data();
  // Widened to 64 bits so that index + length below cannot wrap.
  const uint64_t base = be32(p + 32), index = be32(p + 36), length = be32(p + 40);
  uint64_t proof = be32(p + 44);

  // The tree is built from the file on the first hash request and kept with `f` for the later
  // ones. A failed build leaves `built` false, so the next request tries again.
  if (!f.tree) f.tree = std::make_shared<hashTree>();
  if (!f.tree->built) {
    auto blocks = merkle::HashBlocksFile(f.Path);
    if (!blocks) return reject();
    auto layers = merkle::Layers(blocks->Blocks, blocks->Length, f.PieceLength);
    if (!layers) return reject();
    f.tree->layers = std::move(*layers);
    f.tree->built = true;
  }
  const auto& layers = f.tree->layers;
  if (layers.empty() || layers.back().size() != 1) return reject();
  if (!std::equal(p, p + 32, layers.back()[0].begin())) return reject();
  if (base >= layers.size()) return reject();
  // A power of two spans a complete subtree, and its trailing zero count is the subtree's height:
  // 4 hashes fold up in 2 layers.
  if (length == 0 || !std::has_single_bit(length)) return reject();
  if (index + length > layers[base].size()) return reject();

  b::Bytes out(header.begin(), header.end());
  out.reserve(kHashHeaderLen + 32 * (length + layers.size()));
  for (uint64_t i = index; i < index + length; ++i) out.insert(out.end(), layers[base][i].begin(), layers[base][i].end());
  // The peer can compute the run's own subtree root, so the proof starts with that root's sibling.
  // With eight hashes in the base layer, index 4 and length 4 give node 1 two layers up and
  // sibling 0. The layer above holds only the root, so the climb stops there even if more proof
  // was asked for.
  uint64_t node = index >> std::countr_zero(length);
  for (uint64_t layer = base + uint64_t(std::countr_zero(length)); proof > 0 && layer < layers.size(); ++layer) {
    const uint64_t sibling = node ^ 1;
    if (sibling >= layers[layer].size()) break;
    out.insert(out.end(), layers[layer][sibling].begin(), layers[layer][sibling].end());
    --proof;
    node >>= 1;
  }
  return static_cast<bool>(c.WriteMessage(wire::MsgHashes, out));
}

// True only if a peer list was written; seedFile uses this to send at most one per conversation.
bool Server::Impl::sendPex(wire::Conn& c, int64_t theirID, const InfoHash& ih, const stream::ConnPtr& sock) const {
  const bool debug = PexDebugOn();
  if (!srv.PexPeers) {
    if (debug) Logf(srv.Log, "pex: no PexPeers source wired");
    return false;
  }
  const std::string remote = sock->RemoteAddr();
  std::string ownHost, ownPort;
  if (auto hp = stream::SplitHostPort(remote)) {
    ownHost = hp->first;
    ownPort = std::to_string(hp->second);
  }
  std::string added, flags;
  int64_t count = 0;
  for (const PexPeer& p : srv.PexPeers(ih)) {
    std::array<uint8_t, 4> a{};
    // An "added" entry has room for four address bytes and two port bytes, so names and plain IPv6
    // addresses are left out.
    if (!ipv4Bytes(p.Host, a) || p.Port < 1 || p.Port > 65535) continue;
    // The peer is not told about itself.
    if (p.Host == ownHost && std::to_string(p.Port) == ownPort) continue;
    added.append(reinterpret_cast<const char*>(a.data()), 4);
    // The port goes high byte first: 6881 becomes 0x1a 0xe1.
    added.push_back(static_cast<char>(p.Port >> 8));
    added.push_back(static_cast<char>(p.Port & 0xff));
    // "added.f" carries one byte per entry of "added", so the two must grow together.
    flags.push_back('\0');
    ++count;
  }
  if (count == 0) {
    if (debug)
      Logf(srv.Log, "pex: peer id known, but no peers to offer for %x\u2026", std::span<const uint8_t>(ih).first(6));
    return false;
  }
  auto st = c.WriteExt(static_cast<uint8_t>(theirID),
                       {{"added", added}, {"added.f", flags}, {"dropped", std::string()}});
  if (!st) return false;
  Logf(srv.Log, "pex: told %s about %d peer(s)", remote, count);
  return true;
}

}  // namespace quorl::sync
