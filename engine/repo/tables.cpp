// Table commits: a list of tables and collections, each turned into a
// manifest blob and committed with its version link and carried-over
// catalogue data in ONE signed txn op, so a change across several tables
// lands on every node at once or not at all.
//
// The manifest text is part of the library's format: every node and every
// reader hashes and parses these bytes, so the layout below is fixed (keys in
// byte order, one member per line indented by one space a level, <, > and &
// escaped, shortest round-trip numbers, caller-supplied JSON kept token for
// token).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>

#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

const b::Error ErrStaleBase = b::Error::New("stale base");

bool CommitPhases() {
  static const bool on = !b::EnvString("QUORL_COMMIT_PHASES").empty();
  return on;
}

// Read once at program start.
[[maybe_unused]] static const bool kCommitPhasesAtStart = CommitPhases();

namespace {

constexpr std::string_view kManifestMime = "application/json";

// Lays valid JSON text out again: white space between tokens is dropped and,
// with a non-empty indent, every member and every closing bracket of a
// non-empty object or list goes on its own line, indented per level; empty
// ones stay [] and {}. Literals and numbers are copied as written; inside
// strings <, > and & (and the line and paragraph separators) are escaped so
// the text can be embedded in a web page, everything else is copied.
std::string relayout(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  auto nextSignificant = [&](size_t i) {
    while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) ++i;
    return i;
  };
  for (size_t i = 0; i < in.size();) {
    const char c = in[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': ++i; break;
      case '{':
      case '[': {
        size_t j = nextSignificant(i + 1);
        const char close = c == '{' ? '}' : ']';
        if (j < in.size() && in[j] == close) {
          out += c;
          out += close;
          i = j + 1;
          break;
        }
        out += c;
        newline(++depth);
        ++i;
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += c;
        ++i;
        break;
      case ',':
        out += ',';
        newline(depth);
        ++i;
        break;
      case ':':
        out += indent.empty() ? ":" : ": ";
        ++i;
        break;
      case '"': {
        out += '"';
        ++i;
        while (i < in.size() && in[i] != '"') {
          const char s = in[i];
          if (s == '\\' && i + 1 < in.size()) {
            out.append(in.substr(i, 2));
            i += 2;
          } else if (s == '<') {
            out += "\\u003c", ++i;
          } else if (s == '>') {
            out += "\\u003e", ++i;
          } else if (s == '&') {
            out += "\\u0026", ++i;
          } else if (s == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
            out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 3;
          } else {
            out += s, ++i;
          }
        }
        out += '"';
        ++i;
        break;
      }
      default:
        // A number or a literal: copied up to the next delimiter.
        while (i < in.size() && std::string_view(",:]} \t\r\n").find(in[i]) == std::string_view::npos)
          out += in[i++];
    }
  }
  return out;
}

// A caller's JSON text in compact form; an error when it is not JSON.
b::Result<std::string> compactRaw(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return b::Fail(v.error());
  return relayout(raw, "");
}

bool isEncrypted(const TableEntry& e) {
  if (!e.Encrypted) return false;
  auto v = json::Parse(*e.Encrypted);
  // Text that is not JSON fails the manifest when it is written.
  return !(v && v->is_boolean() && !v->get<bool>());
}

json::Value stringList(const std::vector<std::string>& v) {
  json::Value out = json::Value::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

json::Value subOp(std::string_view type, json::Value body) {
  return json::Value{{"type", type}, {"body", std::move(body)}};
}

// Writes the manifest to its temporary file; a failure part-way leaves the
// file behind, as it is removed only once the bytes are all there.
b::Status writeTemp(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  b::Status st = b::WriteAllFD(fd, data);
  if (::close(fd) != 0 && st) st = b::Fail(b::SysError("close", path, errno));
  return st;
}

using Clock = std::chrono::steady_clock;
double millisSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Removes a file when the scope ends, whichever way it ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

b::Result<std::string> TableManifest(const TableEntry& e) {
  // Compact JSON per top-level key; the map keeps byte order.
  std::map<std::string, std::string> keys;
  auto put = [&](const std::string& key, const json::Value& v) -> bool {
    auto t = json::Write(v);
    if (!t) return false;  // a statistic that is not a finite number: the key is left out
    keys[key] = std::move(*t);
    return true;
  };
  const bool encrypted = isEncrypted(e);

  if (e.Compacted) put("compacted", true);
  if (e.Encrypted) {
    auto t = compactRaw(*e.Encrypted);
    if (!t) return b::Failf("manifest of %s: encryption marker: %w", e.Name, t.error());
    keys["encrypted"] = std::move(*t);
  }
  if (!e.Indexes.empty()) put("indexes", stringList(e.Indexes));
  if (!e.IxText.empty()) put("ixText", stringList(e.IxText));
  put("members", e.Members ? stringList(*e.Members) : json::Value(nullptr));
  put("name", e.Name);
  put("quorlTable", 1);
  if (!e.Schema.empty()) {
    json::Value cols = json::Value::array();
    for (const auto& c : e.Schema) cols.push_back({{"name", c.Name}, {"type", c.Type}});
    put("schema", cols);
  }
  if (!encrypted && e.Stats) put("stats", json::Value(*e.Stats));
  if (!encrypted && e.StrStats) put("strStats", json::Value(*e.StrStats));
  if (!e.TextIndex.empty()) put("textIndex", stringList(e.TextIndex));

  // Extra supplies keys the entry leaves out, never replaces one, and never
  // gives statistics to an encrypted table.
  for (const auto& [key, raw] : e.Extra) {
    if (keys.contains(key)) continue;
    if (encrypted && (key == "stats" || key == "strStats")) continue;
    auto t = compactRaw(raw);
    if (!t) return b::Failf("manifest of %s: key %q: %w", e.Name, key, t.error());
    keys[key] = std::move(*t);
  }

  std::string doc = "{";
  for (const auto& [key, val] : keys) {
    if (doc.size() > 1) doc += ',';
    doc += json::QuoteString(key);
    doc += ':';
    doc += val;
  }
  doc += '}';
  return relayout(doc, " ");
}

b::Result<std::vector<TableResult>> Repo::CommitTables(const std::vector<TableEntry>& entries) {
  std::lock_guard lk(s_->appendMu);
  const bool timing = CommitPhases();
  const auto lockedAt = Clock::now();
  double importMs = 0;

  std::vector<TableResult> results;
  json::Value subs = json::Value::array();
  // The manifests (and the entries' own files) are placed in the store
  // after every entry is checked, all at once: each placing waits for the
  // disk twice (the file, then its folder), and a commit of a table with
  // its offsets or its collections waited for each in turn.
  struct Placing {
    std::string hash;
    const std::string* tmp;
  };
  std::vector<Placing> placings;
  std::deque<RemoveOnExit> temps;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TableEntry& e = entries[i];
    auto manifest = TableManifest(e);
    if (!manifest) return b::Fail(manifest.error());

    const std::string tmp = Root + b::Sprintf("/.commit-%d-%d.json", int64_t(::getpid()), int64_t(i));
    // The import copies the file into the blob store; it is not needed after.
    RemoveOnExit& kept = temps.emplace_back();
    kept.path = tmp;
    if (auto st = writeTemp(tmp, *manifest); !st) return b::Fail(st.error());

    auto blocks = merkle::HashBlocksFile(tmp);
    if (!blocks) return b::Fail(blocks.error());
    const int64_t pieceLength = merkle::ChoosePieceLength(blocks->Length);
    auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, pieceLength);
    if (!tree) return b::Fail(tree.error());
    const std::string hash = b::HexEncode(tree->PiecesRoot);

    // No version yet is an answer; a catalogue that cannot be read is not,
    // or this commit would start a second, unlinked history of the name.
    std::string prev;
    if (auto head = ResolveRef(e.Name)) {
      prev = std::move(*head);
    } else if (b::As<SQLiteCode>(head.error())) {
      return b::Failf("finding the head of %s: %w", e.Name, head.error());
    }

    if (e.Guard && prev != e.Base)
      return b::Failf("%w: %s moved from %.10s to %.10s while this commit was being built", ErrStaleBase, e.Name,
                      e.Base, prev);

    if (hash == prev) {
      results.push_back(TableResult{e.Name, hash, "", true, 0});
      continue;
    }

    std::vector<json::Value> pre;
    for (size_t k = 0; k < e.PreSubs.size(); ++k) {
      auto v = json::Parse(e.PreSubs[k]);
      if (!v) return b::Failf("table %s: sub-operation %d: %w", e.Name, int64_t(k), v.error());
      if (!v->is_object()) return b::Failf("table %s: sub-operation %d is not a JSON object", e.Name, int64_t(k));
      pre.push_back(std::move(*v));
    }

    placings.push_back({hash, &kept.path});
    for (const auto& [blob, path] : e.PreBlobs) placings.push_back({blob, &path});
    for (auto& v : pre) subs.push_back(std::move(v));
    json::Value add{{"hash", hash},
                    {"name", e.Name},
                    {"length", blocks->Length},
                    {"piece_length", pieceLength},
                    {"mime", kManifestMime}};
    if (!tree->PieceLayer.empty()) add["layer_b64"] = b::Base64Encode(tree->PieceLayer);
    subs.push_back(subOp("file_add", std::move(add)));
    if (!prev.empty()) {
      subs.push_back(subOp("rel_add", {{"from", hash}, {"to", prev}, {"rel", "prev-version"}}));
      for (const auto& tag : GetTags(prev)) subs.push_back(subOp("tag_add", {{"hash", hash}, {"tag", tag}}));
      for (const auto& [key, value] : GetMeta(prev)) {
        if (key == "members" || (key == "schema" && !e.Schema.empty())) continue;
        subs.push_back(subOp("meta_set", {{"hash", hash}, {"key", key}, {"value", value}}));
      }
    }
    const size_t members = e.Members ? e.Members->size() : 0;
    subs.push_back(subOp("meta_set", {{"hash", hash}, {"key", "members"}, {"value", std::to_string(members)}}));
    if (!e.Schema.empty()) {
      std::string schema;
      for (const auto& c : e.Schema) {
        if (!schema.empty()) schema += ", ";
        schema += c.Name + " " + c.Type;
      }
      subs.push_back(subOp("meta_set", {{"hash", hash}, {"key", "schema"}, {"value", schema}}));
    }
    results.push_back(TableResult{e.Name, hash, prev, false, static_cast<int64_t>(manifest->size())});
  }

  if (subs.empty()) {
    if (results.empty()) return b::Failf("nothing to commit \u2014 no table changed");
    return results;
  }

  const auto importAt = Clock::now();
  std::vector<b::Status> placed(placings.size());
  // Each placing mostly waits for the disk, so more of them than there are
  // processors overlap well; but a group commit may carry many entries, and
  // the pool keeps every thread it was ever asked for.
  constexpr size_t kPlacers = 16;
  b::ParallelFor(placings.size(), std::min(placings.size(), kPlacers),
                 [&](size_t k) { placed[k] = ImportBlob(placings[k].hash, *placings[k].tmp); });
  for (auto& st : placed)
    if (!st) return b::Fail(st.error());
  if (timing) importMs = millisSince(importAt, Clock::now());

  const auto appendAt = Clock::now();
  auto op = s_->appendOpLocked("txn", json::Value{{"ops", std::move(subs)}});
  if (!op) return b::Fail(op.error());
  if (timing) {
    const auto done = Clock::now();
    const double lock = millisSince(lockedAt, done), append = millisSince(appendAt, done);
    std::string line = b::Sprintf("commit-phases lock=%.2f prep=%.2f import=%.2f append=%.2f ms\n", lock,
                                  lock - importMs - append, importMs, append);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return results;
}

}  // namespace quorl::repo
