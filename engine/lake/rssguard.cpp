// The memory guard of DuckDB children and the byte sizes it reads and writes.
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/base/threads.h"
#include "engine/lake/duck.h"
#include "engine/lake/sqlhelp.h"

namespace quorl::lake {

namespace {

std::string upperTrimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<int64_t> parseBytes(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kSuffixes[] = {
      {"TIB", 40}, {"GIB", 30}, {"MIB", 20}, {"KIB", 10}, {"TB", 40}, {"GB", 30},
      {"MB", 20},  {"KB", 10},  {"T", 40},   {"G", 30},   {"M", 20},  {"K", 10},
  };
  std::string s = upperTrimmed(text);
  int shift = 0;
  for (auto [suf, sh] : kSuffixes) {
    if (s.size() >= suf.size() && std::string_view(s).substr(s.size() - suf.size()) == suf) {
      s = upperTrimmed(std::string_view(s).substr(0, s.size() - suf.size()));
      shift = sh;
      break;
    }
  }
  char* end = nullptr;
  const double v = s.empty() ? NAN : std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || std::isnan(v) || std::isinf(v) ||
      std::isspace(static_cast<unsigned char>(s[0])))
    return base::Failf("invalid size %q", text);
  if (v < 0) return base::Failf("negative size %q", text);
  const double bytes = v * std::ldexp(1.0, shift);
  if (bytes >= 9.2e18) return base::Failf("size %q is too large", text);
  return int64_t(bytes);
}

int64_t memTotalBytes() {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream ss(line);
    std::string key, num;
    ss >> key >> num;
    char* end = nullptr;
    const long long kb = std::strtoll(num.c_str(), &end, 10);
    if (num.empty() || *end) return 0;
    return int64_t(kb) * 1024;
  }
  return 0;
}

int64_t privateRSS(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  std::string size, resident, shared;
  if (!(f >> size >> resident >> shared)) return 0;
  char* e1 = nullptr;
  char* e2 = nullptr;
  const long long res = std::strtoll(resident.c_str(), &e1, 10);
  const long long sh = std::strtoll(shared.c_str(), &e2, 10);
  if (*e1 || *e2 || res < sh) return 0;
  return int64_t(res - sh) * int64_t(::sysconf(_SC_PAGESIZE));
}

int64_t rssLimitBytes() {
  const char* v = std::getenv("QUORL_DUCKDB_RSS_MAX");
  if (v && !upperTrimmed(v).empty()) return parseBytes(v).value_or(0);
  const int64_t total = memTotalBytes();
  if (total > 0) return total * 85 / 100 / partialSlots();
  return 0;
}

std::string human(int64_t n) { return base::HumanSize(n); }

// --------------------------------------------------------------- the guard

struct rssGuard::Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

rssGuard::rssGuard(int64_t l) : limit(l) {}

rssGuard::~rssGuard() { Close(); }

void rssGuard::Close() {
  if (!w_) return;
  {
    std::lock_guard lk(w_->mu);
    w_->stop = true;
  }
  w_->cv.notify_all();
  if (w_->thread.joinable()) w_->thread.join();
}

const base::Error ErrDuckKilled = base::Error::New("duckdb: killed by the memory guard");

base::Error rssGuard::err() const {
  return base::Error::Wrap(
      base::Sprintf(
          "duckdb: killed after passing %s of private memory on this node (peak %s). The query needs more memory "
          "per node than it has: group on a narrower key (hash() a wide string), add nodes to cut rows per node, or "
          "raise QUORL_DUCKDB_RSS_MAX if the node really does have the headroom",
          humanBytes(limit), humanBytes(peak.load())),
      ErrDuckKilled);
}

std::unique_ptr<rssGuard> guardRSSWith(int pid, int64_t limit, std::function<void()> kill,
                                       std::function<int64_t(int)> reader, base::Duration tick) {
  std::unique_ptr<rssGuard> g(new rssGuard(limit));
  if (limit <= 0) return g;
  g->w_ = std::make_unique<rssGuard::Watch>();
  rssGuard* gp = g.get();
  g->w_->thread = std::thread([gp, pid, kill = std::move(kill), reader = std::move(reader), tick] {
    base::NameThread("duckdb guard");
    auto& w = *gp->w_;
    std::unique_lock lk(w.mu);
    // A sampler: it reads the child's memory once per tick until stopped.
    while (!w.cv.wait_for(lk, tick, [&] { return w.stop; })) {
      lk.unlock();
      const int64_t now = reader(pid);
      if (now > gp->peak.load()) gp->peak.store(now);
      if (now > gp->limit) {
        gp->killed.store(true);
        kill();
        return;
      }
      lk.lock();
    }
  });
  return g;
}

std::unique_ptr<rssGuard> guardRSS(int pid, int64_t limit, std::function<void()> kill) {
  return guardRSSWith(pid, limit, std::move(kill), privateRSS, std::chrono::milliseconds(100));
}

}  // namespace quorl::lake
