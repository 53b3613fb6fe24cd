// The machine as Linux describes it: processor times from /proc/stat, memory
// from /proc/meminfo, free disk from statvfs.
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

#include "engine/base/processors.h"
#include "engine/hostres/hostres.h"
#include "engine/hostres/internal.h"

namespace quorl::hostres {

namespace b = quorl::base;

namespace internal {

std::optional<CPUTimes> ParseProcStat(std::string_view text, b::SteadyTime at) {
  for (auto line : Split(text, '\n')) {
    if (!line.starts_with("cpu ")) continue;
    std::vector<uint64_t> v;
    for (auto f : Split(line.substr(4), ' ')) {
      if (f.empty()) continue;
      auto n = ParseInt(f);
      if (!n || *n < 0) return std::nullopt;
      v.push_back(static_cast<uint64_t>(*n));
    }
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (v.size() < 4) return std::nullopt;
    v.resize(std::max<size_t>(v.size(), 8), 0);
    CPUTimes t;
    t.At = at;
    t.Idle = v[3] + v[4];
    t.Busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    return t;
  }
  return std::nullopt;
}

int64_t ParseMemAvailable(std::string_view text) {
  for (auto line : Split(text, '\n')) {
    if (!line.starts_with("MemAvailable:")) continue;
    line.remove_prefix(13);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto unit = line.find(' ');
    auto kb = ParseInt(line.substr(0, unit));
    if (!kb || *kb < 0 || *kb > std::numeric_limits<int64_t>::max() / 1024) return -1;
    if (unit != std::string_view::npos && line.substr(unit + 1) != "kB") return -1;
    return *kb * 1024;
  }
  return -1;
}

}  // namespace internal

namespace {

// Captured once, as the process saw it at its start.
const int64_t kStartCores = b::Processors();

class LinuxHost final : public Host {
 public:
  int64_t Cores() override { return kStartCores; }

  std::optional<CPUTimes> Times() override {
    auto text = internal::ReadSmallFile("/proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    return internal::ParseProcStat(*text, std::chrono::steady_clock::now());
  }

  int64_t MemAvailable() override {
    auto text = internal::ReadSmallFile("/proc/meminfo", 1 << 20);
    return text ? internal::ParseMemAvailable(*text) : -1;
  }

  int64_t DiskFree(const std::string& dir) override {
    struct statvfs st {};
    if (dir.empty() || ::statvfs(dir.c_str(), &st) != 0) return -1;
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    if (st.f_frsize != 0 && bytes / st.f_frsize != st.f_bavail) return std::numeric_limits<int64_t>::max();
    return bytes > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(bytes);
  }

  std::string HostName() override {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
  }
};

}  // namespace

std::shared_ptr<Host> SystemHost() {
  static std::shared_ptr<Host>* host = new std::shared_ptr<Host>(std::make_shared<LinuxHost>());
  return *host;
}

}  // namespace quorl::hostres
