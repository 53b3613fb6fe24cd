// Whether a dataset's members share one schema, for the view a store query
// reads them through. A view over members that differ reads them with
// DuckDB's union by name, which reads every member's footer, one after
// another, each time the view is bound: when it is made and again by the
// query. A plain read binds the first file alone and leaves the others to
// the scan's threads, and gives the same rows and columns when every file
// has the first file's columns, in its order, with its types. Over two
// hundred members the two serial binds cost more than the program's own
// scan of a point query, so the schemas are read once, in one run, and
// kept per file while the file stays as it was.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/storeinternal.h"
#include "engine/lake/stores.h"

namespace quorl::lake {

namespace si = storeinternal;

namespace {

// Every schema element of each file, in the file's order, one JSON object
// a line: two files have one schema when their texts are equal. The root
// element's name is in it too, so files from different writers may count
// as different where a union would have found them alike: that only costs
// the union.
std::string schemaQuery(const std::vector<std::string>& paths) {
  return "SELECT file_name AS f, string_agg(e, chr(10) ORDER BY n) AS s FROM (SELECT file_name, row_number() OVER () "
         "AS n, to_json(struct_pack(nm := name, ty := type, len := type_length, rep := repetition_type, kids := "
         "num_children, conv := converted_type, sc := scale, prec := \"precision\", fid := field_id, lt := "
         "logical_type, dt := duckdb_type))::VARCHAR AS e FROM "
         "parquet_schema([" +
         pathList(paths) + "])) GROUP BY file_name";
}

// The schema texts of files this process has read, by path.
class SchemaCache {
 public:
  std::optional<std::string> find(const std::string& path, const struct ::stat& st) {
    std::lock_guard lock(mu_);
    auto it = byPath_.find(path);
    if (it == byPath_.end() || !si::sameFileState(it->second.st, st)) return std::nullopt;
    return it->second.schema;
  }
  void keep(const std::string& path, const struct ::stat& st, const std::string& schema) {
    if (!si::settledFile(st)) return;
    std::lock_guard lock(mu_);
    // A bound on what the process keeps; the next reads fill it again.
    if (byPath_.size() >= kEntries) byPath_.clear();
    byPath_[path] = {st, schema};
  }

 private:
  static constexpr size_t kEntries = size_t(1) << 16;
  struct Entry {
    struct ::stat st;
    std::string schema;
  };
  std::mutex mu_;
  std::map<std::string, Entry> byPath_;
};

SchemaCache& schemaCache() {
  static auto* c = new SchemaCache;  // never destroyed: no static destructor while a thread reads
  return *c;
}

// The schema texts of `paths` by path, read in one run of the program that
// may read nothing but the root; none when the run fails.
std::optional<std::map<std::string, std::string>> readSchemas(const std::string& program, const std::string& root,
                                                              const std::vector<std::string>& paths) {
  ScratchDir scratch;
  if (!MakeScratchDir(scratch)) return std::nullopt;
  // One thread: the row numbers follow each file's schema in order.
  std::vector<std::string> stmts{"SET threads=1;"};
  for (auto& s : SandboxStmts({scratch.Path, root})) stmts.push_back(std::move(s));
  auto out = runDuckTimed(program, stmts, schemaQuery(paths), true, QueryTimeout());
  if (!out) return std::nullopt;
  auto v = json::Parse(lastJSONResult(*out));
  if (!v || !v->is_array()) return std::nullopt;
  std::map<std::string, std::string> got;
  for (const auto& row : *v) {
    if (!row.is_object()) return std::nullopt;
    auto f = row.find("f"), s = row.find("s");
    if (f == row.end() || s == row.end() || !f->is_string() || !s->is_string()) return std::nullopt;
    got[f->get<std::string>()] = s->get<std::string>();
  }
  return got;
}

}  // namespace

bool MembersShareSchema(const std::string& program, const std::string& root, const std::vector<std::string>& paths) {
  if (paths.size() <= 1) return true;
  if (IsURI(root) || program.empty()) return false;
  std::vector<struct ::stat> states(paths.size());
  std::vector<std::string> unseen;
  std::vector<size_t> unseenAt;
  std::optional<std::string> first;
  for (size_t i = 0; i < paths.size(); ++i) {
    // A manifest comes from the store: a member it names outside the root,
    // or one that is no plain file (a pipe would hold the run), is left to
    // the query's own sandbox and read as before.
    const bool inside = InsideRoot(paths[i], root) &&
                        std::filesystem::path(paths[i]).lexically_normal().string() == paths[i];
    if (!inside || ::stat(paths[i].c_str(), &states[i]) != 0 || !S_ISREG(states[i].st_mode)) return false;
    if (auto known = schemaCache().find(paths[i], states[i])) {
      if (first && *first != *known) return false;
      first = std::move(*known);
    } else {
      unseen.push_back(paths[i]);
      unseenAt.push_back(i);
    }
  }
  if (unseen.empty()) return true;
  auto read = readSchemas(program, root, unseen);
  if (!read) return false;
  bool same = true;
  for (size_t k = 0; k < unseen.size(); ++k) {
    auto it = read->find(unseen[k]);
    if (it == read->end()) return false;
    schemaCache().keep(unseen[k], states[unseenAt[k]], it->second);
    if (!first) first = it->second;
    same = same && it->second == *first;
  }
  return same;
}

}  // namespace quorl::lake
