// Import throughput of the library store beside `sha256sum` on the same file,
// which bounds it: an add hashes every byte once with SHA-256 (in 16 KiB
// blocks, plus the small merkle tree above them) and then copies the file.
//
// Writes a 1 GiB file of random bytes into a scratch directory, reads it
// once to warm the page cache, times `sha256sum` on it, then times AddFile
// of it into a fresh store, and removes everything. Set BENCH_IMPORT_MB to
// change the size.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/merkle/merkle.h"
#include "engine/repo/repo.h"

namespace b = quorl::base;
namespace merkle = quorl::merkle;
namespace repo = quorl::repo;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

b::Status writeRandomFile(const std::string& path, int64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  // One random megabyte, varied per chunk so no two chunks are alike.
  b::Bytes chunk = b::RandomBytes(size_t(1) << 20);
  b::Status st;
  for (int64_t done = 0; st && done < bytes; done += int64_t(chunk.size())) {
    const int64_t n = std::min<int64_t>(bytes - done, int64_t(chunk.size()));
    std::memcpy(chunk.data(), &done, sizeof done);
    st = b::WriteAllFD(fd, b::AsText(std::span<const uint8_t>(chunk.data(), size_t(n))));
  }
  ::close(fd);
  return st;
}

// Runs `sha256sum path` with its output discarded; true on exit status 0.
bool runSha256sum(const std::string& path) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  const int64_t mb = b::EnvInt("BENCH_IMPORT_MB", 1024);
  const int64_t bytes = mb << 20;
  const double mbs = static_cast<double>(bytes) / double(1 << 20);

  std::string base = b::EnvString("TMPDIR", "/tmp") + "/bench-import-XXXXXX";
  if (!::mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string src = base + "/source.bin";
  int rc = 0;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    rc = 1;
  };

  if (auto st = writeRandomFile(src, bytes); !st) {
    fail("writing the source: " + st.error().Message());
  } else {
    // Warm the page cache so that both runs read from memory.
    runSha256sum(src);

    auto t0 = Clock::now();
    const bool ok = runSha256sum(src);
    const double shaSecs = seconds(Clock::now() - t0);

    t0 = Clock::now();
    auto blocks = merkle::HashBlocksFile(src);
    const double hashSecs = seconds(Clock::now() - t0);

    auto r = repo::Repo::Init(base + "/lib", "bench", "bench");
    if (!ok) {
      fail("sha256sum failed or is missing");
    } else if (!blocks) {
      fail("hashing: " + blocks.error().Message());
    } else if (!r) {
      fail("init: " + r.error().Message());
    } else {
      t0 = Clock::now();
      auto hash = (*r)->AddFile(src, {}, {});
      const double addSecs = seconds(Clock::now() - t0);
      if (!hash) {
        fail("add: " + hash.error().Message());
      } else {
        std::printf("file: %lld MiB\n", static_cast<long long>(mb));
        std::printf("sha256sum:          %8.0f MB/s (%.2f s)\n", mbs / shaSecs, shaSecs);
        std::printf("block hashing only: %8.0f MB/s (%.2f s)\n", mbs / hashSecs, hashSecs);
        std::printf("import (AddFile):   %8.0f MB/s (%.2f s: hash, copy, sync, one op)\n", mbs / addSecs, addSecs);
        std::printf("import reaches %.0f%% of sha256sum\n", 100.0 * shaSecs / addSecs);
      }
      (*r)->Close();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
