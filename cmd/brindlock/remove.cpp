// Removing a paired device: the confirmation card on the devices screen,
// the removal itself (the vault's record, then the node's refusal list),
// and the "Removed" section.
#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;
using SysClock = std::chrono::system_clock;

namespace {

SysClock::time_point fromMillis(int64_t ms) { return SysClock::time_point(std::chrono::milliseconds(ms)); }

}  // namespace

void App::removeUpdate(const std::vector<node::Peer>& peers, kit::Frame&) {
  // Every row's handle is asked once a frame; the last clicked row wins.
  for (const auto& p : peers) {
    auto& tap = peerTaps[p.ID];
    if (!tap) tap = std::make_unique<kit::Clickable>();
    if (tap->Clicks() > 0) {
      removing = p;
      err.clear();
      flash.clear();
    }
  }
  if (removeKeep.Clicks() > 0) removing.reset();
  // A second tap while the removal (or any slow step) runs is dropped.
  if (removeYes.Clicks() > 0 && removing && busy.empty()) removeDevice(*removing);
}

kit::Rows App::removeRows() {
  if (!removing) return {};
  return {
      kit::Gap(12),
      kit::Section("", {kit::ListRow(nullptr, kit::IconIn(kit::icDelete, kit::danger), "Remove " + removing->Name + "?",
                                     "It stops syncing with this vault, here and on your other devices.", {}),
                        kit::Inset(kit::Note("It keeps the copy it already has, locked by the master password. If it "
                                             "may be in someone else's hands, change the master password too.",
                                             kit::muted),
                                   12, 16, 12, 16),
                        kit::Inset(kit::Row({kit::TextButton(removeYes, "Remove", kit::danger),
                                             kit::TextButton(removeKeep, "Keep", kit::ink)}),
                                   0, 0, 8, 8)}),
  };
}

kit::Rows App::removedRows() {
  const auto all = removedAll();
  if (all.empty()) return {};
  const auto now = SysClock::now();
  kit::Rows list;
  for (const auto& d : all) {
    // What this device learned of a removal from the library alone may not
    // say who removed it, or when.
    std::string sub = "removed";
    if (!d.By.empty()) sub += " on " + d.By;
    if (d.At > 0) sub += (d.By.empty() ? " " : ", ") + clock(fromMillis(d.At), now);
    list.push_back(kit::ListRow(nullptr, kit::IconIn(kit::icDelete, kit::muted), d.Name, sub, {}));
  }
  return {kit::Gap(16), kit::Section("Removed", std::move(list))};
}

void App::removeDevice(node::Peer p) {
  std::shared_ptr<vault::Vault> vv = v;
  std::shared_ptr<node::Node> nn = node;
  if (!vv || !nn) return;
  std::string name = p.Name;
  run(
      "Removing " + name + "…",
      [vv, nn, p, prove = removalProof()]() -> b::Status {
        // The node's marker first, then the vault's record: a device that
        // takes the record has taken this device's marker before it (one
        // device's changes arrive in the order they were made), so it never
        // records the removal for locked devices in its own name, and every
        // device says who removed it. A failure of the record after the
        // marker leaves the device refused everywhere (the marker's proof
        // keeps it so at every unlock); "Remove" again writes the record.
        if (auto r = nn->Remove({p.ID}, prove, {{p.ID, p.Name}}); r.Err) return b::Fail(r.Err);
        if (auto st = vv->RemoveDevice(p.ID, p.Name); !st) return st;
        return b::Ok();
      },
      [this, name, nn] {
        removing.reset();
        applyRemovals();
        flash = name + " is removed. Your other devices remove it too at their next sync with this one.";
        nn->Kick();
      });
}

}  // namespace brindlock::shell
