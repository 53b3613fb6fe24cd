#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/base.h"
#include "engine/base/processors.h"

namespace quorl::base {

namespace {

std::string_view trimmed(const char* v) {
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string EnvString(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(def);
}

int64_t EnvInt(const char* name, int64_t def) {
  return parseInt(trimmed(std::getenv(name))).value_or(def);
}

bool EnvBool(const char* name, bool def) {
  std::string_view s = trimmed(std::getenv(name));
  for (auto t : {"1", "t", "T", "true", "TRUE", "True", "yes", "on"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False", "no", "off"})
    if (s == f) return false;
  return def;
}

std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def) {
  auto v = parseInt(trimmed(std::getenv(name)));
  return v ? std::chrono::milliseconds(*v) : def;
}

std::chrono::seconds EnvSeconds(const char* name, std::chrono::seconds def) {
  auto v = parseInt(trimmed(std::getenv(name)));
  return v ? std::chrono::seconds(*v) : def;
}

Duration EnvDuration(const char* name, Duration def) {
  return ParseDuration(trimmed(std::getenv(name))).value_or(def);
}

std::string ShortID(std::string_view id) {
  if (id.size() <= 10) return std::string(id);
  return std::string(id.substr(0, 10)) + "\u2026";
}

Log Log::Stderr(std::string prefix) {
  return Log([prefix = std::move(prefix)](std::string_view line) {
    std::string out = prefix;
    out += line;
    if (out.empty() || out.back() != '\n') out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  });
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UserConfigDir() {
  const std::string xdg = EnvString("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg.front() == '/' ? xdg : std::string();
  const std::string home = EnvString("HOME");
  return home.empty() ? std::string() : home + "/.config";
}

std::string SystemTempDir() { return EnvString("TMPDIR", "/tmp"); }

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

void ParallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  threads = std::min(threads, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(loop);
    } catch (const std::system_error&) {
      break;
    }
  }
  loop();
  for (auto& t : pool) t.join();
}

}  // namespace quorl::base
