// The console's own mechanism, shared by engine/ui's files: the request and
// reply a route sees, the dispatch table's rows, the job table, the body
// helpers every family reads with and the server's private state. Pulls in
// nlohmann-json: engine/ui's .cpp files only.
//
// Each route family keeps its routes, helpers and state in its own folder's
// header: reading/reading.h (status, catalogue, one file, releases),
// data/data.h (documents, memory, filters, tables, the query box, record
// batches), peers/peers.h (peers, transfers, invites, libraries, the guard,
// the SQL server probe), services/services.h (pipelines, history, channels,
// decisions, the object-store browser), services/probes.h (GPUs, Python,
// logs) and notebooks/kernels.h (notebooks and their kernels). This header
// holds only what they all share.
//
// Adding a route: write `void myRoute(Call& c)` in its family's file (the
// folders ui.h names), declare it in that folder's header, and put one row
// at its place in the table of core/dispatch.cpp, for example {POST,
// "/api/x", myRoute}. The gate has already
// checked Host and Origin. Read the body with c.JSONBody() (Content-Type
// checked, 1 MiB, a fault answered for you) or c.RawBody(limit) (uploads
// only); answer with c.JSON(status, value) or c.Error(status, text). A
// route that waits on an event or streams calls c.LongPoll() first and
// watches c.Ctx(). An exception thrown by a route answers 500.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/ui/ui.h"

namespace re2 {
class RE2;
}

namespace quorl::ui {

// ---------------------------------------------------------------- wire

// Header names are compared without regard to case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

// A long poll with nothing to answer yet, thrown by Call::Park: the request
// leaves its thread and is dispatched again (its route run from the top)
// when `Watch`'s wake is called or at `Deadline`; a client that goes away
// meanwhile ends it unanswered. `Watch` registers the wake function with
// whatever the route waits for and returns the registration, which lasts
// as long as the handle is held; it may call wake at once (the event came
// between the route's look and the park), and wake may be called from any
// thread, any number of times. The body is read once: a route that parks
// must not need it again (the channel wait has none).
struct Parked {
  base::SteadyTime Deadline;
  std::function<std::shared_ptr<void>(std::function<void()> wake)> Watch;
};

// One request as the dispatcher sees it, from a socket or in process.
class Request {
 public:
  virtual ~Request() = default;
  std::string Method;
  std::string Target;  // as sent: path and query
  Headers Header;
  bool TLS = false;
  std::string Remote;  // "host:port"; empty in process
  // A long poll's deadline, set on its first dispatch and kept across the
  // dispatches after each park (Call::WaitDeadline).
  std::optional<base::SteadyTime> WaitUntil;
  // The first value of a header; empty when absent.
  std::string Get(std::string_view name) const;
  // Reads the body: at most `limit` bytes, `cut` set when more followed.
  // A read failure (the client went away, a stall) is the error. Once.
  virtual base::Result<std::string> ReadBody(int64_t limit, bool& cut) = 0;
  // Hands the body to `sink` piece by piece instead: at most `limit` bytes,
  // `cut` set (and the rest left unread) when more followed. A read failure
  // or the sink's own error stops it and is returned. Once.
  virtual base::Status ReadBodyTo(int64_t limit, const std::function<base::Status(std::string_view)>& sink,
                                  bool& cut);
};

// The reply of one request. Send once, or Begin, Write…, End.
class Reply {
 public:
  virtual ~Reply() = default;
  Headers Header;
  // Status, Header and `body` in one go (Content-Length set).
  virtual base::Status Send(int status, std::string_view body) = 0;
  // Status and Header now; the body follows in chunks.
  virtual base::Status Begin(int status) = 0;
  virtual base::Status Write(std::string_view chunk) = 0;
  virtual base::Status End() = 0;
  // Status, Header and `length` bytes of the open file `fd` from `offset`
  // as the body (Content-Length set; no body for HEAD on a socket). On a
  // plain connection the kernel copies the bytes from the page cache to the
  // socket after the route returns; elsewhere they are read and written in
  // pieces. A file cut short meanwhile leaves the reply unfinished: the
  // connection ends and the client sees a broken transfer, never a wrong
  // one. `fd` stays the caller's to close.
  virtual base::Status SendFile(int status, int fd, int64_t offset, int64_t length);
  // Lifts the connection's stall time-out while this reply runs.
  virtual void LongPoll() {}
  // Calls `gone` (from another thread) when the client closes its end
  // while the request runs; never after the reply has been written. A
  // reply without a socket never calls it.
  virtual void WatchGone(std::function<void()> gone) { (void)gone; }
  // Takes a parked request over: true when the transport waits for it
  // without the calling thread and dispatches it again later; false (the
  // default) and the dispatcher waits in place.
  virtual bool Park(Parked p) {
    (void)p;
    return false;
  }
  bool Started() const { return started_; }

 protected:
  bool started_ = false;
};

// ------------------------------------------------------------- requests

// A route's fault answered by the dispatcher: thrown by the Call helpers
// (a bad body, a refused Content-Type) so that a route reads straight.
struct Fault {
  int Status;
  std::string Text;
};

// What a route is given: the server, the request and its reply.
class Call {
 public:
  Call(Server& s, Request& req, Reply& rep, std::string path, std::multimap<std::string, std::string> query);

  Server& Srv;
  Request& Req;
  Reply& Rep;
  const std::string Path;  // decoded and clean
  // The call runs on a connection's I/O thread (a quick row); it must not
  // wait on anything. A route that finds it would throws WaitsOffIO first.
  bool OnIO = false;
  // HEAD is answered as GET is; the transport leaves the body out.
  bool GET() const { return Req.Method == "GET" || Req.Method == "HEAD"; }
  bool POST() const { return Req.Method == "POST"; }

  // The first value of a query key; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Captures of the table row's pattern (whole match first).
  std::vector<std::string> Match;

  // The body as one JSON object of at most `limit` bytes; an empty body is
  // {}. A body that is not empty needs Content-Type application/json
  // (Fault 415). Undecodable: Fault 400 "invalid JSON body (or larger than
  // the %d-byte limit)", cut: the same text with Fault 413; a read
  // failure: Fault 400.
  json::Value JSONBody(int64_t limit = JSONLimit);
  // Like JSONBody, but a body that does not decode reads as {} (the routes
  // that never look at the error). The Content-Type rule still holds, and
  // a body too large (Fault 413, JSONBody's text) or too deep (Fault 400)
  // is refused all the same: read as {}, it would be answered as understood.
  json::Value JSONBodyLoose(int64_t limit = JSONLimit);
  // The first JSON value of the body (any JSON type; what follows it is not
  // read), nested no deeper than json::MaxDepth. Content-Type as JSONBody;
  // empty or undecodable: Fault 400 "request body: …"; cut: Fault 413
  // "body larger than %d bytes".
  json::Value FirstJSONValue(int64_t limit = JSONLimit);
  // The body as bytes, any Content-Type (uploads). More than `limit`:
  // Fault 413 "body larger than %d bytes".
  std::string RawBody(int64_t limit);
  // The body handed to `sink` as it arrives, any Content-Type (uploads too
  // large to hold). A declared or actual length over `limit`: Fault 413
  // "body larger than %d bytes", the declared one before anything is read.
  // A read failure or the sink's error is returned.
  base::Status StreamBody(int64_t limit, const std::function<base::Status(std::string_view)>& sink);

  // Replies: JSON text of `v` (object keys in byte order, HTML-safe).
  void JSON(int status, const json::Value& v);
  void JSON(int status, const json::Ordered& v);
  // Replies with JSON text already written (a listing too large to build
  // as a value first).
  void JSONText(int status, std::string text);
  void Error(int status, std::string_view text);
  // The route waits for an event or streams: no stall time-out.
  void LongPoll() { Rep.LongPoll(); }
  // Ends when the server shuts down.
  const base::Context& Ctx() const;
  // A long poll's context: ends when the server shuts down, when the client
  // goes away, or when this call ends. Lifts the stall time-out as LongPoll.
  const base::Context& ClientCtx();
  // A long poll that waits up to `wait`: its deadline, now + wait on the
  // request's first dispatch and the same on every later one.
  base::SteadyTime WaitDeadline(base::Duration wait);
  // Nothing to answer yet: parks the request (see Parked) until `watch`
  // wakes it or `deadline`. Only before anything was replied.
  [[noreturn]] void Park(base::SteadyTime deadline, std::function<std::shared_ptr<void>(std::function<void()>)> watch);
  ~Call();

 private:
  std::optional<base::Context> client_;
  base::Context::CancelFn clientCancel_;
  std::multimap<std::string, std::string> query_;
  bool bodyRead_ = false;
  std::string readJSONText(int64_t limit, bool& cut);
};

// sendJSON: the value's text with "content-type: application/json;
// charset=utf-8"; a value that does not encode sends an empty body.
void SendJSON(Reply& rep, int status, const json::Value& v);
void SendJSON(Reply& rep, int status, const json::Ordered& v);
// The same for JSON text already written.
void SendJSONText(Reply& rep, int status, std::string_view text);
// readJSONLimit over bytes already read: {} for empty, else one object or
// the error "invalid JSON body (or larger than the %d-byte limit)".
base::Result<json::Value> DecodeJSONBody(std::string_view body, int64_t limit);
// Whether a Content-Type names JSON ("application/json", any parameters).
bool IsJSONType(std::string_view contentType);

// Thrown by a quick route on an I/O thread, before it replies, when this
// request would have to wait (a count is due, a lock is taken): the request
// goes to a worker instead.
struct WaitsOffIO {};

// ------------------------------------------------------------- the table

enum class Method { Any, GET, POST };

// One row of the dispatch table. A row matches by method and by the exact
// path, a prefix or an anchored pattern. A row with `offer` is asked first
// and may decline; a prefix row that declines (or has no handler yet)
// answers 404 with `notTaken`.
// Where a request's worker comes from: the main pool, or the lane of the
// routes that wait on other nodes (a sync round, a peek, a reverse
// channel) or on a program this node runs (a Python cell).
enum class Lane { Main, Peers, Programs, Queries };

struct Route {
  Method method = Method::Any;
  enum Kind { Exact, Prefix, Pattern } kind = Exact;
  std::vector<std::string> paths;  // one or more; a Pattern row's regex
  std::function<void(Call&)> fn;
  std::function<bool(Call&)> offer;
  std::string notTaken;
  std::vector<std::shared_ptr<const re2::RE2>> res;  // compiled patterns (RE2 syntax)
  // Answers from memory or with one short store read and never waits on
  // another request: served on the connection's I/O thread, without the
  // hand-off to a worker, when the request has no body.
  bool quick = false;
  // Waits on an outside program or another node: runs on that lane's own
  // workers, so that a crowd of one kind never holds the others' threads.
  Lane lane = Lane::Main;
  // Run by the loop's thread that read the request (its body whole), which
  // hands its loop on, when the lane has a turn free: a worker woken for
  // it is one more wait for a processor on the request's way, and on a
  // busy machine that wait is as long as the route's own work. For a
  // person's query, and for mail, whose every message waits on a sync of
  // the disk and is sent one after another.
  bool here = false;
};

// ----------------------------------------------------------------- jobs

// One long-running console operation. JSON keys in field order: "status",
// "done", "total", "error" (null or text), "startedAt", and "note", "code",
// "cancel", "cancellable" only when set.
struct Job {
  std::string Status = "running";
  int64_t Done = 0;
  int64_t Total = 0;
  std::optional<std::string> Error;
  int64_t StartedAt = 0;
  std::string Note;
  std::string Code;
  bool Cancel = false;
  bool Cancellable = false;
};
json::Ordered JobJSON(const Job& j);

// ------------------------------------------------------------ the state

struct Listener;
// Each family's state (its folder's header), owned by Impl.
struct ReadingState;
struct DataState;
struct PeersState;
struct ServicesState;
struct NotebooksState;

// The most workers each lane runs at once, from the processors this
// process may run on (P). A request that waits on an event holds none (it
// parks), so these bound the requests that work or wait on something
// outside. bench_console_lanes measures each lane's own kind of request
// at several sizes; on 15 processors shared with other work (load
// 90-190, six to twelve times the processors):
// - Main: GET /api/files crowds (this process's CPU: a catalogue read and
//   a large reply each) were level from 8 to 16 workers, a sixth less at
//   4 and at 7, and fell from 32 up (a third less at 64); in earlier runs
//   the best size moved between 8 and 16. In five later runs (three at
//   load 33-71) 8 was the best in four, 7-31 % ahead of 15 (one a
//   processor), and 15 in one, 3 % ahead of 8. Half of P, at least 4.
// - Programs: Python cells (a python3 child each, mostly its start) rose
//   to 16 workers and were level beyond at load 22-41 and at load 190,
//   and still rose to 32 at load 48-78 (a third more than at 15): two a
//   processor, which is on the level in every run.
// - Uploads: stored bodies rose up to 16-32 workers, each upload waiting
//   on its file's writes more than on a processor: two a processor.
// - Peers: a sync round waits on another node, and the benchmark runs
//   none: not measured, kept at 8.
// - Queries: a person's SQL (the query box, a store query) runs a DuckDB
//   child for as long as the query takes, up to its time-out: a lane of
//   its own, so that long queries queue behind each other and never
//   behind or ahead of the short routes. "select 1" crowds were level
//   from 8 to 32 workers at first, a seventh less at 7, a fifth less at
//   64; later, with the query run on the thread that read it, they rose
//   up to 32 (at load 37, 15 processors: 187 a second at 15, 209 at 32),
//   each query's child waiting for a processor more than it works: two a
//   processor, as for the Python cells. With each child's teardown left
//   to the reaper (a worker is free at the program's word), 30 was the
//   best at load 38-105 (142 a second; 123 at 8 and 16, 137 at 32); in
//   the next take, at load 86-111, the lane holding each worker to its
//   child's exit still rose to 32 (52 a second at 30, 64 at 32).
// Each at most 32, so that the thread bound of a crowd holds on any
// machine.
struct LaneSizes {
  int Main = std::clamp((base::Processors() + 1) / 2, 4, 32);
  int Peers = 8;
  int Programs = std::clamp(2 * base::Processors(), 2, 32);
  int Uploads = std::clamp(2 * base::Processors(), 4, 32);
  int Queries = std::clamp(2 * base::Processors(), 4, 32);
};

struct Impl {
  std::once_flag handlerOnce;
  HandlerFn handler;
  std::vector<Route> table;

  // the job table; mu guards it and every record in it
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Job>> jobs;

  // serving
  std::mutex bindMu;
  std::string apiBase;
  std::string bindAddr;  // the address given to Bind
  int64_t port = 0;
  std::shared_ptr<Listener> listener;
  base::Context ctx;
  base::Context::CancelFn cancel;
  // The workers of each lane (listen.cpp), taken at Bind; the lanes'
  // benchmark varies them.
  LaneSizes lanes;
  // The connection time-outs; tests shorten them.
  base::Duration headerTimeout = HeaderTimeout;
  base::Duration idleTimeout = IdleTimeout;
  // Body bytes held now, the most ever held at once, and the budget (tests
  // lower it).
  std::atomic<int64_t> bodyHeld{0};
  std::atomic<int64_t> bodyPeak{0};
  int64_t bodyBudget = BodyBudget;

  // Job tasks still running; Shutdown waits for them, since they use the
  // store the node closes next.
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasks = 0;
  // Each route family's own state, declared in its folder's header.
  std::unique_ptr<ReadingState> reading;
  std::unique_ptr<DataState> data;
  std::unique_ptr<PeersState> peers;
  std::unique_ptr<ServicesState> services;
  std::unique_ptr<NotebooksState> notebooks;

  Impl();
  ~Impl();
};

// The dispatcher over one request: the gate, the clean-path redirect, the
// table, 500 for an exception. With `onIO` (a connection's I/O thread) it
// answers what needs no route or a quick row's route, and returns false,
// having sent nothing, for a request that must go to a worker.
bool Dispatch(Server& s, Request& req, Reply& rep, bool onIO = false);
// The lane of the row a request's method and target (as sent) would reach,
// and in `here` whether that row is run by the thread that read it (see
// Route::here). A guess before the gate and the clean path: a miss only
// puts the request on another lane or thread.
Lane LaneOf(Server& s, const std::string& method, const std::string& target, bool* here = nullptr);
// Takes `n` bytes of the body budget (false, nothing taken, when fewer are
// left) and gives them back.
bool TakeBodyBudget(Server& s, int64_t n);
void GiveBodyBudget(Server& s, int64_t n);
// The host part of a Host header: the brackets of an IPv6 literal and the
// port taken off.
std::string HostOnly(std::string_view hostHeader);
// The text without surrounding white space.
std::string TrimSpace(std::string_view s);
// The table of rows in order, built once by Handler.
std::vector<Route> BuildTable();
base::SteadyTime Now(Server& s);

// ---- the job table (jobs.cpp)
// Starts a job under `key` unless one runs there: (a copy of the record
// shown to the client, the live record when this call made it). `init`
// fills the new record before it is stored. The caller starts the work
// when the second is set, changing the record only inside UpdateJob.
std::pair<Job, std::shared_ptr<Job>> StartJob(Server& s, const std::string& key,
                                              const std::function<void(Job&)>& init = {});
void UpdateJob(Server& s, const std::shared_ptr<Job>& j, const std::function<void(Job&)>& change);
// Copies of every record, by key.
std::map<std::string, Job> JobsCopy(Server& s);
// Runs a job's work on a task of its own, not awaited by the route. An
// exception out of `work` ends the job "error" with its text.
void RunJobTask(Server& s, const std::shared_ptr<Job>& j, std::function<void()> work);
// Waits until every job task has ended.
void WaitJobTasks(Server& s);

// ---- routes
void pageRoute(Call& c);
void faviconRoute(Call& c);

// Body fields of the document and memory routes: a field counts only with
// its JSON type; any other value reads as absent.
std::string StrField(const json::Value& body, std::string_view key);
// A number truncated toward zero (clamped to int64); 0 when absent.
int64_t IntField(const json::Value& body, std::string_view key);
bool BoolField(const json::Value& body, std::string_view key);
// The object, or null when absent or not an object.
json::Value ObjField(const json::Value& body, std::string_view key);
// The reserved collections other than the pipeline cursors.
bool IsReservedName(std::string_view coll);

// ---- HTTP dates and byte ranges of the file routes (jsonio.cpp)
// Hands `length` bytes of `fd` from `offset` to `sink` in pieces of at most
// `piece` bytes: the sink's error, or an error when the file ends early.
base::Status CopyFileOut(int fd, int64_t offset, int64_t length, size_t piece,
                         const std::function<base::Status(std::string_view)>& sink);
// `t` in the preferred HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate(time_t t);
// An HTTP date in its preferred form; none when it does not read.
std::optional<time_t> ParseHTTPDate(const std::string& s);
struct ByteRange {
  int64_t first = 0, last = 0;  // inclusive
};
// One range of a "bytes=" header over a file of `size` bytes: none when the
// header asks for several ranges or does not read (the whole file is sent);
// `unsatisfiable` when it reads but lies outside the file.
std::optional<ByteRange> ParseByteRange(const std::string& h, int64_t size, bool& unsatisfiable);

// Connections the listener holds open now, and requests running on its
// tasks (0 without a listener).
int64_t OpenConnections(Server& s);
int64_t RunningRequests(Server& s);

// The embedded page and its entity tag.
std::string_view PageBytes();
const std::string& PageETag();
// The page's one inline script and one style sheet, inside PageBytes.
std::string_view PageScript();
std::string_view PageStyle();
// The page's security policy: the console's own origin only, the inline
// script and style by their hashes.
const std::string& PageCSP();

}  // namespace quorl::ui
