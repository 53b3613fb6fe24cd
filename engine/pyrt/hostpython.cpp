/*
 * Finds the folder that holds the host Python runtime and tells whether a usable one is installed
 * there. The base folder comes from the user's configuration, the account database or the
 * temporary folder, and the manifest and virtual environment paths are built on it. Only the
 * temporary fallback is kept between calls; the manifest is read afresh each time.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "engine/json/json.h"
#include "engine/pyrt/internal.h"

namespace quorl::pyrt {

namespace b = quorl::base;

namespace {

std::string env(const char* name) {
  // An unset variable gives null, which std::string must not be built from.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

namespace internal {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A missing or null key succeeds and leaves out untouched; only a value of another type fails.
bool readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// On failure out may keep earlier items: ["a", 1] leaves "a" in it.
bool readTexts(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool plainFileName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

}  // namespace internal

using namespace internal;

std::string internal::runtimesBase() {
  if (std::string base = b::UserConfigDir(); !base.empty()) return base;
  {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The entry's strings live in buf, so the path is copied before returning.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      return std::string(found->pw_dir) + "/.config";
  }
  // No home at all: a folder of this user's own in the temporary folder,
  // settled once per process.
  static const std::string own = [] {
    const std::string shared = b::SystemTempDir() + "/orvantis-" + std::to_string(::getuid());
    ::mkdir(shared.c_str(), 0700);
    struct stat st {};
    // The folder usually exists already, so this check decides, not mkdir's result. lstat refuses
    // a symbolic link instead of following it.
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        ::chmod(shared.c_str(), 0700) == 0)
      return shared;
    // Someone else holds the name: a fresh folder of this process's own.
    std::string tmpl = shared + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) return tmpl;
    return shared + "-unusable";
  }();
  return own;
}

std::string PythonDir() {
  // An override is used whole, with nothing appended; a blank one counts as unset.
  if (std::string d = trim(env("QUORL_PYTHON_DIR")); !d.empty()) return d;
  return runtimesBase() + "/orvantis/python";
}

std::string hostPythonManifestPath() { return PythonDir() + "/installed.json"; }
std::string venvDir() { return PythonDir() + "/venv"; }
// The POSIX layout of a virtual environment.
std::string venvPython() { return venvDir() + "/bin/python"; }

std::optional<HostPythonManifest> HostPythonInstalled() {
  auto data = b::ReadFile(hostPythonManifestPath());
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  HostPythonManifest m;
  if (!readText(*v, "uv", m.uv) || !readText(*v, "version", m.version) || !readText(*v, "pythonVersion", m.pythonVersion) ||
      !readTexts(*v, "packages", m.packages) || !readTexts(*v, "indexes", m.indexes) || !readText(*v, "installed", m.installed))
    return std::nullopt;
  // readText accepts a missing key, so the required version is checked here.
  if (m.pythonVersion.empty()) return std::nullopt;
  struct stat st {};
  // stat follows links, so a dangling bin/python counts as not installed.
  if (::stat(venvPython().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return m;
}

std::string HostPythonPath() { return HostPythonInstalled() ? venvPython() : std::string(); }

}  // namespace quorl::pyrt
