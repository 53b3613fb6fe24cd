// The full-text index: one FTS5 row per live file (its name, live tags, live
// meta flattened into words and, for text files, the beginning of the
// content), found again through fts_map, and the search over it.
//
// The index is derived data: every change of a file's rows rebuilds that
// file's entry through the same transaction or handle, so the entry stands
// or falls with the change.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

using namespace detail;

namespace {

constexpr int64_t kDefaultSearchLimit = 50;

bool textMime(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "application/xml" ||
         mime == "image/svg+xml";
}

// Every run of control characters other than tab and line feed becomes one
// blank; the other bytes are kept as they are.
std::string blankControls(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inRun = false;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 && c != '\t' && c != '\n') {
      if (!inRun) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    out += ch;
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The user's words as an FTS5 expression that can only mean "all of these
// words": each one a quoted string (so no operator, column filter or
// bracket in it is read as syntax), the last one a prefix. Empty when the
// query has no words. A NUL would end FTS5's reading of the expression
// inside a quoted string; it separates tokens anyway, so it is written as
// a blank.
std::string matchExpr(std::string_view query) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < query.size();) {
    while (i < query.size() && isSpace(query[i])) ++i;
    size_t start = i;
    while (i < query.size() && !isSpace(query[i])) ++i;
    if (i > start) words.push_back(query.substr(start, i - start));
  }
  std::string expr;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k) expr += ' ';
    expr += '"';
    for (char c : words[k]) {
      if (c == '"') expr += '"';
      expr += c == '\0' ? ' ' : c;
    }
    expr += '"';
  }
  if (!expr.empty()) expr += '*';
  return expr;
}

// A blob's folder under the store's blobs: the value of its hash's first
// two (lower-case hex) digits, or -1.
int folderOf(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (name.size() < 2) return -1;
  const int hi = digit(name[0]), lo = digit(name[1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Which blob folders the store holds, from one listing; none when the
// listing fails for another reason than there being no blobs at all.
std::optional<std::array<bool, 256>> blobFolders(const std::string& root) {
  std::array<bool, 256> held{};
  DIR* d = ::opendir((root + "/blobs").c_str());
  if (!d) {
    if (errno == ENOENT) return held;
    return std::nullopt;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (int f = folderOf(name); f >= 0 && name.size() == 2) held[static_cast<size_t>(f)] = true;
  }
  ::closedir(d);
  return held;
}

// The rows a file's entry is made of, in one statement: its description
// (kind 0), then its live tags (1) and its live meta (2), each in key order.
// One statement rather than three: an ingest builds thousands of entries
// per transaction, and each statement run costs as much again as its reads.
constexpr std::string_view kEntryRows =
    "SELECT 0, name, mime, length FROM files WHERE hash = ?1 AND deleted = 0 "
    "UNION ALL SELECT 1, tag, NULL, NULL FROM tags WHERE hash = ?1 AND deleted = 0 "
    "UNION ALL SELECT 2, key, value, NULL FROM meta WHERE hash = ?1 AND deleted = 0";

// Where a file's entry is: read back only by the drop of entries, which
// names the table, so an ingest writes many in one statement (Batched).
constexpr Deferrable kMapWrite{"INSERT OR REPLACE INTO fts_map (hash, fts_rowid) VALUES ", "(?, ?)", "", "fts_map"};

// What a file's entry is made of, as read.
struct EntryRows {
  bool live = false;  // a removed or unknown file has no entry
  std::string name, mime;
  int64_t length = 0;
  std::vector<std::string> tags;
  std::vector<std::pair<std::string, std::string>> meta;

  // Row r of kEntryRows (kind, then three columns from `at`).
  void Take(const Row& r, size_t at) {
    switch (r.Int(at - 1)) {
      case 0:
        live = true;
        name = r.Text(at), mime = r.Text(at + 1), length = r.Int(at + 2);
        break;
      case 1: tags.push_back(r.Text(at)); break;
      default: meta.emplace_back(r.Text(at), r.Text(at + 1));
    }
  }
};

// The entry written through q.
b::Status writeEntry(Repo& r, Dbq& q, std::string_view hash, EntryRows& e, bool mayHold) {
  // Key order, as one file's rows come from their indexes.
  std::sort(e.tags.begin(), e.tags.end());
  std::sort(e.meta.begin(), e.meta.end());
  std::string tags, meta;
  for (const auto& t : e.tags) {
    if (!tags.empty()) tags += ' ';
    tags += t;
  }
  for (const auto& [key, value] : e.meta) {
    if (!meta.empty()) meta += ' ';
    meta += flattenMetaForFts(key, value);
  }
  // The engine's own table files are binary or bookkeeping: never read.
  std::string content =
      EngineFileName(e.name) ? std::string() : StateOf(r).extractContent(hash, e.mime, e.length, mayHold);
  auto ins = q.Exec("INSERT INTO fts (hash, name, tags, meta, content) VALUES (?, ?, ?, ?, ?)",
                    {hash, e.name, tags, meta, std::move(content)});
  if (!ins) return b::Fail(ins.error());
  return q.Defer(kMapWrite, {hash, ins->LastInsertID});
}

// One file's entry written through q, where it has none.
b::Status addEntry(Repo& r, Dbq& q, std::string_view hash, bool mayHold) {
  EntryRows e;
  auto st = q.Each(kEntryRows, {hash}, [&](const Row& row) -> b::Status {
    e.Take(row, 1);
    return {};
  });
  if (!st) return st;
  if (!e.live) return {};
  return writeEntry(r, q, hash, e, mayHold);
}

// Files whose entries are read in one statement by addEntries.
constexpr size_t kEntriesRead = 32;

// kEntryRows for kEntriesRead files at once, each row led by its hash.
const std::string& entriesRows() {
  static const std::string sql = [] {
    std::string in = "IN (";
    for (size_t i = 1; i <= kEntriesRead; ++i) in += (i > 1 ? ", ?" : "?") + std::to_string(i);
    in += ")";
    return "SELECT hash, 0, name, mime, length FROM files WHERE hash " + in + " AND deleted = 0 " +
           "UNION ALL SELECT hash, 1, tag, NULL, NULL FROM tags WHERE hash " + in + " AND deleted = 0 " +
           "UNION ALL SELECT hash, 2, key, value, NULL FROM meta WHERE hash " + in + " AND deleted = 0";
  }();
  return sql;
}

// The entries of these files written through q, where they have none,
// their rows read kEntriesRead files to a statement; `mayHold` says for
// each whether its blob may be here.
b::Status addEntries(Repo& r, Dbq& q, std::span<const std::string_view> hashes, std::span<const char> mayHold) {
  std::vector<Arg> args;
  std::vector<EntryRows> entries(kEntriesRead);
  for (size_t at = 0; at < hashes.size(); at += kEntriesRead) {
    const size_t n = std::min(kEntriesRead, hashes.size() - at);
    args.clear();
    // A short run repeats its last file: one statement text for every run.
    for (size_t i = 0; i < kEntriesRead; ++i) args.emplace_back(hashes[at + std::min(i, n - 1)]);
    for (auto& e : entries) e = EntryRows();
    auto st = q.Each(entriesRows(), args, [&](const Row& row) -> b::Status {
      const std::string h = row.Text(0);
      for (size_t i = 0; i < n; ++i)
        if (hashes[at + i] == h) {
          entries[i].Take(row, 2);
          break;
        }
      return {};
    });
    if (!st) return st;
    for (size_t i = 0; i < n; ++i)
      if (entries[i].live)
        if (auto w = writeEntry(r, q, hashes[at + i], entries[i], mayHold[at + i] != 0); !w) return w;
  }
  return {};
}

// Where these files' entries are, read kEntriesRead files to a statement:
// an ingest drops the entries of thousands of files per transaction, and
// most of them have none to drop.
const std::string& mapRows() {
  static const std::string sql = [] {
    std::string in;
    for (size_t i = 1; i <= kEntriesRead; ++i) in += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return "SELECT fts_rowid, hash FROM fts_map WHERE hash IN (" + in + ")";
  }();
  return sql;
}

// The entries of these files dropped through q. FTS5 writes a change to its
// index in row id order: a row id lower than the one it wrote last makes it
// write out what it holds as a segment of its own, and segments are merged
// again and again as the index grows. So the old rows go in row id order,
// all before any new row is written (new rows take the highest ids).
b::Status dropEntries(Dbq& q, const Touched& touch) {
  std::vector<std::pair<int64_t, std::string>> old;
  std::vector<Arg> args;
  args.reserve(kEntriesRead);
  for (auto it = touch.begin(); it != touch.end();) {
    args.clear();
    // A short run repeats its last file: one statement text for every run.
    for (auto last = it; args.size() < kEntriesRead;) {
      if (it != touch.end()) last = it++;
      args.emplace_back(std::string_view(*last));
    }
    auto st = q.Each(mapRows(), args, [&](const Row& row) -> b::Status {
      old.emplace_back(row.Int(0), row.Text(1));
      return {};
    });
    if (!st) return st;
  }
  std::sort(old.begin(), old.end());
  for (const auto& [rowid, h] : old) {
    if (auto d = q.Exec("DELETE FROM fts WHERE rowid = ?", {rowid}); !d) return b::Fail(d.error());
    if (auto d = q.Exec("DELETE FROM fts_map WHERE hash = ?", {h}); !d) return b::Fail(d.error());
  }
  return {};
}

// One file's entry rebuilt through q, every statement on q.
b::Status rebuildEntry(Repo& r, Dbq& q, std::string_view hash, bool mayHold) {
  if (auto st = dropEntries(q, Touched{std::string(hash)}); !st) return st;
  return addEntry(r, q, hash, mayHold);
}

}  // namespace

std::string Repo::State::extractContent(std::string_view hash, std::string_view mime, int64_t length, bool mayHold) {
  if (!mayHold || !textMime(mime) || length <= 0) return {};
  // Only the local copy is read: a blob held only by the tier is not
  // fetched for indexing, so no tier lookup is needed first.
  const std::string path = store.BlobPath(hash);
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string buf(static_cast<size_t>(std::min(length, kFtsContentCap)), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got = 0;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return blankControls(buf);
}

// Many files at once: one listing of the blob folders spares opening
// each blob that cannot be there (most of the files an ingest brings are
// held by other nodes, and a failed open walks the path in the kernel).
// Whoever places a blob later refreshes its file's entry after this
// transaction commits, as it waits for the write lock this one holds.
//
// Through a transaction, every old entry goes before the first new one is
// written (see dropEntries); on the bare handle each file's refresh is a
// transaction of its own.
b::Status Repo::State::refreshTouched(Dbq& q, const Touched& touch) {
  constexpr size_t kListFrom = 16;
  const auto held = touch.size() >= kListFrom ? blobFolders(store.Root) : std::nullopt;
  const bool inTx = dynamic_cast<Database*>(&q) == nullptr;
  if (inTx)
    if (auto st = dropEntries(q, touch); !st) return st;
  std::vector<std::string_view> hashes;
  std::vector<char> mayHold;
  hashes.reserve(touch.size());
  mayHold.reserve(touch.size());
  for (const auto& h : touch) {
    const int f = folderOf(h);
    const bool may = !held || f < 0 || (*held)[static_cast<size_t>(f)];
    if (!inTx) {
      if (auto st = refreshFtsQ(q, h, may); !st) return st;
      continue;
    }
    hashes.push_back(h);
    mayHold.push_back(may);
  }
  return addEntries(store, q, hashes, mayHold);
}

b::Status Repo::State::refreshFtsQ(Dbq& q, std::string_view hash, bool mayHold) {
  // On the bare handle each statement would stand alone, and two refreshes
  // of one file could each delete the old row and each insert a new one.
  // A transaction of its own (immediate, so it waits for SQLite's write
  // lock before reading the old row id) makes them take turns.
  if (auto* db = dynamic_cast<Database*>(&q)) {
    auto tx = db->Begin();
    if (!tx) return b::Fail(tx.error());
    if (auto st = rebuildEntry(store, **tx, hash, mayHold); !st) return st;
    return (*tx)->Commit();
  }
  return rebuildEntry(store, q, hash, mayHold);
}

b::Status Repo::State::refreshFtsPlaced(std::string_view hash) {
  auto tx = store.DB->Begin();
  if (!tx) return b::Fail(tx.error());
  // Only a text file's entry holds its content: any other's reads the same
  // with the blob as without it, and writing it again cost a synced commit
  // on the path of every record a peer sends. Read under the write lock, so
  // that an ingest that recorded the file before its blob was here has
  // committed; a transaction that wrote nothing commits without a sync.
  auto row = (*tx)->QueryRow("SELECT name, mime FROM files WHERE hash = ? AND deleted = 0", {hash});
  if (!row && !b::Is(row.error(), ErrNoRows)) return b::Fail(row.error());
  if (row && (EngineFileName(row->Text(0)) || !textMime(row->Text(1)))) return (*tx)->Commit();
  if (auto st = rebuildEntry(store, **tx, hash, true); !st) return st;
  return (*tx)->Commit();
}

b::Status Repo::RefreshFts(std::string_view hash) { return s_->refreshFtsQ(*DB, hash); }

b::Result<std::vector<FileRec>> Repo::Search(std::string_view query, std::string_view tag, bool allVersions,
                                             int64_t limit) {
  const std::string expr = matchExpr(query);
  if (expr.empty()) return std::vector<FileRec>();
  if (limit <= 0) limit = kDefaultSearchLimit;
  // Four times the page, so that the tag and head filters below usually
  // still fill it.
  const int64_t rows = limit > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max() : limit * 4;

  const Arg args[] = {expr, rows};
  auto found = readFiles(*DB,
                         "SELECT f.hash, f.name, f.length, f.piece_length, f.mime, COALESCE(f.ts, 0) FROM fts "
                         "JOIN files f ON f.hash = fts.hash WHERE fts MATCH ? AND f.deleted = 0 "
                         "ORDER BY bm25(fts) LIMIT ?",
                         args);
  if (!found) return b::Fail(found.error());
  std::vector<FileRec>& ranked = *found;

  std::vector<FileRec> out;
  for (auto& f : ranked) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (!tag.empty()) {
      auto tags = GetTags(f.Hash);
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) continue;
    }
    if (!allVersions && !IsHead(f.Hash)) continue;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorl::repo
