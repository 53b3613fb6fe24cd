#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/photo/internal.h"
#include "internal/photo/photo_test_util.h"

namespace brindlock::photo {
namespace {

namespace b = quorl::base;
using testing::FakeCamera;

GreyImage image(int w, int h, int stride, std::vector<uint8_t> pix) {
  GreyImage g;
  g.pix = std::move(pix);
  g.stride = stride;
  g.bounds = MakeRect(0, 0, w, h);
  return g;
}

std::vector<std::vector<int>> rows(const GreyImage& g) {
  std::vector<std::vector<int>> out;
  for (int y = 0; y < g.Height(); ++y) {
    out.emplace_back();
    for (int x = 0; x < g.Width(); ++x) out.back().push_back(g.pix[size_t(y) * size_t(g.stride) + size_t(x)]);
  }
  return out;
}

bool allZero(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t c) { return c == 0; });
}

// A 4 × 2 frame, 1 2 3 4 over 5 6 7 8, stored with two bytes of padding
// after each row to show the stride is honoured.
const GreyImage kFrame = image(4, 2, 6, {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99});

TEST(Upright, QuarterTurnsOfASmallFrame) {
  struct Case {
    const char* name;
    int rotation;
    std::vector<std::vector<int>> want;
  };
  const Case cases[] = {
      {"0 is a plain copy", 0, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
      {"90 reads the first column from the bottom up", 90, {{5, 1}, {6, 2}, {7, 3}, {8, 4}}},
      {"180 is upside down and mirrored", 180, {{8, 7, 6, 5}, {4, 3, 2, 1}}},
      {"270 reads the last column from the top down", 270, {{4, 8}, {3, 7}, {2, 6}, {1, 5}}},
      {"45 is not a quarter turn: a plain copy", 45, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
  };
  for (const auto& c : cases) {
    GreyImage got = upright(kFrame, c.rotation, 1);
    EXPECT_EQ(rows(got), c.want) << c.name;
    EXPECT_EQ(got.bounds.Min, (Point{0, 0})) << c.name;
    EXPECT_EQ(got.stride, got.Width()) << c.name;
  }
}

TEST(Upright, TiledTurnsMatchThePixelRuleAtAwkwardSizes) {
  // The quarter turns move 16 × 16 tiles (where the processor can, four
  // stacked, 64 rows, in bands of up to 64 upright rows) in blocks of
  // 256 × 256; sizes off the tile grids, the band grid and the block grid,
  // and a padded stride, show the strips around the tiles, the rows between
  // the stacked and the single tiles, the short last band and the blocks'
  // edges land right too.
  std::vector<std::pair<int, int>> sizes = {{16, 16},  {37, 21},   {33, 50},  {7, 3},     {64, 17},   {530, 291},
                                            {16, 64},  {15, 200},  {301, 129}, {77, 333}, {1001, 517}, {250, 130},
                                            {120, 64}, {64, 1000}, {203, 72}};
  // Large images stream past the caches when their height is a multiple
  // of 8, shifting each run so that every store is one whole line: one
  // with no rows left over below the stacked tiles, one with rows and
  // columns over, and one whose odd height keeps ordinary stores.
  const auto wide = [](int h) { return int(uprightStreamFrom / size_t(h)) + 1; };
  for (int h : {3072, 2104}) sizes.push_back({wide(h) | 1, h});
  sizes.push_back({wide(2421), 2421});
  for (auto [w, h] : sizes) {
    const int stride = w + 5;
    std::vector<uint8_t> pix(size_t(stride) * size_t(h));
    for (size_t k = 0; k < pix.size(); ++k) pix[k] = uint8_t(k * 7 + k / 13);
    const GreyImage src = image(w, h, stride, pix);
    for (int rot : {0, 90, 180, 270}) {
      GreyImage got = upright(src, rot, 1);
      const bool quarter = rot == 90 || rot == 270;
      ASSERT_EQ(got.Width(), quarter ? h : w);
      ASSERT_EQ(got.Height(), quarter ? w : h);
      int bad = 0;
      for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
          int x = j, y = i;
          if (rot == 90) x = h - 1 - i, y = j;
          if (rot == 180) x = w - 1 - j, y = h - 1 - i;
          if (rot == 270) x = i, y = w - 1 - j;
          bad += got.pix[size_t(y) * size_t(got.stride) + size_t(x)] != pix[size_t(i) * size_t(stride) + size_t(j)];
        }
      EXPECT_EQ(bad, 0) << w << "x" << h << " rotation " << rot;
    }
  }
}

TEST(Upright, StepSubsamplesAndShortBuffersGiveNothing) {
  // Every second pixel of every second row of a 4 × 2 frame: 1 3.
  EXPECT_EQ(rows(upright(kFrame, 0, 2)), (std::vector<std::vector<int>>{{1, 3}}));
  EXPECT_EQ(rows(upright(kFrame, 90, 2)), (std::vector<std::vector<int>>{{1}, {3}}));
  GreyImage shortBuf = image(4, 2, 6, {1, 2, 3, 4, 0, 0, 5, 6, 7});
  EXPECT_TRUE(upright(shortBuf, 90, 1).Empty());
}

class ScannerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCamera> cam = std::make_shared<FakeCamera>();
  Scanner sc{cam};
  void SetUp() override { ASSERT_TRUE(sc.StartPhoto()); }
};

TEST_F(ScannerTest, EmptyRingGivesNothing) {
  EXPECT_TRUE(sc.Latest().Empty());
  EXPECT_TRUE(sc.CaptureFrames().empty());
}

TEST_F(ScannerTest, CopiesArePrivateAndUpright) {
  cam->Push({1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, 4, 0);
  auto newest = cam->Push({1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, 4, 90);
  ASSERT_TRUE(newest);

  GreyImage latest = sc.Latest();
  EXPECT_EQ(rows(latest), (std::vector<std::vector<int>>{{5, 1}, {6, 2}, {7, 3}, {8, 4}}));
  latest.pix.assign(latest.pix.size(), 0xEE);
  Wipe(latest);
  EXPECT_EQ(*newest, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "the ring's own buffer changed";
  EXPECT_EQ(rows(sc.Latest()), (std::vector<std::vector<int>>{{5, 1}, {6, 2}, {7, 3}, {8, 4}}));

  auto all = sc.CaptureFrames();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(rows(all[0]), (std::vector<std::vector<int>>{{1, 2, 3, 4}, {5, 6, 7, 8}})) << "oldest first";
  EXPECT_EQ(all[1].Width(), 2);
  EXPECT_EQ(sc.CaptureFrames().size(), 2u) << "capturing leaves the ring as it was";
}

TEST_F(ScannerTest, ForgetZeroesEveryRingByteAndLeavesCopiesAlone) {
  int updates = 0;
  sc.OnUpdate([&] { ++updates; });
  sc.SetText("quorl://qr-text");
  sc.SetErr("lens cap on");
  sc.SetPreview(std::make_shared<GreyImage>(GreyImage::Make(2, 2)));
  std::vector<std::shared_ptr<std::vector<uint8_t>>> held;
  for (uint8_t v = 1; v <= 4; ++v) held.push_back(cam->PushFlat(v, 8, 4));
  EXPECT_EQ(updates, 7) << "one update per change of the camera side";
  EXPECT_TRUE(allZero(*held[0])) << "the frame dropped beyond the ring's three is zeroed at once";

  GreyImage latest = sc.Latest();
  auto captured = sc.CaptureFrames();
  ASSERT_EQ(captured.size(), ringSize);
  EXPECT_EQ(captured[0].pix[0], 2);
  EXPECT_EQ(captured[2].pix[0], 4);

  sc.Forget();
  for (size_t k = 0; k < held.size(); ++k) EXPECT_TRUE(allZero(*held[k])) << "ring frame " << k;
  EXPECT_TRUE(sc.Latest().Empty());
  EXPECT_TRUE(sc.CaptureFrames().empty());
  State st = sc.Current();
  EXPECT_EQ(st.Preview, nullptr);
  EXPECT_EQ(st.Text, "quorl://qr-text");
  EXPECT_EQ(st.Err, "lens cap on");
  EXPECT_EQ(latest.pix, std::vector<uint8_t>(32, 4)) << "a copy handed out before was touched";
  for (uint8_t k = 0; k < 3; ++k) EXPECT_EQ(captured[k].pix, std::vector<uint8_t>(32, uint8_t(k + 2)));

  sc.OnUpdate(nullptr);
  cam->PushFlat(9, 8, 4);
  EXPECT_EQ(updates, 7) << "no update function: nobody is called";
}

TEST_F(ScannerTest, FramesThatDoNotFitTheirBufferAreRefused) {
  auto st = sc.AddFrame(Frame{std::make_shared<std::vector<uint8_t>>(10), 4, 3, 4, 0});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "frame of 4x3 with stride 4 needs 12 bytes, has 10");
  EXPECT_FALSE(sc.AddFrame(Frame{nullptr, 4, 3, 4, 0}));
  EXPECT_FALSE(sc.AddFrame(Frame{std::make_shared<std::vector<uint8_t>>(12), 4, 3, 3, 0}));
  EXPECT_TRUE(sc.CaptureFrames().empty());
}

TEST_F(ScannerTest, ACaptureNeverSeesAHalfWipedFrame) {
  // Frames of one grey value each: a capture racing Forget must give every
  // frame whole or wiped whole, never part of each.
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const GreyImage& g : sc.CaptureFrames()) {
        const uint8_t first = g.pix.empty() ? 0 : g.pix[0];
        if (!std::all_of(g.pix.begin(), g.pix.end(), [&](uint8_t c) { return c == first; })) ++torn;
        ++seen;
      }
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    cam->PushFlat(uint8_t(1 + r % 250), 128, 96);
    if (r % 3 == 2) sc.Forget();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << seen.load() << " captured frames";
}

TEST(SystemCamera, IsUnavailableAndStaysQuiet) {
  Scanner sc(SystemCamera());
  for (auto st : {sc.StartQR(), sc.StartPhoto()}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(b::Is(st.error(), ErrUnavailable));
    EXPECT_EQ(st.error().Message(), "scanning is not available on this device");
  }
  sc.Stop();
  sc.FocusAt(0.5, 0.5);
  State st = sc.Current();
  EXPECT_EQ(st.Preview, nullptr);
  EXPECT_EQ(st.Text, "");
  EXPECT_EQ(st.Err, "");
  EXPECT_TRUE(sc.CaptureFrames().empty());
  EXPECT_TRUE(b::Is(Scanner::Process().StartPhoto().error(), ErrUnavailable));
}

TEST_F(ScannerTest, StopAndFocusReachTheCamera) {
  sc.FocusAt(0.25, 0.75);
  EXPECT_EQ(cam->Focus(), (std::pair{0.25, 0.75}));
  sc.Stop();
  EXPECT_EQ(cam->Stops(), 1);
}

}  // namespace
}  // namespace brindlock::photo
