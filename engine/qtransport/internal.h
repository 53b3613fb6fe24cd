// The QUIC transport under the endpoint, as the endpoint's own files see it:
// no QUIC or TLS library type crosses this line (quic.cpp holds them all).
#pragma once

#include "engine/qtransport/qtransport.h"

namespace quorl::qtransport::detail {

// One QUIC connection; opaque outside quic.cpp.
class QConn;
using QConnPtr = std::shared_ptr<QConn>;

// The socket and the QUIC transport over it. Every call is safe from any
// task.
struct Core {
  // The sockets on every IPv4 interface at `port`, their reading tasks
  // started and the accepting side listening.
  static base::Result<std::shared_ptr<Core>> Open(int port);
  virtual ~Core() = default;

  virtual int Port() const = 0;
  virtual int FD() const = 0;
  virtual base::Result<size_t> Send(std::span<const uint8_t> b, const stream::UDPAddr& to) = 0;
  virtual base::Result<std::pair<size_t, stream::UDPAddr>> ReadNonQUIC(const base::Context& ctx,
                                                                       std::span<uint8_t> buf) = 0;
  // The next connection whose handshake completed, still open or with
  // streams its peer opened before it ended; ctx's error, ErrClosed.
  virtual base::Result<QConnPtr> Accept(const base::Context& ctx) = 0;
  // The next stream the peer opened on `c`, as a connection that does not
  // own `c`; fails once ctx ends, or once `c` has ended and every stream
  // opened before was taken (their bytes are still read to their end).
  virtual base::Result<stream::ConnPtr> AcceptStream(const base::Context& ctx, const QConnPtr& c) = 0;
  virtual std::string Remote(const QConnPtr& c) = 0;
  virtual bool Ended(const QConnPtr& c) = 0;
  // Closes `c` at once with an application error.
  virtual void CloseConn(const QConnPtr& c, uint64_t code, std::string_view reason) = 0;
  virtual base::Result<stream::ConnPtr> Dial(const base::Context& ctx, const stream::UDPAddr& to) = 0;
  virtual base::Status Close() = 0;
};

}  // namespace quorl::qtransport::detail
