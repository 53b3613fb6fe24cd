// Document puts over the console: 10,000 small documents posted to
// "/api/doc/put" in batches of 500 on one kept-alive connection, beside the
// same documents put through DocPutTS in process, each into a fresh store.
// The ratio is what HTTP and JSON add to a bulk write (goal: at most 1.3).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/docstore/docstore.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace ds = quorl::docstore;
namespace ui = quorl::ui;
namespace repo = quorl::repo;

namespace {

constexpr int kDocs = 10000;
constexpr int kBatch = 500;
constexpr int kRounds = 3;

std::shared_ptr<repo::Repo> freshStore(const std::string& dir, const std::string& name) {
  auto r = repo::Repo::Init(dir + "/" + name, "lib", name);
  if (!r) {
    std::fprintf(stderr, "store: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return *r;
}

nlohmann::json doc(int i) {
  return {{"_id", "d" + std::to_string(i)}, {"name", "item " + std::to_string(i)}, {"n", i}, {"ok", i % 2 == 0}};
}

}  // namespace

int main() {
  bench::MachineLine();
  std::vector<std::vector<nlohmann::json>> batches;
  std::vector<std::string> bodies;
  for (int at = 0; at < kDocs; at += kBatch) {
    std::vector<nlohmann::json> docs;
    for (int i = at; i < at + kBatch; ++i) docs.push_back(doc(i));
    bodies.push_back(nlohmann::json{{"collection", "items"}, {"documents", docs}}.dump());
    batches.push_back(std::move(docs));
  }

  // Each round puts every batch both ways into two fresh stores, the two
  // taking turns batch by batch (and going first in turn), so that the
  // disk's moods and any background fold fall on both alike; each side
  // keeps its best round.
  double bestDirect = 1e300, bestHTTP = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    bench::Scratch scratch("docput");  // this round's two stores, removed after it
    if (!scratch.ok()) return 1;
    auto direct = freshStore(scratch.dir, "direct");
    ui::Server srv;
    srv.Repo = freshStore(scratch.dir, "http");
    if (auto st = srv.Bind("127.0.0.1", 0); !st) {
      std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
      return 1;
    }
    b::Task serving([&] { (void)srv.Serve(); });
    const int fd = bench::DialLoopback(srv.Port());
    double inProcess = 0, overHTTP = 0;
    for (size_t i = 0; i < batches.size(); ++i) {
      auto putDirect = [&] {
        std::vector<nlohmann::json> copy = batches[i];
        const auto t0 = bench::Clock::now();
        auto put = ds::DocPutTS(*direct, "items", std::move(copy));
        inProcess += bench::Seconds(bench::Clock::now() - t0);
        if (!put) {
          std::fprintf(stderr, "DocPutTS: %s\n", put.error().Message().c_str());
          std::exit(1);
        }
      };
      auto putHTTP = [&] {
        const auto t0 = bench::Clock::now();
        auto reply = fd >= 0 ? bench::HTTPPost(fd, "/api/doc/put", bodies[i]) : std::nullopt;
        overHTTP += bench::Seconds(bench::Clock::now() - t0);
        if (!reply || !reply->starts_with("{\"ids\":")) {
          std::fprintf(stderr, "POST /api/doc/put: %s\n", reply ? reply->c_str() : "connection failed");
          std::exit(1);
        }
      };
      if (i % 2 == 0) {
        putDirect();
        putHTTP();
      } else {
        putHTTP();
        putDirect();
      }
    }
    if (fd >= 0) ::close(fd);
    srv.Shutdown();
    serving.Join();
    bestDirect = std::min(bestDirect, inProcess);
    bestHTTP = std::min(bestHTTP, overHTTP);
  }

  bench::Line("10,000 documents via POST /api/doc/put (batches of 500)", bestHTTP, "s", "DocPutTS in process",
              bestDirect, bestHTTP / bestDirect, "<= 1.3");
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  return 0;
}
