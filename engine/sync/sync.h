// The sync layer: the server every node runs on its sync port, the session
// messages that replicate a library over the peer wire, the client's sync
// round, the failure table, the dialler with its transport memory, and the
// reverse channels of nodes nobody can dial. A session is a loop of bencoded
// extension messages on the library topic, each naming its kind under "t";
// a round is the client side of one exchange (hello, version vectors, one
// batch of missing ops each way, bye). The store is reached only through
// `Peer`, so it does not depend on this component. Secrets never reach a log.
//
// This header is the surface. Private: internal.h (framing, sessions,
// codecs, the server's state and mechanism), requests.h (request kinds and clients not
// used outside yet), peer_of.h. Files: server.cpp (listener, framing
// detection, admission, slots), replication.cpp, frames.cpp (ops frames,
// batching), round.cpp, transport.cpp (dialler, QUIC serving, one-shot
// requests), failures.cpp, conns.cpp, seed.cpp, requests.cpp, client.cpp,
// sessions.cpp, subs.cpp, reverse.cpp and keeper.cpp, reachback.cpp.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/bencode/bencode.h"
#include "engine/ops/ops.h"
#include "engine/stream/stream.h"
#include "engine/wire/wire.h"

namespace quorl::sync {

// Node id -> highest sequence number held of that node's ops.
using VersionVector = std::map<std::string, int64_t>;
// A 20-byte info hash (library topic, blob info hashes in their wire form).
using InfoHash = std::array<uint8_t, 20>;

// ================================================================ replica
// What an ingest of a peer's ops did.
struct Ingested {
  int64_t Accepted = 0;
  int64_t Rejected = 0;
};

// A replica that can describe its library and produce a snapshot image.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // A text-keyed description of the library.
  virtual base::Result<bencode::Dict> Shape() = 0;
  // The gzipped snapshot image.
  virtual base::Result<base::Bytes> Snapshot() = 0;
};

// A replica that can start from another node's snapshot.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  // Installs a gzipped image; the number of live files afterwards.
  virtual base::Result<int64_t> ApplySnapshot(const base::Bytes& gz) = 0;
  // True for a member that holds nothing yet.
  virtual bool NeedsSnapshot() = 0;
};

// A replica that remembers the blob list each peer last reported.
class PeerBlobDigester {
 public:
  virtual ~PeerBlobDigester() = default;
  // Digest of the list last stored for that node; empty when none.
  virtual std::string PeerBlobDigest(const std::string& nodeID) = 0;
};

// A replica that reads one author's ops at a time straight from its log,
// so that cutting a batch reads only what goes into it. Without it a batch
// is cut from OpsSince read whole.
class AuthorReader {
 public:
  virtual ~AuthorReader() = default;
  // The ops of author `node` with a sequence above `after`, in sequence
  // order, at most `most` of them, handed to `take` until it returns false
  // (that op is not taken). Fewer than `most` handed over and none refused
  // means the author has no more.
  virtual void EachOpOf(const std::string& node, int64_t after, size_t most,
                        const std::function<bool(const ops::Op&)>& take) = 0;
  // How many ops of `node` with a sequence above `after` are held.
  virtual int64_t CountOpsOf(const std::string& node, int64_t after) = 0;
};

// The local replica whose operations are exchanged. Called from many
// sessions and rounds at once: implementations must be safe for that. The
// optional interfaces are found through the As… members (nullptr: not
// offered).
class Peer {
 public:
  virtual ~Peer() = default;
  // Stores the valid ops not held yet; never fails (the replica handles its
  // own storage trouble).
  virtual Ingested Ingest(const std::vector<ops::Op>& list) = 0;
  // The same for ops a fetch follows at once: a store may leave them for
  // the synced commit that adopts the fetched blob. The default is Ingest.
  virtual Ingested IngestBeforeFetch(const std::vector<ops::Op>& list) { return Ingest(list); }
  // Every op this replica holds that `theirs` lacks.
  virtual std::vector<ops::Op> OpsSince(const VersionVector& theirs) = 0;
  virtual VersionVector Vector() = 0;  // what this replica holds, per author

  virtual AuthorReader* AsAuthorReader() { return nullptr; }
  virtual SnapshotSource* AsSnapshotSource() { return nullptr; }
  virtual Snapshotter* AsSnapshotter() { return nullptr; }
  virtual PeerBlobDigester* AsPeerBlobDigester() { return nullptr; }
};
using PeerPtr = std::shared_ptr<Peer>;

// The sync layer's view of a store adapter P (a copyable value): forwards
// Ingest, IngestBeforeFetch, OpsSince and Vector to P's members
// of those names, and offers the optional interfaces exactly when P has the
// members they need (As… gives nullptr for one P lacks). As thread-safe as
// P. Defined in peer_of.h.
template <class P>
class PeerOf;
// A shared replica wrapping `p`.
template <class P>
PeerPtr WrapPeer(P p);

// ============================================================ identities
// A dial address of another node of the library, as one node tells it to
// another ("addrs" message: {"t": "addrs", "a": [{"node", "host", "port"}]}).
// A node that does not know the message ignores it.
struct ToldAddr {
  std::string NodeID, Host;
  int64_t Port = 0;
  bool operator==(const ToldAddr&) const = default;
};
// The most addresses one "addrs" message carries; a reader takes no more,
// and only those of a sane form (a node id and a host of at most 255
// characters, a port from 1 to 65535).
inline constexpr size_t kMaxToldAddrs = 16;

// Who this node says it is in its hello.
struct Identity {
  std::string NodeID, NodeName;
  std::string Invite;  // invitation secret of a joining node (a secret: never logged)
  bool KeyHolder = false;
  std::string Version;
  // Addresses of the library's other nodes a round tells the node it
  // dialled, after its hello; only over the secure wire with the peer's id
  // pinned.
  std::vector<ToldAddr> Tell{};
  // Version, or the package's EngineVersion when Version is empty.
  std::string version() const;
};

// What a server hands to OnHello. NodeID is the id the secure wire proved
// when the session ran on it. Tls is 1 or -1 (not announced), never 0: a
// hello can raise a recorded secure-wire flag but never lower it.
struct HelloInfo {
  std::string NodeID, Name;
  std::string Host;  // host part of the connection's remote address
  std::string Version;
  int64_t Port = 0, XferPort = 0, Tls = -1, Kh = -1, DhtPort = 0;
  std::string Addr;
  int64_t AddrPort = 0, ListenPort = 0;
  std::string Invite;  // a secret: never logged
  std::string QuicHost;
  int64_t QuicPort = 0, QuicPub = 0, QuicN = 0;
  std::string Res;
};

// The admission guard of a server.
class AccessGuard {
 public:
  struct Admission {
    std::function<void()> Release;  // may be empty
    bool Admitted = false;
    std::string Reason;
  };
  struct Verdict {
    bool Allowed = false;
    std::string Reason;
    // When set, a refused session's peer is told why before the connection
    // closes ("refused" message, see Refusal): a short word for programs
    // ("removed", "invite", "unpaired"), and for a removal who recorded it
    // and when (Unix ms), where known.
    std::string Code{};
    std::string By{};
    int64_t At = 0;
  };
  virtual ~AccessGuard() = default;
  // Called from many connection tasks at once. Admit: before a byte is read
  // (Release runs when the connection ends); Listener wraps the server's
  // listener; NodeOK: a node id the secure wire proved.
  virtual Admission Admit(const std::string& remoteAddr) = 0;
  virtual std::unique_ptr<stream::Listener> Listener(std::unique_ptr<stream::Listener> ln) = 0;
  virtual Verdict NodeOK(const std::string& nodeID) = 0;
  // Asked in place of NodeOK on a session's hello, with the invitation
  // secret the hello presents (empty when none; a secret: never logged).
  // With a guard set, a session is served nothing before a hello it admits.
  virtual Verdict HelloOK(const std::string& nodeID, const std::string& invite) {
    (void)invite;
    return NodeOK(nodeID);
  }
};

// The secure-wire settings of one dial. An empty ExpectNodeID accepts any
// node; a non-empty one pins the node the answering side must prove.
struct SecCfg {
  base::Bytes PrivSeed;  // a secret
  base::Bytes Pub;
  std::string ExpectNodeID;
};

// ====================================================== package settings
// Settings the server and the round read; the node sets those it uses before
// it starts. Read as one copy per use.
struct Settings {
  int64_t ListenPort = 0;  // announced by the round's hello as "lport"
  int64_t QuicPort = 0;    // "qport"
  std::string QuicHost;    // "qhost"
  int64_t QuicPubPort = 0; // "qpub"
  int64_t QuicPorts = 1;   // "qn"
  int64_t DhtPort = 0;     // "dht"
  std::string AdvertiseHost;  // "addr"
  int64_t AdvertisePort = 0;  // "aport"
  std::string EngineVersion;  // announced when an identity has no version
  std::function<std::string()> ResourceReport;  // "res"; unset: empty
  // Asked before an empty member installs a peer's snapshot; unset: yes.
  std::function<bool(const bencode::Dict& shape)> ConfirmShape;
};
// Replace and read the process-wide settings; safe from any thread.
void SetSettings(Settings s);
Settings CurrentSettings();
// The TCP port a node of this process (by node id) listens on, which the
// hellos of its rounds announce as "lport" in place of the settings'
// ListenPort, so that a peer records where to dial it back; 0 forgets it.
// Safe from any thread.
void SetListenPortOf(std::string_view nodeID, int64_t port);
// The port set for the node, or 0.
int64_t ListenPortOf(std::string_view nodeID);

// Fits this process to serving a crowd of peers, a thread each: threads
// started after it get stacks of 1 MiB (unless their default is smaller)
// and the allocator makes at most 4 arenas. glibc fixes its arena limit
// when threads first ask for arenas beyond its test count, so a limit set
// after threads have run is not kept: a program that serves peers calls
// this first thing in main, and an embedding node before it starts
// anything. A server's first Serve calls it too. Does nothing under
// AddressSanitizer, whose allocator is its own; later calls do nothing.
// Safe from any thread.
void FitProcessToCrowds();

// Order-independent digest of a blob list: the hashes sorted byte-wise, each
// fed to SHA-256 followed by a zero byte; 64 lower-case hex digits.
std::string BlobDigest(std::vector<std::string> hashes);
// The text under `key`; empty when missing or not a text.
std::string TextOf(const bencode::Dict& d, std::string_view key);

// ======================================================== blob seeding
// (seed.cpp) A node seeds the blobs it holds as BitTorrent v2 single-file
// torrents, to connections that ask for a blob's info hash.
struct hashTree;  // internal.h: a blob's merkle tree, built when first asked
// One blob offered for seeding. ResolveFile makes a new one per call, so a
// cached tree belongs to one conversation.
struct SeedFile {
  std::string Name;
  std::string Path;  // the blob file on disk
  int64_t Length = 0;
  int64_t PieceLength = 0;
  base::Bytes Info;  // the encoded info dictionary; empty: no metadata served
  std::shared_ptr<hashTree> tree;  // absent until first needed
};

// Another holder of a blob, offered to a seeding peer.
struct PexPeer {
  std::string Host;
  int64_t Port = 0;
};

// ====================================== session requests used from outside
// A request to punch toward a node.
struct Introduction {
  std::string NodeID;
  std::vector<std::string> Addrs;  // "host:port" texts
  uint32_t Token = 0;
  // The first address, or empty.
  std::string Addr() const { return Addrs.empty() ? std::string() : Addrs.front(); }
};
// The "connect" request asking a node to punch toward `nodeID` at `addrs`:
// {"t": "connect", "node", "addrs", "token" (as an integer), "addr" (the
// first address, empty when none)}.
bencode::Dict ConnectMessage(std::string_view nodeID, const std::vector<std::string>& addrs, uint32_t token);
// A fresh punch token from the cryptographic random source.
uint32_t NewPunchToken();

// The next piece of a blob streamed inline by its pusher; none at the end.
using NextPart = std::function<base::Result<std::optional<base::Bytes>>()>;

// The reverse-channel hub a server hands "reverse-open" sessions to.
class ReverseHost {
 public:
  virtual ~ReverseHost() = default;
  // Serves the connection as that node's reverse channel until it closes.
  virtual void Adopt(const std::string& nodeID, wire::Conn& w, stream::ConnPtr c) = 0;
};

// The other request hooks' payloads and hosts (requests.h).
struct ChanPutAnswer; struct ChanWaitAnswer; struct DocFindAnswer; struct DocFindAsk;
struct EstimateAnswer; struct EstimatePeerResult; struct QueryOutcome; struct QueryPeerResult;
struct RecallAnswer; struct RecallAsk; struct ViewSpec; class SubscriptionHost;

// ============================================================== server
class Reachback;

// The listening side of a node. Fill the fields, then Listen, then Serve
// (usually on a task of its own), finally Close. Fields are not changed
// after Listen. Hooks are called from many connection tasks at once.
class Server {
 public:
  Server();
  ~Server();  // closes the listener and every connection, waits for their tasks
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Library;
  // With a guard, a sync session must prove its node id on the secure wire:
  // the guard is asked about proven ids only.
  std::shared_ptr<AccessGuard> Access;
  // May blobs be seeded to, or message stream encryption be accepted from,
  // a connection that proved no node id. Unset: yes.
  std::function<bool(const std::string& remoteAddr)> SeedAllowed;
  // May a node proven by the secure wire be seeded to. Unset: falls back to
  // SeedAllowed.
  std::function<bool(const std::string& nodeID)> SeedAllowedID;
  // Told the address of a secure peer whose node id SeedAllowedID accepts.
  std::function<void(const std::string& remoteAddr)> Vouch;
  sync::Identity Identity;
  // The replica served. Without one, "vector" and "ops" end the session.
  PeerPtr Local;
  int Port = 0, XferPort = 0;
  std::function<std::vector<std::string>()> Blobs;
  std::function<std::string()> BlobsDigest;
  base::Log Log;
  base::Bytes PrivSeed;  // 32-byte Ed25519 seed of the node key (a secret)
  base::Bytes Pub;
  std::function<void(const HelloInfo&)> OnHello;
  // Told the node id the secure wire proved of a peer whose vector this
  // server answered with its ops (it pulled the log); unset: nothing.
  std::function<void(const std::string& nodeID)> OnServed;
  // The addresses to tell a node whose hello was admitted, by the id the
  // secure wire proved; unset or empty: nothing is told.
  std::function<std::vector<ToldAddr>(const std::string& nodeID)> TellAddrs;
  // Told by a node the secure wire proved and whose hello was admitted:
  // at most kMaxToldAddrs, checked for form only.
  std::function<void(const std::string& nodeID, const std::vector<ToldAddr>& addrs)> OnAddrs;
  // Further info hashes a message-stream-encryption peer may ask for.
  std::function<std::vector<InfoHash>()> SeedInfohashes;
  // The blob a seeding connection asks for; none: nothing is seeded and the
  // connection is closed without a reply.
  std::function<std::optional<SeedFile>(const InfoHash&)> ResolveFile;
  // Called on the session's task; the session waits. Unset: refused.
  // Fetch the blob from the asker (host from the connection, its port).
  std::function<base::Status(const std::string& hash, const std::string& host, int64_t port)> OnPull;
  // Runs on a task of its own. Asked only by this machine or by a node the
  // secure wire proved (and the guard admits).
  std::function<base::Status(const Introduction&)> OnConnect;
  std::shared_ptr<ReverseHost> Reverse;
  // Told every hello OnHello is told; its verdict goes back as "revwant".
  std::shared_ptr<sync::Reachback> Reachback;

  // A listener already bound (Port is its port): Listen takes it instead of
  // binding again, so that no other program can take the port between.
  std::unique_ptr<stream::Listener> Bound;

  // Opens the listener on ":Port" (or takes Bound) and writes the bound
  // port back; fails as the bind fails.
  base::Status Listen();
  // Accepts until Close (then succeeds); each connection is served on a
  // task of its own. "sync: Serve before Listen" without a listener.
  base::Status Serve();
  // Closes the listener; sessions in progress go on until they end.
  void Close();
  // Ends every connection served to the node the secure wire proved to be
  // `nodeID` (letter case ignored): its sessions, seeding and reverse
  // channel alike, as a guard that now refuses the node wants. New ones
  // are the guard's to refuse. Answers how many were closed; any task.
  size_t DropNode(std::string_view nodeID);

  // Serves one connection on the caller's task (framing detection,
  // handshake, session) and closes it at the end; QUIC and other
  // transports use it. It takes a place among the listener's connections,
  // under the same limits. Safe from many tasks at once.
  void ServeConn(stream::ConnPtr c);

  // ---- hooks and calls the node and this component's own files use; their
  // payload types are in requests.h.

  // Extra sections of the "shape" answer.
  std::function<std::vector<bencode::Dict>()> Nodes, Pipelines, Notebooks, Stores;
  std::function<bencode::Dict()> SelfRes;
  // Other holders of a blob, told to seeding peers. Unset: none.
  std::function<std::vector<PexPeer>(const InfoHash&)> PexPeers;

  // ---- session requests (requests.cpp). Called on the session's task
  // unless stated; the session waits for them. Unset: the kind's refusal.
  // Take the blob streamed by the asker, which cannot be dialled back.
  std::function<base::Status(const std::string& hash, const NextPart& next)> OnPullInline;
  std::function<QueryOutcome(const std::string& sql, const std::vector<ViewSpec>& views, int64_t threads)> OnQuery;
  std::function<RecallAnswer(const RecallAsk&)> OnRecall;
  std::function<DocFindAnswer(const DocFindAsk&)> OnDocFind;
  std::function<EstimateAnswer(const std::string& shape, int64_t n, int64_t budgetMs)> OnEstimate;
  std::function<std::string(const std::string& table)> OnReplicate;
  std::function<std::string()> OnUpdateNow;
  // Channels: called with the node id the secure wire proved.
  std::function<ChanPutAnswer(const std::string& nodeID, const std::string& channel, const std::string& msgs)>
      OnChanPut;
  std::function<ChanWaitAnswer(const std::string& nodeID, const std::string& channel, int64_t after,
                               int64_t waitMs)>
      OnChanWait;
  // A "chan-wait" that names messages the asker refused for good (JSON text
  // of an object from id to reason): called before OnChanWait.
  std::function<void(const std::string& nodeID, const std::string& channel, const std::string& refused)>
      OnChanRefused;
  std::function<base::Result<std::vector<std::string>>(const std::string& target,
                                                       const std::vector<std::string>& addrs, uint32_t token)>
      OnRendezvous;
  std::shared_ptr<SubscriptionHost> Subs;

  // Listen, then Serve; the first error of either.
  base::Status ListenAndServe();

  // The listener, the connections served and the server's own calls
  // (framing detection, seeding, channel-only sessions): defined in
  // internal.h, so that they change without rebuilding callers.
  struct Impl;

 private:
  // This component's files reach the mechanism through this one call
  // (internal.h).
  friend Impl& ImplOf(Server& s);
  std::unique_ptr<Impl> impl_;
};

// ================================================================= round
// The outcome of one sync round.
struct Result {
  int64_t Sent = 0;      // ops sent to the peer (the batch size)
  int64_t Received = 0;  // ops of the peer's batch accepted here
  int64_t Rejected = 0;  // ops of the peer's batch rejected here
  bencode::Dict Shape;   // the peer's library description, when asked
  int64_t SnapshotFiles = 0;  // live files of a snapshot installed by the round
  // What the peer's hello announced (as in HelloInfo).
  std::string PeerNode, PeerName, PeerVersion, PeerRes, PeerAddr, PeerQuicHost;
  int64_t PeerTls = 0, PeerXferPort = 0, PeerKh = -1, PeerDht = 0, PeerAddrPort = 0, PeerRev = -1;
  int64_t PeerQuicPort = 0, PeerQuicPub = 0, PeerQuicN = 0;
  bool Secured = false;  // the round ran over the secure wire
  std::vector<std::string> PeerBlobs;  // the peer's blob list, unless unchanged
  // What the pinned peer told of its library's other nodes (see ToldAddr).
  std::vector<ToldAddr> PeerAddrs;
  bool PeerBlobsSame = false;
  bool SentMore = false, MoreToReceive = false, MoreKnown = false;
  // Blobs the peer took on the round's own session (KeptSessions::Options::Carry):
  // how many, and their hashes, which the peer's blob list now holds too.
  int64_t Carried = 0;
  std::vector<std::string> CarriedHashes;

  // Another round is worth running.
  bool Backlog() const { return SentMore || MoreToReceive || (!MoreKnown && Received >= 256); }
};

extern const base::Error ErrDeclined;  // "declined": ConfirmShape said no
// An invitation or a snapshot travels only over the secure wire with the
// peer's node id pinned; a round without such settings fails with these.
extern const base::Error ErrInviteNeedsSecure;
extern const base::Error ErrSnapshotNeedsSecure;

// The detail of a round's failure when the server's guard refused this node
// and said why (base::As<Refusal>). Servers that do not say why just close,
// and the round fails as a broken connection.
struct Refusal {
  std::string Code;    // "removed", "invite", "unpaired", or another word
  std::string Reason;  // the server's reason, for people
  std::string Peer;    // the refusing node's name, from its hello
  std::string By;      // for a removal: who recorded it, where the server knows
  int64_t At = 0;      // for a removal: when, Unix ms; 0 when not known
};

// Sessions a node keeps open to its peers between rounds, so that a round
// after the first with the same peer costs no dial and no secure handshake.
// Only a round over the secure wire to a pinned node id, without an
// invitation and without a snapshot, is kept, and only with a server whose
// hello offers it ("keep", its idle time-out in seconds); the round's hello
// asks for it ("keep" 1). Both sides then end a round with "bye" each and
// the session waits for the next round's vector; a peer that does not offer
// it gets rounds that end as before. What it holds is bounded: at most one
// session per peer (by node id), at most `Most` in all (the least recently
// used goes), none idle longer than `Idle` or than the server's own idle
// time-out less a margin; an idle one is closed by the next use of the
// pool, and every one by Close. There is no thread of its own. A round on a
// kept session that finds it ended before anything of the round came back
// (the peer restarted, or closed it idle) dials afresh at once.
// A blob a round carries to its peer: its hash and the file that holds it.
struct CarriedBlob {
  std::string Hash, Path;
};
// The largest batch whose blobs a round carries: a save's round, not a
// catch-up's.
inline constexpr size_t kCarryOps = 16;

class KeptSessions {
 public:
  struct Options {
    size_t Most = 16;
    base::Duration Idle = std::chrono::seconds(30);
    // The clock idle times are measured by; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> Now;
    // The small blobs a round on this pool hands the peer on its own
    // session, after the ops it sends that name them, so that the peer
    // need not dial back for them: given the peer's node id and the ops
    // the round sends (a batch of at most kCarryOps), the hash and local
    // file of each. Only a pinned secure round carries; the peer takes
    // each through its inline pull, and one it does not take it fetches
    // as before. Called on the round's task; empty: nothing is carried.
    std::function<std::vector<CarriedBlob>(const std::string& peerNode, const std::vector<ops::Op>& sent)> Carry;
  };
  KeptSessions();
  explicit KeptSessions(Options o);
  ~KeptSessions();  // Close
  KeptSessions(const KeptSessions&) = delete;
  KeptSessions& operator=(const KeptSessions&) = delete;
  // Closes every kept session; a round under way on one closes it when it
  // ends. Rounds after this dial as if there were no pool. Any task.
  void Close();
  // Closes the sessions kept with the node `nodeID` (a device removed from
  // the library); how many. Any task.
  size_t Drop(std::string_view nodeID);
  // How many sessions are kept now. Any task.
  size_t Held() const;

  struct Impl;
  friend Impl& ImplOf(KeptSessions& k);

 private:
  std::shared_ptr<Impl> impl_;
};

// One replication exchange with the sync server at host:port. `timeout`
// bounds every wait of the round and must be positive. With `sec` the round
// runs over the secure wire. With `keep` (may be null) it runs on a session
// kept from an earlier round with the same peer when there is one, and
// leaves its session there when the server offers that. Fails with the
// dial's error (recorded with DialFailed), "secure: ...", "handshake: ...",
// the sentinels above, or, when the server's guard refused this node and
// said why, an error with a Refusal detail.
base::Result<Result> SyncWithSecure(std::string_view host, int port, std::string_view library, Peer& local,
                                    base::Duration timeout, const std::optional<SecCfg>& sec,
                                    const sync::Identity& id, KeptSessions* keep = nullptr);

// ======================================================= failure table
struct DialStat {
  std::string Op;
  std::string Peer;
  std::string Err;  // text of the last error
  int64_t N = 0;
};
// Records a failed operation against a peer ("host:port"); an empty error
// is ignored. The table is process-wide; both calls are safe from any thread.
void DialFailed(std::string_view op, std::string_view peer, const base::Error& err);
// Every entry, highest count first.
std::vector<DialStat> DialFailures();

// ================================================================ traces
// Process-wide switches of the layer's trace output on standard error, each
// seeded once from the environment at program start and then switched only
// here (the environment itself is never written while the process runs).
// Read at each traced event; safe from any thread.
//
// The round trace ("sync-trace %8.3fs %s"): on when QUORL_SYNC_TRACE was
// non-empty at start.
void SetTrace(bool on);
bool TraceOn();
// The peer-exchange lines of blob seeding: on when QUORL_PEX_DEBUG was
// non-empty at start.
void SetPexDebug(bool on);
bool PexDebugOn();

// ============================================================== dialler
// (transport.cpp) Every outgoing connection of the peer protocol. A peer is
// known by its TCP address ("host:port", stream::JoinHostPort); the
// transport memory, filled by the rounds, may know its QUIC addresses, node
// id and QUIC port count. A dial races QUIC against TCP (QUIC first unless it
// lost there lately) and may fall back to punching toward the node id. With
// no QUIC dialler installed (the desktop application) every dial is TCP.

// The sentinel of a QUIC attempt that could not take place at all.
extern const base::Error ErrNoQuic;  // "no quic transport or candidates"

// Dials one QUIC address ("host:port") within the context's deadline.
using QuicDialFn = std::function<base::Result<stream::ConnPtr>(const base::Context& ctx, const std::string& addr)>;
// Reaches a node by punching through both routers.
using PunchFn = std::function<base::Result<stream::ConnPtr>(const std::string& nodeID, base::Duration timeout)>;

// The clock the dialler's timing reads. Unset members: the steady clock.
struct Clock {
  std::function<base::SteadyTime()> Now;
  // Waits `d`, or until ctx ends; true when the full time passed.
  std::function<bool(base::Duration d, const base::Context& ctx)> Sleep;
};

// The dialler's hooks and timing; none installed by default. Read as one
// copy per dial. A losing attempt may end after its dial returned: what a
// hook or the clock captures must outlive that.
struct Transport {
  QuicDialFn QuicDial;     // the node's QUIC endpoint (installed by a join)
  QuicDialFn QuicDialOwn;  // the node's own QUIC dialler for bulk transfers
  PunchFn ReachByPunch;
  // How long TCP waits for QUIC before it starts.
  base::Duration QuicHeadStart = std::chrono::milliseconds(300);
  // How long after QUIC lost a race at an address TCP starts at once there.
  base::Duration QuicLostFor = std::chrono::minutes(10);
  // Least time between two punch attempts toward one node id.
  base::Duration PunchCooldown = std::chrono::seconds(120);
  sync::Clock Clock;
};
// Replace and read the process-wide dialler settings; safe from any thread.
void SetTransport(Transport t);
Transport CurrentTransport();

// A connected byte stream to host:port, or the dial's error. QUIC (over the
// remembered candidates, each with its share of `timeout`) races TCP (with
// the whole `timeout`, after the head start); the first connection wins and
// a later one is closed. When both fail and `punch` is set, a punch hook is
// installed and QUORL_NO_PUNCH is empty, the node remembered at the address
// is punched toward (at most once per PunchCooldown). On failure the TCP
// error. `ctx` ends the attempts early. Safe from any task.
base::Result<stream::ConnPtr> Dial(std::string_view host, int port, base::Duration timeout, bool punch,
                                   const base::Context& ctx = {});
// The dial for bulk blob transfer: with QuicDialOwn installed, a race over
// bulkCandidates through it; otherwise, or when that fails, Dial with
// punching allowed.
base::Result<stream::ConnPtr> DialPeerBulk(std::string_view host, int port, base::Duration timeout);

// Transport memory, keyed by TCP address; process-wide, in memory only,
// safe from any thread. RememberNode ignores an empty address or id; RememberQUIC drops empty
// entries and forgets the address when none is left; RememberPorts forgets
// it for a count of 1 or less.
void RememberNode(std::string_view addr, std::string_view nodeID);
void RememberQUIC(std::string_view addr, const std::vector<std::string>& quicAddrs);
void RememberPorts(std::string_view addr, int64_t count);
std::string NodeFor(std::string_view addr);               // empty when none
std::vector<std::string> QUICFor(std::string_view addr);  // empty when none
int64_t PortsFor(std::string_view addr);                  // 1 when none
// (connections won by QUIC, by TCP) since the process started.
std::pair<uint64_t, uint64_t> TransportCounts();

// A QUIC endpoint's accepting side.
class QUICAccepter {
 public:
  virtual ~QUICAccepter() = default;
  // Accepts until ctx ends; `handle` serves each connection to its end.
  virtual base::Status Serve(const base::Context& ctx, std::function<void(stream::ConnPtr)> handle) = 0;
};
// An accepter that can admit or refuse a peer before serving it.
class QUICAdmitter {
 public:
  virtual ~QUICAdmitter() = default;
  virtual void SetAdmit(std::function<AccessGuard::Admission(const std::string& remoteAddr)> admit) = 0;
};
// Serves the sync protocol over a QUIC endpoint: each accepted connection is
// served as a TCP one is (Server::ServeConn); an accepter that is also a
// QUICAdmitter gets the server's guard's Admit. Returns what Serve returns.
base::Status ServeQUIC(Server& srv, const base::Context& ctx, QUICAccepter& acceptor);

// One request and its answer on a fresh connection (never punched): the
// peer-wire handshake on the library's topic, the extension handshake, the
// request under the peer's id for the sync extension, and the first message
// after it that is not a hello. No hello of this node is sent. The whole
// exchange shares one deadline `timeout` ahead. A dial failure is recorded
// as "rendezvous"; "peer does not support quorl_sync" when the peer names
// no id for it.
base::Result<bencode::Dict> RequestOnce(std::string_view host, int port, std::string_view library,
                                        const bencode::Dict& request, base::Duration timeout);

// ================================= request clients (client.cpp, push.cpp)
struct PushOptions {
  std::string BlobPath;  // the blob's bytes, streamed when the peer cannot dial back
  std::function<void(int64_t sent, int64_t total)> Progress;
  // Called once the request is on its way, before any answer is read: the
  // pusher's own work that may overlap the peer's (finishing the start of
  // the seed server on `servePort`, whose listener must already be bound).
  std::function<void()> Meanwhile = nullptr;
};
// Exchanges one batch of ops with the peer and asks it to take the blob
// `hash` from the seed server on `servePort` of this node, or inline; fails
// as the dial, the exchange or the peer's answer fails. The pull is asked
// together with this node's vector; a peer that lacks ops of this node
// waits for them before it pulls.
base::Status PushWith(std::string_view host, int port, std::string_view library, const sync::Identity& id,
                      Peer& local, std::string_view hash, int64_t servePort, const std::optional<SecCfg>& sec,
                      base::Duration timeout, const std::optional<PushOptions>& opt);

// ===================================================== reverse channels
// (reverse.cpp) A node nobody can dial keeps a connection open to one that
// can and answers requests sent back over it. The hub is the reachable
// side: it keeps one channel per node id (only an id the secure wire
// proved) and routes each answer to its waiting requester by "id".

inline constexpr base::Duration kReverseDeliver = std::chrono::seconds(120);

// Sends one message of a streamed answer; returns the write error.
using ReverseSend = std::function<base::Status(bencode::Dict)>;
// Answers one request arriving over a reverse channel: the reply (none: an
// empty one), after streaming any parts through `send`.
using ReverseHandler =
    std::function<base::Result<std::optional<bencode::Dict>>(const bencode::Dict& req, const ReverseSend& send)>;

class ReverseHub final : public ReverseHost {
 public:
  ReverseHub();
  ~ReverseHub() override;
  ReverseHub(const ReverseHub&) = delete;
  ReverseHub& operator=(const ReverseHub&) = delete;

  base::Log Log;
  // Longest wait to hand a received message to its requester.
  base::Duration DeliverWait = kReverseDeliver;

  // Serves the connection as the channel of `nodeID` until it ends; a newer
  // channel of the same node replaces (and shuts) the older one. An empty
  // id is refused: the caller passes only the id its secure wire proved.
  void Adopt(const std::string& nodeID, wire::Conn& w, stream::ConnPtr c) override;
  // The blob, checked against its content address before it is written to
  // `dest`; the bytes written. Fails when the node has no channel, the
  // answer does not come within `timeout`, or the bytes do not match.
  base::Result<int64_t> FetchReverse(const std::string& nodeID, const std::string& hash, const std::string& dest,
                                     base::Duration timeout);

  // ---- requests over a channel: this component's own files, the console's
  // peer routes and the distributed SQL coordinator send them.

  std::vector<std::string> Peers();
  bool Has(const std::string& nodeID);

  base::Result<bencode::Dict> Do(const std::string& nodeID, const bencode::Dict& req, base::Duration timeout);
  // Calls onMsg with every message of the answer until it says done (true)
  // or fails; `timeout` bounds each wait for the next message.
  base::Status DoStream(const std::string& nodeID, const bencode::Dict& req, base::Duration timeout,
                        const std::function<base::Result<bool>(const bencode::Dict&)>& onMsg);

  base::Status PingReverse(const std::string& nodeID, base::Duration timeout);
  // Seconds -1 with every failure.
  base::Result<EstimatePeerResult> EstimateReverse(const std::string& nodeID, std::string_view library,
                                                   std::string_view shape, int64_t n, int64_t budgetMs,
                                                   base::Duration timeout);
  base::Result<QueryPeerResult> QueryReverse(const std::string& nodeID, std::string_view sql,
                                             const std::vector<ViewSpec>& views, const std::string& spillPath,
                                             base::Duration timeout, int64_t threads);
  base::Result<std::vector<std::string>> BlobsReverse(const std::string& nodeID, base::Duration timeout);
  struct Chan;

 private:
  // The channel table (reverse.cpp).
  struct State;
  std::unique_ptr<State> s_;
};

// The dialling end: keeps a channel open to each target that asked for one
// and answers the requests that arrive over it through Handler. Each target
// has a task that re-opens its channel after pauses of 2, 4 … 64 s.
class ReverseKeeper {
 public:
  ReverseKeeper() = default;
  // Stops every target and waits for their tasks.
  ~ReverseKeeper();
  ReverseKeeper(const ReverseKeeper&) = delete;
  ReverseKeeper& operator=(const ReverseKeeper&) = delete;

  std::string Library;
  sync::Identity ID;
  ReverseHandler Handler;  // required
  base::Log Log;
  int Max = 0;  // targets (pinned ones included) from which unpinned ones are refused; < 1: 32
  // The secure-wire settings for a target, asked before every channel life:
  // the channel then runs with the target's id pinned.
  std::function<std::optional<SecCfg>(const std::string& host, int port)> Secure;
  // Waits out a pause between channel lives; false when stopped meanwhile.
  // Unset: a real wait. Tests replace it.
  std::function<bool(base::Duration pause, const base::Context& stop)> Pause;

  // Start (or stop) keeping a channel to host:port; safe from any thread.
  void Want(const std::string& host, int port, bool pinned);
  void Unwant(const std::string& host, int port);
  // 1: the peer cannot dial this node and wants a channel; 0: it can.
  void Apply(const std::string& host, int port, int64_t verdict);
  std::vector<std::string> Targets();

 private:
  struct Target;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Target>> on_;
  std::vector<std::shared_ptr<Target>> gone_;
};

// ============================================================ reach-back
// (reachback.cpp) Whether this node can dial a peer back. Every hello the
// server records is noted; a background probe opens (and at once closes) a
// TCP connection to the peer's address and leaves a verdict per node id,
// which the server sends back as "revwant": a peer this node cannot dial
// keeps a reverse channel to it.

class Reachback {
 public:
  Reachback();
  // Cancels the probes still running and waits for them.
  ~Reachback();
  Reachback(const Reachback&) = delete;
  Reachback& operator=(const Reachback&) = delete;

  // Where this node knows a peer can be reached; an empty host or a port
  // below 1 when it does not.
  std::function<std::pair<std::string, int64_t>(const std::string& nodeID)> Address;
  // A connect test in place of the TCP one.
  std::function<base::Status(const std::string& host, int64_t port, base::Duration timeout)> Dial;
  base::Log Log;
  // The clock verdicts are dated by. Unset: the steady clock.
  std::function<base::SteadyTime()> Now;

  // Records a hello and may start a probe of its node.
  void Note(const HelloInfo& h);
  // (wants a reverse channel, verdict known): (false, false) before the
  // first verdict and while a moved address is being probed.
  std::pair<bool, bool> WantsReverse(const std::string& nodeID);
  // node id -> dialable, for every node with a verdict.
  std::map<std::string, bool> Verdicts();
  // Waits until no probe runs.
  void WaitProbes();

  struct State;

 private:
  base::SteadyTime now() const;
  void probe(const std::string& nodeID, const std::string& host, int64_t port);
  base::Status dial(const std::string& host, int64_t port);

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, State> v_;
  int running_ = 0;
  base::Context ctx_;
  base::Context::CancelFn cancel_;
};

}  // namespace quorl::sync

#include "engine/sync/peer_of.h"
