// Vectors on arrival: rows written to a decision's examples or source
// collection get their text embedded inside the write; the backfill embeds
// rows already stored; the warm-up loads each embedder the library's
// decisions use.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/base/processors.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/embed.h"
#include "engine/json/append.h"
#include "engine/json/json.h"
#include "engine/repo/repo.h"

namespace quorl::decisions {

namespace b = quorl::base;

EmbedderByName arrivalEmbedder = embedderNamed;
std::function<std::chrono::steady_clock::time_point()> arrivalClock = [] { return std::chrono::steady_clock::now(); };

namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

constexpr auto kArrivalTTL = std::chrono::seconds(15);
constexpr auto kWarnEvery = std::chrono::seconds(60);
// Documents a backfill embeds and writes at once.
constexpr size_t kBackfillBatch = 512;
// Numbers the arrival hook keeps room for between batches on a thread
// (8 MB).
constexpr size_t kKeptNumbers = size_t(1) << 20;
// Bytes of the buffers of rows it grew that the hook keeps on a thread for
// its next rows (8 MB: some thousands of rows with their vectors).
constexpr size_t kKeptRowBytes = size_t(8) << 20;

struct ArrivalSource {
  std::string text;      // the key holding the text
  std::string embedder;  // the embedder's name, as in a Spec
};
struct ArrivalSources {
  Clock::time_point at;
  std::unordered_map<std::string, ArrivalSource> field;  // by collection name
};

// Process-wide; never destroyed, so writes made while the process exits
// find it whole.
struct ArrivalState {
  std::mutex mu;
  // By the store's directory: one entry per open library.
  std::unordered_map<std::string, std::shared_ptr<const ArrivalSources>> cache;
  std::optional<Clock::time_point> warned;
};
ArrivalState& arrival() {
  static auto* s = new ArrivalState;
  return *s;
}

std::shared_ptr<const ArrivalSources> buildSources(repo::Repo& r) {
  auto built = std::make_shared<ArrivalSources>();
  built->at = Clock::now();
  auto specs = List(r);  // already in name order; an error counts as no decisions
  if (!specs) return built;
  for (const auto& s : *specs) {
    const std::string emb = s.embedderName();
    if (emb == "node") continue;
    built->field[ExamplesColl(s.ID)] = {"text", emb};
    if (s.Source) built->field.try_emplace(s.Source->Collection, ArrivalSource{s.Source->Field, emb});
  }
  return built;
}

std::optional<ArrivalSource> sourceField(repo::Repo& r, std::string_view coll) {
  ArrivalState& st = arrival();
  std::shared_ptr<const ArrivalSources> entry;
  {
    std::lock_guard lock(st.mu);
    if (auto it = st.cache.find(r.Root); it != st.cache.end()) entry = it->second;
  }
  if (!entry || Clock::now() - entry->at > kArrivalTTL) {
    entry = buildSources(r);
    std::lock_guard lock(st.mu);
    st.cache[r.Root] = entry;
  }
  // The document store hands the hook the collection as its writer named it.
  auto it = entry->field.find(std::string(coll));
  if (it == entry->field.end()) return std::nullopt;
  return it->second;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string textOf(const Value& doc, const std::string& key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One per 64 rows or part of 64, up to the processors this process may
// use. A row's vector takes some microseconds to write, so 64 rows pay for
// a thread's wake-up many times over, and a batch of 1,000 rows gets all of
// 8 processors rather than 7. A handful of rows stays on the writer.
size_t hookThreads(size_t n) { return std::clamp<size_t>((n + 63) / 64, 1, size_t(b::Processors())); }

void forgetSources(repo::Repo& r) {
  ArrivalState& st = arrival();
  std::lock_guard lock(st.mu);
  st.cache.erase(r.Root);
}

namespace {

// The two keys' text as spliced in, `,"<field>":` and `,"<field>_of":`,
// made once for a batch.
struct SpliceKeys {
  std::string vector, digest;
  explicit SpliceKeys(const std::string& f) : vector(","), digest(",") {
    json::AppendQuoted(vector, f);
    vector += ':';
    json::AppendQuoted(digest, f + "_of");
    digest += ':';
  }
};

// The bytes of a row's text that its text with the vector begins with,
// when the two keys can be spliced into it (it ends in "}" once trimmed,
// is long enough to hold a key, and holds no NUL byte, where the decoder
// stops reading, so that its last brace closes the document): all of it
// up to that brace.
std::optional<std::string_view> splicePrefix(std::string_view doc) {
  const std::string_view trimmed = trimRight(doc);
  if (trimmed.size() <= 2 || trimmed.back() != '}' || trimmed.find('\0') != std::string_view::npos)
    return std::nullopt;
  return trimmed.substr(0, trimmed.size() - 1);
}

// What the spliced text takes at most: the prefix, the keys, `numbers`
// numbers and the digest, so that writing it asks the allocator for
// nothing.
size_t spliceBound(size_t prefix, const SpliceKeys& keys, size_t numbers) {
  return prefix + keys.vector.size() + embed::VectorJSONBound(numbers) + keys.digest.size() + 24;
}

// Begins the spliced text in `out`, which has room for it (spliceBound).
void beginSplice(std::string_view prefix, std::string& out) { out.assign(prefix); }

// The buffers of rows this thread's hook grew, handed back by the store
// once it has written them (keepRowBuffers), for the next rows the hook
// grows here. A row's new text is some kilobytes: made afresh for each
// row and freed after the write, a batch's buffers were a thousand
// allocations of memory last written a whole write ago, and the pass
// writing into them ran a quarter slower than the same formatting into
// buffers it had written before.
struct RowBuffers {
  std::vector<std::string> spare;
  size_t bytes = 0;  // the spares' capacity
  // Rows the last call here grew, and the least room it gave one: what
  // the store's hand-back may keep.
  size_t owed = 0;
  size_t least = 0;

  // A buffer with room for `n` bytes, reused when one is kept.
  std::string take(size_t n) {
    std::string out;
    if (!spare.empty()) {
      out = std::move(spare.back());
      spare.pop_back();
      bytes -= out.capacity();
    }
    out.reserve(n);
    return out;
  }
};
thread_local RowBuffers rowBuffers;

}  // namespace

size_t keptRowBytes() { return rowBuffers.bytes; }

void keepRowBuffers(std::vector<docstore::DeltaRow>& rows) {
  RowBuffers& kb = rowBuffers;
  for (auto& row : rows) {
    if (kb.owed == 0) break;
    const size_t cap = row.Doc.capacity();
    if (cap < kb.least) continue;
    --kb.owed;
    if (kb.bytes + cap > kKeptRowBytes) break;
    kb.bytes += cap;
    kb.spare.push_back(std::move(row.Doc));
  }
  kb.owed = 0;
}

namespace {

// The rest after beginSplice, appended piece by piece: the vector's text
// is most of the row, and any temporary holding it would be copied again.
void endSplice(std::string& out, const SpliceKeys& keys, std::string_view digest, std::span<const double> v) {
  out += keys.vector;
  embed::AppendVectorJSON(out, v);
  out += keys.digest;
  json::AppendQuoted(out, digest);
  out += '}';
}

}  // namespace

std::string withVector(std::string_view raw, Value doc, const Embedder& e, std::string_view text,
                       std::span<const double> v) {
  const std::string& f = e.Field;
  if (!f.empty() && !doc.contains(f) && !doc.contains(f + "_of")) {
    const SpliceKeys keys(f);
    if (auto prefix = splicePrefix(raw)) {
      std::string out;
      out.reserve(spliceBound(prefix->size(), keys, v.size()));
      beginSplice(*prefix, out);
      endSplice(out, keys, embed::TextDigest(text), v);
      return out;
    }
  }
  setVector(doc, e, text, Vector(v.begin(), v.end()));
  auto out = json::Write(doc);
  return out ? *out : std::string(raw);
}

std::vector<docstore::DeltaRow> arrive(repo::Repo& r, std::string_view coll, std::vector<docstore::DeltaRow> rows) {
  // Until this call grows rows, the store's hand-back keeps nothing.
  rowBuffers.owed = 0;
  if (coll == SpecsColl || docstore::CollectionName(coll) == docstore::CollectionName(SpecsColl)) {
    forgetSources(r);
    return rows;
  }
  if (coll.starts_with("_")) return rows;
  auto src = sourceField(r, coll);
  if (!src) return rows;
  const Embedder e = arrivalEmbedder(src->embedder);

  // The rows are read on this thread, the embedder called on it, and then
  // one pass on the pool's threads makes each row's new text whole: its own
  // bytes, the keys, the vector and its text's digest, written into a
  // buffer with room for them (one the store handed back from this
  // thread's last write, when there is one). Waking the pool's threads
  // costs up to some milliseconds on a busy machine, once for every pass:
  // reading a row takes a fraction of a microsecond, and making its buffer
  // and digest a few percent of writing its numbers, so neither pays for a
  // pass of its own (reading the rows on the pool, a pass before the
  // embedder, made the hook slower at 4 cores and at 15).
  const SpliceKeys keys(e.Field);
  struct Pending {
    size_t row = 0;
    // The decoded document, for a row that has the field or its digest
    // already, or when the embedder stores no field; every other row is
    // scanned and spliced as text.
    std::optional<Value> doc;
    // Before the pass, the buffer for the row's new text, when it is
    // spliced (its room made, its bytes not yet written); after it, the
    // row's text as it came.
    std::string text;
    bool spliced = false;  // the keys are spliced into the row's text
    size_t prefix = 0;     // the bytes of the row's own text the new one begins with
  };
  std::vector<Pending> read;
  // Handed to the embedder as they are: views into the rows, or into
  // `decoded` for a text written with escapes (whose strings stay where
  // they are as it grows).
  std::vector<std::string_view> texts;
  std::deque<std::string> decoded;
  std::string scratch;
  read.reserve(rows.size());
  texts.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.Deleted || !row.Fv.empty() || !row.Cd.empty()) continue;
    if (!e.Field.empty()) {
      auto scan = scanRow(row.Doc, src->text, e.Field, scratch);
      if (!scan || scan->text.empty()) continue;
      if (!scan->hasField) {
        // Whether the keys can be spliced in is read here, where the row's
        // bytes were just read.
        const auto prefix = splicePrefix(row.Doc);
        read.push_back(Pending{i, std::nullopt, {}, prefix.has_value(), prefix ? prefix->size() : 0});
        texts.push_back(scan->text.data() == scratch.data() ? decoded.emplace_back(std::move(scratch)) : scan->text);
        continue;
      }
    }
    auto doc = json::Parse(row.Doc);
    if (!doc || !doc->is_object()) continue;
    std::string text = textOf(*doc, src->text);
    if (text.empty() || storedVector(*doc, e, text)) continue;
    read.push_back(Pending{i, std::move(*doc), {}, false, 0});
    texts.push_back(decoded.emplace_back(std::move(text)));
  }
  if (read.empty()) return rows;
  // Kept for the next batch on this thread, so that a batch's numbers ask
  // the allocator for nothing: made and freed each time, a block this
  // large is mapped and unmapped by the system on every call.
  thread_local embed::Vectors kept;
  // The pool's threads read this thread's block, not their own.
  embed::Vectors& block = kept;
  auto vectors = e.block(texts, block);
  if (!vectors) {
    ArrivalState& st = arrival();
    std::lock_guard lock(st.mu);
    const auto now = arrivalClock();
    if (!st.warned || now - *st.warned > kWarnEvery) {
      st.warned = now;
      std::fprintf(stderr, "%s",
                   b::Sprintf("decisions: %d row(s) of %s stored without their vector (backfill: orvantis decide "
                              "embed): %v\n",
                              read.size(), coll, vectors.error())
                       .c_str());
    }
    return rows;
  }
  // The buffers are handed out here, on the writer's thread: those the
  // store handed back from this thread's last rows when there are some,
  // else made here; only their room is made, their bytes are written in
  // the pass. The writer frees the rows once the store has written them,
  // and so are the rows' old texts freed (when this returns). Made on the
  // pool's threads, each of those threads' allocator arenas got its memory
  // back from another thread and handed it back to the system, and the
  // next batch had it mapped afresh: a hundred page faults and more on
  // 1,000 rows; and an old text freed on the pool took the lock of this
  // thread's arena, where the threads queued.
  RowBuffers& kb = rowBuffers;
  kb.least = SIZE_MAX;
  for (size_t k = 0; k < read.size(); ++k) {
    Pending& p = read[k];
    if (!p.spliced) continue;
    p.text = kb.take(spliceBound(p.prefix, keys, block[k].size()));
    kb.least = std::min(kb.least, p.text.capacity());
    ++kb.owed;
  }
  b::ParallelFor(read.size(), hookThreads(read.size()), [&](size_t k) {
    Pending& p = read[k];
    std::string& doc = rows[p.row].Doc;
    const std::span<const double> v = block[k];
    if (p.spliced) {
      beginSplice(std::string_view(doc).substr(0, p.prefix), p.text);
      endSplice(p.text, keys, embed::TextDigest(texts[k]), v);
    } else {
      // A scanned row whose text the keys cannot be spliced into (one that
      // goes on past a NUL byte) is decoded after all.
      if (!p.doc) {
        auto parsed = json::Parse(doc);
        if (!parsed) return;
        p.doc = std::move(*parsed);
      }
      p.text = withVector(doc, std::move(*p.doc), e, texts[k], v);
    }
    doc.swap(p.text);
  });
  // Some thousands of rows' numbers are kept; a rare larger batch's are not.
  if (block.Numbers.capacity() > kKeptNumbers) block = {};
  return rows;
}

Backfill embedSource(repo::Repo& r, std::string_view name, const Embedder* given, const b::Log& log) {
  Backfill out;
  auto spec = Get(r, name);
  if (!spec) {
    out.Err = spec.error();
    return out;
  }
  struct Target {
    std::string coll, key;
    bool optional;
  };
  std::vector<Target> targets = {{ExamplesColl(spec->ID), "text", true}};
  if (spec->Source) targets.push_back({spec->Source->Collection, spec->Source->Field, false});
  const Embedder e = pick(*spec, given);
  if (e.Field.empty()) {
    out.Err = b::Errorf("decision %q uses the node embedder, which stores no vectors with rows", spec->ID);
    return out;
  }

  for (const auto& t : targets) {
    auto found = docstore::docFindCore(r, t.coll, Value(), {}, false);
    if (!found) {
      if (t.optional) continue;
      out.Err = b::Errorf("%s: %w", t.coll, found.error());
      return out;
    }
    std::vector<Value> docs;
    std::vector<std::string> texts;
    auto flush = [&]() -> b::Status {
      if (docs.empty()) return {};
      auto vectors = e.all(texts);
      if (!vectors) return b::Fail(vectors.error());
      for (size_t i = 0; i < docs.size(); ++i) setVector(docs[i], e, texts[i], (*vectors)[i]);
      const size_t n = docs.size();
      if (auto put = docstore::DocPutTS(r, t.coll, std::move(docs)); !put) return b::Fail(put.error());
      out.Embedded += static_cast<int64_t>(n);
      log("%s: %d embedded", t.coll, out.Embedded);
      docs.clear();
      texts.clear();
      return {};
    };
    for (const auto& text : found->Docs) {
      auto doc = json::Parse(text);
      if (!doc || !doc->is_object()) continue;
      std::string body = textOf(*doc, t.key);
      if (body.empty()) continue;
      if (storedVector(*doc, e, body)) {
        ++out.Had;
        continue;
      }
      docs.push_back(std::move(*doc));
      texts.push_back(std::move(body));
      if (docs.size() == kBackfillBatch)
        if (auto st = flush(); !st) {
          out.Err = st.error();
          return out;
        }
    }
    if (auto st = flush(); !st) {
      out.Err = st.error();
      return out;
    }
  }
  return out;
}

Backfill EmbedSource(repo::Repo& r, std::string_view name, const b::Log& log) {
  return embedSource(r, name, nullptr, log);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)arrival();
    docstore::ArrivalEmbed = arrive;
    docstore::ArrivalDone = keepRowBuffers;
    installSQLExpand();
  });
}

std::vector<WarmStep> WarmSteps(repo::Repo& r) {
  std::vector<WarmStep> out;
  auto specs = List(r);  // in name order; an error counts as no decisions
  if (!specs) return out;
  std::set<std::string> seen;
  for (const auto& s : *specs) {
    std::string name = s.embedderName();
    if (name == "node" || !seen.insert(name).second) continue;
    out.push_back({std::move(name), s.ID});
  }
  return out;
}

void WarmUp(const std::vector<WarmStep>& steps, const b::Log& log, const b::Context& ctx) {
  for (const auto& step : steps) {
    if (ctx.Done()) return;
    const auto t0 = Clock::now();
    const Embedder e = arrivalEmbedder(step.Embedder);
    auto got = e.all({"warm"});
    // A node that stopped meanwhile no longer listens.
    if (ctx.Done()) return;
    if (!got) {
      log("decisions: %s (used by %q) is not ready: %v", step.Embedder, step.Decision, got.error());
      continue;
    }
    log("decisions: %s ready in %s", step.Embedder,
        b::FormatDuration(std::chrono::round<std::chrono::milliseconds>(Clock::now() - t0)));
  }
}

void Warm(repo::Repo& r, const b::Log& log, const b::Context& ctx) {
  if (ctx.Done()) return;
  WarmUp(WarmSteps(r), log, ctx);
}

}  // namespace quorl::decisions
