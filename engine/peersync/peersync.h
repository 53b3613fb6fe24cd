// Converging sync with one peer and ranked dialling of a known peer's
// addresses. One round moves at most one batch of operations each way;
// OnceWithin wraps a round with what the node learns from it (the peer's
// record, its blob list, its transports, the address that worked), and
// ConvergeWithin repeats rounds against one address until a round moves
// nothing more, within a round limit and the caller's deadline.
//
// Settings, read at every call: QUORL_SYNC_ROUNDS (most rounds of one
// converge, default 50) and QUORL_SYNC_TIMEOUT (whole seconds of one
// round's time-out, default 15).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"

namespace quorl::peersync {

// The node's reverse-channel keeper, told after every round whether the
// peer wants a reverse channel from this node. None unless the node installs
// one at start, before any round runs.
extern std::shared_ptr<sync::ReverseKeeper> Reverse;

// What a node tells the nodes it dials about where the library's other
// nodes can be reached, and what it does with what they tell it back
// (sync::ToldAddr). Asked only for rounds over the secure wire with the
// peer's id pinned, on the round's task.
class AddrBook {
 public:
  virtual ~AddrBook() = default;
  // The addresses to tell `peerNodeID`.
  virtual std::vector<sync::ToldAddr> Tell(repo::Repo& store, const std::string& peerNodeID) = 0;
  // What `peerNodeID` told.
  virtual void Told(repo::Repo& store, const std::string& peerNodeID, const std::vector<sync::ToldAddr>& addrs) = 0;
};
// Installs the book of one store's rounds (none: that store's rounds tell
// and take nothing), so that the stores of one process keep books of their
// own. Safe from any task; a round under way keeps the book it took.
void SetAddrBook(const repo::Repo& store, std::shared_ptr<AddrBook> book);
// Installs the sessions one store's rounds keep open between rounds with
// the same peer (sync::KeptSessions; none: each round dials afresh). Safe
// from any task; a round under way keeps the pool it took.
void SetKeptSessions(const repo::Repo& store, std::shared_ptr<sync::KeptSessions> sessions);

// Secure-wire settings for host:port, pinned to the known peer recorded at
// that address when it takes the secure wire; none otherwise. The keeper's
// Secure hook.
std::optional<sync::SecCfg> SecureAt(repo::Repo& r, std::string_view host, int port);

// The outcome of converging with one address.
struct Result {
  int64_t Sent = 0;      // ops sent, over all rounds
  int64_t Received = 0;  // ops accepted, over all rounds
  int64_t Rounds = 0;    // rounds run, a failed one included
  bool Secured = false;  // at least one round ran over the secure wire
  bool Converged = false;
  std::string PeerNode;  // node id of the first round that named one
};

int64_t MaxRounds();
base::Duration Timeout();

// One round with host:port through `local` (normally the store's own
// adapter), remembering what it taught about the peer. Runs over the secure
// wire, pinned to the peer's node id, when the store knows a peer at that
// address that takes it. `invite` is the invitation secret of a joining node
// (empty otherwise).
base::Result<sync::Result> OnceWithin(const std::shared_ptr<repo::Repo>& store, sync::Peer& local,
                                      std::string_view host, int port, base::Duration timeout,
                                      std::string_view invite);
base::Result<sync::Result> Once(const std::shared_ptr<repo::Repo>& store, sync::Peer& local, std::string_view host,
                                int port);

// Rounds with host:port until one moves nothing more, the round limit is
// reached (no error, not converged) or the context ends (its error). A
// failed round ends it with that round's error; the totals of the rounds
// before it stand.
std::pair<Result, base::Error> ConvergeWithin(const base::Context& ctx, const std::shared_ptr<repo::Repo>& store,
                                              std::string_view host, int port, std::string_view invite);
std::pair<Result, base::Error> Converge(const std::shared_ptr<repo::Repo>& store, std::string_view host, int port);
// ConvergeWithin through `local`, an adapter of `store` (ConvergeWithin's
// is the store's own).
std::pair<Result, base::Error> ConvergeThrough(const base::Context& ctx, const std::shared_ptr<repo::Repo>& store,
                                               sync::Peer& local, std::string_view host, int port,
                                               std::string_view invite);

// The addresses to try for a known peer: its record's own address first
// (with the store's history of it), then the store's ranked others.
std::vector<repo::PeerAddr> candidateAddrs(repo::Repo& store, const repo::PeerInfo& p);

// Calls `try_` with each candidate address in turn until one succeeds,
// recording every result in the store's dial history; the last error when
// all fail.
using TryFn = std::function<base::Status(const std::string& host, int port)>;
base::Status WithRankedDial(repo::Repo& store, const repo::PeerInfo& p, const TryFn& try_);

}  // namespace quorl::peersync
