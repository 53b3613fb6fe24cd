// Delta member files (built-in writer or the DuckDB program), the table entry
// that commits them, appendDelta and the pruning of manifest history.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "engine/docquery/docquery.h"
#include "engine/docstore/internal.h"
#include "engine/lake/duck.h"
#include "engine/lake/settings.h"
#include "engine/parquet/parquet.h"
#include "engine/json/json.h"

namespace quorl::docstore {

namespace b = quorl::base;
namespace fs = std::filesystem;
using nlohmann::json;

// Wrapped with %w by both refusals in writeDeltaMember, so a caller can tell this failure from an
// I/O or DuckDB error.
const b::Error ErrUndeclaredColumn = b::Error::New("rows carry values the collection has no column for");

// Optional hook, empty by default. When set, arrive() replaces a non-empty batch with whatever
// rows the hook returns, before anything is written.
ArrivalFn ArrivalEmbed;
// Optional counterpart of ArrivalEmbed, called through handBack once writeDeltaMember has
// returned, whether or not that write succeeded.
ArrivalDoneFn ArrivalDone;
// Replaceable lookup for policy text. writeDeltaMember asks it for "cluster" and treats a null
// function like an empty policy.
PolicyStringFn PolicyString = [](repo::Repo& r, std::string_view name, std::string_view key) {
  return policyString(r, name, key);
};
AutoFoldFn MaybeAutoFold = maybeAutoFold;

namespace {
// Any non-empty value of the variable turns tracing on, "0" included. It is atomic because
// SetPipeTrace may flip it while writes run on other threads.
std::atomic<bool> pipeTrace{!b::EnvString("QUORL_PIPE_TRACE").empty()};
}  // namespace

void SetPipeTrace(bool on) { pipeTrace.store(on); }
bool PipeTraceOn() { return pipeTrace.load(); }

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Doubles each single quote, so it's becomes it''s and the text cannot end the SQL literal sqlLit
// puts around it.
std::string quoteDoubled(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string sqlLit(std::string_view s) { return "'" + quoteDoubled(s) + "'"; }

std::string roundedMs(Clock::duration d) {
  return b::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// A private folder removed with its content when the write ends.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// mkdtemp replaces the X characters in place, so the template must be a writable string and holds
// the real path afterwards. The caller owns the folder and hands it to a TempFolder for removal.
b::Result<std::string> makeTempFolder() {
  std::string tmpl = lake::systemTempDir() + "/quorl-doc-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return b::Fail(b::SysError("mkdtemp", tmpl, errno));
  return tmpl;
}

// _fv and _cd are left out when empty. The COPY names these columns only when the manifest
// declares them, and writeDeltaMember has by then filled every empty value with "{}", so the
// columns it selects exist in the NDJSON.
json rowJSON(const DeltaRow& d) {
  json o = json::object();
  o["_id"] = d.ID;
  o["_ts"] = d.Ts;
  o["_deleted"] = d.Deleted;
  o["doc"] = d.Doc;
  if (!d.Fv.empty()) o["_fv"] = d.Fv;
  if (!d.Cd.empty()) o["_cd"] = d.Cd;
  return o;
}

// What a writer learned about its file: the column types, and per column a {min, max} pair,
// numeric in num or text in str. A column without usable statistics is in neither map, and an
// encrypted write leaves all three empty.
struct Written {
  std::vector<repo::SchemaCol> schema;
  std::map<std::string, std::vector<double>> num;
  std::map<std::string, std::vector<std::string>> str;
};

// Writes the plain four-column member without DuckDB. Fv and Cd are not passed on, so it may only
// be used when the collection declares neither column.
b::Result<Written> writeDeltaParquetBuiltin(const std::vector<DeltaRow>& rows, const std::string& path) {
  std::vector<parquet::Row> in;
  in.reserve(rows.size());
  for (const auto& d : rows) in.push_back({d.ID, d.Ts, d.Deleted, d.Doc});
  // The file lives only until the store has imported (and synced) it, so it
  // is encoded in memory and written without a sync of its own.
  std::string bytes;
  auto s = parquet::Encode(in, bytes);
  if (!s) return b::Fail(s.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  auto wr = b::WriteAllFD(fd, bytes);
  // Closed before the write result is checked, so a failed write does not leak the descriptor.
  const int closed = ::close(fd);
  if (!wr) return b::Fail(wr.error());
  if (closed != 0) return b::Fail(b::SysError("close", path, errno));
  Written w;
  for (const auto& c : parquet::Schema()) w.schema.push_back({c.name, c.type});
  // Bounds exist only for a batch with rows. Timestamps 5, 9 and 7, for example, give _ts the pair
  // {5, 9}.
  if (s->rows > 0) {
    if (s->ts) w.num["_ts"] = {double(s->ts->min), double(s->ts->max)};
    if (s->id) w.str["_id"] = {s->id->min, s->id->max};
    if (s->doc) w.str["doc"] = {s->doc->min, s->doc->max};
  }
  return w;
}

// Runs the COPY as a setup statement and then, in the same DuckDB call, queries the file just
// written for its schema and footer statistics. If that answer cannot be parsed, the result is an
// empty Written and not an error, since the copy itself succeeded.
b::Result<Written> copyWithFooterMeta(const std::string& program, const std::string& copy, const std::string& path) {
  const std::string p = sqlLit(path);
  // Footer statistics come per row group, so they are grouped by column and merged: groups
  // covering 3 to 8 and 5 to 12 give 3 to 12. Each bound is tried as a number, then as a timestamp
  // in epoch seconds, and is also kept as text.
  const std::string query =
      "SELECT (SELECT to_json(list(json_object('column_name', column_name, 'column_type', column_type))) "
      "FROM (DESCRIBE SELECT * FROM read_parquet(" + p + "))) AS schema_json, "
      "(SELECT to_json(list(json_object('col', col, 'mn', mn, 'mx', mx, 'smn', smn, 'smx', smx))) FROM ("
      "SELECT path_in_schema AS col, "
      "min(COALESCE(TRY_CAST(stats_min_value AS DOUBLE), epoch(TRY_CAST(stats_min_value AS TIMESTAMP)))) AS mn, "
      "max(COALESCE(TRY_CAST(stats_max_value AS DOUBLE), epoch(TRY_CAST(stats_max_value AS TIMESTAMP)))) AS mx, "
      "min(stats_min_value) AS smn, max(stats_max_value) AS smx FROM parquet_metadata(" + p + ") "
      "WHERE type IN ('INT32','INT64','FLOAT','DOUBLE','BYTE_ARRAY') AND stats_min_value IS NOT NULL "
      "GROUP BY path_in_schema)) AS stats_json";
  auto out = lake::runDuckTimed(program, {copy + ";"}, query, true, b::Duration(0));
  if (!out) return b::Fail(out.error());
  Written w;
  json rows = quorl::json::ParseOrDiscarded(lake::lastJSONResult(*out));
  if (rows.is_discarded() || !rows.is_array() || rows.empty() || !rows[0].is_object()) return w;
  // Accepts the value either as nested JSON or as a string holding JSON. Absent and unparsable
  // values both become null, which the array checks below skip.
  auto field = [&](const char* k) {
    json v = rows[0].value(k, json(nullptr));
    if (v.is_string()) v = quorl::json::ParseOrDiscarded(v.get<std::string>());
    return v.is_discarded() ? json(nullptr) : v;
  };
  json schema = field("schema_json"), stats = field("stats_json");
  if (schema.is_array())
    for (const auto& c : schema)
      if (c.is_object()) w.schema.push_back({c.value("column_name", ""), c.value("column_type", "")});
  if (stats.is_array())
    for (const auto& s : stats) {
      if (!s.is_object()) continue;
      std::string col = s.value("col", "");
      auto num = [&](const char* k) { return s.contains(k) && s[k].is_number(); };
      auto str = [&](const char* k) { return s.contains(k) && s[k].is_string(); };
      // Numeric bounds win when both are present; the text pair is used otherwise. A column
      // therefore lands in num or in str, not in both.
      if (num("mn") && num("mx"))
        w.num[col] = {s["mn"].get<double>(), s["mx"].get<double>()};
      else if (str("smn") && str("smx"))
        w.str[col] = {s["smn"].get<std::string>(), s["smx"].get<std::string>()};
    }
  return w;
}

// The index column builders and the claim check in writeDeltaMember share this suffix, so the
// names checked for clashes are the names the COPY creates.
std::string fieldSuffix(std::string_view f) { return docquery::columnSuffix(f); }

}  // namespace

// Each piece starts with a comma, so the result can follow the doc column directly and an empty
// list adds nothing. TRY_CAST turns a value that is not a number into NULL instead of failing the
// whole copy.
std::string ixColsSQL(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields)
    out += ", TRY_CAST(" + docquery::extractFrom("doc", f) + " AS DOUBLE) AS ix_" + fieldSuffix(f);
  return out;
}

std::string ixtColsSQL(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields)
    out += ", " + docquery::extractFrom("doc", f) + " AS ixt_" + fieldSuffix(f);
  return out;
}

// Makes every value a list: an array is kept, a single value such as "a" becomes a list of one,
// and a path that extracts NULL stays NULL.
std::string ixaColsSQL(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    const std::string p = docquery::jpath(f);
    out += ", CASE WHEN json_type(doc, " + p + ") = 'ARRAY' THEN CAST(json_extract(doc, " + p +
           ") AS JSON[]) WHEN json_extract(doc, " + p + ") IS NULL THEN NULL ELSE [json_extract(doc, " + p +
           ")] END AS ixa_" + fieldSuffix(f);
  }
  return out;
}

// All fields share one lower-cased column. concat_ws skips NULLs, so "Red", a missing field and
// "Car" give "red car".
std::string ixsTextSQL(const std::vector<std::string>& fields) {
  if (fields.empty()) return "";
  std::string parts;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) parts += ", ";
    parts += docquery::extractFrom("doc", fields[i]);
  }
  return ", lower(concat_ws(' ', " + parts + ")) AS ixs_text";
}

// Writes the rows as one member file and adds it to the store, but does not commit it to the
// table; that needs buildDeltaEntry or groupCommit afterwards. The manifest decides the columns,
// encryption and order. The caller's rows may be changed, as empty Fv or Cd values are filled in.
b::Result<MemberWrite> writeDeltaMember(repo::Repo& r, std::string_view name, std::vector<DeltaRow>& rows) {
  if (std::string(name).find_first_not_of(" \t\r\n\v\f") == std::string::npos)
    return b::Failf("collection name is empty");
  const auto start = Clock::now();
  const bool trace = PipeTraceOn();
  const std::string duck = lake::DuckdbBinary();
  const std::string file = CollectionName(name);
  const auto indexes = collectionIndexes(r, file);
  const auto ixText = collectionIxText(r, file);
  const auto raw = latestManifestRaw(r, file);

  // Encryption.
  std::string keyStmt, encOpt;
  const bool encrypted = truthy(rawValue(raw, "encrypted"));
  if (encrypted) {
    // A key that cannot be had fails the write; there is no fallback to an unencrypted file.
    auto key = lake::collKey(r, file);
    if (!key) return b::Fail(key.error());
    // Registers the key under the name that encOpt refers to, so this statement has to run before
    // the COPY in the same DuckDB call.
    keyStmt = "PRAGMA add_parquet_key('xqtti_v6', " + sqlLit(*key) + ");";
    encOpt = ", ENCRYPTION_CONFIG {footer_key: 'xqtti_v6'}";
  }

  // Field times and counter deltas: the manifest decides the columns; values
  // it has no column for are refused rather than lost.
  json merge = rawValue(raw, "merge");
  const bool fieldMerge = merge.is_string() && merge.get<std::string>() == "field";
  const bool counters = !rawTextList(raw, "counters").empty();
  std::string extraCols;
  // Checked before the temporary folder is made, so a refused batch leaves nothing behind. One
  // offending row refuses the whole batch.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!fieldMerge && !rows[i].Fv.empty())
      return b::Failf("%s: row %d (_id %q) carries field times (_fv) but the manifest does not declare "
                      "\"merge\": \"field\": %w",
                      file, int64_t(i), rows[i].ID, ErrUndeclaredColumn);
    if (!counters && !rows[i].Cd.empty())
      return b::Failf("%s: row %d (_id %q) carries counter deltas (_cd) but the manifest declares no "
                      "\"counters\": %w",
                      file, int64_t(i), rows[i].ID, ErrUndeclaredColumn);
  }
  if (fieldMerge) {
    extraCols += ", _fv::VARCHAR AS _fv";
    // Without a value in the rows, a batch with no field times would produce NDJSON lacking the
    // _fv column that the COPY selects.
    for (auto& d : rows)
      if (d.Fv.empty()) d.Fv = "{}";
  }
  if (counters) {
    extraCols += ", _cd::VARCHAR AS _cd";
    for (auto& d : rows)
      if (d.Cd.empty()) d.Cd = "{}";
  }

  auto dir = makeTempFolder();
  if (!dir) return b::Fail(dir.error());
  // Removes the folder on every return below, so the member must be imported into the store before
  // this function ends.
  TempFolder folder{*dir};
  const std::string member = *dir + "/" + file + ".delta.parquet";

  // Index columns; two fields whose names meet in one column are refused,
  // since the copy would fail on the duplicate column anyway.
  const auto ixArr = rawTextList(raw, "ixArr");
  const auto ixsText = rawTextList(raw, "ixsText");
  std::map<std::string, std::string> colOf;
  // The prefix is part of the key, so one field may have both an ix_ and an ixt_ column, while the
  // same field listed twice under one prefix is refused. emplace keeps the first owner, which the
  // message then names. The ixsText fields need no claim because they share a single column.
  auto claim = [&](const std::string& prefix, const std::string& f) -> b::Status {
    std::string col = prefix + fieldSuffix(f);
    auto [it, fresh] = colOf.emplace(col, f);
    if (!fresh)
      return b::Failf("index fields %q and %q both need the column %s; rename one of them", it->second, f, col);
    return b::Ok();
  };
  for (const auto& f : indexes)
    if (auto st = claim("ix_", f); !st) return b::Fail(st.error());
  for (const auto& f : ixText)
    if (auto st = claim("ixt_", f); !st) return b::Fail(st.error());
  for (const auto& f : ixArr)
    if (auto st = claim("ixa_", f); !st) return b::Fail(st.error());
  const std::string ixCols = ixColsSQL(indexes) + ixtColsSQL(ixText) + ixaColsSQL(ixArr) + ixsTextSQL(ixsText);

  // Order.
  std::string order, geoCols, rowGroup;
  json geo = rawValue(raw, "geoIndex");
  // A geo index takes precedence: the cluster policy is not even looked up when one is set.
  // Position 1 of the coordinates is read as latitude and position 0 as longitude, and rows
  // without a latitude sort to the end.
  if (geo.is_string() && !geo.get<std::string>().empty()) {
    const std::string g = geo.get<std::string>();
    geoCols = ", " + docquery::coordExpr(g, 1) + " AS geolat, " + docquery::coordExpr(g, 0) + " AS geolng";
    order = " ORDER BY geolat NULLS LAST";
  } else if (std::string cluster = PolicyString ? PolicyString(r, file, "cluster") : ""; !cluster.empty()) {
    order = " ORDER BY " + clusterOrderExpr(r, file, cluster);
    // Bounded row groups over sorted rows each cover a narrow range of the cluster key, which lets
    // a reader skip groups by their min and max.
    rowGroup = ", ROW_GROUP_SIZE 100000";
  }

  Written w;
  // The built-in writer knows only _id, _ts, _deleted and doc in the given order, so any extra
  // column, sort or encryption goes to DuckDB. A plain collection can thus be written with no
  // DuckDB installed.
  if (!encrypted && !fieldMerge && !counters && ixCols.empty() && geoCols.empty() && order.empty()) {
    auto got = writeDeltaParquetBuiltin(rows, member);
    if (!got) return b::Fail(got.error());
    w = std::move(*got);
  } else {
    if (duck.empty())
      return b::Failf(
          "this collection (indexes, encryption, merge, counters or a geo/cluster order) needs DuckDB to write "
          "(install the duckdb CLI or set QUORL_DUCKDB)");
    const std::string nd = *dir + "/delta.ndjson";
    {
      std::string text;
      // One object per line. dump() escapes line breaks inside strings, so a document containing
      // them still takes a single line.
      for (const auto& d : rows) text += rowJSON(d).dump() + "\n";
      if (auto st = b::WriteFileInPlace(nd, text); !st) return b::Fail(st.error());
      ::chmod(nd.c_str(), 0644);
    }
    // The casts fix the column types whatever read_json_auto infers from this batch. Members must
    // agree on types, or schemaCompatible refuses the entry.
    const std::string copy =
        "COPY (SELECT _id::VARCHAR AS _id, _ts::BIGINT AS _ts, _deleted::BOOLEAN AS _deleted, doc::VARCHAR AS doc" +
        extraCols + ixCols + geoCols + " FROM read_json_auto(" + sqlLit(nd) + ")" + order + ") TO " +
        sqlLit(member) + " (FORMAT parquet" + rowGroup + encOpt + ")";
    // No footer query follows an encrypted copy, so w stays empty and no document bounds reach the
    // table entry. buildDeltaEntry returns for encrypted collections before it compares schemas.
    if (encrypted) {
      auto out = lake::runDuckTimed(duck, {keyStmt}, copy, false, b::Duration(0));
      if (!out) return b::Fail(out.error());
    } else {
      auto got = copyWithFooterMeta(duck, copy, member);
      if (!got) return b::Fail(got.error());
      w = std::move(*got);
    }
  }
  const auto writeTime = Clock::now() - start;

  const auto addStart = Clock::now();
  MemberWrite mw;
  mw.Schema = std::move(w.schema);
  mw.Num = std::move(w.num);
  mw.Str = std::move(w.str);
  // With foldMemberAdd the file is imported and its file_add body is kept in MemberSub, which
  // buildDeltaEntry passes on in PreSubs to travel with the table entry. The other branch leaves
  // MemberSub empty.
  if (lake::Start().foldMemberAdd) {
    json body;
    auto imp = r.ImportFile(member, file + ".delta.parquet", body);
    if (!imp) return b::Fail(imp.error());
    mw.Added = imp->Hash;
    mw.MemberSub = json{{"type", "file_add"}, {"body", body}}.dump();
  } else {
    auto add = r.AddFileFull(member, {});
    if (!add) return b::Fail(add.error());
    mw.Added = add->Hash;
  }
  if (trace)
    std::fprintf(stderr, "trace: writeDeltaMember %s: policies+write %s, addfile %s\n", std::string(name).c_str(),
                 roundedMs(writeTime).c_str(), roundedMs(Clock::now() - addStart).c_str());
  return mw;
}

// Builds the entry for the next table version: the current members followed by the new writes,
// with the settings carried over from the old manifest. It commits nothing. `head` may be null;
// otherwise it is a cache that is both read and refreshed here.
b::Result<repo::TableEntry> buildDeltaEntry(repo::Repo& r, std::string_view name,
                                            const std::vector<MemberWrite>& writes, DeltaHead* head) {
  const std::string file = CollectionName(name);
  // Read before the members. If another commit lands in between, Base names the older head, not a
  // newer one whose members were missed.
  const std::string base = headOf(r, file);
  CollMembers cm;
  std::optional<RawManifest> raw;
  std::optional<lake::Manifest> man;
  // The cached state is used only while the head hash is unchanged and it is younger than 250 ms:
  // at 200 ms it is reused, at exactly 250 ms it is read again. An empty head is never served from
  // the cache.
  if (head && !head->Head.empty() && head->Head == base && Clock::now() - head->At < kHeadCacheFresh) {
    cm = head->CM;
    raw = head->Raw;
    man = head->Man;
  } else {
    auto got = collectionMembers(r, file, false);
    if (!got) return b::Fail(got.error());
    if (*got) cm = **got;
    if (!cm.LatestHash.empty())
      if (auto blob = r.ReadBlob(cm.LatestHash)) {
        raw = lake::RawManifest(b::AsText(*blob));
        // The latest manifest serves as the parsed one only when it is the head itself; otherwise
        // the head's own manifest is fetched below.
        if (cm.LatestHash == base) man = lake::ParseManifest(b::AsText(*blob));
      }
    if (!man && !base.empty()) man = currentTable(r, file);
    // Stored before the new writes are appended, so the cache describes the existing head and not
    // the entry being built.
    if (head) *head = {base, Clock::now(), cm, raw, man};
  }

  repo::TableEntry e;
  e.Name = file;
  std::vector<std::string> members = cm.Members;
  for (const auto& w : writes) members.push_back(w.Added);
  e.Members = members;
  e.Guard = true;
  e.Base = base;
  // The entry describes a complete manifest, so index lists and extra keys are copied forward;
  // left out here, they would be missing from the entry.
  e.Indexes = rawTextList(raw, "indexes");
  e.IxText = rawTextList(raw, "ixText");
  e.TextIndex = rawTextList(raw, "textIndex");
  e.Compacted = false;
  if (raw) e.Extra = lake::extrasFrom(*raw);
  for (const auto& w : writes)
    if (!w.MemberSub.empty()) e.PreSubs.push_back(w.MemberSub);
  if (json enc = rawValue(raw, "encrypted"); truthy(enc)) {
    e.Encrypted = enc.dump();
    return e;
  }

  // An existing table keeps its schema and every write must match it. For a table without one, the
  // first write sets the schema and the remaining writes are checked against that.
  if (man && !man->Schema.empty()) {
    for (const auto& w : writes)
      if (auto st = schemaCompatible(man->Schema, w.Schema); !st) return b::Failf("schema mismatch: %v", st.error());
    e.Schema = man->Schema;
  } else if (!writes.empty()) {
    e.Schema = writes[0].Schema;
    for (size_t i = 1; i < writes.size(); ++i)
      if (auto st = schemaCompatible(e.Schema, writes[i].Schema); !st)
        return b::Failf("schema mismatch: %v", st.error());
  }

  // Bounds are carried over only for members still listed. If the manifest has bounds for A and B
  // but only B remains, those of A are dropped. The new writes are added last and replace any
  // older bounds under the same hash.
  std::set<std::string> listed(members.begin(), members.end());
  std::map<std::string, std::map<std::string, std::vector<double>>> num;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> str;
  if (man) {
    for (const auto& [m, cols] : man->Stats)
      if (listed.contains(m)) num[m] = {cols.begin(), cols.end()};
    for (const auto& [m, cols] : man->StrStats)
      if (listed.contains(m)) str[m] = {cols.begin(), cols.end()};
  }
  for (const auto& w : writes) {
    if (!w.Num.empty()) num[w.Added] = w.Num;
    if (!w.Str.empty()) str[w.Added] = w.Str;
  }
  if (!num.empty()) e.Stats = std::move(num);
  if (!str.empty()) e.StrStats = std::move(str);
  return e;
}

// ------------------------------------------------------------- entry points

namespace {

// Guards trailCommit, and is held only for the increment so that a slow prune does not block other
// commits.
std::mutex trailMu;
// Successful appends per name in this process, starting from zero at each start. The key is the
// name as given, so two spellings of one collection count separately.
std::map<std::string, int64_t> trailCommit;

std::vector<DeltaRow> arrive(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows) {
  if (ArrivalEmbed && !rows.empty()) return ArrivalEmbed(r, name, std::move(rows));
  return rows;
}

void handBack(std::vector<DeltaRow>& rows) {
  if (ArrivalDone && !rows.empty()) ArrivalDone(rows);
}

}  // namespace

// With n = 32 the 32nd and 64th calls prune. n must not be zero, as it is the divisor. The prune's
// own result is dropped, so true means it was attempted, and a failure there does not undo or fail
// the commit.
bool pruneTrailEvery(repo::Repo& r, std::string_view name, int64_t n) {
  int64_t count;
  {
    std::lock_guard lk(trailMu);
    count = ++trailCommit[std::string(name)];
  }
  if (count % n != 0) return false;
  const auto t = Clock::now();
  (void)PruneCollectionAncestors(r, name);
  if (lake::Start().putPhases) std::fprintf(stderr, "put-phases prune=%.2f ms\n", msSince(t));
  return true;
}

b::Result<repo::TableResult> appendDelta(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows) {
  return appendDeltaSeen(r, name, std::move(rows), nullptr);
}

// Runs the arrival hook, then either hands the rows to batchedPut or writes a member and
// group-commits it here. A failed commit returns before pruneTrailEvery and is not counted.
b::Result<repo::TableResult> appendDeltaSeen(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows,
                                             std::vector<HotPair>* arrived) {
  rows = arrive(r, name, std::move(rows));
  // Copied before the rows are moved or altered further. The pairs are filled in even if the
  // commit later fails, so the caller has to check the result before using them.
  if (arrived) {
    arrived->clear();
    arrived->reserve(rows.size());
    for (const auto& row : rows) arrived->push_back({row.ID, row.Doc});
  }
  b::Result<repo::TableResult> res = repo::TableResult{};
  if (lake::Start().memberBatch) {
    const auto t = Clock::now();
    res = batchedPut(r, name, std::move(rows));
    if (lake::Start().putPhases) std::fprintf(stderr, "put-phases batched-put=%.2f ms\n", msSince(t));
  } else {
    const auto t0 = Clock::now();
    auto w = writeDeltaMember(r, name, rows);
    // Done before the error check, so the hook gets its rows back on failure too.
    handBack(rows);
    if (!w) return b::Fail(w.error());
    const double prep = msSince(t0);
    const auto t1 = Clock::now();
    res = groupCommit(r, name, *w);
    if (lake::Start().putPhases)
      std::fprintf(stderr, "put-phases prepare=%.2f commit=%.2f ms\n", prep, msSince(t1));
  }
  if (!res) return res;
  pruneTrailEvery(r, name, kPruneEvery);
  return res;
}

// Same arrival and write steps as appendDeltaSeen, but it returns the entry for the caller to
// commit. It uses no head cache and does not count towards pruning.
b::Result<repo::TableEntry> prepareDelta(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows) {
  rows = arrive(r, name, std::move(rows));
  auto w = writeDeltaMember(r, name, rows);
  handBack(rows);
  if (!w) return b::Fail(w.error());
  return buildDeltaEntry(r, name, {*w}, nullptr);
}

}  // namespace quorl::docstore
