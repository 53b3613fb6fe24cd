// The vault-creation screen: the master password twice, then, on a worker,
// the application node (started here on a first run), the vault header, and
// the entry list.
#include <filesystem>

#include "cmd/brindlock/app.h"
#include "cmd/brindlock/secret.h"

namespace brindlock::shell {

namespace b = quorl::base;

const b::Error errMismatch = b::Failf("the two passwords are not the same").error();

kit::Rows App::createRows(kit::Frame&) {
  if (backBtn.Clicks() > 0) back();
  bool create = doCreate.Clicks() > 0;
  // Enter in "Again" creates like the button; in the first field it moves
  // on to "Again" (the kit's rule for a field that does not submit).
  if (masterRe.Submitted()) create = true;
  (void)masterNew.Submitted();
  if (create) createVault();

  cur.bar = kit::Bar{.back = &backBtn, .title = "New vault"};
  return {
      kit::Gap(4),
      kit::Body("Choose a master password. It opens the vault on every device you pair. Nobody can reset it, so "
                "write it down and keep it somewhere safe."),
      kit::Gap(12),
      kit::Field("Master password", masterNew, "at least 10 characters"),
      kit::Gap(4),
      kit::Field("Again", masterRe, ""),
      kit::Gap(16),
      kit::Button(doCreate, {}, "Create the vault", true),
  };
}

void App::createVault() {
  // One creation at a time: a second press while the first is at work must
  // neither start the node again nor remove the library the first has made.
  if (!busy.empty()) return;
  const std::string& pw = masterNew.Text();
  if (pw != masterRe.Text()) {
    err = errMismatch.Message();
    return;
  }
  if (auto st = vault::CheckMasterPassword(pw); !st) {
    err = st.error().Message();
    return;
  }
  std::string device = TrimSpace(deviceName.Text());
  std::shared_ptr<node::Node> had = node;

  struct Made {
    std::shared_ptr<node::Node> node;
    std::shared_ptr<vault::Vault> v;
    LinePeers word;
  };
  auto made = std::make_shared<Made>();
  auto secret = std::make_shared<SecretText>(pw);
  std::string libDir = node::Dir(dataDir);
  run(
      "Making your vault…",
      [this, made, secret, had, device, libDir]() -> b::Status {
        std::shared_ptr<node::Node> n = had;
        // Only a library that this start makes is removed again after a
        // failed creation; one that was already on disk (made by an
        // earlier start, or holding a vault that arrived meanwhile) stays.
        const bool fresh = !had && !node::Exists(libDir);
        auto backToFirstRun = [&] {
          // No node, no library: the next start is a first run again.
          std::error_code ec;
          std::filesystem::remove_all(libDir, ec);
        };
        if (!n) {
          auto started = openNode(device, "");
          if (!started) {
            // A start that made the library and then failed (the port is
            // taken) leaves none behind, or the next start would find a
            // library without a vault.
            if (fresh) backToFirstRun();
            return b::Fail(started.error());
          }
          n = *started;
        }
        auto v = vault::New(n->Backend(), n->DeviceName());
        if (auto st = v->Create(secret->view()); !st) {
          if (!had) {
            n->Stop();
            n.reset();
          }
          if (fresh) backToFirstRun();
          return st;
        }
        // The sync line's devices, asked here rather than in the list's
        // first frame.
        made->word = LinePeers::Of(*n);
        made->node = std::move(n);
        made->v = std::move(v);
        return b::Ok();
      },
      [this, made] {
        node = std::move(made->node);
        v = std::move(made->v);
        shared.store(v);
        linePeers_ = std::move(made->word);
        // The links this device makes carry the new vault's removal key.
        applyRemovals();
        masterNew.Clear();
        masterRe.Clear();
        screen = scrList;
        flash = "Vault created. Add your first login with “+”.";
      });
}

}  // namespace brindlock::shell
