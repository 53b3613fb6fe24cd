// The lock screen and the sync line under it (and under the entry list).
#include "cmd/brindlock/app.h"
#include "cmd/brindlock/secret.h"

namespace brindlock::shell {

namespace b = quorl::base;

kit::Rows App::lockedRows(kit::Frame&) {
  // What the unlock would read beside argon2id is read while the password
  // is typed.
  if (v) v->ReadAhead();
  bool unlock = doUnlock.Clicks() > 0;
  if (unlockPw.Submitted()) unlock = true;
  // The Unlock button and Enter are dropped while any busy label shows, as
  // the Windows Hello button's click is, not started beside the running
  // work: argon2id is slow, and a second press while it runs would only
  // queue a second derivation of the same text (or race the node opening
  // the vault).
  if (unlock && busy.empty() && v) {
    auto pw = std::make_shared<SecretText>(unlockPw.Text());
    std::shared_ptr<vault::Vault> vv = v;
    run(
        "Unlocking…",
        [vv, pw]() -> b::Status {
          b::Status st = vv->Unlock(pw->view());
          // A sync pass that ended while the table was being built left it
          // to the unlock; what the pass brought is taken in here, beside
          // the frames (nothing is read when nothing changed).
          if (st) (void)vv->Refresh();
          return st;
        },
        [this, vv] {
          // A vault replaced while the password was being checked (the node
          // restarted) is not the one on screen.
          if (vv != v) return;
          applyRemovals();
          unlockPw.Clear();
          screen = scrList;
          lastInput = now();
          flash.clear();
        });
  }
  bool hello = bioEnabled && bioAvail;
  if (hello && bioBtn.Clicks() > 0 && busy.empty()) unlockBio();

  std::string_view ver = kit::version;
  if (ver.starts_with("v")) ver.remove_prefix(1);
  kit::Rows rows{
      kit::Gap(64),
      kit::Hero("Brindlock", "Locked · v" + std::string(ver)),
      kit::Gap(36),
      kit::Field("Master password", unlockPw, ""),
      kit::Gap(16),
      kit::Button(doUnlock, kit::icLock, "Unlock", true),
  };
  if (hello) {
    rows.push_back(kit::Gap(10));
    rows.push_back(kit::Button(bioBtn, kit::icFingerprint, "Unlock with Windows Hello", false));
  }
  rows.push_back(kit::Gap(12));
  rows.push_back(kit::Centered(kit::Weighted(12, kit::Weight::Normal, syncLine(), kit::muted)));
  return rows;
}

std::string App::syncLine() {
  if (!node) return {};
  // The others refuse it: a round that reached one (and so its last-seen
  // time) synced nothing.
  if (removedSelf) return node->DeviceName() + " \u00b7 removed from this vault: it no longer syncs";
  const std::vector<node::Peer>* peers = standingPeers();
  // Only until the node's first answer (the node's start asks it): this
  // device's name, without a word on the others.
  if (!peers) return node->DeviceName();
  return SyncLineText(node->DeviceName(), *peers, std::chrono::system_clock::now());
}

const std::vector<node::Peer>* App::standingPeers() {
  const LinePeers* w = standingWord();
  return w ? &w->peers : nullptr;
}

const App::LinePeers* App::standingWord() {
  if (!node) return nullptr;
  const auto t = std::chrono::steady_clock::now();
  const bool standing = linePeers_ && linePeers_->of == node.get();
  if ((!standing || t - linePeers_->at >= std::chrono::seconds(1)) && !linePeersAsked_) {
    // Asked again aside, the answer standing meanwhile: after a change of
    // the library the node lists every file of it to answer.
    linePeersAsked_ = true;
    nodeLane_->Go([this, nn = node] {
      LinePeers got = LinePeers::Of(*nn);
      post([this, nn, got = std::move(got)]() mutable {
        linePeersAsked_ = false;
        if (nn != node) return;
        linePeers_ = std::move(got);
        noteRemovedSelf();
      });
    });
  }
  return standing ? &*linePeers_ : nullptr;
}

std::string SyncLineText(std::string_view me, const std::vector<node::Peer>& peers,
                         std::chrono::system_clock::time_point now) {
  if (peers.empty()) return std::string(me) + " · no other devices paired yet";
  const node::Peer& p = peers.front();
  std::string when = "not yet";
  if (p.LastSeen != node::Clock::time_point{}) when = ago(p.LastSeen, now) + " · " + clock(p.LastSeen, now);
  std::string line = b::Sprintf("%s · synced with %s %s", me, p.Name, when);
  if (peers.size() > 1) line += b::Sprintf(" (+%d more)", peers.size() - 1);
  return line;
}

}  // namespace brindlock::shell
