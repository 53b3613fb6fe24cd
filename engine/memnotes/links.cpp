// Links between notes: [[name]] in a note's texts, and the notes whose texts
// name this one.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "engine/docstore/docstore.h"
#include "engine/json/json.h"
#include "engine/memnotes/internal.h"
#include "engine/memnotes/memnotes.h"

namespace quorl::memnotes {

namespace {

constexpr size_t kHookBytes = 200;

// A string member of a document text; empty for anything else.
std::string stringMember(const std::string& doc, const char* key) {
  auto d = json::Parse(doc);
  if (!d || !d->is_object()) return {};
  auto it = d->find(key);
  return it != d->end() && it->is_string() ? it->get<std::string>() : std::string();
}

void sortByName(std::vector<MemoryLink>* l) {
  std::sort(l->begin(), l->end(), [](const MemoryLink& a, const MemoryLink& b) { return a.Name < b.Name; });
}

}  // namespace

void to_json(nlohmann::json& j, const MemoryLink& l) {
  j = nlohmann::json::object();
  j["name"] = l.Name;
  if (!l.Hook.empty()) j["hook"] = l.Hook;
}

std::string memoryHook(repo::Repo& r, std::string_view coll, std::string_view name) {
  docstore::FindOpts opts;
  opts.Limit = 1;
  auto found = docstore::docFindCore(r, coll, {{"_id", std::string(name) + "#00"}}, opts, false);
  if (!found || found->Docs.empty()) return {};
  return cutWithEllipsis(stringMember(found->Docs[0], "text"), kHookBytes);
}

base::Status MemoryLinks(repo::Repo& r, std::string_view coll, std::string_view source,
                         std::vector<MemoryLink>* links, std::vector<MemoryLink>* backlinks) {
  links->clear();
  backlinks->clear();
  const std::string src(source);
  auto out = docstore::docFindCore(r, coll, {{"source", src}}, {}, false);
  if (!out) return base::Fail(out.error());
  std::set<std::string> taken;
  for (const auto& doc : out->Docs)
    for (auto& name : wikiLinks(stringMember(doc, "text")))
      if (name != src && taken.insert(name).second) links->push_back({name, memoryHook(r, coll, name)});
  sortByName(links);

  nlohmann::json back = {{"text", {{"$regex", "\\[\\[" + quoteMeta(src) + "\\]\\]"}}}};
  auto in = docstore::docFindCore(r, coll, back, {}, false);
  if (!in) return base::Fail(in.error());
  std::set<std::string> takenBack;
  for (const auto& doc : in->Docs) {
    std::string from = stringMember(doc, "source");
    if (from.empty() || from == src || !takenBack.insert(from).second) continue;
    backlinks->push_back({from, memoryHook(r, coll, from)});
  }
  sortByName(backlinks);
  return {};
}

}  // namespace quorl::memnotes
