// Per-channel state in memory (counters, pending list, ring, highest seen)
// and the status recorder that writes settled outbox statuses in batches.
#include <algorithm>

#include "engine/channels/internal.h"
#include "engine/docstore/docstore.h"

namespace quorl::channels {

namespace b = quorl::base;
namespace ds = quorl::docstore;
using json::Value;

namespace {

// The newest live documents matching `filter`, sorted by one field.
std::vector<std::string> findSorted(repo::Repo& r, const std::string& coll, const Value& filter,
                                    const std::string& field, bool desc, int64_t limit) {
  ds::FindOpts o;
  o.Sort = {{field, desc}};
  o.Limit = limit;
  auto got = ds::docFindCore(r, coll, filter, o, false);
  return got ? got->Docs : std::vector<std::string>{};
}

}  // namespace

int64_t Hub::topNumber(const std::string& coll, const std::string& field) {
  settleJournal(coll);
  auto docs = findSorted(*r_, coll, Value::object(), field, true, 1);
  if (docs.empty()) return 0;
  auto v = json::Parse(docs.front());
  if (!v || !v->is_object()) return 0;
  auto it = v->find(field);
  if (it == v->end() || !it->is_number()) return 0;
  return static_cast<int64_t>(it->get<double>());
}

Hub::Hot& Hub::countersLocked(const std::string& channel) {
  auto& loaded = loaded_[channel];
  if (!loaded) {
    loaded = true;
    seq_[channel] = topNumber(Outbox(channel), "seq");
    rseq_[channel] = topNumber(Inbox(channel), "rseq");
    loadHotLocked(channel);
  }
  Hot& h = *hot_[channel];
  refillLocked(channel, h);
  return h;
}

void Hub::loadHotLocked(const std::string& channel) {
  auto h = std::make_unique<Hot>();
  h->ringFrom = rseq_[channel];
  h->truncated = true;  // nothing loaded yet: the refill below loads the first part
  h->loadedTo = 0;
  hot_[channel] = std::move(h);
  refillLocked(channel, *hot_[channel]);
}

void Hub::refillLocked(const std::string& channel, Hot& h) {
  if (!h.pending.empty() || !h.truncated) return;
  settleJournal(Outbox(channel));
  Value filter = {{"status", "queued"}};
  if (h.loadedTo > 0) filter["seq"] = {{"$gt", h.loadedTo}};
  auto docs = findSorted(*r_, Outbox(channel), filter, "seq", false, static_cast<int64_t>(pendingLimit_));
  h.truncated = docs.size() >= pendingLimit_;
  h.pending = fromDocs(docs);
  std::stable_sort(h.pending.begin(), h.pending.end(),
                   [](const Message& x, const Message& y) { return x.Seq < y.Seq; });
  if (!h.pending.empty()) h.loadedTo = std::max(h.loadedTo, h.pending.back().Seq);
}

int64_t Hub::lastSeqFrom(const std::string& channel, std::string_view sender) {
  settleJournal(Inbox(channel));
  auto docs = findSorted(*r_, Inbox(channel), Value{{"from", std::string(sender)}}, "seq", true, 1);
  auto msgs = fromDocs(docs);
  return msgs.empty() ? 0 : msgs.front().Seq;
}

// Called with writeIn_ held, so no arrival is stored while the inbox is
// read; a failed write drops the channel's state and with it this index.
b::Status Hub::indexInbox(const std::string& channel) {
  {
    std::lock_guard lk(mu_);
    if (countersLocked(channel).inboxFrom) return {};
  }
  settleJournal(Inbox(channel));
  auto found = ds::docFindCore(*r_, Inbox(channel), Value::object(), {}, false);
  if (!found) return b::Fail(found.error());
  std::unordered_map<std::string, std::string> index;
  index.reserve(found->Docs.size());
  int64_t bytes = 0;
  for (const auto& text : found->Docs) {
    bytes += int64_t(text.size());
    auto v = json::Parse(text);
    if (!v || !v->is_object()) continue;
    if (auto at = v->find("attachments"); at != v->end() && at->is_array())
      for (const auto& a : *at)
        if (auto sz = a.find("size"); a.is_object() && sz != a.end() && sz->is_number_integer())
          bytes += std::max<int64_t>(0, sz->get<int64_t>());
    auto id = v->find("_id");
    auto from = v->find("from");
    if (id == v->end() || !id->is_string()) continue;
    index[id->get<std::string>()] = from != v->end() && from->is_string() ? from->get<std::string>() : std::string();
  }
  std::lock_guard lk(mu_);
  Hot& h = countersLocked(channel);
  h.inboxFrom = std::move(index);
  h.inboxBytes = bytes;
  return {};
}

std::vector<Message> Hub::pendingFor(std::string_view channel, std::string_view to, int64_t after, size_t most) {
  if (!validChannel(channel)) return {};
  std::lock_guard lk(mu_);
  Hot& h = countersLocked(std::string(channel));
  std::vector<Message> out;
  for (const auto& m : h.pending)
    if (m.To == to && m.Seq > after) {
      if (out.size() == most) break;
      out.push_back(m);
    }
  return out;
}

void Hub::settle(const std::string& channel, const std::function<bool(const Message&)>& pred,
                 std::map<std::string, std::string> change) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    Hot& h = countersLocked(channel);
    std::vector<Message> keepList;
    for (auto& m : h.pending) {
      if (pred(m))
        ids.push_back(m.ID);
      else
        keepList.push_back(std::move(m));
    }
    h.pending = std::move(keepList);
    refillLocked(channel, h);
  }
  if (!ids.empty()) record(channel, std::move(ids), std::move(change), nullptr);
}

void Hub::arrivedLocked(Hot& h, const std::vector<Message>& msgs) {
  h.ring.insert(h.ring.end(), msgs.begin(), msgs.end());
  if (h.ring.size() > kRing) {
    const size_t drop = h.ring.size() - kRing;
    h.ringFrom = h.ring[drop - 1].RSeq;
    h.ring.erase(h.ring.begin(), h.ring.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::pair<std::vector<Message>, bool> Hub::recent(const std::string& channel, int64_t after) {
  std::lock_guard lk(mu_);
  Hot& h = countersLocked(channel);
  if (after < h.ringFrom) return {{}, false};
  std::vector<Message> out;
  for (const auto& m : h.ring) {
    if (m.RSeq <= after) continue;
    out.push_back(m);
    if (out.size() == kRecentMax) break;
  }
  return {std::move(out), true};
}

std::map<std::string, std::string> Hub::delivered() {
  return {{"status", "\"delivered\""}, {"delivered_ts", std::to_string(b::NowMillis())}};
}

void Hub::record(std::string channel, std::vector<std::string> ids, std::map<std::string, std::string> change,
                 std::shared_ptr<std::promise<void>> done) {
  {
    std::lock_guard lk(recMu_);
    if (recStop_) {
      // The hub has stopped: nothing will write this. A flush must not wait.
      if (done) done->set_value();
      return;
    }
    recs_.push_back(Mark{std::move(channel), std::move(ids), std::move(change), std::move(done)});
    recKicked_ = true;
    if (!recStarted_) {
      recStarted_ = true;
      recTask_ = b::Task([this] { recorder(); });
    }
  }
  recCv_.notify_all();
}

void Hub::recorder() {
  std::unique_lock lk(recMu_);
  for (;;) {
    recCv_.wait(lk, [&] { return recKicked_ || recStop_; });
    if (recStop_ && recs_.empty()) return;
    recKicked_ = false;
    const auto start = std::chrono::steady_clock::now();
    // Hold the batch while the hub is busy, so that settling never slows
    // sending or accepting; a flush request or the stop ends the hold.
    for (;;) {
      const bool flush = recStop_ || std::any_of(recs_.begin(), recs_.end(), [](const Mark& m) { return m.done; });
      const auto quiet = std::chrono::milliseconds(b::NowMillis() - busy_.load());
      const auto now = std::chrono::steady_clock::now();
      if (flush || quiet >= quiet_ || now - start >= hold_) break;
      const auto step = std::min<b::Duration>(kRecorderStep, quiet_ - quiet);
      recCv_.wait_for(lk, step);
    }
    auto marks = std::move(recs_);
    recs_.clear();
    lk.unlock();
    writeMarks(marks);
    lk.lock();
  }
}

void Hub::writeMarks(std::vector<Mark>& marks) {
  struct Group {
    std::string channel;
    std::string status;
    std::vector<std::string> ids;
    std::map<std::string, std::string> set;
  };
  std::vector<Group> groups;
  for (const auto& m : marks) {
    if (m.ids.empty()) continue;
    std::string status;
    if (auto it = m.set.find("status"); it != m.set.end())
      if (auto v = json::Parse(it->second); v && v->is_string()) status = v->get<std::string>();
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.channel == m.channel && x.status == status; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{m.channel, status, {}, {}});
    g->ids.insert(g->ids.end(), m.ids.begin(), m.ids.end());
    g->set = m.set;  // the last mark's change serves the group: one delivered_ts
  }
  for (const auto& g : groups) {
    // The update finds only what the collection holds.
    settleJournal(Outbox(g.channel));
    Value set = Value::object();
    for (const auto& [k, text] : g.set) set[k] = json::Parse(text).value_or(Value());
    std::lock_guard lk(writeOut_);
    auto res = ds::DocUpdate(*r_, Outbox(g.channel), Value{{"_id", {{"$in", g.ids}}}}, Value{{"$set", set}}, true,
                             false);
    // A failed update leaves the documents "queued": they are offered again
    // after the next start, and the receiver knows them.
    if (!res) logf_("channel %s: recording %d status change(s): %v", g.channel, g.ids.size(), res.error());
  }
  for (auto& m : marks)
    if (m.done) m.done->set_value();
}

void Hub::Flush() {
  // Outboxes and inboxes alike: the hub's own readers drain first, but
  // others (the console, queries, replication) read the collections.
  if (auto st = journal_->Drain(); !st)
    logf_("channel mail: writing the journal into the mailboxes: %v (kept, tried again)", st.error());
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  record("", {}, {}, done);
  fut.wait_for(kFlushMax);
}

void Hub::Stop() {
  std::lock_guard stop(stopMu_);
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  inChanged_.notify_all();
  outChanged_.notify_all();
  wakeWatchers();
  // The journal's records reach their collections before the recorder's
  // last status changes do.
  journal_->Stop();
  {
    std::lock_guard lk(recMu_);
    recStop_ = true;
  }
  recCv_.notify_all();
  // The recorder writes what is queued before it ends.
  recTask_.Join();
  releaseFiles();
}

}  // namespace quorl::channels
