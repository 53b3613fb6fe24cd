// The BitTorrent v2 identity of a blob and the info-hash index the seeding
// server resolves blobs through.
#include <algorithm>

#include "engine/bencode/bencode.h"
#include "engine/repo/repo.h"
#include "engine/xfer/xfer.h"

namespace quorl::xfer {

namespace b = quorl::base;

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

b::Result<std::string> encodeInfo(std::string_view name, int64_t length, int64_t pieceLength,
                                  std::span<const uint8_t> root) {
  bencode::Dict leaf{{"length", length}, {"pieces root", bencode::Value(root)}};
  bencode::Dict entry{{"", bencode::Value(std::move(leaf))}};
  bencode::Dict tree{{std::string(name), bencode::Value(std::move(entry))}};
  bencode::Dict info{{"file tree", bencode::Value(std::move(tree))},
                     {"meta version", 2},
                     {"name", std::string(name)},
                     {"piece length", pieceLength}};
  return bencode::Encode(bencode::Value(std::move(info)));
}

// Files the lake keeps for itself; never offered to other nodes.
bool internalName(std::string_view name) {
  return name.starts_with("_quorl_stores.") || name.starts_with("_quorl_kafka_offsets.");
}

}  // namespace

b::Bytes mustHex(std::string_view hex) {
  b::Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexVal(hex[i]);
    if (hi < 0) break;
    if (i + 1 >= hex.size()) break;
    const int lo = hexVal(hex[i + 1]);
    if (lo < 0) return b::Bytes(hex.size() / 2, 0);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (hex.empty()) return {};
  return out;
}

b::Result<std::string> InfoDict(std::string_view name, int64_t length, int64_t pieceLength,
                               std::span<const uint8_t> piecesRoot) {
  return encodeInfo(name, length, pieceLength, piecesRoot);
}

b::Result<b::Hash32> InfohashV2(std::string_view name, int64_t length, int64_t pieceLength,
                                std::span<const uint8_t> piecesRoot) {
  auto enc = encodeInfo(name, length, pieceLength, piecesRoot);
  if (!enc) return b::Fail(enc.error());
  return b::Sha256(*enc);
}

sync::SeedFile SeedFile(std::string_view name, std::string_view path, int64_t length, int64_t pieceLength,
                        std::string_view rootHex) {
  sync::SeedFile f;
  f.Name = std::string(name);
  f.Path = std::string(path);
  f.Length = length;
  f.PieceLength = pieceLength;
  if (auto root = b::HexDecode(rootHex); root && root->size() == 32) {
    if (auto enc = encodeInfo(name, length, pieceLength, *root)) f.Info = b::Bytes(enc->begin(), enc->end());
  }
  return f;
}

std::shared_ptr<SeedResolver> NewSeedResolver(std::shared_ptr<repo::Repo> r) {
  return std::make_shared<SeedResolver>(std::move(r));
}

void SeedResolver::catchUp() {
  (void)r_->EachFileRow(lastRowid_, [&](int64_t row, const repo::FileRec& f) -> b::Status {
    lastRowid_ = std::max(lastRowid_, row);
    if (internalName(f.Name)) return {};
    auto root = b::HexDecode(f.Hash);
    if (!root) return {};
    auto ih = InfohashV2(f.Name, f.Length, f.PieceLength, *root);
    if (!ih) return {};
    byIH_[std::string(reinterpret_cast<const char*>(ih->data()), 20)] = {f.Hash, f.Name, f.Length, f.PieceLength};
    return {};
  });
}

std::optional<sync::SeedFile> SeedResolver::Resolve(std::span<const uint8_t> ih) {
  if (ih.size() < 20) return std::nullopt;
  seedRec rec;
  {
    std::lock_guard lk(mu_);
    catchUp();
    auto it = byIH_.find(std::string(b::AsText(ih.first(20))));
    if (it == byIH_.end()) return std::nullopt;
    rec = it->second;
  }
  // BlobPath is empty for a text that is not a blob hash: such a row is
  // never served, whatever a peer wrote into the catalogue.
  const std::string path = r_->BlobPath(rec.hash);
  if (path.empty() || !r_->HasBlobLocal(rec.hash)) return std::nullopt;
  return SeedFile(rec.name, path, rec.length, rec.pieceLength, rec.hash);
}

}  // namespace quorl::xfer
