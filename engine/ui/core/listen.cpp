// The console's sockets: one port for plain HTTP and TLS, time-outs on every
// connection, and requests handed to tasks of their own. The only file that
// includes Boost.
//
// Sockets live on a few I/O threads and never block them: a connection waits
// for its request head there (sniffing the first byte for a TLS handshake
// when a certificate is set), under HeaderTimeout for the first request and
// IdleTimeout for later ones. A head without a body whose row is quick (the
// page, the status card, the job table) is answered right there, with no
// thread hand-off at all. Any other goes to a bounded pool of workers
// (smaller lanes of their own for routes that wait on other nodes or on
// programs, and for bodies that stream in after the hand-off), queued for
// its turn when every worker of its lane is busy; the worker runs the
// dispatcher; the route's body reads and streamed writes are posted back to
// the connection's strand and waited for, each under StallTimeout, while a
// whole reply is posted once and not waited for: the strand writes it and
// reads the next head. A long poll with nothing to answer parks on the
// strand (a timer and a registration with what it waits for) and goes back
// to a worker when woken. Bodies held in memory share one budget (503 when
// it is spent). A head that does not parse is answered 431 or 400 before
// the close. So a thousand silent clients cost a thousand idle sockets and
// nothing else, a crowd of requests costs its turn in the queue and never a
// thread each, and the common request crosses threads once or not at all.
// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "engine/base/processors.h"
#include "engine/base/threads.h"
#include "engine/hostres/hostres.h"
#include "engine/ui/internal.h"
#include "engine/ui/notebooks/kernels.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// A body read by a worker comes to it this much at a time (or all of it,
// when shorter).
constexpr size_t kBodyChunk = 1 << 20;
// Bodies up to this declared length are read on the strand before the
// hand-off (no more than a request head may hold).
constexpr uint64_t kEarlyBody = 64 * 1024;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// A file reply's bytes sent in one turn of its connection's loop before
// the other connections there get theirs.
constexpr int64_t kFileTurn = 8 << 20;
// Pieces of a file reply that cannot go out by sendfile (TLS).
constexpr size_t kFilePiece = 4 << 20;

// Tasks for requests on at most `max` threads: a waiting worker takes each,
// a new one starts while fewer than `max` run, and beyond that a task waits
// its turn in the queue, oldest first. Workers idle for kWorkerIdle end. A
// request that waits for an event holds no worker (see Session::park), so
// the bound costs a burst of clients only their turn, never a thread each.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(int max, std::string name) : max_(std::max(1, max)), name_(std::move(name)) {}

  void Run(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
    if (waiting_ >= static_cast<int>(q_.size())) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= max_) return;  // its turn comes when a worker is free
    ++threads_;
    workers_.Go([self = shared_from_this()] {
      b::NameThread(self->name_);
      self->loop();
    });
  }

  // Ends the idle workers at once and joins every worker: for a server
  // whose requests have all ended, so none is left waiting its turn.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    workers_.Join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!q_.empty()) {
        auto fn = std::move(q_.front());
        q_.pop_front();
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
        continue;
      }
      ++waiting_;
      const bool got = cv_.wait_for(lk, kWorkerIdle, [&] { return !q_.empty() || stopping_; });
      --waiting_;
      if (!got || q_.empty()) {
        --threads_;
        return;
      }
    }
  }

  const int max_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int waiting_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
  b::ThreadSet workers_;
};

// The release of a guard's admission, run when the connection ends.
struct Admitted {
  std::function<void()> release;
  ~Admitted() {
    if (release) release();
  }
};

class ConnBase;

}  // namespace

struct Listener {
  // One event loop per I/O thread, each connection on one of them for its
  // life: a ready socket is served by the thread that saw it, with no
  // wake-up of another thread in between. `io` also holds the acceptor.
  net::io_context io{1};
  std::vector<std::unique_ptr<net::io_context>> more;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  size_t nextLoop = 0;  // the acceptor's own
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  // Requests run on `pool`; those that wait on other nodes (a sync round)
  // on `peers`, on a program (a Python cell) on `programs`, a person's SQL
  // on `queries`, and those whose
  // body is still to come on `uploads`. Each lane is bounded on its own: a
  // crowd of slow peers, long cells or trickling uploads waits its turn in
  // its own lane and never takes the workers an honest request needs, nor
  // those the requests a Python cell makes back to this console need.
  // Sized by the server's LaneSizes.
  explicit Listener(const LaneSizes& n)
      : pool(std::make_shared<Pool>(n.Main, "console request")),
        peers(std::make_shared<Pool>(n.Peers, "console peers")),
        programs(std::make_shared<Pool>(n.Programs, "console program")),
        uploads(std::make_shared<Pool>(n.Uploads, "console upload")),
        queries(std::make_shared<Pool>(n.Queries, "console query")) {}
  std::shared_ptr<Pool> pool, peers, programs, uploads, queries;
  std::vector<std::thread> threads;
  Server* srv = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  // Set under mu; the I/O threads read it without the lock before each
  // request, so that serving does not pass every request through mu.
  std::atomic<bool> stopping{false};
  bool done = false;  // serving ended
  b::Error failure;
  uint64_t nextID = 0;
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns;
  int handlers = 0;

  void end(b::Error err) {
    std::lock_guard lk(mu);
    if (!done) failure = std::move(err);
    done = true;
    cv.notify_all();
  }
};

namespace {

// Ends a socket so that the operation waiting on it completes at once: the
// shutdown wakes a pending read with end of stream, then the descriptor goes.
void closeSocket(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.cancel(ec);
  s.close(ec);
}

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(std::shared_ptr<Listener> l) : L(std::move(l)) {}
  virtual ~ConnBase() {
    std::lock_guard lk(L->mu);
    L->conns.erase(id);
    L->cv.notify_all();
  }
  // Registers the connection for Shutdown; false once shutting down.
  bool enroll() {
    std::lock_guard lk(L->mu);
    if (L->stopping) return false;
    id = ++L->nextID;
    L->conns[id] = weak_from_this();
    return true;
  }
  // Closes the socket on the connection's strand.
  virtual void close() = 0;

  std::shared_ptr<Listener> L;
  uint64_t id = 0;
};

template <class Stream>
class Session;

// The request head as the dispatcher reads it.
template <class Stream>
class SockRequest final : public Request {
 public:
  explicit SockRequest(Session<Stream>& s) : s_(s) {}
  base::Result<std::string> ReadBody(int64_t limit, bool& cut) override { return s_.readBody(limit, cut); }
  base::Status ReadBodyTo(int64_t limit, const std::function<base::Status(std::string_view)>& sink,
                          bool& cut) override {
    return s_.readBodyTo(limit, sink, cut);
  }

 private:
  Session<Stream>& s_;
};

template <class Stream>
class SockReply final : public Reply {
 public:
  explicit SockReply(Session<Stream>& s) : s_(s) {}
  base::Status Send(int status, std::string_view body) override { return s_.send(*this, status, body); }
  base::Status Begin(int status) override { return s_.begin(*this, status); }
  base::Status Write(std::string_view chunk) override { return s_.writeChunk(*this, chunk); }
  base::Status End() override { return s_.end(*this); }
  base::Status SendFile(int status, int fd, int64_t offset, int64_t length) override {
    return s_.sendFile(*this, status, fd, offset, length);
  }
  void LongPoll() override { longPoll = true; }
  void WatchGone(std::function<void()> gone) override { s_.watchGone(std::move(gone)); }
  bool Park(Parked p) override {
    if (onIO) return false;
    parked = std::move(p);
    return true;
  }
  void markStarted() { started_ = true; }
  std::optional<Parked> parked;  // the route parked the request
  bool headOnly = false;          // a streamed reply to HEAD: no body written
  bool onIO = false;  // runs on the connection's strand
  bool longPoll = false;
  bool complete = false;
  bool streaming = false;
  bool sized = false;  // streamed under its Content-Length, not chunked

 private:
  Session<Stream>& s_;
};

b::Error netError(const beast::error_code& ec) { return b::Error::New(ec.message()); }

// Whether this thread keeps SIGPIPE blocked (the I/O threads do).
thread_local bool tPipeBlocked = false;

sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// An I/O thread blocks SIGPIPE for good, so that its sendfile calls need
// no mask changes of their own.
void blockPipeSignal() {
  const sigset_t set = pipeSignal();
  tPipeBlocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// sendfile(2) without SIGPIPE reaching the process when the client has
// gone (send takes MSG_NOSIGNAL; sendfile has no such flag): the signal is
// blocked on this thread, for the call when not for good, and a pending one
// consumed.
ssize_t sendfileNoSigpipe(int sock, int fd, off_t* off, size_t count) {
  const sigset_t set = pipeSignal();
  sigset_t old;
  if (!tPipeBlocked) pthread_sigmask(SIG_BLOCK, &set, &old);
  const ssize_t n = ::sendfile(sock, fd, off, count);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) >= 0) {
    }
  }
  if (!tPipeBlocked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// A file reply under way on a plain connection: its head, then the file's
// bytes by sendfile, written by the connection's strand as the socket takes
// them.
struct FileOut {
  explicit FileOut(const net::any_io_executor& ex) : stall(ex) {}
  ~FileOut() {
    if (fd >= 0) ::close(fd);
  }
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  std::string head;
  size_t headSent = 0;
  int fd = -1;  // a duplicate of the route's, closed here
  off_t off = 0;
  int64_t left = 0;
  bool longPoll = false;
  bool done = false;
  // The stall timer runs while the reply does; each time it fires, the
  // bytes still to send must have dropped since it was set.
  bool stallSet = false;
  int64_t leftAtStall = 0;
  net::steady_timer stall;
};

template <class Stream>
class Session final : public ConnBase {
 public:
  Session(std::shared_ptr<Listener> l, Stream&& stream, beast::flat_buffer&& buf, bool tls, std::string remote,
          std::shared_ptr<Admitted> adm)
      : ConnBase(std::move(l)),
        stream_(std::move(stream)),
        buf_(std::move(buf)),
        tls_(tls),
        remote_(std::move(remote)),
        adm_(std::move(adm)),
        parkTimer_(stream_.get_executor()) {}

  void close() override {
    net::post(stream_.get_executor(), [self = shared_from_this(), this] {
      if (parked_) unpark(parkGen_, true);
      closeSocket(beast::get_lowest_layer(stream_).socket());
    });
  }

  ~Session() override { releaseBudget(); }

  void start() {
    if (!enroll()) return;
    readHead();
  }

  // A TLS session begins with the handshake over the bytes the sniff read.
  void handshake(beast::flat_buffer sniffed) {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      if (!enroll()) return;
      auto held = std::make_shared<beast::flat_buffer>(std::move(sniffed));
      beast::get_lowest_layer(stream_).expires_after(L->srv->State().headerTimeout);
      stream_.async_handshake(ssl::stream_base::server, held->data(),
                              [self = std::static_pointer_cast<Session>(shared_from_this()), held](
                                  beast::error_code ec, size_t) {
                                if (ec) return;  // a failed handshake ends this connection only
                                self->readHead();
                              });
    }
  }

  // A long poll may wait minutes for its event; a client that gives up
  // first should not hold a task and a connection that long. Once the
  // request's body is read, a readable socket with nothing to read is a
  // client that closed its end. Bytes arriving instead (a pipelined
  // request, or a TLS closing alert) end the watch unread.
  void watchGone(std::function<void()> gone) {
    std::weak_ptr<ConnBase> weak = weak_from_this();
    net::post(stream_.get_executor(), [weak, gone = std::move(gone)]() mutable {
      if (auto self = std::static_pointer_cast<Session>(weak.lock()))
        if (self->parser_ && self->parser_->is_done()) self->armWatch(self->round_, std::move(gone));
    });
  }

  void armWatch(uint64_t round, std::function<void()> gone) {
    std::weak_ptr<ConnBase> weak = weak_from_this();
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read, [weak, round, gone = std::move(gone)](beast::error_code ec) mutable {
          auto self = std::static_pointer_cast<Session>(weak.lock());
          if (!self || self->round_ != round) return;  // that request is over
          if (ec) return gone();
          char byte = 0;
          const ssize_t n = ::recv(beast::get_lowest_layer(self->stream_).socket().native_handle(), &byte, 1,
                                   MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return self->armWatch(round, std::move(gone));
          gone();
        });
  }

  // ---- the worker side: body reads and reply writes waited for
  // A body held whole in memory counts against the server's body budget
  // until its request ends: its declared length (up to the route's limit,
  // where it is cut) before a byte is read, a chunked one as it grows.
  base::Result<std::string> readBody(int64_t limit, bool& cut) {
    std::string out;
    bool counted = early_.has_value() || parser_->is_done();
    if (const auto len = parser_->content_length(); !counted && len) {
      holdBudget(static_cast<int64_t>(std::min<uint64_t>(*len, static_cast<uint64_t>(std::max<int64_t>(limit, 0)))));
      counted = true;
    }
    auto st = readBodyTo(
        limit,
        [&](std::string_view piece) {
          if (!counted) holdBudget(static_cast<int64_t>(piece.size()));
          out.append(piece);
          return b::Ok();
        },
        cut);
    if (!st) return b::Fail(st.error());
    return out;
  }

  // Takes `n` more bytes of the budget for this request, or refuses it.
  void holdBudget(int64_t n) {
    if (n <= 0) return;
    if (!TakeBodyBudget(*L->srv, n)) {
      closeAfter_ = true;
      throw Fault{503, "the console is holding as many request bodies as it may; try again shortly"};
    }
    budget_ += n;
  }

  void releaseBudget() {
    GiveBodyBudget(*L->srv, budget_);
    budget_ = 0;
  }

  base::Status readBodyTo(int64_t limit, const std::function<base::Status(std::string_view)>& sink, bool& cut) {
    cut = false;
    if (early_) {
      const std::string body = std::move(*early_);
      early_.reset();
      size_t n = body.size();
      if (static_cast<int64_t>(n) > limit) {
        n = static_cast<size_t>(limit);
        cut = true;
      }
      return n > 0 ? sink(std::string_view(body.data(), n)) : b::Ok();
    }
    if (parser_->is_done()) return b::Ok();
    // A client that asked to be told before it sends the body (curl does
    // for large uploads) is told now rather than left to wait.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser_->get().version()};
      beast::error_code ec = onIO([&](auto done) {
        beast::get_lowest_layer(stream_).expires_after(StallTimeout);
        http::async_write(stream_, cont, [done](beast::error_code e, size_t) { done(e); });
      });
      if (ec) {
        closeAfter_ = true;
        return b::Fail(netError(ec));
      }
    }
    // Each hand-off to the strand fills the chunk, reading there as the
    // socket gives (the stall timer set again at every read), rather than
    // coming back after each read: under load every crossing between the
    // threads waits for a processor, and a 2 MiB body read one socket read
    // per crossing took a quarter of a second at a load of 30 here.
    const auto declared = parser_->content_length();
    std::vector<char> chunk(declared ? static_cast<size_t>(std::clamp<uint64_t>(*declared, 1, kBodyChunk)) : kBodyChunk);
    int64_t total = 0;
    while (!parser_->is_done()) {
      beast::error_code ec = onIO([&](auto done) {
        parser_->get().body().data = chunk.data();
        parser_->get().body().size = chunk.size();
        readMore(std::move(done));
      });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        closeAfter_ = true;
        return b::Fail(netError(ec));
      }
      size_t got = chunk.size() - parser_->get().body().size;
      if (total + static_cast<int64_t>(got) > limit) {
        // The rest stays unread: the connection ends after the reply.
        got = static_cast<size_t>(limit - total);
        cut = true;
        closeAfter_ = true;
      }
      total += static_cast<int64_t>(got);
      if (got > 0)
        if (auto st = sink(std::string_view(chunk.data(), got)); !st) {
          closeAfter_ = !parser_->is_done();
          return st;
        }
      if (cut) break;
    }
    return b::Ok();
  }

  // A whole reply is written by the strand, which reads the next head once
  // the write and the route are both done; the route goes on at once. A
  // failed write ends the connection.
  base::Status send(SockReply<Stream>& rep, int status, std::string_view body) {
    if (rep.Started()) return b::Fail(b::Error::New("the reply was already sent"));
    rep.markStarted();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status),
                                                                    parser_->get().version());
    for (const auto& [k, v] : rep.Header) res->insert(k, v);
    const bool noBody = status == 304 || status == 204 || status < 200;
    if (!noBody) {
      res->content_length(body.size());
      if (parser_->get().method() != http::verb::head) res->body().assign(body);
    }
    res->keep_alive(keepAlive());
    rep.complete = true;
    auto write = [self = std::static_pointer_cast<Session>(shared_from_this()), res, longPoll = rep.longPoll] {
      ++self->pending_;
      auto& timer = beast::get_lowest_layer(self->stream_);
      if (longPoll)
        timer.expires_never();
      else
        timer.expires_after(StallTimeout);
      http::async_write(self->stream_, *res, [self, res](beast::error_code ec, size_t) {
        if (ec) self->writeFailed_ = true;
        self->settle();
      });
    };
    if (rep.onIO)
      write();
    else
      net::post(stream_.get_executor(), std::move(write));
    return b::Ok();
  }

  // A file reply. On a plain connection it is posted to the strand like a
  // whole reply and not waited for: the head is sent, then the kernel
  // copies the file to the socket, with no pass through this process's
  // memory. Over TLS the bytes are read and written in pieces.
  base::Status sendFile(SockReply<Stream>& rep, int status, int fd, int64_t offset, int64_t length) {
    if (rep.Started()) return b::Fail(b::Error::New("the reply was already sent"));
    rep.Header.erase("content-length");
    rep.Header.emplace("content-length", std::to_string(length));
    const bool head = parser_->get().method() == http::verb::head;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      http::response<http::empty_body> res{static_cast<http::status>(status), parser_->get().version()};
      for (const auto& [k, v] : rep.Header) res.insert(k, v);
      res.keep_alive(keepAlive());
      auto job = std::make_shared<FileOut>(stream_.get_executor());
      http::response_serializer<http::empty_body> sr{res};
      sr.split(true);
      beast::error_code ec;
      while (!ec && !sr.is_header_done())
        sr.next(ec, [&](beast::error_code&, const auto& bufs) {
          job->head += beast::buffers_to_string(bufs);
          sr.consume(beast::buffer_bytes(bufs));
        });
      if (ec) return b::Fail(netError(ec));
      if (!head && length > 0) {
        job->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (job->fd < 0) return b::Fail(b::SysError("dup", "", errno));
        job->off = static_cast<off_t>(offset);
        job->left = length;
      }
      job->longPoll = rep.longPoll;
      rep.markStarted();
      rep.complete = true;
      auto write = [self = std::static_pointer_cast<Session>(shared_from_this()), job] {
        ++self->pending_;
        beast::error_code nb;
        auto& sock = beast::get_lowest_layer(self->stream_).socket();
        // The file's last piece goes out at once, not held back until the
        // client acknowledges the rest (the next request waits on it).
        sock.set_option(tcp::no_delay(true), nb);
        if (!nb) sock.native_non_blocking(true, nb);
        if (nb) return self->fileDone(*job, false);
        self->pumpFile(job);
      };
      if (rep.onIO)
        write();
      else
        net::post(stream_.get_executor(), std::move(write));
      return b::Ok();
    } else {
      if (auto st = begin(rep, status); !st) return st;
      if (!head) {
        auto st = CopyFileOut(fd, offset, length, kFilePiece,
                              [&](std::string_view piece) { return writeChunk(rep, piece); });
        if (!st) return st;
      }
      return end(rep);
    }
  }

  base::Status begin(SockReply<Stream>& rep, int status) {
    // Streams are written by a worker, never on the strand itself.
    if (rep.onIO) throw WaitsOffIO{};
    if (rep.Started()) return b::Fail(b::Error::New("the reply was already sent"));
    rep.markStarted();
    rep.streaming = true;
    rep.headOnly = parser_->get().method() == http::verb::head;
    http::response<http::empty_body> res{static_cast<http::status>(status), parser_->get().version()};
    for (const auto& [k, v] : rep.Header) res.insert(k, v);
    // A reply that names its length up front is written as it is, in pieces
    // (a download); any other is chunked.
    rep.sized = res.find(http::field::content_length) != res.end();
    if (!rep.sized) res.chunked(true);
    res.keep_alive(keepAlive());
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec = onIO([&](auto done) {
      expireWrite(rep);
      http::async_write_header(stream_, sr, [done](beast::error_code e, size_t) { done(e); });
    });
    return ec ? base::Status(b::Fail(netError(ec))) : b::Ok();
  }

  base::Status writeChunk(SockReply<Stream>& rep, std::string_view data) {
    if (!rep.streaming) return b::Fail(b::Error::New("the reply is not streamed"));
    if (data.empty() || rep.headOnly) return b::Ok();
    beast::error_code ec = onIO([&](auto done) {
      expireWrite(rep);
      if (rep.sized)
        net::async_write(stream_, net::const_buffer(data.data(), data.size()),
                         [done](beast::error_code e, size_t) { done(e); });
      else
        net::async_write(stream_, http::make_chunk(net::const_buffer(data.data(), data.size())),
                         [done](beast::error_code e, size_t) { done(e); });
    });
    return ec ? base::Status(b::Fail(netError(ec))) : b::Ok();
  }

  base::Status end(SockReply<Stream>& rep) {
    if (!rep.streaming) return b::Fail(b::Error::New("the reply is not streamed"));
    if (rep.sized || rep.headOnly) {
      rep.complete = true;
      return b::Ok();
    }
    beast::error_code ec = onIO([&](auto done) {
      expireWrite(rep);
      net::async_write(stream_, http::make_chunk_last(), [done](beast::error_code e, size_t) { done(e); });
    });
    if (ec) return b::Fail(netError(ec));
    rep.complete = true;
    return b::Ok();
  }

 private:
  // On the strand: reads into the body buffer the worker set until it is
  // full (need_buffer), the body ends or a read fails, then hands the code
  // to `done`. Every read has StallTimeout of its own.
  template <class Done>
  void readMore(Done done) {
    beast::get_lowest_layer(stream_).expires_after(StallTimeout);
    http::async_read_some(stream_, buf_, *parser_, [this, done = std::move(done)](beast::error_code e, size_t) mutable {
      if (!e && !parser_->is_done() && parser_->get().body().size > 0) return readMore(std::move(done));
      done(e);
    });
  }

  // Runs `op` on the connection's strand and waits for the code its
  // completion hands over. Shutdown closes the socket while the I/O threads
  // still run, so every posted operation completes.
  template <class Op>
  beast::error_code onIO(Op op) {
    std::promise<beast::error_code> p;
    auto f = p.get_future();
    {
      std::lock_guard lk(L->mu);
      if (L->stopping) return net::error::operation_aborted;
    }
    net::post(stream_.get_executor(), [&] { op([&p](beast::error_code ec) { p.set_value(ec); }); });
    return f.get();
  }

  // On the strand: sends what the socket takes now, then waits for it to
  // take more, or yields the loop after kFileTurn bytes.
  void pumpFile(const std::shared_ptr<FileOut>& job) {
    const int sock = beast::get_lowest_layer(stream_).socket().native_handle();
    int64_t turn = 0;
    for (;;) {
      ssize_t n;
      if (job->headSent < job->head.size()) {
        n = ::send(sock, job->head.data() + job->headSent, job->head.size() - job->headSent,
                   MSG_NOSIGNAL | (job->left > 0 ? MSG_MORE : 0));
        if (n > 0) {
          job->headSent += static_cast<size_t>(n);
          continue;
        }
      } else if (job->left > 0) {
        n = sendfileNoSigpipe(sock, job->fd, &job->off,
                              static_cast<size_t>(std::min<int64_t>(job->left, int64_t{1} << 30)));
        if (n > 0) {
          job->left -= n;
          turn += n;
          if (turn >= kFileTurn && job->left > 0) {
            net::post(stream_.get_executor(), [self = std::static_pointer_cast<Session>(shared_from_this()), job] {
              self->pumpFile(job);
            });
            return;
          }
          continue;
        }
        if (n == 0) return fileDone(*job, false);  // the file was cut short
      } else {
        return fileDone(*job, true);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable(job);
      return fileDone(*job, false);  // the client went away, or the socket was closed
    }
  }

  void waitWritable(const std::shared_ptr<FileOut>& job) {
    if (!job->longPoll && !job->stallSet) setStall(job);
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_write, [self = std::static_pointer_cast<Session>(shared_from_this()), job](
                                     beast::error_code ec) {
          if (ec) return self->fileDone(*job, false);
          self->pumpFile(job);
        });
  }

  // The stall time-out of a file reply: the socket taking nothing for
  // StallTimeout ends the connection. Set once, not at every wait.
  void setStall(const std::shared_ptr<FileOut>& job) {
    job->stallSet = true;
    job->leftAtStall = job->left;
    job->stall.expires_after(StallTimeout);
    job->stall.async_wait([self = std::static_pointer_cast<Session>(shared_from_this()), job](beast::error_code ec) {
      job->stallSet = false;
      if (ec || job->done) return;
      if (job->left < job->leftAtStall) return self->setStall(job);
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
    });
  }

  void fileDone(FileOut& job, bool ok) {
    if (!ok) writeFailed_ = true;
    job.done = true;
    if (job.stallSet) job.stall.cancel();
    if (job.fd >= 0) {
      ::close(job.fd);
      job.fd = -1;
    }
    settle();
  }

  void expireWrite(const SockReply<Stream>& rep) {
    if (rep.longPoll)
      beast::get_lowest_layer(stream_).expires_never();
    else
      beast::get_lowest_layer(stream_).expires_after(StallTimeout);
  }

  bool keepAlive() const { return parser_->keep_alive() && parser_->is_done() && !closeAfter_; }

  void readHead() {
    // A shutdown that closed this socket before its next read began.
    if (L->stopping) return finish();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Routes set their own limits as they read. (Boost 1.74 compares a
    // Content-Length against boost::none as greater, so "no limit" is the
    // largest number instead.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(first_ ? L->srv->State().headerTimeout : L->srv->State().idleTimeout);
    first_ = false;
    http::async_read_header(stream_, buf_, *parser_,
                            [self = std::static_pointer_cast<Session>(shared_from_this())](beast::error_code ec,
                                                                                           size_t) {
                              if (ec) return self->refuse(ec);
                              beast::get_lowest_layer(self->stream_).expires_never();
                              self->handOff();
                            });
  }

  void handOff() {
    if (L->stopping) return;
    pending_ = 1;  // the route; a whole reply's write adds one
    writeFailed_ = false;
    closeAfter_ = false;
    early_.reset();
    if (const auto len = parser_->content_length();
        !parser_->is_done() && len && *len <= kEarlyBody && parser_->get()[http::field::expect].empty())
      return readEarly(static_cast<size_t>(*len));
    if (parser_->is_done()) {
      // No body to wait for: a quick row answers here and now.
      SockRequest<Stream> req(*this);
      fill(req);
      SockReply<Stream> rep(*this);
      rep.onIO = true;
      if (Dispatch(*L->srv, req, rep, true)) return routeDone(rep.complete && keepAlive());
    }
    toWorker();
  }

  // A head that does not parse is told why before the connection ends:
  // 431 for headers over the limit, 400 for anything else malformed. A
  // client that went quiet or away is just let go.
  void refuse(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read)
      return finish();
    const bool tooLong = ec == http::error::header_limit || ec == http::error::buffer_overflow;
    auto res = std::make_shared<http::response<http::string_body>>(
        tooLong ? http::status::request_header_fields_too_large : http::status::bad_request, 11);
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = tooLong ? R"({"error":"request header fields too large"})"
                          : R"({"error":"bad request: )" + ec.message() + "\"}";
    res->prepare_payload();
    res->keep_alive(false);
    beast::get_lowest_layer(stream_).expires_after(StallTimeout);
    http::async_write(stream_, *res, [self = std::static_pointer_cast<Session>(shared_from_this()), res](
                                         beast::error_code, size_t) { self->linger(); });
  }

  // Ends a connection whose client may still be sending: the reply is
  // followed by the end of this side, then what still arrives is read and
  // dropped for a while, so that the close does not reset the connection
  // before the client has read the reply.
  void linger() {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      return finish();
    } else {
      finish();
      // Enough for a body several times a route's limit to be read to its
      // end (the 5 s bound the time), so that the client reads the refusal
      // instead of a reset.
      lingerLeft_ = int64_t{64} << 20;
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      drain();
    }
  }

  void drain() {
    auto buf = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*buf), [self = std::static_pointer_cast<Session>(shared_from_this()), buf](
                                                    beast::error_code ec, size_t n) {
      self->lingerLeft_ -= static_cast<int64_t>(n);
      if (!ec && self->lingerLeft_ > 0) self->drain();
    });
  }

  // A small body is read here, before the hand-off, so that the worker does
  // not cross back to the strand for it; when the body budget has no room
  // for it, the worker reads it (and answers 503 if there is still none).
  void readEarly(size_t len) {
    if (!TakeBodyBudget(*L->srv, static_cast<int64_t>(len))) return toWorker();
    budget_ += static_cast<int64_t>(len);
    early_.emplace(len, '\0');
    parser_->get().body().data = early_->data();
    parser_->get().body().size = early_->size();
    beast::get_lowest_layer(stream_).expires_after(StallTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = std::static_pointer_cast<Session>(shared_from_this())](beast::error_code ec, size_t) {
                       if (ec == http::error::need_buffer && self->parser_->is_done()) ec = {};
                       if (ec) return self->finish();  // gone or stalled: no one to answer
                       beast::get_lowest_layer(self->stream_).expires_never();
                       self->early_->resize(self->early_->size() - self->parser_->get().body().size);
                       self->toWorker();
                     });
  }

  void toWorker() {
    {
      std::lock_guard lk(L->mu);
      if (L->stopping) return;
      ++L->handlers;
    }
    const auto& h = parser_->get();
    switch (LaneOf(*L->srv, std::string(h.method_string()), std::string(h.target()))) {
      case Lane::Peers: lane_ = L->peers.get(); break;
      case Lane::Programs: lane_ = L->programs.get(); break;
      case Lane::Queries: lane_ = parser_->is_done() ? L->queries.get() : L->uploads.get(); break;
      case Lane::Main: lane_ = parser_->is_done() ? L->pool.get() : L->uploads.get(); break;
    }
    runOnPool();
  }

  // The request (counted in handlers) runs on a worker of its lane.
  void runOnPool() {
    lane_->Run([self = std::static_pointer_cast<Session>(shared_from_this())] {
      if (!self->handle()) return;  // parked: still running, on no thread
      self->requestOver();
    });
  }

  void requestOver() {
    std::lock_guard lk(L->mu);
    --L->handlers;
    L->cv.notify_all();
  }

  void fill(SockRequest<Stream>& req) {
    const auto& h = parser_->get();
    req.Method = std::string(h.method_string());
    req.Target = std::string(h.target());
    for (const auto& f : h) req.Header.emplace(std::string(f.name_string()), std::string(f.value()));
    req.TLS = tls_;
    req.Remote = remote_;
  }

  // Runs the dispatcher on a worker: false when the route parked the
  // request, which then waits on the strand (park) with no thread.
  bool handle() {
    SockRequest<Stream> req(*this);
    fill(req);
    req.WaitUntil = waitUntil_;
    SockReply<Stream> rep(*this);
    Dispatch(*L->srv, req, rep);
    if (rep.parked) {
      waitUntil_ = req.WaitUntil;
      net::post(stream_.get_executor(),
                [self = std::static_pointer_cast<Session>(shared_from_this()), p = std::move(*rep.parked)]() mutable {
                  self->park(std::move(p));
                });
      return false;
    }
    waitUntil_.reset();
    releaseBudget();
    const bool again = rep.complete && keepAlive();
    // After any write the route posted: the strand runs them in order.
    net::post(stream_.get_executor(), [self = std::static_pointer_cast<Session>(shared_from_this()), again] {
      self->routeDone(again);
    });
    return true;
  }

  // On the strand: a parked request waits for its event, its deadline or
  // its client's going, whichever comes first, holding only its socket and
  // a timer. The event and the deadline send it back to a worker, where the
  // route runs again from the top; a client gone ends the connection.
  void park(Parked p) {
    const uint64_t gen = ++parkGen_;
    parked_ = true;
    if (L->stopping) return unpark(gen, true);
    std::weak_ptr<ConnBase> weak = weak_from_this();
    auto back = [weak, gen](bool gone) {
      if (auto self = std::static_pointer_cast<Session>(weak.lock())) self->unpark(gen, gone);
    };
    // The timer's wait holds the session while nothing else does; every
    // end of the park cancels it.
    parkTimer_.expires_at(p.Deadline);
    parkTimer_.async_wait([self = shared_from_this(), back](beast::error_code ec) {
      if (!ec) back(false);
    });
    if (p.Watch)
      parkWatch_ = p.Watch([back, ex = stream_.get_executor()] { net::post(ex, [back] { back(false); }); });
    if (parser_->is_done()) armWatch(round_, [back] { back(true); });
  }

  void unpark(uint64_t gen, bool gone) {
    if (!parked_ || gen != parkGen_) return;
    parked_ = false;
    parkTimer_.cancel();
    parkWatch_.reset();
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().cancel(ec);  // ends the watch for the client's going
    if (!gone) return runOnPool();
    waitUntil_.reset();
    releaseBudget();
    requestOver();
    routeDone(false);
  }

  // On the strand: the route has returned.
  void routeDone(bool again) {
    ++round_;
    again_ = again;
    settle();
  }

  // On the strand: one of the route and its reply's write is over; after
  // both, the next head or the end.
  void settle() {
    if (--pending_ > 0) return;
    if (again_ && !writeFailed_)
      readHead();
    else if (!writeFailed_ && parser_ && !parser_->is_done())
      linger();  // a body left unread (refused or cut): the client still sends it
    else
      finish();
  }

  void finish() {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      // close_notify, bounded: a peer that never answers it is cut off.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
    }
  }

  Stream stream_;
  beast::flat_buffer buf_;
  bool tls_;
  std::string remote_;
  std::shared_ptr<Admitted> adm_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool first_ = true;
  bool closeAfter_ = false;
  // the strand's own: what the current request still waits for
  int pending_ = 0;
  bool again_ = false;
  bool writeFailed_ = false;
  std::optional<std::string> early_;  // a small body read before the hand-off
  uint64_t round_ = 0;  // requests this connection has finished
  int64_t budget_ = 0;  // body budget this request holds
  int64_t lingerLeft_ = 0;  // bytes still dropped before the close
  Pool* lane_ = nullptr;  // the listener's, for the request under way
  // a parked request: its deadline across dispatches, its timer, the
  // registration with what it waits for, and which park is the current one
  std::optional<base::SteadyTime> waitUntil_;
  net::steady_timer parkTimer_;
  std::shared_ptr<void> parkWatch_;
  bool parked_ = false;
  uint64_t parkGen_ = 0;
};

using PlainSession = Session<beast::tcp_stream>;
using TLSSession = Session<beast::ssl_stream<beast::tcp_stream>>;

// A new connection on a TLS-enabled port: the first byte says which.
class Sniffer final : public ConnBase {
 public:
  Sniffer(std::shared_ptr<Listener> l, tcp::socket&& s, std::string remote, std::shared_ptr<Admitted> adm)
      : ConnBase(std::move(l)), stream_(std::move(s)), remote_(std::move(remote)), adm_(std::move(adm)) {}

  void close() override {
    net::post(stream_.get_executor(), [self = shared_from_this(), this] {
      closeSocket(stream_.socket());
    });
  }

  void start() {
    if (!enroll()) return;
    stream_.expires_after(L->srv->State().headerTimeout);
    beast::async_detect_ssl(stream_, buf_,
                            [self = std::static_pointer_cast<Sniffer>(shared_from_this())](beast::error_code ec,
                                                                                           bool isTLS) {
                              if (ec) return;  // silent, gone or reset: closed unseen
                              self->route(isTLS);
                            });
  }

 private:
  void route(bool isTLS) {
    if (!isTLS) {
      std::make_shared<PlainSession>(L, std::move(stream_), std::move(buf_), false, remote_, adm_)->start();
      return;
    }
    auto s = std::make_shared<TLSSession>(L, beast::ssl_stream<beast::tcp_stream>(std::move(stream_), *L->tls),
                                          beast::flat_buffer(), true, remote_, adm_);
    s->handshake(std::move(buf_));
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  std::shared_ptr<Admitted> adm_;
};

}  // namespace

namespace {

void accept(const std::shared_ptr<Listener>& L);

void onAccepted(const std::shared_ptr<Listener>& L, beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like pass; anything else ends serving.
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::connection_aborted || ec == net::error::no_memory) {
      auto t = std::make_shared<net::steady_timer>(L->io, std::chrono::milliseconds(50));
      t->async_wait([L, t](beast::error_code) { accept(L); });
      return;
    }
    L->end(b::Errorf("accept: %s", ec.message()));
    return;
  }
  accept(L);
  beast::error_code rec;
  const tcp::endpoint peer = socket.remote_endpoint(rec);
  if (rec) return;
  std::string remote = peer.address().is_v6() ? "[" + peer.address().to_string() + "]" : peer.address().to_string();
  remote += ":" + std::to_string(peer.port());
  auto adm = std::make_shared<Admitted>();
  if (L->srv->Access) {
    auto a = L->srv->Access->Admit(remote);
    if (!a.Admitted) return;  // the socket closes as it goes
    adm->release = std::move(a.Release);
  }
  if (L->tls) {
    std::make_shared<Sniffer>(L, std::move(socket), std::move(remote), std::move(adm))->start();
  } else {
    std::make_shared<PlainSession>(L, beast::tcp_stream(std::move(socket)), beast::flat_buffer(), false,
                                   std::move(remote), std::move(adm))
        ->start();
  }
}

void accept(const std::shared_ptr<Listener>& L) {
  // Connections go to the loops in turn.
  const size_t k = L->nextLoop++ % (L->more.size() + 1);
  net::io_context& loop = k == 0 ? L->io : *L->more[k - 1];
  L->acceptor.async_accept(net::make_strand(loop), [L](beast::error_code ec, tcp::socket socket) {
    onAccepted(L, ec, std::move(socket));
  });
}

b::Result<ssl::context> tlsContext(const Certificate& cert) {
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_none);
  beast::error_code ec;
  ctx.use_certificate_chain(net::buffer(cert.ChainPEM), ec);
  if (ec) return b::Failf("the console's certificate does not load: %s", ec.message());
  ctx.use_private_key(net::buffer(cert.KeyPEM), ssl::context::pem, ec);
  if (ec) return b::Failf("the console's private key does not load: %s", ec.message());
  SSL_CTX_set_alpn_select_cb(
      ctx.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        static const unsigned char proto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, proto, sizeof proto, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

std::string hostPort(const std::string& host, int64_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

base::Status Server::Bind(const std::string& addr, int64_t port) {
  (void)Handler();
  Impl& st = *impl_;
  {
    std::lock_guard lk(st.bindMu);
    if (st.listener) return b::Failf("the console is already listening");
  }
  const std::string shown = addr.empty() ? "0.0.0.0" : addr;
  // Told with the port actually bound, or the one asked for when the
  // listen fails.
  auto warn = [&](int64_t p) {
    if (Loopback(addr)) return;
    Log("ui: WARNING \u2014 %s is reachable from other machines and the UI has NO", shown);
    Log("ui:           authentication. Anyone who can reach port %d can add and delete", p);
    Log("ui:           files, run SQL, and write to any object store this node can reach.");
  };
  auto L = std::make_shared<Listener>(st.lanes);
  L->srv = this;
  if (TLSCert) {
    auto ctx = tlsContext(*TLSCert);
    if (!ctx) return b::Fail(ctx.error());
    L->tls.emplace(std::move(*ctx));
  }

  const std::string where = hostPort(addr, port);
  beast::error_code ec;
  tcp::endpoint ep;
  if (addr.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto ip = net::ip::make_address(addr == "localhost" ? "127.0.0.1" : addr, ec);
    if (ec) {
      tcp::resolver res(L->io);
      auto found = res.resolve(addr, std::to_string(port), ec);
      if (ec || found.empty()) {
        warn(port);
        return b::Failf("listen tcp %s: %s", where, ec ? ec.message() : "no address");
      }
      ep = found.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    }
  }
  L->acceptor.open(ep.protocol(), ec);
  if (!ec && addr.empty()) L->acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec && addr.empty()) {
    // No IPv6 here: every IPv4 interface.
    ec = {};
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    L->acceptor = tcp::acceptor(L->io);
    L->acceptor.open(ep.protocol(), ec);
  }
  if (!ec) L->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) L->acceptor.bind(ep, ec);
  if (!ec) L->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    warn(port);
    return b::Failf("listen tcp %s: %s", where, ec.message());
  }
  const int64_t bound = L->acceptor.local_endpoint().port();
  warn(bound);

  if (TLSCert)
    Log("ui: https://%s:%d/ (certificate for %s; plain http on the same port for local tools)", shown, bound,
        CertNames(TLSCert->ChainPEM));
  else
    Log("ui: http://%s:%d/", shown, bound);

  // Programs the console starts call it back over plain HTTP, which the
  // port always speaks, at an address that reaches it from this machine.
  const std::string host =
      addr.empty() || Loopback(addr) || addr == "0.0.0.0" || addr == "::" ? std::string("127.0.0.1") : addr;
  const std::string base = "http://" + hostPort(host, bound);
  {
    std::lock_guard lk(st.bindMu);
    st.listener = L;
    st.bindAddr = addr;
    st.port = bound;
    st.apiBase = base;
  }
  if (Repo) {
    const std::string libDir = std::filesystem::path(Repo->Root).parent_path().string();
    (void)hostres::UpdateNodeState(libDir, [&](hostres::NodeState& ns) { ns.UI = base; });
  }
  return b::Ok();
}

base::Status Server::Serve() {
  std::shared_ptr<Listener> L;
  {
    std::lock_guard lk(impl_->bindMu);
    L = impl_->listener;
  }
  if (!L) return b::Failf("the console is not bound");
  {
    std::lock_guard lk(L->mu);
    if (L->stopping || !L->threads.empty()) return b::Failf("the console is already serving or stopped");
    // A loop for each processor this process may use, as a web server would.
    const int n = std::clamp(b::Processors(), 2, 8);
    for (int i = 1; i < n; ++i) {
      L->more.push_back(std::make_unique<net::io_context>(1));
      L->keep.push_back(net::make_work_guard(*L->more.back()));
    }
    accept(L);
    L->threads.emplace_back([L] {
      b::NameThread("console io");
      blockPipeSignal();
      L->io.run();
    });
    for (auto& loop : L->more)
      L->threads.emplace_back([L, ctx = loop.get()] {
        b::NameThread("console io");
        blockPipeSignal();
        ctx->run();
      });
  }
  std::unique_lock lk(L->mu);
  L->cv.wait(lk, [&] { return L->done; });
  return L->failure ? base::Status(b::Fail(L->failure)) : b::Ok();
}

base::Status Server::ListenAndServeOn(const std::string& addr, int64_t port) {
  if (auto st = Bind(addr, port); !st) return st;
  return Serve();
}

void Server::Shutdown() {
  Impl& st = *impl_;
  st.cancel();
  // A synchronous cell holds its request until its kernel ends.
  StopKernels(*this);
  // Job tasks see the cancelled context between their steps; the store
  // they use stays open until the last one has ended.
  struct WaitJobs {
    Server& s;
    ~WaitJobs() { WaitJobTasks(s); }
  } waitJobs{*this};
  std::shared_ptr<Listener> L;
  {
    std::lock_guard lk(st.bindMu);
    L = st.listener;
  }
  if (!L) return;
  std::vector<std::shared_ptr<ConnBase>> open;
  {
    std::lock_guard lk(L->mu);
    if (L->stopping) return;
    L->stopping = true;
    for (auto& [id, w] : L->conns)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  net::post(L->io, [L] {
    beast::error_code ec;
    L->acceptor.close(ec);
  });
  for (auto& c : open) c->close();
  open.clear();
  const bool running = [&] {
    std::lock_guard lk(L->mu);
    return !L->threads.empty();
  }();
  std::unique_lock lk(L->mu);
  bool settled = true;
  if (running &&
      !(settled = L->cv.wait_for(lk, ShutdownGrace, [&] { return L->conns.empty() && L->handlers == 0; })))
    Log("ui: %d console requests still running at shutdown", L->handlers);
  L->done = true;
  L->cv.notify_all();
  lk.unlock();
  L->io.stop();
  for (auto& loop : L->more) loop->stop();
  for (auto& t : L->threads) t.join();
  L->threads.clear();
  L->keep.clear();
  // With every request ended, the lanes' workers are only idle ones: they
  // end now and are joined. A request still running past the grace keeps
  // its worker, which the lane's last holder joins.
  if (settled)
    for (auto* lane : {&L->pool, &L->peers, &L->programs, &L->uploads, &L->queries}) (*lane)->Stop();
  // Completions still queued hold the listener; run them (every socket is
  // closed, so none waits) rather than leave a cycle behind.
  L->io.restart();
  L->io.poll();
  for (auto& loop : L->more) {
    loop->restart();
    loop->poll();
  }
}

Server::~Server() { Shutdown(); }

namespace {

std::shared_ptr<Listener> listenerOf(Server& s) {
  std::lock_guard lk(s.State().bindMu);
  return s.State().listener;
}

}  // namespace

int64_t OpenConnections(Server& s) {
  auto L = listenerOf(s);
  if (!L) return 0;
  std::lock_guard lk(L->mu);
  return static_cast<int64_t>(L->conns.size());
}

int64_t RunningRequests(Server& s) {
  auto L = listenerOf(s);
  if (!L) return 0;
  std::lock_guard lk(L->mu);
  return L->handlers;
}

int64_t Server::Port() const {
  std::lock_guard lk(impl_->bindMu);
  return impl_->port;
}

std::string Server::APIBase() const {
  std::lock_guard lk(impl_->bindMu);
  return impl_->apiBase;
}

}  // namespace quorl::ui
