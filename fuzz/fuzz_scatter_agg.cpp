// Feeds arbitrary expressions, one per line, through one aggregate
// decomposition context. Each line rewrites or is refused; found calls lie
// inside the text, and every partial column is named by the context.
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  scatter::aggCtx ctx;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    for (const scatter::aggCall& c : scatter::findAggCalls(line))
      if (c.start >= c.end || c.end > line.size()) std::abort();
    (void)ctx.rewrite(line);
    start = nl + 1;
  }
  for (const std::string& p : ctx.partial)
    if (p.find(" AS \"a") == std::string::npos) std::abort();
  return 0;
}
