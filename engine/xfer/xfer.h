// Blob transfer: the BitTorrent v2 identity of a blob (info dictionary and
// info hash), the index that maps an info hash to a blob of the store for
// the seeding server (`SeedResolver`), and the client side: the fetch of a
// blob piece by piece from the nodes that seed it, each piece verified
// against the blob's merkle piece layer before it is kept.
//
// A swarm fetch writes pieces at their final offsets into the blob's
// ".part" file and records each in partial_pieces, so an interrupted fetch
// resumes with the pieces still missing. The finished file is adopted into
// the blob store.
//
// Files: seedinfo.cpp (info dictionary, info hash, resolver), fetch.cpp
// (endpoints, connecting, single-piece and swarm fetch, secure settings),
// push.cpp (the blob push through a temporary seed server).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/base.h"
#include "engine/sync/sync.h"

namespace quorl::repo {
class Repo;
struct PeerInfo;
}  // namespace quorl::repo

namespace quorl::xfer {

// ============================================================ blob identity

// SHA-256 of the blob's encoded info dictionary ("file tree", "meta
// version" 2, "name", "piece length"); the wire uses its first 20 bytes.
base::Result<base::Hash32> InfohashV2(std::string_view name, int64_t length, int64_t pieceLength,
                                      std::span<const uint8_t> piecesRoot);

// A blob offered for seeding; Info holds the encoded info dictionary when
// `rootHex` decodes to exactly 32 bytes, else it stays empty.
sync::SeedFile SeedFile(std::string_view name, std::string_view path, int64_t length, int64_t pieceLength,
                        std::string_view rootHex);

// Lenient hex for hashes the catalogue holds: pairs are decoded up to the
// first character that does not begin a pair; a malformed pair or an empty
// text gives zeros of half the text's length.
base::Bytes mustHex(std::string_view hex);

// Maps the 20-byte info hash of every catalogue file to its blob. The index
// catches up on the files table by rowid at each lookup and only grows;
// whether a blob is served is decided by whether the store holds it now.
class SeedResolver {
 public:
  explicit SeedResolver(std::shared_ptr<repo::Repo> r) : r_(std::move(r)) {}
  // The blob named by the first 20 bytes of `ih`; none when unknown, not
  // held locally, or `ih` is shorter than 20 bytes.
  std::optional<sync::SeedFile> Resolve(std::span<const uint8_t> ih);

 private:
  struct seedRec {
    std::string hash, name;
    int64_t length = 0, pieceLength = 0;
  };
  void catchUp();

  std::shared_ptr<repo::Repo> r_;
  std::mutex mu_;
  int64_t lastRowid_ = 0;
  std::unordered_map<std::string, seedRec> byIH_;  // key: the 20 info-hash bytes
};
std::shared_ptr<SeedResolver> NewSeedResolver(std::shared_ptr<repo::Repo> r);

// ============================================================== fetching

// One holder to fetch from; without Sec the plain peer wire is used.
struct Endpoint {
  std::string Host;
  int Port = 0;
  std::optional<sync::SecCfg> Sec;
  // "host:port", an IPv6 literal in square brackets.
  std::string String() const;
};

// Parallel streams of a swarm fetch: QUORL_FETCH_STREAMS (envInt, default
// 8), read once at program start.
extern int FetchStreams;
// The upper bound of the connect phase (connect plus secure handshake).
inline constexpr base::Duration ConnectTimeout = std::chrono::seconds(10);
// The largest piece length a fetch accepts from the catalogue: a piece is
// held in memory whole, and the length came from another node.
inline constexpr int64_t kMaxPieceLength = int64_t{64} << 20;

// Fetches the blob `hash`, which the catalogue describes (its files row and,
// above one piece, its piece layer), from the listed holders and adopts it.
// Worker w of min(missing pieces, FetchStreams) fetches from endpoint
// w mod len(endpoints). `timeout` must be positive: it bounds each connect
// and is the idle limit between messages. A holder that sends a piece
// failing verification is dropped for this fetch and the piece is taken
// from another; the fetch fails when no worker is left, keeping the
// partial file and its recorded pieces for the next call.
base::Status WireFetchSwarm(repo::Repo& r, std::string_view hash, const std::vector<Endpoint>& endpoints,
                            base::Duration timeout);
// Fetches a blob of at most one piece from one holder; `timeout` bounds the
// whole transfer after the connect.
base::Status WireFetchEndpoint(repo::Repo& r, std::string_view hash, const Endpoint& ep, base::Duration timeout);

// Secure-wire settings to dial a known peer with its node id pinned; none
// when QUORL_WIRE_TLS is "0", the peer did not announce the secure wire, or
// the store's keys do not decode.
std::optional<sync::SecCfg> SecFor(repo::Repo& r, const repo::PeerInfo& p);
// SecFor of the known peer with that node id; none when there is none.
std::optional<sync::SecCfg> SecForNodeID(repo::Repo& r, std::string_view nodeID);

// An environment variable as a positive integer: its leading (optionally
// signed) decimal number; unset, empty, not a number or <= 0 gives `def`.
int64_t envInt(const char* name, int64_t def);

// The fetcher's fixed 20-byte peer id.
extern const std::string_view kFetcherPeerID;

// ============================================================ blob push
// (push.cpp)

// Pushes the blob `hash` to the peer at host:port: a short-lived seed-only
// sync server on this node offers that blob alone, to that peer's host
// alone, and the peer is asked (PushWith) to pull it from there, or to take
// it streamed inline when it cannot dial back. The catalogue must know the
// blob ("unknown file %s" otherwise, before any server starts).
base::Status PushBlobWith(const std::shared_ptr<repo::Repo>& r, std::string_view library, std::string_view hash,
                          std::string_view host, int port,
                          std::function<void(int64_t sent, int64_t total)> progress, const sync::Identity& id);

}  // namespace quorl::xfer
