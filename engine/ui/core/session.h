// A connection of the console's server (listen.cpp): the lanes of workers,
// the listener's shared state and the Session that carries one plain or TLS
// connection from request to request. Private to engine/ui/core; the only
// header that includes Boost.
//
// Session's members live in the file of what they do:
// - session_read.cpp: reading a request (the head on the strand, a small
//   body before the hand-off, the rest by the worker under the body
//   budget), the hand-off to a lane's worker and the end of each round;
// - session_reply.cpp: replying (a whole reply posted and not waited for,
//   streamed replies, files by sendfile on plain connections);
// - session_tls.cpp: TLS (the first byte sniffed, the handshake, the
//   server's context);
// - session_park.cpp: a long poll that leaves its worker (the park, the
//   wake, the watch for a client that goes away).
// Each of those files instantiates its own members for both streams.
#pragma once

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/threads.h"
#include "engine/ui/internal.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace conn {

inline constexpr auto kWorkerIdle = std::chrono::seconds(30);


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
    startOne();
  }

  // A turn of the lane for a request its caller runs on a thread of its
  // own (a loop's thread that hands its loop on, see Listener): taken only
  // when no request waits for a turn and the lane has one free, so the
  // lane's bound counts it as one of its workers. Each taken turn is given
  // back with GiveBack once the request has ended.
  bool TryBorrow() {
    std::lock_guard lk(mu_);
    if (stopping_ || !q_.empty() || threads_ - waiting_ + borrowed_ >= max_) return false;
    ++borrowed_;
    return true;
  }

  void GiveBack() {
    std::lock_guard lk(mu_);
    --borrowed_;
    if (!q_.empty()) startOne();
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
  // Under mu_, for the task last queued: a waiting worker takes it, or a
  // new one starts while the lane has room; beyond that it waits its turn.
  void startOne() {
    if (!room()) return;  // its turn comes when a request of the lane ends
    if (waiting_ >= static_cast<int>(q_.size()) || threads_ + borrowed_ >= max_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    workers_.Go([self = shared_from_this()] {
      b::NameThread(self->name_);
      self->loop();
    });
  }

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
      const bool got = cv_.wait_for(lk, kWorkerIdle, [&] { return (!q_.empty() && room()) || stopping_; });
      --waiting_;
      if (!got || q_.empty()) {
        --threads_;
        return;
      }
    }
  }

  // Under mu_: fewer requests of the lane run than its bound, counting
  // the borrowed turns (a waiting worker is not running one).
  bool room() const { return threads_ - waiting_ + borrowed_ < max_; }

  const int max_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int waiting_ = 0;
  int threads_ = 0;
  int borrowed_ = 0;  // turns taken by TryBorrow and not yet given back
  bool stopping_ = false;
  b::ThreadSet workers_;
};

// The client's going, watched from a request's hand-off for the route
// that may ask (a person's query): the watch is armed on the strand while
// it still runs there, so the route's own ask costs no post to a loop
// whose thread, by then, may be another one waiting for a processor.
// Whichever comes second, the going or the route's callback, runs it.
class GoneSlot {
 public:
  void Fire() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      gone_ = true;
      fn = std::move(fn_);
    }
    if (fn) fn();
  }
  void Set(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!gone_) {
        fn_ = std::move(fn);
        return;
      }
    }
    fn();
  }

 private:
  std::mutex mu_;
  bool gone_ = false;
  std::function<void()> fn_;
};

// The release of a guard's admission, run when the connection ends.
struct Admitted {
  std::function<void()> release;
  ~Admitted() {
    if (release) release();
  }
};

class ConnBase;

}  // namespace conn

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
      : pool(std::make_shared<conn::Pool>(n.Main, "console request")),
        peers(std::make_shared<conn::Pool>(n.Peers, "console peers")),
        programs(std::make_shared<conn::Pool>(n.Programs, "console program")),
        uploads(std::make_shared<conn::Pool>(n.Uploads, "console upload")),
        queries(std::make_shared<conn::Pool>(n.Queries, "console query")) {}
  std::shared_ptr<conn::Pool> pool, peers, programs, uploads, queries;
  Server* srv = nullptr;

  // The loops' threads. Each loop is run by one thread at a time. A
  // person's query is run by the loop's thread that read it, when its lane
  // has a turn free, rather than by a worker woken for it (on a busy
  // machine every wake-up of a thread waits for a processor, and the query
  // would wait for that one before its child had its text): the thread
  // first hands its loop to a thread standing by (or a new one), whose own
  // wake-up is then off the query's path, and stands by itself once the
  // query has ended. At most kStandBy threads stand by, so that queries
  // arriving together on several loops seldom wait for a thread's start;
  // the rest end.
  static constexpr int kStandBy = 4;
  b::ThreadSet loopThreads;
  std::mutex loopMu;
  std::condition_variable loopCv;
  std::deque<net::io_context*> loopsWanted;  // handed on and not yet taken
  int standing = 0;                          // threads standing by
  int loopsRun = 0;    // loops still run by a thread, or waiting for one
  bool loopsEnd = false;  // the loops are stopped: no thread stands by
  bool serving = false;

  std::mutex mu;
  // Serve waits on `cv` for the end of serving, the stop on `drained` for
  // the last request. A request's end tells `drained` only once the stop
  // has begun: a waiter woken at every request's end was one more thread
  // to wake, and a processor to find, for each request.
  std::condition_variable cv;
  std::condition_variable drained;
  // Set under mu; the I/O threads read it without the lock before each
  // request, so that serving does not pass every request through mu.
  std::atomic<bool> stopping{false};
  bool done = false;  // serving ended
  b::Error failure;
  uint64_t nextID = 0;
  std::map<uint64_t, std::weak_ptr<conn::ConnBase>> conns;
  int handlers = 0;

  void end(b::Error err) {
    std::lock_guard lk(mu);
    if (!done) failure = std::move(err);
    done = true;
    cv.notify_all();
  }
};

namespace conn {

// Ends a socket so that the operation waiting on it completes at once: the
// shutdown wakes a pending read with end of stream, then the descriptor goes.
inline void closeSocket(tcp::socket& s) {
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

inline b::Error netError(const beast::error_code& ec) { return b::Error::New(ec.message()); }

// On a loop's thread, inside a handler: leaves `fn`, a request holding a
// turn of `lane`, to this thread to run once the handler has returned,
// after it has handed its loop on (listen.cpp). False, with `fn` left as
// it was, on any other thread or when the thread already has one.
bool RunAfterHandler(std::function<void()>& fn, Pool* lane);

// A file reply under way on a plain connection (session_reply.cpp).
struct FileOut;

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
      std::lock_guard lk(sockMu_);
      closeSocket(beast::get_lowest_layer(stream_).socket());
    });
  }

  ~Session() override { releaseBudget(); }

  void start() {
    if (!enroll()) return;
    readHead();
  }

  // ---- TLS (session_tls.cpp)

  // A TLS session begins with the handshake over the bytes the sniff read.
  void handshake(beast::flat_buffer sniffed);

  // The worker side: body reads and reply writes waited for.

  // ---- reading a request (session_read.cpp)

  // A body held whole in memory counts against the server's body budget
  // until its request ends: its declared length (up to the route's limit,
  // where it is cut) before a byte is read, a chunked one as it grows.
  base::Result<std::string> readBody(int64_t limit, bool& cut);

  // Takes `n` more bytes of the budget for this request, or refuses it.
  void holdBudget(int64_t n);

  void releaseBudget();

  base::Status readBodyTo(int64_t limit, const std::function<base::Status(std::string_view)>& sink, bool& cut);

  // ---- replying (session_reply.cpp)

  // A whole reply is written by the strand, which reads the next head once
  // the write and the route are both done; the route goes on at once. A
  // failed write ends the connection.
  base::Status send(SockReply<Stream>& rep, int status, std::string_view body);

  // A plain connection's whole reply, written by its worker straight to
  // the socket: posting it to the strand first cost a wake-up of the I/O
  // thread before the first byte left, and under load that wake-up waited
  // for a processor as long as a short query's own work. What the socket
  // does not take at once goes to the strand; a failed write ends the
  // connection there. The strand has no write of its own under way meanwhile
  // (the last request's ended before this one was read); the one close
  // that may come from another thread, the server's stop, takes sockMu_,
  // so the descriptor is never a reused one.
  base::Status sendDirect(const http::response<http::string_body>& res);

  // A file reply. On a plain connection it is posted to the strand like a
  // whole reply and not waited for: the head is sent, then the kernel
  // copies the file to the socket, with no pass through this process's
  // memory. Over TLS the bytes are read and written in pieces.
  base::Status sendFile(SockReply<Stream>& rep, int status, int fd, int64_t offset, int64_t length);

  base::Status begin(SockReply<Stream>& rep, int status);

  base::Status writeChunk(SockReply<Stream>& rep, std::string_view data);

  base::Status end(SockReply<Stream>& rep);

  // ---- a long poll (session_park.cpp)

  // A long poll may wait minutes for its event; a client that gives up
  // first should not hold a task and a connection that long. Once the
  // request's body is read, a readable socket with nothing to read is a
  // client that closed its end. Bytes arriving instead (a pipelined
  // request, or a TLS closing alert) end the watch unread.
  void watchGone(std::function<void()> gone);

  void armWatch(uint64_t round, std::function<void()> gone);

 private:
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

  bool keepAlive() const { return parser_->keep_alive() && parser_->is_done() && !closeAfter_; }

  // ---- reading a request (session_read.cpp)

  // On the strand: reads into the body buffer the worker set until it is
  // full (need_buffer), the body ends or a read fails, then hands the code
  // to `done`. Every read has StallTimeout of its own.
  template <class Done>
  void readMore(Done done);

  void readHead();

  void handOff();

  // A head that does not parse is told why before the connection ends:
  // 431 for headers over the limit, 400 for anything else malformed. A
  // client that went quiet or away is just let go.
  void refuse(const beast::error_code& ec);

  // Ends a connection whose client may still be sending: the reply is
  // followed by the end of this side, then what still arrives is read and
  // dropped for a while, so that the close does not reset the connection
  // before the client has read the reply.
  void linger();

  void drain();

  // A small body is read here, before the hand-off, so that the worker does
  // not cross back to the strand for it; when the body budget has no room
  // for it, the worker reads it (and answers 503 if there is still none).
  void readEarly(size_t len);

  void toWorker();

  // The request (counted in handlers) as its thread runs it.
  std::function<void()> task();

  // The request runs on this thread (when its row asks and its lane has a
  // turn free), else on a worker of its lane.
  void runTurn();

  // The request runs on a worker of its lane.
  void runOnPool();

  void requestOver();

  void fill(SockRequest<Stream>& req);

  // Runs the dispatcher on a worker: false when the route parked the
  // request, which then waits on the strand (park) with no thread.
  bool handle();

  // On the strand: the route has returned.
  void routeDone(bool again);

  // On the strand: one of the route and its reply's write is over; after
  // both, the next head or the end.
  void settle();

  void finish();

  // ---- replying (session_reply.cpp)

  // On the strand: sends what the socket takes now, then waits for it to
  // take more, or yields the loop after kFileTurn bytes.
  void pumpFile(const std::shared_ptr<FileOut>& job);

  void waitWritable(const std::shared_ptr<FileOut>& job);

  // The stall time-out of a file reply: the socket taking nothing for
  // StallTimeout ends the connection. Set once, not at every wait.
  void setStall(const std::shared_ptr<FileOut>& job);

  void fileDone(FileOut& job, bool ok);

  void expireWrite(const SockReply<Stream>& rep);

  // ---- a long poll (session_park.cpp)

  // On the strand: a parked request waits for its event, its deadline or
  // its client's going, whichever comes first, holding only its socket and
  // a timer. The event and the deadline send it back to a worker, where the
  // route runs again from the top; a client gone ends the connection.
  void park(Parked p);

  void unpark(uint64_t gen, bool gone);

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
  bool here_ = false;     // it runs on the thread that read it, or woke it, when it can
  // The client's going, watched since the hand-off of the request under
  // way (set on the strand before it, read by the route's thread).
  std::shared_ptr<GoneSlot> goneSlot_;
  std::mutex sockMu_;     // a worker's direct write against the stop's close
  // a parked request: its deadline across dispatches, its timer, the
  // registration with what it waits for, and which park is the current one
  std::optional<base::SteadyTime> waitUntil_;
  net::steady_timer parkTimer_;
  std::shared_ptr<void> parkWatch_;
  bool parked_ = false;
  uint64_t parkGen_ = 0;
};

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
using PlainSession = Session<PlainStream>;
using TLSSession = Session<TLSStream>;

// A new connection on a TLS-enabled port: the first byte says which
// (session_tls.cpp).
class Sniffer final : public ConnBase {
 public:
  Sniffer(std::shared_ptr<Listener> l, tcp::socket&& s, std::string remote, std::shared_ptr<Admitted> adm)
      : ConnBase(std::move(l)), stream_(std::move(s)), remote_(std::move(remote)), adm_(std::move(adm)) {}

  void close() override;
  void start();

 private:
  void route(bool isTLS);

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  std::shared_ptr<Admitted> adm_;
};

// The server's TLS context for a certificate: TLS 1.2 at least, HTTP/1.1
// by ALPN.
b::Result<ssl::context> tlsContext(const Certificate& cert);

}  // namespace conn
}  // namespace quorl::ui
