// Reading the public library directory: List of 10,000 signed listings from
// the loopback fake of the directory service (fetch, decode, a signature
// check per listing) beside fetching and decoding the same reply without
// checking anything, measured in the same run. Goal: the checked read costs
// at most 5x the unchecked one.
#include <cstdio>
#include <string>

#include "bench/bench_util.h"
#include "engine/directory/directory.h"
#include "engine/directory/directory_test_util.h"
#include "engine/fetchurl/fetchurl.h"

namespace b = quorl::base;
namespace directory = quorl::directory;

namespace {

constexpr int kListings = 10000;
constexpr int kRuns = 5;

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  bench::MachineLine();
  directory::testing::FakeDirectory dir;
  for (int i = 0; i < kListings; ++i) {
    const auto kp = directory::testing::NewKeys();
    directory::Entry e;
    e.NodeID = directory::NodeIDOf(kp.pub);
    // Short texts: 10,000 listings must stay inside the 4 MiB a reader takes.
    e.Library = "l" + std::to_string(i);
    e.Description = i % 2 ? "a&b" : "";
    e.Address = "h" + std::to_string(i % 10) + ":1";
    e.Nodes = 1 + i % 7;
    e.PublishedAt = i;
    auto sig = quorl::keys::SignOp(kp.priv, directory::Canonical(e));
    dir.Store(e.NodeID, directory::ListingJSON({e, b::HexEncode(kp.pub), b::HexEncode(*sig)}));
  }

  size_t verified = 0, decoded = 0;
  const double checked = bench::Best(kRuns, [&] {
    auto got = directory::List(dir.Base());
    verified = 0;
    if (got)
      for (const auto& l : *got) verified += l.Verified;
  });
  // The same reply fetched and decoded, nothing checked.
  quorl::fetchurl::Request req;
  req.url = dir.Base() + "/v1/dir";
  req.noProxy = true;
  const double plain = bench::Best(kRuns, [&] {
    auto rep = quorl::fetchurl::Do(req);
    auto list = rep ? directory::ParseList(rep->body) : b::Result<std::vector<directory::Listing>>();
    decoded = list ? list->size() : 0;
  });
  if (verified != static_cast<size_t>(kListings) || decoded != static_cast<size_t>(kListings)) {
    auto got = directory::List(dir.Base());
    std::fprintf(stderr, "bench_directory: %zu verified, %zu decoded of %d (%s)\n", verified, decoded, kListings,
                 got ? "" : got.error().Message().c_str());
    return 1;
  }
  bench::Line("List of 10,000 signed listings", checked, "s", "fetch and decode, unchecked", plain,
                     checked / plain, "<= 5x");
  return bench::AgainOnFourCores(argv, 0);
}
