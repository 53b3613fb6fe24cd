// Listing a store's Parquet files, the per-file footer queries, and the
// analysis that builds a dataset's manifest.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "engine/json/json.h"
#include "engine/lake/storeinternal.h"
#include "engine/lake/stores.h"

namespace quorl::lake {

namespace si = storeinternal;

namespace {

// Ignores case, so "A.PARQUET" counts. The length test must come first: for a shorter name the
// subtraction would wrap around and substr would throw.
bool endsWithParquet(std::string_view name) {
  if (name.size() < 8) return false;
  std::string tail(name.substr(name.size() - 8));
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".parquet";
}

// Depth-first walk in lexical order; entries that cannot be read are left
// out, links are listed but never followed.
void walk(const std::string& dir, std::vector<std::string>& out) {
  for (const auto& n : si::sortedNames(dir)) {
    // Keeps a root of "/" from producing paths that begin with two slashes.
    const std::string p = dir == "/" ? "/" + n : dir + "/" + n;
    struct stat st {};
    // lstat reports a link as a link, so a linked directory is not entered and cannot cause a
    // cycle, while a link named like a Parquet file is still listed.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Skips a "_quorl" directory at any depth, as globParquet does for URIs. A directory whose
      // own name ends in ".parquet" is walked, not listed.
      if (n != "_quorl") walk(p, out);
      continue;
    }
    if (endsWithParquet(n)) out.push_back(p);
  }
}

// Reads a count in whichever JSON form it arrives, number or text. Text must be a whole decimal
// number that fits: "12" gives 12, while "12x", an overflowing value or null gives 0.
int64_t asInt(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return int64_t(v.get<uint64_t>());
  if (v.is_number_float()) return int64_t(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return 0;
}

// Runs `query` (with "%s" standing for the batch's path list) over the
// paths, statsChunk at a time, handing every row object to `row`. A failed
// batch adds nothing.
template <class F>
void perBatch(const std::string& program, const std::string& root, const std::vector<std::string>& paths,
              const char* query, F&& row) {
  if (program.empty()) return;
  const auto pre = StoreLoadStmts(root);
  // The last batch may be short: 2 * statsChunk + 1 paths make three runs, the last with one path.
  // An empty list makes none.
  for (size_t from = 0; from < paths.size(); from += statsChunk) {
    const size_t to = std::min(paths.size(), from + statsChunk);
    const std::vector<std::string> batch(paths.begin() + from, paths.begin() + to);
    // The query is a format string, so a literal percent sign in it would have to be doubled.
    auto rows = duckJSON(program, pre, base::Sprintf(query, pathList(batch)));
    // Files of a failed batch are simply absent from the caller's map, so callers must treat a
    // missing entry as unknown and not as zero.
    if (!rows) continue;
    for (const auto& r : *rows)
      if (r.is_object()) row(r);
  }
}

}  // namespace

namespace storeinternal {

// A directory that cannot be opened looks the same as an empty one. Sorting is needed because
// readdir promises no order.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace storeinternal

namespace storeinternal {

base::Result<std::vector<std::string>> globParquet(const std::string& program, const std::string& root) {
  if (program.empty()) return base::Failf("listing a store URI needs DuckDB");
  std::string_view base = root;
  // Drops one trailing slash so that the pattern does not get a double one.
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto rows = duckJSON(program, StoreLoadStmts(root),
                       "SELECT file FROM glob(" + quoteLiteral(std::string(base) + "/**/*.parquet") + ") ORDER BY 1");
  // Unlike the footer queries, a failed listing is an error, since no member list can be built
  // without it.
  if (!rows) return base::Failf("listing %s: %w", root, rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    if (!r.is_object()) continue;
    auto f = r.find("file");
    if (f == r.end() || !f->is_string()) continue;
    const auto& s = f->get_ref<const std::string&>();
    if (s.find("/_quorl/") == std::string::npos) out.push_back(s);
  }
  return out;
}

// A URI is listed by DuckDB, a local root by walking the disk. A local root that cannot be read
// gives an empty list, not an error.
base::Result<std::vector<std::string>> listParquet(const std::string& program, const std::string& root) {
  if (IsURI(root)) return globParquet(program, root);
  std::vector<std::string> out;
  walk(StoreDatasetRoot(root), out);
  // The walk sorts names per directory, which differs from sorting whole paths: it yields
  // "a/x.parquet" before "a-b.parquet", but "-" sorts before "/", so the full paths go the other
  // way round.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds up the compressed column chunks named in each footer, so the result leaves out the footer
// itself and is somewhat below the file's real size.
std::map<std::string, int64_t> sizesFromFooters(const std::string& program, const std::string& root,
                                                const std::vector<std::string>& paths) {
  std::map<std::string, int64_t> out;
  perBatch(program, root, paths,
           "SELECT file_name AS f, sum(total_compressed_size) AS b FROM parquet_metadata([%s]) GROUP BY 1",
           [&](const nlohmann::json& r) {
             auto f = r.find("f"), v = r.find("b");
             if (f != r.end() && f->is_string() && v != r.end()) out[f->get<std::string>()] = asInt(*v);
           });
  return out;
}

// Keys are file names as DuckDB reports them; a count reaches its member only when that text
// equals the listed path.
std::map<std::string, int64_t> rowsPerFile(const std::string& program, const std::string& root,
                                           const std::vector<std::string>& paths) {
  std::map<std::string, int64_t> out;
  perBatch(program, root, paths,
           "SELECT file_name AS f, sum(num_rows) AS n FROM parquet_file_metadata([%s]) GROUP BY 1",
           [&](const nlohmann::json& r) {
             auto f = r.find("f"), v = r.find("n");
             if (f != r.end() && f->is_string() && v != r.end()) out[f->get<std::string>()] = asInt(*v);
           });
  return out;
}

// Key and value are cast because DuckDB returns this metadata as blobs. Empty values are dropped,
// so an entry in the map means a non-empty partition.
std::map<std::string, std::string> partitionsFromKV(const std::string& program, const std::string& root,
                                                    const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  perBatch(program, root, paths,
           "SELECT file_name AS f, value::VARCHAR AS v FROM parquet_kv_metadata([%s]) "
           "WHERE key::VARCHAR = 'quorl_partition'",
           [&](const nlohmann::json& r) {
             auto f = r.find("f"), v = r.find("v");
             if (f == r.end() || v == r.end() || !f->is_string() || !v->is_string()) return;
             if (f->get_ref<const std::string&>().empty() || v->get_ref<const std::string&>().empty()) return;
             out[f->get<std::string>()] = v->get<std::string>();
           });
  return out;
}

}  // namespace storeinternal

// Only a missing program, a bad name, a failed listing or an empty one stops the analysis.
// Everything after that is filled in as far as it can be read, so a success may still lack sizes,
// row counts, statistics or schema.
base::Result<StoreManifest> AnalyzeStore(const std::string& program, const std::string& root,
                                         const std::string& name) {
  if (program.empty()) return base::Failf("analyze needs DuckDB (install the duckdb CLI or set QUORL_DUCKDB)");
  if (auto st = ValidDatasetName(name); !st) return base::Fail(st.error());
  auto files = si::listParquet(program, root);
  if (!files) return base::Fail(files.error());
  if (files->empty()) return base::Failf("no parquet files under %s", root);

  StoreManifest m;
  m.QuorlStore = 1;
  m.Name = name;
  m.Root = root;
  m.Created = base::NowMillis() / 1000;

  const bool uri = IsURI(root);
  std::map<std::string, int64_t> sizes;
  // A URI cannot be given to stat, so its sizes come from the footers, and its members get no
  // modification time.
  if (uri) sizes = si::sizesFromFooters(program, root, *files);
  for (const auto& f : *files) {
    StoreMember mem;
    mem.Path = f;
    if (uri) {
      if (auto it = sizes.find(f); it != sizes.end()) mem.Bytes = it->second;
    } else {
      struct stat st {};
      // stat follows links, unlike the walk, so a linked file gets its target's size and time. If
      // it fails, the member stays in the manifest without them.
      if (::stat(f.c_str(), &st) == 0) {
        mem.Bytes = st.st_size;
        mem.MTime = st.st_mtim.tv_sec;
      }
    }
    m.Members.push_back(std::move(mem));
  }

  const auto rows = si::rowsPerFile(program, root, *files);
  // The total covers only members whose count was read: with 10, 20 and one unread file it grows
  // by 30.
  for (auto& mem : m.Members)
    if (auto it = rows.find(mem.Path); it != rows.end()) {
      mem.Rows = it->second;
      m.Rows += it->second;
    }

  const auto parts = si::partitionsFromKV(program, root, *files);
  if (!parts.empty())
    for (auto& mem : m.Members)
      if (auto it = parts.find(mem.Path); it != parts.end()) mem.Part = it->second;

  MemberStats stats = StatsForPathsIn(program, root, *files);
  if (stats.Num) m.Stats = std::move(*stats.Num);
  if (stats.Str) m.StrStats = std::move(*stats.Str);

  // The schema is that of the first file in the listing alone; columns found only in later files
  // do not appear. If the query fails, the schema stays empty.
  auto desc = duckJSON(program, StoreLoadStmts(root),
                       "DESCRIBE SELECT * FROM read_parquet(" + quoteLiteral(files->front()) + ")");
  if (desc) {
    // A value that is not a string is kept as its JSON text, so null becomes the word null, while
    // a missing key gives an empty string.
    auto text = [](const nlohmann::json& v) {
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    for (const auto& r : *desc) {
      if (!r.is_object()) continue;
      auto n = r.find("column_name"), t = r.find("column_type");
      m.Schema.push_back({n == r.end() ? "" : text(*n), t == r.end() ? "" : text(*t)});
    }
  }
  return m;
}

}  // namespace quorl::lake
