// Byte streams: the connection interface every transport and wrapper of the
// engine offers (read, write, close, addresses, deadlines), with the TCP
// implementation: dial with a time-out, listen on ":port" dual-stack. Also
// the IPv4 UDP address the datagram users (QUIC, STUN, punching) share
// (udp.cpp).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"

namespace quorl::stream {

using base::Duration;
using base::Result;
using base::Status;
// A point on the steady clock; the zero value means "no deadline".
using Time = base::SteadyTime;

extern const base::Error ErrEOF;      // "EOF": the peer closed its side
extern const base::Error ErrTimeout;  // "i/o timeout": a deadline passed
extern const base::Error ErrClosed;   // "use of closed network connection"
extern const base::Error ErrNoFileSend;  // "this stream does not send from files"

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; ErrEOF at the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf or fails.
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Safe to call from another task while a read or write is blocked: it
  // wakes them with ErrClosed.
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Status SetDeadline(Time t) = 0;
  virtual Status SetReadDeadline(Time t) = 0;
  virtual Status SetWriteDeadline(Time t) = 0;
  // True when a read would find bytes (or the stream's end) at once; false
  // when it would wait, or when this kind of stream cannot tell.
  virtual bool Readable() { return false; }
  // How many bytes have arrived and wait to be read; 0 when none, or when
  // this kind of stream cannot tell. What a peer has sent, not what this
  // process has got round to reading: on a busy machine the two differ by
  // as long as the reader waits for a processor.
  virtual size_t Buffered() { return 0; }
  // Waits until a read would find bytes (or the stream's end), the stream
  // is closed, or `until`; whether it became readable. A kind of stream
  // that cannot tell answers true at once, and its reader waits in Read.
  virtual bool AwaitReadable(Time until) {
    (void)until;
    return true;
  }
  // Writes `head`, then `n` bytes of the open file `fd` from offset `off`,
  // as one Write of the two would, the file's bytes going from the page
  // cache to the stream without a copy in this process where this kind of
  // stream can (plain TCP: sendfile). Where it cannot, ErrNoFileSend with
  // nothing written, for the caller to read and Write them itself; streams
  // that change the bytes (encryption) or pace them (a rate limit) never
  // offer it. A file that ends before off + n fails with ErrUnexpectedEOF
  // once part of the message is out: the framing is lost, end the stream.
  // What goes out is the file's bytes at the moment of sending.
  virtual Status WriteFrom(std::span<const uint8_t> head, int fd, int64_t off, size_t n) {
    (void)head, (void)fd, (void)off, (void)n;
    return base::Fail(ErrNoFileSend);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes; ErrEOF only when nothing was read,
// "unexpected EOF" when the stream ended part way.
Status ReadFull(Conn& c, std::span<uint8_t> buf);
inline Status WriteAll(Conn& c, std::span<const uint8_t> buf) {
  auto r = c.Write(buf);
  if (!r) return base::Fail(r.error());
  return {};
}
inline Status WriteAll(Conn& c, std::string_view s) { return WriteAll(c, base::AsBytes(s)); }
extern const base::Error ErrUnexpectedEOF;  // "unexpected EOF"

// A deadline `d` from now.
inline Time After(Duration d) { return std::chrono::steady_clock::now() + d; }

// "host:port", with an IPv6 literal in square brackets.
std::string JoinHostPort(std::string_view host, int port);
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

// Connects within `timeout` (zero: no limit), giving up early when ctx ends.
Result<ConnPtr> DialTCP(std::string_view host, int port, Duration timeout,
                        const base::Context& ctx = {});
Result<ConnPtr> Dial(std::string_view addr, Duration timeout, const base::Context& ctx = {});

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; ErrClosed once Close was called.
  virtual Result<ConnPtr> Accept() = 0;
  // Blocks as Accept does, then also takes, without waiting, the
  // connections already queued behind the first, `max` in all at most (at
  // least one), in the order they came. A server that drains its queue at
  // each wake sees who waits in it and can choose whom to serve first;
  // taken one at a time, the last in a long queue waits for all ahead of
  // it. With `wait` false it never blocks: nothing queued, nothing taken.
  // A listener that cannot tell what is queued takes one when it waits and
  // none otherwise.
  virtual Result<std::vector<ConnPtr>> AcceptQueued(size_t max, bool wait = true) {
    (void)max;
    if (!wait) return std::vector<ConnPtr>{};
    auto c = Accept();
    if (!c) return base::Fail(c.error());
    return std::vector<ConnPtr>{std::move(*c)};
  }
  virtual Status Close() = 0;
  // The bound address, for example "[::]:27930" or "127.0.0.1:5000".
  virtual std::string Addr() const = 0;
  virtual int Port() const = 0;
};

// ":port" listens on every interface, dual-stack where the host allows and
// IPv4 only otherwise; "host:port" binds that host. Port 0 picks a free port.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

// An IPv4 UDP address. The zero value is 0.0.0.0:0.
struct UDPAddr {
  std::array<uint8_t, 4> IP{};
  uint16_t Port = 0;
  std::string String() const;  // "a.b.c.d:port"
  bool operator==(const UDPAddr&) const = default;
};
// Resolves "host:port" to its first IPv4 address; a host with no IPv4
// address (an IPv6 literal among them) fails with "lookup %s: no IPv4
// address". Blocks on the system resolver for names.
Result<UDPAddr> ResolveUDP4(std::string_view hostport);

// A connected pair of TCP streams over 127.0.0.1, for tests and local plumbing.
Result<std::pair<ConnPtr, ConnPtr>> LoopbackPair();

// Hands the heap's freed pages back to the system (glibc keeps them in its
// arenas); nothing under AddressSanitizer, whose heap is its own.
void TrimHeap();

// The bytes that the frames of many connections may hold at once (budget.cpp).
// A frame reader takes its frame's length before it reads the body and gives
// it back once the frame is consumed, so a crowd of peers that each announce
// a large frame never holds more than the whole between them. Every call may
// be made from any task.
class Budget {
 public:
  explicit Budget(size_t total) : total_(total) {}
  // With `trimEvery` above 0, the freed memory is also handed back each
  // time that many bytes have come back since it last was. A block of a
  // frame or decode is carved from the allocator's free space when that
  // has room, whatever its size, and once freed it stays resident there
  // beside the blocks the budget counts: between two hand-backs at most
  // `trimEvery` bytes of what the budget counted stay so.
  Budget(size_t total, size_t trimEvery) : total_(total), trimEvery_(trimEvery) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes `n` bytes, waiting until `until` (the zero Time: no limit) for
  // others to give theirs back. False when `n` is more than the whole, or
  // when the bytes did not come free in time.
  bool Take(size_t n, Time until);
  // Gives back bytes taken. When the last of them comes back after large
  // frames, the freed memory is handed back to the system.
  void Give(size_t n);
  size_t Total() const { return total_; }
  size_t Used() const;

 private:
  const size_t total_;
  const size_t trimEvery_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
  size_t peak_ = 0;  // the most held at once since the budget was last empty
  size_t given_ = 0;  // bytes given back since the memory was last handed back
};
using BudgetPtr = std::shared_ptr<Budget>;

// Bytes taken from a budget, given back when released, replaced or destroyed.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(BudgetHold&& o) noexcept : b_(std::move(o.b_)), n_(std::exchange(o.n_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      Release();
      b_ = std::move(o.b_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~BudgetHold() { Release(); }
  // Gives back what is held, then takes `n` bytes of `b` (see Budget::Take).
  bool Take(const BudgetPtr& b, size_t n, Time until) {
    Release();
    if (!b->Take(n, until)) return false;
    b_ = b;
    n_ = n;
    return true;
  }
  // Takes `n` more bytes of `b` beside those held (all of one budget: a
  // hold of another budget is given back first).
  bool Add(const BudgetPtr& b, size_t n, Time until) {
    if (b_ && b_ != b) Release();
    if (!b->Take(n, until)) return false;
    b_ = b;
    n_ += n;
    return true;
  }
  void Release() {
    if (b_ && n_ > 0) b_->Give(n_);
    b_.reset();
    n_ = 0;
  }
  // Gives back all but `n` of what is held.
  void Keep(size_t n) {
    if (n == 0) return Release();
    if (b_ && n_ > n) {
      b_->Give(n_ - n);
      n_ = n;
    }
  }
  size_t Held() const { return n_; }

 private:
  BudgetPtr b_;
  size_t n_ = 0;
};

// How a frame reader draws on a budget: frames longer than `Free` bytes take
// their length from `Of`, waiting at most `Wait` for it; a frame that cannot
// have it ends the connection. Without a budget frames take nothing.
struct FrameBudget {
  BudgetPtr Of;
  size_t Free = 64 << 10;
  Duration Wait{};
  // What a wire message of n bytes takes at once: Claim x n (at most the
  // whole budget), of which all but its own n bytes are room for what it
  // becomes (wire::Conn::MessageAllowance). A reader that takes what it
  // needs in one go never holds bytes while it waits for more, so readers
  // sharing a budget wait for one another instead of each holding a
  // message and waiting for room to decode it until all of them fail.
  // 1: the message alone, its decode drawing in steps.
  size_t Claim = 1;
  // What a message becomes once decoded draws on the budget in steps while
  // its frame is still held, so a step waits at most this long: the bytes
  // it waits for may be its own message's.
  static constexpr Duration kStepWait = std::chrono::seconds(1);
  Duration StepWait() const { return Wait < kStepWait ? Wait : kStepWait; }
};

}  // namespace quorl::stream
