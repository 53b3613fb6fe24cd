// The engine node: the one object through which an embedder runs a library.
//
// Start opens the node's library store (or creates one), builds the sync
// server around it and fills its hooks, lets the embedder adjust the server
// (`Tune`, where an admission guard goes), listens for peers, and starts the
// periodic sync loop; Stop ends all of it in a fixed order. Sync is one pass
// over the most recently seen known peers, one after another.
//
// The channel hub (engine/channels) runs when channels are on: the
// library has keys, QUORL_WIRE_TLS is not "0" and NoChannels is unset.
// Start makes it, hands it to the decisions' escalation, installs its
// ServePut/ServeWait as the sync server's "chan-put"/"chan-wait" hooks and
// runs its delivery over the secure wire to known peers; Stop ends delivery
// with the loops, then escalation's watchers (no reply settles after), writes
// the decision log, then the hub's delivery statuses, then closes the sync
// server. A
// node without a hub answers "this node does not serve channels". The web
// console (engine/ui) is built at every start and listens only when API is
// not Off.
// The decisions are the library's own (engine/decisions): Start installs
// their arrival hook, then warms the embedders the library's decisions use
// in a task of its own that a stop does not wait for ("decisions: …" lines;
// none in a library without decisions); Stop writes the buffered decision
// log before it closes the sync server and the store.
// Followed tables and Replicate are the lake's: the follow list in the
// store's follow.json, members fetched from the nodes that hold them. The sync server's reach-back prober, reverse-channel hub,
// keeper and punch hook (OnConnect) stay unset: an embedder that serves the
// node over a QUIC endpoint installs qtransport::PunchOnConnect in Tune.
//
// With Join set and no store in Dir, Start first joins the link's library
// there (invite::Join: a QUIC endpoint of its own for the join, rounds with
// the inviting node until nothing moves, the inviter recorded as a known
// peer), then opens the store it made.
//
// Files: node.cpp (start, sync pass, invite, stop), services.cpp (the
// services of other subsystems).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"
#include "engine/ui/ui.h"

namespace quorl::node {

// Named values of the port and period settings.
inline constexpr int64_t Auto = 0;
inline constexpr int64_t Off = -1;

}  // namespace quorl::node
namespace quorl::channels {
class Hub;
}  // namespace quorl::channels
namespace quorl::node {

// The channel hub (engine/channels).
using ChannelHub = channels::Hub;

// The console's server and its in-process handler (engine/ui).
using APIServer = ui::Server;
using HTTPHandler = ui::HandlerFn;

// The start configuration, passed by value.
struct Config {
  // Directory of the library; made absolute. Required unless Repo is given.
  std::string Dir;
  // An already open store to run; the node then never opens, creates or
  // closes a store, and Dir, Library, Name and Join are not looked at.
  std::shared_ptr<repo::Repo> Repo;
  // A new library to create in Dir when it holds none and Join is empty.
  std::string Library;
  // This node's name for a new store; empty: the host name.
  std::string Name;
  // An invite link of a library to join when Dir holds no store.
  std::string Join;
  // Sync server port: Off no server, Auto (or any other negative) a port
  // the system chooses.
  int64_t Listen = Auto;
  // Build (and tune) the server but do not listen on TCP.
  bool NoTCP = false;
  // Called once with the built server before it listens; not called
  // without a server.
  std::function<void(sync::Server&)> Tune;
  // Console port: Off makes no socket and no thread (the server is still
  // built and answers in process); Auto (or any other negative) a port the
  // system chooses.
  int64_t API = Auto;
  // Console address; empty: "127.0.0.1". Any other than a loopback one is
  // warned about in the log: the console has no login.
  std::string APIBind;
  bool NoChannels = false;
  // Called once with the console's server before it listens: the only
  // place its embedder fields are filled.
  std::function<void(APIServer&)> TuneAPI;
  // Sync loop period: below 0 no loop, 0 the default of 15 s.
  base::Duration SyncEvery{0};
  // Each sync with a peer converges (rounds until nothing moves) instead of
  // running one round.
  bool Converge = false;
  // Tables to follow before the loops start.
  std::vector<std::string> Follow;
  // Follow loop period: below 0 no loop, 0 the default of 60 s.
  base::Duration FollowEvery{0};
  // Every message of the node and what it starts; empty discards. Each line
  // is also added to the process's log ring (logring::Default) either way.
  base::Log Log;
};

class Node {
 public:
  // Builds and starts a node, first fitting the process to serving its
  // peers (sync::FitProcessToCrowds), so an embedder that starts threads
  // of its own first should call that earlier still. Failures:
  // "node.Start: Dir or Repo is required", "node.Start: %s holds no library
  // yet: set Library to make one, or Join to join one", "node.Start: Join:
  // %w", "node.Start: joining %q: %w", "node.Start: the sync server could
  // not listen on port %d: %w", "node.Start: following %q: %w",
  // "node.Start: the API could not listen on %s: %w", or the store's own
  // failure unchanged.
  static base::Result<std::unique_ptr<Node>> Start(Config cfg);

  // Stops the node when it was not stopped.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::shared_ptr<repo::Repo>& Repo() const;
  // None: channels are off.
  std::shared_ptr<ChannelHub> Channels() const;
  // None when Listen is Off.
  sync::Server* Server() const;
  node::APIServer& APIServer();
  // The API server's handler, available even when the API does not listen.
  HTTPHandler API();
  // "http://host:port" of the API listener (127.0.0.1 for a wildcard bind);
  // empty when it does not listen.
  std::string Addr() const;
  // The TCP port the sync server listens on; 0 when it does not.
  int64_t Port() const;

  // Fetches the members of a table this node lacks: (fetched, missing).
  base::Result<std::pair<int64_t, int64_t>> Replicate(std::string_view table);
  // An invite link naming `host` (a "host:port" the caller gives), issuing
  // a fresh one-time invitation recorded in the store's invites.json.
  base::Result<std::string> Invite(std::string_view host);
  // One sync pass over the eight most recently seen known peers; logs what
  // happened. Safe to call from several tasks; returns early once stopping.
  void Sync();
  // What a pass did with one peer it tried.
  struct PeerSync {
    std::string NodeID;
    std::string Name;
    int64_t Sent = 0;
    int64_t Received = 0;
    base::Error Err;  // none when a round with the peer went through
  };
  // Which known peers a pass tries, in its order: given every known peer,
  // most recently seen first.
  using PeerPick = std::function<std::vector<repo::PeerInfo>(std::vector<repo::PeerInfo> known)>;
  // Sync, telling the embedder what happened with each peer tried (peers
  // without a host or port are not tried). `dial`, when given, is asked
  // right before each peer's round and may leave the peer out (a peer
  // refused since the pass began). `pick`, when given, chooses the peers
  // instead of the eight most recently seen.
  std::vector<PeerSync> SyncReport(const std::function<bool(const std::string& nodeID)>& dial = {},
                                   const PeerPick& pick = {});
  // Stops once: the console (its connections closed within 5 s), loops
  // and channel delivery (waiting at most 5 s for the loops), the decision
  // log and the hub's statuses (at most 30 s, normally at once), the sync
  // server, the hub, the DuckDB children started ahead of runs
  // (lake::ReapDuckSpares), then the store
  // when the node opened it (its close failure is the result). Later calls
  // return no failure and do nothing.
  base::Status Stop(const base::Context& ctx = base::Context::Background());

  struct State;

 private:
  explicit Node(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace quorl::node
