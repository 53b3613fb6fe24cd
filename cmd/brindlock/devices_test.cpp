// The devices screen and device removal: the sync wording and dot of a
// paired device, the light-theme switch, and removals between real
// application nodes on 127.0.0.1 (the other devices run in processes of
// their own: the sync layer's announced port is one per process).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "cmd/brindlock/app_test_util.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync_test_util.h"
#include "internal/node/testpeer.h"

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
using namespace testing;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// No spaces: the peer program splits its commands at white space.
constexpr const char* kPassword = "correct-horse-battery";

TEST(ShellDevices, SyncWordingAndDot) {
  const auto now = SysClock::now();
  struct Row {
    const char* name;
    SysClock::time_point seen;
    std::string lead;  // the sub line's beginning
    bool fresh;
  } rows[] = {
      {"never synced", SysClock::time_point{}, "never synced · 10.0.0.7:27930 · tap to remove", false},
      {"119.9 s ago", now - 119900ms, "synced 1m ago (", true},
      {"120 s ago", now - 120s, "synced 2m ago (", false},
      {"in the future", now + 30s, "synced just now (", true},
  };
  for (const auto& r : rows) {
    node::Peer p{.Name = "phone", .ID = "ab", .Host = "10.0.0.7", .Port = 27930, .LastSeen = r.seen, .Refused = ""};
    PeerLine l = DescribePeer(p, now);
    EXPECT_TRUE(l.sub.starts_with(r.lead)) << r.name << ": " << l.sub;
    EXPECT_TRUE(l.sub.ends_with(" · 10.0.0.7:27930 · tap to remove")) << r.name << ": " << l.sub;
    if (r.seen != SysClock::time_point{}) {
      EXPECT_NE(l.sub.find("(" + clock(r.seen, now) + ")"), std::string::npos) << r.name << ": " << l.sub;
    }
    EXPECT_EQ(l.fresh, r.fresh) << r.name;
  }
}

TEST(ShellDevices, TheLightThemeSwitchWritesSettingsAndRecoloursTheSameFrame) {
  std::string dir = ScratchDir();
  Harness h(dir);
  h.app->screen = scrDevices;
  h.Frame();
  EXPECT_TRUE(h.Shows("No other devices yet"));
  ASSERT_TRUE(h.h->Find("Light theme", "switch-off"));
  EXPECT_EQ(kit::paper, kit::rgb(kit::darkPalette.paper));

  h.h->Click(h.h->Find("Light theme", "switch-off")->rect.Centre());
  h.Settle();
  EXPECT_TRUE(h.app->prefs.Light);
  EXPECT_EQ(b::ReadFile(dir + "/settings.json").value(), R"({"light":true})");
  EXPECT_EQ(kit::paper, kit::rgb(kit::lightPalette.paper));
  const kit::Laid* row = h.h->Find("Light theme", "list-row");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->colour, kit::rgb(kit::lightPalette.ink)) << "the frame of the change already draws light";
  ASSERT_TRUE(h.h->Find("Light theme", "switch-on"));

  h.h->Click(h.h->Find("Light theme", "switch-on")->rect.Centre());
  h.Settle();
  EXPECT_FALSE(h.app->prefs.Light);
  EXPECT_EQ(b::ReadFile(dir + "/settings.json").value(), "{}");
  EXPECT_EQ(kit::paper, kit::rgb(kit::darkPalette.paper));
}

TEST(ShellDevices, AddADeviceWithoutAnAddressStays) {
  Harness h(ScratchDir(), node::AnyPort, [](Options& o) { o.addresses = [] { return std::vector<std::string>{}; }; });
  h.app->screen = scrDevices;
  h.app->flash = "kept";
  h.Frame();
  h.ClickText("Add a device");
  EXPECT_EQ(h.app->err, "This device is not on a local network. Join the same Wi-Fi as the other device.");
  EXPECT_EQ(h.app->screen, scrDevices);
  EXPECT_EQ(h.app->flash, "kept");
  EXPECT_TRUE(h.app->inviteAddrs.empty());
}

// Log lines of an App, waited for.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> all;
  void Add(std::string_view l) {
    std::lock_guard lk(mu);
    all.emplace_back(l);
    cv.notify_all();
  }
  bool WaitFor(std::string_view part) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] {
      for (const auto& l : all)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

// An App with a new vault of its own, unlocked through the lock screen.
void makeVault(Harness& h, const std::string& device) {
  h.app->deviceName.SetText(device);
  h.app->startNode("");
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  ASSERT_EQ(h.app->screen, scrWaiting) << h.app->err;
  ASSERT_TRUE(h.app->v->Create(kPassword));
  h.app->route();
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrWaiting; }));
}

void unlock(Harness& h) {
  ASSERT_EQ(h.app->screen, scrLocked) << h.app->err;
  h.app->unlockPw.SetText(kPassword);
  h.Frame();
  h.ClickText("Unlock");
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
}

std::vector<std::string> recordVersions(node::Node& n) {
  std::vector<std::string> out;
  auto heads = n.Heads("brindlock.removed");
  EXPECT_TRUE(heads) << heads.error().Message();
  if (heads)
    for (const auto& h : *heads) out.push_back(h.Hash);
  return out;
}

TEST(ShellDevices, RemovingAPairedDeviceFromTheScreen) {
  Lines log;
  std::string dirA = ScratchDir("-a"), dirB = ScratchDir("-b");
  Harness h(dirA, node::AnyPort, [&](std::string_view l) { log.Add(l); });
  makeVault(h, "desk");
  unlock(h);
  auto link = h.app->node->InviteAt("127.0.0.1");
  ASSERT_TRUE(link) << link.error().Message();

  node::testpeer::Process phone(APPNODE_PEER, {});
  const std::string started = phone.Do("start " + dirB + " phone " + *link);
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  const std::string idB = started.substr(3, 64);
  ASSERT_EQ(phone.Do("unlock " + std::string(kPassword)), "ok");

  h.ClickText("Devices");
  ASSERT_EQ(h.app->screen, scrDevices);
  ASSERT_TRUE(h.FramesUntil([&] { return h.Shows("phone"); }));
  const kit::Laid* dot = h.h->Find("", "status-dot");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->colour, kit::good) << "seen at its join, moments ago";

  // The tap opens the card and clears both lines; Keep closes it.
  h.app->err = "old", h.app->flash = "old";
  h.ClickText("phone");
  ASSERT_TRUE(h.app->removing);
  EXPECT_EQ(h.app->removing->ID, idB);
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(h.app->flash, "");
  h.Frame();
  EXPECT_TRUE(h.Shows("Remove phone?"));
  h.ClickText("Keep");
  EXPECT_FALSE(h.app->removing);
  h.Frame();
  EXPECT_FALSE(h.Shows("Remove phone?"));

  // Remove, while something else is busy: dropped.
  h.ClickText("phone");
  h.Frame();
  h.app->busy = "Something else…";
  h.ClickText("Remove");
  EXPECT_EQ(h.app->busy, "Something else…");
  EXPECT_TRUE(h.app->removing);
  h.app->busy.clear();

  h.ClickText("Remove");
  EXPECT_EQ(h.app->busy, "Removing phone…");
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(h.app->flash,
            "phone is removed. Your other devices remove it too at their next sync with this one.");
  EXPECT_FALSE(h.app->removing);
  // The node's word on the removal comes a frame or two after its outcome.
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->removedList.size() == 1; }));
  h.Frame();
  EXPECT_TRUE(h.Shows("No other devices yet"));
  EXPECT_TRUE(h.Shows("REMOVED"));
  ASSERT_EQ(h.app->removedList.size(), 1u);
  EXPECT_EQ(h.app->removedList[0].ID, idB);
  const std::string sub =
      "removed on desk, " +
      clock(SysClock::time_point(std::chrono::milliseconds(h.app->removedList[0].At)), SysClock::now());
  EXPECT_TRUE(h.Shows(sub)) << sub;
  EXPECT_EQ(b::ReadFile(dirA + "/removed-devices.json").value(), "[\"" + idB + "\"]");

  // The phone's next pass is refused.
  EXPECT_TRUE(phone.Do("save after-removal bob pw").starts_with("ok "));
  EXPECT_TRUE(log.WaitFor("removed from this vault"));

  // A second removal of the same device writes no new record version.
  auto before = recordVersions(*h.app->node);
  ASSERT_EQ(before.size(), 1u);
  h.app->removeDevice(node::Peer{.Name = "phone", .ID = idB, .Host = "", .Port = 0, .LastSeen = {}, .Refused = ""});
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(recordVersions(*h.app->node), before);
  EXPECT_EQ(h.app->removedList.size(), 1u);
}

TEST(ShellDevices, ARemovalTravelsToTheOtherDevices) {
  // desk (A) makes the vault and removes phone (B); tablet (C, this App)
  // paired with desk, and phone paired with tablet.
  Lines log;
  std::string dirA = ScratchDir("-a"), dirB = ScratchDir("-b"), dirC = ScratchDir("-c");
  node::testpeer::Process desk(APPNODE_PEER, {});
  ASSERT_TRUE(desk.Do("start " + dirA + " desk").starts_with("ok "));
  ASSERT_EQ(desk.Do("create " + std::string(kPassword)), "ok");
  const std::string invite = desk.Do("invite");
  ASSERT_TRUE(invite.starts_with("ok ")) << invite;

  Harness h(dirC, node::AnyPort, [&](std::string_view l) { log.Add(l); });
  h.app->deviceName.SetText("tablet");
  h.app->startNode(invite.substr(3));
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  unlock(h);
  const std::string idC = h.app->node->ID();

  auto link = h.app->node->InviteAt("127.0.0.1");
  ASSERT_TRUE(link) << link.error().Message();
  node::testpeer::Process phone(APPNODE_PEER, {});
  const std::string started = phone.Do("start " + dirB + " phone " + *link);
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  const std::string idB = started.substr(3, 64);
  ASSERT_EQ(phone.Do("unlock " + std::string(kPassword)), "ok");
  h.app->screen = scrDevices;
  ASSERT_TRUE(h.FramesUntil([&] { return h.Shows("phone"); }));

  ASSERT_EQ(desk.Do("remove " + idB), "ok");
  // Tablet's passes bring desk's record; the pass's report applies it.
  ASSERT_TRUE(h.FramesUntil([&] {
    if (h.app->removedList.empty()) h.app->node->Kick();
    return !h.app->removedList.empty();
  }));
  h.Frame();
  ASSERT_EQ(h.app->removedList.size(), 1u);
  EXPECT_EQ(h.app->removedList[0].ID, idB);
  EXPECT_TRUE(h.Shows("REMOVED"));
  EXPECT_FALSE(h.Shows("phone")) << "no longer among the paired devices";
  for (const auto& p : h.app->node->Peers()) EXPECT_NE(p.ID, idB);
  EXPECT_EQ(b::ReadFile(dirC + "/removed-devices.json").value(), "[\"" + idB + "\"]");
  EXPECT_FALSE(h.app->removedSelf);
  // Phone's next pass to tablet is refused.
  EXPECT_TRUE(phone.Do("save after-removal bob pw").starts_with("ok "));
  EXPECT_TRUE(log.WaitFor("removed from this vault"));

  // A record naming this device (its id in other letter case) shows the
  // note on the list and the devices screen, and nothing else changes.
  std::string upper = idC;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(h.app->v->RemoveDevice(upper, "tablet"));
  ASSERT_TRUE(h.Synced());
  ASSERT_TRUE(h.app->removedSelf);
  EXPECT_EQ(h.app->removedSelf->By, "tablet");
  h.Frame();
  const kit::Laid* note = h.FindWrapped(h.app->removedSelfText());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->colour, kit::danger);
  EXPECT_TRUE(h.app->removedSelfText().starts_with("This device was removed from the vault on tablet, "));
  EXPECT_EQ(h.app->screen, scrDevices);
  EXPECT_TRUE(h.app->v->Unlocked());
  EXPECT_EQ(b::ReadFile(dirC + "/removed-devices.json").value(), "[\"" + idB + "\"]")
      << "this device never refuses itself";
}

TEST(ShellDevices, ARemovedDeviceIsToldSoByALockedDevice) {
  // desk (A) makes the vault and removes phone (B, this App). tablet (C)
  // paired with desk and stays locked; phone paired with tablet. tablet's
  // node takes the removal from desk without the vault key and refuses
  // phone from then on, saying why; phone shows that it was removed.
  std::string dirA = ScratchDir("-a"), dirB = ScratchDir("-b"), dirC = ScratchDir("-c");
  node::testpeer::Process desk(APPNODE_PEER, {});
  ASSERT_TRUE(desk.Do("start " + dirA + " desk").starts_with("ok "));
  ASSERT_EQ(desk.Do("create " + std::string(kPassword)), "ok");
  const std::string deskInvite = desk.Do("invite");
  ASSERT_TRUE(deskInvite.starts_with("ok ")) << deskInvite;
  node::testpeer::Process tablet(APPNODE_PEER, {});
  ASSERT_TRUE(tablet.Do("start " + dirC + " tablet " + deskInvite.substr(3)).starts_with("ok "));
  const std::string tabletInvite = tablet.Do("invite");
  ASSERT_TRUE(tabletInvite.starts_with("ok ")) << tabletInvite;

  Harness h(dirB);
  h.app->deviceName.SetText("phone");
  h.app->startNode(tabletInvite.substr(3));
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  unlock(h);
  const std::string idB = h.app->node->ID();

  ASSERT_EQ(desk.Do("remove " + idB), "ok");
  ASSERT_EQ(tablet.Do("marked " + idB), "ok");
  // It may learn of it first from the library, before any device tells it
  // who removed it: the note names the remover once one does.
  ASSERT_TRUE(h.FramesUntil([&] {
    if (!h.app->removedSelf || h.app->removedSelf->By != "desk") h.app->node->Kick();
    return h.app->removedSelf.has_value() && h.app->removedSelf->By == "desk";
  }));
  EXPECT_EQ(h.app->removedSelf->ID, idB);
  EXPECT_EQ(h.app->removedSelf->By, "desk") << "tablet names the device that removed this one";
  h.Frame();
  const std::string note = h.app->removedSelfText();
  EXPECT_TRUE(note.starts_with("This device was removed from the vault on desk, ")) << note;
  const kit::Laid* shown = h.FindWrapped(note);
  ASSERT_TRUE(shown) << "the note is on the entry list";
  EXPECT_EQ(shown->colour, kit::danger);
  EXPECT_EQ(h.app->syncLine(), "phone \u00b7 removed from this vault: it no longer syncs")
      << "not \"synced with tablet just now\": tablet refuses it";
  EXPECT_TRUE(h.app->v->Unlocked());
  EXPECT_FALSE(std::filesystem::exists(dirB + "/removed-devices.json")) << "a device never refuses itself";

  // Sync now says why, and never that it synced.
  h.app->screen = scrDevices;
  h.Frame();
  EXPECT_TRUE(h.FindWrapped(note)) << "and on the devices screen";
  h.ClickText("Sync now");
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->syncAsked; }));
  EXPECT_EQ(h.app->flash, "");
  // Each device it reached refused it, named (desk too, once tablet told
  // where desk is).
  const std::string why = h.app->err.substr(std::min<size_t>(h.app->err.size(), 6));
  EXPECT_TRUE(why == "tablet refused this device: removed from this vault" ||
              why == "desk and tablet refused this device: removed from this vault")
      << h.app->err;
  EXPECT_TRUE(h.app->err.starts_with("Sync: ")) << h.app->err;
  h.Frame();
  EXPECT_TRUE(h.Shows("Last sync: " + why));
  // Its paired rows say nobody syncs with it: a refusal, or no dot of a
  // recent sync.
  size_t rows = 0;
  for (const auto& l : h.h->Trace()) {
    if (l.kind != "row-subtitle" || l.text.find(" · ") == std::string::npos) continue;
    ++rows;
    EXPECT_TRUE(l.text.starts_with("refused this device: removed from this vault") ||
                l.text.starts_with("no longer syncs with this device"))
        << l.text;
  }
  EXPECT_GE(rows, 1u);
  for (const auto& dot : h.h->All("status-dot")) EXPECT_NE(dot.colour, kit::good) << "no device syncs with it";

  // A removed device pairs no other: its copy is no longer kept up to date.
  h.app->err.clear();
  h.ClickText("Add a device");
  EXPECT_EQ(h.app->screen, scrDevices);
  EXPECT_EQ(h.app->err,
            "This device was removed from the vault, so it cannot add devices. Pair the new device with one of "
            "your other devices.");
  EXPECT_FALSE(h.app->node->InviteAt("127.0.0.1")) << "nor through a pairing offer";
  // Its lock screen says it was removed.
  h.app->lock();
  h.Frame();
  EXPECT_EQ(h.app->screen, scrLocked);
  EXPECT_TRUE(h.FindWrapped(h.app->removedSelfText())) << "and on the lock screen";

  // tablet, unlocked, refuses phone all the same.
  ASSERT_EQ(tablet.Do("unlock " + std::string(kPassword)), "ok");
  EXPECT_EQ(tablet.Do("apply"), "ok " + idB);
  EXPECT_EQ(b::ReadFile(dirC + "/removed-devices.json").value(), "[\"" + idB + "\"]");
  h.app->node->Kick();
  EXPECT_EQ(tablet.Do("log removed from this vault"), "ok");
}


// Writes a file of the library from `author`'s store into the node's
// (as a sync would bring it), its content left behind; `before` runs with
// its hash first.
std::string arriving(quorl::repo::Repo& side, quorl::repo::Repo& author, const std::string& name,
                     const std::function<void(const std::string& hash)>& before = {}) {
  const std::string file = ScratchDir("-file") + "/f";
  EXPECT_TRUE(b::WriteFileInPlace(file, "sealed " + name));
  quorl::repo::AddOpts opts;
  opts.Name = name;
  auto added = author.AddFileFull(file, opts);
  EXPECT_TRUE(added) << added.error().Message();
  if (added && before) before(added->Hash);
  auto ops = author.OpsSince({});
  EXPECT_TRUE(ops);
  if (ops) side.IngestOps(*ops);
  return added ? added->Hash : std::string();
}

size_t count(Lines& log, std::string_view part) {
  std::lock_guard lk(log.mu);
  size_t n = 0;
  for (const auto& l : log.all) n += l.find(part) != std::string::npos;
  return n;
}

// The paired rows keep their order when syncs change who was seen last; a
// removal this device learned from the library alone stays listed under
// "Removed" with who made it and when; a removed device's leftover file
// puts nothing on the sync line, and a file nobody has served yet is not
// fetched again at every pass.
TEST(ShellDevices, TheListNeverLies) {
  Lines log;
  Harness h(ScratchDir(), node::AnyPort, [&](std::string_view l) { log.Add(l); });
  makeVault(h, "desk");
  unlock(h);
  node::Node& n = *h.app->node;
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  const auto remember = [&](const std::string& id, const std::string& name) {
    quorl::repo::PeerInfo p;
    p.NodeID = id, p.Host = "127.0.0.1", p.Port = 9, p.Name = name;
    ASSERT_TRUE(side->RememberPeer(p));
  };
  const std::string idA(64, 'c'), idZ(64, 'e'), idGone(64, 'd');
  remember(idA, "alpha");
  std::this_thread::sleep_for(5ms);  // last-seen times a millisecond apart at least
  remember(idZ, "zeta");
  ASSERT_EQ(n.Peers().front().Name, "zeta") << "the node lists the latest seen first";
  h.app->screen = scrDevices;
  // The screen lists what the node answered after its last pass.
  ASSERT_TRUE(h.Synced());
  h.Frame();
  const auto top = [&](const std::string& t) {
    const kit::Laid* l = h.h->Find(t);
    return l ? l->rect.y : -1.f;
  };
  ASSERT_GT(top("alpha"), 0.f);
  EXPECT_LT(top("alpha"), top("zeta"));
  std::this_thread::sleep_for(5ms);
  remember(idA, "alpha");
  remember(idZ, "zeta");
  ASSERT_TRUE(h.Synced());
  h.Frame();
  EXPECT_LT(top("alpha"), top("zeta")) << "a sync moves no row";
  // The tap lands on the device drawn there.
  h.ClickText("zeta");
  ASSERT_TRUE(h.app->removing);
  EXPECT_EQ(h.app->removing->ID, idZ);
  h.Frame();
  h.ClickText("Keep");
  h.Frame();

  // zeta (a holder of the vault key) removed tablet; this vault's record has
  // not arrived, the library's proven marker has.
  remember(idGone, "tablet");
  {
    const std::string file = ScratchDir("-marker") + "/m";
    ASSERT_TRUE(b::WriteFileInPlace(file, "removed " + idGone));
    quorl::repo::AddOpts opts;
    opts.Name = "brindlock-removed." + idGone;
    opts.Meta = {{"by", idZ},
                 {"name", "tablet"},
                 {"proof", h.app->v->RemovalProof(n.Library(), idGone, idZ).value()},
                 {"name_proof", h.app->v->RemovalProof(n.Library(), idGone, idZ, "tablet").value()}};
    ASSERT_TRUE(side->AddFileFull(file, opts));
  }
  n.Sync();
  ASSERT_TRUE(h.Synced());
  h.Frame();
  EXPECT_TRUE(h.Shows("REMOVED"));
  const kit::Laid* gone = h.h->Find("tablet");
  ASSERT_TRUE(gone);
  EXPECT_GT(gone->rect.y, top("REMOVED")) << "under Removed, not among the paired devices";
  const auto shown = h.app->removedAll();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(h.FindWrapped("removed on zeta, " + clock(SysClock::time_point(std::chrono::milliseconds(shown[0].At)),
                                                       SysClock::now())))
      << "who removed it, and when";
  EXPECT_TRUE(h.app->removedList.empty()) << "known from the library alone";
  h.app->lock();
  ASSERT_TRUE(h.Synced());
  ASSERT_TRUE(h.app->v->Unlock(kPassword));
  h.app->screen = scrDevices;
  h.Frame();
  EXPECT_TRUE(h.Shows("tablet")) << "still listed";
  // A removal older code recorded from a marker without the vault's proof
  // goes at an unlock: neither the vault's record nor a proof names it.
  const std::string idStray(64, 'f');
  ASSERT_FALSE(n.Remove({idStray}).Err);
  h.app->applyRemovals();
  auto refused = [&] {
    std::vector<std::string> ids;
    for (const auto& d : n.Removed()) ids.push_back(d.ID);
    return ids;
  };
  EXPECT_TRUE(h.FramesUntil([&] { return refused() == std::vector<std::string>{idGone}; }));
  EXPECT_EQ(refused(), std::vector<std::string>{idGone});

  // No device to dial, so that the sync line has only the pull to tell.
  for (const auto& id : {idA, idZ}) ASSERT_TRUE(side->ForgetPeer(id));
  // tablet's leftover: an entry only it held. And an entry whose writer
  // never said it holds the content.
  quorl::sync::testing::Store tablet = quorl::sync::testing::Store::New("tablet");
  // Removed, and recorded as its holder, before the file arrives: no pass
  // may see it otherwise.
  ASSERT_FALSE(n.Remove({tablet.ID()}, h.app->removalProof()).Err);
  const std::string leftover = arriving(*side, *tablet.R, "brindlock.entry.leftover", [&](const std::string& hash) {
    ASSERT_TRUE(side->StorePeerBlobs(tablet.ID(), {hash}));
  });
  quorl::sync::testing::Store quiet = quorl::sync::testing::Store::New("quiet");
  const std::string unheld = arriving(*side, *quiet.R, "brindlock.entry.unheld");
  for (int pass = 0; pass < 3; ++pass) n.Sync();
  EXPECT_EQ(count(log, "fetching " + leftover.substr(0, 10)), 0u) << "only a removed device holds it";
  EXPECT_EQ(count(log, "fetching " + unheld.substr(0, 10)), 1u) << "tried once, then not at every pass";
  // A pass of the loop that began before the devices were forgotten may
  // still end with them; the passes after it have nothing to say.
  EXPECT_TRUE(h.FramesUntil([&] {
    n.Kick();
    return n.LastSync().second.empty();
  })) << n.LastSync().second;
  ASSERT_TRUE(h.Synced());
  h.Frame();
  EXPECT_FALSE(h.FindWrapped("Last sync:")) << "nothing a person could act on";
  (void)side->Close();
}

}  // namespace
}  // namespace brindlock::shell
