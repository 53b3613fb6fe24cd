// The entry screen: one login's five fields, a generated password, copies
// to the clipboard, save and delete.
//
// Save and delete seal the login and write it through the node, and the
// vault then reads its whole table again: with thousands of logins that is
// too slow for a frame, so both run on a worker, one at a time.
#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;

namespace {

// An entry a worker hands back: wiped when the last holder lets go.
struct HeldEntry {
  vault::Entry e;
  ~HeldEntry() { vault::WipeEntry(e); }
};

// A question about the form in a card brought into view as it opens: its
// badge and lines, then the two answers, the one that loses something
// first, in the danger colour.
kit::Widget confirmation(kit::Icon ic, std::string question, std::string detail, kit::Clickable& yes,
                         std::string yesLabel, kit::Clickable& no, std::string noLabel) {
  return kit::InView(kit::Section(
      "", {kit::ListRow(nullptr, kit::IconIn(ic, kit::danger), std::move(question), std::move(detail), {}),
           kit::Inset(kit::Row({kit::TextButton(yes, std::move(yesLabel), kit::danger),
                                kit::TextButton(no, std::move(noLabel), kit::ink)}),
                      0, 0, 8, 8)}));
}

}  // namespace

void App::open(const vault::Entry& e) {
  ++opened_;
  auto next = std::make_shared<HeldEntry>();
  // The list keeps only what its rows show: the login itself comes from
  // the vault.
  std::optional<vault::Entry> stored;
  if (!e.ID.empty() && v) stored = v->Get(e.ID);
  next->e = stored ? std::move(*stored) : e;
  if (editing) vault::WipeEntry(*editing);
  editing = next->e;
  fTitle.SetText(editing->Title);
  fUser.SetText(editing->Username);
  fPass.SetText(editing->Password);
  fURL.SetText(editing->URL);
  fNotes.SetText(editing->Notes);
  confirmingDelete = false;
  confirmingDiscard = false;
  // A login opens at the top of its form, wherever the last one was left.
  scrolls_[scrEntry] = {};
  if (pageOf_ == scrEntry) page = {};
  titleMissing_ = false;
  kit::Reveal(fPass, false);
  err.clear();
  flash.clear();
  screen = scrEntry;
}

bool App::entryEdited() const {
  static const vault::Entry none;
  const vault::Entry& e = editing ? *editing : none;
  // As Save would store it: a title, user name or address that differs only
  // in the spaces around it is no change.
  return TrimSpace(fTitle.Text()) != e.Title || TrimSpace(fUser.Text()) != e.Username || fPass.Text() != e.Password ||
         TrimSpace(fURL.Text()) != e.URL || fNotes.Text() != e.Notes;
}

kit::Rows App::entryRows(kit::Frame& f) {
  // Back asks first when the form holds unsaved changes (back, machine.cpp).
  if (entryBack.Clicks() > 0) back();
  if (keepEditing.Clicks() > 0) confirmingDiscard = false;
  if (discardBtn.Clicks() > 0 && confirmingDiscard && screen == scrEntry) back();
  // The missing title's message goes once a title is there.
  if (titleMissing_ && !TrimSpace(fTitle.Text()).empty()) {
    titleMissing_ = false;
    if (err == vault::ErrNoTitle.Message()) err.clear();
  }
  // Where there is a camera, two buttons open the photo import; this build
  // has none and lays neither out, but a click on either is still taken.
  if (photoBtn.Clicks() + photoBtn2.Clicks() > 0 && screen == scrEntry) {
    startPhoto();
    return photoRows(f);
  }
  if (keepBtn.Clicks() > 0) confirmingDelete = false;
  if (genBtn.Clicks() > 0) {
    if (auto pw = vault::DefaultGenerator.Generate()) {
      fPass.SetText(*pw);
      vault::Wipe(*pw);
      flash = b::Sprintf("Generated a %d-character password. Save to keep it.", vault::DefaultGenerator.Length);
    }
  }
  if (copyPass.Clicks() > 0) {
    copySecret(fPass.Text(), f.Now());
    flash = b::Sprintf("Password copied. It is cleared from the clipboard in %d seconds.", clipboardClear.count());
  }
  if (copyUser.Clicks() > 0) {
    copyPlain(fUser.Text());
    flash = "Username copied.";
  }
  const bool saved = editing && !editing->ID.empty();
  if (saveBtn.Clicks() > 0 && busy.empty() && v) {
    auto draft = std::make_shared<HeldEntry>();
    if (editing) {
      draft->e.ID = editing->ID;
      draft->e.Modified = editing->Modified;
      draft->e.Device = editing->Device;
      draft->e.Deleted = editing->Deleted;
    }
    draft->e.Title = TrimSpace(fTitle.Text());
    draft->e.Username = TrimSpace(fUser.Text());
    draft->e.Password = fPass.Text();
    draft->e.URL = TrimSpace(fURL.Text());
    draft->e.Notes = fNotes.Text();
    auto out = std::make_shared<HeldEntry>();
    auto noTitle = std::make_shared<bool>(false);
    std::shared_ptr<vault::Vault> vv = v;
    uint64_t token = opened_;
    run(
        "Saving…",
        [vv, draft, out, noTitle]() -> b::Status {
          auto r = vv->Save(draft->e);
          if (!r) {
            *noTitle = b::Is(r.error(), vault::ErrNoTitle);
            return b::Fail(r.error());
          }
          out->e = std::move(*r);
          return b::Ok();
        },
        [this, vv, out, token] {
          if (vv != v || !vv->Unlocked()) return;
          // Another login opened meanwhile keeps its form.
          if (opened_ == token && screen == scrEntry) {
            if (editing) vault::WipeEntry(*editing);
            editing = out->e;
            confirmingDiscard = false;
            screen = scrList;
          }
          flash = "Saved.";
        },
        {[this, noTitle, token] {
          if (opened_ == token) titleMissing_ = *noTitle;
        }});
  }
  if (saved && deleteBtn.Clicks() > 0) confirmingDelete = true;
  if (saved && confirmDel.Clicks() > 0 && busy.empty() && v) {
    std::shared_ptr<vault::Vault> vv = v;
    std::string id = editing->ID;
    uint64_t token = opened_;
    run(
        "Deleting…", [vv, id]() -> b::Status { return vv->Delete(id); },
        [this, vv, token] {
          if (vv != v || !vv->Unlocked()) return;
          if (opened_ == token && screen == scrEntry) screen = scrList;
          flash = "Deleted, here and on your other devices.";
        });
  }

  kit::Bar bar{.back = &entryBack, .title = saved ? editing->Title : "New login"};
  if (saved) bar.actions.push_back(kit::IconButton(deleteBtn, kit::icDelete, "Delete", kit::danger));
  cur.bar = std::move(bar);

  kit::Rows rows{kit::Gap(4)};
  if (confirmingDiscard) {
    // At the top, under the back arrow that asked.
    rows.push_back(confirmation(kit::icBack, "Discard your changes?", "What you typed here is not saved.", discardBtn,
                                "Discard", keepEditing, "Keep editing"));
    rows.push_back(kit::Gap(12));
  }
  rows.insert(rows.end(), {
      kit::Field("Title", fTitle, "e.g. Bank"),
      kit::Gap(4),
      kit::Field("Username or email", fUser, "", {kit::IconButton(copyUser, kit::icCopy, "Copy username", kit::muted)}),
      kit::Gap(4),
      kit::Field("Password", fPass, "",
                 {kit::IconButton(copyPass, kit::icCopy, "Copy password", kit::muted),
                  kit::IconButton(genBtn, kit::icGenerate, "Generate a password", kit::muted)}),
      kit::Gap(4),
      kit::Field("Website", fURL, "https://"),
      kit::Gap(4),
      kit::Field("Notes", fNotes, ""),
      kit::Gap(16),
      kit::Button(saveBtn, {}, "Save", true),
  });
  if (!saved) return rows;
  if (confirmingDelete) {
    rows.push_back(kit::Gap(12));
    // Scrolled into view as it opens: the bin icon that asked is at the top.
    rows.push_back(confirmation(kit::icDelete, "Delete this login?", "From this device and every paired device.",
                                confirmDel, "Delete", keepBtn, "Keep"));
  }
  rows.push_back(kit::Gap(8));
  rows.push_back(kit::Centered(kit::Weighted(
      12, kit::Weight::Normal, b::Sprintf("Last changed on %s, %s", editing->Device, dayAndTime(editing->Modified)),
      kit::muted)));
  return rows;
}

}  // namespace brindlock::shell
