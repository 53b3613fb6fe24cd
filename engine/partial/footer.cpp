// Row counts from Parquet footers read in this process. A footer is the
// file's metadata in Thrift's compact encoding, followed by its length and
// the magic "PAR1"; the total row count is the metadata's third field,
// after the format version and the schema, which are skipped, and the row
// groups are its fourth, a list whose header gives their number.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/partial/internal.h"
#include "engine/partial/partial.h"

namespace quorl::partial {

namespace b = quorl::base;

namespace {

// Nesting deeper than this is not metadata any writer makes.
constexpr int kMaxDepth = 64;
// Nor is a footer larger than this.
constexpr int64_t kMaxFooter = int64_t(64) << 20;

enum : uint8_t {
  kTrue = 1, kFalse = 2, kByte = 3, kI16 = 4, kI32 = 5, kI64 = 6, kDouble = 7, kBinary = 8,
  kList = 9, kSet = 10, kMap = 11, kStruct = 12,
};

class Compact {
 public:
  Compact(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  bool varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      *v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool zigzag(int64_t* v) {
    uint64_t u = 0;
    if (!varint(&u)) return false;
    *v = int64_t(u >> 1) ^ -int64_t(u & 1);
    return true;
  }
  bool byte(uint8_t* b) {
    if (p_ == end_) return false;
    *b = *p_++;
    return true;
  }
  bool skipBytes(uint64_t n) {
    if (n > uint64_t(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  // A field header: false at the end of the struct or on malformed input
  // (told apart by *ok).
  bool field(int16_t* id, uint8_t* type, bool* ok) {
    uint8_t b = 0;
    *ok = byte(&b);
    if (!*ok || b == 0) return false;
    *type = b & 0x0f;
    if (const int delta = b >> 4; delta != 0) {
      *id = int16_t(*id + delta);
    } else {
      int64_t v = 0;
      if (!(*ok = zigzag(&v))) return false;
      *id = int16_t(v);
    }
    return true;
  }

  const uint8_t* pos() const { return p_; }

  // A list's or set's header: its length and the type of its elements.
  bool listHeader(uint64_t* n, uint8_t* elem) {
    uint8_t h = 0;
    if (!byte(&h)) return false;
    *n = h >> 4;
    if (*n == 15 && !varint(n)) return false;
    *elem = h & 0x0f;
    return true;
  }

  bool skip(uint8_t type, int depth) {
    if (depth > kMaxDepth) return false;
    uint64_t n = 0;
    int64_t v = 0;
    switch (type) {
      case kTrue:
      case kFalse: return true;
      case kByte: return skipBytes(1);
      case kI16:
      case kI32:
      case kI64: return zigzag(&v);
      case kDouble: return skipBytes(8);
      case kBinary: return varint(&n) && skipBytes(n);
      case kList:
      case kSet: {
        uint8_t elem = 0;
        if (!listHeader(&n, &elem)) return false;
        for (uint64_t i = 0; i < n; ++i)
          if (!skipElem(elem, depth + 1)) return false;
        return true;
      }
      case kMap: {
        if (!varint(&n)) return false;
        if (n == 0) return true;
        uint8_t kv = 0;
        if (!byte(&kv)) return false;
        for (uint64_t i = 0; i < n; ++i)
          if (!skipElem(kv >> 4, depth + 1) || !skipElem(kv & 0x0f, depth + 1)) return false;
        return true;
      }
      case kStruct: {
        int16_t id = 0;
        uint8_t t = 0;
        bool ok = true;
        while (field(&id, &t, &ok))
          if (!skip(t, depth + 1)) return false;
        return ok;
      }
      default: return false;
    }
  }

 private:
  // Inside a container a boolean takes a byte of its own.
  bool skipElem(uint8_t type, int depth) {
    return type == kTrue || type == kFalse ? skipBytes(1) : skip(type, depth);
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// The row count, the number of row groups and a digest of the schema (the
// metadata's third, fourth and second fields) of one file's footer; -1
// row groups when it names none.
std::optional<FooterTotals> fileFooter(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12) return std::nullopt;
  uint8_t tail[8];
  if (::pread(fd, tail, 8, st.st_size - 8) != 8 || std::memcmp(tail + 4, "PAR1", 4) != 0) return std::nullopt;
  const int64_t len = int64_t(tail[0]) | int64_t(tail[1]) << 8 | int64_t(tail[2]) << 16 | int64_t(tail[3]) << 24;
  if (len <= 0 || len > kMaxFooter || len > int64_t(st.st_size) - 12) return std::nullopt;
  std::vector<uint8_t> meta(static_cast<size_t>(len));
  for (size_t got = 0; got < meta.size();) {
    const ssize_t n = ::pread(fd, meta.data() + got, meta.size() - got, st.st_size - 8 - len + off_t(got));
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  Compact c(meta.data(), meta.size());
  int16_t id = 0;
  uint8_t type = 0;
  bool ok = true;
  FooterTotals f{-1, -1, {}};
  while (c.field(&id, &type, &ok)) {
    if (id == 2) {
      const uint8_t* from = c.pos();
      if (!c.skip(type, 0)) return std::nullopt;
      f.Schemas = {b::HexEncode(b::Sha256(std::span<const uint8_t>(from, c.pos())))};
    } else if (id == 3 && type == kI64) {
      if (!c.zigzag(&f.Rows) || f.Rows < 0) return std::nullopt;
    } else if (id == 4 && type == kList) {
      uint64_t n = 0;
      uint8_t elem = 0;
      if (!c.listHeader(&n, &elem) || elem != kStruct || n > uint64_t(len)) return std::nullopt;
      f.RowGroups = int64_t(n);
      // The row groups themselves are of no interest once the count is
      // known (the schema comes before them).
      if (f.Rows >= 0) return f;
      for (uint64_t i = 0; i < n; ++i)
        if (!c.skip(kStruct, 1)) return std::nullopt;
    } else if (!c.skip(type, 0)) {
      return std::nullopt;
    }
    if (f.Rows >= 0 && f.RowGroups >= 0) return f;
  }
  // Metadata that names no row groups still states its rows.
  if (!ok || f.Rows < 0) return std::nullopt;
  return f;
}

}  // namespace

std::optional<FooterTotals> footerTotals(const std::vector<std::string>& paths) {
  FooterTotals total;
  for (const auto& p : paths) {
    const auto f = fileFooter(p);
    // A footer claiming more than any sum can hold is not one to trust.
    if (!f || f->Rows > std::numeric_limits<int64_t>::max() - total.Rows ||
        f->RowGroups > std::numeric_limits<int64_t>::max() - std::max<int64_t>(total.RowGroups, 0))
      return std::nullopt;
    total.Rows += f->Rows;
    if (total.RowGroups >= 0) total.RowGroups = f->RowGroups < 0 ? -1 : total.RowGroups + f->RowGroups;
    total.Schemas.push_back(f->Schemas.empty() ? std::string() : f->Schemas.front());
  }
  return total;
}

std::optional<int64_t> footerRowsInProcess(const std::vector<std::string>& paths) {
  const auto t = footerTotals(paths);
  if (!t) return std::nullopt;
  return t->Rows;
}

}  // namespace quorl::partial
