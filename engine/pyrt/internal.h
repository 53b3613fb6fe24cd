// The browser runtime installer's mechanism, shared by its files and tests.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pyrt/pyrt.h"

namespace quorl::pyrt::internal {

// The pinned core files of the release: file name → SHA-256 (lower-case
// hex) as the release's network serves them.
const std::map<std::string, std::string>& pyodideCore();

// Where an install takes its files from and what it checks the core files
// against. InstallPyodide uses {PyodideBase(), pyodideCore()}.
struct Release {
  std::string base;                         // ends in "/"
  std::map<std::string, std::string> core;  // file name → digest
};
base::Result<PyodideManifest> installPyodideFrom(const base::Context& ctx, const Release& release,
                                                 const std::vector<std::string>& packages, const base::Log& log);

// The part of "pyodide-lock.json" the installer reads.
struct LockPackage {
  std::string name;
  std::string fileName;  // "file_name"
  std::string sha256;
  std::vector<std::string> depends;
};
struct PyodideLock {
  std::map<std::string, LockPackage> packages;  // by lower-case name
};
// Fields of other types than these are an error; missing ones stay empty.
base::Result<PyodideLock> decodeLock(std::string_view text);

struct Resolved {
  std::vector<std::string> files;              // sorted, each once
  std::map<std::string, std::string> digests;  // file name → sha256
};
// Depth first over "depends", names looked up in lower case, each package
// once (so cycles end). Fails with "package %q is not in Pyodide %s" for a
// name (as written) the lock lacks, and with "package %q: file name %q is
// not a plain file name" for a file name that could leave the folder.
base::Result<Resolved> pyodideResolve(const PyodideLock& lock, const std::vector<std::string>& names);

// Leading and trailing white space removed.
std::string trim(std::string_view s);
// The folder the runtimes live under when no folder is set for them: the
// user's configuration folder (XDG_CONFIG_HOME, else HOME's .config), else
// the .config folder of the home the password database names for this
// user, else "<temporary folder>/orvantis-<uid>", made with mode 0700 and
// used only while it is a real folder of this user that no one else can
// write (otherwise a fresh private folder "orvantis-<uid>-*" beside it):
// code is run from there, so a shared folder must never hold it.
std::string runtimesBase();
// Record fields of text or lists of text, read leniently: a missing
// or null field leaves `out` as it is (true); another type gives false.
bool readText(const nlohmann::json& obj, const char* key, std::string& out);
bool readTexts(const nlohmann::json& obj, const char* key, std::vector<std::string>& out);
// A name that stays inside the folder it is joined to: not empty, no "/" or
// "\", not led by ".".
bool plainFileName(std::string_view name);

}  // namespace quorl::pyrt::internal
