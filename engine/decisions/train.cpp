// Training: checks of the examples, the data digest, prototype heads, the
// choice of weight decay and the temperature fit.
#include <openssl/evp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>

#include "engine/decisions/internal.h"
#include "engine/hostres/hostres.h"

namespace quorl::decisions {

// Never below 1, even if the host reports no cores, so Train can pass the result straight to
// logistic as a worker count.
int processors() {
  return static_cast<int>(std::max<int64_t>(1, hostres::SystemHost()->Cores()));
}

// Hashes ID, a 0 byte, label, a 0 byte and the raw vector for each example, and a 1 byte after
// each list. That closing byte makes an example that moves from one list to the other change the
// digest. The order of examples counts too, so Train passes lists already in id order.
std::string digest(std::span<const std::span<const Example* const>> lists) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  const uint8_t zero = 0, one = 1;
  std::vector<uint8_t> buf;
  for (const auto& list : lists) {
    for (const Example* e : list) {
      const Example& ex = *e;
      EVP_DigestUpdate(ctx.get(), ex.ID.data(), ex.ID.size());
      EVP_DigestUpdate(ctx.get(), &zero, 1);
      EVP_DigestUpdate(ctx.get(), ex.Label.data(), ex.Label.size());
      EVP_DigestUpdate(ctx.get(), &zero, 1);
      buf.resize(8 * ex.Vector.size());
      for (size_t i = 0; i < ex.Vector.size(); ++i) {
        const auto bits = std::bit_cast<uint64_t>(ex.Vector[i]);
        // Lowest byte first whatever the host's byte order: 1.0 goes in as 00 00 00 00 00 00 F0
        // 3F.
        for (int b = 0; b < 8; ++b) buf[8 * i + static_cast<size_t>(b)] = static_cast<uint8_t>(bits >> (8 * b));
      }
      EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
    }
    EVP_DigestUpdate(ctx.get(), &one, 1);
  }
  uint8_t sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  // Only the first 16 bytes of the hash are kept, which gives 32 hexadecimal digits.
  return base::HexEncode(std::span<const uint8_t>(sum, 16));
}

// Row c of W is the mean of class c's vectors scaled to unit length, and the biases stay 0.
// Vectors [3,0] and [3,8] have mean [3,4] and norm 5, so the row is [0.6,0.8]. Every y[i] must lie
// in [0, k), because it indexes W and count directly.
Fit prototype(const Matrix& x, std::span<const int> y, int k) {
  Fit f;
  f.W.assign(static_cast<size_t>(k), Vector(x.Cols, 0.0));
  f.B.assign(static_cast<size_t>(k), 0.0);
  std::vector<int64_t> count(static_cast<size_t>(k));
  for (size_t i = 0; i < x.Rows; ++i) {
    auto& row = f.W[static_cast<size_t>(y[i])];
    const auto xi = x.Row(i);
    for (size_t d = 0; d < x.Cols; ++d) row[d] += xi[d];
    ++count[static_cast<size_t>(y[i])];
  }
  for (size_t c = 0; c < f.W.size(); ++c) {
    // A label without training examples keeps its zero row; dividing by its count would fill the
    // row with NaN.
    if (count[c] == 0) continue;
    auto& row = f.W[c];
    const auto n = static_cast<double>(count[c]);
    for (double& w : row) w /= n;
    double sq = 0;
    for (double w : row) sq += w * w;
    const double norm = std::sqrt(sq);
    // The small term keeps the division finite when the mean is zero, as for [1,0] and [-1,0].
    for (double& w : row) w /= norm + 1e-12;
  }
  return f;
}

// Golden-section search for the temperature with the least mean log loss on the given examples. x
// must not be empty, since the loss is divided by its size.
double fitTemperature(const Head& h, std::span<const std::span<const double>> x, std::span<const int> y) {
  const size_t k = h.W.size();
  // The logits at temperature 1, once; each trial temperature divides them.
  std::vector<Vector> logits(x.size(), Vector(k));
  Vector p(k), z(k);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t c = 0; c < k; ++c) logits[i][c] = (dot(h.W[c], x[i]) + h.B[c]) / 1.0;

  auto objective = [&](double lt) {
    // The search runs on the logarithm, so the temperature stays positive: from about 0.000335 at
    // -8 to about 54.6 at 4.
    const double t = pexp(lt);
    double loss = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      for (size_t c = 0; c < k; ++c) z[c] = logits[i][c] / t;
      softmaxInto(z, p);
      loss += -plog(p[static_cast<size_t>(y[i])] + 1e-12);
    }
    return loss / static_cast<double>(x.size());
  };

  double lo = -8, hi = 4;
  const double g = 0.6180339887498949;
  // The first two trial points are about -3.416 and -0.584.
  double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
  for (int round = 0; round < 60; ++round) {
    // Each round keeps about 0.618 of the interval, so 60 rounds shrink its width from 12 to about
    // 3.5e-12. A tie raises lo, towards higher temperatures.
    if (objective(x1) < objective(x2)) hi = x2;
    else lo = x1;
    x1 = hi - g * (hi - lo);
    x2 = lo + g * (hi - lo);
  }
  return pexp((lo + hi) * 0.5);
}

namespace {

// `[a b]` with each label quoted, as %q shows a list.
std::string quotedList(std::span<const std::string> labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ' ';
    out += base::Quote(labels[i]);
  }
  return out + "]";
}

// How many calibration examples the fit labels right at temperature 1.
int64_t calibrationRight(const Head& h, std::span<const std::span<const double>> x, std::span<const int> y) {
  Vector z(h.W.size()), p(h.W.size());
  int64_t right = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (probs(h, x[i], z, p) == y[i]) ++right;
  return right;
}

}  // namespace

// Checks the input, fits the weights on the training share, then uses the calibration share to
// choose the decay and fit the temperature. Held-out examples take no part beyond the count in one
// message.
base::Result<Head> Train(std::string_view decision, std::string_view type, std::string_view embedder,
                         std::span<const std::string> labels, std::span<const Example> examples,
                         const Options& options) {
  if (labels.size() < 2) return base::Failf("a decision needs at least two answers, got %d", labels.size());
  std::map<std::string, int, std::less<>> index;
  // A label's position becomes its class number and its row in W, so a repeated label would leave
  // a row that no example could reach.
  for (size_t c = 0; c < labels.size(); ++c)
    if (!index.emplace(labels[c], static_cast<int>(c)).second)
      return base::Failf("answer %q listed twice", labels[c]);

  // The shares as Split makes them, without copying the vectors.
  std::vector<const Example*> training, calibration;
  // Going by id rather than by input order gives the gradient sums and the digest the same order
  // however the caller arranged the examples.
  for (size_t i : idOrder(examples)) {
    const int b = Bucket(examples[i].ID);
    if (b == BucketCalibration) calibration.push_back(&examples[i]);
    else if (b != BucketHeldOut) training.push_back(&examples[i]);
  }
  if (training.empty())
    return base::Failf(
        "no examples in the training buckets (%d examples in all; a fifth are held out and a fifth calibrate)",
        examples.size());
  const size_t dims = training.front()->Vector.size();
  if (dims == 0) return base::Failf("example %q has no vector", training.front()->ID);

  std::vector<int> trainY, calY;
  // The training list goes first, so its errors are reported before those of calibration. Each
  // class number lands at the same position as its example, which the fits below rely on.
  for (auto* list : {&training, &calibration}) {
    auto& ys = list == &training ? trainY : calY;
    for (const Example* e : *list) {
      const Example& ex = *e;
      // The matrix is one flat array, so a row of another length would shift all rows after it.
      if (ex.Vector.size() != dims)
        return base::Failf("example %q has a %d-dimension vector, others %d: two embedders", ex.ID, ex.Vector.size(),
                           dims);
      auto it = index.find(ex.Label);
      if (it == index.end())
        return base::Failf("example %q is labelled %q, not one of the decision's answers %s", ex.ID, ex.Label,
                           quotedList(labels));
      ys.push_back(it->second);
    }
  }

  Head h;
  h.Format = 1;
  h.Decision = decision;
  h.Type = type;
  h.Embedder = embedder;
  h.Labels.assign(labels.begin(), labels.end());
  h.Dims = static_cast<int64_t>(dims);
  // Stays 1 when there are too few calibration examples for a fit, which leaves the logits as they
  // are.
  h.T = 1;
  h.Train.Examples = static_cast<int64_t>(training.size());
  h.Train.Calibration = static_cast<int64_t>(calibration.size());
  const std::span<const Example* const> lists[] = {training, calibration};
  h.Train.Digest = digest(lists);

  Matrix x;
  x.Rows = training.size();
  x.Cols = dims;
  x.Data.reserve(x.Rows * x.Cols);
  for (const Example* ex : training) x.Data.insert(x.Data.end(), ex->Vector.begin(), ex->Vector.end());
  std::vector<std::span<const double>> calX;
  calX.reserve(calibration.size());
  for (const Example* ex : calibration) calX.push_back(ex->Vector);

  const int k = static_cast<int>(labels.size());
  // Below MinCalibration both uses of the calibration share are dropped: only the first decay is
  // tried and T stays 1.
  const bool calibrate = calX.size() >= static_cast<size_t>(MinCalibration);
  if (options.Kind.empty() || options.Kind == "logistic") {
    h.Kind = "logistic";
    const int64_t steps = options.Steps < 1 ? 400 : options.Steps;
    const double lr = options.LR > 0 ? options.LR : 0.05;
    std::span<const double> decays = options.WeightDecays.empty() ? DefaultWeightDecays : options.WeightDecays;
    if (!calibrate) decays = decays.first(1);
    const int workers = options.Workers > 0 ? options.Workers : processors();
    // Starts below any possible score, so the first fit is kept even with none right. Scores of
    // 25, 27 and 27 would keep the second decay.
    int64_t bestRight = -1;
    for (double wd : decays) {
      Fit f = logistic(x, trainY, k, steps, lr, wd, workers);
      Head trial = h;
      trial.W = std::move(f.W);
      trial.B = std::move(f.B);
      // Only a strictly better fit replaces the kept one: ties keep the
      // earlier, larger decay.
      const int64_t right = decays.size() > 1 ? calibrationRight(trial, calX, calY) : 0;
      if (right > bestRight) {
        bestRight = right;
        h.W = std::move(trial.W);
        h.B = std::move(trial.B);
        h.Train.WeightDecay = wd;
      }
    }
    h.Train.Steps = steps;
    h.Train.LR = lr;
  } else if (options.Kind == "prototype") {
    h.Kind = "prototype";
    Fit f = prototype(x, trainY, k);
    h.W = std::move(f.W);
    h.B = std::move(f.B);
  } else {
    return base::Failf("unknown head %q (prototype or logistic)", options.Kind);
  }

  // Comes last because it reads the final W and B. Dividing by a positive temperature keeps the
  // order of the logits, so it can't upset the choice of decay made at temperature 1.
  if (calibrate) h.T = fitTemperature(h, calX, calY);
  return h;
}

}  // namespace quorl::decisions
