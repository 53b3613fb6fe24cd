// The request kinds a sync session answers besides replication: pull (with
// the inline stream), query (progress, parts), recall, docfind, estimate,
// replicate, update-now, the channel kinds, sub, connect, rendezvous and
// reverse-open; and the JSON of view lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/json/json.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;
using namespace std::chrono_literals;

// ------------------------------------------------------------ view lists

std::string ViewsJSON(const std::vector<ViewSpec>& views) {
  json::Value list = json::Value::array();
  for (const auto& v : views) {
    json::Value o = {{"view", v.View}, {"hashes", v.Hashes}};
    if (!v.Paths.empty()) o["paths"] = v.Paths;
    if (!v.From.empty()) o["from"] = v.From;
    list.push_back(std::move(o));
  }
  auto out = json::Write(list);
  return out ? *out : "[]";
}

b::Result<std::vector<ViewSpec>> ParseViews(std::string_view text) {
  const b::Error bad = b::Error::New("bad views");
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return b::Fail(bad);
  auto texts = [](const json::Value& o, const char* key, std::vector<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& x : *it) {
      if (!x.is_string()) return false;
      out.push_back(x.get<std::string>());
    }
    return true;
  };
  std::vector<ViewSpec> out;
  for (const auto& o : *v) {
    if (!o.is_object()) return b::Fail(bad);
    ViewSpec s;
    if (auto it = o.find("view"); it != o.end()) {
      if (!it->is_string()) return b::Fail(bad);
      s.View = it->get<std::string>();
    }
    if (!texts(o, "hashes", s.Hashes) || !texts(o, "paths", s.Paths)) return b::Fail(bad);
    if (auto it = o.find("from"); it != o.end() && !it->is_null()) {
      if (!it->is_object()) return b::Fail(bad);
      for (const auto& [k, x] : it->items()) {
        if (!x.is_string()) return b::Fail(bad);
        s.From.emplace(k, x.get<std::string>());
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace internal {

namespace {

// QUORL_QUERY_PROGRESS_EVERY whole seconds when a positive integer, else 20 s.
b::Duration queryProgressEvery() {
  const int64_t v = b::EnvInt("QUORL_QUERY_PROGRESS_EVERY", 0);
  return v > 0 ? b::Duration(std::chrono::seconds(v)) : b::Duration(20s);
}

// The texts of a list value; other elements are skipped.
std::vector<std::string> textsOf(const bencode::Dict& m, std::string_view key) {
  std::vector<std::string> out;
  auto it = m.find(key);
  if (it == m.end() || !it->second.AsList()) return out;
  for (const auto& v : *it->second.AsList())
    if (const std::string* s = v.Str()) out.push_back(*s);
  return out;
}

// "addrs" (texts only), or the single "addr" when that gives none.
std::vector<std::string> addrsOf(const bencode::Dict& m) {
  std::vector<std::string> out = textsOf(m, "addrs");
  if (out.empty())
    if (std::string a = TextOf(m, "addr"); !a.empty()) out.push_back(std::move(a));
  return out;
}

bencode::List listOf(const std::vector<std::string>& v) {
  bencode::List out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

// ------------------------------------------------------------------ pull

Next pull(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  // A pusher asks for its pull together with its vector, before it has
  // seen ours, and sends the ops this node lacks once it has: a pull that
  // needs them waits for them.
  const bool afterOps = IntOf(m, "ops") == 1;
  if (afterOps && s.behind && !s.heldPull) {
    s.heldPull = m;
    return Next::Continue;
  }
  const std::string hash = TextOf(m, "hash");
  const int64_t port = IntOf(m, "port");
  const std::string host = HostOf(s.remote);
  bencode::Dict ans{{"t", "pull-done"}, {"hash", hash}};
  // Tells the pusher this pull saw whatever ops it sent first.
  if (afterOps) ans.insert_or_assign("ops", 1);
  auto settle = [&](const b::Status& st) {
    if (st)
      ans.insert_or_assign("ok", 1);
    else
      ans.insert_or_assign("error", st.error().Message());
  };

  if (!srv.OnPull) {
    ans.insert_or_assign("error", "push not supported");
  } else if (srv.OnPullInline && !dialable(host, port)) {
    if (!s.send({{"t", "pull-inline"}, {"hash", hash}})) return Next::End;
    s.logf("cannot dial %s:%d back, taking %s\u2026 inline", host, port, hash.substr(0, 10));
    s.clearDeadline();
    const NextPart next = [&s]() -> b::Result<std::optional<b::Bytes>> {
      s.setIdleDeadline();
      auto e = s.w.ReadExt();
      if (!e) return b::Fail(e.error());
      const std::string kind = TextOf(e->Dict, "t");
      if (kind == "blob-end") return std::optional<b::Bytes>();
      if (kind == "blob-part") {
        const std::string data = TextOf(e->Dict, "data");
        return std::optional<b::Bytes>(b::Bytes(data.begin(), data.end()));
      }
      std::string why = TextOf(e->Dict, "error");
      if (why.empty()) why = "unexpected " + kind + " mid-stream";
      return b::Failf("pusher: %s", why);
    };
    settle(srv.OnPullInline(hash, next));
  } else {
    settle(srv.OnPull(hash, host, port));
  }
  (void)s.conn->SetDeadline(stream::After(60s));
  return s.send(ans) ? Next::Continue : Next::End;
}

// ----------------------------------------------------------------- query

// Writes "query-progress" every interval until stopped or a write fails.
class Progress {
 public:
  Progress(Session& s, int64_t id, b::Duration every)
      : task_([this, &s, id, every] {
          std::unique_lock lk(mu_);
          for (;;) {
            if (cv_.wait_for(lk, every, [&] { return stop_; })) return;
            if (!s.send({{"t", "query-progress"}, {"id", id}})) return;
          }
        }) {}
  // Tells the task to stop and waits until it has: the session writes
  // again only after this.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    task_.Join();
  }
  ~Progress() { Stop(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  b::Task task_;
};

// Removes the result file on every way out once the server owns it.
struct Removal {
  std::string path;
  ~Removal() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Streams the result file as parts; false when opening, reading or writing failed.
b::Status streamParts(Session& s, const std::string& path, int64_t id, int64_t& total) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b::Failf("open %s: %s", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A buffer as large as the file, up to a part: a partial of a few
  // kilobytes would otherwise wait for megabytes to be zeroed.
  struct stat st {};
  const size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 1;
  b::Bytes buf(std::min(size, kQueryPart));
  for (int64_t seq = 0;; ++seq) {
    size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return b::Failf("read %s: %s", path, std::strerror(errno));
      if (n == 0) break;
      got += size_t(n);
    }
    if (got == 0) return {};
    bencode::Dict part{{"t", "query-part"}, {"id", id}, {"seq", seq},
                       {"data", bencode::Value(b::Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(got)))}};
    if (auto st = s.send(part); !st) return st;
    total += int64_t(got);
    if (got < buf.size()) return {};
  }
}

Next query(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  const int64_t id = IntOf(m, "id");
  auto answer = [&](bencode::Dict extra) {
    extra.insert_or_assign("t", "query-result");
    extra.insert_or_assign("id", id);
    (void)s.send(extra);
    (void)s.conn->SetDeadline(stream::After(60s));
    return Next::Continue;
  };
  if (!srv.OnQuery) return answer({{"error", "peer does not serve SQL (serve --sql)"}, {"retry", 1}});
  auto views = ParseViews(TextOf(m, "views"));
  if (!views) return answer({{"error", "bad views"}});

  s.clearDeadline();
  int64_t hashes = 0, bound = 0;
  for (const auto& v : *views) {
    hashes += int64_t(v.Hashes.size());
    bound += int64_t(v.Hashes.size() + v.Paths.size());
  }
  QueryOutcome out;
  {
    Progress progress(s, id, queryProgressEvery());
    s.logf("sql partial: %d member(s)", hashes);
    out = srv.OnQuery(TextOf(m, "sql"), *views, IntOf(m, "threads"));
    progress.Stop();
  }
  Removal removal{out.Path};
  if (out.Err) {
    const std::string& text = out.Err.Message();
    bencode::Dict a{{"error", text.substr(0, kQueryErrorCap)}};
    if (out.Retryable) a.insert_or_assign("retry", 1);
    return answer(std::move(a));
  }
  int64_t total = 0;
  if (auto st = streamParts(s, out.Path, id, total); !st) {
    s.logf("partial stream failed: %v", st.error());
    return Next::End;
  }
  return answer({{"ok", 1}, {"spilled", 1}, {"bytes", total}, {"members", bound}, {"inRows", out.InRows}});
}

// ---------------------------------------------------------- small kinds

Next recall(Session& s, const bencode::Dict& m) {
  bencode::Dict ans{{"t", "recall-result"}};
  if (!s.srv.OnRecall) {
    ans.insert_or_assign("err", "this node does not support recall");
  } else {
    RecallAsk ask{TextOf(m, "collection"), TextOf(m, "text"), IntOf(m, "k"), IntOf(m, "maxChars"),
                  IntOf(m, "scatter") == 1, TextOf(m, "fromNode"), TextOf(m, "agent")};
    RecallAnswer r = s.srv.OnRecall(ask);
    ans.insert_or_assign("previews", r.Previews);
    ans.insert_or_assign("embedMs", r.EmbedMs);
    ans.insert_or_assign("queryMs", r.QueryMs);
    ans.insert_or_assign("err", r.Err);
  }
  return s.send(ans) ? Next::Continue : Next::End;
}

Next docfind(Session& s, const bencode::Dict& m) {
  bencode::Dict ans{{"t", "docfind-result"}};
  if (!s.srv.OnDocFind) {
    ans.insert_or_assign("err", "this node does not support docfind");
  } else {
    DocFindAsk ask{TextOf(m, "collection"), TextOf(m, "filter"), TextOf(m, "members"), IntOf(m, "limit"),
                   IntOf(m, "count") == 1};
    DocFindAnswer r = s.srv.OnDocFind(ask);
    ans.insert_or_assign("docs", r.Docs);
    ans.insert_or_assign("dists", r.Dists);
    ans.insert_or_assign("tss", r.Tss);
    ans.insert_or_assign("n", r.N);
    ans.insert_or_assign("err", r.Err);
  }
  return s.send(ans) ? Next::Continue : Next::End;
}

Next estimate(Session& s, const bencode::Dict& m) {
  EstimateAnswer e;
  if (s.srv.OnEstimate) e = s.srv.OnEstimate(TextOf(m, "shape"), IntOf(m, "n"), IntOf(m, "budget_ms"));
  const auto ms = static_cast<int64_t>(e.Seconds * 1000);
  return s.send({{"t", "estimated"}, {"ms", ms}, {"take", e.Take}}) ? Next::Continue : Next::End;
}

Next replicate(Session& s, const bencode::Dict& m) {
  const std::string msg =
      s.srv.OnReplicate ? s.srv.OnReplicate(TextOf(m, "table")) : "this node does not support replicate";
  return s.send({{"t", "replicate-result"}, {"msg", msg}}) ? Next::Continue : Next::End;
}

Next updateNow(Session& s) {
  const std::string msg = s.srv.OnUpdateNow ? s.srv.OnUpdateNow() : "this node does not support update-now";
  return s.send({{"t", "update-now-result"}, {"msg", msg}}) ? Next::Continue : Next::End;
}

// ------------------------------------------------------------- channels

// What a mail batch is held as while it is read and stored, in multiples of
// its text: the parsed tree, the messages and the records written.
constexpr size_t kChanPutGrowth = 3;

Next chan(Session& s, std::string_view kind, bencode::Dict& m) {
  Server& srv = s.srv;
  bencode::Dict ans{{"t", std::string(kind) + "-result"}};
  const std::string channel = TextOf(m, "channel");
  if (s.proven.empty()) {
    ans.insert_or_assign("err", "channels need the secure wire: this connection proved no node id");
  } else if (kind == "chan-put" && srv.OnChanPut) {
    // Taken, not copied: with attachments the batch is megabytes.
    std::string msgs;
    if (auto it = m.find("msgs"); it != m.end())
      if (std::string* text = it->second.Str()) msgs = std::move(*text);
    // What the batch becomes while it is read and stored (its JSON tree,
    // the messages, the records written) is held beside its text, about
    // that much again each: paid for before any of it is made.
    stream::BudgetHold reading;
    b::Allowance allow = s.allowance(reading);
    if (!allow.Spend(kChanPutGrowth * msgs.size())) {
      s.logf("the mail from %s is refused: a batch of %d bytes is over its budget", s.remote, int64_t(msgs.size()));
      ans.insert_or_assign("err", b::Sprintf("a batch of %d bytes is over this node's budget for what peers send",
                                             int64_t(msgs.size())));
      (void)s.send(ans);
      return Next::End;
    }
    ChanPutAnswer r = srv.OnChanPut(s.proven, channel, msgs);
    ans.insert_or_assign("acked", r.Acked);
    ans.insert_or_assign("err", r.Err);
    if (!r.Refused.empty()) ans.insert_or_assign("refused", r.Refused);
    const bool sent = static_cast<bool>(s.send(ans));
    r.Hold.reset();
    return sent ? Next::Continue : Next::End;
  } else if (kind == "chan-wait" && srv.OnChanWait) {
    if (std::string refused = TextOf(m, "refused"); !refused.empty() && srv.OnChanRefused)
      srv.OnChanRefused(s.proven, channel, refused);
    int64_t wait = IntOf(m, "wait");
    if (wait < 0 || wait > 60000) wait = 25000;
    (void)s.conn->SetDeadline(stream::After(IdleTimeout() + std::chrono::milliseconds(wait)));
    ChanWaitAnswer r = srv.OnChanWait(s.proven, channel, IntOf(m, "after"), wait);
    s.setIdleDeadline();
    ans.insert_or_assign("err", r.Err);
    // The held mail goes out from where it is: with attachments, megabytes.
    if (s.peerID == 0) return Next::End;
    return s.w.WriteExtWith(s.peerID, ans, "msgs", r.Msgs) ? Next::Continue : Next::End;
  } else {
    ans.insert_or_assign("err", "this node does not serve channels");
  }
  return s.send(ans) ? Next::Continue : Next::End;
}

// -------------------------------------------------------- subscriptions

Next sub(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  const std::vector<std::string> colls = textsOf(m, "colls");
  if (!srv.Subs || s.proven.empty()) {
    (void)s.send({{"t", "sub-refused"}, {"why", "subscriptions need the secure wire and a node that serves them"}});
    return Next::End;
  }
  std::vector<std::string> granted, refused;
  for (const auto& c : colls) (srv.Subs->Granted(s.proven, c) ? granted : refused).push_back(c);
  if (granted.empty()) {
    std::string joined;
    for (size_t i = 0; i < colls.size(); ++i) joined += (i ? ", " : "") + colls[i];
    (void)s.send({{"t", "sub-refused"},
                  {"why", "no subscriber grant on " + joined +
                              " for this node \u2014 topic knowledge alone earns no firehose"}});
    return Next::End;
  }
  if (!s.send({{"t", "sub-ok"}, {"colls", listOf(granted)}, {"refused", listOf(refused)}})) return Next::End;
  Lane lane{s.proven, &s.w, s.conn, s.peerID, IntOf(m, "shard"), IntOf(m, "shards"), granted, TextOf(m, "key")};
  srv.Subs->AdoptLane(lane);
  return Next::End;
}

// ------------------------------------------------------------- punching

Next connect(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  if (!srv.OnConnect) return Next::Continue;
  // "connect" makes this node punch toward addresses of the sender's
  // choice: only this machine's own invitation code, or a node the secure
  // wire proved and the guard admits, may ask for that.
  bool allowed = fromThisMachine(s.remote);
  if (!allowed && !s.proven.empty()) allowed = !srv.Access || srv.Access->NodeOK(s.proven).Allowed;
  if (!allowed) {
    s.logf("refused connect from %s: not this machine and no admitted node proven", s.remote);
    (void)s.send({{"t", "punch-error"}, {"error", "connect is taken only from this machine or a proven node"}});
    return Next::Continue;
  }
  auto [in, bad] = ParseIntroduction(m);
  if (bad) {
    (void)s.send({{"t", "punch-error"}, {"error", bad.Message()}});
    return Next::Continue;
  }
  (void)s.send({{"t", "connect"}, {"ack", 1}});
  // Punching may take long; the task owns copies of what it needs, so it
  // may outlive the session and the server (a punch ends in its own time).
  b::ProcessThreads().Go([hook = srv.OnConnect, log = srv.Log, in = std::move(in)] {
    if (auto st = hook(in); !st) Logf(log, "punch to %v failed: %v", in.Addrs, st.error());
  });
  return Next::Continue;
}

Next rendezvous(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  std::vector<std::string> addrs = addrsOf(m);
  if (!addrs.empty()) {
    auto remote = stream::SplitHostPort(s.remote);
    auto first = stream::SplitHostPort(addrs.front());
    if (remote && first) {
      const std::string observed = stream::JoinHostPort(remote->first, first->second);
      if (std::find(addrs.begin(), addrs.end(), observed) == addrs.end()) addrs.insert(addrs.begin(), observed);
    }
  }
  if (!srv.OnRendezvous) {
    (void)s.send({{"t", "punch-error"}, {"error", "this node does not relay"}});
    return Next::Continue;
  }
  const auto token = static_cast<uint32_t>(IntOf(m, "token"));
  const std::string target = TextOf(m, "target");
  auto got = srv.OnRendezvous(target, addrs, token);
  if (!got) {
    (void)s.send({{"t", "punch-error"}, {"error", got.error().Message()}});
    return Next::Continue;
  }
  bencode::Dict ans{{"t", "connect"}, {"node", target}, {"addrs", listOf(*got)}, {"token", int64_t(token)}};
  if (!got->empty()) ans.insert_or_assign("addr", got->front());
  (void)s.send(ans);
  return Next::Continue;
}

// ------------------------------------------------------- reverse channels

Next reverseOpen(Session& s, const bencode::Dict& m) {
  Server& srv = s.srv;
  const std::string node = TextOf(m, "node");
  if (!srv.Reverse || node.empty()) return Next::End;
  // A channel carries queries and blobs on behalf of a node, so only a node
  // that proved its id on the secure wire may open one, and only for itself.
  if (s.proven.empty()) {
    s.logf("refused reverse channel from %s: it proved no node id on the secure wire", node.substr(0, 8));
    return Next::End;
  }
  if (node != s.proven) {
    s.logf("refused reverse channel from %s: its secure wire proved %s", node.substr(0, 8), b::ShortID(s.proven));
    return Next::End;
  }
  if (srv.Access) {
    auto v = srv.Access->NodeOK(node);
    if (!v.Allowed) {
      s.logf("refused reverse channel from %s: %s", node.substr(0, 8), v.Reason);
      return Next::End;
    }
  }
  if (srv.OnHello) {
    HelloInfo h;
    h.NodeID = node;
    h.Name = TextOf(m, "name");
    h.Host = HostOf(s.remote);
    h.Version = TextOf(m, "ver");
    h.Addr = TextOf(m, "addr");
    h.AddrPort = IntOf(m, "aport");
    h.Res = TextOf(m, "res");
    h.Tls = -1;
    h.Kh = -1;
    srv.OnHello(h);
  }
  // The proven id (and the guard, when there is one) admitted the channel:
  // its answers carry blob parts larger than a stranger's frames.
  s.admit();
  srv.Reverse->Adopt(s.proven, s.w, s.conn);
  return Next::End;
}

}  // namespace

bool fromThisMachine(const std::string& remote) {
  const std::string h = HostOf(remote);
  return h == "127.0.0.1" || h == "::1" || h == "::ffff:127.0.0.1";
}

Next HandleRequest(Session& s, std::string_view kind, bencode::Dict& msg) {
  if (kind == "pull") return pull(s, msg);
  if (kind == "query") return query(s, msg);
  if (kind == "recall") return recall(s, msg);
  if (kind == "docfind") return docfind(s, msg);
  if (kind == "estimate") return estimate(s, msg);
  if (kind == "replicate") return replicate(s, msg);
  if (kind == "update-now") return updateNow(s);
  if (kind == "chan-put" || kind == "chan-wait") return chan(s, kind, msg);
  if (kind == "sub") return sub(s, msg);
  if (kind == "connect") return connect(s, msg);
  if (kind == "rendezvous") return rendezvous(s, msg);
  if (kind == "reverse-open") return reverseOpen(s, msg);
  return Next::Unhandled;
}

}  // namespace internal

const b::Error ErrNoPunchAddress = b::Error::New("connect message names no address to punch to");

std::pair<Introduction, b::Error> ParseIntroduction(const bencode::Dict& msg) {
  Introduction in{TextOf(msg, "node"), internal::addrsOf(msg), static_cast<uint32_t>(IntOf(msg, "token"))};
  if (in.Addrs.empty()) return {std::move(in), ErrNoPunchAddress};
  return {std::move(in), {}};
}

bencode::Dict ConnectMessage(std::string_view nodeID, const std::vector<std::string>& addrs, uint32_t token) {
  return {{"t", "connect"},
          {"node", std::string(nodeID)},
          {"addrs", internal::listOf(addrs)},
          {"token", static_cast<int64_t>(token)},
          {"addr", addrs.empty() ? std::string() : addrs.front()}};
}

}  // namespace quorl::sync
