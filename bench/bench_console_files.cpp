// The console's catalogue and downloads. GET /api/files over 100,000
// catalogue rows, beside the store's own listing queries (the file list and
// the listing index) run in process on the same SQLite database: the ratio
// is what rows, classification, JSON and HTTP add (goal: at most 3). And GET
// /api/blob of a 1 GiB file on loopback as a fraction of its ceiling, the
// lower of one bare sendfile loop sending the same file to a loopback
// socket and `cat` of it to /dev/null (goal: at least 0.9 of it; above 1,
// the ceiling was not one), and beside nginx (Debian's, started here,
// sendfile on) serving the same file (goal: at least half of nginx's
// throughput). Each side takes turns with the others and keeps its best:
// the listing three rounds, the download eight. A transfer on loopback
// here runs at about 3 or about 5 GB/s, whichever processors its two ends
// land on, so each side gets enough tries to reach the faster rate, and
// the sendfile loop runs four times a round: twice where the scheduler
// puts it (`cat` beside the first), and twice with its two ends kept on two
// processors, a different pair each time; each time blocking in sendfile
// and twice as an event loop sends, waiting in poll after a short send or
// only once the socket is full (a route on its loop ran at 1.41 of the
// blocking loop alone near idle, and at load at 1.14 of the first two). Left to the scheduler alone, the
// loop missed the faster rate in every one of its tries in a run where the
// route and nginx reached it (1.78 of the "ceiling"); kept on processors
// alone, it ran behind the route at load 71, where a processor kept is
// often a busy one and the scheduler finds idle ones (1.03). So the loop
// gets six places a round (the last two with only its reader kept), five
// ways each (the last two served as a server serves, from a thread asleep
// on the connection: bench::ServedSendfileSeconds, twice sending to the
// end and twice going back to its epoll after every 8 MiB, as the route's
// file pump gives its loop's other connections a turn: as many tries
// served as the route's at the place), and the route as many
// tries at the same six places, each right before the loop's, placed as
// the loop is on both sides: its reader kept where the loop's is, and
// where the loop's sender is kept, the console's loop threads kept on
// that same processor (left to the scheduler where the loop's sender was
// kept, the route could run on processors the loop was denied); each place's best route over its
// best loop is printed too, the two measured the same way at the same
// moment. The file stays in the page cache.
// BENCH_FILES_ROWS and BENCH_BLOB_MIB change the sizes.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include <nlohmann/json.hpp>

#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace ui = quorl::ui;
namespace repo = quorl::repo;

namespace {

constexpr int kRounds = 3;
constexpr int kDownloadRounds = 8;
// Bytes the route's file pump sends before its loop lets other
// connections have a turn (session_reply.cpp kFileTurn): the served loop
// of the ceiling takes the same turns.
constexpr int64_t kRouteTurn = int64_t(8) << 20;

// Keeps every thread of this process named `name` on `cpu`, or lets them
// run on `cpus` again when `cpu` is negative: the console's loop threads,
// kept where a ceiling's sender is kept, so that the route and its loop
// are placed the same way at each place. A thread the console starts
// meanwhile takes the affinity of the loop thread that starts it.
void placeThreadsNamed(const std::string& name, int cpu, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0)
    CPU_SET(cpu, &set);
  else
    for (const int c : cpus) CPU_SET(c, &set);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto comm = b::ReadFile(task.path().string() + "/comm");
    if (!comm) continue;
    std::string text = *comm;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text != name) continue;
    const pid_t tid = pid_t(std::atoi(task.path().filename().c_str()));
    if (tid > 0) (void)::sched_setaffinity(tid, sizeof set, &set);
  }
}

// `n` plain files in the catalogue, a thousand to an op; their bytes are
// held nowhere.
bool addFiles(repo::Repo& r, int64_t n) {
  for (int64_t at = 0; at < n; at += 1000) {
    nlohmann::json list = nlohmann::json::array();
    for (int64_t i = at; i < std::min(n, at + 1000); ++i)
      list.push_back({{"type", "file_add"},
                      {"body",
                       {{"hash", b::Sha256Hex(b::Sprintf("file %d", i))},
                        {"name", b::Sprintf("dir%03d/report-%06d.pdf", i % 100, i)},
                        {"length", 1000 + i},
                        {"mime", "application/pdf"},
                        {"piece_length", 1 << 18}}}});
    if (auto op = r.AppendOp("txn", nlohmann::json{{"ops", std::move(list)}}); !op) {
      std::fprintf(stderr, "add: %s\n", op.error().Message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  bench::MachineLine();
  const int64_t rows = b::EnvInt("BENCH_FILES_ROWS", 100000);
  const int64_t blobBytes = b::EnvInt("BENCH_BLOB_MIB", 1024) << 20;
  bench::Scratch scratch("console-files");
  if (!scratch.ok()) return 1;
  auto store = repo::Repo::Init(scratch.dir + "/lib", "lib", "bench");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  repo::Repo& r = **store;
  if (!addFiles(r, rows)) return 1;

  // The download: random bytes placed as a blob and recorded as a file.
  const std::string hash = b::Sha256Hex("the download");
  const std::string blob = r.BlobPath(hash);
  std::filesystem::create_directories(std::filesystem::path(blob).parent_path());
  if (auto st = bench::WriteRandomFile(blob, blobBytes); !st) {
    std::fprintf(stderr, "blob: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto op = r.AppendOp("file_add", nlohmann::json{{"hash", hash},
                                                      {"name", "download.bin"},
                                                      {"length", blobBytes},
                                                      {"mime", "application/octet-stream"},
                                                      {"piece_length", 1 << 20}});
      !op) {
    std::fprintf(stderr, "add: %s\n", op.error().Message().c_str());
    return 1;
  }
  std::filesystem::create_directories(scratch.dir + "/www");
  std::filesystem::create_hard_link(blob, scratch.dir + "/www/download.bin");

  ui::Server srv;
  srv.Repo = *store;
  if (auto st = srv.Bind("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  const int port = static_cast<int>(srv.Port());
  bench::Nginx nginx(scratch.dir, true);
  if (nginx.port == 0) {
    std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", scratch.dir.c_str());
    return 1;
  }

  // ---- the listing
  auto fetch = [](int p, const std::string& path, bool discard) {
    int fd = bench::DialLoopback(p);
    std::string buf;
    const bool ok = fd >= 0 && bench::HTTPGet(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", buf, discard);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "GET %s failed: %.200s\n", path.c_str(), buf.c_str());
      std::exit(1);
    }
    return buf;
  };
  double console = 1e300, direct = 1e300, inProcess = 1e300;
  const ui::HandlerFn handler = srv.Handler();
  size_t listed = 0, replyBytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    direct = std::min(direct, bench::Time([&] {
      auto files = r.ListFiles(false);
      auto index = r.Listing();
      if (!files || !index) std::exit(1);
      listed = files->size();
    }));
    console = std::min(console, bench::Time([&] { replyBytes = fetch(port, "/api/files", false).size(); }));
    inProcess = std::min(inProcess, bench::Time([&] {
                           ui::InRequest req;
                           req.Target = "/api/files";
                           if (handler(req).Status != 200) std::exit(1);
                         }));
  }
  bench::Line(b::Sprintf("GET /api/files, %d rows (%d-byte reply)", listed, replyBytes), console, "s",
              "the same listing queries on the store's SQLite database", direct, console / direct, "<= 3");

  std::printf("of which the rows and their JSON, answered in process: %.2f s\n", inProcess);

  // ---- the download
  double ours = 0, routePlaced = 0, served = 0, turns = 0, peer = 0, cat = 0, sent = 0, placed = 0, blocking = 0, polling = 0, spinning = 0;
  const std::vector<int> cpus = bench::AllowedCPUs();
  std::vector<double> placeRatios;
  for (int round = 0; round < kDownloadRounds; ++round) {
    peer = std::max(peer, double(blobBytes) / bench::Time([&] { fetch(nginx.port, "/download.bin", true); }));
    for (int again = 0; again < 6; ++again) {
      // Twice where the scheduler puts the two ends, then twice with the
      // pairs walking the processors: sender k, reader half the set away;
      // then twice with only the reader kept there. The route takes as
      // many tries as the loop at each place, right before it, with its
      // reader where the loop's is (the console's own thread stays where
      // the scheduler puts it, as a server's does): with fewer tries than
      // the loop, the best of the route's came from fewer chances at the
      // faster of the two rates than the best of the loop's.
      const bool anywhere = again < 2, readerOnly = again >= 4;
      const size_t k = size_t(round * 2 + (readerOnly ? again - 4 : again - 2));
      const int sender = anywhere || readerOnly || cpus.size() < 2 ? -1 : cpus[k % cpus.size()];
      const int reader = anywhere || cpus.size() < 2 ? -1 : cpus[(k + cpus.size() / 2) % cpus.size()];
      double route = 0;
      bench::PinThisThread(reader);
      // The console's loop threads where the loop's sender is kept, or
      // where the scheduler puts them where the sender is not kept.
      if (sender >= 0) placeThreadsNamed("console io", sender, cpus);
      for (int way = 0; way < 4; ++way)
        route = std::max(route, double(blobBytes) / bench::Time([&] { fetch(port, "/api/blob/" + hash, true); }));
      if (sender >= 0) placeThreadsNamed("console io", -1, cpus);
      if (reader >= 0) bench::UnpinThisThread(cpus);
      ours = std::max(ours, route);
      if (anywhere) routePlaced = std::max(routePlaced, route);
      // Each place five ways: blocking in sendfile, waiting in poll after
      // a short send, sending again at once until the socket is full, and
      // that last served from a thread asleep on the connection, as the
      // route is served, both to the end and taking the route's turns: as
      // many tries served as the route's, twice each in turn, its sender
      // kept where the route's loop threads were and its reader where the
      // route's is. (With one try served beside the route's four, the
      // route had more chances at a fast moment than its ceiling had.)
      bench::PinThisThread(reader);
      double fs = 1e300, ft = 1e300;
      bool servedOk = true;
      for (int twice = 0; twice < 2; ++twice) {
        const double whole = bench::ServedSendfileSeconds(blob, sender),
                     turned = bench::ServedSendfileSeconds(blob, sender, kRouteTurn);
        servedOk = servedOk && whole > 0 && turned > 0;
        fs = std::min(fs, whole);
        ft = std::min(ft, turned);
      }
      if (!servedOk) fs = ft = -1;
      if (reader >= 0) bench::UnpinThisThread(cpus);
      const double c = again == 0 ? bench::FileReadSeconds(blob) : 1,
                   fb = bench::SendfileSeconds(blob, sender, reader),
                   fp = bench::SendfileSeconds(blob, sender, reader, bench::SendWay::PollShort),
                   fe = bench::SendfileSeconds(blob, sender, reader, bench::SendWay::PollEmpty),
                   f = std::min({fb, fp, fe, fs > 0 ? fs : fb, ft > 0 ? ft : fb});
      served = std::max(served, fs > 0 ? double(blobBytes) / fs : 0);
      turns = std::max(turns, ft > 0 ? double(blobBytes) / ft : 0);
      blocking = std::max(blocking, double(blobBytes) / fb);
      polling = std::max(polling, double(blobBytes) / fp);
      spinning = std::max(spinning, double(blobBytes) / fe);
      if (c <= 0 || f <= 0 || fs <= 0 || ft <= 0) {
        std::fprintf(stderr, "a ceiling could not be measured (cat %.3f s, sendfile %.3f s)\n", c, f);
        return 1;
      }
      if (again == 0) cat = std::max(cat, double(blobBytes) / c);
      if (anywhere) placed = std::max(placed, double(blobBytes) / f);
      sent = std::max(sent, double(blobBytes) / f);
      // The route beside the loop at the same place, each its best of four.
      placeRatios.push_back(route * f / double(blobBytes));
    }
  }
  const double mib = 1 << 20, ceiling = std::min(cat, sent);
  bench::Line(b::Sprintf("GET /api/blob, %d MiB", blobBytes >> 20), ours / mib, "MiB/s",
              sent <= cat ? "its ceiling, one sendfile loop to a loopback socket" : "its ceiling, cat of the file to /dev/null",
              ceiling / mib, ours / ceiling, ">= 0.9");
  if (ours > ceiling * 1.005) std::printf("above 1: that ceiling was not one\n");
  bench::Line(b::Sprintf("GET /api/blob, %d MiB, beside nginx", blobBytes >> 20), ours / mib, "MiB/s",
              "nginx, the same file", peer / mib, ours / peer, ">= 0.5");
  std::printf("ceilings: sendfile to a loopback socket %.0f MiB/s (with its two ends where the scheduler put them, "
              "as the route's are: %.0f MiB/s; blocking in sendfile %.0f MiB/s, waiting in poll after a short send %.0f "
              "MiB/s, only once the socket is full %.0f MiB/s, served from a thread asleep on the connection %.0f MiB/s, the same "
              "taking the route's turns of %d MiB %.0f MiB/s), cat of the same file to /dev/null %.0f MiB/s\n",
              sent / mib, placed / mib, blocking / mib, polling / mib, spinning / mib, served / mib,
              int(kRouteTurn >> 20), turns / mib, cat / mib);
  std::sort(placeRatios.begin(), placeRatios.end());
  std::printf("the route beside the loop at the same place and moment (%zu places): lowest %.2f, median %.2f, highest "
              "%.2f; with both ends where the scheduler put them, the route's best %.0f MiB/s against the loop's %.0f MiB/s\n",
              placeRatios.size(), placeRatios.front(), bench::MedianOf(placeRatios), placeRatios.back(),
              routePlaced / mib, placed / mib);
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  srv.Shutdown();
  return 0;
}
