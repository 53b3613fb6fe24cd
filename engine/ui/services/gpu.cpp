// The GPU report (nvidia-smi, cached for 5 s), the embedder report and the
// test embedding. Each outside call has a bound: 3 s for the GPU tool, 2 s
// for each request to an external embedder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "engine/embed/embed.h"
#include "engine/fetchurl/fetchurl.h"
#include "engine/pyhost/pyhost.h"
#include "engine/ui/services/probes.h"

// GPUInfo answers from one cached report under a mutex and, once that is too old, finds the tool,
// runs it and lets ParseNvidia turn the printed lines into devices. EmbedderInfo fills its report
// either from an external server or from the built-in embedder, never from both. GPUJSON and
// EmbedderJSON turn the two reports into replies and leave optional fields out when they hold
// nothing. A failed GPU probe shows up as an empty device list, while embedder failures travel as
// an error text inside the reply.
extern char** environ;

namespace quorl::ui {

namespace b = quorl::base;

namespace {

constexpr auto kGPUFor = std::chrono::seconds(5);
constexpr auto kGPUToolLimit = std::chrono::seconds(3);
constexpr auto kEmbedderLimit = std::chrono::seconds(2);
constexpr const char* kDefaultSentence = "the quick brown fox jumps over the lazy dog";

std::string trimmed(std::string_view s) { return TrimSpace(s); }

// Reads the whole field as one finite number and gives 0 for anything else: "27.5" gives 27.5,
// while "[N/A]", "12 W", "inf" and an empty field give 0. GPUJSON leaves zeros out, so an
// unreadable figure and a true 0 look the same there.
double number(std::string_view s) {
  const std::string t = trimmed(s);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return 0;
  return v;
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// mu guards the other three fields. A null report means that nothing was probed since the start or
// since SetGPUProbe, and at has a meaning only beside a report.
struct GPUCache {
  std::mutex mu;
  GPUProbeSetup setup = DefaultGPUProbe();
  std::shared_ptr<const GPUReport> report;
  base::SteadyTime at{};
};

GPUCache& gpuCache() {
  static GPUCache c;
  return c;
}

// Copies the setup so that FindTool can search folders without holding the lock. GPUInfo must not
// call this, because it already holds mu and a std::mutex cannot be locked twice by one thread.
GPUProbeSetup setupCopy() {
  GPUCache& c = gpuCache();
  std::lock_guard lk(c.mu);
  return c.setup;
}

std::vector<GPUDevice> gpuNvidia(const GPUProbeSetup& setup);

// The first match wins, search path before fixed folders. A searchPath that is set replaces PATH
// altogether, even when it is empty.
std::optional<std::string> findTool(const GPUProbeSetup& setup, std::string_view name) {
  const std::string path = setup.searchPath ? *setup.searchPath : b::EnvString("PATH");
  size_t i = 0;
  // The comparison is <= so that a trailing colon still gives its empty entry. For "/a:" i goes 0,
  // 3, 4 and the entries are "/a" and "".
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + std::string(name);
    // access alone would also accept a folder whose search bit is set, so the file type is checked
    // first.
    if (regularFile(full) && ::access(full.c_str(), X_OK) == 0) return full;
    i = j + 1;
  }
  for (const auto& dir : setup.dirs) {
    const std::string full = dir + "/" + std::string(name);
    if (regularFile(full)) return full;
  }
  return std::nullopt;
}

std::vector<GPUDevice> gpuNvidia(const GPUProbeSetup& setup) {
  const auto smi = findTool(setup, "nvidia-smi");
  if (!smi) return {};
  // ParseNvidia reads the fields by position, so this order and its indexes must change together.
  // With units, "15360 MiB" would fail in number and become 0.
  auto out = pyhost::RunTool(kGPUToolLimit, *smi,
                     {"--query-gpu=name,driver_version,memory.total,memory.used,utilization.gpu,temperature.gpu,"
                      "power.draw",
                      "--format=csv,noheader,nounits"});
  if (!out) return {};
  return ParseNvidia(*out);
}

}  // namespace

GPUProbeSetup DefaultGPUProbe() {
  GPUProbeSetup s;
  s.dirs = {"/usr/sbin", "/sbin", "/usr/local/bin", "/usr/bin", "/opt/homebrew/bin", "/usr/local/cuda/bin",
            "/opt/nvidia/bin"};
  return s;
}

// Dropping the report makes the next GPUInfo probe with the new setup at once. The call waits for
// a probe in progress, since GPUInfo keeps the same lock.
void SetGPUProbe(GPUProbeSetup setup) {
  GPUCache& c = gpuCache();
  std::lock_guard lk(c.mu);
  c.setup = std::move(setup);
  c.report.reset();
}

std::optional<std::string> FindTool(std::string_view name) { return findTool(setupCopy(), name); }

// Gives one device for each line with at least seven fields, in the printed order; shorter lines
// are skipped and further fields ignored.
std::vector<GPUDevice> ParseNvidia(std::string_view out) {
  std::vector<GPUDevice> devices;
  const std::string all = trimmed(out);
  size_t i = 0;
  while (i < all.size()) {
    size_t nl = all.find('\n', i);
    if (nl == std::string::npos) nl = all.size();
    const std::string_view line = std::string_view(all).substr(i, nl - i);
    i = nl + 1;
    std::vector<std::string_view> f;
    size_t k = 0;
    for (;;) {
      // The last field runs to the end of the line. For "T4,1" the comma is at 2, k becomes 3, and
      // the next round finds no comma, stores "1" and stops.
      const size_t comma = line.find(',', k);
      f.push_back(line.substr(k, comma == std::string_view::npos ? std::string_view::npos : comma - k));
      if (comma == std::string_view::npos) break;
      k = comma + 1;
    }
    if (f.size() < 7) continue;
    GPUDevice d;
    d.Name = trimmed(f[0]);
    d.Driver = trimmed(f[1]);
    d.MemTotalMB = number(f[2]);
    d.MemUsedMB = number(f[3]);
    d.UtilPct = number(f[4]);
    d.TempC = number(f[5]);
    d.PowerW = number(f[6]);
    d.Vendor = "NVIDIA";
    d.HasStats = true;
    devices.push_back(std::move(d));
  }
  return devices;
}

std::shared_ptr<const GPUReport> GPUInfo() {
  GPUCache& c = gpuCache();
  // Held through the probe: a caller arriving meanwhile waits and then gets
  // the fresh report instead of starting the tool a second time.
  std::lock_guard lk(c.mu);
  // Taken before the probe, so the tool's own running time counts towards the age of the report.
  const auto now = c.setup.clock ? c.setup.clock() : std::chrono::steady_clock::now();
  // An age of exactly 5 s is already too old. Callers share a const report and may keep it after a
  // newer one has taken its place in the cache.
  if (c.report && now - c.at < kGPUFor) return c.report;
  auto r = std::make_shared<GPUReport>();
  r->GPUs = gpuNvidia(c.setup);
  if (!r->GPUs.empty()) {
    r->Present = true;
    r->Via = "nvidia-smi";
  }
  // An empty result is cached like a full one, so a node without the tool does not search its
  // folders on each call.
  c.report = std::move(r);
  c.at = now;
  return c.report;
}

json::Value GPUJSON(const GPUReport& r) {
  json::Value gpus = json::Value::array();
  for (const auto& d : r.GPUs) {
    json::Value g = {{"name", d.Name}, {"vendor", d.Vendor}, {"hasStats", d.HasStats}};
    if (!d.Driver.empty()) g["driver"] = d.Driver;
    if (d.MemTotalMB != 0) g["memTotalMB"] = d.MemTotalMB;
    if (d.MemUsedMB != 0) g["memUsedMB"] = d.MemUsedMB;
    if (d.UtilPct != 0) g["utilPct"] = d.UtilPct;
    if (d.TempC != 0) g["tempC"] = d.TempC;
    if (d.PowerW != 0) g["powerW"] = d.PowerW;
    if (d.Cores != 0) g["cores"] = d.Cores;
    gpus.push_back(std::move(g));
  }
  json::Value out = {{"present", r.Present}, {"gpus", std::move(gpus)}};
  if (!r.Via.empty()) out["via"] = r.Via;
  if (!r.Note.empty()) out["note"] = r.Note;
  return out;
}

// ------------------------------------------------------------------ embedder

namespace {

fetchurl::Request embedderGet(const std::string& url) {
  fetchurl::Request req;
  req.url = url;
  req.timeout = kEmbedderLimit;
  req.maxBody = 4 << 20;
  // A loopback address means this machine; sent through a proxy, it would name the proxy's host
  // instead.
  req.noProxy = fetchurl::isLoopbackURL(url);
  return req;
}

// A value that is no object, a missing key or another type gives "", so an odd reply leaves a
// field blank instead of making get throw.
std::string textAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

double numberAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// The address without a user name and password in its authority part:
// reports show where the embedder is, never how to log in to it.
std::string withoutUserinfo(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  // Only the part before the first /, ? or # can hold a login, so an @ in the path stays. When
  // none of them occurs, min turns npos into the length.
  const size_t end = std::min(url.find_first_of("/?#", from), url.size());
  // The last @ counts, since a password may contain one: for "u:p@q@h/x" end is 7 and at is 5,
  // which leaves "h/x".
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < from || at >= end) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

// An empty from would match without end. The search goes on behind the inserted text, so "a" to
// "aa" turns "aba" into "aabaa" and stops.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void externalEmbedder(EmbedderReport& r, const std::string& configured) {
  r.Configured = true;
  r.URL = withoutUserinfo(configured);
  r.Model = embed::embedderModel();
  std::string base = configured;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An error text may quote the requested address with its login, so failed swaps base for this
  // form before storing the text.
  const std::string shownBase = withoutUserinfo(base);
  auto failed = [&](const b::Error& err) { r.Error = replaceAll(err.Message(), base, shownBase); };

  auto version = fetchurl::Do(embedderGet(base + "/api/version"));
  if (!version) {
    failed(version.error());
    return;
  }
  r.Reachable = true;
  r.Version = textAt(json::ParseOrDiscarded(version->body), "version");

  auto ps = fetchurl::Do(embedderGet(base + "/api/ps"));
  if (!ps) {
    failed(ps.error());
    return;
  }
  // An unreadable body becomes a value that is no object, so the report ends with no models, no
  // error, and Reachable still true.
  const json::Value j = json::ParseOrDiscarded(ps->body);
  if (!j.is_object() || !j.contains("models") || !j["models"].is_array()) return;
  for (const auto& m : j["models"]) {
    EmbedderModel e;
    e.Name = textAt(m, "name");
    const double size = numberAt(m, "size"), vram = numberAt(m, "size_vram");
    e.SizeMB = size / 1048576.0;
    e.VRAMMB = vram / 1048576.0;
    // Cut to a whole percent: 1048576 of 3145728 bytes gives 33. A size that is 0 or missing gives
    // 0 instead of a division by zero.
    e.GPUPct = size > 0 ? static_cast<int64_t>(vram / size * 100) : 0;
    const json::Value details = m.is_object() && m.contains("details") ? m["details"] : json::Value();
    e.Family = textAt(details, "family");
    e.Params = textAt(details, "parameter_size");
    e.Quant = textAt(details, "quantization_level");
    e.ExpiresAt = textAt(m, "expires_at");
    r.Loaded.push_back(std::move(e));
  }
}

void builtinEmbedder(EmbedderReport& r) {
  const embed::EmbedReport st = embed::EmbedStatus();
  r.Configured = true;
  r.Builtin = true;
  const std::string model = st.ModelFile.empty() ? "nomic-embed-text-v1.5 (built-in)" : st.ModelFile;
  r.Model = model;
  r.URL = st.BaseURL;
  // A problem is tested before Running, so it wins when both are set. Only the running state is
  // reachable and lists a model.
  if (!st.Problem.empty()) {
    r.URL = "built-in";
    r.Error = st.Problem;
  } else if (st.Running) {
    r.Reachable = true;
    r.Version = "llama.cpp " + st.ServerBuild;
    r.Device = st.Devices.empty() ? "cpu" : st.Devices.front();
    EmbedderModel m;
    m.Name = model;
    m.SizeMB = st.ModelMB;
    m.GPUPct = st.Devices.empty() ? 0 : 100;
    m.Family = "nomic-bert";
    m.Params = "137M";
    m.Quant = "Q8_0";
    r.Loaded.push_back(std::move(m));
  } else {
    r.URL = "built-in";
    r.Error = "not running (the node starts it at boot; Test embed starts it now)";
  }
}

}  // namespace

// QUORL_EMBEDDER wins even over an installed built-in embedder. With neither, the report keeps its
// defaults and shows as not configured.
EmbedderReport EmbedderInfo() {
  EmbedderReport r;
  if (const std::string ext = b::EnvString("QUORL_EMBEDDER"); !ext.empty()) externalEmbedder(r, ext);
  else if (embed::EmbedInstalled()) builtinEmbedder(r);
  return r;
}

// Sizes and gpuPct are sent even when 0, unlike the figures in GPUJSON; only empty texts are left
// out.
json::Value EmbedderJSON(const EmbedderReport& r) {
  json::Value loaded = json::Value::array();
  for (const auto& m : r.Loaded) {
    json::Value j = {{"name", m.Name}, {"sizeMB", m.SizeMB}, {"vramMB", m.VRAMMB}, {"gpuPct", m.GPUPct}};
    if (!m.Family.empty()) j["family"] = m.Family;
    if (!m.Params.empty()) j["params"] = m.Params;
    if (!m.Quant.empty()) j["quant"] = m.Quant;
    if (!m.ExpiresAt.empty()) j["expiresAt"] = m.ExpiresAt;
    loaded.push_back(std::move(j));
  }
  json::Value out = {{"configured", r.Configured}, {"builtin", r.Builtin}, {"reachable", r.Reachable},
                     {"loaded", std::move(loaded)}};
  if (!r.Device.empty()) out["device"] = r.Device;
  if (!r.URL.empty()) out["url"] = r.URL;
  if (!r.Model.empty()) out["model"] = r.Model;
  if (!r.Version.empty()) out["version"] = r.Version;
  if (!r.Error.empty()) out["error"] = r.Error;
  return out;
}

json::Value TestEmbed(std::string_view text) {
  const std::string used = TrimSpace(text).empty() ? std::string(kDefaultSentence) : std::string(text);
  const auto start = std::chrono::steady_clock::now();
  auto v = embed::EmbedText(used);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  json::Value out = {{"ms", ms}, {"model", embed::embedderModel()}, {"text", used}};
  if (!v) {
    out["error"] = v.error().Message();
    return out;
  }
  out["dims"] = v->size();
  std::string head;
  // At most four components are shown, and a shorter vector shows what it has.
  for (size_t i = 0; i < v->size() && i < 4; ++i) {
    if (i) head += ", ";
    head += b::Sprintf("%.4f", (*v)[i]);
  }
  out["head"] = head;
  return out;
}

}  // namespace quorl::ui
