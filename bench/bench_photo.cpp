// The photo import's hot paths, each on one line beside its bound:
// - finding the fields of a page and voting its readings, as the live
//   reader does several times a second, at 50 and 200 text boxes, beside
//   the 1 ms a live reading may spend on them;
// - turning a 4000 × 3000 frame upright at each rotation (every frame
//   handed out is turned once), and a 1280 × 720 one (the scanning frame,
//   small enough to stay in the caches) by a quarter, beside memcpy of the
//   same bytes into a new vector of the same size: both pay for a new,
//   zeroed buffer, as every private copy does, and both run on one thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/photo/internal.h"

namespace p = brindlock::photo;

namespace {

// A page of `n` boxes: rows of label and value pairs (some labels carry
// their value after a colon), a heading above them, and a few lines of
// notes, every value read with the odd look-alike swapped.
std::vector<p::TextBox> Page(int n, std::mt19937& rng) {
  static const char32_t* labels[] = {U"User name", U"Password", U"Website", U"Notes", U"Email", U"PIN",
                                     U"Server",    U"Account",  U"Comment", U"Host:", U"Key", U"Site"};
  static const char32_t* values[] = {U"alice@example.com", U"Tr0ub4dor&3", U"https://bank.example/login",
                                     U"call before noon", U"x9!Lq#2v", U"4711", U"db01.internal"};
  std::vector<p::TextBox> boxes;
  boxes.push_back({p::MakeRect(20, 10, 420, 60), {U"My Bank Account", {}, {}}});
  for (int i = 1; i < n; ++i) {
    const int row = (i - 1) / 2, y = 80 + row * 34;
    if (i % 2 == 1) {
      boxes.push_back({p::MakeRect(20, y, 150, y + 22), {labels[rng() % std::size(labels)], {}, {}}});
    } else {
      p::Runes v = values[rng() % std::size(values)];
      if (rng() % 3 == 0) v[rng() % v.size()] = U'O';
      std::vector<float> conf(v.size());
      for (float& c : conf) c = 0.5f + float(rng() % 50) / 100.0f;
      std::vector<p::Runes> alts(v.size());
      for (size_t k = 0; k < v.size(); ++k) alts[k] = p::Lookalikes(v[k]).substr(1, 2);
      boxes.push_back({p::MakeRect(170, y, 470, y + 22), {v, conf, alts}});
    }
  }
  return boxes;
}

double FieldsAndVoteMicros(int n) {
  std::mt19937 rng{uint32_t(n)};
  const auto boxes = Page(n, rng);
  std::vector<p::Reading> readings;
  for (const auto& b : boxes) readings.push_back(b.Reading);
  double best = 1e18;
  size_t sink = 0;
  for (int round = 0; round < 7; ++round) {
    constexpr int reps = 50;
    const double s = bench::Time([&] {
      for (int r = 0; r < reps; ++r) {
        p::Fields f = p::FindFields(boxes);
        auto cs = p::VoteWhole(readings);
        sink += size_t(f.At[p::PasswordField] + 1) + cs.size();
      }
    });
    best = std::min(best, s / reps * 1e6);
  }
  if (sink == 0) std::printf("(nothing found)\n");
  return best;
}

// The best of `rounds` runs of each of `a` and `b`, taken in turn, in
// milliseconds: a burst of load from the rest of the machine falls on both
// sides alike rather than on whichever ran during it.
template <class A, class B>
std::pair<double, double> BestAlternated(A&& a, B&& b, int rounds = 21) {
  double bestA = 1e18, bestB = 1e18;
  for (int r = 0; r < rounds; ++r) {
    bestA = std::min(bestA, bench::Time(a) * 1e3);
    bestB = std::min(bestB, bench::Time(b) * 1e3);
  }
  return {bestA, bestB};
}

}  // namespace

int main() {
  bench::MachineLine();
  for (int n : {50, 200}) {
    const double us = FieldsAndVoteMicros(n);
    bench::Line("photo FindFields+VoteWhole, " + std::to_string(n) + " boxes", us, "us", "live reading budget",
                1000, us / 1000, "< 1");
  }

  struct Size {
    int w, h;
    std::vector<int> rotations;
    bool held;  // the goal holds at this size; other sizes report
  };
  const Size sizes[] = {{p::photoWidth, p::photoHeight, {0, 90, 180, 270}, true},
                        {p::qrWidth, p::qrHeight, {90, 270}, false}};
  size_t sink = 0;
  for (const Size& sz : sizes) {
    p::GreyImage frame = p::GreyImage::Make(sz.w, sz.h);
    std::mt19937 rng(7);
    for (auto& c : frame.pix) c = uint8_t(rng());
    auto copy = [&] {
      std::vector<uint8_t> out(frame.pix.size());
      std::memcpy(out.data(), frame.pix.data(), out.size());
      sink += out[out.size() / 2];
    };
    for (int rot : sz.rotations) {
      const auto [turn, bound] = BestAlternated(
          [&] {
            p::GreyImage g = p::upright(frame, rot, 1);
            sink += g.pix[g.pix.size() / 3];
          },
          copy);
      const bool quarter = rot == 90 || rot == 270;
      bench::Line("photo upright " + std::to_string(sz.w) + "x" + std::to_string(sz.h) + ", rotation " +
                      std::to_string(rot),
                  turn * 1000, "us", "memcpy into a new vector", bound * 1000, turn / bound,
                  quarter && sz.held ? "< 3" : "report");
    }
  }
  if (sink == 42) std::printf("\n");
  return 0;
}
