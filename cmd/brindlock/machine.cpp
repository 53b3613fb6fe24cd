#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <utility>

#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;
using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string_view s) {
  size_t a = 0, e = s.size();
  while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(a, e - a));
}

bool sameID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// ------------------------------------------------------ the node's start

b::Result<std::shared_ptr<node::Node>> App::openNode(std::string device, std::string link) {
  // Runs on a worker: everything it needs is copied out of App first, and
  // the after-sync report only ever reaches App through the result queue.
  node::Config cfg;
  cfg.Dir = node::Dir(dataDir);
  cfg.Device = device.empty() ? DefaultDeviceName() : std::move(device);
  cfg.Join = std::move(link);
  cfg.Port = port_;
  cfg.Addresses = addrs_;
  auto q = results;
  auto inv = invalidate;
  cfg.OnSync = [this, q, inv] {
    if (q->Send([this] { synced(); })) inv();
  };
  cfg.Log = log_;
  return node::Start(std::move(cfg));
}

void App::startNode(std::string link) {
  Screen from = screen;
  screen = scrStarting;
  std::string device = trimmed(deviceName.Text());
  // A node left running by an earlier start (the vault header could not be
  // read) holds the library and its port: it is stopped before the new
  // start opens them again.
  std::shared_ptr<node::Node> old = std::move(node);
  node.reset();
  v.reset();
  shared.store(nullptr);
  struct Started {
    std::shared_ptr<node::Node> node;
    std::shared_ptr<vault::Vault> v;
    LinePeers word;
    b::Result<bool> exists = false;
  };
  auto started = std::make_shared<Started>();
  run(
      link.empty() ? "Opening the vault…" : "Pairing with your other device…",
      [this, started, old, device, link]() mutable -> b::Status {
        if (old) old->Stop();
        old.reset();
        auto n = openNode(device, link);
        if (!n) return b::Fail(n.error());
        // The sync line's devices and whether a vault is there, asked here
        // rather than in the frame that takes the start: the node lists
        // its files to answer either.
        started->word = LinePeers::Of(**n);
        started->v = vault::New((*n)->Backend(), (*n)->DeviceName());
        started->exists = started->v->Exists();
        started->node = std::move(*n);
        return b::Ok();
      },
      [this, started] {
        node = std::move(started->node);
        linePeers_ = std::move(started->word);
        v = std::move(started->v);
        shared.store(v);
        // The devices this one admits are recorded for the others while the
        // vault is open; a weak hold, for the vault holds the node.
        node->SetAdmitter([w = std::weak_ptr<vault::Vault>(v)](std::string_view library, std::string_view id,
                                                               std::string_view by,
                                                               std::string_view name) -> b::Result<std::string> {
          auto vv = w.lock();
          if (!vv) return b::Fail(vault::ErrLocked);
          return vv->AdmissionProof(library, id, by, name);
        });
        routeTo(started->exists);
      },
      {[this, from] { screen = from == scrJoin ? scrJoin : scrFailed; }});
}

void App::route() {
  if (!v) return;
  std::shared_ptr<vault::Vault> vv = v;
  nodeLane_->Go([this, vv, hold = afterNodeAsked] {
    b::Result<bool> exists = vv->Exists();
    if (hold) hold();
    post([this, vv, exists = std::move(exists)] {
      // Only the waiting screen moves on by it, and only for the vault it
      // waits for: a start since, or a creation that took the screen
      // away, stands.
      if (vv == v && screen == scrWaiting) routeTo(exists);
    });
  });
}

void App::routeTo(const b::Result<bool>& exists) {
  if (!exists) {
    fail(exists.error());
    return;
  }
  screen = *exists ? scrLocked : scrWaiting;
}

void App::synced() {
  if (!v) {
    linePeers_.reset();  // a pass may have met a device
    return;
  }
  if (screen != scrWaiting && v->Unlocked()) {
    // One refresh at a time; passes that report meanwhile are taken in by
    // one more. The sync line's devices come with the refresh's end: asked
    // in a frame now, they listed every file of the library the pass had
    // changed, a hundred thousand logins' worth.
    if (syncRefreshing)
      syncAgain_ = true;
    else
      refreshAside();
    return;
  }
  if (screen == scrWaiting) route();
  // What the pass may have changed of the devices is asked aside too; the
  // line stands as it was until the answer comes.
  askNodeAside(false, [this](NodeWord w) { syncReported(std::move(w)); });
}

App::NodeWord App::askNode(const std::shared_ptr<node::Node>& nn, const std::shared_ptr<vault::Vault>& vv,
                           uint64_t gen) {
  NodeWord w;
  if (!nn) return w;
  if (vv && vv->Unlocked()) {
    if (auto list = vv->RemovedDevices()) {
      w.removals = removeOnNode(*nn, *vv, std::move(*list));
    } else {
      // Not readable yet: removals are checked against this vault's key
      // meanwhile.
      nn->TrustRemovalKey(vv->RemovalKey());
      w.removals.emplace();
      w.removals->read = false;
    }
    w.removals->gen = gen;
  }
  w.refused = w.removals && w.removals->read ? w.removals->refused : nn->Removed();
  w.peers = LinePeers::Of(*nn);
  return w;
}

App::LinePeers App::LinePeers::Of(node::Node& n) {
  LinePeers w{&n, std::chrono::steady_clock::now(), n.Peers()};
  w.lastErr = n.LastSync().second;
  w.lastPeer = n.LastPeer();
  w.removedSelf = n.RemovedSelf();
  return w;
}

void App::askNodeAside(bool removals, std::function<void(NodeWord)> then) {
  if (!node) {
    if (then) then({});
    return;
  }
  std::shared_ptr<node::Node> nn = node;
  std::shared_ptr<vault::Vault> vv = removals ? v : nullptr;
  nodeLane_->Go([this, nn, vv, then = std::move(then), hold = afterNodeAsked]() mutable {
    NodeWord w = askNode(nn, vv, vv ? vv->Generation() : 0);
    if (hold) hold();
    post([this, nn, vv, w = std::move(w), then = std::move(then)]() mutable {
      if (nn == node) linePeers_ = w.peers;
      if (w.removals && vv && vv == v && nn == node && v->Unlocked()) {
        // Records read from an older table may lack a removal the table
        // standing holds: they are read again, aside.
        if (w.removals->gen != v->Generation()) {
          askNodeAside(true, std::move(then));
          return;
        }
        if (w.removals->read) tookRemovals(std::move(*w.removals));
      }
      if (then) then(std::move(w));
    });
  });
}

void App::refreshAside() {
  syncRefreshing = true;
  std::shared_ptr<vault::Vault> vv = v;
  std::shared_ptr<node::Node> nn = node;
  const uint64_t gen = vv->Generation();
  nodeLane_->Go([this, vv, nn, gen, hold = beforeSyncRefresh] {
    if (hold) hold();
    // Overtaken by other changes at each try, the table may lack what this
    // pass brought: the refresh is asked for again, never taken as done.
    // Any other failure (a lock, a record not readable yet) waits for the
    // next pass, as the node's loop reports every few seconds.
    b::Status st = vv->Refresh();
    const bool overtaken = !st && b::Is(st.error(), vault::ErrOvertaken);
    // What the node answers once the pass is in the table: its devices,
    // and the removal records applied to it when the table changed. Each
    // reads the node's files, all of them after a change of many: here,
    // not in the frame that takes the outcome.
    const uint64_t at = vv->Generation();
    NodeWord w = askNode(nn, at != gen ? vv : nullptr, at);
    post([this, vv, nn, gen, overtaken, w = std::move(w)]() mutable {
      if (nn == node) {
        linePeers_ = w.peers;
      } else {
        linePeers_.reset();
      }
      if (overtaken && vv == v) syncAgain_ = true;
      // A pass that brought nothing leaves the table as it was, and then
      // there is no new removal record to apply either. A vault replaced
      // meanwhile (the node restarted) is not the one refreshed.
      bool readAgain = false;
      if (vv == v && nn == node && v->Unlocked() && v->Generation() != gen) {
        if (w.removals && w.removals->gen == v->Generation()) {
          if (w.removals->read) tookRemovals(std::move(*w.removals));
        } else {
          // The table changed again since they were read: read again, aside.
          readAgain = true;
        }
      }
      if (readAgain) {
        askNodeAside(true, [this](NodeWord again) { passTaken(std::move(again)); });
        return;
      }
      passTaken(std::move(w));
    });
  });
}

void App::passTaken(NodeWord w) {
  syncRefreshing = false;
  if (std::exchange(syncAgain_, false)) {
    synced();
    return;
  }
  syncReported(std::move(w));
}

void App::syncReported(NodeWord w) {
  noteRemovedSelf();
  const bool current = node && w.peers.of == node.get();
  if (current) removedNode = std::move(w.refused);
  // The word was asked once the pass had ended: what it says of the pass is
  // that pass's, or a later one's.
  if (syncAsked && current) {
    syncAsked = false;
    if (!w.peers.lastErr.empty()) {
      flash.clear();
      err = "Sync: " + w.peers.lastErr;
    } else if (!w.peers.lastPeer.empty()) {
      flash = "Synced with " + w.peers.lastPeer + " just now.";
    } else if (w.peers.peers.empty()) {
      flash = "No other devices to sync with yet.";
    } else {
      // Devices without an address of their own sync when they reach this one.
      flash = "Your other devices sync with this one when they next connect.";
    }
  }
}

void App::noteRemovedSelf() {
  // What the vault's record says stands; the node's word (a device refused
  // this one as removed) fills in while the record cannot be read here,
  // and is taken again when the node learns more (who removed it).
  if (!node || (removedSelf && !removedSelfByNode)) return;
  if (!linePeers_ || linePeers_->of != node.get()) return;
  const std::optional<node::SelfRemoval>& got = linePeers_->removedSelf;
  if (!got) return;
  if (removedSelf && removedSelf->By == got->By) return;
  removedSelfByNode = true;
  vault::RemovedDevice d;
  d.ID = node->ID();
  d.Name = node->DeviceName();
  d.By = got->By;
  d.At = std::chrono::duration_cast<std::chrono::milliseconds>(got->At.time_since_epoch()).count();
  removedSelf = std::move(d);
}

// ------------------------------------------------------ lock and back

void App::hideSecrets() { secrets.HideAll(); }

void App::lock() {
  if (screen == scrScan || screen == scrPhoto) stopScan();
  dropPhoto();
  if (v) v->Lock();
  for (kit::Editor* e : {&unlockPw, &fTitle, &fUser, &fPass, &fURL, &fNotes, &search, &oldPw, &newPw, &newPwRe})
    e->Clear();
  forgetList();
  if (editing) vault::WipeEntry(*editing);
  editing.reset();
  confirmingDiscard = false;
  hideSecrets();
  inviteQR.reset();
  inviteLink.Clear();
  // What the screens confirmed ("Link copied.") is not the locked screen's
  // to say.
  flash.clear();
  if (screen != scrStarting && screen != scrWelcome && screen != scrFailed) screen = scrLocked;
}

void App::back() {
  err.clear();
  switch (screen) {
    case scrCreate:
    case scrJoin:
      stopOffer();
      screen = scrWelcome;
      break;
    case scrEntry:
      // Unsaved changes are not dropped unasked: the first Back asks, the
      // arrow again (or "Discard") leaves. The Back key closes the question
      // instead (backKey).
      if (!confirmingDiscard && entryEdited()) {
        confirmingDiscard = true;
        break;
      }
      confirmingDiscard = false;
      screen = scrList;
      break;
    case scrDevices:
      screen = scrList;
      break;
    case scrInvite:
    case scrChangePw:
      screen = scrDevices;
      break;
    case scrScan:
      stopScan();
      screen = scanForOffer ? scrInvite : scrJoin;
      scanForOffer = false;
      break;
    case scrPhoto:
    case scrPhotoResult:
      stopScan();
      dropPhoto();
      screen = scrEntry;
      break;
    case scrStarting:
    case scrWelcome:
    case scrWaiting:
    case scrLocked:
    case scrList:
    case scrFailed:
      break;
  }
}

void App::backKey() {
  // Escape is the key a person presses to get out of a question, so it
  // answers "no": it never discards, deletes or removes. With no question
  // open it is the back arrow.
  if (screen == scrEntry && confirmingDiscard) {
    confirmingDiscard = false;
  } else if (screen == scrEntry && confirmingDelete) {
    confirmingDelete = false;
  } else if (screen == scrDevices && removing) {
    removing.reset();
  } else {
    back();
  }
}

// -------------------------------------------------------------- timers

void App::housekeeping(kit::Frame& f) {
  kit::Time t = f.Now();
  // The wipe is due at its time: a frame asked for that moment performs it.
  // It takes only the password it was armed for: what was copied since (a
  // user name, a pairing link, another program's text) stays.
  if (clipClearAt && t >= *clipClearAt) {
    clipClearAt.reset();
    if (clipboardHoldsCopy()) {
      clipboard().Set("");
      flash = "Clipboard cleared.";
    }
    clipDigest.reset();
  }
  if (v && v->Unlocked()) {
    if (t - lastInput > idleLock || (!focused && t - awaySince > awayLock)) {
      lock();
      flash = "Locked after a while unused.";
    }
    f.RedrawAt(t + 5s);
  } else if (screen == scrLocked) {
    f.RedrawAt(t + 30s);
  }
  if (clipClearAt) f.RedrawAt(*clipClearAt);
  for (int n = f.KeyPresses("Back"); n > 0; --n) backKey();
}

void App::watchActivity(kit::Frame& f) {
  if (f.PointerPressed()) lastInput = f.Now();
}

// ----------------------------------------------------------- clipboard

namespace {

// What a copy put on the clipboard, kept as a digest under a salt of its
// own rather than as the password itself.
b::Hash32 clipDigestOf(std::span<const uint8_t> salt, std::string_view text) {
  std::string in(reinterpret_cast<const char*>(salt.data()), salt.size());
  in.append(text);
  b::Hash32 d = b::Sha256(in);
  std::fill(in.begin(), in.end(), '\0');
  return d;
}

}  // namespace

void App::copySecret(std::string_view text, kit::Time at) {
  clipboard().Set(text);
  clipClearAt = at + clipboardClear;
  b::RandomFill(clipSalt);
  clipDigest = clipDigestOf(clipSalt, text);
}

bool App::clipboardHoldsCopy() {
  if (!clipDigest) return false;
  std::string now = clipboard().Get();
  const bool same = clipDigestOf(clipSalt, now) == *clipDigest;
  std::fill(now.begin(), now.end(), '\0');
  return same;
}

void App::copyPlain(std::string_view text) { clipboard().Set(text); }

void App::wipeClipboard() {
  // The wipe still due happens now: the program will not be there at its
  // time. Like the timed one, it takes only the password it was armed for.
  if (clipClearAt && clipboardHoldsCopy()) clipboard().Set("");
  clipClearAt.reset();
  clipDigest.reset();
}

// ------------------------------------------- pairing and device screens

node::ProveFn App::removalProof() const {
  return [vv = v](std::string_view library, std::string_view id, std::string_view by,
                  std::string_view name) -> b::Result<std::string> {
    if (!vv) return b::Fail(vault::ErrLocked);
    return vv->RemovalProof(library, id, by, name);
  };
}

void App::applyRemovals() {
  // The record's read and the node's work read the node's files, all of
  // them after a change of many: never in the frame that asks.
  if (!v || !v->Unlocked() || !node) return;
  askNodeAside(true, {});
}

App::Removals App::removeOnNode(node::Node& n, vault::Vault& vv, std::vector<vault::RemovedDevice> list) {
  Removals out;
  // Removals in the library are checked against the key this vault gives.
  n.TrustRemovalKey(vv.RemovalKey());
  {
    std::vector<std::string> sealed;
    for (const auto& d : list) sealed.push_back(d.ID);
    if (b::Error e = n.KeepRemoved(sealed)) out.err = "Removing devices: " + e.Message();
  }
  if (!list.empty()) {
    std::vector<std::string> ids;
    std::map<std::string, std::string> names;
    for (const auto& d : list) {
      ids.push_back(d.ID);
      std::string l = d.ID;
      std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      names[l] = d.Name;
    }
    auto prove = [&vv](std::string_view library, std::string_view id, std::string_view by,
                       std::string_view name) -> b::Result<std::string> {
      return vv.RemovalProof(library, id, by, name);
    };
    node::Removal r = n.Remove(ids, prove, names);
    if (r.Err) out.err = "Removing devices: " + r.Err.Message();
    out.self = r.Self;
  }
  out.refused = n.Removed();
  out.list = std::move(list);
  return out;
}

void App::tookRemovals(Removals r) {
  if (!r.err.empty()) err = std::move(r.err);
  removedList = std::move(r.list);
  removedNode = std::move(r.refused);
  if (removedList.empty() || !node) return;
  removedSelf.reset();
  removedSelfByNode = false;
  if (r.self) {
    std::string me = node->ID();
    // The last matching record wins.
    for (const auto& d : removedList)
      if (sameID(d.ID, me)) removedSelf = d;
  }
  noteRemovedSelf();
}

std::vector<vault::RemovedDevice> App::removedAll() const {
  std::vector<vault::RemovedDevice> out = removedList;
  for (const auto& d : removedNode) {
    bool listed = false;
    for (const auto& o : removedList) listed = listed || sameID(o.ID, d.ID);
    if (!listed) out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const vault::RemovedDevice& a, const vault::RemovedDevice& c) {
    return a.At != c.At ? a.At < c.At : a.ID < c.ID;
  });
  return out;
}

std::string App::removedSelfText() const {
  if (!removedSelf) return {};
  return b::Sprintf(
      "This device was removed from the vault on %s, %s. Your other devices no longer sync with it; the copy "
      "here stays locked by the master password.",
      removedSelf->By,
      clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(removedSelf->At)),
            std::chrono::system_clock::now()));
}

kit::Widget App::removedSelfNote() const { return kit::Note(removedSelfText(), kit::danger); }

void App::stopOffer() {
  if (offer) offer->Close();
  offer.reset();
  offerQR.reset();
  offerErr.clear();
}

}  // namespace brindlock::shell
