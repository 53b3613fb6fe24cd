// Telling the vault's devices where its other devices can be dialled, so
// that two devices paired through a third sync without it.
#include <algorithm>
#include <cctype>
#include <map>

#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;
using quorl::sync::ToldAddr;

namespace {

// The most addresses told of one device: the ones it was reached at last.
// A teller's message brings no more than this of one device either.
constexpr size_t kAddrsPerDevice = 2;
// The most addresses of one device that others told and no dial has
// reached yet, kept at once: the newest. What a device reported itself,
// and what answered, is not among them.
constexpr int64_t kToldPerDevice = 4;
// What one teller may tell of addresses this node did not hold: a burst of
// kToldBurst, then one each kToldRefill. Addresses it told before cost
// nothing, so a device telling the same few at every pass never runs dry;
// a flood of made-up ones costs a store write or three each, and past the
// burst costs nothing but its reading.
constexpr double kToldBurst = 32;
constexpr auto kToldRefill = std::chrono::seconds(10);

bool sameID(std::string_view a, std::string_view c) {
  return a.size() == c.size() && std::equal(a.begin(), a.end(), c.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::vector<ToldAddr> Guard::addrsFor(const std::string& to) {
  std::vector<ToldAddr> out;
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r || to.empty()) return out;
  auto known = r->KnownPeers(0);
  if (!known) return out;
  const std::string& self = r->Config.NodeID;
  for (const auto& p : *known) {
    if (sameID(p.NodeID, self) || sameID(p.NodeID, to) || removedHere(p.NodeID)) continue;
    size_t n = 0;
    // Ranked: the most recent success first. Only addresses a dial reached
    // are told; one a hello came from may be behind a router.
    for (const auto& a : r->PeerAddrs(p.NodeID)) {
      if (a.LastOk <= 0) continue;
      out.push_back({p.NodeID, a.Host, a.Port});
      if (out.size() == quorl::sync::kMaxToldAddrs) return out;
      if (++n == kAddrsPerDevice) break;
    }
  }
  return out;
}

bool Guard::tellingDry(const std::string& from) {
  std::lock_guard lk(mu_);
  auto it = telling_.find(from);
  if (it == telling_.end()) return false;
  const auto now = std::chrono::steady_clock::now();
  Telling& t = it->second;
  t.left = std::min(kToldBurst, t.left + std::chrono::duration<double>(now - t.at) / kToldRefill);
  t.at = now;
  return t.left < 1;
}

bool Guard::mayTell(const std::string& from) {
  std::lock_guard lk(mu_);
  // Only paired devices tell (the caller checked): few entries.
  auto [it, fresh] = telling_.try_emplace(from, Telling{kToldBurst, std::chrono::steady_clock::now()});
  Telling& t = it->second;
  if (!fresh) {
    const auto now = std::chrono::steady_clock::now();
    t.left = std::min(kToldBurst, t.left + std::chrono::duration<double>(now - t.at) / kToldRefill);
    t.at = now;
  }
  if (t.left < 1) return false;
  t.left -= 1;
  return true;
}

void Guard::takeAddrs(const std::string& from, const std::vector<ToldAddr>& addrs) {
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  // A teller that has used up what it may tell costs no store read more.
  if (!r) return;
  if (tellingDry(from)) {
    if (log && floodLogs_++ % 100 == 0)
      log(b::Sprintf("dropped the addresses %s\u2026 told: past what one device may tell of addresses new here "
                     "(%d, then one each %s)",
                     from.substr(0, 10), int64_t(kToldBurst), b::Duration(kToldRefill)));
    return;
  }
  if (!paired(from)) return;
  const std::string& self = r->Config.NodeID;
  size_t dropped = 0;
  std::map<std::string, size_t> taken;  // of this message, by device
  std::map<std::string, std::vector<quorl::repo::PeerAddr>> held;  // what this node holds of each, read once
  for (const auto& a : addrs) {
    if (sameID(a.NodeID, self) || sameID(a.NodeID, from)) continue;
    if (taken[a.NodeID] == kAddrsPerDevice) {
      ++dropped;
      continue;
    }
    // Only a device of this vault is dialled, and never a removed one: an
    // address told for anyone else would make this node dial a stranger.
    if (removedHere(a.NodeID) || !paired(a.NodeID)) {
      ++dropped;
      continue;
    }
    auto [h, first] = held.try_emplace(a.NodeID);
    if (first) h->second = r->PeerAddrs(a.NodeID);
    const bool known = std::any_of(h->second.begin(), h->second.end(), [&](const quorl::repo::PeerAddr& x) {
      return x.Host == a.Host && x.Port == a.Port;
    });
    if (known) {
      ++taken[a.NodeID];
      continue;
    }
    if (!mayTell(from)) {
      ++dropped;
      continue;
    }
    if (auto st = r->AddPeerAddr(a.NodeID, a.Host, a.Port, "peer"); !st) {
      if (log) log(b::Sprintf("recording an address of %s\u2026: %v", a.NodeID.substr(0, 10), st.error()));
      continue;
    }
    ++taken[a.NodeID];
    if (auto st = r->TrimAddrs(a.NodeID, "peer", kToldPerDevice); !st && log)
      log(b::Sprintf("trimming the addresses of %s\u2026: %v", a.NodeID.substr(0, 10), st.error()));
    if (auto st = r->AddToldPeer(a.NodeID, a.Host, a.Port); !st && log)
      log(b::Sprintf("recording device %s\u2026: %v", a.NodeID.substr(0, 10), st.error()));
  }
  if (dropped > 0 && log)
    log(b::Sprintf("dropped %d address(es) from %s\u2026 of nodes that are not devices of this vault, past %d "
                   "of one device, or past what one device may tell of addresses new here",
                   dropped, from.substr(0, 10), int64_t(kAddrsPerDevice)));
}

}  // namespace brindlock::node
