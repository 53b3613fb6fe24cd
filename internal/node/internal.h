// The application node's own mechanism: its state, the removed-device guard
// and the join. Not part of the component's surface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/node/node.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"
#include "internal/node/node.h"

namespace brindlock::node {

using LogFn = std::function<void(std::string_view)>;

struct Marker;

// The removed-device guard and the admission rule of the sync listener.
class Guard final : public quorl::sync::AccessGuard {
 public:
  // Whether the lower-cased id is recorded as removed.
  bool denies(std::string_view id);
  // Records the ids (never `self`) and writes the whole set to `file` when
  // it changed: (self named, write failure).
  Removal add(const std::vector<std::string>& ids, const std::string& self, const std::string& file);
  // Keeps only the recorded ids in `keep` (lower-cased), writing the set to
  // `file` when it changed; answers those dropped and the write failure.
  std::pair<std::vector<std::string>, quorl::base::Error> keepOnly(const std::set<std::string>& keep,
                                                                   const std::string& file);

  Admission Admit(const std::string& remoteAddr) override;
  std::unique_ptr<quorl::stream::Listener> Listener(std::unique_ptr<quorl::stream::Listener> ln) override;
  // The admission rule without an invitation: removed, or not paired.
  Verdict NodeOK(const std::string& nodeID) override;
  // The whole admission rule: proven, not removed, and a known peer, an
  // author of operations here, admitted by an invitation earlier in this
  // run, or presenting an invitation that `useInvite` accepts.
  Verdict HelloOK(const std::string& nodeID, const std::string& invite) override;
  // The admission rule without an invitation (blob seeding, reverse opens).
  bool paired(const std::string& nodeID);
  // paired without the removal check, which callers that make it first
  // need not pay for twice: a stranger is refused with the fewest reads.
  bool pairedUnlessRemoved(const std::string& nodeID);
  // Whether the id wrote operations in this library (held in the log, or
  // below the floor of a snapshot this library started from).
  bool author(const std::string& nodeID);
  // Whether the library holds an admission of the id that a device of the
  // vault recorded (admitted.cpp): a record whose proof holds under the
  // vault's removal-proof key, by a device not removed since. Without that
  // key nothing counts: any admitted device can write a record.
  bool admitted(const std::string& nodeID);
  // The admissions among the library's current admission files `files`
  // that hold a proof, by lower-cased id: the name the admitted device
  // gave, as the proof covers it. None before the removal-proof key.
  std::map<std::string, std::string> admissions(const std::vector<quorl::repo::FileRec>& files);
  // Called when a device admitted by an invitation in this run has said
  // hello and is a known peer, so that its admission is recorded; may be
  // empty. Called from the sync server's connection tasks.
  std::function<void()> onInvited;
  // Whether the id is refused as removed: recorded here, or named by a
  // removal marker in the library that carries a proof of the vault key
  // (which a locked device can check, see removalKey).
  bool removedHere(const std::string& nodeID);
  // The public half of the removal-proof key the vault gave (trust): at an
  // unlock here, or in the link this device was paired with. Empty before
  // either: a vault header cannot tell it, for any admitted device can
  // write one, so until then no marker is honoured.
  quorl::base::Bytes removalKey();
  // Whether the marker's proof holds under `key`; with `named`, its proof
  // of the name too.
  bool proven(const Marker& m, std::span<const uint8_t> key, bool named = false);
  // The removal-proof key of the unlocked vault; written to `file` when it
  // changed (a failure is logged: it is trusted all the same until the
  // node stops). Whether it changed.
  bool trust(quorl::base::Bytes pub, const std::string& file);
  // Makes sure a device whose hello was admitted is a known peer, even when
  // its hello names no port: the devices screen lists it and it can be
  // removed. A known peer recorded without a port takes the first one a
  // later hello names.
  void recordHello(const quorl::sync::HelloInfo& h);
  // The refusal of a removed device, with who recorded its removal and when
  // where a marker tells.
  Verdict removedVerdict(const std::string& nodeID);

  // Where the vault's other devices can be dialled, to tell the device
  // `to`: the addresses this node reached them at (at most two a device,
  // kMaxToldAddrs in all), never this device's, `to`'s own, or a removed
  // device's.
  std::vector<quorl::sync::ToldAddr> addrsFor(const std::string& to);
  // What the paired device `from` told: an address of a device of this
  // vault (not this one, not `from`, not a removed one) is recorded under
  // the source "peer", and a device not known as a peer yet becomes one
  // without a last-seen time, so that passes dial it; anything else is
  // dropped.
  void takeAddrs(const std::string& from, const std::vector<quorl::sync::ToldAddr>& addrs);

  // The store the rule reads; none until the engine node has it (then
  // everything is refused).
  void setStore(std::shared_ptr<quorl::repo::Repo> r);
  // Checks an invitation secret against the ones this node issued and uses
  // it up; false when it is unknown, used or expired.
  std::function<bool(const std::string& secret)> useInvite;
  LogFn log;

  std::set<std::string> snapshot();
  friend std::shared_ptr<Guard> loadRemoved(const std::string& libDir);
  // ids in the set, lower-cased
  void load(std::set<std::string> ids);

 private:
  std::mutex mu_;
  std::set<std::string> removed_;
  std::set<std::string> invited_;  // admitted by an invitation in this run
  std::set<std::string> announced_;  // of those, the ones onInvited was told of
  std::weak_ptr<quorl::repo::Repo> repo_;
  quorl::base::Bytes trusted_;     // the removal-proof key the vault gave
  // What each paired device may still tell of addresses new here
  // (takeAddrs): a burst, refilled slowly; under mu_.
  struct Telling {
    double left = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::map<std::string, Telling> telling_;
  std::atomic<int64_t> floodLogs_{0};  // dry tellers' messages: logged at the first and then every 100th
  // Whether `from` may tell one more new address now; takes it if so.
  bool mayTell(const std::string& from);
  bool tellingDry(const std::string& from);
};

// `removed-devices.json` beside the library directory.
std::string removedFile(const std::string& libDir);
// A node id as the device lists and file names keep it: lower-cased.
std::string lowerID(std::string_view id);
// The library file that marks a device as removed: "brindlock-removed."
// and its lower-cased id. Outside the vault's "brindlock." records, so the
// vault never reads it and passes never fetch its content.
inline constexpr std::string_view kMarkerPrefix = "brindlock-removed.";
std::string markerName(std::string_view id);
// Whether the ops may add a removal marker to the library's heads or change
// what one proves: true for a marker added or its meta changed, and for any
// op whose effect on the heads is not read here (a removal of a file or a
// link, an unknown type, a body that does not parse).
bool mayBringMarkers(quorl::repo::Repo& r, const std::vector<quorl::ops::Op>& ops);
// The most merged ops adoptMarkers reads instead of listing every file.
inline constexpr int64_t kMarkerOpsRead = 256;
// The files (by hash) whose rows the ops write or whose links they change,
// a txn's sub-ops included: the only files whose listing among the current
// ones they can change. None when an op is of a kind not read here or its
// body does not parse: then any file may have changed.
std::optional<std::set<std::string>> filesTouched(const std::vector<quorl::ops::Op>& ops);
// The most merged ops the list of current files and the pull read instead
// of every file.
inline constexpr int64_t kMergedOpsRead = 256;
// The library file that records a device's admission by a device of the
// vault: "brindlock-admitted." and its lower-cased id, with the admitting
// device's id ("by"), the admitted device's name ("name") and the vault's
// proof of the three ("proof") in its meta. Outside the vault's records,
// like the markers.
inline constexpr std::string_view kAdmittedPrefix = "brindlock-admitted.";
std::string admittedName(std::string_view id);
// A removal marker as read from the library.
struct Marker {
  std::string ID{};     // lower-cased
  std::string ByID{};   // the node id that recorded it; empty when not told
  int64_t At = 0;     // Unix ms of its operation
  std::string Name{};   // the removed device's name where the marker tells it
  std::string Proof{};  // the signature of the vault's removal-proof key
  std::string Hash{};
  // The same key's signature of the removal with Name; empty in a marker
  // from before names were proven (older code ignores it).
  std::string NameProof{};
};
// One version of a marker file.
Marker markerOf(quorl::repo::Repo& r, const quorl::repo::FileRec& f);
// The library's current files (ListFiles(false)) in the listing's order:
// by name, the newest version of a name first (equal times by hash). A set,
// so that one save takes its name in and out without moving the others.
struct HeadOrder {
  using is_transparent = void;
  bool operator()(const quorl::repo::FileRec& a, const quorl::repo::FileRec& c) const {
    if (a.Name != c.Name) return a.Name < c.Name;
    if (a.Ts != c.Ts) return a.Ts > c.Ts;
    return a.Hash < c.Hash;
  }
  // By name alone: every version of a name compares equal to the name.
  bool operator()(const quorl::repo::FileRec& a, std::string_view n) const { return a.Name < n; }
  bool operator()(std::string_view n, const quorl::repo::FileRec& a) const { return n < a.Name; }
};
using HeadSet = std::set<quorl::repo::FileRec, HeadOrder>;
// Every live version of the library's markers, found among its current
// files (`heads`); the second form lists them itself.
std::vector<Marker> markers(quorl::repo::Repo& r, const HeadSet& heads);
std::vector<Marker> markers(quorl::repo::Repo& r);
// `removal-key` beside the library directory: the removal-proof key's
// public half the vault gave, in hexadecimal.
std::string trustedKeyFile(const std::string& libDir);
// The name of a node as this store knows it (itself or a known peer).
std::string nameOf(quorl::repo::Repo& r, const std::string& nodeID);
std::shared_ptr<Guard> loadRemoved(const std::string& libDir);

// "brindlock-" and 32 random lower-case hexadecimal digits.
std::string newLibraryName();
// The stored last-seen value as a point in time: seconds up to 10^12,
// milliseconds above; the epoch for 0 or less.
Clock::time_point seen(int64_t stored);
// Whether an interface of that name is a container or VM bridge.
bool virtualIface(std::string_view name);
// Addresses() from given inputs (route address, interfaces in system order
// as (name, up, loopback, IPv4 text)).
struct Iface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::string Addr;
};
std::vector<std::string> pickAddresses(const std::string& route, const std::vector<Iface>& ifaces);

// The first replication of a joined library into `dir`, staged so that a
// join that fails or never finishes leaves no library in `dir`.
quorl::base::Status join(const std::string& dir, const std::string& device, const LogFn& log,
                         const std::string& link);

// A pairing link as the join reads it.
struct Link {
  std::string Host;
  int64_t Port = 0;
  std::string Library;
  std::string NodeID;
  std::string Secret;  // the invitation secret: never logged
  // The vault's removal-proof key as the inviting device holds it; empty
  // when the link carries none (made by a device that had none, or by
  // older code).
  quorl::base::Bytes RemovalKey;
};
// The query key of a link that carries the removal-proof key: the inviting
// device holds the vault key, so a device paired through the link can
// honour removals before its own first unlock. Older code ignores it.
inline constexpr std::string_view kLinkRemovalKey = "rk";
// The invite package's parse of a link, its failure text unchanged, and
// the removal key: "the link's rk is not 32 bytes in hexadecimal".
quorl::base::Result<Link> parseLink(std::string_view text);
// The link with the removal key added to its query; unchanged for none.
std::string withRemovalKey(std::string link, std::span<const uint8_t> key);

// Where the sync server's merge reports go: to the node once it exists,
// nowhere once it stops.
struct MergeSink {
  std::mutex mu;
  Node::State* s = nullptr;
  void operator()();
  // A content carried on a round is in: the vault's change mark moves (a
  // refresh made between the ops and their content reads it again), then
  // as operator().
  void carried(const std::string& hash);
  // A device redeemed an invitation and is a known peer now.
  void invited();
  void bind(Node::State* to);
};

struct Node::State {
  std::unique_ptr<quorl::node::Node> n;
  std::shared_ptr<quorl::repo::Repo> repo;
  std::string dir;
  LogFn log;
  std::function<void()> onSync;
  std::function<std::vector<std::string>()> addresses;
  std::shared_ptr<Guard> guard;
  // The sessions this device's rounds keep open to its paired devices, so
  // that a save after the first costs no handshake; closed at Stop.
  std::shared_ptr<quorl::sync::KeptSessions> kept;
  std::shared_ptr<MergeSink> sink;
  std::chrono::milliseconds every{syncEvery};

  // The loop: a pending kick, the stop request, and the loop's end.
  std::mutex loopMu;
  std::condition_variable loopCv;
  bool kicked = false;
  // Whole passes the loop began, under loopMu, and finished: a kick is
  // served by the next to begin (Node::Kick's answer).
  int64_t passesBegun = 0;
  std::atomic<int64_t> passesDone{0};
  bool merged = false;  // a peer's operations were merged: fetch and report
  bool stopping = false;
  bool stopped = false;

  mutable std::mutex mu;  // guards lastSync, lastErr, lastPeer, removedSelf and refusedBy
  // Takes mu, after Node::SetOnWordLock's function.
  std::unique_lock<std::mutex> word() const;
  std::atomic<std::shared_ptr<const std::function<void()>>> onWordLock;
  // Why each device that refused this one at its last round did so.
  std::map<std::string, std::string> refusedBy;
  // The names devices gave when they refused this one, for those this
  // device knows by no other.
  std::map<std::string, std::string> heardNames;
  Clock::time_point lastSync{};
  std::string lastErr;
  std::string lastPeer;
  std::optional<SelfRemoval> removedSelf;
  // Whether removedSelf is set, for a check that must not wait on mu.
  std::atomic<bool> removedSelfSet{false};

  std::thread loopThread;

  // Contents whose fetch failed: when to try again, and who held them then.
  struct FetchWait {
    std::chrono::steady_clock::time_point next{};
    std::chrono::steady_clock::duration delay{};
    std::string holders;
  };
  std::mutex fetchMu;  // one pull at a time; guards fetchWait and the pulled* marks
  std::map<std::string, FetchWait> fetchWait;
  // What those waits are measured by (Config::Now).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  // What the last pull saw: the op log's high-water mark, and whether no
  // vault record's content was left waiting for another try then. A pull
  // that finds the same mark after a clean one has nothing to list or
  // fetch, so an idle pass costs nothing that grows with the vault.
  // `arrived` counts the contents fetched, for the vault's change mark
  // (Node::Changes).
  int64_t pulledHigh = -1;
  bool pulledClean = false;
  // And whether every vault record's content was here after it (none left
  // waiting, none passed over as only a removed device's): then the next
  // pull after a peer's round looks only at the names the round touched.
  bool pulledWhole = false;
  // And whether it looked only at those names (a pass then lists again).
  bool pulledByName = false;
  // Admissions: the vault's proof of one (Node::SetAdmitter), and whether
  // the devices admitted here are to be looked over for admissions the
  // library holds no proof of yet.
  std::mutex admitMu;  // guards admitter and admitDue
  AdmitFn admitter;
  bool admitDue = true;
  // Records in the library the admission of every known peer this device
  // admits that neither wrote operations here nor has a proven admission
  // yet; kicks a pass to carry what it wrote at once. Tries again later
  // while the proof cannot be made (the vault is locked).
  void recordAdmissions();
  // Asks for recordAdmissions at the next step of the loop.
  void admitSoon();
  // Asks for a pass; never blocks.
  void kick();

  // Removals are pushed to the devices this one reaches at once, one round
  // with each side by side, each on a task of its own that Stop waits for.
  struct Push {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex pushMu;  // guards pushes and pushClosed
  std::vector<Push> pushes;
  bool pushClosed = false;
  void pushNow();
  // Ends the open sessions of the ids with this device's sync server.
  void dropSessions(const std::vector<std::string>& ids);
  // A peer's operations were merged by the sync server: the removals they
  // bring are taken up on the spot (the removed device's sessions end
  // now), then the loop fetches and reports.
  void onMerged();
  std::mutex adoptMu;  // one adoptMarkers at a time; guards unproven and keyAwaited

  std::mutex markersMu;      // guards markersHigh
  int64_t markersHigh = -1;  // the op log's mark the removal markers were last read at
  std::atomic<uint64_t> arrived{0};
  // The names of the last kArrivals contents counted in `arrived`, by their
  // count: what a refresh between two marks reads again for them.
  static constexpr size_t kArrivals = 64;
  std::mutex arrivedMu;  // guards arrivals; every count of `arrived` is made under it
  std::deque<std::pair<uint64_t, std::string>> arrivals;
  // Counts a content of `name` as arrived.
  void arrive(std::string name);

  // The library's current files as last listed, and the op log's mark they
  // were listed at. Every write and every merged operation moves the mark
  // in the transaction that changes the catalogue, so while it stands the
  // list is current: an unlock, the vault's refresh, the pull and the
  // removal markers then share one listing instead of each reading every
  // file's row again.
  using Files = std::shared_ptr<const HeadSet>;
  std::mutex headsMu;  // guards headsHigh, headsList and headsHashes
  int64_t headsHigh = -1;
  // Changed in place by this device's own writes while nobody else holds it.
  std::shared_ptr<HeadSet> headsList;
  // The std::hash of each listed file's hash, once per file. The library
  // holds one file per content, named as it was saved last: a write of a
  // content listed under another name takes it from there, and this tells
  // a write whether its content may be listed elsewhere without a look
  // through every file (a hash met here by chance costs that look only).
  std::unordered_multiset<size_t> headsHashes;
  static std::unordered_multiset<size_t> hashesOf(const HeadSet& files);
  // What each patch of the list took in: the op log's mark it moved the
  // list from and to, and the names whose current versions it read again
  // (those a content left included). One after another, from the last
  // whole listing on; the last kPatches are kept. With headsMu held.
  struct Patched {
    int64_t from = 0, to = 0;
    std::vector<std::string> names;
  };
  static constexpr size_t kPatches = 256;
  std::deque<Patched> patched;
  void notePatch(int64_t from, int64_t to, std::vector<std::string> names);
  // The names the patches from the op log's mark `from` on took in, up to
  // `to` or past it; none when the list was listed whole in between.
  std::optional<std::vector<std::string>> patchedBetween(int64_t from, int64_t to);
  quorl::base::Result<Files> heads();
  // Node::SetOnFilesRead's function, run at the start of every heads().
  std::atomic<std::shared_ptr<const std::function<void()>>> onFilesRead;
  // Takes the ops merged since headsHigh into the list, up to `high`, by
  // reading again only the names of the files they touch; with headsMu
  // held. False when the list was not patched (then it is listed whole).
  bool patchMerged(int64_t high);
  // The names whose current versions the ops merged after `from` may have
  // changed, as the catalogue has them now; none when that is not known.
  std::optional<std::set<std::string, std::less<>>> namesMergedAfter(int64_t from);

  // This device's own writes that moved the op log's mark with nothing
  // else between: each took it from `from` to `to` while `arrived` stood,
  // and changed the current versions of `name` only. Their content is
  // here, so the pull has nothing to fetch for them, and the list of
  // current files and the vault's table take in just that name instead of
  // reading every file again. The last kOwnWrites are kept.
  struct OwnWrite {
    int64_t from = 0, to = 0;
    uint64_t arrived = 0;
    std::string name;
  };
  static constexpr size_t kOwnWrites = 64;
  std::mutex ownMu;  // guards own and ownWhilePulling
  std::deque<OwnWrite> own;
  // Own writes made while a pull ran, which passOwn does not wait for: the
  // pull takes them in when it starts and when it ends (takeOwnPulled).
  std::vector<OwnWrite> ownWhilePulling;
  // Moves pulledHigh past the own writes made while a pull ran, as far as
  // they follow on from it; with fetchMu held.
  void takeOwnPulled();
  // The names of the own writes that took the mark from `from` to `to`,
  // in their order; none when anything else moved it meanwhile.
  std::optional<std::vector<std::string>> ownBetween(int64_t from, int64_t to, uint64_t arrived);
  // Takes an own write of `name` into the list of current files, when the
  // list stood at the write's `from`: the name's current versions are read
  // again, nothing else. False when the list was not patched.
  bool patchHeads(const OwnWrite& w, const std::vector<std::string>& replaces);
  // Moves the pull's and the markers' marks past an own write of a vault
  // record when they stood at its `from`: it brings nothing to fetch and no
  // marker. Without it, a pass that falls more than kOwnWrites saves behind
  // lists the whole library again, and the listing's pull, slower the
  // larger the vault, lets more saves by than that again. A pull running
  // meanwhile is not waited for: the write is left for it.
  void passOwn(const OwnWrite& w);

  // The contents of versions as last read here, by hash. A version's
  // content never changes, so what is held is always right; the versions no
  // longer current are dropped whenever the heads are listed again, and
  // past heldMax bytes nothing more is kept. Sealed bytes only, as they lie
  // on disk. An unlock after the first then reads no file.
  static constexpr size_t heldMax = size_t(64) << 20;
  std::mutex heldMu;  // guards held and heldBytes
  std::unordered_map<std::string, quorl::base::Bytes> held;
  size_t heldBytes = 0;
  // The content of one version from the blob directory, kept in `held`.
  quorl::base::Result<quorl::base::Bytes> readHeld(std::string_view hash);
  // Drops what `held` keeps of versions that are not among `current`.
  void dropHeld(const HeadSet& current);

  // The fetch step: the listing's failure, or none (fetches that fail are
  // logged and tried again later). `merged`: after a peer's round merged
  // ops here, when only the names they touched are looked at.
  quorl::base::Error pull(bool merged = false);
  // When the loop next wakes to fetch a content that could not be fetched
  // (on the steady clock); time_point::max() when none waits.
  std::chrono::steady_clock::time_point fetchDue();
  void note(const quorl::base::Error& err);
  void forgetRemoved();
  void pass();
  // What a pass does after a peer's operations were merged here: take up
  // the removals they brought, fetch their content, report.
  void fresh();
  // The removal markers of the library into the guard; a marker naming
  // this device sets removedSelf.
  void adoptMarkers();
  void learnRemoved(std::string by, Clock::time_point at);
  // Asks the loop for a fresh step; never blocks.
  void wakeMerged();
  // Writes the markers of the ids (never this device's) that the library
  // holds none with a proof of, each proven by `prove`.
  // Sets `wrote` when it wrote one.
  quorl::base::Status publishMarkers(const std::vector<std::string>& ids, const ProveFn& prove,
                                     const std::map<std::string, std::string>& names, bool* wrote = nullptr);
  // The devices a pass dials (Node::State::pickPeers): at most kPassPeers,
  // and when there are more, those dialled longest ago. `dialled` holds the
  // number of the pass that last dialled each, counted in `passes`.
  static constexpr size_t kPassPeers = 8;
  std::mutex dialMu;  // guards dialled and passes
  std::map<std::string, uint64_t> dialled;
  uint64_t passes = 0;
  std::vector<quorl::repo::PeerInfo> pickPeers(std::vector<quorl::repo::PeerInfo> known);
  // Markers already said to carry no proof (logged once each).
  std::set<std::string> unproven;
  // Whether markers were said to wait for a key (logged once a run).
  bool keyAwaited = false;
  // Stores content under a name as a new library file.
  quorl::base::Result<quorl::repo::AddResult> addFile(std::string_view name, std::span<const uint8_t> content,
                                                      const quorl::repo::AddOpts& opts);
};

// The loop task's body.
void loop(Node::State& s);
// Gives the guard the invite package's check of invitation secrets.
void wireInvites(Node::State& s);

// What the names of the vault's records in the library begin with.
inline constexpr std::string_view kPrefix = "brindlock.";

// ------------------------------------------- contents carried on a round
// (carry.cpp) A save's round hands the paired device the record's content
// on the round's own session, so that it need not dial back for it.

// The most bytes of a content a round carries: a login's record is far
// smaller; an attachment is fetched as before.
inline constexpr int64_t kCarryMost = int64_t(64) << 10;
// The contents of vault records that `sent` (ops of this device's own, on
// their way to `peer`) names, held here, of at most kCarryMost bytes, and
// not known to be held by `peer`: at most four.
std::vector<quorl::sync::CarriedBlob> carriedFor(quorl::repo::Repo& r, const std::string& peer,
                                                  const std::vector<quorl::ops::Op>& sent);
// Takes a content a paired device carried (its parts through `next`, every
// one read before anything is decided, at most kCarryMost bytes) into the
// store: only for a record held here whose content is not, of that
// record's length, and hashing to its hash; refused otherwise, leaving
// nothing behind. True when the content was placed here, false when it
// was here already.
quorl::base::Result<bool> takeCarried(quorl::repo::Repo& r, const std::string& hash, const quorl::sync::NextPart& next);

// ------------------------------------------------------- pairing offer

// What a pairing code names.
struct OfferCode {
  std::vector<std::string> Addrs;  // in the code's order, only IP addresses
  int Port = 0;
  std::vector<uint8_t> Key;  // 32 bytes; the caller zeroes it
};
// The code of an offer on `port` with those addresses and key.
std::string offerCode(const std::vector<std::string>& addrs, int port, std::span<const uint8_t> key);
quorl::base::Result<OfferCode> parseOffer(std::string_view code);
// The addresses with the near ones (to one of `own`) first, each group in
// its order.
std::vector<std::string> preferNear(const std::vector<std::string>& addrs, const std::vector<std::string>& own);
// The URL query form as Go's url.ParseQuery reads it: every value of a key
// in order; "invalid URL escape %q" and "invalid semicolon separator in
// query" are its failures.
quorl::base::Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view q);
// The associated data of every offer seal.
std::span<const uint8_t> offerAAD();

}  // namespace brindlock::node
