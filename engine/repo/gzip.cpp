// The gzip codec of the store's snapshot images: engine/base's, whose
// decompression is bounded (an image comes from another node).
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

b::Result<b::Bytes> Gzip(std::span<const uint8_t> data, int level) { return b::Gzip(data, level); }

b::Result<std::string> Gunzip(std::span<const uint8_t> data, size_t limit) { return b::Gunzip(data, limit); }

}  // namespace quorl::repo
