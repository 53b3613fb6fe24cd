// Listing and binding the lake's tables beside parsing the same manifest
// bytes alone, which bounds it: a listing reads the catalogue, reads and
// parses every manifest and resolves aliases and unions; binding checks that
// every member is held and writes one view statement per table. Neither
// reads member data.
//
// A store of 1,000 tables of 100 members each (members with per-column
// statistics, as table commits write them); members are small files placed
// straight into the blob directory and recorded in the catalogue with their
// table. A table's members are hard links of one file of its own (nothing
// reads their bytes, and a member's blob need only be there): removing the
// store afterwards then frees a thousand files' blocks rather than a
// hundred thousand, each free waiting on the disk's discard (seven minutes
// here, after a figure that takes seconds). Each figure is the best of three runs; the bound is taken before
// and after the figure and the better kept. BENCH_CATALOG_TABLES and
// BENCH_CATALOG_MEMBERS change the shape.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/repo/repo.h"

namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace json = quorl::json;
namespace b = quorl::base;

namespace {

// Writes `data` into a new file at `path`.
b::Status writeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  auto st = b::WriteAllFD(fd, data);
  ::close(fd);
  return st;
}

// Places the blob `hash` as a hard link of the file `shared`.
b::Status placeBlob(repo::Repo& r, const std::string& hash, const std::string& shared) {
  const std::string path = r.BlobPath(hash);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (::link(shared.c_str(), path.c_str()) != 0) return b::Fail(b::SysError("link", path, errno));
  return {};
}


}  // namespace

int main() {
  const int64_t nTables = b::EnvInt("BENCH_CATALOG_TABLES", 1000);
  const int64_t nMembers = b::EnvInt("BENCH_CATALOG_MEMBERS", 100);
  bench::Scratch scratch("catalog");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }
  repo::Repo& r = **opened;

  // The tables, committed 50 at a time with their members' file records.
  const std::string member = "PAR1" + std::string(60, '\0');
  std::vector<repo::TableEntry> batch;
  for (int64_t t = 0; t < nTables; ++t) {
    repo::TableEntry e;
    e.Name = b::Sprintf("t%04d.table", t);
    e.Members.emplace();
    e.Stats.emplace();
    e.Schema = {{"id", "BIGINT"}, {"ts", "TIMESTAMP"}, {"region", "VARCHAR"}};
    const std::string shared = scratch.dir + b::Sprintf("/member-%04d.parquet", t);
    if (auto st = writeFile(shared, member); !st) {
      std::fprintf(stderr, "member: %s\n", st.error().Message().c_str());
      return 1;
    }
    for (int64_t m = 0; m < nMembers; ++m) {
      const std::string hash = b::Sha256Hex(b::Sprintf("%d/%d", t, m));
      if (auto st = placeBlob(r, hash, shared); !st) {
        std::fprintf(stderr, "member: %s\n", st.error().Message().c_str());
        return 1;
      }
      e.Members->push_back(hash);
      (*e.Stats)[hash] = {{"id", {double(m * 1000), double(m * 1000 + 999)}},
                          {"ts", {1.7e9 + double(m) * 3600, 1.7e9 + double(m + 1) * 3600}}};
      json::Value add = {{"hash", hash},
                         {"name", b::Sprintf("t%04d-%03d.parquet", t, m)},
                         {"length", int64_t(member.size())},
                         {"mime", "application/vnd.apache.parquet"},
                         {"piece_length", 1 << 20}};
      e.PreSubs.push_back(json::Write(json::Value{{"type", "file_add"}, {"body", add}}).value());
    }
    batch.push_back(std::move(e));
    if (batch.size() == 50 || t == nTables - 1) {
      if (auto res = r.CommitTables(batch); !res) {
        std::fprintf(stderr, "commit: %s\n", res.error().Message().c_str());
        return 1;
      }
      batch.clear();
    }
  }

  // The same manifest bytes, in memory.
  std::vector<std::string> manifests;
  int64_t manifestBytes = 0;
  for (const auto& hash : lake::manifestHashes(r)) {
    auto bytes = r.ReadBlob(hash);
    if (!bytes) return 1;
    manifests.emplace_back(b::AsText(*bytes));
    manifestBytes += int64_t(manifests.back().size());
  }

  size_t listed = 0, stmts = 0, skipped = 0;
  auto listAndBind = [&] {
    auto tables = lake::LocalTables(r);
    if (!tables) std::exit(1);
    std::vector<lake::ViewSpec> specs;
    specs.reserve(tables->size());
    for (auto& t : *tables) specs.push_back({t.Name, std::move(t.Manifest.Members), t.Manifest.Encrypted, ""});
    const auto bound = lake::ViewStmtsPartial(r, specs);
    listed = tables->size(), stmts = bound.Stmts.size(), skipped = bound.Skipped.size();
  };
  double listOnly = 0;
  size_t parsed = 0;
  auto parseAll = [&] {
    parsed = 0;
    for (const auto& m : manifests) parsed += lake::ParseManifest(m).has_value();
  };

  listAndBind();  // warm the page cache and the catalogue
  const double before = bench::Best(3, parseAll);
  const double figure = bench::Best(3, listAndBind);
  listOnly = bench::Best(3, [&] {
    if (!lake::LocalTables(r)) std::exit(1);
  });
  // The store's own listing of current files, which every listing starts with.
  const double listFiles = bench::Best(3, [&] {
    if (!r.ListFiles(false)) std::exit(1);
  });
  const double after = bench::Best(3, parseAll);
  const double bound = std::min(before, after);

  if (listed != size_t(nTables) || stmts != size_t(nTables) || skipped != 0 || parsed != manifests.size()) {
    std::fprintf(stderr, "listed %zu, bound %zu, skipped %zu, parsed %zu of %zu\n", listed, stmts, skipped, parsed,
                 manifests.size());
    return 1;
  }
  bench::Line(b::Sprintf("list and bind %d tables of %d members (%.1f MB of manifests; listing alone %.2f s, "
                         "of which the store's ListFiles %.2f s)",
                         nTables, nMembers, double(manifestBytes) / 1e6, listOnly, listFiles),
              figure, "s", "ParseManifest over the same bytes", bound, figure / bound, "<= 3");
  (void)r.Close();
  return 0;
}
