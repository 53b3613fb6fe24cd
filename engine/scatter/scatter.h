// The text layer of distributed SQL: a SELECT is planned from its text
// alone, never parsed into a tree and never run here.
//
// - Clauses: the top-level clause keywords of a SELECT (findClauses, from
//   the lake, whose store scans use it too), a clause's text (clauseText),
//   top-level lists (topSplit) and names made comparable (norm, unquoted).
// - FROM planning: the tables a FROM clause references, through INNER/LEFT
//   joins and at most one row-wise derived table (parseFrom,
//   unwrapDerived), resolved to the one table split across the nodes (the
//   scatter table, the largest) and the tables copied whole to each node
//   (broadcast), with foreign qualified names rewritten to view names
//   (planFrom).
// - Aggregates: the calls of an expression split into partial columns that
//   each node computes and a merge expression over the table `partials`
//   (aggCtx).
// - Pruning: a WHERE's simple conditions and their refutation by a member's
//   [min, max] statistics (ParseConjuncts, MemberCanMatchAll, from the lake).
//
// Every scanner shares one rule: outside a quote, ' or " opens a quote that
// the next equal byte ends (a doubled quote closes and reopens), "(" and ")"
// change the depth, and keywords and separators count only outside quotes
// at depth 0. Lower-casing is ASCII only, so offsets never shift.
//
// Text from a query reaches the rewritten FROM only as the caller wrote it;
// what this layer adds is view names ([A-Za-z0-9_], in double quotes) and
// column names it makes itself ("a0", "d0", …).
//
// - Planning: the partial and merge SQL of a whole query, or a refusal
//   that says why (PlanQuery), and advice on what a plan will cost
//   (AdviseOnPlan).
//
// - Cost model (cost.cpp): which executor of a query takes a member whose
//   holders compete (takesNextMember), from a per-executor model fitted to
//   the seconds its jobs took (this query's and rates.json's) or, without
//   one, its load over a static weight; the executor knobs.
// - Broadcast shipping (broadcast.cpp): the members of broadcast tables a
//   peer lacks are pushed to it from one temporary seeder, within a byte
//   cap per executor.
//
// - Merge stage (merge.cpp): per-node records folded by name, the split of a
//   large JSON merge into hash slices of its key space run at once and
//   joined, and the group-ceiling report.
//
// - Scheduler (run.cpp): the tables, the plan, the executors and the
//   members each holds (refreshed from peers within a bound), broadcast
//   members shipped, members pruned by their statistics and each given to
//   one executor; the partials run in waves on this node and on peers and
//   gathered for the merge (ScatterPartials, ScatterRun). A partial that
//   runs out of memory is retried at fewer threads, its members moved to
//   executors that bid for them, pull them or hold them, or it is split in
//   halves (figures and knobs in recover.cpp); a peer that fails in a way
//   another node may retry loses its members to surviving holders.
//
// Files: from.cpp (clauses and FROM planning), agg.cpp (aggregates),
// plan.cpp (the planner), advice.cpp (plan advice), cost.cpp, broadcast.cpp,
// merge.cpp, run.cpp, recover.cpp.
// Planning, advice and the cost model are pure and may run on any thread;
// the knobs read the environment on every call; shipping talks to peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/sqlhelp.h"
#include "engine/partial/partial.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"

namespace quorl::scatter {

// ---------------------------------------------------------------- clauses

using lake::clausePos;
using lake::findClauses;
using lake::topSplit;

// The text of the first clause `keyword` ("from", "where", "group by", …):
// from the end of the keyword to the next found clause or the end, trimmed;
// empty when the keyword was not found (a found clause may be empty too).
std::string clauseText(std::string_view sql, const std::vector<clausePos>& clauses, std::string_view keyword);
// Lower case (ASCII), every run of white space one space, trimmed.
std::string norm(std::string_view text);
// norm with every double quote removed.
std::string unquoted(std::string_view text);

// ----------------------------------------------------------- FROM planning

// One table as the planner and the scheduler see it. The planner reads View,
// Name and Bytes; pruning reads the statistics.
struct TableInfo {
  std::string View;                  // DuckDB view name (lake::ViewNameOf)
  std::string Name;                  // catalogue name; a collection's ends ".collection"
  std::vector<std::string> Members;  // member content hashes for this query
  int64_t Bytes = 0;                 // their total size
  std::map<std::string, lake::NumStats> Stats;     // member hash → column → [min, max]
  std::map<std::string, lake::StrStats> StrStats;  // member hash → column → [min, max]
  std::vector<repo::SchemaCol> Schema;
};

// The tables of a FROM clause: refs the last name parts (de-duplicated,
// first kept), raw the names exactly as written, aligned with refs.
struct fromRefs {
  std::vector<std::string> refs;
  std::vector<std::string> raw;
};

// The resolved FROM clause.
struct fromPlan {
  std::string From;                         // what follows "FROM " in each partial
  std::string ScatterView;                  // the scatter table's view
  std::vector<std::string> BroadcastViews;  // the other tables' views, in FROM order
};

// Derived tables nest at most this deep; deeper FROM texts are refused.
inline constexpr int kMaxDerivedDepth = 32;

// The tables of a FROM text: a base table reference (one to three name
// parts, optional alias) or one row-wise derived table over such a FROM,
// then INNER/LEFT joins "name [alias] ON …". Refusals:
//   "%s does not scatter — only INNER/LEFT joins onto the scatter table"
//   "cannot parse FROM %q (only a table, or a row-wise subquery over one, scatters)"
//   "cannot parse join %q…"
base::Result<fromRefs> parseFrom(std::string_view from);
// The inner FROM text of a row-wise derived table "(SELECT … FROM … [WHERE
// …]) [AS] [alias]"; none when the segment is no such table. Row-wise: no
// UNION/INTERSECT/EXCEPT anywhere, no DISTINCT, window call or aggregate
// call in the select list, only FROM and WHERE clauses, a non-empty FROM.
std::optional<std::string> unwrapDerived(std::string_view segment);
// Whether a reference as written is qualified by something other than main
// or quorl, and so must be rewritten to its view.
bool needsFlattening(std::string_view raw, std::string_view view);
// parseFrom, then each reference resolved to a table by View (or, for a
// collection, by its view without "_collection"); the largest Bytes
// scatters (the earliest on a tie), the others broadcast. An unknown
// reference: "unknown table %q (known: %s)" listing every View given. The
// scatter table named twice: "a self-join of %q does not scatter — …".
base::Result<fromPlan> planFrom(std::string_view from, const std::vector<TableInfo>& tables);

// -------------------------------------------------------------- aggregates

// One aggregate call found in a text.
struct aggCall {
  std::string fn;      // lower case, an aggregate that splits
  std::string arg;     // between the parentheses, trimmed
  std::string filter;  // "FILTER (…)" as written, or ""
  size_t start = 0;    // the name's first byte
  size_t end = 0;      // just after the call (after its FILTER clause)
};

// The calls of the aggregates that split into partials (count, count_star,
// count_if, sum, min, max, avg/mean, favg, bool_and, bool_or, bit_and,
// bit_or, bit_xor, product, fsum/sumkahan/kahan_sum and the variance
// family), in text order, not inside quotes and not the tail of a longer
// name ("t.sum(" is a call, "my_sum(" is not); calls inside a call's
// argument are not reported on their own. A call without its ")" ends the
// search.
std::vector<aggCall> findAggCalls(std::string_view text);
// The first call, outside quotes and at any depth, of an aggregate DuckDB
// knows that does not split (median, string_agg, arg_max, …): its name in
// lower case, or empty.
std::string refusedAggCall(std::string_view text);
// Whether the text calls any aggregate DuckDB knows, split or not.
bool anyAggCall(std::string_view text);
// Whether DuckDB lists `name` (any case) as an aggregate function.
bool isAggregateName(std::string_view name);
// Whether `name` (any case) is an aggregate the planner splits into
// partials and a merge.
bool isSplitAggregate(std::string_view name);
// At `pos`: optional white space, FILTER, optional white space and a
// parenthesised clause; its text from the F through the ")" and the position
// after it, or "" and `pos`.
std::pair<std::string, size_t> scanFilterClause(std::string_view text, size_t pos);

struct varianceKind_t {
  bool sample = false;  // divide by n - 1
  bool root = false;    // the standard deviation
};
std::optional<varianceKind_t> varianceKind(std::string_view fn);

// One COUNT(DISTINCT …) column: the expression, carried to the merge.
struct countdCol {
  std::string col;
  std::string alias;  // "d0", "d1", …
};

// An expression after aggregate rewriting.
struct rewritten {
  std::string out;
  bool hadAgg = false;
};

// The decomposition state of one query: every select item, the HAVING
// condition and each ORDER BY term go through one aggCtx.
struct aggCtx {
  std::vector<std::string> partial;          // partial select entries: expr AS "name"
  std::map<std::string, std::string> mergeOf;  // normalised call → merge expression
  int n = 0;                                 // plain calls registered (the next index)
  std::vector<countdCol> countd;
  bool plainAggSeen = false;
  // Each rewritten call: its merge expression and the call as written.
  std::vector<std::pair<std::string, std::string>> written;

  // The merge expression of one call, adding its partial columns when the
  // call is new (equal calls under norm share them). Refusals:
  //   "COUNT(DISTINCT … ) FILTER does not decompose — use --merge"
  //   "%s(DISTINCT …) does not decompose"
  //   "nested aggregate in %s(%s)"
  //   "%s(…, …) does not decompose" (max(x, 3) is a list of three)
  //   "%s(… ORDER BY …) does not decompose"
  base::Result<std::string> Register(std::string_view fn, std::string_view arg, std::string_view filter);
  // The expression with every call replaced by its merge expression. The
  // first refusal ends it; calls registered before it stay registered.
  base::Result<rewritten> rewrite(std::string_view expr);
};

// ---------------------------------------------------------------- planning

// A query's decomposition: the SQL each executor runs over its share of the
// scatter table's members and the SQL one node runs over the union of their
// results, the table `partials`.
struct Plan {
  std::string ScatterView;                  // the view split across the executors
  std::vector<std::string> BroadcastViews;  // views copied whole to each executor, in FROM order
  std::string Partial;                      // its FROM names ScatterView, bound per executor
  std::string Merge;                        // over `partials`; empty: concatenate the partials
  // "passthrough", "projection", "distinct", "aggregate", "count-distinct",
  // "nested-" and the inner plan's mode, or "custom".
  std::string Mode;
  std::string Where;    // the WHERE text, trimmed; member pruning reads it
  bool Limited = false;  // the partial carries the query's LIMIT (and its ORDER BY)
  std::vector<std::string> GroupKeys;     // GROUP BY expressions, positions resolved
  std::vector<std::string> MergeKeyCols;  // "k%d"/"g%d" with their double quotes
  int64_t GroupsCap = 0;                  // group ceiling on partial and merge; 0 none
  std::vector<std::string> DistinctCols;  // COUNT(DISTINCT …) arguments
  // The query as DuckDB would run it over the views directly (FROM
  // rewritten, comments removed): what the answer's names are asked of.
  std::string Direct;
  // The names the merge gives the answer's columns, one per select item;
  // empty for passthrough plans, whose columns are the tables' own.
  std::vector<std::string> OutNames;
  // What the merge's own texts stand for in the query as written: an
  // aggregate's merge expression as DuckDB prints it ("max(a0)") and each
  // key column's name ("k0"), beside the text the person wrote. A nested
  // plan carries its inner plan's, less any name its outer query uses
  // itself.
  std::vector<std::pair<std::string, std::string>> Written;
};

// The plan of one SELECT over the given tables, from its text alone (no
// SQL runs, no file is read). A query that does not decompose is refused
// with a fixed message the console shows as it stands, among them
// "multiple statements", "only SELECT queries scatter", "window functions
// do not decompose", "UNION/INTERSECT/EXCEPT do not scatter", "no FROM
// clause", "subquery does not decompose: %w", the FROM refusals above,
// "SELECT * with GROUP BY/HAVING — name the columns", "%s() does not
// decompose — it would return one row per node", the aggregate refusals,
// "non-aggregate %q is not in GROUP BY", "COUNT(DISTINCT …) cannot mix with
// other aggregates — split the query or use --merge", "HAVING without
// aggregates or keys" and "ORDER BY references something not in the select
// list — use --merge". Reads QUORL_NUM_GROUPS_LIMIT at each call; never
// throws, whatever the text.
base::Result<Plan> PlanQuery(std::string_view query, const std::vector<TableInfo>& tables);

// ------------------------------------------------------------------ shape
// What may be scattered is decided from DuckDB's own parse of the query
// (lake::ParseQueryTree), not from its spelling: the planner reads text, so
// a form it does not see (a macro, a quoted or qualified aggregate name,
// QUALIFY, COLLATE, a star with EXCLUDE or COLUMNS, …) would be planned as
// something else and answer wrong. Every node of the tree must be a shape
// the planner decomposes exactly; anything else is refused naming what the
// person wrote.

// What DuckDB lists of one function name (duckdb_functions()).
struct FunctionKind {
  bool Scalar = false;
  bool Aggregate = false;
  bool Macro = false;     // a macro (scalar or table): stands for other SQL
  bool Volatile = false;  // some overload answers anew on every call (random())
  bool PerRun = false;    // some overload answers once per run (now(), current_date)
};
using FunctionCatalog = std::map<std::string, FunctionKind, std::less<>>;
// The catalogue from rows of duckdb_functions() with the columns
// function_name, function_type and stability.
FunctionCatalog FunctionCatalogOf(const std::vector<nlohmann::json>& rows);
// The DuckDB program's own catalogue, asked once per process (later calls
// answer the first answer). Errors: the runner's.
base::Result<FunctionCatalog> DuckDBFunctions();

// A table that stands where a row without a match would come once from
// every node if it were the scatter table: the right of a LEFT join (SEMI
// and ANTI joins are refused whole, the planner reads neither).
struct KeptWhole {
  std::string Table;  // the name as written, last part, without quotes
  std::string Join;   // "LEFT"
};
struct ScatterShape {
  std::vector<KeptWhole> Whole;
};
// Checks `tree` (json_serialize_sql of `query`, the text DuckDB parsed)
// against the shapes the planner decomposes, functions resolved through
// `functions` (plus `extraScalars`, row-wise functions a hook expands
// before DuckDB sees them). Pure; never throws. Errors name the construct:
// "QUALIFY does not scatter — …", "%s() is a macro and does not scatter —
// …", "%s() does not decompose — it would return one row per node", …
base::Result<ScatterShape> CheckScatterShape(std::string_view query, std::string_view tree,
                                             const FunctionCatalog& functions,
                                             const std::set<std::string, std::less<>>& extraScalars = {});
// The shape of a person's query as the SQL route checks it: DuckDB's parse
// (lake::ParseQueryTree: one query, or its refusal) checked against
// DuckDBFunctions(), decide() counted row-wise while the lake's SQLExpand
// hook expands it. Errors: ParseQueryTree's, DuckDBFunctions', the shape's.
base::Result<ScatterShape> ShapeOfQuery(std::string_view query);
// The refusal of a plan whose scatter table is one the shape keeps whole.
base::Status CheckKeptWhole(const std::vector<KeptWhole>& whole, std::string_view scatterView);

// The plan of a query whose caller brings its own merge SQL: the query
// itself runs on every executor, so only its tables are planned (mode
// "custom", ScatterView and BroadcastViews, nothing else). None when the
// query has no FROM clause or its FROM does not plan.
std::optional<Plan> planCustom(std::string_view query, const std::vector<TableInfo>& tables);

// QUORL_NUM_GROUPS_LIMIT, trimmed, when it is a whole number above 0; else 0.
int64_t groupsCap();

// A select item's expression and its alias (without double quotes; empty
// when none): "e AS name", or "e name" with a double-quoted name or an
// identifier that is no SQL word ("x IS NULL" has none) and does not follow
// an operator ("a - b" has none).
std::pair<std::string, std::string> splitAlias(std::string_view item);

// Refuses a WHERE that holds a subquery over the scatter view which
// aggregates, groups, limits or de-duplicates: each node would resolve it
// over its own members.
base::Status checkWherePushable(std::string_view where, std::string_view scatterView);

// ------------------------------------------------------------------ advice

// One note on what makes a planned query expensive across nodes.
struct Advice {
  std::string Note;
  std::string Fix;  // empty when there is none
};

// A string key of at most this many characters is held inline by DuckDB.
inline constexpr int64_t kInlineStringLen = 12;

// Whether a type text names a string type (with or without a width).
bool isStringType(std::string_view type);
// The declared width of a string type ("VARCHAR(20)" → 20, true); 0 and
// false for a string type without one and for every other type.
std::pair<int64_t, bool> declaredLen(std::string_view type);
// The type text of column `col` (blanks, then double quotes trimmed, then
// the part after the last ".") in the schemas of the tables whose View is
// one of `views`, tables and columns in order, names compared without
// regard to case; empty when none has it.
std::string colType(const std::vector<TableInfo>& tables, const std::vector<std::string>& views,
                    std::string_view col);
// The plan's group keys and distinct columns that are bare columns of a
// string type without a width or wider than kInlineStringLen, in that
// order; none for a null plan.
std::vector<std::string> WideStringGroupKeys(const Plan* p, const std::vector<TableInfo>& tables);
// The notes on a plan run by `executors` executors: missing schema,
// distinct counts, wide group keys, rows funnelled to one node, broadcast
// copies, in that order; none for a null plan.
std::vector<Advice> AdviseOnPlan(const Plan* p, const std::vector<TableInfo>& tables, int executors);
// "advice:" and a line per note ("  - ") and per fix ("    -> "), each
// ending in a line feed; empty for no notes.
std::string formatAdvice(const std::vector<Advice>& adv);

// ------------------------------------------------------------------ sizing

// What one distributed query reads, measured from the footer of one locally
// held member of its scatter table, for an operator sizing a cluster.
struct SizingFacts {
  int64_t Rows = 0;           // the sampled member's rows times Members
  int64_t StoredBytes = 0;    // the scatter table's stored bytes
  int64_t ReadBytes = 0;      // StoredBytes × ReadFraction, truncated
  double ReadFraction = 0;    // compressed bytes of the columns read / of all columns
  std::vector<std::string> Columns;           // columns the partial names, sorted
  std::map<std::string, int64_t> ColumnBytes;  // per column, in the sampled member
  std::string GroupKey;       // the first group key, else the first distinct column
  std::string GroupKeyType;   // from the table schema; empty when unknown
  int64_t GroupKeyChars = 0;  // its declared string width
  std::string Mode;
  int64_t Executors = 0;  // executors that received work
  int64_t Members = 0;    // members of the scatter table
  int64_t Sampled = 0;    // 1, or 0 when no member could be measured
  std::vector<std::string> Notes;

  // The JSON object ("rows", "stored_bytes", … ; empty column_bytes,
  // group_key_type, notes and a zero group_key_chars left out).
  std::string JSON() const;
  // The estimator's command line, its lines joined by a blank, a backslash,
  // a line feed and four blanks. The group-count query in it is quoted for
  // the shell, so running the printed text runs nothing but the estimator
  // and the engine's SQL command.
  std::string EstimatorCommand() const;
  const std::string& ScatterTableName() const { return scatterView_; }
  void SetScatterView(std::string view) { scatterView_ = std::move(view); }

 private:
  std::string scatterView_;
};

// The sizing estimator's path at the head of EstimatorCommand:
// QUORL_SIZING_ESTIMATOR when set, else "quorl-size-cluster".
std::string sizingEstimator();
// s single-quoted for a POSIX shell (an inner ' written as '\'').
std::string shellQuote(std::string_view s);
// s without its quoted parts: single- and double-quoted runs are dropped
// with their quotes; an unclosed quote drops the rest.
std::string stripSQLLiterals(std::string_view s);
// The names of `known` that occur as identifiers in sql outside quotes,
// compared ignoring letter case, listed in known's form, sorted.
std::vector<std::string> columnsReferenced(std::string_view sql, const std::map<std::string, int64_t>& known);
// Compressed bytes per column (by path_in_schema) and the row count of one
// member blob, from its Parquet footer. Errors: "no duckdb binary", the
// run's, "unreadable footer". A failing row count leaves 0.
struct Footprint {
  std::map<std::string, int64_t> ColumnBytes;
  int64_t Rows = 0;
};
base::Result<Footprint> columnFootprint(repo::Repo& r, std::string_view hash);
// The facts of plan p run by `execs` executors over `tables`. Never fails:
// a scatter table with no local member or an unreadable footer becomes a
// note.
SizingFacts CollectSizingFacts(repo::Repo& r, const std::vector<TableInfo>& tables, const Plan& p, int64_t execs);
// The report: measured lines, notes, then the estimator command.
std::string formatSizing(const SizingFacts& f);

// ----------------------------------------------------------------- pruning

using lake::Conjunct;
using lake::MemberCanMatchAll;
using lake::NumStats;
using lake::ParseConjuncts;
using lake::parseInList;
using lake::parseTimeLiteral;
using lake::StrStats;
using lake::strRangeCanMatch;

// ------------------------------------------------------------- cost model

using partial::participant;

inline constexpr int64_t defaultPartialConcurrency = 64;
inline constexpr int64_t wideKeyPartialThreads = 2;
inline constexpr int64_t mergeHintMinRows = 256000000;

// Adds one finished job of `members` members that took `seconds`; ignored
// unless both are above 0.
void observe(participant& p, int64_t members, double seconds);
struct costFit {
  bool ok = false;
  double a = 0;  // fixed seconds
  double b = 0;  // seconds per member
};
// The model over the remembered and observed sums; none before this query
// observed a job unless at least two earlier queries were remembered.
costFit costModel(const participant& p);
// a + b × (n + load) with a model; none without.
std::optional<double> predictedSecs(const participant& p, int64_t n);
// "250ms/m+0.4s fit", "250ms/m fit", "…ratio", or "weight" without a model.
std::string costBasis(const participant& p);
// Members per second over the remembered and observed figures; 0 when none.
double rate(const participant& p);
// Seconds until the participant has run n more members: by rate, else by
// weight, else n + load.
double etaFor(const participant& p, int64_t n);
// Whether `candidate` takes a contested member from `current`: the lower
// prediction when both have a model, else the lower load per weight. A tie
// keeps the current holder.
bool takesNextMember(const participant& candidate, const participant& current);

// QUORL_SCATTER_WEIGHTS as lower-cased name → weight above 0.
std::map<std::string, double> weightsByName();
// The static weight of an executor: its trimmed, lower-cased name in
// weightsByName; for the local node (`self`, named by its node name) then
// "local", then QUORL_SCATTER_WEIGHT; else 1.
double weightFor(std::string_view name, bool self);

// Workers for n jobs: min(n, QUORL_SCATTER_CONCURRENCY), at least 1.
int64_t partialConcurrency(int64_t n);
// QUORL_WIDEKEY_THREADS: unset or blank 2, an integer >= 0 itself, else 0.
int64_t wideKeyThreads();
// wideKeyThreads when the plan groups by a wide string key, else 0.
int64_t partialThreads(const Plan* p, const std::vector<TableInfo>& tables);
// Threads for the merge over `files`: wideKeyThreads when the partials
// carry wide string keys, the global thread statement is unset and the
// files hold at least mergeHintMinRowsEnv rows; else 0.
int64_t mergeThreads(bool wideStringKey, const std::vector<std::string>& files);
// QUORL_WIDEKEY_MERGE_MIN_ROWS, a decimal integer >= 0, else 256 000 000.
int64_t mergeHintMinRowsEnv();

// ------------------------------------------------------ broadcast shipping

struct QueryPart;

// What a distributed query needs of its caller.
struct ScatterEnv {
  std::shared_ptr<repo::Repo> Repo;  // this node's library store
  std::string Library;               // sent with every peer request
  sync::Identity Identity;           // this node; its name selects the local weight
  base::Log Log;                     // progress and warnings; called from several tasks at once
  // Called once with the per-node records of a successful run; may be empty.
  std::function<void(const std::vector<QueryPart>&)> OnParts;
};

// One executor's shortfall of broadcast members.
struct broadcastGap {
  const participant* pt = nullptr;   // its name and known-peer record
  std::vector<std::string> views;    // broadcast tables it lacks members of, in plan order
  std::vector<std::string> hashes;   // the members it lacks, in table and member order
  int64_t bytes = 0;                 // their total length
  std::set<std::string> keyed;       // those of them that belong to an encrypted table
};

// QUORL_BROADCAST_MAX_BYTES, a whole number >= 0 read untrimmed, else 256 MiB.
int64_t BroadcastMaxBytes();

// The transfer program the broadcast seeder starts: the one set with
// SetBroadcastProgram, else "orvantis-xfer" in bin/ beside the running
// executable or beside it; empty when there is none. Never a path relative
// to the working directory.
std::string broadcastProgram();
// Sets the transfer program explicitly; empty goes back to the lookup.
void SetBroadcastProgram(std::string path);

// One blob the in-process seeder serves.
struct seedable {
  repo::FileRec fh;
  base::Hash32 ih{};  // its version-2 info hash
  std::string key;    // the blob hash
};
// The given hashes that have a file record and an info hash, in order.
std::vector<seedable> seedablesOf(repo::Repo& r, const std::vector<std::string>& hashes);
// The blob whose info hash begins with `asked` (exactly 20 bytes), as a
// seed file; none otherwise.
std::optional<sync::SeedFile> resolveSeedable(repo::Repo& r, const std::vector<seedable>& blobs,
                                              std::span<const uint8_t> asked);

// A running temporary seeder of a few blobs; destroying it stops it (the
// program killed and reaped, or the server closed and its task joined).
class seeder {
 public:
  virtual ~seeder() = default;
  virtual int port() const = 0;
  virtual void stop() = 0;
};
// Serves exactly `hashes` of the store: through the transfer program (given
// a manifest of those blobs alone) when there is one and it starts
// listening, else through a seed-only sync server in this process on a port
// the system picks, answering only connections from `hosts`. Errors:
// "nothing seedable", the listen's error.
base::Result<std::unique_ptr<seeder>> startSeeder(const std::shared_ptr<repo::Repo>& r,
                                                  const std::vector<std::string>& hashes,
                                                  const std::set<std::string>& hosts);

// Node id → the blob hashes delivered to that node.
using Delivered = std::map<std::string, std::set<std::string>>;
// Pushes each gap's members to its peer from one seeder, within the cap
// per gap; logs over-cap gaps, a seeder that cannot start, each failed push
// and a line per peer that received something. Pushes go only to known
// peers (pinned on the secure wire when they take it); a member of an
// encrypted table only to a key-holding peer over the secure wire. The
// seeder is stopped before it returns.
Delivered shipBroadcast(const ScatterEnv& env, const std::shared_ptr<repo::Repo>& r,
                        const std::vector<broadcastGap>& gaps);

// ------------------------------------------------------------ merge stage

// One executor's share of a run, for the query log and the caller.
struct QueryPart {
  std::string Name;
  int64_t Members = 0;
  double Secs = 0;
  std::string Err;
  int64_t InRows = 0;
  std::string Basis;
};
// One record per name, in first-appearance order: counts and seconds
// summed, the first non-empty error and basis kept.
std::vector<QueryPart> mergeParts(const std::vector<QueryPart>& records);

// QUORL_MERGE_SPLIT_MIN_ROWS (whole >= 0, default 4 000 000) and
// QUORL_MERGE_SPLIT_ROWS_PER (whole > 0, default 1 500 000), trimmed.
int64_t mergeSplitMinRows();
int64_t mergeSplitRowsPer();
// The hash slices of a merge: 1 (no split) unless the answer is JSON, a
// plan with merge key columns exists and there are two files or more; then
// QUORL_MERGE_SPLIT when set (a whole number above 0, else no split), else
// none for a merge that orders or limits, else rows / rows-per bounded by
// half the processors and by the files, when that is 2 or more. `rows` is
// asked only when needed.
int64_t mergeSplitKFor(const Plan* p, std::string_view mergeSQL, size_t files, bool jsonOut, int processors,
                       const std::function<int64_t()>& rows);
// The same with this machine's processors and the files' footer rows.
int64_t mergeSplitK(const Plan* p, std::string_view mergeSQL, const std::vector<std::string>& files, bool jsonOut);

// Where the text between the outer brackets of a JSON array file lies: the
// first "[" of its first 64 bytes to the last "]" of its last 64; none when
// either is missing or nothing lies between.
struct jsonBody {
  int64_t offset = 0, length = 0;
};
base::Result<std::optional<jsonBody>> jsonArrayBody(const std::string& path);
// "[", the bodies of the files joined by ",\n" (files without one skipped),
// "]"; the rows are copied, never parsed.
base::Status streamJSONArrays(const std::vector<std::string>& paths, const lake::Writer& w);
// Runs `mergeSQL` over k hash slices of the partials' key space at once
// (one DuckDB process each, JSON into "quorl-merge-*/slice%d.json" under
// the process's private temporary folder, removed on every way out), then
// streams the joined array to w. The lowest failing slice fails the whole:
// "merge slice %d/%d: %w", nothing written. Each slice runs sandboxed
// (mergeSandbox: the folders `reads` and a scratch folder of its own) after
// `stmts`, with `mergeSQL` as one query by DuckDB's parser.
base::Status runSplitMergeTo(const std::string& bin, const std::vector<std::string>& stmts,
                             const std::vector<std::string>& reads, std::string_view partialsSQL,
                             std::string_view mergeSQL, const std::vector<std::string>& keys, int64_t k,
                             base::Duration tmo, const lake::Writer& w);
// The statements that confine a merge run: DuckDB spills to `scratch` and
// reaches no file outside it and the folders `reads`, nothing else outside,
// its configuration locked (lake::SandboxStmts).
std::vector<std::string> mergeSandbox(const std::string& scratch, const std::vector<std::string>& reads);
// Whether `mergeSQL` names `partials` once (as a word, in any case, quoted
// or in a literal alike). Such a merge reads the partials through a view;
// one that reads them twice or more gets them as a table, read once.
bool readsPartialsOnce(std::string_view mergeSQL);
// The folders of the files, each once, in first-seen order.
std::vector<std::string> partialFolders(const std::vector<std::string>& files);
// The options of one distributed query.
struct ScatterOpts {
  std::string MergeSQL;  // the caller's merge over `partials`; the query then runs as the partial
  bool Json = false;     // the answer as DuckDB's JSON array, else its text rendering
  bool Rows = false;     // with Json: as columns and rows of lists (mergePartialsTo's `rows`)
  // With Rows: the answer shows at most this many rows (0: all), cut by the
  // merge without changing the statement (mergePartialsTo's `maxRows`).
  int64_t MaxRows = 0;
  bool Explain = false;  // plan and assign only
  bool Sizing = false;   // with Explain: the sizing report too
  std::map<std::string, std::vector<std::string>> MembersByView;  // members replaced for this run
  bool SkipSync = false;     // neither manifests nor possession are refreshed
  bool RequirePeer = false;  // fail when no peer would run anything
  // Tables the query's shape keeps whole (CheckScatterShape): a plan that
  // would scatter one of them is refused.
  std::vector<KeptWhole> KeepWhole;
};

// What the scheduler hands the merge.
struct Partials {
  std::vector<std::string> Files;  // partial Parquet files, in gathering order
  std::string Explain;             // set only by an explain run
  std::string MergeSQL;            // empty: the partials are concatenated
  std::optional<scatter::Plan> Plan;
  bool WideStringKey = false;
  std::vector<QueryPart> Participants;
  std::function<void()> Release;  // removes the run's temporary folder; may be empty
  // DuckDB's refusal of the query as written, bound over empty tables of
  // the views' schemas while the partials ran; empty when it bound or was
  // not asked.
  std::string DirectRefusal;
  // The partial columns DuckDB types HUGEINT (answerNames), which a partial
  // stores as DECIMAL(38,0): the merge reads them as HUGEINT again.
  std::vector<std::string> Hugeints;
  // The partial columns DuckDB types INTERVAL (answerNames), which a partial
  // stores as a struct of its fields: the merge reads them as INTERVAL again.
  std::vector<std::string> Intervals;
  // The answer's column names as DuckDB gives them for the query as
  // written (answerNames); empty when not known. A run with no partial
  // names its empty answer's columns with them.
  std::vector<std::string> Names;
};

// The names DuckDB gives the columns of the plan's direct query, asked of
// the DuckDB program over empty tables of the scatter and broadcast views'
// schemas (no file is read): one per OutNames entry, or none when a view has
// no schema, the query does not bind so, or the plan has no OutNames (a
// nested plan, whose outer query the merge runs as written, has as many as
// the direct query).
// When DuckDB refuses to bind the query so, its error text is left in
// *refusal.
// With `hugeints`, the same run also gives the columns of the plan's
// partial that DuckDB types HUGEINT: a partial stores them as
// DECIMAL(38,0), which Parquet readers know, and read back as that an
// integer sum's merge would answer DECIMAL(38,0) where the direct query
// answers HUGEINT.
// With `intervals`, the partial's INTERVAL columns: Parquet keeps an
// interval only to the millisecond, so a partial stores each as its three
// fields (a struct of months, days and micros) and the merge reads them as
// INTERVAL again. With `nestedIntervals`, the columns that hold an INTERVAL
// inside a list or struct, which no partial can store whole.
std::vector<std::string> answerNames(const Plan& plan, const std::vector<TableInfo>& tables,
                                     std::string* refusal = nullptr, std::vector<std::string>* hugeints = nullptr,
                                     std::vector<std::string>* intervals = nullptr,
                                     std::vector<std::string>* nestedIntervals = nullptr);
// The names DuckDB gives the columns of the plan's direct query over empty
// tables of its views' schemas, however many there are (a "*" among them):
// what an answer with no partial at all is named by; none when a view has
// no schema or the query does not bind so.
std::vector<std::string> emptyAnswerNames(const Plan& plan, const std::vector<TableInfo>& tables);
// A merge run's failure as the person's query would have met it: DuckDB's
// context (a quote of the merge statement) is left out, the merge's own
// names are given back as the person wrote them (plan's Written, never
// inside a quoted value), and where the query as written does not bind
// either (`directRefusal`, of the same kind of error) that refusal stands
// instead. A failure that is no refused statement (a time-out, the memory
// guard, a write) is returned unchanged.
base::Error mergeFailure(const base::Error& e, const Plan* plan, std::string_view directRefusal);
// The merge with its columns renamed to `names` (in order), unchanged when
// there are none or they equal the planner's own `outNames`. A name that
// repeats stays repeated, as DuckDB answers the query written (the columns
// pass through positional names first, since a column list cannot repeat).
std::string namedMerge(std::string_view mergeSQL, const std::vector<std::string>& names,
                       const std::vector<std::string>& outNames);

// The merge of a finished run, streamed to w: the explain text alone (no
// DuckDB started); without files "[]" (with `rows`, the columns of Names
// and no rows) or nothing; else the merge statement
// (or the concatenation) over the files as the table `partials`, split into
// hash slices when mergeSplitK says so, after the group-ceiling report. The
// merge runs sandboxed to the files' folders and a scratch folder, and the
// merge statement must be one query by DuckDB's parser ("only one query
// runs here: …").
// Release runs on every way out once the explain case is past. With `rows`
// (and `json`), the answer is the program's {"columns":[…],"rows":[[…]]},
// which keeps a repeated name (a row object cannot hold one key twice, so
// the array of objects names repeats "a_1"); such a merge is not split.
// With `maxRows` above 0 (and `rows`), the answer shows at most that many
// rows: the merge streams and makes no more.
base::Status mergePartialsTo(const ScatterEnv& env, Partials& p, bool json, const lake::Writer& w,
                             bool rows = false, int64_t maxRows = 0);

// The group-ceiling report of a merge over `files` partials holding `in`
// rows of which `hit` reached the ceiling `cap`; empty when cap is 0.
std::string groupsCeilingLine(int64_t cap, int64_t hit, int64_t files, int64_t in);

// ------------------------------------------------------ memory recovery

// Whether a partial's error means its executor ran out of memory: the
// memory guard's kill (lake::ErrDuckKilled), or a text that says "of private
// memory on this node", "out of memory" or "failed to allocate" in any
// letter case (a peer's failure arrives as text only). False for no error.
bool isMemoryFailure(const base::Error& err);
// Switches, on unless exactly "0": QUORL_SPLIT_ON_OOM (recovery at all),
// QUORL_NEGOTIATE (bids; off, every bid is 0), QUORL_FETCH_ON_DEMAND
// (executors pulling members they lack), QUORL_SPLIT_HANDOFF (work moved
// to a faster executor; off, it stays where it failed).
bool splitOnOOM();
bool negotiateBids();
bool fetchOnDemand();
bool splitHandoff();
// QUORL_ABSORB_FACTOR, trimmed, a number of at least 1; else 3.
double absorbFactor();
// The mean load of the busy executors rounded up, and the load an executor
// may reach by taking over work: 0.5 + factor × baseLoad truncated, at
// least baseLoad + 1.
struct recoveryCaps {
  int64_t baseLoad = 0;
  int64_t absorbCap = 0;
};
recoveryCaps recoveryCapsFor(const std::vector<int64_t>& loads, double factor);
// The most members one bid may take from a failed job of failedN members:
// QUORL_PEER_SHARE_MAX (trimmed, a whole number above 0), else
// max(1, (failedN + 1) / 2).
int64_t shareCapFor(int64_t failedN);
// The members a run may move by evacuation: 8 per executor.
int64_t evacBudgetFor(int64_t participants);
// A job's views cut in two: the first half holds total / 2 of the members
// outside `broadcast` in view order, the second the rest; broadcast views
// go whole into both, keys are kept, Paths and From dropped. Both empty
// below 2 such members.
std::pair<std::vector<partial::ViewSpec>, std::vector<partial::ViewSpec>> splitJobViews(
    const std::vector<partial::ViewSpec>& views, const std::set<std::string>& broadcast);

// --------------------------------------------------------------- scheduler

// The node's reverse-channel hub: peers that keep a channel open to this
// node are refreshed and asked over it. None unless the node installs one
// at start, before any run.
extern std::shared_ptr<sync::ReverseHub> Reverse;

// QUORL_REFRESH_TTL: milliseconds, a whole number >= 0 read untrimmed, else
// 10 s. A peer whose newest recorded possession is at least this old is
// asked again.
std::chrono::milliseconds refreshTTL();
// QUORL_REFRESH_WAIT: milliseconds, a whole number above 0 read untrimmed;
// exactly "0" is 0 (no bound); else 1.5 s.
std::chrono::milliseconds refreshWait();
// Unix ms of the node's newest recorded blob holding; 0 when none or on error.
int64_t lastPossessionMs(repo::Repo& r, std::string_view nodeID);
// Asks each live peer whose possession is stale for its blob list (over the
// reverse hub when it holds the peer, else one sync exchange over its
// ranked addresses) on a task of its own, and waits for them at most
// refreshWait. Tasks that outlive the wait own what they use, log through
// `log` (the caller shuts it when its run returns) and keep the store from
// closing until they end.
void refreshPossession(const ScatterEnv& env, const std::shared_ptr<repo::Repo>& r,
                       const std::vector<repo::PeerInfo>& live, const base::Log& log);

// One busy executor of an explain text.
struct ExplainLoad {
  std::string Name;
  int64_t Load = 0;  // scatter members assigned
};
// The explain text's lines before the advice: the plan ("legacy" without
// one), partial and merge lines, then a line per busy executor or, beyond
// 8, one summary line and a skew line when the largest load is more than
// twice the smallest. broadcastMembers: the broadcast tables' member count
// when there are broadcast tables.
std::string formatExplainHead(const Plan* plan, const std::vector<std::string>& targets, std::string_view partialSQL,
                              std::string_view mergeSQL, std::optional<int64_t> broadcastMembers,
                              const std::vector<ExplainLoad>& busy);

// Runs work(0 … n-1), each on a task of its own, at most
// partialConcurrency(n) at once; returns when all have ended.
void runWave(int64_t n, const std::function<void(int64_t i)>& work);

// The partial of this node, replaceable by tests (empty: RunPartialToFile
// outside the sandbox). Set before runs start.
using LocalPartialFn = std::function<base::Result<partial::PartialResult>(
    repo::Repo& store, const std::vector<partial::ViewSpec>& views, std::string_view sql, const std::string& out,
    int64_t threads)>;
void SetLocalPartialRunner(LocalPartialFn fn);

// One job on its executor, its Parquet output written to `out`: on this
// node with the data keys of encrypted views resolved here; on a peer over
// its reverse channel or the peer wire (pinned on the secure wire when it
// takes it), keys never sent. The input rows; `retryable` tells whether a
// peer's failure may be retried elsewhere.
base::Result<int64_t> runOnePartial(repo::Repo& store, const ScatterEnv& env, const participant& pt,
                                    const std::vector<partial::ViewSpec>& views, std::string_view sql,
                                    const std::set<std::string>& encViews, const std::string& out,
                                    const std::vector<lake::Table>& tables, int64_t threads, bool* retryable);

// Plans `query` over the library's tables, gives every scatter member to one
// executor (this node or a live peer holding it), and runs the partials in
// waves into a "quorl-scatter-*" folder under the process's private
// temporary folder; or, with Explain, returns the explain text alone.
// Errors (nothing gathered is kept): the table listing's, "no local
// tables", "cannot plan: %v — provide --merge" (without the last part when
// the refusal names --merge itself), a caller's merge over an unplanned
// FROM naming two tables or more ("cannot plan: … joins would be wrong"), the peer listing's, "member %s of %q has no reachable
// participant holding it%s", "no peer would run any of this query", the
// folder's, "local partial failed: %v". A partial that ran out of memory
// (isMemoryFailure) is, unless QUORL_SPLIT_ON_OOM is "0", run again in the
// next wave: first the same job once per run at the learned thread cap
// (wideKeyThreads, when it differs from the run's cap; "learned: …"), then
// its members evacuated within 8 per executor per run to executors that
// bid for them, pull them from a peer holding them, or hold them and are
// below the absorb cap ("evacuate: …", what stays split in halves), then its
// two halves, handed to a faster executor that holds them ("split: …");
// only a job of one member fails as below. A peer whose failure another node
// may retry (unreachable, dropped, or serving no SQL) gets no more work in
// the run: its members go to surviving holders in the next wave
// ("re-scatter: …" logged), or the run fails "member %s of %q was lost with
// %s — no surviving holder (%s failed: %v)"; any other peer failure is
// "%s: %v". On success the caller runs Release once it is done with the
// files.
base::Result<Partials> ScatterPartials(const ScatterEnv& env, std::string_view query, const ScatterOpts& opts);
// ScatterPartials, then the merge streamed to w (mergePartialsTo). Bytes
// written stay written when an error follows.
base::Status ScatterRunTo(const ScatterEnv& env, std::string_view query, const ScatterOpts& opts,
                          const lake::Writer& w);
// The whole answer as text.
base::Result<std::string> ScatterRun(const ScatterEnv& env, std::string_view query, const ScatterOpts& opts);

}  // namespace quorl::scatter
