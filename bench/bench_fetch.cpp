// Swarm fetch throughput on loopback beside its ceiling and beside
// libtorrent downloading the same blob from the same seeder (one connection
// each, both leaving the file synced, best of two runs each). The seeders
// read the blob, every fetched piece is hashed once (OpenSSL SHA-256, 16 KiB
// blocks up to its piece root) and the blob ends synced on the disk, so the
// ceiling is the slowest of SHA-256 over the same bytes on every core, the
// disk's sequential write of them made durable, the best of dd, fio, xfs_io
// and a bare loop writing as the fetch writes (bench::DiskWriteSeconds), and their read as `cat` to /dev/null does it,
// each measured by itself on both sides of each fetch; the figure is a
// fraction of the lowest,
// and above 1 the ceiling was not one.
//
// Writes a 1 GiB file of random bytes, adds it to a seeding node and copies
// its blob to two more (once: the run on four cores fetches from the same
// three stores), then fetches it into a fresh store from one seeder
// and from all three (QUORL_FETCH_STREAMS streams, default 8), each
// BENCH_FETCH_ROUNDS times (default 2 from one, 1 from three, which has no
// goal) in turn with the bounds (the disk's write just before and just
// after each fetch), best of each side. The
// libtorrent column needs python3-libtorrent; without it that line says
// so. Set BENCH_FETCH_MB to change the size.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"
#include "engine/xfer/xfer.h"

extern char** environ;

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace qsync = quorl::sync;
namespace xfer = quorl::xfer;

namespace {

// A node that seeds its store's blobs.
struct Seeder {
  std::shared_ptr<repo::Repo> r;
  qsync::Server srv;
  b::Task serving;

  b::Status Start(std::shared_ptr<repo::Repo> store, std::vector<qsync::InfoHash> infohashes) {
    r = std::move(store);
    srv.Library = r->Config.Library;
    auto res = xfer::NewSeedResolver(r);
    srv.ResolveFile = [res](const qsync::InfoHash& ih) { return res->Resolve(ih); };
    srv.SeedInfohashes = [infohashes] { return infohashes; };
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

constexpr const char* kPython = "/usr/bin/python3";

// Downloads argv[1] into argv[2] from the peer 127.0.0.1:argv[3] and prints
// the seconds from adding the torrent to holding every piece.
constexpr std::string_view kClient = R"PY(
import os, sys, time
import libtorrent as lt
torrent, save, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = lt.session({
    'listen_interfaces': '127.0.0.1:0',
    'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
    'enable_outgoing_utp': False, 'enable_incoming_utp': False,
    # The plain wire, as our fetch speaks it.
    'out_enc_policy': int(lt.enc_policy.disabled),
    'alert_mask': int(lt.alert.category_t.status_notification) | int(lt.alert.category_t.storage_notification),
})
t0 = time.time()
h = s.add_torrent({'ti': lt.torrent_info(torrent), 'save_path': save})
h.connect_peer(('127.0.0.1', port))
deadline = t0 + 600
while time.time() < deadline:
    s.wait_for_alert(1000)
    done = any(isinstance(a, lt.torrent_finished_alert) for a in s.pop_alerts())
    if done or h.status().is_seeding:
        break
if not h.status().is_seeding:
    print('unfinished')
    sys.exit(0)
# On the disk, as our fetch leaves it: libtorrent's cache flushed, then the
# file synced, inside the time.
h.flush_cache()
while time.time() < deadline:
    s.wait_for_alert(1000)
    if any(isinstance(a, lt.cache_flushed_alert) for a in s.pop_alerts()):
        break
files = lt.torrent_info(torrent).files()
for i in range(files.num_files()):
    fd = os.open(os.path.join(save, files.file_path(i)), os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
print('%.3f' % (time.time() - t0))
)PY";

bool libtorrentImports() {
  return std::filesystem::exists(kPython) &&
         std::system((std::string(kPython) + " -c 'import libtorrent' >/dev/null 2>&1").c_str()) == 0;
}

// Seconds libtorrent took to download the torrent from the seeder; negative
// when it failed.
double libtorrentSeconds(const std::string& dir, const std::string& torrent, int port) {
  const std::string script = dir + "/lt.py", out = dir + "/lt.out", save = dir + "/lt-save";
  std::filesystem::create_directories(save);
  std::ofstream(script) << kClient;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv{kPython, script, torrent, save, std::to_string(port)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, kPython, &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  std::filesystem::remove_all(save, ec);
  auto text = b::ReadFile(out);
  if (!text || text->empty() || *text == "unfinished\n") return -1;
  return std::atof(text->c_str());
}

// The seeding stores are made in `seeds` unless `made` says a run before
// left them there (its blob's hash in blob.hash); everything else goes in
// `base`.
int run(const std::string& base, const std::string& seeds, bool made, int64_t mb) {
  const double mib = static_cast<double>(mb);
  const std::string src = base + "/source.bin";
  auto store = [&](int i) {
    const std::string dir = seeds + "/seed" + std::to_string(i), name = "seed" + std::to_string(i);
    return made ? repo::Repo::Open(dir) : repo::Repo::Init(dir, "bench", name);
  };
  auto first = store(0);
  if (!first) return 1;
  b::Result<std::string> hash = made ? b::ReadFile(seeds + "/blob.hash") : b::Result<std::string>(b::Failf("none"));
  if (!made) {
    if (auto st = bench::WriteRandomFile(src, mb << 20); !st) {
      std::fprintf(stderr, "writing the source: %s\n", st.error().Message().c_str());
      return 1;
    }
    hash = (*first)->AddFile(src, {}, {});
    if (hash && !b::WriteFileAtomic(seeds + "/blob.hash", *hash, 0644)) hash = b::Failf("writing the blob's hash");
  }
  if (!hash) {
    std::fprintf(stderr, "add: %s\n", hash.error().Message().c_str());
    return 1;
  }
  const repo::FileRec rec = (*first)->FileRecord(*hash).value();
  const b::Bytes root = b::HexDecode(*hash).value();
  auto ih = xfer::InfohashV2(rec.Name, rec.Length, rec.PieceLength, root);
  if (!ih) return 1;
  qsync::InfoHash ih20{};
  std::copy(ih->begin(), ih->begin() + 20, ih20.begin());

  std::vector<std::unique_ptr<Seeder>> seeders;
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<repo::Repo> r = *first;
    if (i > 0) {
      auto more = store(i);
      if (!more) return 1;
      r = *more;
      if (!made) {
        r->IngestOps(*(*first)->OpsSince({}));
        if (auto st = r->ImportBlob(*hash, src); !st) {
          std::fprintf(stderr, "import: %s\n", st.error().Message().c_str());
          return 1;
        }
      }
    }
    seeders.push_back(std::make_unique<Seeder>());
    if (auto st = seeders.back()->Start(r, {ih20}); !st) {
      std::fprintf(stderr, "listen: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  const std::string blob = (*first)->BlobPath(*hash);
  ::unlink(src.c_str());
  bench::Sha256Seconds(blob);  // warm the page cache

  // A fresh store in `dir` that knows the blob; the caller removes it.
  auto fetcher = [&](const std::string& dir) -> b::Result<std::shared_ptr<repo::Repo>> {
    auto f = repo::Repo::Init(dir, "bench", "fetcher");
    if (!f) return b::Fail(f.error());
    (*f)->IngestOps(*(*first)->OpsSince({}));
    return *f;
  };
  auto fetchFrom = [&](repo::Repo& f, int holders) {
    std::vector<xfer::Endpoint> eps;
    for (int i = 0; i < holders; ++i) eps.push_back(seeders[size_t(i)]->At());
    return xfer::WireFetchSwarm(f, *hash, eps, std::chrono::seconds(30));
  };
  auto fetchSeconds = [&](int holders) -> double {
    const std::string dir = base + "/fetch" + std::to_string(holders);
    auto f = fetcher(dir);
    b::Status st = f ? b::Status() : b::Fail(f.error());
    const double secs = st ? bench::Time([&] { st = fetchFrom(**f, holders); }) : -1;
    if (!st) std::fprintf(stderr, "fetch: %s\n", st.error().Message().c_str());
    if (f) (*f)->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return st ? secs : -1;
  };

  std::printf("file: %lld MiB in pieces of %lld KiB, %d stream(s)\n", static_cast<long long>(mb),
              static_cast<long long>(rec.PieceLength >> 10), xfer::FetchStreams);
  // The disk's write that ends one case's rounds is the one that starts
  // the next's: the two would run back to back.
  double lastDisk = -1;
  for (int holders : {1, 3}) {
    // Each round fetches into a store of its own, made untimed.
    const std::string dir = base + "/fetch" + std::to_string(holders);
    std::shared_ptr<repo::Repo> f;
    b::Status st;
    auto forget = [&] {
      if (f) (void)f->Close();
      f.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    };
    auto fresh = [&](int) {
      auto made = fetcher(dir);
      if (!made) st = b::Fail(made.error());
      f = made ? *made : nullptr;
      return bool(made);
    };
    // No goal rides on the fetch from three: one round of it shows where
    // it stands beside its ceiling.
    const int rounds = int(std::max<int64_t>(1, bench::b::EnvInt("BENCH_FETCH_ROUNDS", holders == 1 ? 2 : 1)));
    const bench::Bounded t = bench::TimeAgainstBound(blob, base, rounds, fresh, [&](int) {
      st = fetchFrom(*f, holders);
      return bool(st);
    }, [&] {
      forget();
      return true;
    }, bench::BoundWays{.own = {{
        // The fetch's writer (fetch.cpp pieceWriter) where the file
        // system refuses its direct writes: a piece at a time from its
        // buffer, a flusher thread handing the whole file to the disk
        // after every 4 MiB written, one fsync at the adoption.
        .name = "the fetch's write pattern",
        .inKernel = false,
        .writeBytes = rec.PieceLength,
        .handEvery = int64_t(4) << 20,
        .fromThread = true,
        .folder = "pattern"}, {
        // Where it takes them: its whole file allocated first, then
        // runs of whole pieces (4 MiB, pieceWriter::kRunBytes) straight
        // from buffers on huge pages, four writers at once
        // (pieceWriter::kWriters), one fsync at the adoption. dd and fio
        // write direct from small pages, and the fetch beat every way of
        // theirs once it wrote from huge ones (1.03, one round 1.05).
        .name = "the fetch's direct writes",
        .writeBytes = int64_t(4) << 20,
        .folder = "direct",
        .directWriters = 4}}}, lastDisk);
    lastDisk = t.lastDisk;
    if (!st) std::fprintf(stderr, "fetch: %s\n", st.error().Message().c_str());
    forget();
    if (!t.ok()) return 1;
    const double rate = mib / t.secs, bound = mib / t.bound();
    const bool goal = holders == 1;
    bench::Line("fetch from " + std::to_string(holders) + " seeder(s)", rate, "MiB/s",
                std::string("the lowest ceiling, ") + t.which(), bound, rate / bound,
                !goal ? "none" : rate / bound >= 0.9 ? ">= 0.9, met" : ">= 0.9, missed");
    int above = 0;
    for (const auto& x : t.each) above += x.ratio() > 1.005;
    std::printf("  (the fastest way of the disk's write, by how often it was: %s)\n", bench::DiskWayWinsText().c_str());
    std::printf("  (ceilings, best of each: OpenSSL SHA-256 on %d cores %.0f MiB/s, the disk's durable write (dd, fio, xfs_io) %.0f "
                "MiB/s, cat's read %.0f MiB/s%s; each round's fetch as a fraction of that round's lowest ceiling: %s, %d "
                "of %zu above 1; the disk's slower write around each round over its faster: %s; the fetch, seeders included, kept %.2f of %d cores busy; load average %s)\n",
                bench::UsableCores(), mib / t.sha, mib / t.disk, mib / t.read,
                rate / bound > 1.005 ? "; above 1: that ceiling was not one" : "", bench::EachRound(t).c_str(), above,
                t.each.size(), bench::EachSwing(t).c_str(),
                t.cpu / t.secs, bench::UsableCores(),
                bench::LoadAverage().c_str());
  }

  if (!libtorrentImports()) {
    std::printf("fetch from 1 seeder beside libtorrent: skipped, python3-libtorrent is not installed\n");
    return 0;
  }
  const std::string torrent = base + "/blob.torrent";
  auto enc = xfer::TorrentFile(rec.Name, rec.Length, rec.PieceLength, root, (*first)->PieceLayer(*hash).value(), {});
  if (!enc) return 1;
  std::ofstream(torrent, std::ios::binary) << *enc;
  // libtorrent keeps one connection to a peer: our fetch gets one stream
  // too. Both leave the file synced on the disk; each side is the best of
  // two runs, interleaved so that both see the same load.
  const int streams = xfer::FetchStreams;
  xfer::FetchStreams = 1;
  double ours = -1, lt = -1;
  for (int round = 0; round < 2; ++round) {
    const double o = fetchSeconds(1), l = libtorrentSeconds(base, torrent, seeders[0]->srv.Port);
    if (o < 0 || l < 0) {
      std::fprintf(stderr, "fetch beside libtorrent failed (ours %.2f s, libtorrent %.2f s)\n", o, l);
      return 1;
    }
    ours = ours < 0 ? o : std::min(ours, o);
    lt = lt < 0 ? l : std::min(lt, l);
  }
  xfer::FetchStreams = streams;
  bench::Line("fetch from 1 seeder over one connection", mib / ours, "MiB/s", "libtorrent 2.0 from the same seeder",
              mib / lt, lt / ours, "> 1.0");
  return 0;
}

}  // namespace

int main(int, char** argv) {
  bench::MachineLine();
  // BENCH_FETCH_SEEDERS: the folder where a run before of the same size
  // left its seeding stores; the run on four cores fetches from its
  // parent's so, which live until it ends.
  const char* given = std::getenv("BENCH_FETCH_SEEDERS");
  const bool made = given && *given;
  bench::Scratch seeds("fetch-seeders");
  if (!made && seeds.ok()) ::setenv("BENCH_FETCH_SEEDERS", seeds.dir.c_str(), 1);
  int rc = 1;
  {
    bench::Scratch scratch("fetch");
    if (scratch.ok() && (made || seeds.ok()))
      rc = run(scratch.dir, made ? given : seeds.dir, made, bench::b::EnvInt("BENCH_FETCH_MB", 1024));
  }
  return bench::AgainOnFourCores(argv, rc);
}
