// The sealed copy of the entry table that an unlock and a lock leave in a
// local file.
//
// The file, written by hand because it is read at every unlock and holds
// as many rows as the vault has logins (a JSON text of a hundred thousand
// logins parsed in one piece took longer than argon2id):
//
//   "brindlock table 2\n"          the format line
//   16 random bytes                 this file's id
//   u32 chunks, then u32 × chunks   each chunk's sealed size
//   the chunks                      each Seal(copy key, aad, its plaintext)
//
// with every number little-endian, the associated data of chunk i being
// "brindlock.table", the file's id, i and the number of chunks (a chunk
// moved, dropped or taken from another file does not open), and the copy
// key HMAC-SHA256 of a fixed label under the vault key. A chunk is sealed
// with AES-256-GCM (its ciphertext, then the 16-byte tag) under the file's
// own key, HMAC-SHA256 of the file's id under the copy key, with the
// chunk's number (u32, then zeros) as its 12-byte nonce: the unlock opens
// every chunk after argon2id, and with the processor's AES instructions
// this takes less than half the time of the records' own seal. The format
// before ("brindlock table 2\n") sealed each chunk as the records are,
// under the copy key; it is still read, and written again in this one. The
// last chunk is
// the list order: u32 rows per chunk, u32 rows, u32 listed, then the
// listed rows' numbers (u32 each, counting rows in id order) by lower-cased
// title, then id; an unlock that takes every row lays out the list from
// it, without sorting. Every other chunk holds rows per chunk rows (the
// last of them the rest): per row its version hashes (u32 count, then each
// as a text) and the login (id, title, user name, password, address,
// notes, device as texts, the time as i64, deleted as one byte), then its
// search text and the title's share of it. A text is its u32 length and
// its bytes. The file ends with the last chunk; anything else is refused
// whole, and so is an order that is not the rows' list order.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "internal/vault/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace b = quorl::base;

namespace {

constexpr std::string_view kCopyFormat = "brindlock table 3\n";
// Chunks sealed as the records are; read, never written.
constexpr std::string_view kCopyFormatBefore = "brindlock table 2\n";
static_assert(kCopyFormat.size() == kCopyFormatBefore.size());
constexpr size_t kChunkTag = 16;
constexpr std::string_view kCopyLabel = "brindlock table-copy key v1";
constexpr std::string_view kCopyAAD = "brindlock.table";
constexpr size_t kIDSize = 16;
constexpr size_t kRowsPerChunk = 512;  // a share of the opening workers' work
constexpr uint32_t kMostChunks = 1u << 20;
constexpr uint32_t kMostHashes = 1024;  // current versions of one record

const b::Error errCopy = b::Error::New("the table copy is not readable");

Secret copyKey(std::span<const uint8_t> vaultKey) {
  Secret k(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, vaultKey.data(), vaultKey.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(kCopyLabel.data()), kCopyLabel.size());
  crypto_auth_hmacsha256_final(&st, k.data());
  sodium_memzero(&st, sizeof st);
  return k;
}

// The key of one file's chunks: each file's id is fresh, so a chunk's
// number is a nonce never used twice under it.
Secret fileKey(const Secret& copyKey, std::span<const uint8_t> id) {
  Secret k(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256(k.data(), id.data(), id.size(), copyKey.data());
  return k;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void chunkNonce(uint32_t i, uint8_t (&iv)[12]) {
  std::memset(iv, 0, sizeof iv);
  for (int b = 0; b < 4; ++b) iv[b] = uint8_t(i >> (8 * b));
}

// Chunk i's plaintext sealed under the file's key: ciphertext, then tag.
b::Result<b::Bytes> sealChunk(const Secret& key, uint32_t i, std::span<const uint8_t> aad,
                              std::span<const uint8_t> plain) {
  if (plain.size() > size_t(INT_MAX) - kChunkTag || aad.size() > size_t(INT_MAX))
    return b::Failf("a table chunk is too large to seal");
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t iv[12];
  chunkNonce(i, iv);
  b::Bytes out(plain.size() + kChunkTag);
  int len = 0, last = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &len, plain.data(), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + len, &last) != 1 || size_t(len + last) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kChunkTag), out.data() + plain.size()) != 1)
    return b::Failf("sealing a table chunk failed");
  return out;
}

// Opens chunk i into `out` (at least its plaintext's size): that size, or
// false when it does not open, with nothing of it left in `out`.
bool openChunk(const Secret& key, uint32_t i, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
               std::span<uint8_t> out, size_t& n) {
  if (sealed.size() < kChunkTag || sealed.size() > size_t(INT_MAX) || aad.size() > size_t(INT_MAX)) return false;
  n = sealed.size() - kChunkTag;
  if (out.size() < n) return false;
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t iv[12];
  chunkNonce(i, iv);
  uint8_t tag[kChunkTag];
  std::memcpy(tag, sealed.data() + n, kChunkTag);
  int len = 0, last = 0;
  const bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
                  EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), int(aad.size())) == 1 &&
                  EVP_DecryptUpdate(c.get(), out.data(), &len, sealed.data(), int(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kChunkTag), tag) == 1 &&
                  EVP_DecryptFinal_ex(c.get(), out.data() + len, &last) == 1 && size_t(len + last) == n;
  if (!ok) sodium_memzero(out.data(), n);
  return ok;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}
void putText(std::string& out, std::string_view t) {
  putU32(out, uint32_t(t.size()));
  out.append(t);
}

b::Bytes chunkAAD(std::span<const uint8_t> id, uint32_t i, uint32_t chunks) {
  std::string a(kCopyAAD);
  a.append(reinterpret_cast<const char*>(id.data()), id.size());
  putU32(a, i);
  putU32(a, chunks);
  return b::Bytes(a.begin(), a.end());
}

// Reads the fields of a chunk in order; any read past its end fails the
// whole chunk.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  bool u32(uint32_t& v) {
    if (b_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(b_[at_ + i]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (b_.size() - at_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(b_[at_ + i]) << (8 * i);
    at_ += 8;
    return true;
  }
  bool byte(uint8_t& v) {
    if (at_ == b_.size()) return false;
    v = b_[at_++];
    return true;
  }
  // A view of the text where it lies.
  bool text(std::string_view& t) {
    uint32_t n;
    if (!u32(n) || b_.size() - at_ < n) return false;
    t = std::string_view(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n;
    return true;
  }
  size_t at() const { return at_; }
  std::string_view since(size_t from) const {
    return {reinterpret_cast<const char*>(b_.data() + from), at_ - from};
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

}  // namespace

b::Result<b::Bytes> Vault::sealCopy(const Secret& key, std::span<const Head* const> rows) {
  const size_t n = (rows.size() + kRowsPerChunk - 1) / kRowsPerChunk + 1;
  if (n > kMostChunks) return b::Failf("the table has too many rows to copy");
  const uint32_t chunks = uint32_t(n);
  uint8_t id[kIDSize];
  internal::mustRand(id);
  const Secret k = fileKey(copyKey(key.span()), id);
  std::vector<b::Bytes> sealed;
  sealed.reserve(chunks);
  std::string plain;
  for (uint32_t c = 0; c < chunks; ++c) {
    Wipe(plain);
    plain.clear();
    if (c + 1 == chunks) {
      const std::vector<uint32_t> order = listOrderOf(rows);
      putU32(plain, uint32_t(kRowsPerChunk));
      putU32(plain, uint32_t(rows.size()));
      putU32(plain, uint32_t(order.size()));
      for (uint32_t i : order) putU32(plain, i);
    } else {
      const size_t from = size_t(c) * kRowsPerChunk, to = std::min(rows.size(), from + kRowsPerChunk);
      for (size_t r = from; r < to; ++r) {
        const Head& h = *rows[r];
        // The hashes are held as the copy writes them.
        putU32(plain, uint32_t(h.hashes.size()));
        plain.append(h.hashes.raw);
        const EntryView& e = h.e;
        for (std::string_view t : {e.ID, e.Title, e.Username, e.Password, e.URL, e.Notes, e.Device}) putText(plain, t);
        putU64(plain, uint64_t(e.Modified));
        plain.push_back(e.Deleted ? 1 : 0);
        putText(plain, h.search);
        putU32(plain, uint32_t(h.titleSize));
      }
    }
    auto s = sealChunk(k, c, chunkAAD(id, c, chunks), b::AsBytes(plain));
    if (!s) {
      Wipe(plain);
      return b::Fail(s.error());
    }
    sealed.push_back(std::move(*s));
  }
  Wipe(plain);

  std::string head(kCopyFormat);
  head.append(reinterpret_cast<const char*>(id), kIDSize);
  putU32(head, chunks);
  size_t total = head.size() + 4 * size_t(chunks);
  for (const b::Bytes& s : sealed) {
    putU32(head, uint32_t(s.size()));
    total += s.size();
  }
  b::Bytes out;
  out.reserve(total);
  out.insert(out.end(), head.begin(), head.end());
  for (const b::Bytes& s : sealed) out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::string Vault::copyIDOf(std::span<const uint8_t> file) {
  if (file.size() < kCopyFormat.size() + kIDSize ||
      (std::memcmp(file.data(), kCopyFormat.data(), kCopyFormat.size()) != 0 &&
       std::memcmp(file.data(), kCopyFormatBefore.data(), kCopyFormatBefore.size()) != 0))
    return {};
  return std::string(reinterpret_cast<const char*>(file.data()) + kCopyFormat.size(), kIDSize);
}

Vault::CopyRoom Vault::roomFor(size_t rows, size_t plaintext) {
  CopyRoom room;
  room.rows.resize(rows);
  room.listing = std::make_unique<ListedRows>(rows);
  room.keys.resize(rows);
  if (plaintext > 0) {
    room.texts = std::make_shared<Texts>();
    room.plain = room.texts->Room(plaintext);
    internal::prefault(room.plain);
  }
  return room;
}

b::Result<Vault::Copied> Vault::openCopy(const Secret& key, std::span<const uint8_t> file, CopyRoom room,
                                         const Fetched* listed) const {
  // The frame: format line, id, the chunks' sizes adding up to the rest.
  const size_t fixed = kCopyFormat.size() + kIDSize + 4;
  if (file.size() < fixed) return b::Fail(errCopy);
  const bool current = std::memcmp(file.data(), kCopyFormat.data(), kCopyFormat.size()) == 0;
  if (!current && std::memcmp(file.data(), kCopyFormatBefore.data(), kCopyFormatBefore.size()) != 0)
    return b::Fail(errCopy);
  // What a chunk's seal adds to its plaintext.
  const size_t overhead = current ? kChunkTag : kNonceSize + kTagSize;
  const std::span<const uint8_t> id = file.subspan(kCopyFormat.size(), kIDSize);
  Cursor frame(file.subspan(kCopyFormat.size() + kIDSize));
  uint32_t chunks = 0;
  if (!frame.u32(chunks) || chunks == 0 || chunks > kMostChunks || (file.size() - fixed) / 4 < chunks)
    return b::Fail(errCopy);
  std::vector<std::span<const uint8_t>> sealed(chunks);
  size_t at = fixed + 4 * size_t(chunks);
  for (uint32_t c = 0; c < chunks; ++c) {
    uint32_t n = 0;
    if (!frame.u32(n) || n < overhead || file.size() - at < n) return b::Fail(errCopy);
    sealed[c] = file.subspan(at, n);
    at += n;
  }
  if (at != file.size()) return b::Fail(errCopy);
  const Secret k = current ? fileKey(copyKey(key.span()), id) : copyKey(key.span());
  auto openAt = [&](uint32_t c, std::span<uint8_t> plain) -> std::optional<size_t> {
    const b::Bytes aad = chunkAAD(id, c, chunks);
    if (current) {
      size_t n = 0;
      if (!openChunk(k, c, aad, sealed[c], plain, n)) return std::nullopt;
      return n;
    }
    auto n = internal::openInto(k.span(), aad, sealed[c], plain);
    if (!n) return std::nullopt;
    return *n;
  };

  // The order first: it says how many rows each chunk holds and where each
  // row stands in the list, so that the chunks' workers lay out the
  // listing as they read the rows.
  const uint32_t rowChunks = chunks - 1;
  Copied out;
  uint32_t perChunk = 0, total = 0;
  {
    b::Bytes plain(sealed[rowChunks].size() - overhead);
    auto n = openAt(rowChunks, plain);
    if (!n) return b::Fail(errCopy);
    Cursor in(std::span<const uint8_t>(plain.data(), *n));
    uint32_t listed = 0;
    if (!in.u32(perChunk) || !in.u32(total) || !in.u32(listed) || perChunk == 0 || listed > total ||
        uint64_t(rowChunks) != (uint64_t(total) + perChunk - 1) / perChunk || (*n - 12) / 4 != listed)
      return b::Fail(errCopy);
    out.order.resize(listed);
    for (uint32_t& i : out.order)
      if (!in.u32(i) || i >= total) return b::Fail(errCopy);
    if (!in.done()) return b::Fail(errCopy);
  }
  // Where each row stands in the list; a row named twice is refused.
  constexpr uint32_t kUnlisted = UINT32_MAX;
  std::vector<uint32_t> place(total, kUnlisted);
  for (uint32_t p = 0; p < out.order.size(); ++p) {
    if (place[out.order[p]] != kUnlisted) return b::Fail(errCopy);
    place[out.order[p]] = p;
  }

  // Each chunk opens and reads on the workers; one that fails fails all.
  // Every chunk opens into its place in one run of the table's texts, and
  // the rows and the listing view it there.
  std::vector<size_t> plainAt(rowChunks + 1, 0);
  for (uint32_t c = 0; c < rowChunks; ++c) plainAt[c + 1] = plainAt[c] + sealed[c].size() - overhead;
  // The room made beforehand where it is large enough (a copy written
  // meanwhile may be larger).
  std::span<uint8_t> plains;
  if (room.texts && room.plain.size() >= plainAt[rowChunks]) {
    out.texts = std::move(room.texts);
    plains = room.plain.first(plainAt[rowChunks]);
  } else {
    out.texts = std::make_shared<Texts>();
    plains = out.texts->Room(plainAt[rowChunks]);
  }
  // Compared row for row only where the copy has a row a listed record.
  const bool compare = listed && listed->records.size() == size_t(total) + 1;
  std::vector<char> same(rowChunks, compare ? 1 : 0);
  out.rows = std::move(room.rows);
  out.rows.resize(total);
  auto* listing = room.listing ? room.listing.release() : new ListedRows();
  listing->resize(out.order.size());
  out.listing = shareListing(listing, out.texts);
  // The list order is checked by each listed row's title key, laid out by
  // its place as the rows are read: comparing the rows themselves in list
  // order read two rows far apart in memory for every one.
  std::vector<SortKey> keys = std::move(room.keys);
  keys.resize(out.order.size());
  std::vector<char> ok(rowChunks, 0);
  onWorkers(rowChunks, [&](size_t c) {
    const size_t from = c * perChunk, rows = std::min<size_t>(total - from, perChunk);
    const std::span<uint8_t> plain = plains.subspan(plainAt[c], plainAt[c + 1] - plainAt[c]);
    auto n = openAt(uint32_t(c), plain);
    if (!n) return;
    Cursor in(std::span<const uint8_t>(plain.data(), *n));
    bool good = true;
    for (size_t r = from; r < from + rows && good; ++r) {
      Head& h = out.rows[r];
      uint32_t hashes = 0;
      good = in.u32(hashes) && hashes > 0 && hashes <= kMostHashes;
      const size_t hashesAt = in.at();
      for (uint32_t i = 0; good && i < hashes; ++i) {
        std::string_view hash;
        good = in.text(hash);
      }
      h.hashes = Hashes{in.since(hashesAt), hashes};
      EntryView& e = h.e;
      uint64_t modified = 0;
      uint8_t deleted = 0;
      uint32_t titleSize = 0;
      good = good && in.text(e.ID) && in.text(e.Title) && in.text(e.Username) && in.text(e.Password) &&
             in.text(e.URL) && in.text(e.Notes) && in.text(e.Device) && in.u64(modified) && in.byte(deleted) &&
             deleted <= 1 && in.text(h.search) && in.u32(titleSize);
      e.Modified = int64_t(modified);
      e.Deleted = deleted == 1;
      h.titleSize = titleSize;
      // The list reads the title's share of the search text: it must lie
      // within it (a tombstone has neither), and the list holds exactly
      // the logins that are not deleted.
      good = good && (e.Deleted ? h.search.empty() && titleSize == 0 : titleSize <= h.search.size()) &&
             e.Deleted == (place[r] == kUnlisted);
      // In id order, each id once: the row before is the one just read,
      // but for a chunk's first, which is compared once all are read.
      good = good && (r == from || out.rows[r - 1].e.ID < e.ID);
      if (good && !e.Deleted) {
        (*listing)[place[r]] = Listed{
            .e = {.ID = e.ID, .Title = e.Title, .Username = e.Username, .URL = e.URL, .Modified = e.Modified},
            .search = h.search};
        keys[place[r]] = SortKey(h.search.substr(0, titleSize));
      }
      if (good && same[c]) {
        const size_t a = listed->records[r], z = listed->records[r + 1];
        bool ok = h.hashes.size() == z - a &&
                  std::string_view(listed->versions[a].Name).substr(kEntryPrefix.size()) == e.ID;
        for (size_t i = a; ok && i < z; ++i) ok = h.hashes.has(listed->versions[i].Hash);
        if (!ok) same[c] = 0;
      }
    }
    if (good && in.done()) ok[c] = 1;
  });
  // What opened is wiped when the texts go, with the refused copy.
  if (!std::all_of(ok.begin(), ok.end(), [](char c) { return c == 1; })) return b::Fail(errCopy);
  // Written in id order, each id once, and in list order; a copy that is
  // not is refused rather than trusted to be searched or shown. One pass
  // over the keys in list order: only rows whose titles are alike in their
  // first 16 bytes are read to tell them apart.
  for (uint32_t c = 1; c < rowChunks; ++c) {
    const size_t first = size_t(c) * perChunk;
    if (!(out.rows[first - 1].e.ID < out.rows[first].e.ID)) return b::Fail(errCopy);
  }
  for (size_t p = 1; p < out.order.size(); ++p) {
    if (keys[p - 1] < keys[p]) continue;
    if (keys[p] < keys[p - 1] || !listedBefore(&out.rows[out.order[p - 1]], &out.rows[out.order[p]]))
      return b::Fail(errCopy);
  }
  out.same = compare && std::all_of(same.begin(), same.end(), [](char c) { return c == 1; });
  out.id.assign(reinterpret_cast<const char*>(id.data()), id.size());
  out.current = current;
  return out;
}

}  // namespace brindlock::vault
