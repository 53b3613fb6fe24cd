// The subscription registry: granted "sub" sessions turned into one-way
// feeds of "pub" messages, and the shard functions shared with pipeline
// lanes.
#include <algorithm>
#include <deque>
#include <map>
#include <tuple>

#include "engine/json/json.h"
#include "engine/secure/secure.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

// ------------------------------------------------------------- shards

uint32_t ShardHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (const unsigned char ch : text) {
    h ^= ch;
    h *= 16777619u;
  }
  return h;
}

namespace {

// Every number as the double a JSON decoding makes of it, so that a key
// prints the same whatever way its number was written.
void asDoubles(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) asDoubles(item);
  }
}

std::string keyTextOf(json::Value v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  asDoubles(v);
  auto out = json::Write(v);
  return out ? *out : std::string();
}

}  // namespace

std::string KeyText(std::string_view rawJSON) {
  if (rawJSON.empty()) return {};
  auto v = json::Parse(rawJSON);
  return v ? keyTextOf(std::move(*v)) : std::string();
}

int64_t ShardOfDoc(std::string_view doc, std::string_view key, int64_t n) {
  if (n <= 1) return 0;
  std::string id;
  auto v = json::Parse(doc);
  const bool obj = v && v->is_object();
  if (!key.empty()) {
    if (obj) {
      auto it = v->find(std::string(key));
      if (it != v->end()) id = keyTextOf(*it);
    }
  } else if (obj) {
    auto it = v->find("_id");
    if (it != v->end() && it->is_string()) id = it->get<std::string>();
  }
  if (id.empty()) return 0;
  return static_cast<int64_t>(ShardHash(id) % static_cast<uint32_t>(n));
}

// ------------------------------------------------------------ registry

using Msg = std::shared_ptr<const bencode::Dict>;

struct Subs::subscriber {
  std::string node;
  std::vector<std::string> colls;
  int64_t shard = 0, shards = 1;
  std::string key;
  wire::Conn* c = nullptr;
  stream::ConnPtr sock;
  uint8_t ext = 0;
  size_t cap = 0;

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Msg> q;
  bool done = false;  // raised once, under qmu

  std::atomic<int64_t> drops{0};
  std::atomic<int64_t> gap{0};

  bool follows(const std::string& coll) const { return std::find(colls.begin(), colls.end(), coll) != colls.end(); }

  // Takes the message when the queue has room; never waits.
  bool offer(Msg m) {
    {
      std::lock_guard lk(qmu);
      if (done || q.size() >= cap) return done;  // a closed subscriber swallows quietly
      q.push_back(std::move(m));
    }
    qcv.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lk(qmu);
      if (done) return;
      done = true;
      q.clear();
    }
    (void)sock->Close();
    qcv.notify_all();
  }
};

namespace {

// A subscription may stay quiet for hours: the server's idle wrapper,
// wherever it sits below the secure wire, must stop timing it out.
void stopIdle(stream::Conn* c) {
  while (c) {
    if (auto* idle = dynamic_cast<internal::IdleConn*>(c)) {
      idle->SetIdle(b::Duration::zero());
      return;
    }
    if (auto* s = dynamic_cast<secure::Conn*>(c))
      c = s->Raw().get();
    else if (auto* p = dynamic_cast<internal::PrefixConn*>(c))
      c = p->Inner().get();
    else
      return;
  }
}

std::string docsJSON(const std::optional<std::vector<std::string>>& all, const std::vector<size_t>& pick,
                     size_t from, size_t to) {
  if (!all) return "null";
  std::string out = "[";
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += (*all)[pick[i]];
  }
  out += ']';
  return out;
}

// The "pub" messages of one lane of a frame.
std::vector<Msg> laneMessages(const Frame& f, int64_t shard, int64_t shards, const std::string& key) {
  std::vector<size_t> pick;
  if (f.Docs) {
    for (size_t i = 0; i < f.Docs->size(); ++i)
      if (shards < 2 || ShardOfDoc((*f.Docs)[i], key, shards) == shard) pick.push_back(i);
  }
  const auto total = static_cast<int64_t>(pick.size());
  std::vector<Msg> out;
  size_t from = 0;
  do {
    const size_t to = std::min(pick.size(), from + FrameDocs);
    out.push_back(std::make_shared<const bencode::Dict>(bencode::Dict{
        {"t", "pub"},
        {"coll", f.Collection},
        {"commit", f.Commit},
        {"n", static_cast<int64_t>(to - from)},
        {"total", total},
        {"docs", docsJSON(f.Docs, pick, from, to)},
    }));
    from = to;
  } while (from < pick.size());
  return out;
}

}  // namespace

Subs::Subs() = default;
Subs::~Subs() = default;

bool Subs::Granted(const std::string& nodeID, const std::string& coll) { return Grant && Grant(nodeID, coll); }

void Subs::AdoptLane(Lane& lane) {
  AdoptLane(lane.NodeID, *lane.W, lane.Conn, lane.PeerID, lane.Colls, lane.Shard, lane.Shards, lane.Key);
}

void Subs::Adopt(const std::string& nodeID, wire::Conn& c, stream::ConnPtr sock, uint8_t ext,
                 const std::vector<std::string>& colls) {
  AdoptLane(nodeID, c, std::move(sock), ext, colls, 0, 1, "");
}

void Subs::AdoptShard(const std::string& nodeID, wire::Conn& c, stream::ConnPtr sock, uint8_t ext,
                      const std::vector<std::string>& colls, int64_t shard, int64_t shards) {
  AdoptLane(nodeID, c, std::move(sock), ext, colls, shard, shards, "");
}

void Subs::AdoptLane(const std::string& nodeID, wire::Conn& c, stream::ConnPtr sock, uint8_t ext,
                     const std::vector<std::string>& colls, int64_t shard, int64_t shards, const std::string& key) {
  auto s = std::make_shared<subscriber>();
  s->node = nodeID;
  s->colls = colls;
  std::sort(s->colls.begin(), s->colls.end());
  s->colls.erase(std::unique(s->colls.begin(), s->colls.end()), s->colls.end());
  if (shards <= 0 || shard < 0 || shard >= shards) {
    shard = 0;
    shards = 1;
  }
  s->shard = shard;
  s->shards = shards;
  s->key = shards > 1 ? key : std::string();
  s->c = &c;
  s->sock = std::move(sock);
  s->ext = ext;
  s->cap = static_cast<size_t>(QueueDepth > 0 ? QueueDepth : DefaultQueueDepth);
  {
    std::lock_guard lk(mu);
    subs.push_back(s);
  }
  Log("subs: %s subscribed to %v", b::ShortID(nodeID), colls);

  (void)s->sock->SetDeadline(stream::Time{});
  stopIdle(s->sock.get());

  // The subscriber only listens; any read failure means it went away.
  b::Task reader([s] {
    while (s->c->ReadExt()) {
    }
    s->close();
  });

  for (;;) {
    Msg m;
    {
      std::unique_lock lk(s->qmu);
      s->qcv.wait(lk, [&] { return s->done || !s->q.empty(); });
      if (s->done) break;
      m = std::move(s->q.front());
      s->q.pop_front();
    }
    if (!s->c->WriteExt(s->ext, *m)) s->close();
  }
  s->close();
  reader.Join();

  {
    std::lock_guard lk(mu);
    subs.erase(std::remove(subs.begin(), subs.end(), s), subs.end());
  }
  Log("subs: %s gone (%d frame(s) dropped over its life)", b::ShortID(nodeID), s->drops.load());
}

Subs::Published Subs::Publish(const Frame& f) {
  std::vector<std::shared_ptr<subscriber>> targets;
  {
    std::lock_guard lk(mu);
    for (const auto& s : subs)
      if (s->follows(f.Collection)) targets.push_back(s);
  }
  Published out;
  if (targets.empty()) return out;

  std::map<std::tuple<int64_t, int64_t, std::string>, std::vector<Msg>> lanes;
  for (const auto& s : targets) {
    if (Grant && !Grant(s->node, f.Collection)) {
      Log("subs: %s no longer granted %s \u2014 closing", b::ShortID(s->node), f.Collection);
      s->close();
      continue;
    }
    auto lane = std::make_tuple(s->shard, s->shards, s->key);
    auto it = lanes.find(lane);
    if (it == lanes.end()) it = lanes.emplace(lane, laneMessages(f, s->shard, s->shards, s->key)).first;
    for (const Msg& m : it->second) {
      const int64_t g = s->gap.load();
      Msg send = m;
      if (g > 0) {
        auto copy = std::make_shared<bencode::Dict>(*m);
        copy->insert_or_assign("gap", g);
        send = std::move(copy);
      }
      if (s->offer(std::move(send))) {
        ++out.Sent;
        s->gap.fetch_sub(g);
      } else {
        ++out.Dropped;
        s->gap.fetch_add(1);
        if (s->drops.fetch_add(1) == 0)
          Log("subs: %s queue full (%d frames) on %s \u2014 dropping; it will heal by scan", b::ShortID(s->node),
              static_cast<int64_t>(s->cap), f.Collection);
      }
    }
  }
  return out;
}

int64_t Subs::Count() {
  std::lock_guard lk(mu);
  return static_cast<int64_t>(subs.size());
}

bool Subs::Wants(const std::string& coll) {
  std::lock_guard lk(mu);
  return std::any_of(subs.begin(), subs.end(), [&](const auto& s) { return s->follows(coll); });
}

}  // namespace quorl::sync
