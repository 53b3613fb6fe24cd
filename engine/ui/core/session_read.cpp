// Reading a request: the head on the connection's strand, a small body
// there before the hand-off, the rest by the worker as the route reads it
// (held bodies under the server's budget), the hand-off to a lane's worker,
// and the end of each request: the next head, a linger over a body left
// unread, or the close.
#include <array>
#include <limits>

#include "engine/ui/core/session.h"

namespace quorl::ui::conn {

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// A body read by a worker comes to it this much at a time (or all of it,
// when shorter).
constexpr size_t kBodyChunk = 1 << 20;
// Bodies up to this declared length are read on the strand before the
// hand-off (no more than a request head may hold).
constexpr uint64_t kEarlyBody = 64 * 1024;

}  // namespace

template <class Stream>
base::Result<std::string> Session<Stream>::readBody(int64_t limit, bool& cut) {
  std::string out;
  bool counted = early_.has_value() || parser_->is_done();
  if (const auto len = parser_->content_length(); !counted && len) {
    const auto held = std::min<uint64_t>(*len, static_cast<uint64_t>(std::max<int64_t>(limit, 0)));
    holdBudget(static_cast<int64_t>(held));
    // Already held against the body budget, so room for it all is taken
    // once: grown by doubling, a 2.8 MB body was copied twice over.
    out.reserve(static_cast<size_t>(held));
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

template <class Stream>
void Session<Stream>::holdBudget(int64_t n) {
  if (n <= 0) return;
  if (!TakeBodyBudget(*L->srv, n)) {
    closeAfter_ = true;
    throw Fault{503, "the console is holding as many request bodies as it may; try again shortly"};
  }
  budget_ += n;
}

template <class Stream>
void Session<Stream>::releaseBudget() {
  GiveBodyBudget(*L->srv, budget_);
  budget_ = 0;
}

template <class Stream>
base::Status Session<Stream>::readBodyTo(int64_t limit, const std::function<base::Status(std::string_view)>& sink,
                                         bool& cut) {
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
  // The socket reads size themselves to the buffer's room (at most 64 KiB),
  // 512 bytes when it has none spare: a 2 MiB body took over five thousand
  // reads, each setting the stall timer again.
  buf_.reserve(kBodyChunk);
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

template <class Stream>
template <class Done>
void Session<Stream>::readMore(Done done) {
  beast::get_lowest_layer(stream_).expires_after(StallTimeout);
  http::async_read_some(stream_, buf_, *parser_, [this, done = std::move(done)](beast::error_code e, size_t) mutable {
    if (!e && !parser_->is_done() && parser_->get().body().size > 0) return readMore(std::move(done));
    done(e);
  });
}

template <class Stream>
void Session<Stream>::readHead() {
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

template <class Stream>
void Session<Stream>::handOff() {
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

template <class Stream>
void Session<Stream>::refuse(const beast::error_code& ec) {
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

template <class Stream>
void Session<Stream>::linger() {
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

template <class Stream>
void Session<Stream>::drain() {
  auto buf = std::make_shared<std::array<char, 16384>>();
  stream_.async_read_some(net::buffer(*buf), [self = std::static_pointer_cast<Session>(shared_from_this()), buf](
                                                  beast::error_code ec, size_t n) {
    self->lingerLeft_ -= static_cast<int64_t>(n);
    if (!ec && self->lingerLeft_ > 0) self->drain();
  });
}

template <class Stream>
void Session<Stream>::readEarly(size_t len) {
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

template <class Stream>
void Session<Stream>::toWorker() {
  {
    std::lock_guard lk(L->mu);
    if (L->stopping) return;
    ++L->handlers;
  }
  const auto& h = parser_->get();
  bool here = false;
  switch (LaneOf(*L->srv, std::string(h.method_string()), std::string(h.target()), &here)) {
    case Lane::Peers: lane_ = L->peers.get(); break;
    case Lane::Programs: lane_ = L->programs.get(); break;
    case Lane::Queries: lane_ = parser_->is_done() ? L->queries.get() : L->uploads.get(); break;
    case Lane::Main: lane_ = parser_->is_done() ? L->pool.get() : L->uploads.get(); break;
  }
  // A person's query asks to hear of its client's going: the watch starts
  // here, on the thread that runs the strand now.
  if (lane_ == L->queries.get()) {
    goneSlot_ = std::make_shared<GoneSlot>();
    armWatch(round_, [slot = goneSlot_] { slot->Fire(); });
  }
  // A body still to come is read by a worker of the uploads lane, never
  // by a thread that ran a loop.
  here_ = here && parser_->is_done();
  runTurn();
}

template <class Stream>
void Session<Stream>::runTurn() {
  // On this thread, which hands its loop on, when the lane has a turn
  // free: a worker woken for it would be one more wait for a processor
  // before the route starts.
  if (here_ && lane_->TryBorrow()) {
    auto fn = task();
    if (RunAfterHandler(fn, lane_)) return;
    lane_->GiveBack();
  }
  runOnPool();
}

template <class Stream>
std::function<void()> Session<Stream>::task() {
  return [self = std::static_pointer_cast<Session>(shared_from_this())] {
    if (!self->handle()) return;  // parked: still running, on no thread
    self->requestOver();
  };
}

template <class Stream>
void Session<Stream>::runOnPool() {
  lane_->Run(task());
}

template <class Stream>
void Session<Stream>::requestOver() {
  std::lock_guard lk(L->mu);
  --L->handlers;
  if (L->stopping && L->handlers == 0) L->drained.notify_all();
}

template <class Stream>
void Session<Stream>::fill(SockRequest<Stream>& req) {
  const auto& h = parser_->get();
  req.Method = std::string(h.method_string());
  req.Target = std::string(h.target());
  for (const auto& f : h) req.Header.emplace(std::string(f.name_string()), std::string(f.value()));
  req.TLS = tls_;
  req.Remote = remote_;
}

template <class Stream>
bool Session<Stream>::handle() {
  SockRequest<Stream> req(*this);
  fill(req);
  req.WaitUntil = waitUntil_;
  SockReply<Stream> rep(*this);
  Dispatch(*L->srv, req, rep);
  goneSlot_.reset();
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

template <class Stream>
void Session<Stream>::routeDone(bool again) {
  ++round_;
  again_ = again;
  settle();
}

template <class Stream>
void Session<Stream>::settle() {
  if (--pending_ > 0) return;
  if (again_ && !writeFailed_)
    readHead();
  else if (!writeFailed_ && parser_ && !parser_->is_done())
    linger();  // a body left unread (refused or cut): the client still sends it
  else
    finish();
}

template <class Stream>
void Session<Stream>::finish() {
  beast::error_code ec;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    // close_notify, bounded: a peer that never answers it is cut off.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
  }
}

// This file's members, for both streams.
#define SESSION_READ_MEMBERS(S) \
  template base::Result<std::string> Session<S>::readBody(int64_t limit, bool& cut); \
  template void Session<S>::holdBudget(int64_t n); \
  template void Session<S>::releaseBudget(); \
  template base::Status Session<S>::readBodyTo(int64_t, const std::function<base::Status(std::string_view)>&, bool&); \
  template void Session<S>::readHead(); \
  template void Session<S>::handOff(); \
  template void Session<S>::refuse(const beast::error_code& ec); \
  template void Session<S>::linger(); \
  template void Session<S>::drain(); \
  template void Session<S>::readEarly(size_t len); \
  template void Session<S>::toWorker(); \
  template void Session<S>::runTurn(); \
  template std::function<void()> Session<S>::task(); \
  template void Session<S>::runOnPool(); \
  template void Session<S>::requestOver(); \
  template void Session<S>::fill(SockRequest<S>& req); \
  template bool Session<S>::handle(); \
  template void Session<S>::routeDone(bool again); \
  template void Session<S>::settle(); \
  template void Session<S>::finish();
SESSION_READ_MEMBERS(PlainStream)
SESSION_READ_MEMBERS(TLSStream)
#undef SESSION_READ_MEMBERS

}  // namespace quorl::ui::conn
