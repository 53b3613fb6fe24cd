// The screens the shell shows before a vault is open: starting, welcome,
// waiting for the vault, and the failure screen with its retry.
#include "cmd/brindlock/app.h"
#include "engine/stream/stream.h"

namespace brindlock::shell {

namespace {

kit::Widget feature(kit::Icon ic, std::string title, std::string text) {
  return kit::ListRow(nullptr, kit::IconIn(ic, kit::accent), std::move(title), std::move(text), {});
}

}  // namespace

kit::Rows App::startingRows(kit::Frame&) { return {kit::Gap(80), kit::Hero("Brindlock", "Starting…")}; }

std::string App::portClash() const {
  if (node || port_ == node::AnyPort) return {};
  const int64_t port = port_ == 0 ? node::SyncPort : port_;
  // Bound and let go at once, as the node will bind it: every interface.
  auto ln = quorl::stream::ListenTCP(quorl::base::Sprintf(":%d", port));
  if (ln) {
    (void)(*ln)->Close();
    return {};
  }
  return node::PortTaken(port);
}

kit::Rows App::welcomeRows(kit::Frame&) {
  // Both ways on start the node on the sync port: a port another program
  // holds is said here, before any password is asked for.
  auto onward = [this](Screen to) {
    err = portClash();
    if (err.empty()) screen = to;
  };
  if (createBtn.Clicks() > 0) onward(scrCreate);
  if (pairBtn.Clicks() > 0) onward(scrJoin);
  // The error line stands at the page's foot: while it shows (the port
  // clash takes three lines), the hero moves up so that both ways on stay
  // in view on a window of 780 dp.
  const bool told = !err.empty();
  return {
      kit::Gap(told ? 4 : 40),
      kit::Hero("Brindlock", "Your passwords, on your own devices"),
      kit::Gap(told ? 16 : 28),
      kit::Section("", {feature(kit::icCloudOff, "No cloud, no account", "Stored on your devices and nowhere else."),
                        feature(kit::icSync, "Phone and PC, directly", "Synced over your own network."),
                        feature(kit::icShield, "Encrypted on the device",
                                "Only your master password opens the vault.")}),
      kit::Gap(20),
      kit::Field("What to call this device", deviceName, "phone"),
      kit::Gap(20),
      kit::Button(createBtn, kit::icAdd, "Start a new vault", true),
      kit::Gap(4),
      kit::Button(pairBtn, kit::icLink, "Pair with my other device", false),
      kit::Note("Pair if Brindlock is already set up on your phone or PC.", kit::muted),
  };
}

kit::Rows App::waitingRows(kit::Frame&) {
  // Both are polled; only one of them is laid out in a frame.
  if (syncNowBtn.Clicks() > 0 && node) node->Kick();
  if (createBtn.Clicks() > 0) {
    err.clear();
    screen = scrCreate;
  }
  // The node's last answer: asked in a frame, the devices would list every
  // file of the library a pass had just changed.
  const std::vector<node::Peer>* peers = standingPeers();
  if (peers && !peers->empty()) {
    return {
        kit::Gap(60),
        kit::Hero("Waiting for your vault", "Paired with " + peers->front().Name),
        kit::Gap(20),
        kit::Body("The vault arrives on the next sync, as long as Brindlock is open there too."),
        kit::Gap(16),
        kit::Button(syncNowBtn, kit::icSync, "Sync now", false),
    };
  }
  return {
      kit::Gap(60),
      kit::Hero("No vault here yet", ""),
      kit::Gap(20),
      kit::Body("This device has a library but no vault in it yet."),
      kit::Gap(16),
      kit::Button(createBtn, kit::icAdd, "Make a new vault here", true),
  };
}

kit::Rows App::failedRows(kit::Frame&) {
  if (retryBtn.Clicks() > 0) {
    err.clear();
    if (!dataDir.empty()) startNode("");
  }
  return {
      kit::Gap(60),
      kit::Hero("Brindlock could not start", ""),
      kit::Gap(20),
      kit::Body("Your vault has not been changed. If another copy of Brindlock is open on this device, close it and "
                "try again."),
      kit::Gap(16),
      kit::Button(retryBtn, {}, "Try again", true),
  };
}

}  // namespace brindlock::shell
