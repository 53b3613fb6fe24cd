// The scheduler of a distributed query and its worker waves: the tables and
// their members, the plan, the executors and what each holds, broadcast
// members shipped, members pruned by statistics and each scatter member
// given to one executor; then the partials run in waves on this node and on
// peers, their Parquet files gathered into one run folder for the merge.
// Between waves the failures are examined: memory failures become retries,
// evacuations and halves, retryable peer failures re-scatter their members.
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "engine/base/threads.h"
#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"
#include "engine/peersync/peersync.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"
#include "engine/sync/requests.h"
#include "engine/xfer/xfer.h"

namespace quorl::scatter {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Null when the process runs no hub. Each use in this file first checks that it is set, that the
// peer has a NodeID and that Has answers for that id; if one of these fails, the peer is dialled
// at its host and port.
std::shared_ptr<sync::ReverseHub> Reverse;

namespace {

// Bounds a single sync call. refreshOne passes it for each address it dials, so a peer that fails
// at several addresses can keep its task busy for a multiple of this.
constexpr b::Duration kRefreshSyncTimeout = 8s;
constexpr b::Duration kRefreshReverseTimeout = 15s;

// Shortens a hash for messages; a text of fewer than ten characters comes back whole.
std::string short10(std::string_view h) { return std::string(h.substr(0, 10)); }

// Wall-clock time, because it is compared with times kept in the store; a steady clock would have
// no common origin with them.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A whole number filling the text, untrimmed.
std::optional<int64_t> untrimmedWhole(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  const std::string_view s = v;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole value must be the number: "5s", " 5" and "+5" give nothing, while "-5" gives -5.
  // Callers therefore check the sign themselves and fall back to their default on nothing.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// A case-insensitive whole-word search of the text, not a parse: "orders" is found in "FROM
// Orders" but not in "orders_old", since the underscore is a word character. A mention inside a
// string literal or an SQL comment counts too.
bool namedInQuery(std::string_view query, std::string_view view) {
  const RE2 word("(?i)\\b" + RE2::QuoteMeta(piece(view)) + "\\b");
  return RE2::PartialMatch(piece(query), word);
}

// ------------------------------------------------ refresh tasks and the store

// The refresh tasks still running on one store. Closing the store waits for
// them: they record which peer holds which blob, which must not outlive the
// catalogue.
struct refreshTracker {
  // Guards the count and the closed flag together, so a task is either counted before the close
  // begins or refused.
  std::mutex mu;
  std::condition_variable cv;
  int64_t running = 0;
  bool closed = false;
  b::ThreadSet threads;  // joined once the count is down, at the close

  // Must succeed before a task is started, and each success needs exactly one leave(), or the
  // store's close would wait forever.
  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    if (--running == 0) cv.notify_all();
  }
  void closeAndWait() {
    std::unique_lock lk(mu);
    // Set before the wait: from here enter() refuses, so the count can only fall and the wait
    // comes to an end.
    closed = true;
    cv.wait(lk, [&] { return running == 0; });
    lk.unlock();
    // A count of zero means the tasks have finished their work, but the last threads may still be
    // returning; the join covers that remainder.
    threads.Join();
  }
};

std::mutex trackersMu;
// Keyed by the store's address, which a later store could reuse, so the entry has to go when the
// store closes.
std::map<const repo::Repo*, std::shared_ptr<refreshTracker>> trackers;

// Gives one tracker per open store, made on first use together with its close hook. Asked while
// the store is closing, it can still return the old tracker, whose enter() then refuses.
std::shared_ptr<refreshTracker> trackerOf(repo::Repo& r) {
  std::lock_guard lk(trackersMu);
  if (auto it = trackers.find(&r); it != trackers.end()) return it->second;
  auto t = std::make_shared<refreshTracker>();
  trackers.emplace(&r, t);
  r.OnClose([t, key = &r] {
    // Waits before taking trackersMu, so that a slow refresh on one store does not block trackerOf
    // for the others.
    t->closeAndWait();
    std::lock_guard lk(trackersMu);
    // Erases only its own tracker, in case the address has meanwhile been given another one.
    if (auto it = trackers.find(key); it != trackers.end() && it->second == t) trackers.erase(it);
  });
  return t;
}

// The run's log for tasks that may outlive the run: silent once the run
// has returned.
struct logGate {
  std::mutex mu;
  bool open = true;
  b::Log log;
  // Takes the same mutex as the writer, so a line being written is finished first and no line
  // reaches the log once this returns.
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
};

// The returned log shares ownership of the gate, so a task can keep calling it after the run's own
// frame is gone. An unset log stays unset instead of being wrapped.
b::Log gatedLog(const std::shared_ptr<logGate>& g) {
  if (!g->log) return {};
  return b::Log([g](std::string_view line) {
    std::lock_guard lk(g->mu);
    // The line is already formatted and goes in as an argument, so a percent sign in it is not
    // read as a format directive.
    if (g->open) g->log("%s", line);
  });
}

// Asks one peer which blobs it has and records the answer in the store, where the run later reads
// it for all peers at once. It goes through the reverse hub when the peer is connected there and
// otherwise dials its known addresses. A failure is only logged and stores nothing; it does not
// fail the run.
void refreshOne(const std::shared_ptr<repo::Repo>& r, const std::string& library, const sync::Identity& id,
                const repo::PeerInfo& p, const b::Log& log) {
  const std::string name = p.Name.empty() ? b::Sprintf("%s:%d", p.Host, p.Port) : p.Name;
  if (Reverse && !p.NodeID.empty() && Reverse->Has(p.NodeID)) {
    auto hashes = Reverse->BlobsReverse(p.NodeID, kRefreshReverseTimeout);
    if (!hashes) {
      log("reverse %s failed: %v — assigning nothing there", name, hashes.error());
      return;
    }
    log("reverse %s: %d blob(s) advertised", name, int64_t(hashes->size()));
    partial::notePeerAlive(p.NodeID);
    (void)r->StorePeerBlobs(p.NodeID, *hashes);
    return;
  }
  // The dial callback can return only a status, so the sync result leaves it through this
  // variable. Both the status and the value are checked afterwards.
  std::optional<sync::Result> got;
  auto local = sync::WrapPeer(repo::Peer{r});
  const auto sec = xfer::SecFor(*r, p);
  auto st = peersync::WithRankedDial(*r, p, [&](const std::string& host, int port) -> b::Status {
    auto res = sync::SyncWithSecure(host, port, library, *local, kRefreshSyncTimeout, sec, id);
    if (!res) return b::Fail(res.error());
    got = std::move(*res);
    return {};
  });
  if (!st || !got) {
    log("sync %s failed on every known address: %v — assigning nothing there", name,
        st ? b::Errorf("no address") : st.error());
    return;
  }
  log("sync %s: %d blob(s) advertised", name, int64_t(got->PeerBlobs.size()));
  partial::notePeerAlive(p.NodeID);
  // The list is written only when the sync did not flag it as the same.
  if (!got->PeerBlobsSame) (void)r->StorePeerBlobs(p.NodeID, got->PeerBlobs);
}

// ------------------------------------------------------------ the run

struct memberJob {
  // One scatter member with the participants able to run it, kept until assign() has seen all
  // members and can place them in a good order.
  const TableInfo* t = nullptr;
  std::string h;
  std::vector<participant*> holders;
};

// The work of one executor in one wave: its scatter members grouped by view, plus the broadcast
// views in full.
struct job {
  participant* pt = nullptr;
  std::vector<partial::ViewSpec> views;
};

// The outcome of one job. A worker fills only the slot of its own index, and the scheduler reads
// the slots after the wave has been joined, so no lock is needed.
struct result {
  job j;
  std::string out;
  b::Error err;
  bool retryable = false;
  std::vector<std::string> logs;
  double secs = 0;
  // Counts broadcast members too: a job with 3 scatter members and 2 broadcast members has 5 here,
  // and it is this 5 that is set against the seconds when the executor's speed is observed.
  int64_t members = 0;
  int64_t inRows = 0;
};

int64_t hashesOf(const std::vector<partial::ViewSpec>& views) {
  int64_t n = 0;
  for (const auto& v : views) n += int64_t(v.Hashes.size());
  return n;
}

// The store's "and" between white space at depth 0 outside quotes cuts a
// WHERE into its terms, as the lake's conjunct reader does.
std::vector<std::string> whereTerms(std::string_view where) {
  std::vector<std::string> out;
  size_t start = 0;
  // The callback returns 0 for "no cut here" and otherwise the length of the word. For "a AND b"
  // the match is at offset 2: "a" is stored, start becomes 5, and the loop's end adds "b".
  // Requiring white space on both sides keeps names such as "brand" or "android" whole.
  scanTop(where, [&](size_t i) -> size_t {
    if (i == 0 || i + 4 > where.size() || !isWS(where[i - 1])) return 0;
    if (lowerASCII(where[i]) != 'a' || lowerASCII(where[i + 1]) != 'n' || lowerASCII(where[i + 2]) != 'd' ||
        !isWS(where[i + 3]))
      return 0;
    out.emplace_back(trimWS(where.substr(start, i - start)));
    start = i + 3;
    return 3;
  });
  // The rest after the last cut is stored even when empty, so an empty text gives one empty term.
  out.emplace_back(trimWS(where.substr(start)));
  return out;
}

// Everything the steps of one run share. The steps fill it in order: tables, infos, plan,
// participants, possession, broadcasts, targets. It holds references to the environment and the
// options, so it must not outlive the call that made it.
struct runState {
  const ScatterEnv& env;
  std::shared_ptr<repo::Repo> r;
  std::string query;
  const ScatterOpts& opts;
  b::Log log;

  std::vector<lake::Table> tables{};
  std::vector<TableInfo> infos{};
  // The infos as the answer's names are asked over: a table without a
  // recorded schema has the columns of its members held here. Only the
  // naming reads them; every other decision stays on the manifests.
  std::vector<TableInfo> namingInfos{};
  std::set<std::string> encViews{};
  std::optional<Plan> plan{};
  std::string partialSQL{}, mergeSQL{};
  // Held by pointer so that a participant's address stays fixed while the list grows; jobs,
  // holders and the dead and overloaded sets all keep raw pointers to them.
  std::vector<std::unique_ptr<participant>> participants{};
  // From member hash to the node ids recorded as holding it, while shipped runs the other way,
  // from node id to the hashes delivered in this run.
  std::map<std::string, std::set<std::string>> holderIds{};
  Delivered shipped{};
  // These and the scatter targets point into infos, so infos must not gain or lose elements once
  // they are filled.
  std::vector<const TableInfo*> broadcastTables{};
  std::vector<partial::ViewSpec> broadcastSpecs{};
  std::vector<TableInfo*> scatterTargets{};
  bool localKey = false;

  bool holds(const participant& pt, const std::string& h) const {
    // This node asks its own store; a peer counts as a holder when the store recorded it or when
    // this run has just shipped it the member.
    if (pt.self) return r->HasBlob(h);
    const std::string& id = pt.peer->NodeID;
    if (auto it = holderIds.find(h); it != holderIds.end() && it->second.contains(id)) return true;
    auto it = shipped.find(id);
    return it != shipped.end() && it->second.contains(h);
  }
  // A peer runs an encrypted table's work only with the library key and
  // over a channel that keeps it secret: the secure wire or the reverse hub.
  bool keyOK(const participant& pt) const {
    if (pt.self) return localKey;
    // Any value other than 1 counts as not holding the key.
    if (pt.peer->KeyHolder != 1) return false;
    if (Reverse && !pt.peer->NodeID.empty() && Reverse->Has(pt.peer->NodeID)) return true;
    return xfer::SecFor(*r, *pt.peer).has_value();
  }
  // Possession alone is enough for a plain table; an encrypted one also needs keyOK. Every choice
  // of a holder goes through here, at the first assignment as well as during recovery.
  bool canRun(const participant& pt, const std::string& view, const std::string& h) const {
    if (!holds(pt, h)) return false;
    return !encViews.contains(view) || keyOK(pt);
  }
  // A job joins its scatter members with the broadcast tables, so an executor missing even one
  // broadcast member would give wrong rows and is ruled out. With no broadcast tables everyone is
  // eligible.
  bool eligible(const participant& pt) const {
    for (const TableInfo* t : broadcastTables)
      for (const auto& m : t->Members)
        if (!canRun(pt, t->View, m)) return false;
    return true;
  }
  // A member without a file record adds nothing, so the sum is a lower bound when records are
  // missing.
  int64_t bytesOf(const std::vector<std::string>& members) const {
    int64_t n = 0;
    for (const auto& m : members)
      if (auto rec = r->FileRecord(m)) n += rec->Length;
    return n;
  }
};

// The columns of a table whose manifest records none, as DuckDB reads the
// members held here (by name across them); none when no member is held
// or DuckDB cannot read them.
std::vector<repo::SchemaCol> heldMembersSchema(repo::Repo& r, const std::vector<std::string>& members) {
  std::string files;
  int held = 0;
  for (const auto& m : members) {
    if (!r.HasBlobLocal(m)) continue;
    files += (files.empty() ? "" : ", ") + lake::quoteLiteral(r.BlobPath(m));
    // At most four held files are read, which bounds the cost; a column found only in later
    // members is therefore not seen.
    if (++held == 4) break;
  }
  if (files.empty()) return {};
  // DuckDB is confined to the blobs folder, the only place this statement reads from.
  auto rows = lake::duckJSON(lake::DuckdbBinary(), lake::SandboxStmts({r.Root + "/blobs"}),
                             "DESCRIBE SELECT * FROM read_parquet([" + files + "], union_by_name=true)");
  if (!rows) return {};
  std::vector<repo::SchemaCol> cols;
  for (const auto& row : *rows) {
    // One malformed row discards the whole answer: a partial column list would be taken for the
    // full one.
    if (!row.is_object() || !row.contains("column_name") || !row.contains("column_type")) return {};
    if (!row["column_name"].is_string() || !row["column_type"].is_string()) return {};
    cols.push_back({row["column_name"].get<std::string>(), row["column_type"].get<std::string>()});
  }
  return cols;
}

// Sets the partial and merge statements and the plan. Without a merge statement from the caller
// the planner writes both; with one, the query itself is the partial. A planned concatenation cut
// to MaxRows also gets that LIMIT on each partial: with 4 executors and 100 rows, at most 400 rows
// are gathered instead of everything. The newline before LIMIT keeps it out of a trailing line
// comment.
b::Status planRun(runState& s) {
  const ScatterOpts& opts = s.opts;
  if (opts.MergeSQL.empty()) {
    auto p = PlanQuery(s.query, s.infos);
    if (!p) {
      // A refusal that already names the way out says it once.
      if (p.error().Message().find("--merge") != std::string::npos) return b::Failf("cannot plan: %v", p.error());
      return b::Failf("cannot plan: %v — provide --merge", p.error());
    }
    if (auto st = CheckKeptWhole(opts.KeepWhole, p->ScatterView); !st) return b::Failf("cannot plan: %v", st.error());
    s.plan = std::move(*p);
    s.partialSQL = s.plan->Partial;
    s.mergeSQL = s.plan->Merge;
    // A cut answer that concatenates the partials needs no more rows of any
    // one of them than the answer shows: the planner's own text is cut, the
    // person's is not touched.
    if (opts.Rows && opts.MaxRows > 0 && s.mergeSQL.empty() && !s.plan->Limited &&
        (s.plan->Mode == "projection" || s.plan->Mode == "passthrough"))
      s.partialSQL += b::Sprintf("\nLIMIT %d", opts.MaxRows);
    std::string bn;
    if (!s.plan->BroadcastViews.empty()) bn = " broadcast=" + joined(s.plan->BroadcastViews, ",");
    s.log("plan (%s): scatter=%s%s\n  partial: %s\n  merge:   %s", s.plan->Mode, s.plan->ScatterView, bn,
          s.partialSQL, s.mergeSQL.empty() ? std::string("(concatenate)") : s.mergeSQL);
    return {};
  }
  s.partialSQL = s.query;
  s.mergeSQL = opts.MergeSQL;
  // May give no plan without failing the run; the code after it decides whether that is
  // acceptable.
  s.plan = planCustom(s.query, s.infos);
  if (s.plan) return {};
  // Without a planned FROM each named table would scatter on its own:
  // a join between two of them would pair only rows of one executor.
  std::vector<std::string> named;
  for (const auto& t : s.infos)
    if (namedInQuery(s.query, t.View)) named.push_back(t.View);
  if (named.size() >= 2) {
    // Trailing semicolons are removed so that the clause search sees a single bare statement.
    std::string_view q = trimWS(s.query);
    while (!q.empty() && q.back() == ';') q.remove_suffix(1);
    const auto clauses = findClauses(q);
    const bool hasFrom = std::any_of(clauses.begin(), clauses.end(), [](const clausePos& c) {
      return c.keyword == "from";
    });
    // Only chooses the wording of the refusal: the planner's own reason when there is a FROM it
    // cannot handle, otherwise this text.
    b::Error why = b::Errorf("no FROM clause");
    if (hasFrom)
      if (auto fp = planFrom(clauseText(q, clauses, "from"), s.infos); !fp) why = fp.error();
    return b::Failf("cannot plan: %v (the query names %s) — joins would be wrong", why, joined(named, ", "));
  }
  // Reached when at most one known table is named in the query, so the run goes on. The warning is
  // for stores with several tables, where the name search may have missed one.
  if (s.infos.size() >= 2)
    s.log("warning: could not parse FROM — every table scatters independently (joins would be wrong)");
  return {};
}

// Pruning reads only the terms that certainly compare a column of the
// scatter table: the conjunct reader drops qualifiers, so with a join a
// term qualified by another table would be tested against the scatter
// table's statistics; over a derived table a name may mean another column.
std::vector<Conjunct> scatterConjuncts(const runState& s) {
  const Plan& p = *s.plan;
  // With nothing readable in the WHERE there is nothing to prune by, and the clause search below
  // can be skipped.
  if (ParseConjuncts(p.Where).empty()) return {};
  std::string_view q = trimWS(s.query);
  const auto clauses = findClauses(q);
  // A FROM that starts with a parenthesis is a derived table, so no term is used at all.
  if (trimWS(clauseText(q, clauses, "from")).starts_with("(")) return {};
  // Captures a leading qualifier, quoted in the first group or bare in the second: "Sales".x > 5
  // gives Sales, s.x > 5 gives s, and x > 5 does not match.
  static const RE2 qualified(R"re(^\s*(?:"([^"]*)"|(\w+))\s*\.)re");
  // Leaving a term out is harmless, because the terms are joined by AND: fewer conditions exclude
  // fewer members, and the partial still applies the full WHERE.
  std::vector<Conjunct> out;
  for (const std::string& term : whereTerms(p.Where)) {
    auto cs = ParseConjuncts(term);
    if (cs.empty()) continue;
    std::string quotedQ, bareQ;
    if (!p.BroadcastViews.empty() && RE2::PartialMatch(term, qualified, &quotedQ, &bareQ)) {
      std::string qual = quotedQ.empty() ? bareQ : quotedQ;
      for (char& c : qual) c = lowerASCII(c);
      std::string view = p.ScatterView;
      for (char& c : view) c = lowerASCII(c);
      // The qualifier must be the view's own name. With sales AS s, a term on s.x is not used for
      // pruning, which costs time but no rows.
      if (qual != view) continue;
    }
    for (auto& c : cs) out.push_back(std::move(c));
  }
  return out;
}

// First finds the holders of every scatter member, then hands each member to exactly one of them.
// A member nobody can run fails the run here, before anything is placed, since skipping it would
// silently lose rows.
b::Status assign(runState& s) {
  std::vector<memberJob> jobs, contested;
  for (TableInfo* t : s.scatterTargets) {
    for (const auto& h : t->Members) {
      memberJob mj{t, h, {}};
      for (auto& pt : s.participants)
        if (s.eligible(*pt) && s.canRun(*pt, t->View, h)) mj.holders.push_back(pt.get());
      if (mj.holders.empty()) {
        std::string suffix;
        if (!s.broadcastTables.empty()) {
          std::vector<std::string> views;
          for (const TableInfo* bt : s.broadcastTables) views.push_back(bt->View);
          suffix = " — an executor also needs the broadcast table(s) " + joined(views, ", ") +
                   ", which could not be sent (see the broadcast: lines above)";
        }
        // Possession and the key are tested together in canRun, so the message names both as
        // possible causes.
        if (s.encViews.contains(t->View)) suffix += " AND the library key (encrypted table)";
        return b::Failf("member %s of %q has no reachable participant holding it%s", short10(h), t->Name, suffix);
      }
      (mj.holders.size() == 1 ? jobs : contested).push_back(std::move(mj));
    }
  }
  // Gives one member to the best of its holders and raises that executor's load at once, so the
  // next decision sees it. Load counts members, whatever their size.
  auto place = [](memberJob& mj) {
    const auto cands = partial::liveFirst(mj.holders);
    participant* pick = cands.front();
    for (size_t i = 1; i < cands.size(); ++i)
      if (takesNextMember(*cands[i], *pick)) pick = cands[i];
    pick->assigned[mj.t->View].push_back(mj.h);
    ++pick->load;
  };
  // Members with a single holder go first, as they leave no choice; contested ones can then
  // balance around them. If m1 and m2 are only on A and m3 is on A and B, then m3 is decided with
  // A already at load 2 and B at 0.
  for (auto& mj : jobs) place(mj);
  for (auto& mj : contested) place(mj);
  return {};
}

}  // namespace

// Builds the plan text from plain values only, without touching the run. A missing plan is shown
// as "legacy" and an empty merge statement as a concatenation.
std::string formatExplainHead(const Plan* plan, const std::vector<std::string>& targets, std::string_view partialSQL,
                              std::string_view mergeSQL, std::optional<int64_t> broadcastMembers,
                              const std::vector<ExplainLoad>& busy) {
  std::string bn;
  if (plan && !plan->BroadcastViews.empty()) bn = " broadcast=" + joined(plan->BroadcastViews, ",");
  std::vector<std::string> lines = {
      b::Sprintf("plan (%s): scatter=%s%s", plan ? plan->Mode : std::string("legacy"), joined(targets, ","), bn),
      "partial: " + std::string(partialSQL),
      "merge:   " + (mergeSQL.empty() ? std::string("(concatenate)") : std::string(mergeSQL))};
  // Every executor receives every broadcast member.
  const std::string each = broadcastMembers ? b::Sprintf(" + %d broadcast", *broadcastMembers) : std::string();
  // Up to eight executors get a line each; beyond that one line gives the total and the spread,
  // such as "3-5 each", or just "4" when all loads are equal.
  if (busy.size() > 8) {
    int64_t total = 0, lo = busy.front().Load, hi = lo;
    for (const auto& e : busy) {
      total += e.Load;
      lo = std::min(lo, e.Load);
      hi = std::max(hi, e.Load);
    }
    const std::string spread = lo == hi ? std::to_string(lo) : b::Sprintf("%d-%d", lo, hi);
    lines.push_back(b::Sprintf("  %d executors: %d scatter member(s) total, %s each%s", int64_t(busy.size()), total,
                               spread, each));
    if (hi > 2 * lo)
      lines.push_back(b::Sprintf("  (skewed: %s has %d, %s has %d — the query waits on the busiest)",
                                 busy.front().Name, busy.front().Load, busy.back().Name, busy.back().Load));
  } else {
    for (const auto& e : busy) lines.push_back(b::Sprintf("  %s: %d scatter member(s)%s", e.Name, e.Load, each));
  }
  return joined(lines, "\n") + "\n";
}

namespace {

// Describes the assignment already made without running any partial. The infos it reads are those
// left after pruning, so the counts are of members that would really be read.
std::string explainText(const runState& s) {
  std::vector<std::string> targets;
  for (const TableInfo* t : s.scatterTargets) targets.push_back(t->View);
  // Stays unset without broadcast tables, so the per-executor suffix is left out altogether.
  std::optional<int64_t> broadcast;
  if (!s.broadcastTables.empty()) {
    broadcast = 0;
    for (const TableInfo* t : s.broadcastTables) *broadcast += int64_t(t->Members.size());
  }
  std::vector<ExplainLoad> busy;
  for (const auto& pt : s.participants)
    if (pt->load > 0) busy.push_back({pt->name, pt->load});
  std::string text =
      formatExplainHead(s.plan ? &*s.plan : nullptr, targets, s.partialSQL, s.mergeSQL, broadcast, busy);
  const std::string adv =
      formatAdvice(AdviseOnPlan(s.plan ? &*s.plan : nullptr, s.infos, int(busy.size())));
  if (!adv.empty()) text += "\n" + adv;
  // Only the sizing block starts DuckDB, and only over local footers.
  if (s.opts.Sizing && s.plan)
    text += "\n" + formatSizing(CollectSizingFacts(*s.r, s.infos, *s.plan, int64_t(busy.size())));
  return text;
}

// A peer whose job failed in a way another node may retry gets no more work
// in this run; each scatter member of its job goes to the surviving holder
// with the lowest load per weight, and the reassigned members run in the
// next wave.
b::Status rescatter(runState& s, const result& res, std::set<const participant*>& dead, std::vector<job>& next) {
  participant& pt = *res.j.pt;
  // Marked dead before the search below, so the failed executor cannot be chosen as its own
  // replacement.
  dead.insert(&pt);
  // Broadcast views are skipped when members are moved and added again in full to each new job;
  // treating them as scatter members would leave the new executors with only part of the table.
  std::set<std::string> broadcast;
  for (const auto& bs : s.broadcastSpecs) broadcast.insert(bs.View);
  // Grouping by index gives each survivor one new job per failure, in the order of the
  // participants rather than of memory addresses.
  std::map<size_t, std::map<std::string, std::vector<std::string>>> moved;  // by participant index
  int64_t lostN = 0;
  for (const auto& v : res.j.views) {
    if (broadcast.contains(v.View)) continue;
    for (const auto& h : v.Hashes) {
      std::optional<size_t> pick;
      for (size_t i = 0; i < s.participants.size(); ++i) {
        const participant& q = *s.participants[i];
        if (dead.contains(&q) || !s.eligible(q) || !s.canRun(q, v.View, h)) continue;
        auto perWeight = [](const participant& x) { return double(x.load) / (x.weight > 0 ? x.weight : 1); };
        // The strict comparison keeps the earlier participant on a tie. A load of 4 at weight 2
        // counts as 2 and beats a load of 3 at weight 1; a weight of zero or less counts as 1.
        if (!pick || perWeight(*s.participants[*pick]) > perWeight(q)) pick = i;
      }
      if (!pick)
        return b::Failf("member %s of %q was lost with %s — no surviving holder (%s failed: %v)", short10(h), v.View,
                        pt.name, pt.name, res.err);
      // Raised per member, so that a large lost share spreads over the survivors instead of all
      // going to the one that was lightest at first.
      ++s.participants[*pick]->load;
      moved[*pick][v.View].push_back(h);
    }
    lostN += int64_t(v.Hashes.size());
  }
  if (pt.peer) partial::notePeerTransportFailure(pt.peer->NodeID);
  s.log("re-scatter: %s failed (%v) — reassigning %d member(s)", pt.name, res.err, lostN);
  for (auto& [i, views] : moved) {
    job j{s.participants[i].get(), {}};
    for (auto& [view, hashes] : views) {
      partial::ViewSpec spec;
      // No fetch source is set, because each chosen executor already holds its members.
      spec.View = view;
      spec.Hashes = std::move(hashes);
      j.views.push_back(std::move(spec));
    }
    for (const auto& bs : s.broadcastSpecs) j.views.push_back(bs);
    next.push_back(std::move(j));
  }
  return {};
}

// ------------------------------------------------------ memory recovery

// What a run remembers of its memory failures between waves. Only the
// scheduler's task changes it, while no worker runs.
struct recovery {
  // Bound to the run's own state and to the same dead set that rescatter fills, so both kinds of
  // recovery agree on who may still be given work.
  runState& s;
  std::set<const participant*>& dead;
  std::set<std::string> broadcast;  // the views every job carries whole
  int64_t partThreads = 0;
  // baseLoad scales the time budget of a bid, absorbCap is the load at which an executor takes no
  // more evacuated work, and evacBudget is how many members may still be moved in this run.
  int64_t baseLoad = 0, absorbCap = 0, evacBudget = 0;
  // 0 until the first memory failure; then the learned thread cap, or -1.
  int64_t learned = 0;
  // Executors that ran out of memory and have not completed a job since. They receive no work from
  // others; a later success removes them from the set.
  std::set<const participant*> overloaded;

  // Derives its limits from the loads as they stand, so it must be built after the assignment and
  // before the first wave.
  recovery(runState& st, std::set<const participant*>& d, int64_t threads) : s(st), dead(d), partThreads(threads) {
    for (const auto& bs : s.broadcastSpecs) broadcast.insert(bs.View);
    std::vector<int64_t> loads;
    for (const auto& pt : s.participants) loads.push_back(pt->load);
    const recoveryCaps caps = recoveryCapsFor(loads, absorbFactor());
    baseLoad = caps.baseLoad;
    absorbCap = caps.absorbCap;
    evacBudget = evacBudgetFor(int64_t(s.participants.size()));
  }

  std::vector<partial::ViewSpec> withBroadcast(std::vector<partial::ViewSpec> views) const {
    for (const auto& bs : s.broadcastSpecs) views.push_back(bs);
    return views;
  }

  // Looks at scatter members only; callers check eligible() for the broadcast ones.
  bool canRunAll(const participant& q, const std::vector<partial::ViewSpec>& views) const {
    for (const auto& v : views) {
      if (broadcast.contains(v.View)) continue;
      for (const auto& h : v.Hashes)
        if (!s.canRun(q, v.View, h)) return false;
    }
    return true;
  }

  // The executor that should run `views` instead of `from`: the fastest
  // other one that can run all of it and has room, or `from` itself. A
  // `from` that has not run out of memory keeps the work unless another is
  // strictly faster.
  participant* handOff(participant* from, const std::vector<partial::ViewSpec>& views) const {
    if (!splitHandoff()) return from;
    // An overloaded `from` starts with no pick, so the first fit is accepted however slow and then
    // only improved on. With estimates of 3 for B and 2 for C the pick goes to B and then C; a
    // healthy `from` at 2 would keep the work, as neither is strictly faster.
    participant* pick = overloaded.contains(from) ? nullptr : from;
    for (const auto& up : s.participants) {
      participant* q = up.get();
      if (q == from || dead.contains(q) || !s.eligible(*q) || !canRunAll(*q, views) || overloaded.contains(q) ||
          q->load >= absorbCap)
        continue;
      if (pick && !(etaFor(*q, 1) < etaFor(*pick, 1))) continue;
      pick = q;
    }
    return pick ? pick : from;
  }

  // How many of n members q offers to take now; a bid that fails or times
  // out offers nothing.
  int64_t bid(const participant& q, int64_t n, int64_t budgetMs) const {
    // With bidding switched off every offer is zero, so evacuate() places nothing by bid or by
    // pull and falls back to handOff().
    if (!negotiateBids()) return 0;
    const std::string shape = partial::shapeKey(s.partialSQL);
    // This node estimates directly from its stored rates; a peer is asked over the hub or the
    // wire.
    if (q.self) return partial::EstimateOffer(s.r->Root, shape, n, budgetMs).Members;
    const repo::PeerInfo& p = *q.peer;
    b::Result<sync::EstimatePeerResult> res =
        Reverse && !p.NodeID.empty() && Reverse->Has(p.NodeID)
            ? Reverse->EstimateReverse(p.NodeID, s.env.Library, shape, n, budgetMs, partial::bidTimeout())
            : sync::EstimatePeer(p.Host, int(p.Port), s.env.Library, shape, n, budgetMs, partial::bidTimeout(),
                                 xfer::SecFor(*s.r, p));
    return res ? res->Take : 0;
  }

  // Says who may receive evacuated members at all. Whether it holds them is left open, because a
  // taker can also pull a member it lacks.
  bool taker(const participant& q, const participant& failed) const {
    return &q != &failed && !dead.contains(&q) && !overloaded.contains(&q) && s.eligible(q) && q.load < absorbCap;
  }

  // The failed job's members moved to executors that bid for them, that
  // pull them from a holder, or that hold them and have room; what stays is
  // retried on the failed executor in halves. False when nothing moved.
  bool evacuate(const result& res, std::vector<job>& next, bool fetchOn) {
    participant& pt = *res.j.pt;
    // Done first, so that neither the search for takers nor handOff() can send the members
    // straight back. It stays set even when nothing is moved.
    overloaded.insert(&pt);
    // The time offered to bidders: the mean seconds per member over executors with a known rate,
    // times baseLoad. Rates of 2/s and 0.5/s take 0.5 s and 2 s, a mean of 1.25 s; with a baseLoad
    // of 8 that is 10000 ms. With no known rate it stays 0.
    int64_t budgetMs = 0;
    {
      double sum = 0;
      int64_t n = 0;
      for (const auto& q : s.participants)
        if (const double r = rate(*q); r > 0) sum += 1 / r, ++n;
      if (n > 0) budgetMs = int64_t(sum / double(n) * double(baseLoad) * 1000);
    }
    int64_t failedN = 0;
    for (const auto& v : res.j.views)
      if (!broadcast.contains(v.View)) failedN += int64_t(v.Hashes.size());
    // Limits one accepted bid rather than an executor's total, which absorbCap bounds: the same
    // taker can win again in a later pass.
    const int64_t shareCap = shareCapFor(failedN);

    std::map<size_t, std::vector<partial::ViewSpec>> movedTo;  // by participant index
    std::vector<partial::ViewSpec> stuck;
    int64_t movedN = 0, stuckN = 0, accepted = 0, declined = 0, fetched = 0;
    auto indexOf = [&](const participant* q) {
      for (size_t i = 0; i < s.participants.size(); ++i)
        if (s.participants[i].get() == q) return i;
      return s.participants.size();
    };
    auto byEta = [](participant* x, participant* y) { return etaFor(*x, 1) < etaFor(*y, 1); };
    auto drop = [](std::vector<std::string>& from, const std::vector<std::string>& gone) {
      const std::set<std::string> g(gone.begin(), gone.end());
      std::erase_if(from, [&](const std::string& h) { return g.contains(h); });
    };

    for (const auto& v : res.j.views) {
      if (broadcast.contains(v.View)) continue;
      // Each pass tries three ways in order: a bid from a holder, a pull by a taker, then a plain
      // hand-off. A pass either removes at least one member from what remains or ends the loop, so
      // it terminates.
      std::vector<std::string> remaining = v.Hashes, mine;
      while (!remaining.empty()) {
        // Rebuilt on each pass, since placing members raises loads and can push an executor to its
        // cap.
        std::vector<participant*> takers;
        for (const auto& q : s.participants)
          if (taker(*q, pt)) takers.push_back(q.get());

        // Bids from the takers that hold some of what remains.
        bool placed = false;
        {
          std::vector<std::pair<participant*, std::vector<std::string>>> cands;
          for (participant* q : takers) {
            std::vector<std::string> holds;
            for (const auto& h : remaining)
              if (s.canRun(*q, v.View, h)) holds.push_back(h);
            if (!holds.empty()) cands.emplace_back(q, std::move(holds));
          }
          // The executors with the shortest estimate are asked first, and the sort is stable so
          // that equals keep the participants' order. Asking stops at the first offer that can be
          // used, which saves further round trips.
          std::stable_sort(cands.begin(), cands.end(), [&](const auto& x, const auto& y) {
            return byEta(x.first, y.first);
          });
          for (auto& [q, holds] : cands) {
            const int64_t take = bid(*q, int64_t(holds.size()), budgetMs);
            // The smallest limit decides: with an absorbCap of 10, a load of 7, a shareCap of 4, 6
            // members held and an offer of 5, n is 3. A result of zero or less counts as declined.
            int64_t n = 0;
            if (take > 0)
              n = std::max<int64_t>(0, std::min({absorbCap - q->load, shareCap, int64_t(holds.size()), take}));
            if (n <= 0) {
              ++declined;
              continue;
            }
            q->load += n;
            // Only the first n held members go; the others are still in `remaining` and are
            // offered again on the next pass.
            holds.resize(size_t(n));
            movedTo[indexOf(q)].push_back(partial::ViewSpec{v.View, holds, {}, v.Key, {}});
            drop(remaining, holds);
            movedN += n;
            ++accepted;
            placed = true;
            break;
          }
        }
        if (placed) continue;

        // A taker that lacks the member pulls it from a peer holding it.
        if (fetchOn) {
          // Here possession does not matter, so all takers are candidates, and only the first
          // remaining member is dealt with at a time.
          std::vector<participant*> outs = takers;
          std::stable_sort(outs.begin(), outs.end(), byEta);
          for (participant* q : outs) {
            const std::string& h = remaining.front();
            // The source must be a peer, as it is named by host and port. The executor that ran
            // out of memory can itself be the source if it is a peer.
            std::string source;
            for (const auto& c : s.participants)
              if (!c->self && !dead.contains(c.get()) && s.canRun(*c, v.View, h)) {
                source = b::Sprintf("%s:%d", c->peer->Host, c->peer->Port);
                break;
              }
            // Without a source no taker could pull this member, so asking the others is pointless;
            // the hand-off below is still tried.
            if (source.empty()) break;
            if (bid(*q, 1, budgetMs) <= 0) {
              ++declined;
              continue;
            }
            ++q->load;
            // The spec carries the member together with the address to fetch it from, and From
            // travels with the job when it is sent to a peer.
            movedTo[indexOf(q)].push_back(partial::ViewSpec{v.View, {h}, {}, v.Key, {{h, source}}});
            remaining.erase(remaining.begin());
            ++movedN, ++accepted, ++fetched;
            placed = true;
            break;
          }
        }
        if (placed) continue;

        // One member handed to an executor that holds it and has room.
        partial::ViewSpec spec{v.View, {remaining.front()}, {}, v.Key, {}};
        // The failed executor is already marked overloaded, so any eligible holder with room is
        // accepted, even a slower one. Getting the failed executor back means there is none.
        participant* q = handOff(&pt, {spec});
        if (q != &pt && q->load < absorbCap) {
          ++q->load;
          movedTo[indexOf(q)].push_back(std::move(spec));
          remaining.erase(remaining.begin());
          ++movedN;
          continue;
        }
        // Nobody takes the next member, so this view's whole remainder stays with the failed
        // executor.
        mine = std::move(remaining);
        break;
      }
      if (!mine.empty()) {
        stuckN += int64_t(mine.size());
        stuck.push_back(partial::ViewSpec{v.View, std::move(mine), {}, v.Key, {}});
      }
    }
    // Nothing has been queued and no load changed at this point, so the caller can still go on to
    // split the job.
    if (movedN == 0) return false;

    std::vector<std::string> rates;
    for (auto& [i, specs] : movedTo) {
      participant* q = s.participants[i].get();
      // An executor may have won members of one view in several passes. They are merged into a
      // single spec per view, with the fetch sources joined, so that the job names each view once.
      std::map<std::string, partial::ViewSpec> perView;
      for (auto& spec : specs) {
        auto& m = perView[spec.View];
        m.View = spec.View;
        m.Hashes.insert(m.Hashes.end(), spec.Hashes.begin(), spec.Hashes.end());
        m.Key = spec.Key;
        m.From.insert(spec.From.begin(), spec.From.end());
      }
      std::vector<partial::ViewSpec> views;
      for (auto& [view, spec] : perView) views.push_back(std::move(spec));
      next.push_back(job{q, withBroadcast(std::move(views))});
      const double r = rate(*q);
      rates.push_back(r > 0 ? b::Sprintf("%s@%.2f/s", q->name, r) : q->name + "@?");
    }
    std::sort(rates.begin(), rates.end());
    const std::string pulled = fetched > 0 ? b::Sprintf(", %d pulled", fetched) : std::string();
    s.log("evacuate: %s (%.2f/s) ran out of memory — moved %d member(s)%s to %s, %d stayed (bids %d ok / %d declined)",
          pt.name, rate(pt), movedN, pulled, joined(rates, ","), stuckN, accepted, declined);
    // The budget is checked only before an evacuation starts, so the last one may take it below
    // zero; after that, recovery goes by halves.
    evacBudget -= movedN;
    // What stays is retried as two smaller jobs on the same executor. An empty first half means it
    // could not be split, and it then goes back as one job, still smaller than the one that
    // failed.
    if (stuckN > 0) {
      auto [a, bb] = splitJobViews(withBroadcast(stuck), broadcast);
      if (!a.empty()) {
        next.push_back(job{&pt, std::move(a)});
        next.push_back(job{&pt, std::move(bb)});
      } else {
        next.push_back(job{&pt, withBroadcast(std::move(stuck))});
      }
    }
    return true;
  }

  // A partial that ran out of memory becomes jobs of the next wave: the same
  // job at a learned thread cap, then its members evacuated, then its two
  // halves. False when none applies and the failure stands.
  bool recover(const result& res, std::vector<job>& next, bool fetchOn) {
    participant& pt = *res.j.pt;
    // Tried once per run, at the first memory failure. Other failures of the same wave find
    // `learned` already set and move on to evacuation or halves.
    if (learned == 0) {
      const int64_t lt = wideKeyThreads();
      if (lt > 0 && lt != partThreads) {
        // Takes effect when the next wave starts and holds for every job from then on, not only
        // for this one.
        learned = lt;
        s.log("learned: %s ran out of memory — retrying the whole query at %d thread(s)", pt.name, lt);
        next.push_back(res.j);
        return true;
      }
      learned = -1;
    }
    if (evacBudget > 0 && evacuate(res, next, fetchOn)) return true;
    auto [a, bb] = splitJobViews(res.j.views, broadcast);
    // The job cannot be cut any further, so the caller treats the failure as final.
    if (a.empty()) return false;
    participant* pa = handOff(&pt, a);
    // Raised between the two choices, so the second half is placed with the first one already
    // counted.
    ++pa->load;
    participant* pb = handOff(&pt, bb);
    ++pb->load;
    const std::string note = pa == &pt && pb == &pt ? std::string() : b::Sprintf(" -> %s, %s", pa->name, pb->name);
    s.log("split: %s ran out of memory — retrying its share as two halves%s", pt.name, note);
    next.push_back(job{pa, std::move(a)});
    next.push_back(job{pb, std::move(bb)});
    return true;
  }
};

// ------------------------------------------------------------- the waves

std::mutex localRunnerMu;
// Empty by default, in which case local partials run through RunPartialToFile.
LocalPartialFn localRunner;

// Copies the runner under the lock and calls it outside, so that local partials can run side by
// side and a replacement does not wait for them.
b::Result<partial::PartialResult> runLocal(repo::Repo& store, const std::vector<partial::ViewSpec>& views,
                                           std::string_view sql, const std::string& out, int64_t threads) {
  LocalPartialFn fn;
  {
    std::lock_guard lk(localRunnerMu);
    fn = localRunner;
  }
  if (fn) return fn(store, views, sql, out, threads);
  return partial::RunPartialToFile(store, views, sql, out, threads);
}

}  // namespace

// Applies to local partials that start after the call; those already running keep the runner they
// copied. An empty function restores the default.
void SetLocalPartialRunner(LocalPartialFn fn) {
  std::lock_guard lk(localRunnerMu);
  localRunner = std::move(fn);
}

// How old a peer's recorded possession may be, in milliseconds, before it is asked again. Unset,
// malformed or negative values give 10000; 0 is valid and makes every run ask.
std::chrono::milliseconds refreshTTL() {
  const auto v = untrimmedWhole("QUORL_REFRESH_TTL");
  return std::chrono::milliseconds(v && *v >= 0 ? *v : 10000);
}

// Zero means waiting without a limit, and only the exact text "0" selects it. Every other value
// that is not a positive whole number, including "00" and "-5", gives 1500 ms.
std::chrono::milliseconds refreshWait() {
  const char* raw = std::getenv("QUORL_REFRESH_WAIT");
  if (raw && std::string_view(raw) == "0") return std::chrono::milliseconds(0);
  const auto v = untrimmedWhole("QUORL_REFRESH_WAIT");
  return std::chrono::milliseconds(v && *v > 0 ? *v : 1500);
}

// A result of 0 is read by refreshPossession as nothing recorded yet.
int64_t lastPossessionMs(repo::Repo& r, std::string_view nodeID) {
  return r.NewestPeerBlob(nodeID);
}

// Starts one background task per peer whose record is stale and waits a bounded time for them.
// Tasks that are late still store their answer, which then serves later runs, while this run goes
// on with what the store has recorded.
void refreshPossession(const ScatterEnv& env, const std::shared_ptr<repo::Repo>& r,
                       const std::vector<repo::PeerInfo>& live, const b::Log& log) {
  // Shared with the tasks instead of living on the stack, because a task may finish after this
  // function has returned.
  struct waitState {
    std::mutex mu;
    std::condition_variable cv;
    int64_t left = 0;
  };
  auto ws = std::make_shared<waitState>();
  auto tracker = trackerOf(*r);
  const int64_t ttl = refreshTTL().count();
  for (const auto& p : live) {
    const int64_t last = lastPossessionMs(*r, p.NodeID);
    // With a TTL of 10000, a peer recorded 4 seconds ago is skipped and one recorded 12 seconds
    // ago is asked again.
    if (!(ttl <= 0 || last == 0 || nowMs() - last >= ttl)) continue;
    if (!tracker->enter()) break;  // the store is closing
    {
      // Counted before the task starts; otherwise a quick task could finish first and take the
      // count below zero.
      std::lock_guard lk(ws->mu);
      ++ws->left;
    }
    // The run waits only so long; the task owns what it uses, and the
    // store's close waits for it and joins it.
    tracker->threads.Go([r, tracker, ws, p, library = env.Library, id = env.Identity, log] {
      refreshOne(r, library, id, p, log);
      {
        std::lock_guard lk(ws->mu);
        if (--ws->left == 0) ws->cv.notify_all();
      }
      // Comes last: once the count drops, the store may finish closing, so nothing of the store
      // may be used after it.
      tracker->leave();
    });
  }
  const auto bound = refreshWait();
  std::unique_lock lk(ws->mu);
  if (bound.count() == 0)
    ws->cv.wait(lk, [&] { return ws->left == 0; });
  else
    ws->cv.wait_for(lk, bound, [&] { return ws->left == 0; });
}

// Calls work(i) once for every index and returns when all calls have ended. Each index has its own
// thread, but only `slots` of them work at a time while the rest wait.
void runWave(int64_t n, const std::function<void(int64_t)>& work) {
  const int64_t slots = partialConcurrency(n);
  std::mutex mu;
  std::condition_variable cv;
  int64_t free = slots;
  std::vector<b::Task> workers;
  workers.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    workers.emplace_back([&, i] {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return free > 0; });
        --free;
      }
      // Gives the slot back in a destructor, so it is returned however work() is left; a lost slot
      // could leave waiting workers stuck.
      struct Slot {
        std::mutex& mu;
        std::condition_variable& cv;
        int64_t& free;
        ~Slot() {
          std::lock_guard lk(mu);
          ++free;
          cv.notify_one();
        }
      } slot{mu, cv, free};
      work(i);
    });
  }
  // The workers use the mutex, the condition and the count on this stack frame, so all must be
  // joined before it goes away.
  for (auto& w : workers) w.Join();
}

// Runs one job to the file `out` and returns the number of input rows. It sets *retryable for the
// caller: only a peer's failure that says so can be retried elsewhere, while a local failure
// leaves it false.
b::Result<int64_t> runOnePartial(repo::Repo& store, const ScatterEnv& env, const participant& pt,
                                 const std::vector<partial::ViewSpec>& views, std::string_view sql,
                                 const std::set<std::string>& encViews, const std::string& out,
                                 const std::vector<lake::Table>& tables, int64_t threads, bool* retryable) {
  *retryable = false;
  if (pt.self) {
    // Data keys are filled into a copy, so a key resolved here stays out of the job, which may be
    // queued again and sent to a peer.
    std::vector<partial::ViewSpec> copy = views;
    for (auto& v : copy) {
      if (!encViews.contains(v.View)) continue;
      for (const auto& t : tables) {
        if (lake::ViewNameOf(t.Name) != v.View) continue;
        if (auto key = lake::ResolveDataKeyMarker(store, t.Manifest.Encrypted, t.Name)) v.Key = *key;
        break;
      }
    }
    auto res = runLocal(store, copy, sql, out, threads);
    if (!res) return b::Fail(res.error());
    return res->InRows;
  }
  // The form sent to peers has the view, hashes, paths and fetch sources but leaves out Key.
  std::vector<sync::ViewSpec> wire;
  for (const auto& v : views) wire.push_back(sync::ViewSpec{v.View, v.Hashes, v.Paths, v.From});
  const b::Duration tmo = lake::QueryTimeout();
  const repo::PeerInfo& p = *pt.peer;
  b::Result<sync::QueryPeerResult> res =
      Reverse && !p.NodeID.empty() && Reverse->Has(p.NodeID)
          ? Reverse->QueryReverse(p.NodeID, sql, wire, out, tmo, threads)
          : sync::QueryPeer(p.Host, int(p.Port), env.Library, sql, wire, out, tmo, threads, xfer::SecFor(store, p));
  if (!res) {
    // An error without this detail keeps retryable false and therefore ends the run.
    if (const auto* qe = res.error().Detail<sync::QueryError>()) *retryable = qe->Retryable;
    return b::Fail(res.error());
  }
  return res->InRows;
}

// Runs the whole query up to the merge. On success the partial files stay on disk and the caller
// has to call Release to remove them; on failure the run folder is removed here. With Explain set
// it returns the text before any folder is made or partial run.
b::Result<Partials> ScatterPartials(const ScatterEnv& env, std::string_view query, const ScatterOpts& opts) {
  auto gate = std::make_shared<logGate>();
  gate->log = env.Log;
  // Refresh tasks may go on after the run: they log through the gate,
  // which shuts when the run returns.
  struct Shut {
    std::shared_ptr<logGate> g;
    ~Shut() { g->close(); }
  } shut{gate};

  runState s{env, env.Repo, std::string(query), opts, env.Log};
  repo::Repo& r = *s.r;

  // 1–2: tables.
  if (!opts.SkipSync) lake::hydrateManifests(r, env.Log);
  auto tables = lake::localTables(r, true);
  if (!tables) return b::Fail(tables.error());
  s.tables = std::move(*tables);

  // 3: encrypted tables.
  std::vector<std::string> encInQuery;
  for (const auto& t : s.tables) {
    if (!t.Manifest.IsEncrypted()) continue;
    const std::string view = lake::ViewNameOf(t.Name);
    s.encViews.insert(view);
    // Two tables can map to the same view name, hence the duplicate check. This list only serves
    // the log line, while encViews covers every encrypted table, named in the query or not.
    if (namedInQuery(s.query, view) && std::find(encInQuery.begin(), encInQuery.end(), view) == encInQuery.end())
      encInQuery.push_back(view);
  }
  if (!encInQuery.empty())
    s.log("encrypted table(s) %s: assigning only to key-holding executors; partials are wire-encrypted to peers "
          "advertising the secure wire (QUORL_WIRE_TLS)",
          joined(encInQuery, ", "));

  // 4–5: table infos.
  std::set<std::string> seenViews;
  for (const auto& t : s.tables) {
    TableInfo ti;
    ti.View = lake::ViewNameOf(t.Name);
    ti.Name = t.Name;
    auto by = opts.MembersByView.find(ti.View);
    // A member list passed in the options replaces the manifest's, even when it is empty.
    ti.Members = by != opts.MembersByView.end() ? by->second : t.Manifest.Members;
    ti.Bytes = s.bytesOf(ti.Members);
    ti.Stats = t.Manifest.Stats;
    ti.StrStats = t.Manifest.StrStats;
    ti.Schema = t.Manifest.Schema;
    seenViews.insert(ti.View);
    s.infos.push_back(std::move(ti));
  }
  // Views passed in without a table behind them become tables of their own. They have no
  // statistics, so they are never pruned, and no schema.
  for (const auto& [view, members] : opts.MembersByView) {
    if (seenViews.contains(view)) continue;
    TableInfo ti;
    ti.View = view;
    ti.Name = view + ".collection";
    ti.Members = members;
    ti.Bytes = s.bytesOf(members);
    s.infos.push_back(std::move(ti));
  }
  if (s.infos.empty()) return b::Failf("no local tables");

  // 6: plan.
  if (auto st = planRun(s); !st) return b::Fail(st.error());
  // The answer's names are DuckDB's, asked over the tables' columns: a
  // table committed without them has them read from its members here.
  s.namingInfos = s.infos;
  // Only the views the plan uses need columns, and an explained query asks for no names. The
  // naming copy was taken before pruning, so it still has every member.
  if (s.plan && !opts.Explain)
    for (TableInfo& ti : s.namingInfos) {
      const bool planned = ti.View == s.plan->ScatterView ||
                           std::find(s.plan->BroadcastViews.begin(), s.plan->BroadcastViews.end(), ti.View) !=
                               s.plan->BroadcastViews.end();
      if (!planned || !ti.Schema.empty() || s.encViews.contains(ti.View)) continue;
      // A run given none of a listed table's members reads its columns
      // from the members the table lists.
      const std::vector<std::string>* from = &ti.Members;
      for (const auto& t : s.tables)
        if (from->empty() && lake::ViewNameOf(t.Name) == ti.View) from = &t.Manifest.Members;
      ti.Schema = heldMembersSchema(r, *from);
    }

  // 7–8: peers and their possession.
  auto known = r.KnownPeers(0);
  if (!known) return b::Fail(known.error());
  std::vector<repo::PeerInfo> live;
  // Drops this node itself, peers without an id, since possession is recorded by id, and peers
  // without a port, even ones the hub could reach.
  for (auto& p : *known)
    if (!p.NodeID.empty() && p.NodeID != r.Config.NodeID && p.Port > 0) live.push_back(std::move(p));
  // Has to come before possession is read from the store below, or the answers would miss this
  // run.
  if (!opts.SkipSync) refreshPossession(env, s.r, live, gatedLog(gate));

  // 9: participants.
  s.localKey = !r.EncryptionKey().empty();
  {
    // This node is always the first participant, so comparisons that keep the earlier one on a tie
    // favour it.
    auto self = std::make_unique<participant>();
    self->self = true;
    self->name = "local";
    self->weight = weightFor(env.Identity.NodeName, true);
    s.participants.push_back(std::move(self));
  }
  for (const auto& p : live) {
    auto pt = std::make_unique<participant>();
    pt->peer = p;
    pt->name = p.Name.empty() ? b::Sprintf("%s:%d", p.Host, p.Port) : p.Name;
    pt->weight = weightFor(pt->name, false);
    s.participants.push_back(std::move(pt));
  }

  // 10: possession as recorded.
  (void)r.EachPeerBlob([&](const std::string& node, const std::string& hash) { s.holderIds[hash].insert(node); });

  // 11–13: broadcast tables, shipped to peers that lack members.
  if (s.plan)
    for (const auto& v : s.plan->BroadcastViews)
      for (const auto& t : s.infos)
        if (t.View == v) s.broadcastTables.push_back(&t);
  // An explained query ships nothing, so its assignment rests on recorded possession alone.
  if (!s.broadcastTables.empty() && !opts.Explain) {
    std::vector<broadcastGap> gaps;
    for (const auto& pt : s.participants) {
      if (pt->self) continue;
      broadcastGap g;
      g.pt = pt.get();
      for (const TableInfo* t : s.broadcastTables) {
        bool contributed = false;
        const bool enc = s.encViews.contains(t->View);
        for (const auto& m : t->Members) {
          // Leaves out what the peer already has, what this node cannot supply, and encrypted
          // members for a peer that fails keyOK. A peer still lacking a member afterwards is not
          // eligible and gets no work.
          if (s.holds(*pt, m) || !r.HasBlob(m) || (enc && !s.keyOK(*pt))) continue;
          // Two broadcast tables may share a member; it is sent once.
          if (std::find(g.hashes.begin(), g.hashes.end(), m) != g.hashes.end()) continue;
          g.hashes.push_back(m);
          if (enc) g.keyed.insert(m);
          contributed = true;
        }
        if (contributed) g.views.push_back(t->View);
      }
      if (g.hashes.empty()) continue;
      g.bytes = s.bytesOf(g.hashes);
      gaps.push_back(std::move(g));
    }
    // Stored before the assignment, since holds() counts a delivered member as held.
    s.shipped = shipBroadcast(env, s.r, gaps);
  }
  for (const TableInfo* t : s.broadcastTables) {
    partial::ViewSpec v;
    v.View = t->View;
    v.Hashes = t->Members;
    s.broadcastSpecs.push_back(std::move(v));
  }

  // 14: scatter targets.
  if (s.plan) {
    for (auto& t : s.infos)
      if (t.View == s.plan->ScatterView) s.scatterTargets.push_back(&t);
  } else {
    // Without a plan each table named in the query is scattered, and if none is named, all of them
    // are.
    for (auto& t : s.infos)
      if (namedInQuery(s.query, t.View)) s.scatterTargets.push_back(&t);
    if (s.scatterTargets.empty())
      for (auto& t : s.infos) s.scatterTargets.push_back(&t);
  }

  // 15: rates remembered for this shape.
  {
    // If two participants share a name, the first one keeps it and gets the remembered rate.
    std::map<std::string, participant*> byName;
    for (auto& pt : s.participants) byName.emplace(pt->name, pt.get());
    if (const int64_t n = partial::seedRates(r.Root, s.partialSQL, byName); n > 0)
      s.log("rates: seeded %d executor(s) from the last run of this shape", n);
  }

  // 16: pruning.
  if (s.plan && !s.plan->Where.empty()) {
    const auto conds = scatterConjuncts(s);
    if (!conds.empty()) {
      for (TableInfo* t : s.scatterTargets) {
        // Without numeric statistics the table is left whole, even if it has string ones.
        if (t->Stats.empty()) continue;
        std::vector<std::string> kept;
        // Empty statistics stand in for a member that has none recorded of one kind. They are
        // static because only references to them are passed.
        static const NumStats noNum;
        static const StrStats noStr;
        for (const auto& m : t->Members) {
          auto ns = t->Stats.find(m);
          auto ss = t->StrStats.find(m);
          if (MemberCanMatchAll(ns != t->Stats.end() ? ns->second : noNum, ss != t->StrStats.end() ? ss->second : noStr,
                                conds))
            kept.push_back(m);
        }
        // Keeps one member when all are excluded, so that a partial still runs and gives the merge
        // a file with the right columns. With 8 members all excluded, 1 is read and the log says
        // 7/8.
        if (kept.empty() && !t->Members.empty()) kept.push_back(t->Members.front());
        if (kept.size() < t->Members.size()) {
          s.log("pruned: %s %d/%d member(s) excluded by stats", t->View, int64_t(t->Members.size() - kept.size()),
                int64_t(t->Members.size()));
          t->Members = std::move(kept);
        }
      }
    }
  }

  // 17–19: assignment.
  if (auto st = assign(s); !st) return b::Fail(st.error());
  // Taken before the waves, because the speeds observed during the run would otherwise replace
  // what the assignment was based on.
  for (auto& pt : s.participants)
    if (pt->load > 0) pt->assignBasis = costBasis(*pt);
  if (opts.RequirePeer &&
      std::none_of(s.participants.begin(), s.participants.end(), [](const auto& pt) { return !pt->self && pt->load > 0; }))
    return b::Failf("no peer would run any of this query");

  // 20: explain.
  if (opts.Explain) {
    Partials p;
    p.Explain = explainText(s);
    return p;
  }

  // The waves.
  auto tmpRoot = lake::PrivateTempDir();
  if (!tmpRoot) return b::Fail(tmpRoot.error());
  std::string tmpDir = (fs::path(*tmpRoot) / "quorl-scatter-XXXXXX").string();
  // Replaces the X characters in place with a unique suffix, so tmpDir is the real folder name
  // only from here on.
  if (!::mkdtemp(tmpDir.data())) return b::Fail(b::SysError("mkdtemp", tmpDir, errno));
  // Removes the run folder on every early return. Once `keep` is set, that duty passes to Release.
  struct Spill {
    std::string dir;
    bool keep = false;
    ~Spill() {
      if (keep) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } spill{tmpDir};

  std::vector<job> wave;
  for (auto& pt : s.participants) {
    // Executors without scatter members get no job. If nobody has any, the wave is empty, the loop
    // is skipped and the list of files stays empty.
    if (pt->load == 0) continue;
    job j{pt.get(), {}};
    for (const auto& [view, hashes] : pt->assigned) {
      partial::ViewSpec v;
      v.View = view;
      v.Hashes = hashes;
      j.views.push_back(std::move(v));
    }
    for (const auto& bs : s.broadcastSpecs) j.views.push_back(bs);
    wave.push_back(std::move(j));
  }
  const int64_t partThreads = partialThreads(s.plan ? &*s.plan : nullptr, s.infos);
  // Counts on across the waves, so a retried job never writes over the file of an earlier one.
  int64_t partialSeq = 0;
  std::vector<std::string> files;
  std::vector<QueryPart> observed;
  std::set<const participant*> dead;
  // Reads the loads the assignment has just produced and shares the dead set with rescatter.
  recovery rec(s, dead, partThreads);
  // The answer's column names are DuckDB's for the query as written; they
  // are asked of DuckDB while the partials run.
  // So are the partial's HUGEINT columns, which the merge reads back as such.
  std::vector<std::string> names, hugeints, intervals, nestedIntervals;
  std::string directRefusal;
  // The task writes the name lists and directRefusal above, so none of them may be read before it
  // has been joined.
  b::Task naming;
  if (s.plan && (!s.plan->OutNames.empty() || s.plan->Mode.starts_with("nested-")))
    naming = b::Task([&] { names = answerNames(*s.plan, s.namingInfos, &directRefusal, &hugeints, &intervals, &nestedIntervals); });

  // One pass is one wave: run all jobs, then look at the results on this thread and collect
  // follow-up jobs. It ends when a wave asks for no more work or a failure cannot be recovered.
  while (!wave.empty()) {
    // Sized in full before the workers start, so their references into it stay valid.
    std::vector<result> results(wave.size());
    for (size_t i = 0; i < wave.size(); ++i) {
      const int64_t nm = hashesOf(wave[i].views);
      results[i].j = wave[i];
      results[i].out = (fs::path(tmpDir) / b::Sprintf("partial-%d.parquet", partialSeq++)).string();
      results[i].logs.push_back(b::Sprintf("scatter: %s <- %d member(s)", wave[i].pt->name, nm));
    }
    // The learned cap changes only between waves.
    const int64_t threads = rec.learned > 0 ? rec.learned : partThreads;
    runWave(int64_t(results.size()), [&](int64_t i) {
      result& res = results[size_t(i)];
      const participant& pt = *res.j.pt;
      const auto start = std::chrono::steady_clock::now();
      bool retryable = false;
      auto rows =
          runOnePartial(r, env, pt, res.j.views, s.partialSQL, s.encViews, res.out, s.tables, threads, &retryable);
      if (rows) {
        res.inRows = *rows;
        if (!pt.self) partial::notePeerAlive(pt.peer->NodeID);
      } else {
        res.err = rows.error();
        res.retryable = retryable;
      }
      res.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      res.members = hashesOf(res.j.views);
    });
    const bool fetchOn = fetchOnDemand();
    // A partial DuckDB refuses is the person's query refused: said in the
    // words of the query as written (DuckDB's own refusal of it where it
    // refuses it alike), never in the partial's SQL.
    const auto asWritten = [&](const b::Error& e) {
      // directRefusal is written by the naming task, so it must have ended before the message is
      // built.
      naming.Join();
      return mergeFailure(e, s.plan ? &*s.plan : nullptr, directRefusal);
    };
    std::vector<job> next;
    for (result& res : results) {
      participant& pt = *res.j.pt;
      for (const auto& line : res.logs) s.log("%s", line);
      // Checked before the local failure below, so that running out of memory on this node is
      // recovered as well. A recovered job is left out of `observed`, because its members run
      // again and are reported then.
      if (res.err && isMemoryFailure(res.err) && splitOnOOM() && rec.recover(res, next, fetchOn)) continue;
      // A local failure that was not recovered ends the run; only a peer's work is moved elsewhere
      // by rescatter.
      if (res.err && pt.self) return b::Failf("local partial failed: %v", asWritten(res.err));
      observed.push_back(QueryPart{pt.name, res.members, res.secs, res.err ? res.err.Message() : std::string(),
                                   res.inRows, pt.assignBasis});
      // The failed attempt has already been recorded in `observed`, with its error, before its
      // members move to other executors.
      if (res.err && res.retryable) {
        if (auto st = rescatter(s, res, dead, next); !st) return b::Fail(st.error());
        continue;
      }
      if (res.err) return b::Failf("%s: %v", pt.name, asWritten(res.err));
      if (res.secs > 0 && res.members > 0) observe(pt, res.members, res.secs);
      // The executor has completed a job, so it may take work from others again.
      rec.overloaded.erase(&pt);
      std::error_code ec;
      // The size is only for the log; if it cannot be read, 0 is shown and the file is still
      // gathered.
      const auto size = fs::file_size(res.out, ec);
      s.log("gather: %s -> %d KB partial", pt.name, ec ? int64_t(0) : int64_t(size / 1024));
      files.push_back(res.out);
    }
    wave = std::move(next);
  }

  {
    // Reached only when every wave has succeeded, so a failed run leaves the remembered rates as
    // they were.
    std::vector<participant*> parts;
    for (auto& pt : s.participants) parts.push_back(pt.get());
    partial::saveRates(r.Root, s.partialSQL, parts);
  }
  naming.Join();
  if (!nestedIntervals.empty())
    return b::Failf(
        "an INTERVAL inside a list or struct does not scatter — the nodes' Parquet files keep an interval only to "
        "the millisecond; cast it to VARCHAR, or take its parts with extract()");
  // No error return follows, so from here the folder belongs to the caller through Release.
  spill.keep = true;
  Partials out;
  out.Participants = mergeParts(observed);
  if (env.OnParts) env.OnParts(out.Participants);
  out.Files = std::move(files);
  naming.Join();
  out.MergeSQL = s.plan ? namedMerge(s.mergeSQL, names, s.plan->OutNames) : s.mergeSQL;
  // With no partial, nothing names the empty answer's columns but DuckDB's
  // reading of the query over the tables' columns, whatever the plan.
  if (out.Files.empty() && names.empty() && s.plan && opts.Rows) names = emptyAnswerNames(*s.plan, s.namingInfos);
  out.Names = std::move(names);
  out.DirectRefusal = std::move(directRefusal);
  out.Hugeints = std::move(hugeints);
  out.Intervals = std::move(intervals);
  out.WideStringKey = !WideStringGroupKeys(s.plan ? &*s.plan : nullptr, s.infos).empty();
  // Moved only now, because the merge text, the names and the wide-key test above still read the
  // plan.
  out.Plan = std::move(s.plan);
  // Captures the folder's path by value, so it works after this function has returned. Errors
  // while removing are ignored.
  out.Release = [dir = tmpDir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  return out;
}

// The writer receives nothing until every partial has finished; a failed scatter returns its error
// with no output written.
b::Status ScatterRunTo(const ScatterEnv& env, std::string_view query, const ScatterOpts& opts, const lake::Writer& w) {
  auto p = ScatterPartials(env, query, opts);
  if (!p) return b::Fail(p.error());
  return mergePartialsTo(env, *p, opts.Json, w, opts.Rows, opts.MaxRows);
}

// Collects the whole answer in memory. If the merge fails midway, the part already collected is
// dropped and only the error is returned.
b::Result<std::string> ScatterRun(const ScatterEnv& env, std::string_view query, const ScatterOpts& opts) {
  std::string buf;
  auto st = ScatterRunTo(env, query, opts, [&buf](std::string_view chunk) -> b::Status {
    buf.append(chunk);
    return {};
  });
  if (!st) return b::Fail(st.error());
  return buf;
}

}  // namespace quorl::scatter
