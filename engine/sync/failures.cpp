// The process-wide failure table and the round trace.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;

namespace {

std::mutex dialMu;
std::map<std::string, DialStat>& dialFail() {
  static std::map<std::string, DialStat> table;
  return table;
}

const auto traceT0 = std::chrono::steady_clock::now();
std::atomic<bool> traceOn{!b::EnvString("QUORL_SYNC_TRACE").empty()};
std::atomic<bool> pexDebugOn{!b::EnvString("QUORL_PEX_DEBUG").empty()};

}  // namespace

void DialFailed(std::string_view op, std::string_view peer, const b::Error& err) {
  if (!err) return;
  std::string key(op);
  key += '\0';
  key += peer;
  std::lock_guard lk(dialMu);
  auto [it, fresh] = dialFail().try_emplace(key, DialStat{std::string(op), std::string(peer), err.Message(), 0});
  it->second.N++;
  it->second.Err = err.Message();
}

std::vector<DialStat> DialFailures() {
  std::vector<DialStat> out;
  {
    std::lock_guard lk(dialMu);
    for (const auto& [k, v] : dialFail()) out.push_back(v);
  }
  std::stable_sort(out.begin(), out.end(), [](const DialStat& a, const DialStat& c) { return a.N > c.N; });
  return out;
}

void SetTrace(bool on) { traceOn.store(on); }
bool TraceOn() { return traceOn.load(); }
void SetPexDebug(bool on) { pexDebugOn.store(on); }
bool PexDebugOn() { return pexDebugOn.load(); }

void Trace(std::string_view event) {
  if (!traceOn.load()) return;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - traceT0).count();
  const std::string line = b::Sprintf("sync-trace %8.3fs %s\n", secs, event);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quorl::sync
