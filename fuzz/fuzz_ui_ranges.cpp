// The console's readers of two request headers any client sends: Range
// ("bytes=…") over a file of a given size, and If-Modified-Since (an HTTP
// date). A range that reads lies inside the file, first before last; a date
// that reads is written back in the preferred form and reads again to the
// same instant.
//
// Input: one byte choosing the reader; for a range, eight bytes of the
// file's size (big-endian, its sign dropped), then the header's text.
#include <cstdlib>
#include <string>

#include "engine/ui/internal.h"

namespace ui = quorl::ui;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto t = ui::ParseHTTPDate(text);
    if (!t) return 0;
    const std::string back = ui::HTTPDate(*t);
    auto again = ui::ParseHTTPDate(back);
    check(again && *again == *t);
    check(ui::HTTPDate(*again) == back);
    return 0;
  }
  if (size < 9) return 0;
  uint64_t raw = 0;
  for (int i = 1; i <= 8; ++i) raw = raw << 8 | data[i];
  const int64_t fileSize = int64_t(raw >> 1);
  const std::string header(reinterpret_cast<const char*>(data + 9), size - 9);
  bool unsatisfiable = false;
  auto r = ui::ParseByteRange(header, fileSize, unsatisfiable);
  if (r) {
    check(!unsatisfiable);
    check(r->first >= 0 && r->first <= r->last && r->last < fileSize);
  }
  return 0;
}
