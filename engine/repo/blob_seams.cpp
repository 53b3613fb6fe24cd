// Calls from the blob directory into the blob tier, a part of the store
// built separately. Each is replaced by its real implementation when the
// tier lands (its definition moves to the tier's own file and leaves this
// one); until then each answers as a store without an attached tier does.
#include <sys/stat.h>

#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

// Without an attached tier a blob is either on local disk or nowhere.
b::Result<std::string> Repo::EnsureBlob(const b::Context&, std::string_view hash) {
  std::string path = BlobPath(hash);
  if (path.empty()) return b::Failf("%w: %q is not 64 lower-case hexadecimal digits", ErrBadBlobHash, hash);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  return b::Failf("%w: %s", ErrNoBlob, hash.substr(0, 10));
}

// Answered from the catalogue's upload records, which only a tier writes.
bool Repo::tierHas(std::string_view hash) {
  auto row = DB->QueryRow("SELECT 1 FROM blob_tier_objects WHERE hash = ? AND uploaded > 0", {hash});
  return static_cast<bool>(row);
}

// No upload worker runs: nothing to queue for.
void Repo::tierEnqueue(std::string_view) {}

}  // namespace quorl::repo
