// Pieces shared by the sync component's own files (and its tests):
// connection wrappers, the server's per-process state and its mechanism
// (Server::Impl), one session's state, the JSON helpers of the messages,
// and the message codecs, limits and helpers below. Not part of the
// component's surface (sync.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/threads.h"
#include "engine/secure/secure.h"
#include "engine/sync/requests.h"
#include "engine/sync/sync.h"
#include "engine/wire/wire.h"

namespace quorl::sync {

inline constexpr std::string_view kExtName = "quorl_sync";
inline constexpr uint8_t kExtID = 1;
inline constexpr size_t kOpBatchLimit = 8u << 20;       // JSON bytes of one ops batch
inline constexpr size_t kCompressAbove = 1024;          // ops JSON longer than this is gzipped
// Most bytes a peer's compressed ops frame may inflate to: what one
// uncompressed frame can carry (a full batch, or a single op above the batch
// limit travelling alone). A compressed frame never carries more.
inline constexpr size_t kGunzipLimit = wire::kMaxMessage;
inline constexpr int kShapeMajor = 2, kShapeMinor = 171;

// The library topic: the first 20 bytes of SHA-256 over a fixed 14-byte
// label and the library name.
InfoHash TopicInfohash(std::string_view library);

// gzip at level 1, and gunzip of at most `limit` output bytes (more is an
// error: a peer's frame never inflates without bound).
base::Bytes GzipBytes(std::span<const uint8_t> data);
base::Result<base::Bytes> GunzipBytes(std::span<const uint8_t> gz, size_t limit);

// One batch cut from the ops a peer lacks, which every author they are of
// shares. Each author's ops go in sequence order, a run from where the
// peer's vector stops, so what a peer takes of an author is always the start
// of what it lacks. The author named `first` (the sending node's own) takes
// what fits before any other; the others then take turns, kShareOps ops
// each on the first turn and twice as many on each turn after, the author
// missing the fewest first: an author with a few changes has them all in
// the batch however many another holds, and one author alone still fills
// it. The batch ends at the first op that would take its estimated JSON
// size (2 + each op's JSON length + 1) past the limit, never fewer than one
// op; `More` when ops were left out. `JSON` is the batch's JSON list.
inline constexpr size_t kShareOps = 64;
struct Batch {
  size_t N = 0;
  bool More = false;
  std::string JSON;
  int64_t Missing = 0;  // the ops the batch was cut from, taken or not
};
// From a list holding each author's ops in sequence order (OpsSince's).
Batch BatchOps(const std::vector<ops::Op>& list, size_t limit = kOpBatchLimit, std::string_view first = {});
// The same batch cut from the ops `theirs` lacks, read from `local`: through
// its AuthorReader when it offers one (only the ops that go into the batch
// are read, the rest counted), else from OpsSince read whole.
Batch BatchSince(Peer& local, const VersionVector& theirs, size_t limit = kOpBatchLimit,
                 std::string_view first = {});

// {"t": "ops", "z": gzip(json)} when the peer accepts compression and the
// JSON is longer than 1,024 bytes; otherwise {"t": "ops", "ops": json}.
bencode::Dict OpsFrame(std::string json, bool peerZ);
// The JSON text of an ops message ("z" gunzipped with the bound, else "ops").
base::Result<std::string> OpsBody(const bencode::Dict& msg);
// The same for a peer's message, the inflated text's room (or the copy of
// an uncompressed one) spent from `allow`, which the op list parsed from it
// spends next: all are held at once. "ops: over its budget (%d bytes of
// text)" when the copy is refused.
base::Result<std::string> OpsBody(const bencode::Dict& msg, base::Allowance& allow);

// What a peer's message may become once parsed: `free` bytes outright, then
// steps of `budget` drawn into `hold` (given back when it goes), each step
// waiting at most `wait`. Without a budget, wire::Conn::kMaxDecoded.
base::Allowance BudgetAllowance(const stream::BudgetPtr& budget, stream::BudgetHold& hold, size_t free,
                                base::Duration wait);
// The budget the frames and messages of this process's sync rounds draw on,
// between all of them at once: FrameBudgetBytes but at least
// kRoundBudgetFloor, made at the first round.
const stream::BudgetPtr& RoundBudget();
inline constexpr size_t kRoundBudgetFloor = size_t(4) * wire::kMaxMessage;
// What a round's answer of n bytes claims of that budget as it is read
// (stream::FrameBudget::Claim): the message, its text decoded, the copy
// handed to the op parser and the list parsed from it, about its text.
inline constexpr size_t kAnswerClaim = 4;

// Whether a version text is at least major.minor (empty, "dev" and texts
// that are not two numbers count as new enough).
bool VersionAtLeast(std::string_view version, int64_t major, int64_t minor);
// Whether the sender of this hello can describe its library.
bool HelloCanShape(const bencode::Dict& hello);

// Every layer of a blob's merkle tree, the padded 16 KiB block digests first
// and the single root last. Built on the first hash request of a
// conversation, from one pass over the blob file.
struct hashTree {
  std::vector<std::vector<base::Hash32>> layers;
  bool built = false;
};

// The introduction a "connect" message carries: the texts of "addrs" in
// order, or else its "addr"; the low 32 bits of "token". Without any
// address: the node id and token read, and ErrNoPunchAddress.
extern const base::Error ErrNoPunchAddress;  // "connect message names no address to punch to"
std::pair<Introduction, base::Error> ParseIntroduction(const bencode::Dict& msg);

// The server's idle time-out: QUORL_SYNC_TIMEOUT whole seconds when a
// positive integer, else 60 s. Read at every use. It bounds each handshake
// and each whole message a session reads (keep-alives and slow bytes do not
// extend it) and each wait for a sync slot.
base::Duration IdleTimeout();
// The most connections Serve serves at once: QUORL_SYNC_CONNS when a
// positive integer, else 128. Read at every accept; a connection beyond it
// is closed at once, unread.
int64_t ConnLimit();

// One line of the round trace when TraceOn() (sync.h).
void Trace(std::string_view event);

// The remembered QUIC candidates, led (when the peer offers more than one
// port) by the first candidate's host at its port plus the next value of a
// process-wide counter modulo the port count: consecutive bulk dials spread
// over the peer's ports.
std::vector<std::string> bulkCandidates(std::string_view addr);

// The peer's id for an extension in its bencoded extension handshake; -1
// when the body does not decode or names no integer id for it.
int64_t peerExtID(std::span<const uint8_t> body, std::string_view name);
// Whether host:port takes a TCP connection within 4 s (closed at once).
bool dialable(std::string_view host, int64_t port);
// The server's connection deadline and idle limit: QUORL_SYNC_TIMEOUT whole
// seconds when a positive integer, else 60 s. Read at every call.
base::Duration serverDeadline();

inline constexpr size_t kInlinePart = 1u << 20;   // most bytes of one "blob-part"
// Streams the file at `path` as "blob-part" messages and a "blob-end"
// through `send`, the answer to a "pull-inline"; a file that cannot be
// opened or read is told with "pull-abort" and fails. `c` is the
// connection whose deadline each message moves by `timeout`.
base::Status StreamBlobFile(const std::function<base::Status(const bencode::Dict&)>& send, stream::Conn& c,
                            const std::string& path, base::Duration timeout,
                            const std::function<void(int64_t sent, int64_t total)>& progress = nullptr);
inline constexpr size_t kQueryPart = 8u << 20;    // most bytes of one "query-part"
inline constexpr size_t kQueryErrorCap = 4000;    // bytes of a failed query's text that are sent
// The most a peer's query result may write into a spill file.
inline constexpr int64_t kSpillLimit = int64_t{16} << 30;

inline constexpr base::Duration kReverseKeepalive = std::chrono::seconds(60);
inline constexpr int kReverseInflight = 8;
inline constexpr base::Duration kReachFresh = std::chrono::minutes(10);
inline constexpr base::Duration kReachRetry = std::chrono::minutes(2);
inline constexpr base::Duration kReachProbeTimeout = std::chrono::seconds(4);

// Readers of message keys: a missing key or one of another type counts as
// absent (0 or `def`, empty text); TextOf is in sync.h.
int64_t IntOf(const bencode::Dict& d, std::string_view key, int64_t def = 0);

// One life of a channel to host:port; always ends with an error.
base::Status serveReverseOnce(const base::Context& stop, const std::string& host, int port,
                              const std::string& library, const ReverseHandler& handler, const base::Log& log,
                              const sync::Identity& id, const std::optional<SecCfg>& sec);

}  // namespace quorl::sync

namespace quorl::sync::internal {

// Every server log line starts with this tag.
inline constexpr std::string_view kLogTag = "sync: ";

template <class... A>
void Logf(const base::Log& log, std::string_view format, const A&... args) {
  if (log) log("%s%s", kLogTag, base::Sprintf(format, args...));
}

// ------------------------------------------------------------ wrappers

// The slowest reader a large write waits for, in bytes a second: a write
// of n bytes may take the idle time-out and n at this pace, and no more.
inline constexpr size_t kSlowestReader = 256 * 1024;
// The time a write of `n` bytes may take under the idle time-out `idle`.
base::Duration WriteAllowance(base::Duration idle, size_t n);

// Renews the read deadline before every read, and sets one write deadline
// for each whole write (WriteAllowance), when `idle` is positive.
class IdleConn final : public stream::Conn {
 public:
  IdleConn(stream::ConnPtr c, base::Duration idle) : c_(std::move(c)), idle_(idle.count()) {}
  // A new idle time-out; 0 stops renewing deadlines (a long-lived feed).
  void SetIdle(base::Duration idle) { idle_.store(idle.count()); }
  // Off: reads keep the deadline their owner set, so one deadline covers a
  // whole handshake or message however slowly its bytes arrive. On again:
  // every read renews it (the default).
  void SetRenewReads(bool on) { renewReads_.store(on); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Under the same one deadline as a Write of as many bytes.
  base::Status WriteFrom(std::span<const uint8_t> head, int fd, int64_t off, size_t n) override;
  base::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  base::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  stream::ConnPtr c_;
  std::atomic<base::Duration::rep> idle_;  // read by a reader and a writer task at once
  std::atomic<bool> renewReads_{true};
};
// `c` wrapped in an IdleConn, unless it already is one.
stream::ConnPtr WrapIdle(stream::ConnPtr c, base::Duration idle);
// The IdleConn under a server's chosen stream (through the secure wire and
// replayed prefixes); nullptr when there is none.
IdleConn* IdleOf(const stream::ConnPtr& c);

// Replays bytes the dispatcher already read before reading the stream.
class PrefixConn final : public stream::Conn {
 public:
  PrefixConn(stream::ConnPtr c, base::Bytes pre) : c_(std::move(c)), pre_(std::move(pre)) {}
  const stream::ConnPtr& Inner() const { return c_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  base::Status WriteFrom(std::span<const uint8_t> head, int fd, int64_t off, size_t n) override {
    return c_->WriteFrom(head, fd, off, n);
  }
  base::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  base::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  stream::ConnPtr c_;
  base::Bytes pre_;
  size_t off_ = 0;
};

// ---------------------------------------------------------- the server

// What a connection has shown of itself so far. Fresh ones (still in their
// handshakes) make room for newcomers; a stranger (a node id proven, or a
// plain session under way) keeps its place; a known peer is never turned
// away by either.
enum class Standing { Fresh, Stranger, Known };

// What the connections of one host hold, kept as they come and go (under
// ServerState::mu): counting them anew for every newcomer held the server's
// one lock for a walk of every connection, and a crowd reconnecting at once
// made the accept loop wait for it each time.
struct HostCount {
  int64_t all = 0;       // connections still served
  int64_t notKnown = 0;  // of those, not proven a known peer's
  int64_t handshaking = 0;  // of those, still fresh and past their greeting (not on probation)
  int64_t refs = 0;      // placed connections naming this entry, evicted ones too
};

// One connection Serve accepted.
struct Placed {
  stream::ConnPtr c;
  std::string host;
  Standing standing = Standing::Fresh;
  // Let in beyond a limit because nothing could make room: it must prove a
  // known peer, else it goes.
  bool over = false;
  bool evicted = false;  // closed to make room; its task is ending
  bool spoke = false;    // its greeting came: of the fresh, the silent go first
  std::string node{};    // the node id the secure wire proved, once proven
  HostCount* at = nullptr;  // its host's counts (ServerState::hosts)
  // When it came. A handshake is stalled by its age, not by how long ago
  // its greeting came: one trickled a byte at a time greets seconds late,
  // and counted from then it shut its host out for as long again.
  std::chrono::steady_clock::time_point cameAt{};
  bool rated = false;  // it took a turn of its host's rate (ServerState::strangerTurn)
  // It came when its host's rate had no turn left: it is served only as far
  // as its greeting, and further only if the identity that names is a known
  // peer's (ServerState::probers).
  bool probing = false;
  bool greeted = false;  // of those, its greeting came and is being checked
};

// The ops one identity, or one author, may add to this node: a bucket of
// `burst` ops for each, filled at `rate` ops a second. A push takes, of each
// author's ops in order of sequence, those both buckets still cover; the rest
// of that author's wait for a later push (the vector this node answers then
// names where they resume). An identity or author not tracked starts from
// a pool the newcomers share (kPoolBursts bursts, filled kPoolBursts times
// as fast), so a crowd of fresh identities or made-up authors brings a few
// bursts between them; with the pool dry, a newcomer starts with a
// second's worth. At most `tracked` of each are remembered. Safe from
// many sessions at once.
class OpShares {
 public:
  OpShares(int64_t rate, int64_t burst, size_t tracked = kTracked);
  struct Taken {
    int64_t Deferred = 0;  // ops left for a later push
    bool ByPusher = false;  // the pushing identity's bucket ran dry
  };
  // Keeps in `list` the ops taken now, each author's in order of sequence;
  // every op counts, whatever its sequence. An empty `pusher` is charged
  // only per author.
  Taken Take(const std::string& pusher, std::vector<ops::Op>& list);
  // Whether a push of `pusher` would take nothing now: its bucket is known
  // and holds less than one op. Such a push is not worth reading.
  bool Dry(const std::string& pusher);
  int64_t Rate() const { return int64_t(rate_); }
  int64_t Burst() const { return int64_t(burst_); }

  static constexpr size_t kTracked = 4096;
  static constexpr double kPoolBursts = 4;

 private:
  using Clock = std::chrono::steady_clock;
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
    uint64_t used = 0;  // when it was last charged, in pushes
  };
  void refill(Bucket& k, Clock::time_point now, double rate, double cap) const;
  Bucket& bucket(std::map<std::string, Bucket, std::less<>>& m, const std::string& key, Clock::time_point now);

  const double rate_, burst_;
  const size_t tracked_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> pushers_, authors_;
  Bucket pool_;
  uint64_t tick_ = 0;
};
// The rate of OpShares: QUORL_SYNC_OPS_PER_S ops a second when an integer
// above 0, else 32; and its burst: QUORL_SYNC_OPS_BURST ops, else 1,024.
int64_t OpsPerSecond();
int64_t OpsBurst();

// Connections the server closes without serving, closed on a thread of
// their own: on loopback a close delivers the peer's end of it before it
// returns, which cost the accept loop, and whoever held the server's lock,
// more than anything else it did under a crowd reconnecting at once. A
// newcomer refused as it came is closed only after kRefusedLinger: a
// crowd that reconnects the moment it is closed would otherwise keep the
// listen queue full, and an honest peer's connection waits behind all of
// it to be accepted. At most kLingering wait, and never more than an
// eighth of the process's descriptor limit (a desktop's soft limit is often
// 1,024, which the connections served and the store's files also need);
// past that the oldest is closed at once. Stops and closes what it holds
// when it goes.
class Closings {
 public:
  Closings() = default;
  ~Closings();
  Closings(const Closings&) = delete;
  Closings& operator=(const Closings&) = delete;
  // Closes `c` after `after` (at once when zero).
  void Close(stream::ConnPtr c, base::Duration after = base::Duration::zero());
  // Starts its thread ahead of the first Close (a listening server does, so
  // that a crowd finds it running); Close starts it otherwise.
  void Start();

  static constexpr auto kRefusedLinger = std::chrono::seconds(1);
  static constexpr size_t kLingering = 1024;

 private:
  static size_t lingeringCap();
  using Clock = std::chrono::steady_clock;
  void run();
  void startLocked();  // under mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<stream::ConnPtr> now_;                              // under mu_
  std::deque<std::pair<Clock::time_point, stream::ConnPtr>> later_;  // under mu_, by time
  bool stop_ = false;                                            // under mu_
  std::thread thread_;                                           // started at the first Close
};

// Server state shared between its connection tasks.
struct ServerState {
  // Declared first so that it goes last: connections closed by the others
  // are still closed.
  Closings closings;

  // The rate of the ops pushed to this server.
  OpShares opShares{OpsPerSecond(), OpsBurst()};

  // Connections served (accepted by Serve, or handed to ServeConn) and still
  // served, in the order they came; the destructor closes them and waits for
  // their tasks.
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Placed> conns;
  uint64_t nextConn = 0;
  int64_t active = 0;   // connections still being served
  int64_t serving = 0;  // Serve calls running
  // The connection threads, joined once the counts above are down.
  base::ThreadSet threads;

  // Kept as connections come, go and prove what they are (under mu): the
  // connections still served, their counts by host, and by proven node id.
  // `live` holds the connections of `conns` still served: those closed to
  // make room wait in `conns` for their tasks to end, and a crowd
  // reconnecting at once leaves many such, which the choice of what to
  // close next need not walk.
  int64_t placedCount = 0;
  std::map<uint64_t, Placed*> live;
  std::map<std::string, HostCount, std::less<>> hosts;
  std::map<std::string, int64_t, std::less<>> byNode;
  // Adds a connection to `conns` and to the counts (unless it is placed
  // already closed); takes one away from the counts (when still counted).
  void add(uint64_t id, Placed p);
  void uncount(uint64_t id, Placed& p);
  int64_t hostAll(const std::string& host) const;
  // Whether connection `id` was closed to make room (or is gone).
  bool closedForRoom(uint64_t id);
  // Whether a handshake of `host` under way came kStalledHandshake ago or
  // more. Under mu.
  bool stalledHandshake(const std::string& host) const;

  // The secure and encrypted handshakes cost the node's processor far more
  // than anything before them: a host with kHandshakesPerHost under way
  // has its next connection closed as it is accepted (place), unless a
  // known peer was proven from it lately, or its oldest handshake has
  // stalled for kStalledHandshake (that one makes room instead, as a
  // connection trickling its handshake always has).
  int64_t hsRefused = 0;  // under mu; logged at the first and then every 100th

  // And a host where no known peer was proven lately may begin only so
  // many connections a second (StrangerConnsPerSecond, after a burst of
  // StrangerConnsBurst): a crowd that reconnects the moment each session
  // ends made the node run a secure handshake, a thread and an admission
  // check for each, and on a busy machine a known peer's round waited for
  // the processor behind them. The rest are closed unread, after
  // kRefusedLinger. A connection that greets in the plain peer wire (a
  // blob's fetch, no handshake to pay for) gives its turn back. At most
  // kRatedHosts hosts are remembered; a host whose bucket has filled again
  // is as one never seen. Under mu.
  struct HostRate {
    double tokens = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::map<std::string, HostRate, std::less<>> rates;
  int64_t rateRefused = 0;  // logged at the first and then every 100th
  bool strangerTurn(const std::string& host, std::chrono::steady_clock::time_point now);
  void giveTurnBack(const std::string& host);
  // A connection beyond its host's rate is not closed unread while fewer
  // than kProbers such are served: a known peer behind the same address as
  // a flood (a paired device on a shared host) has proven nothing there
  // yet, and closed unread it would be refused for as long as the flood
  // lasted. Such a connection is read only as far as its secure greeting
  // (which names the identity the handshake will prove), its first
  // kProbeWait, and served on only when that identity is a known peer's;
  // the rest are closed after kRefusedLinger, with no handshake run. When
  // all are taken, the oldest that has not shown its greeting yet makes
  // room, whatever its age: a peer sends its greeting whole as it
  // connects, so a crowd that trickles its greetings, or keeps opening
  // connections that hold back, loses its places to each newcomer, and
  // only one whose greeting is being checked, or has arrived whole and
  // waits for its reader, keeps its own (on a busy machine the reader of a
  // stranger's host waits long for a processor, at a lower priority, and
  // the crowd's newcomers would otherwise close a peer that had said all
  // it must before this node read it). The ids of
  // those still to show their greeting, oldest first, and how many are
  // past it and being checked; under mu.
  std::set<uint64_t> probers;
  int64_t probersChecked = 0;
  std::atomic<int64_t> probeRefused{0};  // logged at the first and then every 100th
  // Whether a connection beyond its host's rate may show its greeting now,
  // making room when none is left. Under mu.
  bool probeRoom(const base::Log& log);
  // Whether connection `id` came beyond its host's rate and is still on
  // probation; that its greeting came (it keeps its place while the
  // identity it names is checked); and the end of its probation, `letOn`
  // when it goes on to its handshake.
  bool onProbation(uint64_t id);
  void greeted(uint64_t id);
  // The same, when the `need` bytes of the greeting still to read have all
  // arrived: marked before they are read, so the connection is never
  // without its place between the read and the mark.
  void greetedIfArrived(uint64_t id, size_t need);
  void probed(uint64_t id, bool letOn);
  void unprobe(uint64_t id, Placed& p);  // under mu

  bool refusing = false;  // nothing fresh left to close; logged once per stretch
  int64_t evictions = 0;  // logged at the first and then every 100th
  int64_t identityRefusals = 0;  // likewise
  int64_t roomForNone = 0;       // likewise
  int64_t refused = 0;    // closed unread past the hard limit; logged likewise
  std::atomic<int64_t> deferredLogs{0};  // pushes left partly for later: logged likewise
  // What strangers' hellos make the node write (OnHello) is written for one
  // stranger at a time, and only for a share of the time: a crowd of them
  // would otherwise hold every connection to the store and its one writer,
  // and a known peer's round would wait behind them for each read and
  // write. A stranger that finds the turn taken, or the share spent, is
  // served without its note. strangerNotesFrom: under strangerNotes.
  std::mutex strangerNotes;
  std::chrono::steady_clock::time_point strangerNotesFrom{};
  std::atomic<int64_t> strangerNotesSkipped{0};  // logged at the first and then every 100th

  // Admission checks (SeedAllowedID, the guard's HelloOK) read the store,
  // and a crowd of strangers asking at once held every connection to it:
  // a known peer's round then waited behind them for each read. Checks of a
  // node id not recently proven a known peer's run kStrangerChecks at a
  // time (StrangerTurn); ids proven known within kRecentlyKnown are checked
  // at once. A proven id only: a stranger cannot name a known peer's.
  std::mutex checkMu;
  std::condition_variable checkCv;
  int checksRunning = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> recentlyKnown;  // under checkMu
  // Hosts those were proven from; their connections are served first.
  std::map<std::string, std::chrono::steady_clock::time_point> recentHosts;  // under checkMu
  bool wasKnown(const std::string& node);
  bool knownHost(const std::string& host);
  void provedKnown(const std::string& node, const std::string& host);
  int64_t crowd = 0;      // the most served at once since memory was last handed back

  // What the frames of all connections may hold at once; made at the first
  // connection.
  std::once_flag budgetOnce;
  stream::BudgetPtr budget;

  // Places a connection from `host`, closing a fresh connection when a
  // limit is reached: of that host past its own limit, else of the host
  // that holds the most (the newcomer itself when that is its host). Past
  // HardConnLimit, or when `host` (not `knownHost`) has kHandshakesPerHost
  // handshakes under way, the newcomer is closed at once. Under mu.
  void close(std::map<uint64_t, Placed>::iterator it);
  void place(uint64_t id, const stream::ConnPtr& c, const std::string& host, bool knownHost, const base::Log& log);
  // Places `c` and counts it as served; returns its id for leave, and
  // whether it was closed at once (nothing is to be read of it). The
  // second form is told its host and whether that is `knownHost`.
  std::pair<uint64_t, bool> enter(const stream::ConnPtr& c, const base::Log& log);
  std::pair<uint64_t, bool> enter(const stream::ConnPtr& c, const std::string& host, bool known,
                                  const base::Log& log);
  // Ends the place of a connection whose serving is over.
  void leave(uint64_t id);
  // Records that connection `id` sent its greeting.
  void spoke(uint64_t id, bool handshake);
  // Records what connection `c` has proven. False when it must go: it came
  // in beyond a limit and proved no known peer, or it proved a known peer
  // (`node`) that already holds ConnsPerHost connections of its host, or
  // whose host holds KnownConnsPerHost of known peers' and no other
  // identity there holds more than it (else that one gives up its oldest).
  // Making room for a
  // known peer closes a stranger (of its host first, else of the host that
  // holds the most).
  bool prove(uint64_t id, Standing standing, const base::Log& log, const std::string& node = {});

  // Sync slots: capacity read once, at the first acquisition.
  std::mutex slotMu;
  std::condition_variable slotCv;
  int64_t slotCap = 0;  // 0: not made yet
  int64_t slotUsed = 0;
  bool stopping = false;  // the server is going away: slot waiters give up

  // Snapshots being made: a bound of their own, so that a crowd asking for
  // them neither piles up images nor queues ahead of replication.
  int64_t snapUsed = 0;
};

// Snapshots made at once.
inline constexpr int64_t kSnapshotSlots = 1;
// The slot count: QUORL_SYNC_SLOTS when an integer above 0, else 3.
int64_t SyncSlots();
// Connections from one host that are not known peers: QUORL_SYNC_CONNS_PER_HOST
// when an integer above 0, else 16.
int64_t ConnsPerHost();
// Connections from one host that proved known peers:
// QUORL_SYNC_KNOWN_CONNS_PER_HOST when an integer above 0, else four times
// ConnsPerHost.
int64_t KnownConnsPerHost();
// The most connections served at all, known peers' included: twice
// ConnLimit. A newcomer past it is closed unread.
int64_t HardConnLimit();
// How long a connection may take to finish its handshakes:
// QUORL_SYNC_HANDSHAKE_TIMEOUT whole seconds when above 0, else 10 s; never
// more than the idle time-out.
base::Duration HandshakeTimeout();
// The bytes the frames of all connections may hold at once:
// QUORL_SYNC_FRAME_BUDGET_MB MiB when an integer above 0, else four of the
// largest frames.
size_t FrameBudgetBytes();
// Of those bytes, one kUnaskedShare-th is not for frames: it is what the
// connections hold below the free size, and what the allocator keeps.
inline constexpr size_t kUnaskedShare = 32;
// The allocator serves a frame or a decode's array from its own free space
// whenever that has room (the own-mapping size below is only where it asks
// the system for more), and what it served so stays resident once freed:
// the frames' budget hands the freed memory back each time a
// kTrimShare-th of the whole has come back, so that what the budget counted
// and the allocator still holds stays within half the unasked share.
inline constexpr size_t kTrimShare = 64;
// From the first Serve or FitProcessToCrowds on, threads the process
// starts get stacks of kConnStack bytes unless their default is smaller
// already, and the allocator makes at most kArenas arenas (not under
// AddressSanitizer, whose frames are several times larger and whose
// allocator is its own): a crowd of connections with a thread each then
// fits an address-space cap.
void SmallerStacks();
inline constexpr size_t kConnStack = size_t(1) << 20;
inline constexpr int kArenas = 4;
// A crowd of this many connections that shrinks to a quarter hands the
// memory it freed back to the system.
inline constexpr int64_t kTrimCrowd = 8;
// Allocations from this size on are mappings of their own (mallopt), set
// when a server serves its first connection: what a decode grows and drops
// (a list's array as it doubles) goes back to the system as it is freed,
// instead of staying in the allocator's arenas beside what the budget
// counts.
inline constexpr size_t kOwnMappingAbove = 128u << 10;
// Frames up to this size draw nothing from the budget: every handshake and
// small request, whatever the crowd.
inline constexpr size_t kFreeFrame = 64 * 1024;
// The largest frame a session reads before the peer's extension handshake:
// enough for any handshake, far below a batch of ops.
inline constexpr uint32_t kPreHandshakeMessage = 64 * 1024;

// One sync session on one connection.
struct Session {
  Server& srv;
  ServerState& st;
  stream::ConnPtr conn;  // the chosen stream (secure, replayed or decrypted)
  wire::Conn w;
  std::string proven;  // node id the secure wire proved; empty otherwise
  std::string helloNode;  // the node id its hello named (proven or not)
  std::string remote;
  uint8_t peerID = 0;  // the peer's id for our extension; 0 until known
  bool peerZ = false;  // the peer accepts compressed ops frames
  bool slotHeld = false;
  bool admitted = false;  // a hello was accepted (by the guard, when there is one)
  bool known = false;  // the node id the secure wire proved is a known peer's (SeedAllowedID)
  // The asker's last vector held ops this node lacks; a pull that says the
  // asker sends them right after our vector is held until they came.
  bool behind = false;
  std::optional<bencode::Dict> heldPull;
  // The peer's hello asked to keep the session: its "bye" ends a round, and
  // the session waits for the next round's vector. `rounds` counts those
  // ended so.
  bool keep = false;
  int64_t rounds = 0;
  IdleConn* idle = nullptr;  // under `conn`; owned by it
  secure::Conn* sec = nullptr;  // `conn` when it is the secure wire

  // `sec` is `c` when the session runs over the secure wire: that framing
  // then holds the frame limit too, and its large frames draw on the
  // server's frame budget beside the session's large messages.
  Session(Server& s, ServerState& state, stream::ConnPtr c, std::string provenID, secure::Conn* secure);
  ~Session() { releaseSlot(); }

  // The next extension message, read under one deadline (the idle time-out)
  // for the whole message: keep-alives and a trickle of bytes buy no time.
  base::Result<wire::Ext> readExt();
  // Lifts the small frame limit of a session not yet admitted, whatever
  // extension handshake it sent: called when its hello is accepted.
  void admit();

  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    Logf(srv.Log, format, args...);
  }
  // Writes one message under the peer's extension id.
  base::Status send(const bencode::Dict& msg);
  // The same, giving up the message's memory before the write, which may
  // wait on a slow reader.
  base::Status send(bencode::Dict&& msg);
  // Takes a sync slot unless one is held, waiting at most the idle time-out
  // for one; false (and a log line) when none came free in time, or when the
  // server goes away meanwhile. A slot is held for one piece of work: the
  // handler releases it when the work is done (SlotLease).
  bool takeSlot();
  // What a message of the peer may become once parsed beyond the frame that
  // carried it: the server's frame budget beyond kFreeFrame, drawn into
  // `hold` (given back when it goes), each step waiting at most
  // FrameBudget::kStepWait.
  base::Allowance allowance(stream::BudgetHold& hold) const;
  void releaseSlot();
  // The same for the snapshot bound (kSnapshotSlots); none is held after.
  bool takeSnapshotSlot();
  void releaseSnapshotSlot();
  void setIdleDeadline() { (void)conn->SetDeadline(stream::After(IdleTimeout())); }
  void clearDeadline() { (void)conn->SetDeadline(stream::Time{}); }
};

inline constexpr int kStrangerChecks = 2;
inline constexpr auto kRecentlyKnown = std::chrono::minutes(10);
inline constexpr size_t kRecentlyKnownCap = 256;

// A turn for the admission check of a node id not recently proven known
// (none needed for one that was, nor when `needed` is false), waited for
// until `until`; held until it goes. `ok` false: no turn came in time.
struct StrangerTurn {
  ServerState& st;
  bool held = false, ok = true;
  StrangerTurn(ServerState& state, bool needed, std::chrono::steady_clock::time_point until);
  ~StrangerTurn();
  StrangerTurn(const StrangerTurn&) = delete;
  StrangerTurn& operator=(const StrangerTurn&) = delete;
};

// A connection the listener took, before it is placed: its host, and
// whether a known peer was proven from there lately (ServerState::knownHost).
struct Queued {
  stream::ConnPtr c;
  std::string host;
  bool known = false;
};
// The most connections taken from the listen queue and not yet placed: its
// length (the backlog ListenTCP asks for).
inline constexpr size_t kAcceptQueued = 128;

// How much lower than the node's own the scheduling priority of a thread
// serving a connection from a host where no known peer was proven lately
// (a "nice" value, which a thread may raise for itself but not lower): a
// crowd of strangers' handshakes then takes the processor only when a known
// peer's session does not want it. On an idle machine it changes nothing.
inline constexpr int kStrangerNice = 10;

inline constexpr int kHandshakesPerHost = 4;
inline constexpr size_t kRatedHosts = 1024;
inline constexpr size_t kProbers = 16;
inline constexpr auto kProbeWait = std::chrono::seconds(1);
// The rate of ServerState::strangerTurn: QUORL_SYNC_STRANGER_CONNS_PER_S
// connections a second when an integer above 0, else 8; and its burst,
// QUORL_SYNC_STRANGER_CONNS_BURST, else 32.
int64_t StrangerConnsPerSecond();
int64_t StrangerConnsBurst();
inline constexpr auto kStalledHandshake = std::chrono::seconds(2);

// Gives a session's slot back at the end of a handler's work.
struct SlotLease {
  Session& s;
  ~SlotLease() { s.releaseSlot(); }
};

enum class Next { Continue, End, Unhandled };

// The server's own hello.
bencode::Dict ServerHello(const Server& s);
// Kinds that replicate a library: hello, vector, ops, have, bye, shape, snapshot.
Next HandleReplication(Session& s, std::string_view kind, const bencode::Dict& msg);
// The request kinds (requests.cpp): pull, query, recall, docfind, estimate,
// replicate, update-now, chan-put, chan-wait, sub, connect, rendezvous, reverse-open.
// A handler may take a large value out of `msg` rather than copy it.
Next HandleRequest(Session& s, std::string_view kind, bencode::Dict& msg);

// The round's hello: announces this node and its listening port.
bencode::Dict RoundHello(const sync::Identity& id);
// The "addrs" message with at most kMaxToldAddrs of the addresses, and its
// reading: at most kMaxToldAddrs entries of a sane form, the rest dropped.
bencode::Dict AddrsMessage(const std::vector<ToldAddr>& addrs);
std::vector<ToldAddr> ParseAddrs(const bencode::Dict& msg);

// --------------------------------------------------------------- JSON

base::Result<VersionVector> ParseVector(std::string_view json);
// The same for a peer's vector, each author's entry spent from `allow`:
// "version vector: over its budget (%d bytes built after %d author(s))".
base::Result<VersionVector> ParseVector(std::string_view json, base::Allowance& allow);
// True when `a` holds an op `b` lacks: some author's sequence is higher in `a`.
bool HoldsMore(const VersionVector& a, const VersionVector& b);
std::string VectorJSON(const VersionVector& v);
std::string HashesJSON(const std::vector<std::string>& hashes);
// The texts of a JSON list; a text that does not parse gives what it can.
std::vector<std::string> ParseHashes(std::string_view json);

// The id a peer's extension handshake names for our extension; 0 when it
// names none usable (ids travel as one byte).
uint8_t PeerExtID(const bencode::Dict& handshake);
// Reads until the peer's extension handshake and returns the peer's id for
// our extension: "awaiting ext-handshake: %w", "peer does not support %s".
base::Result<uint8_t> AwaitExtHandshake(wire::Conn& w);

// The host part of an address ("host:port"); the whole text when it has no port.
std::string HostOf(std::string_view addr);

// Whether a remote address ("host:port") is this machine's loopback: where
// this node's own invitation code asks it to punch from.
bool fromThisMachine(const std::string& remote);

// A connection thread started before its connection arrives (server.cpp).
struct Spare;

// Whether the secure wire's settings pin the node id of the peer.
inline bool Pinned(const std::optional<SecCfg>& sec) { return sec && !sec->ExpectNodeID.empty(); }

}  // namespace quorl::sync::internal

namespace quorl::sync {
// The server's mechanism: its listener, the connections it serves (the
// state above), and the calls its files make of each other. `srv` is the
// server this is the mechanism of; its fields are read, never changed.
struct Server::Impl : internal::ServerState {
  explicit Impl(Server& owner) : srv(owner) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Server& srv;
  std::mutex lnMu_;
  std::unique_ptr<stream::Listener> ln_;
  std::shared_ptr<internal::Spare> spare_;       // under lnMu_; server.cpp
  std::shared_ptr<internal::Spare> knownSpare_;  // likewise, for known peers' hosts

  // One placed connection, served on the caller's task (server.cpp):
  // framing detection, handshakes, admission, then a session, a seeding
  // conversation or a channel-only session.
  // Serves one connection until it ends. An allocation that fails anywhere
  // on the peer's path ends that session (logged), never the process.
  void serveOne(uint64_t id, stream::ConnPtr raw);
  // serveOne on a thread of the listener's own: a connection from a host
  // where no known peer was proven lately is served at kStrangerNice.
  void serveListened(uint64_t id, stream::ConnPtr raw);
  void serveConn(uint64_t id, stream::ConnPtr raw);
  // For a connection on probation (ServerState::probers): reads the rest of
  // its secure greeting onto `pre` (what came after the magic's first byte)
  // by `until`, and answers whether the identity it names is a known peer's.
  // Its place among the probers is given up either way.
  bool greetsKnown(uint64_t id, stream::Conn& c, base::Bytes& pre, stream::Time until);
  // Places a connection the listener took and hands it to a parked thread
  // of `first` when there is one, else of `spare` (at the head of their
  // queue when `q.known`), else to a thread of its own.
  void serveQueued(const std::shared_ptr<internal::Spare>& first, const std::shared_ptr<internal::Spare>& spare,
                   internal::Queued& q);
  // Whether a peer may be seeded to.
  bool seedOK(const std::string& remoteAddr, const std::string& nodeID) const;

  // ---- blob seeding (seed.cpp)
  // One seeding conversation on `c`, whose peer handshake has been read;
  // `sock` gives the remote address and takes the deadlines. Returns when
  // the conversation ends; the caller closes the connection.
  void seedFile(wire::Conn& c, const stream::ConnPtr& sock, const InfoHash& ih, SeedFile f) const;
  // Answers one ut_metadata message; false when a write failed.
  bool serveMetadata(wire::Conn& c, int64_t theirID, std::span<const uint8_t> info,
                     std::span<const uint8_t> body) const;
  // Answers one hash request with hashes and proof, or a reject; false when
  // the answer could not be written.
  bool serveHashes(wire::Conn& c, SeedFile& f, std::span<const uint8_t> req) const;
  // Tells the peer about other IPv4 holders; true when a message was sent.
  bool sendPex(wire::Conn& c, int64_t theirID, const InfoHash& ih, const stream::ConnPtr& sock) const;
  // The info hashes this server answers to: the library topic first.
  std::vector<InfoHash> seedInfohashes() const;

  // ---- channel-only sessions (sessions.cpp)
  // Serves one session on this node's channels topic, whose peer handshake
  // has been read: channel puts and waits only. `nodeID` is the id the
  // secure wire proved; without one the connection is refused. The caller
  // closes the connection.
  void serveChannelsOnly(wire::Conn& c, const stream::ConnPtr& sock, const std::string& nodeID);
};

// The server's mechanism, for this component's own files and tests
// (server.cpp).
Server::Impl& ImplOf(Server& s);
KeptSessions::Impl& ImplOf(KeptSessions& k);
}  // namespace quorl::sync
