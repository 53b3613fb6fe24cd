/*
 * Checks a linear classifier head from its arithmetic up to its evaluation, using inputs small
 * enough to work out by hand. The exponential, logarithm and softmax come first, then decisions by
 * a head, its JSON file form, the number texts, the split of examples into shares, and the
 * metrics. Results that must be exact are compared by bit pattern, and rounded metrics by near
 * equality. Later tests lean on earlier ones: the evaluation cases need the tie rule and the
 * saturated probabilities, and the held-out cases need the pinned buckets. Fallible calls are
 * asserted before their value or error is read, because reading the wrong side would be invalid.
 */
#include "engine/decisions/decisions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "engine/decisions/internal.h"
#include "engine/json/json.h"

namespace quorl::decisions {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bits tells 0.0 from -0.0, which == treats as equal, and lets a NaN be matched, which
// == never does.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

Example example(std::string id, Vector v, std::string label) {
  return {.ID = std::move(id), .Vector = std::move(v), .Label = std::move(label), .Source = ""};
}

TEST(DecisionsMath, ExpAndLogByBitPattern) {
  struct Case {
    const char* name;
    double got;
    uint64_t want;
  };
  // The bounds sit close to the limits of a double. e^-745 is about 2.8e-324, just over half the
  // smallest subnormal, so it rounds up to bit pattern 1 and not to zero. The logarithm of a
  // negative number must give one particular NaN pattern, so returning some other NaN fails here.
  const Case cases[] = {
      {"exp 0", pexp(0), bits(1.0)},
      {"exp -1000", pexp(-1000), bits(0.0)},
      {"exp 710", pexp(710), bits(kInf)},
      {"exp +Inf", pexp(kInf), bits(kInf)},
      {"exp -Inf", pexp(-kInf), bits(0.0)},
      {"exp 1", pexp(1), 0x4005BF0A8B145769},
      {"exp below 2^-28 is 1 + x", pexp(1e-9), bits(1 + 1e-9)},
            {"exp -745 is the smallest subnormal", pexp(-745), 1},
      {"log 1", plog(1), bits(0.0)},
      {"log 0", plog(0), bits(-kInf)},
      {"log -1", plog(-1), 0x7FF8000000000001},
      {"log -Inf", plog(-kInf), 0x7FF8000000000001},
      {"log +Inf", plog(kInf), bits(kInf)},
      {"log 2", plog(2), 0x3FE62E42FEFA39EF},
      {"log of the smallest subnormal", plog(5e-324), bits(-744.4400719213812)},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(c.got), c.want) << c.name;
  // The largest finite double is about e^709.7827, so 709.78 must stay finite while 710 in the
  // table overflows to infinity.
  EXPECT_TRUE(std::isfinite(pexp(709.78)));
  // For a NaN input just the NaN property is checked, not its bits, unlike the negative logarithms
  // above.
  EXPECT_TRUE(std::isnan(pexp(kNaN)));
  EXPECT_TRUE(std::isnan(plog(kNaN)));
}

// A wrong constant or a changed association shows as an error of more than
// one unit in the last place somewhere over the range.
TEST(DecisionsMath, WithinOneUlpOfTheLibrary) {
  // The fixed seed makes a failure repeatable, since the standard defines this generator's output
  // sequence exactly.
  std::mt19937_64 rng(7);
  // Neighbouring doubles of the same sign have bit patterns that differ by 1, so subtracting the
  // patterns as integers counts the representable steps between two results. This holds for two
  // negative logarithms as well.
  auto ulps = [](double a, double b) {
    const auto ia = static_cast<int64_t>(bits(a)), ib = static_cast<int64_t>(bits(b));
    return ia > ib ? ia - ib : ib - ia;
  };
  for (int i = 0; i < 20000; ++i) {
    // Dropping 11 of the 64 bits leaves 53, as many as a double's significand holds, so the
    // scaling by 2^-53 is exact and u lies in [0, 1).
    const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
    // The range runs from -740 to 709: low enough that results become subnormal, and high enough
    // to come near overflow without reaching it.
    const double x = -740 + u * 1449;
    ASSERT_LE(ulps(pexp(x), std::exp(x)), 1) << "exp " << x;
    // A significand in [0.5, 1) with an exponent from -1000 to 999 spreads y over nearly the whole
    // range of positive doubles while keeping it normal.
    const double y = std::ldexp(0.5 + u / 2, static_cast<int>(rng() % 2000) - 1000);
    ASSERT_LE(ulps(plog(y), std::log(y)), 1) << "log " << y;
  }
}

TEST(DecisionsMath, Softmax) {
  double p[3];
  // The return value is the index of the largest score. e^747 on its own would overflow, yet the
  // result must be a clean 1. The others trail by 747 and 752, and e^-747 is below half the
  // smallest subnormal, so both become exactly +0.
  EXPECT_EQ(softmaxInto(std::vector<double>{0, 747, -5}, p), 1);
  EXPECT_EQ(bits(p[0]), bits(0.0));
  EXPECT_EQ(bits(p[1]), bits(1.0));
  EXPECT_EQ(bits(p[2]), bits(0.0));

  EXPECT_EQ(softmaxInto(std::vector<double>{2, 2, 1}, p), 0) << "ties go to the lower index";
  EXPECT_EQ(p[0], p[1]);
}

// A head over two dimensions that scores by the first entry minus the second
// and the reverse.
Head twoByTwo() {
  Head h;
  h.Decision = "spam";
  h.Type = "noul";
  h.Kind = "logistic";
  h.Embedder = "bge-small";
  h.Labels = {"no", "yes"};
  h.Dims = 2;
  // One row per label, in the order of Labels. For a vector (x, y), "no" scores x - y and "yes"
  // scores y - x.
  h.W = {{1, -1}, {-1, 1}};
  h.B = {0, 0};
  // T divides the scores, so 1 leaves them as they are.
  h.T = 1;
  return h;
}

TEST(DecisionsDecide, HandCheckable) {
  Head h = twoByTwo();
  auto d = h.Decide(std::vector<double>{0, 0});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Answer, "no") << "equal scores choose the lower index";
  EXPECT_EQ(d->Index, 0);
  EXPECT_EQ(d->P, 0.5);
  EXPECT_EQ(d->Probs, (Vector{0.5, 0.5}));

  // The scores are -400 for "no" and 400 for "yes", and e^-800 underflows to zero, so the
  // probabilities are exactly 0 and 1.
  d = h.Decide(std::vector<double>{-400, 0});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Answer, "yes");
  EXPECT_EQ(d->Probs, (Vector{0.0, 1.0})) << "the others trail by 800";

  // (0.5 - (-0.5)) / T = 1 / 0.5: the chosen label's probability is
  // 1 / (1 + e^-2), made with our own exponential.
  h.T = 0.5;
  d = h.Decide(std::vector<double>{0.25, -0.25});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Index, 0);
  EXPECT_EQ(bits(d->P), bits(1 / (1 + pexp(-2.0))));
  EXPECT_EQ(bits(d->Probs[1]), bits(pexp(-2.0) / (1 + pexp(-2.0))));
}

TEST(DecisionsDecide, WrongDimension) {
  const Head h = twoByTwo();
  // Too short, too long and empty vectors are all refused, with an error naming the vector's
  // length, the head's dimensions and its embedder.
  for (const auto& v : {Vector{1}, Vector{1, 2, 3}, Vector{}}) {
    auto d = h.Decide(v);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), base::Sprintf("a %d-dimension vector for a head over 2 (bge-small): not this "
                                                 "embedder's",
                                                 v.size()));
  }
}

TEST(DecisionsDecide, BitsAndExpected) {
  const Decision d{.Answer = "b", .Index = 1, .P = 0.75, .Probs = {0.25, 0.75}};
  // The index is four little-endian bytes, followed by eight little-endian bytes for each
  // probability: 0.25 is 0x3FD0000000000000, so its D0 3F comes last. Answer and P are not part of
  // the encoding.
  const base::Bytes want = {0x01, 0x00, 0x00, 0x00,                          // index
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x3F,  // 0.25
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x3F};  // 0.75
  EXPECT_EQ(d.Bits(), want);

  // A negative index is written in two's complement, so -2 is 0xFFFFFFFE. With no probabilities
  // nothing follows the index, not even a count.
  const Decision neg{.Answer = "", .Index = -2, .P = 0, .Probs = {}};
  EXPECT_EQ(neg.Bits(), (base::Bytes{0xFE, 0xFF, 0xFF, 0xFF}));

  // Positions count from 1: 1 * 0.25 + 2 * 0.25 + 3 * 0.5 = 2.25. Counting from 0 would give 1.25.
  // The head is empty, so the result rests on the probabilities alone.
  EXPECT_EQ(Head{}.Expected(std::vector<double>{0.25, 0.25, 0.5}), 2.25);
}

// The file form, byte for byte: one-space indentation, the keys in their
// order, shortest numbers in the JSON style, HTML characters escaped, and the
// training settings left out when zero.
constexpr std::string_view kHeadFile = R"({
 "format": 1,
 "decision": "route \u003cmail\u003e \u0026 more",
 "type": "choice",
 "kind": "logistic",
 "embedder": "bge-small",
 "labels": [
  "a",
  "b",
  "café"
 ],
 "dims": 2,
 "w": [
  [
   0.1,
   -2.5e-7
  ],
  [
   1e+21,
   100000000000000000000
  ],
  [
   0.000001,
   -0
  ]
 ],
 "b": [
  0,
  1.7976931348623157e+308,
  5e-324
 ],
 "temperature": 0.6931471805599453,
 "train": {
  "examples": 120,
  "calibration": 40,
  "digest": "0123456789abcdef0123456789abcdef",
  "steps": 400,
  "lr": 0.05,
  "weight_decay": 0.0001
 }
})";

TEST(DecisionsHeadFile, RoundTripByteExact) {
  auto h = ParseHead(kHeadFile);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Decision, "route <mail> & more");
  EXPECT_EQ(h->Labels, (std::vector<std::string>{"a", "b", "café"}));
  EXPECT_EQ(bits(h->W[0][1]), bits(-2.5e-7));
  // The sign of zero has to survive parsing, or Marshal would write 0 where the file has -0 and
  // the byte comparison below would fail.
  EXPECT_EQ(bits(h->W[2][1]), bits(-0.0));
  EXPECT_EQ(bits(h->B[2]), bits(5e-324));
  EXPECT_EQ(h->Train.Steps, 400);
  auto out = h->Marshal();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, kHeadFile);

  // Without training settings the three keys are left out.
  h->Train.Steps = 0;
  h->Train.LR = 0;
  h->Train.WeightDecay = 0;
  out = h->Marshal();
  ASSERT_TRUE(out);
  // With the digest as the last key and no comma after it, this ending shows that all three
  // settings are gone and that the object is still closed properly.
  EXPECT_TRUE(out->ends_with("\"digest\": \"0123456789abcdef0123456789abcdef\"\n }\n}")) << *out;
}

// Unknown keys are skipped both at the top level and inside "train", whatever the shape of their
// values. The file also has no decision, kind or embedder, so their absence is no reason for
// refusal.
TEST(DecisionsHeadFile, UnknownKeysIgnored) {
  auto h = ParseHead(R"({"format":1,"labels":["x","y"],"dims":1,"w":[[1],[2]],"b":[0,0],"temperature":2,
                         "future":{"deep":[1,2,{"x":null}]},"train":{"examples":3,"later":"yes"}})");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->T, 2);
  EXPECT_EQ(h->Train.Examples, 3);
}

TEST(DecisionsHeadFile, Refusals) {
  // A valid head with one part replaced.
  auto head = [](std::string_view format, std::string_view labels, std::string_view w, std::string_view b,
                 std::string_view t) {
    // The parts are pasted in as raw JSON text, so a case can supply something that is not valid
    // JSON, such as NaN, or a value of the wrong type.
    return base::Sprintf(R"({"format":%s,"labels":%s,"dims":2,"w":%s,"b":%s,"temperature":%s})", format, labels, w,
                         b, t);
  };
  const std::string two = R"(["no","yes"])", w2 = "[[1,2],[3,4]]", b2 = "[0,0]";
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  // Some cases also pin the order of the checks. The file without a format lacks weights too, yet
  // the format is what gets reported. The one without a temperature has dims 0 and empty rows,
  // which pass the shape checks, and the missing number then counts as 0. The deep nesting sits
  // under an unknown key, so the depth limit covers skipped values too.
  const Case cases[] = {
      {"format 2", head("2", two, w2, b2, "1"), "head file format 2; this build reads format 1"},
      {"no format", R"({"labels":["a","b"]})", "head file format 0; this build reads format 1"},
      {"one label", head("1", R"(["only"])", "[[1,2]]", "[0]", "1"), "head file: 1 labels, 1 weight rows, 1 biases"},
      {"three biases for two labels", head("1", two, w2, "[0,0,0]", "1"),
       "head file: 2 labels, 2 weight rows, 3 biases"},
      {"a missing row", head("1", two, "[[1,2]]", b2, "1"), "head file: 2 labels, 1 weight rows, 2 biases"},
      {"a short row", head("1", two, "[[1,2],[3]]", b2, "1"), "head file: a weight row of 1, dims 2"},
      {"a long row first", head("1", two, "[[1,2,3],[3]]", b2, "1"), "head file: a weight row of 3, dims 2"},
      {"temperature 0", head("1", two, w2, b2, "0"), "head file: temperature 0"},
      {"temperature negative", head("1", two, w2, b2, "-0.5"), "head file: temperature -0.5"},
      {"no temperature", R"({"format":1,"labels":["a","b"],"dims":0,"w":[[],[]],"b":[0,0]})",
       "head file: temperature 0"},
      // JSON has no NaN: a NaN anywhere is the reader's refusal.
      {"temperature NaN", head("1", two, w2, b2, "NaN"), "head file: json: "},
      {"NaN weight", head("1", two, "[[1,NaN],[3,4]]", b2, "1"), "head file: json: "},
      {"a weight beyond a double", head("1", two, "[[1,1e999],[3,4]]", b2, "1"),
       "head file: json: "},
      {"not JSON", "{\"format\": 1,", "head file: json: "},
      {"nested 200,000 deep", R"({"format":1,"train":{"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}",
       "head file: json: nested deeper than 1000 levels"},
      {"empty", "", "head file: json: "},
      {"an array", "[1,2]", "head file: json: the head is an array, not an object"},
      {"format as text", head("\"1\"", two, w2, b2, "1"), "head file: json: format is a string, not an integer"},
      {"fractional format", head("1.5", two, w2, b2, "1"), "head file: json: format is 1.5, not an integer"},
      {"label not a string", head("1", R"(["no",7])", w2, b2, "1"),
       "head file: json: labels[1] is a number, not a string"},
      {"weight as text", head("1", two, R"([[1,2],[3,"4"]])", b2, "1"),
       "head file: json: w[1][1] is a string, not a number"},
      {"row not an array", head("1", two, "[[1,2],3]", b2, "1"), "head file: json: w[1] is a number, not an array"},
      {"train not an object", R"({"format":1,"train":[]})", "head file: json: train is an array, not an object"},
      {"huge dims sizes nothing", R"({"format":1,"labels":["a","b"],"dims":9223372036854775807,"w":[[1],[2]],)"
                                  R"("b":[0,0],"temperature":1})",
       "head file: a weight row of 1, dims 9223372036854775807"},
      {"dims beyond int64", R"({"format":1,"dims":9223372036854775808})",
       "head file: json: dims is out of range for an integer"},
  };
  for (const auto& c : cases) {
    auto h = ParseHead(c.file);
    ASSERT_FALSE(h) << c.name;
    // The wanted text is a prefix, because some cases leave the reader's own wording open.
    EXPECT_TRUE(h.error().Message().starts_with(c.want)) << c.name << ": " << h.error().Message();
    // Where the prefix stops at "json: ", some detail must still follow it, so an error with an
    // empty reason fails.
    if (c.want.ends_with("json: ")) {
      EXPECT_GT(h.error().Message().size(), c.want.size()) << c.name;
    }
  }
}

TEST(DecisionsHeadFile, TruncatedFilesAreRefused) {
  // Every prefix of a valid file is refused, none crashes.
  for (size_t n = 0; n < kHeadFile.size(); ++n) {
    // n runs from 0, the empty file, to one byte short of the whole, where just the closing brace
    // is missing. The wanted prefix means a cut file fails in the JSON reader and not in a later
    // shape check.
    auto h = ParseHead(kHeadFile.substr(0, n));
    ASSERT_FALSE(h) << n;
    ASSERT_TRUE(h.error().Message().starts_with("head file: json: ")) << n << ": " << h.error().Message();
  }
}

// JSON has no text for NaN, so Marshal must return an error rather than write a file that
// ParseHead would refuse.
TEST(DecisionsHeadFile, MarshalRefusesNaN) {
  Head h = twoByTwo();
  h.W[1][0] = kNaN;
  auto out = h.Marshal();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "json: unsupported value: NaN");
}

// The two number texts of the head layer: the file's JSON form (exponent
// below 1e-6 and from 1e21 up) and the %v form labels and messages use
// (exponent below 1e-4 and from 1e6 up, at least two exponent digits).
TEST(DecisionsNumbers, ShortestTexts) {
  struct Case {
    double v;
    const char* json;
    const char* plain;
  };
  // The rows sit on both sides of each switch to an exponent. 0.0001 is plain in both forms, while
  // 0.00001 becomes 1e-05 under %v; 123456 stays plain, while 1e6 becomes 1e+06. In JSON the
  // switches fall between 0.000001 and 1e-7, and between 1e20 and 1e21.
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {2.5, "2.5", "2.5"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {0.000001, "0.000001", "1e-06"},
      {0.0000001, "1e-7", "1e-07"},
      {-2.5e-7, "-2.5e-7", "-2.5e-07"},
      {123456, "123456", "123456"},
      {1e6, "1000000", "1e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::FormatNumber(c.v), c.json) << c.json;
    EXPECT_EQ(base::Sprintf("%v", c.v), c.plain) << c.json;
    // Reading the text back must give the same bits, so the shortest form loses nothing, including
    // the sign of -0.
    EXPECT_EQ(bits(std::strtod(c.json, nullptr)), bits(c.v)) << c.json;
  }
}

TEST(DecisionsBuckets, FixedByID) {
  // These values are pinned because the bucket decides an example's share. A changed mapping would
  // move examples between training and held-out data. The evaluation tests below also rely on "a"
  // being held out and "abc" not.
  EXPECT_EQ(Bucket("abc"), 4);
  EXPECT_EQ(Bucket("a"), BucketHeldOut);

  std::vector<Example> ex;
  for (int i = 0; i < 60; ++i) ex.push_back(example(base::Sprintf("ex-%d", i), {double(i)}, "x"));
  // Two examples sharing an id still have one order whatever the input.
  ex.push_back(example("ex-7", {-1}, "x"));
  const Shares a = Split(ex);
  // The same 61 examples in the opposite order must give the same shares in the same order.
  std::reverse(ex.begin(), ex.end());
  const Shares b = Split(ex);
  // The first vector entry is added to the id so that the two "ex-7" examples, 7 and -1, can be
  // told apart. Ids alone would hide a change in their order.
  auto ids = [](const std::vector<Example>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.ID + "/" + base::Sprintf("%v", e.Vector[0]));
    return out;
  };
  // Each share is paired with the rule for its buckets; training takes bucket 2 and up. The unary
  // plus turns each lambda into a plain function pointer, which gives the three pairs one common
  // type, as the braced list requires.
  for (auto [share, bucketOK] :
       {std::pair{&Shares::Training, +[](int bk) { return bk >= 2; }},
        std::pair{&Shares::Calibration, +[](int bk) { return bk == BucketCalibration; }},
        std::pair{&Shares::HeldOut, +[](int bk) { return bk == BucketHeldOut; }}}) {
    EXPECT_EQ(ids(a.*share), ids(b.*share));
    EXPECT_TRUE(std::is_sorted((a.*share).begin(), (a.*share).end(),
                               [](const Example& x, const Example& y) { return x.ID < y.ID; }));
    for (const auto& e : a.*share) EXPECT_TRUE(bucketOK(Bucket(e.ID))) << e.ID;
  }
  // No bucket satisfies two of the rules above, so matching totals mean that no example was
  // dropped or repeated.
  EXPECT_EQ(a.Training.size() + a.Calibration.size() + a.HeldOut.size(), ex.size());
  // The list was reversed, so "ex-0" is last. Had Split sorted it in place by id, "ex-9" would be.
  EXPECT_EQ(ex.back().ID, "ex-0") << "the caller's list is not reordered";
}

// Ids that fall in the held-out share, in order.
std::vector<std::string> heldOutIDs(size_t n) {
  std::vector<std::string> out;
  // Ids are searched for rather than written out, so callers need not know which ones hash into
  // the held-out bucket. The loop ends once n are found.
  for (int i = 0; out.size() < n; ++i)
    if (auto id = base::Sprintf("h%d", i); Bucket(id) == BucketHeldOut) out.push_back(id);
  return out;
}

TEST(DecisionsEval, HandComputed) {
  // Scores ±1000 give probabilities of exactly 1 and 0; a zero vector gives
  // 0.5 each and chooses "A".
  Head h;
  h.Labels = {"A", "B"};
  h.Dims = 1;
  h.W = {{1000}, {-1000}};
  h.B = {0, 0};
  const std::vector<Example> ex = {
      example("a", {1}, "A"),   // right, P 1
      example("b", {-1}, "B"),  // right, P 1
      example("c", {1}, "B"),   // wrong, P 1
      example("d", {0}, "A"),   // right, P 0.5
      example("e", {0}, "B"),   // wrong, P 0.5
      example("f", {0}, "C"),   // not a label: only counted in N
  };
  // EvalOn scores the whole list it is given. The head picks "A" for a, c, d, e and f, but f is
  // not counted as a false positive for A, leaving c and e. MacroF1 is the plain mean of the two
  // labels' scores, 2/3 and 1/2.
  auto m = EvalOn(h, ex, 0.5);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->N, 6);
  // The right ones are a, b and d. The divisor is 6, so an example with an unknown label lowers
  // the accuracy.
  EXPECT_DOUBLE_EQ(m->Accuracy, 3.0 / 6);
  // F1 of A: 2*2 / (4 + 2 + 0); of B: 2*1 / (2 + 0 + 2).
  EXPECT_DOUBLE_EQ(m->MacroF1, (4.0 / 6 + 0.5) / 2);
  // Bin 14: three at confidence 1, two right; bin 7: two at 0.5, one right.
  EXPECT_DOUBLE_EQ(m->ECE, (1 - 2.0 / 3) * 3 / 6);
  // Squared errors are summed over both labels: c gives 1 + 1 = 2, while d and e give 0.25 + 0.25
  // each. f adds nothing but still counts in the divisor.
  EXPECT_DOUBLE_EQ(m->Brier, (0 + 0 + 2 + 0.5 + 0.5) / 6);
  EXPECT_EQ(m->AbstainAt, 0.5);
  EXPECT_DOUBLE_EQ(m->Answered, 5.0 / 6) << "P equal to the threshold is answered";
  // The divisor here is the number answered, not N: a, b and d are right out of five.
  EXPECT_DOUBLE_EQ(m->AnsweredOK, 3.0 / 5);

  // At 0.6 the two answers at P 0.5 drop out, leaving a, b and c, of which c is wrong.
  m = EvalOn(h, ex, 0.6);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->Answered, 3.0 / 6);
  EXPECT_DOUBLE_EQ(m->AnsweredOK, 2.0 / 3);

  // No probability reaches 1.5, so nothing is answered, and the share of right answers must be 0
  // and not the NaN of 0 / 0.
  m = EvalOn(h, ex, 1.5);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Answered, 0);
  EXPECT_EQ(m->AnsweredOK, 0) << "nothing answered";
}

TEST(DecisionsEval, Bins) {
  // One example per case, alone, so the calibration error is |ok - P|.
  Head h = twoByTwo();
  // With the identity as weights, the scores are the vector itself: {800, 0} gives P 1, and {0, 0}
  // a tie at 0.5 that goes to "no", the right label.
  h.W = {{1, 0}, {0, 1}};
  struct Case {
    const char* name;
    Vector v;
    double ece;  // right answers: 1 - P
  };
  // P = 1 (bin 14, ECE 0), P = 0.5 (bin 7).
  for (const Case& c : {Case{"P 1", {800, 0}, 0}, Case{"P 0.5", {0, 0}, 0.5}}) {
    auto m = EvalOn(h, std::vector<Example>{example("x", c.v, "no")}, 0.9);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ECE, c.ece) << c.name;
  }
}

TEST(DecisionsEval, HeldOutShareOnly) {
  Head h = twoByTwo();
  // Nothing held out: N 0, the threshold, all else 0.
  std::vector<Example> none = {example("abc", {1, 0}, "no")};
  // Eval measures the held-out share alone. "abc" is in bucket 4, so nothing is left to score, and
  // the result is a success with zeros rather than an error.
  auto m = Eval(h, none, 0.7);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->N, 0);
  EXPECT_EQ(m->AbstainAt, 0.7);
  EXPECT_EQ(m->Accuracy, 0);

  std::vector<Example> ex = none;
  // "abc" stays in the list, so N being 3 shows that it was filtered out. Each vector {1, 0}
  // scores 1 for "no" and -1 for "yes", so all three are right.
  for (const auto& id : heldOutIDs(3)) ex.push_back(example(id, {1, 0}, "no"));
  m = Eval(h, ex, 0.5);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->N, 3);
  EXPECT_EQ(m->Accuracy, 1);

  // A held-out vector of the wrong length stops the evaluation.
  ex.push_back(example("a", {1}, "no"));
  // The id "a" is held out, so its one-entry vector does reach the head, and the dimension error
  // comes back in place of metrics for the other three.
  m = Eval(h, ex, 0.5);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "a 1-dimension vector for a head over 2 (bge-small): not this embedder's");
}

}  // namespace
}  // namespace quorl::decisions
