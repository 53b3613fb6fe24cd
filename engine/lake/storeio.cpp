// Store roots, the access preamble, SQL quoting, the manifest format, and
// reading, writing, listing and judging manifests.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/json/json.h"
#include "engine/lake/storeinternal.h"
#include "engine/lake/stores.h"

namespace quorl::lake {

namespace si = storeinternal;

namespace {

using storeinternal::trimSpace;
using storeinternal::dropTrailingSlashes;

std::string_view dropOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Lexical clean of a slash path: repeated separators, "." and ".." resolved,
// no trailing separator; "." for an empty result.
std::string cleanPath(std::string_view p) {
  // Elements are views into p, gathered as a stack and joined at the end. For example
  // "/a/./b//../c" pushes a and b, pops b at "..", pushes c and gives "/a/c".
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the text after the last slash, possibly empty, is handled
  // like other elements; i then becomes p.size() + 1 and the loop ends. An empty p makes one pass
  // and yields ".".
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    std::string_view el = p.substr(i, e - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("../../a" stays as it is) and a rooted one drops it
      // ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(el);
    } else {
      parts.push_back(el);
    }
    i = e + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// --------------------------------------------------------- manifest JSON

json::Ordered memberJSON(const StoreMember& m) {
  // Path and bytes are written even when empty or zero, the other fields only when they hold
  // something. A reader therefore sees an absent key where the figure was not recorded, which
  // StaleIn relies on when it treats a zero MTime or Rows as nothing to compare.
  json::Ordered o = json::Ordered::object();
  o["path"] = m.Path;
  o["bytes"] = m.Bytes;
  if (m.Rows) o["rows"] = m.Rows;
  if (m.MTime) o["mtime"] = m.MTime;
  if (!m.Part.empty()) o["part"] = m.Part;
  return o;
}

// One body serves numeric and text statistics, since both are maps of member to column to a list
// of bounds.
template <class Stats>
json::Ordered statsJSON(const Stats& s) {
  json::Ordered o = json::Ordered::object();
  for (const auto& [member, cols] : s) {
    json::Ordered c = json::Ordered::object();
    for (const auto& [col, pair] : cols) c[col] = pair;
    o[member] = std::move(c);
  }
  return o;
}

// Type-checked field reads: a value of the wrong type is an error, an absent
// or null key leaves the field as it is.
struct Decoder {
  // The first failure is the one kept. Reading goes on after it, so the fields may be partly
  // filled, and the caller must look at err before using them.
  base::Error err;
  void fail(std::string_view key, std::string_view want) {
    if (!err) err = base::Errorf("json: cannot read %q: want %s", key, want);
  }
  // Returns a pointer into o, valid only while o lives, or null for an absent key and for an
  // explicit null alike.
  const json::Value* at(const json::Value& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void str(const json::Value& o, const char* key, std::string& out) {
    if (auto v = at(o, key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(key, "a text");
    }
  }
  // A number written as a float is accepted when it has no fraction: 1200.0 reads as 1200, while
  // 12.5 is a failure.
  void i64(const json::Value& o, const char* key, int64_t& out) {
    if (auto v = at(o, key)) {
      if (v->is_number_integer())
        out = v->get<int64_t>();
      else if (v->is_number_float() && v->get<double>() == double(int64_t(v->get<double>())))
        out = int64_t(v->get<double>());
      else
        fail(key, "an integer");
    }
  }
  // A wrong container or element type ends the list at once, but a bad field inside an element
  // only sets err and the element is still appended. DecodeStoreManifest drops the whole manifest
  // in either case.
  void members(const json::Value& o, const char* key, std::vector<StoreMember>& out) {
    auto v = at(o, key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list");
    for (const auto& e : *v) {
      if (!e.is_object()) return fail(key, "a list of objects");
      StoreMember m;
      str(e, "path", m.Path);
      i64(e, "bytes", m.Bytes);
      i64(e, "rows", m.Rows);
      i64(e, "mtime", m.MTime);
      str(e, "part", m.Part);
      out.push_back(std::move(m));
    }
  }
  // Elem sets what a bound may be: for double any JSON number, integers included, otherwise only a
  // text. Elem stands after Stats and appears in no parameter, so callers must name both types.
  template <class Stats, class Elem>
  void stats(const json::Value& o, const char* key, Stats& out) {
    auto v = at(o, key);
    if (!v) return;
    if (!v->is_object()) return fail(key, "an object");
    for (const auto& [member, cols] : v->items()) {
      if (!cols.is_object()) return fail(key, "objects of columns");
      // The member's entry is made before its columns are read, so a member with an empty column
      // object still appears in the result.
      auto& dst = out[member];
      for (const auto& [col, pair] : cols.items()) {
        if (!pair.is_array()) return fail(key, "lists of bounds");
        std::vector<Elem> vals;
        for (const auto& x : pair) {
          if constexpr (std::is_same_v<Elem, double>) {
            if (!x.is_number()) return fail(key, "numeric bounds");
          } else {
            if (!x.is_string()) return fail(key, "text bounds");
          }
          vals.push_back(x.template get<Elem>());
        }
        dst[col] = std::move(vals);
      }
    }
  }
};

}  // namespace

// ================================================================== roots

bool IsURI(std::string_view root) {
  const size_t at = root.find("://");
  return at != std::string_view::npos && at > 0 && !startsWith(root, "file://");
}

bool IsAzureURI(std::string_view root) {
  for (std::string_view s : {"az://", "azure://", "abfss://", "abfs://"})
    if (startsWith(root, s)) return true;
  return false;
}

bool IsGCSURI(std::string_view root) { return startsWith(root, "gs://"); }

// Compares text alone: links and ".." are not resolved, so both sides should be in the same normal
// form. Equal roots count as inside. The test for "/" at the end of the prefix keeps "/data2" from
// counting as inside "/data".
bool InsideRoot(std::string_view dst, std::string_view src) {
  dst = dropTrailingSlashes(dst);
  src = dropTrailingSlashes(src);
  return dst == src || (dst.size() > src.size() && startsWith(dst, src) && dst[src.size()] == '/');
}

std::string StoreDatasetRoot(std::string_view root) {
  if (IsURI(root)) return std::string(dropOneSlash(root));
  return cleanPath(root);
}

// Judges only the form of the text and touches neither disk nor environment; CheckStoreRoot makes
// those checks.
bool ValidStoreRoot(std::string_view root) {
  root = trimSpace(root);
  return !root.empty() && (IsURI(root) || root.front() == '/');
}

namespace {

// Whether `inner` is `outer` or lies below it, both absolute and normal.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Walks both paths element by element rather than by characters, so "/srv/data2" is not within
  // "/srv/data". Equal paths count as within.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

// The checks run from cheap to costly, and each relies on those before it: form, existence, kind,
// then the resolved location. toBeMade waives only the existence check; a folder still to be made
// must pass the location checks too.
base::Status CheckStoreRoot(std::string_view root, std::string_view dataDir, bool toBeMade) {
  namespace fs = std::filesystem;
  root = trimSpace(root);
  if (IsURI(root)) {
    if (trimSpace(base::EnvString("QUORL_STORE_INIT")).empty())
      return base::Failf("%s is an object-store root and no object store is configured on this node "
                         "(QUORL_STORE_INIT names its access)",
                         root);
    return base::Ok();
  }
  if (root.empty() || root.front() != '/') return base::Failf("%s is not an absolute folder path", root);
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(root), ec);
  // A lookup that fails for any reason counts as missing, not just a path that is not there. The
  // error code is cleared further down, before it is used again for resolving.
  const bool missing = ec || !fs::exists(st);
  if (missing && !toBeMade)
    return base::Failf("%s does not exist: a store root is a folder that holds datasets", root);
  if (!missing && !fs::is_directory(st))
    return base::Failf("%s is not a folder: a store root is a folder that holds datasets", root);
  ec.clear();
  // canonical needs the whole path to exist. For a folder still to be made, weakly_canonical
  // resolves the links in the part that exists and normalises the rest, so the comparisons below
  // see where the folder would really lie.
  const fs::path real = missing ? fs::weakly_canonical(fs::path(root), ec) : fs::canonical(fs::path(root), ec);
  if (ec) return base::Failf("%s cannot be resolved: %s", root, ec.message());
  if (real == real.root_path()) return base::Failf("%s is the file system's root: choose the folder that holds the datasets", root);
  const fs::path data = fs::weakly_canonical(fs::path(dataDir), ec);
  if (!ec && !dataDir.empty()) {
    // Both directions are refused. With data in "/srv/q/data", the root "/srv/q" fails here and
    // "/srv/q/data/lake" fails on the next line; "/srv/q/lake" passes. An equal path gets the
    // first message.
    if (within(data, real)) return base::Failf("%s holds this node's own data: choose a folder beside it", root);
    if (within(real, data)) return base::Failf("%s is inside this node's own data: choose a folder beside it", root);
  }
  return base::Ok();
}

// Anything that is neither Azure nor Google falls to "s3", whatever its scheme.
std::string storeSecretType(std::string_view root) {
  if (IsAzureURI(root)) return "azure";
  if (IsGCSURI(root)) return "gcs";
  return "s3";
}

std::string storeExtStmts(std::string_view root) {
  const char* ext = IsAzureURI(root) ? "azure" : "httpfs";
  return base::Sprintf("INSTALL %s; LOAD %s;", ext, ext);
}

// The order matters: output is turned off first so that rows printed by the set-up do not mix with
// the query's result, the extension is loaded before the secret whose type it provides, and output
// is turned back on last. A text in QUORL_STORE_INIT replaces the default secret statement as it
// stands. A local root needs no preamble.
std::vector<std::string> StoreLoadStmts(std::string_view root) {
  if (!IsURI(root)) return {};
  std::string secret(trimSpace(base::EnvString("QUORL_STORE_INIT")));
  if (secret.empty())
    secret = base::Sprintf("CREATE SECRET IF NOT EXISTS quorl_store (TYPE %s, PROVIDER credential_chain);",
                           storeSecretType(root));
  return {".output /dev/null", storeExtStmts(root), secret, ".output"};
}

// ================================================================ quoting

std::string quoteLiteral(std::string_view s) {
  // Doubling the quote is the only escape a standard SQL literal needs: O'Neil becomes 'O''Neil',
  // and a backslash stays a plain character.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The same scheme for names, with the double quote doubled, so a column called a"b becomes "a""b".
std::string quoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Gives the quoted paths without surrounding brackets, which the caller adds; no paths give an
// empty text.
std::string pathList(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    out += quoteLiteral(paths[i]);
  }
  return out;
}

base::Status ValidDatasetName(std::string_view name) {
  // Must come first, since front() and back() below are undefined on an empty view.
  if (name.empty()) return base::Failf("a dataset needs a name");
  // The name is a file name beside the data and a view name in every query
  // over the store: only plain characters, and no way out of "_quorl".
  bool plain = name.find("..") == std::string_view::npos && name.front() != ' ' && name.back() != ' ';
  // The unsigned type is needed twice: std::isalnum is undefined for negative values, and the
  // comparison with 0x80 lets the bytes of UTF-8 letters through. So "sales.v2" passes, while
  // "a/b", "a..b" and " a" do not.
  for (unsigned char c : name)
    plain = plain && (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ' ' || c >= 0x80);
  if (!plain)
    return base::Failf("dataset name %q may hold only letters, digits, \"_\", \"-\", \".\" and inner spaces, "
                       "and no \"..\"",
                       name);
  return base::Ok();
}

// =============================================================== manifest

base::Result<std::string> EncodeStoreManifest(const StoreManifest& m) {
  // The stamp is a hash of the text made here, so any change to the layout, the indent or the rule
  // for leaving out a field gives an unchanged dataset a new stamp. An optional field added here
  // needs its read in DecodeStoreManifest as well.
  json::Ordered o = json::Ordered::object();
  o["quorlStore"] = m.QuorlStore;
  o["name"] = m.Name;
  o["root"] = m.Root;
  o["created"] = m.Created;
  json::Ordered members = json::Ordered::array();
  for (const auto& mem : m.Members) members.push_back(memberJSON(mem));
  o["members"] = std::move(members);
  if (!m.Stats.empty()) o["stats"] = statsJSON(m.Stats);
  if (!m.StrStats.empty()) o["strStats"] = statsJSON(m.StrStats);
  if (!m.Schema.empty()) {
    json::Ordered s = json::Ordered::array();
    for (const auto& c : m.Schema) s.push_back(json::Ordered{{"name", c.Name}, {"type", c.Type}});
    o["schema"] = std::move(s);
  }
  if (m.Rows) o["rows"] = m.Rows;
  if (!m.Derivation.empty()) o["derivation"] = m.Derivation;
  if (!m.SourceRoot.empty()) o["sourceRoot"] = m.SourceRoot;
  if (!m.SourceName.empty()) o["sourceName"] = m.SourceName;
  if (m.SourceRows) o["sourceRows"] = m.SourceRows;
  if (!m.ExtractBy.empty()) o["extractBy"] = m.ExtractBy;
  if (!m.SourceMembers.empty()) {
    json::Ordered s = json::Ordered::array();
    for (const auto& mem : m.SourceMembers) s.push_back(memberJSON(mem));
    o["sourceMembers"] = std::move(s);
  }
  if (!m.KeysPath.empty()) o["keysPath"] = m.KeysPath;
  if (!m.KeysDigest.empty()) o["keysDigest"] = m.KeysDigest;
  return json::Write(o, {.indent = "  ", .escapeHTML = true});
}

base::Result<StoreManifest> DecodeStoreManifest(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Failf("json: a store manifest is an object");
  StoreManifest m;
  // Cleared first so that a text without the key decodes to 0 rather than to whatever default the
  // type carries.
  m.QuorlStore = 0;
  Decoder d;
  d.i64(*v, "quorlStore", m.QuorlStore);
  d.str(*v, "name", m.Name);
  d.str(*v, "root", m.Root);
  d.i64(*v, "created", m.Created);
  d.members(*v, "members", m.Members);
  d.stats<NumStatsBy, double>(*v, "stats", m.Stats);
  d.stats<StrStatsBy, std::string>(*v, "strStats", m.StrStats);
  // Read by hand, but under the same rules as Decoder::members: the first error is kept, and a
  // non-object element ends the list.
  if (auto s = d.at(*v, "schema")) {
    if (!s->is_array()) {
      d.fail("schema", "a list");
    } else {
      for (const auto& e : *s) {
        if (!e.is_object()) {
          d.fail("schema", "a list of objects");
          break;
        }
        repo::SchemaCol c;
        d.str(e, "name", c.Name);
        d.str(e, "type", c.Type);
        m.Schema.push_back(std::move(c));
      }
    }
  }
  d.i64(*v, "rows", m.Rows);
  d.str(*v, "derivation", m.Derivation);
  d.str(*v, "sourceRoot", m.SourceRoot);
  d.str(*v, "sourceName", m.SourceName);
  d.i64(*v, "sourceRows", m.SourceRows);
  d.str(*v, "extractBy", m.ExtractBy);
  d.members(*v, "sourceMembers", m.SourceMembers);
  d.str(*v, "keysPath", m.KeysPath);
  d.str(*v, "keysDigest", m.KeysDigest);
  // One wrong field rejects the whole manifest, so a caller never gets a half-read one. Keys not
  // read above are ignored.
  if (d.err) return base::Fail(d.err);
  return m;
}

// Works on the exact bytes of the text, so two manifests equal in content but spaced differently
// have different stamps.
std::string manifestStamp(std::string_view jsonText) { return base::Sha256Hex(jsonText); }

std::string StoreManifestPath(std::string_view root, std::string_view name) {
  std::string file = std::string(name) + ".manifest.json";
  if (IsURI(root)) return std::string(dropOneSlash(root)) + "/_quorl/" + file;
  return (std::filesystem::path(std::string(root)) / "_quorl" / file).string();
}

// The added suffix means stamps do not end in ".manifest.json", so LoadStoreManifests passes over
// them when listing the same folder.
std::string StoreStampPath(std::string_view root, std::string_view name) {
  return StoreManifestPath(root, name) + ".stamp";
}

// ================================================================ reading

namespace storeinternal {

// The result is a view into the caller's text and must not outlive it; a text of white space alone
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view dropTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

base::Result<std::string> readStoreBytes(const std::string& path) {
  if (!IsURI(path)) return base::ReadFile(path);
  const std::string program = DuckdbBinary();
  if (program.empty()) return base::Failf("reading a manifest from a store URI needs DuckDB");
  // The object's own path serves as the root here, because the preamble depends only on the
  // scheme.
  auto rows = duckJSON(program, StoreLoadStmts(path), "SELECT content AS c FROM read_text(" + quoteLiteral(path) + ")");
  if (!rows) return base::Failf("reading %s: %v", path, rows.error());
  if (rows->empty()) return base::Failf("reading %s: %v", path, "no such object");
  const auto& row = rows->front();
  if (row.is_object()) {
    auto c = row.find("c");
    if (c != row.end() && c->is_string()) return c->get<std::string>();
  }
  return std::string();
}

// The inode catches a file replaced by rename, and the change time catches an edit whose
// modification time was set back afterwards, which a program cannot do to the change time through
// the usual calls.
bool sameFileState(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Measures from the change time, not the modification time. A file changed 0.4 s ago is not
// settled, one changed 1 s ago is, and one stamped in the future, after the clock was set back, is
// not until the clock passes it by a second.
bool settledFile(const struct ::stat& st) {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return changed + std::chrono::seconds(1) <= std::chrono::system_clock::now();
}

base::Status writeStoreStamp(const std::string& root, const std::string& name, const std::string& stamp) {
  const std::string path = StoreStampPath(root, name);
  if (!IsURI(root)) return base::WriteFileAtomic(path, stamp + "\n", 0644);
  const std::string program = DuckdbBinary();
  if (program.empty()) return base::Failf("writing a stamp to a store URI needs DuckDB");
  // DuckDB has no plain text writer, so a one-cell CSV without header stands in for one. The empty
  // QUOTE and ESCAPE keep it from wrapping the value in quotes.
  auto out = runDuckTimed(program, StoreLoadStmts(root),
                          "COPY (SELECT " + quoteLiteral(stamp) + " AS s) TO " + quoteLiteral(path) +
                              " (FORMAT csv, HEADER false, QUOTE '', ESCAPE '')",
                          false, base::Duration::zero());
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

}  // namespace storeinternal

base::Result<StoreManifest> ReadStoreManifest(const std::string& path) {
  auto bytes = si::readStoreBytes(path);
  if (!bytes) return base::Fail(bytes.error());
  return DecodeStoreManifest(*bytes);
}

// The name is checked before it becomes part of a path. The manifest is written first and its
// stamp second, so an error about the stamp means that the new manifest is already in place.
// Returns the manifest's path.
base::Result<std::string> WriteStoreManifest(const StoreManifest& m) {
  if (auto st = ValidDatasetName(m.Name); !st) return base::Fail(st.error());
  const std::string path = StoreManifestPath(m.Root, m.Name);
  auto text = EncodeStoreManifest(m);
  if (!text) return base::Fail(text.error());
  if (!IsURI(m.Root)) {
    std::error_code ec;
    const auto dir = std::filesystem::path(path).parent_path();
    // The folder's mode is cut by the process's umask on creation, so the chmod below sets 0755
    // explicitly; its result is not looked at.
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::SysError("mkdir", dir.string(), ec.value()));
    ::chmod(dir.c_str(), 0755);
    if (auto st = base::WriteFileAtomic(path, *text, 0644); !st) return base::Fail(st.error());
  } else {
    const std::string program = DuckdbBinary();
    if (program.empty()) return base::Failf("writing a manifest to a store URI needs DuckDB");
    // The JSON is full of double quotes, which CSV would normally double; with QUOTE and ESCAPE
    // empty the text goes out as it is. quoteLiteral handles only the single quotes of the SQL
    // around it.
    auto out = runDuckTimed(program, StoreLoadStmts(m.Root),
                            "COPY (SELECT " + quoteLiteral(*text) + " AS j) TO " + quoteLiteral(path) +
                                " (FORMAT csv, HEADER false, QUOTE '', ESCAPE '')",
                            false, base::Duration::zero());
    if (!out) return base::Failf("writing %s: %w", path, out.error());
  }
  if (auto st = si::writeStoreStamp(m.Root, m.Name, manifestStamp(*text)); !st)
    return base::Failf("writing %s's stamp: %w", path, st.error());
  return path;
}

namespace {

// Manifests read from local files, kept while the file stays as it was: a
// store query reads every manifest under its root, and decoding one of a
// few hundred members took milliseconds, more than the rest of the route
// besides the program's own run. An entry is used only while the file's
// device, inode, size and change and modification times are the ones seen
// before it was read, and a file is kept only once its last change is a
// second old: the kernel stamps files from a clock that moves in ticks, so
// a file changed in place within the tick of an earlier change could keep
// every stamp. A new manifest is written beside and renamed over the old,
// a new inode.
class ManifestCache {
 public:
  // The state is taken before the content is read. If the file changes in between, the entry
  // carries the older state, the next call's stat differs and the file is read again; taken
  // afterwards, old content could be kept under the new state.
  base::Result<StoreManifest> read(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return ReadStoreManifest(path);
    {
      // The lock covers the lookup and the copy out, not the reading of a file, so a slow decode
      // does not hold up other threads. Two threads may decode the same file at once; the later
      // one overwrites the entry.
      std::lock_guard lock(mu_);
      if (auto it = byPath_.find(path); it != byPath_.end() && si::sameFileState(it->second.st, st)) return it->second.m;
    }
    auto m = ReadStoreManifest(path);
    // Failures are not kept, so a file that could not be read is tried again on each call.
    if (!m || !si::settledFile(st)) return m;
    std::lock_guard lock(mu_);
    // A bound on what the process keeps; the next reads fill it again.
    if (byPath_.size() >= kEntries) byPath_.clear();
    byPath_[path] = {st, *m};
    return m;
  }

 private:
  // Once 256 entries are held, the next one stored empties the map first, instead of tracking
  // which was used least recently.
  static constexpr size_t kEntries = 256;
  struct Entry {
    struct ::stat st;
    StoreManifest m;
  };
  std::mutex mu_;
  std::map<std::string, Entry> byPath_;
};

ManifestCache& manifestCache() {
  static auto* c = new ManifestCache;  // never destroyed: no static destructor while a thread reads
  return *c;
}

}  // namespace

// Manifests that cannot be read or decoded are left out without a word; it is an error only when
// none is left. Local files go through the cache, while URI manifests are fetched on each call,
// since there is no stat to compare.
base::Result<std::vector<StoreManifest>> LoadStoreManifests(const std::string& root) {
  std::vector<StoreManifest> out;
  if (!IsURI(root)) {
    const std::string dir = (std::filesystem::path(root) / "_quorl").string();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return base::Failf("no manifests under %s — run `orvantis analyze %s` first", dir, root);
    std::vector<std::string> files;
    // An error while stepping through the folder ends the listing but keeps the names found so
    // far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string fname = it->path().filename().string();
      std::error_code ec2;
      if (it->is_directory(ec2)) continue;
      if (fname.size() >= 14 && fname.ends_with(".manifest.json")) files.push_back(it->path().string());
    }
    // Directory order is arbitrary. Sorting by path here, together with the stable sort by name at
    // the end, gives manifests that carry the same name a fixed order.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (auto m = manifestCache().read(f)) out.push_back(std::move(*m));
    if (out.empty()) return base::Failf("no manifests under %s", dir);
  } else {
    const std::string program = DuckdbBinary();
    if (program.empty()) return base::Failf("reading %s needs the DuckDB CLI — install it or set QUORL_DUCKDB", root);
    const std::string base(dropOneSlash(root));
    auto rows = duckJSON(program, StoreLoadStmts(root),
                         "SELECT file FROM glob(" + quoteLiteral(base + "/_quorl/*.manifest.json") + ") ORDER BY 1");
    if (!rows) return base::Failf("listing %s: %w", root, rows.error());
    std::vector<std::string> files;
    for (const auto& row : *rows)
      if (row.is_object())
        if (auto f = row.find("file"); f != row.end() && f->is_string()) files.push_back(f->get<std::string>());
    if (files.empty()) return base::Failf("no manifests under %s/_quorl — run `orvantis analyze %s` first", base, root);
    for (const auto& f : files)
      if (auto m = ReadStoreManifest(f)) out.push_back(std::move(*m));
    if (out.empty()) return base::Failf("no readable manifests under %s/_quorl", base);
  }
  std::stable_sort(out.begin(), out.end(), [](const StoreManifest& a, const StoreManifest& b) { return a.Name < b.Name; });
  return out;
}

// ============================================================== staleness

std::vector<std::string> StoreManifest::Stale() const { return StaleIn(""); }

// Reports recorded members that are gone or differ, in member order; files added since the
// analysis are not reported. On disk a stat of size and whole-second modification time decides,
// while a URI root is judged by its listing and the Parquet footers.
std::vector<std::string> StoreManifest::StaleIn(const std::string& given) const {
  std::vector<std::string> stale;
  if (!IsURI(Root)) {
    for (const auto& mem : Members) {
      struct stat st {};
      if (::stat(mem.Path.c_str(), &st) != 0 || int64_t(st.st_size) != mem.Bytes ||
          (mem.MTime != 0 && int64_t(st.st_mtim.tv_sec) != mem.MTime))
        stale.push_back(mem.Path);
    }
    return stale;
  }
  const std::string program = given.empty() ? DuckdbBinary() : given;
  // Without DuckDB an object store cannot be examined, so here an empty answer means not checked
  // rather than unchanged.
  if (program.empty()) return stale;
  std::vector<std::string> listed;
  // A failed listing leaves this empty, and the loop below then skips the existence check;
  // otherwise one failed request would mark every member as gone.
  if (auto l = si::globParquet(program, Root)) listed = std::move(*l);
  // The binary search below needs this order.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> paths;
  for (const auto& mem : Members) paths.push_back(mem.Path);
  const auto rows = si::rowsPerFile(program, Root, paths);
  const auto sizes = si::sizesFromFooters(program, Root, paths);
  // Only a figure known on both sides can make a member stale: recorded rows of 100 against 90 in
  // the footer do, but a zero in the manifest or a path missing from the footer results, as after
  // a failed batch, does not.
  for (const auto& mem : Members) {
    if (!listed.empty() && !std::binary_search(listed.begin(), listed.end(), mem.Path)) {
      stale.push_back(mem.Path);
      continue;
    }
    const auto r = rows.find(mem.Path);
    const auto s = sizes.find(mem.Path);
    if ((r != rows.end() && mem.Rows > 0 && r->second != mem.Rows) ||
        (s != sizes.end() && mem.Bytes > 0 && s->second != mem.Bytes))
      stale.push_back(mem.Path);
  }
  return stale;
}

}  // namespace quorl::lake
