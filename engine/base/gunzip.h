// The gunzip of a peer's bytes, charged to the allowance of what the
// message may become (engine/base/allowance.h): a compressed frame of a few
// kilobytes weighs nothing on the wire and may inflate to the frame limit.
// Kept apart from base.h so that only the readers of peer frames see it.
#pragma once

#include <span>
#include <string>

#include "engine/base/allowance.h"
#include "engine/base/base.h"

namespace quorl::base {

// Gunzip (base.h) of at most `limit` bytes, the text's room spent from
// `allow` a slice at a time as the text grows into it, before it is written
// (room it grows into, not what the frame weighs). An allowance that refuses
// more ends the inflate with "gzip: decompressed data over its budget (%d
// bytes inflated)". An allowance without limit inflates as Gunzip does.
// Thread-safe for distinct allowances.
Result<std::string> Gunzip(std::span<const uint8_t> data, size_t limit, Allowance& allow);

}  // namespace quorl::base
