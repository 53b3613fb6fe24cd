// Document updates: read the matches, compute every new version in memory
// (update operators, counter increments, field times), then write them all
// at once, or upsert one document built from the filter.
#include "engine/docstore/internal.h"
#include "engine/json/json.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;
namespace qjson = quorl::json;

namespace {

bool isCounter(const std::vector<std::string>& counters, const std::string& name) {
  return std::find(counters.begin(), counters.end(), name) != counters.end();
}

json withoutCounters(const json& doc, const std::vector<std::string>& counters) {
  if (counters.empty() || !doc.is_object()) return doc;
  json out = doc;
  for (const auto& c : counters) out.erase(c);
  return out;
}

// The update without its counter increments, and those increments.
struct CounterSplit {
  json update;
  json incs = json::object();  // counter name -> amount
};

b::Result<CounterSplit> splitCounters(const json& update, const std::vector<std::string>& counters) {
  CounterSplit out{update};
  if (counters.empty() || !update.is_object()) return out;
  for (auto it = update.begin(); it != update.end(); ++it) {
    if (it.key().empty() || it.key()[0] != '$' || it.key() == "$inc" || !it->is_object()) continue;
    for (auto f = it->begin(); f != it->end(); ++f)
      if (isCounter(counters, f.key()))
        return b::Failf("counter field %q is additive-only — use $inc (declared with doc counter)", f.key());
  }
  auto inc = update.find("$inc");
  if (inc == update.end() || !inc->is_object()) return out;
  json rest = json::object();
  for (auto f = inc->begin(); f != inc->end(); ++f) {
    if (!isCounter(counters, f.key())) {
      rest[f.key()] = *f;
      continue;
    }
    if (!f->is_number() || !std::isfinite(f->get<double>()))
      return b::Failf("$inc on counter %q needs a finite number", f.key());
    out.incs[f.key()] = f->get<double>();
  }
  if (out.incs.empty()) return out;
  if (rest.empty())
    out.update.erase("$inc");
  else
    out.update["$inc"] = std::move(rest);
  return out;
}

// The field times of a changed version of a field-merge collection: a
// member whose value stayed keeps its time, a changed or new one is now.
json fieldTimes(const metaRow& cur, const json& before, const json& after, int64_t now) {
  json fv = json::object();
  for (auto it = after.begin(); it != after.end(); ++it) {
    json was = json::object(), is = json::object();
    if (auto p = before.find(it.key()); p != before.end()) was["v"] = *p;
    is["v"] = *it;
    if (!docquery::deepEqualJSON(was, is)) {
      fv[it.key()] = now;
    } else if (auto t = cur.fv.find(it.key()); t != cur.fv.end()) {
      fv[it.key()] = *t;
    } else {
      fv[it.key()] = cur.ts != 0 ? cur.ts : now;
    }
  }
  return fv;
}

}  // namespace

b::Result<UpdateResult> DocUpdate(repo::Repo& r, std::string_view coll, const json& filter, const json& update,
                                  bool multi, bool upsert) {
  if (auto st = assertWritable(r, coll); !st) return b::Fail(st.error());
  // Its depth before anything copies it (the counter split does).
  if (nestsDeeper(update, docquery::kMaxFilterDepth))
    return b::Failf("update nests deeper than %d levels", docquery::kMaxFilterDepth);
  const bool fieldMerge = policyString(r, coll, "merge") == "field";
  const std::vector<std::string> counters = policyStrings(r, coll, "counters");
  auto split = splitCounters(update, counters);
  if (!split) return b::Fail(split.error());
  // Checked whole before any document is read: a malformed update is
  // refused even when it would match nothing.
  if (auto st = docquery::CheckUpdate(update); !st) return b::Fail(st.error());
  const json& eff = split->update;
  const bool hasIncs = !split->incs.empty();

  // The matches.
  const int64_t limit = multi ? 0 : 1;
  std::vector<metaRow> matches;
  if (fieldMerge) {
    auto rows = currentRowsWithMeta(r, coll, filter, limit);
    if (!rows) return b::Fail(rows.error());
    matches = std::move(*rows);
  } else {
    FindOpts o;
    o.Limit = limit;
    auto found = docFindCore(r, coll, filter, o, false);
    if (!found) return b::Fail(found.error());
    for (const auto& text : found->Docs) {
      auto doc = qjson::Parse(text);
      if (!doc) return b::Fail(doc.error());
      matches.push_back(metaRow{std::move(*doc), json::object(), 0});
    }
  }

  UpdateResult res;
  if (matches.empty()) {
    if (!upsert) return res;
    auto doc = docquery::BuildUpsertDoc(filter, update, [] { return b::RandomHex(12); });
    if (!doc) return b::Fail(doc.error());
    std::vector<json> docs;
    docs.push_back(std::move(*doc));
    auto put = DocPutTS(r, coll, std::move(docs));
    if (!put) return b::Fail(put.error());
    res.UpsertedID = put->IDs.empty() ? std::string() : put->IDs[0];
    return res;
  }

  const int64_t now = b::NowMillis();
  const bool onlyIncs = hasIncs && eff.is_object() && eff.empty();
  std::vector<DeltaRow> rows;
  std::vector<json> puts;
  for (const auto& m : matches) {
    if (auto st = checkDocDepth(m.doc); !st) return b::Fail(st.error());
    json next;
    if (onlyIncs) {
      next = m.doc;
    } else {
      auto applied = docquery::ApplyUpdate(m.doc, eff);
      if (!applied) return b::Fail(applied.error());
      next = std::move(*applied);
    }
    {
      auto id = m.doc.find("_id");
      next["_id"] = id != m.doc.end() ? *id : json(nullptr);
    }
    if (auto st = checkDocDepth(next); !st) return b::Fail(st.error());
    const json before = withoutCounters(m.doc, counters);
    json after = withoutCounters(next, counters);
    if (!hasIncs && docquery::deepEqualJSON(after, before)) continue;
    if (fieldMerge) {
      DeltaRow row;
      row.ID = docquery::jsString(after["_id"]);
      row.Ts = now;
      auto doc = docText(after);
      if (!doc) return b::Fail(doc.error());
      row.Doc = std::move(*doc);
      auto fv = qjson::Write(fieldTimes(m, before, after, now));
      if (!fv) return b::Fail(fv.error());
      row.Fv = std::move(*fv);
      if (!counters.empty()) {
        json cd = split->incs;
        if (hasIncs) cd["~n"] = b::RandomHex(6);
        auto text = qjson::Write(cd);
        if (!text) return b::Fail(text.error());
        row.Cd = std::move(*text);
      }
      rows.push_back(std::move(row));
    } else {
      for (auto it = split->incs.begin(); it != split->incs.end(); ++it) after[it.key()] = *it;
      puts.push_back(std::move(after));
    }
  }

  res.Matched = static_cast<int64_t>(matches.size());
  res.Modified = static_cast<int64_t>(rows.size() + puts.size());
  if (!rows.empty()) {
    auto w = appendDelta(r, coll, std::move(rows));
    if (!w) return b::Fail(w.error());
  }
  if (!puts.empty()) {
    auto w = DocPutTS(r, coll, std::move(puts));
    if (!w) return b::Fail(w.error());
  }
  return res;
}

}  // namespace quorl::docstore
