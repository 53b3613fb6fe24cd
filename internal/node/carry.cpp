// A record's content carried on the round that brings its ops: what a
// save's round hands the paired device, and how that device takes it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/json/json.h"
#include "engine/merkle/merkle.h"
#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;

namespace {

// The most contents one round carries.
constexpr size_t kCarryCount = 4;

// A text field of an object; empty when absent or of another type.
std::string textOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file_add bodies of one op: its own, or those of a txn's sub-ops.
std::vector<nlohmann::json> fileAdds(const quorl::ops::Op& op) {
  std::vector<nlohmann::json> out;
  if (op.Type != "file_add" && op.Type != "txn") return out;
  auto body = quorl::json::ParseOrDiscarded(op.Body);
  if (!body.is_object()) return out;
  if (op.Type == "file_add") {
    out.push_back(std::move(body));
    return out;
  }
  auto subs = body.find("ops");
  if (subs == body.end() || !subs->is_array()) return out;
  for (auto& sub : *subs)
    if (sub.is_object() && textOf(sub, "type") == "file_add")
      if (auto it = sub.find("body"); it != sub.end() && it->is_object()) out.push_back(std::move(*it));
  return out;
}

// A new file at `path` holding `bytes` (not synced: adopting it syncs it),
// open and locked, so that a store opening meanwhile leaves it be; -1 with
// the error when it cannot be written, and then nothing is left at `path`.
b::Result<int> writeNew(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("create", path, errno));
  auto failed = [&](const char* what, int e) {
    ::unlink(path.c_str());
    ::close(fd);
    return b::Fail(b::SysError(what, path, e));
  };
  if (::flock(fd, LOCK_EX) != 0) return failed("lock", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", errno);
    done += size_t(n);
  }
  return fd;
}

}  // namespace

std::vector<quorl::sync::CarriedBlob> carriedFor(quorl::repo::Repo& r, const std::string& peer,
                                                  const std::vector<quorl::ops::Op>& sent) {
  std::vector<quorl::sync::CarriedBlob> out;
  for (const auto& op : sent) {
    // Another device's content is that device's to hand out.
    if (op.NodeID != r.Config.NodeID) continue;
    for (const auto& add : fileAdds(op)) {
      if (out.size() >= kCarryCount) return out;
      const std::string hash = textOf(add, "hash"), name = textOf(add, "name");
      const auto len = add.find("length");
      const int64_t length = len != add.end() && len->is_number_integer() ? len->get<int64_t>() : 0;
      if (!name.starts_with(kPrefix) || length <= 0 || length > kCarryMost || !r.HasBlobLocal(hash)) continue;
      if (std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.Hash == hash; })) continue;
      const auto holders = r.BlobHolders(hash);
      if (std::any_of(holders.begin(), holders.end(), [&](const auto& h) { return lowerID(h.NodeID) == lowerID(peer); }))
        continue;
      out.push_back({hash, r.BlobPath(hash)});
    }
  }
  return out;
}

b::Result<bool> takeCarried(quorl::repo::Repo& r, const std::string& hash, const quorl::sync::NextPart& next) {
  // Every part is read first, so that a refusal leaves the session's
  // messages in step; past the bound the carrier is not one of ours.
  b::Bytes got;
  for (;;) {
    auto part = next();
    if (!part) return b::Fail(part.error());
    if (!*part) break;
    if (int64_t(got.size() + (*part)->size()) > kCarryMost)
      return b::Failf("a carried content is over %d bytes", kCarryMost);
    got.insert(got.end(), (*part)->begin(), (*part)->end());
  }
  if (!quorl::repo::ValidBlobHash(hash)) return b::Failf("carried content: %q is not a content hash", hash);
  // Fetched here meanwhile (a pass of this device's own may overtake the
  // round that carries it): nothing arrived.
  if (r.HasBlobLocal(hash)) return false;
  auto rec = r.FileRecord(hash);
  if (!rec) return b::Failf("carried content %s: %w", hash.substr(0, 10), rec.error());
  if (rec->Length != int64_t(got.size()))
    return b::Failf("carried content %s: %d bytes where its record says %d", hash.substr(0, 10), int64_t(got.size()),
                    rec->Length);
  auto tree = quorl::merkle::FileTree(quorl::merkle::BlockHashes(got), rec->Length, rec->PieceLength);
  if (!tree) return b::Failf("carried content %s: %w", hash.substr(0, 10), tree.error());
  if (lowerID(b::HexEncode(tree->PiecesRoot)) != lowerID(hash))
    return b::Failf("carried content %s: its bytes do not hash to it", hash.substr(0, 10));
  // Written beside the fan-out folders, not in the blob's own: the adoption
  // makes that folder when it is missing and makes its name durable, which
  // a folder made here would have skipped. A name the store sweeps at its
  // next open should this process end before the adoption.
  const std::string tmp = r.Root + "/blobs/carried." + b::RandomHex(6) + ".tmp";
  auto fd = writeNew(tmp, got);
  if (!fd) return b::Fail(fd.error());
  b::Status st = r.AdoptBlob(hash, tmp);
  if (!st) ::unlink(tmp.c_str());
  ::close(*fd);
  if (!st) return b::Fail(st.error());
  return true;
}

}  // namespace brindlock::node
