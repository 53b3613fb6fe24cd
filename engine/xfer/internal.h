// Pieces of the piece fetcher its tests read. Not part of the component's
// surface (xfer.h).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>

namespace quorl::xfer {

// Pieces one stream of a fetch has asked for and not yet received whole,
// for pieces of `pieceLength` bytes.
int64_t piecesInFlight(int64_t pieceLength);

// How a swarm fetch's writers put bytes into the partial file, as pwritev
// does; empty means pwritev. Tests set it, while no fetch runs, to hold
// writes back or fail them.
extern std::function<ssize_t(int fd, const iovec* iov, int count, off_t offset)> PieceWriteAt;

}  // namespace quorl::xfer
