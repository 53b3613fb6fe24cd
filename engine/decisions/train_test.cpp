/*
 * Checks training from its refusals up to the exact bytes of a finished head. Most tests draw
 * seeded synthetic examples, train on them and look at the head or its marshalled text. Exactness
 * is tested in three ways: against a plain C++ fit, against a stored head and against a Python
 * program, the last two covering the decay and temperature as well. Because a change in the order
 * of additions can alter the last bit of a sum, the reference loops here must keep their exact
 * grouping and order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/json/json.h"

#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"

namespace quorl::decisions {
namespace {

// Uniform in [-1, 1) from the generator's raw bits, so that every platform
// draws the same numbers.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53 * 2 - 1; }

// n examples of the given labels round one centre per label in `dims`
// dimensions, with ids "<prefix><i>"; share[c] is how many of every
// sum(share) examples carry label c.
std::vector<Example> blobs(int n, const std::vector<std::string>& labels, int dims, uint64_t seed, double spread,
                           std::vector<int> share = {}, const std::string& prefix = "e") {
  // The centres are drawn first and the examples after them, one by one. With the same seed,
  // labels, dimensions and spread, a larger n therefore only appends examples and leaves the
  // earlier ones unchanged.
  std::mt19937_64 rng(seed);
  if (share.empty()) share.assign(labels.size(), 1);
  std::vector<Vector> centres(labels.size(), Vector(static_cast<size_t>(dims)));
  for (auto& c : centres)
    for (double& v : c) v = unit(rng);
  // Shares {4, 1} give the cycle 0 0 0 0 1: examples 0 to 3 carry the first label, 4 the second,
  // and 5 starts again.
  std::vector<int> cycle;
  for (size_t c = 0; c < share.size(); ++c) cycle.insert(cycle.end(), static_cast<size_t>(share[c]), int(c));
  std::vector<Example> out;
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<size_t>(cycle[static_cast<size_t>(i) % cycle.size()]);
    Example ex{.ID = base::Sprintf("%s%d", prefix, i), .Vector = Vector(static_cast<size_t>(dims)),
               .Label = labels[c], .Source = "test"};
    // Each coordinate lies within spread of its centre, so a small spread keeps the classes apart
    // and a large one makes them overlap.
    for (int d = 0; d < dims; ++d) ex.Vector[static_cast<size_t>(d)] = centres[c][static_cast<size_t>(d)] + spread * unit(rng);
    out.push_back(std::move(ex));
  }
  return out;
}

// Examples whose ids fall in the given shares: `training` of them in the
// training share and `calibration` in the calibration share.
std::vector<Example> inShares(size_t training, size_t calibration, const std::vector<std::string>& labels, int dims,
                              std::vector<int> share) {
  // Buckets follow from the ids and can't be ordered up front, so ten times the wanted number is
  // drawn and the surplus dropped. For 120 and 29 the pool holds 1490 examples.
  std::vector<Example> pool = blobs(int(10 * (training + calibration)), labels, dims, 5, 0.6, std::move(share));
  std::vector<Example> out;
  size_t t = 0, c = 0;
  for (auto& ex : pool) {
    const int b = Bucket(ex.ID);
    if (b >= 2 && t < training) {
      ++t;
      out.push_back(std::move(ex));
    } else if (b == BucketCalibration && c < calibration) {
      ++c;
      out.push_back(std::move(ex));
    }
  }
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_EQ(t, training);
  EXPECT_EQ(c, calibration);
  return out;
}

// Puts a failure into the same string as a success, so one comparison covers both. Two equal
// failures would also compare equal, so callers first check that the expected text doesn't start
// with ERR.
std::string marshal(const base::Result<Head>& h) {
  if (!h) return "ERR " + h.error().Message();
  auto out = h->Marshal();
  return out ? *out : "ERR " + out.error().Message();
}

// The order matters: a, b and c become classes 0, 1 and 2.
const std::vector<std::string> kABC = {"a", "b", "c"};

// Zero steps asks Train for its own default of 400.
Options opts(std::string kind, int64_t steps = 0) {
  Options o;
  o.Kind = std::move(kind);
  o.Steps = steps;
  return o;
}

// Each row gives an input and the exact message expected. An empty message means that training
// must succeed, as in the held-out row, whose odd vector length and unknown label go unnoticed.
TEST(DecisionsTrain, Refusals) {
  auto one = [](std::string id, Vector v, std::string label) {
    return Example{.ID = std::move(id), .Vector = std::move(v), .Label = std::move(label), .Source = ""};
  };
  // "abc" trains, "a" is held out; the calibration and held-out ids below
  // were picked by their buckets.
  std::vector<std::string> cal, held;
  // Tries q0, q1 and so on until each of the two shares has two ids, so the test doesn't hard-code
  // which id falls where.
  for (int i = 0; cal.size() < 2 || held.size() < 2; ++i) {
    auto id = base::Sprintf("q%d", i);
    if (Bucket(id) == BucketCalibration && cal.size() < 2) cal.push_back(id);
    if (Bucket(id) == BucketHeldOut && held.size() < 2) held.push_back(id);
  }
  // None of the four can train, so the message must count 4 examples yet find no training data.
  const std::vector<Example> fourOutside = {one(cal[0], {1}, "a"), one(cal[1], {1}, "a"), one(held[0], {1}, "a"),
                                            one(held[1], {1}, "a")};
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::vector<Example> examples;
    std::string kind;
    std::string want;
  };
  const Case cases[] = {
      {"one answer", {"yes"}, {one("abc", {1}, "yes")}, "", "a decision needs at least two answers, got 1"},
      {"an answer twice", {"yes", "no", "yes"}, {one("abc", {1}, "yes")}, "", "answer \"yes\" listed twice"},
      {"no examples", kABC, {}, "",
       "no examples in the training buckets (0 examples in all; a fifth are held out and a fifth calibrate)"},
      {"none in training", kABC, fourOutside, "",
       "no examples in the training buckets (4 examples in all; a fifth are held out and a fifth calibrate)"},
      {"no vector", kABC, {one("abc", {}, "a")}, "", "example \"abc\" has no vector"},
      {"two embedders", kABC, {one("abc", {1, 2}, "a"), one("abd", {1}, "a")}, "",
       "example \"abd\" has a 1-dimension vector, others 2: two embedders"},
      {"two embedders in calibration", kABC, {one("abc", {1, 2}, "a"), one(cal[0], {1, 2, 3}, "a")}, "",
       base::Sprintf("example \"%s\" has a 3-dimension vector, others 2: two embedders", cal[0])},
      {"unknown label", kABC, {one("abc", {1}, "a"), one(cal[0], {1}, "d\"x")}, "",
       base::Sprintf("example \"%s\" is labelled \"d\\\"x\", not one of the decision's answers [\"a\" \"b\" \"c\"]",
                     cal[0])},
      {"held-out examples are not checked", kABC, {one("abc", {1}, "a"), one("a", {1, 2}, "zzz")}, "", ""},
      {"unknown kind", kABC, {one("abc", {1}, "a")}, "forest", "unknown head \"forest\" (prototype or logistic)"},
  };
  for (const auto& c : cases) {
    // Two steps are enough, because only the message is compared and not the quality of the fit.
    auto h = Train("d", "choice", "bge-small", c.labels, c.examples, opts(c.kind, 2));
    EXPECT_EQ(h ? "" : h.error().Message(), c.want) << c.name;
  }
}

// Enough rows for four chunks of the gradient.
std::vector<Example> fourChunks() { return blobs(1600, kABC, 12, 3, 0.9); }

// Compares the whole marshalled head, so the weights, temperature, chosen decay and digest must
// all be unaffected by the number of workers and the input order.
TEST(DecisionsTrain, SameBytesForAnyWorkersAndOrder) {
  const auto ex = fourChunks();
  const Options base{.Kind = "", .Steps = 40, .LR = 0, .WeightDecays = {}, .Workers = 1};
  const std::string want = marshal(Train("spam", "choice", "bge-small", kABC, ex, base));
  ASSERT_FALSE(want.starts_with("ERR")) << want;
  auto h = ParseHead(want);
  ASSERT_TRUE(h);
  // With chunks of 256 rows this asks for more than 768 training examples. With a single chunk
  // there would be no partial sums whose order could go wrong.
  ASSERT_GT(h->Train.Examples, 3 * int64_t(kChunk)) << "the gradient must span several chunks";

  Options eight = base;
  eight.Workers = 8;
  EXPECT_EQ(marshal(Train("spam", "choice", "bge-small", kABC, ex, eight)), want) << "8 workers";

  auto shuffled = ex;
  std::mt19937_64 rng(9);
  // The standard library may shuffle in its own way; any order will do, since Train goes by id.
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  Options three = base;
  three.Workers = 3;
  EXPECT_EQ(marshal(Train("spam", "choice", "bge-small", kABC, shuffled, three)), want) << "shuffled, 3 workers";

  Options all = base;
  // Zero makes Train use processors(), so the number of workers in this run depends on the
  // machine.
  all.Workers = 0;
  EXPECT_EQ(marshal(Train("spam", "choice", "bge-small", kABC, ex, all)), want) << "every processor";
}

// The fit step by step as written: row by row, one partial gradient per
// chunk of 256 rows, the partials added in chunk order, then Adam.
Fit referenceLogistic(const Matrix& x, std::span<const int> y, size_t k, int steps, double lr, double wd,
                      size_t chunk) {
  // Rounds up: 257 rows in chunks of 256 give (257 + 255) / 256 = 2 chunks, the second with a
  // single row.
  const size_t dims = x.Cols, n = x.Rows, chunks = (n + chunk - 1) / chunk;
  std::vector<Vector> w(k, Vector(dims)), mw = w, vw = w;
  Vector b(k), mb(k), vb(k);
  std::vector<std::vector<Vector>> pw(chunks, std::vector<Vector>(k, Vector(dims)));
  std::vector<Vector> pb(chunks, Vector(k));
  // Running powers of 0.9 and 0.999. They are multiplied before use, so the first step divides the
  // averages by 0.1 and 0.001, which undoes their start at zero.
  double b1t = 1, b2t = 1;
  for (int t = 1; t <= steps; ++t) {
    for (size_t c = 0; c < chunks; ++c) {
      for (auto& row : pw[c]) std::fill(row.begin(), row.end(), 0.0);
      std::fill(pb[c].begin(), pb[c].end(), 0.0);
      for (size_t i = c * chunk; i < std::min(n, c * chunk + chunk); ++i) {
        Vector z(k), p(k);
        for (size_t r = 0; r < k; ++r) {
          // The products are summed from zero and the bias is added last; starting from the bias
          // could round differently.
          double s = 0;
          for (size_t j = 0; j < dims; ++j) s += w[r][j] * x.Row(i)[j];
          z[r] = s + b[r];
        }
        softmaxInto(z, p);
        // Probability minus one for the true class is the gradient of the log loss by the logits.
        // With p = {0.5, 0.3, 0.2} and class 0 it becomes {-0.5, 0.3, 0.2}.
        p[static_cast<size_t>(y[i])] -= 1;
        for (size_t j = 0; j < k; ++j) {
          for (size_t d = 0; d < dims; ++d) pw[c][j][d] += x.Row(i)[d] * p[j];
          pb[c][j] += p[j];
        }
      }
    }
    std::vector<Vector> gw(k, Vector(dims));
    Vector gb(k);
    b2t *= 0.999;
    b1t *= 0.9;
    // Ascending chunk order is part of the expected result, since floating-point addition isn't
    // associative.
    for (size_t c = 0; c < chunks; ++c)
      for (size_t r = 0; r < k; ++r) {
        for (size_t d = 0; d < dims; ++d) gw[r][d] += pw[c][r][d];
        gb[r] += pb[c][r];
      }
    for (size_t r = 0; r < k; ++r) {
      for (size_t d = 0; d < dims; ++d) {
        // The decay enters through the gradient, and so through both averages. The bias below gets
        // none.
        const double g = gw[r][d] / double(n) + w[r][d] * wd;
        mw[r][d] = 0.1 * g + 0.9 * mw[r][d];
        vw[r][d] = g * (0.001 * g) + 0.999 * vw[r][d];
        // On the first step the size of the gradient cancels out: g = 2 gives averages 0.2 and
        // 0.004, corrected to 2 and 4, and so a move of lr * 2 / 2 = lr.
        w[r][d] -= (mw[r][d] / (1 - b1t)) * lr / (std::sqrt(vw[r][d] / (1 - b2t)) + 1e-8);
      }
      const double g = gb[r] / double(n);
      mb[r] = 0.1 * g + 0.9 * mb[r];
      vb[r] = g * (0.001 * g) + 0.999 * vb[r];
      b[r] -= (mb[r] / (1 - b1t)) * lr / (std::sqrt(vb[r] / (1 - b2t)) + 1e-8);
    }
  }
  return {w, b};
}

// Bit patterns make the comparison exact: unlike ==, they tell 0.0 from -0.0 and match a NaN with
// itself.
std::vector<uint64_t> fitBits(const Fit& f) {
  std::vector<uint64_t> out;
  for (const auto& row : f.W)
    for (double v : row) out.push_back(std::bit_cast<uint64_t>(v));
  for (double v : f.B) out.push_back(std::bit_cast<uint64_t>(v));
  return out;
}

// Row 257 sits alone in the second chunk, the smallest case with two partial sums. A loop that
// takes the 37 columns in fours would also have one left over.
TEST(DecisionsTrain, TwoChunksOf257RowsAsWritten) {
  // The rows go to logistic directly, without a split by bucket, so all 257 are trained on.
  const auto ex = blobs(257, kABC, 37, 21, 1.3);
  Matrix x{.Rows = ex.size(), .Cols = 37, .Data = {}};
  std::vector<int> y;
  for (const auto& e : ex) {
    x.Data.insert(x.Data.end(), e.Vector.begin(), e.Vector.end());
    y.push_back(int(std::find(kABC.begin(), kABC.end(), e.Label) - kABC.begin()));
  }
  const auto want = fitBits(referenceLogistic(x, y, 3, 5, 0.05, 1e-4, 256));
  EXPECT_EQ(fitBits(logistic(x, y, 3, 5, 0.05, 1e-4, 1)), want) << "one worker";
  EXPECT_EQ(fitBits(logistic(x, y, 3, 5, 0.05, 1e-4, 2)), want) << "two workers";
  // The chunk size shows in the bits: chunks of 128 round differently.
  EXPECT_NE(fitBits(referenceLogistic(x, y, 3, 5, 0.05, 1e-4, 128)), want);
}

TEST(DecisionsTrain, CalibrationFromThirtyExamples) {
  // Four in five examples say "a": a decay of 100 leaves the weights near
  // zero and the bias answers "a" for everything, which calibration sees.
  const std::vector<std::string> labels = {"a", "b"};
  // The poor decay comes first on purpose: 29 calibration examples must leave it in place, while
  // 30 must let the second replace it.
  const Options opts{.Kind = "", .Steps = 150, .LR = 0, .WeightDecays = {100, 0.0001}, .Workers = 0};

  auto h29 = Train("d", "noul", "e", labels, inShares(120, 29, labels, 4, {4, 1}), opts);
  ASSERT_TRUE(h29) << h29.error().Message();
  EXPECT_EQ(h29->T, 1) << "no temperature from 29";
  EXPECT_EQ(h29->Train.WeightDecay, 100) << "only the first decay is tried";
  EXPECT_EQ(h29->Train.Calibration, 29);

  // Same seed and a slightly larger pool, so the 120 training examples match those of the run
  // above and only one calibration example is added.
  auto h30 = Train("d", "noul", "e", labels, inShares(120, 30, labels, 4, {4, 1}), opts);
  ASSERT_TRUE(h30) << h30.error().Message();
  EXPECT_NE(h30->T, 1) << "a temperature from 30";
  // These bounds are the ends of the search interval in fitTemperature, whose result is a midpoint
  // inside it.
  EXPECT_GT(h30->T, std::exp(-8.0));
  EXPECT_LT(h30->T, std::exp(4.0));
  EXPECT_EQ(h30->Train.WeightDecay, 0.0001) << "the better decay wins";
  EXPECT_EQ(h30->Train.Calibration, 30);
  EXPECT_EQ(h30->Train.Examples, 120);
  EXPECT_EQ(h30->Train.Steps, 150);
  EXPECT_EQ(h30->Train.LR, 0.05);
}

TEST(DecisionsTrain, TiesKeepTheFirstDecay) {
  // Far-apart classes: every decay labels all calibration examples right.
  const auto ex = blobs(300, kABC, 5, 8, 0.05);
  auto h = Train("d", "choice", "e", kABC, ex, opts("logistic", 60));
  ASSERT_TRUE(h) << h.error().Message();
  // With fewer calibration examples only one decay would be tried, and the test would pass without
  // any tie.
  ASSERT_GE(h->Train.Calibration, MinCalibration);
  EXPECT_EQ(h->Train.WeightDecay, 0.0001);
  EXPECT_EQ(h->Kind, "logistic");
}

TEST(DecisionsTrain, PrototypeShape) {
  // Labels a and b have examples, c has none.
  auto ex = blobs(200, {"a", "b"}, 6, 4, 0.5);
  auto h = Train("d", "choice", "e", kABC, ex, opts("prototype"));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Kind, "prototype");
  EXPECT_EQ(h->Dims, 6);
  EXPECT_EQ(h->B, Vector(3, 0.0));
  for (int c : {0, 1}) {
    double sq = 0;
    for (double w : h->W[size_t(c)]) sq += w * w;
    // Not exactly 1, because prototype adds 1e-12 to the norm it divides by.
    EXPECT_NEAR(std::sqrt(sq), 1, 1e-9) << c;
  }
  EXPECT_EQ(h->W[2], Vector(6, 0.0));
  // Train sets these three only for a logistic head, and the file form must leave them out here.
  const std::string file = marshal(h);
  for (const char* key : {"\"steps\"", "\"lr\"", "\"weight_decay\""})
    EXPECT_EQ(file.find(key), std::string::npos) << key;
  EXPECT_NE(file.find("\"digest\": \"" + h->Train.Digest + "\""), std::string::npos);

  // A vector along label a's mean is answered "a".
  auto d = h->Decide(h->W[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Answer, "a");
}

TEST(DecisionsTrain, DigestNamesTheData) {
  auto ex = blobs(100, kABC, 3, 6, 0.5);
  auto a = Train("d", "choice", "e", kABC, ex, opts("prototype"));
  // Moves one coordinate by the smallest step a double allows, which the digest must notice
  // because it hashes all eight bytes.
  ex[0].Vector[1] = std::nextafter(ex[0].Vector[1], 10.0);
  auto b = Train("d", "choice", "e", kABC, ex, opts("prototype"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Train.Digest.size(), 32u);
  EXPECT_EQ(a->Train.Digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A held-out example is in neither list, so changing it would rightly leave the digest alone.
  if (Bucket(ex[0].ID) != BucketHeldOut) {
    EXPECT_NE(a->Train.Digest, b->Train.Digest);
  }

  // The digest of nothing: SHA-256 of two 1 bytes.
  const std::span<const Example* const> none[] = {{}, {}};
  EXPECT_EQ(digest(none), base::Sha256Hex(std::string("\x01\x01")).substr(0, 32));
}

// A head trained here once and checked in: a compiler, flag or library
// change that moves any bit of training or of the file form fails this.
TEST(DecisionsTrain, GoldenHead) {
  const std::vector<std::string> levels = {"low", "mid", "high"};
  const auto ex = blobs(400, levels, 8, 42, 0.8);
  // Called without options, so a change to a default setting shows up here as well.
  const std::string got = marshal(Train("grade", "score", "bge-small", levels, ex));
  ASSERT_FALSE(got.starts_with("ERR")) << got;

  const std::string path = std::string(QUORL_DECISIONS_TESTDATA) + "/golden.decision-head";
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  // A golden file that can't be opened reads as empty text and ends up here too.
  if (want.str() != got) {
    std::ofstream("golden.decision-head.new", std::ios::binary) << got;
    FAIL() << "the trained head differs from " << path << "; this run's head is in golden.decision-head.new";
  }
  auto h = ParseHead(want.str());
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(marshal(h), got) << "the golden file reads back to the same bytes";
  EXPECT_EQ(h->Train.WeightDecay, 0.0001);
  EXPECT_NE(h->T, 1);
}

// The same training written plainly in Python (testdata/reference.py), whose
// floats round operation by operation as ours do: every weight, the
// temperature, the chosen decay and the digest agree bit for bit. Small, so
// that Python's loops stay quick, but with two chunks, two decays and a
// temperature fit.
TEST(DecisionsTrain, AgreesWithAPlainReference) {
  // A missing interpreter fails the test instead of skipping it, so the comparison can't drop out
  // unnoticed.
  if (::access("/usr/bin/python3", X_OK) != 0) FAIL() << "needs /usr/bin/python3";
  const auto ex = blobs(460, kABC, 3, 17, 0.9);
  Options o = opts("logistic", 12);
  o.WeightDecays = {0.5, 0.0001};
  auto h = Train("d", "choice", "e", kABC, ex, o);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_GT(h->Train.Examples, int64_t(kChunk));
  ASSERT_GE(h->Train.Calibration, MinCalibration);

  // Must repeat what Train uses: the 12 steps and both decays from the options, and 0.05, its
  // default rate.
  json::Value spec = {{"labels", kABC}, {"steps", 12}, {"lr", 0.05}, {"decays", {0.5, 0.0001}}};
  spec["examples"] = json::Value::array();
  for (const auto& e : ex) {
    // All 460 examples go in, held-out ones too, with nothing to mark their share. The bit
    // comparison also relies on the doubles surviving the trip through text.
    spec["examples"].push_back({{"id", e.ID}, {"label", e.Label}, {"vector", e.Vector}});
  }
  const std::string path = "reference-input.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command starts.
  std::ofstream(path) << spec.dump();

  const std::string cmd = "/usr/bin/python3 '" QUORL_DECISIONS_TESTDATA "/reference.py' " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, so the child can't be cut off while it is still writing.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reference failed";
  auto got = json::Parse(out);
  ASSERT_TRUE(got) << out;

  // strtod also reads hexadecimal floats, which name a double exactly: 0x1.8p+1 is 3, with no
  // decimal rounding in between.
  auto bitsOf = [](const std::string& hexText) { return std::bit_cast<uint64_t>(std::strtod(hexText.c_str(), nullptr)); };
  auto bitsOfD = [](double v) { return std::bit_cast<uint64_t>(v); };
  for (size_t r = 0; r < h->W.size(); ++r) {
    for (size_t d = 0; d < h->W[r].size(); ++d)
      EXPECT_EQ(bitsOfD(h->W[r][d]), bitsOf((*got)["w"][r][d])) << "w[" << r << "][" << d << "]";
    EXPECT_EQ(bitsOfD(h->B[r]), bitsOf((*got)["b"][r])) << "b[" << r << "]";
  }
  EXPECT_EQ(bitsOfD(h->T), bitsOf((*got)["t"]));
  EXPECT_EQ(bitsOfD(h->Train.WeightDecay), bitsOf((*got)["decay"]));
  EXPECT_EQ(h->Train.Digest, (*got)["digest"].get<std::string>());
}

}  // namespace
}  // namespace quorl::decisions
