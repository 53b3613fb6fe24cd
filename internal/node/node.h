// The application node: the vault kept in a library of its own and synced
// with the user's other devices.
//
// It prepares the library directory `<data directory>/library` (a new
// library, or one joined from a pairing link), runs the engine node over it
// with the application's fixed start configuration (sync listener on
// SyncPort, no HTTP API, no channels, the engine's own loops off, converging
// sync on), and serves the vault as its storage: every vault record is one
// named file of the library, its versions the library's file versions. Its
// own loop runs a pass every five seconds and at once after a save: drop the
// peers recorded as removed, converge with the known peers, then fetch the
// content of every vault file that arrived from elsewhere.
//
// Admission: the sync listener serves a session only to a device whose node
// id the secure wire proved, that is not recorded as removed, and that is a
// known peer, has authored operations in this library, or presents an
// invitation this node issued and that is still unused (it is then used up;
// the device is recorded as a known peer at once, port or no port), or
// that another device of the vault recorded as admitted: a device admitted
// by an invitation is published in the library as an admission with a
// proof only a holder of the vault key can make (the removal markers'
// key), so that every device admits it before it writes anything. A
// refused device is told why (removed, invitation used or expired, not
// paired), so that it can say so. Removals are kept in
// `removed-devices.json` beside the library directory, and published in the
// library as markers that carry the removed node id in the clear with a
// proof only a holder of the vault key can make (a signature by a key
// derived from it, whose public half the vault header carries): a device
// whose vault is locked honours them all the same, and ignores a marker
// without a valid proof. The key it checks with comes only from the vault
// itself: an unlock here, or the pairing link, which the inviting device
// (a holder of the vault key) gives it; it is kept in `removal-key` beside
// the library directory. A device that has neither honours no marker yet
// (it says so in its log once): the vault header cannot tell the key, for
// any admitted device can write one.
//
// No centre: after each exchange with a paired device over the secure wire,
// each side tells the other where it reached the vault's other devices;
// an address of a device of this vault becomes one to dial, anything else
// is dropped.
//
// Leftovers: a vault file whose content only removed devices hold is not
// fetched; one that could not be fetched is tried again after a wait that
// grows, or at once when another device says it holds it.
//
// Arrivals: when the sync server merges a peer's operations, the loop
// fetches their content and reports at once, without a round of its own.
//
// Pairing offer: a new device that cannot take a pasted link shows a code
// naming its addresses, a port and a one-time key (ListenOffer); the device
// holding the vault reads it and pushes a fresh pairing link, sealed under
// that key, over the local network (SendLink). The new device then joins
// with the link as if it had been pasted.
//
// A removal made here is pushed to every device this one reaches, one
// round with each side by side; every device that learns of a removal
// (pushed, in a round, or at an unlock) ends the removed device's open
// sessions with it then.
//
// Files: node.cpp (start, stop, loop, backend, peers, addresses), join.cpp
// (the first replication of a joined library), removed.cpp (the
// removed-device list, the removal markers and the connection guard),
// admitted.cpp (the admission records, the push of a removal, the end of
// a removed device's sessions),
// addrs.cpp (the addresses devices tell each other), offer.cpp (the
// pairing offer and the push of a link to one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "internal/vault/vault.h"

namespace brindlock::node {

// The vault's sync port when the configuration names none.
inline constexpr int64_t SyncPort = 27930;
// A Config::Port that lets the system choose the sync port (tests; the port
// then announced and put into links is the one actually bound).
inline constexpr int64_t AnyPort = -1;
// The period of the sync loop.
inline constexpr std::chrono::seconds syncEvery{5};

using Clock = std::chrono::system_clock;

struct Config {
  // The library directory; required. The GUI passes Dir(data directory).
  std::string Dir;
  // This device's name, given to a library made or joined here.
  std::string Device;
  // A pairing link; empty when none was given. Ignored when Dir already
  // holds a library.
  std::string Join;
  // The sync port: 0 means SyncPort, AnyPort a port the system chooses.
  int64_t Port = 0;
  // Called on the loop task after every pass; may be empty. It must not
  // call Stop.
  std::function<void()> OnSync;
  // Where log lines go; empty discards them. Called from many tasks.
  std::function<void(std::string_view line)> Log;
  // This device's addresses for Invite, best first; empty: Addresses().
  std::function<std::vector<std::string>()> Addresses;
  // The period of the timed passes; zero: syncEvery. Tests lengthen it to
  // show that a change arrives without one.
  std::chrono::milliseconds Every{0};
  // The clock that the wait before a content is fetched again is measured
  // by; empty: the steady clock. Tests move it on instead of waiting.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Called on the sync server's task when a paired device's round carries
  // a record's content, after the round's ops are merged and before the
  // content is taken; empty: nothing. Tests hold it to put a refresh
  // between a record and its content.
  std::function<void(std::string_view hash)> BeforeCarried;
};

// A paired device as the device screen shows it.
struct Peer {
  std::string Name{};
  std::string ID{};  // node id
  std::string Host{};
  int64_t Port = 0;
  Clock::time_point LastSeen{};  // the epoch when never seen
  // Why the device refused this one at this device's last round with it
  // ("removed from this vault", "not a paired device of this vault"), as
  // it said; empty when it did not.
  std::string Refused{};
};

// What Remove answers: whether this device's own id was among the ids, and
// the failure to write removed-devices.json (the ids are refused all the
// same for as long as the node runs).
struct Removal {
  bool Self = false;
  quorl::base::Error Err;
};

// The proof of a removal that only a holder of the vault key can make
// (vault::Vault::RemovalProof): of the library, the removed device's id and
// the remover's id, and with a name, of the name it is shown by too.
using ProveFn = std::function<quorl::base::Result<std::string>(std::string_view library, std::string_view id,
                                                               std::string_view by, std::string_view name)>;

// The proof of an admission that only a holder of the vault key can make
// (vault::Vault::AdmissionProof): of the library, the admitted device's id,
// the admitting device's id and the name the admitted device gave.
using AdmitFn = std::function<quorl::base::Result<std::string>(std::string_view library, std::string_view id,
                                                               std::string_view by, std::string_view name)>;

// How this device learned that it was removed from the vault: a device
// refused it as removed, or a removal naming it arrived in the library.
struct SelfRemoval {
  std::string By;            // the device that recorded it; empty when unknown
  Clock::time_point At{};    // when it was recorded, or first learned here
};

class Node;

// Start's failure when the sync port is taken (base::Is): by another
// Brindlock, which has a data folder of its own (one folder has one running
// copy), or by another program.
extern const quorl::base::Error ErrAlreadyRunning;
// What a person is told when `port` is taken, at the start of a node and
// on the first-run screen alike: "port %d, which Brindlock syncs on, is
// taken on this computer (by another Brindlock with its own data folder, or
// another program): close that, then try again".
std::string PortTaken(int64_t port);
// Invite's and InviteAt's failure on a device removed from the vault.
extern const quorl::base::Error ErrRemovedSelf;

// Prepares the library and starts the node and its loop. Failures: "the node
// needs a directory", "that is not a Brindlock pairing link: %w", "that link
// is for another app's library, not a Brindlock vault", the join's failures
// ("could not reach the other device at %s:%d (%v): …", "the device that
// answered is not the one that made the link", "that pairing link was
// already used or has expired: …", …; the library directory they made is
// gone again), PortTaken's text (wrapping ErrAlreadyRunning) when the sync
// port is taken, or the engine node's
// start failure unchanged.
// Sets the sync layer's process-wide announced listening port, and fits
// the process to its peers as FitProcess does.
quorl::base::Result<std::shared_ptr<Node>> Start(Config cfg);

// Fits the process to serving its peers, a thread each: smaller thread
// stacks and at most a few allocator arenas (the sync layer's
// FitProcessToCrowds). The allocator keeps its arena limit only when it is
// set before threads have run, so a program that starts a node calls this
// first thing in main. Later calls do nothing; safe from any thread.
void FitProcess();

// Whether `<dir>/.quorl` exists.
bool Exists(const std::string& dir);
// `<data directory>/library`.
std::string Dir(const std::string& dataDir);
// This device's IPv4 addresses to offer in pairing links, best first: the
// address of the default route when private, then overlay (100.64.0.0/10)
// addresses, then the other private ones; never loopback, never those of
// virtual interfaces.
std::vector<std::string> Addresses();

// One running application node. Every call may be made from any task; the
// store serialises its own writes. Node is the vault's Backend.
class Node final : public brindlock::vault::Backend, public std::enable_shared_from_this<Node> {
 public:
  ~Node() override;  // Stops.
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Ends the loop (a pass under way finishes first), then stops the engine
  // node, allowing it 10 s. Acts once; later calls do nothing. Never call
  // it from OnSync.
  void Stop();
  // Asks for an immediate pass; never blocks. Kicks made while one is
  // pending are merged into it. The answer is the number the pass that
  // serves this kick will have (0 once stopping): that pass has begun after
  // the kick, and has ended once PassesDone reaches it. A pass already under
  // way when the kick came, or the loop's taking up of a peer's operations
  // (which reaches OnSync too), is not it.
  int64_t Kick();
  // How many whole passes the loop has finished.
  int64_t PassesDone() const;
  // One pass: forget removed peers, converge with the known peers (at most
  // eight a pass; with more, those dialled longest ago, so that every one,
  // a device only told of too, is dialled within a bounded number of
  // passes), fetch the missing vault contents. The loop task runs it; callable directly.
  void Sync();
  // The end of the last pass that synced (the epoch before any) and the
  // last failure's text (empty after a clean pass). A pass syncs when its
  // listing of the vault's files went through and, when it tried any
  // device, a round with one of them went through: refused or failed rounds
  // alone never count, and leave a text naming every device of the pass
  // that refused this one and why ("dev-a and dev-b refused this device:
  // …"), or else those it could not reach ("could not reach dev-a: …"),
  // each by its name. A content not
  // fetched yet is no failure here: the vault counts it as still arriving.
  std::pair<Clock::time_point, std::string> LastSync() const;
  // The device a round of the last pass went through with (the most
  // recently seen one), or empty when none did.
  std::string LastPeer() const;
  // Set once a device refused this one as removed from the vault, or a
  // removal naming this device arrived; none otherwise.
  std::optional<SelfRemoval> RemovedSelf() const;

  std::string Library() const;     // the library's name
  std::string DeviceName() const;  // this device's node name
  std::string ID() const;          // this device's node id
  std::string Dir() const;         // the library directory
  int64_t Port() const;            // the sync port actually bound

  // ---- the vault's storage
  // Current versions of the records whose names begin with `prefix`, by
  // name, newest first within a name; a listing failure is returned.
  quorl::base::Result<std::vector<brindlock::vault::Blob>> Heads(std::string_view prefix) override;
  // Stores a new version of `name` replacing the given versions, then kicks.
  quorl::base::Status Put(std::string_view name, std::span<const uint8_t> content,
                          const std::vector<std::string>& replaces) override;
  // Content held here; "%s has not arrived from a paired device yet" (the
  // hash's first 10 characters) otherwise.
  quorl::base::Result<quorl::base::Bytes> Read(std::string_view hash) override;
  // Read of each, in their order, under one look at what is held here.
  std::vector<quorl::base::Result<quorl::base::Bytes>> ReadMany(std::span<const std::string_view> hashes) override;
  // The op log's high-water mark and the contents fetched so far: every
  // write, merged op and arrived content moves it.
  std::optional<std::string> Changes() override;
  // Between two of those marks: the names whose current versions or
  // contents changed (this device's writes, merged operations, arrived
  // contents), as far as the node followed them one by one; none when it
  // did not (the list was read whole meanwhile, or too much came between).
  std::optional<std::vector<std::string>> ChangedBetween(std::string_view from, std::string_view to) override;
  // The file "." + name in the library directory, beside the store and
  // never part of it: read whole after its size is checked against
  // `limit`, written with mode 0600 by a rename over it.
  quorl::base::Result<quorl::base::Bytes> ReadLocal(std::string_view name, size_t limit) override;
  quorl::base::Status ReadLocalInto(std::string_view name, size_t limit, vault::LocalBytes& into) override;
  quorl::base::Status WriteLocal(std::string_view name, std::span<const uint8_t> content) override;
  // This node as a shared Backend for a Vault.
  std::shared_ptr<brindlock::vault::Backend> Backend();

  // ---- pairing and devices
  // A pairing link naming this device's first address: "this device has no
  // address on a local network: join the same Wi-Fi as the other device"
  // without one.
  quorl::base::Result<std::string> Invite();
  // A pairing link naming `host` and the sync port; each call issues a new
  // one-time invitation. It carries the vault's removal-proof key once this
  // device holds it (query key "rk"), so that the device it pairs checks
  // removals from the start. Refused once this device knows it was removed from
  // the vault (ErrRemovedSelf): its copy of the vault is no longer kept up
  // to date, and a device paired with it would take a stale one.
  quorl::base::Result<std::string> InviteAt(std::string_view host);
  // This device's addresses for links and offer codes (Config::Addresses,
  // or Addresses()).
  std::vector<std::string> Addresses() const;
  // The vault's proof of an admission. A device this one admits by an
  // invitation is recorded in the library as admitted, with that proof,
  // so that every device that syncs the record admits it and takes its
  // addresses before it writes anything; a record without a valid proof
  // admits nobody. Asked on the loop task; while it fails (the vault is
  // locked) the record waits for a pass after it answers. The function
  // must not hold the vault (it would keep this node alive): a weak
  // reference. Any task.
  void SetAdmitter(AdmitFn prove);
  // Paired devices: every device this vault admits (a known peer, one
  // admitted by an invitation here or by a proven record of another
  // device, or an author of the library's operations),
  // most recently seen first; never this device nor a removed one. A device
  // known only by its operations or its admission has no host, port or
  // time. A device without a name of its own here is named by its
  // admission, else by the name it gave when it refused this one, else
  // "device " and the first 8 characters of its id. Refused tells what a
  // device said when it last refused this one. Empty when the known peers
  // cannot be read.
  std::vector<Peer> Peers();
  // Records devices as removed: they are refused from now on, written to
  // removed-devices.json, dropped from the known peers, and, with `prove`,
  // published in the library as removal markers (the node id in the clear
  // with the vault's proof) that every device's node honours while its
  // vault is locked. A marker without a valid proof is ignored (and
  // logged), so only a holder of the vault key can evict a device. This
  // device's own id is never recorded; Self says whether it was given.
  // A marker shows the removed device's name (from `names`, by lower-cased
  // id, else as this device knows it) under a second proof that covers it;
  // a proven marker written before it had one gains it here.
  Removal Remove(const std::vector<std::string>& ids, const ProveFn& prove = {},
                 const std::map<std::string, std::string>& names = {});
  // Older code recorded removals from markers without the vault's proof:
  // with the vault unlocked, drops from the removed-device list every id
  // that neither its record of removed devices (`sealed`, read with the
  // vault key) nor a proven marker names, so that a stranger's marker does
  // not evict a device for good. Does nothing before a removal-proof key is
  // trusted; answers the failure to write removed-devices.json.
  quorl::base::Error KeepRemoved(const std::vector<std::string>& sealed);
  // The public half of the unlocked vault's removal-proof key
  // (vault::Vault::RemovalKey): the one markers are checked against from
  // now on, also after a restart; empty does nothing.
  void TrustRemovalKey(std::span<const uint8_t> pub);
  // The devices this node refuses as removed, as it knows them: from a
  // proven marker (who removed it and when, and its name where a proof
  // covers it) or only from its own list; a device without a proven name
  // is "device " and 8 characters of its id. Ordered by time, then id.
  std::vector<brindlock::vault::RemovedDevice> Removed();

  // Runs on the calling task each time the node reads its current files
  // (for Heads, Peers, Removed, KeepRemoved and the removal markers), a
  // read that after a change of many files lists the whole library: a
  // test sees which tasks ask. Empty by default. Any task.
  void SetOnFilesRead(std::function<void()> fn);
  // Runs on the calling task each time it is about to take the lock that
  // guards a pass's word (LastSync, LastPeer, RemovedSelf, the refusals
  // Peers tells), which a pass holds while it records what it learned: a
  // test sees which tasks would wait on it. Empty by default. Any task.
  void SetOnWordLock(std::function<void()> fn);
  // That lock, held by the caller as a pass holds it, until the answer is
  // dropped (on the task that took it).
  std::unique_lock<std::mutex> HoldWord();

  struct State;

 private:
  friend quorl::base::Result<std::shared_ptr<Node>> Start(Config cfg);
  explicit Node(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// ------------------------------------------------------- pairing offer

// The offer listener's port when the caller names none.
inline constexpr int64_t OfferPort = 27931;
// The largest hand-over frame a new device reads (after its length).
inline constexpr size_t maxOfferFrame = 8192;

// The addresses a pairing code names; empty: Addresses().
using AddressFn = std::function<std::vector<std::string>()>;
// Makes a pairing link that points at the given host of this device.
using InviteFn = std::function<quorl::base::Result<std::string>(std::string_view host)>;

// One pairing offer being shown, owned by the screen that opened it. It
// reads its connections side by side, each for at most 10 s, so a silent
// one holds nothing up; the first frame that opens under
// the offer's key and holds a pairing link ends the offer with that link.
// Anything else (a wrong key, a tampered, short or oversized frame, a text
// that is no link) is refused and the offer stays open. Every call may be
// made from any task.
class Offer {
 public:
  ~Offer();  // Closes, then waits for the offer's task.
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;

  // The code to show: "brindlock-pair:?a=<addresses>&k=<key>&p=<port>".
  const std::string& Code() const;
  // The port the offer listens on.
  int Port() const;
  // Waits for the pushed link: the link once, then none; none at once when
  // the offer ended without one (Close came first).
  std::optional<std::string> Link();
  // Whether the offer has ended (a link arrived or Close was called).
  bool Ended() const;
  // Ends the offer: the listener and a connection being served are closed,
  // the key is zeroed and Link stops waiting. Any number of times; after a
  // link arrived it does nothing more.
  void Close();

  struct State;

 private:
  friend quorl::base::Result<std::shared_ptr<Offer>> ListenOffer(int64_t port, AddressFn addresses);
  explicit Offer(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Whether the text, trimmed, begins with "brindlock-pair:".
bool IsOffer(std::string_view text);
// Opens an offer on TCP `port` on every interface: 0 means OfferPort,
// AnyPort a port the system chooses. Fails with "this device is not on a
// network: join the same Wi-Fi as your phone" when there is no address, or
// with the listen error unchanged (the port is taken).
quorl::base::Result<std::shared_ptr<Offer>> ListenOffer(int64_t port, AddressFn addresses = {});
// Pushes a fresh link from `invite` to the device showing `code`, trying
// its addresses near ones first (same /24 as one of `own`'s, or both in
// 100.64.0.0/10), 3 s a dial, 15 s for the exchange. Fails with the code's
// reading error ("that is not a Brindlock pairing code", "the pairing code
// has no port|key|address", or the query's), "could not reach the other
// device (at %s): are both on the same network, with Brindlock open there?
// (%v)", the error of `invite`, or "the other device did not take the link:
// it may be showing a newer code; scan that one". Blocks; any task.
quorl::base::Status SendLink(std::string_view code, const InviteFn& invite, AddressFn own = {});

}  // namespace brindlock::node
