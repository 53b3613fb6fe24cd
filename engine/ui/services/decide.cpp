// Decisions over the console: the library's decisions with their heads,
// deciding a text or a stored row, training, embedding the example and
// source rows, evaluation and champion optimisation, and /v1/systemone,
// which answers typed questions about one text in the manner of a model
// API. Offered every request ahead of the table's own paths; it takes only
// its own method and path pairs and leaves the rest to the table.

#include "engine/decisions/decisions.h"
#include "engine/ui/services/services.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace dc = quorl::decisions;

namespace {

void errorOK(Call& c, const std::string& text) { c.JSON(200, json::Value{{"error", text}}); }

// A record's own JSON text as the reply.
void sendText(Call& c, const std::string& text) { c.JSON(200, json::Raw(text)); }

void systemOne(Call& c) {
  // The first JSON value of the body; what follows it is not read.
  const json::Value first = c.FirstJSONValue();
  auto firstText = json::Write(first);
  if (!firstText) return c.Error(400, "request body: " + firstText.error().Message());
  auto req = dc::ParseSystemOne(*firstText);
  if (!req) return c.Error(400, "request body: " + req.error().Message());
  auto res = dc::SystemOne(c.Srv.Repo, *req, nullptr);
  if (!res) return c.Error(400, res.error().Message());
  sendText(c, res->Marshal());
}

void listDecisions(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  auto specs = dc::List(r);
  if (!specs) return errorOK(c, specs.error().Message());
  json::Value list = json::Value::array();
  for (const auto& spec : *specs) {
    auto text = spec.Marshal();
    if (!text) return errorOK(c, text.error().Message());
    json::Value e = json::Value::object();
    e["spec"] = json::Raw(*text);
    std::vector<repo::FileRec> heads;
    if (auto got = r.ListFilesNamed(dc::HeadFile(spec.ID))) heads = std::move(*got);
    e["heads"] = heads.size();
    if (!heads.empty()) e["head"] = heads.front().Hash;
    list.push_back(std::move(e));
  }
  c.JSON(200, json::Value{{"decisions", std::move(list)}});
}

void decide(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string name = StrField(body, "decision");
  const std::string id = StrField(body, "id");
  auto res = id.empty() ? dc::Decide(c.Srv.Repo, name, StrField(body, "state"), nullptr)
                        : dc::DecideRow(c.Srv.Repo, name, id, nullptr);
  if (!res) return errorOK(c, res.error().Message());
  sendText(c, res->Marshal());
}

void train(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  dc::Options opts;
  opts.Kind = StrField(body, "head");
  opts.Steps = IntField(body, "steps");
  auto res = dc::Train(*c.Srv.Repo, StrField(body, "decision"), nullptr, opts);
  if (!res) return errorOK(c, res.error().Message());
  const dc::Head& h = res->Head;
  json::Value out = json::Value::object();
  out["decision"] = h.Decision;
  out["head"] = res->Hash;
  out["kind"] = h.Kind;
  out["embedder"] = h.Embedder;
  out["examples"] = h.Train.Examples;
  out["calibration"] = h.Train.Calibration;
  out["weight_decay"] = h.Train.WeightDecay;
  out["temperature"] = h.T;
  out["embedded"] = res->Embedded;
  c.JSON(200, out);
}

void embed(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const dc::Backfill done = dc::EmbedSource(*c.Srv.Repo, StrField(body, "decision"), {});
  if (done.Err) return errorOK(c, done.Err.Message());
  c.JSON(200, json::Value{{"embedded", done.Embedded}, {"had", done.Had}});
}

void optimize(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  auto res = dc::Optimize(*c.Srv.Repo, StrField(body, "decision"), nullptr, BoolField(body, "promote"));
  if (!res) return errorOK(c, res.error().Message());
  sendText(c, res->Marshal());
}

void evaluate(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  auto res = dc::Eval(*c.Srv.Repo, StrField(body, "decision"), nullptr);
  if (!res) return errorOK(c, res.error().Message());
  sendText(c, res->Marshal());
}

}  // namespace

bool decideRoute(Call& c) {
  const std::string& p = c.Path;
  if (c.GET()) {
    if (p != "/api/decisions") return false;
    listDecisions(c);
    return true;
  }
  if (!c.POST()) return false;
  if (p == "/v1/systemone")
    systemOne(c);
  else if (p == "/api/decide")
    decide(c);
  else if (p == "/api/decide/train")
    train(c);
  else if (p == "/api/decide/embed")
    embed(c);
  else if (p == "/api/decide/optimize")
    optimize(c);
  else if (p == "/api/decide/eval")
    evaluate(c);
  else
    return false;
  return true;
}

}  // namespace quorl::ui
