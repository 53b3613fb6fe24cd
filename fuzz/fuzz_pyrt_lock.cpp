// The Pyodide lock file comes with a downloaded runtime release: any text
// must decode or be refused, and resolving packages over a decoded lock
// must end (dependency cycles included) and name only plain file names,
// each once, that stay inside the runtime's folder.
//
// Input: the lock file's text.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pyrt/internal.h"

namespace p = quorl::pyrt::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lock = p::decodeLock(text);
  if (!lock) return 0;
  std::vector<std::string> names;
  for (const auto& [name, pkg] : lock->packages) {
    names.push_back(name);
    if (names.size() >= 16) break;
  }
  names.push_back("numpy");
  for (size_t i = 0; i <= names.size(); ++i) {
    // Each name alone, then all of them at once.
    const std::vector<std::string> ask = i < names.size() ? std::vector<std::string>{names[i]} : names;
    auto res = p::pyodideResolve(*lock, ask);
    if (!res) continue;
    std::set<std::string> seen;
    for (const auto& f : res->files) {
      if (f.empty() || f == "." || f == ".." || f.find('/') != std::string::npos ||
          f.find('\\') != std::string::npos || f.find('\0') != std::string::npos)
        std::abort();
      if (!seen.insert(f).second) std::abort();
    }
  }
  return 0;
}
