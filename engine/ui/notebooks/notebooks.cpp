// Notebooks, kept as documents of the library's "_quorl_notebooks" so that
// they replicate with it, and the routes that run their host Python cells:
// in the notebook's kernel (kernels.h), or one-shot in a fresh interpreter.
#include <algorithm>

#include "engine/docstore/docstore.h"
#include "engine/lake/tables.h"
#include "engine/pyprelude/pyprelude.h"
#include "engine/ui/data/data.h"
#include "engine/ui/notebooks/kernels.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace ds = quorl::docstore;

namespace {

constexpr std::string_view kNotebooks = "_quorl_notebooks";

constexpr std::string_view kPythonDisabled =
    "Python execution is disabled. Restart the node with QUORL_ALLOW_PYTHON=1 to run notebook Python cells.";

// A random (version 4) UUID in its usual lower-case form.
std::string uuid4() {
  b::Bytes r = b::RandomBytes(16);
  // Sets the version and variant bits. Byte 6 keeps its low four bits under a high digit of 4
  // (0xab becomes 0x4b), and byte 8 keeps its low six bits under the bits 10 (0xff becomes 0xbf).
  // The third group therefore begins with 4 and the fourth with 8, 9, a or b.
  r[6] = (r[6] & 0x0f) | 0x40;
  r[8] = (r[8] & 0x3f) | 0x80;
  const std::string h = b::HexEncode(r);
  // The 16 bytes make 32 hex digits, cut as 8-4-4-4 and the remaining 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// An absent key reads as null, so callers check the type of the value and need no separate test
// for presence.
json::Value field(const json::Value& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? json::Value() : *it;
}

// Applied both when saving and when reading, so a stored document with a missing or empty name
// shows the same name as one saved here without a name.
std::string nameOf(const json::Value& doc) {
  std::string n = StrField(doc, "name");
  return n.empty() ? "untitled" : n;
}

// The documents of the notebooks collection that match; with `follow`, a
// node that lacks members of it follows the collection from now on.
b::Result<std::vector<std::string>> findNotebooks(Server& s, const json::Value& filter, int64_t limit, bool follow) {
  auto found = ds::DocFind(*s.Repo, kNotebooks, filter, limit);
  // Only an error that says members are lacking leads to the fetch below. Success and every other
  // error go back to the caller unchanged.
  if (found || !NeedsMembers(found.error())) return found;
  if (follow) {
    // A failure to follow is logged and does not end the request, because the members can still be
    // fetched for this one find.
    if (auto st = lake::SetFollow(*s.Repo, ds::CollectionName(kNotebooks), true); !st)
      s.Log("notebooks: cannot follow the collection: %v", st.error());
  }
  // The members a find resolves (every live manifest version, forks
  // unioned), not only the newest version's list: after a sync the other
  // node's version is a fork of this one's.
  if (auto members = ds::collectionMembers(*s.Repo, kNotebooks, false); members && *members)
    lake::FetchMembers(*s.Repo, (*members)->Members);
  else
    lake::FetchMissingMembers(*s.Repo, ds::CollectionName(kNotebooks));
  // One retry only: if members are still lacking after the fetch, the caller gets this second
  // find's error.
  return ds::DocFind(*s.Repo, kNotebooks, filter, limit);
}

// An integer query value; anything else is 0.
int64_t queryInt(const Call& c, std::string_view key) {
  const std::string v = c.Query(key);
  if (v.empty()) return 0;
  // Digits are required from i on, so "-5" gives -5 and "12x" gives 0. A lone sign leaves i at the
  // end of the text and also counts as 0.
  size_t i = v[0] == '-' || v[0] == '+' ? 1 : 0;
  if (i == v.size() || v.size() > 19 || v.find_first_not_of("0123456789", i) != std::string::npos) return 0;
  return std::stoll(v);
}

}  // namespace

void notebooksRoute(Call& c) {
  // An empty filter with limit 0 lists every notebook. Listing is also what makes a node follow
  // the collection; opening a single notebook only fetches what that find lacks.
  auto found = findNotebooks(c.Srv, json::Value::object(), 0, true);
  // The empty list goes out beside the error, so a reader of "notebooks" finds an array on failure
  // too.
  if (!found) return c.JSON(200, json::Value{{"error", found.error().Message()}, {"notebooks", json::Value::array()}});
  std::vector<std::pair<double, json::Value>> rows;
  for (const auto& text : *found) {
    auto doc = json::Parse(text);
    // A document that does not parse to an object is left out, so that one bad entry does not hide
    // the others.
    if (!doc || !doc->is_object()) continue;
    const json::Value cells = field(*doc, "cells"), ts = field(*doc, "_ts");
    json::Value row{{"id", field(*doc, "_id")},
                    {"name", nameOf(*doc)},
                    {"cells", cells.is_array() ? cells.size() : 0}};
    if (!ts.is_null()) row["ts"] = ts;
    // The timestamp is the sort key. A document without a numeric one gets 0 and so comes after
    // those with positive timestamps.
    rows.emplace_back(ts.is_number() ? ts.get<double>() : 0.0, std::move(row));
  }
  // Newest first; the stable sort keeps documents with equal timestamps in the order the find gave
  // them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Value out = json::Value::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  c.JSON(200, json::Value{{"notebooks", std::move(out)}});
}

void notebookRoute(Call& c) {
  auto found = findNotebooks(c.Srv, json::Value{{"_id", c.Query("id")}}, 1, false);
  if (!found) return c.Error(200, found.error().Message());
  if (found->empty()) return c.Error(200, "not found");
  auto doc = json::Parse(found->front());
  if (!doc || !doc->is_object()) return c.Error(200, "not found");
  json::Value cells = field(*doc, "cells");
  // The reply has a fixed shape: "cells" is an array even when the stored value is not, and
  // "runtime" is null when none was saved.
  c.JSON(200, json::Value{{"notebook",
                           {{"id", field(*doc, "_id")},
                            {"name", nameOf(*doc)},
                            {"cells", cells.is_array() ? cells : json::Value::array()},
                            {"runtime", field(*doc, "runtime")}}}});
}

void notebookSaveRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  std::string id = StrField(body, "id");
  // A new notebook gets its id here, and the reply returns it so that the next save can replace
  // the same document.
  if (id.empty()) id = uuid4();
  json::Value cells = field(body, "cells");
  // The document is built afresh from known fields, not merged with the stored one. A save that
  // omits the name, cells or runtime therefore drops the earlier value, and other fields of the
  // body are not kept.
  json::Value doc{{"_id", id}, {"name", nameOf(body)}, {"cells", cells.is_array() ? cells : json::Value::array()}};
  if (std::string rt = StrField(body, "runtime"); !rt.empty()) doc["runtime"] = rt;
  auto put = ds::DocPutTS(*c.Srv.Repo, kNotebooks, {std::move(doc)});
  if (!put) return c.Error(200, put.error().Message());
  c.JSON(200, json::Value{{"ok", true}, {"id", id}});
}

void notebookDeleteRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string id = StrField(body, "id");
  // Refused with 400 before a filter is built; errors of the store itself are answered with status
  // 200 and an "error" field.
  if (id.empty()) return c.Error(400, "id required");
  auto n = ds::DocDelete(*c.Srv.Repo, kNotebooks, json::Value{{"_id", id}});
  if (!n) return c.Error(200, n.error().Message());
  c.JSON(200, json::Value{{"ok", true}, {"deleted", *n}});
}

void runPythonRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  // Checked before the choice between kernel and one-shot, so neither path can start an
  // interpreter while Python is disabled.
  if (!pyprelude::PythonAllowed()) return c.Error(200, kPythonDisabled);
  c.LongPoll();
  const std::string source = StrField(body, "source"), notebook = StrField(body, "notebook");
  // Without a notebook id, or with a limit of 0 kernels, the cell runs one-shot below. That path
  // ignores "async": the caller gets the finished output, not a run id.
  if (!notebook.empty() && KernelMax() > 0) {
    auto kernels = Kernels(c.Srv);
    const std::string name = StrField(body, "name");
    if (BoolField(body, "async")) {
      auto r = kernels->StartRun(notebook, name, source, pyprelude::PythonCellTimeout());
      // The refusal, such as a full table, is already a complete reply and is passed on as it
      // stands.
      if (auto* err = std::get_if<json::Value>(&r)) return c.JSON(200, *err);
      return c.JSON(200, json::Value{{"run", std::get<int64_t>(r)}, {"state", "queued"}});
    }
    return c.JSON(200, kernels->RunInKernel(notebook, name, source, pyprelude::PythonCellTimeout()));
  }
  // Names set by this cell end with its interpreter. FinishPythonOut changes the reply in place,
  // so it has to come before the send.
  json::Value reply =
      pyprelude::RunPython(pyprelude::BuildPythonProgram(source, c.Srv.APIBase()), pyprelude::PythonCellTimeout());
  pyprelude::FinishPythonOut(reply);
  c.JSON(200, reply);
}

void kernelOutputRoute(Call& c) {
  // Missing offsets read as 0 and give the output from its start. A missing run also reads as 0,
  // which matches no run because ids start at 1.
  c.JSON(200, Kernels(c.Srv)->Output(queryInt(c, "run"), queryInt(c, "out"), queryInt(c, "err")));
}

void kernelVarsRoute(Call& c) { c.JSON(200, Kernels(c.Srv)->Vars(c.Query("notebook"))); }

void kernelInterruptRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  c.JSON(200, json::Value{{"ok", true}, {"kernel", Kernels(c.Srv)->Interrupt(StrField(body, "notebook"))}});
}

void kernelRestartRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  // "ok" is true even when there was no kernel; "stopped" tells the two cases apart.
  c.JSON(200, json::Value{{"ok", true}, {"stopped", Kernels(c.Srv)->Restart(StrField(body, "notebook"))}});
}

void kernelsRoute(Call& c) {
  // The limits are read again for each listing. The idle time is cut to whole seconds, so 1.5
  // seconds would show as 1.
  c.JSON(200, json::Value{{"kernels", Kernels(c.Srv)->List()},
                          {"max", KernelMax()},
                          {"idleSeconds", std::chrono::duration_cast<std::chrono::seconds>(KernelIdle()).count()}});
}

}  // namespace quorl::ui
