#include <snappy.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "engine/base/processors.h"
#include "engine/parquet/internal.h"

namespace quorl::parquet {

static_assert(std::endian::native == std::endian::little, "column values are copied as little-endian bytes");

const base::Error ErrInvalidUTF8 = base::Error::New("text is not valid UTF-8");
const base::Error ErrTooLarge = base::Error::New("value is too large");
const base::Error ErrFinished = base::Error::New("parquet writer already finished");

const std::vector<Column>& Schema() {
  static const std::vector<Column> schema = {
      {"_id", "VARCHAR"}, {"_ts", "BIGINT"}, {"_deleted", "BOOLEAN"}, {"doc", "VARCHAR"}};
  return schema;
}

namespace {

// Physical types, encodings, codec and page kinds as the file states them.
constexpr int32_t kBoolean = 0, kInt64 = 2, kByteArray = 6;
constexpr int32_t kPlain = 0, kRle = 3, kRleDictionary = 8;
constexpr int32_t kSnappy = 1;
constexpr int32_t kDataPage = 0, kDictionaryPage = 2;
constexpr int32_t kRequired = 0, kUTF8 = 0;
constexpr std::string_view kMagic = "PAR1";
constexpr std::string_view kCreatedBy = "Orvantis";

void put32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Threads for `work` bytes: one per MiB, up to the machine's cores (at most
// 8). Small members, the common case of a put, stay on the caller's thread.
size_t workers(size_t work) {
  return std::clamp<size_t>(work >> 20, 1, std::clamp<size_t>(size_t(quorl::base::Processors()), 1, 8));
}

// Open-addressing set of dictionary entries; gives each new value the next
// index. `Key` is a value, `eq`/`hash` compare and hash it.
template <class Key, class Hash, class Eq>
class DictTable {
 public:
  DictTable(Hash h, Eq e) : hash_(h), eq_(e), slots_(1024, 0) {}
  // The value's index, adding it when new (`added` tells which).
  uint32_t Index(const Key& k, bool& added) {
    const uint64_t h = hash_(k);
    size_t mask = slots_.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const uint32_t e = slots_[s];
      if (e == 0) {
        keys_.push_back(k);
        hashes_.push_back(h);
        slots_[s] = uint32_t(keys_.size());
        added = true;
        if (keys_.size() * 2 > slots_.size()) grow();
        return uint32_t(keys_.size() - 1);
      }
      if (hashes_[e - 1] == h && eq_(keys_[e - 1], k)) {
        added = false;
        return e - 1;
      }
    }
  }
  const std::vector<Key>& Keys() const { return keys_; }

 private:
  void grow() {
    std::vector<uint32_t> next(slots_.size() * 2, 0);
    const size_t mask = next.size() - 1;
    for (size_t i = 0; i < keys_.size(); ++i) {
      size_t s = hashes_[i] & mask;
      while (next[s]) s = (s + 1) & mask;
      next[s] = uint32_t(i + 1);
    }
    slots_.swap(next);
  }
  Hash hash_;
  Eq eq_;
  std::vector<uint32_t> slots_;
  std::vector<Key> keys_;
  std::vector<uint64_t> hashes_;
};

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

enum class Kind : uint8_t { Dictionary, Indices, Text, Int64, Bool };

struct Page {
  Kind kind = Kind::Text;
  size_t b = 0, e = 0;  // rows (or indices) of the page
  int32_t values = 0;
  size_t rawSize = 0;
  std::unique_ptr<char[]> packed;
  size_t packedLen = 0;
  std::string header;
  // Text pages: the smallest and largest value and the first bad row.
  std::string_view min, max;
  int64_t badRow = -1;
  const base::Error* bad = nullptr;
};

Page newPage(Kind kind, size_t b, size_t e, int32_t values) {
  Page p;
  p.kind = kind;
  p.b = b;
  p.e = e;
  p.values = values;
  return p;
}

// One column chunk of one row group.
struct Chunk {
  int column = 0;  // index into Schema()
  int32_t type = 0;
  size_t b = 0, e = 0;  // rows
  bool dictionary = false;
  std::vector<uint32_t> idx;
  std::string dict;
  size_t entries = 0;
  int width = 1;
  std::vector<Page> pages;
  // Statistics: texts as views into the rows, numbers and booleans as values.
  std::string_view tmin, tmax;
  int64_t imin = 0, imax = 0;
  bool sawFalse = false, sawTrue = false;
  int64_t badRow = -1;
  const base::Error* bad = nullptr;
  // Filled while laying out the file.
  int64_t dictionaryOffset = 0, dataOffset = -1, compressed = 0, uncompressed = 0;
};

std::string_view text(const Row& r, int column) { return column == 0 ? r.id : r.doc; }

void noteBad(int64_t& row, const base::Error*& err, int64_t at, const base::Error* why) {
  if (row < 0 || at < row) row = at, err = why;
}

// Decides a text chunk's encoding and cuts it into pages. A dictionary is
// kept while its plain size stays within the limit; its entries then carry
// the checks and the statistics, once per distinct value.
void planText(Chunk& c, std::span<const Row> rows, const Limits& lim, bool check) {
  const auto part = rows.subspan(c.b, c.e - c.b);
  auto tooLarge = [&](size_t row, std::string_view v) {
    if (check && v.size() > lim.maxValueBytes) noteBad(c.badRow, c.bad, int64_t(row), &ErrTooLarge);
  };
  auto hash = [](std::string_view v) { return uint64_t(std::hash<std::string_view>{}(v)); };
  auto eq = [](std::string_view x, std::string_view y) { return x == y; };
  DictTable<std::string_view, decltype(hash), decltype(eq)> table(hash, eq);
  c.idx.reserve(part.size());
  size_t plain = 0;
  bool fits = true;
  // Runs of one value (every row of a write shares its time, say) skip the
  // table.
  std::string_view last;
  uint32_t lastIndex = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    const std::string_view v = text(part[i], c.column);
    if (i > 0 && v.size() == last.size() && v == last) {
      c.idx.push_back(lastIndex);
      continue;
    }
    tooLarge(c.b + i, v);
    bool added = false;
    lastIndex = table.Index(v, added);
    last = v;
    c.idx.push_back(lastIndex);
    if (added && (plain += 4 + v.size()) > lim.dictionaryBytes) {
      fits = false;
      break;
    }
  }
  if (fits) {
    const auto& keys = table.Keys();
    c.dictionary = true;
    c.entries = keys.size();
    c.width = BitWidthFor(keys.size());
    c.dict.reserve(plain);
    std::vector<bool> badEntry;
    c.tmin = c.tmax = keys.empty() ? std::string_view() : keys[0];
    for (size_t k = 0; k < keys.size(); ++k) {
      put32(c.dict, uint32_t(keys[k].size()));
      c.dict.append(keys[k]);
      c.tmin = std::min(c.tmin, keys[k]);
      c.tmax = std::max(c.tmax, keys[k]);
      if (check && !ValidUTF8(keys[k])) {
        badEntry.resize(keys.size());
        badEntry[k] = true;
      }
    }
    if (!badEntry.empty())
      for (size_t i = 0; i < c.idx.size(); ++i)
        if (badEntry[c.idx[i]]) {
          noteBad(c.badRow, c.bad, int64_t(c.b + i), &ErrInvalidUTF8);
          break;
        }
    c.pages.push_back(newPage(Kind::Dictionary, 0, 0, int32_t(keys.size())));
    const size_t per = std::max<size_t>(8, lim.pageBytes * 8 / size_t(c.width) / 8 * 8);
    for (size_t b = 0; b < c.idx.size(); b += per) {
      const size_t e = std::min(c.idx.size(), b + per);
      c.pages.push_back(newPage(Kind::Indices, b, e, int32_t(e - b)));
    }
    return;
  }
  std::vector<uint32_t>().swap(c.idx);
  // Plain pages, cut at value boundaries once a page holds pageBytes.
  for (size_t i = c.b; i < c.e;) {
    const size_t start = i;
    size_t bytes = 0;
    while (i < c.e && (i == start || bytes < lim.pageBytes)) {
      const std::string_view v = text(rows[i], c.column);
      tooLarge(i++, v);
      bytes += 4 + v.size();
    }
    c.pages.push_back(newPage(Kind::Text, start, i, int32_t(i - start)));
    c.pages.back().rawSize = bytes;
  }
}

void planInt64(Chunk& c, std::span<const Row> rows, const Limits& lim) {
  const auto part = rows.subspan(c.b, c.e - c.b);
  auto hash = [](int64_t x) { return mix(uint64_t(x)); };
  auto eq = [](int64_t x, int64_t y) { return x == y; };
  DictTable<int64_t, decltype(hash), decltype(eq)> table(hash, eq);
  c.imin = c.imax = part.empty() ? 0 : part[0].ts;
  for (const Row& r : part) c.imin = std::min(c.imin, r.ts), c.imax = std::max(c.imax, r.ts);
  c.idx.reserve(part.size());
  bool fits = true;
  uint32_t lastIndex = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    if (i > 0 && part[i].ts == part[i - 1].ts) {
      c.idx.push_back(lastIndex);
      continue;
    }
    bool added = false;
    lastIndex = table.Index(part[i].ts, added);
    c.idx.push_back(lastIndex);
    if (added && table.Keys().size() * 8 > lim.dictionaryBytes) {
      fits = false;
      break;
    }
  }
  if (fits) {
    const auto& keys = table.Keys();
    c.dictionary = true;
    c.entries = keys.size();
    c.width = BitWidthFor(keys.size());
    c.dict.assign(reinterpret_cast<const char*>(keys.data()), keys.size() * 8);
    c.pages.push_back(newPage(Kind::Dictionary, 0, 0, int32_t(keys.size())));
    const size_t per = std::max<size_t>(8, lim.pageBytes * 8 / size_t(c.width) / 8 * 8);
    for (size_t b = 0; b < c.idx.size(); b += per) {
      const size_t e = std::min(c.idx.size(), b + per);
      c.pages.push_back(newPage(Kind::Indices, b, e, int32_t(e - b)));
    }
    return;
  }
  std::vector<uint32_t>().swap(c.idx);
  const size_t per = std::max<size_t>(1, lim.pageBytes / 8);
  for (size_t b = c.b; b < c.e; b += per) {
    const size_t e = std::min(c.e, b + per);
    c.pages.push_back(newPage(Kind::Int64, b, e, int32_t(e - b)));
  }
}

void planBool(Chunk& c, std::span<const Row> rows, const Limits& lim) {
  for (size_t i = c.b; i < c.e; ++i) (rows[i].deleted ? c.sawTrue : c.sawFalse) = true;
  const size_t per = std::max<size_t>(8, lim.pageBytes * 8);
  for (size_t b = c.b; b < c.e; b += per) {
    const size_t e = std::min(c.e, b + per);
    c.pages.push_back(newPage(Kind::Bool, b, e, int32_t(e - b)));
  }
}

// The page's uncompressed bytes into `raw`; text pages also gather their
// statistics and checks.
void buildPage(const Chunk& c, Page& p, std::span<const Row> rows, std::string& raw, bool check) {
  raw.clear();
  switch (p.kind) {
    case Kind::Dictionary:
      raw = c.dict;
      break;
    case Kind::Indices:
      raw.push_back(char(uint8_t(c.width)));
      AppendHybrid(raw, std::span<const uint32_t>(c.idx.data() + p.b, p.e - p.b), c.width);
      break;
    case Kind::Text: {
      raw.resize(p.rawSize);  // counted when the page was cut
      char* out = raw.data();
      p.min = p.max = text(rows[p.b], c.column);
      for (size_t i = p.b; i < p.e; ++i) {
        const std::string_view v = text(rows[i], c.column);
        const uint32_t n = uint32_t(v.size());
        std::memcpy(out, &n, 4);
        std::memcpy(out + 4, v.data(), v.size());
        out += 4 + v.size();
        if (v < p.min) p.min = v;
        if (v > p.max) p.max = v;
        if (check && p.badRow < 0 && !ValidUTF8(v)) p.badRow = int64_t(i), p.bad = &ErrInvalidUTF8;
      }
      break;
    }
    case Kind::Int64:
      raw.resize((p.e - p.b) * 8);
      for (size_t i = p.b; i < p.e; ++i) std::memcpy(raw.data() + (i - p.b) * 8, &rows[i].ts, 8);
      break;
    case Kind::Bool: {
      std::vector<uint8_t> v(p.e - p.b);
      for (size_t i = p.b; i < p.e; ++i) v[i - p.b] = rows[i].deleted ? 1 : 0;
      AppendBits(raw, v);
      break;
    }
  }
  p.rawSize = raw.size();
  p.packed.reset(new char[snappy::MaxCompressedLength(raw.size())]);
  snappy::RawCompress(raw.data(), raw.size(), p.packed.get(), &p.packedLen);

  CompactWriter w(p.header);
  const bool dict = p.kind == Kind::Dictionary;
  w.I32(1, dict ? kDictionaryPage : kDataPage);
  w.I32(2, int32_t(p.rawSize));
  w.I32(3, int32_t(p.packedLen));
  if (dict) {
    w.BeginStruct(7);
    w.I32(1, p.values);
    w.I32(2, kPlain);
    w.EndStruct();
  } else {
    w.BeginStruct(5);
    w.I32(1, p.values);
    w.I32(2, p.kind == Kind::Indices ? kRleDictionary : kPlain);
    w.I32(3, kRle);
    w.I32(4, kRle);
    w.EndStruct();
  }
  w.End();
}

std::string le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// The footer's statistics of a chunk: smallest and largest value in their
// plain form; texts over the limit leave both out.
std::optional<std::pair<std::string, std::string>> footerStats(const Chunk& c, const Limits& lim) {
  switch (c.type) {
    case kByteArray:
      if (c.tmin.size() > lim.statValueBytes || c.tmax.size() > lim.statValueBytes) return std::nullopt;
      return std::pair{std::string(c.tmin), std::string(c.tmax)};
    case kInt64:
      return std::pair{le64(c.imin), le64(c.imax)};
    case kBoolean:
      return std::pair{std::string(1, c.sawFalse ? '\0' : '\1'), std::string(1, c.sawTrue ? '\1' : '\0')};
  }
  return std::nullopt;
}

std::string footer(const std::vector<Chunk>& cs, int64_t rows, const Limits& lim) {
  std::string out;
  CompactWriter w(out);
  w.I32(1, 1);
  const auto& schema = Schema();
  w.BeginList(2, CType::Struct, schema.size() + 1);
  w.BeginElemStruct();
  w.Binary(4, "schema");
  w.I32(5, int32_t(schema.size()));
  w.EndStruct();
  static constexpr int32_t types[] = {kByteArray, kInt64, kBoolean, kByteArray};
  for (size_t i = 0; i < schema.size(); ++i) {
    w.BeginElemStruct();
    w.I32(1, types[i]);
    w.I32(3, kRequired);
    w.Binary(4, schema[i].name);
    if (types[i] == kByteArray) {
      w.I32(6, kUTF8);
      w.BeginStruct(10);  // logical type: string
      w.BeginStruct(1);
      w.EndStruct();
      w.EndStruct();
    }
    w.EndStruct();
  }
  w.I64(3, rows);
  const size_t groups = cs.size() / 4;
  w.BeginList(4, CType::Struct, groups);
  for (size_t g = 0; g < groups; ++g) {
    w.BeginElemStruct();
    w.BeginList(1, CType::Struct, 4);
    int64_t compressed = 0, uncompressed = 0;
    for (size_t k = 0; k < 4; ++k) {
      const Chunk& c = cs[g * 4 + k];
      compressed += c.compressed;
      uncompressed += c.uncompressed;
      w.BeginElemStruct();
      w.I64(2, 0);
      w.BeginStruct(3);
      w.I32(1, c.type);
      if (c.dictionary) {
        w.BeginList(2, CType::I32, 3);
        w.ElemI32(kPlain);
        w.ElemI32(kRle);
        w.ElemI32(kRleDictionary);
      } else {
        w.BeginList(2, CType::I32, 2);
        w.ElemI32(kPlain);
        w.ElemI32(kRle);
      }
      w.BeginList(3, CType::Binary, 1);
      w.ElemBinary(schema[size_t(c.column)].name);
      w.I32(4, kSnappy);
      w.I64(5, int64_t(c.e - c.b));
      w.I64(6, c.uncompressed);
      w.I64(7, c.compressed);
      w.I64(9, c.dataOffset);
      if (c.dictionary) w.I64(11, c.dictionaryOffset);
      w.BeginStruct(12);
      w.I64(3, 0);  // null count: the columns are required
      if (auto st = footerStats(c, lim)) {
        w.Binary(5, st->second);
        w.Binary(6, st->first);
        w.Bool(7, true);
        w.Bool(8, true);
      }
      w.EndStruct();
      w.EndStruct();
      w.EndStruct();
    }
    const Chunk& first = cs[g * 4];
    w.I64(2, uncompressed);
    w.I64(3, int64_t(first.e - first.b));
    w.I64(5, first.dictionary ? first.dictionaryOffset : first.dataOffset);
    w.I64(6, compressed);
    w.I16(7, int16_t(g));
    w.EndStruct();
  }
  w.Binary(6, kCreatedBy);
  w.BeginList(7, CType::Struct, schema.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    w.BeginElemStruct();
    w.BeginStruct(1);  // the order of the column's type
    w.EndStruct();
    w.EndStruct();
  }
  w.End();
  return out;
}

using Put = std::function<base::Status(std::string_view)>;

// The whole file of `rows`, handed to `put` piece by piece in order. With
// `check`, rows are checked as Add checks them and the first bad one fails
// the write before anything is put. `total` receives the file's size
// before the first piece.
base::Result<Summary> encodeRows(std::span<const Row> rows, const Limits& lim, bool check, const Put& put,
                                 const std::function<void(size_t)>& total) {
  std::vector<Chunk> cs;
  for (size_t b = 0; b < rows.size(); b += size_t(lim.rowGroupRows)) {
    const size_t e = std::min(rows.size(), b + size_t(lim.rowGroupRows));
    static constexpr int32_t types[] = {kByteArray, kInt64, kBoolean, kByteArray};
    for (int k = 0; k < 4; ++k) {
      Chunk c;
      c.column = k;
      c.type = types[k];
      c.b = b;
      c.e = e;
      cs.push_back(std::move(c));
    }
  }
  quorl::base::ParallelFor(cs.size(), workers(rows.size() * 16), [&](size_t i) {
    Chunk& c = cs[i];
    if (c.type == kByteArray) planText(c, rows, lim, check);
    else if (c.type == kInt64) planInt64(c, rows, lim);
    else planBool(c, rows, lim);
  });
  // A bad text seen while planning (one over the limit, or a bad dictionary
  // entry): name the first bad row the way Add would, before building pages
  // that could not be written anyway.
  for (const Chunk& c : cs)
    if (c.badRow >= 0)
      for (size_t i = 0; i < rows.size(); ++i)
        for (int column : {0, 3}) {
          const std::string_view v = text(rows[i], column);
          const base::Error* why = v.size() > lim.maxValueBytes ? &ErrTooLarge : !ValidUTF8(v) ? &ErrInvalidUTF8 : nullptr;
          if (why) return base::Failf("parquet: row %d: %s: %w", int64_t(i), Schema()[size_t(column)].name, *why);
        }

  std::vector<std::pair<Chunk*, Page*>> pages;
  size_t work = 0;
  for (Chunk& c : cs)
    for (Page& p : c.pages) {
      pages.emplace_back(&c, &p);
      work += p.kind == Kind::Text ? p.rawSize : p.e - p.b;
    }
  quorl::base::ParallelFor(pages.size(), workers(work), [&](size_t i) {
    thread_local std::string raw;
    buildPage(*pages[i].first, *pages[i].second, rows, raw, check);
    if (raw.capacity() > (size_t(4) << 20)) std::string().swap(raw);
  });

  // Text statistics and checks of plain chunks come from their pages.
  int64_t badRow = -1;
  const base::Error* bad = nullptr;
  int badColumn = 0;
  for (Chunk& c : cs) {
    if (c.type == kByteArray && !c.dictionary)
      for (size_t k = 0; k < c.pages.size(); ++k) {
        const Page& p = c.pages[k];
        if (k == 0) c.tmin = p.min, c.tmax = p.max;
        c.tmin = std::min(c.tmin, p.min);
        c.tmax = std::max(c.tmax, p.max);
        if (p.badRow >= 0) noteBad(c.badRow, c.bad, p.badRow, p.bad);
      }
    if (c.badRow >= 0 && (badRow < 0 || c.badRow < badRow || (c.badRow == badRow && c.column < badColumn)))
      badRow = c.badRow, bad = c.bad, badColumn = c.column;
  }
  if (badRow >= 0)
    return base::Failf("parquet: row %d: %s: %w", badRow, Schema()[size_t(badColumn)].name, *bad);

  Summary s;
  s.rows = int64_t(rows.size());
  for (const Chunk& c : cs) {
    if (c.e == c.b) continue;
    auto widen = [](auto& range, auto lo, auto hi) {
      using Range = typename std::remove_reference_t<decltype(range)>::value_type;
      if (!range) range = Range{lo, hi};
      range->min = std::min(range->min, lo);
      range->max = std::max(range->max, hi);
    };
    if (c.column == 0) widen(s.id, std::string(c.tmin), std::string(c.tmax));
    if (c.column == 3) widen(s.doc, std::string(c.tmin), std::string(c.tmax));
    if (c.column == 1) widen(s.ts, c.imin, c.imax);
  }

  int64_t at = int64_t(kMagic.size());
  for (Chunk& c : cs)
    for (const Page& p : c.pages) {
      if (p.kind == Kind::Dictionary) c.dictionaryOffset = at;
      else if (c.dataOffset < 0) c.dataOffset = at;
      const int64_t h = int64_t(p.header.size());
      c.compressed += h + int64_t(p.packedLen);
      c.uncompressed += h + int64_t(p.rawSize);
      at += h + int64_t(p.packedLen);
    }
  std::string tail = footer(cs, s.rows, lim);
  put32(tail, uint32_t(tail.size()));
  tail.append(kMagic);
  s.bytes = at + int64_t(tail.size());
  if (total) total(size_t(s.bytes));

  if (auto st = put(kMagic); !st) return base::Fail(st.error());
  for (const Chunk& c : cs)
    for (const Page& p : c.pages) {
      if (auto st = put(p.header); !st) return base::Fail(st.error());
      if (auto st = put(std::string_view(p.packed.get(), p.packedLen)); !st) return base::Fail(st.error());
    }
  if (auto st = put(tail); !st) return base::Fail(st.error());
  return s;
}

// Writes the file through one buffer, so that small headers do not each
// cost a system call.
base::Result<Summary> writeRows(std::span<const Row> rows, const Limits& lim, bool check, const std::string& path,
                                unsigned mode) {
  base::Result<Summary> out = base::Fail(ErrFinished);
  auto st = base::WriteFileAtomicWith(path, mode, [&](int fd) -> base::Status {
    std::string buf;
    buf.reserve(size_t(1) << 20);
    auto flush = [&]() -> base::Status {
      auto st = base::WriteAllFD(fd, buf);
      buf.clear();
      return st;
    };
    out = encodeRows(
        rows, lim, check,
        [&](std::string_view piece) -> base::Status {
          if (buf.size() + piece.size() > buf.capacity())
            if (auto st = flush(); !st) return st;
          if (piece.size() >= buf.capacity()) return base::WriteAllFD(fd, piece);
          buf.append(piece);
          return base::Ok();
        },
        nullptr);
    if (!out) return base::Fail(out.error());
    return flush();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<Summary> encodeInto(std::span<const Row> rows, const Limits& lim, bool check, std::string& out) {
  out.clear();
  return encodeRows(
      rows, lim, check,
      [&](std::string_view piece) {
        out.append(piece);
        return base::Ok();
      },
      [&](size_t n) { out.reserve(n); });
}

}  // namespace

// ---------------------------------------------------------------- writer

// Rows as they arrive: checked, their texts copied into blocks that never
// move, so that the rows' views stay valid until the end.
struct Writer::Impl {
  Limits lim;
  bool finished = false;
  std::vector<Row> rows;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t left = 0;
  char* next = nullptr;

  std::string_view keep(std::string_view v) {
    if (v.empty()) return {};
    if (v.size() > left) {
      const size_t n = std::max(v.size(), size_t(4) << 20);
      blocks.emplace_back(new char[n]);
      next = blocks.back().get();
      left = n;
    }
    std::memcpy(next, v.data(), v.size());
    const std::string_view kept(next, v.size());
    next += v.size();
    left -= v.size();
    return kept;
  }

  base::Status check(int64_t row, const char* column, std::string_view v) const {
    if (v.size() > lim.maxValueBytes) return base::Failf("parquet: row %d: %s: %w", row, column, ErrTooLarge);
    if (!ValidUTF8(v)) return base::Failf("parquet: row %d: %s: %w", row, column, ErrInvalidUTF8);
    return base::Ok();
  }

  base::Status add(const Row& r) {
    if (finished) return base::Fail(ErrFinished);
    const int64_t at = int64_t(rows.size());
    if (auto st = check(at, "_id", r.id); !st) return st;
    if (auto st = check(at, "doc", r.doc); !st) return st;
    rows.push_back(Row{keep(r.id), r.ts, r.deleted, keep(r.doc)});
    return base::Ok();
  }

  void release() {
    finished = true;
    std::vector<Row>().swap(rows);
    std::vector<std::unique_ptr<char[]>>().swap(blocks);
    left = 0;
    next = nullptr;
  }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

Writer newWriter(const Limits& limits) {
  auto impl = std::make_unique<Writer::Impl>();
  impl->lim = limits;
  return Writer(std::move(impl));
}

base::Status Writer::Add(const Row& row) { return impl_->add(row); }

base::Status Writer::AddBatch(std::span<const Row> rows) {
  if (!impl_->finished) impl_->rows.reserve(impl_->rows.size() + rows.size());
  for (const Row& r : rows)
    if (auto st = impl_->add(r); !st) return st;
  return base::Ok();
}

int64_t Writer::Rows() const { return int64_t(impl_->rows.size()); }

base::Result<Summary> Writer::WriteFile(const std::string& path, unsigned mode) {
  if (impl_->finished) return base::Fail(ErrFinished);
  auto out = writeRows(impl_->rows, impl_->lim, false, path, mode);
  impl_->release();
  return out;
}

base::Result<Summary> Writer::Encode(std::string& out) {
  if (impl_->finished) return base::Fail(ErrFinished);
  auto sum = encodeInto(impl_->rows, impl_->lim, false, out);
  impl_->release();
  return sum;
}

base::Result<Summary> WriteFile(std::span<const Row> rows, const std::string& path, unsigned mode) {
  return writeRows(rows, Limits{}, true, path, mode);
}

base::Result<Summary> Encode(std::span<const Row> rows, std::string& out) {
  return encodeInto(rows, Limits{}, true, out);
}

base::Result<Summary> encodeBatch(std::span<const Row> rows, const Limits& limits, std::string& out) {
  return encodeInto(rows, limits, true, out);
}

}  // namespace quorl::parquet
