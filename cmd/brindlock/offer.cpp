// Pairing: the new device's pair screen (a pasted link, or an offer code to
// which the vault device pushes one), the vault device's invite screen, and
// the push of a link to a device showing an offer code.
#include <utility>

#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;

namespace {

// The application node's offer behind the shell's handle.
class NodeOffer final : public PairingOffer {
 public:
  explicit NodeOffer(std::shared_ptr<node::Offer> o) : o_(std::move(o)) {}
  ~NodeOffer() override { o_->Close(); }
  void Close() override { o_->Close(); }

 private:
  std::shared_ptr<node::Offer> o_;
};

// The byte offset of character `i` in UTF-8 text.
size_t byteOf(std::string_view s, size_t i) {
  size_t at = 0;
  for (size_t n = 0; n < i && at < s.size(); ++n) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// Puts `text` into the editor at its caret, in place of its selection.
void pasteInto(kit::Editor& e, std::string text) {
  auto [a, z] = e.Selection();
  if (a > z) std::swap(a, z);
  const std::string& cur = e.Text();
  size_t from = byteOf(cur, a), to = byteOf(cur, z);
  std::string next = cur.substr(0, from) + text + cur.substr(to);
  size_t chars = 0;
  for (unsigned char ch : text) chars += (ch & 0xC0) != 0x80;
  const size_t caret = a + chars;
  e.SetText(next);
  e.SetCaret(caret, caret);
  vault::Wipe(next);
  vault::Wipe(text);
}

kit::Widget qrCard(const kit::QRImage& q) {
  return kit::Centered(kit::Rounded(kit::rgb(0xFFFFFF), 16, kit::Inset(q.Layout(240), 16)));
}

}  // namespace

std::vector<std::string> App::addresses() const { return addrs_ ? addrs_() : node::Addresses(); }

// ------------------------------------------------------------ pair screen

kit::Rows App::joinRows(kit::Frame& f) {
  if (backBtn.Clicks() > 0) {
    back();
    return rowsFor(f);
  }
  if (pasteLink.Clicks() > 0) pasteInto(joinLink, clipboard().Get());
  // The scanning screen's button is laid out only where there is a camera.
  if (scanBtn.Clicks() > 0) {
    startScan();
    return scanRows(f);
  }
  if (doJoin.Clicks() > 0) {
    std::string link = TrimSpace(joinLink.Text());
    if (link.empty()) {
      err = "Paste the pairing link from your other device first.";
    } else {
      stopOffer();
      startNode(std::move(link));
      return rowsFor(f);
    }
  }
  cur.bar = kit::Bar{.back = &backBtn, .title = "Pair a device"};
  return joinByOfferRows(f);
}

kit::Rows App::joinByOfferRows(kit::Frame&) {
  startOffer();
  kit::Rows rows{
      kit::Gap(4),
      kit::Body("On your phone, open Brindlock and go to Devices → Add a device → Scan the other device's code. Then "
                "scan this code."),
      kit::Gap(16),
  };
  if (offerQR) rows.push_back(qrCard(*offerQR));
  else if (!offerErr.empty()) rows.push_back(kit::Note(offerErr, kit::danger));
  rows.insert(rows.end(),
              {
                  kit::Gap(8),
                  kit::Note("Keep Brindlock open here and on the phone, on the same network. If this computer asks "
                            "whether Brindlock may accept incoming connections, allow it.",
                            kit::muted),
                  kit::Gap(16),
                  kit::Note("Or paste the pairing link from your other device (under Devices → Add a device):",
                            kit::muted),
                  kit::Field("Pairing link", joinLink, "quorl://…",
                             {kit::IconButton(pasteLink, kit::icPaste, "Paste", kit::muted)}),
                  kit::Gap(12),
                  kit::Button(doJoin, kit::icLink, "Pair", false),
              });
  return rows;
}

void App::startOffer() {
  if (offer || !offerErr.empty()) return;
  auto opened = node::ListenOffer(offerPort_, addrs_);
  if (!opened) {
    offerErr = opened.error().Message();
    return;
  }
  std::shared_ptr<node::Offer> o = *opened;
  auto qr = kit::NewQR(o->Code());
  if (!qr) {
    o->Close();
    offerErr = qr.error().Message();
    return;
  }
  offer = std::make_shared<NodeOffer>(o);
  offerQR = std::move(*qr);
  // The waiter holds only the offer and the way back to the window task.
  std::erase_if(offerWaiters, [](Waiter& w) { return w.done->load(); });
  auto q = results;
  auto inv = invalidate;
  auto done = std::make_shared<std::atomic<bool>>(false);
  Waiter& w = offerWaiters.emplace_back();
  w.done = done;
  w.task = b::Task([this, o, q, inv, done] {
    if (auto link = o->Link()) {
      if (q->Send([this, l = std::move(*link)]() mutable { offerArrived(std::move(l)); })) inv();
    }
    done->store(true);
  });
}

void App::offerArrived(std::string link) {
  stopOffer();
  if (screen != scrJoin) {
    vault::Wipe(link);
    return;
  }
  joinLink.SetText(link);
  startNode(std::move(link));
}

// ---------------------------------------------------------- invite screen

bool App::makeInvite() {
  if (!node || inviteAt >= inviteAddrs.size()) return false;
  auto link = node->InviteAt(inviteAddrs[inviteAt]);
  if (!link) {
    err = link.error().Message();
    return false;
  }
  auto qr = kit::NewQR(*link);
  if (!qr) {
    vault::Wipe(*link);
    err = qr.error().Message();
    return false;
  }
  inviteLink.SetText(*link);
  vault::Wipe(*link);
  inviteQR = std::move(*qr);
  return true;
}

bool App::openInvite() {
  // A removed device's copy of the vault is no longer kept up to date: a
  // device paired with it would take a stale one.
  if (removedSelf) {
    err = "This device was removed from the vault, so it cannot add devices. Pair the new device with one of your "
          "other devices.";
    return false;
  }
  inviteAddrs = node ? node->Addresses() : addresses();
  inviteAt = 0;
  if (inviteAddrs.empty()) {
    err = "This device is not on a local network. Join the same Wi-Fi as the other device.";
    return false;
  }
  if (!makeInvite()) return false;
  err.clear();
  flash.clear();
  screen = scrInvite;
  return true;
}

kit::Rows App::inviteRows(kit::Frame& f) {
  if (inviteBack.Clicks() > 0) {
    back();
    return rowsFor(f);
  }
  // Scanning another device's offer code needs a camera; the button is laid
  // out only where there is one.
  if (scanOther.Clicks() > 0) {
    scanForOffer = true;
    startScan();
    return scanRows(f);
  }
  if (otherAddr.Clicks() > 0 && inviteAddrs.size() > 1) {
    inviteAt = (inviteAt + 1) % inviteAddrs.size();
    (void)makeInvite();
  }
  if (copyInvite.Clicks() > 0) {
    // Unlike a password, the link stays on the clipboard: it is pasted on
    // another device, maybe after a while.
    copyPlain(inviteLink.Text());
    flash = "Link copied.";
  }
  cur.bar = kit::Bar{.back = &inviteBack, .title = "Add a device"};
  kit::Rows rows{
      kit::Gap(4),
      kit::Body("On the other device, install Brindlock and choose “Pair with my other device”. Then scan this code."),
      kit::Gap(16),
  };
  if (inviteQR) rows.push_back(qrCard(*inviteQR));
  rows.push_back(kit::Gap(16));
  // The link is read-only and long: it wraps over as many lines as it needs
  // (the toolkit's editors scroll a line sideways instead).
  rows.push_back(kit::Section(
      "Or copy the link",
      {kit::Row({kit::Flexed(kit::Inset(kit::Code(12, inviteLink.Text(), kit::ink, "link"), 12, 4, 12, 16)),
                 kit::IconButton(copyInvite, kit::icCopy, "Copy link", kit::muted)})}));
  if (inviteAddrs.size() > 1) {
    const size_t at = std::min(inviteAt, inviteAddrs.size() - 1);
    rows.push_back(kit::Gap(12));
    rows.push_back(kit::Section(
        "", {kit::ListRow(&otherAddr, kit::IconIn(kit::icHub, kit::accent), "Using " + inviteAddrs[at],
                          b::Sprintf("Address %d of %d on this device · tap for the next (a 100.x address is Tailscale)",
                                     at + 1, inviteAddrs.size()),
                          {})}));
  }
  rows.insert(rows.end(),
              {
                  kit::Gap(8),
                  kit::Note("The link works for a day, and only while Brindlock is open here and both devices are on "
                            "the same Wi-Fi. It lets a device sync with this one. It does not contain your master "
                            "password, which the new device will ask for.",
                            kit::muted),
                  kit::Note("Give it only to your own devices. Do not send it through a chat or email service.",
                            kit::danger),
              });
  return rows;
}

// ------------------------------------------------------ pushing a link

void App::sendToOffer(std::string_view code) {
  if (!node) return;
  std::shared_ptr<node::Node> n = node;
  std::string c = TrimSpace(code);
  node::AddressFn own = addrs_;
  run(
      "Sending the pairing to your other device…",
      [n, c, own]() -> b::Status {
        return node::SendLink(c, [n](std::string_view host) { return n->InviteAt(host); }, own);
      },
      [this] {
        flash = "Sent. Your other device is pairing now, and will ask for your master password.";
        screen = scrDevices;
      });
}

}  // namespace brindlock::shell
