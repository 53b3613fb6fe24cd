// The read side of the catalogue: a file's tags and meta, whether it heads
// its version chain, what a user's reference (hash, hash prefix or name)
// means, the file lists, and the one-pass index behind listing screens. Plus
// the rules for database-qualified table and collection names.
//
// Everything here reads through the shared handle without a transaction or
// store lock; several queries of one call may see different catalogue states.
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace detail {

// Columns are read by position, so a query must select them in the order of kFileColumns. Deleted
// is left alone here; EachFileRow selects that column itself and fills it in afterwards.
FileRec fileFromRow(const Row& r) {
  FileRec f;
  f.Hash = r.Text(0);
  f.Name = r.Text(1);
  f.Length = r.Int(2);
  f.PieceLength = r.Int(3);
  f.Mime = r.Text(4);
  f.Ts = r.Int(5);
  return f;
}

// No matching rows gives an empty vector, not an error. When the query fails, the rows gathered so
// far are dropped and only the error is returned.
b::Result<std::vector<FileRec>> readFiles(Dbq& q, const std::string& sql, std::span<const Arg> args) {
  std::vector<FileRec> out;
  auto st = q.Each(sql, args, [&](const Row& r) -> b::Status {
    out.push_back(fileFromRow(r));
    return {};
  });
  if (!st) return b::Fail(st.error());
  return out;
}

// Takes six neighbouring columns starting at `at`. Listing passes 1 because its column 0 is the
// file's hash.
Holder readHolder(const Row& r, size_t at) {
  Holder h;
  h.NodeID = r.Text(at);
  h.Name = r.Text(at + 1);
  h.Host = r.Text(at + 2);
  h.Port = r.Int(at + 3);
  h.Ts = r.Int(at + 4);
  h.LastSeen = r.Int(at + 5);
  return h;
}

}  // namespace detail

using namespace detail;

namespace {

// The relation runs from the newer file to the older one, so a file found in to_hash has been
// superseded.
constexpr const char* kPrevVersion = "prev-version";
// Stops right after the table name so that callers can append an alias, a WHERE and an ORDER BY.
// The column order is what fileFromRow expects, and a NULL ts reads as 0.
constexpr const char* kFileColumns = "SELECT hash, name, length, piece_length, mime, COALESCE(ts, 0) FROM files";

// At least six characters, each a digit or a lower-case a to f.
bool hexLike(std::string_view ref) {
  if (ref.size() < 6) return false;
  for (char c : ref)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}


// The first column of the first row; nullopt when there is no row.
b::Result<std::optional<std::string>> firstText(Dbq& q, std::string_view sql, std::initializer_list<Arg> args) {
  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when there is no row. ResolveRef needs the difference, because it moves on to its next lookup
  // only in the second case.
  auto row = q.QueryRow(sql, args);
  if (!row) {
    if (b::Is(row.error(), ErrNoRows)) return std::optional<std::string>();
    return b::Fail(row.error());
  }
  return std::optional<std::string>(row->Text(0));
}

}  // namespace

// ------------------------------------------------------------ per file

std::vector<std::string> Repo::GetTags(std::string_view hash) {
  // A failing query gives the same empty list as a file without tags.
  std::vector<std::string> out;
  auto st = DB->Each("SELECT tag FROM tags WHERE hash = ? AND deleted = 0 ORDER BY tag", {hash},
                     [&](const Row& r) -> b::Status {
                       out.push_back(r.Text(0));
                       return {};
                     });
  if (!st) return {};
  return out;
}

// As with GetTags, a failing query reads as no meta, and removed keys are filtered out by the
// query.
std::map<std::string, std::string> Repo::GetMeta(std::string_view hash) {
  std::map<std::string, std::string> out;
  auto st = DB->Each("SELECT key, value FROM meta WHERE hash = ? AND deleted = 0 ORDER BY key", {hash},
                     [&](const Row& r) -> b::Status {
                       out[r.Text(0)] = r.Text(1);
                       return {};
                     });
  if (!st) return {};
  return out;
}

bool Repo::IsHead(std::string_view hash) {
  // QueryRow reports a missing row as an error, so one test on `row` covers both outcomes. A hash
  // the catalogue has never seen therefore counts as a head too.
  auto row = DB->QueryRow("SELECT 1 FROM relations WHERE to_hash = ? AND type = ? AND deleted = 0", {hash, kPrevVersion});
  return !row;  // no superseding relation, or a failing query
}

// Tries the most exact meaning first: full hash, unique hash prefix, head of a name, then the
// newest live file of that name.
b::Result<std::string> Repo::ResolveRef(std::string_view ref) {
  if (hexLike(ref)) {
    // A reference of 64 hex digits ends in this branch, found or not, and is never tried as a
    // name. The query does not look at `deleted`, so a tombstoned file still resolves by its hash.
    if (ref.size() == 64) {
      auto h = firstText(*DB, "SELECT hash FROM files WHERE hash = ?", {ref});
      if (!h) return b::Fail(h.error());
      if (*h) return std::move(**h);
      return b::Failf("no file with hash %s", ref);
    }
    // The reference holds only hex digits, so it carries no LIKE wildcard.
    std::vector<std::string> found;
    // Two rows are enough to tell a unique prefix from an ambiguous one. With hashes starting
    // abcdef01 and abcdef02, "abcdef" finds both and fails, while "abcdef01" finds one.
    auto st = DB->Each("SELECT hash FROM files WHERE hash LIKE ? || '%' LIMIT 2", {ref}, [&](const Row& r) -> b::Status {
      found.push_back(r.Text(0));
      return {};
    });
    if (st && found.size() == 1) return std::move(found[0]);
    if (st && found.size() > 1) return b::Failf("ambiguous hash prefix %s", ref);
    // No match (or an unreadable prefix): the reference may still be a name.
  }
  auto head = firstText(*DB, kHeadOfName, {ref, kPrevVersion});
  if (!head) return b::Fail(head.error());
  if (*head) return std::move(**head);
  // Reached when the name has no head to offer, for example when the newer version is tombstoned
  // but its relation still marks the older one as superseded. The newest live file is taken
  // whatever its relations.
  auto any = firstText(*DB, "SELECT hash FROM files WHERE name = ? AND deleted = 0 ORDER BY ts DESC LIMIT 1", {ref});
  if (!any) return b::Fail(any.error());
  if (*any) return std::move(**any);
  return b::Failf("no file matching %q", ref);
}

// ------------------------------------------------------------ lists

b::Result<std::vector<FileRec>> Repo::ListFiles(bool allVersions) {
  if (allVersions)
    return readFiles(*DB, std::string(kFileColumns) + " WHERE deleted = 0 ORDER BY name, ts DESC", {});
  // Without allVersions, a file is hidden as soon as one live prev-version relation points to it.
  // Removing that relation brings the file back into the list.
  const Arg args[] = {kPrevVersion};
  return readFiles(*DB,
                   std::string(kFileColumns) +
                       " f WHERE f.deleted = 0 AND NOT EXISTS (SELECT 1 FROM relations r WHERE r.to_hash = f.hash "
                       "AND r.type = ? AND r.deleted = 0) ORDER BY f.name, f.ts DESC",
                   args);
}

// Visits tombstoned rows as well, in rowid order and strictly beyond `after`, so a caller can
// resume by passing the last row number it was given.
b::Status Repo::EachFileRow(int64_t after, const std::function<b::Status(int64_t row, const FileRec&)>& take) {
  // The first six columns must match fileFromRow; rowid and deleted follow as columns 6 and 7.
  return DB->Each("SELECT hash, name, length, piece_length, mime, COALESCE(ts, 0), rowid, deleted FROM files "
                  "WHERE rowid > ? ORDER BY rowid",
                  {after}, [&](const Row& r) -> b::Status {
                    FileRec f = detail::fileFromRow(r);
                    f.Deleted = r.Int(7) != 0;
                    return take(r.Int(6), f);
                  });
}

// Sorting on `deleted` first puts the live files ahead of the tombstoned ones. The flag itself is
// not selected, so the records do not carry it.
b::Result<std::vector<FileRec>> Repo::ListFilesAny() {
  return readFiles(*DB, std::string(kFileColumns) + " ORDER BY deleted, name, ts DESC", {});
}

b::Result<std::vector<FileRec>> Repo::ListFilesNamed(std::string_view name) {
  const Arg args[] = {name};
  return readFiles(*DB, std::string(kFileColumns) + " WHERE deleted = 0 AND name = ? ORDER BY ts DESC", args);
}

b::Result<std::vector<std::string>> Repo::CollectionNames() {
  constexpr std::string_view kSuffix = ".collection";
  std::vector<std::string> out;
  // DISTINCT folds the versions of one collection into a single name. The order is that of the
  // full stored names, before the suffix is cut.
  auto st = DB->Each("SELECT DISTINCT name FROM files WHERE deleted = 0 AND name LIKE '%.collection' ORDER BY name", {},
                     [&](const Row& r) -> b::Status {
                       if (r.IsNull(0)) return {};
                       std::string n = r.Text(0);
                       // LIKE ignores case: ".COLLECTION" is listed, but whole.
                       if (n.ends_with(kSuffix)) n.resize(n.size() - kSuffix.size());
                       out.push_back(std::move(n));
                       return {};
                     });
  if (!st) return b::Fail(st.error());
  return out;
}

// Reads each table once and groups the rows by hash, so a screen with many files needs no query
// per file. If one query fails, the whole index is discarded rather than returned half filled.
b::Result<ListingIndex> Repo::Listing() {
  ListingIndex ix;
  auto st = DB->Each("SELECT hash, tag FROM tags WHERE deleted = 0 ORDER BY hash, tag", {}, [&](const Row& r) -> b::Status {
    ix.tags[r.Text(0)].push_back(r.Text(1));
    return {};
  });
  if (!st) return b::Fail(st.error());
  st = DB->Each("SELECT hash, key, value FROM meta WHERE deleted = 0 ORDER BY hash, key", {}, [&](const Row& r) -> b::Status {
    ix.meta[r.Text(0)][r.Text(1)] = r.Text(2);
    return {};
  });
  if (!st) return b::Fail(st.error());
  // This node's own rows are left out, and the newest holding comes first within each hash. The
  // WHERE is appended directly, so kHolderColumns has to bring the FROM clause and the pb alias.
  st = DB->Each("SELECT pb.hash, " + std::string(kHolderColumns) + " WHERE pb.node_id != ? ORDER BY pb.hash, pb.ts DESC",
                {Config.NodeID}, [&](const Row& r) -> b::Status {
                  ix.holders[r.Text(0)].push_back(readHolder(r, 1));
                  return {};
                });
  if (!st) return b::Fail(st.error());
  // Applies the same rule as Repo::IsHead, gathered for all files at once.
  st = DB->Each("SELECT DISTINCT to_hash FROM relations WHERE type = ? AND deleted = 0", {kPrevVersion},
                [&](const Row& r) -> b::Status {
                  ix.superseded.insert(r.Text(0));
                  return {};
                });
  if (!st) return b::Fail(st.error());
  // Only hashes with at least one row get an entry; PartialPieces answers 0 for the others.
  st = DB->Each("SELECT hash, COUNT(*) FROM partial_pieces GROUP BY hash", {}, [&](const Row& r) -> b::Status {
    ix.partial[r.Text(0)] = r.Int(1);
    return {};
  });
  if (!st) return b::Fail(st.error());
  return ix;
}

std::vector<std::string> ListingIndex::Tags(const std::string& hash) const {
  // Uses find because the method is const and a lookup must not add an entry; an unknown hash
  // gives an empty list.
  auto it = tags.find(hash);
  return it == tags.end() ? std::vector<std::string>() : it->second;
}

std::map<std::string, std::string> ListingIndex::Meta(const std::string& hash) const {
  auto it = meta.find(hash);
  return it == meta.end() ? std::map<std::string, std::string>() : it->second;
}

std::vector<Holder> ListingIndex::Holders(const std::string& hash) const {
  auto it = holders.find(hash);
  return it == holders.end() ? std::vector<Holder>() : it->second;
}

int64_t ListingIndex::PartialPieces(const std::string& hash) const {
  auto it = partial.find(hash);
  return it == partial.end() ? 0 : it->second;
}

// ------------------------------------------------------------ qualified names

std::pair<std::string, std::string> SplitSuffix(std::string_view stored) {
  // At most one suffix is removed, the first in TypeSuffixes that fits. "sales.orders.table" gives
  // "sales.orders" and ".table"; without a match the second part is empty.
  for (std::string_view suffix : TypeSuffixes)
    if (stored.ends_with(suffix))
      return {std::string(stored.substr(0, stored.size() - suffix.size())), std::string(suffix)};
  return {std::string(stored), {}};
}

// The main database is implied, so its prefix is never written: "main" and "t" give "t", while
// "db" and "t" give "db.t".
std::string JoinName(std::string_view db, std::string_view name) {
  if (db.empty() || db == "main") return std::string(name);
  std::string out(db);
  out.append(".").append(name);
  return out;
}

// Drops the type suffix, then splits at the first dot only: "a.b.c" is "b.c" in database "a". A
// name without a dot belongs to "main".
std::pair<std::string, std::string> SplitName(std::string_view qualified) {
  auto [rest, suffix] = SplitSuffix(qualified);
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return {"main", rest};
  return {rest.substr(0, dot), rest.substr(dot + 1)};
}

std::string DatabaseOf(std::string_view qualified) { return SplitName(qualified).first; }

std::string NormalizeName(std::string_view qualified) {
  // The suffix is kept aside because SplitName would lose it. "main.orders.table" becomes
  // "main.orders" plus ".table", then "orders", and finally "orders.table".
  auto [rest, suffix] = SplitSuffix(qualified);
  auto [db, name] = SplitName(rest);
  return JoinName(db, name) + suffix;
}

}  // namespace quorl::repo
