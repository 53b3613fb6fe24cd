// A long poll that leaves its worker: with nothing to answer yet the
// request parks on its connection's strand (a timer and a registration with
// what it waits for) and goes back to a worker when woken or at its
// deadline; a readable socket with nothing to read while it waits is a
// client that went away.
#include <sys/socket.h>

#include <cerrno>

#include "engine/ui/core/session.h"

namespace quorl::ui::conn {

template <class Stream>
void Session<Stream>::watchGone(std::function<void()> gone) {
  if (goneSlot_) return goneSlot_->Set(std::move(gone));
  std::weak_ptr<ConnBase> weak = weak_from_this();
  net::post(stream_.get_executor(), [weak, gone = std::move(gone)]() mutable {
    if (auto self = std::static_pointer_cast<Session>(weak.lock()))
      if (self->parser_ && self->parser_->is_done()) self->armWatch(self->round_, std::move(gone));
  });
}

template <class Stream>
void Session<Stream>::armWatch(uint64_t round, std::function<void()> gone) {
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

template <class Stream>
void Session<Stream>::park(Parked p) {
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

template <class Stream>
void Session<Stream>::unpark(uint64_t gen, bool gone) {
  if (!parked_ || gen != parkGen_) return;
  parked_ = false;
  parkTimer_.cancel();
  parkWatch_.reset();
  beast::error_code ec;
  beast::get_lowest_layer(stream_).socket().cancel(ec);  // ends the watch for the client's going
  if (!gone) return runTurn();
  waitUntil_.reset();
  releaseBudget();
  requestOver();
  routeDone(false);
}

// This file's members, for both streams.
#define SESSION_PARK_MEMBERS(S) \
  template void Session<S>::watchGone(std::function<void()> gone); \
  template void Session<S>::armWatch(uint64_t round, std::function<void()> gone); \
  template void Session<S>::park(Parked p); \
  template void Session<S>::unpark(uint64_t gen, bool gone);
SESSION_PARK_MEMBERS(PlainStream)
SESSION_PARK_MEMBERS(TLSStream)
#undef SESSION_PARK_MEMBERS

}  // namespace quorl::ui::conn
