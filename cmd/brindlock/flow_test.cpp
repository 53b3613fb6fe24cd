// The shell over real application nodes on 127.0.0.1: which screen the
// library on disk leads to, and how the waiting screen turns into the lock
// screen when the vault arrives.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/brindlock/app_test_util.h"

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";

std::shared_ptr<node::Node> startNode(const std::string& dataDir, const std::string& device,
                                      const std::string& link = {}) {
  node::Config c;
  c.Dir = node::Dir(dataDir);
  c.Device = device;
  c.Join = link;
  c.Port = node::AnyPort;
  auto n = node::Start(std::move(c));
  EXPECT_TRUE(n) << n.error().Message();
  return n ? *n : nullptr;
}

TEST(ShellFlow, ALibraryWithAVaultGoesFromStartingToLocked) {
  std::string dir = ScratchDir();
  {
    auto n = startNode(dir, "desk");
    ASSERT_TRUE(n);
    ASSERT_TRUE(vault::New(n->Backend(), n->DeviceName())->Create(kPassword));
    n->Stop();
  }
  Harness h(dir);
  EXPECT_EQ(h.app->screen, scrStarting);
  EXPECT_EQ(h.app->busy, "Opening the vault…");
  h.Frame();
  if (h.app->screen == scrStarting) {
    EXPECT_TRUE(h.Shows("Starting…"));
    EXPECT_TRUE(h.Shows("Opening the vault…"));
  }
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrStarting; }));
  EXPECT_EQ(h.app->screen, scrLocked) << h.app->err;
  ASSERT_TRUE(h.app->node);
  EXPECT_EQ(h.app->shared.load(), h.app->v);
  EXPECT_EQ(h.app->v->Device(), "desk");
  EXPECT_EQ(h.app->busy, "");

  // "Sync now" from the devices screen with nobody paired, then a pass that
  // nobody asked for.
  ASSERT_TRUE(h.app->v->Unlock(kPassword));
  h.app->screen = scrList;
  h.app->syncAsked = true;
  ASSERT_TRUE(h.Synced());
  EXPECT_EQ(h.app->flash, "No other devices to sync with yet.");
  EXPECT_FALSE(h.app->syncAsked);
  h.app->flash.clear();
  ASSERT_TRUE(h.Synced());
  EXPECT_EQ(h.app->flash, "");
}

TEST(ShellFlow, APairedDeviceWaitsForTheVaultAndLocksWhenItArrives) {
  std::string dirA = ScratchDir("-a"), dirB = ScratchDir("-b");
  auto a = startNode(dirA, "desk");
  ASSERT_TRUE(a);
  auto link = a->InviteAt("127.0.0.1");
  ASSERT_TRUE(link) << link.error().Message();
  {
    auto joined = startNode(dirB, "phone", *link);
    ASSERT_TRUE(joined);
    joined->Stop();
  }

  Harness h(dirB);
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrStarting; }));
  ASSERT_EQ(h.app->screen, scrWaiting) << h.app->err;
  h.Frame();
  EXPECT_TRUE(h.Shows("Waiting for your vault"));
  EXPECT_TRUE(h.Shows("Paired with desk"));

  ASSERT_TRUE(vault::New(a->Backend(), a->DeviceName())->Create(kPassword));
  h.ClickText("Sync now");
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrWaiting; }));
  EXPECT_EQ(h.app->screen, scrLocked) << h.app->err;
  EXPECT_EQ(h.app->flash, "") << "the waiting screen reports no sync of its own";
  a->Stop();
}

TEST(ShellFlow, AHeaderThatArrivesUnaskedTurnsWaitingIntoLocked) {
  std::string dir = ScratchDir();
  startNode(dir, "desk")->Stop();
  Harness h(dir);
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrStarting; }));
  ASSERT_EQ(h.app->screen, scrWaiting) << h.app->err;
  // The header lands in the library (as a sync would bring it); the next
  // pass of the node's loop reports, and the report routes.
  ASSERT_TRUE(vault::New(h.app->node->Backend(), "desk")->Create(kPassword));
  EXPECT_EQ(h.app->screen, scrWaiting);
  h.app->node->Kick();
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrWaiting; }));
  EXPECT_EQ(h.app->screen, scrLocked) << h.app->err;
}

TEST(ShellFlow, ALibraryWithoutVaultOrPeersOffersANewVault) {
  std::string dir = ScratchDir();
  startNode(dir, "desk")->Stop();
  Harness h(dir);
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrStarting; }));
  ASSERT_EQ(h.app->screen, scrWaiting) << h.app->err;
  h.Frame();
  EXPECT_TRUE(h.Shows("No vault here yet"));
  h.app->err = "old";
  h.ClickText("Make a new vault here");
  EXPECT_EQ(h.app->screen, scrCreate);
  EXPECT_EQ(h.app->err, "");
  EXPECT_TRUE(h.app->node) << "the node keeps running for the creation";
}

TEST(ShellFlow, AStartThatFailsShowsTheFailureScreenAndRetries) {
  std::string dir = ScratchDir();
  // A store directory without its configuration: the library exists but
  // does not open.
  std::filesystem::create_directories(node::Dir(dir) + "/.quorl");
  Harness h(dir);
  ASSERT_EQ(h.app->screen, scrStarting);
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrStarting; }));
  ASSERT_EQ(h.app->screen, scrFailed);
  std::string first = h.app->err;
  EXPECT_NE(first, "");
  EXPECT_FALSE(h.app->node);

  h.ClickText("Try again");
  EXPECT_EQ(h.app->screen, scrStarting);
  EXPECT_EQ(h.app->busy, "Opening the vault…");
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrStarting; }));
  EXPECT_EQ(h.app->screen, scrFailed);
  EXPECT_EQ(h.app->err, first);
}

TEST(ShellFlow, AFailedPairingReturnsToThePairingScreen) {
  Harness h(ScratchDir());
  ASSERT_EQ(h.app->screen, scrWelcome);
  h.app->screen = scrJoin;
  h.app->startNode("this is not a link");
  EXPECT_EQ(h.app->screen, scrStarting);
  EXPECT_EQ(h.app->busy, "Pairing with your other device…");
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  EXPECT_EQ(h.app->screen, scrJoin);
  EXPECT_TRUE(h.app->err.starts_with("that is not a Brindlock pairing link: ")) << h.app->err;
}

}  // namespace
}  // namespace brindlock::shell
