// The status report, the device listing and its advice on missing shared
// libraries.
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/embed/internal.h"
#include "engine/json/json.h"

namespace quorl::embed {

namespace b = quorl::base;

namespace {

// The listing runs the server program once; one that hangs must not hold
// the status report forever.
constexpr auto listLimit = std::chrono::seconds(30);

struct Devices {
  std::mutex mu;
  bool done = false;
  std::vector<std::string> list;  // embedDevs
  std::string problem;            // embedProblem
};

Devices& devices() {
  static Devices d;
  return d;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A device line: a name without blanks, then ":".
bool deviceLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return line.substr(0, colon).find_first_of(" \t") == std::string_view::npos;
}

void listDevices(Devices& d) {
  if (!EmbedInstalled()) return;
  const std::string program = EmbedServerPath();
  const std::string dir = std::filesystem::path(program).parent_path().string();
  RunOutput run = runCapture(program, {program, "--list-devices"}, dir, serverEnv(dir), listLimit);
  if (std::string lib = missingSharedLib(run.output); !lib.empty()) {
    d.problem = embedMissingLibAdvice(lib, dir);
    return;
  }
  if (run.failed) {
    d.problem = b::Sprintf("%s --list-devices: %v: %s", program, run.failed, trim(run.output));
    return;
  }
  bool header = false;
  std::string_view rest = run.output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!header) {
      header = line.starts_with("Available devices");
      continue;
    }
    if (line.empty() || line == "(none)") continue;
    if (deviceLine(line)) d.list.push_back(line);
  }
}

}  // namespace

std::vector<std::string> EmbedDevices() {
  Devices& d = devices();
  std::lock_guard lk(d.mu);
  if (!d.done) {
    listDevices(d);
    d.done = true;
  }
  return d.list;
}

void resetDevicesForTests() {
  Devices& d = devices();
  std::lock_guard lk(d.mu);
  d.done = false;
  d.list.clear();
  d.problem.clear();
}

std::string missingSharedLib(std::string_view output) {
  constexpr std::string_view marker = "error while loading shared libraries: ";
  const size_t at = output.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = output.substr(at + marker.size());
  const size_t cut = rest.find_first_of(": \n");
  if (cut != std::string_view::npos && cut > 0) rest = rest.substr(0, cut);
  return trim(rest);
}

std::vector<std::string> embedLibPackages(std::string_view lib) {
  if (lib.starts_with("libgomp.so")) return {"libgomp1"};
  if (lib.starts_with("libssl.so.3") || lib.starts_with("libcrypto.so.3")) return {"libssl3t64", "libssl3"};
  if (lib.starts_with("libvulkan.so")) return {"libvulkan1"};
  return {};
}

std::string embedMissingLibAdvice(std::string_view lib, std::string_view serverDir) {
  const auto pkgs = embedLibPackages(lib);
  const std::string remedy = pkgs.empty() ? "install it" : "install it (apt install " + pkgs.front() + ")";
  return b::Sprintf(
      "%s cannot load: %s is missing from this system — %s, or drop the file beside the server in %s (its RUNPATH "
      "is $ORIGIN)",
      std::filesystem::path(EmbedServerPath()).filename().string(), lib, remedy, serverDir);
}

EmbedReport EmbedStatus() {
  EmbedReport r;
  r.Installed = EmbedInstalled();
  r.Directory = EmbedDir();
  r.BgeInstalled = BgeSmallInstalled();
  const std::string bge = bgeURL();
  r.BgeRunning = embedHealthy(bge) && trustedKey(bgeSidecar(), bge).has_value();
  if (r.Installed) {
    r.Devices = EmbedDevices();
    Devices& d = devices();
    std::lock_guard lk(d.mu);
    r.Problem = d.problem;
  }
  struct stat st {};
  if (::stat(EmbedModelPath().c_str(), &st) == 0) r.ModelMB = static_cast<double>(st.st_size) / 1048576.0;
  const std::string base = embedBaseURL();
  std::optional<std::string> key;
  if (embedHealthy(base)) key = trustedKey(nodeSidecar(), base);
  if (key) {
    r.Running = true;
    r.BaseURL = base;
    fetchurl::Request req;
    req.url = base + "/props";
    req.timeout = std::chrono::seconds(2);
    req.noProxy = true;
    req.maxBody = 1 << 20;
    req.headers.emplace_back("Authorization", "Bearer " + *key);
    if (auto resp = fetchurl::Do(req)) {
      auto j = quorl::json::ParseOrDiscarded(resp->body);
      if (j.is_object()) {
        if (auto v = j.find("build_info"); v != j.end() && v->is_string()) r.ServerBuild = v->get<std::string>();
        if (auto v = j.find("model_path"); v != j.end() && v->is_string() && !v->get<std::string>().empty())
          r.ModelFile = std::filesystem::path(v->get<std::string>()).filename().string();
      }
    }
  }
  return r;
}

}  // namespace quorl::embed
