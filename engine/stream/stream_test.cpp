#include "engine/stream/stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/stream/sendfile.h"

namespace quorl::stream {
namespace {

using namespace std::chrono_literals;

// Connections waiting in the accept queue of the IPv4 socket listening on
// `port`, as the kernel reports it (a listening socket's receive-queue
// column in /proc/net/tcp); -1 when there is none.
int queuedAt(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

bool waitQueued(int port, int n) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (queuedAt(port) != n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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

// One wake takes the whole queue, up to its bound, in the order the
// connections came; what is left waits for the next.
TEST(TCP, AcceptQueuedTakesWhatWaitsInOrderUpToItsBound) {
  struct Case {
    const char* name;
    int queued;
    size_t max;
    std::vector<size_t> takes;
  } const cases[] = {
      {"all of a short queue", 5, 64, {5}},
      {"a queue longer than the bound", 10, 4, {4, 4, 2}},
      {"a bound of one", 2, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().Message();
    const int port = (*ln)->Port();
    std::vector<ConnPtr> dialled;
    for (int i = 0; i < c.queued; ++i) {
      auto d = DialTCP("127.0.0.1", port, 5s);
      ASSERT_TRUE(d) << d.error().Message();
      dialled.push_back(*d);
    }
    ASSERT_TRUE(waitQueued(port, c.queued)) << "queued: " << queuedAt(port);
    size_t next = 0;
    for (size_t want : c.takes) {
      auto got = (*ln)->AcceptQueued(c.max);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->size(), want);
      for (const auto& a : *got) EXPECT_EQ(a->RemoteAddr(), dialled[next++]->LocalAddr());
    }
    EXPECT_EQ(queuedAt(port), 0);
    // Told not to wait, an empty queue gives nothing at once.
    auto none = (*ln)->AcceptQueued(c.max, false);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->empty());
    (*ln)->Close();
    for (bool wait : {true, false}) {
      auto after = (*ln)->AcceptQueued(c.max, wait);
      ASSERT_FALSE(after);
      EXPECT_TRUE(base::Is(after.error(), ErrClosed));
    }
  }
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

// Sending from a file puts the head and then the file's bytes on the
// stream, exactly as one Write of them would; a range past the file's end
// is a cut message, a peer gone away an error (not the process's end by
// SIGPIPE), and a stream that cannot send from files says so with nothing
// written.
TEST(TCP, WriteFromSendsTheHeadThenTheFilesBytes) {
  std::string path = "stream-writefrom-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  struct Case {
    const char* name;
    std::string head;
    int64_t off;
    size_t n;
    bool cut;  // the file ends first
  } cases[] = {
      {"the whole file, more than the socket holds", "HEAD", 0, data.size(), false},
      {"a block from the middle", "\x00\x00\x40\x09\x07", 1 << 20, 16384, false},
      {"no head", "", 5, 100, false},
      {"a range past the file's end", "H", int64_t(data.size()) - 10, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoopbackPair();
    ASSERT_TRUE(pair);
    auto [a, b] = *pair;
    std::string got;
    std::thread reader([&, a = a] {
      uint8_t buf[65536];
      for (;;) {
        auto n = a->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
    });
    auto st = b->WriteFrom(base::AsBytes(c.head), fd, c.off, c.n);
    b->Close();
    reader.join();
    const size_t held = std::min(c.n, data.size() - size_t(c.off));
    EXPECT_EQ(got.size(), c.head.size() + held);
    EXPECT_TRUE(got == c.head + data.substr(size_t(c.off), held)) << "the bytes differ";
    if (c.cut) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrUnexpectedEOF)) << st.error().Message();
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
  }

  auto pair = LoopbackPair();
  ASSERT_TRUE(pair);
  auto [a, b] = *pair;
  a->Close();
  a.reset();  // the descriptor itself goes, so the peer's side resets
  Status st;
  for (int i = 0; i < 100 && st; ++i) st = b->WriteFrom({}, fd, 0, data.size());
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), ErrNoFileSend)) << st.error().Message();

  struct plain final : Conn {
    Result<size_t> Read(std::span<uint8_t>) override { return size_t(0); }
    Result<size_t> Write(std::span<const uint8_t> buf) override {
      wrote += buf.size();
      return buf.size();
    }
    Status Close() override { return {}; }
    std::string LocalAddr() const override { return ""; }
    std::string RemoteAddr() const override { return ""; }
    Status SetDeadline(Time) override { return {}; }
    Status SetReadDeadline(Time) override { return {}; }
    Status SetWriteDeadline(Time) override { return {}; }
    size_t wrote = 0;
  } other;
  auto no = other.WriteFrom(base::AsBytes("head"), fd, 0, 10);
  ASSERT_FALSE(no);
  EXPECT_TRUE(base::Is(no.error(), ErrNoFileSend));
  EXPECT_EQ(other.wrote, 0u);
  ::close(fd);
  ::unlink(path.c_str());
}

// A connected TCP pair over 127.0.0.1 as bare descriptors: {one, other}.
std::pair<int, int> tcpPair() {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return {-1, -1};
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const int s = ok ? ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(l);
  return {c, s};
}

// A file sent to a socket that can take no more is an EPIPE error for the
// caller, not the process's end by SIGPIPE, and leaves no signal pending on
// the sending thread, on its first such send (a fresh thread) and on the
// next.
TEST(TCP, SendFileToASocketThatTakesNoMoreIsAnErrorAndLeavesNoSignal) {
  std::string path = "stream-sendfile-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const std::string data(1 << 16, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  struct Case {
    const char* name;
    // {the socket to send to, a descriptor to close after}
    std::function<std::pair<int, int>()> make;
  } cases[] = {
      {"a local socket whose peer closed",
       [] {
         int sv[2] = {-1, -1};
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::pair{-1, -1};
         ::close(sv[1]);
         return std::pair{sv[0], -1};
       }},
      {"a TCP socket shut for writing",
       [] {
         auto [c, s] = tcpPair();
         if (c >= 0) ::shutdown(c, SHUT_WR);
         return std::pair{c, s};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sock, other] = c.make();
    ASSERT_GE(sock, 0);
    struct Seen {
      ssize_t n = 0;
      int err = 0;
      bool pending = true;
    } seen[2];
    std::thread sender([&] {
      for (auto& s : seen) {
        off_t at = 0;
        s.n = SendFile(sock, fd, &at, data.size());
        s.err = errno;
        sigset_t set;
        sigemptyset(&set);
        s.pending = ::sigpending(&set) != 0 || sigismember(&set, SIGPIPE) == 1;
      }
    });
    sender.join();
    for (const auto& s : seen) {
      EXPECT_EQ(s.n, -1);
      EXPECT_EQ(s.err, EPIPE) << std::strerror(s.err);
      EXPECT_FALSE(s.pending) << "a SIGPIPE was left pending";
    }
    ::close(sock);
    if (other >= 0) ::close(other);
  }
  ::close(fd);
  ::unlink(path.c_str());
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
