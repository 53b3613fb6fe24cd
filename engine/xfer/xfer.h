// Blob transfer: the BitTorrent v2 identity of a blob (info dictionary and
// info hash), the index that maps an info hash to a blob of the store for
// the seeding server (`SeedResolver`), and the client side: the fetch of a
// blob piece by piece from the nodes that seed it, each piece verified
// against the blob's merkle piece layer before it is kept.
//
// A swarm fetch writes pieces at their final offsets into the blob's
// ".part" file and records each with the store (NotePartialPieces), so an
// interrupted fetch resumes with the pieces still missing. The finished
// file is adopted into the blob store.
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
#include "engine/base/child.h"
#include "engine/sync/sync.h"

namespace quorl::repo {
class Repo;
struct PeerInfo;
}  // namespace quorl::repo

namespace quorl::xfer {

// ============================================================ blob identity

// The blob's encoded info dictionary ("file tree", "meta version" 2,
// "name", "piece length"), as torrent files and info hashes carry it.
base::Result<std::string> InfoDict(std::string_view name, int64_t length, int64_t pieceLength,
                                   std::span<const uint8_t> piecesRoot);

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

// ============================================================ blob push
// (push.cpp)

// Pushes the blob `hash` to the peer at host:port: a short-lived seed-only
// sync server on this node offers that blob alone, to that peer's host
// alone, and the peer is asked (PushWith) to pull it from there, or to take
// it streamed inline when it cannot dial back. The catalogue must know the
// blob ("unknown file %s" otherwise, before any server starts). With `sec`
// the request to the peer (and a blob streamed inline) goes over the
// secure wire, the peer's node id pinned; without it over the plain wire.
base::Status PushBlobWith(const std::shared_ptr<repo::Repo>& r, std::string_view library, std::string_view hash,
                          std::string_view host, int port,
                          std::function<void(int64_t sent, int64_t total)> progress, const sync::Identity& id,
                          const std::optional<sync::SecCfg>& sec = std::nullopt);

// ============================ torrent files and the external transfer program
// (program.cpp)
//
// The maker's separate transfer program seeds all local blobs from a
// manifest ("seed <port> <manifest>") and downloads one blob into its
// partial file ("fetch <endpoints> <default port> <info hash> <piece
// length> <length> <parallelism> <block size> <partial> <roots>"). It runs
// from an argument vector, never through a shell.

// The block size handed to the transfer program.
inline constexpr int64_t xferBlock = 131072;

// One DHT node named by a torrent file.
struct TorrentNode {
  std::string Host;
  int64_t Port = 0;
};

// The BitTorrent v2 torrent of one blob: "info", "piece layers" (only for a
// non-empty layer, keyed by the raw pieces root) and "nodes" (only when
// some are given).
base::Result<std::string> TorrentFile(std::string_view name, int64_t length, int64_t pieceLength,
                                      std::span<const uint8_t> piecesRoot, std::span<const uint8_t> pieceLayer,
                                      const std::vector<TorrentNode>& nodes);

// Writes the seed manifest, one "<info hash 40 hex> <piece length> <length>
// <blob path>" line per undeleted blob held locally, whole (mode 0644);
// returns the number of lines. Nothing is written when a row cannot be read
// or an info hash cannot be built.
base::Result<int64_t> WriteManifest(repo::Repo& r, const std::string& path);
// The same manifest of only the listed blobs (each once; one not held
// locally or unknown to the catalogue is left out).
base::Result<int64_t> WriteManifestOf(repo::Repo& r, const std::string& path, const std::vector<std::string>& hashes);

// A started transfer program. Destroying the handle kills and reaps it,
// with whatever it started.
class Sidecar {
 public:
  explicit Sidecar(base::Child c) : pid_(c.Pid()), child_(std::move(c)) {}
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  int Pid() const { return pid_; }
  // Kills the program's group and waits for it; nothing when it was already
  // reaped.
  void Kill();

 private:
  int pid_;
  base::Child child_;
};

// Writes "xfer-manifest.txt" in the store root and starts `program` to seed
// every blob in it on `port`; its standard error is ours, its output is
// discarded. Not waited for.
base::Result<std::unique_ptr<Sidecar>> StartSeeder(repo::Repo& r, const std::string& program, int port);
// Starts `program` to seed the blobs of an existing manifest on `port`.
base::Result<std::unique_ptr<Sidecar>> StartSeederWith(const std::string& program, int port,
                                                       const std::string& manifest);

// Downloads the blob `hash` (a multi-piece blob with a stored piece layer)
// through `program` from `endpoints` and adopts it. The piece layer is
// handed over in "<partial>.roots", removed on every way out. The finished
// file is hashed before it is adopted: a file that does not hash to `hash`
// is removed and refused. parallelism <= 0: AutoParallel.
base::Status Fetch(repo::Repo& r, const std::string& program, std::string_view hash,
                   const std::vector<std::string>& endpoints, int defaultPort, int parallelism);

// Half the processors, at least 4 and at most 16, and at most `pieces`.
int AutoParallel(int64_t pieces);
int AutoParallelFor(int processors, int64_t pieces);

// The transfer program "orvantis-xfer": the first regular path of
// <exe dir>/bin/, <exe dir>/, and, from the working directory, bin/,
// ../bin/, ../../bin/; empty when there is none.
std::string XferSidecar();

// A seeder of a few blobs for one transfer: the transfer program when one
// is given and starts, else a seed-only sync server in this process.
class BlobSeeder {
 public:
  virtual ~BlobSeeder() = default;
  virtual int Port() const = 0;
  // Kills the program or closes the server. Also done on destruction.
  virtual void Stop() = 0;
};
// Seeds `hashes` of the store on `port` (0: any free port for the
// in-process server). The program seeds every local blob of the store; the
// in-process server only the given ones that the catalogue describes
// ("nothing seedable" when none is).
base::Result<std::unique_ptr<BlobSeeder>> StartBlobSeeder(const std::shared_ptr<repo::Repo>& r,
                                                          const std::string& program,
                                                          const std::vector<std::string>& hashes, int port);

// Fetches the blob `hash`: a multi-piece blob through `program` from
// `xferHosts` on `xferPort` when both are given, else (or when that fails)
// from every endpoint at once (WireFetchSwarm, 120 s); a one-piece blob
// from each endpoint in turn (60 s each), the last error kept. Each
// endpoint is dialled as it says: over the secure wire when it carries
// settings. "no peer known to fetch from" without endpoints.
base::Status FetchBlob(repo::Repo& r, const std::string& program, std::string_view hash,
                       const std::vector<Endpoint>& endpoints, const std::vector<std::string>& xferHosts,
                       int xferPort);

}  // namespace quorl::xfer
