// The reverse channel hub: channels other nodes opened to this one, and the
// requests sent back over them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "engine/merkle/merkle.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;
using internal::Logf;

namespace {

using Clock = std::chrono::steady_clock;

// The queue of one waiting request. Delivery and shutdown both take `mu`,
// so nothing is ever put into a closed queue.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bencode::Dict> q;
  // Requests in flight on a channel wait for space here; sendRequest raises it to 16 for streams,
  // while one slot is enough for a single reply.
  size_t cap = 1;
  bool stream = false;
  bool closed = false;

  // False when the queue was closed or stayed full for `wait`.
  enum class Put { Ok, Closed, Full };
  // Waits up to `wait` for a free slot. Closure also ends the wait and is tested first, so a
  // closed queue refuses the message even when it has room.
  Put put(bencode::Dict d, b::Duration wait) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return closed || q.size() < cap; })) return Put::Full;
    if (closed) return Put::Closed;
    q.push_back(std::move(d));
    // Putters and takers wait on the same condition variable, so each change wakes all of them and
    // each rechecks its own condition.
    cv.notify_all();
    return Put::Ok;
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  enum class Got { Msg, Closed, Timeout };
  // Emptiness is tested before closure, so messages queued before close() are still handed out and
  // Closed comes only once the queue is drained. `out` is written only for Msg.
  Got take(b::Duration wait, bencode::Dict& out) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return closed || !q.empty(); })) return Got::Timeout;
    if (q.empty()) return Got::Closed;
    out = std::move(q.front());
    q.pop_front();
    cv.notify_all();
    return Got::Msg;
  }
};

}  // namespace

// One node's channel. `wmu` serialises writes, while `pmu` guards `pending`, `nextID` and
// `closed`. Locks nest in the order State::mu_, `pmu`, Pending::mu, because Adopt calls shutdown()
// with the table locked; taking them the other way round could deadlock.
struct ReverseHub::Chan {
  std::string node;
  stream::ConnPtr sock;
  wire::Conn wc;
  std::mutex wmu;
  std::mutex pmu;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  int64_t nextID = 0;
  bool closed = false;

  // `wc` wraps the same connection as `sock` and is used here only for writing requests; Adopt
  // reads through the wire::Conn its caller passes in.
  Chan(std::string n, stream::ConnPtr c) : node(std::move(n)), sock(c), wc(c) {}

  // May be called more than once. Setting `closed` under `pmu` leaves no gap for sendRequest: a
  // request is either registered in time to be closed here, or it sees the flag and fails.
  void shutdown() {
    {
      std::lock_guard lk(pmu);
      if (!closed) {
        closed = true;
        for (auto& [id, p] : pending) p->close();
        pending.clear();
      }
    }
    (void)sock->Close();
  }
  // Erasing an id that is already gone does nothing. The waiter holds its own reference to the
  // queue, and a message that comes later finds no entry and is dropped by Adopt.
  void unregister(int64_t id) {
    std::lock_guard lk(pmu);
    pending.erase(id);
  }
};

// The hub's channel table, behind ReverseHub::s_.
struct ReverseHub::State {
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Chan>> open_;

  // The node's open channel; none when it has none.
  std::shared_ptr<Chan> find(const std::string& nodeID) {
    // The returned shared pointer keeps the Chan object alive after the lock is released, even if
    // the channel is replaced meanwhile; sendRequest then finds it closed.
    std::lock_guard lk(mu_);
    auto it = open_.find(nodeID);
    return it == open_.end() ? nullptr : it->second;
  }
};

ReverseHub::ReverseHub() : s_(std::make_unique<State>()) {}

ReverseHub::~ReverseHub() {
  std::map<std::string, std::shared_ptr<Chan>> all;
  {
    // The table is emptied under the lock and the channels are shut down after it is released, so
    // `mu_` is not held while sockets close.
    std::lock_guard lk(s_->mu_);
    all.swap(s_->open_);
  }
  for (auto& [id, ch] : all) ch->shutdown();
}

// Runs the channel's read loop on the calling thread and returns only when reading fails, or at
// once for an empty id. Requests from other threads write to the channel themselves and wait on
// their queues, which this loop fills.
void ReverseHub::Adopt(const std::string& nodeID, wire::Conn& w, stream::ConnPtr c) {
  // A channel answers for a node: without an id the wire proved there is
  // nobody to key it by.
  if (nodeID.empty()) {
    (void)c->Close();
    return;
  }
  auto ch = std::make_shared<Chan>(nodeID, c);
  {
    std::lock_guard lk(s_->mu_);
    // A node has one channel at a time. A newer one takes the place of the older, whose waiting
    // requests end as closed.
    if (auto it = s_->open_.find(nodeID); it != s_->open_.end()) it->second->shutdown();
    s_->open_[nodeID] = ch;
  }
  const std::string remote = c->RemoteAddr();
  Logf(Log, "reverse channel open from %s (%s\u2026)", remote, nodeID.substr(0, 10));

  for (;;) {
    (void)c->SetDeadline(stream::Time{});
    auto e = w.ReadExt();
    if (!e) break;
    const bencode::Dict& m = e->Dict;
    if (TextOf(m, "t") == "keepalive") continue;
    // Ids are handed out from 1 upwards, so an id of 0 matches no request.
    const int64_t id = IntOf(m, "id");
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(ch->pmu);
      if (auto it = ch->pending.find(id); it != ch->pending.end()) {
        p = it->second;
        // A single-reply request leaves the table as its reply is picked up, so a second message
        // with the same id is dropped below. A stream stays until its consumer ends it.
        if (!p->stream) ch->pending.erase(it);
      }
    }
    if (!p) continue;
    // While put() waits for room, nothing else is read from this node. `m` refers to the
    // dictionary moved from here, so it must not be used afterwards.
    if (p->put(std::move(e->Dict), DeliverWait) == Pending::Put::Full) {
      // Later messages for this id are now dropped. The queue itself is not closed: its consumer
      // can still take what is queued, and then runs into its own timeout.
      ch->unregister(id);
      Logf(Log, "reverse request %d abandoned, nothing draining it", id);
    }
  }

  {
    std::lock_guard lk(s_->mu_);
    // The comparison with `ch` matters when this channel has been replaced: the entry then belongs
    // to the newer one and must stay.
    if (auto it = s_->open_.find(nodeID); it != s_->open_.end() && it->second == ch) s_->open_.erase(it);
  }
  ch->shutdown();
  Logf(Log, "reverse channel from %s\u2026 closed", nodeID.substr(0, 10));
}

std::vector<std::string> ReverseHub::Peers() {
  std::lock_guard lk(s_->mu_);
  std::vector<std::string> out;
  for (const auto& [id, ch] : s_->open_) out.push_back(id);
  return out;
}

// The answer holds only for the moment of the call; a request sent right after it can still find
// the channel gone.
bool ReverseHub::Has(const std::string& nodeID) { return s_->find(nodeID) != nullptr; }

namespace {

// Registers a request on the channel and writes it; the id and its queue.
b::Result<std::pair<int64_t, std::shared_ptr<Pending>>> sendRequest(ReverseHub::Chan& ch, const bencode::Dict& req,
                                                                    bool stream) {
  const std::string who = ch.node.substr(0, 10);
  auto p = std::make_shared<Pending>();
  p->stream = stream;
  p->cap = stream ? 16 : 1;
  int64_t id = 0;
  {
    std::lock_guard lk(ch.pmu);
    // The closed check and the registration share one lock hold, so no request can slip in after
    // shutdown() has cleared the table and then wait for its full timeout.
    if (ch.closed) return b::Failf("reverse channel from %s is closed", who);
    id = ++ch.nextID;
    // Registered before the request is written, since the reply may be read by Adopt before
    // WriteExt has even returned here.
    ch.pending[id] = p;
  }
  // The id chosen here wins: an "id" in the caller's request is skipped, as replies are matched by
  // this number alone.
  bencode::Dict msg{{"id", id}};
  for (const auto& [k, v] : req)
    if (k != "id") msg.insert_or_assign(k, v);
  b::Status st;
  {
    // Writing has its own lock, so a slow write does not keep Adopt from delivering replies under
    // `pmu`.
    std::lock_guard lk(ch.wmu);
    st = ch.wc.WriteExt(kExtID, msg);
  }
  if (!st) {
    ch.unregister(id);
    return b::Fail(st.error());
  }
  return std::make_pair(id, p);
}

// The text of a non-empty "error" in a one-reply answer.
b::Status replyError(const bencode::Dict& reply) {
  if (std::string e = TextOf(reply, "error"); !e.empty()) return b::Fail(b::Error::New(e));
  return {};
}

}  // namespace

// Sends one request and waits for one reply. `timeout` covers the wait for the reply, not the
// write. A reply with an "error" text is returned like any other; callers pass it to replyError.
b::Result<bencode::Dict> ReverseHub::Do(const std::string& nodeID, const bencode::Dict& req, b::Duration timeout) {
  const std::string who = nodeID.substr(0, 10);
  auto ch = s_->find(nodeID);
  if (!ch) return b::Failf("no reverse channel from %s", who);
  auto sent = sendRequest(*ch, req, false);
  if (!sent) return b::Fail(sent.error());
  auto [id, p] = *sent;
  bencode::Dict reply;
  switch (p->take(timeout, reply)) {
    case Pending::Got::Msg:
      return reply;
    case Pending::Got::Closed:
      return b::Failf("reverse channel from %s closed mid-request", who);
    case Pending::Got::Timeout:
      break;
  }
  // Only a timeout leaves the entry behind: Adopt removes it when it delivers, and shutdown()
  // clears the whole table.
  ch->unregister(id);
  return b::Failf("reverse request to %s timed out", who);
}

// Calls `onMsg` on the caller's thread for each message: false asks for more, true ends the
// stream, an error aborts it. `timeout` limits each gap, not the total, so with 30 seconds and a
// message every 20 the stream can run on.
b::Status ReverseHub::DoStream(const std::string& nodeID, const bencode::Dict& req, b::Duration timeout,
                               const std::function<b::Result<bool>(const bencode::Dict&)>& onMsg) {
  const std::string who = nodeID.substr(0, 10);
  auto ch = s_->find(nodeID);
  if (!ch) return b::Failf("no reverse channel from %s", who);
  auto sent = sendRequest(*ch, req, true);
  if (!sent) return b::Fail(sent.error());
  auto [id, p] = *sent;
  for (;;) {
    bencode::Dict m;
    switch (p->take(timeout, m)) {
      case Pending::Got::Timeout:
        ch->unregister(id);
        return b::Failf("reverse stream from %s went quiet for %s", who, b::FormatDuration(timeout));
      case Pending::Got::Closed:
        return b::Failf("reverse channel from %s closed mid-stream", who);
      case Pending::Got::Msg:
        break;
    }
    auto done = onMsg(m);
    if (!done) {
      ch->unregister(id);
      return b::Fail(done.error());
    }
    if (*done) {
      ch->unregister(id);
      return {};
    }
  }
}

b::Status ReverseHub::PingReverse(const std::string& nodeID, b::Duration timeout) {
  auto r = Do(nodeID, {{"t", "ping"}}, timeout);
  if (!r) return b::Fail(r.error());
  return replyError(*r);
}

b::Result<EstimatePeerResult> ReverseHub::EstimateReverse(const std::string& nodeID, std::string_view /*library*/,
                                                          std::string_view shape, int64_t n, int64_t budgetMs,
                                                          b::Duration timeout) {
  auto r = Do(nodeID, {{"t", "estimate"}, {"shape", shape}, {"n", n}, {"budget_ms", budgetMs}}, timeout);
  if (!r) return b::Fail(r.error());
  if (auto st = replyError(*r); !st) return b::Fail(st.error());
  EstimatePeerResult out;
  out.Take = IntOf(*r, "take");
  out.Seconds = 0;
  // Bencode has no fractional number, so "secs" is accepted as an integer or as text. Text must
  // parse to its last character: "1.5" gives 1.5, while "1.5s" leaves 0.
  if (const bencode::Value* v = r->count("secs") ? &r->at("secs") : nullptr) {
    if (v->Int()) {
      out.Seconds = static_cast<double>(*v->Int());
    } else if (v->Str()) {
      char* end = nullptr;
      const std::string& s = *v->Str();
      const double d = std::strtod(s.c_str(), &end);
      if (!s.empty() && end == s.c_str() + s.size()) out.Seconds = d;
    }
  }
  return out;
}

b::Result<std::vector<std::string>> ReverseHub::BlobsReverse(const std::string& nodeID, b::Duration timeout) {
  auto r = Do(nodeID, {{"t", "blobs"}}, timeout);
  if (!r) return b::Fail(r.error());
  if (auto st = replyError(*r); !st) return b::Fail(st.error());
  std::vector<std::string> out;
  // A missing "blobs" or one that is not a list gives an empty result, and entries that are not
  // strings are skipped.
  if (auto it = r->find("blobs"); it != r->end())
    if (const bencode::List* l = it->second.AsList())
      for (const auto& v : *l)
        if (v.Str()) out.push_back(*v.Str());
  return out;
}

namespace {

b::Error queryError(std::string msg, bool retry) {
  // The detail copies `msg` before the next line moves it, so both carry the text; QueryReverse
  // later finds the retry flag through this detail.
  QueryError d{msg, retry};
  return b::Error::WithDetail(std::move(msg), std::move(d));
}

// A file written through a descriptor, closed on every way out.
struct OutFile {
  int fd = -1;
  ~OutFile() { closeNow(); }
  // Resetting `fd` makes a second call harmless, so the destructor can follow an explicit close.
  void closeNow() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  b::Status open(const std::string& path, unsigned mode) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return b::Fail(b::SysError("open", path, errno));
    return {};
  }
  b::Status write(std::string_view data) {
    while (!data.empty()) {
      // A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the
      // other 6.
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return b::Fail(b::SysError("write", "", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

}  // namespace

// Streams the result into `spillPath`, which is created at the first part, so a result without
// parts creates no file. Failures carry a QueryError that says whether a retry is worthwhile.
b::Result<QueryPeerResult> ReverseHub::QueryReverse(const std::string& nodeID, std::string_view sql,
                                                    const std::vector<ViewSpec>& views, const std::string& spillPath,
                                                    b::Duration timeout, int64_t threads) {
  int64_t wanted = 0;
  bool needReport = false;
  for (const auto& v : views) {
    // Example: a view with two hashes and one path adds 3 to `wanted`, and the path makes the
    // peer's member count mandatory.
    wanted += static_cast<int64_t>(v.Hashes.size() + v.Paths.size());
    if (!v.Paths.empty()) needReport = true;
  }
  bencode::Dict req{{"t", "query"}, {"sql", sql}, {"views", ViewsJSON(views)}};
  if (threads > 0) req.insert_or_assign("threads", threads);

  QueryPeerResult res;
  OutFile spill;
  bool created = false;
  b::Error final;
  auto onMsg = [&](const bencode::Dict& m) -> b::Result<bool> {
    const std::string t = TextOf(m, "t");
    if (t == "query-part") {
      if (!created) {
        if (auto st = spill.open(spillPath, 0666); !st)
          return b::Fail(queryError(b::Sprintf("spill create: %v", st.error()), true));
        created = true;
      }
      const std::string data = TextOf(m, "data");
      // A peer's answer never fills the disk without bound.
      if (res.Bytes + static_cast<int64_t>(data.size()) > kSpillLimit)
        // Asking again would bring the same result: not worth a retry.
        return b::Fail(
            queryError(b::Sprintf("spill write: the result passes the limit of %d bytes", kSpillLimit), false));
      if (auto st = spill.write(data); !st)
        return b::Fail(queryError(b::Sprintf("spill write: %v", st.error()), true));
      res.Bytes += static_cast<int64_t>(data.size());
      return false;
    }
    if (t == "query-result") {
      spill.closeNow();
      if (IntOf(m, "ok") == 1) {
        if (m.count("inRows") && m.at("inRows").Int()) res.InRows = *m.at("inRows").Int();
        // Views given by hashes alone need no count. With paths, a peer that was sent 3 members
        // and reports 2 has its answer refused without retry.
        if (!needReport || wanted <= 0) return true;
        auto it = m.find("members");
        if (it != m.end() && it->second.Int()) {
          if (*it->second.Int() != wanted)
            final = queryError(b::Sprintf("peer bound %d of %d member(s) \u2014 it dropped part of the query",
                                          *it->second.Int(), wanted),
                               false);
          return true;
        }
        final = queryError(
            "peer did not report which members it bound \u2014 it is too old to understand this query and would "
            "answer for a subset of it",
            false);
        return true;
      }
      (void)::unlink(spillPath.c_str());
      final = queryError(TextOf(m, "error"), IntOf(m, "retry") == 1);
      return true;
    }
    // An error in a message of another type also ends the stream, and counts as worth a retry.
    // Other unknown messages are ignored.
    if (std::string e = TextOf(m, "error"); !e.empty()) {
      final = queryError(e, true);
      return true;
    }
    return false;
  };
  auto st = DoStream(nodeID, req, timeout, onMsg);
  spill.closeNow();
  if (!st) {
    // Errors raised in `onMsg` keep their own retry flag; those from the channel, such as a
    // timeout or closure, have no such detail and become retryable.
    if (base::As<QueryError>(st.error())) return b::Fail(st.error());
    return b::Fail(queryError(st.error().Message(), true));
  }
  if (final) return b::Fail(final);
  return res;
}

b::Result<int64_t> ReverseHub::FetchReverse(const std::string& nodeID, const std::string& hash,
                                            const std::string& dest, b::Duration timeout) {
  auto want = b::HexDecode(hash);
  // 32 bytes means 64 hex digits. The root comparison at the end reads `want` without checking its
  // length and relies on this test.
  if (!want || want->size() != 32) return b::Failf("not a content address: %q", hash);

  // The parts go to a file beside the destination rather than into memory:
  // what a peer sends is bounded by the disk, not by this process.
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(dest).parent_path();
  if (!dir.empty()) {
    const bool made = fs::create_directories(dir, ec);
    if (ec) return b::Failf("mkdir %s: %v", dir.string(), ec.message());
    // Only a directory made here gets the mode; an existing one keeps its own.
    if (made) (void)::chmod(dir.c_str(), 0755);
  }
  // Being in the same directory as `dest`, the file can be renamed into place without crossing
  // file systems.
  const std::string tmp = dest + ".incoming";
  OutFile out;
  if (auto st = out.open(tmp, 0644); !st) return b::Fail(st.error());
  // Removes the partial file on every return after this point unless `keep` is set. It refers to
  // `tmp`, which is declared earlier and so outlives it.
  struct Cleanup {
    const std::string& p;
    bool keep = false;
    ~Cleanup() {
      if (!keep) (void)::unlink(p.c_str());
    }
  } cleanup{tmp};

  int64_t got = 0;
  b::Error failed;
  auto onMsg = [&](const bencode::Dict& m) -> b::Result<bool> {
    const std::string t = TextOf(m, "t");
    if (t == "blob-part") {
      const std::string data = TextOf(m, "data");
      if (auto st = out.write(data); !st) return b::Fail(st.error());
      got += static_cast<int64_t>(data.size());
      return false;
    }
    if (t == "blob-result") {
      if (IntOf(m, "ok") != 1) failed = b::Error::New(TextOf(m, "error"));
      return true;
    }
    if (std::string e = TextOf(m, "error"); !e.empty()) {
      failed = b::Error::New(e);
      return true;
    }
    return false;
  };
  if (auto st = DoStream(nodeID, {{"t", "blob"}, {"hash", hash}}, timeout, onMsg); !st) return b::Fail(st.error());
  if (failed) return b::Fail(failed);
  out.closeNow();

  // The root is computed from the file as written, not from the messages, so it covers what will
  // actually be renamed.
  auto blocks = merkle::HashBlocksFile(tmp);
  if (!blocks) return b::Fail(blocks.error());
  const merkle::Hash root = merkle::PlainRoot(blocks->Blocks);
  if (!std::equal(root.begin(), root.end(), want->begin()))
    return b::Failf("verification failed: %d byte(s) arrived and the root does not match", got);
  // The rename comes only after the root matched, and replaces an existing `dest` in one step, so
  // readers never see a half-written blob there.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return b::Fail(b::SysError("rename", dest, errno));
  cleanup.keep = true;
  return got;
}

}  // namespace quorl::sync
