// A find whose filter is $or of n single-field alternatives on one field —
// plain equalities, {"$eq": v}, and {"$in": [v]} — beside the same find
// with $in of the same n values, for n = 1,000 to 20,000, over a small
// collection (so the filter, not the data, is the cost). The peer of each
// $or figure is the $in figure of the same n, measured in the same run; the
// goal is within 2x. All answer the same documents, checked on every run.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "engine/docstore/docstore.h"
#include "engine/repo/repo.h"

namespace docstore = quorl::docstore;
namespace repo = quorl::repo;
namespace b = quorl::base;
using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& what, const b::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

size_t filterBytes(const json& f) { return f.dump().size(); }

}  // namespace

int main() {
  if (const char* prog = QUORL_DUCKDB_PROGRAM; b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", prog, 1);
  bench::Scratch scratch("docor");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) die("init", opened.error());
  repo::Repo& r = **opened;
  std::vector<json> docs;
  for (int i = 0; i < 4; ++i) docs.push_back(json{{"_id", "d" + std::to_string(i)}, {"k", i * 1000}});
  if (auto res = docstore::DocPut(r, "c", docs); !res) die("put", res.error());

  bench::MachineLine();
  struct Form {
    const char* name;
    json (*alt)(int);
  };
  const Form forms[] = {
      {"equalities", [](int i) { return json{{"k", i}}; }},
      {"$eq alternatives", [](int i) { return json{{"k", {{"$eq", i}}}}; }},
      {"$in alternatives", [](int i) { return json{{"k", {{"$in", json::array({i})}}}}; }},
  };
  for (int n : {1000, 5000, 20000}) {
    json values = json::array();
    for (int i = 0; i < n; ++i) values.push_back(i);
    const json viaIn{{"k", {{"$in", values}}}};
    size_t inCount = 0;
    const double inSecs = bench::Best(3, [&] {
      auto found = docstore::DocFind(r, "c", viaIn, 0);
      if (!found) die("$in", found.error());
      inCount = found->size();
    });
    for (const Form& form : forms) {
      json alts = json::array();
      for (int i = 0; i < n; ++i) alts.push_back(form.alt(i));
      const json viaOr{{"$or", alts}};
      size_t orCount = 0;
      const double orSecs = bench::Best(3, [&] {
        auto found = docstore::DocFind(r, "c", viaOr, 0);
        if (!found) die("$or", found.error());
        orCount = found->size();
      });
      if (orCount != inCount) die("answers", b::Errorf("$or found %d, $in %d", int64_t(orCount), int64_t(inCount)));
      bench::Line("find, $or of " + std::to_string(n) + " " + form.name + " (" + std::to_string(filterBytes(viaOr)) +
                      " B)",
                  orSecs, "s", "$in of the same values", inSecs, orSecs / inSecs, "<= 2");
    }
  }
  (void)r.Close();
  return 0;
}
