// Held-out metrics: accuracy, macro F1, calibration error over 15 bins,
// Brier score and the share answered at a threshold.
#include <algorithm>
#include <cmath>
#include <map>

#include "engine/decisions/internal.h"

namespace quorl::decisions {

// Each example goes through Head::Decide once, and the metrics come from the tallies of that one
// loop. An empty span returns early with only N and the threshold set, since the divisions by n
// need at least one example.
base::Result<Metrics> EvalOn(const Head& head, std::span<const Example> examples, double abstain) {
  Metrics m;
  m.AbstainAt = abstain;
  m.N = static_cast<int64_t>(examples.size());
  if (examples.empty()) return m;

  std::map<std::string, size_t, std::less<>> index;
  for (size_t c = 0; c < head.Labels.size(); ++c) index[head.Labels[c]] = c;
  const size_t k = head.Labels.size();
  std::vector<int64_t> tp(k), fp(k), fn(k);
  std::vector<int64_t> binN(ConfidenceBins), binOK(ConfidenceBins);
  std::vector<double> binConf(ConfidenceBins);
  int64_t right = 0, answered = 0, answeredOK = 0;
  double brier = 0;

  for (const Example& ex : examples) {
    auto it = index.find(ex.Label);
    if (it == index.end()) continue;
    const size_t y = it->second;
    auto d = head.Decide(ex.Vector);
    if (!d) return base::Fail(d.error());
    const auto i = static_cast<size_t>(d->Index);
    const double p = d->P;
    if (i == y) {
      ++right;
      ++tp[y];
    } else {
      // One wrong answer counts twice: against the label chosen and against the label missed.
      ++fp[i];
      ++fn[y];
    }
    for (size_t c = 0; c < k; ++c) {
      const double diff = d->Probs[c] - (c == y ? 1.0 : 0.0);
      brier += diff * diff;
    }
    // A NaN probability (from a head whose scores overflow) lands in bin 0.
    double b = std::ceil(15 * p) - 1;
    // Bins are open below and closed above: p = 0.5 gives ceil(7.5) - 1 = 7, p = 1 gives 14, and p
    // = 0 gives -1, which this test lifts to 0.
    if (!(b >= 0)) b = 0;
    if (b > ConfidenceBins - 1) b = ConfidenceBins - 1;
    const auto bin = static_cast<size_t>(b);
    ++binN[bin];
    binConf[bin] += p;
    if (i == y) ++binOK[bin];
    if (p >= abstain) {
      ++answered;
      if (i == y) ++answeredOK;
    }
  }

  const auto n = static_cast<double>(m.N);
  m.Accuracy = static_cast<double>(right) / n;
  m.Brier = brier / n;

  double f1 = 0;
  int64_t labelsSeen = 0;
  for (size_t c = 0; c < k; ++c) {
    // A label neither present nor predicted has no F1 and stays out of the mean. With tp 3, fp 1
    // and fn 2 a label scores 6 / 9, about 0.667.
    if (tp[c] + fp[c] + fn[c] < 1) continue;
    f1 += 2.0 * static_cast<double>(tp[c]) / static_cast<double>(2 * tp[c] + fp[c] + fn[c]);
    ++labelsSeen;
  }
  m.MacroF1 = labelsSeen ? f1 / static_cast<double>(labelsSeen) : 0;

  for (size_t b = 0; b < binN.size(); ++b) {
    if (binN[b] == 0) continue;
    const auto nb = static_cast<double>(binN[b]);
    // A bin's gap between accuracy and mean confidence is weighted by its share of n: 3 right of 4
    // with confidences summing to 3.6 gives |0.75 - 0.9| * 4 / n.
    m.ECE += std::fabs(static_cast<double>(binOK[b]) / nb - binConf[b] / nb) * (nb / n);
  }

  m.Answered = static_cast<double>(answered) / n;
  m.AnsweredOK = answered ? static_cast<double>(answeredOK) / static_cast<double>(answered) : 0;
  return m;
}

base::Result<Metrics> Eval(const Head& head, std::span<const Example> examples, double abstain) {
  // Only the held-out share is copied, in the order Split gives it.
  std::vector<Example> held;
  // The sorted order also fixes the order in which EvalOn adds its floating-point sums.
  for (size_t i : idOrder(examples))
    if (Bucket(examples[i].ID) == BucketHeldOut) held.push_back(examples[i]);
  return EvalOn(head, held, abstain);
}

}  // namespace quorl::decisions
