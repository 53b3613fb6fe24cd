// Appending one Parquet file to a table as a new member: the guarded entry
// that adds it, built on the table's current manifest, with the schema check
// that keeps a batch of another shape out of the table. Nothing here
// commits; the caller commits the entry (with whatever else must land with
// it) and rebuilds it on a stale base.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"

namespace quorl::lake {

namespace b = quorl::base;

std::optional<Manifest> currentTable(repo::Repo& r, std::string_view name) {
  auto hash = r.ResolveRef(name);
  if (!hash) return std::nullopt;
  auto bytes = r.ReadBlob(*hash);
  if (!bytes) return std::nullopt;
  return ParseManifest(b::AsText(*bytes));
}

std::vector<repo::SchemaCol> TableSchema(repo::Repo& r, std::string_view name) {
  auto m = currentTable(r, TableName(name));
  return m ? m->Schema : std::vector<repo::SchemaCol>{};
}

base::Status DuckRun(std::string_view statement) {
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Failf("DuckDB not found — install the duckdb CLI or set QUORL_DUCKDB");
  auto out = runDuckTimed(program, {}, statement, false, base::Duration(0));
  if (!out) return b::Fail(out.error());
  return b::Ok();
}

base::Status schemaCompatible(const std::vector<repo::SchemaCol>& table, const std::vector<repo::SchemaCol>& batch) {
  if (table.size() != batch.size())
    return b::Failf(
        "batch has %d column(s), table has %d — schema drift; the record does not match the table it "
        "is landing in",
        int64_t(batch.size()), int64_t(table.size()));
  for (const auto& c : batch) {
    auto it = std::find_if(table.begin(), table.end(), [&](const repo::SchemaCol& t) { return t.Name == c.Name; });
    if (it == table.end()) return b::Failf("batch has column %q which the table does not", c.Name);
    if (it->Type != c.Type) return b::Failf("batch column %q is %s but the table has %s", c.Name, c.Type, it->Type);
  }
  return b::Ok();
}

namespace {

// The head a new version builds on and its manifest; none for a table
// without a version. A head whose manifest this node cannot read refuses:
// appending over it would drop the members it lists.
struct appendBase {
  std::string base;
  std::optional<Manifest> cur;
};

b::Result<appendBase> baseFor(repo::Repo& r, const std::string& name) {
  appendBase out;
  if (auto h = r.ResolveRef(name)) out.base = *h;
  out.cur = currentTable(r, name);
  if (!out.base.empty() && !out.cur) {
    if (r.HasBlob(out.base) || (fetchManifestFn && fetchManifestFn(r, out.base))) out.cur = currentTable(r, name);
    if (!out.cur)
      return b::Failf("%s's current manifest %.10s is not held here and no peer offered it; refusing to append over it",
                      name, out.base);
  }
  // The member is plain Parquet (it was just read without a key), and an
  // encrypted table's readers open every member with the table's key: the
  // batch would sit in the clear and break the table's reads.
  if (out.cur && out.cur->IsEncrypted())
    return b::Failf("%s is encrypted; an unencrypted batch cannot be appended to it", name);
  return out;
}

// `known`: the new member's schema and statistics as the run that wrote it
// gave them; read from the member's file when none.
b::Result<repo::TableEntry> entryOver(repo::Repo& r, const std::string& name, const appendBase& at,
                                      const std::string& member, const ParquetFacts* known) {
  repo::TableEntry e;
  e.Name = name;
  std::vector<std::string> members;
  if (at.cur) members = at.cur->Members;
  members.push_back(member);
  e.Members = members;

  auto batch = known ? b::Result<std::vector<repo::SchemaCol>>(known->Schema) : SchemaForMembers(r, {member});
  if (!batch) return b::Fail(batch.error());
  if (at.cur && !at.cur->Schema.empty()) {
    if (auto st = schemaCompatible(at.cur->Schema, *batch); !st) return b::Fail(st.error());
    e.Schema = at.cur->Schema;
  } else {
    e.Schema = *batch;
  }

  std::map<std::string, std::map<std::string, std::vector<double>>> num;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> str;
  if (at.cur) {
    for (const auto& [m, cols] : at.cur->Stats) num[m] = {cols.begin(), cols.end()};
    for (const auto& [m, cols] : at.cur->StrStats) str[m] = {cols.begin(), cols.end()};
  }
  MemberStats added;
  if (!known) {
    added = AllStatsForMembers(r, {member});
  } else {
    if (!known->Num.empty()) added.Num = NumStatsBy{{member, known->Num}};
    if (!known->Str.empty()) added.Str = StrStatsBy{{member, known->Str}};
  }
  if (added.Num)
    for (const auto& [m, cols] : *added.Num) num[m] = {cols.begin(), cols.end()};
  if (added.Str)
    for (const auto& [m, cols] : *added.Str) str[m] = {cols.begin(), cols.end()};
  if (!num.empty()) e.Stats = std::move(num);
  if (!str.empty()) e.StrStats = std::move(str);

  e.Guard = true;
  e.Base = at.base;
  if (at.cur) {
    e.Indexes = at.cur->Indexes;
    e.TextIndex = at.cur->TextIndex;
  }
  return e;
}

b::Result<AppendEntry> appendImported(repo::Repo& r, const std::string& name, const std::string& parquetPath,
                                      int64_t rows, const ParquetFacts* known) {
  auto at = baseFor(r, name);
  if (!at) return b::Fail(at.error());
  if (!known) {
    auto hash = r.AddFile(parquetPath, {}, {});
    if (!hash) return b::Fail(hash.error());
    auto e = entryOver(r, name, *at, *hash, known);
    if (!e) return b::Fail(e.error());
    return AppendEntry{std::move(*e), rows};
  }
  // The file and its record go into the commit that makes it a member: a
  // catalogue op of its own cost a transaction and a sync of the log per
  // batch, and left a file of no table behind whenever the commit failed;
  // and placed by the commit, its syncs overlap the manifests'.
  nlohmann::json body;
  auto imp = r.DescribeFile(parquetPath, std::filesystem::path(parquetPath).filename().string(), body);
  if (!imp) return b::Fail(imp.error());
  auto e = entryOver(r, name, *at, imp->Hash, known);
  if (!e) return b::Fail(e.error());
  e->PreSubs.push_back(nlohmann::json{{"type", "file_add"}, {"body", std::move(body)}}.dump());
  e->PreBlobs.push_back({imp->Hash, parquetPath});
  return AppendEntry{std::move(*e), rows};
}

}  // namespace

b::Result<AppendEntry> PrepareAppend(repo::Repo& r, std::string_view target, const std::string& parquetPath) {
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Failf("append needs DuckDB (install the duckdb CLI or set QUORL_DUCKDB)");
  const std::string name = TableName(target);
  auto counted = duckJSON(program, {}, "SELECT count(*) AS n FROM read_parquet(" + quoteLiteral(parquetPath) + ")");
  if (!counted) return b::Failf("batch is not readable as parquet: %v", counted.error());
  int64_t rows = 0;
  if (!counted->empty() && (*counted)[0].is_object())
    if (auto it = (*counted)[0].find("n"); it != (*counted)[0].end() && it->is_number()) rows = it->get<int64_t>();

  return appendImported(r, name, parquetPath, rows, nullptr);
}

b::Result<AppendEntry> PrepareAppendWith(repo::Repo& r, std::string_view target, const std::string& parquetPath,
                                         const ParquetFacts& facts) {
  return appendImported(r, TableName(target), parquetPath, facts.Rows, &facts);
}

b::Result<repo::TableEntry> appendMember(repo::Repo& r, std::string_view target, std::string_view member) {
  const std::string name = TableName(target);
  auto at = baseFor(r, name);
  if (!at) return b::Fail(at.error());
  return entryOver(r, name, *at, std::string(member), nullptr);
}

}  // namespace quorl::lake
