// Deciding a text or a row of the decision's source collection, and a
// batch of questions about one text: each answer is escalated when its head
// abstains, then handed to the decision log.
#include <cmath>

#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/json/json.h"

namespace quorl::decisions {

namespace b = quorl::base;

namespace {

using json::Ordered;
using json::Value;
using Clock = std::chrono::steady_clock;

// Escalation, then the log: the log records the answer escalation left.
Result finish(const std::shared_ptr<repo::Repo>& r, const Spec& spec, Result res, std::string_view text,
              std::string_view rowID) {
  escalate(*r, spec, text, res);
  logDecision(r, spec, res, text, rowID);
  return res;
}

}  // namespace

// The head is fetched before the text is embedded, so a decision without a usable head fails
// without an embedder call. The clock starts after that lookup: Micros covers embedding and
// deciding, not loading the head.
b::Result<Result> DecideSpec(const std::shared_ptr<repo::Repo>& r, const Spec& spec, std::string_view text,
                             const Embedder* given) {
  const Embedder e = pick(spec, given);
  auto head = headFor(*r, spec, e);
  if (!head) return b::Fail(head.error());
  const auto t0 = Clock::now();
  auto v = e.one(text);
  if (!v) return b::Fail(v.error());
  auto res = decideVector(spec, *head, *v, t0);
  if (!res) return res;
  // Set before finish, because finish logs the result and a later change would not reach the
  // record.
  res->Build = e.Build;
  return finish(r, spec, std::move(*res), text, {});
}

b::Result<Result> Decide(const std::shared_ptr<repo::Repo>& r, std::string_view name, std::string_view text,
                         const Embedder* e) {
  auto spec = Get(*r, name);
  if (!spec) return b::Fail(spec.error());
  return DecideSpec(r, *spec, text, e);
}

b::Result<Result> DecideRow(const std::shared_ptr<repo::Repo>& r, std::string_view name, std::string_view id,
                            const Embedder* given) {
  auto spec = Get(*r, name);
  if (!spec) return b::Fail(spec.error());
  if (!spec->Source) return b::Failf("decision %q has no source collection to find row %q in", name, id);
  const Embedder e = pick(*spec, given);
  auto head = headFor(*r, *spec, e);
  if (!head) return b::Fail(head.error());
  const std::string& coll = spec->Source->Collection;
  auto raw = docstore::DocGet(*r, coll, id);
  // A failed read and an empty document end in the same message; the store's own error is not
  // passed on.
  if (!raw || raw->empty()) return b::Failf("no row %q in %s", id, coll);
  auto row = json::Parse(*raw);
  if (!row) return b::Fail(row.error());
  std::string text;
  // A row that is not an object, or whose field is absent or not a string, leaves the text empty
  // instead of failing here; the check after the stored-vector lookup settles it.
  if (row->is_object()) {
    auto it = row->find(spec->Source->Field);
    if (it != row->end() && it->is_string()) text = it->get<std::string>();
  }
  const auto t0 = Clock::now();
  std::optional<Vector> stored;
  if (row->is_object()) stored = storedVector(*row, e, text);
  // An empty text is an error only when no stored vector was found, since a stored vector needs no
  // embedding.
  if (!stored && text.empty()) return b::Failf("row %q has no text in %q", id, spec->Source->Field);
  b::Result<Vector> v = stored ? b::Result<Vector>(std::move(*stored)) : e.one(text);
  if (!v) return b::Fail(v.error());
  auto res = decideVector(*spec, *head, *v, t0);
  if (!res) return res;
  // Moving the vector out leaves the optional engaged, so this test still tells whether the row's
  // own vector was used.
  if (stored) res->Stored = true;
  else res->Build = e.Build;
  return finish(r, *spec, std::move(*res), text, id);
}

// ---- batch questions

namespace {

// The order matters: match compares this list element by element with a decision's Labels, so both
// must list the answers the same way. Any type other than the two tested here, even an empty one,
// gives the options.
std::vector<std::string> questionAnswers(const SystemOneQuestion& q) {
  if (q.Type == "noul") return {"false", "true"};
  if (q.Type == "score") return q.Levels;
  return q.Options;
}

Ordered answerJSON(const Answer& a) {
  if (const bool* v = std::get_if<bool>(&a)) return *v;
  return std::get<std::string>(a);
}

// JSON has no NaN or infinity, so such a value is written as null.
Ordered number(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }

// Null counts as an empty list, while one element that is not a string refuses the whole list.
b::Result<std::vector<std::string>> textList(const Value& v, const std::string& where) {
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return b::Failf("%s: want %s", where, "a list of texts");
  std::vector<std::string> out;
  for (const auto& x : v) {
    if (!x.is_string()) return b::Failf("%s: want %s", where, "a list of texts");
    out.push_back(x.get<std::string>());
  }
  return out;
}

// Absent and null both give an empty text, so callers cannot tell them apart. `where` is a ready
// prefix with its trailing dot: "questions.q1." and "type" are reported as "questions.q1.type".
b::Result<std::string> text(const Value& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return b::Failf("%s: want %s", where + key, "a text");
  return it->get<std::string>();
}

}  // namespace

// A question that names a decision is matched by that name alone, and its instructions and answers
// are not compared. Without a name, type, instructions and answers must all agree, and the first
// match in list order wins; SystemOne passes List's name order, so the lowest name is taken among
// equals.
b::Result<Spec> match(const std::vector<Spec>& decisions, const SystemOneQuestion& q) {
  if (!q.Decision.empty()) {
    for (const auto& d : decisions) {
      if (d.ID != q.Decision) continue;
      if (!q.Type.empty() && q.Type != d.Type)
        return b::Failf("decision %q is a %s, the question a %s", d.ID, d.Type, q.Type);
      return d;
    }
    return b::Failf("no decision named %q in this library", q.Decision);
  }
  const std::vector<std::string> answers = questionAnswers(q);
  const std::string instructions = sameWords(q.Instructions);
  for (const auto& d : decisions) {
    if (d.Type != q.Type) continue;
    if (sameWords(d.Instructions) != instructions) continue;
    // Order counts: a question with options yes, no does not match a decision with no, yes.
    if (d.Labels() != answers) continue;
    return d;
  }
  return b::Failf(
      "no trained decision asks this %s question; create one with these instructions and answers, or name it in "
      "\"decision\"",
      q.Type);
}

b::Result<SystemOneRequest> ParseSystemOne(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return b::Fail(v.error());
  if (!v->is_object()) return b::Failf("%s: want %s", "request", "an object");
  SystemOneRequest req;
  auto state = text(*v, "state", "");
  if (!state) return b::Fail(state.error());
  req.State = std::move(*state);
  auto model = text(*v, "model", "");
  if (!model) return b::Fail(model.error());
  req.Model = std::move(*model);
  auto qs = v->find("questions");
  // Missing questions are no parse error; SystemOne refuses the empty map later.
  if (qs == v->end() || qs->is_null()) return req;
  if (!qs->is_object()) return b::Failf("%s: want %s", "questions", "an object of questions by id");
  for (const auto& [id, q] : qs->items()) {
    const std::string where = "questions." + id + ".";
    if (!q.is_object()) return b::Failf("%s: want %s", "questions." + id, "an object");
    SystemOneQuestion out;
    // Each pair ties a key to the member of `out` it fills, so `out` may be moved into the request
    // only after both loops.
    for (auto [key, field] : {std::pair{"type", &out.Type}, std::pair{"instructions", &out.Instructions},
                              std::pair{"decision", &out.Decision}}) {
      auto t = text(q, key, where);
      if (!t) return b::Fail(t.error());
      *field = std::move(*t);
    }
    for (auto [key, field] : {std::pair{"options", &out.Options}, std::pair{"levels", &out.Levels}}) {
      auto it = q.find(key);
      if (it == q.end()) continue;
      auto list = textList(*it, where + key);
      if (!list) return b::Fail(list.error());
      *field = std::move(*list);
    }
    req.Questions[id] = std::move(out);
  }
  return req;
}

std::string SystemOneResponse::Marshal() const {
  Ordered o = Ordered::object();
  o["model"] = Model;
  Ordered all = Ordered::object();
  for (const auto& [id, a] : Answers) {
    Ordered x = Ordered::object();
    if (a.Value) x["value"] = answerJSON(*a.Value);
    if (!a.Probabilities.empty()) {
      Ordered p = Ordered::object();
      for (const auto& [label, v] : a.Probabilities) p[label] = number(v);
      x["probabilities"] = std::move(p);
    }
    // Tests presence, not value, so an expected level of 0 would still be written.
    if (a.Expected) x["expected"] = number(*a.Expected);
    if (a.Abstained) x["abstained"] = true;
    if (!a.Decision.empty()) x["decision"] = a.Decision;
    if (!a.Head.empty()) x["head"] = a.Head;
    if (!a.Escalation.empty()) x["escalation"] = a.Escalation;
    if (!a.AnsweredBy.empty()) x["answered_by"] = a.AnsweredBy;
    if (!a.Error.empty()) x["error"] = a.Error;
    all[id] = std::move(x);
  }
  o["answers"] = std::move(all);
  Ordered u = Ordered::object();
  u["questions"] = Usage.Questions;
  u["answered"] = Usage.Answered;
  u["embeddings"] = Usage.Embeddings;
  u["micros"] = number(Usage.Micros);
  o["usage"] = std::move(u);
  // The replace handler turns invalid UTF-8 in ids, labels or errors into U+FFFD, where the
  // default handler would throw. The -1 keeps the output on one line.
  return o.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

b::Result<SystemOneResponse> SystemOne(const std::shared_ptr<repo::Repo>& r, const SystemOneRequest& req,
                                       const Embedder* given) {
  if (sameWords(req.State).empty()) return b::Failf("state is empty");
  if (req.Questions.empty()) return b::Failf("no questions");
  auto decisions = List(*r);
  if (!decisions) return b::Fail(decisions.error());
  // One start serves all questions, so the Micros of a later result also includes the time spent
  // on earlier ones, escalation waits among it.
  const auto t0 = Clock::now();
  SystemOneResponse out;
  std::map<std::string, Vector> vectors;  // the state's, by embedder label
  for (const auto& [id, q] : req.Questions) {  // a map: ids in byte order
    // The entry is made first, so a question that fails below still appears in the response with
    // its error. References into a std::map stay valid as others are added.
    SystemOneAnswer& a = out.Answers[id];
    auto spec = match(*decisions, q);
    if (!spec) {
      a.Error = spec.error().Message();
      continue;
    }
    // Set before the head is looked up, so an answer that fails from here on still names its
    // decision.
    a.Decision = spec->ID;
    const Embedder e = pick(*spec, given);
    auto head = headFor(*r, *spec, e);
    if (!head) {
      a.Error = head.error().Message();
      continue;
    }
    auto v = vectors.find(e.Model);
    if (v == vectors.end()) {
      auto made = e.one(req.State);
      // Unlike a missing match or head, an embedder error ends the whole request; questions
      // finished earlier have already been through escalation and the log.
      if (!made) return b::Fail(made.error());
      v = vectors.emplace(e.Model, std::move(*made)).first;
    }
    auto res = decideVector(*spec, *head, v->second, t0);
    if (!res) {
      a.Error = res.error().Message();
      continue;
    }
    // The answer is copied from what finish returns, not from the head's result, because
    // escalation may have replaced the value. The empty row id makes the log keep the state's
    // text.
    Result done = finish(r, *spec, std::move(*res), req.State, {});
    a.Value = done.Value;
    a.Probabilities = done.Probabilities;
    a.Expected = done.Expected;
    a.Abstained = done.Abstained;
    a.Head = done.Head;
    a.Escalation = done.Escalation;
    a.AnsweredBy = done.AnsweredBy;
    // Abstained answers count too. With three questions, one of them matching no decision,
    // Questions is 3 and Answered is 2.
    ++out.Usage.Answered;
  }
  out.Usage.Questions = static_cast<int64_t>(req.Questions.size());
  out.Usage.Embeddings = static_cast<int64_t>(vectors.size());
  // Dividing nanoseconds as a double keeps the fraction: 1500 ns gives 1.5.
  out.Usage.Micros =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) / 1000;
  return out;
}

}  // namespace quorl::decisions
