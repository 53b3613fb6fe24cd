// The vault screens with 10,000 logins, headless: the time from a click on
// Unlock to the first frame that draws the list, beside argon2id alone (the
// floor of any unlock), the frame time of the list itself, beside an empty
// screen, and the list's frame while the search text changes every frame
// (typed letter by letter, deleted again, changed in the middle). Goals:
// unlock-to-list under 1.5 x argon2id; a list frame under 1 ms; a frame
// while typing under 4 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "cmd/brindlock/app.h"

namespace k = brindlock::kit;
namespace s = brindlock::shell;
namespace v = brindlock::vault;
namespace b = quorl::base;
using namespace std::chrono_literals;

namespace {

constexpr int kLogins = 10000;
constexpr const char* kPassword = "correct horse battery";

class MemClipboard final : public k::Clipboard {
 public:
  std::string Get() override { return text; }
  void Set(std::string_view t) override { text = std::string(t); }
  std::string text;
};

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// A vault of kLogins logins written straight to the backend (saving them one
// by one would re-read the table after each).
std::shared_ptr<v::Vault> bigVault() {
  auto mem = std::make_shared<v::MemoryBackend>();
  auto vault = v::New(mem, "desk");
  if (!vault->Create(kPassword)) std::abort();
  v::Secret key = vault->Key();
  for (int i = 0; i < kLogins; ++i) {
    v::Entry e;
    e.ID = v::NewID();
    e.Title = "Login " + std::to_string(i);
    e.Username = "user" + std::to_string(i) + "@example.com";
    e.Password = "password-" + std::to_string(i);
    e.URL = "https://site" + std::to_string(i) + ".example/login";
    e.Modified = b::NowMillis();
    e.Device = "desk";
    std::string name = v::EntryName(e.ID);
    std::string text = v::MarshalEntry(e);
    auto sealed = v::Seal(key.span(), v::EntryAAD(name), b::AsBytes(text));
    if (!sealed || !mem->Put(name, *sealed, {})) std::abort();
  }
  vault->Lock();
  return vault;
}

}  // namespace

int main(int, char** argv) {
  bench::MachineLine();
  std::string dir = (std::filesystem::temp_directory_path() / ("bench_screens." + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  auto vault = bigVault();

  // argon2id alone, with the parameters every header is written with; timed
  // just before each unlock below, so both see the same machine.
  std::vector<double> kdf;
  auto timeKDF = [&] {
    auto t0 = std::chrono::steady_clock::now();
    if (!v::DefaultKDF().Derive(kPassword)) std::abort();
    kdf.push_back(ms(std::chrono::steady_clock::now() - t0));
  };

  // The vault's own share: its unlock (argon2id, then reading and opening
  // every record) and one listing.
  std::vector<double> vaultUnlock, listing;
  for (int i = 0; i < 3; ++i) {
    timeKDF();
    auto t0 = std::chrono::steady_clock::now();
    if (!vault->Unlock(kPassword)) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    auto all = vault->Entries();
    auto t2 = std::chrono::steady_clock::now();
    vaultUnlock.push_back(ms(t1 - t0));
    listing.push_back(ms(t2 - t1));
    for (auto& e : all) v::WipeEntry(e);
    vault->Lock();
  }

  MemClipboard clip;
  k::HeadlessOptions ho;
  ho.clipboard = &clip;
  k::Headless h(ho);
  s::Options o;
  o.dataDir = dir;
  o.clipboard = &clip;
  o.log = [](std::string_view) {};
  auto app = std::make_unique<s::App>(h.Invalidator(), std::move(o));
  auto frame = [&](k::Frame& f) { app->frame(f); };

  // Unlock to list, a few times over (lock in between).
  std::vector<double> unlock, unlockShare;
  for (int round = 0; round < 7; ++round) {
    timeKDF();
    app->lock();
    app->v = vault;
    app->screen = s::scrLocked;
    app->unlockPw.SetText(kPassword);
    h.Step(frame);
    const k::Laid* btn = h.Find("Unlock", "button");
    if (!btn) std::abort();
    k::Point at = btn->rect.Centre();
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = bench::CpuSeconds();
    h.Click(at);
    h.Settle(frame);
    while (!(app->screen == s::scrList && h.Find("Login 0", "list-row"))) {
      if (!h.WaitInvalidated(60s)) std::abort();
      h.Step(frame);
    }
    unlock.push_back(ms(std::chrono::steady_clock::now() - t0));
    unlockShare.push_back(bench::CoreShare(bench::CpuSeconds() - cpu0, unlock.back() / 1000));
  }

  // The list's frame, scrolled into the middle, beside an empty screen.
  app->lastInput = k::Clock::now() + 1h;  // no idle lock while measuring
  app->page.first = kLogins / 2;
  auto perFrame = [&](int frames) {
    for (int i = 0; i < 50; ++i) h.Step(frame);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) h.Step(frame);
    return ms(std::chrono::steady_clock::now() - t0) * 1000 / frames;
  };
  double list = perFrame(2000);
  size_t shown = app->shown.size();
  // The same list while the search text changes every frame: a title typed
  // letter by letter (each text holds the last), deleted letter by letter,
  // and a letter changed in the middle; then the same with a text that only
  // changes case, which compares as the same text.
  std::vector<std::string> texts;
  const std::string word = "login 4321";
  for (size_t i = 1; i <= word.size(); ++i) texts.push_back(word.substr(0, i));
  for (size_t i = word.size(); i-- > 0;) texts.push_back(word.substr(0, i));
  for (const char* t : {"site12", "site13", "sote13", "site1", "user77@", "usr77@", "user77@example", ""})
    texts.push_back(t);
  size_t at = 0;
  std::vector<double> typedFrames;
  auto typing = [&](k::Frame& f) {
    app->search.SetText(texts[at++ % texts.size()]);
    app->frame(f);
  };
  const double typeCpu0 = bench::CpuSeconds();
  const auto typeT0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20 * int(texts.size()); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    h.Step(typing);
    typedFrames.push_back(ms(std::chrono::steady_clock::now() - t0) * 1000);
  }
  const double typeShare = bench::CoreShare(bench::CpuSeconds() - typeCpu0,
                                            bench::Seconds(std::chrono::steady_clock::now() - typeT0));
  double typedMean = 0;
  for (double x : typedFrames) typedMean += x;
  typedMean /= double(typedFrames.size());
  std::sort(typedFrames.begin(), typedFrames.end());
  const double typedP95 = typedFrames[typedFrames.size() * 95 / 100];
  int n = 0;
  auto casing = [&](k::Frame& f) {
    app->search.SetText((++n % 2) ? "login" : "LOGIN");
    app->frame(f);
  };
  double cased;
  {
    for (int i = 0; i < 20; ++i) h.Step(casing);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) h.Step(casing);
    cased = ms(std::chrono::steady_clock::now() - t0) * 1000 / 200;
  }
  app->search.SetText("");
  app->lock();
  app->screen = s::scrWelcome;
  double empty = perFrame(2000);

  double a = median(kdf), u = median(unlock);
  std::printf("unlock to list (%d logins): %.1f ms, argon2id alone %.1f ms, ratio %.2f (goal: under 1.50, %s)\n",
              kLogins, u, a, u / a, u / a < 1.5 ? "met" : "missed");
  std::printf("  of which the vault's unlock %.1f ms and one listing of its logins %.1f ms; %.2f of %d cores busy\n",
              median(vaultUnlock), median(listing), median(unlockShare), bench::UsableCores());
  std::printf("list frame (%zu logins, headless): %.1f us/frame, welcome screen %.1f us/frame, ratio %.2f "
              "(goal: list under 1000 us, %s)\n",
              shown, list, empty, list / empty, list < 1000 ? "met" : "missed");
  std::printf("list frame while the search text changes every frame: %.1f us/frame on average, %.1f us at the 95th "
              "percentile, beside the list frame %.1f us (goal: under 4000 us, %s); %.2f of %d cores busy; the text "
              "changing only its case: %.1f us/frame\n",
              typedMean, typedP95, list, typedP95 < 4000 ? "met" : "missed", typeShare, bench::UsableCores(), cased);
  std::printf("  (load average %s)\n", bench::LoadAverage().c_str());
  app->shutdown();
  app.reset();
  std::filesystem::remove_all(dir);
  return bench::AgainOnFourCores(argv, 0);
}
