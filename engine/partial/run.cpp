// The partial run on this node: views over member blobs, typing and
// widening, the copy to Parquet, member fetches, the memory fit test and
// footer row counts.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"
#include "engine/xfer/xfer.h"

namespace quorl::partial {

namespace b = quorl::base;

namespace {

// The first 10 characters of a member hash, for messages.
std::string_view short10(std::string_view h) { return h.substr(0, 10); }

bool validViewName(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

bool validHash(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h)
    if (!std::isxdigit(c)) return false;
  return true;
}

std::string quotedList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ',';
    out += lake::quoteLiteral(p);
  }
  return out;
}

// A JSON value read as an integer: a number truncated, or a decimal text.
std::optional<int64_t> countOf(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::fabs(d) < 9e18 ? int64_t(d) : 0;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && p == s.data() + s.size() ? n : 0;
  }
  return std::nullopt;
}

// The first row's "n" of JSON rows; 0 when there is none.
int64_t firstN(const std::vector<json::Value>& rows) {
  if (rows.empty() || !rows[0].is_object()) return 0;
  auto it = rows[0].find("n");
  if (it == rows[0].end()) return 0;
  return countOf(*it).value_or(0);
}

// The "n" and "in_rows" of a partial run's output; 0 for what does not
// decode.
std::pair<int64_t, int64_t> footerCounts(const std::string& output) {
  auto rows = json::Parse(lake::lastJSONResult(output));
  if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return {0, 0};
  const json::Value& row = (*rows)[0];
  auto at = [&](const char* key) -> int64_t {
    auto it = row.find(key);
    return it == row.end() ? 0 : countOf(*it).value_or(0);
  };
  return {at("n"), at("in_rows")};
}

// One JSON run whose first row's "n" is the answer; 0 on any failure.
int64_t countQuery(const std::string& query) {
  const std::string program = lake::DuckdbBinary();
  if (program.empty()) return 0;
  auto rows = lake::duckJSON(program, {}, query);
  return rows ? firstN(*rows) : 0;
}

int64_t cpuCount() { return std::max<int64_t>(1, std::thread::hardware_concurrency()); }

// Typed statements DuckDB made before, by what decides them: the program,
// the partial's SQL and the schema of every input file, view by view. A
// partial over inputs of a schema already seen then skips the describing.
// Bounded; forgotten whole when full.
constexpr size_t kTypingsKept = 256;
std::mutex typingsMu;
std::unordered_map<std::string, std::string>& typings() {
  static auto* m = new std::unordered_map<std::string, std::string>;
  return *m;
}

std::optional<std::string> knownTyping(const std::string& key) {
  std::lock_guard lk(typingsMu);
  auto it = typings().find(key);
  if (it == typings().end()) return std::nullopt;
  return it->second;
}

void rememberTyping(const std::string& key, std::string stmt) {
  std::lock_guard lk(typingsMu);
  if (typings().size() >= kTypingsKept) typings().clear();
  typings()[key] = std::move(stmt);
}

std::string typingKey(const std::string& program, const std::string& sql, const std::vector<ViewSpec>& views,
                      const std::vector<size_t>& viewFiles, const std::vector<std::string>& schemas) {
  std::string key = program + '\n' + sql + '\n';
  size_t k = 0;
  for (size_t i = 0; i < views.size() && i < viewFiles.size(); ++i) {
    key += views[i].View + '=';
    for (size_t j = 0; j < viewFiles[i] && k < schemas.size(); ++j, ++k) key += schemas[k] + ',';
    key += ';';
  }
  return key;
}

// The statement printed beside `mark` in a run's output; none when the
// output holds no such row.
std::optional<std::string> typedStatementOf(std::string_view output, std::string_view mark) {
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (line.find(mark) == std::string_view::npos) continue;
    auto rows = json::Parse(std::string(line));
    if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return std::nullopt;
    auto it = (*rows)[0].find("quorl_statement");
    if (it == (*rows)[0].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

std::string trimSQL(std::string_view sql) {
  auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!sql.empty() && ws(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && (ws(sql.back()) || sql.back() == ';')) sql.remove_suffix(1);
  return std::string(sql);
}

// Splits "host[:port]"; an IPv6 literal with a port comes in square
// brackets, a bare one is all host.
std::pair<std::string, int> splitSource(std::string_view source) {
  std::string_view host = source, port;
  bool hasPort = false;
  if (source.starts_with('[')) {
    const size_t close = source.find(']');
    if (close != std::string_view::npos) {
      host = source.substr(1, close - 1);
      if (source.substr(close + 1).starts_with(':')) {
        port = source.substr(close + 2);
        hasPort = true;
      }
    }
  } else if (const size_t colon = source.find(':');
             colon != std::string_view::npos && source.find(':', colon + 1) == std::string_view::npos) {
    host = source.substr(0, colon);
    port = source.substr(colon + 1);
    hasPort = true;
  }
  if (!hasPort) return {std::string(host), defaultFetchPort};
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65535) n = fallbackFetchPort;
  return {std::string(host), n};
}

b::Error typingOrCopyFailure(const b::Error& err, std::string_view mark) {
  if (b::Is(err, lake::ErrDuckTimedOut) || b::Is(err, lake::ErrDuckKilled)) return err;
  if (err.Message().find(mark) != std::string::npos) return err;
  return b::Errorf("typing the partial: %w", err);
}

}  // namespace internal

// ---------------------------------------------------------------- fetching

b::Status fetchForPartial(repo::Repo& store, std::string_view hash, std::string_view source) {
  const auto [host, port] = internal::splitSource(source);
  auto peers = store.KnownPeers(0);
  const repo::PeerInfo* known = nullptr;
  if (peers)
    for (const auto& p : *peers)
      if (p.Host == host && p.Port == port) {
        known = &p;
        break;
      }
  // An address that no known peer has is never dialled: a caller could
  // otherwise make this node connect anywhere.
  if (!known) return b::Failf("no known peer at %s — not dialled", xfer::Endpoint{host, port, {}}.String());
  xfer::Endpoint ep{host, port, xfer::SecFor(store, *known)};
  return xfer::WireFetchSwarm(store, hash, {ep}, partialFetchTimeout);
}

// ------------------------------------------------------------- memory fit

bool observedGroupsFit(const std::string& root, std::string_view shape, int64_t members, int64_t threads,
                       int64_t totalMem) {
  const auto all = loadSelf(root);
  auto it = all.find(std::string(shape));
  if (it == all.end() || it->second.Groups <= 0 || it->second.GroupsMembers <= 0) return false;
  const selfSample& s = it->second;
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(rateTTL()).count();
  if (ttl > 0 && int64_t(std::time(nullptr)) - s.At > ttl) return false;
  int64_t g = s.Groups;
  if (members > s.GroupsMembers) g = g * members / s.GroupsMembers;
  return g * std::max<int64_t>(threads, 1) * wideKeyBytesPerGroup / wideKeyThreadBaseline < totalMem * 60 / 100;
}

bool partialFitsAtFullThreads(repo::Repo& store, std::string_view shape, const std::vector<ViewSpec>& views) {
  const int64_t total = lake::memTotalBytes();
  if (total <= 0) return false;
  std::vector<std::string> held;
  int64_t members = 0;
  for (const auto& v : views) {
    members += int64_t(v.Hashes.size());
    for (const auto& h : v.Hashes)
      if (validHash(h) && store.HasBlobLocal(h)) held.push_back(store.BlobPath(h));
  }
  const int64_t rows = mergeRows(held);
  if (rows <= 0) return false;
  const int64_t cpus = cpuCount();
  if (rows * cpus * wideKeyBytesPerRow / wideKeyThreadBaseline < total * 60 / 100) return true;
  return observedGroupsFit(store.Root, shape, members, cpus, total);
}

// ------------------------------------------------------------- row counts

int64_t mergeRows(const std::vector<std::string>& paths) {
  if (paths.empty()) return 0;
  if (const auto rows = footerRowsInProcess(paths)) return *rows;
  return countQuery(b::Sprintf("SELECT sum(num_rows) AS n FROM parquet_file_metadata([%s])", quotedList(paths)));
}

int64_t partialsAtCap(const std::vector<std::string>& paths, int64_t cap) {
  if (cap <= 0 || paths.empty()) return 0;
  return countQuery(b::Sprintf(
      "SELECT count(*) AS n FROM (SELECT file_name, sum(num_rows) r FROM parquet_file_metadata([%s]) GROUP BY "
      "file_name) WHERE r >= %d",
      quotedList(paths), cap));
}

// -------------------------------------------------------------------- run

b::Result<PartialResult> RunPartialToFile(repo::Repo& store, const std::vector<ViewSpec>& views,
                                          std::string_view sqlIn, const std::string& outPath, int64_t threads) {
  std::string sql(sqlIn);
  if (lake::SQLExpand) {
    auto expanded = lake::SQLExpand(store, sql);
    if (!expanded) return b::Fail(expanded.error());
    sql = std::move(*expanded);
  }
  const std::string shape = shapeKey(sql);
  const std::string program = lake::DuckdbBinary();
  if (program.empty()) return b::Failf("peer has no DuckDB");

  // View names become identifiers and hashes become paths: both must be
  // what the planner makes, whoever sent them.
  for (const auto& v : views) {
    if (!validViewName(v.View)) return b::Failf("view name %q: only ASCII letters, digits and _", v.View);
    for (const auto& h : v.Hashes)
      if (!validHash(h)) return b::Failf("view %q: member %q is not a blob hash", v.View, h);
  }

  // Each run spills into a folder of its own under the store's tmp, gone
  // with the run: runs side by side never meet in it, and a run that ended
  // while DuckDB held spill files (out of memory, killed) leaves nothing.
  const std::string tmp = store.Root + "/tmp";
  {
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    if (ec) return b::Failf("partial spill dir: %v", b::SysError("mkdir", tmp, ec.value()));
    ::chmod(tmp.c_str(), 0755);
  }
  std::string spill = tmp + "/run-XXXXXX";
  if (!::mkdtemp(spill.data())) return b::Failf("partial spill dir: %v", b::SysError("mkdtemp", spill, errno));
  struct RemoveSpill {
    const std::string& dir;
    ~RemoveSpill() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeSpill{spill};

  const std::string partialSQL = internal::trimSQL(sql);
  if (auto st = lake::RefuseDotCommands(partialSQL); !st) return b::Failf("typing the partial: %w", st.error());
  // DuckDB's own parser decides first that the text is one query; it then
  // reaches the script only as a literal, run through query(), which takes
  // a single SELECT and nothing else.
  std::vector<std::string> stmts{lake::ParseQueryLine(partialSQL), "SET preserve_insertion_order=false;"};
  // The thread count goes ahead of the sandbox's locked configuration; it
  // is known once the members are.
  std::optional<size_t> threadsAt;
  if (lake::ThreadCapStmt().empty()) {
    threadsAt = stmts.size();
    stmts.emplace_back();
  }
  std::map<std::string, std::string> keyNames;  // data key → its name in this run
  for (const auto& v : views) {
    if (v.Key.empty() || keyNames.count(v.Key)) continue;
    const std::string name = b::Sprintf("quorl_k%d", keyNames.size());
    keyNames.emplace(v.Key, name);
    stmts.push_back(b::Sprintf("PRAGMA add_parquet_key('%s', %s);", name, lake::quoteLiteral(v.Key)));
  }
  // Whoever asked, the partial reads only the store's blobs and writes only
  // its spill folder and its output's folder.
  const std::string outDir = std::filesystem::path(outPath).parent_path().string();
  for (auto& s : lake::SandboxStmts({spill, store.Root + "/blobs", outDir.empty() ? "." : outDir}))
    stmts.push_back(std::move(s));
  for (const auto& v : views)
    if (!v.Paths.empty() && lake::IsURI(v.Paths.front())) {
      for (auto& s : lake::StoreLoadStmts(v.Paths.front())) stmts.push_back(std::move(s));
      break;
    }

  std::vector<std::string> allFiles, localFiles;
  std::vector<size_t> viewFiles;  // how many of localFiles each view has
  bool allLocal = true;           // every input a file of this machine
  int64_t members = 0;
  for (const auto& v : views) {
    std::vector<std::string> files;
    for (const auto& h : v.Hashes) {
      if (!store.HasBlob(h)) {
        auto src = v.From.find(h);
        if (src == v.From.end() || src->second.empty())
          return b::Failf("view %q: member %s… not local and no source given — quorl fetch it first", v.View,
                          short10(h));
        if (auto st = fetchForPartial(store, h, src->second); !st)
          return b::Failf("view %q: fetching member %s… from %s: %w", v.View, short10(h), src->second, st.error());
      }
      files.push_back(store.BlobPathEnsured(h));
    }
    files.insert(files.end(), v.Paths.begin(), v.Paths.end());
    for (const auto& p : v.Paths) allLocal = allLocal && !lake::IsURI(p);
    localFiles.insert(localFiles.end(), files.begin(), files.end());
    viewFiles.push_back(files.size());
    members += int64_t(v.Hashes.size());
    if (files.empty()) {
      stmts.push_back(b::Sprintf("CREATE OR REPLACE VIEW \"%s\" AS SELECT NULL WHERE false;", v.View));
      continue;
    }
    std::string enc;
    if (!v.Key.empty()) enc = b::Sprintf(", encryption_config={footer_key: '%s'}", keyNames[v.Key]);
    stmts.push_back(b::Sprintf("CREATE OR REPLACE VIEW \"%s\" AS SELECT * FROM read_parquet([%s]%s);", v.View,
                               quotedList(files), enc));
    for (const auto& f : files) allFiles.push_back(lake::quoteLiteral(f));
  }
  if (!keyNames.empty()) allFiles.clear();  // no footer reads over encrypted files
  // The inputs' footers, read here when every input is a plain Parquet
  // file of this machine; otherwise DuckDB reads them.
  const std::optional<FooterTotals> local =
      allLocal && keyNames.empty() ? footerTotals(localFiles) : std::nullopt;
  if (threadsAt) {
    int64_t n = partialThreadShare(b::Processors(), partialSlots());
    if (threads > 0 && threads < n && !partialFitsAtFullThreads(store, shape, views)) n = threads;
    // DuckDB scans a row group on one thread: threads beyond the inputs'
    // row groups only start, wait and stop, which on a busy machine costs
    // more than a small partial's whole work.
    if (local && local->RowGroups >= 0) n = std::clamp<int64_t>(local->RowGroups, 1, n);
    stmts[*threadsAt] = b::Sprintf("SET threads=%d;", n);
  }

  PartialSlot slot = acquirePartialSlot();
  enterPartial();
  const auto start = std::chrono::steady_clock::now();
  int64_t groups = 0;
  // On every way out: the sample first, then the in-flight count and the slot.
  struct exitStep {
    std::function<void()> fn;
    ~exitStep() { fn(); }
  } onExit{[&] {
    if (members > 0) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      recordSelf(store.Root, shape, members, groups, secs);
    }
    leavePartial();
    slot.Release();
  }};

  // The typing and the copy share one start of the program. DuckDB
  // describes the partial and keeps in a variable the statement with every
  // HUGEINT column cast to DECIMAL(38,0), so Parquet readers without
  // 128-bit integers read it, and every INTERVAL column as the struct of its
  // months, days and micros, which Parquet's interval (to the millisecond)
  // would cut (one "SELECT * REPLACE (…) FROM (sql)", the SQL itself when
  // there is none); a mark is printed; the copy runs the kept
  // statement. The footers' row counts are read here, or, when an input is
  // not a plain Parquet file of this machine, by a last query. A failure whose
  // output lacks the mark happened before the copy began, so it is the
  // typing's. The mark is fresh for each run: the failing statement's text,
  // which DuckDB quotes in its errors, cannot hold it.
  // Inputs whose schemas are known here may find the statement typed
  // before; a run that types it prints it beside the mark, to be kept.
  const std::optional<std::string> typingAt =
      local ? std::optional(typingKey(program, partialSQL, views, viewFiles, local->Schemas)) : std::nullopt;
  const std::optional<std::string> typed = typingAt ? knownTyping(*typingAt) : std::nullopt;
  const std::string literal = lake::quoteLiteral(partialSQL);
  if (typed) {
    stmts.push_back(b::Sprintf("SET VARIABLE quorl_partial = %s;", lake::quoteLiteral(*typed)));
  } else {
    stmts.push_back(b::Sprintf(
        "SET VARIABLE quorl_partial = (SELECT CASE WHEN count(*) = 0 THEN %s ELSE 'SELECT * REPLACE (' || "
        "string_agg(CASE WHEN t = 'HUGEINT' THEN printf('CAST(\"%%s\" AS DECIMAL(38,0)) AS \"%%s\"', n, n) ELSE "
        "printf('{''months'': datepart(''year'', \"%%s\") * 12 + datepart(''month'', \"%%s\"), ''days'': "
        "datepart(''day'', \"%%s\"), ''micros'': datepart(''hour'', \"%%s\") * 3600000000 + datepart(''minute'', "
        "\"%%s\") * 60000000 + datepart(''microseconds'', \"%%s\")} AS \"%%s\"', n, n, n, n, n, n, n) END, ', ') "
        "|| ') FROM (' || %s || ')' END FROM (SELECT replace(column_name, '\"', '\"\"') AS n, column_type AS t "
        "FROM (DESCRIBE (FROM query(%s))) WHERE column_type IN ('HUGEINT', 'INTERVAL')));",
        literal, literal, literal));
  }
  const std::string mark = "quorl-typed-" + b::RandomHex(12);
  stmts.push_back(typingAt && !typed
                      ? b::Sprintf("SELECT '%s' AS quorl_typed, getvariable('quorl_partial') AS quorl_statement;", mark)
                      : b::Sprintf("SELECT '%s' AS quorl_typed;", mark));
  const std::string target = lake::quoteLiteral(outPath);
  const std::string copy =
      b::Sprintf("COPY (SELECT * FROM query(getvariable('quorl_partial'))) TO %s (FORMAT parquet);", target);
  // With the inputs' rows known here, the copy ends the script and the
  // output's footer is read here too; otherwise a last query reads both.
  const bool countHere = local || !keyNames.empty();
  std::string last = copy;
  if (!countHere) {
    std::string inputs;
    for (const auto& f : allFiles) inputs += (inputs.empty() ? "" : ",") + f;
    const std::string inRows = inputs.empty()
                                   ? std::string("0")
                                   : b::Sprintf("(SELECT sum(num_rows) FROM parquet_file_metadata([%s]))", inputs);
    stmts.push_back(copy);
    last = b::Sprintf("SELECT (SELECT sum(num_rows) FROM parquet_file_metadata([%s])) AS n, %s AS in_rows", target,
                      inRows);
  }
  auto out = lake::runDuckTimed(program, stmts, last, true, lake::QueryTimeout());
  if (!out) return b::Fail(internal::typingOrCopyFailure(out.error(), mark));
  if (typingAt && !typed)
    if (auto stmt = typedStatementOf(*out, mark)) rememberTyping(*typingAt, std::move(*stmt));
  std::error_code ec;
  const auto size = std::filesystem::file_size(outPath, ec);
  if (ec) return b::Failf("partial produced no output file");
  if (countHere) {
    groups = mergeRows({outPath});
    return PartialResult{int64_t(size), local ? local->Rows : 0};
  }
  const auto counts = footerCounts(*out);
  groups = counts.first;
  return PartialResult{int64_t(size), counts.second};
}

}  // namespace quorl::partial
