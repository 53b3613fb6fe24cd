#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "cmd/brindlock/app_test_util.h"

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";

// A harness whose App holds an unlocked vault in memory, on the list screen,
// with the last pointer press at T0.
class ShellUnlocked : public ::testing::Test {
 protected:
  void SetUp() override {
    hs = std::make_unique<Harness>(ScratchDir());
    auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
    ASSERT_TRUE(v->Create(kPassword));
    app().v = v;
    app().screen = scrList;
    app().lastInput = hs->T0();
  }
  App& app() { return *hs->app; }
  Harness& h() { return *hs; }
  bool locked() { return !app().v->Unlocked(); }
  std::unique_ptr<Harness> hs;
};

TEST_F(ShellUnlocked, IdleLockFiresOnlyAfterMoreThanFiveMinutes) {
  h().At(300s);
  h().Frame();
  EXPECT_FALSE(locked()) << "exactly 300 s is not yet idle";
  EXPECT_EQ(h().h->RedrawAtAsked(), h().Now() + 5s);
  h().At(300s + 1ms);
  h().Frame();
  EXPECT_TRUE(locked());
  EXPECT_EQ(app().screen, scrLocked);
  EXPECT_EQ(app().flash, "Locked after a while unused.");
  EXPECT_TRUE(h().Shows("Locked after a while unused."));
}

TEST_F(ShellUnlocked, KeysDoNotCountAsActivityButPointerPressesDo) {
  h().At(200s);
  h().h->Key("Tab");
  h().h->Type("abc");
  h().Settle();
  h().At(300s + 1ms);
  h().Frame();
  EXPECT_TRUE(locked()) << "key presses alone must not keep the vault open";

  ASSERT_TRUE(app().v->Unlock(kPassword));
  app().screen = scrList;
  app().flash.clear();
  app().lastInput = h().Now();  // an unlock counts
  h().At(400s);
  h().h->Click({200, 300});
  h().Settle();
  h().At(400s + 300s);
  h().Frame();
  EXPECT_FALSE(locked()) << "a pointer press 300 s ago is not yet idle";
  h().At(400s + 300s + 1ms);
  h().Frame();
  EXPECT_TRUE(locked());
}

TEST_F(ShellUnlocked, AwayLockCountsFromTheFirstLossOfFocus) {
  h().At(10s);
  app().focusChanged(false);
  h().At(50s);
  app().focusChanged(false);  // still away: the time stays that of the first loss
  h().At(10s + 90s);
  h().Frame();
  EXPECT_FALSE(locked()) << "exactly 90 s away is not yet a lock";
  h().At(10s + 90s + 1ms);
  h().Frame();
  EXPECT_TRUE(locked());
  EXPECT_EQ(app().flash, "Locked after a while unused.");
}

TEST_F(ShellUnlocked, FocusBackInTimeKeepsTheVaultOpen) {
  h().At(10s);
  app().focusChanged(false);
  h().At(80s);
  app().focusChanged(true);
  h().At(200s);
  h().Frame();
  EXPECT_FALSE(locked());
}

TEST_F(ShellUnlocked, NoLockFiresWhileLocked) {
  app().lock();
  app().flash.clear();
  ASSERT_EQ(app().screen, scrLocked);
  h().At(10000s);
  h().Frame();
  EXPECT_EQ(app().flash, "");
  EXPECT_EQ(h().h->RedrawAtAsked(), h().Now() + 30s) << "the locked screen asks for a frame every 30 s";
}

TEST_F(ShellUnlocked, ClipboardTimeline) {
  struct Case {
    const char* name;
    std::function<void(App&, MemClipboard&)> meanwhile;  // at 10 s
    std::string want;
    std::string flash;
  } cases[] = {
      // The wipe takes the password it was armed for, and nothing else.
      {"untouched: wiped at 30 s", [](App&, MemClipboard&) {}, "", "Clipboard cleared."},
      {"the person copied something else", [](App&, MemClipboard& c) { c.Set("grocery list"); }, "grocery list",
       ""},
      {"a user name copied after the password", [](App& a, MemClipboard&) { a.copyPlain("alice"); }, "alice", ""},
      {"a text that begins with the password", [](App&, MemClipboard& c) { c.Set("hunter2-secret and more"); },
       "hunter2-secret and more", ""},
      {"the password copied again by another program",
       [](App&, MemClipboard& c) { c.Set("hunter2-secret"); }, "", "Clipboard cleared."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app().flash.clear();
    h().clip.text = "before";
    h().At(0s);
    app().copySecret("hunter2-secret", h().Now());
    EXPECT_EQ(h().clip.text, "hunter2-secret");
    h().Frame();
    EXPECT_EQ(h().h->RedrawAtAsked(), h().Now() + 5s) << "unlocked: the 5 s beat comes first";
    h().At(10s);
    c.meanwhile(app(), h().clip);
    h().At(30s - 1ms);
    h().Frame();
    EXPECT_EQ(h().h->RedrawAtAsked(), h().T0() + 30s);
    EXPECT_EQ(app().flash, "");
    h().At(30s);
    h().Frame();
    EXPECT_EQ(h().clip.text, c.want);
    EXPECT_EQ(app().flash, c.flash);
    EXPECT_FALSE(app().clipClearAt);
    app().lastInput = h().Now();
  }
}

TEST_F(ShellUnlocked, APasswordCopiedBeforeTheIdleLockIsStillWiped) {
  h().At(290s);
  app().copySecret("s3cret-pass", h().Now());
  h().At(300s + 1ms);
  h().Frame();
  ASSERT_TRUE(locked());
  EXPECT_EQ(h().clip.text, "s3cret-pass");
  h().At(301s);
  h().Frame();
  EXPECT_EQ(h().h->RedrawAtAsked(), h().T0() + 290s + 30s) << "the wipe asks for its own frame";
  h().At(320s);
  h().Frame();
  EXPECT_EQ(h().clip.text, "");
  EXPECT_EQ(app().flash, "Clipboard cleared.");
}

TEST_F(ShellUnlocked, WipeAndLockInOneFrameReportTheLock) {
  h().At(280s);
  app().copySecret("s3cret-pass", h().Now());
  h().At(310s);
  h().Frame();
  EXPECT_EQ(h().clip.text, "");
  EXPECT_TRUE(locked());
  EXPECT_EQ(app().flash, "Locked after a while unused.");
}

TEST_F(ShellUnlocked, ShutdownCarriesOutAWipeStillDue) {
  app().copySecret("s3cret-pass", h().Now());
  app().shutdown();
  EXPECT_EQ(h().clip.text, "") << "the wipe would have come at its time";
  EXPECT_TRUE(locked());

  Harness later(ScratchDir("-later"));
  later.app->copySecret("s3cret-pass", later.Now());
  later.app->copyPlain("alice");
  later.app->shutdown();
  EXPECT_EQ(later.clip.text, "alice") << "what was copied after the password stays";

  Harness other(ScratchDir("-other"));
  other.clip.Set("a recipe");
  other.app->shutdown();
  EXPECT_EQ(other.clip.text, "a recipe") << "no password was copied: nothing to wipe";
}

TEST_F(ShellUnlocked, LockForgetsWhatTheScreensHeld) {
  app().fPass.SetText("typed secret");
  app().unlockPw.SetText("half a password");
  app().search.SetText("bank");
  kit::Reveal(app().fPass, true);
  vault::Entry bank;
  bank.ID = "a";
  bank.Title = "Bank";
  bank.Password = "pw";
  const vault::EntryView listed{.ID = bank.ID, .Title = bank.Title};
  app().shown.push_back(&listed);
  app().editing = bank;
  app().masterNew.SetText("kept for the creation");
  app().joinLink.SetText("quorl://link");
  app().lock();
  EXPECT_EQ(app().fPass.Text(), "");
  EXPECT_EQ(app().unlockPw.Text(), "");
  EXPECT_EQ(app().search.Text(), "");
  EXPECT_EQ(app().fPass.Mask(), kit::kBullet);
  EXPECT_TRUE(app().shown.empty());
  EXPECT_FALSE(app().editing);
  EXPECT_EQ(app().masterNew.Text(), "kept for the creation");
  EXPECT_EQ(app().joinLink.Text(), "quorl://link");
  EXPECT_EQ(app().screen, scrLocked);
}

TEST(ShellLock, OnTheFirstScreensStaysThere) {
  for (Screen s : {scrStarting, scrWelcome, scrFailed}) {
    Harness h(ScratchDir());
    h.app->screen = s;
    h.app->fTitle.SetText("x");
    h.app->lock();
    EXPECT_EQ(h.app->screen, s);
    EXPECT_EQ(h.app->fTitle.Text(), "");
  }
}

class Offer final : public PairingOffer {
 public:
  explicit Offer(int* closed) : closed_(closed) {}
  void Close() override { ++*closed_; }

 private:
  int* closed_;
};

TEST(ShellBack, GoesBackOneScreen) {
  struct Case {
    Screen from;
    bool scanForOffer;
    Screen to;
  } cases[] = {
      {scrCreate, false, scrWelcome},   {scrJoin, false, scrWelcome},      {scrEntry, false, scrList},
      {scrDevices, false, scrList},     {scrInvite, false, scrDevices},    {scrChangePw, false, scrDevices},
      {scrScan, false, scrJoin},        {scrScan, true, scrInvite},        {scrPhoto, false, scrEntry},
      {scrPhotoResult, false, scrEntry}, {scrStarting, false, scrStarting}, {scrWelcome, false, scrWelcome},
      {scrWaiting, false, scrWaiting},  {scrLocked, false, scrLocked},     {scrList, false, scrList},
      {scrFailed, false, scrFailed},
  };
  Harness h(ScratchDir());
  for (const auto& c : cases) {
    int closed = 0;
    h.app->screen = c.from;
    h.app->scanForOffer = c.scanForOffer;
    h.app->err = "something went wrong";
    h.app->flash = "kept";
    h.app->offer = std::make_shared<Offer>(&closed);
    h.app->offerErr = "offer error";
    h.app->back();
    EXPECT_EQ(h.app->screen, c.to) << "from " << c.from;
    EXPECT_EQ(h.app->err, "") << "from " << c.from;
    EXPECT_EQ(h.app->flash, "kept") << "from " << c.from;
    EXPECT_FALSE(h.app->scanForOffer) << "from " << c.from;
    bool closes = c.from == scrCreate || c.from == scrJoin;
    EXPECT_EQ(closed, closes ? 1 : 0) << "from " << c.from;
    EXPECT_EQ(h.app->offerErr.empty(), closes) << "from " << c.from;
  }
}

TEST(ShellBack, TheBackKeyGoesBack) {
  Harness h(ScratchDir());
  h.app->screen = scrCreate;
  h.h->Key("Back");
  h.Settle();
  EXPECT_EQ(h.app->screen, scrWelcome);
}

TEST(ShellStart, NoDataDirectoryShowsTheFailureScreen) {
  EnvVar x("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
  Harness h("");
  EXPECT_EQ(h.app->screen, scrFailed);
  EXPECT_EQ(h.app->dataDir, "");
  EXPECT_EQ(h.app->err, "no place to keep the vault: neither $XDG_CONFIG_HOME nor $HOME names an absolute directory");
  h.Frame();
  EXPECT_TRUE(h.Shows("Brindlock could not start"));
  EXPECT_TRUE(h.Shows("Try again"));
  const kit::Laid* line = h.FindWrapped(h.app->err);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->colour, kit::danger);
  // Without a data directory a retry only empties the error line.
  h.ClickText("Try again");
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(h.app->screen, scrFailed);
  EXPECT_EQ(h.app->busy, "");
}

TEST(ShellStart, AnEmptyDataDirectoryOpensOnTheWelcomeScreenInTheDarkLook) {
  std::string dir = ScratchDir() + "/conf";
  EnvVar x("XDG_CONFIG_HOME", dir.c_str());
  Harness h("");
  EXPECT_EQ(h.app->dataDir, dir + "/Brindlock");
  EXPECT_EQ(h.app->screen, scrWelcome);
  EXPECT_FALSE(h.app->node);
  struct stat st;
  ASSERT_EQ(::stat(h.app->dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  h.Frame();
  EXPECT_TRUE(h.Shows("Your passwords, on your own devices"));
  EXPECT_TRUE(h.Shows("Start a new vault"));
  EXPECT_EQ(kit::paper, kit::rgb(kit::darkPalette.paper));
  EXPECT_EQ(h.app->deviceName.Text(), DefaultDeviceName());
}

TEST(ShellStart, TheLightLookComesFromTheSettings) {
  std::string dir = ScratchDir();
  ASSERT_TRUE(SaveSettings(dir, {.Light = true}));
  {
    Harness h(dir);
    EXPECT_TRUE(h.app->prefs.Light);
    h.Frame();
    EXPECT_EQ(kit::paper, kit::rgb(kit::lightPalette.paper));
  }
  kit::UsePalette(kit::darkPalette);
}

TEST(ShellWelcome, ItsButtonsLeadOn) {
  Harness h(ScratchDir());
  h.app->err = "old";
  // The error line moves the buttons up: click where they are drawn with it.
  h.Frame();
  h.ClickText("Start a new vault");
  EXPECT_EQ(h.app->screen, scrCreate);
  EXPECT_EQ(h.app->err, "");
  h.app->back();
  h.Frame();
  h.ClickText("Pair with my other device");
  EXPECT_EQ(h.app->screen, scrJoin);
}

// ------------------------------------------------------------ workers

TEST(ShellWorkers, OutcomesComeBackThroughTheQueue) {
  Harness h(ScratchDir());
  ASSERT_TRUE(h.ProbeLanded());
  h.app->screen = scrStarting;  // a short page: the error line is in view
  h.Frame();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::vector<std::string> steps;
  h.app->err = "old error";
  h.app->flash = "old flash";
  h.app->run(
      "Making your vault…",
      [opened] {
        opened.wait();
        return b::Status(b::Failf("the disk is full"));
      },
      [&] { steps.push_back("ok"); }, {[&] { steps.push_back("first"); }, [&] { steps.push_back("second"); }});
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(h.app->flash, "");
  h.Frame();
  EXPECT_TRUE(h.Shows("Making your vault…"));
  gate.set_value();
  ASSERT_TRUE(h.FrameAfterWake());
  EXPECT_EQ(h.app->busy, "");
  EXPECT_FALSE(h.Shows("Making your vault…")) << "the busy row goes in the same frame";
  EXPECT_EQ(h.app->err, "the disk is full");
  EXPECT_TRUE(h.Shows("the disk is full"));
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));

  h.app->run("Unlocking…", [] { return b::Ok(); }, [&] { steps.push_back("ok"); }, {[&] { steps.push_back("no"); }});
  ASSERT_TRUE(h.FrameAfterWake());
  EXPECT_EQ(steps.back(), "ok");
  EXPECT_EQ(h.app->err, "");
}

TEST(ShellWorkers, APostAfterTheLoopEndedGivesUp) {
  Harness h(ScratchDir());
  ASSERT_TRUE(h.ProbeLanded());
  int ran = 0;
  for (int i = 0; i < int(resultCapacity); ++i) ASSERT_TRUE(h.app->post([&] { ++ran; }));
  // A seventeenth sender waits for the next frame's drain...
  auto late = std::async(std::launch::async, [&] { return h.app->post([&] { ++ran; }); });
  h.app->results->WaitForWaiting(1);
  // ...and when the loop ends instead, it gives up rather than hang.
  h.app->shutdown();
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(h.app->post([&] { ++ran; }));
  EXPECT_EQ(ran, 0);
}

TEST(ShellWorkers, TheSeventeenthPostWaitsForTheFrame) {
  Harness h(ScratchDir());
  ASSERT_TRUE(h.ProbeLanded());
  int ran = 0;
  for (int i = 0; i < int(resultCapacity); ++i) ASSERT_TRUE(h.app->post([&] { ++ran; }));
  auto late = std::async(std::launch::async, [&] { return h.app->post([&] { ran += 100; }); });
  h.app->results->WaitForWaiting(1);
  EXPECT_EQ(ran, 0);
  h.Frame();
  ASSERT_TRUE(late.get());
  h.Frame();
  EXPECT_EQ(ran, 116);
}

// ------------------------------------------------------------ removals

TEST(ShellRemovals, TheNoteNamesWhoRemovedThisDeviceAndWhen) {
  EnvVar tz("TZ", "UTC");
  ::tzset();
  Harness h(ScratchDir());
  h.app->removedSelf = vault::RemovedDevice{"ab", "desk", 1767366240000, "phone"};
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767366240000));
  EXPECT_EQ(h.app->removedSelfText(),
            "This device was removed from the vault on phone, " + clock(at, std::chrono::system_clock::now()) +
                ". Your other devices no longer sync with it; the copy here stays locked by the master password.");
  EXPECT_NE(h.app->removedSelfText().find("3:04 PM"), std::string::npos) << h.app->removedSelfText();
  h.app->screen = scrList;
  h.Frame();
  const kit::Laid* note = h.FindWrapped(h.app->removedSelfText());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->colour, kit::danger);
  // The lock screen says it too: a removed device is told before anything
  // is asked of it.
  h.app->screen = scrLocked;
  h.Frame();
  EXPECT_TRUE(h.FindWrapped(h.app->removedSelfText()));
  h.app->screen = scrChangePw;
  h.Frame();
  EXPECT_FALSE(h.FindWrapped(h.app->removedSelfText())) << "only the list, devices and lock screens show it";
}

}  // namespace
}  // namespace brindlock::shell
