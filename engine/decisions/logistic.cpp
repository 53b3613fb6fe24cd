// The logistic fit: full-batch Adam over the training rows, the gradient of
// every chunk of kChunk rows computed on any worker and the chunks added in
// chunk order, so the weights do not depend on the number of workers.
//
// Each chunk is also kept column by column, so that the scores of a block of
// rows are computed lane by lane: every lane is one row's own sum, added in
// index order, which is the same arithmetic as row by row, only wider.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/decisions/internal.h"

namespace quorl::decisions {

namespace {

// Rows whose scores are computed together: their sums stay in the first
// level cache for any number of labels the tests and benchmarks use.
constexpr size_t kBlock = 32;

struct Problem {
  const Matrix* x;
  std::span<const int> y;
  size_t k, dims, chunks;
  std::vector<std::vector<double>> columns;  // per chunk: dims rows of its rows' values
};

// The partial gradient of one chunk: k rows of dims, then k biases.
void chunkGradient(const Problem& pr, size_t c, const double* w, const double* b, double* gw, double* gb,
                   std::vector<double>& z, std::vector<double>& zi, std::vector<double>& p) {
  const size_t k = pr.k, dims = pr.dims;
  const size_t r0 = c * kChunk;
  const size_t len = std::min(kChunk, pr.x->Rows - r0);
  const double* cols = pr.columns[c].data();
  std::fill(gw, gw + k * dims, 0.0);
  std::fill(gb, gb + k, 0.0);

  for (size_t i0 = 0; i0 < len; i0 += kBlock) {
    const size_t n = std::min(kBlock, len - i0);
    // z[r * kBlock + ii]: label r's score of row i0 + ii.
    std::fill(z.begin(), z.end(), 0.0);
    for (size_t j = 0; j < dims; ++j) {
      const double* __restrict xj = cols + j * len + i0;
      for (size_t r = 0; r < k; ++r) {
        const double wj = w[r * dims + j];
        double* __restrict zr = z.data() + r * kBlock;
        for (size_t ii = 0; ii < n; ++ii) zr[ii] += wj * xj[ii];
      }
    }
    for (size_t ii = 0; ii < n; ++ii) {
      const size_t i = r0 + i0 + ii;
      for (size_t r = 0; r < k; ++r) zi[r] = z[r * kBlock + ii] + b[r];
      softmaxInto(zi, p);
      p[static_cast<size_t>(pr.y[i])] -= 1;
      const double* __restrict xi = pr.x->Data.data() + i * dims;
      for (size_t j = 0; j < k; ++j) {
        const double pj = p[j];
        double* __restrict g = gw + j * dims;
        for (size_t d = 0; d < dims; ++d) g[d] += xi[d] * pj;
        gb[j] += pj;
      }
    }
  }
}

}  // namespace

Fit logistic(const Matrix& x, std::span<const int> y, int kLabels, int64_t steps, double lr, double wd,
             int workers) {
  Problem pr;
  pr.x = &x;
  pr.y = y;
  pr.k = static_cast<size_t>(kLabels);
  pr.dims = x.Cols;
  pr.chunks = (x.Rows + kChunk - 1) / kChunk;
  pr.columns.resize(pr.chunks);
  for (size_t c = 0; c < pr.chunks; ++c) {
    const size_t r0 = c * kChunk, len = std::min(kChunk, x.Rows - r0);
    auto& cols = pr.columns[c];
    cols.resize(len * pr.dims);
    for (size_t i = 0; i < len; ++i)
      for (size_t j = 0; j < pr.dims; ++j) cols[j * len + i] = x.Data[(r0 + i) * pr.dims + j];
  }

  const size_t k = pr.k, dims = pr.dims, nw = k * dims;
  std::vector<double> w(nw), b(k), mw(nw), vw(nw), mb(k), vb(k), gw(nw), gb(k);
  // Every chunk's partials, allocated once and reused by every step.
  std::vector<double> partW(pr.chunks * nw), partB(pr.chunks * k);
  double b1t = 1, b2t = 1;
  const auto n = static_cast<double>(x.Rows);
  const size_t threads = std::min<size_t>(pr.chunks, static_cast<size_t>(std::max(1, workers)));

  // The workers live for the whole fit and take the chunks of one step each
  // time the step number moves on; the calling thread works too.
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<double> z(k * kBlock), zi(k), p(k);
    for (size_t c; (c = next.fetch_add(1)) < pr.chunks;)
      chunkGradient(pr, c, w.data(), b.data(), partW.data() + c * nw, partB.data() + c * k, z, zi, p);
  };
  std::mutex mu;
  std::condition_variable wake, finished;
  int64_t step = 0;
  size_t busy = 0;
  bool stop = false;
  std::vector<std::jthread> pool;
  try {
    for (size_t i = 1; i < threads; ++i)
      pool.emplace_back([&] {
        for (int64_t seen = 0;;) {
          {
            std::unique_lock lock(mu);
            wake.wait(lock, [&] { return stop || step != seen; });
            if (stop) return;
            seen = step;
          }
          work();
          std::lock_guard lock(mu);
          if (--busy == 0) finished.notify_one();
        }
      });
  } catch (const std::system_error&) {
    // No thread to spare: the workers there are take every chunk.
  }
  struct Stop {
    std::mutex& mu;
    std::condition_variable& wake;
    bool& stop;
    ~Stop() {
      std::lock_guard lock(mu);
      stop = true;
      wake.notify_all();
    }
  } stopAtEnd{mu, wake, stop};

  for (int64_t t = 1; t <= steps; ++t) {
    {
      std::lock_guard lock(mu);
      next = 0;
      busy = pool.size();
      step = t;
    }
    wake.notify_all();
    work();
    {
      std::unique_lock lock(mu);
      finished.wait(lock, [&] { return busy == 0; });
    }

    std::fill(gw.begin(), gw.end(), 0.0);
    std::fill(gb.begin(), gb.end(), 0.0);
    b2t *= 0.999;
    b1t *= 0.9;
    for (size_t c = 0; c < pr.chunks; ++c) {
      const double* pw = partW.data() + c * nw;
      for (size_t i = 0; i < nw; ++i) gw[i] += pw[i];
      const double* pb = partB.data() + c * k;
      for (size_t r = 0; r < k; ++r) gb[r] += pb[r];
    }

    for (size_t r = 0; r < k; ++r) {
      for (size_t d = 0; d < dims; ++d) {
        const size_t i = r * dims + d;
        const double g = gw[i] / n + w[i] * wd;
        mw[i] = 0.1 * g + 0.9 * mw[i];
        vw[i] = g * (0.001 * g) + 0.999 * vw[i];
        w[i] -= (mw[i] / (1 - b1t)) * lr / (std::sqrt(vw[i] / (1 - b2t)) + 1e-8);
      }
      const double g = gb[r] / n;
      mb[r] = 0.1 * g + 0.9 * mb[r];
      vb[r] = g * (0.001 * g) + 0.999 * vb[r];
      b[r] -= (mb[r] / (1 - b1t)) * lr / (std::sqrt(vb[r] / (1 - b2t)) + 1e-8);
    }
  }

  Fit f;
  f.W.resize(k);
  for (size_t r = 0; r < k; ++r) f.W[r].assign(w.begin() + static_cast<ptrdiff_t>(r * dims),
                                               w.begin() + static_cast<ptrdiff_t>((r + 1) * dims));
  f.B = std::move(b);
  return f;
}

}  // namespace quorl::decisions
