// Channels: named, durable mailboxes between the nodes of one library.
//
// A node opens a channel and says who may send to it there ("any", or node
// ids and names resolved against its known peers) and which peers it
// collects the channel's mail from. Every message lives twice: in the
// sender's outbox collection "channel.<c>.out_<id12>", where it waits
// ("queued") until the addressee acknowledges it, and in the addressee's
// inbox collection "channel.<c>.in_<id12>", where local readers find it by a
// receive cursor. Both are document collections of engine/docstore.
// Attachments travel inline (base64) on the wire and are kept on each node
// once per content in "channel-files/<sha256><ext>" under the store
// directory. The channel table and the pull marks are "channels.json" there.
//
// Data flow: Send stores a message in the outbox and appends it to the
// channel's pending list in memory. Send and Accept make a message durable
// with one append to the mailbox journal ("channel-journal/" under the
// store directory); the collections are written behind it in batches, and
// a hub opening the store puts what a crash left there into them first. Delivery (the push and collect loops,
// built on this surface) turns pending messages into wire batches with
// load, hands them to the addressee, whose Accept stores them in its inbox
// and acknowledges them; a collecting peer asks Held instead and, by asking
// after sender number n, acknowledges everything up to n. Settled messages
// leave the pending list at once; their outbox status ("delivered" with
// "delivered_ts", or "failed" with "error") is written later in batches by
// the status recorder, after the hub has been quiet for 1.5 s (at most 15 s
// after the first change), or at once on Flush. Local readers call Wait
// with the last receive number they saw and get what arrived after it,
// from a ring of the latest 512 inbox messages or from the inbox itself.
//
// Delivery (Run): one push task hands each addressee's pending batch over a
// reused secure session ("chan-put"), backing off 1, 2, 4 … 64 s from a
// failing peer; one collect task per open channel and collected peer
// long-polls that peer ("chan-wait") for mail held there, and raises its
// pull mark only over the prefix of an answer it stored. A message refused
// here for good (a bad attachment) is named back to its sender, which
// settles it "failed" with the reason. ServePut, ServeWait and ServeRefused
// answer those requests for the sync server, always with the node id the
// secure wire proved: a peer can only send as itself.
//
// Files: hub.cpp (the hub, the state file, channels, resolution),
// journal.cpp (the mailbox journal and its writer),
// codec.cpp (the message's JSON forms), files.cpp (attachments and media
// types), mail.cpp (sending, accepting, holding, waiting, batches),
// hot.cpp (counters, pending list, ring, the status recorder),
// delivery.cpp (Run, the push and collect tasks, the serving side).
//
// Threads: every call may be made from several threads at once. Delivery is
// at least once: a settled message whose status was not yet written when the
// node stopped is queued again at the next start, and the receiver
// recognises the repeat.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"

namespace quorl::channels {

// The attachments of one message, and of one outgoing batch, total at most
// this many bytes.
inline constexpr int64_t kMaxAttachmentBytes = 16 * 1024 * 1024;

// One attached file. On the wire it carries Data; to local readers Path; in
// a stored document neither.
struct Attachment {
  std::string Name;    // "name": last path element only; may be empty
  std::string Type;    // "type": media type in lower case
  int64_t Size = 0;    // "size": byte count
  std::string SHA256;  // "sha256": 64 lower-case hex digits of the bytes
  std::string Data;    // "data": standard base64 of the bytes (wire only)
  std::string Path;    // "path": the local file (local readers only)
  bool operator==(const Attachment&) const = default;
};

// One message: the one record of outbox and inbox documents, the wire and
// local readers. JSON keys in declared order; empty optional fields are
// left out.
struct Message {
  std::string ID;         // "_id"
  std::string Channel;    // "channel"
  std::string From;       // "from": the sender's node id
  std::string FromName;   // "from_name", optional
  std::string To;         // "to": the addressee's node id
  std::string Thread;     // "thread", optional
  std::string InReplyTo;  // "in_reply_to", optional
  std::string Body = "null";  // "body": any JSON value, held as compact JSON text
  int64_t TS = 0;         // "ts": creation time, Unix ms
  int64_t Seq = 0;        // "seq": the sender's number on the channel, from 1
  int64_t RSeq = 0;       // "rseq": the receiver's number, inbox only
  std::string Status;     // "status": "queued", "delivered", "failed"; absent in an inbox
  std::vector<Attachment> Attachments;  // "attachments", optional
  bool operator==(const Message&) const = default;
};

// One open channel as "channels.json" keeps it.
struct Opened {
  std::vector<std::string> From;         // "from": "any" alone, or node ids
  std::vector<std::string> CollectFrom;  // "collect_from": peers collected from
  bool operator==(const Opened&) const = default;
};

// A node as Resolve names it.
struct NodeRef {
  std::string ID;
  std::string Name;  // empty for an id no known peer has
};

// The media type of a file name by its extension (the part from the last
// "." of the last path element, "/" and "\" both ending an element, lower
// case): fixed answers for gif, jpg/jpeg, png and webp, else the system's
// table (/etc/mime.types; a built-in table of common types when it cannot
// be read), parameters dropped; "application/octet-stream" for anything
// unknown or without an extension. Thread-safe.
std::string TypeFor(std::string_view name);

// A batch of messages as its wire text: a JSON array of messages as they
// stand (attachments with whatever Data and Path they carry). Written and
// read by the JSON library, except long strings of plain characters (an
// attachment's base64), which it handles a character at a time: those pass
// around it, byte for byte as it would write and read them.
std::string EncodeMessages(const std::vector<Message>& msgs);
// The wire text back into messages. A text that is not a JSON array of
// messages (each an object with the fields' JSON types and a non-empty
// "_id") fails whole with "messages are not a JSON array: %v".
base::Result<std::vector<Message>> DecodeMessages(std::string_view text);
// A JSON text (a message as a client sends it, attachments inline) parsed
// as json::Parse parses it, to the same value and with the same errors
// (json::ErrTooDeep included), except that long strings of plain
// characters pass around the library's character-at-a-time reading.
base::Result<nlohmann::json> ParseLongStrings(std::string_view text);
// The same of a text the caller lets go: the longest long string takes the
// text's own buffer, its bytes moved to its start, rather than a copy in
// memory never touched yet (an attachment's megabytes, faulted in a page
// at a time).
base::Result<nlohmann::json> ParseLongStrings(std::string&& text);

// How delivery dials a peer: the library's name, the identity announced in
// each hello (node id and name), and the secure-wire settings of a dial
// pinned to a peer's node id (none: that peer is not dialled).
struct Dialer {
  std::string Library;
  sync::Identity ID;
  std::function<std::optional<sync::SecCfg>(const std::string& peer)> Sec;
};

// What the serving side answers a peer: Text (the acknowledged ids as a
// JSON array, or the messages) when Err is empty; Refused, a JSON object
// from message id to the reason this node refused that message for good
// (empty when none).
struct Served {
  std::string Text{}, Err{}, Refused{};
  // Held until the answer is on its way to the peer, and dropped then (or
  // with this): that wakes this node's readers of the mail just stored. A
  // reader woken first takes the processor from the answer its sender
  // waits for, and under load the sender's next message waited for it.
  // The hub must outlive it.
  std::shared_ptr<void> Woken{};
};

class Journal;
struct Pusher;

// The channel hub of one open store. Make it with New; Stop it (or drop it)
// before the store closes, or let the store's close do it: the hub registers
// itself with the store and stops when the store closes.
class Hub {
 public:
  // Reads "channels.json" (missing or unreadable: no channels). Never fails.
  static std::shared_ptr<Hub> New(std::shared_ptr<repo::Repo> r, base::Log log = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // "channel.<c>.out_<first 12 of this node's id>" and ".in_…".
  std::string Outbox(std::string_view channel) const;
  std::string Inbox(std::string_view channel) const;

  // ---- the channel table

  // Opens the channel, or replaces the settings of an open one (its pull
  // marks stay), and saves the state file. `from` lists who may send (and
  // collect) here: "any" (which ends the list and stands alone) or texts
  // Resolve accepts; `collect` the peers to collect from. Failures, with the
  // table unchanged: "channel name %q: lower-case letters, digits, - and _,
  // at most 48"; "say who may send here: node ids or names, or 'any'"; the
  // first failing Resolve unchanged.
  base::Status Open(std::string_view channel, const std::vector<std::string>& from,
                    const std::vector<std::string>& collect);
  // Forgets the channel and saves the state file; its mail, files and marks
  // stay, and reopening it finds them again. Never fails.
  void Close(std::string_view channel);
  // A copy of the channel table.
  std::map<std::string, Opened> Channels() const;

  // A node by this node's id or name, a prefix of 8+ characters of an id, a
  // full 64-digit id (which never fails), or a known peer's id or name.
  // Failures: "no node named" (empty text); "%q is %d different peers; use
  // a node id"; "no peer called %q in this node's peer table (a node id, its
  // first 8+ characters, or a name)"; the peer table's read error.
  base::Result<NodeRef> Resolve(std::string_view text) const;

  // ---- attachment files

  // "<store>/channel-files/<sha256><ext for the type>", or empty when the
  // digest is not 64 lower-case hex digits. Does not look at the disk.
  std::string FilePath(const Attachment& a) const;
  // The stored attachment file of that digest (any of the extensions a
  // type gives), or empty.
  std::string FindFile(std::string_view sha256) const;

  // ---- mail

  // Stores a message to `to` (any text Resolve accepts) in the channel's
  // outbox and queues it. `body` is JSON text (empty: null). With a
  // caller-chosen `id` already in the outbox the stored message is returned
  // as it stands and nothing is queued again. Failures: "channel %q is not
  // open on this node: orvantis channel open %s --from <node|any>"; "that is
  // this node: a message goes to another node"; "message body is not JSON:
  // %v"; Resolve's, the attachments' and the outbox write's errors (a failed
  // write leaves its sender number unused).
  base::Result<Message> Send(std::string_view channel, std::string_view to, std::string_view body,
                             std::string_view thread, std::string_view inReplyTo, std::string_view id,
                             std::vector<Attachment> attachments);
  // Stores in the inbox the messages of a batch that `sender` (a proven node
  // id) sent on the channel to this node, and returns the ids this node now
  // holds: stored now, or held already (acknowledged, not stored again).
  // Messages for another node, from another sender or for another channel
  // are skipped and not acknowledged. A message whose id another sender
  // already used is stored under "<id>@<first 12 of sender>". Failures:
  // "channel %q is not open on %s"; "channel %q on %s does not accept
  // messages from %s"; "message %s: %v" (when no message could be
  // acknowledged, the last refusal); the inbox's read or write error
  // (nothing acknowledged).
  base::Result<std::vector<std::string>> Accept(std::string_view sender, std::string_view channel,
                                                std::vector<Message> msgs);
  // What a collecting peer `asker` gets: first its pending messages up to
  // sender number `after` are settled as delivered, then the batch of those
  // above `after`, waiting up to `wait` (or until the context ends or the hub
  // stops) for some. Records the asker as collecting for 120 s even when
  // refused. Failures: "channel %q is not open on %s"; "channel %q on %s is
  // not open to %s".
  base::Result<std::vector<Message>> Held(const base::Context& ctx, std::string_view asker,
                                          std::string_view channel, int64_t after, base::Duration wait);
  // Settles as delivered the pending messages of the channel with these ids.
  void Delivered(std::string_view channel, const std::vector<std::string>& ids);
  // The channel's pending messages by addressee, in sender order.
  std::map<std::string, std::vector<Message>> Queued(std::string_view channel);

  struct Waited {
    std::vector<Message> Msgs;  // in receive order, attachment paths filled in
    int64_t Cursor = 0;         // the last RSeq returned, else the caller's `after`
  };
  // The inbox messages with a receive number above `after`, at most 200,
  // waiting up to `wait` (or until the context ends or the hub stops) for
  // some; `after` below 0 answers at once with the current cursor.
  // Failure: "channel %q is not open on this node"; the inbox's read error.
  base::Result<Waited> Wait(const base::Context& ctx, std::string_view channel, int64_t after,
                            base::Duration wait);
  // For a waiter that holds no thread (the console's long poll): a count
  // that moves whenever an inbox may have gained messages, taken before the
  // waiter looks; and `wake` registered until the returned handle is
  // dropped, called each time the count moves and once when the hub stops,
  // and at once when it has moved past `seen` already. Called with the
  // registry's lock held: wake must only hand the news on (no waiting, no
  // call back into the hub). Stopped: whether Stop has run.
  uint64_t InSignal() const;
  std::shared_ptr<void> WatchIn(uint64_t seen, std::function<void()> wake);
  bool Stopped() const;

  // ---- delivery

  // Delivers until the context ends: the push task, and a collect task
  // for every open channel and peer it collects from (started and ended
  // within one 2 s pass of the table's changes). Returns once every task
  // it started has ended.
  void Run(const base::Context& ctx, const Dialer& d);
  // A "chan-put" from the proven node `asker`: Accept of the decoded batch,
  // its readers woken when the answer's Woken is dropped.
  Served ServePut(std::string_view asker, std::string_view channel, std::string_view msgs);
  // A "chan-wait" from the proven node `asker`: Held for up to `waitMs`.
  Served ServeWait(std::string_view asker, std::string_view channel, int64_t after, int64_t waitMs);
  // The asker names messages of this node it refused for good (JSON object
  // id -> reason): those still pending for it there are settled "failed"
  // with the reason. Ignored unless the channel is open to the asker.
  void ServeRefused(std::string_view asker, std::string_view channel, std::string_view refused);

  // The known address of a peer: the most recently seen known-peer record
  // with its id, a host and a port; none otherwise.
  std::optional<repo::PeerInfo> address(std::string_view peer) const;

  // ---- the delivery loops' side

  // The wire batch of pending messages (attachments with Data), at most
  // 16 MiB of attachments unless the first message alone is larger. A
  // message whose attachment file is gone is logged, left out and settled
  // as failed.
  std::vector<Message> load(std::string_view channel, const std::vector<Message>& pending);
  // Copies of the pending messages for `to` with a sender number above
  // `after`, in order; at most `most` of them.
  std::vector<Message> pendingFor(std::string_view channel, std::string_view to, int64_t after,
                                  size_t most = SIZE_MAX);
  // The pull mark of (channel, peer): the highest sender number collected
  // from that peer there; 0 when none. setPulled raises it and saves.
  int64_t pulled(std::string_view channel, std::string_view peer) const;
  void setPulled(std::string_view channel, std::string_view peer, int64_t n);
  // True when the peer asked for held mail less than 120 s ago.
  bool collects(std::string_view peer) const;
  // Signalled whenever a message is queued or a channel opened; a waiter
  // takes the count before it looks at the state it waits for and passes it
  // to waitOut.
  uint64_t outSignal() const;
  // Waits until the out signal moves past `seen`, the deadline passes, the
  // context ends or the hub stops; false unless the signal moved.
  bool waitOut(const base::Context& ctx, base::SteadyTime deadline, uint64_t seen);
  // Milliseconds of the last Send or Accept.
  int64_t busy() const { return busy_.load(); }

  // ---- the status recorder and the end

  // Returns once every message acknowledged so far is in its mailbox and
  // every status change settled so far is written, or after 30 s; at once
  // after Stop. Several may run at once.
  void Flush();
  // Writes what is queued, stops the recorder and wakes every waiter; later
  // waits answer at once. Idempotent; called by the destructor and when the
  // store closes.
  void Stop();

 private:
  friend struct HubTesting;
  friend struct Pusher;
  friend struct Collector;
  friend std::string encodeFitting(Hub& h, const std::string& channel, std::vector<Message>& batch, size_t limit);
  struct Hot;
  struct Mark;

  Hub(std::shared_ptr<repo::Repo> r, base::Log log);

  std::string filesDir() const;
  void saveLocked();
  base::Status validateChannelName(std::string_view channel) const;
  // Checks and keeps a message's attachments. With `later`, the files it
  // writes are left there unsynced and unnamed, for appendWithFiles to
  // name beside the message's record; without, each is named before it
  // returns.
  struct Kept;
  base::Result<std::vector<Attachment>> keep(std::vector<Attachment> list, Kept* later = nullptr) const;
  void located(std::vector<Message>& msgs) const;
  // Syncs the attachments' folder, so that the names of files kept in it
  // last; and whether every attachment a mailbox document names is there.
  base::Status syncFiles() const;
  bool filesWhole(const nlohmann::json& doc) const;
  // Whether the file of every attachment is here, of the size it names.
  bool filesHere(const std::vector<Attachment>& list) const;
  // The attachments' folder is shared by every hub of the store, in this
  // process or another: each holds the folder's lock from before its
  // journal is replayed until it stops, and leaves a mark of its life in
  // the folder of marks. A hub that takes the lock alone (lockFiles, true)
  // is the only one: once its journal is replayed (claimFiles), it removes
  // every temporary file and the whole files kept while a hub that left a
  // mark behind ran that no message names, in the journal or a collection
  // (a crash between a file's rename and its message's record), then holds
  // the lock shared.
  bool lockFiles();
  void claimFiles();
  void sweepFiles(const std::vector<std::string>& marks);
  base::Result<std::set<std::string>> namedFiles();
  void releaseFiles();
  int filesLock_ = -1;       // the folder's lock, from open to Stop
  bool filesAlone_ = false;  // taken alone as the hub opened
  std::string filesMark_;  // this hub's mark, removed by Stop
  // A file was kept for a message that was then not stored, so no message
  // names it: the mark stays at Stop, and the next hub to open alone
  // sweeps the file as it would after a crash.
  mutable std::atomic<bool> unnamedKept_{false};
  // The journal's record of `docs`, made durable together with the
  // attachments' files when `files`: the files `kept` left unnamed synced
  // and named, then the folder synced, beside the record's own sync. A
  // record replayed without its files was never acknowledged, and the
  // replay leaves it out (filesWhole).
  base::Status appendWithFiles(const std::string& coll, std::vector<nlohmann::json> docs, bool files,
                               Kept* kept = nullptr);
  static bool allowed(const std::vector<std::string>& from, std::string_view node);

  // Per-channel state (hot.cpp); the Locked ones run under mu_.
  Hot& countersLocked(const std::string& channel);
  void loadHotLocked(const std::string& channel);
  void refillLocked(const std::string& channel, Hot& h);
  int64_t topNumber(const std::string& coll, const std::string& field);
  int64_t lastSeqFrom(const std::string& channel, std::string_view sender);
  base::Status indexInbox(const std::string& channel);
  void settle(const std::string& channel, const std::function<bool(const Message&)>& pred,
              std::map<std::string, std::string> change);
  void arrivedLocked(Hot& h, const std::vector<Message>& msgs);
  std::pair<std::vector<Message>, bool> recent(const std::string& channel, int64_t after);
  void record(std::string channel, std::vector<std::string> ids, std::map<std::string, std::string> change,
              std::shared_ptr<std::promise<void>> done);
  void recorder();
  void writeMarks(std::vector<Mark>& marks);
  static std::map<std::string, std::string> delivered();

  struct Accepted;
  // Accept with every refusal kept apart: those for good by id.
  base::Result<Accepted> acceptBatch(std::string_view sender, std::string_view channel, std::vector<Message> msgs);
  // Settles the pending messages of the channel with these ids as failed,
  // each with its reason.
  void failed(const std::string& channel, const std::string& to, const std::map<std::string, std::string>& why);

  // The journal's records of the collection put into it before the hub
  // reads it.
  void settleJournal(const std::string& coll);

  // Hands the pending mail for `to` to its open push session from the
  // calling task when no other push is under way; false when it did not.
  bool pushNow(const std::string& channel, const std::string& to);

  void wakeIn();
  void wakeOut();
  bool waitSignal(const base::Context& ctx, base::SteadyTime deadline, std::condition_variable& cv,
                  const uint64_t& signal, uint64_t seen);

  std::shared_ptr<repo::Repo> r_;
  base::Log logf_;
  std::string nodeID_, nodeName_;

  mutable std::mutex mu_;  // guards everything down to hot_, and stopped_
  std::map<std::string, Opened> channels_;
  std::map<std::string, std::map<std::string, int64_t>> pulled_;
  std::map<std::string, int64_t> seq_, rseq_;
  std::map<std::string, bool> loaded_;
  uint64_t inSignal_ = 0, outSignal_ = 0;
  struct Watchers;
  std::shared_ptr<Watchers> watchers_;  // WatchIn's registry
  void wakeWatchers();
  // One for each signal, both for stopped_: an arrival wakes its readers
  // alone, not the push task and the collecting peers' waits as well, which
  // would take mu_ from the reader it is for.
  std::condition_variable inChanged_, outChanged_;
  std::map<std::string, base::SteadyTime> asked_;  // pruned: at most kAskedMax
  std::atomic<bool> noPush_{false};  // a test seam: collection alone delivers
  // A test seam: this many namings of kept files fail, as an I/O error
  // would, after which the files are dropped unnamed.
  std::atomic<int> failNames_{0};
  std::map<std::string, std::unique_ptr<Hot>> hot_;
  bool stopped_ = false;
  size_t pendingLimit_ = 100000;

  // Held for the whole of a push, by the push task or a sending task; the
  // running push task's state, registered while it runs.
  std::mutex pushMu_;
  Pusher* pusher_ = nullptr;

  std::mutex writeOut_, writeIn_;
  std::atomic<int64_t> busy_{0};

  // Resolve's answers (hub.cpp), kept as the writability verdicts are.
  base::Result<NodeRef> resolvePeer(const std::string& text) const;
  struct Resolved {
    NodeRef ref;
    uint64_t commits = 0;
    base::SteadyTime at;
  };
  mutable std::mutex resolvedMu_;
  mutable std::map<std::string, Resolved> resolved_;

  // The mailbox collections last found writable here, with this process's
  // count of catalogue commits and the time of that check (mail.cpp).
  base::Status writable(const std::string& coll);
  void recheckWritable(const std::string& coll);
  struct Writable {
    uint64_t commits = 0;
    base::SteadyTime at;
  };
  std::mutex writableMu_;
  std::map<std::string, Writable> writable_;

  std::mutex recMu_;  // guards recs_, recKicked_, recStop_; never held with mu_
  std::condition_variable recCv_;
  std::vector<Mark> recs_;
  bool recKicked_ = false, recStop_ = false, recStarted_ = false;
  base::Duration quiet_ = std::chrono::milliseconds(1500), hold_ = std::chrono::seconds(15);
  base::Task recTask_;
  std::mutex stopMu_;  // one Stop joins the recorder at a time
  std::unique_ptr<Journal> journal_;  // what Send and Accept made durable, written behind
};

}  // namespace quorl::channels
