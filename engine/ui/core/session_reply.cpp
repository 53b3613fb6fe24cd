// Replying: a whole reply is posted to the strand and not waited for (on a
// plain connection its worker writes what the socket takes at once); a
// streamed one is written by its worker piece by piece; a file on a plain
// connection goes from the page cache to the socket by sendfile, in turns
// so that one large file does not hold its loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "engine/stream/sendfile.h"
#include "engine/ui/core/session.h"

namespace quorl::ui::conn {

namespace {

// A file reply's bytes sent in one turn of its connection's loop before
// the other connections there get theirs.
constexpr int64_t kFileTurn = 8 << 20;
// Pieces of a file reply that cannot go out by sendfile (TLS).
constexpr size_t kFilePiece = 4 << 20;
// A whole reply on a plain connection up to this size is written by its
// worker (Session::sendDirect); a larger one is not copied for it.
constexpr size_t kDirectReply = 256 << 10;

}  // namespace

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
base::Status Session<Stream>::send(SockReply<Stream>& rep, int status, std::string_view body) {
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
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
    if (!rep.onIO && body.size() <= kDirectReply) return sendDirect(*res);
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

template <class Stream>
base::Status Session<Stream>::sendDirect(const http::response<http::string_body>& res) {
  std::ostringstream text;
  text << res;
  auto wire = std::make_shared<std::string>(std::move(text).str());
  size_t sent = 0;
  int err = 0;
  {
    std::lock_guard lk(sockMu_);
    auto& sock = beast::get_lowest_layer(stream_).socket();
    if (!sock.is_open()) err = EBADF;
    while (!err && sent < wire->size()) {
      const ssize_t n = ::send(sock.native_handle(), wire->data() + sent, wire->size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else err = n < 0 ? errno : EPIPE;
    }
  }
  if (sent == wire->size()) return b::Ok();
  // Posted before the route's end is, so the strand sees it first.
  auto self = std::static_pointer_cast<Session>(shared_from_this());
  if (err != EAGAIN && err != EWOULDBLOCK) {
    net::post(stream_.get_executor(), [self] { self->writeFailed_ = true; });
    return b::Ok();
  }
  net::post(stream_.get_executor(), [self, wire, sent] {
    ++self->pending_;
    beast::get_lowest_layer(self->stream_).expires_after(StallTimeout);
    net::async_write(self->stream_, net::buffer(wire->data() + sent, wire->size() - sent),
                     [self, wire](beast::error_code ec, size_t) {
                       if (ec) self->writeFailed_ = true;
                       self->settle();
                     });
  });
  return b::Ok();
}

template <class Stream>
base::Status Session<Stream>::sendFile(SockReply<Stream>& rep, int status, int fd, int64_t offset, int64_t length) {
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

template <class Stream>
base::Status Session<Stream>::begin(SockReply<Stream>& rep, int status) {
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

template <class Stream>
base::Status Session<Stream>::writeChunk(SockReply<Stream>& rep, std::string_view data) {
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

template <class Stream>
base::Status Session<Stream>::end(SockReply<Stream>& rep) {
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

template <class Stream>
void Session<Stream>::pumpFile(const std::shared_ptr<FileOut>& job) {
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
      n = stream::SendFile(sock, job->fd, &job->off,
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

template <class Stream>
void Session<Stream>::waitWritable(const std::shared_ptr<FileOut>& job) {
  if (!job->longPoll && !job->stallSet) setStall(job);
  beast::get_lowest_layer(stream_).socket().async_wait(
      tcp::socket::wait_write, [self = std::static_pointer_cast<Session>(shared_from_this()), job](
                                   beast::error_code ec) {
        if (ec) return self->fileDone(*job, false);
        self->pumpFile(job);
      });
}

template <class Stream>
void Session<Stream>::setStall(const std::shared_ptr<FileOut>& job) {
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

template <class Stream>
void Session<Stream>::fileDone(FileOut& job, bool ok) {
  if (!ok) writeFailed_ = true;
  job.done = true;
  if (job.stallSet) job.stall.cancel();
  if (job.fd >= 0) {
    ::close(job.fd);
    job.fd = -1;
  }
  settle();
}

template <class Stream>
void Session<Stream>::expireWrite(const SockReply<Stream>& rep) {
  if (rep.longPoll)
    beast::get_lowest_layer(stream_).expires_never();
  else
    beast::get_lowest_layer(stream_).expires_after(StallTimeout);
}

// This file's members, for both streams.
#define SESSION_REPLY_MEMBERS(S) \
  template base::Status Session<S>::send(SockReply<S>& rep, int status, std::string_view body); \
  template base::Status Session<S>::sendDirect(const http::response<http::string_body>& res); \
  template base::Status Session<S>::sendFile(SockReply<S>&, int, int, int64_t, int64_t); \
  template base::Status Session<S>::begin(SockReply<S>& rep, int status); \
  template base::Status Session<S>::writeChunk(SockReply<S>& rep, std::string_view data); \
  template base::Status Session<S>::end(SockReply<S>& rep); \
  template void Session<S>::pumpFile(const std::shared_ptr<FileOut>& job); \
  template void Session<S>::waitWritable(const std::shared_ptr<FileOut>& job); \
  template void Session<S>::setStall(const std::shared_ptr<FileOut>& job); \
  template void Session<S>::fileDone(FileOut& job, bool ok); \
  template void Session<S>::expireWrite(const SockReply<S>& rep);
SESSION_REPLY_MEMBERS(PlainStream)
SESSION_REPLY_MEMBERS(TLSStream)
#undef SESSION_REPLY_MEMBERS

}  // namespace quorl::ui::conn
