// Seeding conversations against a real server on 127.0.0.1, driven by hand
// over the peer wire: bitfield and extension handshake, interest and block
// requests, metadata, hash requests with proofs, peer exchange; and the
// small server helpers.
#include <stdlib.h>

#include <fstream>

#include "engine/merkle/merkle.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync::testing {
namespace {

// The repeated byte makes the id easy to spot in the log: its first six bytes print as
// 5a5a5a5a5a5a.
const InfoHash kBlobIH = [] {
  InfoHash ih{};
  ih.fill(0x5a);
  return ih;
}();

// Random bytes make a block served from a wrong offset fail the comparison, which a repeating
// pattern could hide.
b::Bytes RandomContent(size_t n) { return b::RandomBytes(n); }

std::string WriteFile(const b::Bytes& data) {
  const std::string path = TempDir("blob") + "/blob.bin";
  // The temporary stream is destroyed at the end of this statement, so the data is flushed and the
  // file closed before the path is handed out.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return path;
}

// A server that seeds one file for kBlobIH.
struct SeedNode {
  SeedFile file;
  // Read afresh on each PexPeers call, so a test may fill it after the node has started, as long
  // as it does so before the client's extension handshake.
  std::vector<PexPeer> pex;
  bool pexWired = true;
  // Declared last and so destroyed first, while the members its callbacks read are still alive.
  // Those callbacks capture `this`, so a SeedNode must stay where it was built.
  std::unique_ptr<Node> node;

  explicit SeedNode(SeedFile f, bool wirePex = true) : file(std::move(f)), pexWired(wirePex) {
    node = std::make_unique<Node>("seed", false, [this](Server& s) {
      s.ResolveFile = [this](const InfoHash& ih) -> std::optional<SeedFile> {
        if (ih != kBlobIH) return std::nullopt;
        // Each conversation gets a copy. The tests leave the tree pointer null, so each
        // conversation that needs hashes builds its own tree.
        return file;
      };
      if (pexWired) s.PexPeers = [this](const InfoHash&) { return pex; };
    });
  }
};

// A peer-wire client of a seeding conversation.
struct Leech {
  stream::ConnPtr c;
  std::unique_ptr<wire::Conn> w;

  // The ten-second deadline covers the whole conversation, so a server that stays silent fails the
  // test instead of hanging it.
  explicit Leech(int port) {
    auto d = stream::DialTCP("127.0.0.1", port, 5s);
    EXPECT_TRUE(d);
    c = *d;
    (void)c->SetDeadline(stream::After(10s));
    w = std::make_unique<wire::Conn>(c);
  }
  // Handshake, then the seeder's bitfield and extension handshake.
  std::pair<wire::Message, bencode::Dict> Open() {
    // The client speaks first, and the reads below follow the order in which seedFile writes:
    // handshake, bitfield, extension handshake.
    EXPECT_TRUE(w->WriteHandshake(kBlobIH, wire::MakePeerID()));
    auto hs = w->ReadHandshake();
    EXPECT_TRUE(hs);
    if (hs) {
      EXPECT_TRUE(std::equal(kBlobIH.begin(), kBlobIH.end(), wire::InfoHashOf(*hs).begin()));
    }
    auto bits = w->ReadMessage();
    EXPECT_TRUE(bits);
    auto ext = w->ReadMessage();
    EXPECT_TRUE(ext);
    EXPECT_EQ(ext->id, wire::MsgExtended);
    // The first payload byte is the extended message id; the bencoded dictionary starts after it.
    auto d = bencode::Decode(std::span<const uint8_t>(ext->payload).subspan(1));
    EXPECT_TRUE(d && d->IsDict());
    return {*bits, d ? *d->AsDict() : bencode::Dict{}};
  }
  b::Status Send(uint8_t id, const b::Bytes& payload = {}) { return w->WriteMessage(id, payload); }
  // Sends three big-endian numbers and does not wait for the answer. Nothing is checked here, so
  // tests can send requests the seeder has to refuse.
  b::Status Request(uint32_t index, uint32_t begin, uint32_t length) {
    b::Bytes p;
    for (uint32_t v : {index, begin, length})
      for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
    return Send(wire::MsgRequest, p);
  }
  b::Result<wire::Message> Next() { return w->ReadMessage(); }
  // True when the seeder closed the connection.
  bool Ended() {
    // Skips whatever messages still arrive and judges only the error that ends the reading.
    // Running into the deadline is not an end of stream and gives false.
    for (;;) {
      auto m = w->ReadMessage();
      if (!m) return b::Is(m.error(), stream::ErrEOF);
    }
  }
};

b::Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// ----------------------------------------------------------- conversation

TEST(SeedConversation, AnnouncesEveryPieceAndServesBlocksOnlyAfterInterest) {
  // Two full pieces of 262144 bytes and a last one of 75712.
  const b::Bytes data = RandomContent(600000);
  SeedNode n(SeedFile{"blob.bin", WriteFile(data), 600000, 262144, b::Bytes(10, 'i'), nullptr});
  Leech l(n.node->Port());
  auto [bits, ext] = l.Open();
  EXPECT_EQ(bits.id, wire::MsgBitfield);
  EXPECT_EQ(bits.payload, (b::Bytes{0xe0}));  // three pieces, spare bits zero
  const bencode::Dict* m = ext.at("m").AsDict();
  EXPECT_EQ(IntOf(*m, "ut_pex"), 2);
  EXPECT_EQ(IntOf(*m, "ut_metadata"), 1);
  EXPECT_EQ(IntOf(ext, "metadata_size"), 10);

  // A request before interest is not answered: the next message is the unchoke.
  ASSERT_TRUE(l.Request(0, 0, 16384));
  ASSERT_TRUE(l.Send(wire::MsgInterested));
  // Had the early request been answered, a piece message would arrive here in place of the
  // unchoke.
  auto un = l.Next();
  ASSERT_TRUE(un);
  EXPECT_EQ(un->id, wire::MsgUnchoke);
  // A second interest is answered again.
  ASSERT_TRUE(l.Send(wire::MsgInterested));
  EXPECT_EQ(l.Next()->id, wire::MsgUnchoke);

  // The largest block, inside the second piece.
  ASSERT_TRUE(l.Request(1, 1000, 131072));
  auto p = l.Next();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->id, wire::MsgPiece);
  ASSERT_EQ(p->payload.size(), 8u + 131072);
  // The reply repeats the request's index and begin; 1000 is 0x03e8.
  EXPECT_EQ(b::Bytes(p->payload.begin(), p->payload.begin() + 8), (b::Bytes{0, 0, 0, 1, 0, 0, 0x03, 0xe8}));
  EXPECT_TRUE(std::equal(p->payload.begin() + 8, p->payload.end(), data.begin() + 262144 + 1000));
  // The last byte of the blob is served; one more ends the conversation.
  ASSERT_TRUE(l.Request(2, 600000 - 2 * 262144 - 1, 1));
  // The request begins at 524288 + 75711 = 599999, the last offset in the blob, so the single byte
  // comes from the file with no padding.
  EXPECT_EQ(l.Next()->payload.back(), data.back());
  (void)l.c->Close();
  // The total is 131072 + 1, so the request sent before interest added nothing. The seeder logs it
  // when its next read fails, which is why the client closes first.
  EXPECT_TRUE(n.node->log.WaitFor("sync: seeded 131073 byte(s) of blob.bin"));
  EXPECT_TRUE(n.node->log.Has("sync: seeding blob.bin to 127.0.0.1:"));
}

// Each case oversteps one limit, mostly by the smallest step, and the seeder has to close the
// connection rather than answer.
TEST(SeedConversation, OversizedOrOverrunningRequestsEndIt) {
  const b::Bytes data = RandomContent(300000);
  SeedNode n(SeedFile{"blob.bin", WriteFile(data), 300000, 262144, {}, nullptr});
  // The blob's last 16 KiB block ends at 311296. The first case asks for one byte more than the
  // largest block. The third starts at 299999 and asks for 11298 bytes, ending at 311297, one too
  // far. The last has an index far beyond the final piece.
  const struct {
    uint32_t index, begin, length;
  } cases[] = {{0, 0, 131073},
               {1, 300000 - 262144, 1},                  // starts at the end of the blob
               {1, 300000 - 262144 - 1, 311296 - 300000 + 2},  // runs past the last 16 KiB block
               {0xffffffff, 0, 1}};
  for (const auto& c : cases) {
    // A refused request ends its conversation, so every case needs a new connection.
    Leech l(n.node->Port());
    l.Open();
    ASSERT_TRUE(l.Send(wire::MsgInterested));
    EXPECT_EQ(l.Next()->id, wire::MsgUnchoke);
    ASSERT_TRUE(l.Request(c.index, c.begin, c.length));
    EXPECT_TRUE(l.Ended()) << c.index << " " << c.begin << " " << c.length;
  }
  // Nothing was served, so nothing is said at the end.
  std::this_thread::sleep_for(50ms);
  // The pause gives a late log line time to show up. The "seeding" line written at the start does
  // not contain this text, so it cannot match.
  EXPECT_FALSE(n.node->log.Has("seeded"));
}

TEST(SeedConversation, TheLastBlockIsPaddedWithZerosPastTheEnd) {
  const b::Bytes data = RandomContent(300000);
  SeedNode n(SeedFile{"blob.bin", WriteFile(data), 300000, 262144, {}, nullptr});
  Leech l(n.node->Port());
  l.Open();
  ASSERT_TRUE(l.Send(wire::MsgInterested));
  EXPECT_EQ(l.Next()->id, wire::MsgUnchoke);
  const uint32_t lastBlock = 294912;  // 300000 rounded down to 16 KiB
  // The request starts 32768 bytes into the second piece and reaches past the end of the blob, up
  // to 311296.
  ASSERT_TRUE(l.Request(1, lastBlock - 262144, 16384));
  auto m = l.Next();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, wire::MsgPiece);
  ASSERT_EQ(m->payload.size(), 8u + 16384);
  // The first 5088 bytes of the block are the blob's own, and the remaining 11296 have to be zero.
  EXPECT_TRUE(std::equal(data.begin() + lastBlock, data.end(), m->payload.begin() + 8));
  EXPECT_TRUE(std::all_of(m->payload.begin() + 8 + (300000 - lastBlock), m->payload.end(),
                          [](uint8_t v) { return v == 0; }));
}

TEST(SeedConversation, AnEmptyBlobHasAnEmptyBitfieldAndNoInfoMeansNoMetadata) {
  // Zero length gives zero pieces, and the empty info bytes keep ut_metadata out of the handshake.
  SeedNode n(SeedFile{"empty", WriteFile({}), 0, 16384, {}, nullptr});
  Leech l(n.node->Port());
  auto [bits, ext] = l.Open();
  EXPECT_EQ(bits.id, wire::MsgBitfield);
  EXPECT_TRUE(bits.payload.empty());
  const bencode::Dict* m = ext.at("m").AsDict();
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(IntOf(*m, "ut_pex"), 2);
  EXPECT_FALSE(ext.contains("metadata_size"));
  // A metadata request is ignored: the conversation goes on.
  ASSERT_TRUE(l.w->WriteExt(0, {{"m", bencode::Dict{{"ut_metadata", 3}}}}));
  // The handshake just sent gave the seeder an id to reply to, so only the missing info bytes can
  // keep it silent. The unchoke arriving next shows that no reply came.
  ASSERT_TRUE(l.w->WriteExt(1, {{"msg_type", 0}, {"piece", 0}}));
  ASSERT_TRUE(l.Send(wire::MsgInterested));
  EXPECT_EQ(l.Next()->id, wire::MsgUnchoke);
}

TEST(SeedConversation, ServesMetadataPiecesAndRejectsOthers) {
  // Less than one metadata piece, so piece 0 is the whole of it and every other number is out of
  // range.
  b::Bytes info = RandomContent(300);
  SeedNode n(SeedFile{"blob.bin", WriteFile(RandomContent(100)), 100, 16384, info, nullptr});
  Leech l(n.node->Port());
  l.Open();
  ASSERT_TRUE(l.w->WriteExt(0, {{"m", bencode::Dict{{"ut_metadata", 3}}}}));
  // The expected type is 1 for data and 2 for a reject.
  const struct {
    int64_t piece;
    int64_t type;
  } cases[] = {{0, 1}, {1, 2}, {-1, 2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(l.w->WriteExt(1, {{"msg_type", 0}, {"piece", c.piece}}));
    auto m = l.Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->id, wire::MsgExtended);
    // Requests go out under the seeder's id 1, but the answer comes back under the 3 this client
    // announced.
    EXPECT_EQ(m->payload[0], 3);  // the peer's own id
    const std::string body(base::AsText(std::span<const uint8_t>(m->payload).subspan(1)));
    if (c.type == 1) {
      // The dictionary is compared as exact text with its keys in sorted order, and the raw info
      // bytes follow it directly.
      const std::string head = "d8:msg_typei1e5:piecei0e10:total_sizei300ee";
      ASSERT_EQ(body.substr(0, head.size()), head);
      EXPECT_EQ(body.substr(head.size()), std::string(base::AsText(info)));
    } else {
      // A reject repeats the piece number as asked, even a negative one, and carries no
      // total_size.
      EXPECT_EQ(body, base::Sprintf("d8:msg_typei2e5:piecei%dee", c.piece));
    }
  }
}

// ------------------------------------------------------------ hash requests

TEST(SeedHashes, AnswersWithHashesAndAProofThatLeadsToTheRoot) {
  // 5 pieces of 64 KiB (4 blocks each), the last one short.
  const int64_t pieceLen = 65536, len = 4 * pieceLen + 20000;
  // 282144 bytes make 18 blocks of 16 KiB, and the fifth piece holds only two of them.
  const b::Bytes data = RandomContent(size_t(len));
  // The expected layers come from the bytes in memory, while the seeder hashes the file, so the
  // two sides are compared through separate inputs.
  auto layers = merkle::Layers(merkle::BlockHashes(data), len, pieceLen);
  ASSERT_TRUE(layers);
  const auto& L = *layers;
  const merkle::Hash root = L.back()[0];
  SeedNode n(SeedFile{"blob.bin", WriteFile(data), len, pieceLen, {}, nullptr});
  Leech l(n.node->Port());
  l.Open();

  // Lays out the 48 bytes serveHashes reads: the root, then base, index, length and proof, each
  // big-endian.
  auto header = [&](const merkle::Hash& r, uint32_t base, uint32_t index, uint32_t length, uint32_t proof) {
    b::Bytes h(r.begin(), r.end());
    for (uint32_t v : {base, index, length, proof}) {
      auto be = BE32(v);
      h.insert(h.end(), be.begin(), be.end());
    }
    return h;
  };
  // The piece layer (base 2): pieces 4..7 (padding included) and a proof.
  const uint32_t base = 2;
  // Asks for eight proof hashes, more than the tree has, to check that the seeder stops below the
  // root.
  const b::Bytes req = header(root, base, 4, 4, 8);
  ASSERT_TRUE(l.Send(wire::MsgHashRequest, req));
  auto m = l.Next();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->id, wire::MsgHashes);
  ASSERT_EQ(b::Bytes(m->payload.begin(), m->payload.begin() + 48), req);
  std::vector<merkle::Hash> got;
  for (size_t off = 48; off + 32 <= m->payload.size(); off += 32) {
    merkle::Hash h;
    std::copy_n(m->payload.begin() + long(off), 32, h.begin());
    got.push_back(h);
  }
  // Four requested hashes plus one sibling for each layer from their subtree's root up to just
  // below the top. The four fold up two layers, hence the last 2.
  ASSERT_EQ(got.size(), 4u + (L.size() - 1 - base - 2));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[size_t(i)], L[base][size_t(4 + i)]);
  // Fold the four hashes to their subtree root, then climb with the proof.
  merkle::Hash node = merkle::NodeHash(merkle::NodeHash(got[0], got[1]), merkle::NodeHash(got[2], got[3]));
  uint64_t pos = 1;  // the subtree's position in its layer
  // An odd position is a right child, so the proof hash goes on its left; an even one takes it on
  // the right. Halving the position moves to the parent.
  for (size_t k = 4; k < got.size(); ++k, pos >>= 1)
    node = (pos & 1) ? merkle::NodeHash(got[k], node) : merkle::NodeHash(node, got[k]);
  EXPECT_EQ(node, root);

  // Rejects echo the 48-byte header.
  merkle::Hash foreign = root;
  foreign[0] ^= 1;
  // In order: a length that is not a power of two, a length of zero, a base above the top layer,
  // another blob's root, and a run of pieces 6 to 9 in a layer that holds only eight.
  for (const b::Bytes& bad : {header(root, base, 0, 3, 0), header(root, base, 0, 0, 0),
                              header(root, uint32_t(L.size()), 0, 1, 0), header(foreign, base, 0, 1, 0),
                              header(root, base, 6, 4, 0)}) {
    ASSERT_TRUE(l.Send(wire::MsgHashRequest, bad));
    auto r = l.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, wire::MsgHashReject);
    EXPECT_EQ(r->payload, bad);
  }
  // A request shorter than the header gets no reply at all.
  ASSERT_TRUE(l.Send(wire::MsgHashRequest, b::Bytes(47, 0)));
  ASSERT_TRUE(l.Send(wire::MsgInterested));
  // The unchoke is the next message, so the short request was skipped without a reject and without
  // ending the conversation.
  EXPECT_EQ(l.Next()->id, wire::MsgUnchoke);
}

// --------------------------------------------------------- peer exchange

TEST(SeedPex, OffersOtherIPv4HoldersOnce) {
  SeedNode n(SeedFile{"blob.bin", WriteFile(RandomContent(100)), 100, 16384, {}, nullptr});
  Leech l(n.node->Port());
  const auto own = *stream::SplitHostPort(l.c->LocalAddr());
  // Filled only now because the client's own port is known once it has connected. Of the six
  // entries, the IPv6 address, the host name, the client itself and port 0 must be left out, which
  // leaves two.
  n.pex = {{"::1", 5},           {"example.org", 6}, {own.first, own.second}, {"10.0.0.1", 6881},
           {"::ffff:10.0.0.2", 7000}, {"10.0.0.3", 0}};
  l.Open();
  ASSERT_TRUE(l.w->WriteExt(0, {{"m", bencode::Dict{{"ut_pex", 7}}}}));
  auto m = l.Next();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->id, wire::MsgExtended);
  EXPECT_EQ(m->payload[0], 7);
  auto d = bencode::Decode(std::span<const uint8_t>(m->payload).subspan(1));
  ASSERT_TRUE(d && d->IsDict());
  EXPECT_EQ(TextOf(*d->AsDict(), "added"), std::string("\x0a\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x1b\x58", 12));
  EXPECT_EQ(TextOf(*d->AsDict(), "added.f"), std::string(2, '\0'));
  EXPECT_EQ(TextOf(*d->AsDict(), "dropped"), "");
  EXPECT_TRUE(n.node->log.WaitFor("sync: pex: told 127.0.0.1:"));
  // A second handshake sends nothing more.
  ASSERT_TRUE(l.w->WriteExt(0, {{"m", bencode::Dict{{"ut_pex", 7}}}}));
  ASSERT_TRUE(l.Send(wire::MsgInterested));
  // A second peer list would have arrived before this unchoke.
  EXPECT_EQ(l.Next()->id, wire::MsgUnchoke);
}

TEST(SeedPex, NothingToOfferSendsNothingAndTheDebugSwitchSaysWhy) {
  // The switch outlives this test, so it is turned off again at the end.
  SetPexDebug(true);
  for (bool wired : {true, false}) {
    SeedNode n(SeedFile{"blob.bin", WriteFile(RandomContent(100)), 100, 16384, {}, nullptr}, wired);
    // An IPv6 address cannot be offered, so the wired round finds a source but ends with no peers.
    // The other round never reads this list.
    n.pex = {{"::1", 5}};
    Leech l(n.node->Port());
    l.Open();
    ASSERT_TRUE(l.w->WriteExt(0, {{"m", bencode::Dict{{"ut_pex", 7}}}}));
    ASSERT_TRUE(l.Send(wire::MsgInterested));
    EXPECT_EQ(l.Next()->id, wire::MsgUnchoke);
    // The seeder handles messages in order, so by the time the unchoke arrives it has already
    // logged the reason, and no wait is needed.
    EXPECT_TRUE(n.node->log.Has(wired ? "sync: pex: peer id known, but no peers to offer for 5a5a5a5a5a5a\u2026"
                                      : "sync: pex: no PexPeers source wired"))
        << n.node->log.All();
  }
  SetPexDebug(false);
}

// ---------------------------------------------------------- dispatching

TEST(SeedDispatch, AnInfoHashThatNamesNoBlobGetsNoAnswer) {
  SeedNode n(SeedFile{"blob.bin", WriteFile(RandomContent(100)), 100, 16384, {}, nullptr});
  Leech l(n.node->Port());
  InfoHash other{};
  other.fill(1);
  ASSERT_TRUE(l.w->WriteHandshake(other, wire::MakePeerID()));
  uint8_t buf[16];
  // Reads the raw socket, so even one byte of a handshake would show. An unknown blob has to bring
  // only the end of the stream.
  auto r = l.c->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(b::Is(r.error(), stream::ErrEOF));
}

// -------------------------------------------------------------- helpers

TEST(SeedHelpers, PeerExtIDReadsTheHandshakeNames) {
  // After the one good body come a missing name, an "m" that is no dictionary, an id that is text,
  // a list at the top level and input that is not bencode. All of these have to give -1 rather
  // than fail in some other way.
  const struct {
    std::string body;
    int64_t want;
  } cases[] = {{"d1:md11:ut_metadatai3eee", 3},
               {"d1:md6:ut_pexi3eee", -1},
               {"d1:mi1ee", -1},
               {"d1:md11:ut_metadata1:xee", -1},
               {"li1ee", -1},
               {"garbage", -1}};
  for (const auto& c : cases) EXPECT_EQ(peerExtID(b::AsBytes(c.body), "ut_metadata"), c.want) << c.body;
}

TEST(SeedHelpers, ServerDeadlineFallsBackToAMinute) {
  // Only " 7 " and "30" are taken as given. A unit suffix, a minus sign, zero and empty text all
  // fall back to sixty seconds.
  const struct {
    const char* v;
    int64_t secs;
  } cases[] = {{"0", 60}, {"-5", 60}, {"abc", 60}, {"", 60}, {" 7 ", 7}, {"30", 30}, {"3s", 60}};
  for (const auto& c : cases) {
    ::setenv("QUORL_SYNC_TIMEOUT", c.v, 1);
    EXPECT_EQ(serverDeadline(), b::Duration(std::chrono::seconds(c.secs))) << c.v;
  }
  ::unsetenv("QUORL_SYNC_TIMEOUT");
  // With the variable removed the default applies as well, and later tests are not left with the
  // last case's value.
  EXPECT_EQ(serverDeadline(), b::Duration(60s));
}

TEST(SeedHelpers, DialableTellsWhetherAPortAnswers) {
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one being
  // available.
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int port = (*ln)->Port();
  EXPECT_TRUE(dialable("127.0.0.1", port));
  EXPECT_FALSE(dialable("127.0.0.1", 0));
  (void)(*ln)->Close();
  // The same port as before, now without a listener, so the connection is refused.
  EXPECT_FALSE(dialable("127.0.0.1", port));
}

}  // namespace
}  // namespace quorl::sync::testing
