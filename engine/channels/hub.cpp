// The hub itself: its state file "channels.json", the channel table, the
// resolution of node names, the pull marks and the two wake signals.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "engine/channels/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/repo/sql.h"

namespace quorl::channels {

namespace b = quorl::base;
using json::Ordered;
using json::Value;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::vector<std::string> textList(const Value& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// Writes the whole file under the one temporary name "<path>.tmp", then
// renames it over the old one: a crash in between leaves the old file whole.
b::Status replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return b::Fail(b::SysError("open", tmp, errno));
  auto st = b::WriteAllFD(fd, data);
  if (st && ::fsync(fd) != 0) st = b::Fail(b::SysError("fsync", tmp, errno));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = b::Fail(b::SysError("rename", tmp, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

struct Hub::Watchers {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::function<void()>> wakes;
};

Hub::Hub(std::shared_ptr<repo::Repo> r, b::Log log)
    : r_(std::move(r)),
      logf_(std::move(log)),
      nodeID_(r_->Config.NodeID),
      nodeName_(r_->Config.NodeName),
      watchers_(std::make_shared<Watchers>()) {
  // Before the journal's replay: a hub alone here replays every journal
  // a hub that did not stop left.
  filesAlone_ = lockFiles();
  journal_ = std::make_unique<Journal>(
      (std::filesystem::path(r_->Root) / "channel-journal").string(),
      [this](const std::string& coll, std::vector<Value> docs) -> b::Status {
        auto put = docstore::DocPutTS(*r_, coll, std::move(docs));
        if (!put) return b::Fail(put.error());
        // The batch's commit would have the next message check the
        // collection again, on its way: the writer checks it now instead.
        recheckWritable(coll);
        return {};
      },
      logf_, [this](const Value& doc) { return filesWhole(doc); });
  auto text = b::ReadFile((std::filesystem::path(r_->Root) / "channels.json").string());
  if (!text) return;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return;
  if (auto it = v->find("channels"); it != v->end() && it->is_object())
    for (const auto& [name, o] : it->items()) {
      if (!o.is_object()) continue;
      // A name that no longer passes (an edited file) would name a
      // collection: such a channel is not open.
      if (!validChannel(name)) continue;
      Opened op;
      if (auto f = o.find("from"); f != o.end()) op.From = textList(*f);
      if (auto f = o.find("collect_from"); f != o.end()) op.CollectFrom = textList(*f);
      channels_[name] = std::move(op);
    }
  if (auto it = v->find("pulled"); it != v->end() && it->is_object())
    for (const auto& [name, o] : it->items()) {
      if (!o.is_object() || !validChannel(name)) continue;
      for (const auto& [peer, n] : o.items())
        if (n.is_number()) pulled_[name][peer] = n.get<int64_t>();
    }
}

std::shared_ptr<Hub> Hub::New(std::shared_ptr<repo::Repo> r, b::Log log) {
  auto* raw = new Hub(r, std::move(log));
  std::shared_ptr<Hub> h(raw);
  // What an earlier process acknowledged and did not write reaches the
  // collections before anything reads them; what fails stays journaled.
  if (auto st = h->journal_->Drain(); !st)
    h->logf_("channel mail: writing the journal into the mailboxes: %v (kept, tried again)", st.error());
  h->claimFiles();
  // No task of the hub may outlive the store it writes to.
  r->OnClose([w = std::weak_ptr<Hub>(h)] {
    if (auto hub = w.lock()) hub->Stop();
  });
  return h;
}

Hub::~Hub() { Stop(); }

void Hub::settleJournal(const std::string& coll) {
  if (!journal_->Holds(coll)) return;
  if (auto st = journal_->Drain(); !st)
    logf_("channel mail: writing the journal into the mailboxes: %v (kept, tried again)", st.error());
}

std::string Hub::Outbox(std::string_view channel) const {
  return "channel." + std::string(channel) + ".out_" + short12(nodeID_);
}
std::string Hub::Inbox(std::string_view channel) const {
  return "channel." + std::string(channel) + ".in_" + short12(nodeID_);
}

void Hub::saveLocked() {
  Ordered chans = Ordered::object();
  for (const auto& [name, op] : channels_) {
    Ordered o = Ordered::object();
    o["from"] = op.From;
    if (!op.CollectFrom.empty()) o["collect_from"] = op.CollectFrom;
    chans[name] = std::move(o);
  }
  Ordered st = Ordered::object();
  st["channels"] = std::move(chans);
  Ordered marks = Ordered::object();
  for (const auto& [name, peers] : pulled_)
    if (!peers.empty()) marks[name] = peers;
  if (!marks.empty()) st["pulled"] = std::move(marks);
  // The table in memory stays authoritative when the file cannot be
  // written; the next change tries again.
  const std::string path = (std::filesystem::path(r_->Root) / "channels.json").string();
  if (auto w = replaceFile(path, st.dump(1, ' ', false, Ordered::error_handler_t::replace)); !w)
    logf_("channels: saving %s: %v", path, w.error());
}

b::Status Hub::validateChannelName(std::string_view channel) const {
  if (!validChannel(channel))
    return b::Failf("channel name %q: lower-case letters, digits, - and _, at most 48", channel);
  return {};
}

b::Status Hub::Open(std::string_view channel, const std::vector<std::string>& from,
                    const std::vector<std::string>& collect) {
  if (auto st = validateChannelName(channel); !st) return st;
  if (from.empty()) return b::Failf("say who may send here: node ids or names, or 'any'");
  Opened op;
  for (const auto& f : from) {
    if (f == "any") {
      op.From = {"any"};
      break;
    }
    auto n = Resolve(f);
    if (!n) return b::Fail(n.error());
    op.From.push_back(n->ID);
  }
  for (const auto& c : collect) {
    auto n = Resolve(c);
    if (!n) return b::Fail(n.error());
    op.CollectFrom.push_back(n->ID);
  }
  {
    std::lock_guard lk(mu_);
    channels_[std::string(channel)] = std::move(op);
    saveLocked();
  }
  wakeOut();
  return {};
}

void Hub::Close(std::string_view channel) {
  std::lock_guard lk(mu_);
  channels_.erase(std::string(channel));
  saveLocked();
}

std::map<std::string, Opened> Hub::Channels() const {
  std::lock_guard lk(mu_);
  return channels_;
}

// Every Send resolves its addressee, and reading the peer table was a
// tenth of a message's own work: an answer stands while no catalogue commit
// of this process came in between (the table changes by one) and for at
// most a second (another process's are not counted), as the writability
// verdict does. Failures are never kept.
b::Result<NodeRef> Hub::Resolve(std::string_view text) const {
  const std::string t(trim(text));
  if (t.empty()) return b::Failf("no node named");
  if (t == nodeID_ || t == nodeName_ || (t.size() >= 8 && nodeID_.starts_with(t))) return NodeRef{nodeID_, nodeName_};
  const uint64_t commits = repo::CatalogueCommits();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(resolvedMu_);
    if (auto it = resolved_.find(t);
        it != resolved_.end() && it->second.commits == commits && now - it->second.at < std::chrono::seconds(1))
      return it->second.ref;
  }
  auto got = resolvePeer(t);
  if (got) {
    std::lock_guard lk(resolvedMu_);
    if (resolved_.size() >= 256) resolved_.clear();
    resolved_[t] = Resolved{*got, commits, now};
  }
  return got;
}

b::Result<NodeRef> Hub::resolvePeer(const std::string& t) const {
  auto peers = r_->KnownPeers(0);
  if (isLowerHex64(t)) {
    NodeRef n{t, ""};
    if (peers)
      for (const auto& p : *peers)
        if (p.NodeID == t) {
          n.Name = p.Name;
          break;
        }
    return n;
  }
  if (!peers) return b::Fail(peers.error());
  std::map<std::string, std::string> found;
  for (const auto& p : *peers)
    if (p.NodeID == t || p.Name == t || (t.size() >= 8 && p.NodeID.starts_with(t))) found.emplace(p.NodeID, p.Name);
  if (found.size() == 1) return NodeRef{found.begin()->first, found.begin()->second};
  if (found.size() > 1) return b::Failf("%q is %d different peers; use a node id", t, found.size());
  return b::Failf("no peer called %q in this node's peer table (a node id, its first 8+ characters, or a name)", t);
}

bool Hub::allowed(const std::vector<std::string>& from, std::string_view node) {
  for (const auto& f : from)
    if (f == "any" || f == node) return true;
  return false;
}

int64_t Hub::pulled(std::string_view channel, std::string_view peer) const {
  std::lock_guard lk(mu_);
  auto c = pulled_.find(std::string(channel));
  if (c == pulled_.end()) return 0;
  auto p = c->second.find(std::string(peer));
  return p == c->second.end() ? 0 : p->second;
}

void Hub::setPulled(std::string_view channel, std::string_view peer, int64_t n) {
  if (!validChannel(channel)) return;
  std::lock_guard lk(mu_);
  auto& mark = pulled_[std::string(channel)][std::string(peer)];
  if (n <= mark) return;
  mark = n;
  saveLocked();
}

bool Hub::collects(std::string_view peer) const {
  std::lock_guard lk(mu_);
  auto it = asked_.find(std::string(peer));
  return it != asked_.end() && std::chrono::steady_clock::now() - it->second < kCollecting;
}

void Hub::wakeIn() {
  {
    std::lock_guard lk(mu_);
    ++inSignal_;
  }
  inChanged_.notify_all();
  wakeWatchers();
}

void Hub::wakeWatchers() {
  // Under the registry's lock, so that a handle dropped is never called
  // after: the waker only passes the news on.
  std::lock_guard lk(watchers_->mu);
  for (auto& [_, wake] : watchers_->wakes) wake();
}

uint64_t Hub::InSignal() const {
  std::lock_guard lk(mu_);
  return inSignal_;
}

bool Hub::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

std::shared_ptr<void> Hub::WatchIn(uint64_t seen, std::function<void()> wake) {
  struct Registration {
    std::shared_ptr<Watchers> w;
    uint64_t id;
    ~Registration() {
      std::lock_guard lk(w->mu);
      w->wakes.erase(id);
    }
  };
  std::lock_guard lk(watchers_->mu);
  const uint64_t id = ++watchers_->next;
  watchers_->wakes.emplace(id, wake);
  std::shared_ptr<Registration> reg(new Registration{watchers_, id});
  if (InSignal() != seen || Stopped()) wake();
  return reg;
}

void Hub::wakeOut() {
  {
    std::lock_guard lk(mu_);
    ++outSignal_;
  }
  outChanged_.notify_all();
}

uint64_t Hub::outSignal() const {
  std::lock_guard lk(mu_);
  return outSignal_;
}

bool Hub::waitOut(const b::Context& ctx, b::SteadyTime deadline, uint64_t seen) {
  return waitSignal(ctx, deadline, outChanged_, outSignal_, seen);
}

bool Hub::waitSignal(const b::Context& ctx, b::SteadyTime deadline, std::condition_variable& cv,
                     const uint64_t& signal, uint64_t seen) {
  // Registered before the lock is taken: the callback takes it, and runs at
  // once when the context has already ended. Unregistered after it is let go.
  auto reg = ctx.OnDone([this, &cv] {
    { std::lock_guard lk(mu_); }
    cv.notify_all();
  });
  std::unique_lock lk(mu_);
  cv.wait_until(lk, deadline, [&] { return signal != seen || stopped_ || ctx.Done(); });
  return signal != seen && !stopped_;
}

}  // namespace quorl::channels
