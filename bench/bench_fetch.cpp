// Swarm fetch throughput on loopback beside `sha256sum` of the same file:
// every fetched piece is hashed once (16 KiB blocks up to its piece root)
// before it is written, so SHA-256 speed bounds the fetch.
//
// Writes a 1 GiB file of random bytes, adds it to a seeding node and copies
// its blob to two more, then fetches it into a fresh store from one seeder
// and from all three (QUORL_FETCH_STREAMS streams, default 8), and removes
// everything. Set BENCH_FETCH_MB to change the size.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/repo/repo.h"
#include "engine/sync/sync.h"
#include "engine/xfer/xfer.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace qsync = quorl::sync;
namespace xfer = quorl::xfer;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

b::Status writeRandomFile(const std::string& path, int64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  b::Bytes chunk = b::RandomBytes(size_t(1) << 20);
  b::Status st;
  for (int64_t done = 0; st && done < bytes; done += int64_t(chunk.size())) {
    const int64_t n = std::min<int64_t>(bytes - done, int64_t(chunk.size()));
    std::memcpy(chunk.data(), &done, sizeof done);
    st = b::WriteAllFD(fd, b::AsText(std::span<const uint8_t>(chunk.data(), size_t(n))));
  }
  ::close(fd);
  return st;
}

bool runSha256sum(const std::string& path) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A node that seeds its store's blobs.
struct Seeder {
  std::shared_ptr<repo::Repo> r;
  qsync::Server srv;
  b::Task serving;

  b::Status Start(std::shared_ptr<repo::Repo> store) {
    r = std::move(store);
    srv.Library = r->Config.Library;
    auto res = xfer::NewSeedResolver(r);
    srv.ResolveFile = [res](const qsync::InfoHash& ih) { return res->Resolve(ih); };
    if (auto st = srv.Listen(); !st) return st;
    serving = b::Task([this] { (void)srv.Serve(); });
    return {};
  }
  ~Seeder() {
    srv.Close();
    serving.Join();
  }
  xfer::Endpoint At() const { return {"127.0.0.1", srv.Port, std::nullopt}; }
};

}  // namespace

int main() {
  const int64_t mb = b::EnvInt("BENCH_FETCH_MB", 1024);
  const int64_t bytes = mb << 20;
  const double mbs = static_cast<double>(bytes) / double(1 << 20);

  std::string base = b::EnvString("TMPDIR", "/tmp") + "/bench-fetch-XXXXXX";
  if (!::mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = 0;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    rc = 1;
  };

  [&] {
    const std::string src = base + "/source.bin";
    if (auto st = writeRandomFile(src, bytes); !st) return fail("writing the source: " + st.error().Message());
    runSha256sum(src);  // warm the page cache
    auto t0 = Clock::now();
    if (!runSha256sum(src)) return fail("sha256sum failed or is missing");
    const double shaSecs = seconds(Clock::now() - t0);

    std::vector<std::unique_ptr<Seeder>> seeders;
    std::string hash;
    for (int i = 0; i < 3; ++i) {
      auto r = repo::Repo::Init(base + "/seed" + std::to_string(i), "bench", "seed" + std::to_string(i));
      if (!r) return fail("init: " + r.error().Message());
      if (i == 0) {
        auto h = (*r)->AddFile(src, {}, {});
        if (!h) return fail("add: " + h.error().Message());
        hash = *h;
      } else {
        auto ops = seeders[0]->r->OpsSince({});
        if (!ops) return fail("ops: " + ops.error().Message());
        (*r)->IngestOps(*ops);
        if (auto st = (*r)->ImportBlob(hash, src); !st) return fail("import: " + st.error().Message());
      }
      seeders.push_back(std::make_unique<Seeder>());
      if (auto st = seeders.back()->Start(*r); !st) return fail("listen: " + st.error().Message());
    }
    ::unlink(src.c_str());

    std::printf("file: %lld MiB, %d stream(s)\n", static_cast<long long>(mb), xfer::FetchStreams);
    std::printf("sha256sum:               %8.0f MB/s (%.2f s)\n", mbs / shaSecs, shaSecs);
    for (int holders : {1, 3}) {
      const std::string dir = base + "/fetch" + std::to_string(holders);
      auto f = repo::Repo::Init(dir, "bench", "fetcher");
      if (!f) return fail("init: " + f.error().Message());
      (*f)->IngestOps(*seeders[0]->r->OpsSince({}));
      std::vector<xfer::Endpoint> eps;
      for (int i = 0; i < holders; ++i) eps.push_back(seeders[size_t(i)]->At());
      t0 = Clock::now();
      auto st = xfer::WireFetchSwarm(**f, hash, eps, std::chrono::seconds(30));
      const double secs = seconds(Clock::now() - t0);
      if (!st) return fail("fetch: " + st.error().Message());
      std::printf("fetch from %d seeder(s):  %8.0f MB/s (%.2f s), %.0f%% of sha256sum\n", holders, mbs / secs, secs,
                  100.0 * shaSecs / secs);
      (*f)->Close();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    for (auto& s : seeders) s->r->Close();
  }();

  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
