// The DuckDB runner: every SQL statement of the lake, the document store and
// distributed SQL runs through here. One run starts one fresh DuckDB
// program ("<program> :memory: [-json]") with an in-memory database, writes
// the whole script to its standard input and reads its output; nothing
// carries over between runs.
//
// Script, top to bottom, one line each, joined by "\n": the thread cap and
// the memory cap (when set), the caller's statements, the query (trimmed,
// trailing ";" removed, exactly one ";" added), and for a streamed run the
// post statements. Statements may hold the program's dot-commands (".output",
// ".mode", ".headers"); the query never may: a query with a line whose first
// non-blank character is "." is refused, since the query carries what users
// typed and the DuckDB program runs host commands for some dot-commands.
//
// Limits: a time-out per run (callers that serve a user pass
// QueryTimeout()), and a memory guard that kills a child whose private
// memory passes rssLimitBytes() (by default 85 % of the machine's memory
// shared by partialSlots()).
//
// Every failure is an error whose text begins "duckdb: " (the in-process
// adapter's fixed "duckexec: " messages excepted).
//
// Spares: the project's own program marks itself as one that does nothing
// before its script arrives; for such a program a run may be served by a
// child started ahead with the same program, arguments, environment,
// working folder and mask, idle on its standard input, which is what an
// on-demand start would have given, minus the wait. Each child serves one
// run; limits and time-outs count from the moment the run takes it.
//
// Files: lake.cpp (program, caps, runs, output helpers, temporary names;
// DuckRun is in prepare.cpp), duckspare.cpp (spares), duckresident.cpp
// (resident readers),
// rssguard.cpp (memory guard and sizes), duckinproc.cpp (the adapter for the
// ":inproc:" program name, which this build cannot run).
//
// All functions may be called from any thread; runs are independent.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

namespace quorl::lake {

// ----------------------------------------------------------------- program

// The program to run, chosen at each call: QUORL_DUCKDB when non-empty
// (unchanged, not trimmed; ":inproc:" selects the in-process adapter), else
// the path of "duckdb" on PATH, else empty (no DuckDB).
std::string DuckdbBinary();

// "SET threads=N;" from QUORL_DUCKDB_THREADS (trimmed, an integer above 0),
// else empty.
std::string ThreadCapStmt();
// "SET memory_limit='…';" with QUORL_DUCKDB_MEMORY (trimmed) when it
// matches memLimitRe, else defaultMemoryCapStmt().
std::string MemoryCapStmt();
// "SET memory_limit='<n>MB';" with 60 % of the machine's memory shared by
// partialSlots(), when the guard is on and the machine's memory is known;
// else empty.
std::string defaultMemoryCapStmt();
// The thread cap and the memory cap (those that are set), then `stmts`.
std::vector<std::string> prependThreadCap(std::vector<std::string> stmts);
// QUORL_QUERY_TIMEOUT, trimmed, in whole seconds (0: no limit); negative
// or unreadable values keep the default of 300 s.
base::Duration QueryTimeout();

// --------------------------------------------------------------------- runs

// Receives a streamed run's standard output as it arrives. A failure stops
// the run (the child is killed) and is reported.
using Writer = std::function<base::Status(std::string_view chunk)>;

// One run; standard output and standard error collected together. Success
// (exit status 0): the whole collected text. Failure: "duckdb: %v" (the
// program did not start), the guard's "duckdb: killed after passing …",
// "duckdb: timed out after %s (set QUORL_QUERY_TIMEOUT, in seconds, or 0 for
// no limit)", or "duckdb: %v\n%s" (exit status, collected text). A timeout
// of 0 or less means no limit.
base::Result<std::string> runDuckTimed(const std::string& program, const std::vector<std::string>& stmts,
                                       std::string_view query, bool json, base::Duration timeout);
// Runs one statement (the query of a run) without a time limit, its output
// dropped. Errors: "DuckDB not found — install the duckdb CLI or set
// QUORL_DUCKDB", the dot-command refusal, the runner's "duckdb: …".
base::Status DuckRun(std::string_view statement);
// One run whose standard output goes to `out` while the child runs (what
// was written stays written when the run then fails); the post statements
// follow the query. The generic failure carries the standard-error text.
// With `cancel`, its end stops the run: the child's group is killed and the
// run fails with "duckdb: the query was stopped: %w" (the context's error).
base::Status runDuckStream(const std::string& program, const std::vector<std::string>& stmts,
                           std::string_view query, bool json, base::Duration timeout, const Writer& out,
                           const std::vector<std::string>& post, const base::Context* cancel = nullptr);
// runDuckTimed with JSON and no limit, then the last JSON array of the
// output decoded into row objects. Empty output: no rows. Undecodable:
// "unexpected DuckDB output: %v". Include engine/json/json.h to use the rows.
base::Result<std::vector<nlohmann::json>> duckJSON(const std::string& program,
                                                   const std::vector<std::string>& stmts, std::string_view query);

// The error for text that is to reach the program from a user, when a line
// of it begins (after blanks) with "." and so would be taken as a
// dot-command; none otherwise. The runs apply it to every query; callers
// that put user text into statements apply it themselves.
base::Status RefuseDotCommands(std::string_view text);

// ------------------------------------------------------ a person's SQL

// The program's line that runs a person's `text` as exactly one query:
// DuckDB's own parser must find one statement in it and its binder a query
// (else the run fails with "only one query runs here: …", or DuckDB's own
// parse or bind error); then prefix + text + "\n" + suffix runs as the one
// statement they must make together (a wrapper such as "SELECT * FROM ("
// and ") LIMIT 501"). The texts travel hex-encoded, so nothing but DuckDB's
// parser ever splits them. Put the line last among a run's statements and
// give the run an empty query.
std::string QueryLine(std::string_view prefix, std::string_view text, std::string_view suffix);

// The line after which the run's results show at most `rows` rows (0: all):
// an answer cut without changing the statement that runs.
std::string MaxRowsLine(int64_t rows);

// The line that fails the run unless DuckDB's own parser finds `text` to
// be exactly one query, without binding it (its tables may be elsewhere).
std::string ParseQueryLine(std::string_view text);
// ParseQueryLine, then the query's parse tree printed as one line of JSON
// (DuckDB's json_serialize_sql of it: {"error":false,"statements":[…]}).
std::string ParseTreeLine(std::string_view text);

// The line that gives a run the lists its ".allowed" lines check a
// person's query against: the functions it may call and DuckDB's own
// catalogue views (lower case). A run checks nothing before it has them.
std::string AllowListLine(const std::vector<std::string>& functions, const std::vector<std::string>& views);
// The line that has the program decide whether a person's `text` may run
// (for a store's route when `store`, else the library's; `tables` the
// names the run defines), from DuckDB's own parse tree of it and the
// allow-list, and print its verdict as the first line of its output:
// {"refused":"enable_logging is not allowed here"} (and the run ends
// there, nothing of the text bound or run), or {"reads":[table names, lower
// case, also as "schema.name"],"waits":false}. Text that is not one query
// fails the run as ParseQueryLine's would.
std::string AllowedLine(bool store, const std::vector<std::string>& tables, std::string_view text);
// AllowedLine, then, when the text may run: a query that reads only
// `tables` and its own common table expressions runs at once as
// QueryLine(prefix, text, suffix) would ("waits":false) and ends the
// script (nothing after the line is read); one that reads
// other tables waits ("waits":true) for the rest of the script, which
// defines what it reads and ends with its QueryLine. So the check and the
// run are one request to the program.
std::string AllowedQueryLine(bool store, const std::vector<std::string>& tables, std::string_view prefix,
                             std::string_view text, std::string_view suffix);

// The line that lets a run's queries read the table `name` (ASCII letters,
// digits and "_") as the Parquet files at `paths` together, as a view of
// them would, but bound only by a query that reads it. The paths travel
// hex-encoded; the run's settings decide what may be read.
std::string TableLine(std::string_view name, const std::vector<std::string>& paths);

// The statements that close a script to the outside before a person's SQL
// runs: files only under `dirs` (the first also takes DuckDB's spill files,
// in a folder "spill" made only when a run spills), no other outside access
// (extensions, network, other files), and no setting changed afterwards. They follow every statement that needs more
// (the caps, an object store's extension and secret, logging settings).
std::vector<std::string> SandboxStmts(const std::vector<std::string>& dirs);

// The ends of the runs made on this thread while one lives. A run of a
// program that says its end (tools/duckdb, ".end-mark") returns once the
// program has said that its answer is whole and went well, and what is
// left of it (the child's exit and reaping, its memory guard, the start
// of the spares for the runs to come) is done when this holder goes: for
// a route that replies first, so that the person has the answer while
// the child's process is torn down. Without a holder, or for another
// program, a run does all of it before it returns. Finishing waits for
// each child's exit for at most what is left of its run's time-out, then
// kills its group, and kills it at once when the run's context is done;
// the guard is closed before the child is reaped. Holders nest (the
// innermost takes the ends, also of an EndRunsAside); each belongs to the
// thread that made it.
class EndRunsLater {
 public:
  EndRunsLater();
  ~EndRunsLater();  // Finish()
  EndRunsLater(const EndRunsLater&) = delete;
  EndRunsLater& operator=(const EndRunsLater&) = delete;
  // Does the ends held so far, and waits for them.
  void Finish();
  // Ends held and not yet done.
  size_t Held() const { return ends_.size(); }

  // The runner's own: a run's end, handed to this thread's innermost
  // holder, or done now when there is none.
  struct End;
  static void Hold(std::unique_ptr<End> end);

 private:
  friend class EndRunsAside;
  EndRunsLater* outer_;
  bool outerAside_;
  std::vector<std::unique_ptr<End>> ends_;
};

// The ends of the runs made on this thread while one lives go aside at
// once, to the process's standing reaper: a run of a program that says its
// end returns at that word, and its spares start beside it as without a
// holder, but the child's exit, its memory guard's close, its reaping and
// the join of its spares' start are the reaper's, which a route does not
// wait for, before its reply or after. A route on a kept-alive connection
// so reads its next request while the last child is torn down. The reaper
// keeps each run's time-out (a child still there when what is left of it
// has passed is killed) and its cancel (the child is killed at once). It
// holds kMostEndsAside ends at most; a run past that, or whose child gives
// no exit descriptor, does its own end before it returns, as without a
// holder. Once a child has said its end, its answer is whole and went
// well (the program closed its output and left everything in place first),
// so how the child exits after that changes nothing of the run's answer.
// ReapDuckSpares kills and reaps every child the reaper holds and joins
// its thread, as it ends the spares; later runs start it again. Holders
// nest with EndRunsLater (the innermost takes the ends); each belongs to
// the thread that made it.
class EndRunsAside {
 public:
  EndRunsAside();
  ~EndRunsAside();
  EndRunsAside(const EndRunsAside&) = delete;
  EndRunsAside& operator=(const EndRunsAside&) = delete;

 private:
  EndRunsLater* outer_;
  bool outerAside_;
};
inline constexpr size_t kMostEndsAside = 32;
// The children the reaper holds now (tests).
size_t EndsAside();

// Ends and reaps every spare child this process started ahead and every
// child the standing reaper holds (and forgets those of the process it
// forked from), and joins the reaper's thread. Registered to run at exit
// once a spare or the reaper exists, and called by a node's stop; safe to
// call at any time and from any thread: later runs start spares and the
// reaper again.
void ReapDuckSpares();

// The script exactly as a run writes it to the program (caps included).
std::string duckScript(const std::vector<std::string>& stmts, std::string_view query,
                       const std::vector<std::string>& post);

// ------------------------------------------------------------ output, names

// The last JSON array in DuckDB's output: colour sequences removed, then the
// text from the "[" of the last "\n[" to the end; without one, the text from
// the first "[" (the whole text when that is at 0 or absent).
std::string lastJSONResult(std::string_view output);

// A fresh path for a temporary Parquet file:
// "<private folder>/orvantis-<base>-<pid>-<n>.parquet", n counting from 1 in
// this process. Only names the file; whoever creates it removes it. Fails
// when the private folder cannot be made.
base::Result<std::string> TmpParquet(std::string_view base);
// This process's private temporary folder (mode 0700, made on first use in
// the system's temporary folder, removed with its content when the process
// exits normally), for the temporary files of DuckDB scripts.
base::Result<std::string> PrivateTempDir();
// TMPDIR when set, else "/tmp".
std::string systemTempDir();
// A fresh private folder "quorl-out-*" in the system's temporary folder
// (mkdtemp, mode 0700), removed with its content when the holder goes: the
// one folder a sandboxed run may write.
struct ScratchDir {
  std::string Path;
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
};
base::Status MakeScratchDir(ScratchDir& s);
// Hands the folder of a run that has ended to be removed, with its content,
// off the path of the next answer: while a later sandboxed run's program
// works, or by ReapDuckSpares (at the latest when the process exits).
void RemoveScratchLater(ScratchDir& s);

// A run of a person's SQL in its sandbox: files only under a fresh scratch
// folder and `dirs` (SandboxStmts over both), no other outside access, no
// setting changed. The caps and the sandbox are the child's first lines; a
// spare for runs over the same folders gets them as it starts, with a
// scratch folder of its own, so that the run finds them applied and sends
// only the rest: `before` (views, Parquet keys and the search path, none
// of which the lock refuses), then the line `last` makes of the scratch
// folder's path (a QueryLine). The run's scratch folder is handed to
// `scratch`, which removes it. Output and failures as runDuckStream and
// runDuckTimed give them for an empty query.
// The run stops as runDuckStream's does once `cancel` is done.
// With `onProbe`, the script's last line is one that makes the child print
// an answer first (an AllowedQueryLine's verdict) and `onProbe` gets that
// line while the child goes on: its refusal ends the run (the child's group
// killed, nothing else sent) as the run's error, and what it answers is
// the rest of the script, sent then (empty: none, the input ends). So a
// check of the person's text by the program costs no child of its own,
// and no wait for the caller when the run needs nothing more.
struct Sandboxed {
  std::vector<std::string> dirs;
  std::vector<std::string> before;
  std::function<std::string(const std::string& scratch)> last;
  base::Context cancel = base::Context::Background();
  std::function<base::Result<std::string>(std::string_view answer)> onProbe = {};
  // The allow-list line (AllowListLine) the run's check needs: sent after
  // the head, unless a spare had it ahead.
  std::string allowList = {};
};
base::Status runSandboxedStream(const std::string& program, const Sandboxed& run, ScratchDir& scratch, bool json,
                                base::Duration timeout, const Writer& out);
base::Result<std::string> runSandboxedTimed(const std::string& program, const Sandboxed& run, ScratchDir& scratch,
                                            bool json, base::Duration timeout);

// ------------------------------------------------------- resident readers

// Children kept across runs, for a caller that runs many short reads over
// files it names (the document store's reads of a store's member files):
// a fresh child per read costs its start, its settings and a cold
// database (file footers read again, its workers started again) each
// time, which for a small read is most of its time.
//
// Each child is sandboxed as a person's SQL is (caps first, then files
// only under its own scratch folder and `dirs`, no other outside access,
// no setting changed), started on the first run that finds none idle, and
// serves one run at a time; at most `keep` idle ones are kept, and a
// child over that ends when its run does. A run sends only the setup
// statements that differ, by name, from those the child last ran (a view
// made again only when its files change), then the query. A run's failure
// (the statement's error, the memory guard's kill) ends that child, and
// answers in the same words as runDuckTimed; the next run starts another.
// A child found ended before the run was sent anything (the guard's kill
// while idle) is replaced and the run goes to the new one, and so is one
// started under another launch (the environment, working folder or
// program file changed since), as a spare would be.
//
// Only a program that carries the idle mark runs lines as they arrive;
// Serves() says whether this one does, and callers run every other one
// as before. Close() (and the destructor) ends every child, waiting for
// runs in flight to finish, and joins their memory guards; a run after it
// fails. A child another process started (this one forked from it) is
// left alone. All members may be called from any thread.
class ResidentDuck {
 public:
  // One statement whose effect stays in the child (a view, a Parquet key),
  // named so that a later run over the same name replaces it.
  struct Setup {
    std::string name;
    std::string stmt;
  };
  explicit ResidentDuck(std::vector<std::string> dirs, size_t keep = 2);
  ~ResidentDuck();
  ResidentDuck(const ResidentDuck&) = delete;
  ResidentDuck& operator=(const ResidentDuck&) = delete;

  static bool Serves(const std::string& program);
  // The query's JSON output, as runDuckTimed with json and no limit gives
  // it for the setup statements and the query. Failures: runDuckTimed's
  // texts; "duckdb: the resident reader is closed" after Close.
  base::Result<std::string> Run(const std::string& program, const std::vector<Setup>& setup,
                                std::string_view query);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ----------------------------------------------------------- memory guard

// The guard limit of one child in bytes (0 or less: no guard):
// QUORL_DUCKDB_RSS_MAX (trimmed) read by parseBytes (0 when unreadable);
// unset, 85 % of memTotalBytes() shared by partialSlots(); else 0.
int64_t rssLimitBytes();
// A size with an optional suffix (TiB GiB MiB KiB TB GB MB KB T G M K, any
// case, all in powers of 1024): "1.5g" is 1,610,612,736. Negative or
// unreadable: error.
base::Result<int64_t> parseBytes(std::string_view text);
// The machine's physical memory from /proc/meminfo; 0 when unreadable.
int64_t memTotalBytes();
// A process's private resident memory (resident minus shared pages) from
// /proc/<pid>/statm; 0 when unreadable.
int64_t privateRSS(int pid);

// One guarded child: a watcher samples its private memory every 100 ms and
// kills it (once) when a sample is above the limit.
class rssGuard {
 public:
  ~rssGuard();
  // Stops the watcher and waits for it; afterwards Killed() and peak are
  // final. Safe to call more than once.
  void Close();
  bool Killed() const { return killed.load(); }
  // "duckdb: killed after passing <limit> of private memory on this node
  // (peak <peak>). …"
  base::Error err() const;

  const int64_t limit;
  std::atomic<int64_t> peak{0};
  std::atomic<bool> killed{false};

 private:
  friend std::unique_ptr<rssGuard> guardRSSWith(int, int64_t, std::function<void()>,
                                                std::function<int64_t(int)>, base::Duration);
  explicit rssGuard(int64_t l);
  struct Watch;
  std::unique_ptr<Watch> w_;
};
// Starts the guard of child `pid` with `kill` as the kill action; a limit of
// 0 or less starts no watcher.
std::unique_ptr<rssGuard> guardRSS(int pid, int64_t limit, std::function<void()> kill);
// The same with the memory reader and tick given (tests).
std::unique_ptr<rssGuard> guardRSSWith(int pid, int64_t limit, std::function<void()> kill,
                                       std::function<int64_t(int)> reader, base::Duration tick);

// Byte counts in the lake's reports: "%.2f TB", "%.2f GB", "%.1f MB", "%d B"
// (below 1024, negatives too), "%.1f KB", in powers of 1024.
std::string human(int64_t n);

// --------------------------------------------------------- in-process runs

// QUORL_DUCKDB_TEMP trimmed when non-empty, else the system's temporary
// folder: the executor's temp_directory.
std::string inProcTempDir();
// Translates the program's dot-commands for the in-process executor: with a
// destination set by ".output", a statement becomes "COPY (%s) TO '%s'
// (FORMAT %s, HEADER %s);". Fails with "duckexec: .headers takes on or off,
// got %q" or "duckexec: no in-process equivalent for the CLI command %q".
base::Result<std::vector<std::string>> cliStmts(const std::vector<std::string>& stmts);
// The time-out message of both kinds of run; it wraps ErrDuckTimedOut.
base::Error timeoutErr(base::Duration timeout);

// Wrapped by a run's time-out error and by the memory guard's kill (compare
// with base::Is): the query was running when it ended.
extern const base::Error ErrDuckTimedOut;  // "duckdb: timed out"
extern const base::Error ErrDuckKilled;    // "duckdb: killed by the memory guard"

}  // namespace quorl::lake
