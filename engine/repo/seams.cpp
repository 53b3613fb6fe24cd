// Calls from the op log into parts of the store that are built separately.
// Each is replaced by its real implementation when that part lands; until
// then each does the least that keeps the catalogue correct, as noted.
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

// The full-text index is maintained by the catalogue-query part of the
// store. Until it lands the index is left untouched (nothing reads it yet).
b::Status Repo::refreshFtsQ(Dbq&, std::string_view) { return {}; }

// A library started from a snapshot replays from that image. No snapshot can
// be installed until the snapshot part lands; a catalogue that holds one
// anyway is refused rather than rebuilt without its starting rows.
b::Status Repo::installStoredSnapshot(Dbq& q, Touched&) {
  auto row = q.QueryRow("SELECT 1 FROM snapshot WHERE id = 1");
  if (!row) return b::Is(row.error(), ErrNoRows) ? b::Status() : b::Fail(row.error());
  return b::Failf("this catalogue started from a snapshot, and this build cannot install snapshots");
}

}  // namespace quorl::repo
