// A decision's service operations: gathering its examples (embedding the
// missing vectors once), training and storing a head, answering a vector,
// and evaluating the answering head.
#include <cmath>
#include <ctime>

#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/json/json.h"

namespace quorl::decisions {

namespace b = quorl::base;

namespace {

using json::Ordered;
using json::Value;

// Vectors embedded for examples go back to the store in writes of at most
// this many documents.
constexpr size_t kWriteBack = 500;

// A boolean answer stays a JSON boolean; anything else must be held as text, or std::get throws.
Ordered answerJSON(const Answer& a) {
  if (const bool* v = std::get_if<bool>(&a)) return *v;
  return std::get<std::string>(a);
}

// Numbers the JSON writer cannot hold (a head whose scores overflow gives
// NaN probabilities) are written as null rather than losing the record.
Ordered number(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }

// A failed write yields an empty object, so the Marshal methods return a string without an error
// path.
std::string write(const Ordered& o) { return json::Write(o).value_or("{}"); }

// Uses the reentrant gmtime_r with a local tm, so concurrent calls share no buffer. The result has
// whole seconds only, which matters where it becomes part of a row's id.
std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The label of an example: a text as it is, a boolean as "true" or
// "false", a number in its shortest form (1e+06 from a million up).
std::optional<std::string> labelOf(const Value& doc) {
  auto it = doc.find("label");
  if (it == doc.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return std::string(it->get<bool>() ? "true" : "false");
  // Integers pass through double as well, so 3 and 3.0 both become "3" and count as the same
  // label.
  if (it->is_number()) return b::Sprintf("%v", it->get<double>());
  return std::nullopt;
}

// A missing key and a value that is not a string both read as empty, so callers cannot tell them
// apart.
std::string stringOf(const Value& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Optional keys appear only when they are set, so a reader must take a missing "stored" as false
// and a missing "expected" as not applicable.
std::string Result::Marshal() const {
  Ordered o = Ordered::object();
  o["decision"] = Decision;
  o["value"] = answerJSON(Value);
  o["p"] = number(P);
  Ordered probs = Ordered::object();
  for (const auto& [label, p] : Probabilities) probs[label] = number(p);
  o["probabilities"] = std::move(probs);
  if (Expected) o["expected"] = number(*Expected);
  o["abstained"] = Abstained;
  o["head"] = Head;
  o["embedder"] = Embedder;
  if (!Build.empty()) o["build"] = Build;
  if (Stored) o["stored"] = true;
  o["micros"] = number(Micros);
  if (!Escalation.empty()) o["escalation"] = Escalation;
  if (!AnsweredBy.empty()) o["answered_by"] = AnsweredBy;
  if (HeadValue) o["head_value"] = answerJSON(*HeadValue);
  if (!EscalationError.empty()) o["escalation_error"] = EscalationError;
  return write(o);
}

// Eval parses this text again to build the row it stores, so a key renamed here is renamed in the
// evaluation rows too.
std::string EvalResult::Marshal() const {
  Ordered o = Ordered::object();
  o["n"] = Metrics.N;
  o["accuracy"] = number(Metrics.Accuracy);
  o["macro_f1"] = number(Metrics.MacroF1);
  o["ece"] = number(Metrics.ECE);
  o["brier"] = number(Metrics.Brier);
  o["abstain_at"] = number(Metrics.AbstainAt);
  o["answered"] = number(Metrics.Answered);
  o["answered_accuracy"] = number(Metrics.AnsweredOK);
  o["decision"] = Decision;
  o["head"] = Head;
  o["kind"] = Kind;
  o["embedder"] = Embedder;
  o["at"] = At;
  return write(o);
}

// Works in two passes. The first turns documents into examples and notes those without a usable
// vector; the second embeds the noted texts in one call, fills the gaps and writes the vectors
// back, so that later calls can reuse them.
b::Result<Gathered> Examples(repo::Repo& r, const Spec& spec, const Embedder& e) {
  const std::string coll = ExamplesColl(spec.ID);
  auto found = docstore::docFindCore(r, coll, Value(), {}, false);
  if (!found) return b::Failf("examples of %q (%s): %w", spec.ID, coll, found.error());

  struct Missing {
    Value doc;
    std::string text;
    size_t at;  // index in the examples
  };
  Gathered out;
  std::vector<Missing> missing;
  for (const auto& text : found->Docs) {
    auto doc = json::Parse(text);
    // Text that is not a JSON object is passed over, whereas an object without a usable label
    // fails the whole call.
    if (!doc || !doc->is_object()) continue;
    Example ex;
    ex.ID = stringOf(*doc, "_id");
    auto label = labelOf(*doc);
    if (!label) return b::Failf("example %q has no label", ex.ID);
    ex.Label = std::move(*label);
    ex.Source = stringOf(*doc, "source");
    std::string body = stringOf(*doc, "text");
    if (auto v = storedVector(*doc, e, body)) {
      ex.Vector = std::move(*v);
    } else {
      if (body.empty()) return b::Failf("example %q has neither a text nor a vector from %s", ex.ID, e.Model);
      // The index is taken before the example is appended below, so it is the position that
      // example will get. An index stays right when the vector reallocates, where a pointer would
      // not. The document is moved away here, so everything needed from it must be read earlier.
      missing.push_back({std::move(*doc), std::move(body), out.Examples.size()});
    }
    out.Examples.push_back(std::move(ex));
  }
  if (missing.empty()) return out;

  std::vector<std::string> texts;
  texts.reserve(missing.size());
  for (const auto& m : missing) texts.push_back(m.text);
  // Results are matched to texts by position, so the embedder must return one vector per text in
  // the same order.
  auto vectors = e.all(texts);
  if (!vectors) return b::Failf("embedding %d example(s): %w", missing.size(), vectors.error());
  for (size_t i = 0; i < missing.size(); ++i) {
    out.Examples[missing[i].at].Vector = (*vectors)[i];
    setVector(missing[i].doc, e, missing[i].text, (*vectors)[i]);
  }
  // 1200 missing vectors go out as writes of 500, 500 and 200. If a later write fails the call
  // fails, though earlier batches have already been put.
  for (size_t from = 0; from < missing.size(); from += kWriteBack) {
    std::vector<Value> batch;
    const size_t to = std::min(missing.size(), from + kWriteBack);
    for (size_t i = from; i < to; ++i) batch.push_back(std::move(missing[i].doc));
    if (auto put = docstore::DocPutTS(r, coll, std::move(batch)); !put)
      return b::Failf("storing the new embeddings: %w", put.error());
  }
  out.Embedded = static_cast<int64_t>(missing.size());
  return out;
}

b::Result<StoredHead> headFor(repo::Repo& r, const Spec& spec, const Embedder& e) {
  auto head = LoadHead(r, spec);
  if (!head) return head;
  // Vectors of different models are not comparable even when their lengths agree, so a head
  // answers only for the model it was trained on.
  if (head->Head->Embedder != e.Model)
    return b::Failf("decision %q's head reads vectors from %s, not %s — retrain it (orvantis decide train %s)", spec.ID,
                    head->Head->Embedder, e.Model, spec.ID);
  return head;
}

b::Result<Result> decideVector(const Spec& spec, const StoredHead& head, std::span<const double> vector,
                               std::chrono::steady_clock::time_point t0) {
  auto d = head.Head->Decide(vector);
  if (!d) return b::Fail(d.error());
  // The clock starts at the caller's t0, so the time can include work done before this call, and
  // it stops before the result is assembled.
  const auto took = std::chrono::steady_clock::now() - t0;
  Result res;
  res.Decision = spec.ID;
  res.Value = d->Answer;
  res.P = d->P;
  // Strictly below the threshold abstains: at 0.7, a probability of 0.69 abstains and 0.7 itself
  // is answered.
  res.Abstained = spec.Abstain() > d->P;
  res.Head = head.Hash;
  res.Embedder = head.Head->Embedder;
  res.Micros = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) / 1000;
  // Labels and probabilities pair up by index, and the shorter of the two lists ends the loop.
  for (size_t i = 0; i < head.Head->Labels.size() && i < d->Probs.size(); ++i)
    res.Probabilities[head.Head->Labels[i]] = d->Probs[i];
  // Replaces the label text set above with a real boolean, which Marshal then writes as true or
  // false.
  if (spec.Type == "noul") res.Value = d->Answer == "true";
  if (spec.Type == "score") res.Expected = head.Head->Expected(d->Probs);
  return res;
}

b::Result<TrainResult> Train(repo::Repo& r, std::string_view name, const Embedder* given, const Options& options) {
  auto spec = Get(r, name);
  if (!spec) return b::Fail(spec.error());
  const Embedder e = pick(*spec, given);
  // New vectors are stored during this step, so they are kept even if the training after it fails.
  auto gathered = Examples(r, *spec, e);
  if (!gathered) return b::Fail(gathered.error());
  Options opts = options;
  // A kind named by the caller wins over the one in the spec.
  if (opts.Kind.empty()) opts.Kind = spec->Head;
  const std::vector<std::string> labels = spec->Labels();
  auto head = Train(spec->ID, spec->Type, e.Model, labels, gathered->Examples, opts);
  if (!head) return b::Fail(head.error());
  auto hash = saveHead(r, spec->ID, *head);
  if (!hash) return b::Fail(hash.error());
  return TrainResult{std::move(*head), std::move(*hash), gathered->Embedded};
}

b::Result<EvalResult> Eval(repo::Repo& r, std::string_view name, const Embedder* given) {
  auto spec = Get(r, name);
  if (!spec) return b::Fail(spec.error());
  const Embedder e = pick(*spec, given);
  // The head is checked before the examples are gathered, so a model mismatch fails before
  // anything is embedded.
  auto head = headFor(r, *spec, e);
  if (!head) return b::Fail(head.error());
  auto gathered = Examples(r, *spec, e);
  if (!gathered) return b::Fail(gathered.error());
  auto metrics = Eval(*head->Head, gathered->Examples, spec->Abstain());
  if (!metrics) return b::Fail(metrics.error());
  EvalResult res{*metrics, spec->ID, head->Hash, head->Head->Kind, head->Head->Embedder, utcNow()};
  // The row is the marshalled result plus an id made of the first 16 characters of the hash, "@"
  // and the time. Two evaluations of one head within the same second therefore get the same id.
  auto doc = json::Parse(res.Marshal());
  if (!doc) return b::Fail(doc.error());
  (*doc)["_id"] = head->Hash.substr(0, 16) + "@" + res.At;
  std::vector<Value> batch;
  batch.push_back(std::move(*doc));
  if (auto put = docstore::DocPutTS(r, EvalsColl(spec->ID), std::move(batch)); !put) return b::Fail(put.error());
  return res;
}

}  // namespace quorl::decisions
