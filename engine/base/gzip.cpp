// The gzip codec over zlib; the gunzip is bounded. Compressed input comes from other nodes, and a
// few kilobytes of gzip can expand to far more than memory holds: output is
// written straight into the text returned, grown a slice at a time, and the
// decoder stops one byte past the caller's limit.
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "engine/base/base.h"
#include "engine/base/gunzip.h"

namespace quorl::base {

namespace {

constexpr int kGzipWindow = 15 + 16;  // a gzip wrapper, not zlib's own
constexpr size_t kSlice = 64 * 1024;
constexpr size_t kReserveCap = size_t(64) << 20;

// zlib counts input in uInt: feed long inputs in slices.
void feed(z_stream& z, std::span<const uint8_t> data, size_t& fed) {
  if (z.avail_in > 0 || fed == data.size()) return;
  const size_t n = std::min<size_t>(data.size() - fed, UINT_MAX);
  z.next_in = const_cast<Bytef*>(data.data() + fed);
  z.avail_in = static_cast<uInt>(n);
  fed += n;
}

std::string zlibText(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  return zError(rc);
}

}  // namespace

namespace {

Result<std::string> gunzip(std::span<const uint8_t> data, size_t limit, Allowance* allow) {
  if (data.empty()) return Failf("gzip: unexpected EOF");
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindow);
  if (rc != Z_OK) return Failf("gzip: %s", zlibText(z, rc));
  std::string out;
  // Room for the whole limit up front (up to a cap) means the text never
  // moves while it grows: a bomb costs the limit, not the limit twice over.
  // Pages the inflater never writes stay unbacked, so a budgeted inflate
  // pays for each slice as the text grows into it, before it is written.
  out.reserve(std::min(limit, kReserveCap) + 1);
  size_t fed = 0, paid = 0;
  Status st;
  for (;;) {
    feed(z, data, fed);
    // Never more than one byte past the limit: enough to know it was passed.
    const size_t left = limit - out.size();
    const size_t room = left >= kSlice ? kSlice : left + 1;
    const size_t at = out.size();
    if (allow && at + room > paid) {
      if (!allow->Spend(at + room - paid)) {
        st = Failf("gzip: decompressed data over its budget (%d bytes inflated)", int64_t(at));
        break;
      }
      paid = at + room;
    }
    out.resize(at + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (out.size() > limit) {
      st = Failf("gzip: decompressed data exceeds %d bytes", int64_t(limit));
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      feed(z, data, fed);
      if (z.avail_in == 0) break;  // the last member ended with the input
      // Another member follows; anything else after a member is damage.
      if (int r = inflateReset(&z); r != Z_OK) {
        st = Failf("gzip: %s", zlibText(z, r));
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && (z.avail_in > 0 || fed < data.size())) continue;
    // No progress without more input: the member was cut short.
    st = rc == Z_BUF_ERROR ? Failf("gzip: unexpected EOF") : Failf("gzip: %s", zlibText(z, rc));
    break;
  }
  inflateEnd(&z);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

Result<std::string> Gunzip(std::span<const uint8_t> data, size_t limit) { return gunzip(data, limit, nullptr); }

Result<std::string> Gunzip(std::span<const uint8_t> data, size_t limit, Allowance& allow) {
  return gunzip(data, limit, allow.Limited() ? &allow : nullptr);
}

Result<Bytes> Gzip(std::span<const uint8_t> data, int level) {
  z_stream z{};
  int rc = deflateInit2(&z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Failf("gzip: %s", zlibText(z, rc));
  Bytes out;
  size_t fed = 0;
  for (;;) {
    feed(z, data, fed);
    const int flush = fed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    const size_t at = out.size();
    out.resize(at + kSlice);
    z.next_out = out.data() + at;
    z.avail_out = kSlice;
    rc = deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zlibText(z, rc);
      deflateEnd(&z);
      return Failf("gzip: %s", msg);
    }
  }
  deflateEnd(&z);
  return out;
}

}  // namespace quorl::base
