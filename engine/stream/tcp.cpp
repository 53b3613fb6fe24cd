/*
 * Provides TCP streams over non-blocking sockets, with blocking calls built on top. Dialling or
 * accepting yields a connection that owns its descriptor; each read or write tries the system call
 * first and polls only when the kernel says it would block. Polling is cut into short slices so
 * that atomics shared between threads, the closed flag and the deadlines, take effect on a call
 * already waiting. Closing only marks and shuts down the socket; the descriptor is released with
 * the object. Address parsing and joining serve both dialling and listening, and a file sender
 * keeps SIGPIPE away from the process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/stream/sendfile.h"
#include "engine/stream/stream.h"

namespace quorl::stream {

using base::Errorf;
using base::Fail;
using base::Failf;

// Callers tell these errors apart with base::Is, so code that adds context must wrap them with %w.
// Read hands back ErrEOF bare, while time-outs and closes come wrapped with the operation and both
// addresses.
const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");
const base::Error ErrTimeout = base::Error::New("i/o timeout");
const base::Error ErrClosed = base::Error::New("use of closed network connection");
const base::Error ErrNoFileSend = base::Error::New("this stream does not send from files");

namespace {

// Blocked calls wake at least this often to notice a changed deadline.
constexpr auto kPollSlice = std::chrono::milliseconds(200);

// Deadlines are kept as clock ticks so they fit in an atomic. Time{} becomes 0, which waitReady
// takes as no deadline.
int64_t toTicks(Time t) { return t.time_since_epoch().count(); }
Time fromTicks(int64_t v) { return Time(Time::duration(v)); }

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a.sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, ntohs(a.sin6_port));
  }
  return "";
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? sockaddrText(ss) : "";
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? sockaddrText(ss) : "";
}

// Keeps the descriptor's other status flags. The read, write and accept loops need EAGAIN from a
// socket that isn't ready; on a blocking one they would never reach waitReady, and deadlines would
// have no effect.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until fd is ready for `events`, the deadline passes, or `stop` says
// so. Returns 1 when ready, 0 on time-out, -1 when stopped.
template <class Stop>
int waitReady(int fd, short events, const std::atomic<int64_t>& deadline, Stop stop) {
  for (;;) {
    if (stop()) return -1;
    auto now = std::chrono::steady_clock::now();
    auto slice = kPollSlice;
    // Loaded afresh on each pass, so a deadline set by another thread during the wait counts from
    // the next slice on.
    int64_t d = deadline.load();
    if (d != 0) {
      Time dl = fromTicks(d);
      if (now >= dl) return 0;
      // Rounded up so that the last slice is never 0 ms, which would spin until the deadline. With
      // 1.2 ms left it polls for 2 ms; with 5 s left it polls for 200 ms.
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(dl - now));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return 1;  // let the following call report it
  }
}

// Whether this thread keeps SIGPIPE blocked (see SendFile).
thread_local bool tPipeBlocked = false;

sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Owns its descriptor. One thread may close it or move a deadline while another is blocked in Read
// or Write; those calls notice through closed_ and the atomic deadlines.
class TCPConn final : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd), local_(localText(fd)), remote_(peerText(fd)) {
    setNonBlocking(fd_);
    noDelay();
  }
  // An accepted descriptor, already non-blocking, whose peer accept named:
  // a crowd reconnecting at once makes the accept loop's every system call
  // count.
  TCPConn(int fd, const sockaddr_storage& peer) : fd_(fd), local_(localText(fd)), remote_(sockaddrText(peer)) {
    noDelay();
  }
  ~TCPConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // A zero count means only an empty buffer; the end of the stream is ErrEOF, never 0.
    if (buf.empty()) return 0;
    for (;;) {
      if (closed_) return Fail(opError("read", ErrClosed));
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // Close shuts the socket down, which makes recv return 0 just as a peer's close does. The
      // flag tells the two apart.
      if (n == 0) return closed_ ? Fail(opError("read", ErrClosed)) : Fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("read", errno));
      int r = waitReady(fd_, POLLIN, readDeadline_, [this] { return closed_.load(); });
      if (r < 0) return Fail(opError("read", ErrClosed));
      if (r == 0) return Fail(opError("read", ErrTimeout));
    }
  }

  Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    // The lambda captures done by reference, so after a partial send the next call starts at the
    // first unsent byte.
    if (auto st = sendAll(buf.size(), [&] { return ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL); },
                          done);
        !st)
      return Fail(st.error());
    return done;
  }

  Status WriteFrom(std::span<const uint8_t> head, int fd, int64_t off, size_t n) override {
    size_t done = 0;
    // The head waits for the file's first bytes, so both leave in one segment.
    const int more = n > 0 ? MSG_MORE : 0;
    auto st = sendAll(
        head.size(), [&] { return ::send(fd_, head.data() + done, head.size() - done, MSG_NOSIGNAL | more); }, done);
    off_t at = static_cast<off_t>(off);
    size_t sent = 0;
    // SendFile advances at, and sent shrinks the remaining count in step. Since an offset is
    // passed, sendfile leaves the file's own position alone. If 10 bytes are left in the file and
    // 100 are asked for, the first call sends 10, the next returns 0, and that ErrEOF becomes
    // ErrUnexpectedEOF below.
    if (st) st = sendAll(n, [&] { return SendFile(fd_, fd, &at, n - sent); }, sent);
    if (!st && base::Is(st.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
    return st;
  }

  // Calls `once` until `want` bytes are counted in `done`, waiting while
  // the socket is full; a call that sends nothing ends with ErrEOF (a file
  // that ended).
  template <class Once>
  Status sendAll(size_t want, Once once, size_t& done) {
    while (done < want) {
      // Checked before each call, so a close between two partial sends is reported as ErrClosed
      // and not as the EPIPE that the shutdown would cause.
      if (closed_) return Fail(opError("write", ErrClosed));
      const ssize_t n = once();
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return Fail(ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("write", errno));
      int r = waitReady(fd_, POLLOUT, writeDeadline_, [this] { return closed_.load(); });
      if (r < 0) return Fail(opError("write", ErrClosed));
      if (r == 0) return Fail(opError("write", ErrTimeout));
    }
    return {};
  }

  Status Close() override {
    // The exchange lets exactly one caller do the shutdown; later ones get ErrClosed. The flag is
    // set first, so a task woken by the shutdown already sees it.
    if (closed_.exchange(true)) return Fail(opError("close", ErrClosed));
    // The descriptor itself is released in the destructor, so a task still
    // blocked on it never sees a reused number.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  // Also true at the end of the stream or on a socket error, since poll reports those too; the
  // next Read tells which it is. A stream closed on this side gives false, unlike in
  // AwaitReadable.
  bool Readable() override {
    pollfd p{fd_, POLLIN, 0};
    return !closed_ && ::poll(&p, 1, 0) > 0;
  }

  // Bytes the kernel holds for reading now. Zero also stands for a closed stream or a failed
  // query, so it doesn't prove that the peer is idle.
  size_t Buffered() override {
    int n = 0;
    if (closed_ || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return size_t(n);
  }

  bool AwaitReadable(Time until) override {
    for (;;) {
      // A closed stream counts as readable, so that the caller goes on to Read and gets ErrClosed
      // from it.
      if (closed_) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Whole milliseconds, rounded up: a wait never ends just short of its time.
      const int r = ::poll(&p, 1, left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the read says what is wrong
      if (r == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Status SetDeadline(Time t) override {
    readDeadline_ = toTicks(t);
    writeDeadline_ = toTicks(t);
    return {};
  }
  Status SetReadDeadline(Time t) override {
    readDeadline_ = toTicks(t);
    return {};
  }
  Status SetWriteDeadline(Time t) override {
    writeDeadline_ = toTicks(t);
    return {};
  }

 private:
  // Without this, a small write could be held back until earlier data is acknowledged. It also
  // means a head goes out on its own unless the send carries MSG_MORE, as in WriteFrom.
  void noDelay() {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  base::Error opError(const char* op, const base::Error& cause) const {
    return Errorf("%s tcp %s->%s: %w", op, local_, remote_, cause);
  }
  base::Error sysError(const char* op, int err) const {
    return Errorf("%s tcp %s->%s: %w", op, local_, remote_, base::SysError(op, "", err));
  }

  int fd_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  // Ticks as toTicks gives them, 0 for no deadline.
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
};

class TCPListener final : public Listener {
 public:
  explicit TCPListener(int fd) : fd_(fd), addr_(localText(fd)) { setNonBlocking(fd_); }
  ~TCPListener() override { ::close(fd_); }

  Result<ConnPtr> Accept() override {
    // Stays 0, so the wait below has no deadline and ends only with a connection, a poll error or
    // Close.
    std::atomic<int64_t> never{0};
    for (;;) {
      if (closed_) return Fail(Errorf("accept tcp %s: %w", addr_, ErrClosed));
      if (auto c = acceptOne()) return c;
      // ECONNABORTED concerns one connection that went away while queued; the next may be good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Shutting down a listening socket makes accept fail with an error of its own. Going round
        // again turns that into ErrClosed.
        if (closed_) continue;
        return Fail(Errorf("accept tcp %s: %w", addr_, base::SysError("accept", "", errno)));
      }
      waitReady(fd_, POLLIN, never, [this] { return closed_.load(); });
    }
  }

  Result<std::vector<ConnPtr>> AcceptQueued(size_t max, bool wait) override {
    std::vector<ConnPtr> got;
    // With wait set, Accept blocks for the first connection and the loop below adds what is
    // already queued. With ten queued and a max of 4, three calls give 4, 4 and 2.
    if (wait) {
      auto first = Accept();
      if (!first) return Fail(first.error());
      got.push_back(std::move(*first));
    } else if (closed_) {
      return Fail(Errorf("accept tcp %s: %w", addr_, ErrClosed));
    }
    while (got.size() < max && !closed_) {
      auto c = acceptOne();
      if (c) {
        got.push_back(std::move(c));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The queue is empty, or the next one fails: Accept waits for it or
      // says why.
      break;
    }
    return got;
  }

  Status Close() override {
    // Unlike a connection, a listener may be closed twice without an error.
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  std::string Addr() const override { return addr_; }
  int Port() const override {
    auto hp = SplitHostPort(addr_);
    return hp ? hp->second : 0;
  }

 private:
  // The next queued connection without waiting; null with errno set when
  // there is none (EAGAIN) or accept failed.
  ConnPtr acceptOne() {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // On Linux an accepted socket doesn't inherit O_NONBLOCK from the listener, so it is asked for
    // here; this TCPConn constructor doesn't set it.
    const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return nullptr;
    return std::make_shared<TCPConn>(c, peer);
  }

  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Returns a connected descriptor that the caller then owns; the failure paths after socket() close
// it.
Result<int> connectOne(const addrinfo* ai, Time deadline, const base::Context& ctx) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return Fail(base::SysError("socket", "", errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return Fail(base::SysError("connect", "", e));
  }
  std::atomic<int64_t> dl{deadline == Time{} ? 0 : toTicks(deadline)};
  // A cancelled context is noticed at the next slice, within about 200 ms, as nothing wakes the
  // poll for it.
  int r = waitReady(fd, POLLOUT, dl, [&] { return ctx.Done(); });
  if (r <= 0) {
    ::close(fd);
    return Fail(r == 0 ? ErrTimeout : ctx.Err());
  }
  // Being writable means only that the attempt has ended. SO_ERROR holds the outcome, such as a
  // refused connection.
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return Fail(base::SysError("connect", "", err));
  }
  return fd;
}

}  // namespace

ssize_t SendFile(int sock, int fd, off_t* off, size_t count) {
  const sigset_t set = pipeSignal();
  // sendfile has no counterpart to MSG_NOSIGNAL, so the signal is blocked for the thread, and it
  // stays blocked after the return.
  if (!tPipeBlocked) tPipeBlocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  const ssize_t n = ::sendfile(sock, fd, off, count);
  if (n < 0 && errno == EPIPE) {
    const int err = errno;
    const timespec zero{0, 0};
    // Takes the pending SIGPIPE off the thread without waiting, so it can't be delivered if the
    // mask is lifted later. The call that finds none sets errno, hence the saved copy.
    while (::sigtimedwait(&set, nullptr, &zero) >= 0) {
    }
    errno = err;
  }
  return n;
}

Status ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      // Ending before the first byte stays ErrEOF, a clean end between messages. Two bytes out of
      // four wanted give ErrUnexpectedEOF.
      if (got > 0 && base::Is(n.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(port);
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  // The last colon splits host from port, so "[fe80::1]:27930" works. In "a:b:c" the host part
  // "a:b" still has a colon and no brackets, and is refused as ambiguous.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("address %s: missing port in address", addr);
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Failf("address %s: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("address %s: too many colons in address", addr);
  }
  int p = 0;
  // Five digits at most keep p under 100000, so the sum can't overflow; 99999 gets this far and
  // fails the range check.
  if (port.empty() || port.size() > 5) return Failf("address %s: invalid port", addr);
  for (char c : port) {
    if (c < '0' || c > '9') return Failf("address %s: invalid port", addr);
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Failf("address %s: invalid port", addr);
  return std::pair{std::string(host), p};
}

Result<ConnPtr> DialTCP(std::string_view host, int port, Duration timeout, const base::Context& ctx) {
  std::string addr = JoinHostPort(host, port);
  // A timeout of zero or less sets no limit of its own. The earlier of this and the context's
  // deadline applies, and all addresses tried share it.
  Time deadline = timeout.count() > 0 ? After(timeout) : Time{};
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && (deadline == Time{} || *ctxDeadline < deadline))
    deadline = *ctxDeadline;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string hostText(host.empty() ? "localhost" : host);
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list); rc != 0)
    return Failf("dial tcp %s: lookup %s: %s", addr, hostText, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

  base::Error last = base::Error::New("no addresses");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline, ctx);
    if (fd) return ConnPtr(std::make_shared<TCPConn>(*fd));
    last = fd.error();
    // A refused address leads on to the next one, but once the shared deadline has passed or the
    // context is done the others could not succeed either.
    if (base::Is(last, ErrTimeout) || ctx.Done()) break;
  }
  return Fail(Errorf("dial tcp %s: %w", addr, last));
}

Result<ConnPtr> Dial(std::string_view addr, Duration timeout, const base::Context& ctx) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Errorf("dial tcp %s: %w", addr, hp.error()));
  return DialTCP(hp->first, hp->second, timeout, ctx);
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Errorf("listen tcp %s: %w", addr, hp.error()));
  auto [host, port] = *hp;

  auto bindAndListen = [&](int family, const sockaddr* sa, socklen_t len, bool dual) -> Result<int> {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(base::SysError("socket", "", errno));
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set explicitly because the system default may be IPv6 only; with 0 the one socket takes IPv4
    // peers too.
    if (dual) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, sa, len) != 0 || ::listen(fd, 128) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(base::SysError("bind", "", e));
    }
    return fd;
  };

  // Starts as a failure, so the address loop runs until the first bind that succeeds, and the last
  // error is what gets reported.
  Result<int> fd = Fail(base::Error::New("no address"));
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    fd = bindAndListen(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, true);
    // Falls back to IPv4 alone, for instance on a host without IPv6.
    if (!fd) {
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      a4.sin_port = htons(static_cast<uint16_t>(port));
      fd = bindAndListen(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string portText = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &list); rc != 0)
      return Failf("listen tcp %s: lookup %s: %s", addr, host, gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
    for (const addrinfo* ai = list; ai && !fd; ai = ai->ai_next)
      fd = bindAndListen(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
  }
  if (!fd) return Fail(Errorf("listen tcp %s: %w", addr, fd.error()));
  // The listener reads its address back from the socket, so for port 0 Port() gives the number the
  // kernel chose.
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(*fd));
}

Result<std::pair<ConnPtr, ConnPtr>> LoopbackPair() {
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  // Dialling before accepting works in one thread because the kernel completes the handshake into
  // the listen queue. The pair is {dialled, accepted}, and both outlive the listener, which goes
  // at return.
  auto client = DialTCP("127.0.0.1", (*ln)->Port(), std::chrono::seconds(5));
  if (!client) return Fail(client.error());
  auto server = (*ln)->Accept();
  if (!server) return Fail(server.error());
  return std::pair{*client, *server};
}

}  // namespace quorl::stream
