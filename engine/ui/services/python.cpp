// The Python routes: the browser runtime's files under /pyodide/, its
// background install, the table views host cells read through, and the
// status of both Python runtimes.
//
// A runtime file name is one plain name inside the runtime folder: not
// empty, no "/" or "\", not led by "." — so no request reaches a file
// outside it, whatever it spells.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "engine/base/threads.h"
#include "engine/lake/catalog.h"
#include "engine/pyhost/pyhost.h"
#include "engine/pyprelude/pyprelude.h"
#include "engine/pyrt/pyrt.h"
#include "engine/ui/services/probes.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

// A status request waits this long at most for an interpreter's answer.
constexpr auto kAskLimit = std::chrono::seconds(30);

// ------------------------------------------------------------ runtime files

const std::map<std::string, std::string>& pyodideTypes() {
  static const std::map<std::string, std::string> t = {
      {".js", "text/javascript"},       {".mjs", "text/javascript"},        {".wasm", "application/wasm"},
      {".json", "application/json"},    {".zip", "application/zip"},        {".whl", "application/octet-stream"},
      {".py", "text/x-python"},         {".data", "application/octet-stream"}, {".txt", "text/plain"}};
  return t;
}

// Types of a few other common extensions, for files the table leaves out.
const std::map<std::string, std::string>& commonTypes() {
  static const std::map<std::string, std::string> t = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"}, {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"}, {".svg", "image/svg+xml"},        {".png", "image/png"},
      {".ts", "text/plain; charset=utf-8"}};
  return t;
}

// Takes the text from the last dot on and lowers it, because the tables' keys are lower case:
// "upper.MJS" gives ".mjs" and "a.tar.gz" gives ".gz". A name without a dot gives "", which
// neither table holds, so its type is sniffed.
std::string lowerExt(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// Text when the first bytes hold no control characters but white space.
std::string sniffType(int fd) {
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // An empty file and a failed read both count as text.
  if (n <= 0) return "text/plain; charset=utf-8";
  for (ssize_t i = 0; i < n; ++i) {
    const auto ch = static_cast<unsigned char>(buf[i]);
    // Bytes from 0x80 up pass, so UTF-8 stays text. This needs the unsigned char above: as a
    // signed char such a byte would be negative and fall under 0x20.
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void notFound(Call& c) {
  c.Rep.Header.emplace("content-type", "text/plain; charset=utf-8");
  (void)c.Rep.Send(404, "404 page not found");
}

// Closes the descriptor on each return path of the route. A copy would close it a second time, so
// keep it a plain local.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

void runtimeFileRoute(Call& c, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.front() == '.')
    return notFound(c);
  const std::string path = pyrt::PyodideDir() + "/" + name;
  // The file is opened first and then examined through its descriptor, so the size, the time and
  // the bytes sent belong to one file even if the path is replaced meanwhile. The regular-file
  // test turns away a folder, which a read-only open accepts.
  FD f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound(c);
  const int64_t size = st.st_size;

  const std::string ext = lowerExt(name);
  std::string type;
  if (auto it = pyodideTypes().find(ext); it != pyodideTypes().end()) type = it->second;
  else if (auto it2 = commonTypes().find(ext); it2 != commonTypes().end()) type = it2->second;
  else type = sniffType(f.fd);
  c.Rep.Header.emplace("cache-control", "public, max-age=31536000, immutable");
  // The page did not write these files (a download did): like a peer's
  // blob, none of them may act in the console's origin as a document of
  // its own. The runtime's scripts are imported by the page's worker, which
  // these headers do not touch.
  c.Rep.Header.emplace("x-content-type-options", "nosniff");
  c.Rep.Header.emplace("content-security-policy", "sandbox");
  c.Rep.Header.emplace("last-modified", HTTPDate(st.st_mtime));
  c.Rep.Header.emplace("accept-ranges", "bytes");

  // Conditions are compared in whole seconds, as the header carries them.
  if (auto since = ParseHTTPDate(c.Req.Get("if-unmodified-since")); since && st.st_mtime > *since) {
    (void)c.Rep.Send(412, "");
    return;
  }
  // A client sending back the last-modified value it was given compares equal, so "<=" answers
  // 304. A date that does not parse skips the condition.
  if (auto since = ParseHTTPDate(c.Req.Get("if-modified-since")); since && st.st_mtime <= *since) {
    (void)c.Rep.Send(304, "");
    return;
  }
  c.Rep.Header.emplace("content-type", type);

  int64_t first = 0, length = size;
  int status = 200;
  const std::string rangeHeader = c.Req.Get("range");
  bool useRange = !rangeHeader.empty();
  // With If-Range the part is sent only when the file is no newer than the client's copy. A value
  // that is not a date, such as an entity tag, also drops the range: the client then gets the
  // whole file with 200 instead of joining parts of two versions.
  if (const std::string ifRange = c.Req.Get("if-range"); useRange && !ifRange.empty()) {
    auto when = ParseHTTPDate(ifRange);
    useRange = when && st.st_mtime <= *when;
  }
  if (useRange) {
    bool unsatisfiable = false;
    // There are three outcomes: a range to send with 206, a range outside the file (416), and a
    // header that is passed over, which falls through to the whole file with 200. For "bytes=6-"
    // on 12 bytes, first is 6, last is 11 and length is 6.
    if (auto r = ParseByteRange(rangeHeader, size, unsatisfiable)) {
      first = r->first;
      length = r->last - r->first + 1;
      status = 206;
      c.Rep.Header.emplace("content-range", b::Sprintf("bytes %d-%d/%d", r->first, r->last, size));
    } else if (unsatisfiable) {
      // emplace does not overwrite an entry, so the file's type has to go before the error text's
      // type is set.
      c.Rep.Header.erase("content-type");
      c.Rep.Header.emplace("content-range", b::Sprintf("bytes */%d", size));
      c.Rep.Header.emplace("content-type", "text/plain; charset=utf-8");
      (void)c.Rep.Send(416, "invalid range: failed to overlap");
      return;
    }
  }
  // A file cut short meanwhile leaves the reply unfinished: the client
  // sees a broken transfer rather than a wrong one.
  (void)c.Rep.SendFile(status, f.fd, first, length);
}

// ------------------------------------------------------------ install

struct InstallState {
  // Guards every field below. It is not held while the installer runs, since the progress function
  // takes it for each line.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::string last;
  // Empty unless the latest install failed; the next start clears it.
  std::string err;
  // Empty stands for pyrt::InstallPyodide.
  PyodideInstaller installer;
};

InstallState& pyInstall() {
  static auto* s = new InstallState;  // install tasks may outlive every server
  return *s;
}

// Starts the install and answers at once; the outcome is read later through the status route.
// Entries of "packages" that are not strings or are blank are dropped, and a body without the list
// hands the installer an empty one.
void installRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  std::vector<std::string> packages;
  if (body.is_object() && body.contains("packages") && body["packages"].is_array())
    for (const auto& p : body["packages"])
      if (p.is_string())
        if (std::string t = TrimSpace(p.get<std::string>()); !t.empty()) packages.push_back(std::move(t));

  InstallState& st = pyInstall();
  PyodideInstaller installer;
  {
    std::lock_guard lk(st.mu);
    // The test and the set below share one lock, so of two requests arriving together exactly one
    // starts a task. The other's packages are not queued.
    if (st.running) return c.JSON(200, json::Value{{"ok", true}, {"already", true}});
    st.running = true;
    st.err.clear();
    st.last = "starting";
    // Copied under the lock, so SetPyodideInstaller can replace the stored function while this
    // install runs.
    installer = st.installer;
  }
  if (!installer) installer = pyrt::InstallPyodide;
  // The task outlives the request and perhaps the server: it keeps copies
  // of what it uses, the server's log function included. The process's
  // end waits for it rather than cut an install off halfway.
  base::Log log = c.Srv.Log;
  b::ProcessThreads().Go([installer = std::move(installer), packages = std::move(packages), log = std::move(log)] {
    b::NameThread("pyodide install");
    InstallState& st = pyInstall();
    const base::Log progress([&](std::string_view line) {
      std::string msg(line);
      // The prefix is cut for the status page and put back for the log, so a line reads the same
      // there whether or not the installer wrote it: "python: fetching x" is kept as "fetching x"
      // and logged with one prefix.
      if (msg.starts_with("python: ")) msg.erase(0, 8);
      {
        std::lock_guard lk(st.mu);
        st.last = msg;
      }
      if (log) log("python: %s", msg);
    });
    auto m = installer(b::Context::Background(), packages, progress);
    // The outcome and running change under one lock, so whoever sees running false also sees the
    // final progress and error.
    std::lock_guard lk(st.mu);
    st.running = false;
    if (!m) {
      st.err = m.error().Message();
      st.last = "failed";
    } else {
      st.last = "installed";
    }
    st.cv.notify_all();
  });
  c.JSON(200, json::Value{{"ok", true}});
}

// ------------------------------------------------------------ status

// Interpreter answers kept for the life of the process.
struct AskCache {
  // Guards both maps but is released while an interpreter runs, so a slow one does not hold up
  // answers already cached. Two first requests at once may therefore both ask; the later answer is
  // stored.
  std::mutex mu;
  std::map<std::string, std::string> versions;   // interpreter → version
  std::map<std::string, json::Value> packages;   // interpreter "|" install stamp → versions
};

AskCache& askCache() {
  static auto* c = new AskCache;
  return *c;
}

// A failed or timed-out run is stored as "" too, so later requests do not wait for that
// interpreter again.
std::string pythonVersionOf(const std::string& python) {
  AskCache& ac = askCache();
  {
    std::lock_guard lk(ac.mu);
    if (auto it = ac.versions.find(python); it != ac.versions.end()) return it->second;
  }
  // sys.version starts with the number and goes on with build details, so its first word is the
  // version. -I keeps PYTHON* variables and the user's site folder out of the run.
  auto out = pyhost::RunTool(kAskLimit, python, {"-I", "-c", "import sys; print(sys.version.split()[0])"});
  std::string v = out ? TrimSpace(*out) : "";
  std::lock_guard lk(ac.mu);
  ac.versions[python] = v;
  return v;
}

// -I leaves out the user's site folder, so the program adds it back to find packages installed
// there. Versions come from the package metadata, which avoids importing heavy modules; a package
// that is not found is left out of the answer.
constexpr const char* kPackagesProgram = R"(import json, os, site, sys
try:
    _u = site.getusersitepackages()
    if os.path.isdir(_u) and _u not in sys.path:
        sys.path.append(_u)
except Exception:
    pass
from importlib import metadata
_out = {}
for _n in ["tensorflow", "torch", "jax", "scikit-learn", "pandas", "numpy", "pyarrow", "duckdb", "matplotlib", "scipy"]:
    try:
        _out[_n] = metadata.version(_n)
    except Exception:
        pass
print(json.dumps(_out))
)";

// The stamp is the managed install's time, so a new install changes the key and the packages are
// asked for again. Without a managed install it is "", and one answer per interpreter path holds
// until the process ends.
json::Value hostPackages(const std::string& python, const std::string& stamp) {
  const std::string key = python + "|" + stamp;
  AskCache& ac = askCache();
  {
    std::lock_guard lk(ac.mu);
    if (auto it = ac.packages.find(key); it != ac.packages.end()) return it->second;
  }
  const std::vector<std::string> env = pyhost::CellEnv();
  auto out = pyhost::RunTool(kAskLimit, python, {"-I", "-c", kPackagesProgram}, &env);
  // Starts as an object, so a failed run or output that is not a JSON object reports {} and not
  // null.
  json::Value v = json::Value::object();
  if (out) {
    json::Value j = json::ParseOrDiscarded(*out);
    if (j.is_object()) v = std::move(j);
  }
  std::lock_guard lk(ac.mu);
  ac.packages[key] = v;
  return v;
}

// Starts as an array, so an empty list is sent as [] and not null.
json::Value texts(const std::vector<std::string>& v) {
  json::Value out = json::Value::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// An interpreter is run only when host Python is allowed; otherwise the host part holds just what
// can be read without running one.
void statusRouteOf(Call& c) {
  const bool allowed = !b::EnvString("QUORL_ALLOW_PYTHON").empty();
  const pyhost::Interpreter py = pyhost::HostPython();
  json::Value host = {{"allowed", allowed}, {"python", py.path}, {"from", py.label}};
  const auto managed = pyrt::HostPythonInstalled();
  if (managed)
    host["managed"] = {{"version", managed->pythonVersion}, {"asked", managed->version},
                       {"packages", texts(managed->packages)}, {"uv", managed->uv},
                       {"installedAt", managed->installed}, {"dir", pyrt::PythonDir()}};
  if (allowed) host["version"] = pythonVersionOf(py.path);
  // The cast drops the fraction: a limit of 2.5 s is reported as 2.
  host["timeoutSecs"] = std::chrono::duration_cast<std::chrono::seconds>(pyprelude::PythonCellTimeout()).count();
  if (allowed) host["packages"] = hostPackages(py.path, managed ? managed->installed : "");

  json::Value browser = {{"installed", false},
                         {"version", pyrt::PyodideVersion},
                         {"dir", pyrt::PyodideDir()},
                         {"defaultPackages", texts(pyrt::PyodideDefaultPackages())}};
  if (auto m = pyrt::PyodideInstalled()) {
    browser["installed"] = true;
    browser["packages"] = texts(m->packages);
    browser["bytes"] = m->bytes;
    browser["files"] = static_cast<int64_t>(m->files.size());
    browser["installedAt"] = m->installed;
  }
  {
    // The lock ends with this block, before GPUInfo below, which may wait for a probe; an
    // install's progress lines would otherwise wait with it.
    InstallState& st = pyInstall();
    std::lock_guard lk(st.mu);
    browser["installing"] = st.running;
    browser["progress"] = st.last;
    if (!st.err.empty()) browser["error"] = st.err;
  }
  c.JSON(200, json::Value{{"host", std::move(host)}, {"browser", std::move(browser)}, {"gpu", GPUJSON(*GPUInfo())}});
}

// ------------------------------------------------------------ views

void viewsRoute(Call& c) {
  if (b::EnvString("QUORL_ALLOW_PYTHON").empty())
    return c.JSON(200, json::Value{{"error", "host Python is disabled on this node (QUORL_ALLOW_PYTHON); direct "
                                              "reads run there"}});
  auto tables = lake::LocalTables(*c.Srv.Repo);
  if (!tables) return c.JSON(200, json::Value{{"error", tables.error().Message()}});
  std::vector<lake::ViewSpec> specs;
  int64_t encrypted = 0;
  // An encrypted table is only counted; the others are handed on by name and members, and those
  // that get no statement come back in Skipped.
  for (const auto& t : *tables) {
    if (t.Manifest.IsEncrypted()) {
      ++encrypted;
      continue;
    }
    specs.push_back(lake::ViewSpec{t.Name, t.Manifest.Members, "", ""});
  }
  const lake::ViewStmts v = lake::ViewStmtsPartial(*c.Srv.Repo, specs);
  c.JSON(200, json::Value{{"statements", texts(v.Stmts)}, {"skipped", texts(v.Skipped)}, {"encrypted", encrypted}});
}

}  // namespace

// Takes effect from the next install; a running one keeps its own copy.
void SetPyodideInstaller(PyodideInstaller fn) {
  InstallState& st = pyInstall();
  std::lock_guard lk(st.mu);
  st.installer = std::move(fn);
}

// Returns true at once when nothing runs. At the limit it returns whether the install has ended by
// then.
bool WaitPyodideInstall(base::Duration limit) {
  InstallState& st = pyInstall();
  std::unique_lock lk(st.mu);
  return st.cv.wait_for(lk, limit, [&] { return !st.running; });
}

bool PythonRoute(Call& c) {
  const std::string& p = c.Path;
  if (p.starts_with("/pyodide/")) {
    if (!c.GET()) return false;
    // "/pyodide/" has nine characters, so "/pyodide/a.js" leaves "a.js". Any further slash stays
    // in the name and is refused by the route.
    runtimeFileRoute(c, p.substr(9));
    return true;
  }
  if (p == "/api/python/prelude" && c.GET()) {
    c.Rep.Header.emplace("content-type", "text/x-python; charset=utf-8");
    (void)c.Rep.Send(200, pyprelude::BrowserProgramText());
  } else if (p == "/api/python/views" && c.GET()) viewsRoute(c);
  else if (p == "/api/python/status" && c.GET()) statusRouteOf(c);
  else if (p == "/api/python/install" && c.POST()) installRoute(c);
  else return false;
  return true;
}

}  // namespace quorl::ui
