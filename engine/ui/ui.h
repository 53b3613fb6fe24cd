// The web console: the engine node's HTTP face. One `Server` holds what the
// console needs from the node (the store, the node's ports, capabilities lent
// as hooks), the table of long-running console jobs and a few caches, and
// serves one dispatcher: the page at "/" and the JSON routes under "/api/".
//
// The console has no login. What keeps a browser on another site, or a name
// that resolves to this machine, from driving it is the dispatcher's gate,
// run before any route: the Host header must name the bound address or a
// loopback name (no DNS rebinding), a request other than GET or HEAD must
// carry no Origin or this console's own, a JSON body must say so in its
// Content-Type, no CORS header is ever sent, and OPTIONS is not a route.
//
// Serving: `Bind` listens (plain HTTP, or TLS and plain HTTP sniffed on one
// port when `TLSCert` is set, each connection behind `Access` when set),
// `Serve` runs until `Shutdown`. Each connection's first request must arrive
// within HeaderTimeout and later ones within IdleTimeout; a route that waits
// for an event (a long poll) or streams is exempt while it runs. Requests run
// on a bounded pool of workers, queued when all are busy; a long poll waits
// on no thread. HEAD is answered as GET without the body; the Host's port,
// when named, must be the bound one.
//
// Without a listener the same dispatcher answers in process (`Call`).
//
// Behind this surface: internal.h (what the console's files share), core/
// (sockets and TLS, the gate and dispatcher, JSON replies, the job table),
// the route families in reading/, data/, peers/, services/ and notebooks/,
// each with its routes and state in its folder's header (reading.h, data.h,
// peers.h, services.h and probes.h, kernels.h), and page/ (the page,
// compiled in).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"

namespace quorl::logring {
class Ring;
}
namespace quorl::invite {
class Rendezvous;
}
namespace quorl::channels {
class Hub;
}
namespace quorl::scatter {
struct ScatterEnv;
struct ScatterOpts;
}  // namespace quorl::scatter

namespace quorl::ui {

// Bytes a JSON body may hold, and the larger limits of ingest and uploads.
inline constexpr int64_t JSONLimit = 1 << 20;
inline constexpr int64_t IngestLimit = int64_t{1} << 28;
inline constexpr int64_t UploadLimit = int64_t{1} << 30;
// The bytes of request bodies held in memory at once, over every
// connection (two of the largest document puts): a body that finds no room
// is answered 503 before it is read. Uploads stream and take none.
inline constexpr int64_t BodyBudget = int64_t{512} << 20;

// A connection's first request line and headers must arrive within this.
inline constexpr base::Duration HeaderTimeout = std::chrono::seconds(10);
// A kept-alive connection waits this long for its next request.
inline constexpr base::Duration IdleTimeout = std::chrono::seconds(60);
// Reading a body or writing a reply may stall this long.
inline constexpr base::Duration StallTimeout = std::chrono::seconds(60);
// Shutdown closes every connection within this.
inline constexpr base::Duration ShutdownGrace = std::chrono::seconds(5);

// The build-flavour tag of this build's release files: they are named
// "quorl-linux-v1.2.3-…" beside the brand's own "orvantis-v1.2.3-…".
inline constexpr std::string_view ReleaseFlavour = "linux";

// A certificate chain and its private key, both PEM.
struct Certificate {
  std::string ChainPEM;
  std::string KeyPEM;  // a secret
};

// One node that holds a table, as the TableHolders hook returns it.
struct TableHolder {
  std::string Host;
  int64_t Port = 0;
  bool Self = false;
  std::string Name;
  std::string NodeID;
  bool Known = false;
};

// What another node answered for a document find or count (RemoteDocFind).
struct RemoteFound {
  std::string DocsJSON;   // the matching documents as one JSON list
  std::string DistsJSON;  // their distances as one JSON list of numbers
  int64_t Count = 0;
  std::string Node;  // the node that answered
};

// One document of a find across the nodes that hold a collection.
struct ScatterHit {
  std::string Doc;  // JSON text
  double Dist = 0;
  int64_t Ts = 0;
};
struct Scattered {
  std::vector<ScatterHit> Hits;
  std::vector<std::string> Nodes;  // the nodes that answered
};

// A memory recall answered by a node that can embed (RemoteRecall).
struct RemoteRecalled {
  std::string PreviewsJSON;  // one JSON list
  std::string Node;
  int64_t EmbedMs = 0;
  int64_t QueryMs = 0;
};

// The answer to a second maintenance operation while one runs.
inline constexpr std::string_view MaintenanceBusy = "maintenance already running here; try again when it finishes";

// One request handed to the dispatcher without a socket.
struct InRequest {
  std::string Method = "GET";
  std::string Target = "/";  // path and query
  std::vector<std::pair<std::string, std::string>> Headers{};  // Host defaults to "127.0.0.1"
  std::string Body{};
  bool TLS = false;
};

// Its answer.
struct Answer {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // names lower-case
  std::string Body;
  // The value of a header (by lower-case name); empty when absent.
  std::string Header(std::string_view name) const;
};

// The in-process form of the console's handler.
using HandlerFn = std::function<Answer(const InRequest&)>;

struct Impl;

// The console server. The engine node makes one, fills Repo, Log,
// WirePort, Library and Identity (from the store's configuration), and
// hands it to its embedder's tuning hook, the only place the other exported
// fields are set; they are read-only once serving begins. An
// empty hook or field means the capability is absent, and the routes that
// need it say so in their own words.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- filled by the node
  std::shared_ptr<repo::Repo> Repo;  // required
  base::Log Log;
  int64_t WirePort = 0;
  // The node's channel hub; none when channels are off on this node.
  std::shared_ptr<channels::Hub> Channels;

  // ---- filled by the embedder
  std::function<void(const std::string& coll, const std::vector<std::string>& docsJSON, bool written)> Publish;
  std::function<bool(const std::string& coll)> SubsWant;
  // A find (limit 0: none) or, with countOnly, a count of a collection on a
  // node that holds every member; the filter is a JSON object's text.
  std::function<base::Result<RemoteFound>(const std::string& coll, const std::string& filterJSON, int64_t limit,
                                          bool countOnly)>
      RemoteDocFind;
  // One vector find across the nodes that hold a collection.
  std::function<base::Result<Scattered>(const std::string& coll, const std::string& filterJSON, int64_t k)>
      ScatterDocFind;
  // The whole memory recall on a node that has an embedder.
  std::function<base::Result<RemoteRecalled>(const std::string& coll, const std::string& text, int64_t k,
                                             int64_t maxChars, bool scatter, const std::string& agent)>
      RemoteRecall;
  std::string XferBin;
  std::function<std::vector<TableHolder>(const std::string& table)> TableHolders;
  std::function<base::Result<std::string>(const std::string& host, int64_t port)> AddPeer;
  std::function<std::string()> UpdateSelf;
  // Fetches a table's members to this node; the text shown to the user.
  std::function<std::string(const std::string& table)> ReplicateHere;
  // One SQL query across the nodes that hold the members of its tables
  // (distributed SQL): the merged output, a JSON array of row objects when
  // the options ask for JSON. The query box builds a fresh environment for
  // every attempt; its OnParts keeps the participants for the query log.
  std::function<base::Result<std::string>(const scatter::ScatterEnv& env, const std::string& query,
                                           const scatter::ScatterOpts& opts)>
      ScatterRun;
  // Hex Ed25519 keys of the release signers this node believes; none: no
  // release is ever newest and no node reads as stale.
  std::vector<std::string> TrustedKeys;
  // Brings a release manifest's blob here from other nodes: its local path.
  std::function<base::Result<std::string>(const std::string& hash)> FetchManifest;
  bool SeedOpen = false;
  std::string Library;
  sync::Identity Identity;
  // The reverse channels other nodes keep open to this one: a fetch asks
  // the holders that cannot be dialled through them.
  std::shared_ptr<sync::ReverseHub> Reverse;
  // The reverse channels this node keeps open to others, and the dial-back
  // verdicts on the nodes that dialled here; none: not running.
  std::shared_ptr<sync::ReverseKeeper> Keeper;
  std::shared_ptr<sync::Reachback> Reachback;
  // Where a join that must punch through announces itself; none: nowhere.
  std::shared_ptr<invite::Rendezvous> Meet;
  std::string Rendezvous;
  logring::Ring* LogRing = nullptr;  // none: the process-wide ring
  std::chrono::system_clock::time_point Started{};
  std::optional<Certificate> TLSCert;
  std::shared_ptr<sync::AccessGuard> Access;
  std::string UIBind;
  // The program a second node's join runs with its "join" command line;
  // empty: this process's own executable.
  std::string JoinProgram;

  // 1 while one maintenance operation (a table offload, a collection
  // compaction) runs on this node: taken from 0 by one compare-and-swap and
  // put back to 0 when it ends, so a second one is refused at once (with
  // MaintenanceBusy) rather than queued. Take it through MaintenanceTurn.
  std::atomic<int32_t> maintainBusy{0};

  // The clock of the console's caches; tests set it, unset is the steady
  // clock.
  std::function<base::SteadyTime()> Clock;

  // The dispatcher, built on the first call and the same afterwards; also
  // answers when the console does not listen. Thread-safe.
  HandlerFn Handler();

  // Listens on `addr` ("" is every interface, an IPv6 literal without
  // brackets) and `port` (0: the system chooses): logs the warning when
  // `addr` is not a loopback address and the address line, records the base
  // address for Python programs and in the node-state file of the library.
  // Failure: the listen error ("listen tcp %s: %w"). Once only.
  base::Status Bind(const std::string& addr, int64_t port);
  // Serves the bound listener until Shutdown; the error that ended it, or
  // none after Shutdown. Call once, after Bind succeeded.
  base::Status Serve();
  // Bind then Serve.
  base::Status ListenAndServeOn(const std::string& addr, int64_t port);
  base::Status ListenAndServe(int64_t port) { return ListenAndServeOn("127.0.0.1", port); }
  // Stops accepting, closes every connection within ShutdownGrace, cancels
  // the context that long-running routes watch, and waits for the requests
  // still running. Safe to call more than once and without Bind.
  void Shutdown();

  // The port actually bound (0 before Bind), and "http://host:port" for
  // programs that call back (empty before Bind).
  int64_t Port() const;
  std::string APIBase() const;

  // The console's own state. Only engine/ui's files look inside.
  Impl& State() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// True for exactly "localhost" and for loopback IP literals (127.0.0.0/8,
// ::1, with or without brackets); false for "" and anything unparsable.
bool Loopback(std::string_view addr);

// The names a PEM certificate chain's first certificate is for: its DNS
// names then its IP addresses, as "[a b c]"; empty when it does not parse.
std::string CertNames(std::string_view chainPEM);

// Whether a collection is reserved to the component that owns it
// (docstore::ReservedOwner: "_quorl_decisions", "_kafka_offsets",
// "collections.policy", "_quorl_filters", "_quorl_notebooks",
// "_quorl_stores", "_quorl_libraries", "pipelines", "pipelines.cursors" or
// a name beginning "pipelines.cursors."), whose writes the document routes
// then hand to the owner's checks or refuse.
bool IsReserved(std::string_view coll);

// Raw document puts: off only when QUORL_PUT_RAW is exactly "0". Read once.
bool PutRaw();

}  // namespace quorl::ui
