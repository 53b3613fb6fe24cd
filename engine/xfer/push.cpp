// The blob push: a short-lived seed-only sync server that offers one blob to
// one peer, and the request that makes the peer pull it.
#include <chrono>

#include "engine/repo/repo.h"
#include "engine/stream/stream.h"
#include "engine/xfer/xfer.h"

namespace quorl::xfer {

namespace b = quorl::base;
using namespace std::chrono_literals;

namespace {

// The whole push may take this long per message exchanged.
constexpr b::Duration kPushTimeout = 120s;

std::string hostOf(std::string_view addr) {
  auto hp = stream::SplitHostPort(addr);
  return hp ? hp->first : std::string(addr);
}

}  // namespace

b::Status PushBlobWith(const std::shared_ptr<repo::Repo>& r, std::string_view library, std::string_view hash,
                       std::string_view host, int port, std::function<void(int64_t sent, int64_t total)> progress,
                       const sync::Identity& id, const std::optional<sync::SecCfg>& sec) {
  auto rec = r->FileRecord(hash);
  if (!rec) return b::Fail(rec.error());
  auto root = b::HexDecode(hash);
  if (!root) return b::Fail(root.error());
  auto ih = InfohashV2(rec->Name, rec->Length, rec->PieceLength, *root);
  if (!ih) return b::Fail(ih.error());
  const std::string path = r->BlobPathEnsured(hash);

  // Seeds this blob alone, to the pushed-to host alone; it holds no replica,
  // so it serves no library data to anyone.
  sync::Server srv;
  srv.Library = std::string(library);
  srv.Identity = id;
  srv.Port = 0;
  const sync::InfoHash want = [&] {
    sync::InfoHash w{};
    std::copy(ih->begin(), ih->begin() + 20, w.begin());
    return w;
  }();
  srv.ResolveFile = [want, name = rec->Name, path, length = rec->Length, pieceLength = rec->PieceLength,
                     h = std::string(hash)](const sync::InfoHash& asked) -> std::optional<sync::SeedFile> {
    if (asked != want) return std::nullopt;
    return SeedFile(name, path, length, pieceLength, h);
  };
  srv.SeedAllowed = [peerHost = std::string(host)](const std::string& remote) { return hostOf(remote) == peerHost; };

  // Listening here rather than inside the serving task gives the bound port
  // at once, without polling a field another task writes.
  if (auto st = srv.Listen(); !st) return b::Failf("temp seed failed to listen");
  b::Task serving([&srv] { (void)srv.Serve(); });
  struct Stop {
    sync::Server& s;
    b::Task& t;
    ~Stop() {
      s.Close();
      t.Join();
    }
  } stop{srv, serving};

  auto local = sync::WrapPeer(repo::Peer{r});
  return sync::PushWith(host, port, library, id, *local, hash, srv.Port, sec, kPushTimeout,
                        sync::PushOptions{path, std::move(progress)});
}

}  // namespace quorl::xfer
