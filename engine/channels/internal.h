// What the files of the channel hub share: the per-channel state, the
// recorder's marks and the message codec.
#pragma once

#include <future>
#include <optional>
#include <set>
#include <unordered_map>

#include "engine/channels/channels.h"
#include "engine/json/json.h"
#include "engine/sync/requests.h"

namespace quorl::channels {

// One channel's state in memory, loaded on its first use in a process.
// ^[a-z0-9][a-z0-9_-]{0,47}$: the names Open takes. Every name a peer or a
// caller supplies is held to it before it names a collection or a file;
// the calls that take one refuse (or answer nothing for) any other.
inline bool validChannel(std::string_view c) {
  if (c.empty() || c.size() > 48) return false;
  for (size_t i = 0; i < c.size(); ++i) {
    const char x = c[i];
    const bool alnum = (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9');
    if (!alnum && (i == 0 || (x != '-' && x != '_'))) return false;
  }
  return true;
}

// The bytes (documents and attachments) the inbox of a channel open to
// anyone may hold: QUORL_CHANNEL_ANYONE_QUOTA_MB MiB when an integer above
// 0, else 1 GiB. Past it such a channel refuses new mail, saying so.
inline int64_t AnyoneQuotaBytes() {
  const int64_t v = base::EnvInt("QUORL_CHANNEL_ANYONE_QUOTA_MB", 0);
  return (v > 0 ? v : 1024) << 20;
}

// The mailbox journal of one hub: Send and Accept append a message's
// document to it (one write, one fdatasync) instead of putting it in the
// collection, whose put writes a member and commits a manifest version and
// the catalogue, several syncs each. A writer task puts what gathered into
// the collections in batches, once mail pauses for a moment (at most a
// second after the first record), and removes the files it wrote; a hub
// opening the store replays the files an earlier process left. The hub's
// own readers of a mailbox drain it first (Holds, Drain), so they see every
// acknowledged message.
class Journal {
 public:
  struct Record {
    std::string coll;
    std::vector<json::Value> docs;
  };
  using Put = std::function<base::Status(const std::string& coll, std::vector<json::Value> docs)>;

  // Whether a replayed document is whole (its files are there).
  using Whole = std::function<bool(const json::Value& doc)>;

  // Reads the files in `dir` that no live hub holds, leaving out the
  // documents `whole` refuses; starts the writer.
  Journal(std::string dir, Put put, base::Log log, Whole whole = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Durable on return: one record, written and synced; a failure leaves
  // nothing of it behind.
  base::Status Append(const std::string& coll, std::vector<json::Value> docs);
  // Whether records of the collection are not in it yet.
  bool Holds(std::string_view coll) const;
  // Records not in their collections yet.
  size_t Waiting() const;
  // Each document of those records, with no drain under way meanwhile: a
  // document it does not show is in its collection.
  void EachWaiting(const std::function<void(const json::Value& doc)>& fn);
  // Puts every record appended before the call into its collection and
  // removes the files that held them; on failure they stay for the next.
  base::Status Drain();
  // Ends the writer and drains. Idempotent.
  void Stop();
  // How long the writer waits for more: until mail pauses for `quiet`, at
  // most `hold` after the first record not yet written.
  void Hold(base::Duration quiet, base::Duration hold);

 private:
  struct File {
    std::string path;
    int fd = -1;  // open, and locked, until the file is removed
    std::vector<Record> recs;
    size_t room = 0;  // bytes written ahead as zeros; 0: appends extend it
  };
  base::Result<File> newFile(size_t fill);
  void makeSpare();
  void retireLocked();
  size_t Pending() const;
  void write();

  std::string dir_;
  Put put_;
  base::Log logf_;
  mutable std::mutex mu_;  // everything below
  std::mutex drainMu_;     // one drain at a time; taken before mu_
  std::condition_variable cv_;
  File cur_;                  // the file appends go to
  File spare_;                // the next one, written ahead by the writer
  bool spareFailed_ = false;  // making it failed: tried again after a drain
  bool appended_ = false;     // mail moved: keep a spare from now on
  int64_t size_ = 0;          // its length
  std::vector<File> files_;   // older files not written yet, oldest first
  std::map<std::string, int> counts_;  // collection -> records not in it yet, in flight included
  std::mutex numMu_;  // next_, taken inside mu_ or alone
  uint64_t next_ = 1;
  std::optional<std::chrono::steady_clock::time_point> first_;
  std::chrono::steady_clock::time_point last_;
  base::Duration quiet_ = std::chrono::milliseconds(20), hold_ = std::chrono::seconds(1);
  bool stop_ = false;
  base::Task writer_;
};
inline constexpr size_t kJournalBatch = 4096;      // records that start a batch at once
inline constexpr size_t kJournalFile = 1u << 20;  // bytes of a journal file written ahead

// One attachment's bytes written to a temporary file in the attachments'
// folder, hashed as they went, not yet synced or named (files.cpp).
class IncomingFile;

// What keep wrote and left for its caller to sync and name: each file
// with the name its digest gives it. A file not named by the time this
// goes is removed with it, so a message that is not stored leaves none.
struct Hub::Kept {
  Kept();
  ~Kept();
  Kept(Kept&&) noexcept;
  Kept& operator=(Kept&&) noexcept;
  struct File {
    std::unique_ptr<IncomingFile> in;
    std::string path;
    int64_t size = 0;
  };
  std::vector<File> files;
  // The size of the file that is to take `path`, if one of these is.
  std::optional<int64_t> sizeOf(std::string_view path) const;
  // Each file synced, then renamed to its name: no name ever points at
  // bytes that are not all on the disk. The first failure stops it.
  base::Status Name();
};

struct Hub::Hot {
  std::vector<Message> pending;  // outbox messages not yet settled, in sender order
  std::vector<Message> ring;     // the latest inbox messages, at most 512, in receive order
  int64_t ringFrom = 0;          // the ring holds every inbox message whose RSeq is above this
  std::map<std::string, int64_t> seen;  // sender -> highest Seq accepted
  // The outbox held more queued messages than one load takes: the rest (all
  // above loadedTo) are loaded when the pending list drains, and new sends
  // wait in the outbox for that instead of joining the list out of order.
  bool truncated = false;
  int64_t loadedTo = 0;
  // Every inbox id and who sent it, read once from the inbox: each arrival
  // tests its ids against it (duplicates, and one sender's id taking
  // another's), and a query of the inbox per message would cost a start of
  // the query engine per message.
  std::optional<std::unordered_map<std::string, std::string>> inboxFrom;
  // Bytes the inbox holds (documents and attachments), counted with
  // inboxFrom: what the quota of a channel open to anyone is held to.
  int64_t inboxBytes = 0;
};

// One queued status change of outbox documents; a mark with `done` and no
// ids asks for a flush.
struct Hub::Mark {
  std::string channel;
  std::vector<std::string> ids;
  std::map<std::string, std::string> set;  // field -> JSON text
  std::shared_ptr<std::promise<void>> done;
};

// The detail of a refusal that may not recur (this node could not write a
// file): the message is offered again rather than refused for good.
struct Transient {};
inline base::Error transient(base::Error e) {
  std::string text = e.Message();
  return base::Error::WithDetail(std::move(text), Transient{}, std::move(e));
}

// What acceptBatch made of a batch.
struct Hub::Accepted {
  std::vector<std::string> acked;             // stored now, or held already
  std::map<std::string, std::string> refused;  // id -> why, for good: sending it again cannot help
  std::string last;                            // the last refusal of any kind
  bool arrived = false;                        // mail was stored: its readers are to be woken (wakeIn)
};

inline constexpr size_t kRing = 512;
inline constexpr size_t kRecentMax = 200;
inline constexpr auto kCollecting = std::chrono::seconds(120);
inline constexpr auto kFlushMax = std::chrono::seconds(30);
inline constexpr auto kRecorderStep = std::chrono::milliseconds(250);

inline constexpr size_t kAskedMax = 4096;  // collecting askers remembered at once

// ---- delivery
inline constexpr auto kPass = std::chrono::seconds(2);
inline constexpr auto kSessionIdle = std::chrono::seconds(40);
inline constexpr auto kPushDial = std::chrono::seconds(20);
inline constexpr auto kCollectDial = std::chrono::seconds(30);
inline constexpr auto kCollectWait = std::chrono::seconds(25);
inline constexpr auto kAddressCheck = std::chrono::seconds(5);
inline constexpr auto kRefusedPause = std::chrono::seconds(10);
inline constexpr auto kBackoffCap = std::chrono::seconds(60);
inline constexpr size_t kReasonMax = 2000;  // bytes of a peer's refusal kept
// The longest id, thread, reply-to, sender name or attachment name or type
// a peer's message may carry; a longer one is refused, never stored.
inline constexpr size_t kMaxFieldBytes = 1024;
// What an attachment's local path adds to its stored document, at most.
inline constexpr size_t kPathAllowance = 512;
// The longest batch text sent: a wire frame holds at most 32 MiB, and a
// 16 MiB attachment takes 21.4 MiB in base64.
inline constexpr size_t kMaxBatchText = 28u << 20;

// The batch's wire text, the batch cut (from its end) until the text fits
// kMaxBatchText. A lone message that does not fit is settled failed, and
// the batch left empty.
std::string encodeFitting(Hub& h, const std::string& channel, std::vector<Message>& batch,
                          size_t limit = kMaxBatchText);

// The time-out of a push: 20 s, and 1 s for every whole 64 KiB of the text.
inline base::Duration putTimeout(size_t textBytes) {
  return std::chrono::seconds(20) + std::chrono::seconds(static_cast<int64_t>(textBytes / 65536));
}

// A secure session to the peer at its known address `at` (Hub::address),
// pinned to its id, over the store's ranked addresses of it. "no address
// known for it" without one.
base::Result<sync::SecureSession> connectPeer(repo::Repo& r, const std::optional<repo::PeerInfo>& at,
                                              const base::Context& ctx, std::string_view peer,
                                              base::Duration timeout, const Dialer& d);

// A push a sending task writes itself holds at most this many messages and
// wire bytes, none with attachments: more is the push task's, so that Send
// never waits on a peer's reading or loads files.
inline constexpr size_t kAskMessages = 64;
inline constexpr size_t kAskText = 64u << 10;

// The push state: one session and one back-off per peer, used under the
// hub's pushMu_ while the push task runs (by it, and by a sending task
// that writes a push itself), by the caller alone otherwise. `now` is the
// clock of the back-off (a seam for tests).
struct Pusher {
  struct Backoff {
    base::SteadyTime next;
    base::Duration wait;
  };
  Hub& hub;
  Dialer dial;
  std::function<base::SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::map<std::string, sync::SecureSession> sessions;
  std::map<std::string, Backoff> backoff;
  // A push a sending task wrote (ask) whose answer the push task reads.
  struct Asked {
    std::string peer, channel;
    std::set<std::string> ids;
    size_t pending = 0;
    base::SteadyTime until{};  // the answer's time-out
  };
  std::optional<Asked> asked;
  uint64_t asks = 0;  // counts what ask wrote
  const base::Context* ctx = nullptr;  // the push task's, while it runs

  Pusher(Hub& h, Dialer d) : hub(h), dial(std::move(d)) {}
  ~Pusher();
  // One pass over every open channel and addressee with pending mail;
  // true when an addressee has more to take at once.
  bool pass(const base::Context& ctx);
  // Closes the sessions idle for more than 40 s.
  void dropIdle();
  // The loop: passes until the context ends.
  void run(const base::Context& ctx);
  // Writes the pending mail for `to` on the open session to it, from the
  // calling task: only a small batch, to a peer not backed off, over a
  // session in use lately, and first reads the answer to the last one
  // written so when it is arriving. False when nothing was written (the
  // push task does it then); a write that failed closes the session.
  bool ask(const std::string& channel, const std::string& to);
  // Reads and settles the answer to what ask wrote. A session that fails
  // is closed, and the next pass offers the batch again on a fresh one.
  void answer(const base::Context& ctx);
  // Waits, without the push lock, until the answer to what ask wrote has
  // begun to arrive, its time-out passes, a sending task took it, or the
  // context ends. Called by the push task without the lock.
  void awaitAsked(const base::Context& ctx);

 private:
  // What an answer (or its failure) makes of a batch: delivered, failed,
  // or the peer backed off; true when the peer has more to take at once.
  bool settle(const base::Context& ctx, const std::string& channel, const std::string& to,
              const std::set<std::string>& inBatch, size_t pending, const base::Result<sync::ChanPutAnswer>& ans);
  base::Result<sync::ChanPutAnswer> handOver(const base::Context& ctx, const std::string& peer,
                                             const std::string& channel, const std::string& text);
};

// One collect task: a channel's mail held for this node by one peer.
struct Collector {
  Hub& hub;
  Dialer dial;
  std::string channel, peer;
  // What the next request tells the peer this node refused for good.
  std::map<std::string, std::string> report;

  void run(const base::Context& ctx);
  // Takes one answer: stores it, raises the pull mark over the prefix
  // stored, and notes what to report. False when nothing came of it (the
  // next request waits a while): the whole answer was refused here, or
  // nothing could be stored and nothing is to be reported.
  bool take(const std::string& msgsText);
};

// The first 12 characters (the whole text when shorter).
inline std::string short12(std::string_view s) { return std::string(s.substr(0, 12)); }
// 24 lower-case hex digits from the system's random source.
inline std::string newID() { return base::RandomHex(12); }
// 64 lower-case hexadecimal digits.
bool isLowerHex64(std::string_view s);

// The message as an ordered JSON object (declared key order, empty optional
// keys left out); the body text must be valid JSON (an invalid one is null).
json::Ordered toJSON(const Message& m);
// The bytes a message takes once stored in an inbox: its document, every
// field (the body as its compact text), and its attachments' bytes. What a
// channel's quota counts.
int64_t storedBytes(const Message& m);
// The stored document of a message.
json::Value toDoc(const Message& m);
// A decoded JSON object back into a message; none when a field has the
// wrong type or "_id" is empty. Unknown keys are ignored.
std::optional<Message> fromJSON(const json::Value& v);
// Document texts into messages, dropping every text that does not decode.
std::vector<Message> fromDocs(const std::vector<std::string>& texts);

// The file extension kept for a media type ("" for most).
std::string_view extFor(std::string_view type);

}  // namespace quorl::channels
