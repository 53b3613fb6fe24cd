// The console's service probes and panels: which GPUs the host has, which
// text embedder the node uses and a test embedding (gpu.cpp), the Python
// routes with the browser runtime's files (python.cpp), and the log and
// debug routes (debug.cpp). None of the probes fails: every problem becomes
// a field of its report.
//
// Pulls in nlohmann-json through internal.h: engine/ui's .cpp files only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pyrt/pyrt.h"
#include "engine/ui/internal.h"

namespace quorl::ui {

// ------------------------------------------------------------------ GPUs

struct GPUDevice {
  std::string Name;
  std::string Vendor;
  std::string Driver;
  double MemTotalMB = 0;
  double MemUsedMB = 0;
  double UtilPct = 0;
  double TempC = 0;
  double PowerW = 0;
  int64_t Cores = 0;
  bool HasStats = false;
};

struct GPUReport {
  bool Present = false;
  std::string Via;
  std::vector<GPUDevice> GPUs;
  std::string Note;
};

// {"present", "via", "gpus", "note"}: "via" and "note" left out when empty,
// a device's figures left out when 0 and its driver when empty.
json::Value GPUJSON(const GPUReport& r);

// Where the GPU probe looks for its tool and what time it is. Tests replace
// it; the default is the process's PATH, the fixed folders (/usr/sbin, /sbin,
// /usr/local/bin, /usr/bin, /opt/homebrew/bin, /usr/local/cuda/bin,
// /opt/nvidia/bin) and the steady clock.
struct GPUProbeSetup {
  std::optional<std::string> searchPath;  // none: $PATH
  std::vector<std::string> dirs;
  std::function<base::SteadyTime()> clock;  // empty: the steady clock
};
GPUProbeSetup DefaultGPUProbe();
// Replaces the setup and forgets the cached report. Any thread.
void SetGPUProbe(GPUProbeSetup setup);

// The GPU report, probed at most once per 5 s: callers within 5 s of the
// last probe share its report (read only). Callers wait while one probes
// (up to 3 s). Any thread.
std::shared_ptr<const GPUReport> GPUInfo();

// The full path of a program: the first regular file of that name on the
// search path, then in the fixed folders; none when there is none.
std::optional<std::string> FindTool(std::string_view name);

// The devices in nvidia-smi's CSV answer to the query the probe asks:
// lines of seven comma-separated fields, fewer are skipped; a figure that
// is not a number (such as "[N/A]") reads as 0.
std::vector<GPUDevice> ParseNvidia(std::string_view out);

// ------------------------------------------------------------- embedder

struct EmbedderModel {
  std::string Name;
  double SizeMB = 0;
  double VRAMMB = 0;
  int64_t GPUPct = 0;
  std::string Family, Params, Quant, ExpiresAt;
};

struct EmbedderReport {
  bool Configured = false;
  bool Builtin = false;
  std::string Device;
  std::string URL;
  std::string Model;
  bool Reachable = false;
  std::string Version;
  std::vector<EmbedderModel> Loaded;
  std::string Error;
};
json::Value EmbedderJSON(const EmbedderReport& r);

// What the node's embedder is and whether it answers: an external server
// (QUORL_EMBEDDER; "/api/version" then "/api/ps", 2 s each) or the built-in
// sidecar's status (never started here). A new report each call.
EmbedderReport EmbedderInfo();

// Embeds `text` (the default sentence when it is blank) and reports
// {"ms", "model", "text"} with "dims" and "head" (the first four numbers
// with four decimals) or "error".
json::Value TestEmbed(std::string_view text);

// ------------------------------------------------------------------ routes

// The Python routes: GET /pyodide/<file>, GET /api/python/views,
// GET /api/python/status, POST /api/python/install. False for anything
// else, which the table then offers to its other rows.
bool PythonRoute(Call& c);

// What POST /api/python/install runs on its background task. Tests replace
// it; empty (the default) is pyrt::InstallPyodide.
using PyodideInstaller = std::function<base::Result<pyrt::PyodideManifest>(
    const base::Context& ctx, const std::vector<std::string>& packages, const base::Log& log)>;
void SetPyodideInstaller(PyodideInstaller fn);
// Waits until no install runs, at most `limit`; whether none runs.
bool WaitPyodideInstall(base::Duration limit);

// GET /api/log and everything under /api/debug; false for what it does not
// answer (the table then answers "unknown debug endpoint").
bool HandleDebug(Call& c);

// The last path segment of the thread dump under /api/debug/, and the
// snapshot's keys for the thread count and the compiler that built the
// program; the page uses the same.
inline constexpr std::string_view DebugDumpSegment = "threads";
inline constexpr std::string_view DebugThreadsKey = "threads";
inline constexpr std::string_view DebugRuntimeKey = "compiler";

}  // namespace quorl::ui
