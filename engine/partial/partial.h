// The executor side of distributed SQL: a node runs the partial statement of
// a scatter query over the member Parquet files of the tables it is given
// and writes one Parquet file, learns how fast it runs each query shape, bids
// for work, bounds how many partials run at once, and remembers peers that
// failed recently.
//
// - Partial run (run.cpp): RunPartialToFile binds each table as a DuckDB view
//   over its member blobs (fetching a missing member from the node its
//   caller names), types the partial, widens 128-bit integer columns to
//   DECIMAL(38,0) and copies the result to Parquet. Every DuckDB start goes
//   through the lake's runner (engine/lake/duck.h).
// - Rate memory (rates.cpp): two JSON files under the store root.
//   "rates.json", written by a coordinator after each scatter query: per
//   query shape and executor, decayed sums of (members, seconds)
//   observations. "selfrate.json", written by this node for each partial it
//   runs: per shape, decayed (members, seconds) and a recent output size.
//   Learned figures decay by halving: an update stores the new figures plus
//   half the stored ones. Each file holds at most 32 shapes.
// - Bids (rates.cpp): EstimateOffer answers how many members this node takes
//   within a time budget, from its own samples and the partials in flight.
// - Slots and peer health (slots.cpp): process-wide, shared by every query
//   of the process; nothing is written to disk.
// - Serving peers (serve.cpp): ServePartial and ServeEstimate install this
//   node's executor on a sync server's "query" and "estimate" requests. A
//   peer's partial always runs in DuckDB's sandbox (only the store's blob
//   and spill folders reachable, no other file, network or extension
//   access, the configuration locked; as is this node's own share), with
//   its view names, member hashes and fetch sources checked first. The engine node installs neither.
//
// Threads: every function may be called from any thread. Rate files are
// read-modify-written under one lock per store root and replaced whole
// through a unique temporary name, so a reader sees one writer's complete
// file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"

namespace quorl::sync {
class Server;
}

namespace quorl::partial {

// ============================================================ partial run

// One table a partial reads.
struct ViewSpec {
  std::string View;                         // DuckDB view name: [A-Za-z0-9_]+
  std::vector<std::string> Hashes;          // member blob hashes (hexadecimal)
  std::vector<std::string> Paths;           // further Parquet files or object-store URIs, read as they are
  std::string Key;                          // the table's Parquet data key; empty for a plain table; local runs only
  std::map<std::string, std::string> From;  // member hash → "host:port" of a node holding it
};

inline constexpr int64_t wideKeyBytesPerRow = 10;
inline constexpr int64_t wideKeyThreadBaseline = 8;
inline constexpr int64_t wideKeyBytesPerGroup = 2048;
inline constexpr base::Duration partialFetchTimeout = std::chrono::seconds(600);
inline constexpr int defaultFetchPort = 47801;
inline constexpr int fallbackFetchPort = 47800;

struct PartialResult {
  int64_t Bytes = 0;   // size of the output file
  int64_t InRows = 0;  // input rows from the members' footers; 0 when not counted (a keyed table)
};

// Runs the partial `sql` (one SELECT) over `views` and writes its result as
// Parquet to `outPath`, which the caller owns and removes. The SQL passes
// through lake::SQLExpand first (its error returned unchanged); DuckDB's
// own parser must find it to be one query ("only one query runs here: …").
// Every run, this node's own share as much as a peer's, is sandboxed:
// DuckDB may reach only <Root>/blobs, <Root>/tmp (its spill folder) and the
// folder of `outPath`, with no other file, network or extension access and
// its configuration locked. DuckDB runs at
// partialThreadShare(Processors(), partialSlots()) threads unless
// QUORL_DUCKDB_THREADS sets the count;
// `threads` above 0 lowers that to `threads` when the partial would not fit
// in memory at the full count. The typing, the copy and the footer counts
// are one start of the program; a failure before the copy began is the
// typing's. Takes a partial slot (blocking while all are busy) and records a
// self-rate sample on every way out once the slot is held. Errors: "peer
// has no DuckDB", "partial spill dir: %v", "view name %q: only ASCII
// letters, digits and _", "view %q: member %q is not a blob hash",
// "view %q: member %s… not local and no source given — quorl fetch it
// first", "view %q: fetching member %s… from %s: %w", "typing the partial:
// %w", the runner's "duckdb: …", "partial produced no output file".
base::Result<PartialResult> RunPartialToFile(repo::Repo& store, const std::vector<ViewSpec>& views,
                                             std::string_view sql, const std::string& outPath, int64_t threads);

// Fetches one member blob from the node at `source` ("host[:port]"; no port
// means 47801, a port that is not an integer above 0 means 47800). The
// address must be a known peer's (host and port); it is dialled pinned to
// that peer's node id when the peer takes the secure wire. Errors: "no
// known peer at %s — not dialled", the fetch's error.
base::Status fetchForPartial(repo::Repo& store, std::string_view hash, std::string_view source);

// Whether the partial may run at the machine's full thread count: the held
// members' rows, or else the last observed output of the shape, fit in 60 %
// of memory. False when memory or rows cannot be read.
bool partialFitsAtFullThreads(repo::Repo& store, std::string_view shape, const std::vector<ViewSpec>& views);
// The test from the shape's last self-rate sample, scaled to `members`.
bool observedGroupsFit(const std::string& root, std::string_view shape, int64_t members, int64_t threads,
                       int64_t totalMem);

// Total rows of the Parquet files from their footers; 0 on any failure.
int64_t mergeRows(const std::vector<std::string>& paths);
// How many of the files hold at least `cap` rows; 0 on any failure.
int64_t partialsAtCap(const std::vector<std::string>& paths, int64_t cap);
// The same total read in this process, without starting DuckDB: the row
// count each footer states. None when a file is not plain Parquet (missing,
// cut short, encrypted footer, malformed metadata), where DuckDB's reading
// is the one to trust.
std::optional<int64_t> footerRowsInProcess(const std::vector<std::string>& paths);

// ============================================================ rate memory

// 16 lower-case hex digits of SHA-256 over the SQL with every run of
// (Unicode) white space made one space, trimmed.
std::string shapeKey(std::string_view sql);

// QUORL_RATE_TTL_HOURS (integer >= 0, default 24; 0: never expire).
base::Duration rateTTL();
// QUORL_RATE_MIN_SECS (number > 0, default 0.5): a long observation.
double longPartialSecs();
// QUORL_BID_TIMEOUT_MS (integer > 0, default 1500).
base::Duration bidTimeout();
// QUORL_SELF_BUDGET_SHARE (number > 0, default 0.5).
double selfBudgetShare();

// One executor's remembered figures for one shape ("rates.json").
struct nodeRate {
  int64_t Members = 0;  // "m"
  double Seconds = 0;   // "s"
  int64_t At = 0;       // "t", Unix seconds
  double N = 0, Sm = 0, Ss = 0, Smm = 0, Sms = 0, Lm = 0, Ls = 0;
  int64_t Runs = 0;

  struct Fit {
    bool ok = false;
    double a = 0;  // fixed seconds
    double b = 0;  // seconds per member
  };
  // Least squares of seconds = a + b × members; refused when the
  // determinant vanishes or the slope is not positive.
  Fit fit() const;
  struct Basis {
    std::string basis;  // "fit", "ratio" or "" (none)
    bool ok = false;
    double a = 0, b = 0;
  };
  // The fit, or the long observations' seconds per member when the fit is
  // missing or steeper.
  Basis perMemberBasis() const;
};

// shape → participant name → record.
using RateFile = std::map<std::string, std::map<std::string, nodeRate>>;
// Never fails: missing or unreadable counts as empty.
RateFile loadRates(const std::string& root);

// One executor of a scatter query, as the cost model keeps it for the
// length of one query. The scheduler owns the records.
struct participant {
  bool self = false;
  std::optional<repo::PeerInfo> peer;  // none for the local node
  std::string name;                    // "local", the peer's name, or "host:port"
  std::map<std::string, std::vector<std::string>> assigned;
  int64_t load = 0;
  double weight = 1;
  int64_t obsMembers = 0;
  double obsSeconds = 0;
  double obsN = 0, obsSm = 0, obsSs = 0, obsSmm = 0, obsSms = 0, obsLm = 0, obsLs = 0;
  int64_t histMembers = 0;
  double histSeconds = 0;
  double histN = 0, histSm = 0, histSs = 0, histSmm = 0, histSms = 0, histLm = 0, histLs = 0;
  int64_t histRuns = 0;
  std::string assignBasis;
};

// Fills the history of each participant named in rates.json for the shape
// of `partialSQL` (entries older than rateTTL and empty ones skipped); the
// number seeded.
int64_t seedRates(const std::string& root, std::string_view partialSQL,
                  const std::map<std::string, participant*>& byName);
// Folds each participant's observations of this query into rates.json
// (decayed), keeps the 32 most recently updated shapes and replaces the
// file. Failures are dropped: the old file stays whole.
void saveRates(const std::string& root, std::string_view partialSQL, const std::vector<participant*>& parts);

// This node's figures for one shape ("selfrate.json").
struct selfSample {
  int64_t Members = 0;        // "m"
  double Seconds = 0;         // "s"
  int64_t At = 0;             // "t"
  int64_t Groups = 0;         // "g"
  int64_t GroupsMembers = 0;  // "gm"
};
// Never fails.
std::map<std::string, selfSample> loadSelf(const std::string& root);
// Folds one run into selfrate.json; nothing for an empty root or members
// or seconds of 0 or less. Failures dropped.
void recordSelf(const std::string& root, std::string_view shape, int64_t members, int64_t groups, double seconds);

struct Offer {
  int64_t Members = 0;
  double Seconds = 0;  // -1: no estimate
};
// This node's bid for `n` members of the shape within `budgetMs` (0 or
// less: selfBudgetShare of the remembered seconds).
Offer EstimateOffer(const std::string& root, std::string_view shape, int64_t n, int64_t budgetMs);

// The partials running on this node, for bids.
void enterPartial();
void leavePartial();
int64_t partialsInFlight();

// ================================================ slots and peer health

inline constexpr int64_t defaultPartialSlots = 1;
inline constexpr base::Duration peerCooldown = std::chrono::seconds(60);

// QUORL_PARTIAL_SLOTS, an integer above 0 read untrimmed; else 1.
int64_t partialSlots();

// The DuckDB threads of each partial of a process that runs up to `slots`
// partials at once: its `cores` usable processors shared equally, rounded
// up, so that no processor idles while every slot runs (4 cores and 3
// slots give 2 threads each, not 1 and a core left idle). Partials run at
// once on one machine would otherwise each take every processor and crowd
// each other out. The share is fixed rather than
// divided among the partials running when one starts: partials that arrive
// together would then get unequal shares (all, a half, a third…), and the
// one with the least would hold up the query that waits for all of them. A
// node that is its own process on its own machine, with one slot, runs its
// partial on every processor.
int64_t partialThreadShare(int64_t cores, int64_t slots);

// A held partial slot; given back when released or destroyed.
class PartialSlot {
 public:
  PartialSlot() = default;
  PartialSlot(PartialSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  PartialSlot& operator=(PartialSlot&& o) noexcept;
  ~PartialSlot() { Release(); }
  void Release();

 private:
  friend PartialSlot acquirePartialSlot();
  bool held_ = false;
};
// Blocks, without a time-out, until a slot is free. The slot count is read
// at the first call of the process and never changes afterwards.
PartialSlot acquirePartialSlot();

// Transport failures of peers, by node id (lake::peerFailAt). An empty id
// does nothing or answers false.
void notePeerTransportFailure(std::string_view nodeID);
void notePeerAlive(std::string_view nodeID);
// A failure at most peerCooldown old; an older record is forgotten.
bool peerRecentlyFailed(std::string_view nodeID);
// The same with the clock given.
void notePeerTransportFailureAt(std::string_view nodeID, base::SteadyTime now);
bool peerRecentlyFailedAt(std::string_view nodeID, base::SteadyTime now);
// The participants that did not fail recently (the local one never did),
// then those that did, each in the given order; unchanged when all did.
std::vector<participant*> liveFirst(const std::vector<participant*>& parts);

// ========================================================= serving peers

// Answers the server's "query" requests by running the partial in the
// sandbox over `store` into a file under <Root>/tmp, which the server
// streams and deletes. Refused before anything runs: a view name outside
// [A-Za-z0-9_]+, a member that is not a blob hash, more than one statement.
void ServePartial(sync::Server& srv, std::shared_ptr<repo::Repo> store);
// Answers "estimate" requests with EstimateOffer over the store's root.
void ServeEstimate(sync::Server& srv, std::shared_ptr<repo::Repo> store);

}  // namespace quorl::partial
