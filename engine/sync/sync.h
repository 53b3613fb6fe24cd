// The sync layer: the server every node runs on its sync port, the session
// messages that replicate a library over the peer wire, the client's sync
// round, the process-wide failure table and the dialler with its transport
// memory.
//
// A sync session is a loop of bencoded extension messages on the library
// topic, each naming its kind under "t". The server finds out from the first
// 20 bytes of a connection whether it speaks the secure wire, the plain peer
// wire or message stream encryption, then runs the session. A round is the
// client side of one exchange: hello, version vectors, one batch of missing
// operations each way, bye.
//
// The store is reached only through the `Peer` interface below (and the
// optional interfaces a replica may also offer), so the store does not depend
// on this component: `PeerOf<P>` adapts any type with the same-named members.
//
// Files: server.cpp (listener, framing detection, admission, session loop,
// slots), replication.cpp (the replication kinds a server answers), frames.cpp
// (ops frames, compression, batching, versions, digests), round.cpp (the sync
// round), transport.cpp (dialler, transport memory, QUIC serving, one-shot
// requests),
// failures.cpp (failure table and trace), conns.cpp (connection wrappers),
// requests.cpp (the request kinds a session answers), client.cpp (peek,
// push, remote query, estimate, update-now and replicate clients),
// sessions.cpp (request sessions, channel-only serving), subs.cpp
// (subscription registry, shard hashing).
#pragma once

#include <array>
#include <concepts>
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
#include <type_traits>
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

class SnapshotSource;
class Snapshotter;
class PeerBlobDigester;

// The local replica whose operations are exchanged. Called from many
// sessions and rounds at once: implementations must be safe for that. The
// optional interfaces are found through the As… members (nullptr: not
// offered).
class Peer {
 public:
  virtual ~Peer() = default;
  virtual Ingested Ingest(const std::vector<ops::Op>& list) = 0;
  // Every op this replica holds that `theirs` lacks.
  virtual std::vector<ops::Op> OpsSince(const VersionVector& theirs) = 0;
  virtual VersionVector Vector() = 0;
  // The ops of OpsSince(theirs), in its order, handed to `take` until it
  // returns false (that op is not taken); returns how many `theirs` lacks in
  // all. The default reads OpsSince whole; a replica that reads its log from
  // a cursor overrides it, so that cutting one batch reads only that batch.
  virtual int64_t EachOpSince(const VersionVector& theirs, const std::function<bool(const ops::Op&)>& take);

  virtual SnapshotSource* AsSnapshotSource() { return nullptr; }
  virtual Snapshotter* AsSnapshotter() { return nullptr; }
  virtual PeerBlobDigester* AsPeerBlobDigester() { return nullptr; }
};
using PeerPtr = std::shared_ptr<Peer>;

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

namespace detail {

template <class P>
concept HasSnapshotSource = requires(P& p) {
  p.Shape();
  p.Snapshot();
};
template <class P>
concept HasSnapshotter = requires(P& p, const base::Bytes& b) {
  p.ApplySnapshot(b);
  { p.NeedsSnapshot() } -> std::convertible_to<bool>;
};
template <class P>
concept HasEachOpSince = requires(P& p, const VersionVector& v, const std::function<bool(const ops::Op&)>& f) {
  { p.EachOpSince(v, f) } -> std::convertible_to<int64_t>;
};
template <class P>
concept HasPeerBlobDigest = requires(P& p, const std::string& id) {
  { p.PeerBlobDigest(id) } -> std::convertible_to<std::string>;
};

template <class R>
Ingested ToIngested(const R& r) {
  if constexpr (requires { r.Added; r.Rejected; })
    return {static_cast<int64_t>(r.Added), static_cast<int64_t>(r.Rejected)};
  else if constexpr (requires { r.Accepted; r.Rejected; })
    return {static_cast<int64_t>(r.Accepted), static_cast<int64_t>(r.Rejected)};
  else
    return {static_cast<int64_t>(std::get<0>(r)), static_cast<int64_t>(std::get<1>(r))};
}

base::Error NotOffered(std::string_view what);

}  // namespace detail

// The sync layer's view of a store adapter: forwards Ingest, OpsSince and
// Vector to P's members of those names, and offers the optional interfaces
// exactly when P has the members they need.
template <class P>
class PeerOf final : public Peer, public SnapshotSource, public Snapshotter, public PeerBlobDigester {
 public:
  explicit PeerOf(P p) : p_(std::move(p)) {}
  P& Inner() { return p_; }

  Ingested Ingest(const std::vector<ops::Op>& list) override { return detail::ToIngested(p_.Ingest(list)); }
  std::vector<ops::Op> OpsSince(const VersionVector& theirs) override { return p_.OpsSince(theirs); }
  int64_t EachOpSince(const VersionVector& theirs, const std::function<bool(const ops::Op&)>& take) override {
    if constexpr (detail::HasEachOpSince<P>)
      return static_cast<int64_t>(p_.EachOpSince(theirs, take));
    else
      return Peer::EachOpSince(theirs, take);
  }
  VersionVector Vector() override {
    VersionVector out;
    for (const auto& [k, v] : p_.Vector()) out.emplace(k, static_cast<int64_t>(v));
    return out;
  }

  SnapshotSource* AsSnapshotSource() override {
    if constexpr (detail::HasSnapshotSource<P>) return this;
    return nullptr;
  }
  Snapshotter* AsSnapshotter() override {
    if constexpr (detail::HasSnapshotter<P>) return this;
    return nullptr;
  }
  PeerBlobDigester* AsPeerBlobDigester() override {
    if constexpr (detail::HasPeerBlobDigest<P>) return this;
    return nullptr;
  }

  base::Result<bencode::Dict> Shape() override {
    if constexpr (detail::HasSnapshotSource<P>) {
      auto r = p_.Shape();
      if (!r) return base::Fail(r.error());
      bencode::Dict d;
      for (const auto& [k, v] : *r) d.insert_or_assign(std::string(k), bencode::Value(v));
      return d;
    } else {
      return base::Fail(detail::NotOffered("shape"));
    }
  }
  base::Result<base::Bytes> Snapshot() override {
    if constexpr (detail::HasSnapshotSource<P>) {
      auto r = p_.Snapshot();
      if (!r) return base::Fail(r.error());
      return base::Bytes(r->begin(), r->end());
    } else {
      return base::Fail(detail::NotOffered("snapshot"));
    }
  }
  base::Result<int64_t> ApplySnapshot(const base::Bytes& gz) override {
    if constexpr (detail::HasSnapshotter<P>) {
      auto r = p_.ApplySnapshot(gz);
      if (!r) return base::Fail(r.error());
      return static_cast<int64_t>(*r);
    } else {
      return base::Fail(detail::NotOffered("apply snapshot"));
    }
  }
  bool NeedsSnapshot() override {
    if constexpr (detail::HasSnapshotter<P>) return p_.NeedsSnapshot();
    return false;
  }
  std::string PeerBlobDigest(const std::string& nodeID) override {
    if constexpr (detail::HasPeerBlobDigest<P>) return p_.PeerBlobDigest(nodeID);
    return {};
  }

 private:
  P p_;
};

template <class P>
PeerPtr WrapPeer(P p) {
  return std::make_shared<PeerOf<P>>(std::move(p));
}

// ============================================================ identities

// Who this node says it is in its hello.
struct Identity {
  std::string NodeID;
  std::string NodeName;
  std::string Invite;  // invitation secret of a joining node (a secret: never logged)
  bool KeyHolder = false;
  std::string Version;
  // Version, or the package's EngineVersion when Version is empty.
  std::string version() const;
};

// What a server hands to OnHello. NodeID is the id the secure wire proved
// when the session ran on it. Tls is 1 or -1 (not announced), never 0: a
// hello can raise a recorded secure-wire flag but never lower it.
struct HelloInfo {
  std::string NodeID;
  std::string Name;
  std::string Host;  // host part of the connection's remote address
  std::string Version;
  int64_t Port = 0;
  int64_t XferPort = 0;
  int64_t Tls = -1;
  int64_t Kh = -1;
  int64_t DhtPort = 0;
  std::string Addr;
  int64_t AddrPort = 0;
  int64_t ListenPort = 0;
  std::string Invite;  // a secret: never logged
  std::string QuicHost;
  int64_t QuicPort = 0;
  int64_t QuicPub = 0;
  int64_t QuicN = 0;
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
void SetSettings(Settings s);
Settings CurrentSettings();

// ============================================================ messages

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

// Order-independent digest of a blob list: the hashes sorted byte-wise, each
// fed to SHA-256 followed by one zero byte; 64 lower-case hex digits.
std::string BlobDigest(std::vector<std::string> hashes);

// gzip at level 1, and gunzip of at most `limit` output bytes (more is an
// error: a peer's frame never inflates without bound).
base::Bytes GzipBytes(std::span<const uint8_t> data);
base::Result<base::Bytes> GunzipBytes(std::span<const uint8_t> gz, size_t limit);

// One batch cut from a list of ops: the first N ops whose estimated JSON size
// (2 + each op's JSON length + 1) stays within kOpBatchLimit, never fewer
// than one; `more` when ops were left out. `json` is the batch's JSON list.
struct Batch {
  size_t N = 0;
  bool More = false;
  std::string JSON;
  int64_t Missing = 0;  // the ops the batch was cut from, taken or not
};
Batch BatchOps(const std::vector<ops::Op>& list, size_t limit = kOpBatchLimit);
// The same batch cut from the ops `theirs` lacks, read from `local` through
// EachOpSince: only the ops that go into the batch are read.
Batch BatchSince(Peer& local, const VersionVector& theirs, size_t limit = kOpBatchLimit);

// {"t": "ops", "z": gzip(json)} when the peer accepts compression and the
// JSON is longer than 1,024 bytes; otherwise {"t": "ops", "ops": json}.
bencode::Dict OpsFrame(const std::string& json, bool peerZ);
// The JSON text of an ops message ("z" gunzipped with the bound, else "ops").
base::Result<std::string> OpsBody(const bencode::Dict& msg);

// Whether a version text is at least major.minor (empty, "dev" and texts
// that are not two numbers count as new enough).
bool VersionAtLeast(std::string_view version, int64_t major, int64_t minor);
// Whether the sender of this hello can describe its library.
bool HelloCanShape(const bencode::Dict& hello);

// Readers of message keys: a missing key or one of another type counts as
// absent (0 or `def`, empty text).
int64_t IntOf(const bencode::Dict& d, std::string_view key, int64_t def = 0);
std::string TextOf(const bencode::Dict& d, std::string_view key);

// ======================================================== blob seeding
// (seed.cpp) A node seeds the blobs it holds as BitTorrent v2 single-file
// torrents: the dispatcher hands a connection that asks for a blob's info
// hash to Server::seedFile.

// Every layer of a blob's merkle tree, the padded 16 KiB block digests first
// and the single root last. Built on the first hash request of a
// conversation, from one pass over the blob file.
struct hashTree {
  std::vector<std::vector<base::Hash32>> layers;
  bool built = false;
};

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

// ================================== session requests: the server's hook types
// (requests.cpp) Besides replication, a session answers requests. Each kind
// is served by a hook another subsystem fills; an unset hook gets the
// kind's refusal answer.

// One view a remote SQL partial binds: its member blobs and local paths.
struct ViewSpec {
  std::string View;
  std::vector<std::string> Hashes;
  std::vector<std::string> Paths;           // left out of the JSON when empty
  std::map<std::string, std::string> From;  // left out of the JSON when empty
};
// The JSON list of views, as "views" carries it.
std::string ViewsJSON(const std::vector<ViewSpec>& views);
// "bad views" when the text is not a JSON list of view objects.
base::Result<std::vector<ViewSpec>> ParseViews(std::string_view json);

// A request to punch toward a node.
struct Introduction {
  std::string NodeID;
  std::vector<std::string> Addrs;  // "host:port" texts
  uint32_t Token = 0;
  // The first address, or empty.
  std::string Addr() const { return Addrs.empty() ? std::string() : Addrs.front(); }
};
// The introduction a "connect" message carries: the texts of "addrs" in
// order, or else its "addr"; the low 32 bits of "token". Without any
// address: the node id and token read, and ErrNoPunchAddress.
extern const base::Error ErrNoPunchAddress;  // "connect message names no address to punch to"
std::pair<Introduction, base::Error> ParseIntroduction(const bencode::Dict& msg);
// The "connect" request asking a node to punch toward `nodeID` at `addrs`:
// {"t": "connect", "node", "addrs", "token" (as an integer), "addr" (the
// first address, empty when none)}.
bencode::Dict ConnectMessage(std::string_view nodeID, const std::vector<std::string>& addrs, uint32_t token);
// A fresh punch token from the cryptographic random source.
uint32_t NewPunchToken();

// The next piece of a blob streamed inline by its pusher: the bytes, or
// none at the end of the stream.
using NextPart = std::function<base::Result<std::optional<base::Bytes>>()>;

// What a SQL partial produced: a complete result file the server streams
// and then deletes, or an error (Retryable: trying again may succeed).
struct QueryOutcome {
  std::string Path;
  int64_t InRows = 0;
  bool Retryable = false;
  base::Error Err;
};
struct RecallAsk {
  std::string Collection, Text;
  int64_t K = 0, MaxChars = 0;
  bool Scatter = false;
  std::string FromNode, Agent;
};
struct RecallAnswer {
  std::string Previews;
  int64_t EmbedMs = 0, QueryMs = 0;
  std::string Err;
};
struct DocFindAsk {
  std::string Collection, Filter, Members;
  int64_t Limit = 0;
  bool Count = false;
};
struct DocFindAnswer {
  std::string Docs, Dists, Tss;
  int64_t N = 0;
  std::string Err;
};
struct EstimateAnswer {
  int64_t Take = 0;
  double Seconds = -1;
};
// An empty Err means accepted.
struct ChanPutAnswer {
  std::string Acked, Err;
};
struct ChanWaitAnswer {
  std::string Msgs, Err;
};

// What a granted subscription is handed: the session's connection, which
// serves the subscription until AdoptLane returns.
struct Lane {
  std::string NodeID;
  wire::Conn* W = nullptr;
  stream::ConnPtr Conn;
  uint8_t PeerID = 0;  // the peer's id for our extension
  int64_t Shard = 0, Shards = 0;
  std::vector<std::string> Colls;
  std::string Key;
};
// The subscription registry a server hands granted "sub" sessions to.
class SubscriptionHost {
 public:
  virtual ~SubscriptionHost() = default;
  virtual bool Granted(const std::string& nodeID, const std::string& coll) = 0;
  // Serves the subscription on the lane's connection until it ends.
  virtual void AdoptLane(Lane& lane) = 0;
};
// The reverse-channel hub a server hands "reverse-open" sessions to.
class ReverseHost {
 public:
  virtual ~ReverseHost() = default;
  // Serves the connection as that node's reverse channel until it closes.
  virtual void Adopt(const std::string& nodeID, wire::Conn& w, stream::ConnPtr c) = 0;
};

// ============================================================== server

class Reachback;

// The listening side of a node. Fill the fields, then Listen, then Serve
// (usually on a task of its own), finally Close. Fields are not changed
// after Listen. Hooks are called from many connection tasks at once.
class Server {
 public:
  Server();
  // Closes the listener and every connection still served, and waits for
  // their tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Library;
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
  int Port = 0;
  int XferPort = 0;
  std::function<std::vector<std::string>()> Blobs;
  std::function<std::string()> BlobsDigest;
  base::Log Log;
  base::Bytes PrivSeed;  // 32-byte Ed25519 seed of the node key (a secret)
  base::Bytes Pub;
  std::function<void(const HelloInfo&)> OnHello;
  // Extra sections of the "shape" answer.
  std::function<std::vector<bencode::Dict>()> Nodes, Pipelines, Notebooks, Stores;
  std::function<bencode::Dict()> SelfRes;
  // Further info hashes a message-stream-encryption peer may ask for.
  std::function<std::vector<InfoHash>()> SeedInfohashes;
  // The blob a seeding connection asks for; none: nothing is seeded and the
  // connection is closed without a reply.
  std::function<std::optional<SeedFile>(const InfoHash&)> ResolveFile;
  // Other holders of a blob, told to seeding peers. Unset: none.
  std::function<std::vector<PexPeer>(const InfoHash&)> PexPeers;

  // ---- session requests (requests.cpp). Called on the session's task
  // unless stated; the session waits for them. Unset: the kind's refusal.
  // Fetch the blob from the asker (host from the connection, its port).
  std::function<base::Status(const std::string& hash, const std::string& host, int64_t port)> OnPull;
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
  // Runs on a task of its own. Asked only by this machine or by a node the
  // secure wire proved (and the guard admits).
  std::function<base::Status(const Introduction&)> OnConnect;
  std::function<base::Result<std::vector<std::string>>(const std::string& target,
                                                       const std::vector<std::string>& addrs, uint32_t token)>
      OnRendezvous;
  std::shared_ptr<SubscriptionHost> Subs;
  std::shared_ptr<ReverseHost> Reverse;
  // Told every hello OnHello is told; its verdict goes back as "revwant".
  std::shared_ptr<sync::Reachback> Reachback;

  // With Access set, a sync session must prove its node id on the secure
  // wire: the guard is asked about proven ids only.

  // Opens the listener on ":Port" and writes the bound port back.
  base::Status Listen();
  // Accepts until Close; each connection is served on a task of its own.
  // "sync: Serve before Listen" without a listener.
  base::Status Serve();
  // Closes the listener; sessions in progress go on until they end.
  void Close();
  base::Status ListenAndServe();

  // Serves one connection on the caller's task (framing detection,
  // handshake, session) and closes it at the end. Other transports use it.
  void ServeConn(stream::ConnPtr c);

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

  struct Impl;

 private:
  std::mutex lnMu_;
  std::unique_ptr<stream::Listener> ln_;
  std::unique_ptr<Impl> impl_;
};

// The server's idle time-out: QUORL_SYNC_TIMEOUT whole seconds when a
// positive integer, else 60 s. Read at every use. It bounds each handshake
// and each whole message a session reads (keep-alives and slow bytes do not
// extend it) and each wait for a sync slot.
base::Duration IdleTimeout();
// The most connections Serve serves at once: QUORL_SYNC_CONNS when a
// positive integer, else 128. Read at every accept; a connection beyond it
// is closed at once, unread.
int64_t ConnLimit();

// ================================================================= round

// The outcome of one sync round.
struct Result {
  int64_t Sent = 0;      // ops sent to the peer (the batch size)
  int64_t Received = 0;  // ops of the peer's batch accepted here
  int64_t Rejected = 0;  // ops of the peer's batch rejected here
  bencode::Dict Shape;   // the peer's library description, when asked
  int64_t SnapshotFiles = 0;
  std::string PeerNode, PeerName;
  int64_t PeerTls = 0;
  int64_t PeerXferPort = 0;
  int64_t PeerKh = -1;
  std::string PeerVersion;
  int64_t PeerDht = 0;
  std::string PeerRes;
  std::string PeerAddr;
  int64_t PeerAddrPort = 0;
  int64_t PeerRev = -1;
  std::string PeerQuicHost;
  int64_t PeerQuicPort = 0, PeerQuicPub = 0, PeerQuicN = 0;
  bool Secured = false;
  std::vector<std::string> PeerBlobs;
  bool PeerBlobsSame = false;
  bool SentMore = false;
  bool MoreToReceive = false;
  bool MoreKnown = false;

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

// One replication exchange with the sync server at host:port. `timeout`
// bounds every wait of the round and must be positive. With `sec` the round
// runs over the secure wire. A round the server's guard refused fails with
// a Refusal detail when the server said why.
base::Result<Result> SyncWithSecure(std::string_view host, int port, std::string_view library, Peer& local,
                                    base::Duration timeout, const std::optional<SecCfg>& sec,
                                    const sync::Identity& id);

// ======================================================= failure table

struct DialStat {
  std::string Op;
  std::string Peer;
  std::string Err;  // text of the last error
  int64_t N = 0;
};
// Records a failed operation against a peer ("host:port"); an empty error
// is ignored.
void DialFailed(std::string_view op, std::string_view peer, const base::Error& err);
// Every entry, highest count first.
std::vector<DialStat> DialFailures();

// The round trace on standard error ("sync-trace %8.3fs %s"). On when
// QUORL_SYNC_TRACE was non-empty at program start; SetTrace switches it.
void SetTrace(bool on);
bool TraceOn();
void Trace(std::string_view event);

// ============================================================== dialler
// (transport.cpp) Every outgoing connection of the peer protocol. A peer is
// known by its TCP address, "host:port" with an IPv6 host in brackets
// (stream::JoinHostPort); the transport memory, filled by the sync rounds,
// may know the QUIC addresses at which the same peer answers, the node id
// that answered there, and how many consecutive QUIC ports it offers. A dial
// races QUIC over those candidates against TCP, giving QUIC a head start
// unless it lost at that address lately, and may fall back to hole punching
// toward the node id. With no QUIC dialler installed (the desktop
// application) every dial is plain TCP that starts at once.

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
// copy per dial. A losing attempt ends on a task of its own, possibly after
// its dial returned (its context then ended): what a hook or the clock
// captures must outlive that.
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
// The remembered QUIC candidates, led (when the peer offers more than one
// port) by the first candidate's host at its port plus the next value of a
// process-wide counter modulo the port count: consecutive bulk dials spread
// over the peer's ports.
std::vector<std::string> bulkCandidates(std::string_view addr);

// Transport memory, keyed by TCP address; process-wide, in memory only.
// RememberNode ignores an empty address or id; RememberQUIC drops empty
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
  // Accepts until ctx ends, handing each connection to `handle` (which
  // serves it to the end).
  virtual base::Status Serve(const base::Context& ctx, std::function<void(stream::ConnPtr)> handle) = 0;
};
// An accepter that can admit or refuse a peer before its connection is
// served.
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

// ================================================= seeding helpers (seed.cpp)

// The peer's id for an extension in its bencoded extension handshake; -1
// when the body does not decode or names no integer id for it.
int64_t peerExtID(std::span<const uint8_t> body, std::string_view name);
// Whether host:port takes a TCP connection within 4 s (closed at once).
bool dialable(std::string_view host, int64_t port);
// The server's connection deadline and idle limit: QUORL_SYNC_TIMEOUT whole
// seconds when a positive integer, else 60 s. Read at every call.
base::Duration serverDeadline();

// ================================= request clients (client.cpp, push.cpp)
// One connection per call to a peer's sync server on the library topic: ask
// one thing, read until the answer, close. Every time-out must be positive.

inline constexpr size_t kInlinePart = 1u << 20;   // most bytes of one "blob-part"
inline constexpr size_t kQueryPart = 8u << 20;    // most bytes of one "query-part"
inline constexpr size_t kQueryErrorCap = 4000;    // bytes of a failed query's text that are sent
// The most a peer's query result may write into a spill file.
inline constexpr int64_t kSpillLimit = int64_t{16} << 30;

struct PeekNode {
  std::string NodeID, Name, Version;
  int64_t LastSeen = 0;
  bool Self = false;
  int64_t Cores = 0;
  double Spare = 0;
  int64_t MemFree = 0, DiskFree = 0;
  int64_t Slots = 0;
  bool HasRes = false;  // the entry carried resource figures
  std::string Machine;
};
struct PeekPipeline {
  std::string Name, State, Mode, Priority;
};
struct PeekNotebook {
  std::string Name;
  int64_t Cells = 0;
  int64_t TS = 0;
};
struct PeekStore {
  std::string Root, By;
};
// What a node tells about its library without being joined.
struct PeekResult {
  std::string Library;
  bencode::Dict Shape;  // the description without the listed sections
  std::vector<PeekNode> Nodes;
  std::vector<PeekPipeline> Pipelines;
  std::vector<PeekNotebook> Notebooks;
  std::vector<PeekStore> Stores;
  base::Bytes Snapshot;  // the gzipped catalogue, only when asked for
  std::string PeerNode, PeerName, PeerVer;
};

// Describes the peer's library; with `catalogue` also fetches its snapshot.
base::Result<PeekResult> Peek(std::string_view host, int port, std::string_view library, const sync::Identity& id,
                              base::Duration timeout, const std::optional<SecCfg>& sec, bool catalogue);

struct PushOptions {
  std::string BlobPath;  // the blob's bytes, streamed when the peer cannot dial back
  std::function<void(int64_t sent, int64_t total)> Progress;
};
// Exchanges one batch of ops with the peer and asks it to take the blob
// `hash` from the seed server on `servePort` of this node, or inline.
base::Status PushWith(std::string_view host, int port, std::string_view library, const sync::Identity& id,
                      Peer& local, std::string_view hash, int64_t servePort, const std::optional<SecCfg>& sec,
                      base::Duration timeout, const std::optional<PushOptions>& opt);

// The detail every QueryPeer error carries (base::As<QueryError>).
struct QueryError {
  std::string Msg;
  bool Retryable = false;
};
struct QueryPeerResult {
  int64_t Bytes = 0;   // written to the spill file
  int64_t InRows = 0;  // the peer's input rows
};
// Runs a SQL partial on the peer and writes its result to `spillPath`. On
// failure no spill file is left behind.
base::Result<QueryPeerResult> QueryPeer(std::string_view host, int port, std::string_view library,
                                        std::string_view sql, const std::vector<ViewSpec>& views,
                                        const std::string& spillPath, base::Duration timeout, int64_t threads,
                                        const std::optional<SecCfg>& sec);

base::Result<std::string> UpdateNowPeer(std::string_view host, int port, std::string_view library,
                                        base::Duration timeout, const std::optional<SecCfg>& sec);
base::Result<std::string> ReplicatePeer(std::string_view host, int port, std::string_view library,
                                        std::string_view table, base::Duration timeout,
                                        const std::optional<SecCfg>& sec);
// Take 0 and -1 seconds on every failure (and from a peer without an
// estimator, which answers so).
struct EstimatePeerResult {
  int64_t Take = 0;
  double Seconds = -1;
};
base::Result<EstimatePeerResult> EstimatePeer(std::string_view host, int port, std::string_view library,
                                              std::string_view shape, int64_t n, int64_t budgetMs,
                                              base::Duration timeout, const std::optional<SecCfg>& sec);

}  // namespace quorl::sync

// ===================================================== reverse channels
// (reverse.cpp) A node nobody can dial keeps a connection open to one that
// can and answers requests sent back over it. The hub is the reachable
// side: it keeps one channel per node id (only an id the secure wire
// proved) and routes each answer to its waiting requester by "id".

namespace quorl::sync {

inline constexpr base::Duration kReverseDeliver = std::chrono::seconds(120);
inline constexpr base::Duration kReverseKeepalive = std::chrono::seconds(60);
inline constexpr int kReverseInflight = 8;

// Sends one message of a streamed answer; returns the write error.
using ReverseSend = std::function<base::Status(bencode::Dict)>;
// Answers one request arriving over a reverse channel: the reply (none: an
// empty one), after streaming any parts through `send`.
using ReverseHandler =
    std::function<base::Result<std::optional<bencode::Dict>>(const bencode::Dict& req, const ReverseSend& send)>;

class ReverseHub final : public ReverseHost {
 public:
  ReverseHub() = default;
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
  // The blob, checked against its content address before it is written to
  // `dest`; the bytes written.
  base::Result<int64_t> FetchReverse(const std::string& nodeID, const std::string& hash, const std::string& dest,
                                     base::Duration timeout);

  struct Chan;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Chan>> open_;
  std::shared_ptr<Chan> find(const std::string& nodeID);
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
  // The secure-wire settings for a target, when it announced the secure
  // wire, asked before every channel life. The channel then runs over it
  // with the target's id pinned: only the node this one meant to serve
  // receives its answers.
  std::function<std::optional<SecCfg>(const std::string& host, int port)> Secure;
  // Waits out a pause between channel lives; false when stopped meanwhile.
  // Unset: a real wait. Tests replace it.
  std::function<bool(base::Duration pause, const base::Context& stop)> Pause;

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

// One life of a channel to host:port; always ends with an error.
base::Status serveReverseOnce(const base::Context& stop, const std::string& host, int port,
                              const std::string& library, const ReverseHandler& handler, const base::Log& log,
                              const sync::Identity& id, const std::optional<SecCfg>& sec);


// ============================================================ reach-back
// (reachback.cpp) Whether this node can dial a peer back. Every hello the
// server records is noted; a background probe opens (and at once closes) a
// TCP connection to the peer's address and leaves a verdict per node id,
// which the server sends back as "revwant": a peer this node cannot dial
// keeps a reverse channel to it.

inline constexpr base::Duration kReachFresh = std::chrono::minutes(10);
inline constexpr base::Duration kReachRetry = std::chrono::minutes(2);
inline constexpr base::Duration kReachProbeTimeout = std::chrono::seconds(4);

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

// ===================================== request sessions and channel-only serving
// (sessions.cpp) A request session stays open for many requests to one peer,
// always over the secure wire. A node's channels topic lets a program that
// knows the node but not its library reach the node's channels; the server
// answers channel puts and waits there and nothing else.

// The channels topic of a node: the first 20 bytes of SHA-256 over the
// library topic's label, a second fixed label and the node id.
InfoHash ChannelsTopic(std::string_view nodeID);

// The detail of an error by which the peer's channel hub refused a put or a
// wait (base::As<ChanRefused>); the error's text is Msg. The session that
// carried it stays usable.
struct ChanRefused {
  std::string Msg;
};

// One open request session. Not safe for concurrent requests: one request
// at a time, from one task. After a failed Do the owner closes it.
class SecureSession {
 public:
  SecureSession(stream::ConnPtr sock, wire::Conn c, uint8_t ext);

  // Writes the request and reads until a message whose "t" is `wanted`;
  // other messages are dropped. The request's time-out bounds the whole.
  base::Result<bencode::Dict> Do(const bencode::Dict& request, std::string_view wanted, base::Duration timeout);
  // The acked text, or a ChanRefused error when the hub refused.
  base::Result<std::string> ChanPut(std::string_view channel, std::string_view msgs, base::Duration timeout);
  // The messages as a JSON text, or a ChanRefused error.
  base::Result<std::string> ChanWait(std::string_view channel, int64_t after, base::Duration wait);
  // Time since the last completed request (or the opening).
  base::Duration Idle() const;
  // Says goodbye (allowing 2 s) and closes the connection.
  void Close();

 private:
  stream::ConnPtr sock;  // below the secure wire
  wire::Conn c;          // the peer wire over the secure connection
  uint8_t ext = 0;       // the peer's id for our extension
  stream::Time used;
};

// A session on `library`'s topic: openSecure with channel-only no.
base::Result<SecureSession> OpenSecureSession(std::string_view host, int port, std::string_view library,
                                              const sync::Identity& id, const std::optional<SecCfg>& sec,
                                              base::Duration timeout);
// A session on `topic`; a channel-only one (channelOnly) is opened with the
// channels topic of the node that serves it and sends a short hello. Without
// secure settings nothing is dialled.
base::Result<SecureSession> openSecure(std::string_view host, int port, const InfoHash& topic, bool channelOnly,
                                       const sync::Identity& id, const std::optional<SecCfg>& sec,
                                       base::Duration timeout);

// ======================================== subscriptions and shard hashing
// (subs.cpp) A granted "sub" session becomes a one-way feed of "pub"
// messages: the owner of the registry publishes commit frames, which are cut
// per lane and queued per subscriber without ever waiting for one. A full
// queue drops and counts; the next delivered message carries "gap".

inline constexpr int64_t DefaultQueueDepth = 512;  // frames per subscriber queue
inline constexpr size_t FrameDocs = 1000;          // most documents of one "pub"

// One commit of one collection, as published (JSON names "coll", "commit",
// "docs"). Docs are raw JSON documents; none at all (not even an empty
// list) is sent as "null".
struct Frame {
  std::string Collection;
  std::string Commit;
  std::optional<std::vector<std::string>> Docs;
};

// FNV-1a (32-bit) over the bytes. Must give the same answer on every node.
uint32_t ShardHash(std::string_view text);
// The text form of a document key given as raw JSON: empty for none or
// null, a text itself, anything else its canonical JSON (numbers as the
// doubles JSON decoding makes of them).
std::string KeyText(std::string_view rawJSON);
// The shard 0 … n-1 of a raw JSON document: by `key` when set, else by a
// text "_id"; documents without an id fall in shard 0.
int64_t ShardOfDoc(std::string_view doc, std::string_view key, int64_t n);

// The server's subscription registry (Server::Subs). A feed for a document
// store: nothing in this component publishes; the store's owner calls
// Publish for each commit.
class Subs final : public SubscriptionHost {
 public:
  Subs();
  ~Subs() override;
  Subs(const Subs&) = delete;
  Subs& operator=(const Subs&) = delete;

  // Whether a node may follow a collection; asked when a subscription is
  // made and again at every publish. Unset: no subscription is granted.
  std::function<bool(const std::string& nodeID, const std::string& coll)> Grant;
  base::Log Log;
  int64_t QueueDepth = 0;  // 0 or less: DefaultQueueDepth

  bool Granted(const std::string& nodeID, const std::string& coll) override;
  void AdoptLane(Lane& lane) override;

  // Serve the subscription on the calling task until it ends. A lane out of
  // range follows the whole collection.
  void Adopt(const std::string& nodeID, wire::Conn& c, stream::ConnPtr sock, uint8_t ext,
             const std::vector<std::string>& colls);
  void AdoptShard(const std::string& nodeID, wire::Conn& c, stream::ConnPtr sock, uint8_t ext,
                  const std::vector<std::string>& colls, int64_t shard, int64_t shards);
  void AdoptLane(const std::string& nodeID, wire::Conn& c, stream::ConnPtr sock, uint8_t ext,
                 const std::vector<std::string>& colls, int64_t shard, int64_t shards, const std::string& key);

  struct Published {
    int64_t Sent = 0;     // messages queued
    int64_t Dropped = 0;  // messages dropped on full queues
  };
  // Never waits for a subscriber.
  Published Publish(const Frame& f);
  int64_t Count();
  bool Wants(const std::string& coll);

  struct subscriber;

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<subscriber>> subs;
};

}  // namespace quorl::sync
