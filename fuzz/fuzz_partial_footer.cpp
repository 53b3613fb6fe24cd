// Reads arbitrary bytes as a Parquet file's row count, as the merge does for
// the partial files peers send. Nothing may crash, loop without end or read
// outside the file; a count, when one is read, is never negative.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/partial/partial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file in memory, rewritten for each input.
  static const int fd = ::memfd_create("footer", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  const auto rows = quorl::partial::footerRowsInProcess({path});
  if (rows && *rows < 0) std::abort();
  return 0;
}
