// The removed-device list and the connection guard of the sync listener.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

constexpr std::string_view kRemovedReason = "removed from this vault";
constexpr std::string_view kNotPaired = "not a paired device of this vault";
constexpr std::string_view kBadInvite = "its invitation is unknown, used or expired";
// Who removed this device, when nobody here knows its name.
constexpr std::string_view kSomeDevice = "another device";

}  // namespace

std::string markerName(std::string_view id) { return std::string(kMarkerPrefix) + lower(id); }

Marker markerOf(quorl::repo::Repo& r, const quorl::repo::FileRec& f) {
  Marker m{lower(std::string_view(f.Name).substr(std::min(f.Name.size(), kMarkerPrefix.size()))), "", f.Ts, "", "",
           f.Hash};
  auto meta = r.GetMeta(f.Hash);
  if (auto it = meta.find("by"); it != meta.end()) m.ByID = it->second;
  if (auto it = meta.find("name"); it != meta.end()) m.Name = it->second;
  if (auto it = meta.find("proof"); it != meta.end()) m.Proof = it->second;
  return m;
}

std::vector<Marker> markers(quorl::repo::Repo& r) {
  auto heads = r.ListFiles(false);
  if (!heads) return {};
  return markers(r, *heads);
}

std::vector<Marker> markers(quorl::repo::Repo& r, const std::vector<quorl::repo::FileRec>& heads) {
  std::vector<Marker> out;
  std::set<std::string> names;
  for (const auto& f : heads)
    if (f.Name.starts_with(kMarkerPrefix)) names.insert(f.Name);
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

std::string trustedKeyFile(const std::string& libDir) {
  return (fs::path(libDir).parent_path() / "removal-key").string();
}

std::string nameOf(quorl::repo::Repo& r, const std::string& nodeID) {
  if (nodeID.empty()) return {};
  if (lower(nodeID) == lower(r.Config.NodeID)) return r.Config.NodeName;
  if (auto peers = r.KnownPeers(0))
    for (const auto& p : *peers)
      if (lower(p.NodeID) == lower(nodeID)) return p.Name;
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
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return g;
  std::set<std::string> ids;
  for (const auto& v : j) {
    if (!v.is_string()) return g;
    ids.insert(lower(v.get<std::string>()));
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
  const std::string l = lower(id);
  std::lock_guard lk(mu_);
  return removed_.count(l) > 0;
}

Removal Guard::add(const std::vector<std::string>& ids, const std::string& self, const std::string& file) {
  Removal out;
  const std::string me = lower(self);
  std::lock_guard lk(mu_);
  bool changed = false;
  for (const auto& id : ids) {
    const std::string l = lower(id);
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

quorl::sync::AccessGuard::Admission Guard::Admit(const std::string&) { return {[] {}, true, ""}; }

std::unique_ptr<quorl::stream::Listener> Guard::Listener(std::unique_ptr<quorl::stream::Listener> ln) {
  return ln;
}

quorl::sync::AccessGuard::Verdict Guard::NodeOK(const std::string& nodeID) {
  if (removedHere(nodeID)) return removedVerdict(nodeID);
  if (!paired(nodeID)) return {false, std::string(kNotPaired), "unpaired"};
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

b::Bytes Guard::removalKey(bool* confirmed) {
  if (confirmed) *confirmed = false;
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    if (!trusted_.empty()) {
      if (confirmed) *confirmed = true;
      return trusted_;
    }
    r = repo_.lock();
  }
  if (!r) return {};
  auto heads = r->ListFilesNamed(vault::kHeaderName);
  if (!heads) return {};
  std::vector<const quorl::repo::FileRec*> versions;
  std::string seen;
  for (const auto& f : *heads)
    if (r->IsHead(f.Hash)) {
      versions.push_back(&f);
      seen += f.Hash + (r->HasBlobLocal(f.Hash) ? "+" : "-");
    }
  {
    std::lock_guard lk(mu_);
    if (seen == headsSeen_) return agreed_;
  }
  // Without the vault key a header cannot be told genuine: a key counts
  // only while every header that names one names the same.
  b::Bytes agreed;
  bool split = false;
  for (const auto* f : versions) {
    if (!r->HasBlobLocal(f->Hash)) continue;
    auto data = r->ReadBlob(f->Hash);
    if (!data) continue;
    auto h = vault::ParseHeader(*data);
    if (!h || h->RemovalKey.empty()) continue;
    if (agreed.empty())
      agreed = h->RemovalKey;
    else if (agreed != h->RemovalKey)
      split = true;
  }
  if (split) agreed.clear();
  std::lock_guard lk(mu_);
  headsSeen_ = seen;
  agreed_ = agreed;
  return agreed;
}

bool Guard::proven(const Marker& m, std::span<const uint8_t> key) {
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r || key.empty() || m.Proof.empty() || m.ByID.empty()) return false;
  return vault::CheckRemoval(key, r->Config.Library, m.ID, m.ByID, m.Proof);
}

void Guard::trust(b::Bytes pub, const std::string& file) {
  if (pub.size() != vault::kRemovalKeySize) return;
  {
    std::lock_guard lk(mu_);
    if (trusted_ == pub) return;
    trusted_ = pub;
  }
  if (auto st = b::WriteFileInPlace(file, b::HexEncode(pub)); !st && log)
    log(b::Sprintf("recording the vault's removal key: %v", st.error()));
}

quorl::sync::AccessGuard::Verdict Guard::removedVerdict(const std::string& nodeID) {
  Verdict v{false, std::string(kRemovedReason), "removed"};
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    r = repo_.lock();
  }
  if (!r) return v;
  const std::string id = lower(nodeID);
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
  auto peers = r->KnownPeers(0);
  if (!peers) return;
  for (const auto& p : *peers) {
    if (p.NodeID != h.NodeID) continue;
    if (p.Port == 0 && port > 0) r->MarkAddrOK(h.NodeID, h.Host, port);
    return;
  }
  quorl::repo::PeerInfo p;
  p.NodeID = h.NodeID;
  p.Host = h.Host;
  p.Port = port;
  p.Name = h.Name;
  p.Version = h.Version;
  if (auto st = r->RememberPeer(p); !st && log)
    log(b::Sprintf("recording device %s…: %v", h.NodeID.substr(0, 10), st.error()));
}

bool Guard::paired(const std::string& nodeID) {
  if (nodeID.empty() || removedHere(nodeID)) return false;
  std::shared_ptr<quorl::repo::Repo> r;
  {
    std::lock_guard lk(mu_);
    if (invited_.count(nodeID)) return true;
    r = repo_.lock();
  }
  if (!r) return false;
  if (auto peers = r->KnownPeers(0))
    for (const auto& p : *peers)
      if (p.NodeID == nodeID) return true;
  // An author of operations here: held in the log, or below the floor of
  // a snapshot this library started from.
  if (auto next = r->NextSeq(nodeID); next && *next > 1) return true;
  if (auto v = r->Vector()) {
    auto it = v->find(nodeID);
    if (it != v->end() && it->second > 0) return true;
  }
  return false;
}

quorl::sync::AccessGuard::Verdict Guard::HelloOK(const std::string& nodeID, const std::string& invite) {
  if (nodeID.empty()) return {false, "it proved no node id on the secure wire"};
  if (removedHere(nodeID)) return removedVerdict(nodeID);
  if (paired(nodeID)) return {true, ""};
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
  // Markers are library files: none came or went while the op log stands,
  // and an idle pass then reads no file list that grows with the vault.
  {
    std::lock_guard ml(markersMu);
    const int64_t high = repo->OpsHigh();
    if (high > 0 && high == markersHigh) return;
    markersHigh = high;
  }
  auto files = heads();
  if (!files) {
    std::lock_guard ml(markersMu);
    markersHigh = -1;  // read again at the next pass
    return;
  }
  const std::string self = lower(repo->Config.NodeID);
  bool confirmed = false;
  const b::Bytes key = guard->removalKey(&confirmed);
  std::vector<std::string> ids;
  for (const auto& m : markers(*repo, **files)) {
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
    // Under a key this device's vault gave, a removal is kept for good;
    // under one the headers only agree on, it holds while the marker does.
    if (confirmed && !guard->denies(m.ID)) ids.push_back(m.ID);
  }
  if (!ids.empty())
    if (auto r = guard->add(ids, self, removedFile(dir)); r.Err) log(b::Sprintf("recording removed devices: %v", r.Err));
  forgetRemoved();
}

void Node::State::learnRemoved(std::string by, Clock::time_point at) {
  std::lock_guard lk(mu);
  // The first word of it stands, unless it could not name the device.
  if (removedSelf && (removedSelf->By != kSomeDevice || by.empty())) return;
  removedSelf = SelfRemoval{by.empty() ? std::string(kSomeDevice) : std::move(by), at};
}

b::Status Node::State::publishMarkers(const std::vector<std::string>& ids, const ProveFn& prove) {
  if (!prove) return b::Ok();
  const std::string self = lower(repo->Config.NodeID);
  const b::Bytes key = guard->removalKey();
  for (const auto& id : ids) {
    const std::string l = lower(id);
    if (l.empty() || l == self) continue;
    auto held = repo->ListFilesNamed(markerName(l));
    if (!held) return b::Fail(held.error());
    bool done = false;
    for (const auto& f : *held) done = done || guard->proven(markerOf(*repo, f), key);
    if (done) continue;
    auto proof = prove(repo->Config.Library, l, repo->Config.NodeID);
    if (!proof) return b::Fail(proof.error());
    quorl::repo::AddOpts opts;
    opts.Name = markerName(l);
    // A marker without the proof (an old one, or anyone's) is superseded.
    if (!held->empty()) opts.Update = held->front().Hash;
    opts.Meta = {{"by", repo->Config.NodeID}, {"proof", *proof}};
    if (std::string name = nameOf(*repo, l); !name.empty()) opts.Meta["name"] = name;
    const std::string body = "removed " + l;
    if (auto added = addFile(opts.Name, b::AsBytes(body), opts); !added) return b::Fail(added.error());
  }
  return b::Ok();
}

Removal Node::Remove(const std::vector<std::string>& ids, const ProveFn& prove) {
  Removal out = s_->guard->add(ids, ID(), removedFile(s_->dir));
  // The vault's record names this device: it knows it was removed, though
  // perhaps not yet by whom.
  if (out.Self) s_->learnRemoved("", Clock::now());
  if (auto st = s_->publishMarkers(ids, prove); !st && !out.Err) out.Err = st.error();
  s_->forgetRemoved();
  return out;
}

void Node::TrustRemovalKey(std::span<const uint8_t> pub) {
  if (pub.empty()) return;
  s_->guard->trust(b::Bytes(pub.begin(), pub.end()), trustedKeyFile(s_->dir));
}

std::vector<vault::RemovedDevice> Node::Removed() {
  std::map<std::string, vault::RemovedDevice> byID;
  quorl::repo::Repo& r = *s_->repo;
  const b::Bytes key = s_->guard->removalKey();
  auto files = s_->heads();
  for (const auto& m : files ? markers(r, **files) : markers(r)) {
    if (!s_->guard->proven(m, key)) continue;
    auto it = byID.find(m.ID);
    if (it != byID.end() && it->second.At <= m.At) continue;
    std::string name = m.Name.empty() ? "device " + m.ID.substr(0, 8) : m.Name;
    byID[m.ID] = vault::RemovedDevice{m.ID, std::move(name), m.At, nameOf(r, m.ByID)};
  }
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
