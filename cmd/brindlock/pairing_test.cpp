// The pairing screens driven through the kit, headless, over real
// application nodes on 127.0.0.1: the pair screen's offer and pasted link,
// the invite screen, and two devices paired end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cmd/brindlock/app_test_util.h"
#include "engine/stream/stream.h"

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";

std::function<void(Options&)> addressed(std::vector<std::string> addrs) {
  return [addrs](Options& o) {
    o.addresses = [addrs] { return addrs; };
    o.offerPort = node::AnyPort;
  };
}
const std::vector<std::string> kLoopback{"127.0.0.1"};

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What zbar reads from the QR image; empty when zbar is missing.
std::string decode(const kit::QRImage& q, const std::string& path) {
  const int scale = 4, n = q.Width() * scale;
  {
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << n << " " << n << "\n255\n";
    for (int y = 0; y < n; y++)
      for (int x = 0; x < n; x++) f.put(q.Dark(x / scale, y / scale) ? char(0) : char(255));
  }
  std::string out = shell("zbarimg --raw -q '" + path + "'");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
bool haveZbar() { return !shell("command -v zbarimg").empty(); }

// Scrolls the page (down, then back up) until `find` sees its widget.
template <class F>
const kit::Laid* scrollTo(Harness& h, F find) {
  for (float dir : {-2.f, 2.f}) {
    for (int i = 0; i < 15; ++i) {
      if (const kit::Laid* l = find()) return l;
      h.h->Move({220, 400});
      h.h->Wheel(dir);
      h.Settle();
    }
  }
  return find();
}

void clickKind(Harness& h, std::string_view text, std::string_view kind) {
  const kit::Laid* l = scrollTo(h, [&] { return h.h->Find(text, kind); });
  ASSERT_NE(l, nullptr) << "no " << kind << " " << text;
  h.h->Click(l->rect.Centre());
  h.Settle();
}

// A vault device: a node with a vault holding one login, unlocked, on the
// devices screen.
struct VaultDevice {
  std::string dir = ScratchDir("-vault");
  std::unique_ptr<Harness> h;
  explicit VaultDevice(std::vector<std::string> addrs = kLoopback) {
    {
      node::Config c;
      c.Dir = node::Dir(dir);
      c.Device = "desk";
      c.Port = node::AnyPort;
      auto n = node::Start(std::move(c));
      EXPECT_TRUE(n) << n.error().Message();
      auto v = vault::New((*n)->Backend(), "desk");
      EXPECT_TRUE(v->Create(kPassword));
      vault::Entry e;
      e.Title = "GitHub";
      e.Username = "octo";
      e.Password = "hunter2";
      EXPECT_TRUE(v->Save(e));
      (*n)->Stop();
    }
    h = std::make_unique<Harness>(dir, node::AnyPort, addressed(std::move(addrs)));
    EXPECT_TRUE(h->FramesUntil([&] { return h->app->screen != scrStarting; }));
    EXPECT_EQ(h->app->screen, scrLocked) << h->app->err;
    EXPECT_TRUE(h->app->v->Unlock(kPassword));
    h->app->screen = scrDevices;
  }
};

// The port an offer code names.
int codePort(const std::string& code) { return std::stoi(code.substr(code.rfind("&p=") + 3)); }

TEST(Pairing, AnOfferTakesAPushedLinkAndThePairScreenStartsWithIt) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg is missing: install zbar-tools (make deps)";
  VaultDevice a;
  Harness h(ScratchDir("-new"), node::AnyPort, addressed(kLoopback));
  h.Frame();
  clickKind(h, "Pair with my other device", "button");
  ASSERT_EQ(h.app->screen, scrJoin);
  h.Frame();
  ASSERT_TRUE(h.app->offer) << h.app->offerErr;
  ASSERT_TRUE(h.app->offerQR);
  EXPECT_TRUE(h.Shows("Pair a device"));
  EXPECT_EQ(h.h->All("qr").size(), 1u);
  auto first = h.app->offer;
  h.Frame();
  EXPECT_EQ(h.app->offer, first) << "later frames open nothing more";

  // The code is read from the QR code, as a phone would.
  std::string code = decode(*h.app->offerQR, ScratchDir("-qr") + "/offer.pgm");
  ASSERT_TRUE(node::IsOffer(code)) << code;
  EXPECT_TRUE(code.starts_with("brindlock-pair:?a=127.0.0.1&k=")) << code;

  // Pair with nothing but spaces: the error, the offer unchanged.
  h.app->joinLink.SetText("   ");
  clickKind(h, "Pair", "button");
  EXPECT_EQ(h.app->screen, scrJoin);
  EXPECT_EQ(h.app->err, "Paste the pairing link from your other device first.");
  EXPECT_EQ(h.app->offer, first);
  h.app->joinLink.Clear();

  // Device A pushes a fresh link to the code from its invite screen.
  a.h->app->screen = scrInvite;
  a.h->app->sendToOffer("  " + code + "\n");
  EXPECT_EQ(a.h->app->busy, "Sending the pairing to your other device…");
  ASSERT_TRUE(a.h->FramesUntil([&] { return a.h->app->busy.empty(); }));
  EXPECT_EQ(a.h->app->err, "");
  EXPECT_EQ(a.h->app->flash, "Sent. Your other device is pairing now, and will ask for your master password.");
  EXPECT_EQ(a.h->app->screen, scrDevices);

  ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrJoin; }));
  EXPECT_TRUE(h.app->joinLink.Text().starts_with("quorl://127.0.0.1:")) << h.app->joinLink.Text();
  EXPECT_FALSE(h.app->offer);
  EXPECT_EQ(h.app->busy, "Pairing with your other device…");
  ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty(); }));
  EXPECT_EQ(h.app->screen, scrLocked) << h.app->err;

  // The used code is gone with its offer.
  a.h->app->screen = scrInvite;
  a.h->app->sendToOffer(code);
  ASSERT_TRUE(a.h->FramesUntil([&] { return a.h->app->busy.empty(); }));
  EXPECT_TRUE(a.h->app->err.starts_with("could not reach the other device (at 127.0.0.1): ")) << a.h->app->err;
  EXPECT_EQ(a.h->app->screen, scrInvite);
}

TEST(Pairing, BackClosesTheOfferAndFreesItsPort) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg is missing: install zbar-tools (make deps)";
  Harness h(ScratchDir(), node::AnyPort, addressed(kLoopback));
  h.app->screen = scrJoin;
  h.Frame();
  ASSERT_TRUE(h.app->offerQR) << h.app->offerErr;
  const int port = codePort(decode(*h.app->offerQR, ScratchDir("-qr") + "/offer.pgm"));
  EXPECT_FALSE(quorl::stream::ListenTCP(":" + std::to_string(port))) << "the offer holds its port";
  h.app->err = "old";
  clickKind(h, "Back", "icon-button");
  EXPECT_EQ(h.app->screen, scrWelcome);
  EXPECT_EQ(h.app->err, "");
  EXPECT_FALSE(h.app->offer);
  EXPECT_FALSE(h.app->offerQR);
  auto again = quorl::stream::ListenTCP(":" + std::to_string(port));
  EXPECT_TRUE(again) << again.error().Message();
  h.Frame();
  EXPECT_FALSE(h.app->offer) << "no offer listens off the pair screen";
}

TEST(Pairing, WithoutAnAddressTheErrorStandsForTheCode) {
  Harness h(ScratchDir(), node::AnyPort, addressed({}));
  h.app->screen = scrJoin;
  h.Frame();
  EXPECT_FALSE(h.app->offer);
  EXPECT_EQ(h.app->offerErr, "this device is not on a network: join the same Wi-Fi as your phone");
  EXPECT_NE(h.FindWrapped("this device is not on a network: join the same Wi-Fi as your phone"), nullptr);
  EXPECT_TRUE(h.h->All("qr").empty());
}

TEST(Pairing, TheInviteScreenCyclesAddressesAndCopiesTheLink) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg is missing: install zbar-tools (make deps)";
  VaultDevice a({"127.0.0.1", "10.9.8.7", "100.64.1.2"});
  Harness& h = *a.h;
  ASSERT_TRUE(h.app->openInvite()) << h.app->err;
  EXPECT_EQ(h.app->screen, scrInvite);
  const std::string qrDir = ScratchDir("-qr");
  std::vector<std::string> links, hosts;
  for (auto [n, host] : {std::pair{1, "127.0.0.1"}, {2, "10.9.8.7"}, {3, "100.64.1.2"}, {1, "127.0.0.1"}}) {
    SCOPED_TRACE(host);
    if (!hosts.empty()) clickKind(h, "Using " + hosts.back(), "list-row");
    h.Frame();
    ASSERT_TRUE(h.app->inviteQR);
    const std::string link = h.app->inviteLink.Text();
    EXPECT_TRUE(link.starts_with(std::string("quorl://") + host + ":")) << link;
    EXPECT_EQ(decode(*h.app->inviteQR, qrDir + "/invite.pgm"), link);
    EXPECT_TRUE(h.Shows(std::string("Using ") + host));
    EXPECT_NE(h.FindWrapped(b::Sprintf(
                  "Address %d of 3 on this device · tap for the next (a 100.x address is Tailscale)", n)),
              nullptr);
    for (const auto& l : links) EXPECT_NE(l, link) << "each tap issues a new link";
    links.push_back(link);
    hosts.push_back(host);
  }

  // Copy: the clipboard holds the link, and keeps it: a link is pasted on
  // another device, perhaps minutes later; only password copies are wiped.
  const std::string link = h.app->inviteLink.Text();
  h.At(1s);
  clickKind(h, "Copy link", "icon-button");
  EXPECT_EQ(h.clip.text, link);
  EXPECT_EQ(h.app->flash, "Link copied.");
  h.At(31s);
  h.Frame();
  h.At(250s);
  h.Frame();
  EXPECT_EQ(h.clip.text, link);
  EXPECT_EQ(h.app->flash, "Link copied.");

  // Locking forgets the link.
  h.app->lock();
  EXPECT_EQ(h.app->screen, scrLocked);
  EXPECT_FALSE(h.app->inviteQR);
  EXPECT_EQ(h.app->inviteLink.Text(), "");
}

// A password copied, then the pairing link within the password's wipe
// time: the wipe finds the link, not the password, and leaves it; the
// invite screen keeps its "Link copied.", which locking then takes away.
TEST(Pairing, ThePasswordsWipeLeavesALinkCopiedAfterIt) {
  VaultDevice a;
  Harness& h = *a.h;
  h.app->screen = scrList;
  h.At(0s);
  h.Frame();
  clickKind(h, "GitHub", "list-row");
  ASSERT_EQ(h.app->screen, scrEntry);
  clickKind(h, "Copy password", "icon-button");
  EXPECT_EQ(h.clip.text, "hunter2");
  ASSERT_TRUE(h.app->clipClearAt);
  clickKind(h, "Back", "icon-button");
  clickKind(h, "Devices", "icon-button");
  ASSERT_EQ(h.app->screen, scrDevices);
  h.At(20s);
  clickKind(h, "Add a device", "list-row");
  ASSERT_EQ(h.app->screen, scrInvite) << h.app->err;
  clickKind(h, "Copy link", "icon-button");
  const std::string link = h.app->inviteLink.Text();
  ASSERT_TRUE(link.starts_with("quorl://")) << link;
  EXPECT_EQ(h.clip.text, link);

  h.At(30s);
  h.Frame();
  EXPECT_FALSE(h.app->clipClearAt) << "the wipe came at its time";
  EXPECT_EQ(h.clip.text, link) << "and found the link, not the password";
  EXPECT_EQ(h.app->flash, "Link copied.");
  EXPECT_FALSE(h.Shows("Clipboard cleared."));
  h.At(60s);
  h.Frame();
  EXPECT_EQ(h.clip.text, link);

  h.app->lock();
  h.Frame();
  EXPECT_EQ(h.app->screen, scrLocked);
  EXPECT_FALSE(h.Shows("Link copied.")) << "the invite screen's word is not the lock screen's";
}

TEST(Pairing, OneAddressHasNoAddressRowAndNoneStaysOnDevices) {
  VaultDevice a;
  ASSERT_TRUE(a.h->app->openInvite()) << a.h->app->err;
  a.h->Frame();
  EXPECT_EQ(a.h->h->Find("Using 127.0.0.1"), nullptr);
  a.h->app->screen = scrDevices;
  a.h->app->inviteAddrs.clear();
  // A node whose address list is empty.
  Harness h(ScratchDir("-none"), node::AnyPort, addressed({}));
  EXPECT_FALSE(h.app->openInvite());
  EXPECT_EQ(h.app->err, "This device is not on a local network. Join the same Wi-Fi as the other device.");
}

TEST(Pairing, TwoDevicesPairByAPastedLink) {
  VaultDevice a;
  ASSERT_TRUE(a.h->app->openInvite()) << a.h->app->err;
  a.h->Frame();
  clickKind(*a.h, "Copy link", "icon-button");
  ASSERT_TRUE(a.h->clip.text.starts_with("quorl://")) << a.h->clip.text;

  Harness b(ScratchDir("-b"), node::AnyPort, addressed(kLoopback));
  b.clip.text = a.h->clip.text;
  b.Frame();
  clickKind(b, "Pair with my other device", "button");
  b.Frame();
  clickKind(b, "Paste", "icon-button");
  EXPECT_EQ(b.app->joinLink.Text(), a.h->clip.text);
  clickKind(b, "Pair", "button");
  EXPECT_FALSE(b.app->offer);
  ASSERT_TRUE(b.FramesUntil([&] { return b.app->busy.empty(); }));
  ASSERT_EQ(b.app->screen, scrLocked) << b.app->err;

  b.app->unlockPw.SetText(kPassword);
  b.ClickText("Unlock");
  ASSERT_TRUE(b.FramesUntil([&] { return b.app->screen == scrList; }));
  b.Frame();
  EXPECT_NE(b.h->Find("GitHub", "list-row"), nullptr);
}

}  // namespace
}  // namespace brindlock::shell
