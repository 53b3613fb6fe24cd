#include "engine/wire/wire.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorl::wire {
namespace {

namespace b = quorl::base;

struct Pair {
  stream::ConnPtr a, b;
};

Pair pair() {
  auto p = stream::LoopbackPair();
  EXPECT_TRUE(p) << p.error().Message();
  for (auto& c : {p->first, p->second}) (void)c->SetDeadline(stream::After(std::chrono::seconds(20)));
  return {p->first, p->second};
}

std::string u32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string frame(uint8_t id, std::string_view payload) {
  return u32(uint32_t(payload.size() + 1)) + char(id) + std::string(payload);
}
void send(const stream::ConnPtr& c, std::string_view raw) { ASSERT_TRUE(stream::WriteAll(*c, raw)); }

std::string readAll(const stream::ConnPtr& c, size_t n) {
  std::string s(n, '\0');
  auto st = stream::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_TRUE(st) << st.error().Message();
  return s;
}

TEST(WireHandshake, BytesOnTheWire) {
  auto p = pair();
  Conn w(p.a);
  std::string info(20, 'I'), peer = "-KX0010-abcdefghijkl";
  ASSERT_TRUE(w.WriteHandshake(b::AsBytes(info), b::AsBytes(peer)));
  std::string got = readAll(p.b, 68);
  std::string want = std::string(1, '\x13') + "BitTorrent protocol" + std::string("\0\0\0\0\0\x10\0\0", 8) + info + peer;
  EXPECT_EQ(got, want);

  // Short values leave the rest zero; longer ones are cut to 20 bytes.
  ASSERT_TRUE(w.WriteHandshake(b::AsBytes("ab"), b::AsBytes(std::string(30, 'p'))));
  got = readAll(p.b, 68);
  EXPECT_EQ(got.substr(28, 20), "ab" + std::string(18, '\0'));
  EXPECT_EQ(got.substr(48, 20), std::string(20, 'p'));
}

TEST(WireHandshake, ExchangeAndHeaderCheck) {
  auto p = pair();
  Conn x(p.a), y(p.b);
  auto idA = MakePeerID(), idB = MakePeerID();
  ASSERT_EQ(idA.size(), 20u);
  EXPECT_EQ(b::AsText(idA).substr(0, 8), "-KX0010-");
  EXPECT_NE(idA, idB);
  std::string info(20, '\x07');
  std::thread t([&] {
    auto h = y.Handshake(b::AsBytes(info), idB);
    ASSERT_TRUE(h);
    EXPECT_EQ(b::Bytes(PeerIDOf(*h).begin(), PeerIDOf(*h).end()), idA);
  });
  auto h = x.Handshake(b::AsBytes(info), idA);
  t.join();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(b::AsText(InfoHashOf(*h)), info);
  EXPECT_EQ(b::Bytes(PeerIDOf(*h).begin(), PeerIDOf(*h).end()), idB);
  EXPECT_TRUE(HasExtensionBit(*h));

  std::string good = std::string(1, '\x13') + "BitTorrent protocol" + std::string(48, '\0');
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // "" = accepted
  };
  std::string wrongByte = good;
  wrongByte[5] = 't';
  std::string wrongLen = good;
  wrongLen[0] = 18;
  const Case cases[] = {
      {"extension bit clear is accepted", good, ""},
      {"one protocol byte differs", wrongByte, "bad handshake header"},
      {"length byte differs", wrongLen, "bad handshake header"},
  };
  for (const auto& c : cases) {
    send(p.a, c.raw);
    auto r = y.ReadHandshake();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.name;
  }
  send(p.a, good.substr(0, 30));
  ASSERT_TRUE(p.a->Close());
  auto cut = y.ReadHandshake();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(b::Is(cut.error(), stream::ErrUnexpectedEOF)) << cut.error().Message();
}

TEST(WireMessages, FramingKeepAlivesAndLimit) {
  auto p = pair();
  Conn w(p.a), r(p.b);
  ASSERT_TRUE(w.WriteMessage(MsgUnchoke, {}));
  ASSERT_TRUE(w.WriteMessage(MsgPiece, b::AsBytes("xyz")));
  EXPECT_EQ(readAll(p.b, 5 + 8), std::string("\0\0\0\x01\x01", 5) + std::string("\0\0\0\x04\x07xyz", 8));

  send(p.a, u32(0) + u32(0) + frame(MsgBitfield, "\x80") + u32(0));
  auto m = r.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, MsgBitfield);
  EXPECT_EQ(b::AsText(m->payload), "\x80");

  send(p.a, u32(kMaxMessage + 1));
  auto big = r.ReadMessage();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "message too large: 33554433");
}

TEST(WireMessages, LargestFrameIsAccepted) {
  auto p = pair();
  Conn w(p.a), r(p.b);
  b::Bytes payload(kMaxMessage - 1, 0xab);
  payload.back() = 0xcd;
  std::thread t([&] { EXPECT_TRUE(w.WriteMessage(MsgPiece, payload)); });
  auto m = r.ReadMessage();
  t.join();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, MsgPiece);
  EXPECT_EQ(m->payload.size(), payload.size());
  EXPECT_EQ(m->payload.back(), 0xcd);
}

// A frame longer than its id can hold, or than the reader's limit, is
// refused on its first five bytes: the body is never waited for.
TEST(WireMessages, FramesLargerThanTheirKindAreRefusedEarly) {
  struct Case {
    const char* name;
    uint8_t id;
    uint32_t length;  // id byte + payload
    uint32_t limit;   // the reader's SetMaxMessage
    bool refused;
  } cases[] = {
      {"interested with a payload", MsgInterested, 2, kMaxMessage, true},
      {"interested", MsgInterested, 1, kMaxMessage, false},
      {"have", 4, 5, kMaxMessage, false},
      {"long have", 4, 6, kMaxMessage, true},
      {"request", MsgRequest, 13, kMaxMessage, false},
      {"long request", MsgRequest, 14, kMaxMessage, true},
      {"hash request", MsgHashRequest, 49, kMaxMessage, false},
      {"long hash request", MsgHashRequest, 50, kMaxMessage, true},
      {"large piece", MsgPiece, 1u << 20, kMaxMessage, false},
      {"ext frame within the limit", MsgExtended, 4096, 4096, false},
      {"ext frame above the limit", MsgExtended, 4097, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pair();
    Conn r(p.b);
    r.SetMaxMessage(c.limit);
    // Only the header and id are sent: a refusal cannot wait for the body.
    send(p.a, u32(c.length) + char(c.id));
    if (!c.refused) {
      send(p.a, std::string(c.length - 1, 'x'));
      auto m = r.ReadMessage();
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->payload.size(), c.length - 1);
      continue;
    }
    auto m = r.ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "message too large: " + std::to_string(c.length));
  }
  Conn r(pair().b);
  r.SetMaxMessage(kMaxMessage + 10);
  EXPECT_EQ(r.MaxMessage(), kMaxMessage);
}

TEST(WireMessages, StreamEndingInsideAFrame) {
  auto p = pair();
  Conn r(p.b);
  send(p.a, u32(10) + "\x07" + "ab");
  ASSERT_TRUE(p.a->Close());
  auto m = r.ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(b::Is(m.error(), stream::ErrUnexpectedEOF)) << m.error().Message();
  auto again = r.ReadMessage();
  ASSERT_FALSE(again);
  EXPECT_TRUE(b::Is(again.error(), stream::ErrEOF)) << again.error().Message();
}

// Reading ahead changes how many read calls a run of messages costs, never
// what is read: the same bytes give the same messages and the same ends,
// whether a frame lies inside one read, spans two, or is larger than the
// read-ahead itself.
TEST(WireMessages, ReadAheadReadsTheSameMessages) {
  const std::string large(Conn::kReadAhead * 2 + 3, 'L');
  const std::string stream = u32(0) + frame(MsgUnchoke, "") + frame(MsgRequest, std::string(12, 'r')) + u32(0) +
                             frame(MsgPiece, std::string(Conn::kReadAhead - 7, 'p')) + frame(MsgPiece, large) +
                             frame(4, "abcd") + u32(10) + "\x07" + "ab";
  const std::vector<std::pair<uint8_t, size_t>> want = {
      {MsgUnchoke, 0}, {MsgRequest, 12}, {MsgPiece, Conn::kReadAhead - 7}, {MsgPiece, large.size()}, {uint8_t(4), 4}};
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "reading ahead" : "reading as needed");
    auto p = pair();
    Conn r(p.b);
    if (ahead) r.BufferReads();
    std::thread writer([&] {
      send(p.a, stream);
      EXPECT_TRUE(p.a->Close());
    });
    Message m;
    for (const auto& [id, size] : want) {
      ASSERT_TRUE(r.ReadMessage(m));
      EXPECT_EQ(m.id, id);
      EXPECT_EQ(m.payload.size(), size);
    }
    EXPECT_EQ(b::AsText(m.payload), "abcd");
    auto cut = r.ReadMessage();
    ASSERT_FALSE(cut);
    EXPECT_TRUE(b::Is(cut.error(), stream::ErrUnexpectedEOF)) << cut.error().Message();
    auto end = r.ReadMessage();
    ASSERT_FALSE(end);
    EXPECT_TRUE(b::Is(end.error(), stream::ErrEOF)) << end.error().Message();
    writer.join();
  }
}

// A real connection whose reads give at most `cut` bytes each, so that a
// frame's header, its head and its rest arrive split wherever the cut falls.
class cutConn final : public stream::Conn {
 public:
  cutConn(stream::ConnPtr c, size_t cut) : c_(std::move(c)), cut_(cut) {}
  b::Result<size_t> Read(std::span<uint8_t> out) override { return c_->Read(out.first(std::min(out.size(), cut_))); }
  b::Result<size_t> Write(std::span<const uint8_t> in) override { return c_->Write(in); }
  b::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  stream::ConnPtr c_;
  size_t cut_;
};

// A body's rest read into the caller's span holds the same bytes as the
// whole payload would, and the next frame still starts where it should:
// whatever the read sizes, with and without reading ahead, for a rest the
// caller places, one it leaves to the message, a body no longer than the
// head, and a rest larger than the read-ahead.
TEST(WireMessages, APlacedRestGetsTheBodysBytesHoweverTheReadsCutIt) {
  std::string block(16384, '\0'), large(Conn::kReadAhead * 2 + 5, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7 + 1);
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 13 + 5);
  const std::string head = "HEADhead";
  const std::string stream = frame(MsgUnchoke, "") + u32(0) + frame(MsgPiece, head + block) +
                             frame(MsgPiece, "shor") + frame(MsgBitfield, head + block) +
                             frame(MsgPiece, head + large) + frame(4, "abcd");
  struct Want {
    uint8_t id;
    std::string payload;  // what the message holds once read
    std::string placed;   // what went to the caller's span ("": none)
  };
  const std::vector<Want> want = {{MsgUnchoke, "", ""},         {MsgPiece, head, block},
                                  {MsgPiece, "shor", ""},       {MsgBitfield, head + block, ""},
                                  {MsgPiece, head, large},      {uint8_t(4), "abcd", ""}};
  for (size_t cut : {size_t(1), size_t(3), size_t(4099), size_t(1) << 20})
    for (bool ahead : {false, true}) {
      SCOPED_TRACE("reads of at most " + std::to_string(cut) + (ahead ? " bytes, reading ahead" : " bytes"));
      auto p = pair();
      Conn r(std::make_shared<cutConn>(p.b, cut));
      if (ahead) r.BufferReads();
      std::thread writer([&] { send(p.a, stream); });
      Message m;
      std::string into;
      bool called = false;
      // Only piece messages are placed, as a fetch places its blocks.
      const Conn::Placer place = [&](const Message& msg, size_t rest) -> std::span<uint8_t> {
        called = true;
        EXPECT_EQ(b::AsText(msg.payload), head);
        if (msg.id != MsgPiece) return {};
        into.assign(rest, '\0');
        return std::span(reinterpret_cast<uint8_t*>(into.data()), rest);
      };
      for (const auto& w : want) {
        into.clear();
        called = false;
        auto st = r.ReadMessage(m, head.size(), place);
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(m.id, w.id);
        EXPECT_EQ(b::AsText(m.payload), w.payload);
        EXPECT_TRUE(into == w.placed) << "placed " << into.size() << " bytes, want " << w.placed.size();
        EXPECT_EQ(called, w.payload.size() > head.size() || !w.placed.empty());
      }
      writer.join();
    }
}

// What the placer gets is bounded before it is asked: a length above the
// limit is refused without a call, a span of the wrong size fails the read
// with nothing of the rest taken, and a stream that ends inside a placed
// rest is a cut frame.
TEST(WireMessages, APlacedRestIsBoundedAndItsEndChecked) {
  struct Case {
    const char* name;
    std::string raw;
    uint32_t limit;
    size_t give;  // bytes of span the placer gives
    std::string want;
    bool called;
  } cases[] = {
      {"a length over the limit", u32(4097) + char(MsgPiece) + "HEADhead", 4096, 4088, "message too large: 4097", false},
      {"a span too short", frame(MsgPiece, "HEADhead" + std::string(100, 'x')), kMaxMessage, 99,
       "placed 99 bytes of a rest of 100", true},
      {"a span too long", frame(MsgPiece, "HEADhead" + std::string(100, 'x')), kMaxMessage, 101,
       "placed 101 bytes of a rest of 100", true},
      {"a stream ending inside the rest", u32(1 + 8 + 100) + char(MsgPiece) + "HEADhead" + std::string(60, 'x'),
       kMaxMessage, 100, "unexpected EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pair();
    Conn r(p.b);
    r.SetMaxMessage(c.limit);
    send(p.a, c.raw);
    ASSERT_TRUE(p.a->Close());
    std::string into(c.give, '\0');
    bool called = false;
    Message m;
    auto st = r.ReadMessage(m, 8, [&](const Message&, size_t) {
      called = true;
      return std::span(reinterpret_cast<uint8_t*>(into.data()), into.size());
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(called, c.called);
    if (c.want == "unexpected EOF")
      EXPECT_TRUE(b::Is(st.error(), stream::ErrUnexpectedEOF)) << st.error().Message();
    else
      EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(WireMessages, FramedWritesFillInTheHeader) {
  auto p = pair();
  Conn w(p.a);
  b::Bytes out = {0, 0, 0, 0, 0, 'a', 'b', 'c'};
  ASSERT_TRUE(w.WriteFramed(MsgPiece, out));
  EXPECT_EQ(readAll(p.b, 8), std::string("\0\0\0\x04\x07" "abc", 8));
  b::Bytes shortFrame(4);
  EXPECT_FALSE(w.WriteFramed(MsgPiece, shortFrame));
}

TEST(WireExt, ReadSkipsOtherMessagesAndChecksPayload) {
  auto p = pair();
  Conn w(p.a), r(p.b);
  // Keep-alive, bitfield, unchoke and a one-byte id-20 frame are dropped.
  send(p.a, u32(0) + frame(MsgBitfield, "\xff") + frame(MsgUnchoke, "") + frame(MsgExtended, ""));
  bencode::Dict d{{"t", "hello"}, {"n", 3}};
  ASSERT_TRUE(w.WriteExt(1, d));
  auto e = r.ReadExt();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->ID, 1);
  EXPECT_EQ(e->Dict, d);

  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"extended id without dictionary", frame(MsgExtended, "\x01"), "bad ext payload: bencode: truncated"},
      {"not a dictionary", frame(MsgExtended, "\x01li1ee"), "ext payload is not a dict"},
      {"raw trailer", frame(MsgExtended, "\x01" "de" "RAW"), "bad ext payload: bencode: 3 trailing bytes"},
      {"garbage", frame(MsgExtended, "\x02x"), "bad ext payload: bencode: bad type byte 'x'"},
  };
  for (const auto& c : cases) {
    send(p.a, c.raw);
    auto r2 = r.ReadExt();
    ASSERT_FALSE(r2) << c.name;
    EXPECT_EQ(r2.error().Message(), c.want) << c.name;
  }
}

TEST(WireExt, RawTrailerAndEncodingFailure) {
  auto p = pair();
  Conn w(p.a), r(p.b);
  ASSERT_TRUE(w.WriteExtRaw(3, {{"piece", 0}}, b::AsBytes("DATA")));
  auto m = r.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, MsgExtended);
  EXPECT_EQ(b::AsText(m->payload), "\x03" "d5:piecei0ee" "DATA");

  // A dictionary that cannot be encoded sends nothing at all.
  auto bad = w.WriteExt(1, {{"x", 0.5}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bencode: non-integer number 0.5");
  ASSERT_TRUE(w.WriteMessage(MsgInterested, {}));
  auto next = r.ReadMessage();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, MsgInterested);
}

// A value written from where it is travels as the same message.
TEST(WireExt, AValueWrittenFromWhereItIsReadsBackWhole) {
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  auto p = pair();
  Conn w(p.a), r(p.b);
  const bencode::Dict head{{"t", "chan-put"}, {"channel", "c"}};
  for (const std::string& value : {big, std::string(), std::string("[1]")}) {
    std::thread writer([&] { EXPECT_TRUE(w.WriteExtWith(4, head, "msgs", value)); });
    auto e = r.ReadExt();
    writer.join();
    ASSERT_TRUE(e) << e.error().Message();
    bencode::Dict want = head;
    want.insert_or_assign("msgs", value);
    EXPECT_EQ(e->ID, 4);
    EXPECT_TRUE(e->Dict == want) << value.size();
  }
  // A dictionary that cannot be encoded sends nothing.
  auto bad = w.WriteExtWith(1, {{"x", 0.5}}, "msgs", big);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(w.WriteMessage(MsgInterested, {}));
  auto next = r.ReadMessage();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, MsgInterested);
}

TEST(WireExt, HandshakeDictionary) {
  auto p = pair();
  Conn w(p.a), r(p.b);
  ASSERT_TRUE(w.ExtHandshake({{"quorl_sync", 1}}));
  auto e = r.ReadExt();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, 0);
  EXPECT_EQ(*bencode::Encode(e->Dict), "d1:md10:quorl_synci1ee1:v12:orvantis 0.1e");

  bencode::Dict extra{{"metadata_size", 1234}, {"v", "other 2"}};
  ASSERT_TRUE(w.ExtHandshakeWith({{"ut_metadata", 1}, {"ut_pex", 2}}, &extra));
  e = r.ReadExt();
  ASSERT_TRUE(e);
  EXPECT_EQ(*bencode::Encode(e->Dict),
            "d1:md11:ut_metadatai1e6:ut_pexi2ee13:metadata_sizei1234e1:v7:other 2e");
}

}  // namespace
}  // namespace quorl::wire
