// The lake: the engine's operations over a library's files as data. They
// are free functions that take the open store and run on the caller's task.
//
// Replication (replicate.cpp): the fetch of a blob this node lacks from the
// other nodes of the library. The catalogue names who holds a blob; the
// fleet fetch asks every address of those holders at once as one verified
// swarm, or, when nobody is recorded with a usable address, every known
// peer that is not down, the healthy ones first. When that fails, a holder
// that keeps a reverse channel open to this node is asked over it.
//
// Nothing here keeps state between calls: a resumed fetch lives in the
// swarm's partial file, peer health in the store's address records (written
// by the dialling code), holder knowledge in the catalogue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"
#include "engine/xfer/xfer.h"

namespace quorl::lake {

// ============================================================ replication

// The bound of one swarm fetch and of one reverse-channel fetch.
inline constexpr base::Duration memberFetchTimeout = std::chrono::minutes(10);
// An address is down after this many failures in a row, ...
inline constexpr int64_t PeerDownAfter = 3;
// ... for this long after its last failure, ...
inline constexpr base::Duration PeerDownFor = std::chrono::minutes(10);
// ... unless it failed within this gap after its last success (a blip).
inline constexpr base::Duration PeerDownGap = std::chrono::minutes(2);

// What the fleet fetch needs of the node's reverse-channel hub: whether a
// node keeps a channel open to this node, and one blob fetched over it.
// FetchReverse writes the blob to `dest` only after checking the received
// bytes against `hash`; it returns the number of bytes written.
class ReverseChannels {
 public:
  virtual ~ReverseChannels() = default;
  virtual bool Has(const std::string& nodeID) = 0;
  virtual base::Result<int64_t> FetchReverse(const std::string& nodeID, const std::string& hash,
                                             const std::string& dest, base::Duration timeout) = 0;
};
// The node's hub. None unless the node installs one at start, before any
// fetch runs; without one the reverse path is skipped.
extern std::shared_ptr<ReverseChannels> Reverse;
// The reverse-channel hub of the node's sync server, as the fleet fetch
// sees it; the hub stays shared with the server.
std::shared_ptr<ReverseChannels> ChannelsOf(std::shared_ptr<sync::ReverseHub> hub);

// Fetches the blob `hash`, which the catalogue describes, from the nodes
// that hold it and adopts it: first the swarm fetch from memberEndpoints,
// then the reverse channels. Both failing gives the swarm's error, or "no
// peer to fetch from" when there was no address to try.
base::Status fetchMemberFromFleet(repo::Repo& r, std::string_view hash);
// The blob over the reverse channel of the first holder (newest holding
// first) that has one open here and delivers; it is downloaded next to the
// swarm's partial file (".part.reverse") and then adopted. "no reverse
// channels here" without a hub, "no holder has a channel open here" when no
// holder has one; otherwise the last download or adoption error.
base::Status fetchMemberReverse(repo::Repo& r, std::string_view hash);

// The addresses to fetch `hash` from, each "host:port" once: every dial
// candidate of each holder that is a known peer (pinned to its node id on
// the secure wire when it takes it), or the holder's recorded address. When
// that yields none, every known peer whose announced address is not down:
// the healthy ones' addresses first, then the ailing ones'.
std::vector<xfer::Endpoint> memberEndpoints(repo::Repo& r, std::string_view hash);

// Whether an address is down: at least PeerDownAfter failures, the last
// later than the last success and less than PeerDownFor ago, and either it
// never succeeded or it failed at least PeerDownGap after it last did.
bool peerDown(const repo::PeerAddr& a);
// The same at the given Unix milliseconds.
bool peerDownAt(const repo::PeerAddr& a, int64_t nowMs);

// Known peers worth dialling: those with a host and a port whose announced
// address is not down; the healthy ones first, then the ailing ones, each
// group most recently seen first. Empty when the peers cannot be read.
std::vector<repo::PeerInfo> ReachablePeers(repo::Repo& r);

}  // namespace quorl::lake
