// Pieces of the piece fetcher its tests read. Not part of the component's
// surface (xfer.h).
#pragma once

#include <cstdint>

namespace quorl::xfer {

// Pieces one stream of a fetch has asked for and not yet received whole,
// for pieces of `pieceLength` bytes.
int64_t piecesInFlight(int64_t pieceLength);

}  // namespace quorl::xfer
