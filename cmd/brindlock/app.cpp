#include <cstdio>
#include <utility>

#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;

std::string FooterText() { return "Brindlock " + kit::VersionLabel().substr(2); }

App::App(std::function<void()> inv, Options o)
    : invalidate(std::move(inv)),
      results(std::make_shared<ResultQueue>(resultCapacity)),
      clip_(o.clipboard),
      clock_(o.clock ? std::move(o.clock) : [] { return kit::Clock::now(); }),
      log_(o.log ? std::move(o.log)
                 : [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); }),
      port_(o.port),
      addrs_(std::move(o.addresses)),
      offerPort_(o.offerPort),
      scanner_(o.scanner ? o.scanner : &photo::Scanner::Process()),
      reader_(o.reader ? std::move(o.reader) : photo::SystemReader()) {
  if (!invalidate) invalidate = [] {};
  listLane_ = std::make_unique<Lane>("brindlock-list");
  nodeLane_ = std::make_unique<Lane>("brindlock-node");
  hello = std::make_shared<biometric::Hello>(o.hello ? o.hello : biometric::SystemProvider());
  th = kit::NewTheme();
  lastInput = now();
  focused = true;

  for (kit::Editor* e : {&masterNew, &masterRe, &unlockPw, &fPass, &oldPw, &newPw, &newPwRe}) secrets.Register(*e);
  deviceName.SetText(DefaultDeviceName());

  if (!o.dataDir.empty()) {
    dataDir = o.dataDir;
  } else {
    auto home = VaultHome();
    if (!home) {
      err = "no place to keep the vault: " + home.error().Message();
      screen = scrFailed;
      return;
    }
    dataDir = *home;
  }
  // A failure here shows up as the failure of the first write instead.
  (void)MakePrivateDir(dataDir);
  bioEnabled = bioOn();
  // Asking may take a while on a platform that has Windows Hello; the
  // answer comes back through the result queue.
  helloProbe_ = b::Task([this, h = hello] {
    biometric::Hello::Availability a = h->Available();
    helloReady.store(a.usable);
    post([this, a] {
      bioAvail = a.usable;
      bioWhy = a.why;
    });
  });
  loadSettings();
  if (node::Exists(node::Dir(dataDir))) {
    startNode("");
  } else {
    screen = scrWelcome;
    err = portClash();
  }
}

App::~App() {
  results->Close();
  // Before any field goes: the bridge's tasks read them.
  if (bridge) bridge->Close();
  // Workers finish their work; their outcome is dropped (or handed to their
  // own clean-up) since nothing drains the queue any more.
  workers_.clear();
  // What the lanes run posts nothing any more; what they still hold is
  // dropped here, wiped as it goes.
  listLane_.reset();
  nodeLane_.reset();
  // The live reader ends at its next check; the camera forgets the window.
  liveGen->Bump();
  scanner_->OnUpdate({});
  aside_.clear();
  helloProbe_.Join();
}

// ------------------------------------------------------------ workers

void App::run(std::string label, Work work, Step onOK, std::vector<Step> onFail) {
  busy = std::move(label);
  err.clear();
  flash.clear();
  // Finished workers are joined here so the list does not grow for the run
  // (a thread that has ended still holds its stack until it is joined).
  std::erase_if(workers_, [](Worker& w) { return w.done->load(); });
  auto q = results;
  auto inv = invalidate;
  auto done = std::make_shared<std::atomic<bool>>(false);
  Worker& w = workers_.emplace_back();
  w.done = done;
  w.task = b::Task([this, q, inv, done, work = std::move(work), onOK = std::move(onOK), onFail = std::move(onFail)]() mutable {
    b::Status st = work();
    bool sent = q->Send([this, st, onOK = std::move(onOK), onFail = std::move(onFail)] {
      busy.clear();
      if (!st) {
        err = st.error().Message();
        for (auto& f : onFail)
          if (f) f();
      } else if (onOK) {
        onOK();
      }
    });
    if (sent) inv();
    done->store(true);
  });
}

bool App::post(std::function<void()> fn) {
  if (!results->Send(std::move(fn))) return false;
  invalidate();
  return true;
}

void App::fail(const b::Error& e) {
  err = e.Message();
  screen = scrFailed;
}

void App::drain() { results->Drain(); }

// ------------------------------------------------------------ settings

void App::loadSettings() {
  prefs = LoadSettings(dataDir);
  applyTheme();
}

void App::saveSettings() {
  if (dataDir.empty()) return;
  (void)SaveSettings(dataDir, prefs);
}

void App::applyTheme() {
  // A desktop window has no status or navigation bar to colour: the
  // palette is all there is to install.
  kit::UsePalette(prefs.Light ? kit::lightPalette : kit::darkPalette, &th);
}

// -------------------------------------------------------------- frames

void App::focusChanged(bool hasFocus) {
  if (focused && !hasFocus) awaySince = now();
  focused = hasFocus;
}

void App::frame(kit::Frame& f) {
  if (!themed) {
    themed = true;
    applyTheme();
  }
  drain();
  housekeeping(f);
  f.Layout(layout(f), kit::paper);
  viewH = page.viewH;
  watchActivity(f);
}

kit::Widget App::layout(kit::Frame& f) {
  cur = Slots{};
  // Each screen keeps its own scroll position: a long form scrolled down to
  // its Save button does not leave the list scrolled after it.
  if (screen != pageOf_) {
    scrolls_[pageOf_] = page;
    page = scrolls_[screen];
    pageOf_ = screen;
    focusOnOpen();
  }
  Screen before = screen;
  kit::Rows rows = rowsFor(f);
  // A builder that moved to another screen drew its own rows this time; the
  // new screen shows on the next frame, asked for now. Its field is asked
  // for now too, so that keys typed meanwhile wait for it.
  if (screen != before) {
    f.Redraw();
    focusOnOpen();
  }
  if (removedSelf && (screen == scrList || screen == scrDevices || screen == scrLocked)) {
    rows.insert(rows.begin(), {removedSelfNote(), kit::Gap(8)});
  }
  if (!busy.empty()) cur.action = kit::Working(busy);
  if (cur.fab) rows.push_back(kit::Gap(72));

  // The error and confirmation lines: where the eye is, right under the
  // page's last row, and at the page's foot, outside its scrolling, when the
  // rows go on below it (a long form, a long list of logins), so that what
  // an action reports is in view wherever the page is scrolled. Under the
  // floating button's page they stand below the page, clear of the button.
  std::vector<kit::Widget> notes;
  if (!err.empty()) notes.push_back(kit::Inset(kit::Note(err, kit::danger), 12, 18, 0, 18));
  if (!flash.empty()) notes.push_back(kit::Inset(kit::Note(flash, kit::good), err.empty() ? 12 : 8, 18, 0, 18));
  kit::Widget trailer = notes.empty() ? kit::Widget{} : kit::Column(notes);

  std::vector<kit::Widget> column;
  if (cur.bar) column.push_back(kit::TopBar(*cur.bar));
  kit::Widget list = kit::List(page, std::move(rows), 6, 18, cur.fab ? kit::Widget{} : trailer);
  if (cur.fab) list = kit::Overlay(list, cur.fab, 20);
  column.push_back(kit::Flexed(list));
  if (cur.fab && trailer) column.push_back(trailer);
  if (cur.action) column.push_back(kit::Inset(cur.action, 8, 18, 0, 18));
  column.push_back(kit::Inset(kit::Centered(kit::Weighted(11, kit::Weight::Normal, FooterText(), kit::muted)), 6, 18,
                              10, 18));
  return kit::Column(std::move(column));
}

void App::focusOnOpen() {
  switch (screen) {
    case scrLocked:
      unlockPw.Focus();
      break;
    case scrCreate:
      masterNew.Focus();
      break;
    case scrChangePw:
      oldPw.Focus();
      break;
    case scrEntry:
      if (!editing || editing->ID.empty()) fTitle.Focus();
      break;
    default:
      break;
  }
}

kit::Rows App::rowsFor(kit::Frame& f) {
  switch (screen) {
    case scrStarting:
      return startingRows(f);
    case scrWelcome:
      return welcomeRows(f);
    case scrWaiting:
      return waitingRows(f);
    case scrFailed:
      return failedRows(f);
    case scrCreate:
      return createRows(f);
    case scrLocked:
      return lockedRows(f);
    case scrList:
      return listRows(f);
    case scrEntry:
      return entryRows(f);
    case scrChangePw:
      return changePwRows(f);
    case scrDevices:
      return devicesRows(f);
    case scrJoin:
      return joinRows(f);
    case scrInvite:
      return inviteRows(f);
    case scrScan:
      return scanRows(f);
    case scrPhoto:
      return photoRows(f);
    case scrPhotoResult:
      return photoResultRows(f);
  }
  return {};
}

// ------------------------------------------------------------ shutdown

void App::shutdown() {
  // Nothing drains the queue from here on: senders give up instead of
  // waiting, so the node's loop cannot hang on its after-sync report while
  // Stop waits for that loop.
  results->Close();
  // No browser request reaches the vault from here on.
  if (bridge) bridge->Close();
  lock();
  // The program ends without destructors: the table copy the lock left is
  // written first, or the next start opens every record again.
  if (v) v->WaitCopied();
  wipeClipboard();
  if (node) node->Stop();
}

}  // namespace brindlock::shell
