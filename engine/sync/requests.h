// The request side of the sync component that no caller outside it uses
// yet: the payloads of the Server's request hooks (requests.cpp), the
// one-shot request clients (client.cpp), request sessions and channel-only
// serving (sessions.cpp), and subscription feeds (subs.cpp). Served and
// tested here; a declaration moves into sync.h, with its contract, when a
// caller outside needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sync/sync.h"

namespace quorl::sync {

// ---------------------------------------- payloads of the request hooks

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
// An empty Err means accepted. Refused: JSON text of an object from message
// id to the reason the hub refused that message for good ("refused", left
// out when empty); a sender settles those instead of offering them again.
struct ChanPutAnswer {
  std::string Acked{}, Err{}, Refused{};
  // Let go once the answer is written (or could not be): what the hook
  // does only after its peer has the answer.
  std::shared_ptr<void> Hold{};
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

// ================================= request clients (client.cpp, push.cpp)
// One connection per call to a peer's sync server on the library topic: ask
// one thing, read until the answer, close. Every time-out must be positive.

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
  // The whole answer, its Err included; only a transport failure fails.
  base::Result<ChanPutAnswer> ChanPutAnswered(std::string_view channel, std::string_view msgs,
                                              base::Duration timeout);
  // ChanPutAnswered in two halves, for an owner that writes the request on
  // one task and reads the answer on another (never both at once): the
  // time-out set by the ask bounds the answer too. After a failed half the
  // owner closes the session.
  base::Status AskChanPut(std::string_view channel, std::string_view msgs, base::Duration timeout);
  base::Result<ChanPutAnswer> ChanPutResult();
  // Whether the answer to what was asked has begun to arrive, so that
  // reading it waits only for its rest; false when that cannot be told.
  bool AnswerArriving() const { return sock->Readable(); }
  // A wait for that answer that holds nothing of the session (it may be
  // called while another task uses it, or after it closed): true once the
  // answer has begun to arrive or the connection ended before `until`.
  std::function<bool(stream::Time until)> AnswerWaiter() const {
    return [c = sock](stream::Time until) { return c->AwaitReadable(until); };
  }
  // The messages as a JSON text, or a ChanRefused error. `refused` (JSON
  // text of an object from message id to reason, sent as "refused" when not
  // empty) tells the serving hub which of its messages this node refused
  // for good.
  base::Result<std::string> ChanWait(std::string_view channel, int64_t after, base::Duration wait,
                                     std::string_view refused = {});
  // A function that, called from any task, makes a request blocked on this
  // session fail at once. It holds the connection, not the session, so it
  // may outlive the session; the owner still calls Close.
  std::function<void()> Aborter() const;
  // Time since the last completed request (or the opening).
  base::Duration Idle() const;
  // Says goodbye (allowing 2 s) and closes the connection.
  void Close();

 private:
  base::Status ask(const bencode::Dict& request, base::Duration timeout);
  base::Result<bencode::Dict> answer(std::string_view wanted);

  stream::ConnPtr sock;  // below the secure wire
  wire::Conn c;          // the peer wire over the secure connection
  uint8_t ext = 0;       // the peer's id for our extension
  stream::Time used;
};

// A session on `library`'s topic: openSecure with channel-only no.
// `ctx` ends the opening early.
base::Result<SecureSession> OpenSecureSession(std::string_view host, int port, std::string_view library,
                                              const sync::Identity& id, const std::optional<SecCfg>& sec,
                                              base::Duration timeout, const base::Context& ctx = {});
// A session on `topic`; a channel-only one (channelOnly) is opened with the
// channels topic of the node that serves it and sends a short hello. Without
// secure settings nothing is dialled.
base::Result<SecureSession> openSecure(std::string_view host, int port, const InfoHash& topic, bool channelOnly,
                                       const sync::Identity& id, const std::optional<SecCfg>& sec,
                                       base::Duration timeout, const base::Context& ctx = {});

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
