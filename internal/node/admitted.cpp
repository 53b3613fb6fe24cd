// Devices of the vault known to every other: the admissions a device
// records in the library, the push of a removal to every device at once,
// and the end of a removed device's open sessions.
#include <algorithm>

#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;

namespace {

std::string meta(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string admittedName(std::string_view id) { return std::string(kAdmittedPrefix) + lowerID(id); }

// ---------------------------------------------------------- the rule

bool Guard::author(const std::string& nodeID) {
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r || nodeID.empty()) return false;
  if (auto next = r->NextSeq(nodeID); next && *next > 1) return true;
  if (auto v = r->Vector()) {
    auto it = v->find(nodeID);
    if (it != v->end() && it->second > 0) return true;
  }
  return false;
}

bool Guard::admitted(const std::string& nodeID) {
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  const b::Bytes key = removalKey();
  if (!r || nodeID.empty() || key.empty()) return false;
  const std::string id = lowerID(nodeID);
  auto held = r->ListFilesNamed(admittedName(id));
  if (!held) return false;
  for (const auto& f : *held) {
    const auto m = r->GetMeta(f.Hash);
    const std::string by = meta(m, "by");
    // An admission by a device removed since does not stand: whatever it
    // let in is for the vault's remaining devices to let in again.
    if (by.empty() || removedHere(by)) continue;
    if (vault::CheckAdmission(key, r->Config.Library, id, by, meta(m, "name"), meta(m, "proof"))) return true;
  }
  return false;
}

std::map<std::string, std::string> Guard::admissions(const std::vector<quorl::repo::FileRec>& files) {
  std::map<std::string, std::string> out;
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  const b::Bytes key = removalKey();
  if (!r || key.empty()) return out;
  for (const auto& f : files) {
    const std::string id = lowerID(std::string_view(f.Name).substr(kAdmittedPrefix.size()));
    const auto m = r->GetMeta(f.Hash);
    const std::string by = meta(m, "by");
    if (id.empty() || by.empty() || removedHere(by)) continue;
    if (vault::CheckAdmission(key, r->Config.Library, id, by, meta(m, "name"), meta(m, "proof")))
      out.emplace(id, meta(m, "name"));
  }
  return out;
}

// ------------------------------------------------------ the records

void Node::SetAdmitter(AdmitFn prove) {
  {
    std::lock_guard lk(s_->admitMu);
    s_->admitter = std::move(prove);
    s_->admitDue = true;
  }
  s_->kick();
}

void Node::State::admitSoon() {
  {
    std::lock_guard lk(admitMu);
    admitDue = true;
  }
  wakeMerged();
}

void Node::State::recordAdmissions() {
  AdmitFn prove;
  {
    std::lock_guard lk(admitMu);
    if (!admitDue || !admitter) return;
    admitDue = false;
    prove = admitter;
  }
  const auto later = [this] {
    std::lock_guard lk(admitMu);
    admitDue = true;
  };
  // A record this device could not check itself would be written again
  // at every pass: the key comes with the first unlock.
  if (guard->removalKey().empty()) return later();
  auto known = repo->KnownPeers(0);
  if (!known) return later();
  const std::string self = lowerID(repo->Config.NodeID);
  bool wrote = false;
  for (const auto& p : *known) {
    const std::string id = lowerID(p.NodeID);
    if (id.empty() || id == self || guard->removedHere(id) || guard->author(p.NodeID) || guard->admitted(id))
      continue;
    // Only a device this one admits is a known peer here: one that
    // redeemed an invitation, or one another device of the vault told of
    // (which already has its admission, or its operations).
    auto proof = prove(repo->Config.Library, id, repo->Config.NodeID, p.Name);
    if (!proof) return later();
    quorl::repo::AddOpts opts;
    opts.Meta = {{"by", repo->Config.NodeID}, {"name", p.Name}, {"proof", *proof}};
    const std::string body = "admitted " + id;
    if (auto added = addFile(admittedName(id), b::AsBytes(body), opts); !added) {
      log(b::Sprintf("recording the admission of %s\u2026: %v", id.substr(0, 10), added.error()));
      return later();
    }
    log(b::Sprintf("recorded the admission of %s (%s\u2026) for the vault's other devices",
                   p.Name.empty() ? std::string("a device") : p.Name, id.substr(0, 10)));
    wrote = true;
  }
  if (wrote) kick();
}

// ------------------------------------------------ removals, at once

void Node::State::dropSessions(const std::vector<std::string>& ids) {
  quorl::sync::Server* srv = n ? n->Server() : nullptr;
  if (!srv) return;
  const std::string self = lowerID(repo->Config.NodeID);
  for (const auto& id : ids) {
    if (id.empty() || lowerID(id) == self) continue;
    // And those this device's rounds kept open with it.
    if (kept) (void)kept->Drop(id);
    if (const size_t k = srv->DropNode(id); k > 0)
      log(b::Sprintf("ended %d open session(s) of %s\u2026: removed from this vault", int64_t(k),
                     lowerID(id).substr(0, 10)));
  }
}

void Node::State::onMerged() {
  adoptMarkers();
  wakeMerged();
}

void Node::State::pushNow() {
  auto known = repo->KnownPeers(0);
  if (!known) return;
  std::lock_guard lk(pushMu);
  if (pushClosed) return;
  // The pushes that ended are done with.
  for (auto it = pushes.begin(); it != pushes.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->t.join();
    it = pushes.erase(it);
  }
  for (const auto& p : *known) {
    if (p.Host.empty() || p.Port <= 0 || p.NodeID == repo->Config.NodeID || guard->removedHere(p.NodeID)) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::string id = p.NodeID;
    // Side by side: a device that answers slowly or not at all holds up no
    // other, as it would in a pass's rounds one after another.
    pushes.push_back({std::thread([this, id, done] {
                        const auto one = [id](std::vector<quorl::repo::PeerInfo> all) {
                          std::erase_if(all, [&](const quorl::repo::PeerInfo& q) { return q.NodeID != id; });
                          return all;
                        };
                        (void)n->SyncReport([g = guard](const std::string& to) { return !g->removedHere(to); },
                                            one);
                        done->store(true);
                      }),
                      done});
  }
}

}  // namespace brindlock::node
