#include <gtest/gtest.h>

#include <future>

#include "engine/qtransport/qtransport.h"
#include "engine/stun/stun_test_util.h"

namespace quorl::qtransport {
namespace {

namespace b = quorl::base;
using stun::testing::PlainSocket;
using stun::testing::Responder;

std::unique_ptr<Endpoint> Open() {
  auto e = Endpoint::Listen(0);
  EXPECT_TRUE(e) << e.error().Message();
  return std::move(*e);
}
std::string AddrOf(const Endpoint& e) { return "127.0.0.1:" + std::to_string(e.Port()); }
stream::UDPAddr UDPOf(const Endpoint& e) { return stream::ResolveUDP4(AddrOf(e)).value(); }

b::Result<stream::ConnPtr> DialWithin(Endpoint& e, const std::string& addr, b::Duration d = 10s) {
  auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), d);
  auto c = e.Dial(ctx, addr);
  cancel();
  return c;
}

std::string ReadAll(stream::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    if (!r) return out;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

// Serves an endpoint on a task of its own until the test ends.
struct Serving {
  Endpoint& e;
  b::Context ctx;
  b::Context::CancelFn cancel;
  b::Status result;
  b::Task task;
  Serving(Endpoint& ep, std::function<void(stream::ConnPtr)> handle) : e(ep) {
    std::tie(ctx, cancel) = b::Context::WithCancel(b::Context::Background());
    task = b::Task([this, handle] { result = e.Serve(ctx, handle); });
  }
  ~Serving() { Stop(); }
  void Stop() {
    cancel();
    task.Join();
  }
};

// An echo of everything a stream brings, then the end of our side.
void Echo(stream::ConnPtr c) {
  (void)c->SetDeadline(stream::After(60s));
  uint8_t buf[65536];
  for (;;) {
    auto r = c->Read(buf);
    if (!r) break;
    if (!stream::WriteAll(*c, std::span<const uint8_t>(buf, *r))) break;
  }
  (void)c->Close();
}

TEST(QuicEndpoint, DialAndAcceptExchangeAStream) {
  auto server = Open(), client = Open();
  std::promise<std::string> seenRemote;
  Serving s(*server, [&](stream::ConnPtr c) {
    seenRemote.set_value(c->RemoteAddr());
    Echo(c);
  });

  auto c = DialWithin(*client, AddrOf(*server));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetDeadline(stream::After(20s));
  // More than one flow-control window each way, so the windows must move.
  const std::string big = b::RandomHex(3 * 1024 * 1024);
  std::string got(big.size(), '\0');
  b::Status read;
  b::Task reader([&] { read = stream::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())); });
  ASSERT_TRUE(stream::WriteAll(**c, big));
  reader.Join();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(got == big);
  EXPECT_EQ(seenRemote.get_future().get(), "127.0.0.1:" + std::to_string(client->Port()));
  EXPECT_EQ((*c)->RemoteAddr(), AddrOf(*server));
  EXPECT_TRUE((*c)->Close());
}

TEST(QuicEndpoint, ConnectionsAtOnceEachCarryTheirOwnBytes) {
  // An endpoint spreads its connections over several reading tasks by
  // their connection ids: every connection, dialled or accepted, must get
  // its own packets and no other's, from one dialling endpoint or two.
  auto server = Open(), one = Open(), two = Open();
  Serving s(*server, Echo);
  constexpr int kConns = 12;
  std::vector<std::string> faults(kConns);
  std::vector<b::Task> dials;
  for (int i = 0; i < kConns; ++i)
    dials.emplace_back([&, i] {
      auto c = DialWithin(i % 3 ? *one : *two, AddrOf(*server));
      if (!c) {
        faults[size_t(i)] = "dial: " + c.error().Message();
        return;
      }
      (void)(*c)->SetDeadline(stream::After(60s));
      const std::string sent = b::RandomHex(300 * 1024);
      std::string got(sent.size(), '\0');
      b::Status read;
      b::Task reader([&] { read = stream::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())); });
      const bool wrote = bool(stream::WriteAll(**c, sent));
      reader.Join();
      if (!wrote || !read) faults[size_t(i)] = "write or read failed" + (read ? "" : ": " + read.error().Message());
      else if (got != sent) faults[size_t(i)] = "the echo differs from what was sent";
      (void)(*c)->Close();
    });
  for (auto& d : dials) d.Join();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(faults[size_t(i)], "") << "connection " << i;
}

TEST(QuicEndpoint, AdmitRefusalClosesWithRefusedAndRunsNoRelease) {
  auto server = Open(), client = Open();
  std::atomic<int> released{0}, handled{0};
  std::promise<std::string> asked;
  server->SetAdmit([&](const std::string& remote) {
    asked.set_value(remote);
    return Admission{[&] { ++released; }, false, "too many from your address"};
  });
  Serving s(*server, [&](stream::ConnPtr) { ++handled; });
  // The refusal reaches the dialler after or, on a busy machine, before
  // its dial returned: either way it is what the connection reports.
  b::Error err;
  if (auto c = DialWithin(*client, AddrOf(*server)); c) {
    (void)(*c)->SetDeadline(stream::After(20s));
    uint8_t buf[16];
    auto r = (*c)->Read(buf);
    ASSERT_FALSE(r);
    err = r.error();
  } else {
    err = c.error();
  }
  EXPECT_EQ(asked.get_future().get(), "127.0.0.1:" + std::to_string(client->Port()));
  const AppError* why = b::As<AppError>(err);
  ASSERT_NE(why, nullptr) << err.Message();
  EXPECT_EQ(why->Code, 1u);
  EXPECT_EQ(why->Reason, "refused") << "the hook's own reason is not sent";
  EXPECT_TRUE(why->Remote);
  EXPECT_EQ(err.Message(), "Application error 0x1 (remote): refused");
  s.Stop();
  EXPECT_EQ(released.load(), 0);
  EXPECT_EQ(handled.load(), 0);
}

TEST(QuicEndpoint, AnAdmittedConnectionReleasesWhenItsStreamLoopEnds) {
  auto server = Open(), client = Open();
  std::promise<void> releasedP;
  std::atomic<int> released{0};
  server->SetAdmit([&](const std::string&) {
    return Admission{[&] {
                       if (++released == 1) releasedP.set_value();
                     },
                     true, ""};
  });
  Serving s(*server, [](stream::ConnPtr c) {
    (void)c->SetDeadline(stream::After(20s));
    (void)stream::WriteAll(*c, "hi");
    (void)c->Close();
  });
  auto c = DialWithin(*client, AddrOf(*server));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetDeadline(stream::After(20s));
  ASSERT_TRUE(stream::WriteAll(**c, "x"));  // the peer sees a stream once it carries data
  EXPECT_EQ(ReadAll(**c), "hi");
  EXPECT_EQ(released.load(), 0);
  ASSERT_TRUE((*c)->Close());  // ends the connection: the stream loop ends
  releasedP.get_future().wait();
  s.Stop();
  EXPECT_EQ(released.load(), 1);
}

TEST(QuicEndpoint, ClosingADialledStreamEndsItsConnectionOnceItsBytesArrived) {
  auto server = Open(), client = Open();
  const std::string tail = b::RandomHex(512 * 1024);
  std::promise<std::pair<std::string, b::Error>> seen;
  Serving s(*server, [&](stream::ConnPtr c) {
    (void)c->SetDeadline(stream::After(20s));
    std::string got = ReadAll(*c);
    // Our side keeps writing until the connection's end reaches us.
    const std::string chunk(64 * 1024, 'z');
    for (;;) {
      auto w = c->Write(b::AsBytes(chunk));
      if (!w) {
        seen.set_value({std::move(got), w.error()});
        return;
      }
    }
  });
  auto c = DialWithin(*client, AddrOf(*server));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetDeadline(stream::After(20s));
  ASSERT_TRUE(stream::WriteAll(**c, tail));
  ASSERT_TRUE((*c)->Close());  // at once: the bytes are still on their way
  auto [got, err] = seen.get_future().get();
  EXPECT_TRUE(got == tail) << "everything written before Close arrives, " << got.size() << " of " << tail.size();
  const AppError* why = b::As<AppError>(err);
  ASSERT_NE(why, nullptr) << err.Message();
  EXPECT_EQ(why->Code, 0u);
  EXPECT_EQ(why->Reason, "");
  EXPECT_TRUE(why->Remote);
}

TEST(QuicEndpoint, AnAcceptedStreamsCloseLeavesTheConnectionOpen) {
  auto server = Open(), client = Open();
  std::promise<void> closed;
  std::atomic<int> streams{0};
  Serving s(*server, [&](stream::ConnPtr c) {
    ++streams;
    (void)c->SetDeadline(stream::After(20s));
    uint8_t buf[8];
    (void)c->Read(buf);
    (void)c->Close();
    closed.set_value();
  });
  auto c = DialWithin(*client, AddrOf(*server));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->SetDeadline(stream::After(20s));
  ASSERT_TRUE(stream::WriteAll(**c, "x"));
  closed.get_future().wait();
  uint8_t buf[8];
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(b::Is(r.error(), stream::ErrEOF)) << "the stream ended, not the connection: " << r.error().Message();
  // Our side still writes: the connection is there.
  EXPECT_TRUE(stream::WriteAll(**c, "more"));
  EXPECT_EQ(streams.load(), 1);
}

TEST(QuicEndpoint, DatagramsThatAreNotQUICAreQueued) {
  auto e = Open(), other = Open();
  PlainSocket raw;
  const auto to = UDPOf(*e);
  // 0x40 and above look like QUIC and never reach the queue.
  for (b::Bytes d : {b::Bytes{0x40, 1, 2, 3}, b::Bytes{0xC3, 0, 0, 0, 1}, b::Bytes{0x7f, 9}})
    ASSERT_TRUE(raw.WriteTo(d, to));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(raw.WriteTo(b::Bytes{0x21, uint8_t(i), 7, 7}, to));
  // The socket is read in order: once a handshake that arrived later went
  // through, every earlier datagram has been sorted.
  Serving s(*e, [](stream::ConnPtr) {});
  auto c = DialWithin(*other, AddrOf(*e));
  ASSERT_TRUE(c) << c.error().Message();

  auto [done, cancel] = b::Context::WithCancel(b::Context::Background());
  cancel();
  std::vector<int> seen;
  for (;;) {
    uint8_t buf[2];  // shorter than the datagrams: the rest is cut off
    auto r = e->ReadNonQUIC(done, buf);
    if (!r) {
      EXPECT_TRUE(b::Is(r.error(), b::ErrCanceled)) << r.error().Message();
      break;
    }
    EXPECT_EQ(r->first, 2u);
    EXPECT_EQ(r->second.String(), raw.Local().String());
    EXPECT_EQ(buf[0], 0x21);
    seen.push_back(buf[1]);
  }
  ASSERT_EQ(seen.size(), nonQUICQueue) << "the queue keeps the oldest 32";
  for (int i = 0; i < int(seen.size()); ++i) EXPECT_EQ(seen[i], i);

  s.Stop();
  ASSERT_TRUE(e->Close());
  uint8_t buf[4];
  auto r = e->ReadNonQUIC(b::Context::Background(), buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "closed");
}

TEST(QuicEndpoint, TheSTUNSocketLearnsTheSharedSocketsMapping) {
  auto e = Open();
  Responder r1(Responder::Honest), r2(Responder::Honest), r3([](const Responder::Request& r) {
    // A probe and a stranger's answer first: both are skipped.
    stun::TxID other = r.id;
    other[0] ^= 1;
    return std::vector<b::Bytes>{{0x21, 'P', 'N', 'C', 'H', 0, 0, 0, 1},
                                 stun::testing::Answer(other, {stun::testing::XorMapped(r.from)}),
                                 stun::testing::Answer(r.id, {stun::testing::XorMapped(r.from)})};
  });
  auto sock = e->StunSocket();
  stun::Result res = stun::Discover(*sock, {r1.Addr(), r2.Addr(), r3.Addr()}, 4s);
  EXPECT_TRUE(res.Agreed());
  ASSERT_TRUE(res.Addr);
  EXPECT_EQ(res.Addr->String(), AddrOf(*e));

  Responder silent(Responder::Silent);
  auto q = stun::Query(*sock, silent.Addr(), 200ms);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "read: i/o timeout");
  EXPECT_TRUE(b::Is(q.error(), stream::ErrTimeout));
  // No deadline was left behind: a later read waits for its datagram.
  PlainSocket raw;
  ASSERT_TRUE(raw.WriteTo(b::Bytes{0x01, 0x02}, UDPOf(*e)));
  uint8_t buf[8];
  auto later = sock->ReadFrom(buf);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->first, 2u);
}

TEST(QuicEndpoint, FailureTexts) {
  auto e = Open();
  struct Case {
    const char* name;
    std::string addr;
    b::Duration within;
    std::string want;
  } cases[] = {
      {"ipv6 only", "[::1]:4433", 5s, "lookup ::1: no IPv4 address"},
      {"no port", "127.0.0.1", 5s, "address 127.0.0.1: missing port in address"},
      {"nobody answers", "127.0.0.1:9", 300ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto got = DialWithin(*e, c.addr, c.within);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  auto taken = Endpoint::Listen(e->Port());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("address already in use"), std::string::npos) << taken.error().Message();

  ASSERT_TRUE(e->Close());
  auto after = DialWithin(*e, "127.0.0.1:9");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "closed");
  auto served = e->Serve(b::Context::Background(), [](stream::ConnPtr) {});
  EXPECT_EQ(served.error().Message(), "closed");
}

}  // namespace
}  // namespace quorl::qtransport
