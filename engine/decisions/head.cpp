// Deciding: scores, softmax and the fixed forms of an answer.
#include <bit>
#include <cstdint>

#include "engine/decisions/internal.h"

namespace quorl::decisions {

// Subtracting the largest score first makes its exponential exactly 1, so with finite scores the
// sum is at least 1 and no term overflows. For scores 1, 3, 3 the strict comparison keeps index 1,
// and p is about 0.063, 0.468, 0.468.
int softmaxInto(std::span<const double> z, std::span<double> p) {
  int best = 0;
  for (size_t c = 1; c < z.size(); ++c)
    if (z[c] > z[static_cast<size_t>(best)]) best = static_cast<int>(c);
  double sum = 0;
  for (size_t c = 0; c < z.size(); ++c) {
    p[c] = pexp(z[c] - z[static_cast<size_t>(best)]);
    sum += p[c];
  }
  for (size_t c = 0; c < z.size(); ++c) p[c] /= sum;
  return best;
}

int probs(const Head& h, std::span<const double> v, std::span<double> z, std::span<double> p) {
  // dot runs over the length of the weight row, so v must be at least that long; Decide's length
  // check ensures it for heads that passed ParseHead.
  for (size_t c = 0; c < h.W.size(); ++c) z[c] = (dot(h.W[c], v) + h.B[c]) / h.T;
  return softmaxInto(z, p);
}

base::Result<Decision> Head::Decide(std::span<const double> v) const {
  if (static_cast<int64_t>(v.size()) != Dims)
    return base::Failf("a %d-dimension vector for a head over %d (%s): not this embedder's", v.size(), Dims,
                       Embedder);
  Vector z(Labels.size());
  decisions::Decision d;
  d.Probs.resize(Labels.size());
  d.Index = probs(*this, v, z, d.Probs);
  d.Answer = Labels[static_cast<size_t>(d.Index)];
  d.P = d.Probs[static_cast<size_t>(d.Index)];
  return d;
}

// Labels count as ranks from 1: p of 0.2, 0.3, 0.5 gives 0.2 + 0.6 + 1.5 = 2.3.
double Head::Expected(std::span<const double> p) const {
  double e = 0;
  for (size_t c = 0; c < p.size(); ++c) e += static_cast<double>(c + 1) * p[c];
  return e;
}

// Shifting writes the low byte first whatever the machine's byte order; three probabilities give 4
// + 24 = 28 bytes.
base::Bytes Decision::Bits() const {
  base::Bytes out;
  out.reserve(4 + 8 * Probs.size());
  const auto index = static_cast<uint32_t>(Index);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(index >> (8 * i)));
  for (double p : Probs) {
    const auto bits = std::bit_cast<uint64_t>(p);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return out;
}

}  // namespace quorl::decisions
