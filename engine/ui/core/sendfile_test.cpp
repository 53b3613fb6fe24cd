// File replies (Reply::SendFile) on real connections: the bytes of a file
// larger than a socket's buffers, parts of it, HEAD, the connection kept
// alive afterwards (requests sent one by one and pipelined), a file shorter
// than the reply promised, a client that leaves half-way, and the same
// bytes over TLS and in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "engine/ui/internal.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui {
namespace {

using testing::Console;
using testing::Curl;
using testing::eventually;
using testing::Got;
namespace b = quorl::base;

// More than one turn of the connection's loop and any socket buffer.
constexpr size_t kBig = (24 << 20) + 7;

std::string randomBytes(size_t n) {
  std::mt19937_64 gen(n);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

struct FileFixture {
  std::string path;
  std::string bytes;
  explicit FileFixture(size_t n) : bytes(randomBytes(n)) {
    path = repo::testing::TempDir("sendfile") + "/file.bin";
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// /test/file serves the fixture through SendFile: "off" and "len" pick the
// part (the rest of the file by default), "over" promises that many bytes
// more than it names. The descriptor is closed as soon as SendFile returns.
void addFileRoute(Console& c, const std::string& path) {
  c.AddRoute(Method::Any, "/test/file", [path](Call& call) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return call.Error(500, "no fixture");
    const auto num = [&](std::string_view k, int64_t dflt) {
      return call.HasQuery(k) ? std::stoll(call.Query(k)) : dflt;
    };
    const int64_t off = num("off", 0);
    const int64_t len = num("len", st.st_size - off) + num("over", 0);
    call.Rep.Header.emplace("content-type", "application/octet-stream");
    (void)call.Rep.SendFile(200, fd, off, len);
    ::close(fd);
  });
}

std::string request(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

struct Reply {
  int status = 0;  // 0: the connection ended first
  int64_t declared = -1;
  std::string body;
};

// One reply off a kept-alive connection, its body through Content-Length
// (none for HEAD); what arrived past it stays in `pending`.
Reply readReply(int fd, std::string& pending, bool head = false) {
  Reply r;
  std::string buf(1 << 20, '\0');
  size_t end = std::string::npos;
  for (;;) {
    if (end == std::string::npos && (end = pending.find("\r\n\r\n")) != std::string::npos) {
      r.status = std::atoi(pending.c_str() + 9);
      std::string lowerHead = pending.substr(0, end + 2);
      for (char& ch : lowerHead) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const size_t cl = lowerHead.find("\r\ncontent-length: ");
      r.declared = cl == std::string::npos ? 0 : std::atoll(lowerHead.c_str() + cl + 18);
    }
    if (end != std::string::npos) {
      const size_t want = head ? 0 : static_cast<size_t>(r.declared);
      if (pending.size() >= end + 4 + want) {
        r.body = pending.substr(end + 4, want);
        pending.erase(0, end + 4 + want);
        return r;
      }
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      // Ended early: what came of the body.
      if (end != std::string::npos) r.body = pending.substr(end + 4);
      else r.status = 0;
      pending.clear();
      if (end == std::string::npos) return r;
      r.status = -r.status;  // a reply cut short
      return r;
    }
    pending.append(buf.data(), static_cast<size_t>(n));
  }
}

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

TEST(ConsoleFileReplies, PartsHeadAndKeepAliveOnOneConnection) {
  const FileFixture f(kBig);
  Console c(testing::NewStore());
  addFileRoute(c, f.path);
  const int64_t size = static_cast<int64_t>(f.bytes.size());

  struct Case {
    std::string name, method, query;
    int64_t first, length;
  };
  const std::vector<Case> cases = {
      {"the whole file", "GET", "", 0, size},
      {"HEAD: the length, no body", "HEAD", "", 0, size},
      {"a part inside", "GET", "?off=5&len=100", 5, 100},
      {"the last byte", "GET", "?off=" + std::to_string(size - 1), size - 1, 1},
      {"nothing", "GET", "?len=0", 0, 0},
      {"HEAD of a part", "HEAD", "?off=9&len=3", 9, 3},
      {"the whole file after a HEAD", "GET", "", 0, size},
  };
  auto check = [&](const Case& k, const Reply& r) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.declared, k.length);
    const std::string want = k.method == "HEAD" ? "" : f.bytes.substr(static_cast<size_t>(k.first),
                                                                      static_cast<size_t>(k.length));
    EXPECT_EQ(r.body.size(), want.size());
    EXPECT_TRUE(r.body == want) << "the bytes differ";
  };

  const int fd = testing::Dial(c.srv.Port());
  ASSERT_GE(fd, 0);
  std::string pending;
  // One by one, then all at once (pipelined), then an ordinary reply.
  for (const Case& k : cases) {
    ASSERT_TRUE(sendAll(fd, request(k.method, "/test/file" + k.query)));
    check(k, readReply(fd, pending, k.method == "HEAD"));
  }
  std::string wire;
  for (const Case& k : cases) wire += request(k.method, "/test/file" + k.query);
  ASSERT_TRUE(sendAll(fd, wire));
  for (const Case& k : cases) check(k, readReply(fd, pending, k.method == "HEAD"));
  ASSERT_TRUE(sendAll(fd, request("GET", "/api/jobs")));
  const Reply jobs = readReply(fd, pending);
  EXPECT_EQ(jobs.status, 200);
  EXPECT_EQ(jobs.body, "{}");
  ::close(fd);
}

TEST(ConsoleFileReplies, ShortFileAndDepartedClientEndOnlyTheirConnection) {
  const FileFixture f(kBig);
  Console c(testing::NewStore());
  addFileRoute(c, f.path);

  // A reply promising more than the file holds: the file's bytes, then the
  // connection ends, short of the promise.
  {
    const int fd = testing::Dial(c.srv.Port());
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(sendAll(fd, request("GET", "/test/file?off=100&over=50")));
    const Reply r = readReply(fd, pending);
    EXPECT_EQ(r.status, -200) << "cut short";
    EXPECT_EQ(r.declared, static_cast<int64_t>(f.bytes.size()) - 100 + 50);
    EXPECT_TRUE(r.body == f.bytes.substr(100)) << r.body.size() << " bytes";
    ::close(fd);
  }

  // A client that reads a little of a large file and resets its connection.
  for (int i = 0; i < 3; ++i) {
    const int fd = testing::Dial(c.srv.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request("GET", "/test/file")));
    char buf[65536];
    ASSERT_GT(::recv(fd, buf, sizeof buf, MSG_WAITALL), 0);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return OpenConnections(c.srv) == 0 && RunningRequests(c.srv) == 0; }))
      << OpenConnections(c.srv) << " open, " << RunningRequests(c.srv) << " running";

  // Served on as before.
  const int fd = testing::Dial(c.srv.Port());
  ASSERT_GE(fd, 0);
  std::string pending;
  ASSERT_TRUE(sendAll(fd, request("GET", "/test/file")));
  const Reply r = readReply(fd, pending);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == f.bytes);
  ::close(fd);
}

TEST(ConsoleFileReplies, TheSameBytesOverTLSPlainAndInProcess) {
  const FileFixture f((5 << 20) + 3);
  const std::string dir = repo::testing::TempDir("sendfile-cert");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                         "/CN=console -addext subjectAltName=IP:127.0.0.1 -keyout " +
                         dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null")
                            .c_str()),
            0);
  Console c(testing::NewStore(), [&](Server& s) {
    s.TLSCert = Certificate{b::ReadFile(dir + "/cert.pem").value_or(""), b::ReadFile(dir + "/key.pem").value_or("")};
  });
  addFileRoute(c, f.path);
  for (const std::string scheme : {"https", "http"}) {
    SCOPED_TRACE(scheme);
    const Got whole = Curl({"-k", c.URL("/test/file", scheme)});
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == f.bytes) << whole.body.size() << " bytes";
    const Got part = Curl({"-k", c.URL("/test/file?off=1000&len=4096", scheme)});
    EXPECT_TRUE(part.body == f.bytes.substr(1000, 4096));
    // HEAD, then a GET on the same connection (curl reuses it).
    const Got both = Curl({"-k", "-I", c.URL("/test/file?len=7", scheme), "--next", "-sS", "-i", "-k",
                           "--noproxy", "*", c.URL("/test/file?off=3&len=4", scheme)});
    EXPECT_EQ(both.Header("content-length"), "7");
    EXPECT_EQ(both.body.substr(both.body.find("\r\n\r\n") + 4), f.bytes.substr(3, 4)) << both.body;
  }
  const Answer in = testing::get(c.srv, "/test/file?off=2");
  EXPECT_EQ(in.Status, 200);
  EXPECT_EQ(in.Header("content-length"), std::to_string(f.bytes.size() - 2));
  EXPECT_TRUE(in.Body == f.bytes.substr(2));
}

}  // namespace
}  // namespace quorl::ui
