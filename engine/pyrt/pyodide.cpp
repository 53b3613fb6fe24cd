#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <ctime>
#include <functional>
#include <set>

#include "engine/fetchurl/fetchurl.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/pyrt/internal.h"

namespace quorl::pyrt {

namespace b = quorl::base;
using b::Fail;
using b::Failf;
using namespace internal;

namespace {

constexpr const char* releaseBase = "https://cdn.jsdelivr.net/pyodide/v314.0.7/full/";
constexpr const char* lockName = "pyodide-lock.json";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : std::string()) + v[i];
  return out;
}

std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Creates `dir` and its missing parents with mode 0755.
b::Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(b::SysError("mkdir", dir, ENOTDIR));
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (auto p = makeDirs(dir.substr(0, slash)); !p) return p;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(b::SysError("mkdir", dir, errno));
  return {};
}

// Size of a regular file, or -1.
int64_t regularSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::optional<PyodideManifest> decodeManifest(std::string_view data) {
  auto v = json::Parse(data);
  if (!v || !v->is_object()) return std::nullopt;
  PyodideManifest m;
  if (!readText(*v, "version", m.version) || !readTexts(*v, "packages", m.packages) || !readTexts(*v, "files", m.files) ||
      !readText(*v, "installed", m.installed))
    return std::nullopt;
  if (auto it = v->find("bytes"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    m.bytes = it->get<int64_t>();
  }
  return m;
}

b::Result<std::string> encodeManifest(const PyodideManifest& m) {
  json::Ordered o = json::Ordered::object();
  o["version"] = m.version;
  o["packages"] = m.packages;
  o["files"] = m.files;
  o["bytes"] = m.bytes;
  o["installed"] = m.installed;
  return json::Write(o, json::Style{"  ", true});
}

// Brings one file of the release into `dir`: kept when its digest already
// matches, else downloaded, checked and renamed into place.
b::Status fetchOne(const b::Context& ctx, const std::string& base, const std::string& dir, const std::string& name,
                   const std::string& want, const b::Log& log) {
  const std::string path = dir + "/" + name;
  if (regularSize(path) >= 0)
    if (auto sum = fetchurl::fileSHA256(path); sum && *sum == lower(want)) return {};
  log("python: fetching %s", name);
  auto st = fetchurl::downloadTo(ctx, base + name, path, b::Log(), want, 0644);
  if (st) return {};
  if (const auto* d = b::As<fetchurl::DigestMismatch>(st.error())) {
    // The new bytes never landed; a copy already under the name failed the
    // same digest above, so it goes too.
    ::unlink(path.c_str());
    return Failf("%s: digest %s, expected %s (the release changed under its version; refusing)", name,
                 d->got.substr(0, 12), d->want.substr(0, 12));
  }
  return Failf("%s: %w", name, st.error());
}

}  // namespace

// ------------------------------------------------------------ internal

namespace internal {

const std::map<std::string, std::string>& pyodideCore() {
  // The SHA-256 digests of release 314.0.7's core files, the same bytes the
  // release's npm package carries. The lock file is among them, so every
  // package file and digest read from it is pinned too.
  static const std::map<std::string, std::string> core = {
      {"pyodide-lock.json", "5dc2fc119108bc148c7457dc86e7675b5c87e1cafd420b9c34c1eaef7b36c010"},
      {"pyodide.asm.mjs", "f7cdc8ece80678ceb712f8e65ebe6d3a83203a180c399865f49612a051693635"},
      {"pyodide.asm.wasm", "cc36e3cab04fdfc9a63ff13eb52eae2b911bf46c025cc7b281f394bd3de1d5e6"},
      {"pyodide.js", "3141b814715a72e59b51b1b18b9ceae5bf19f7c852417e431bb0a34feadf825c"},
      {"pyodide.mjs", "6f1d60f7bf529beb300f0f47983c921d3982363640ba20af0e38efdddbc66109"},
      {"python_stdlib.zip", "fa1957e5777068fc4f7437f96d860ae2fbe9c19732ba06c84e004ec16dd7dd7a"},
  };
  return core;
}

b::Result<PyodideLock> decodeLock(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Failf("the lock is not a JSON object");
  PyodideLock lock;
  auto pkgs = v->find("packages");
  if (pkgs == v->end() || pkgs->is_null()) return lock;
  if (!pkgs->is_object()) return Failf("\"packages\" is not an object");
  for (const auto& [key, e] : pkgs->items()) {
    LockPackage p;
    if (!e.is_null()) {
      if (!e.is_object()) return Failf("package %q is not an object", key);
      if (!readText(e, "name", p.name) || !readText(e, "file_name", p.fileName) || !readText(e, "sha256", p.sha256) ||
          !readTexts(e, "depends", p.depends))
        return Failf("package %q has a field of the wrong type", key);
    }
    lock.packages.emplace(key, std::move(p));
  }
  return lock;
}

b::Result<Resolved> pyodideResolve(const PyodideLock& lock, const std::vector<std::string>& names) {
  std::set<std::string> visited;
  std::set<std::string> files;
  std::map<std::string, std::string> digests;
  std::function<b::Status(const std::string&)> visit = [&](const std::string& name) -> b::Status {
    const std::string key = lower(name);
    if (visited.count(key)) return {};
    auto it = lock.packages.find(key);
    if (it == lock.packages.end()) return Failf("package %q is not in Pyodide %s", name, PyodideVersion);
    visited.insert(key);
    const LockPackage& p = it->second;
    for (const auto& dep : p.depends)
      if (auto st = visit(dep); !st) return st;
    // The lock is pinned, but its names still become paths and addresses.
    if (!plainFileName(p.fileName))
      return Failf("package %q: file name %q is not a plain file name", name, p.fileName);
    files.insert(p.fileName);
    digests[p.fileName] = p.sha256;
    return {};
  };
  for (const auto& n : names)
    if (auto st = visit(n); !st) return Fail(st.error());
  return Resolved{std::vector<std::string>(files.begin(), files.end()), std::move(digests)};
}

b::Result<PyodideManifest> installPyodideFrom(const b::Context& ctx, const Release& release,
                                              const std::vector<std::string>& asked, const b::Log& log) {
  const std::vector<std::string> packages = asked.empty() ? PyodideDefaultPackages() : asked;
  const std::string dir = PyodideDir();
  if (auto st = makeDirs(dir); !st) return Fail(st.error());

  // Sorted by name: the lock comes first, and everything read from it
  // rests on its pinned digest.
  for (const auto& [name, digest] : release.core)
    if (auto st = fetchOne(ctx, release.base, dir, name, digest, log); !st) return Fail(st.error());

  auto data = b::ReadFile(dir + "/" + lockName);
  if (!data) return Fail(data.error());
  auto lock = decodeLock(*data);
  if (!lock) return Failf("%s: %w", lockName, lock.error());
  auto resolved = pyodideResolve(*lock, packages);
  if (!resolved) return Fail(resolved.error());
  log("python: %d package file(s) for %s", resolved->files.size(), join(packages, ", "));
  for (const auto& name : resolved->files)
    if (auto st = fetchOne(ctx, release.base, dir, name, resolved->digests[name], log); !st) return Fail(st.error());

  PyodideManifest m;
  m.version = PyodideVersion;
  m.packages = packages;
  for (const auto& [name, digest] : release.core) m.files.push_back(name);
  m.files.insert(m.files.end(), resolved->files.begin(), resolved->files.end());
  for (const auto& f : m.files)
    if (const int64_t n = regularSize(dir + "/" + f); n > 0) m.bytes += n;
  m.installed = utcNow();
  auto text = encodeManifest(m);
  if (!text) return Fail(text.error());
  // Whole or not at all: a half-written record would read as no install.
  if (auto st = b::WriteFileAtomic(pyodideManifestPath(), *text, 0644); !st) return Fail(st.error());
  log("python: browser runtime %s installed at %s (%s)", PyodideVersion, dir, lake::human(m.bytes));
  return m;
}

}  // namespace internal

// ------------------------------------------------------------ public

const std::vector<std::string>& PyodideDefaultPackages() {
  static const std::vector<std::string> pkgs = {"pandas", "matplotlib", "pyarrow"};
  return pkgs;
}

std::string PyodideDir() {
  const char* v = std::getenv("QUORL_PYODIDE_DIR");
  if (std::string d = trim(v ? v : ""); !d.empty()) return d;
  return runtimesBase() + "/orvantis/pyodide/" + PyodideVersion;
}

std::string pyodideManifestPath() { return PyodideDir() + "/installed.json"; }

std::string PyodideBase() {
  const char* v = std::getenv("QUORL_PYODIDE_BASE");
  std::string base = trim(v ? v : "");
  if (base.empty()) return releaseBase;
  if (!base.ends_with('/')) base += '/';
  return base;
}

std::optional<PyodideManifest> PyodideInstalled() {
  auto data = b::ReadFile(pyodideManifestPath());
  if (!data) return std::nullopt;
  auto m = decodeManifest(*data);
  if (!m || m->version != PyodideVersion) return std::nullopt;
  const std::string dir = PyodideDir();
  for (const auto& f : m->files)
    if (!plainFileName(f) || regularSize(dir + "/" + f) <= 0) return std::nullopt;
  return m;
}

b::Result<PyodideManifest> InstallPyodide(const b::Context& ctx, const std::vector<std::string>& packages,
                                          const b::Log& log) {
  return installPyodideFrom(ctx, Release{PyodideBase(), pyodideCore()}, packages, log);
}

}  // namespace quorl::pyrt
