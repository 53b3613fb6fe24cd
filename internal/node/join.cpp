// The first replication of a library joined from a pairing link.
//
// The store is made and filled in a staging folder inside the library
// directory and moved into place only once the rounds succeeded: a join
// that fails, or that never finishes because the program ended, leaves no
// `.quorl` behind for the next start to open as an empty vault that was
// never joined.
#include <filesystem>

#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStaging = ".brindlock-join";
constexpr int kJoinRounds = 50;
constexpr b::Duration kRoundTimeout = std::chrono::seconds(10);

b::Bytes keyBytes(const std::string& hex) {
  auto d = b::HexDecode(hex);
  return d ? *d : b::Bytes{};
}

// The rounds with the inviting device, into the store at `stage`.
b::Status rounds(const std::string& stage, const std::string& device, const LogFn& log, const Link& inv) {
  auto made = quorl::repo::Repo::Init(stage, inv.Library, device);
  if (!made) return b::Failf("making the library here: %w", made.error());
  std::shared_ptr<quorl::repo::Repo> r = *made;
  struct Closer {
    std::shared_ptr<quorl::repo::Repo> r;
    ~Closer() { (void)r->Close(); }
  } closer{r};

  quorl::sync::SecCfg sec{keyBytes(r->Config.PrivateKey), keyBytes(r->Config.PublicKey), inv.NodeID};
  quorl::sync::Identity id;
  id.NodeID = r->Config.NodeID;
  id.NodeName = r->Config.NodeName;
  id.Invite = inv.Secret;
  auto local = quorl::sync::WrapPeer(quorl::repo::Peer{r});

  for (int round = 1; round <= kJoinRounds; ++round) {
    auto res = quorl::sync::SyncWithSecure(inv.Host, static_cast<int>(inv.Port), inv.Library, *local, kRoundTimeout,
                                           sec, id);
    if (!res) {
      // The inviting device said why it refused: say so, not that it could
      // not be reached.
      if (const auto* why = b::As<quorl::sync::Refusal>(res.error())) {
        if (why->Code == "invite")
          return b::Failf("that pairing link was already used or has expired: on your other device, go to "
                          "Devices \u2192 Add a device for a new one");
        if (why->Code == "removed")
          return b::Failf("the other device refuses this one: it was removed from the vault");
        return b::Failf("the other device refused this one: %s", why->Reason);
      }
      if (round == 1)
        return b::Failf("could not reach the other device at %s:%d (%v): are both on the same Wi-Fi, and is "
                        "Brindlock open on it?",
                        inv.Host, inv.Port, res.error());
      return b::Fail(res.error());
    }
    if (!res->PeerNode.empty() && res->PeerNode != inv.NodeID)
      return b::Failf("the device that answered is not the one that made the link");
    if (round == 1 && !res->PeerNode.empty()) {
      quorl::repo::PeerInfo p;
      p.NodeID = res->PeerNode;
      p.Host = inv.Host;
      p.Port = inv.Port;
      p.Name = res->PeerName;
      p.XferPort = res->PeerXferPort;
      p.KeyHolder = res->PeerKh;
      p.Version = res->PeerVersion;
      p.WireTls = 1;
      (void)r->RememberPeer(p);
      log(b::Sprintf("paired with %s at %s:%d", res->PeerName, inv.Host, inv.Port));
    }
    if (res->Sent == 0 && res->Received == 0) break;
  }
  return b::Ok();
}

}  // namespace

b::Status join(const std::string& dir, const std::string& device, const LogFn& log, const std::string& link) {
  auto inv = parseLink(link);
  if (!inv) return b::Failf("that is not a Brindlock pairing link: %w", inv.error());
  if (!inv->Library.starts_with("brindlock-"))
    return b::Failf("that link is for another app's library, not a Brindlock vault");
  if (Exists(dir)) return b::Failf("this device already has a library");

  const fs::path stage = fs::path(dir) / kStaging;
  std::error_code ec;
  fs::remove_all(stage, ec);  // what an earlier, interrupted join left
  b::Status st = rounds(stage.string(), device, log, *inv);
  if (st) {
    fs::rename(stage / ".quorl", fs::path(dir) / ".quorl", ec);
    if (ec) st = b::Fail(b::SysError("rename", (stage / ".quorl").string(), ec.value()));
  }
  if (!st) {
    fs::remove_all(dir, ec);
    return st;
  }
  fs::remove_all(stage, ec);
  // The key the inviting device's vault gave: markers are checked with it
  // from the start. Without it they wait for this device's first unlock.
  if (!inv->RemovalKey.empty())
    if (auto put = b::WriteFileInPlace(trustedKeyFile(dir), b::HexEncode(inv->RemovalKey)); !put)
      log(b::Sprintf("recording the vault's removal key: %v", put.error()));
  return b::Ok();
}

}  // namespace brindlock::node
