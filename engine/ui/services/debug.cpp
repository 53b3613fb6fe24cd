// The debug panel: the log tail, a snapshot of the running process, the
// trace switches, a memory trim, a test embedding and the thread dump.
//
// The snapshot shows the engine's QUORL_ settings, but only the values of
// settings known to be harmless (folders, time-outs, limits, switches): any
// other one, an address that may carry credentials or a statement that
// holds a key, reads "(set, hidden)".
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>

#include "engine/base/threads.h"
#include "engine/docstore/docstore.h"
#include "engine/logring/logring.h"
#include "engine/ui/services/probes.h"

// Answers the debug requests of the console. HandleDebug matches the method and the exact path and
// hands the call to one route function, which writes the whole reply; a false return means nothing
// was written. The snapshot route builds its reply from small helpers that read the environment,
// /proc, the allocator and the system. The trace and trim routes change the running process, so
// their effect outlasts the request, and both report it on stderr.
extern char** environ;

namespace quorl::ui {

namespace b = quorl::base;

namespace {

// The settings whose values the snapshot shows.
const std::set<std::string, std::less<>>& shownSettings() {
  // Built on the first call and then kept. A setting not named here stays hidden, so a new QUORL_
  // variable is held back until it is added, which is right only if its value can carry no
  // credential. Being listed is not enough: engineSettings also asks secretName.
  static const std::set<std::string, std::less<>> names = {
      "QUORL_ABSORB_FACTOR",       "QUORL_AGG_TRACE",           "QUORL_ALLOW_PYTHON",
      "QUORL_BID_TIMEOUT_MS",      "QUORL_BROADCAST_MAX_BYTES", "QUORL_COALESCE_MAX",
      "QUORL_COALESCE_WINDOW_MS",  "QUORL_COLL_FOLD_MEMBERS",   "QUORL_COMMIT_PHASES",
      "QUORL_COMMIT_SYNC",         "QUORL_DUCKDB",              "QUORL_DUCKDB_MEMORY",
      "QUORL_DUCKDB_RSS_MAX",      "QUORL_DUCKDB_TEMP",         "QUORL_DUCKDB_THREADS",
      "QUORL_EMBED_DIR",           "QUORL_EMBED_MODEL",         "QUORL_EMBED_PORT",
      "QUORL_EMBED_THREADS",       "QUORL_FETCH_LIMIT",         "QUORL_FETCH_ON_DEMAND",
      "QUORL_FETCH_STREAMS",       "QUORL_FOLD_MEMBER_ADD",     "QUORL_GROUP_LINGER_MS",
      "QUORL_KERNEL_GRACE",        "QUORL_KERNEL_IDLE",
      "QUORL_KERNEL_MAX",          "QUORL_MEMBER_BACKLOG",      "QUORL_MEMBER_BATCH",
      "QUORL_MEMBER_ROWS",         "QUORL_MEMBER_WRITERS",      "QUORL_MERGE_SPLIT",
      "QUORL_MERGE_SPLIT_MIN_ROWS", "QUORL_MERGE_SPLIT_ROWS_PER", "QUORL_NEGOTIATE",
      "QUORL_NO_PUNCH",            "QUORL_NUM_GROUPS_LIMIT",    "QUORL_PARTIAL_SLOTS",
      "QUORL_PEER_SHARE_MAX",      "QUORL_PEX_DEBUG",           "QUORL_PIPE_TRACE",
      "QUORL_PPROF_ADDR",          "QUORL_PUT_PHASES",          "QUORL_PUT_RAW",
      "QUORL_PYODIDE_DIR",         "QUORL_PYTHON",              "QUORL_PYTHON_DIR",
      "QUORL_PYTHON_TIMEOUT",      "QUORL_QUERYLOG_KEEP",       "QUORL_QUERYLOG_SQL_CHARS",
      "QUORL_QUERY_PROGRESS_EVERY", "QUORL_QUERY_TIMEOUT",      "QUORL_RATE_MIN_SECS",
      "QUORL_RATE_TTL_HOURS",      "QUORL_REFRESH_TTL",         "QUORL_REFRESH_WAIT",
      "QUORL_S3_REGION",           "QUORL_SCATTER_CONCURRENCY", "QUORL_SCATTER_WEIGHT",
      "QUORL_SCATTER_WEIGHTS",     "QUORL_SEED_LIMIT",          "QUORL_SEED_SLOTS",
      "QUORL_SELF_BUDGET_SHARE",   "QUORL_SIZING_ESTIMATOR",    "QUORL_SPLIT_HANDOFF",
      "QUORL_SPLIT_ON_OOM",        "QUORL_SYNC_CONNS",          "QUORL_SYNC_CONNS_PER_HOST",
      "QUORL_SYNC_FRAME_BUDGET_MB", "QUORL_SYNC_HANDSHAKE_TIMEOUT", "QUORL_SYNC_ROUNDS",
      "QUORL_SYNC_SLOTS",          "QUORL_SYNC_TIMEOUT",        "QUORL_SYNC_TRACE",
      "QUORL_TXN_BATCH",           "QUORL_WIDEKEY_MERGE_MIN_ROWS", "QUORL_WIDEKEY_THREADS",
      "QUORL_WIRE_TLS"};
  return names;
}

// Works on its own copy, upper-cased so that case does not matter: QUORL_SYNC_Passphrase becomes
// QUORL_SYNC_PASSPHRASE and matches PASS. The words match anywhere in the name.
bool secretName(std::string name) {
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const char* w : {"KEY", "TOKEN", "PASS", "SECRET"})
    if (name.find(w) != std::string::npos) return true;
  return false;
}

// The engine's settings as [{"name", "value"}], sorted by name. The
// environment is only read here; nothing in this process writes it while
// it runs.
json::Value engineSettings() {
  std::map<std::string, std::string> found;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("QUORL_")) continue;
    // The first '=' ends the name, so a value may hold more of them: QUORL_X=a=b gives a=b.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    const bool shown = !secretName(name) && shownSettings().contains(name);
    found[std::move(name)] = shown ? std::string(entry.substr(eq + 1)) : "(set, hidden)";
  }
  json::Value out = json::Value::array();
  for (auto& [name, value] : found) out.push_back({{"name", name}, {"value", value}});
  return out;
}

// Memory as the allocator and the kernel count it.
struct Memory {
  int64_t inuse = 0;  // held by the allocator for the heap, free chunks included
  int64_t alloc = 0;  // in live allocations
  int64_t sys = 0;    // resident in memory (VmRSS)
};

// Finds a field in a /proc status text and turns KiB into bytes: "VmRSS:   2048 kB" gives 2048 *
// 1024 = 2097152. from_chars does not skip blanks, so the loop does. A missing field or number
// gives 0.
int64_t statusKiB(const std::string& text, std::string_view field) {
  size_t at = text.find(field);
  if (at == std::string::npos) return 0;
  at += field.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  int64_t v = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), v);
  return v * 1024;
}

// Blocks mapped on their own (hblkhd) are in neither arena nor uordblks, so both sums add them.
// With arena 10 MiB, uordblks 6 MiB and hblkhd 4 MiB, inuse is 14 MiB and alloc 10 MiB. An
// unreadable status file leaves sys at 0.
Memory memory() {
  Memory m;
  const struct mallinfo2 mi = ::mallinfo2();
  m.inuse = static_cast<int64_t>(mi.arena + mi.hblkhd);
  m.alloc = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  if (auto st = b::ReadFile("/proc/self/status")) m.sys = statusKiB(*st, "VmRSS:");
  return m;
}

// Counted on the first call and then kept, so a later change of affinity does not show. The
// affinity mask goes first: a process held to 2 of 8 processors reports 2. The online count is the
// fallback, and 1 the last resort.
int64_t startCPUs() {
  static const int64_t n = [] {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<int64_t>(CPU_COUNT(&set));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int64_t>(online > 0 ? online : 1);
  }();
  return n;
}

// Clang defines __GNUC__ as well, so it has to be tested first.
std::string compilerText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

const char* archText() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// readlink cuts a long target without an error and writes no terminating zero. A result that fills
// the buffer may be cut, so it gives an empty string, as a failure does.
std::string linkTarget(const char* path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path, buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// getcwd does end its text with a zero, which gives the length here. Failure gives an empty
// string.
std::string workingDir() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// A parameter counts only if all of it parses: "12x", an empty text and a number out of range
// become 0 and cause no error. since is unsigned, so "-5" becomes 0 too, while a negative limit
// parses and reaches the ring unchanged.
void logRoute(Call& c) {
  uint64_t since = 0;
  int64_t limit = 0;
  const std::string s = c.Query("since"), l = c.Query("limit");
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), since); ec != std::errc() || p != s.data() + s.size())
    since = 0;
  if (auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), limit); ec != std::errc() || p != l.data() + l.size())
    limit = 0;
  // A server with its own ring is read from there; the others share the default ring.
  const logring::Ring& ring = c.Srv.LogRing ? *c.Srv.LogRing : logring::Default();
  const logring::Page page = ring.Since(since, limit);
  json::Value lines = json::Value::array();
  for (const auto& line : page.Lines) lines.push_back({{"seq", line.Seq}, {"ms", line.Ms}, {"text", line.Text}});
  c.JSON(200, json::Value{{"lines", std::move(lines)},
                          {"next", page.Next},
                          {"dropped", page.Missed},
                          {"installed", logring::Installed()}});
}

void snapshotRoute(Call& c) {
  Server& s = c.Srv;
  const Memory m = memory();
  // A Started left at its default gives 0, not the seconds since 1970. The lower bound of 0 covers
  // a system clock set back after the start.
  int64_t uptime = 0;
  if (s.Started != std::chrono::system_clock::time_point{})
    uptime = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - s.Started).count());
  const auto threads = b::Threads();
  json::Value v = {
      {"version", sync::CurrentSettings().EngineVersion},
      {"pid", static_cast<int64_t>(::getpid())},
      {"exe", linkTarget("/proc/self/exe")},
      {"dir", workingDir()},
      {"os", "linux"},
      {"arch", archText()},
      {std::string(DebugRuntimeKey), compilerText()},
      {"cpus", startCPUs()},
      {"uptimeSec", uptime},
      {std::string(DebugThreadsKey), std::max<int64_t>(1, static_cast<int64_t>(threads.size()))},
      {"heapInuse", m.inuse},
      {"heapAlloc", m.alloc},
      {"sys", m.sys},
      // The allocator does not collect; a trim is not counted as one.
      {"numGC", 0},
      {"lastGCMs", 0},
      {"wirePort", s.WirePort},
      {"uiBind", s.UIBind},
      {"pprof", b::EnvString("QUORL_PPROF_ADDR")},
      {"logCaptured", logring::Installed()},
      {"traces", {{"sync", sync::TraceOn()}, {"pipe", docstore::PipeTraceOn()}, {"pex", sync::PexDebugOn()}}},
      {"env", engineSettings()},
      {"gpu", GPUJSON(*GPUInfo())},
      {"embedder", EmbedderJSON(EmbedderInfo())},
  };
  c.JSON(200, v);
}

// Sets the switch in the process and leaves the environment alone, so the snapshot's env and
// traces may disagree afterwards. An unknown or empty name ends in a 400 before anything is
// changed or logged.
void traceRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string name = StrField(body, "name");
  const bool on = BoolField(body, "on");
  if (name == "pex") sync::SetPexDebug(on);
  else if (name == "pipe") docstore::SetPipeTrace(on);
  else if (name == "sync") sync::SetTrace(on);
  else return c.Error(400, "unknown trace: " + name);
  const std::string line = "debug: " + name + " trace " + (on ? "on" : "off") + " (from the page)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  c.JSON(200, json::Value{{"name", name}, {"on", on}});
}

// The first reading must come before the trim, the second after it. malloc_trim gives free memory
// back to the kernel and leaves live allocations alone. The resident size can fall while the
// allocator still counts the same heap, so sysAfter may drop with heapInuse unchanged.
void gcRoute(Call& c) {
  const Memory before = memory();
  ::malloc_trim(0);
  const Memory after = memory();
  static constexpr char line[] = "debug: garbage collected from the page\n";
  std::fwrite(line, 1, sizeof line - 1, stderr);
  c.JSON(200, json::Value{{"heapInuseBefore", before.inuse}, {"heapInuseAfter", after.inuse}, {"sysAfter", after.sys}});
}

// The status is 200 whatever TestEmbed returns, so a failure can show only in the body.
void embedRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  c.JSON(200, TestEmbed(StrField(body, "text")));
}

// The stacks of every thread, grouped: threads whose stacks are identical
// (the same functions, frame by frame) are written once, with their count,
// the largest group first; each group names its threads and their states.
void threadsRoute(Call& c) {
  // The groups below hold pointers into this vector, so it must stay unchanged until the text is
  // written.
  const auto stacks = b::Stacks();
  std::map<std::vector<std::string>, std::vector<const b::ThreadStack*>> groups;
  for (const auto& t : stacks) {
    // Only function names form the key: threads in different states can share a group, and all
    // threads without frames fall under the empty key.
    std::vector<std::string> key;
    for (const auto& f : t.Frames) key.push_back(f.Function);
    groups[key].push_back(&t);
  }
  // Copied out because a map cannot be sorted by group size. Groups of equal size keep the map's
  // order.
  std::vector<std::pair<std::vector<std::string>, std::vector<const b::ThreadStack*>>> order(groups.begin(),
                                                                                          groups.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& z) { return a.second.size() > z.second.size(); });
  std::string out = b::Sprintf("threads: %d\n", static_cast<int64_t>(stacks.size()));
  for (const auto& [key, members] : order) {
    // Names get a count only when the group has several: worker, worker and io give "io, 2 ×
    // worker", while two threads named worker give "worker", since the group's line already says
    // 2.
    std::map<std::string, int64_t> names;
    for (const auto* t : members) ++names[t->Thread.Name];
    std::string named;
    for (const auto& [n, k] : names)
      named += (named.empty() ? "" : ", ") + (k > 1 && names.size() > 1 ? b::Sprintf("%d × %s", k, n) : n);
    out += b::Sprintf("\n%d @ %s\n", static_cast<int64_t>(members.size()), named);
    for (const auto* t : members) out += b::Sprintf("    thread %d %s\n", t->Thread.Tid, t->Thread.State);
    const auto& frames = members.front()->Frames;
    if (frames.empty()) out += "    (no stack: the thread did not answer)\n";
    for (size_t i = 0; i < frames.size(); ++i) {
      std::string module = frames[i].Module;
      if (const size_t slash = module.rfind('/'); slash != std::string::npos) module = module.substr(slash + 1);
      out += b::Sprintf("      #%d %s  [%s]\n", static_cast<int64_t>(i), frames[i].Function, module);
    }
  }
  c.Rep.Header.emplace("content-type", "text/plain; charset=utf-8");
  (void)c.Rep.Send(200, out);
}

}  // namespace

// True means a route took the call, even if it answered with an error. A known path with the wrong
// method returns false, just as an unknown path does, and the caller has to answer.
bool HandleDebug(Call& c) {
  const std::string& p = c.Path;
  const bool get = c.GET(), post = c.POST();
  if (p == "/api/log" && get) logRoute(c);
  else if (p == "/api/debug" && get) snapshotRoute(c);
  else if (p == "/api/debug/embed" && post) embedRoute(c);
  else if (p == "/api/debug/trace" && post) traceRoute(c);
  else if (p == "/api/debug/gc" && post) gcRoute(c);
  else if (p == "/api/debug/" + std::string(DebugDumpSegment) && get) threadsRoute(c);
  else return false;
  return true;
}

}  // namespace quorl::ui
