// Policy lookups while the policy collection is unchanged: every read and
// write of a collection asks for several policies, so a lookup is held to
// the cost of the one head resolution it cannot avoid (the peer figure,
// measured in the same run over the same store). Also printed: the first
// read of the whole policy table, which happens once per policy change.
// BENCH_POLICIES_COUNT (default 5,000) policy documents, BENCH_POLICIES_LOOKUPS
// (default 20,000) lookups per timed run.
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

namespace {

[[noreturn]] void die(const std::string& what, const b::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  const int64_t count = b::EnvInt("BENCH_POLICIES_COUNT", 5000);
  const int64_t lookups = b::EnvInt("BENCH_POLICIES_LOOKUPS", 20000);
  if (const char* prog = QUORL_DUCKDB_PROGRAM; b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", prog, 1);
  bench::Scratch scratch("policies");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) die("init", opened.error());
  repo::Repo& r = **opened;

  std::vector<nlohmann::json> docs;
  for (int64_t i = 0; i < count; ++i) {
    const std::string coll = "c" + std::to_string(i) + ".collection";
    docs.push_back({{"_id", coll + "|unique"},
                    {"coll", coll},
                    {"key", "unique"},
                    {"value", nlohmann::json::array({"email", "name"})},
                    {"cleared", false}});
  }
  if (auto res = docstore::DocPut(r, docstore::kPolicyCollection, std::move(docs)); !res) die("put", res.error());

  size_t seen = 0;
  const double firstRead = bench::Time([&] { seen = docstore::policyStrings(r, "c0", "unique").size(); });
  if (seen != 2) die("first lookup", b::Errorf("%d fields", static_cast<int64_t>(seen)));
  std::printf("first read of %lld policies: %.1f ms\n", static_cast<long long>(count), firstRead * 1e3);

  const std::string policyFile = docstore::CollectionName(docstore::kPolicyCollection);
  const double lookup = bench::Best(3, [&] {
    for (int64_t i = 0; i < lookups; ++i)
      seen += docstore::policyStrings(r, "c" + std::to_string(i % count), "unique").size();
  });
  const double head = bench::Best(3, [&] {
    for (int64_t i = 0; i < lookups; ++i) seen += r.ResolveRef(policyFile).value_or("").size();
  });
  const double per = lookup / double(lookups) * 1e6, perHead = head / double(lookups) * 1e6;
  bench::Line("policy lookup", per, "us", "head resolution", perHead, per / perHead, "<= 2");
  return seen > 0 ? 0 : 1;
}
