// Admission of connections and node ids, the policy file's reloads, and the
// listener and connection wrappers.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "engine/access/access.h"
#include "engine/access/internal.h"

namespace quorl::access {

namespace b = quorl::base;
using namespace internal;

namespace {

int64_t unixMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// hour:minute:second of a point in local time.
std::string clockText(Time t) {
  const time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  // localtime_r fills the caller's own buffer, where localtime would share one between threads.
  localtime_r(&secs, &tm);
  return b::Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// What identifies one version of the policy file. The modification time
// alone misses a file replaced by one stamped with the same time.
struct FileID {
  int64_t mtimeNs = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileID&) const = default;
};

struct Window {
  Time start;
  int64_t n = 0;
};

}  // namespace

// Everything the guard knows, held through a shared_ptr so that wrapped listeners and release
// callbacks keep it alive after the Guard itself is gone. `path` and `opt` are set once by the
// constructor; `mu` covers the fields after it. The member functions that touch those fields
// expect the caller to hold `mu`, except admit and the closure from releaser, which lock it
// themselves.
struct Guard::State {
  std::string path;
  Options opt;

  std::mutex mu;
  access::Policy policy;
  std::vector<Rule> allow, deny;
  FileID loaded;  // zero when none
  // Empty until the first check, which makes the first call that needs the policy load it whatever
  // the clock says.
  std::optional<Time> checked;
  std::optional<Time> swept;
  // Open connections by host. An entry is erased when its count falls to zero, so hosts without
  // connections take no room.
  std::map<std::string, int64_t> conns;
  std::map<std::string, Window> window;
  // Host to the moment its ban ends. `vouched` is kept the same way.
  std::map<std::string, Time> bans;
  // Running totals of refusals, which sweep leaves alone; refuse bounds the map by MaxDenied
  // instead.
  std::map<std::string, Denial> denied;
  std::map<std::string, Time> logAt;
  std::map<std::string, Time> vouched;

  Time now() const { return opt.Now ? opt.Now() : Clock::now(); }
  // A limit below 1 in the policy means the default, so zero or a negative number cannot switch a
  // limit off. The rate and the ban length follow the same rule.
  int64_t maxConns() const { return policy.MaxConnsPerIP < 1 ? DefaultMaxConnsPerIP : policy.MaxConnsPerIP; }
  int64_t rate() const { return policy.RatePerMinute < 1 ? DefaultRatePerMinute : policy.RatePerMinute; }
  b::Duration banLength() const {
    return std::chrono::minutes(policy.BanMinutes < 1 ? DefaultBanMinutes : policy.BanMinutes);
  }

  // Reads the file when it changed; a missing file drops every rule.
  void reload() {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only a file that is really absent drops the rules. Any other stat failure, such as a
      // permission error, leaves the policy in force.
      if (errno != ENOENT && errno != ENOTDIR) return;
      if (loaded != FileID{} || !allow.empty() || !deny.empty()) {
        policy = {};
        allow.clear();
        deny.clear();
        loaded = {};
      }
      return;
    }
    // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. The identity is
    // taken before the file is read, so a change between the two steps shows up as a different
    // identity at the next check.
    const FileID id{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
    if (id == loaded) return;
    auto text = b::ReadFile(path);
    if (!text) return;
    auto p = ParsePolicy(*text);
    if (!p) {
      // `loaded` stays, so the file is tried again at the next check.
      opt.Logf("access: %s does not parse (%v); keeping the previous policy", path, p.error());
      return;
    }
    // The rules, the policy and the identity change together under the caller's lock, and only
    // after parsing succeeded, so no admission sees half of a new policy.
    allow = Compile(p->Allow);
    deny = Compile(p->Deny);
    policy = std::move(*p);
    loaded = id;
  }

  // Looks at the file at most once per CheckEvery. `checked` moves even when the reload fails, so
  // a broken file is retried at that pace and not on every connection.
  void maybeReload(Time t) {
    if (checked && t - *checked < CheckEvery) return;
    checked = t;
    reload();
  }

  // Forgets what no longer says anything: windows, bans, vouches and log
  // times that ended. Without it every address that ever knocked would stay
  // in memory; an expired entry acts exactly as a missing one.
  void sweep(Time t) {
    // The full walk over the maps happens at most once per RateWindow. Expired entries can
    // therefore linger between sweeps, and readers of these maps have to compare times themselves.
    if (swept && t - *swept < RateWindow) return;
    swept = t;
    std::erase_if(window, [&](const auto& kv) { return t - kv.second.start > RateWindow; });
    std::erase_if(bans, [&](const auto& kv) { return kv.second <= t; });
    std::erase_if(vouched, [&](const auto& kv) { return kv.second <= t; });
    std::erase_if(logAt, [&](const auto& kv) { return t - kv.second > LogEvery; });
  }

  bool vouchedNow(const std::string& host, Time t) {
    auto it = vouched.find(host);
    if (it == vouched.end()) return false;
    if (it->second > t) return true;
    vouched.erase(it);
    return false;
  }

  // Vouching also lifts a standing ban. Vouching again restarts the term from `t` rather than
  // adding to it.
  void vouch(const std::string& host, Time t) {
    vouched[host] = t + VouchFor;
    bans.erase(host);
  }

  std::string refuse(const std::string& host, std::string reason, Time t) {
    Denial& d = denied[host];
    d.Count++;
    d.Last = unixMs(t);
    d.Reason = reason;
    // The map grows by at most one entry per call, so removing one is enough. The host just
    // refused is passed over, because entries stamped in the same millisecond could otherwise make
    // it the one to go.
    if (denied.size() > MaxDenied) {
      auto oldest = denied.end();
      for (auto it = denied.begin(); it != denied.end(); ++it)
        if (it->first != host && (oldest == denied.end() || it->second.Last < oldest->second.Last)) oldest = it;
      if (oldest != denied.end()) denied.erase(oldest);
    }
    if (opt.Logf) {
      auto it = logAt.find(host);
      // One log line per host in each LogEvery; refusals in between still raise the count above.
      if (it == logAt.end() || t - it->second > LogEvery) {
        logAt[host] = t;
        opt.Logf("access: refused %s: %s", host, reason);
      }
    }
    return reason;
  }

  static Admission admit(const std::shared_ptr<State>& self, const std::string& remoteAddr);

  // Returns the callback that gives back one place of `host`. Copies share the `once` flag, so
  // only the first call counts down: a host with 2 connections goes to 1, then its entry
  // disappears. The callback locks `mu`, which is not recursive, so it must not run while the lock
  // is held.
  static std::function<void()> releaser(const std::shared_ptr<State>& self, const std::string& host) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [self, host, once] {
      if (once->exchange(true)) return;
      std::lock_guard lk(self->mu);
      auto it = self->conns.find(host);
      if (it == self->conns.end()) return;
      if (--it->second < 1) self->conns.erase(it);
    };
  }
};

namespace {

// An admitted connection: closing it (or dropping it unclosed) gives its
// place back.
class GuardedConn final : public stream::Conn {
 public:
  GuardedConn(stream::ConnPtr c, std::function<void()> release) : c_(std::move(c)), release_(std::move(release)) {}
  ~GuardedConn() override { releaseOnce(); }

  b::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  b::Status Close() override {
    // The place is freed before the inner close, whatever that returns. The destructor's later
    // call then does nothing.
    releaseOnce();
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  void releaseOnce() {
    if (release_) release_();  // runs its work once however often it is called
  }
  stream::ConnPtr c_;
  std::function<void()> release_;
};

class GuardedListener final : public stream::Listener {
 public:
  GuardedListener(std::unique_ptr<stream::Listener> ln, std::shared_ptr<Guard::State> g)
      : ln_(std::move(ln)), g_(std::move(g)) {}

  b::Result<stream::ConnPtr> Accept() override {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return c;
      // A refused connection does not surface as an error; the loop waits for the next one. Only a
      // failure of the inner listener ends it.
      if (auto admitted = admit(std::move(*c))) return admitted;
    }
  }
  // What the listener had queued, less those the guard refuses: the server
  // behind it still sees the whole queue at once.
  b::Result<std::vector<stream::ConnPtr>> AcceptQueued(size_t max, bool wait) override {
    for (;;) {
      auto got = ln_->AcceptQueued(max, wait);
      if (!got) return got;
      std::vector<stream::ConnPtr> out;
      for (auto& c : *got)
        if (auto admitted = admit(std::move(c))) out.push_back(std::move(admitted));
      // A waiting caller never gets an empty batch: if every connection was refused, the loop
      // waits again. Without `wait`, an empty result is returned at once.
      if (!out.empty() || !wait) return out;
    }
  }
  b::Status Close() override { return ln_->Close(); }
  std::string Addr() const override { return ln_->Addr(); }
  int Port() const override { return ln_->Port(); }

 private:
  // `c` as the guard admits it, or null (closed) when refused.
  stream::ConnPtr admit(stream::ConnPtr c) {
    auto adm = Guard::State::admit(g_, c->RemoteAddr());
    if (!adm.Admitted) {
      (void)c->Close();
      return nullptr;
    }
    return std::make_shared<GuardedConn>(std::move(c), std::move(adm.Release));
  }

  std::unique_ptr<stream::Listener> ln_;
  std::shared_ptr<Guard::State> g_;
};

}  // namespace

// Reads nothing yet; the policy file is first looked at when a call needs the policy.
Guard::Guard(std::string path, Options opt) : s_(std::make_shared<State>()) {
  s_->path = std::move(path);
  s_->opt = std::move(opt);
}

Guard::~Guard() = default;

const std::string& Guard::Path() const { return s_->path; }

// Decides on one connection, in an order that matters: loopback, deny entries, vouches and the
// allow list, bans, the rate, then the connection cap. Deny entries come before vouches, so a
// vouched host can still be denied.
sync::AccessGuard::Admission Guard::State::admit(const std::shared_ptr<State>& self, const std::string& remoteAddr) {
  State& s = *self;
  std::lock_guard lk(s.mu);
  const Time now = s.now();
  s.maybeReload(now);
  s.sweep(now);
  const std::string host = HostOf(remoteAddr);
  const std::optional<IP> ip = ParseIP(host, true);

  auto count = [&]() -> Admission {
    ++s.conns[host];
    return {State::releaser(self, host), true, ""};
  };
  auto refused = [&](std::string reason) -> Admission { return {nullptr, false, s.refuse(host, std::move(reason), now)}; };

  // Loopback passes every rule and limit but is still counted, so its release finds an entry to
  // lower.
  if (ip && ip->loopback()) return count();

  bool trusted = false;
  if (ip) {
    for (const auto& r : s.deny)
      for (const auto& n : r.nets)
        if (n.Contains(*ip)) return refused("denied by " + r.raw);
    bool allowed = s.vouchedNow(host, now);
    for (const auto& r : s.allow) {
      if (allowed) break;
      allowed = std::any_of(r.nets.begin(), r.nets.end(), [&](const Net& n) { return n.Contains(*ip); });
    }
    if (s.allow.empty()) {
      // Opt.Trusted is asked only when there is no allow list. It runs with `mu` held, so it must
      // not call back into the guard.
      trusted = allowed || (s.opt.Trusted && s.opt.Trusted(host));
    } else {
      if (!allowed) return refused("not on the allow list");
      // Trusted hosts skip the rate limit and lose any ban, yet the connection cap below still
      // applies to them.
      trusted = true;
    }
    if (auto ban = s.bans.find(host); ban != s.bans.end()) {
      if (trusted || ban->second <= now) {
        s.bans.erase(ban);
      } else {
        return refused("banned until " + clockText(ban->second));
      }
    }
  }

  if (!trusted) {
    auto w = s.window.find(host);
    // The window is fixed, not sliding: it starts at a host's first attempt, and the first attempt
    // after it has run out opens a new one with the count at zero.
    if (w == s.window.end() || now - w->second.start > RateWindow)
      w = s.window.insert_or_assign(host, Window{now, 0}).first;
    // Every attempt counts, also those refused below.
    if (++w->second.n > s.rate()) {
      s.bans[host] = now + s.banLength();
      return refused(b::Sprintf("over %d new connections a minute, banned for %s", s.rate(),
                                b::FormatDuration(s.banLength())));
    }
  }
  // Tested before counting, so with a cap of 8 the eighth connection is admitted and the ninth
  // refused.
  if (auto it = s.conns.find(host); it != s.conns.end() && it->second >= s.maxConns())
    return refused(b::Sprintf("already holds %d connections", it->second));
  return count();
}

sync::AccessGuard::Admission Guard::Admit(const std::string& remoteAddr) { return State::admit(s_, remoteAddr); }

std::unique_ptr<stream::Listener> Guard::Listener(std::unique_ptr<stream::Listener> ln) {
  return std::make_unique<GuardedListener>(std::move(ln), s_);
}

// Judges a node id by prefix, deny entries first. The id is lowercased before the comparison. A
// refusal here is only returned; it does not enter the `denied` totals or the log.
sync::AccessGuard::Verdict Guard::NodeOK(const std::string& nodeID) {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  s.maybeReload(s.now());
  const std::string id = Lower(nodeID);
  for (const auto& r : s.deny)
    if (!r.node.empty() && id.starts_with(r.node)) return {false, "node denied by " + r.raw};
  bool nodeRules = false, addrRules = false;
  for (const auto& r : s.allow) {
    if (r.node.empty()) {
      addrRules = true;
      continue;
    }
    if (id.starts_with(r.node)) return {true, ""};
    nodeRules = true;
  }
  // Node entries restrict node ids only while the allow list is made of
  // them alone: a host admitted by its address may carry any id no deny
  // entry names.
  if (nodeRules && !addrRules) return {false, "node not on the allow list"};
  // Also the answer when the allow list is empty. With one node entry "ab" alone, id "cd" was
  // refused above; add an address entry to the list and "cd" arrives here.
  return {true, ""};
}

void Guard::Vouch(const std::string& host) {
  std::lock_guard lk(s_->mu);
  s_->vouch(host, s_->now());
}

void Guard::VouchAddr(const std::string& remoteAddr) { Vouch(HostOf(remoteAddr)); }

Policy Guard::Policy() {
  std::lock_guard lk(s_->mu);
  s_->maybeReload(s_->now());
  return s_->policy;
}

// Every entry is normalized before anything is written, so one bad entry fails the call and leaves
// both the file and the rules in memory as they were.
b::Status Guard::Save(access::Policy p) {
  for (auto* list : {&p.Allow, &p.Deny}) {
    for (auto& e : *list) {
      auto n = Normalize(e);
      if (!n) return b::Fail(n.error());
      e = std::move(*n);
    }
    // Sorting comes after normalizing and before unique, which removes only neighbours; two
    // spellings with the same normal form thus end up as one entry.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  if (auto st = b::WriteFileAtomic(s_->path, PolicyJSON(p), 0644); !st) return st;
  std::lock_guard lk(s_->mu);
  // Clearing the identity and calling reload directly makes the saved policy count at once,
  // without waiting for CheckEvery.
  s_->loaded = {};
  s_->reload();
  return {};
}

Stats Guard::Stats() {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  const Time now = s.now();
  s.maybeReload(now);
  access::Stats out;
  out.Open = s.conns;
  for (const auto& [host, end] : s.bans)
    if (end > now) out.Bans[host] = unixMs(end);
  out.Denied = s.denied;
  out.Policy = s.policy;
  out.Path = s.path;
  return out;
}

void Guard::Unban(const std::string& host) {
  std::lock_guard lk(s_->mu);
  s_->bans.erase(host);
}

void Install(sync::Server& srv, std::shared_ptr<Guard> g) {
  // The callback holds the guard weakly, so it does not keep it alive and does nothing once the
  // guard is gone. It is built before `g` is moved into Access, which would leave `g` empty.
  srv.Vouch = [weak = std::weak_ptr<Guard>(g)](const std::string& remoteAddr) {
    if (auto guard = weak.lock()) guard->VouchAddr(remoteAddr);
  };
  srv.Access = std::move(g);
}

}  // namespace quorl::access
