// Saved document filters, kept per collection as documents of the library's
// "_quorl_filters" so that they replicate with it, and the import panel's
// fixed replies (this server runs no import jobs).
#include <algorithm>

#include "engine/docstore/docstore.h"
#include "engine/ui/data/data.h"

namespace quorl::ui {

namespace ds = quorl::docstore;

namespace {

constexpr std::string_view kFilters = "_quorl_filters";

// A value as text: a string is itself, anything else its compact JSON.
std::string textOf(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  auto t = json::Write(v);
  return t ? *t : "null";
}

// A filter as text; none given is every document.
std::string filterTextOf(const json::Value& v) { return v.is_null() ? "{}" : textOf(v); }

json::Value member(const json::Value& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? json::Value() : *it;
}

// The record's id: a collection a:b with the filter c and a collection a
// with the filter b:c share one, as stored filters always have.
std::string recordID(const std::string& coll, const std::string& name) { return coll + ":" + name; }

}  // namespace

void filtersListRoute(Call& c) {
  json::Value filter = json::Value::object();
  if (std::string coll = c.Query("collection"); !coll.empty()) filter["collection"] = coll;
  auto found = ds::DocFind(*c.Srv.Repo, kFilters, filter, 0);
  if (!found) return c.JSON(200, json::Value{{"error", found.error().Message()}, {"filters", json::Value::array()}});
  std::vector<std::pair<std::string, json::Value>> rows;
  for (const auto& text : *found) {
    auto rec = json::Parse(text);
    if (!rec || !rec->is_object()) continue;
    std::string name = textOf(member(*rec, "name"));
    json::Value row{{"collection", member(*rec, "collection")},
                    {"filter", filterTextOf(member(*rec, "filter"))},
                    {"name", name}};
    rows.emplace_back(std::move(name), std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  c.JSON(200, json::Value{{"filters", std::move(out)}});
}

void filterSaveRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection"), name = StrField(body, "name");
  if (coll.empty() || name.empty()) return c.Error(400, "collection and name required");
  json::Value rec{{"_id", recordID(coll, name)},
                  {"collection", coll},
                  {"name", name},
                  {"filter", filterTextOf(member(body, "filter"))}};
  auto put = ds::DocPut(*c.Srv.Repo, kFilters, {std::move(rec)});
  if (!put) return c.Error(200, put.error().Message());
  c.JSON(200, json::Value{{"ok", true}});
}

void filterDeleteRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection"), name = StrField(body, "name");
  if (coll.empty() || name.empty()) return c.Error(400, "collection and name required");
  auto n = ds::DocDelete(*c.Srv.Repo, kFilters, json::Value{{"_id", recordID(coll, name)}});
  if (!n) return c.Error(200, n.error().Message());
  c.JSON(200, json::Value{{"deleted", *n}, {"ok", true}});
}

void migrateStartRoute(Call& c) {
  c.Error(200, "BSON import runs on the JS surface — use the quorl-ui artifact or `quorl mcp`");
}

void migrateListRoute(Call& c) { c.JSON(200, json::Value{{"jobs", json::Value::array()}}); }

void migrateStatusRoute(Call& c) { c.Error(200, "no such job"); }

}  // namespace quorl::ui
