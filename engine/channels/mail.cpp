// The mailbox operations: sending, accepting a pushed batch, holding mail
// for a collecting peer, waiting on the inbox, and wire batches.
#include <algorithm>
#include <set>

#include "engine/channels/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/repo/sql.h"

namespace quorl::channels {

namespace b = quorl::base;
namespace ds = quorl::docstore;
using json::Value;

namespace {

const std::map<std::string, std::string>& failedChange() {
  static const std::map<std::string, std::string> c = {
      {"status", "\"failed\""}, {"error", "\"an attachment's bytes are gone from the sending node\""}};
  return c;
}

b::SteadyTime deadlineAfter(b::Duration wait) {
  const auto now = std::chrono::steady_clock::now();
  // Far enough for any caller, near enough not to overflow the clock.
  const b::Duration cap = std::chrono::hours(24 * 365);
  return now + std::clamp(wait, b::Duration::zero(), cap);
}

// Where a message of `sender` is stored when another sender already used
// its id: the id qualified by the sender, so neither replaces the other.
std::string rekeyed(std::string_view id, std::string_view sender) {
  return std::string(id) + "@" + short12(sender);
}

}  // namespace

// Whether this node may write the collection (its primary is not another
// node). The check reads the catalogue twice (the heads of the policies
// and of the collection), and under load, with the journal's writer
// committing beside it, it was the largest cost of a message after its two
// syncs. A verdict of writable stands while no commit of this process came
// in between (a primary set elsewhere arrives by one) and for at most a
// second (another process's commits are not counted); a refusal is never
// kept.
b::Status Hub::writable(const std::string& coll) {
  const uint64_t commits = repo::CatalogueCommits();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(writableMu_);
    if (auto it = writable_.find(coll);
        it != writable_.end() && it->second.commits == commits && now - it->second.at < std::chrono::seconds(1))
      return {};
  }
  if (auto st = ds::assertWritable(*r_, coll); !st) return st;
  std::lock_guard lk(writableMu_);
  writable_[coll] = Writable{commits, now};
  return {};
}

void Hub::recheckWritable(const std::string& coll) {
  {
    std::lock_guard lk(writableMu_);
    if (!writable_.contains(coll)) return;
  }
  const uint64_t commits = repo::CatalogueCommits();
  const auto now = std::chrono::steady_clock::now();
  const bool ok = static_cast<bool>(ds::assertWritable(*r_, coll));
  std::lock_guard lk(writableMu_);
  if (ok)
    writable_[coll] = Writable{commits, now};
  else
    writable_.erase(coll);
}

b::Result<Message> Hub::Send(std::string_view channel, std::string_view to, std::string_view body,
                             std::string_view thread, std::string_view inReplyTo, std::string_view id,
                             std::vector<Attachment> attachments) {
  const std::string c(channel);
  {
    std::lock_guard lk(mu_);
    if (!channels_.contains(c))
      return b::Failf("channel %q is not open on this node: orvantis channel open %s --from <node|any>", c, c);
  }
  auto dest = Resolve(to);
  if (!dest) return b::Fail(dest.error());
  if (dest->ID == nodeID_) return b::Failf("that is this node: a message goes to another node");
  std::string bodyText = "null";
  if (!body.empty()) {
    auto v = json::ParseOrdered(body);
    if (!v) return b::Failf("message body is not JSON: %v", v.error());
    bodyText = v->dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
  }
  std::string msgID(id);
  if (!msgID.empty()) {
    // A caller that repeats an id (a retried escalation) gets the message
    // as it now stands; nothing is stored or queued twice. One whose file
    // did not take its name (the call that stored it failed) is sent anew.
    settleJournal(Outbox(c));
    if (auto text = ds::DocGet(*r_, Outbox(c), msgID); text && !text->empty()) {
      auto got = fromDocs({*text});
      if (got.size() == 1 && filesHere(got.front().Attachments)) return got.front();
    }
  } else {
    msgID = newID();
  }
  // The files are named beside the message's record, not before it.
  Kept files;
  auto kept = keep(std::move(attachments), &files);
  if (!kept) return b::Fail(kept.error());

  busy_ = b::NowMillis();
  std::unique_lock out(writeOut_);
  Message m;
  {
    std::lock_guard lk(mu_);
    countersLocked(c);
    m.Seq = ++seq_[c];
  }
  m.ID = msgID;
  m.Channel = c;
  m.From = nodeID_;
  m.FromName = nodeName_;
  m.To = dest->ID;
  m.Thread = thread;
  m.InReplyTo = inReplyTo;
  m.Body = std::move(bodyText);
  m.TS = b::NowMillis();
  m.Status = "queued";
  m.Attachments = std::move(*kept);
  // Durable in the journal; the outbox is written behind it. A collection
  // that refuses this node's writes refuses the message now.
  if (auto st = writable(Outbox(c)); !st) return b::Fail(st.error());
  if (auto put = appendWithFiles(Outbox(c), {toDoc(m)}, !m.Attachments.empty(), &files); !put)
    return b::Fail(put.error());
  {
    std::lock_guard lk(mu_);
    Hot& h = countersLocked(c);
    // With more queued than one load holds, the message waits in the
    // outbox for its turn rather than overtaking older ones.
    if (!h.truncated) h.pending.push_back(m);
  }
  out.unlock();
  // The push task would stand between the sync and the wire: this task
  // hands the message over itself when nothing else is being pushed.
  pushNow(c, m.To);
  wakeOut();
  return m;
}

b::Status Hub::appendWithFiles(const std::string& coll, std::vector<Value> docs, bool files, Kept* kept) {
  if (!files) return journal_->Append(coll, std::move(docs));
  // Neither side needs the other first: a record replayed without its files
  // was never acknowledged, and the replay leaves it out (filesWhole); a
  // file named without its record is swept at the next start. Each file is
  // synced before it takes its name, so a name never stands for bytes the
  // disk does not hold. The folder is synced even when nothing was named
  // here, as the message that named a file already there may not have
  // synced its name yet.
  b::Status named;
  b::Task sync([&] {
    if (kept) {
      if (failNames_ > 0) {
        --failNames_;
        named = b::Fail(transient(b::Error::New("rename: a failure the test asked for")));
      } else if (auto st = kept->Name(); !st) {
        named = b::Fail(transient(st.error()));
      }
    }
    if (named) named = syncFiles();
  });
  // No record when only files of messages stored before are named again.
  auto put = docs.empty() ? b::Status{} : journal_->Append(coll, std::move(docs));
  sync.Join();
  if (!put) {
    unnamedKept_ = true;
    return put;
  }
  return named;
}

bool Hub::pushNow(const std::string& channel, const std::string& to) {
  if (noPush_ || collects(to) || Stopped()) return false;
  std::unique_lock lk(pushMu_, std::try_to_lock);
  if (!lk || !pusher_) return false;
  return pusher_->ask(channel, to);
}

b::Result<std::vector<std::string>> Hub::Accept(std::string_view sender, std::string_view channel,
                                                std::vector<Message> msgs) {
  auto got = acceptBatch(sender, channel, std::move(msgs));
  if (!got) return b::Fail(got.error());
  if (got->arrived) wakeIn();
  if (got->acked.empty() && !got->last.empty()) return b::Fail(b::Error::New(got->last));
  return std::move(got->acked);
}

namespace {

// Why a peer's message may not be stored as it is: a field of an id, a
// name or a type longer than any this system makes. Empty when none is.
std::string overlongField(const Message& m) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"_id", &m.ID}, {"thread", &m.Thread}, {"in_reply_to", &m.InReplyTo}, {"from_name", &m.FromName}};
  for (const auto& [name, text] : fields)
    if (text->size() > kMaxFieldBytes)
      return b::Sprintf("its %q is %d bytes, more than %d", name, int64_t(text->size()), int64_t(kMaxFieldBytes));
  for (const auto& a : m.Attachments)
    if (a.Name.size() > kMaxFieldBytes || a.Type.size() > kMaxFieldBytes)
      return b::Sprintf("an attachment's name or type is more than %d bytes", int64_t(kMaxFieldBytes));
  return {};
}

}  // namespace

b::Result<Hub::Accepted> Hub::acceptBatch(std::string_view sender, std::string_view channel,
                                          std::vector<Message> msgs) {
  const std::string c(channel), p(sender);
  if (auto st = validateChannelName(c); !st) return b::Fail(st.error());
  bool anyone = false;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(c);
    if (it == channels_.end()) return b::Failf("channel %q is not open on %s", c, nodeName_);
    if (!allowed(it->second.From, p))
      return b::Failf("channel %q on %s does not accept messages from %s", c, nodeName_, short12(p));
    anyone = std::find(it->second.From.begin(), it->second.From.end(), "any") != it->second.From.end();
  }
  const int64_t quota = anyone ? AnyoneQuotaBytes() : INT64_MAX;
  int64_t stored = 0, adding = 0;  // the inbox's bytes, and this batch's so far
  busy_ = b::NowMillis();
  std::lock_guard in(writeIn_);
  std::optional<int64_t> known;
  {
    std::lock_guard lk(mu_);
    Hot& h = countersLocked(c);
    if (auto s = h.seen.find(p); s != h.seen.end()) known = s->second;
  }
  const int64_t seen = known ? *known : lastSeqFrom(c, p);
  int64_t top = seen;

  // The inbox's documents under every id this batch may use, read once:
  // the duplicate test and the guard against one sender's id replacing
  // another sender's message.
  Accepted out;
  std::vector<Message*> candidates;
  std::vector<std::string> lookup;
  for (auto& m : msgs) {
    if (m.ID.empty()) continue;
    if (m.From != p || m.To != nodeID_ || m.Channel != c) {
      // Not the asker's mail to this node here: nothing to store, ever.
      out.refused[m.ID] = b::Sprintf("message %s is not from %s to %s on %q", short12(m.ID), short12(p),
                                     short12(nodeID_), c);
      continue;
    }
    candidates.push_back(&m);
    lookup.push_back(m.ID);
    lookup.push_back(rekeyed(m.ID, p));
  }
  std::map<std::string, std::string> storedFrom;  // inbox id -> its sender
  if (!candidates.empty()) {
    if (auto st = indexInbox(c); !st) return b::Fail(st.error());
    std::lock_guard lk(mu_);
    stored = countersLocked(c).inboxBytes;
    const auto& index = *countersLocked(c).inboxFrom;
    for (const auto& id : lookup)
      if (auto it = index.find(id); it != index.end()) storedFrom[id] = it->second;
  }

  std::vector<Value> docs;
  bool files = false;  // whether a message of the batch names an attachment
  Kept written;        // the batch's new files, named beside its record
  std::vector<Message> arrived;
  std::vector<std::string>& acked = out.acked;
  std::set<std::string> inBatch;
  std::string& refusal = out.last;
  for (Message* mp : candidates) {
    Message& m = *mp;
    const std::string original = m.ID;
    std::string key = original;
    if (auto s = storedFrom.find(key); s != storedFrom.end() && s->second != p) {
      key = rekeyed(original, p);
      if (auto r = storedFrom.find(key); r != storedFrom.end() && r->second != p) {
        refusal = b::Sprintf("message %s: %v", short12(original),
                             b::Errorf("its id is taken in this inbox by other senders"));
        out.refused[original] = refusal;
        continue;
      }
    }
    const bool held = storedFrom.contains(key);
    if ((m.Seq <= seen && held) || inBatch.contains(key)) {
      // A stored message whose file did not take its name (an I/O error
      // after its record was synced) is acknowledged only once the file is
      // here: the bytes it brings again are kept again.
      if (!inBatch.contains(key) && !filesHere(m.Attachments)) {
        auto kept = keep(std::move(m.Attachments), &written);
        if (!kept) {
          refusal = b::Sprintf("message %s: %v", short12(original), kept.error());
          if (!b::As<Transient>(kept.error())) out.refused[original] = refusal;
          continue;
        }
        files = true;
      }
      acked.push_back(original);
      continue;
    }
    if (auto why = overlongField(m); !why.empty()) {
      refusal = b::Sprintf("message %s: %s", short12(original), why);
      out.refused[original] = refusal;
      continue;
    }
    // A channel anyone may send to would let one peer fill the disk: what
    // counts is what the message stores, every field of it.
    const int64_t size = storedBytes(m);
    if (stored + adding + size > quota) {
      refusal = b::Sprintf("message %s: %v", short12(original),
                           b::Errorf("channel %q on %s is full: its mail from anyone holds %d of %d bytes "
                                     "(QUORL_CHANNEL_ANYONE_QUOTA_MB)",
                                     c, nodeName_, stored + adding, quota));
      out.refused[original] = refusal;
      continue;
    }
    auto kept = keep(std::move(m.Attachments), &written);
    if (!kept) {
      refusal = b::Sprintf("message %s: %v", short12(original), kept.error());
      // A file this node could not write may be written next time; bytes
      // that do not match their digest never will.
      if (!b::As<Transient>(kept.error())) out.refused[original] = refusal;
      continue;
    }
    m.Attachments = std::move(*kept);
    files = files || !m.Attachments.empty();
    m.ID = key;
    m.Status.clear();
    {
      std::lock_guard lk(mu_);
      m.RSeq = ++rseq_[c];
    }
    docs.push_back(toDoc(m));
    adding += size;
    arrived.push_back(m);
    acked.push_back(original);
    inBatch.insert(key);
    top = std::max(top, m.Seq);
  }

  if (!docs.empty() || !written.files.empty()) {
    b::Status put = writable(Inbox(c));
    if (put) put = appendWithFiles(Inbox(c), std::move(docs), files, &written);
    if (!put) {
      // The receive numbers taken above are gone with the write: the next
      // use rebuilds counters, pending list and ring from the collections.
      std::lock_guard lk(mu_);
      loaded_[c] = false;
      return b::Fail(put.error());
    }
  }
  {
    // In one hold of the lock, before the readers are woken: they take it
    // next.
    std::lock_guard lk(mu_);
    Hot& h = countersLocked(c);
    if (!arrived.empty()) {
      arrivedLocked(h, arrived);
      h.inboxBytes += adding;
      if (h.inboxFrom)
        for (const auto& m : arrived) (*h.inboxFrom)[m.ID] = m.From;
    }
    auto s = h.seen.find(p);
    if (s == h.seen.end() || s->second < top) h.seen[p] = top;
  }
  out.arrived = !arrived.empty();
  for (const auto& id : acked) out.refused.erase(id);
  return out;
}

b::Result<std::vector<Message>> Hub::Held(const b::Context& ctx, std::string_view asker, std::string_view channel,
                                          int64_t after, b::Duration wait) {
  const std::string c(channel), q(asker);
  if (auto st = validateChannelName(c); !st) return b::Fail(st.error());
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Any proven node may ask: the table of askers forgets the ones that
    // no longer count, and never holds more than kAskedMax.
    if (asked_.size() >= kAskedMax && !asked_.contains(q)) {
      std::erase_if(asked_, [&](const auto& e) { return now - e.second >= kCollecting; });
      while (asked_.size() >= kAskedMax)
        asked_.erase(std::min_element(asked_.begin(), asked_.end(),
                                      [](const auto& x, const auto& y) { return x.second < y.second; }));
    }
    asked_[q] = now;
    auto it = channels_.find(c);
    if (it == channels_.end()) return b::Failf("channel %q is not open on %s", c, nodeName_);
    if (!allowed(it->second.From, q)) return b::Failf("channel %q on %s is not open to %s", c, nodeName_, short12(q));
  }
  if (after > 0)
    settle(c, [&](const Message& m) { return m.To == q && m.Seq <= after; }, delivered());
  const auto deadline = deadlineAfter(wait);
  for (;;) {
    const uint64_t signal = outSignal();
    auto pend = pendingFor(c, q, after);
    if (!pend.empty()) {
      auto batch = load(c, pend);
      if (!batch.empty()) return batch;
      continue;  // every one of them lost its files and is settled now
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::vector<Message>{};
    // Not woken: the time is up, the caller gave up or the hub stopped.
    if (!waitSignal(ctx, deadline, outChanged_, outSignal_, signal)) return std::vector<Message>{};
  }
}

void Hub::Delivered(std::string_view channel, const std::vector<std::string>& ids) {
  if (ids.empty() || !validChannel(channel)) return;
  const std::set<std::string> want(ids.begin(), ids.end());
  settle(std::string(channel), [&](const Message& m) { return want.contains(m.ID); }, delivered());
}

std::map<std::string, std::vector<Message>> Hub::Queued(std::string_view channel) {
  if (!validChannel(channel)) return {};
  std::lock_guard lk(mu_);
  Hot& h = countersLocked(std::string(channel));
  std::map<std::string, std::vector<Message>> out;
  for (const auto& m : h.pending) out[m.To].push_back(m);
  return out;
}

b::Result<Hub::Waited> Hub::Wait(const b::Context& ctx, std::string_view channel, int64_t after, b::Duration wait) {
  const std::string c(channel);
  {
    std::lock_guard lk(mu_);
    if (!channels_.contains(c)) return b::Failf("channel %q is not open on this node", c);
    if (after < 0) {
      countersLocked(c);
      return Waited{{}, rseq_[c]};
    }
  }
  const auto deadline = deadlineAfter(wait);
  for (;;) {
    uint64_t signal;
    {
      std::lock_guard lk(mu_);
      signal = inSignal_;
    }
    auto [msgs, covered] = recent(c, after);
    if (!covered) {
      // Older than the ring: read the inbox itself. A missing inbox is no
      // error here; the document store answers it with no documents.
      settleJournal(Inbox(c));
      ds::FindOpts o;
      o.Sort = {{"rseq", false}};
      o.Limit = static_cast<int64_t>(kRecentMax);
      auto found = ds::docFindCore(*r_, Inbox(c), Value{{"rseq", {{"$gt", after}}}}, o, false);
      if (!found) return b::Fail(found.error());
      msgs = fromDocs(found->Docs);
      std::stable_sort(msgs.begin(), msgs.end(), [](const Message& x, const Message& y) { return x.RSeq < y.RSeq; });
    }
    if (!msgs.empty()) {
      located(msgs);
      const int64_t cursor = msgs.back().RSeq;
      return Waited{std::move(msgs), cursor};
    }
    if (std::chrono::steady_clock::now() >= deadline) return Waited{{}, after};
    if (!waitSignal(ctx, deadline, inChanged_, inSignal_, signal)) return Waited{{}, after};
  }
}

std::vector<Message> Hub::load(std::string_view channel, const std::vector<Message>& pending) {
  if (!validChannel(channel)) return {};
  std::vector<Message> batch;
  std::set<std::string> lost;
  int64_t total = 0;
  for (const auto& m : pending) {
    if (m.Attachments.empty()) {
      batch.push_back(m);
      continue;
    }
    int64_t sum = total;
    for (const auto& a : m.Attachments) sum += a.Size;
    if (!batch.empty() && sum > kMaxAttachmentBytes) break;
    Message copy = m;
    bool whole = true;
    for (auto& a : copy.Attachments) {
      const std::string path = FilePath(a);
      // The text is made as the file is read: no copy of the bytes is held.
      auto text = path.empty() ? b::Result<std::string>(b::Failf("no file for digest %q", a.SHA256))
                               : b::Base64OfFile(path);
      if (!text) {
        logf_("channel %s: message %s cannot be delivered, its attachment %q is gone from this node: %v",
              std::string(channel), short12(m.ID), a.Name, text.error());
        whole = false;
        break;
      }
      a.Data = std::move(*text);
      a.Path.clear();
    }
    if (!whole) {
      lost.insert(m.ID);
      continue;
    }
    batch.push_back(std::move(copy));
    total = sum;
  }
  if (!lost.empty())
    settle(std::string(channel), [&](const Message& m) { return lost.contains(m.ID); }, failedChange());
  return batch;
}

}  // namespace quorl::channels
