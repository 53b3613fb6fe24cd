// The removed-device list and the connection guard of the sync listener.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/node/internal.h"
#include "engine/json/json.h"

namespace brindlock::node {

namespace b = quorl::base;
namespace fs = std::filesystem;

std::string lowerID(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

namespace {

constexpr std::string_view kRemovedReason = "removed from this vault";
constexpr std::string_view kNotPaired = "not a paired device of this vault";
constexpr std::string_view kBadInvite = "its invitation is unknown, used or expired";
// Who removed this device, when nobody here knows its name.
constexpr std::string_view kSomeDevice = "another device";

}  // namespace

std::string markerName(std::string_view id) { return std::string(kMarkerPrefix) + lowerID(id); }

Marker markerOf(quorl::repo::Repo& r, const quorl::repo::FileRec& f) {
  Marker m{lowerID(std::string_view(f.Name).substr(std::min(f.Name.size(), kMarkerPrefix.size()))), "", f.Ts, "", "",
           f.Hash, ""};
  auto meta = r.GetMeta(f.Hash);
  if (auto it = meta.find("by"); it != meta.end()) m.ByID = it->second;
  if (auto it = meta.find("name"); it != meta.end()) m.Name = it->second;
  if (auto it = meta.find("proof"); it != meta.end()) m.Proof = it->second;
  if (auto it = meta.find("name_proof"); it != meta.end()) m.NameProof = it->second;
  return m;
}

namespace {

std::vector<Marker> markersNamed(quorl::repo::Repo& r, const std::set<std::string>& names) {
  std::vector<Marker> out;
  // Every live version of each: a later one without the proof does not
  // hide the one that has it.
  for (const auto& name : names) {
    auto versions = r.ListFilesNamed(name);
    if (!versions) continue;
    for (const auto& f : *versions) {
      Marker m = markerOf(r, f);
      if (!m.ID.empty()) out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace

namespace {

// Calls `one` with each merged op's type and parsed body, a txn's sub-ops
// one by one in its place; false as soon as `one` is, or a txn is not one
// this reads.
template <typename Fn>
bool eachMerged(const std::vector<quorl::ops::Op>& ops, Fn&& one) {
  for (const auto& op : ops) {
    auto body = quorl::json::ParseOrDiscarded(op.Body);
    if (op.Type != "txn") {
      if (!one(std::string_view(op.Type), body)) return false;
      continue;
    }
    if (!body.is_object()) return false;
    auto subs = body.find("ops");
    if (subs == body.end() || !subs->is_array()) return false;
    for (const auto& sub : *subs) {
      if (!sub.is_object()) return false;
      auto type = sub.find("type");
      auto inner = sub.find("body");
      if (type == sub.end() || !type->is_string() || inner == sub.end()) return false;
      if (!one(std::string_view(type->get_ref<const std::string&>()), *inner)) return false;
    }
  }
  return true;
}

}  // namespace

bool mayBringMarkers(quorl::repo::Repo& r, const std::vector<quorl::ops::Op>& ops) {
  // The files these ops add or set meta on, read as the merge left them: an
  // op that lost to a newer one may have left a marker where it named
  // another file.
  std::set<std::string, std::less<>> files;
  const auto one = [&](std::string_view type, const nlohmann::json& body) {
    if (!body.is_object()) return false;
    // Tags and a new version's link only add to or hide what is there; a
    // marker hidden stays adopted.
    if (type == "tag_add" || type == "tag_rm" || type == "rel_add") return true;
    if (type != "file_add" && type != "meta_set" && type != "meta_del") {
      // A file or link taken away can bring an older marker version back
      // as a head; anything else is not read here.
      return false;
    }
    auto hash = body.find("hash");
    if (hash == body.end() || !hash->is_string() || hash->get_ref<const std::string&>().empty()) return false;
    if (type == "file_add") {
      auto name = body.find("name");
      if (name == body.end() || !name->is_string() || name->get_ref<const std::string&>().starts_with(kMarkerPrefix))
        return false;
    }
    files.insert(hash->get<std::string>());
    return true;
  };
  if (!eachMerged(ops, one)) return true;
  for (const auto& hash : files) {
    auto f = r.FileRecord(hash);
    if (!f || f->Name.starts_with(kMarkerPrefix)) return true;
  }
  return false;
}

std::optional<std::set<std::string>> filesTouched(const std::vector<quorl::ops::Op>& ops) {
  std::set<std::string> out;
  const auto take = [&](const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return false;
    out.insert(it->get<std::string>());
    return true;
  };
  const bool read = eachMerged(ops, [&](std::string_view type, const nlohmann::json& body) {
    if (!body.is_object()) return false;
    // A file's row is keyed by its hash; whether it is current, by the
    // links to it.
    if (type == "file_add" || type == "file_rm") return take(body, "hash");
    if (type == "rel_add" || type == "rel_rm") return take(body, "from") && take(body, "to");
    // Meta and tags have rows of their own; anything else is not read here.
    return type == "meta_set" || type == "meta_del" || type == "tag_add" || type == "tag_rm";
  });
  if (!read) return std::nullopt;
  return out;
}

std::vector<Marker> markers(quorl::repo::Repo& r) {
  auto heads = r.ListFiles(false);
  if (!heads) return {};
  std::set<std::string> names;
  for (const auto& f : *heads)
    if (f.Name.starts_with(kMarkerPrefix)) names.insert(f.Name);
  return markersNamed(r, names);
}

std::vector<Marker> markers(quorl::repo::Repo& r, const HeadSet& heads) {
  std::set<std::string> names;
  for (auto it = heads.lower_bound(kMarkerPrefix); it != heads.end() && it->Name.starts_with(kMarkerPrefix); ++it)
    names.insert(it->Name);
  return markersNamed(r, names);
}

std::string trustedKeyFile(const std::string& libDir) {
  return (fs::path(libDir).parent_path() / "removal-key").string();
}

std::string nameOf(quorl::repo::Repo& r, const std::string& nodeID) {
  if (nodeID.empty()) return {};
  if (lowerID(nodeID) == lowerID(r.Config.NodeID)) return r.Config.NodeName;
  if (auto peers = r.KnownPeers(0))
    for (const auto& p : *peers)
      if (lowerID(p.NodeID) == lowerID(nodeID)) return p.Name;
  return {};
}

std::string removedFile(const std::string& libDir) {
  return (fs::path(libDir).parent_path() / "removed-devices.json").string();
}

std::shared_ptr<Guard> loadRemoved(const std::string& libDir) {
  auto g = std::make_shared<Guard>();
  if (auto hex = b::ReadFile(trustedKeyFile(libDir)))
    if (auto pub = b::HexDecode(*hex); pub && pub->size() == vault::kRemovalKeySize) g->trusted_ = std::move(*pub);
  auto data = b::ReadFile(removedFile(libDir));
  if (!data) return g;
  auto j = quorl::json::ParseOrDiscarded(*data);
  if (j.is_discarded() || !j.is_array()) return g;
  std::set<std::string> ids;
  for (const auto& v : j) {
    if (!v.is_string()) return g;
    ids.insert(lowerID(v.get<std::string>()));
  }
  g->load(std::move(ids));
  return g;
}

void Guard::load(std::set<std::string> ids) {
  std::lock_guard lk(mu_);
  removed_ = std::move(ids);
}

std::set<std::string> Guard::snapshot() {
  std::lock_guard lk(mu_);
  return removed_;
}

void Guard::setStore(std::shared_ptr<quorl::repo::Repo> r) {
  std::lock_guard lk(mu_);
  repo_ = r;
}

bool Guard::denies(std::string_view id) {
  const std::string l = lowerID(id);
  std::lock_guard lk(mu_);
  return removed_.count(l) > 0;
}

Removal Guard::add(const std::vector<std::string>& ids, const std::string& self, const std::string& file) {
  Removal out;
  const std::string me = lowerID(self);
  std::lock_guard lk(mu_);
  bool changed = false;
  for (const auto& id : ids) {
    const std::string l = lowerID(id);
    if (l.empty()) continue;
    if (l == me) {
      out.Self = true;
      continue;
    }
    changed |= removed_.insert(l).second;
  }
  if (changed) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& id : removed_) arr.push_back(id);
    if (auto st = b::WriteFileInPlace(file, arr.dump()); !st) out.Err = st.error();
  }
  return out;
}

std::pair<std::vector<std::string>, b::Error> Guard::keepOnly(const std::set<std::string>& keep,
                                                              const std::string& file) {
  std::vector<std::string> dropped;
  std::lock_guard lk(mu_);
  for (auto it = removed_.begin(); it != removed_.end();) {
    if (keep.count(*it)) {
      ++it;
      continue;
    }
    dropped.push_back(*it);
    it = removed_.erase(it);
  }
  if (dropped.empty()) return {};
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& id : removed_) arr.push_back(id);
  b::Status st = b::WriteFileInPlace(file, arr.dump());
  return {std::move(dropped), st ? b::Error() : st.error()};
}

quorl::sync::AccessGuard::Admission Guard::Admit(const std::string&) { return {[] {}, true, ""}; }

std::unique_ptr<quorl::stream::Listener> Guard::Listener(std::unique_ptr<quorl::stream::Listener> ln) {
  return ln;
}

quorl::sync::AccessGuard::Verdict Guard::NodeOK(const std::string& nodeID) {
  if (removedHere(nodeID)) return removedVerdict(nodeID);
  if (!pairedUnlessRemoved(nodeID)) return {false, std::string(kNotPaired), "unpaired"};
  return {true, ""};
}

bool Guard::removedHere(const std::string& nodeID) {
  if (denies(nodeID)) return true;
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r || nodeID.empty()) return false;
  auto marked = r->ListFilesNamed(markerName(nodeID));
  // A store that cannot answer refuses: a removal must not slip through.
  if (!marked) return true;
  if (marked->empty()) return false;
  const b::Bytes key = removalKey();
  for (const auto& f : *marked)
    if (proven(markerOf(*r, f), key)) return true;
  return false;
}

b::Bytes Guard::removalKey() {
  std::lock_guard lk(mu_);
  return trusted_;
}

bool Guard::proven(const Marker& m, std::span<const uint8_t> key, bool named) {
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r || key.empty() || m.Proof.empty() || m.ByID.empty()) return false;
  if (!vault::CheckRemoval(key, r->Config.Library, m.ID, m.ByID, m.Proof)) return false;
  return !named ||
         (!m.Name.empty() && vault::CheckRemoval(key, r->Config.Library, m.ID, m.ByID, m.NameProof, m.Name));
}

bool Guard::trust(b::Bytes pub, const std::string& file) {
  if (pub.size() != vault::kRemovalKeySize) return false;
  {
    std::lock_guard lk(mu_);
    if (trusted_ == pub) return false;
    trusted_ = pub;
  }
  if (auto st = b::WriteFileInPlace(file, b::HexEncode(pub)); !st && log)
    log(b::Sprintf("recording the vault's removal key: %v", st.error()));
  return true;
}

quorl::sync::AccessGuard::Verdict Guard::removedVerdict(const std::string& nodeID) {
  Verdict v{false, std::string(kRemovedReason), "removed"};
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r) return v;
  const std::string id = lowerID(nodeID);
  const b::Bytes key = removalKey();
  // The earliest proven marker tells who removed the device and when.
  for (const auto& m : markers(*r)) {
    if (m.ID != id || !proven(m, key) || (v.At > 0 && m.At >= v.At)) continue;
    v.By = nameOf(*r, m.ByID);
    v.At = m.At;
  }
  return v;
}

void Guard::recordHello(const quorl::sync::HelloInfo& h) {
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r || h.NodeID.empty() || h.NodeID == r->Config.NodeID) return;
  // The port the engine's own hook remembers a peer by.
  int64_t port = h.ListenPort;
  if (port == 0) port = h.Port;
  if (port == 0 && h.AddrPort > 0) port = h.AddrPort;
  // A device that redeemed an invitation here is recorded as admitted for
  // the vault's other devices once it is a known peer.
  const auto announce = [&] {
    bool fresh = false;
    {
      std::lock_guard lk(mu_);
      fresh = invited_.count(h.NodeID) > 0 && announced_.insert(h.NodeID).second;
    }
    if (fresh && onInvited) onInvited();
  };
  auto peers = r->KnownPeers(0);
  if (!peers) return;
  for (const auto& p : *peers) {
    if (p.NodeID != h.NodeID) continue;
    if (p.Port == 0 && port > 0) r->MarkAddrOK(h.NodeID, h.Host, port);
    announce();
    return;
  }
  quorl::repo::PeerInfo p;
  p.NodeID = h.NodeID;
  p.Host = h.Host;
  p.Port = port;
  p.Name = h.Name;
  p.Version = h.Version;
  if (auto st = r->RememberPeer(p); !st) {
    if (log) log(b::Sprintf("recording device %s…: %v", h.NodeID.substr(0, 10), st.error()));
    return;
  }
  announce();
}

// The removal check comes last: most ids asked about under a crowd are
// strangers', which the first reads already refuse.
bool Guard::paired(const std::string& nodeID) { return pairedUnlessRemoved(nodeID) && !removedHere(nodeID); }

bool Guard::pairedUnlessRemoved(const std::string& nodeID) {
  if (nodeID.empty()) return false;
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    if (invited_.count(nodeID)) return true;
    r = repo_.lock();
  }
  if (!r) return false;
  if (auto known = r->KnowsPeer(nodeID); known && *known) return true;
  // An author of operations here, or a device another device of the vault
  // admitted and recorded so, before it wrote anything.
  return author(nodeID) || admitted(nodeID);
}

quorl::sync::AccessGuard::Verdict Guard::HelloOK(const std::string& nodeID, const std::string& invite) {
  if (nodeID.empty()) return {false, "it proved no node id on the secure wire"};
  if (removedHere(nodeID)) return removedVerdict(nodeID);
  if (pairedUnlessRemoved(nodeID)) return {true, ""};
  if (invite.empty()) return {false, std::string(kNotPaired), "unpaired"};
  if (!useInvite || !useInvite(invite)) return {false, std::string(kBadInvite), "invite"};
  {
    std::lock_guard lk(mu_);
    invited_.insert(nodeID);
  }
  if (log) log(b::Sprintf("admitted %s\u2026 by an invitation", nodeID.substr(0, 10)));
  return {true, ""};
}

// ---- Node's side

void Node::State::forgetRemoved() {
  auto peers = repo->KnownPeers(0);
  if (!peers) return;
  for (const auto& p : *peers)
    if (guard->denies(p.NodeID)) (void)repo->ForgetPeer(p.NodeID);
}

void Node::State::adoptMarkers() {
  std::lock_guard adopting(adoptMu);
  // Markers are library files: none came or went while the op log stands,
  // and an idle pass then reads no file list that grows with the vault.
  {
    std::lock_guard ml(markersMu);
    const int64_t high = repo->OpsHigh();
    if (high > 0 && high == markersHigh) return;
    // This device's own writes of vault records bring no marker.
    if (auto names = ownBetween(markersHigh, high, arrived.load());
        names && std::none_of(names->begin(), names->end(),
                              [](const std::string& n) { return n.starts_with(kMarkerPrefix); })) {
      markersHigh = high;
      return;
    }
    // A peer's round: what it merged is read, not every file, and names no
    // marker on the path of nearly every synced save.
    if (markersHigh >= 0 && high > markersHigh && high - markersHigh <= kMarkerOpsRead) {
      if (auto merged = repo->OpsAfterRow(markersHigh); merged && !mayBringMarkers(*repo, *merged)) {
        markersHigh = high;
        return;
      }
    }
    markersHigh = high;
  }
  auto files = heads();
  if (!files) {
    std::lock_guard ml(markersMu);
    markersHigh = -1;  // read again at the next pass
    return;
  }
  const std::string self = lowerID(repo->Config.NodeID);
  const b::Bytes key = guard->removalKey();
  std::vector<std::string> ids;
  const std::vector<Marker> all = markers(*repo, **files);
  if (key.empty()) {
    // Any admitted device can write a header as well as a marker: only a
    // key from the vault itself (an unlock here, or the link this device
    // was paired with) tells a true removal from a forged one.
    if (!all.empty() && !keyAwaited) {
      keyAwaited = true;
      log(b::Sprintf("%d removal markers wait for this device's first unlock: it holds no key to check them with",
                     int64_t(all.size())));
    }
    forgetRemoved();
    return;
  }
  for (const auto& m : all) {
    if (!guard->proven(m, key)) {
      // Anyone admitted can write a marker; only the vault's proof makes it
      // a removal.
      if (unproven.insert(m.Hash).second)
        log(b::Sprintf("ignoring a removal of %s\u2026 without the vault's proof (written by %s\u2026)",
                       m.ID.substr(0, 10), m.ByID.empty() ? std::string("nobody named") : m.ByID.substr(0, 10)));
      continue;
    }
    if (m.ID == self) {
      learnRemoved(nameOf(*repo, m.ByID), m.At > 0 ? Clock::time_point(std::chrono::milliseconds(m.At)) : Clock::now());
      continue;
    }
    if (!guard->denies(m.ID)) ids.push_back(m.ID);
  }
  if (!ids.empty()) {
    if (auto r = guard->add(ids, self, removedFile(dir)); r.Err) log(b::Sprintf("recording removed devices: %v", r.Err));
    // Refused from now on; what it has open ends now too.
    dropSessions(ids);
  }
  forgetRemoved();
}

void Node::State::learnRemoved(std::string by, Clock::time_point at) {
  auto lk = word();
  // The first word of it stands, unless it could not name the device.
  if (removedSelf && (removedSelf->By != kSomeDevice || by.empty())) return;
  removedSelf = SelfRemoval{by.empty() ? std::string(kSomeDevice) : std::move(by), at};
  removedSelfSet.store(true);
}

b::Status Node::State::publishMarkers(const std::vector<std::string>& ids, const ProveFn& prove,
                                      const std::map<std::string, std::string>& names, bool* wrote) {
  if (!prove) return b::Ok();
  const std::string self = lowerID(repo->Config.NodeID);
  const b::Bytes key = guard->removalKey();
  for (const auto& id : ids) {
    const std::string l = lowerID(id);
    if (l.empty() || l == self) continue;
    auto held = repo->ListFilesNamed(markerName(l));
    if (!held) return b::Fail(held.error());
    std::string name;
    if (auto it = names.find(l); it != names.end()) name = it->second;
    if (name.empty()) name = nameOf(*repo, l);
    // Done once a version carries the proof, and the name's proof where
    // there is a name to prove: an older proven marker gains that here.
    bool done = false;
    for (const auto& f : *held) done = done || guard->proven(markerOf(*repo, f), key, !name.empty());
    if (done) continue;
    auto proof = prove(repo->Config.Library, l, repo->Config.NodeID, "");
    if (!proof) return b::Fail(proof.error());
    quorl::repo::AddOpts opts;
    opts.Name = markerName(l);
    // A new version beside those held, not one replacing them: a version
    // that replaces another keeps the replaced one's meta over its own (its
    // "by", its "name"), which would void the proof. Versions without it
    // are ignored where they stand.
    opts.Meta = {{"by", repo->Config.NodeID}, {"proof", *proof}};
    if (!name.empty()) {
      auto named = prove(repo->Config.Library, l, repo->Config.NodeID, name);
      if (!named) return b::Fail(named.error());
      opts.Meta["name"] = name;
      opts.Meta["name_proof"] = *named;
    }
    const std::string body = "removed " + l;
    if (auto added = addFile(opts.Name, b::AsBytes(body), opts); !added) return b::Fail(added.error());
    if (wrote) *wrote = true;
  }
  return b::Ok();
}

Removal Node::Remove(const std::vector<std::string>& ids, const ProveFn& prove,
                     const std::map<std::string, std::string>& names) {
  std::vector<std::string> fresh;
  for (const auto& id : ids)
    if (!s_->guard->denies(id)) fresh.push_back(id);
  Removal out = s_->guard->add(ids, ID(), removedFile(s_->dir));
  // The vault's record names this device: it knows it was removed, though
  // perhaps not yet by whom.
  if (out.Self) s_->learnRemoved("", Clock::now());
  bool wrote = false;
  if (auto st = s_->publishMarkers(ids, prove, names, &wrote); !st && !out.Err) out.Err = st.error();
  s_->forgetRemoved();
  // Refused from now on; what it has open ends now too.
  s_->dropSessions(fresh);
  // The devices this one reaches learn it now, not at their turn in a pass.
  if (wrote) s_->pushNow();
  return out;
}

b::Error Node::KeepRemoved(const std::vector<std::string>& sealed) {
  const b::Bytes key = s_->guard->removalKey();
  if (key.empty()) return {};
  std::set<std::string> keep;
  for (const auto& id : sealed) keep.insert(lowerID(id));
  // Called at every unlock: the node's kept list of current files, not a
  // listing of the whole library.
  auto files = s_->heads();
  for (const auto& m : files ? markers(*s_->repo, **files) : markers(*s_->repo))
    if (s_->guard->proven(m, key)) keep.insert(m.ID);
  auto [dropped, err] = s_->guard->keepOnly(keep, removedFile(s_->dir));
  if (!dropped.empty()) {
    // A proven marker that came in while the list was read is taken up
    // again at the next pass.
    std::lock_guard ml(s_->markersMu);
    s_->markersHigh = -1;
  }
  for (const auto& id : dropped)
    s_->log(b::Sprintf("no longer refusing %s\u2026: neither the vault nor a proof of it names its removal",
                       id.substr(0, 10)));
  return err;
}

void Node::TrustRemovalKey(std::span<const uint8_t> pub) {
  if (pub.empty()) return;
  if (!s_->guard->trust(b::Bytes(pub.begin(), pub.end()), trustedKeyFile(s_->dir))) return;
  // Markers the old key (or none) left unproven are read again.
  std::lock_guard ml(s_->markersMu);
  s_->markersHigh = -1;
}

std::vector<vault::RemovedDevice> Node::Removed() {
  std::map<std::string, vault::RemovedDevice> byID;
  quorl::repo::Repo& r = *s_->repo;
  const b::Bytes key = s_->guard->removalKey();
  // A name only where the vault's proof covers it: anyone admitted can
  // write a version of a marker that copies the proof beside a name of its
  // choosing. The earliest version that proves one names the device.
  std::map<std::string, std::pair<int64_t, std::string>> named;
  auto files = s_->heads();
  for (const auto& m : files ? markers(r, **files) : markers(r)) {
    if (!s_->guard->proven(m, key)) continue;
    if (s_->guard->proven(m, key, true))
      if (auto n = named.find(m.ID); n == named.end() || m.At < n->second.first) named[m.ID] = {m.At, m.Name};
    auto it = byID.find(m.ID);
    if (it != byID.end() && it->second.At <= m.At) continue;
    byID[m.ID] = vault::RemovedDevice{m.ID, "device " + m.ID.substr(0, 8), m.At, nameOf(r, m.ByID)};
  }
  for (auto& [id, n] : named) byID[id].Name = n.second;
  for (const auto& id : s_->guard->snapshot())
    if (!byID.count(id)) byID[id] = vault::RemovedDevice{id, "device " + id.substr(0, 8), 0, ""};
  std::vector<vault::RemovedDevice> out;
  for (auto& [id, d] : byID) out.push_back(std::move(d));
  std::stable_sort(out.begin(), out.end(), [](const vault::RemovedDevice& a, const vault::RemovedDevice& c) {
    return a.At != c.At ? a.At < c.At : a.ID < c.ID;
  });
  return out;
}

}  // namespace brindlock::node
