// The message vocabulary's building blocks: library topic, blob digests,
// gzip with a bound, ops batches and frames, version tests, key readers,
// JSON helpers and the package settings.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "engine/base/gunzip.h"
#include "engine/json/json.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

// ------------------------------------------------------------- settings

namespace {
std::mutex settingsMu;
Settings& settingsRef() {
  static Settings s;
  return s;
}
}  // namespace

void SetSettings(Settings s) {
  std::lock_guard lk(settingsMu);
  settingsRef() = std::move(s);
}

Settings CurrentSettings() {
  std::lock_guard lk(settingsMu);
  return settingsRef();
}

namespace {
std::mutex listenPortsMu;
std::map<std::string, int64_t, std::less<>>& listenPorts() {
  static auto* m = new std::map<std::string, int64_t, std::less<>>;
  return *m;
}
}  // namespace

void SetListenPortOf(std::string_view nodeID, int64_t port) {
  std::lock_guard lk(listenPortsMu);
  if (port > 0)
    listenPorts().insert_or_assign(std::string(nodeID), port);
  else if (auto it = listenPorts().find(nodeID); it != listenPorts().end())
    listenPorts().erase(it);
}

int64_t ListenPortOf(std::string_view nodeID) {
  std::lock_guard lk(listenPortsMu);
  auto it = listenPorts().find(nodeID);
  return it == listenPorts().end() ? 0 : it->second;
}

std::string Identity::version() const { return Version.empty() ? CurrentSettings().EngineVersion : Version; }

b::Error detail::NotOffered(std::string_view what) {
  return b::Errorf("this replica does not offer %s", std::string(what));
}

// ------------------------------------------------------ topic and digest

namespace {
// Fixed on every node of every library: 14 ASCII bytes ending in a colon.
constexpr std::string_view kTopicLabel = "quorl-library:";
static_assert(kTopicLabel.size() == 14);
}  // namespace

InfoHash TopicInfohash(std::string_view library) {
  std::string in(kTopicLabel);
  in += library;
  const b::Hash32 h = b::Sha256(in);
  InfoHash out{};
  std::copy_n(h.begin(), out.size(), out.begin());
  return out;
}

std::string BlobDigest(std::vector<std::string> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string in;
  for (const auto& h : hashes) {
    in += h;
    in += '\0';
  }
  return b::Sha256Hex(in);
}

// ------------------------------------------------------------------ gzip

b::Bytes GzipBytes(std::span<const uint8_t> data) {
  z_stream zs{};
  // Level 1, the fastest; 15 + 16 asks zlib for a gzip wrapper.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  b::Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  return out;
}

b::Result<b::Bytes> GunzipBytes(std::span<const uint8_t> gz, size_t limit) {
  auto text = b::Gunzip(gz, limit);
  if (!text) return b::Fail(text.error());
  return b::Bytes(text->begin(), text->end());
}

// ------------------------------------------------------------ ops frames

namespace {

// Builds a batch op by op; Add is false for the first op left out.
class BatchBuilder {
 public:
  explicit BatchBuilder(size_t limit) : limit_(limit) { out_.JSON = "["; }
  bool Add(const ops::Op& op) {
    if (full_) return false;
    std::string one = ops::ToJSON(op);
    if (count_ + one.size() + 1 > limit_) {
      if (out_.N > 0) return false;
      // A single op above the limit still travels, alone.
      full_ = true;
    }
    count_ += one.size() + 1;
    if (out_.N) out_.JSON += ',';
    out_.JSON += one;
    ++out_.N;
    return true;
  }
  Batch Finish(int64_t missing) {
    out_.JSON += ']';
    out_.Missing = missing;
    out_.More = missing > static_cast<int64_t>(out_.N);
    return std::move(out_);
  }

 private:
  const size_t limit_;
  size_t count_ = 2;  // the brackets
  bool full_ = false;
  Batch out_;
};

}  // namespace

namespace {

// One author's run of ops the peer lacks, as the batch takes it.
struct Run {
  std::string node;
  int64_t after = 0;   // the last sequence the peer holds or the batch took
  int64_t need = 0;    // how many it lacks, as far as the vector tells
  size_t list = 0;     // for a run read from a list: which of its lists
  size_t from = 0;     // and its next op there
  bool first = false;  // named to go before the others
  bool done = false;   // nothing left of it
};

// Where a run's ops are read from: a list already read, or the replica's
// log one author at a time.
class RunSource {
 public:
  virtual ~RunSource() = default;
  // Up to `most` of the run's next ops to `take`, until it returns false.
  virtual void Read(Run& r, size_t most, const std::function<bool(const ops::Op&)>& take) = 0;
  // How many are left of a run not done.
  virtual int64_t Rest(const Run& r) = 0;
};

// A list's ops by author, each author's in the list's order.
class ListRuns final : public RunSource {
 public:
  ListRuns(const std::vector<ops::Op>& list, std::vector<Run>& runs) {
    std::map<std::string_view, size_t> at;
    for (const auto& op : list) {
      auto [it, fresh] = at.try_emplace(op.NodeID, lists_.size());
      if (fresh) {
        lists_.emplace_back();
        runs.push_back(Run{.node = op.NodeID, .list = it->second});
      }
      lists_[it->second].push_back(&op);
    }
    for (auto& r : runs) r.need = static_cast<int64_t>(lists_[r.list].size());
  }
  void Read(Run& r, size_t most, const std::function<bool(const ops::Op&)>& take) override {
    const auto& mine = lists_[r.list];
    for (size_t n = 0; n < most && r.from < mine.size(); ++n, ++r.from)
      if (!take(*mine[r.from])) return;
  }
  int64_t Rest(const Run& r) override { return static_cast<int64_t>(lists_[r.list].size() - r.from); }

 private:
  std::vector<std::vector<const ops::Op*>> lists_;
};

class LogRuns final : public RunSource {
 public:
  explicit LogRuns(AuthorReader& log) : log_(log) {}
  void Read(Run& r, size_t most, const std::function<bool(const ops::Op&)>& take) override {
    log_.EachOpOf(r.node, r.after, most, take);
  }
  int64_t Rest(const Run& r) override { return log_.CountOpsOf(r.node, r.after); }

 private:
  AuthorReader& log_;
};

// The batch the runs share; see BatchOps.
Batch shareOut(std::vector<Run>& runs, RunSource& src, size_t limit, std::string_view first) {
  for (auto& r : runs) r.first = !first.empty() && r.node == first;
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    if (a.first != b.first) return a.first;
    if (a.need != b.need) return a.need < b.need;
    return a.node < b.node;
  });
  BatchBuilder b(limit);
  int64_t taken = 0;
  bool full = false;
  // One turn of a run: up to `most` ops; false once the batch is full.
  auto turn = [&](Run& r, size_t most) {
    size_t got = 0;
    src.Read(r, most, [&](const ops::Op& op) {
      if (!b.Add(op)) {
        full = true;
        return false;
      }
      ++got, ++taken;
      r.after = op.Seq;
      return true;
    });
    if (!full && got < most) r.done = true;
    return !full;
  };
  for (auto& r : runs)
    if (r.first && !turn(r, SIZE_MAX)) break;
  for (size_t most = kShareOps; !full; most = most > SIZE_MAX / 2 ? SIZE_MAX : most * 2) {
    bool left = false;
    for (auto& r : runs) {
      if (r.done) continue;
      if (!turn(r, most)) break;
      left |= !r.done;
    }
    if (!left) break;
  }
  int64_t missing = taken;
  for (const auto& r : runs)
    if (!r.done) missing += src.Rest(r);
  return b.Finish(missing);
}

}  // namespace

Batch BatchOps(const std::vector<ops::Op>& list, size_t limit, std::string_view first) {
  std::vector<Run> runs;
  ListRuns src(list, runs);
  return shareOut(runs, src, limit, first);
}

Batch BatchSince(Peer& local, const VersionVector& theirs, size_t limit, std::string_view first) {
  AuthorReader* log = local.AsAuthorReader();
  if (!log) return BatchOps(local.OpsSince(theirs), limit, first);
  std::vector<Run> runs;
  for (const auto& [node, high] : local.Vector()) {
    const auto it = theirs.find(node);
    const int64_t after = it == theirs.end() ? 0 : it->second;
    if (high > after) runs.push_back(Run{.node = node, .after = after, .need = high - after});
  }
  LogRuns src(*log);
  return shareOut(runs, src, limit, first);
}

bencode::Dict OpsFrame(std::string json, bool peerZ) {
  bencode::Dict d;
  d.insert_or_assign("t", "ops");
  if (peerZ && json.size() > kCompressAbove)
    d.insert_or_assign("z", bencode::Value(GzipBytes(b::AsBytes(json))));
  else
    d.insert_or_assign("ops", std::move(json));
  return d;
}

b::Result<std::string> OpsBody(const bencode::Dict& msg) {
  if (auto it = msg.find("z"); it != msg.end() && it->second.Str() && !it->second.Str()->empty()) {
    // Inflated straight into the text handed back: a frame near the limit
    // is held once, not once as bytes and again as text.
    return b::Gunzip(b::AsBytes(*it->second.Str()), kGunzipLimit);
  }
  return TextOf(msg, "ops");
}

b::Result<std::string> OpsBody(const bencode::Dict& msg, b::Allowance& allow) {
  if (auto it = msg.find("z"); it != msg.end() && it->second.Str() && !it->second.Str()->empty())
    return b::Gunzip(b::AsBytes(*it->second.Str()), kGunzipLimit, allow);
  // The text handed back is a copy beside the message's own: it is paid
  // for like what the list parsed from it builds, before it is made.
  const auto it = msg.find("ops");
  const std::string* text = it != msg.end() ? it->second.Str() : nullptr;
  const size_t n = text ? text->size() : 0;
  if (!allow.Spend(n)) return b::Failf("ops: over its budget (%d bytes of text)", int64_t(n));
  return text ? *text : std::string();
}

b::Allowance BudgetAllowance(const stream::BudgetPtr& budget, stream::BudgetHold& hold, size_t free,
                             b::Duration wait) {
  if (!budget) return b::Allowance(wire::Conn::kMaxDecoded);
  return b::Allowance(free, [&hold, budget, wait](size_t n) { return hold.Add(budget, n, stream::After(wait)); });
}

const stream::BudgetPtr& RoundBudget() {
  // Never less than the largest message a peer may send and what it
  // becomes: a round takes one such answer whatever a server's budget is set
  // to; the rounds running at once share it.
  static const stream::BudgetPtr budget =
      std::make_shared<stream::Budget>(std::max(internal::FrameBudgetBytes(), kRoundBudgetFloor));
  return budget;
}

// --------------------------------------------------------------- versions

namespace {
std::optional<int64_t> atoi64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

bool VersionAtLeast(std::string_view v, int64_t major, int64_t minor) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (v.empty() || v == "dev") return true;
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return true;
  std::string_view rest = v.substr(dot + 1);
  const auto first = atoi64(v.substr(0, dot));
  const auto second = atoi64(rest.substr(0, rest.find('.')));
  if (!first || !second) return true;
  if (*first != major) return *first > major;
  return *second >= minor;
}

bool HelloCanShape(const bencode::Dict& hello) {
  auto it = hello.find("ver");
  if (it == hello.end()) return false;
  const std::string* s = it->second.Str();
  return VersionAtLeast(s ? std::string_view(*s) : std::string_view(), kShapeMajor, kShapeMinor);
}

// ------------------------------------------------------------ key readers

int64_t IntOf(const bencode::Dict& d, std::string_view key, int64_t def) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.Int()) return def;
  return *it->second.Int();
}

std::string TextOf(const bencode::Dict& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.Str()) return {};
  return *it->second.Str();
}

// ------------------------------------------------------------------ JSON

namespace internal {

b::Result<VersionVector> ParseVector(std::string_view text) {
  b::Allowance unlimited;
  return ParseVector(text, unlimited);
}

b::Result<VersionVector> ParseVector(std::string_view text, b::Allowance& allow) {
  // Each entry goes into the vector as soon as it is read and leaves the
  // document, so the vector is held once and what it costs is counted.
  constexpr size_t kEntryCost = sizeof(std::pair<const std::string, int64_t>) + 32 + 16;
  VersionVector out;
  b::Error bad;
  bool object = false;
  std::string node;
  auto keep = [&](int depth, json::Value::parse_event_t ev, json::Value& parsed) {
    using E = json::Value::parse_event_t;
    if (depth == 0) {
      if (ev == E::object_start) object = true;
      return true;
    }
    if (bad || !object) return false;
    if (ev == E::key) {
      // Kept, the key would stay in the document with a discarded value.
      node = parsed.get<std::string>();
      return false;
    }
    if (depth > 1 || ev != E::value) {
      // A container where a sequence belongs.
      if (depth == 1 && (ev == E::object_start || ev == E::array_start))
        bad = b::Error::New(b::Sprintf("version vector: sequence of %q is not an integer", node));
      return false;
    }
    if (parsed.is_number_unsigned() && parsed.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      bad = b::Error::New(b::Sprintf("version vector: sequence of %q out of range", node));
      return false;
    }
    if (!parsed.is_number_integer()) {
      bad = b::Error::New(b::Sprintf("version vector: sequence of %q is not an integer", node));
      return false;
    }
    if (!allow.Spend(kEntryCost + (node.size() > 15 ? node.size() + 17 : 0))) {
      bad = b::Error::New(b::Sprintf("version vector: over its budget (%d bytes built after %d author(s))",
                                     int64_t(allow.Spent()), int64_t(out.size())));
      return false;
    }
    out[node] = parsed.get<int64_t>();
    return false;
  };
  auto v = json::ParseFiltered(text, keep);
  if (!v) return b::Fail(v.error());
  if (bad) return b::Fail(bad);
  if (v->is_null()) return VersionVector{};
  if (!v->is_object()) return b::Failf("version vector is not a JSON object");
  return out;
}

bool HoldsMore(const VersionVector& a, const VersionVector& b) {
  for (const auto& [node, seq] : a) {
    auto it = b.find(node);
    if (seq > (it == b.end() ? 0 : it->second)) return true;
  }
  return false;
}

std::string VectorJSON(const VersionVector& v) {
  std::string out = "{";
  bool first = true;
  for (const auto& [node, seq] : v) {
    if (!first) out += ',';
    first = false;
    out += json::QuoteString(node);
    out += ':';
    out += std::to_string(seq);
  }
  return out + "}";
}

std::string HashesJSON(const std::vector<std::string>& hashes) {
  std::string out = "[";
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i) out += ',';
    out += json::QuoteString(hashes[i]);
  }
  return out + "]";
}

uint8_t PeerExtID(const bencode::Dict& hs) {
  auto it = hs.find("m");
  const bencode::Value* id = it == hs.end() ? nullptr : it->second.Get(kExtName);
  if (!id || !id->Int() || *id->Int() < 1 || *id->Int() > 255) return 0;
  return static_cast<uint8_t>(*id->Int());
}

b::Result<uint8_t> AwaitExtHandshake(wire::Conn& w) {
  for (;;) {
    auto e = w.ReadExt();
    if (!e) return b::Failf("awaiting ext-handshake: %w", e.error());
    if (e->ID != 0) continue;
    const uint8_t id = PeerExtID(e->Dict);
    if (id == 0) return b::Failf("peer does not support %s", kExtName);
    return id;
  }
}

std::vector<std::string> ParseHashes(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace internal

}  // namespace quorl::sync
