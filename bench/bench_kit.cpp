// The kit's frame cost, headless: a screen of 10,000 list rows (the list is
// virtual, so only the rows in view are built and laid out) beside an empty
// screen, on one line with their ratio. Goal: under 1 ms per frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/kit/kit.h"

namespace k = brindlock::kit;

namespace {

// Median-free mean over enough frames to smooth the clock.
double MicrosPerFrame(k::Headless& h, const std::function<void(k::Frame&)>& build, int frames) {
  for (int i = 0; i < 50; i++) h.Step(build);  // warm caches and the toolkit's tables
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; i++) h.Step(build);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / frames;
}

}  // namespace

int main() {
  k::Headless h;
  k::ListState page;
  std::vector<k::Clickable> rows(10000);
  std::vector<std::string> titles;
  for (size_t i = 0; i < rows.size(); i++) titles.push_back("Login " + std::to_string(i));
  k::Clickable lock, add;
  k::Editor search;
  k::Bar bar{.back = nullptr, .title = "Brindlock", .version = true};

  auto screen = [&](k::Rows content) {
    return [&, content](k::Frame& f) {
      bar.actions = {k::IconButton(lock, k::icLock, "Lock", k::ink)};
      f.Layout(k::Column({k::TopBar(bar), k::Flexed(k::Overlay(k::List(page, content, 6, 18),
                                                               k::Fab(add, k::icAdd), 20))}),
               k::paper);
    };
  };
  auto list = [&](k::Frame& f) {
    k::Rows content{k::Box(search, "Search logins", k::icSearch),
                    k::Section("10000 logins", rows.size(), [&](size_t i) {
                      return k::ListRow(&rows[i], k::Avatar(titles[i]), titles[i], "me@example.com · example.com",
                                        k::Chevron());
                    })};
    screen(std::move(content))(f);
  };
  auto empty = screen({});

  // Scroll into the middle so the frame is not the cheap top of the list.
  page.first = 5000;
  int frames = 2000;
  double full = MicrosPerFrame(h, list, frames);
  double none = MicrosPerFrame(h, empty, frames);
  std::printf("kit frame (headless): 10,000-row list %.1f us/frame, empty screen %.1f us/frame, ratio %.2f "
              "(goal: list under 1000 us, %s)\n",
              full, none, full / none, full < 1000 ? "met" : "missed");
  bench::Record("kit frame, 10,000-row list", bench::Text("%.1f us", full), "goal 1000 us", full / 1000, "< 1");

  // The fallback faces, before (Inter alone) and after (DejaVu Sans and
  // Droid Sans Fallback behind it): start-up to the first frame (the atlas
  // is built once per density and set of faces, so each sample takes a
  // density of its own), and the frame of a 10,000-row list in which every
  // third title is Chinese, once the atlas holds what the rows show.
  std::vector<std::string> mixed;
  for (size_t i = 0; i < rows.size(); i++)
    mixed.push_back(i % 3 == 0 ? "\xE7\x99\xBB\xE5\xBD\x95 " + std::to_string(i) + " \xE9\x93\xB6\xE8\xA1\x8C"
                               : "Login " + std::to_string(i));
  struct Sample {
    double startMs = 0, frameUs = 0, rebuildMs = 0;
  };
  auto measure = [&](bool fallbacks, float density) {
    k::HeadlessOptions o;
    o.density = density;
    if (!fallbacks) o.fonts.fallbacks.clear();
    k::ListState pg;
    pg.first = 5000;
    auto mixedList = [&](k::Frame& f) {
      f.Layout(k::Column({k::TopBar(bar), k::Flexed(k::List(pg,
                                                            {k::Section("10000 logins", rows.size(), [&](size_t i) {
                                                              return k::ListRow(&rows[i], k::Avatar(mixed[i]), mixed[i],
                                                                                "me@example.com", k::Chevron());
                                                            })},
                                                            6, 18))}),
               k::paper);
    };
    Sample s;
    auto t0 = std::chrono::steady_clock::now();
    k::Headless hh(o);
    hh.Step(mixedList);
    s.startMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The frame after the first builds the characters it showed in.
    auto t1 = std::chrono::steady_clock::now();
    hh.Step(mixedList);
    s.rebuildMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    s.frameUs = MicrosPerFrame(hh, mixedList, frames);
    return s;
  };
  std::vector<double> sb, sa, fb, fa, ra;
  const float densities[] = {1.0f, 1.25f, 1.5f};
  for (float d : densities) {
    Sample b = measure(false, d);
    Sample a = measure(true, d);
    sb.push_back(b.startMs), fb.push_back(b.frameUs);
    sa.push_back(a.startMs), fa.push_back(a.frameUs), ra.push_back(a.rebuildMs);
  }
  auto mid = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double startB = mid(sb), startA = mid(sa), frameB = mid(fb), frameA = mid(fa);
  std::printf("fallback faces, before | after: start-up to the first frame %.1f | %.1f ms, ratio %.2f (goal: under "
              "1.50, %s); list frame with Chinese titles %.1f | %.1f us/frame, ratio %.2f (goal: under 1.20, %s); "
              "the one rebuild that adds the characters shown %.1f ms\n",
              startB, startA, startA / startB, startA / startB < 1.5 ? "met" : "missed", frameB, frameA,
              frameA / frameB, frameA / frameB < 1.2 ? "met" : "missed", mid(ra));
  bench::Record("start-up with the fallback faces", bench::Text("%.1f ms", startA),
                bench::Text("Inter alone %.1f ms", startB), startA / startB, "< 1.5");
  bench::Record("list frame with Chinese titles", bench::Text("%.1f us", frameA),
                bench::Text("Inter alone %.1f us", frameB), frameA / frameB, "< 1.2");
  return 0;
}
