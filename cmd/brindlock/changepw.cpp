// The change of the master password: the vault key wrapped again under the
// new password, on a worker (argon2id runs twice: the old password, then
// the new one).
#include "cmd/brindlock/app.h"
#include "cmd/brindlock/secret.h"

namespace brindlock::shell {

namespace b = quorl::base;

kit::Rows App::changePwRows(kit::Frame&) {
  if (changeBack.Clicks() > 0) back();
  bool submit = doChangePw.Clicks() > 0;
  if (newPwRe.Submitted()) submit = true;
  // Enter in the first two fields moves on to the next (the kit's rule for
  // a field that does not submit).
  (void)oldPw.Submitted();
  (void)newPw.Submitted();
  if (submit && busy.empty() && v) {
    if (newPw.Text() != newPwRe.Text()) {
      err = errMismatch.Message();
    } else {
      auto current = std::make_shared<SecretText>(oldPw.Text());
      auto next = std::make_shared<SecretText>(newPw.Text());
      std::shared_ptr<vault::Vault> vv = v;
      run(
          "Changing the master password…",
          [vv, current, next]() -> b::Status { return vv->ChangePassword(current->view(), next->view()); },
          [this] {
            oldPw.Clear();
            newPw.Clear();
            newPwRe.Clear();
            if (screen == scrChangePw) screen = scrDevices;
            flash = "Master password changed. Your other devices use the new one after their next sync.";
          });
    }
  }

  cur.bar = kit::Bar{.back = &changeBack, .title = "Master password"};
  return {
      kit::Gap(4),
      kit::Field("Current master password", oldPw, ""),
      kit::Gap(12),
      kit::Field("New master password", newPw, "at least 10 characters"),
      kit::Gap(4),
      kit::Field("New, again", newPwRe, ""),
      kit::Gap(16),
      kit::Button(doChangePw, kit::icKey, "Change it", true),
      kit::Note("Your other devices take the new password after their next sync.", kit::muted),
  };
}

}  // namespace brindlock::shell
