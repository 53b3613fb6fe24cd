// The text/mark split of a child's output beside memchr over the same bytes
// in the same run: finding the record-separator byte is the least any split
// must do, so the split's time is held to a small multiple of it (goal 3x).
// 64 MiB of lines with a mark every 64 lines, fed in the pump's 32 KiB
// pieces; the reader pops each mark and takes the text before it, as a
// notebook kernel does. BENCH_PYHOST_MIB changes the size.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "engine/base/base.h"
#include "engine/pyhost/pyhost.h"

namespace b = quorl::base;
namespace pyhost = quorl::pyhost;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const size_t total = size_t(b::EnvInt("BENCH_PYHOST_MIB", 64)) << 20;
  const std::string nonce = pyhost::Nonce();
  const std::string marker = std::string(1, '\x1e') + nonce + " ";
  std::string data;
  data.reserve(total + 4096);
  for (size_t line = 0; data.size() < total; ++line) {
    if (line % 64 == 63) data += marker + R"({"cell":)" + std::to_string(line) + R"(,"state":"done"})" + "\n";
    else data += "step " + std::to_string(line) + ": loss=0.0123, accuracy=0.9876, lr=0.001\n";
  }
  constexpr size_t piece = 32768;
  size_t textTaken = 0;

  auto bound = [&] {
    size_t hits = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < data.size(); off += piece) {
      const char* p = data.data() + off;
      const char* end = data.data() + std::min(data.size(), off + piece);
      while (p < end && (p = static_cast<const char*>(std::memchr(p, 0x1e, size_t(end - p))))) {
        ++hits;
        ++p;
      }
    }
    return std::make_pair(seconds(std::chrono::steady_clock::now() - t0), hits);
  };
  auto split = [&] {
    pyhost::Stream s(marker);
    size_t marks = 0, text = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < data.size(); off += piece) {
      s.Feed(std::string_view(data).substr(off, piece));
      while (s.Mark()) {
        ++marks;
        text += s.Take().size();
      }
    }
    text += s.Take().size();
    textTaken = text;
    return std::make_pair(seconds(std::chrono::steady_clock::now() - t0), marks);
  };

  // Each side the best of several runs, taken in turn, so that a moment
  // when the machine is busy elsewhere spoils neither figure.
  double bnd = 1e9, fig = 1e9;
  size_t hits = 0, hits2 = 0, marks = 0;
  for (int round = 0; round < 7; ++round) {
    auto [b1, h] = bound();
    auto [f, m] = split();
    bnd = std::min(bnd, b1);
    fig = std::min(fig, f);
    if (round == 0) hits = h, marks = m;
    hits2 = h;
  }
  if (marks != hits || hits2 != hits) {
    std::fprintf(stderr, "marks %zu, separators %zu, text %zu\n", marks, hits, textTaken);
    return 1;
  }
  const double mib = double(data.size()) / (1 << 20);
  std::printf("pyhost split: %.0f MiB/s (%.1f ms for %.0f MiB, %zu marks); memchr %.0f MiB/s; ratio %.2fx (goal 3x)\n",
              mib / fig, fig * 1e3, mib, marks, mib / bnd, fig / bnd);
  bench::Record("pyhost split", bench::Text("%.0f MiB/s", mib / fig), bench::Text("memchr %.0f MiB/s", mib / bnd),
                fig / bnd, "<= 3");
  return 0;
}
