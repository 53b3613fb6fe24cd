// The request clients: peek, push, remote query with its spill file,
// update-now, replicate and estimate. Each opens one connection to a peer's
// sync server, asks one thing on the library topic and closes again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/keys/keys.h"
#include "engine/secure/secure.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

namespace {

// Where opening a connection failed; each client words its errors itself.
enum class Stage { Dial, Secure, Handshake, Write };

struct Opened {
  stream::ConnPtr raw;  // closed on every way out
  stream::ConnPtr c;    // the connection messages travel on
  std::unique_ptr<wire::Conn> w;
  uint8_t peerID = 0;  // the peer's id for our extension; 0 until known
  ~Opened() {
    if (raw) (void)raw->Close();
  }
  b::Status send(const bencode::Dict& d) { return w->WriteExt(peerID, d); }
};

// Dials, secures, and exchanges the peer-wire and extension handshakes.
// `perIO`: every read and write gets the time-out (peek, push); otherwise
// one deadline for the whole exchange. `op` names a dial failure in the
// failure table (empty: not recorded).
// `early`, when given, writes the first messages right behind the
// extension handshake, before the peer's handshake is read (`peerID` is
// then this node's own id for the extension, which every node gives it);
// it may do other work of the caller's before returning.
b::Status open(Opened& o, Stage& stage, std::string_view host, int port, std::string_view library,
               b::Duration timeout, const std::optional<SecCfg>& sec, bool perIO, std::string_view op,
               const std::function<b::Status()>& early = nullptr) {
  stage = Stage::Dial;
  if (timeout <= b::Duration::zero()) return b::Failf("request needs a positive time-out");
  auto dialed = Dial(host, port, timeout, true);
  if (!dialed) {
    if (!op.empty()) DialFailed(op, b::Sprintf("%s:%d", host, port), dialed.error());
    return b::Fail(dialed.error());
  }
  o.raw = *dialed;
  o.c = perIO ? internal::WrapIdle(o.raw, timeout) : o.raw;
  (void)o.c->SetDeadline(stream::After(timeout));
  if (sec) {
    stage = Stage::Secure;
    auto s = secure::Client(o.c, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
    if (!s) return b::Fail(s.error());
    o.c = s->conn;
  }
  o.w = std::make_unique<wire::Conn>(o.c);
  stage = Stage::Handshake;
  if (auto st = o.w->WriteHandshake(TopicInfohash(library), wire::MakePeerID()); !st) return st;
  if (early) {
    // The peer answers the whole flight when its handshake comes back: a
    // round trip less than waiting for it.
    stage = Stage::Write;
    if (auto st = o.w->ExtHandshake({{std::string(kExtName), kExtID}}); !st) return st;
    o.peerID = kExtID;
    if (auto st = early(); !st) return st;
    stage = Stage::Handshake;
    if (auto hs = o.w->ReadHandshake(); !hs) return b::Fail(hs.error());
    return {};
  }
  if (auto hs = o.w->ReadHandshake(); !hs) return b::Fail(hs.error());
  stage = Stage::Write;
  return o.w->ExtHandshake({{std::string(kExtName), kExtID}});
}

// Errors of peek, push and the three small request clients.
b::Error openError(Stage stage, const b::Error& err) {
  return stage == Stage::Secure ? b::Errorf("secure: %w", err) : err;
}

b::Error noSync() { return b::Errorf("peer does not support %s", kExtName); }

// The peer's extension handshake: true when it named our extension (its id
// is now known), false when it did not.
bool takeExt(Opened& o, const bencode::Dict& hs) {
  const uint8_t id = internal::PeerExtID(hs);
  if (id == 0) return false;
  o.peerID = id;
  return true;
}

// An extension handshake on a peek or push connection: true when it is the
// first one and names our extension (the caller then says hello), false for
// any later one; noSync() when the first names no id for it.
b::Result<bool> firstExt(Opened& o, const bencode::Dict& hs) {
  const bool first = o.peerID == 0;
  if (!takeExt(o, hs)) {
    if (first) return b::Fail(noSync());
    return false;
  }
  return first;
}

// ------------------------------------------------------------------ peek

std::string textField(const bencode::Dict& d, std::string_view key) { return TextOf(d, key); }

int64_t intField(const bencode::Dict& d, std::string_view key) { return IntOf(d, key); }

void fillPeek(const bencode::Dict& m, PeekResult& r) {
  static const char* const kLists[] = {"t", "nodes", "stores", "library", "notebooks", "pipelines"};
  for (const auto& [k, v] : m) {
    if (std::find(std::begin(kLists), std::end(kLists), k) != std::end(kLists)) continue;
    r.Shape.insert_or_assign(k, v);
  }
  if (std::string lib = TextOf(m, "library"); !lib.empty()) r.Library = lib;
  auto each = [&](std::string_view key, auto&& fn) {
    auto it = m.find(key);
    if (it == m.end() || !it->second.AsList()) return;
    for (const auto& v : *it->second.AsList())
      if (const bencode::Dict* d = v.AsDict()) fn(*d);
  };
  each("nodes", [&](const bencode::Dict& d) {
    PeekNode n;
    n.NodeID = textField(d, "node_id");
    n.Name = textField(d, "name");
    n.Version = textField(d, "version");
    n.LastSeen = intField(d, "last_seen");
    n.Self = intField(d, "self") == 1;
    if (auto it = d.find("cores"); it != d.end() && it->second.Int()) {
      n.Cores = *it->second.Int();
      n.HasRes = true;
      if (auto sp = d.find("spare"); sp != d.end()) {
        // An integer counts tenths.
        if (sp->second.Int()) n.Spare = double(*sp->second.Int()) / 10;
        else if (sp->second.Float()) n.Spare = *sp->second.Float();
      }
      n.MemFree = intField(d, "mem_free");
      n.DiskFree = intField(d, "disk_free");
      n.Slots = intField(d, "slots");
      n.Machine = textField(d, "machine");
    }
    r.Nodes.push_back(std::move(n));
  });
  each("pipelines", [&](const bencode::Dict& d) {
    r.Pipelines.push_back(
        {textField(d, "name"), textField(d, "state"), textField(d, "mode"), textField(d, "priority")});
  });
  each("notebooks", [&](const bencode::Dict& d) {
    r.Notebooks.push_back({textField(d, "name"), intField(d, "cells"), intField(d, "ts")});
  });
  each("stores", [&](const bencode::Dict& d) { r.Stores.push_back({textField(d, "root"), textField(d, "by")}); });
}

}  // namespace

b::Result<PeekResult> Peek(std::string_view host, int port, std::string_view library, const sync::Identity& id,
                           b::Duration timeout, const std::optional<SecCfg>& sec, bool catalogue) {
  Opened o;
  Stage stage{};
  if (auto st = open(o, stage, host, port, library, timeout, sec, true, ""); !st)
    return b::Fail(openError(stage, st.error()));
  PeekResult r;
  r.Library = std::string(library);
  bool helloSeen = false;
  for (;;) {
    auto e = o.w->ReadExt();
    if (!e) return b::Failf("mid-peek: %w", e.error());
    const bencode::Dict& m = e->Dict;
    if (e->ID == 0) {
      auto first = firstExt(o, m);
      if (!first) return b::Fail(first.error());
      if (!*first) continue;
      const bencode::Dict hello{{"t", "hello"}, {"node", id.NodeID}, {"name", id.NodeName}, {"port", 0},
                                {"xp", 0},      {"tls", 1},         {"ver", id.version()},   {"z", 1}};
      if (auto st = o.send(hello); !st) return b::Fail(st.error());
      continue;
    }
    const std::string kind = TextOf(m, "t");
    if (kind == "hello" && !helloSeen) {
      helloSeen = true;
      r.PeerNode = TextOf(m, "node");
      r.PeerName = TextOf(m, "name");
      r.PeerVer = TextOf(m, "ver");
      if (!VersionAtLeast(r.PeerVer, kShapeMajor, kShapeMinor))
        return b::Failf("the node runs %s, which cannot describe its library (v2.171.0 or later can)", r.PeerVer);
      if (auto st = o.send({{"t", "shape"}}); !st) return b::Fail(st.error());
    } else if (kind == "shape") {
      if (std::string err = TextOf(m, "error"); !err.empty()) return b::Failf("shape: %s", err);
      fillPeek(m, r);
      if (!catalogue) return r;
      if (auto st = o.send({{"t", "snapshot"}}); !st) return b::Fail(st.error());
    } else if (kind == "snapshot") {
      if (std::string err = TextOf(m, "error"); !err.empty()) return b::Failf("catalog: %s", err);
      const std::string z = TextOf(m, "z");
      r.Snapshot.assign(z.begin(), z.end());
      return r;
    }
  }
}

// ------------------------------------------------------------------ push


namespace {
// What a peer's ops or vector may become: drawn on the budget the
// process's rounds share.
b::Allowance roundAllowance(stream::BudgetHold& hold) {
  return BudgetAllowance(RoundBudget(), hold, internal::kFreeFrame,
                                   stream::FrameBudget::kStepWait);
}
}  // namespace

b::Status PushWith(std::string_view host, int port, std::string_view library, const sync::Identity& id,
                   Peer& local, std::string_view hash, int64_t servePort, const std::optional<SecCfg>& sec,
                   b::Duration timeout, const std::optional<PushOptions>& opt) {
  Opened o;
  Stage stage{};
  const bencode::Dict pull{{"t", "pull"}, {"hash", std::string(hash)}, {"port", servePort}};
  const VersionVector mine = local.Vector();
  // The pull goes with the vector, before the peer's vector is back: a
  // peer that lacks ops of ours waits for them before it pulls. No "z":
  // the peer sends its ops uncompressed.
  auto ask = [&]() -> b::Status {
    if (auto st = o.send({{"t", "hello"}, {"node", id.NodeID}, {"name", id.NodeName}, {"port", 0}}); !st)
      return st;
    if (auto st = o.send({{"t", "vector"}, {"v", internal::VectorJSON(mine)}}); !st) return st;
    bencode::Dict early = pull;
    early.insert_or_assign("ops", 1);
    return o.send(early);
  };
  auto first = [&]() -> b::Status {
    if (auto st = ask(); !st) return st;
    if (opt && opt->Meanwhile) opt->Meanwhile();
    return {};
  };
  if (auto st = open(o, stage, host, port, library, timeout, sec, true, "push", first); !st)
    return b::Fail(openError(stage, st.error()));
  bool extSeen = false, vectorSeen = false, opsSent = false, askedAgain = false;
  for (;;) {
    auto e = o.w->ReadExt();
    if (!e) return b::Failf("mid-push: %w", e.error());
    const bencode::Dict& m = e->Dict;
    if (e->ID == 0) {
      if (extSeen) continue;
      extSeen = true;
      const uint8_t theirs = internal::PeerExtID(m);
      if (theirs == 0) return b::Fail(noSync());
      if (theirs != o.peerID) {
        // A peer that numbers the extension otherwise read nothing of ours.
        o.peerID = theirs;
        if (auto st = ask(); !st) return st;
      }
      continue;
    }
    const std::string kind = TextOf(m, "t");
    if (kind == "ops") {
      stream::BudgetHold parsed;
      b::Allowance allow = roundAllowance(parsed);
      auto body = OpsBody(m, allow);
      if (!body) continue;
      auto list = ops::ListFromJSON(*body, allow);
      if (list && !list->empty()) (void)local.Ingest(*list);
    } else if (kind == "vector" && !vectorSeen) {
      vectorSeen = true;
      stream::BudgetHold parsed;
      b::Allowance allow = roundAllowance(parsed);
      auto theirs = internal::ParseVector(TextOf(m, "v"), allow);
      if (!theirs) return b::Fail(theirs.error());
      // The peer judges by the same two vectors whether it waits: when it
      // lacks anything of ours, an ops message follows, empty or not.
      if (internal::HoldsMore(mine, *theirs)) {
        const Batch batch = BatchSince(local, *theirs, kOpBatchLimit, id.NodeID);
        if (auto st = o.send({{"t", "ops"}, {"ops", batch.N > 0 ? batch.JSON : std::string("[]")}}); !st)
          return st;
        opsSent = true;
      }
    } else if (kind == "pull-done") {
      std::string err = TextOf(m, "error");
      if (!err.empty() && opsSent && IntOf(m, "ops") != 1 && !askedAgain) {
        // A peer that does not wait for ops pulled before ours came; they
        // are in now, ahead of this second ask.
        askedAgain = true;
        if (auto st = o.send(pull); !st) return st;
        continue;
      }
      if (!err.empty()) return b::Failf("peer pull failed: %s", err);
      return {};
    } else if (kind == "pull-inline") {
      if (!opt || opt->BlobPath.empty()) {
        (void)o.send({{"t", "pull-abort"}, {"error", "pusher has no bytes to stream"}});
        return b::Failf("peer cannot dial back and this push carries no bytes");
      }
      // The peer answers "pull-done" once it has stored and verified the blob.
      const auto send = [&o](const bencode::Dict& d) { return o.send(d); };
      if (auto st = StreamBlobFile(send, *o.c, opt->BlobPath, timeout, opt->Progress); !st) return st;
    }
  }
}

// ----------------------------------------------------------------- query

namespace {

b::Error queryError(std::string msg, bool retryable) {
  QueryError q{msg, retryable};
  return b::Error::WithDetail(std::move(msg), std::move(q));
}

// The spill file of one query: created or emptied at the first part, and
// removed again when the query fails.
class Spill {
 public:
  explicit Spill(const std::string& path) : path_(path) {}
  ~Spill() { closeFd(); }
  b::Status Append(std::string_view data) {
    if (fd_ < 0) {
      // Read and write for everyone before the process's file-creation mask.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd_ < 0) return b::Fail(queryError(b::Sprintf("spill create: %s", std::strerror(errno)), true));
      touched_ = true;
    }
    if (bytes_ + int64_t(data.size()) > kSpillLimit)
      return b::Fail(queryError(
          b::Sprintf("spill write: the result passes the limit of %d bytes", kSpillLimit), false));
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return b::Fail(queryError(b::Sprintf("spill write: %s", std::strerror(errno)), true));
      done += size_t(n);
    }
    bytes_ += int64_t(data.size());
    return {};
  }
  void Close() { closeFd(); }
  // Removes the file: always after the peer reported a failure, otherwise
  // only when this query wrote it.
  void Remove(bool evenUntouched) {
    closeFd();
    if (!touched_ && !evenUntouched) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  int64_t Bytes() const { return bytes_; }

 private:
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
  bool touched_ = false;
  int64_t bytes_ = 0;
};

b::Result<QueryPeerResult> queryPeer(Opened& o, Spill& spill, std::string_view host, int port,
                                     std::string_view library, std::string_view sql,
                                     const std::vector<ViewSpec>& views, b::Duration timeout, int64_t threads,
                                     const std::optional<SecCfg>& sec) {
  int64_t wanted = 0;
  bool needReport = false;
  for (const auto& v : views) {
    wanted += int64_t(v.Hashes.size() + v.Paths.size());
    if (!v.Paths.empty()) needReport = true;
  }
  Stage stage{};
  if (auto st = open(o, stage, host, port, library, timeout, sec, false, "query"); !st) {
    switch (stage) {
      case Stage::Dial: return b::Fail(queryError(st.error().Message(), true));
      case Stage::Secure: return b::Fail(queryError(b::Sprintf("secure: %v", st.error()), true));
      case Stage::Handshake: return b::Fail(queryError(b::Sprintf("handshake: %v", st.error()), true));
      case Stage::Write: return b::Fail(queryError(st.error().Message(), true));
    }
  }
  for (;;) {
    auto e = o.w->ReadExt();
    if (!e) return b::Fail(queryError(b::Sprintf("mid-query: %v", e.error()), true));
    const bencode::Dict& m = e->Dict;
    if (e->ID == 0) {
      if (o.peerID != 0) continue;
      if (!takeExt(o, m)) return b::Fail(queryError(noSync().Message(), true));
      // A server takes no large frame from a session before its hello, and a
      // query's views may be large.
      bencode::Dict hello{{"t", "hello"}, {"port", 0}};
      if (sec) hello.insert_or_assign("node", keys::Fingerprint(sec->Pub));
      if (auto st = o.send(hello); !st) return b::Fail(queryError(st.error().Message(), true));
      bencode::Dict q{{"t", "query"}, {"id", 1}, {"sql", std::string(sql)}, {"views", ViewsJSON(views)}};
      if (threads > 0) q.insert_or_assign("threads", threads);
      if (auto st = o.send(q); !st) return b::Fail(queryError(st.error().Message(), true));
      continue;
    }
    const std::string kind = TextOf(m, "t");
    if (kind == "query-progress") {
      (void)o.c->SetDeadline(stream::After(timeout));
    } else if (kind == "query-part") {
      if (auto st = spill.Append(TextOf(m, "data")); !st) return b::Fail(st.error());
      (void)o.c->SetDeadline(stream::After(timeout));
    } else if (kind == "query-result") {
      spill.Close();
      if (IntOf(m, "ok") != 1) {
        spill.Remove(true);
        return b::Fail(queryError(TextOf(m, "error"), IntOf(m, "retry") == 1));
      }
      if (needReport && wanted > 0) {
        auto it = m.find("members");
        if (it == m.end() || !it->second.Int())
          return b::Fail(queryError(
              "peer did not report which members it bound \u2014 it is too old to understand this query and "
              "would answer for a subset of it",
              false));
        if (*it->second.Int() != wanted)
          return b::Fail(queryError(
              b::Sprintf("peer bound %d of %d member(s) \u2014 it dropped part of the query", *it->second.Int(),
                         wanted),
              false));
      }
      return QueryPeerResult{spill.Bytes(), IntOf(m, "inRows")};
    }
  }
}

}  // namespace

b::Result<QueryPeerResult> QueryPeer(std::string_view host, int port, std::string_view library,
                                     std::string_view sql, const std::vector<ViewSpec>& views,
                                     const std::string& spillPath, b::Duration timeout, int64_t threads,
                                     const std::optional<SecCfg>& sec) {
  Spill spill(spillPath);
  Opened o;
  auto r = queryPeer(o, spill, host, port, library, sql, views, timeout, threads, sec);
  // A failed query leaves no spill file of its own behind: a partial result
  // must never be taken for a whole one.
  if (!r) spill.Remove(false);
  return r;
}

// --------------------------------------------------- small request clients

namespace {

// Opens, sends `request` once the peer's extension handshake is known and
// returns the first message of kind `want`, or fails on `fail`'s verdict.
b::Result<bencode::Dict> ask(std::string_view host, int port, std::string_view library, b::Duration timeout,
                             const std::optional<SecCfg>& sec, std::string_view op, const bencode::Dict& request,
                             std::string_view want, bool errorAnswers) {
  Opened o;
  Stage stage{};
  if (auto st = open(o, stage, host, port, library, timeout, sec, false, op); !st)
    return b::Fail(openError(stage, st.error()));
  for (;;) {
    auto e = o.w->ReadExt();
    if (!e) return b::Fail(e.error());
    const bencode::Dict& m = e->Dict;
    if (e->ID == 0) {
      if (o.peerID != 0) continue;
      if (!takeExt(o, m)) return b::Fail(noSync());
      if (auto st = o.send(request); !st) return b::Fail(st.error());
      continue;
    }
    if (TextOf(m, "t") == want) return m;
    if (errorAnswers)
      if (auto it = m.find("error"); it != m.end() && it->second.Str()) return b::Failf("%s", *it->second.Str());
  }
}

}  // namespace

b::Result<std::string> UpdateNowPeer(std::string_view host, int port, std::string_view library, b::Duration timeout,
                                     const std::optional<SecCfg>& sec) {
  auto m = ask(host, port, library, timeout, sec, "update-now", {{"t", "update-now"}, {"id", 1}},
               "update-now-result", false);
  if (!m) return b::Fail(m.error());
  return TextOf(*m, "msg");
}

b::Result<std::string> ReplicatePeer(std::string_view host, int port, std::string_view library,
                                     std::string_view table, b::Duration timeout,
                                     const std::optional<SecCfg>& sec) {
  auto m = ask(host, port, library, timeout, sec, "replicate",
               {{"t", "replicate"}, {"table", std::string(table)}, {"id", 1}}, "replicate-result", false);
  if (!m) return b::Fail(m.error());
  return TextOf(*m, "msg");
}

b::Result<EstimatePeerResult> EstimatePeer(std::string_view host, int port, std::string_view library,
                                           std::string_view shape, int64_t n, int64_t budgetMs,
                                           b::Duration timeout, const std::optional<SecCfg>& sec) {
  auto m = ask(host, port, library, timeout, sec, "estimate",
               {{"t", "estimate"}, {"id", 1}, {"shape", std::string(shape)}, {"n", n}, {"budget_ms", budgetMs}},
               "estimated", true);
  if (!m) return b::Fail(m.error());
  return EstimatePeerResult{IntOf(*m, "take"), double(IntOf(*m, "ms")) / 1000};
}

}  // namespace quorl::sync
