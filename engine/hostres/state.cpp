/*
 * Reads and writes the two JSON state files kept under a directory: a node's state, which can be
 * read, changed and written back, and a serving process's state, which is only read here. Reading
 * goes from a size-capped file read to a JSON parse, then through one Decoder that fills a default
 * record and notes any mismatch. Each failure on the way in, from opening to decoding, ends as "no
 * state" and carries no error detail, while writing reports a status. Updates of the node state
 * hold a mutex from the read to the write.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "engine/hostres/hostres.h"
#include "engine/hostres/internal.h"
#include "engine/json/json.h"

namespace quorl::hostres {

namespace b = quorl::base;

namespace {

// Both files are a few kilobytes; anything far larger is not one of them.
constexpr size_t kMaxStateFile = 16 << 20;

// Reads a decoded JSON object into a record. A missing key or a null leaves
// the field as it was; a value of the wrong kind marks the whole decode as
// failed, since a file we cannot read as a whole is not trusted in part.
class Decoder {
 public:
  // Falls to false at the first mismatch and is not set back, so a Decoder serves one document.
  // Reading goes on after a failure; the callers look at this once, at the end.
  bool ok = true;

  // Takes whole numbers only: 3.0 is refused, since it parses as a float. The unsigned test comes
  // first because 9223372036854775808, one above INT64_MAX, would otherwise turn negative in the
  // conversion.
  void Int(const json::Value& o, const char* key, int64_t& out) {
    const json::Value* v = find(o, key);
    if (!v) return;
    if (v->is_number_integer() && (v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(INT64_MAX) : true))
      out = v->get<int64_t>();
    else
      ok = false;
  }
  // Whole numbers pass too, so 2 is read as 2.0.
  void Float(const json::Value& o, const char* key, double& out) { scalar(o, key, out, &json::Value::is_number); }
  void Text(const json::Value& o, const char* key, std::string& out) { scalar(o, key, out, &json::Value::is_string); }
  void Flag(const json::Value& o, const char* key, bool& out) { scalar(o, key, out, &json::Value::is_boolean); }
  // A null element becomes an empty string rather than being dropped: ["a", null] gives "a" and
  // "", so positions match the file.
  void Texts(const json::Value& o, const char* key, std::vector<std::string>& out) {
    List(o, key, out, [&](const json::Value& e, std::string& s) {
      if (e.is_string()) s = e.get<std::string>();
      else if (!e.is_null()) ok = false;
    });
  }
  template <class T, class F>
  void List(const json::Value& o, const char* key, std::vector<T>& out, F each) {
    const json::Value* v = find(o, key);
    if (!v) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    // A present array replaces what the field held; an absent or null one returns above and leaves
    // it alone.
    out.clear();
    // The element is added before it is decoded, so a null one stays in the list with its
    // defaults. The reference given to `each` holds only for that call, because the next
    // emplace_back may move the elements.
    for (const auto& e : *v) each(e, out.emplace_back());
  }
  template <class T, class F>
  void Table(const json::Value& o, const char* key, std::map<std::string, T>& out, F each) {
    const json::Value* v = find(o, key);
    if (!v) return;
    if (!v->is_object()) {
      ok = false;
      return;
    }
    // Unlike List, this does not clear first: entries already in the map stay unless the file
    // names their key. A key whose value is null still gets an entry, since out[k] creates it
    // before `each` looks at the value.
    for (const auto& [k, e] : v->items()) each(e, out[k]);
  }
  // An object element; null leaves it as it is.
  bool Object(const json::Value& e) {
    if (e.is_object()) return true;
    if (!e.is_null()) ok = false;
    return false;
  }
  // For a value already in hand, such as one entry of a Table; Float looks its value up by key.
  void Number(const json::Value& e, double& out) {
    if (e.is_number()) out = e.get<double>();
    else if (!e.is_null()) ok = false;
  }

 private:
  // A value of the kind `is` accepts; any other kind fails the decode.
  template <class T>
  void scalar(const json::Value& o, const char* key, T& out, bool (json::Value::*is)() const noexcept) {
    const json::Value* v = find(o, key);
    if (!v) return;
    if ((v->*is)()) out = v->get<T>();
    else ok = false;
  }
  // The pointer refers into `o`, so the parsed document must outlive its use.
  static const json::Value* find(const json::Value& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
};

void cpuPoint(Decoder& d, const json::Value& e, CpuPoint& p) {
  if (!d.Object(e)) return;
  d.Int(e, "at", p.At);
  d.Float(e, "cores", p.Cores);
  d.Float(e, "msPerDoc", p.MsPerDoc);
}

void stepStat(Decoder& d, const json::Value& e, StepStat& s) {
  if (!d.Object(e)) return;
  d.Float(e, "docs", s.Docs);
  d.Float(e, "usPerDoc", s.UsPerDoc);
}

// Does not check that `o` is an object; the caller must have done so.
void maintState(Decoder& d, const json::Value& o, MaintState& m) {
  d.Text(o, "folding", m.Folding);
  d.Int(o, "foldingSince", m.FoldingSince);
  d.Text(o, "lastFold", m.LastFold);
  d.Int(o, "lastFoldAt", m.LastFoldAt);
  d.Int(o, "lastFolded", m.LastFolded);
  d.Int(o, "lastFoldMs", m.LastFoldMs);
  d.Text(o, "lastPrune", m.LastPrune);
  d.Int(o, "lastPruneAt", m.LastPruneAt);
  d.Int(o, "lastPruned", m.LastPruned);
  d.Text(o, "lastHeal", m.LastHeal);
  d.Int(o, "lastHealAt", m.LastHealAt);
  d.Int(o, "cursorFoldAt", m.CursorFoldAt);
  d.Int(o, "cursorFolded", m.CursorFolded);
}

void pipelineState(Decoder& d, const json::Value& e, PipelineState& p) {
  if (!d.Object(e)) return;
  d.Text(e, "name", p.Name);
  d.Text(e, "priority", p.Priority);
  d.Text(e, "owner", p.Owner);
  d.Text(e, "status", p.Status);
  d.Text(e, "reason", p.Reason);
  d.Float(e, "holds", p.Holds);
  d.Int(e, "passes", p.Passes);
  d.Int(e, "rows", p.Rows);
  d.Int(e, "fails", p.Fails);
  d.Int(e, "aged", p.Aged);
  d.Int(e, "lastPass", p.LastPass);
  d.Text(e, "lastErr", p.LastErr);
  d.Text(e, "mode", p.Mode);
  d.Int(e, "landings", p.Landings);
  d.Int(e, "gaps", p.Gaps);
  d.Float(e, "p50Ms", p.P50Ms);
  d.Float(e, "inRate", p.InRate);
  d.Float(e, "outRate", p.OutRate);
  d.Int(e, "backlog", p.Backlog);
  d.Float(e, "cpuCores", p.CPUCores);
  d.Float(e, "cpuMsPerDoc", p.CPUMsPerDoc);
  d.List(e, "cpuHist", p.CpuHist, [&](const json::Value& x, CpuPoint& c) { cpuPoint(d, x, c); });
  d.Table(e, "steps", p.Steps, [&](const json::Value& x, StepStat& s) { stepStat(d, x, s); });
  // Maint is filled only when the key holds an object, so a reader can tell "no maint" from a
  // maint with default fields. An empty object {} still creates it.
  if (auto it = e.find("maint"); it != e.end() && !it->is_null()) {
    if (it->is_object()) maintState(d, *it, p.Maint.emplace());
    else d.ok = false;
  }
  d.Text(e, "pin", p.Pin);
  d.Text(e, "pinMiss", p.PinMiss);
}

void scorerState(Decoder& d, const json::Value& e, ScorerState& s) {
  if (!d.Object(e)) return;
  d.Text(e, "model", s.Model);
  d.Text(e, "hash", s.Hash);
  d.Int(e, "pid", s.Pid);
  d.Flag(e, "busy", s.Busy);
  d.Int(e, "lastUsed", s.LastUsed);
  d.Int(e, "batches", s.Batches);
  d.Int(e, "rows", s.Rows);
  d.Int(e, "rssBytes", s.RSSBytes);
  d.Int(e, "gpuMemMB", s.GPUMemMB);
}

std::optional<ServeState> decodeServeState(std::string_view text) {
  auto doc = json::Parse(text);
  // Without the object check, a top-level array would match no key and pass as a record of
  // defaults.
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value& o = *doc;
  Decoder d;
  ServeState s;
  d.Int(o, "pid", s.Pid);
  d.Int(o, "slots", s.Slots);
  d.Int(o, "free", s.Free);
  d.Int(o, "ts", s.TS);
  // A hold whose value is null is kept under its name with the value 0.
  d.Table(o, "holds", s.Holds, [&](const json::Value& e, double& v) { d.Number(e, v); });
  d.List(o, "pipelines", s.Pipelines, [&](const json::Value& e, PipelineState& p) { pipelineState(d, e, p); });
  // Each value is itself an array of points, with no key left to look up, so List cannot read it
  // and its checks are repeated here. A null value leaves the name with an empty list.
  d.Table(o, "workloadCpu", s.WorkloadCpu, [&](const json::Value& e, std::vector<CpuPoint>& pts) {
    if (e.is_null()) return;
    if (!e.is_array()) {
      d.ok = false;
      return;
    }
    for (const auto& x : e) cpuPoint(d, x, pts.emplace_back());
  });
  d.Texts(o, "caps", s.Caps);
  d.List(o, "scorers", s.Scorers, [&](const json::Value& e, ScorerState& sc) { scorerState(d, e, sc); });
  d.Flag(o, "stopped", s.Stopped);
  if (!d.ok) return std::nullopt;
  return s;
}

std::optional<NodeState> decodeNodeState(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value& o = *doc;
  Decoder d;
  NodeState s;
  d.Int(o, "pid", s.Pid);
  d.Int(o, "port", s.Port);
  d.Int(o, "ts", s.TS);
  d.Text(o, "public", s.Public);
  d.Text(o, "natMethod", s.NatMethod);
  d.Text(o, "natError", s.NatError);
  d.Text(o, "udp", s.UDP);
  d.Texts(o, "dht", s.DHT);
  d.Text(o, "ui", s.UI);
  d.Text(o, "rendezvous", s.Rendezvous);
  if (!d.ok) return std::nullopt;
  return s;
}

b::Result<std::string> encodeNodeState(const NodeState& s) {
  json::Ordered o = json::Ordered::object();
  o["pid"] = s.Pid;
  o["port"] = s.Port;
  o["ts"] = s.TS;
  // Empty texts are left out, as is an empty DHT list below; the decoder then leaves those fields
  // at their defaults.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("public", s.Public);
  text("natMethod", s.NatMethod);
  text("natError", s.NatError);
  text("udp", s.UDP);
  if (!s.DHT.empty()) o["dht"] = s.DHT;
  text("ui", s.UI);
  text("rendezvous", s.Rendezvous);
  return json::Write(o);
}

// Read-change-write of one process must not interleave with another's.
std::mutex& updateMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

namespace internal {

std::string NodeStatePath(const std::string& dir) { return dir + "/.quorl/node-state.json"; }
std::string ServeStatePath(const std::string& dir) { return dir + "/serve-state.json"; }

// Returns the whole content or nothing, never a cut-off part. An empty file gives an empty string,
// not nullopt.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is tried again; it must be caught before the next test, which
    // takes any negative count as a failure.
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before the append, so `out` never grows past `limit`. With 16 MiB, 1024
    // full reads of 16384 bytes just fit, and one more byte gives nullopt.
    if (n < 0 || out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The flag alone does not say why a state is not fresh: a missing or undecodable file comes with a
// default record, a stopped or too old one with the record as read.
std::pair<ServeState, bool> ReadServeStateAt(const std::string& dir, int64_t nowMs) {
  auto text = ReadSmallFile(ServeStatePath(dir), kMaxStateFile);
  if (!text) return {ServeState{}, false};
  auto s = decodeServeState(*text);
  if (!s) return {ServeState{}, false};
  // A time in the future counts as fresh; written so that no stamp can overflow.
  const bool fresh = !s->Stopped && s->TS >= nowMs - ServeStateMaxAge.count();
  return {std::move(*s), fresh};
}

}  // namespace internal

std::optional<NodeState> ReadNodeState(const std::string& dir) {
  auto text = internal::ReadSmallFile(internal::NodeStatePath(dir), kMaxStateFile);
  if (!text) return std::nullopt;
  auto s = decodeNodeState(*text);
  // A state with a port of zero or less is treated like a missing file, even when all else
  // decodes.
  if (!s || s->Port <= 0) return std::nullopt;
  return s;
}

b::Status WriteNodeStateFull(const std::string& dir, NodeState st) {
  // Pid and TS are stamped here on the local copy, so values set by the caller or by a `change`
  // callback do not reach the file.
  st.Pid = ::getpid();
  st.TS = b::NowMillis();
  // Encoding comes before the file is touched, so a failure here leaves the old state in place.
  auto text = encodeNodeState(st);
  if (!text) return b::Fail(text.error());
  return b::WriteFileAtomic(internal::NodeStatePath(dir), *text, 0644);
}

b::Status UpdateNodeState(const std::string& dir, const std::function<void(NodeState&)>& change) {
  // Held across read, change and write, so two threads updating different fields cannot undo each
  // other's work. `change` runs under this lock and must not call UpdateNodeState, as std::mutex
  // is not recursive.
  std::lock_guard lk(updateMu());
  // Whenever ReadNodeState gives nothing, the change starts from a default record and the write
  // replaces the whole file.
  NodeState st = ReadNodeState(dir).value_or(NodeState{});
  if (change) change(st);
  return WriteNodeStateFull(dir, std::move(st));
}

std::pair<ServeState, bool> ReadServeState(const std::string& dir) {
  return internal::ReadServeStateAt(dir, b::NowMillis());
}

}  // namespace quorl::hostres
