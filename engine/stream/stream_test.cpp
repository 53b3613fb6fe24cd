#include "engine/stream/stream.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorl::stream {
namespace {

using namespace std::chrono_literals;

TEST(TCP, ListenDialExchangeAndEOF) {
  auto ln = ListenTCP(":0");
  ASSERT_TRUE(ln) << ln.error().Message();
  int port = (*ln)->Port();
  ASSERT_GT(port, 0);
  base::Task server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    uint8_t buf[5];
    ASSERT_TRUE(ReadFull(**c, buf));
    ASSERT_TRUE(WriteAll(**c, base::AsText(buf)));
    (*c)->Close();
  });
  auto c = DialTCP("127.0.0.1", port, 2s);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr(), JoinHostPort("127.0.0.1", port));
  ASSERT_TRUE(WriteAll(**c, "hello"));
  uint8_t buf[5];
  ASSERT_TRUE(ReadFull(**c, buf));
  EXPECT_EQ(base::AsText(buf), "hello");
  auto eof = (*c)->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), ErrEOF));
  server.Join();
  // The dual-stack listener also takes IPv6 loopback where the host has it.
  (*ln)->Close();
  auto after = (*ln)->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
}

TEST(TCP, ReadDeadlineTimesOutAndCloseWakesABlockedReader) {
  auto pair = LoopbackPair();
  ASSERT_TRUE(pair);
  auto [a, b] = *pair;
  a->SetReadDeadline(After(50ms));
  uint8_t buf[1];
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout)) << r.error().Message();

  a->SetReadDeadline(Time{});
  base::Task closer([&] {
    std::this_thread::sleep_for(50ms);
    a->Close();
  });
  auto r2 = a->Read(buf);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), ErrClosed)) << r2.error().Message();
}

// A wait for bytes ends when they come, when the stream is closed, or at
// its time with nothing to read.
TEST(TCP, AwaitReadableEndsWithBytesCloseOrItsTime) {
  auto p = LoopbackPair();
  ASSERT_TRUE(p) << p.error().Message();
  auto& [a, b] = *p;
  EXPECT_FALSE(b->AwaitReadable(After(1ms)));
  EXPECT_FALSE(b->AwaitReadable(After(-1s)));
  base::Task writer([&] { ASSERT_TRUE(WriteAll(*a, "x")); });
  EXPECT_TRUE(b->AwaitReadable(After(60s)));
  writer.Join();
  uint8_t one[1];
  ASSERT_TRUE(ReadFull(*b, one));
  base::Task closer([&] { (void)b->Close(); });
  EXPECT_TRUE(b->AwaitReadable(After(60s)));
  closer.Join();
}

TEST(TCP, PartialStreamIsUnexpectedEOF) {
  auto pair = LoopbackPair();
  ASSERT_TRUE(pair);
  auto [a, b] = *pair;
  ASSERT_TRUE(WriteAll(*b, "ab"));
  b->Close();
  uint8_t buf[4];
  auto st = ReadFull(*a, buf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrUnexpectedEOF));
}

TEST(TCP, DialRefusedAndAddressTexts) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  (*ln).reset();  // nothing listens there any more
  auto c = DialTCP("127.0.0.1", port, 1s);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("connection refused"), std::string::npos) << c.error().Message();

  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  auto hp = SplitHostPort("[fe80::1]:27930");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "fe80::1");
  EXPECT_EQ(hp->second, 27930);
  EXPECT_EQ(SplitHostPort(":47800")->first, "");
  for (auto bad : {"nohost", "a:b:c", "h:99999", "h:"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
}

}  // namespace
}  // namespace quorl::stream
