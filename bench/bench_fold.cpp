// The full fold of a collection of many members beside DuckDB's own read
// and rewrite of the same member files into one, in the same run: the fold
// does that copy plus the newest-version step, the stable member read, the
// import of the new member and the commit, so its time is held to a small
// multiple of the bare copy. The fold's new member is on the disk when it
// ends, so the copy is synced with its folder too. Left in the page cache,
// the copy never waited on a disk another program was writing to, while
// the fold's own syncs did: beside a looping dd the figure went from about
// 1.7 to 4.1 with the work unchanged. BENCH_FOLD_MEMBERS and
// BENCH_FOLD_DOCS (default 1,000 each) change the shape.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/duck.h"
#include "engine/repo/repo.h"

namespace docstore = quorl::docstore;
namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace b = quorl::base;

namespace {

[[noreturn]] void die(const std::string& what, const b::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

std::string lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

b::Status syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return b::Fail(b::SysError("fsync", path, e));
  return {};
}

}  // namespace

int main() {
  const int members = int(b::EnvInt("BENCH_FOLD_MEMBERS", 1000));
  const int docs = int(b::EnvInt("BENCH_FOLD_DOCS", 1000));
  if (!std::getenv("QUORL_DUCKDB")) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  bench::Scratch scratch("fold");
  if (!scratch.ok()) return 1;
  // The members are made in memory (tmpfs) where there is one and the
  // store copied to the disk before anything is timed: written one per
  // change, each a synced commit, they took minutes of a busy disk, and
  // the figure is the fold's, not theirs.
  std::optional<bench::Scratch> made;
  if (std::filesystem::is_directory("/dev/shm")) made.emplace("fold-made", "/dev/shm");
  const std::string makeAt = (made && made->ok() ? made->dir : scratch.dir) + "/store";
  auto opened = repo::Repo::Init(makeAt, "bench", "bench");
  if (!opened) die("init", opened.error());
  auto r = *opened;

  // Members written one per change, without the automatic fold; every
  // tenth document of a member is a newer version of an earlier one.
  docstore::MaybeAutoFold = nullptr;
  for (int m = 0; m < members; ++m) {
    std::vector<docstore::DeltaRow> rows;
    rows.reserve(docs);
    for (int d = 0; d < docs; ++d) {
      const int n = (d % 10 == 0 && m > 0) ? (m - 1) * docs + d : m * docs + d;
      const std::string id = "d" + std::to_string(n);
      rows.push_back({id, 1000 + m, false,
                      R"({"_id":")" + id + R"(","n":)" + std::to_string(n) + R"(,"text":"member )" +
                          std::to_string(m) + R"("})",
                      "", ""});
    }
    if (auto res = docstore::appendDelta(*r, "docs", std::move(rows)); !res) die("put", res.error());
  }
  if (made && made->ok()) {
    if (auto closed = r->Close(); !closed) die("close", closed.error());
    r.reset();
    std::filesystem::copy(makeAt, scratch.dir + "/store", std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(made->dir);
    bench::SettleDisk(scratch.dir);
    auto again = repo::Repo::Open(scratch.dir + "/store");
    if (!again) die("open", again.error());
    r = *again;
  }
  auto cm = docstore::collectionMembers(*r, "docs", true);
  if (!cm || !*cm) die("members", cm ? b::Error::New("no collection") : cm.error());
  std::vector<std::string> paths;
  for (const auto& h : (*cm)->Members) paths.push_back(r->BlobPath(h));

  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "" : ",") + lit(p);
  const std::string out = scratch.dir + "/copy.parquet";
  const double duck = bench::Time([&] {
    auto ran = lake::runDuckTimed(lake::DuckdbBinary(), {},
                                  "COPY (SELECT * FROM read_parquet([" + list + "])) TO " + lit(out) +
                                      " (FORMAT parquet)",
                                  false, b::Duration(0));
    if (!ran) die("duckdb copy", ran.error());
    if (auto st = syncPath(out, O_RDONLY); !st) die("sync copy", st.error());
    if (auto st = syncPath(scratch.dir, O_RDONLY | O_DIRECTORY); !st) die("sync copy", st.error());
  });

  docstore::CompactResult res;
  const double fold = bench::Time([&] {
    auto got = docstore::DocCompact(*r, "docs");
    if (!got) die("fold", got.error());
    res = *got;
  });
  bench::Line("full fold, " + std::to_string(res.Members) + " members of " + std::to_string(docs) + " documents", fold,
              "s", "DuckDB read and rewrite of the same files, synced", duck, fold / duck, "<= 3");
  (void)r->Close();
  return 0;
}
