// The fixed shares of examples, by the hash of their ids.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>

#include "engine/decisions/internal.h"

namespace quorl::decisions {

int Bucket(std::string_view id) {
  const base::Hash32 h = base::Sha256(id);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | h[static_cast<size_t>(i)];
  return static_cast<int>(v % 5);
}

namespace {

// Vectors compared by their bit patterns, so that the order is total even
// with NaN in them.
bool vectorLess(std::span<const double> a, std::span<const double> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) {
    return std::bit_cast<uint64_t>(x) < std::bit_cast<uint64_t>(y);
  });
}

}  // namespace

std::vector<size_t> idOrder(std::span<const Example> examples) {
  // Ids are the order; the rest only settles examples that share an id, so
  // that no input order can change a share's order.
  std::vector<size_t> order(examples.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    const Example& a = examples[i];
    const Example& b = examples[j];
    if (a.ID != b.ID) return a.ID < b.ID;
    if (a.Label != b.Label) return a.Label < b.Label;
    if (vectorLess(a.Vector, b.Vector)) return true;
    if (vectorLess(b.Vector, a.Vector)) return false;
    return a.Source < b.Source;
  });
  return order;
}

Shares Split(std::span<const Example> examples) {
  Shares s;
  for (size_t i : idOrder(examples)) {
    switch (Bucket(examples[i].ID)) {
      case BucketHeldOut: s.HeldOut.push_back(examples[i]); break;
      case BucketCalibration: s.Calibration.push_back(examples[i]); break;
      default: s.Training.push_back(examples[i]); break;
    }
  }
  return s;
}

}  // namespace quorl::decisions
