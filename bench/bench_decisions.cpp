// Decision heads: deciding 384-number vectors with 2 and 16 labels, beside
// the bare dot products every answer needs; our exponential beside the C
// library's; and training a two-label head on 10,000 examples, beside NumPy
// (Debian's /usr/bin/python3 with python3-numpy, one thread) doing the same
// 400 full-batch Adam steps on the same training rows, and solving the same
// head by least squares. One-thread figures are processor time on both
// sides, so that a busy machine slows neither more than the other.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"

namespace b = quorl::base;
namespace d = quorl::decisions;

namespace {

// kSteps reaches only the NumPy script; Train is not given it, so the comparison holds only while
// the trainer's own step count is the same.
constexpr int kDims = 384, kExamples = 10000, kSteps = 400;

// Keeps the top 53 bits of a draw, as many as a double's significand holds, scales them to [0, 1)
// and stretches that to [-1, 1). A draw of 2^63 becomes 2^52, then 0.5, then 0.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53 * 2 - 1; }

// Labels, W and B grow together, so index c means the same class in all three. Weights fall in
// [-0.1, 0.1) and biases in [-1, 1).
d::Head randomHead(int k, std::mt19937_64& rng) {
  d::Head h;
  h.Embedder = "bge-small";
  h.Dims = kDims;
  for (int c = 0; c < k; ++c) {
    h.Labels.push_back("l" + std::to_string(c));
    d::Vector row(kDims);
    for (double& w : row) w = unit(rng) * 0.1;
    h.W.push_back(row);
    h.B.push_back(unit(rng));
  }
  return h;
}

// Seeding with k gives the same head and vectors on every run for a given label count.
void decideLine(int k) {
  std::mt19937_64 rng(k);
  const d::Head h = randomHead(k, rng);
  std::vector<d::Vector> vs(2000, d::Vector(kDims));
  for (auto& v : vs)
    for (double& x : v) x = unit(rng);
  constexpr int kRounds = 20;
  // Both timed loops add into sink, and the test at the end reads it, so the compiler can't drop
  // the work as unused.
  double sink = 0;
  const double decide = bench::Best(3, [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const auto& v : vs) sink += h.Decide(v)->P;
  });
  // One inner product per class row, so k times 384 multiply-adds a vector, with no bias, softmax
  // or choice of label.
  const double dots = bench::Best(3, [&] {
    for (int r = 0; r < kRounds; ++r)
      for (const auto& v : vs)
        for (const auto& row : h.W) sink += std::inner_product(row.begin(), row.end(), v.begin(), 0.0);
  });
  // 20 rounds of 2,000 vectors make 40,000 decisions per timed run. The two figures printed are
  // rates, but the ratio is time over time, so above 1 means Decide is slower than the dot
  // products.
  const double n = double(kRounds) * double(vs.size());
  bench::Line("Decide, D 384, k " + std::to_string(k), n / decide, "vectors/s", "the bare dot products", n / dots,
              decide / dots, "-");
  if (sink == 42) std::puts("");
}

void expLine() {
  std::vector<double> xs(1 << 16);
  std::mt19937_64 rng(3);
  // Arguments spread over [-30, 30), so both functions meet tiny and huge results alike.
  for (double& x : xs) x = unit(rng) * 30;
  double sink = 0;
  constexpr int kRounds = 100;
  const double ours = bench::Best(3, [&] {
    for (int r = 0; r < kRounds; ++r)
      for (double x : xs) sink += d::pexp(x);
  });
  const double libc = bench::Best(3, [&] {
    for (int r = 0; r < kRounds; ++r)
      for (double x : xs) sink += std::exp(x);
  });
  // 100 rounds of 65,536 values are 6,553,600 calls, which turns seconds per run into nanoseconds
  // per call.
  const double n = double(kRounds) * double(xs.size());
  bench::Line("pexp", ours / n * 1e9, "ns", "std::exp", libc / n * 1e9, ours / libc, "<= 3");
  if (sink == 42) std::puts("");
}

// The NumPy side: the same rows, 400 Adam steps of the softmax gradient
// with the same settings, and a least-squares fit to ±1 targets.
constexpr const char* kNumpy = R"(
import sys, time
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, int(sys.argv[3]))
y = np.fromfile(sys.argv[2], dtype=np.int32)
n, dims = x.shape
k = 2
t0 = time.process_time()
w = np.zeros((k, dims)); b = np.zeros(k)
mw = np.zeros_like(w); vw = np.zeros_like(w); mb = np.zeros(k); vb = np.zeros(k)
b1t = b2t = 1.0
onehot = np.eye(k)[y]
for t in range(int(sys.argv[4])):
    z = x @ w.T + b
    z -= z.max(axis=1, keepdims=True)
    p = np.exp(z); p /= p.sum(axis=1, keepdims=True)
    p -= onehot
    gw = p.T @ x / n + w * 1e-4; gb = p.sum(axis=0) / n
    b1t *= 0.9; b2t *= 0.999
    mw = 0.1 * gw + 0.9 * mw; vw = gw * (0.001 * gw) + 0.999 * vw
    w -= (mw / (1 - b1t)) * 0.05 / (np.sqrt(vw / (1 - b2t)) + 1e-8)
    mb = 0.1 * gb + 0.9 * mb; vb = gb * (0.001 * gb) + 0.999 * vb
    b -= (mb / (1 - b1t)) * 0.05 / (np.sqrt(vb / (1 - b2t)) + 1e-8)
fit = time.process_time() - t0
t0 = time.process_time()
a = np.hstack([x, np.ones((n, 1))])
np.linalg.lstsq(a, np.where(y == 1, 1.0, -1.0), rcond=None)
lstsq = time.process_time() - t0
print(fit, lstsq)
)";

// Builds one labelled set, fits it with Train and with the NumPy script, and prints three ratios.
// The script gets its rows through files in a temporary directory, removed before the results are
// printed.
void trainLines() {
  std::mt19937_64 rng(17);
  // Centre coordinates stay within 0.2 of zero while the noise added below reaches 1, so no single
  // coordinate separates the classes; the fit has to combine many.
  d::Vector centre[2] = {d::Vector(kDims), d::Vector(kDims)};
  for (auto& c : centre)
    for (double& v : c) v = unit(rng) * 0.2;
  std::vector<d::Example> ex;
  // Odd i gives "yes" and even i "no", so each label gets 5,000 examples.
  for (int i = 0; i < kExamples; ++i) {
    d::Example e{.ID = "e" + std::to_string(i), .Vector = d::Vector(kDims), .Label = i % 2 ? "yes" : "no",
                 .Source = ""};
    for (int j = 0; j < kDims; ++j) e.Vector[size_t(j)] = centre[i % 2][size_t(j)] + unit(rng);
    ex.push_back(std::move(e));
  }
  const std::vector<std::string> labels = {"no", "yes"};

  // The training rows exactly as the fit sees them.
  const auto shares = d::Split(ex);
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and base may be
  // copied from it only afterwards.
  char dir[] = "/tmp/bench-decisions-XXXXXX";
  if (!::mkdtemp(dir)) return;
  const std::string base = dir;
  {
    // The inner block closes both streams at its end, which flushes the rows to disk before Python
    // opens the files.
    std::ofstream xs(base + "/x.f64", std::ios::binary), ys(base + "/y.i32", std::ios::binary);
    for (const auto& e : shares.Training) {
      // Raw doubles with no header: the script recovers the row count by reshaping to kDims
      // columns.
      xs.write(reinterpret_cast<const char*>(e.Vector.data()), std::streamsize(e.Vector.size() * sizeof(double)));
      // 0 for "no" and 1 for "yes", the positions in labels; the script uses them as row indexes
      // into an identity matrix.
      const int32_t y = e.Label == "yes";
      ys.write(reinterpret_cast<const char*>(&y), sizeof y);
    }
    std::ofstream(base + "/fit.py") << kNumpy;
  }

  d::Options one;
  // The same 1e-4 the script multiplies w by in its gradient; change both together. As the only
  // candidate, it keeps Train to one setting.
  one.WeightDecays = {1e-4};
  one.Workers = 1;
  double ours1 = 1e300;
  for (int i = 0; i < 2; ++i) {
    // Processor time, to match the script's process_time.
    const double c0 = bench::CpuSeconds();
    (void)d::Train("b", "noul", "e", labels, ex, one);
    ours1 = std::min(ours1, bench::CpuSeconds() - c0);
  }
  d::Options all = one;
  all.Workers = 0;
  const double oursAll = bench::Best(2, [&] { (void)d::Train("b", "noul", "e", labels, ex, all); });

  double npFit = 0, npLstsq = 0;
  // process_time adds up the time of all threads in the process, so the math libraries are held to
  // one thread for a one-thread figure.
  const std::string cmd = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 " + base + "/fit.py " + base +
                          "/x.f64 " + base + "/y.i32 " + std::to_string(kDims) + " " + std::to_string(kSteps);
  for (int i = 0; i < 2; ++i) {
    FILE* p = ::popen(cmd.c_str(), "r");
    double f = 0, l = 0;
    // The script prints the Adam time, then the least-squares time; anything short of two numbers
    // counts as failure, including a Python that could not start.
    const bool ok = p && std::fscanf(p, "%lf %lf", &f, &l) == 2;
    if (p) ::pclose(p);
    if (!ok) {
      std::printf("NumPy fit: failed (is python3-numpy installed?)\n");
      break;
    }
    // Zero stands for no figure yet; a plain min would keep it for good.
    npFit = npFit == 0 ? f : std::min(npFit, f);
    npLstsq = npLstsq == 0 ? l : std::min(npLstsq, l);
  }
  // Reached after a failed run too, since the break leaves only the loop.
  std::filesystem::remove_all(base);

  const std::string what = "Train 10,000 examples (" + std::to_string(shares.Training.size()) + " rows), D 384, 400 steps";
  bench::Line(what + ", one thread (cpu)", ours1, "s", "NumPy, same steps, one thread (cpu)", npFit, ours1 / npFit, "<= 2");
  // Wall time against processor time, so this ratio has no goal.
  bench::Line(what + ", every processor (wall)", oursAll, "s", "NumPy, same steps, one thread (cpu)", npFit, oursAll / npFit, "-");
  bench::Line(what + ", one thread (cpu)", ours1, "s", "NumPy least squares, one thread (cpu)", npLstsq, ours1 / npLstsq, "-");
}

}  // namespace

int main() {
  decideLine(2);
  decideLine(16);
  expLine();
  trainLines();
}
