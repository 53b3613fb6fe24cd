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

// The raw text with the two keys appended, its own bytes kept; none when it
// is too short to hold a key or is not an object's text.
std::optional<std::string> splice(std::string_view raw, const SpliceKeys& keys, std::string_view text,
                                  const Vector& v) {
  const std::string_view trimmed = trimRight(raw);
  if (trimmed.size() <= 2 || trimmed.back() != '}') return std::nullopt;
  // Appended piece by piece into one buffer: the vector's text is most of
  // the row, and any temporary holding it would be copied again.
  std::string out;
  out.reserve(trimmed.size() + keys.vector.size() + embed::VectorJSONBound(v.size()) + keys.digest.size() + 24);
  out.append(trimmed.substr(0, trimmed.size() - 1));
  out += keys.vector;
  embed::AppendVectorJSON(out, v);
  out += keys.digest;
  json::AppendQuoted(out, embed::TextDigest(text));
  out += '}';
  return out;
}

}  // namespace

std::string withVector(std::string_view raw, Value doc, const Embedder& e, std::string_view text, const Vector& v) {
  const std::string& f = e.Field;
  if (!f.empty() && !doc.contains(f) && !doc.contains(f + "_of"))
    if (auto out = splice(raw, SpliceKeys(f), text, v)) return std::move(*out);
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

  // Decoding the rows and splicing their vectors in are each a row's own
  // work; a batch large enough to pay for threads shares it out, so the
  // write waits for the embedder and hardly for the hook.
  const size_t threads = hookThreads(rows.size());
  // The decoded document is kept only for a row that has the field or its
  // digest already; every other row is scanned and spliced as text.
  struct Pending {
    std::optional<Value> doc;
    std::string text;
  };
  std::vector<std::optional<Pending>> read(rows.size());
  b::ParallelFor(rows.size(), threads, [&](size_t i) {
    const auto& row = rows[i];
    if (row.Deleted || !row.Fv.empty() || !row.Cd.empty()) return;
    if (!e.Field.empty()) {
      auto scan = scanRow(row.Doc, src->text, e.Field);
      if (!scan || scan->text.empty()) return;
      if (!scan->hasField) {
        read[i] = Pending{std::nullopt, std::move(scan->text)};
        return;
      }
    }
    auto doc = json::Parse(row.Doc);
    if (!doc || !doc->is_object()) return;
    std::string text = textOf(*doc, src->text);
    if (text.empty() || storedVector(*doc, e, text)) return;
    read[i] = Pending{std::move(*doc), std::move(text)};
  });
  // The texts go to the embedder as they are, not copied.
  std::vector<size_t> at;
  std::vector<std::string> texts;
  for (size_t i = 0; i < read.size(); ++i)
    if (read[i]) {
      at.push_back(i);
      texts.push_back(std::move(read[i]->text));
    }
  if (at.empty()) return rows;
  auto vectors = e.all(texts);
  if (!vectors) {
    ArrivalState& st = arrival();
    std::lock_guard lock(st.mu);
    const auto now = arrivalClock();
    if (!st.warned || now - *st.warned > kWarnEvery) {
      st.warned = now;
      std::fprintf(stderr, "%s",
                   b::Sprintf("decisions: %d row(s) of %s stored without their vector (backfill: orvantis decide "
                              "embed): %v\n",
                              at.size(), coll, vectors.error())
                       .c_str());
    }
    return rows;
  }
  const SpliceKeys keys(e.Field);
  // The texts and the rows' old documents are freed by this thread once the
  // splicing is done, not by the threads splicing: a thread that frees many
  // small blocks while it asks for large ones has the allocator sweep its
  // lists of small blocks into the large ones' on every request.
  std::vector<std::string> replaced(at.size());
  b::ParallelFor(at.size(), hookThreads(at.size()), [&](size_t k) {
    auto& row = rows[at[k]];
    Pending& p = *read[at[k]];
    const Vector& v = (*vectors)[k];
    const std::string& text = texts[k];
    if (!p.doc) {
      if (auto out = splice(row.Doc, keys, text, v)) {
        replaced[k] = std::exchange(row.Doc, std::move(*out));
        return;
      }
      // Not reached for a scanned object (its text ends in "}"); kept so
      // that the row still gets its vector the long way.
      auto doc = json::Parse(row.Doc);
      if (!doc) return;
      p.doc = std::move(*doc);
    }
    replaced[k] = std::exchange(row.Doc, withVector(row.Doc, std::move(*p.doc), e, text, v));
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
