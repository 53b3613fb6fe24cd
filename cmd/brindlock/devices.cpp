// The devices screen: this device, the paired devices with their sync
// state, "Sync now", the way to invite a device and to change the master
// password, the Windows Hello and light-theme switches, and the sync port.
#include <algorithm>
#include <cctype>

#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

// A device seen this recently counts as present: its dot is green.
constexpr auto kFresh = 120s;

std::string lowerASCII(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

PeerLine DescribePeer(const node::Peer& p, SysClock::time_point now, bool removedSelf) {
  PeerLine out;
  std::string when = "never synced";
  if (!p.Refused.empty()) {
    // It answered, and would not sync: what it said is what a person can
    // act on, not when it last answered.
    when = "refused this device: " + p.Refused;
  } else if (removedSelf) {
    when = "no longer syncs with this device";
  } else if (p.LastSeen != node::Clock::time_point{}) {
    when = "synced " + ago(p.LastSeen, now) + " (" + clock(p.LastSeen, now) + ")";
    // A time ahead of this machine's clock is as fresh as it gets.
    out.fresh = now - p.LastSeen < kFresh;
  }
  // A device that never named a port of its own (it reaches this one, not
  // the reverse), or that is known only by its changes, has no address to show.
  if (p.Port > 0)
    out.sub = b::Sprintf("%s · %s:%d · tap to remove", when, p.Host, p.Port);
  else if (!p.Host.empty())
    out.sub = b::Sprintf("%s · %s · tap to remove", when, p.Host);
  else
    out.sub = b::Sprintf("%s · tap to remove", when);
  return out;
}

kit::Rows App::devicesRows(kit::Frame& f) {
  // ---- taps and switches of the last frame, in a fixed order
  if (devBack.Clicks() > 0) back();
  if (syncNowBtn.Clicks() > 0) {
    if (node) node->Kick();
    syncAsked = true;
    err.clear();
    flash = "Syncing…";
  }
  if (changePwBtn.Clicks() > 0) {
    err.clear();
    flash.clear();
    screen = scrChangePw;
  }
  if (addDevice.Clicks() > 0) (void)openInvite();
  bioSwitchUpdate(f);
  lightSwitch.Set(prefs.Light);
  if (lightSwitch.Update()) {
    prefs.Light = lightSwitch.Value();
    saveSettings();
    // Before any row is built: this frame already draws in the new colours.
    applyTheme();
  }

  cur.bar = kit::Bar{.back = &devBack, .title = "Devices"};

  // The node's last answer, asked again aside once it is a second old: in
  // a frame, the devices would list every file of the library a pass had
  // just changed. Until a running node's first answer the section waits.
  const LinePeers* word = standingWord();
  const bool known = word != nullptr;
  std::vector<node::Peer> peers;
  if (known) peers = word->peers;
  const std::string lastErr = word ? word->lastErr : std::string();
  // Paired devices are listed by name (ASCII letters folded), then id, not
  // most recently seen first as the node gives them: rows keep their places
  // from frame to frame, whereas the time each device was last seen changes
  // with every sync (a tap would land on another device than the one just
  // drawn there). Each row still says when its device was seen.
  std::stable_sort(peers.begin(), peers.end(), [](const node::Peer& a, const node::Peer& c) {
    const std::string la = lowerASCII(a.Name), lc = lowerASCII(c.Name);
    return la != lc ? la < lc : a.ID < c.ID;
  });
  removeUpdate(peers, f);

  kit::Rows rows{
      kit::Gap(4),
      kit::Section("This device", {kit::ListRow(nullptr, kit::IconIn(kit::icComputer, kit::accent),
                                                node ? node->DeviceName() : std::string(), "This device", {})}),
      kit::Gap(16),
  };
  kit::Rows paired;
  const auto now = SysClock::now();
  for (const auto& p : peers) {
    PeerLine line = DescribePeer(p, now, removedSelf.has_value());
    paired.push_back(kit::ListRow(peerTaps[p.ID].get(), kit::IconIn(kit::icComputer, kit::ink), p.Name, line.sub,
                                  kit::StatusDot(line.fresh ? kit::good : kit::muted)));
  }
  if (paired.empty() && (known || !node))
    paired.push_back(kit::ListRow(nullptr, kit::IconIn(kit::icHub, kit::muted), "No other devices yet",
                                  "Add one below: your PC, or another phone.", {}));
  if (!paired.empty()) rows.push_back(kit::Section("Paired", std::move(paired)));
  for (auto& w : removeRows()) rows.push_back(std::move(w));
  for (auto& w : removedRows()) rows.push_back(std::move(w));
  if (!lastErr.empty()) rows.push_back(kit::Note("Last sync: " + lastErr, kit::muted));
  rows.push_back(kit::Gap(16));
  rows.push_back(kit::Section(
      "", {kit::ListRow(&addDevice, kit::IconIn(kit::icAdd, kit::accent), "Add a device", "Show a code to scan",
                        kit::Chevron()),
           kit::ListRow(&syncNowBtn, kit::IconIn(kit::icSync, kit::accent), "Sync now", "", {}),
           kit::ListRow(&changePwBtn, kit::IconIn(kit::icKey, kit::accent), "Change master password", "",
                        kit::Chevron())}));
  rows.push_back(kit::Gap(16));
  rows.push_back(kit::Section("Security", {bioRow()}));
  rows.push_back(kit::Gap(16));
  rows.push_back(kit::Section("Appearance", {kit::ListRow(nullptr, {}, "Light theme", "On this device only",
                                                          kit::Switch(lightSwitch, "Light theme", kit::accent))}));
  rows.push_back(kit::Gap(16));
  rows.push_back(kit::Note(b::Sprintf("Devices sync directly on your local network, on port %d. Nothing is sent "
                                      "anywhere else.",
                                      node::SyncPort),
                           kit::muted));
  return rows;
}

}  // namespace brindlock::shell
