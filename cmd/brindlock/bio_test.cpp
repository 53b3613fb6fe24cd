// Windows Hello in the application, headless, over a real application node:
// the start-up probe, the switch, the lock screen's button, the browser's
// unlock, and a saved key that no longer works. The key credentials are the
// in-memory provider's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "cmd/brindlock/app_test_util.h"
#include "cmd/brindlock/bridge.h"
#include "internal/biometric/biometric_test_util.h"

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace testing;
using biometric::testing::FakeProvider;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kStale =
    "the saved Windows Hello key does not open this vault; unlock with the master password and turn Windows Hello "
    "unlock on again";

bool waitIdle(Harness& h) {
  return h.FramesUntil([&] { return h.app->busy.empty(); });
}

bool waitProbe(Harness& h) {
  return h.FramesUntil([&] { return h.app->bioWhy != "not on this platform" || h.app->bioAvail; });
}

// A new vault with one login, unlocked on the list.
void makeVault(Harness& h) {
  h.Frame();
  ASSERT_EQ(h.app->screen, scrWelcome);
  h.app->deviceName.SetText("desk");
  h.app->masterNew.SetText(kPassword);
  h.app->masterRe.SetText(kPassword);
  h.app->createVault();
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  vault::Entry e;
  e.Title = "Mail";
  e.Username = "me@example.com";
  e.Password = "hunter2hunter2";
  ASSERT_TRUE(h.app->v->Save(e));
}

std::string bioFile(Harness& h) { return h.app->dataDir + "/biometric.bin"; }

// Switches the unlock on and waits for the seal.
void switchOn(Harness& h) {
  h.app->bioToggled(true);
  EXPECT_EQ(h.app->busy, "Waiting for Windows Hello…");
  EXPECT_FALSE(h.app->bioEnabled) << "on only once the key is sealed";
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->err, "");
  ASSERT_TRUE(h.app->bioEnabled);
}

void lockAndShow(Harness& h) {
  h.app->lock();
  h.Frame();
  ASSERT_EQ(h.app->screen, scrLocked);
}

TEST(ShellBio, ThisPlatformReportsWindowsHelloUnavailable) {
  Harness h(ScratchDir());
  ASSERT_TRUE(waitProbe(h));
  EXPECT_FALSE(h.app->bioAvail);
  EXPECT_FALSE(h.app->helloReady.load());
  EXPECT_EQ(h.app->bioWhy, "Windows Hello is not available on this PC");
  EXPECT_EQ(h.app->bioLine(), "Unavailable: Windows Hello is not available on this PC");
}

TEST(ShellBio, ProbeAnswers) {
  struct Case {
    const char* name;
    std::optional<bool> supported;
    bool avail;
    const char* line;
  } cases[] = {
      {"usable", true, true, "Unlock this PC's vault with your face, fingerprint or PIN"},
      {"not set up", false, false, "Unavailable: Windows Hello is not set up for this Windows account"},
  };
  for (auto& c : cases) {
    auto p = std::make_shared<FakeProvider>();
    p->SetSupported(c.supported);
    Harness h(ScratchDir(c.avail ? "-usable" : "-not"), node::AnyPort, p);
    ASSERT_TRUE(waitProbe(h)) << c.name;
    EXPECT_EQ(h.app->bioAvail, c.avail) << c.name;
    EXPECT_EQ(h.app->helloReady.load(), c.avail) << c.name;
    EXPECT_EQ(h.app->bioLine(), c.line) << c.name;
  }
}

TEST(ShellBio, OnUnlockAndOffWithTheLockScreensButton) {
  auto p = std::make_shared<FakeProvider>();
  std::string dir = ScratchDir();
  {
    Harness h(dir, node::AnyPort, p);
    ASSERT_TRUE(waitProbe(h));
    ASSERT_TRUE(h.app->bioAvail);
    makeVault(h);
    EXPECT_FALSE(h.app->bioEnabled);

    // A dismissed prompt changes nothing and says nothing.
    p->NextCreateStatus(biometric::statusUserCanceled);
    h.app->bioToggled(true);
    ASSERT_TRUE(waitIdle(h));
    EXPECT_FALSE(h.app->bioEnabled);
    EXPECT_EQ(h.app->err, "");
    EXPECT_EQ(h.app->flash, "");
    EXPECT_FALSE(fs::exists(bioFile(h)));

    switchOn(h);
    EXPECT_EQ(h.app->flash, "Windows Hello unlock is on for this device.");
    struct stat st;
    ASSERT_EQ(::stat(bioFile(h).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 5 + 32 + 24 + 32 + 16);
    auto blob = b::ReadFile(bioFile(h));
    ASSERT_TRUE(blob);
    vault::Secret key = h.app->v->Key();
    EXPECT_EQ(blob->find(std::string(key.text())), std::string::npos) << "the key is not in the file";
    EXPECT_TRUE(BridgeApp(*h.app).Status().hello);

    // The lock screen's second button, over a header from before removal
    // proofs: it gains their key at this unlock as at a password's.
    lockAndShow(h);
    node::Node& n = *h.app->node;
    const auto header = [&] {
      return vault::ParseHeader(n.Read(n.Heads(vault::kHeaderName).value().at(0).Hash).value()).value();
    };
    vault::Header old = header();
    const b::Bytes want = old.RemovalKey;
    ASSERT_FALSE(want.empty());
    old.RemovalKey.clear();
    ASSERT_TRUE(n.Put(vault::kHeaderName, b::AsBytes(vault::MarshalHeader(old)),
                      {n.Heads(vault::kHeaderName).value().at(0).Hash}));
    EXPECT_TRUE(h.Shows("Unlock with Windows Hello"));
    h.ClickText("Unlock with Windows Hello");
    EXPECT_EQ(h.app->busy, "Waiting for Windows Hello…");
    ASSERT_TRUE(waitIdle(h));
    EXPECT_EQ(h.app->err, "");
    EXPECT_EQ(h.app->screen, scrList);
    EXPECT_TRUE(h.app->v->Unlocked());
    ASSERT_TRUE(h.app->v->Get(h.app->v->Entries().at(0).ID));
    EXPECT_EQ(header().RemovalKey, want);
    EXPECT_EQ(n.Heads(vault::kHeaderName).value().size(), 1u);

    // Dismissed (or the password preferred) at unlock: silent, still locked,
    // still on. Another refusal: shown, still on.
    for (int status : {biometric::statusUserCanceled, biometric::statusUserPrefersPassword, 7}) {
      lockAndShow(h);
      p->NextSignStatus(status);
      h.ClickText("Unlock with Windows Hello");
      ASSERT_TRUE(waitIdle(h));
      EXPECT_EQ(h.app->screen, scrLocked) << status;
      EXPECT_EQ(h.app->err, status == 7 ? "Windows Hello refused (status 7)" : "") << status;
      EXPECT_TRUE(h.app->bioEnabled) << status;
      EXPECT_TRUE(fs::exists(bioFile(h))) << status;
    }
    ASSERT_EQ(h.app->screen, scrLocked);
  }

  // The file says the unlock is on after a restart, and the browser's
  // unlock request starts it.
  {
    Harness h(dir, node::AnyPort, p);
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen == scrLocked && h.app->bioAvail; }));
    EXPECT_TRUE(h.app->bioEnabled);
    ASSERT_TRUE(BridgeApp(*h.app).Unlock());
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen == scrList; }));
    EXPECT_EQ(h.app->err, "");

    // The browser's unlock elsewhere than on the lock screen starts nothing.
    ASSERT_TRUE(BridgeApp(*h.app).Unlock());
    h.FrameAfterWake();
    EXPECT_EQ(h.app->busy, "");
    EXPECT_EQ(p->Counted().sign, 1 + 1 + 3 + 1) << "seal, button, three refusals, browser";

    // Off: the file and the credential go.
    h.app->bioToggled(false);
    EXPECT_FALSE(h.app->bioEnabled);
    EXPECT_EQ(h.app->flash, "Windows Hello unlock is off.");
    EXPECT_FALSE(fs::exists(bioFile(h)));
    EXPECT_FALSE(p->HasCredential());
    EXPECT_FALSE(BridgeApp(*h.app).Status().hello);
    lockAndShow(h);
    EXPECT_FALSE(h.Shows("Unlock with Windows Hello"));
  }
}

// Like the password's, the Windows Hello unlock's outcome has the vault's
// removal records applied to the node on the node's task: the frame that
// takes it reads none of the node's files, and the removal still shows.
TEST(ShellBio, NoFrameAfterAWindowsHelloUnlockReadsTheNodesFiles) {
  auto p = std::make_shared<FakeProvider>();
  Harness h(ScratchDir(), node::AnyPort, p);
  ASSERT_TRUE(waitProbe(h));
  makeVault(h);
  switchOn(h);
  auto phone = vault::New(h.app->node->Backend(), "phone");
  ASSERT_TRUE(phone->Unlock(kPassword));
  ASSERT_TRUE(phone->RemoveDevice(std::string(64, 'a'), "old laptop"));
  lockAndShow(h);
  const auto frames = int64_t(::syscall(SYS_gettid));
  auto inFrame = std::make_shared<std::atomic<int>>(0);
  h.app->node->SetOnFilesRead([inFrame, frames] {
    if (int64_t(::syscall(SYS_gettid)) == frames) ++*inFrame;
  });
  struct Unhook {
    node::Node* n;
    ~Unhook() { n->SetOnFilesRead(nullptr); }
  } unhook{h.app->node.get()};
  h.ClickText("Unlock with Windows Hello");
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->removedList.size() == 1; }));
  h.Frame();
  EXPECT_EQ(inFrame->load(), 0) << "a frame read the node's files";
  EXPECT_EQ(h.app->removedList[0].Name, "old laptop");
}

TEST(ShellBio, ASavedKeyThatNoLongerWorksTurnsTheUnlockOff) {
  auto p = std::make_shared<FakeProvider>();
  Harness h(ScratchDir(), node::AnyPort, p);
  ASSERT_TRUE(waitProbe(h));
  makeVault(h);

  // A key of another vault: the vault refuses it.
  switchOn(h);
  auto other = biometric::Hello(p).Seal(b::RandomBytes(32));
  ASSERT_TRUE(other);
  ASSERT_TRUE(b::WriteFileAtomic(bioFile(h), b::AsText(*other), 0600));
  lockAndShow(h);
  h.ClickText("Unlock with Windows Hello");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, kStale);
  EXPECT_EQ(h.app->screen, scrLocked);
  EXPECT_FALSE(h.app->v->Unlocked());
  EXPECT_FALSE(h.app->bioEnabled);
  EXPECT_FALSE(fs::exists(bioFile(h)));
  EXPECT_FALSE(p->HasCredential());
  h.Frame();
  EXPECT_FALSE(h.Shows("Unlock with Windows Hello"));

  // The credential gone (Windows Hello set up again): invalidated.
  h.app->unlockPw.SetText(kPassword);
  h.ClickText("Unlock");
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  switchOn(h);
  ASSERT_TRUE(p->Delete(biometric::kCredentialName));
  lockAndShow(h);
  h.ClickText("Unlock with Windows Hello");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, biometric::ErrInvalidated.Message());
  EXPECT_FALSE(h.app->bioEnabled);
  EXPECT_FALSE(fs::exists(bioFile(h)));

  // The file gone behind the application's back: off, without a word.
  h.app->unlockPw.SetText(kPassword);
  h.ClickText("Unlock");
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  switchOn(h);
  lockAndShow(h);
  fs::remove(bioFile(h));
  h.app->err.clear();
  h.ClickText("Unlock with Windows Hello");
  EXPECT_EQ(h.app->busy, "");
  EXPECT_EQ(h.app->err, "");
  EXPECT_FALSE(h.app->bioEnabled);
}

}  // namespace
}  // namespace brindlock::shell
