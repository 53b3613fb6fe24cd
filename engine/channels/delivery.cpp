// Delivery between nodes: the driver (Run), the push task, the collect
// tasks, and the serving side of "chan-put" and "chan-wait".
//
// Everything here goes over the secure wire, pinned to the peer's node id,
// and everything served is taken as from the node id that wire proved.
#include <algorithm>
#include <set>

#include "engine/channels/internal.h"
#include "engine/peersync/peersync.h"

namespace quorl::channels {

namespace b = quorl::base;
using json::Value;

namespace {

// The ids of an acknowledgement text; an undecodable one names none.
std::set<std::string> ackedIDs(std::string_view text) {
  std::set<std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& x : *v)
    if (x.is_string()) out.insert(x.get<std::string>());
  return out;
}

// A refusal report (id -> reason) from its JSON text; anything else names
// none. Reasons are cut to kReasonMax bytes: they are stored on this node.
std::map<std::string, std::string> reasons(std::string_view text) {
  std::map<std::string, std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return out;
  for (const auto& [id, why] : v->items())
    if (why.is_string()) out[id] = why.get<std::string>().substr(0, kReasonMax);
  return out;
}

std::string reportText(const std::map<std::string, std::string>& why) {
  if (why.empty()) return {};
  Value o = Value::object();
  for (const auto& [id, text] : why) o[id] = text;
  return o.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

std::string encodeFitting(Hub& h, const std::string& channel, std::vector<Message>& batch, size_t limit) {
  std::string text = EncodeMessages(batch);
  while (text.size() > limit && batch.size() > 1) {
    batch.resize(batch.size() / 2);
    text = EncodeMessages(batch);
  }
  if (text.size() <= limit) return text;
  // One message no peer could read: it would be offered for ever.
  const std::string why = b::Sprintf("message %s is %d bytes on the wire, more than a peer reads (%d)",
                                     short12(batch[0].ID), text.size(), limit);
  h.logf_("channel %s: %s", channel, why);
  h.failed(channel, batch[0].To, {{batch[0].ID, why}});
  batch.clear();
  return {};
}

// ------------------------------------------------------------ dialling

std::optional<repo::PeerInfo> Hub::address(std::string_view peer) const {
  auto peers = r_->KnownPeers(0);
  if (!peers) return std::nullopt;
  for (const auto& p : *peers)
    if (p.NodeID == peer && !p.Host.empty() && p.Port > 0) return p;
  return std::nullopt;
}

b::Result<sync::SecureSession> connectPeer(repo::Repo& r, const std::optional<repo::PeerInfo>& at,
                                           const b::Context& ctx, std::string_view peer, b::Duration timeout,
                                           const Dialer& d) {
  if (!at) return b::Failf("no address known for it");
  // Pinned to the peer's id: a node at that address that cannot prove it
  // is not handed mail.
  const std::optional<sync::SecCfg> sec = d.Sec ? d.Sec(std::string(peer)) : std::nullopt;
  std::optional<sync::SecureSession> out;
  auto st = peersync::WithRankedDial(r, *at, [&](const std::string& host, int port) -> b::Status {
    auto s = sync::OpenSecureSession(host, port, d.Library, d.ID, sec, timeout, ctx);
    if (!s) return b::Fail(s.error());
    out.emplace(std::move(*s));
    return b::Ok();
  });
  if (!st) return b::Fail(st.error());
  return std::move(*out);
}

// ------------------------------------------------------------ the driver

void Hub::Run(const b::Context& ctx, const Dialer& d) {
  b::Task push([&] {
    Pusher p(*this, d);
    p.run(ctx);
  });
  struct Running {
    b::Context::CancelFn cancel;
    b::Task task;
  };
  std::map<std::string, Running> collecting;  // "<channel>|<peer>"
  for (;;) {
    std::set<std::string> wanted;
    for (const auto& [name, op] : Channels())
      for (const auto& peer : op.CollectFrom)
        if (peer != nodeID_) wanted.insert(name + "|" + peer);
    for (const auto& key : wanted) {
      if (collecting.contains(key)) continue;
      const size_t bar = key.rfind('|');
      auto [c, cancel] = b::Context::WithCancel(ctx);
      Collector col{*this, d, key.substr(0, bar), key.substr(bar + 1), {}};
      collecting[key] = Running{cancel, b::Task([col = std::move(col), c = c]() mutable { col.run(c); })};
    }
    for (auto it = collecting.begin(); it != collecting.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      it->second.cancel();
      it = collecting.erase(it);  // joins the task
    }
    if (!ctx.Sleep(kPass)) break;
  }
  for (auto& [key, r] : collecting) r.cancel();
  collecting.clear();
  push.Join();
}

// ------------------------------------------------------------ pushing

Pusher::~Pusher() {
  for (auto& [peer, s] : sessions) s.Close();
}

void Pusher::run(const b::Context& ctx) {
  {
    std::lock_guard lk(hub.pushMu_);
    this->ctx = &ctx;
    hub.pusher_ = this;
  }
  while (!ctx.Done()) {
    const uint64_t seen = hub.outSignal();
    awaitAsked(ctx);
    bool more;
    {
      std::lock_guard lk(hub.pushMu_);
      if (asked) answer(ctx);
      more = !hub.noPush_ && pass(ctx);
      dropIdle();
    }
    if (!more && !hub.waitOut(ctx, std::chrono::steady_clock::now() + kPass, seen)) {
      // Not woken by new mail: the time is up, or the hub stopped (then
      // only the context ends this task, at the pace of a pass).
      std::unique_lock lk(hub.mu_);
      if (hub.stopped_) {
        lk.unlock();
        ctx.Sleep(kPass);
      }
    }
  }
  // An answer not read: the batch stays pending, offered again later.
  std::lock_guard lk(hub.pushMu_);
  asked.reset();
  hub.pusher_ = nullptr;
}

void Pusher::dropIdle() {
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.Idle() <= kSessionIdle) {
      ++it;
      continue;
    }
    it->second.Close();
    it = sessions.erase(it);
  }
}

bool Pusher::ask(const std::string& channel, const std::string& to) {
  if (!ctx || ctx->Done()) return false;
  if (asked) {
    // The push task has not read the last answer yet, and would hold this
    // message until it did: once that answer is arriving, this task reads
    // it itself. One still on its way stays the push task's to wait for.
    auto at = sessions.find(asked->peer);
    if (at == sessions.end() || !at->second.AnswerArriving()) return false;
    answer(*ctx);
  }
  if (auto off = backoff.find(to); off != backoff.end() && now() < off->second.next) return false;
  // Dialling, and a session idle long enough to have died, are the push
  // task's: either may take seconds.
  auto it = sessions.find(to);
  if (it == sessions.end() || it->second.Idle() > kSessionIdle) return false;
  auto batch = hub.pendingFor(channel, to, 0, kAskMessages + 1);
  if (batch.empty() || batch.size() > kAskMessages) return false;
  std::set<std::string> ids;
  for (const auto& m : batch) {
    if (!m.Attachments.empty()) return false;
    ids.insert(m.ID);
  }
  const std::string text = EncodeMessages(batch);
  if (text.size() > kAskText) return false;
  auto ending = ctx->OnDone(it->second.Aborter());
  if (auto st = it->second.AskChanPut(channel, text, putTimeout(text.size())); !st) {
    it->second.Close();
    sessions.erase(it);
    return false;
  }
  asked = Asked{to, channel, std::move(ids), batch.size(), std::chrono::steady_clock::now() + putTimeout(text.size())};
  ++asks;
  return true;
}

void Pusher::awaitAsked(const b::Context& ctx) {
  // Read under the push lock, the answer would hold it while the peer
  // works, and under load for as long as this task waits for a processor
  // once it has come: the next Send, finding the lock taken, left its
  // message to this task. Waited for here, the next Send reads it itself.
  std::function<bool(b::SteadyTime)> wait;
  b::SteadyTime until;
  uint64_t which = 0;
  {
    std::lock_guard lk(hub.pushMu_);
    if (!asked) return;
    auto it = sessions.find(asked->peer);
    if (it == sessions.end()) return;
    wait = it->second.AnswerWaiter();
    until = asked->until;
    which = asks;
  }
  // In slices, so that a stop, or a sending task that read it, is seen.
  for (;;) {
    const auto slice = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
    if (wait(slice) || ctx.Done() || std::chrono::steady_clock::now() >= until) return;
    std::lock_guard lk(hub.pushMu_);
    if (!asked || asks != which) return;
  }
}

void Pusher::answer(const b::Context& ctx) {
  Asked a = std::move(*asked);
  asked.reset();
  auto it = sessions.find(a.peer);
  if (it == sessions.end()) return;
  auto ending = ctx.OnDone(it->second.Aborter());
  auto ans = it->second.ChanPutResult();
  ending = {};
  if (!ans) {
    // As a cached session that died while idle: the pass that follows
    // dials afresh, and the peer knows a repeat.
    it->second.Close();
    sessions.erase(it);
    return;
  }
  settle(ctx, a.channel, a.peer, a.ids, a.pending, ans);
}

bool Pusher::settle(const b::Context& ctx, const std::string& channel, const std::string& to,
                    const std::set<std::string>& inBatch, size_t pending,
                    const b::Result<sync::ChanPutAnswer>& ans) {
  auto off = backoff.find(to);
  if (ans && !ans->Refused.empty()) {
    auto why = reasons(ans->Refused);
    std::erase_if(why, [&](const auto& e) { return !inBatch.contains(e.first); });
    hub.failed(channel, to, why);
  }
  if (!ans || !ans->Err.empty()) {
    if (ctx.Done()) return false;  // a stop is no failure of the peer's
    const b::Error err = ans ? b::Error::New(ans->Err) : ans.error();
    if (off == backoff.end()) {
      off = backoff.emplace(to, Backoff{now(), std::chrono::seconds(1)}).first;
      hub.logf_("channel %s: %d message(s) for %s wait: %v", channel, inBatch.size(), short12(to), err);
    }
    off->second.next = now() + off->second.wait;
    if (off->second.wait < kBackoffCap) off->second.wait *= 2;
    return false;
  }
  if (off != backoff.end()) {
    hub.logf_("channel %s: %s is reachable again", channel, short12(to));
    backoff.erase(off);
  }
  std::vector<std::string> acked;
  for (const auto& id : ackedIDs(ans->Acked))
    if (inBatch.contains(id)) acked.push_back(id);
  hub.Delivered(channel, acked);
  return inBatch.size() < pending && acked.size() == inBatch.size();
}

bool Pusher::pass(const b::Context& ctx) {
  bool more = false;
  for (const auto& [channel, opened] : hub.Channels()) {
    std::vector<std::string> addressees;
    {
      std::lock_guard lk(hub.mu_);
      for (const auto& m : hub.countersLocked(channel).pending)
        if (std::find(addressees.begin(), addressees.end(), m.To) == addressees.end()) addressees.push_back(m.To);
    }
    for (const auto& to : addressees) {
      if (ctx.Done()) return false;
      if (hub.collects(to)) continue;
      auto off = backoff.find(to);
      if (off != backoff.end() && now() < off->second.next) continue;
      if (!hub.address(to)) continue;
      const auto pending = hub.pendingFor(channel, to, 0);
      auto batch = hub.load(channel, pending);
      const std::string text = encodeFitting(hub, channel, batch);
      if (batch.empty()) continue;
      std::set<std::string> inBatch;
      for (const auto& m : batch) inBatch.insert(m.ID);
      if (settle(ctx, channel, to, inBatch, pending.size(), handOver(ctx, to, channel, text))) more = true;
      if (ctx.Done()) return false;
    }
  }
  return more;
}

b::Result<sync::ChanPutAnswer> Pusher::handOver(const b::Context& ctx, const std::string& peer,
                                                const std::string& channel, const std::string& text) {
  for (;;) {
    auto it = sessions.find(peer);
    if (it != sessions.end() && it->second.Idle() > kSessionIdle) {
      it->second.Close();
      sessions.erase(it);
      it = sessions.end();
    }
    const bool taken = it != sessions.end();
    if (!taken) {
      auto s = connectPeer(*hub.r_, hub.address(peer), ctx, peer, kPushDial, dial);
      if (!s) return b::Fail(s.error());
      it = sessions.emplace(peer, std::move(*s)).first;
    }
    auto ending = ctx.OnDone(it->second.Aborter());
    auto ans = it->second.ChanPutAnswered(channel, text, putTimeout(text.size()));
    ending = {};
    // An answer, even a refusal, leaves the session fit for the next batch.
    if (ans) return ans;
    it->second.Close();
    sessions.erase(it);
    // A cached session may have died while idle: one fresh try at once.
    if (!taken || ctx.Done()) return b::Fail(ans.error());
  }
}

// ------------------------------------------------------------ collecting

void Collector::run(const b::Context& ctx) {
  std::optional<sync::SecureSession> s;
  struct Closer {
    std::optional<sync::SecureSession>& s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{s};
  const std::string who = short12(peer);
  for (;;) {
    bool logged = false;
    b::Duration retry = std::chrono::seconds(1);
    std::string answer;
    for (;;) {
      if (ctx.Done()) return;
      const auto at = hub.address(peer);
      if (!at) {
        if (!ctx.Sleep(kAddressCheck)) return;
        continue;
      }
      const bool had = s.has_value();
      b::Error err;
      if (!s) {
        auto c = connectPeer(*hub.r_, at, ctx, peer, kCollectDial, dial);
        if (c)
          s.emplace(std::move(*c));
        else
          err = c.error();
      }
      if (s) {
        auto ending = ctx.OnDone(s->Aborter());
        auto got = s->ChanWait(channel, hub.pulled(channel, peer), kCollectWait, reportText(report));
        ending = {};
        if (got) {
          answer = std::move(*got);
          break;
        }
        err = got.error();
        if (!b::As<sync::ChanRefused>(err)) {
          s->Close();
          s.reset();
          if (had && !ctx.Done()) continue;
        }
      }
      if (ctx.Done()) return;
      if (!logged) hub.logf_("channel %s: collecting from %s: %v", channel, who, err);
      if (!ctx.Sleep(retry)) return;
      logged = true;
      if (retry < kBackoffCap) retry *= 2;
    }
    // The peer has read the report with the request it answered.
    report.clear();
    if (logged) hub.logf_("channel %s: collecting from %s again", channel, who);
    if (!take(answer) && !ctx.Sleep(kRefusedPause)) return;
  }
}

bool Collector::take(const std::string& msgsText) {
  auto msgs = DecodeMessages(msgsText);
  if (!msgs || msgs->empty()) return true;
  std::stable_sort(msgs->begin(), msgs->end(), [](const Message& x, const Message& y) { return x.Seq < y.Seq; });
  const std::vector<Message> order = *msgs;
  auto got = hub.acceptBatch(peer, channel, std::move(*msgs));
  if (got && got->arrived) hub.wakeIn();
  if (!got) {
    hub.logf_("channel %s: mail from %s refused here: %v", channel, short12(peer), got.error());
    return false;
  }
  const std::set<std::string> acked(got->acked.begin(), got->acked.end());
  // The mark acknowledges everything up to it, and the peer settles that as
  // delivered: it rises only over the messages stored here, in order, up to
  // the first one that was not. One refused for good is reported instead,
  // and comes no more once the peer has settled it.
  const int64_t mark = hub.pulled(channel, peer);
  int64_t top = mark;
  bool blocked = false;
  for (const auto& m : order) {
    if (acked.contains(m.ID)) {
      if (!blocked) top = std::max(top, m.Seq);
      continue;
    }
    blocked = true;
    if (auto r = got->refused.find(m.ID); r != got->refused.end()) report[m.ID] = r->second;
  }
  if (top > mark) hub.setPulled(channel, peer, top);
  if (top > mark || !report.empty()) return true;
  hub.logf_("channel %s: mail from %s refused here: %v", channel, short12(peer),
            b::Error::New(got->last.empty() ? std::string("nothing in the answer could be stored") : got->last));
  return false;
}

// ------------------------------------------------------------ serving

Served Hub::ServePut(std::string_view asker, std::string_view channel, std::string_view msgs) {
  auto batch = DecodeMessages(msgs);
  if (!batch) return {"", batch.error().Message(), ""};
  auto got = acceptBatch(asker, channel, std::move(*batch));
  if (!got) return {"", got.error().Message(), ""};
  Served out;
  if (got->arrived) out.Woken = std::shared_ptr<void>(nullptr, [this](void*) { wakeIn(); });
  out.Refused = reportText(got->refused);
  if (got->acked.empty() && !got->last.empty()) {
    out.Err = got->last;
    return out;
  }
  out.Text = got->acked.empty() ? "null" : Value(got->acked).dump(-1, ' ', false, Value::error_handler_t::replace);
  return out;
}

Served Hub::ServeWait(std::string_view asker, std::string_view channel, int64_t after, int64_t waitMs) {
  auto held = Held(b::Context::Background(), asker, channel, after, std::chrono::milliseconds(waitMs));
  if (!held) return {"", held.error().Message(), ""};
  std::string text = encodeFitting(*this, std::string(channel), *held);
  return {held->empty() ? std::string("[]") : std::move(text), "", ""};
}

void Hub::ServeRefused(std::string_view asker, std::string_view channel, std::string_view refused) {
  const std::string c(channel), q(asker);
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(c);
    if (it == channels_.end() || !allowed(it->second.From, q)) return;
  }
  failed(c, q, reasons(refused));
}

void Hub::failed(const std::string& channel, const std::string& to, const std::map<std::string, std::string>& why) {
  if (why.empty()) return;
  std::map<std::string, std::set<std::string>> byReason;
  for (const auto& [id, text] : why) byReason[text].insert(id);
  for (const auto& group : byReason) {
    const std::set<std::string>& ids = group.second;
    settle(channel, [&](const Message& m) { return m.To == to && ids.contains(m.ID); },
           {{"status", "\"failed\""},
            {"error", Value(group.first).dump(-1, ' ', false, Value::error_handler_t::replace)}});
  }
}

}  // namespace quorl::channels
