// Test helper shared by every component's tests: fresh folders under the
// system's temporary folder, named "quorl-test-<name>-XXXXXX".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::base::testing {

namespace detail {

inline std::string makeTempDir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("quorl-test-" + name + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
  return tmpl;
}

}  // namespace detail

// A fresh folder, removed when the test program ends.
inline std::string TempDir(const std::string& name = "lib") {
  struct Cleanup {
    std::mutex mu;
    std::vector<std::string> dirs;
    ~Cleanup() {
      for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  };
  static Cleanup cleanup;
  std::string dir = detail::makeTempDir(name);
  std::lock_guard lock(cleanup.mu);
  cleanup.dirs.push_back(dir);
  return dir;
}

// A fresh folder removed with the object, for a test that makes many or
// large ones.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& name = "scratch") : path_(detail::makeTempDir(name)) {}
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quorl::base::testing
