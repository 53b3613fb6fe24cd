// Memory figures of a process: resident memory from /proc, GPU memory from
// the NVIDIA tool. Both answer "nothing" rather than fail: they feed status
// panels, which show what there is.
#include <sys/wait.h>

#include <cctype>
#include <charconv>
#include <sstream>

#include "engine/base/child.h"
#include "engine/pyhost/pyhost.h"

namespace quorl::pyhost {

namespace b = quorl::base;

namespace {

constexpr auto toolLimit = std::chrono::seconds(10);
constexpr size_t toolOutputLimit = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseInt(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The probes' tools answer within toolLimit or count as absent.
std::optional<std::string> runTool(const std::string& tool, const std::vector<std::string>& args) {
  auto out = RunTool(toolLimit, tool, args);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

int64_t RSSOfPid(int pid) {
  if (pid <= 0) return 0;
  auto text = b::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line);
    std::string name, kib;
    fields >> name >> kib;
    const auto v = parseInt(kib);
    return v && *v >= 0 ? *v * 1024 : 0;
  }
  return 0;
}

std::map<int, int64_t> GPUMemoryByPid(const std::string& tool) {
  std::map<int, int64_t> used;
  const auto out = runTool(tool, {"--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"});
  if (!out) return used;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) continue;
    const auto pid = parseInt(std::string_view(line).substr(0, comma));
    const auto mib = parseInt(std::string_view(line).substr(comma + 1));
    if (!pid || !mib || *pid < INT32_MIN || *pid > INT32_MAX) continue;
    used[static_cast<int>(*pid)] += *mib;
  }
  return used;
}

base::Result<std::string> RunTool(base::Duration timeout, const std::string& program,
                                  const std::vector<std::string>& args, const std::vector<std::string>* env) {
  // The child's group ends with it on every way out, so that a time-out also
  // ends whatever it started (a script's children would otherwise keep the
  // pipe open).
  b::ChildSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  if (env) spec.env = *env;
  auto run = b::RunChild(spec, {timeout, toolOutputLimit, b::RunLimits::Over::Kill});
  if (!run) {
    const auto* sys = b::As<b::SysErrno>(run.error());
    return b::Failf("cannot start %s: %v", program, sys ? b::SysError("exec", program, sys->code) : run.error());
  }
  const int status = run->status;
  if (run->timedOut) return b::Failf("%s did not finish within %s", program, b::FormatDuration(timeout));
  if (run->overflowed) return b::Failf("%s wrote more than %d bytes", program, int64_t(toolOutputLimit));
  if (WIFSIGNALED(status)) return b::Failf("%s was killed by signal %d", program, WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return b::Failf("%s exited with status %d", program, WEXITSTATUS(status));
  return std::move(run->output);
}

}  // namespace quorl::pyhost
