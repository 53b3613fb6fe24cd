// The fleet fetch of a missing blob: whom to ask, and asking them.
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "engine/lake/lake.h"
#include "engine/peersync/peersync.h"

namespace quorl::lake {

namespace b = quorl::base;

// Gets a blob this node lacks from other nodes. memberEndpoints lists the addresses to dial,
// taking recorded holders first and other known peers only when no holder has a usable address.
// fetchMemberFromFleet hands that list to the swarm fetch and, if that fails or the list is empty,
// turns to fetchMemberReverse, which asks holders over channels they opened themselves. Those
// channels are reached through this shared pointer; while it is null there is no reverse path.
std::shared_ptr<ReverseChannels> Reverse;

namespace {

class hubChannels final : public ReverseChannels {
 public:
  explicit hubChannels(std::shared_ptr<sync::ReverseHub> hub) : hub_(std::move(hub)) {}
  bool Has(const std::string& nodeID) override { return hub_->Has(nodeID); }
  b::Result<int64_t> FetchReverse(const std::string& nodeID, const std::string& hash, const std::string& dest,
                                  b::Duration timeout) override {
    return hub_->FetchReverse(nodeID, hash, dest, timeout);
  }

 private:
  std::shared_ptr<sync::ReverseHub> hub_;
};

}  // namespace

// No hub gives a null result rather than an adapter around nothing, so the null check in
// fetchMemberReverse still works.
std::shared_ptr<ReverseChannels> ChannelsOf(std::shared_ptr<sync::ReverseHub> hub) {
  if (!hub) return nullptr;
  return std::make_shared<hubChannels>(std::move(hub));
}

namespace {

int64_t ms(b::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The endpoint list under construction: each "host:port" once, unusable
// addresses left out.
class endpointList {
 public:
  void add(const std::string& host, int64_t port, const std::optional<sync::SecCfg>& sec) {
    if (host.empty() || port <= 0 || port > 65535) return;
    if (!seen_.insert(b::Sprintf("%s:%d", host, port)).second) return;
    out_.push_back(xfer::Endpoint{host, int(port), sec});
  }
  void addAll(repo::Repo& r, const repo::PeerInfo& p, const std::vector<repo::PeerAddr>& cands) {
    const auto sec = xfer::SecFor(r, p);
    for (const auto& a : cands) add(a.Host, a.Port, sec);
  }
  bool empty() const { return out_.empty(); }
  // Moves the list out, so it is the last call on the object.
  std::vector<xfer::Endpoint> take() { return std::move(out_); }

 private:
  std::set<std::string> seen_;
  std::vector<xfer::Endpoint> out_;
};

// A peer whose announced address last worked no earlier than it last failed.
bool healthy(const repo::PeerAddr& first) { return first.LastOk >= first.LastFail; }

}  // namespace

// Down needs enough failures, a last failure that is recent and newer than the last success, and a
// wide enough gap between the two. With three failures, the latest 5 minutes ago, a success 15
// minutes ago means down, but one 6 minutes ago does not, as the gap is only a minute. A peer that
// never succeeded (LastOk 0) skips the gap test.
bool peerDownAt(const repo::PeerAddr& a, int64_t nowMs) {
  return a.Fails >= PeerDownAfter && a.LastFail > a.LastOk && nowMs - a.LastFail < ms(PeerDownFor) &&
         (a.LastOk == 0 || a.LastFail - a.LastOk >= ms(PeerDownGap));
}

bool peerDown(const repo::PeerAddr& a) { return peerDownAt(a, b::NowMillis()); }

std::vector<xfer::Endpoint> memberEndpoints(repo::Repo& r, std::string_view hash) {
  std::vector<repo::PeerInfo> peers;
  if (auto known = r.KnownPeers(0)) peers = std::move(*known);
  std::map<std::string, const repo::PeerInfo*> byID;
  // The map points into `peers`, which must not change while it is in use.
  for (const auto& p : peers) byID.emplace(p.NodeID, &p);

  endpointList list;
  for (const repo::Holder& h : r.BlobHolders(hash)) {
    if (auto it = byID.find(h.NodeID); it != byID.end())
      list.addAll(r, *it->second, peersync::candidateAddrs(r, *it->second));
    else
      list.add(h.Host, h.Port, xfer::SecForNodeID(r, h.NodeID));
  }
  // One well-formed holder address is enough to stop here, even if nobody answers at it; holders
  // are not filtered by peerDown.
  if (!list.empty()) return list.take();

  // Nobody usable is recorded as holding it: any peer may have it by now.
  std::vector<std::pair<const repo::PeerInfo*, std::vector<repo::PeerAddr>>> good, ailing;
  for (const auto& p : peers) {
    auto cands = peersync::candidateAddrs(r, p);
    // The first candidate alone decides whether the peer is skipped and which group it joins; its
    // other addresses follow it.
    if (peerDown(cands.front())) continue;
    (healthy(cands.front()) ? good : ailing).emplace_back(&p, std::move(cands));
  }
  for (const auto* group : {&good, &ailing})
    for (const auto& [p, cands] : *group) list.addAll(r, *p, cands);
  return list.take();
}

std::vector<repo::PeerInfo> ReachablePeers(repo::Repo& r) {
  auto known = r.KnownPeers(0);
  if (!known) return {};
  std::vector<repo::PeerInfo> good, ailing;
  for (auto& p : *known) {
    if (p.Host.empty() || p.Port <= 0) continue;
    const auto cands = peersync::candidateAddrs(r, p);
    // The same health rule as in memberEndpoints, so both agree on the order of peers.
    if (peerDown(cands.front())) continue;
    (healthy(cands.front()) ? good : ailing).push_back(std::move(p));
  }
  for (auto& p : ailing) good.push_back(std::move(p));
  return good;
}

b::Status fetchMemberReverse(repo::Repo& r, std::string_view hash) {
  // The local copy keeps the channels alive through the loop even if Reverse is reset meanwhile.
  const std::shared_ptr<ReverseChannels> hub = Reverse;
  if (!hub) return b::Failf("no reverse channels here");
  const std::string part = r.PartPath(hash);
  // Only a blob hash may name a download path.
  if (part.empty()) return b::Failf("%q: %w", hash, repo::ErrBadBlobHash);
  const std::string dest = part + ".reverse";
  const std::string h(hash);

  b::Error last = b::Errorf("no holder has a channel open here");
  for (const repo::Holder& holder : r.BlobHolders(hash)) {
    if (holder.NodeID.empty() || !hub->Has(holder.NodeID)) continue;
    // The timeout applies to each holder, so several slow ones add up.
    auto got = hub->FetchReverse(holder.NodeID, h, dest, memberFetchTimeout);
    if (!got) {
      last = got.error();
      continue;
    }
    // The download counts only once the store adopts it; if that fails, the next holder is tried
    // with the same path.
    auto adopted = r.AdoptBlob(hash, dest);
    if (adopted) return {};
    last = adopted.error();
  }
  return b::Fail(last);
}

b::Status fetchMemberFromFleet(repo::Repo& r, std::string_view hash) {
  const auto endpoints = memberEndpoints(r, hash);
  b::Error err;
  if (!endpoints.empty()) {
    auto st = xfer::WireFetchSwarm(r, hash, endpoints, memberFetchTimeout);
    if (st) return {};
    // Kept so that the caller learns why dialling failed even after the reverse attempt.
    err = st.error();
  } else {
    err = b::Errorf("no peer to fetch from");
  }
  // The reverse path's own error says less than why the holders failed.
  if (fetchMemberReverse(r, hash)) return {};
  return b::Fail(err);
}

}  // namespace quorl::lake
