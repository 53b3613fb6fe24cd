// A headless App for tests: the kit without a window, a clock the test
// moves, an in-memory clipboard and a temporary data directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/env_test_util.h"
#include "cmd/brindlock/app.h"

namespace brindlock::shell::testing {

using namespace std::chrono_literals;

class MemClipboard final : public kit::Clipboard {
 public:
  std::string Get() override { return text; }
  void Set(std::string_view t) override { text = std::string(t); }
  std::string text;
};

using EnvVar = quorl::base::testing::ScopedEnv;

// A fresh scratch directory named after the running test (and `suffix`).
inline std::string ScratchDir(std::string_view suffix = {}) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path p =
      std::filesystem::absolute(std::string(info->test_suite_name()) + "." + info->name() + std::string(suffix));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

class Harness {
 public:
  // `dataDir` empty: the App looks for its data directory itself.
  // `hello`: Windows Hello's key credentials; none: the platform's.
  // `tune` may change the App's options last (addresses, offer port).
  // `density`: the display's pixels per dp (the window stays 440 × 780
  // pixels, so a higher one leaves less of a screen in view).
  explicit Harness(std::string dataDir, int64_t port = node::AnyPort,
                   std::shared_ptr<biometric::KeyCredentialProvider> hello = nullptr,
                   std::function<void(Options&)> tune = {}, float density = 1)
      : t0_(kit::Time{} + 1000h), t_(t0_) {
    kit::HeadlessOptions ho;
    ho.density = density;
    ho.clock = [this] { return t_; };
    ho.clipboard = &clip;
    h = std::make_unique<kit::Headless>(ho);
    Options o;
    o.dataDir = std::move(dataDir);
    o.clock = [this] { return t_; };
    o.clipboard = &clip;
    o.port = port;
    o.log = [](std::string_view) {};
    o.hello = std::move(hello);
    if (tune) tune(o);
    app = std::make_unique<App>(h->Invalidator(), std::move(o));
  }
  // The start-up Windows Hello probe answers through the result queue and
  // wakes the window: a test that counts posts or wakes lets that land first.
  bool ProbeLanded() {
    while (app->bioWhy == "not on this platform" && !app->bioAvail)
      if (!FrameAfterWake()) return false;
    return true;
  }
  Harness(std::string dataDir, int64_t port, std::function<void(Options&)> tune)
      : Harness(std::move(dataDir), port, nullptr, std::move(tune)) {}
  // `log` receives the App's log lines.
  Harness(std::string dataDir, int64_t port, std::function<void(std::string_view)> log)
      : Harness(std::move(dataDir), port, nullptr, [&log](Options& o) { o.log = std::move(log); }) {}
  ~Harness() {
    app->shutdown();
    app.reset();
  }

  kit::Time T0() const { return t0_; }
  kit::Time Now() const { return t_; }
  void At(std::chrono::nanoseconds d) { t_ = t0_ + std::chrono::duration_cast<kit::Clock::duration>(d); }

  void Frame() {
    h->Step([this](kit::Frame& f) { app->frame(f); });
  }
  // Frames until queued input is applied.
  void Settle() {
    h->Settle([this](kit::Frame& f) { app->frame(f); });
  }
  // Waits for a worker's or the node's redraw request, then draws.
  bool FrameAfterWake(std::chrono::milliseconds deadline = 60s) {
    if (!h->WaitInvalidated(deadline)) return false;
    Frame();
    return true;
  }
  // The next frame: at once when the last one asked for it (work read over
  // frames), else on a worker's wake-up (false when the wait runs out).
  bool NextFrame(std::chrono::milliseconds deadline = 60s) {
    if (h->RedrawAsked()) {
      Frame();
      return true;
    }
    return FrameAfterWake(deadline);
  }
  // Frames until `pred` holds, each as NextFrame draws it (false when a
  // wait runs out, or `each` passes while the frames ask for more).
  template <class P>
  bool FramesUntil(P pred, std::chrono::milliseconds each = 60s) {
    Frame();
    const auto until = std::chrono::steady_clock::now() + each;
    while (!pred()) {
      if (h->RedrawAsked() && std::chrono::steady_clock::now() > until) return false;
      if (!NextFrame(each)) return false;
    }
    return true;
  }
  // A pass's report taken in whole: the vault's refresh it starts has ended
  // and what the pass brought is applied (false when a wait runs out).
  bool Synced() {
    app->synced();
    return FramesUntil([this] { return !app->syncRefreshing; });
  }
  void ClickText(std::string_view text) {
    const kit::Laid* l = h->Find(text);
    ASSERT_NE(l, nullptr) << "nothing laid out reads " << text;
    h->Click(l->rect.Centre());
    Settle();
  }
  bool Shows(std::string_view text) const { return h->Find(text) != nullptr; }
  // A text that the kit may have wrapped over several lines.
  const kit::Laid* FindWrapped(std::string_view text) const {
    for (const auto& l : h->Trace()) {
      std::string flat = l.text;
      for (char& c : flat)
        if (c == '\n') c = ' ';
      if (flat == text) return &l;
    }
    return nullptr;
  }

  MemClipboard clip;
  std::unique_ptr<kit::Headless> h;
  std::unique_ptr<App> app;

 private:
  kit::Time t0_, t_;
};

}  // namespace brindlock::shell::testing
