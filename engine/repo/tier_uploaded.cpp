// The blob tier's set of uploaded blobs, as the own blob list reads it: a
// blob recorded as safely in the bucket can still be served to peers after
// its local copy was evicted.
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

std::optional<std::set<std::string>> Repo::State::tierUploadedSet() {
  auto root = store.DB->QueryRow("SELECT root FROM blob_tier WHERE id = 1");
  if (!root || root->Text(0).empty()) return std::nullopt;  // no tier attached
  std::set<std::string> out;
  auto st = store.DB->Each("SELECT hash FROM blob_tier_objects WHERE uploaded > 0", {}, [&](const Row& r) -> b::Status {
    out.insert(r.Text(0));
    return {};
  });
  if (!st) return std::nullopt;
  return out;
}

}  // namespace quorl::repo
