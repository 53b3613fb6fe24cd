// The reverse channel keeper: outgoing channels to nodes that cannot dial
// this one back, and the requests served over them.
#include <algorithm>
#include <atomic>

#include "engine/secure/secure.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

namespace {

constexpr int kDefaultReverseMax = 32;
constexpr b::Duration kReverseDial = std::chrono::seconds(15);
constexpr b::Duration kReverseOpening = std::chrono::seconds(20);
constexpr b::Duration kFirstPause = std::chrono::seconds(2);
constexpr b::Duration kPauseCap = std::chrono::seconds(60);

std::string targetKey(const std::string& host, int port) { return stream::JoinHostPort(host, port); }

void keepReverse(const b::Context& stop, const std::string& host, int port, const std::string& library,
                 const ReverseHandler& handler, const b::Log& log, const sync::Identity& id,
                 const std::function<std::optional<SecCfg>(const std::string&, int)>& secure,
                 const std::function<bool(b::Duration, const b::Context&)>& pause) {
  b::Duration wait = kFirstPause;
  while (!stop.Done()) {
    // Read for every life: the target may have announced the secure wire
    // since the last one.
    const std::optional<SecCfg> sec = secure ? secure(host, port) : std::nullopt;
    auto st = serveReverseOnce(stop, host, port, library, handler, log, id, sec);
    if (!st && log)
      internal::Logf(log, "reverse channel to %s:%d ended: %v (retry in %s)", host, port, st.error(),
                     b::FormatDuration(wait));
    const bool waited = pause ? pause(wait, stop) : stop.Sleep(wait);
    if (!waited || stop.Done()) return;
    // Never reset: a target that keeps dropping its channel is not hammered.
    if (wait < kPauseCap) wait *= 2;
  }
}

}  // namespace

struct ReverseKeeper::Target {
  b::Context stop;
  b::Context::CancelFn cancel;
  bool pinned = false;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  b::Task task;
};

ReverseKeeper::~ReverseKeeper() {
  std::vector<std::shared_ptr<Target>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, t] : on_) all.push_back(t);
    on_.clear();
    for (auto& t : gone_) all.push_back(t);
    gone_.clear();
  }
  for (auto& t : all) t->cancel();
  for (auto& t : all) t->task.Join();
}

void ReverseKeeper::Want(const std::string& host, int port, bool pinned) {
  if (host.empty() || port <= 0) return;
  const std::string key = targetKey(host, port);
  std::unique_lock lk(mu_);
  if (auto it = on_.find(key); it != on_.end()) {
    if (pinned) it->second->pinned = true;
    return;
  }
  const int cap = Max < 1 ? kDefaultReverseMax : Max;
  if (static_cast<int>(on_.size()) >= cap && !pinned) {
    lk.unlock();
    internal::Logf(Log, "reverse: at the %d-channel cap, not opening one to %s", cap, key);
    return;
  }
  auto t = std::make_shared<Target>();
  auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
  t->stop = ctx;
  t->cancel = cancel;
  t->pinned = pinned;
  on_[key] = t;
  // The task owns copies: it may outlive a later change of the fields.
  t->task = b::Task([stop = t->stop, host, port, lib = Library, h = Handler, log = Log, id = ID, secure = Secure,
                     pause = Pause, ended = t->ended] {
    keepReverse(stop, host, port, lib, h, log, id, secure, pause);
    ended->store(true);
  });
  lk.unlock();
  internal::Logf(Log, "reverse: keeping a channel to %s (%s)", key,
                 pinned ? "--reverse-to" : "it says it cannot dial us");
}

void ReverseKeeper::Unwant(const std::string& host, int port) {
  if (host.empty() || port <= 0) return;
  const std::string key = targetKey(host, port);
  std::shared_ptr<Target> t;
  {
    std::lock_guard lk(mu_);
    auto it = on_.find(key);
    if (it == on_.end() || it->second->pinned) return;
    t = it->second;
    on_.erase(it);
    // Dropped targets whose task has ended are joined here, so a target
    // that keeps coming and going does not pile up threads.
    std::erase_if(gone_, [](const std::shared_ptr<Target>& g) {
      if (!g->ended->load()) return false;
      g->task.Join();
      return true;
    });
    gone_.push_back(t);
  }
  t->cancel();
  internal::Logf(Log, "reverse: dropped the channel to %s (it can dial us now)", key);
}

void ReverseKeeper::Apply(const std::string& host, int port, int64_t verdict) {
  if (verdict == 1)
    Want(host, port, false);
  else if (verdict == 0)
    Unwant(host, port);
}

std::vector<std::string> ReverseKeeper::Targets() {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, t] : on_) out.push_back(t->pinned ? k + " (pinned)" : k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

b::Status serveReverseOnce(const b::Context& stop, const std::string& host, int port, const std::string& library,
                           const ReverseHandler& handler, const b::Log& log, const sync::Identity& id,
                           const std::optional<SecCfg>& sec) {
  const std::string peer = targetKey(host, port);
  auto dialed = Dial(host, port, kReverseDial, true, stop);
  if (!dialed) {
    DialFailed("reverse", peer, dialed.error());
    return b::Fail(dialed.error());
  }
  stream::ConnPtr raw = *dialed;
  struct Closer {
    stream::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{raw};
  auto watch = stop.OnDone([raw] { (void)raw->Close(); });

  (void)raw->SetDeadline(stream::After(kReverseOpening));
  stream::ConnPtr c = raw;
  // Over the secure wire whenever the target offers it, with its node id
  // pinned, though a bare peer wire would carry the same messages: what
  // arrives here are requests this node answers from its store, and on a
  // plain connection anyone on the path could forge them or read the
  // answers. A target without the secure wire gets the plain one.
  if (sec) {
    auto s = secure::Client(raw, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
    if (!s) return b::Failf("secure: %w", s.error());
    c = s->conn;
  }
  wire::Conn w(c);
  if (auto hs = w.Handshake(TopicInfohash(library), wire::MakePeerID()); !hs) return b::Failf("handshake: %w", hs.error());
  if (auto st = w.ExtHandshake({{std::string(kExtName), kExtID}}); !st) return b::Fail(st.error());
  const Settings set = CurrentSettings();
  bencode::Dict open{{"t", "reverse-open"},
                     {"node", id.NodeID},
                     {"name", id.NodeName},
                     {"addr", set.AdvertiseHost},
                     {"aport", set.AdvertisePort},
                     {"ver", id.version()},
                     {"res", set.ResourceReport ? set.ResourceReport() : std::string()}};
  if (auto st = w.WriteExt(kExtID, open); !st) return b::Fail(st.error());
  if (log) internal::Logf(log, "reverse channel open to %s:%d", host, port);

  std::mutex wmu;
  std::mutex failMu;
  b::Error firstFail;
  auto recordFail = [&](const b::Error& e) {
    std::lock_guard lk(failMu);
    if (!firstFail) {
      firstFail = e;
      (void)c->Close();
    }
  };
  auto writeMsg = [&](const bencode::Dict& d) -> b::Status {
    std::lock_guard lk(wmu);
    return w.WriteExt(kExtID, d);
  };

  // Keep-alives hold NAT mappings open and reveal a dead link.
  auto [kaCtx, kaStop] = b::Context::WithCancel(stop);
  b::Task keepalive([&, kaCtx = kaCtx] {
    while (kaCtx.Sleep(kReverseKeepalive)) {
      if (!writeMsg({{"t", "keepalive"}})) {
        (void)c->Close();
        return;
      }
    }
  });

  std::mutex slotMu;
  std::condition_variable slotCv;
  int busy = 0;
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    b::Task task;
  };
  std::vector<Running> tasks;
  b::Error readErr;
  for (;;) {
    (void)c->SetDeadline(stream::Time{});
    auto e = w.ReadExt();
    if (!e) {
      readErr = e.error();
      break;
    }
    {
      std::lock_guard lk(failMu);
      if (firstFail) break;
    }
    const int64_t reqID = IntOf(e->Dict, "id");
    {
      std::unique_lock lk(slotMu);
      slotCv.wait(lk, [&] { return busy < kReverseInflight; });
      ++busy;
    }
    // Finished request tasks are joined as new ones start.
    std::erase_if(tasks, [](const Running& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({done, b::Task([&, done, reqID, msg = std::move(e->Dict)] {
      ReverseSend send = [&, reqID](bencode::Dict d) -> b::Status {
        d.insert_or_assign("id", reqID);
        auto st = writeMsg(d);
        if (!st) recordFail(st.error());
        return st;
      };
      auto got = handler(msg, send);
      bencode::Dict reply;
      if (got && *got) reply = std::move(**got);
      if (!got) reply.insert_or_assign("error", got.error().Message());
      reply.insert_or_assign("id", reqID);
      if (auto st = writeMsg(reply); !st) recordFail(st.error());
      std::lock_guard lk(slotMu);
      --busy;
      slotCv.notify_all();
      done->store(true);
    })});
  }
  kaStop();
  (void)c->Close();
  keepalive.Join();
  for (auto& r : tasks) r.task.Join();
  std::lock_guard lk(failMu);
  if (firstFail) return b::Fail(firstFail);
  return b::Fail(readErr);
}

}  // namespace quorl::sync
