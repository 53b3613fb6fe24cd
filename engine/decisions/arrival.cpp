// Vectors on arrival: rows written to a decision's examples or source
// collection get their text embedded inside the write; the backfill embeds
// rows already stored; the warm-up loads each embedder the library's
// decisions use.
#include <algorithm>
#include <chrono>
#include <cstdio>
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
  // By embedder name: the length of the vectors it gave last, the room the
  // hook makes for the next ones.
  std::unordered_map<std::string, size_t> numbers;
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

// Whether the two keys can be spliced into the text (it ends in "}" once
// trimmed, and is long enough to hold a key); if so, the text's room grown
// in place to hold the vector and the digest as well, and written over
// once, so that the pass writing the vector neither asks the allocator for
// memory nor has the system map it. The text itself is unchanged.
bool makeRoom(std::string& doc, const SpliceKeys& keys, size_t numbers) {
  const std::string_view trimmed = trimRight(doc);
  if (trimmed.size() <= 2 || trimmed.back() != '}') return false;
  const size_t size = doc.size();
  doc.resize(trimmed.size() + keys.vector.size() + embed::VectorJSONBound(numbers) + keys.digest.size() + 24);
  doc.resize(size);
  return true;
}

// The text, its own bytes kept, with the two keys appended before its
// closing brace; after makeRoom. Appended piece by piece into the room
// made: the vector's text is most of the row, and any temporary holding it
// would be copied again.
void splice(std::string& doc, const SpliceKeys& keys, std::string_view digest, const Vector& v) {
  doc.resize(trimRight(doc).size() - 1);
  doc += keys.vector;
  embed::AppendVectorJSON(doc, v);
  doc += keys.digest;
  json::AppendQuoted(doc, digest);
  doc += '}';
}

}  // namespace

std::string withVector(std::string_view raw, Value doc, const Embedder& e, std::string_view text, const Vector& v) {
  const std::string& f = e.Field;
  if (!f.empty() && !doc.contains(f) && !doc.contains(f + "_of")) {
    const SpliceKeys keys(f);
    std::string out(raw);
    if (makeRoom(out, keys, v.size())) {
      splice(out, keys, embed::TextDigest(text), v);
      return out;
    }
  }
  setVector(doc, e, text, v);
  auto out = json::Write(doc);
  return out ? *out : std::string(raw);
}

std::vector<docstore::DeltaRow> arrive(repo::Repo& r, std::string_view coll, std::vector<docstore::DeltaRow> rows) {
  if (coll == SpecsColl || docstore::CollectionName(coll) == docstore::CollectionName(SpecsColl)) {
    forgetSources(r);
    return rows;
  }
  if (coll.starts_with("_")) return rows;
  auto src = sourceField(r, coll);
  if (!src) return rows;
  const Embedder e = arrivalEmbedder(src->embedder);

  // The rows are read on this thread: reading one takes a fraction of a
  // microsecond, less than waking threads for it costs on a busy machine.
  // All else a row needs but its vector (room in its text for the rest,
  // and its text's digest) is made on the pool's threads while the embedder
  // runs; the pass after it only writes the numbers, as fast as they can be
  // written. A batch large enough to pay
  // for threads shares both out, so the write waits for the embedder and
  // hardly for the hook.
  const SpliceKeys keys(e.Field);
  // The decoded document is kept only for a row that has the field or its
  // digest already (or when the embedder stores no field); every other row
  // is scanned and spliced as text.
  struct Pending {
    size_t row = 0;
    std::optional<Value> doc;
    bool room = false;   // makeRoom done: the row is spliced as text
    std::string digest;  // embed::TextDigest of its text, with room
  };
  std::vector<Pending> read;
  std::vector<std::string> texts;  // handed to the embedder as they are
  read.reserve(rows.size());
  texts.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.Deleted || !row.Fv.empty() || !row.Cd.empty()) continue;
    if (!e.Field.empty()) {
      auto scan = scanRow(row.Doc, src->text, e.Field);
      if (!scan || scan->text.empty()) continue;
      if (!scan->hasField) {
        read.push_back(Pending{i, std::nullopt, false, {}});
        texts.push_back(std::move(scan->text));
        continue;
      }
    }
    auto doc = json::Parse(row.Doc);
    if (!doc || !doc->is_object()) continue;
    std::string text = textOf(*doc, src->text);
    if (text.empty() || storedVector(*doc, e, text)) continue;
    read.push_back(Pending{i, std::move(*doc), false, {}});
    texts.push_back(std::move(text));
  }
  if (read.empty()) return rows;
  // The room made is sized by the vectors this embedder gave last: their
  // length is known only once they come, and a longer one just makes its
  // row's text grow again.
  size_t numbers = 384;
  {
    ArrivalState& st = arrival();
    std::lock_guard lock(st.mu);
    if (auto it = st.numbers.find(src->embedder); it != st.numbers.end()) numbers = it->second;
  }
  // Index 0 is the embedder, taken up first by this thread.
  b::Result<std::vector<Vector>> vectors = b::Fail(b::Errorf("not embedded"));
  b::ParallelFor(read.size() + 1, hookThreads(read.size()), [&](size_t k) {
    if (k == 0) {
      vectors = e.all(texts);
      return;
    }
    Pending& p = read[k - 1];
    if (p.doc) return;
    if (makeRoom(rows[p.row].Doc, keys, numbers)) {
      p.room = true;
      p.digest = embed::TextDigest(texts[k - 1]);
    }
  });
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
  if (!vectors->empty() && vectors->front().size() != numbers) {
    ArrivalState& st = arrival();
    std::lock_guard lock(st.mu);
    st.numbers[src->embedder] = vectors->front().size();
  }
  // The embedder's texts are freed when this returns, by this thread,
  // which made them: freed on the pool's threads, each of those frees took
  // the lock of this thread's allocator arena.
  b::ParallelFor(read.size(), hookThreads(read.size()), [&](size_t k) {
    Pending& p = read[k];
    auto& row = rows[p.row];
    const Vector& v = (*vectors)[k];
    const std::string& text = texts[k];
    if (p.room) {
      splice(row.Doc, keys, p.digest, v);
      return;
    }
    if (!p.doc) {
      // Not reached for a scanned object (its text ends in "}"); kept so
      // that the row still gets its vector the long way.
      auto doc = json::Parse(row.Doc);
      if (!doc) return;
      p.doc = std::move(*doc);
    }
    row.Doc = withVector(row.Doc, std::move(*p.doc), e, text, v);
  });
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
