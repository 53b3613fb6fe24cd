// The vault screens driven through the kit, headless, over a real
// application node in a scratch directory: creation, the list and its
// search, one login from new to deleted, lock and unlock, and the change of
// the master password.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "cmd/brindlock/app_test_util.h"
#include "engine/base/threads.h"
#include "engine/repo/internal.h"
#include "engine/stream/stream.h"

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kWrong = "that master password does not open this vault";

// The editor laid out under the field label `label`.
const kit::Laid* editorUnderNow(Harness& h, std::string_view label) {
  const auto& tr = h.h->Trace();
  for (size_t i = 0; i < tr.size(); ++i) {
    if (tr[i].kind != "field-label" || tr[i].text != label) continue;
    for (size_t j = i + 1; j < tr.size(); ++j)
      if (tr[j].kind == "editor") return &tr[j];
  }
  return nullptr;
}

// Where the page ends: the error and confirmation lines and the footer
// stand under it.
float pageBottom(Harness& h) {
  float y = 1e9f;
  for (const auto& l : h.h->Trace()) {
    std::string flat = l.text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    bool under = flat == FooterText() ||
                 (l.kind == "note" && ((!h.app->err.empty() && flat == h.app->err) ||
                                       (!h.app->flash.empty() && flat == h.app->flash)));
    if (under) y = std::min(y, l.rect.y);
  }
  return y;
}

// Where the page begins: under the top bar, when there is one.
float pageTop(Harness& h) {
  float y = 0;
  for (const auto& l : h.h->Trace())
    if (l.kind == "bar-title" || (l.kind == "icon-button" && l.text == "Back"))
      y = std::max(y, l.rect.y + l.rect.h);
  return y;
}

// Scrolls the page (down, then back up) until `find` sees its widget whole
// on the page.
template <class F>
const kit::Laid* scrollTo(Harness& h, F find) {
  for (float dir : {-2.f, 2.f}) {
    for (int i = 0; i < 15; ++i) {
      if (const kit::Laid* l = find(); l && l->rect.y >= pageTop(h) && l->rect.y + l->rect.h <= pageBottom(h))
        return l;
      h.h->Move({220, 400});
      h.h->Wheel(dir);
      h.Settle();
    }
  }
  return find();
}

const kit::Laid* editorUnder(Harness& h, std::string_view label) {
  return scrollTo(h, [&] { return editorUnderNow(h, label); });
}

// Clicks into the field, types, and lets the frames take it.
void typeInto(Harness& h, std::string_view label, std::string_view text) {
  const kit::Laid* e = editorUnder(h, label);
  ASSERT_NE(e, nullptr) << "no field " << label;
  h.h->Click(e->rect.Centre());
  h.Settle();
  h.h->Type(text);
  h.Settle();
}

void clickKind(Harness& h, std::string_view text, std::string_view kind) {
  const kit::Laid* l = scrollTo(h, [&] { return h.h->Find(text, kind); });
  ASSERT_NE(l, nullptr) << "no " << kind << " " << text;
  h.h->Click(l->rect.Centre());
  h.Settle();
}

bool waitIdle(Harness& h) {
  return h.FramesUntil([&] { return h.app->busy.empty(); });
}

// Starts the node and makes and unlocks a vault on it.
void startUnlocked(Harness& h) {
  h.app->deviceName.SetText("desk");
  h.app->startNode("");
  ASSERT_TRUE(waitIdle(h));
  ASSERT_TRUE(h.app->v->Create(kPassword));
  ASSERT_TRUE(h.app->v->Unlock(kPassword));
}

// A click the kit recorded in the frame before a result switched screens
// (a second press on Save while the first save finishes) was never asked
// for by its screen; it must not start a save when a login is next opened.
TEST(ShellScreens, AClickLeftOnAScreenThatWentAwayIsNotActedOnLater) {
  Harness h(ScratchDir());
  ASSERT_NO_FATAL_FAILURE(startUnlocked(h));
  h.app->open(vault::Entry{.Title = "Bank"});
  h.Frame();
  const kit::Laid* save = h.h->Find("Save", "button");
  ASSERT_NE(save, nullptr);
  const kit::Point at = save->rect.Centre();
  h.h->Press(at);
  h.Frame();
  h.h->Release(at);
  h.Frame();
  ASSERT_TRUE(h.app->post([&] { h.app->screen = scrList; }));
  h.Frame();
  ASSERT_EQ(h.app->screen, scrList);

  h.app->open(vault::Entry{.Title = "Bank"});
  h.Frame();
  h.Frame();
  EXPECT_EQ(h.app->busy, "");
  EXPECT_EQ(h.app->screen, scrEntry);
  EXPECT_TRUE(h.app->v->Entries().empty()) << "nothing saved";
}

// The list filters as the text is typed, narrowing what it showed when the
// text grows; whatever the text does (grows, shrinks, changes in the middle,
// only changes case or spaces) and when the table changes under an
// unchanged text, it shows what filtering every login afresh shows.
TEST(ShellScreens, TheListWhileTypingShowsWhatAFreshFilterShows) {
  Harness h(ScratchDir());
  ASSERT_NO_FATAL_FAILURE(startUnlocked(h));
  const std::vector<vault::Entry> logins = {
      {.Title = "Mail", .Username = "me@mail.example", .URL = "https://mail.example"},
      {.Title = "Mailbox", .Username = "box", .URL = "https://post.example"},
      {.Title = "Bank", .Username = "me@bank.example", .URL = "https://bank.example/login"},
      {.Title = "ÉCOLE", .Username = "élève", .URL = "https://ecole.example"},
      {.Title = "shop", .Password = "mail", .Notes = "mail"},
      {.Title = "ail", .Username = "m", .URL = "x"},  // "m" then "ail": never across two fields
  };
  for (const auto& e : logins) ASSERT_TRUE(h.app->v->Save(e));
  ASSERT_TRUE(h.app->post([&] { h.app->screen = scrList; }));
  h.Frame();

  auto fresh = [&](std::string_view query) {
    std::vector<std::string> ids;
    for (const auto& e : h.app->v->Entries())
      if (e.Matches(query)) ids.push_back(e.ID);
    return ids;
  };
  auto check = [&](std::string_view query) {
    h.app->search.SetText(query);
    h.Frame();
    std::vector<std::string> got;
    for (const vault::EntryView* e : h.app->shown) {
      got.emplace_back(e->ID);
      EXPECT_EQ(e->Password, "") << "the list holds no password";
    }
    EXPECT_EQ(got, fresh(query)) << "search " << query;
  };
  for (std::string_view q : {"", "m", "ma", "mai", "mail", "mail.", "mail.e", "mail", "MAIL", " mail ", "ma", "",
                             "b", "bo", "box", "bax", "bx", "e", "é", "éc", "ÉCO", "ecole", "m\xff" "ail", "mail", "zzz",
                             "zzzz", "zz", ""})
    check(q);

  // The table changes while the text stays.
  check("mail");
  ASSERT_TRUE(h.app->v->Save({.Title = "Webmail", .URL = "https://web.example"}));
  check("mail");
  check("mailx");
  auto all = h.app->v->Entries();
  ASSERT_TRUE(h.app->v->Delete(all[0].ID));
  check("mailx");
  check("mail");
  check("ma");
}

// Generated logins over a few letters (hits everywhere, keys that would
// run across two fields or two logins) and random texts typed one after
// another, half of them typing on from the last: every text shows what filtering every login afresh shows, as
// the scan compares many places at a time. SCREENS_SCAN_SEED picks
// another seed.
TEST(ShellScreens, RandomTextsOverGeneratedLoginsShowWhatAFreshFilterShows) {
  uint32_t seed = 20261225;
  if (const char* s = std::getenv("SCREENS_SCAN_SEED"); s && *s) seed = uint32_t(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  Harness h(ScratchDir());
  ASSERT_NO_FATAL_FAILURE(startUnlocked(h));
  const std::vector<std::string> letters = {"a", "b", "A", "\xc3\xa9", "\xc3\x89", " ", "x"};
  auto text = [&](size_t most) {
    std::string t;
    for (size_t n = rng() % (most + 1); n > 0; --n) t += letters[rng() % letters.size()];
    return t;
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(h.app->v->Save({.Title = "b" + text(30), .Username = text(12), .URL = text(40)}));
    h.Frame();  // takes in what the node reports of each save
  }
  ASSERT_TRUE(h.app->post([&] { h.app->screen = scrList; }));
  h.Frame();
  std::vector<vault::Entry> all = h.app->v->Entries();
  std::string query;
  for (int round = 0; round < 300; ++round) {
    // Half the texts type on from the last, which narrows what it showed.
    query = rng() % 2 ? query + text(2) : text(6);
    if (rng() % 10 == 0) query += "\xff" + text(2);
    h.app->search.SetText(query);
    h.Frame();
    std::vector<std::string> got, want;
    for (const vault::EntryView* e : h.app->shown) got.emplace_back(e->ID);
    for (const auto& e : all)
      if (e.Matches(query)) want.push_back(e.ID);
    ASSERT_EQ(got, want) << "seed " << seed << ", round " << round << ", search '" << query << "'";
  }
}

// Edits as a person makes them (letters typed, Backspace, a paste, a
// letter changed or put in the middle), and among them logins saved, new,
// changed and deleted (each a new table, as a sync's), over generated
// logins, with each frame reading only a few logins' texts so a search
// runs over many frames and is often overtaken by the next edit or save:
// while it runs the list shows the last result unchanged, and once it
// ends the list shows what filtering every login afresh shows.
// SCREENS_EDIT_SEED picks another seed.
TEST(ShellScreens, EditsSpreadOverFramesShowWhatAFreshFilterShows) {
  uint32_t seed = 20261225;
  if (const char* s = std::getenv("SCREENS_EDIT_SEED"); s && *s) seed = uint32_t(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  Harness h(ScratchDir());
  ASSERT_NO_FATAL_FAILURE(startUnlocked(h));
  const std::vector<std::string> letters = {"a", "b", "A", "\xc3\xa9", "\xc3\x89", " ", "x"};
  auto letter = [&] { return letters[rng() % letters.size()]; };
  auto text = [&](size_t most) {
    std::string t;
    for (size_t n = rng() % (most + 1); n > 0; --n) t += letter();
    return t;
  };
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(h.app->v->Save({.Title = "b" + text(20), .Username = text(8), .URL = text(30)}));
    h.Frame();
  }
  ASSERT_TRUE(h.app->post([&] { h.app->screen = scrList; }));
  h.Frame();
  std::vector<vault::Entry> all = h.app->v->Entries();
  // What a row shows, so that a login saved under the same place in the
  // list is told from its last version.
  auto rowsShown = [&] {
    std::vector<std::string> got;
    for (const vault::EntryView* e : h.app->shown) got.push_back(std::string(e->ID) + " " + std::string(e->Title));
    return got;
  };
  std::vector<std::string> query;  // one letter (code point) each
  auto joined = [&] {
    std::string t;
    for (const auto& l : query) t += l;
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    h.app->listScanBytes = 1 + rng() % 400;
    const size_t at = query.empty() ? 0 : rng() % (query.size() + 1);
    switch (rng() % 9) {
      case 6:  // a login changed, keeping or losing what the text finds
        if (!all.empty()) {
          vault::Entry e = all[rng() % all.size()];
          (rng() % 2 ? e.Title : e.URL) = "b" + text(20);
          ASSERT_TRUE(h.app->v->Save(e));
        }
        break;
      case 7:  // a new login, often one the text finds
        ASSERT_TRUE(h.app->v->Save({.Title = "b" + (rng() % 2 ? joined() : "") + text(6), .Username = text(8)}));
        break;
      case 8:  // a login deleted
        if (all.size() > 10) {
          ASSERT_TRUE(h.app->v->Delete(all[rng() % all.size()].ID));
        }
        break;
      case 0:
      case 1:  // typed on
        query.push_back(letter());
        break;
      case 2:  // Backspace
        if (!query.empty()) query.pop_back();
        break;
      case 3:  // a paste where the caret is
        for (size_t n = 1 + rng() % 4; n > 0; --n) query.insert(query.begin() + ptrdiff_t(at), letter());
        break;
      case 4:  // a letter changed in the middle
        if (at < query.size()) query[at] = letter();
        break;
      case 5:  // a letter deleted in the middle
        if (at < query.size()) query.erase(query.begin() + ptrdiff_t(at));
        break;
    }
    all = h.app->v->Entries();
    h.app->search.SetText(joined());
    std::vector<std::string> last = rowsShown();
    h.Frame();
    // Now and then the next edit comes before this search ends.
    if (h.app->listSearching() && rng() % 3 == 0) continue;
    int frames = 1;
    while (h.app->listSearching()) {
      ASSERT_EQ(rowsShown(), last) << "seed " << seed << ", round " << round
                                   << ": the list changed before its search ended";
      // A search read in frames asks for the next; one made aside wakes
      // the window when it comes.
      ASSERT_TRUE(h.NextFrame()) << "seed " << seed << ", round " << round << ": the search never ends";
      ASSERT_LT(++frames, 10000) << "seed " << seed << ", round " << round << ": the search never ends";
    }
    std::vector<std::string> want;
    for (const auto& e : all)
      if (e.Matches(joined())) want.push_back(e.ID + " " + e.Title);
    ASSERT_EQ(rowsShown(), want) << "seed " << seed << ", round " << round << ", search '" << joined() << "'";
  }
}

// Another device's change of many logins reaches this one by a sync pass:
// the refresh it starts runs beside the frames, which go on showing the last
// list while it is held, and once it ends the list shows what filtering
// every login afresh shows.
TEST(ShellScreens, ASyncsRefreshRunsBesideTheFrames) {
  Harness h(ScratchDir());
  auto mem = std::make_shared<vault::MemoryBackend>();
  auto v = vault::New(mem, "desk");
  ASSERT_TRUE(v->Create(kPassword));
  auto phone = vault::New(mem, "phone");
  ASSERT_TRUE(phone->Unlock(kPassword));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(v->Save({.Title = "mail " + std::to_string(i)}));
  ASSERT_TRUE(v->Refresh());
  h.app->v = v;
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  h.app->search.SetText("mail");
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
  auto rowsShown = [&] {
    std::vector<std::string> got;
    for (const vault::EntryView* e : h.app->shown) got.push_back(std::string(e->ID) + " " + std::string(e->Title));
    return got;
  };
  const std::vector<std::string> before = rowsShown();
  ASSERT_EQ(before.size(), 5u);

  // The phone renames every login and adds many more, half of them found.
  ASSERT_TRUE(phone->Refresh());
  ASSERT_EQ(phone->Entries().size(), 5u);
  for (const auto& e : phone->Entries()) {
    vault::Entry renamed = e;
    renamed.Title = "post " + e.Title;
    ASSERT_TRUE(phone->Save(renamed));
  }
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(phone->Save({.Title = (i % 2 ? "mail " : "bank ") + std::to_string(i)}));

  const std::thread::id frames = std::this_thread::get_id();
  std::promise<std::thread::id> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h.app->beforeSyncRefresh = [&entered, released, frames] {
    entered.set_value(std::this_thread::get_id());
    // Held only beside the frames: on the frames' own task it would never
    // be let go.
    if (std::this_thread::get_id() != frames) released.wait();
  };
  h.app->synced();
  const std::thread::id ranOn = entered.get_future().get();
  EXPECT_NE(ranOn, frames) << "the refresh ran inside the frame";
  for (int i = 0; i < 3; ++i) {
    h.Frame();
    EXPECT_TRUE(h.app->syncRefreshing);
    EXPECT_EQ(rowsShown(), before) << "the list changed while the refresh was held";
  }
  release.set_value();
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->syncRefreshing && !h.app->listSearching(); }));
  std::vector<std::string> want;
  for (const auto& e : v->Entries())
    if (e.Matches("mail")) want.push_back(e.ID + " " + e.Title);
  EXPECT_EQ(want.size(), 35u) << "the phone's logins reached this vault";
  EXPECT_EQ(rowsShown(), want);
}

// A new table's result is made on a task aside while the frames go on
// showing the last one. Whatever happens while that task is held (the table
// changes again, the text changes, the vault locks and opens again), what
// the list then shows is what filtering every login of the table standing
// by the text standing shows, never the held task's outcome for another.
TEST(ShellScreens, ANewTablesResultMadeAsideIsShownOnlyForTheTableAndTextStanding) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> meanwhile;
    std::string text;  // the text once the held task is let go
  };
  const std::vector<Case> cases = {
      {"nothing else", [](Harness&) {}, "mail"},
      {"another save", [](Harness& h) { ASSERT_TRUE(h.app->v->Save({.Title = "mail late"})); }, "mail"},
      {"a login deleted",
       [](Harness& h) {
         for (const auto& e : h.app->v->Entries())
           if (e.Title == "mail 3") {
             ASSERT_TRUE(h.app->v->Delete(e.ID));
           }
       },
       "mail"},
      {"the text typed on", [](Harness& h) { h.app->search.SetText("mail 1"); }, "mail 1"},
      {"the text changed", [](Harness& h) { h.app->search.SetText("bank"); }, "bank"},
      {"the box emptied", [](Harness& h) { h.app->search.SetText(""); }, ""},
      {"locked and unlocked",
       [](Harness& h) {
         h.app->lock();
         ASSERT_TRUE(h.app->v->Unlock(kPassword));
         h.app->screen = scrList;
         h.app->lastInput = h.T0();
         h.app->search.SetText("mail");
       },
       "mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ScratchDir());
    auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
    ASSERT_TRUE(v->Create(kPassword));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(v->Save({.Title = (i % 2 ? "mail " : "bank ") + std::to_string(i)}));
    h.app->v = v;
    h.app->screen = scrList;
    h.app->lastInput = h.T0();
    // Every table past a few logins is read aside.
    h.app->listScanBytes = 64;
    h.app->search.SetText("mail");
    ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
    auto rowsShown = [&] {
      std::vector<std::string> got;
      for (const vault::EntryView* e : h.app->shown) got.push_back(std::string(e->ID) + " " + std::string(e->Title));
      return got;
    };
    auto fresh = [&](const std::string& text) {
      std::vector<std::string> want;
      for (const auto& e : v->Entries())
        if (e.Matches(text)) want.push_back(e.ID + " " + e.Title);
      return want;
    };
    ASSERT_EQ(rowsShown(), fresh("mail"));
    const std::vector<std::string> before = rowsShown();

    // The next table's task held before it reads, and the one after it
    // (a table changed meanwhile, or the unlock's) too; the frames go on.
    const std::thread::id frames = std::this_thread::get_id();
    std::promise<std::thread::id> entered;
    std::promise<void> release[2];
    std::shared_future<void> released[2] = {release[0].get_future().share(), release[1].get_future().share()};
    bool let[2] = {false, false};
    auto letGo = [&](int i) {
      if (!std::exchange(let[i], true)) release[i].set_value();
    };
    // Never left holding a task the App's end would wait for.
    struct LetGoAll {
      std::function<void()> f;
      ~LetGoAll() { f(); }
    } guard{[&] { letGo(0), letGo(1); }};
    std::atomic<int> held = 0;
    h.app->beforeListMade = [&entered, &held, released, frames] {
      const int n = held++;
      if (n == 0) entered.set_value(std::this_thread::get_id());
      if (n < 2 && std::this_thread::get_id() != frames) released[n].wait();
    };
    ASSERT_TRUE(v->Save({.Title = "mail new"}));
    h.Frame();
    ASSERT_NE(entered.get_future().get(), frames) << "the new table was read inside the frame";
    for (int i = 0; i < 2; ++i) {
      h.Frame();
      EXPECT_TRUE(h.app->listSearching());
      EXPECT_EQ(rowsShown(), before) << "the list changed while its new result was held";
    }
    c.meanwhile(h);
    h.Frame();
    // The first task's outcome comes while the second (if any) is held:
    // only the first can wake the window now.
    (void)h.h->WaitInvalidated(0ms);
    letGo(0);
    ASSERT_TRUE(h.FrameAfterWake());
    if (h.app->listSearching()) {
      const std::vector<std::string> now = rowsShown();
      EXPECT_TRUE(now == before || now.empty()) << "a result was shown before its search ended";
    } else {
      EXPECT_EQ(rowsShown(), fresh(c.text)) << "a result made for another table or text was shown";
    }
    letGo(1);
    ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
    EXPECT_EQ(h.app->search.Text(), c.text);
    EXPECT_EQ(rowsShown(), fresh(c.text));
    EXPECT_TRUE(h.Shows(b::Sprintf("%d LOGINS", v->Entries().size()))) << "the count is the table's standing";
    h.app->beforeListMade = nullptr;
  }
}

// A backend in memory whose change mark moves with each write, as the
// node's does: a refresh then takes a few changed logins into the table
// standing instead of building it again.
class MarkedMemory final : public vault::MemoryBackend {
 public:
  std::optional<std::string> Changes() override { return std::to_string(mark.load()); }
  b::Status Put(std::string_view name, std::span<const uint8_t> content,
                const std::vector<std::string>& replaces) override {
    auto st = MemoryBackend::Put(name, content, replaces);
    ++mark;
    return st;
  }
  std::atomic<int> mark{0};
};

// Frames go on while a sync's refresh changes the table under the vault's
// lock: the frame asks whether the vault is unlocked and which table it
// holds, and neither waits for the change.
TEST(ShellScreens, FramesGoOnWhileARefreshTakesAChangeIntoTheTable) {
  Harness h(ScratchDir());
  auto mem = std::make_shared<MarkedMemory>();
  auto v = vault::New(mem, "desk");
  ASSERT_TRUE(v->Create(kPassword));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v->Save({.Title = "mail " + std::to_string(i)}));
  h.app->v = v;
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
  ASSERT_EQ(h.app->shown.size(), 3u);
  auto phone = vault::New(mem, "phone");
  ASSERT_TRUE(phone->Unlock(kPassword));
  ASSERT_TRUE(phone->Save({.Title = "mail 9"}));

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> heldUntilLetGo{false};
  v->whileRetaking = [&] {
    entered.set_value();
    // A guard, not a wait for time: a frame that waits for the refresh
    // would otherwise never let it go.
    heldUntilLetGo = released.wait_for(60s) == std::future_status::ready;
  };
  h.app->synced();
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    h.Frame();
    EXPECT_EQ(h.app->screen, scrList);
    EXPECT_EQ(h.app->shown.size(), 3u) << "the last table's result stays shown";
  }
  release.set_value();
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->syncRefreshing && !h.app->listSearching(); }));
  v->whileRetaking = nullptr;
  EXPECT_TRUE(heldUntilLetGo) << "a frame waited for the refresh";
  std::vector<std::string> titles;
  for (const vault::EntryView* e : h.app->shown) titles.emplace_back(e->Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"mail 0", "mail 1", "mail 2", "mail 9"}));
}

// A backend in memory that runs `afterListing` (once each time it is set)
// right after a refresh has listed the logins, before it reads them.
class ListedMemory final : public vault::MemoryBackend {
 public:
  std::function<void()> afterListing;
  b::Result<std::vector<vault::Blob>> Heads(std::string_view prefix) override {
    auto heads = MemoryBackend::Heads(prefix);
    if (prefix == vault::kEntryPrefix) {
      std::function<void()> f;
      {
        std::lock_guard lk(mu_);
        f = std::exchange(afterListing, nullptr);
      }
      if (f) f();
    }
    return heads;
  }

 private:
  std::mutex mu_;
};

// A sync's refresh that saves on this device overtake at every try is
// asked for again: what the pass brought after the last of their readings
// still reaches the list without another pass.
TEST(ShellScreens, ASyncsRefreshOvertakenAtEveryTryIsAskedForAgain) {
  Harness h(ScratchDir());
  auto mem = std::make_shared<ListedMemory>();
  auto v = vault::New(mem, "desk");
  ASSERT_TRUE(v->Create(kPassword));
  ASSERT_TRUE(v->Save({.Title = "mail 0"}));
  h.app->v = v;
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
  auto phone = vault::New(mem, "phone");
  ASSERT_TRUE(phone->Unlock(kPassword));

  // Each of the refresh's readings is overtaken by a save here, eight in
  // a row; after the third save's own reading the phone's login lands,
  // which that save's table, the one standing, does not hold.
  int saves = 0;
  std::function<void()> overtake = [&] {
    ASSERT_TRUE(v->Save({.Title = "mail " + std::to_string(++saves)}));
    if (saves == 3) {
      ASSERT_TRUE(phone->Save({.Title = "mail from the phone"}));
    }
    if (saves < 8) mem->afterListing = overtake;
  };
  mem->afterListing = overtake;
  h.app->synced();
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->syncRefreshing && !h.app->listSearching(); }));
  std::vector<std::string> titles;
  for (const vault::EntryView* e : h.app->shown) titles.emplace_back(e->Title);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "mail from the phone"), titles.end())
      << "the list holds " << titles.size() << " logins, not the phone's";
}

// The kernel's id of the calling thread: a thread started anew gets a new
// one, where std::thread ids of joined threads come back.
int64_t threadID() { return int64_t(::syscall(SYS_gettid)); }

// Another device's pass brings many logins and a removal record: what it
// asks of the node (the devices, the removals applied, the refused ones) is
// asked beside the frames, and no frame from the report to the new list
// reads the node's files, which after such a pass means listing the whole
// library. What the pass brought still shows.
TEST(ShellScreens, NoFrameAfterAPassReadsTheNodesFiles) {
  Harness h(ScratchDir());
  startUnlocked(h);
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.app->v->Save({.Title = "mail " + std::to_string(i)}));
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
  ASSERT_EQ(h.app->shown.size(), 8u);

  // The phone's pass: more logins than a sixteenth of the vault, and a
  // device removed.
  auto phone = vault::New(h.app->node->Backend(), "phone");
  ASSERT_TRUE(phone->Unlock(kPassword));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(phone->Save({.Title = (i % 2 ? "mail " : "bank ") + std::to_string(100 + i)}));
  const std::string gone(64, 'a');
  ASSERT_TRUE(phone->RemoveDevice(gone, "old laptop"));

  struct Seen {
    std::atomic<int64_t> frames{0};
    std::atomic<int> inFrame{0}, aside{0};
  };
  auto seen = std::make_shared<Seen>();
  seen->frames = threadID();
  h.app->node->SetOnFilesRead([seen] { (threadID() == seen->frames ? seen->inFrame : seen->aside)++; });
  struct Unhook {
    node::Node* n;
    ~Unhook() { n->SetOnFilesRead(nullptr); }
  } unhook{h.app->node.get()};

  h.app->syncAsked = true;
  ASSERT_TRUE(h.Synced());
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
  h.Frame();
  EXPECT_EQ(seen->inFrame.load(), 0) << "a frame read the node's files";
  EXPECT_GT(seen->aside.load(), 0) << "nothing asked the node at all";

  // What the pass brought: the logins, the removal, the report.
  std::vector<std::string> want;
  for (const auto& e : h.app->v->Entries())
    if (e.Matches("")) want.push_back(e.Title);
  std::vector<std::string> got;
  for (const vault::EntryView* e : h.app->shown) got.emplace_back(e->Title);
  EXPECT_EQ(got.size(), 48u);
  EXPECT_EQ(got, want);
  ASSERT_EQ(h.app->removedList.size(), 1u);
  EXPECT_EQ(h.app->removedList[0].Name, "old laptop");
  EXPECT_EQ(h.app->flash, "No other devices to sync with yet.");
  EXPECT_TRUE(h.Shows("desk · no other devices paired yet"));
}

// A task held at a hook until the test lets it go: the hook calls Hold
// (only its first call waits), the test waits for Entered and calls LetGo.
// It lets go at the latest when it ends, so the App's end never waits for
// a task still held; the hook keeps its own share of `released`.
struct Held {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  bool let = false;
  // Whether this call is the first, which is held (unless `wait` is false).
  bool Hold(const std::shared_future<void>& keep, bool wait = true) {
    if (calls++ != 0) return false;
    entered.set_value();
    if (wait) keep.wait();
    return true;
  }
  void Entered() { entered.get_future().wait(); }
  void LetGo() {
    if (!std::exchange(let, true)) release.set_value();
  }
  ~Held() { LetGo(); }
};

// Counts the node's reads of its files by where they ran: on the frames'
// task (the test's) or elsewhere; unhooked when it goes.
struct FilesRead {
  struct Seen {
    std::atomic<int64_t> frames{0};
    std::atomic<int> inFrame{0}, aside{0};
  };
  explicit FilesRead(node::Node& n) : n_(n) {
    seen->frames = threadID();
    n_.SetOnFilesRead([s = seen] { (threadID() == s->frames ? s->inFrame : s->aside)++; });
  }
  ~FilesRead() { n_.SetOnFilesRead(nullptr); }
  FilesRead(const FilesRead&) = delete;
  FilesRead& operator=(const FilesRead&) = delete;
  int inFrame() const { return seen->inFrame.load(); }
  int aside() const { return seen->aside.load(); }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  node::Node& n_;
};

// The outcome of an unlock, of a vault's creation and of a device's
// removal each has the vault's removal records applied to the node: that
// reads the record and the node's files, all of them after a change of
// many, so it is asked aside and the frame that takes the outcome reads
// none of them. What the records say still reaches the screens.
TEST(ShellScreens, NoFrameAfterAnUnlockACreationOrARemovalReadsTheNodesFiles) {
  const std::string gone(64, 'a');
  struct Case {
    const char* name;
    // Brings the App to the step whose outcome is watched, then starts it.
    std::function<void(Harness&, std::unique_ptr<FilesRead>&)> go;
    Screen ends;
    std::vector<std::string> removed;  // the "Removed" names it ends with
  };
  const std::vector<Case> cases = {
      {"an unlock",
       [&](Harness& h, std::unique_ptr<FilesRead>& seen) {
         startUnlocked(h);
         auto phone = vault::New(h.app->node->Backend(), "phone");
         ASSERT_TRUE(phone->Unlock(kPassword));
         ASSERT_TRUE(phone->RemoveDevice(gone, "old laptop"));
         h.app->lock();
         h.Frame();
         ASSERT_EQ(h.app->screen, scrLocked);
         seen = std::make_unique<FilesRead>(*h.app->node);
         h.app->unlockPw.SetText(kPassword);
         h.Frame();
         h.ClickText("Unlock");
       },
       scrList, {"old laptop"}},
      {"a creation over a running node",
       [&](Harness& h, std::unique_ptr<FilesRead>& seen) {
         h.app->deviceName.SetText("desk");
         h.app->startNode("");
         ASSERT_TRUE(waitIdle(h));
         ASSERT_EQ(h.app->screen, scrWaiting) << h.app->err;
         seen = std::make_unique<FilesRead>(*h.app->node);
         h.app->screen = scrCreate;
         h.app->masterNew.SetText(kPassword);
         h.app->masterRe.SetText(kPassword);
         h.Frame();
         h.ClickText("Create the vault");
       },
       scrList, {}},
      {"a device's removal",
       [&](Harness& h, std::unique_ptr<FilesRead>& seen) {
         startUnlocked(h);
         h.app->screen = scrDevices;
         h.app->lastInput = h.T0();
         h.Frame();
         seen = std::make_unique<FilesRead>(*h.app->node);
         h.app->removeDevice(node::Peer{.Name = "old laptop", .ID = gone});
       },
       scrDevices, {"old laptop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ScratchDir());
    std::unique_ptr<FilesRead> seen;
    c.go(h, seen);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->busy.empty() && seen->aside() > 0; })) << h.app->err;
    // The answer may land a frame or two after the outcome.
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->removedList.size() == c.removed.size(); }));
    h.Frame();
    EXPECT_EQ(seen->inFrame(), 0) << "a frame read the node's files";
    EXPECT_EQ(h.app->screen, c.ends) << h.app->err;
    EXPECT_EQ(h.app->err, "");
    std::vector<std::string> names;
    for (const auto& d : h.app->removedList) names.push_back(d.Name);
    EXPECT_EQ(names, c.removed);
  }
}

// The devices screen lists the paired devices and the waiting screen says
// whom it waits on, every frame; the waiting screen moves on to the lock
// screen once a pass brought the vault's header. Both take the node's and
// the vault's word as it was last asked aside: asked in a frame, they list
// every file of a library that a pass just changed.
TEST(ShellScreens, NoFrameOfTheDevicesOrWaitingScreenReadsTheNodesFiles) {
  {
    SCOPED_TRACE("the devices screen");
    Harness h(ScratchDir("devices"));
    startUnlocked(h);
    // The node reads the devices' admissions from its files once it
    // checks removals against this vault's key.
    h.app->applyRemovals();
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->linePeers_.has_value(); }));
    FilesRead seen(*h.app->node);
    h.app->screen = scrDevices;
    h.app->lastInput = h.T0();
    for (int i = 0; i < 3; ++i) h.Frame();
    ASSERT_TRUE(h.Synced());
    h.Frame();
    EXPECT_EQ(seen.inFrame(), 0) << "a frame read the node's files";
    EXPECT_TRUE(h.Shows("No other devices yet"));
    EXPECT_EQ(h.app->screen, scrDevices);
  }
  {
    SCOPED_TRACE("the waiting screen");
    Harness h(ScratchDir("waiting"));
    h.app->deviceName.SetText("desk");
    h.app->startNode("");
    ASSERT_TRUE(waitIdle(h));
    ASSERT_EQ(h.app->screen, scrWaiting) << h.app->err;
    FilesRead seen(*h.app->node);
    for (int i = 0; i < 3; ++i) h.Frame();
    EXPECT_TRUE(h.Shows("No vault here yet"));
    // A pass that brought nothing, then one that brought the header.
    ASSERT_TRUE(h.Synced());
    h.Frame();
    EXPECT_EQ(h.app->screen, scrWaiting);
    // The phone's writes are not this device's frames.
    auto made = std::async(std::launch::async, [&] { return vault::New(h.app->node->Backend(), "phone")->Create(kPassword); });
    ASSERT_TRUE(made.get());
    h.app->synced();
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->screen != scrWaiting; }));
    h.Frame();
    EXPECT_EQ(h.app->screen, scrLocked) << h.app->err;
    EXPECT_EQ(seen.inFrame(), 0) << "a frame read the node's files";
    EXPECT_GT(seen.aside(), 0) << "nothing read the header at all";
  }
}

// The node's lock over a pass's word, held by a task of the test's own as
// a pass holds it while it records what it learned, until LetGo. A frame
// about to wait on it is counted and lets it go, so that the test fails
// rather than hangs.
struct WordHeld {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, let = false;
    int64_t frames = 0;
    std::atomic<int> inFrame{0};
    void LetGo() {
      {
        std::lock_guard lk(mu);
        let = true;
      }
      cv.notify_all();
    }
  };
  explicit WordHeld(node::Node& n) : n_(n) {
    seen->frames = threadID();
    n_.SetOnWordLock([s = seen] {
      if (threadID() != s->frames) return;
      ++s->inFrame;
      s->LetGo();
    });
    holder_ = std::thread([this, s = seen] {
      auto word = n_.HoldWord();
      std::unique_lock lk(s->mu);
      s->held = true;
      s->cv.notify_all();
      s->cv.wait(lk, [&] { return s->let; });
    });
    std::unique_lock lk(seen->mu);
    seen->cv.wait(lk, [&] { return seen->held; });
  }
  ~WordHeld() {
    LetGo();
    n_.SetOnWordLock(nullptr);
  }
  WordHeld(const WordHeld&) = delete;
  WordHeld& operator=(const WordHeld&) = delete;
  void LetGo() {
    seen->LetGo();
    if (holder_.joinable()) holder_.join();
  }
  int inFrame() const { return seen->inFrame.load(); }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  node::Node& n_;
  std::thread holder_;
};

// What a pass records (when it synced, with whom, what failed, whether
// this device was removed) is guarded by the node's lock, which the pass
// holds while it records it: frames take that word as last asked aside,
// so they go on while a pass holds the lock, and what the pass said shows
// once it lets go.
TEST(ShellScreens, FramesGoOnWhileAPassHoldsTheNodesWord) {
  struct Case {
    const char* name;
    Screen screen;
    // Done while the word is held, between frames.
    std::function<void(Harness&)> meanwhile;
    // Holds once the word is let go.
    std::function<bool(Harness&)> shown;
  };
  const auto noPeers = [](Harness& h) { return h.app->flash == "No other devices to sync with yet."; };
  const std::vector<Case> cases = {
      {"a pass asked for on the list", scrList,
       [](Harness& h) {
         h.app->syncAsked = true;
         h.app->synced();
       },
       noPeers},
      {"the devices screen's Sync now", scrDevices, [](Harness& h) { h.ClickText("Sync now"); },
       [&](Harness& h) { return noPeers(h) && h.Shows("No other devices yet"); }},
      {"the devices screen's Add a device", scrDevices, [](Harness& h) { h.ClickText("Add a device"); },
       [](Harness& h) { return h.app->screen == scrInvite; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ScratchDir(), node::AnyPort,
              [](Options& o) { o.addresses = [] { return std::vector<std::string>{"127.0.0.1"}; }; });
    startUnlocked(h);
    h.app->screen = c.screen;
    h.app->lastInput = h.T0();
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->linePeers_.has_value(); }));
    {
      WordHeld held(*h.app->node);
      for (int i = 0; i < 3; ++i) h.Frame();
      c.meanwhile(h);
      for (int i = 0; i < 3; ++i) h.Frame();
      EXPECT_EQ(held.inFrame(), 0) << "a frame waited on the node's lock while held";
      held.LetGo();
      ASSERT_TRUE(h.FramesUntil([&] { return c.shown(h); })) << h.app->err;
      h.Frame();
      EXPECT_EQ(held.inFrame(), 0) << "a frame took the node's lock";
      EXPECT_EQ(h.app->err, "");
    }
  }
}

// The node's word (the removal records applied to it) and the vault's
// header, held on the node's task after they were read while something
// changes: each is taken in only for the node, the vault, the table and
// the screen standing, and asked again where the table moved on.
TEST(ShellScreens, TheNodesWordHeldAsideIsTakenOnlyWhileWhatItAnswersStands) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    bool header;  // the waiting screen's read of the header, else the removals
    std::function<void(Harness&, vault::Vault& phone)> meanwhile;
    // The "Removed" names once the held answer is in (none: not asked,
    // for a pass that reports meanwhile may have the answer asked again).
    std::optional<std::vector<std::string>> first;
    // The "Removed" names it ends with (none: not asked, for a pass that
    // reports meanwhile may apply the records to the new vault).
    std::optional<std::vector<std::string>> removed;
    Screen ends;
  };
  const std::string laptop(64, 'a'), tablet(64, 'b');
  const std::vector<Case> cases = {
      {"nothing else", false, [](Harness&, vault::Vault&) {}, std::nullopt, Names{"old laptop"}, scrList},
      {"locked meanwhile", false, [](Harness& h, vault::Vault&) { h.app->lock(); }, Names{}, Names{}, scrLocked},
      {"another vault object over the library",
       false,
       [](Harness& h, vault::Vault&) {
         auto other = vault::New(h.app->node->Backend(), "desk");
         ASSERT_TRUE(other->Unlock(kPassword));
         h.app->v = other;
       },
       Names{},
       std::nullopt,
       scrList},
      {"the table moved on with another removal",
       false,
       [&](Harness& h, vault::Vault& phone) {
         ASSERT_TRUE(phone.RemoveDevice(tablet, "old tablet"));
         ASSERT_TRUE(phone.Save({.Title = "mail from the phone"}));
         ASSERT_TRUE(h.app->v->Refresh());
       },
       Names{},
       Names{"old laptop", "old tablet"},
       scrList},
      {"the header read, then the screen left for a new vault's form",
       true,
       [](Harness& h, vault::Vault&) { h.app->screen = scrCreate; },
       Names{},
       Names{},
       scrCreate},
      {"the header read, and the waiting screen standing", true, [](Harness&, vault::Vault&) {}, Names{}, Names{},
       scrLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ScratchDir());
    h.app->deviceName.SetText("desk");
    h.app->startNode("");
    ASSERT_TRUE(waitIdle(h));
    ASSERT_EQ(h.app->screen, scrWaiting) << h.app->err;
    auto phone = vault::New(h.app->node->Backend(), "phone");
    ASSERT_TRUE(phone->Create(kPassword));
    if (!c.header) {
      ASSERT_TRUE(phone->RemoveDevice(laptop, "old laptop"));
      // As the unlock's worker does: what the library holds is in the
      // table, so a pass that reports meanwhile changes nothing.
      ASSERT_TRUE(h.app->v->Unlock(kPassword));
      ASSERT_TRUE(h.app->v->Refresh());
      h.app->screen = scrList;
      h.app->lastInput = h.T0();
      h.Frame();
    }

    Held held;
    h.app->afterNodeAsked = [&held, released = held.released] { held.Hold(released); };
    if (c.header)
      h.app->route();
    else
      h.app->applyRemovals();
    held.Entered();
    h.Frame();
    EXPECT_TRUE(h.app->removedList.empty()) << "taken in while held";
    c.meanwhile(h, *phone);
    h.Frame();
    held.LetGo();
    // The node's task answers in order: once a question asked after the
    // held one has come back, the held answer has been taken or dropped.
    h.app->linePeers_.reset();
    (void)h.app->standingPeers();
    auto removedNames = [&] {
      std::vector<std::string> names;
      for (const auto& d : h.app->removedList) names.push_back(d.Name);
      std::sort(names.begin(), names.end());
      return names;
    };
    ASSERT_TRUE(h.FramesUntil([&] { return h.app->linePeers_.has_value(); }));
    if (c.first) {
      EXPECT_EQ(removedNames(), *c.first) << "as the held answer came in";
    }
    // What is asked again, or what a screen standing moves on to, follows.
    ASSERT_TRUE(h.FramesUntil([&] {
      if (c.removed && !c.removed->empty()) return h.app->removedList.size() == c.removed->size();
      return !c.header || c.ends != scrLocked || h.app->screen != scrWaiting;
    }));
    h.Frame();
    h.app->afterNodeAsked = nullptr;
    if (c.removed) {
      EXPECT_EQ(removedNames(), *c.removed);
    }
    EXPECT_EQ(h.app->screen, c.ends) << h.app->err;
  }
}

// The list's and the node's aside work runs on standing tasks, one each,
// which the frames hand it to: held there, the frames go on showing the
// last result, and whatever happens meanwhile (another pass reports, a
// save here, the text changes, a lock and an unlock) the list then shows
// what filtering the table standing by the text standing shows. Every
// refresh ran on one task, and every new table's run on one other: no
// frame started a thread for either.
TEST(ShellScreens, AsideWorkHeldOnItsStandingTaskEndsInTheTableAndTextStanding) {
  struct Case {
    const char* name;
    std::function<void(Harness&, vault::Vault& phone)> meanwhile;
    std::string text;  // the text once the held refresh is let go
  };
  const std::vector<Case> cases = {
      {"nothing else", [](Harness&, vault::Vault&) {}, "mail"},
      {"another pass reports",
       [](Harness& h, vault::Vault& phone) {
         ASSERT_TRUE(phone.Save({.Title = "mail from the second pass"}));
         h.app->synced();
       },
       "mail"},
      {"a save here", [](Harness& h, vault::Vault&) { ASSERT_TRUE(h.app->v->Save({.Title = "mail saved here"})); },
       "mail"},
      {"the text typed on", [](Harness& h, vault::Vault&) { h.app->search.SetText("mail 1"); }, "mail 1"},
      {"the box emptied", [](Harness& h, vault::Vault&) { h.app->search.SetText(""); }, ""},
      {"locked and unlocked",
       [](Harness& h, vault::Vault&) {
         h.app->lock();
         h.Frame();
         ASSERT_TRUE(h.app->v->Unlock(kPassword));
         h.app->screen = scrList;
         h.app->lastInput = h.T0();
         h.app->search.SetText("mail");
       },
       "mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ScratchDir());
    auto mem = std::make_shared<vault::MemoryBackend>();
    auto v = vault::New(mem, "desk");
    ASSERT_TRUE(v->Create(kPassword));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(v->Save({.Title = (i % 2 ? "mail " : "bank ") + std::to_string(i)}));
    auto phone = vault::New(mem, "phone");
    ASSERT_TRUE(phone->Unlock(kPassword));
    h.app->v = v;
    h.app->screen = scrList;
    h.app->lastInput = h.T0();
    // Every new table is read aside.
    h.app->listScanBytes = 64;
    h.app->search.SetText("mail");
    ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
    auto rowsShown = [&] {
      std::vector<std::string> got;
      for (const vault::EntryView* e : h.app->shown) got.push_back(std::string(e->Title));
      return got;
    };
    auto fresh = [&](const std::string& text) {
      std::vector<std::string> want;
      for (const auto& e : v->Entries())
        if (e.Matches(text)) want.push_back(e.Title);
      return want;
    };
    const std::vector<std::string> before = rowsShown();
    ASSERT_EQ(before, fresh("mail"));

    const int64_t frames = threadID();
    std::mutex mu;
    std::set<int64_t> refreshedOn, madeOn;
    Held held;
    h.app->beforeSyncRefresh = [&, released = held.released] {
      {
        std::lock_guard lk(mu);
        refreshedOn.insert(threadID());
      }
      held.Hold(released, threadID() != frames);
    };
    h.app->beforeListMade = [&] {
      std::lock_guard lk(mu);
      madeOn.insert(threadID());
    };
    // A save before the pass: one new table's run is made before the
    // refresh is held, so the list's task has run once already.
    ASSERT_TRUE(v->Save({.Title = "mail before the pass"}));
    ASSERT_TRUE(h.FramesUntil([&] { return !h.app->listSearching(); }));
    ASSERT_TRUE(phone->Save({.Title = "mail from the phone"}));
    ASSERT_TRUE(phone->Save({.Title = "bank from the phone"}));
    const std::vector<std::string> standing = rowsShown();
    h.app->synced();
    held.Entered();
    for (int i = 0; i < 2; ++i) {
      h.Frame();
      EXPECT_TRUE(h.app->syncRefreshing);
      EXPECT_EQ(rowsShown(), standing) << "the list changed while the refresh was held";
    }
    c.meanwhile(h, *phone);
    h.Frame();
    held.LetGo();
    ASSERT_TRUE(h.FramesUntil([&] { return !h.app->syncRefreshing && !h.app->listSearching(); }));
    EXPECT_EQ(h.app->search.Text(), c.text);
    EXPECT_EQ(rowsShown(), fresh(c.text));
    const auto all = v->Entries();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const vault::Entry& e) { return e.Title == "mail from the phone"; }))
        << "the phone's login did not reach the vault";
    h.app->beforeSyncRefresh = nullptr;
    h.app->beforeListMade = nullptr;
    std::lock_guard lk(mu);
    EXPECT_EQ(refreshedOn.size(), 1u) << "the refreshes ran on " << refreshedOn.size() << " tasks";
    EXPECT_EQ(madeOn.size(), 1u) << "the new tables were read on " << madeOn.size() << " tasks";
    EXPECT_FALSE(refreshedOn.contains(frames) || madeOn.contains(frames)) << "aside work ran inside a frame";
  }
}

// The standing tasks the frames hand work to live exactly as long as the
// App: none is left running once it has gone, even with work still queued
// on them.
TEST(ShellScreens, TheStandingTasksEndWithTheApp) {
  auto standing = [] {
    int n = 0;
    for (const auto& t : b::Threads()) n += t.Name == "brindlock-list" || t.Name == "brindlock-node";
    return n;
  };
  ASSERT_EQ(standing(), 0);
  {
    Harness h(ScratchDir());
    auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
    ASSERT_TRUE(v->Create(kPassword));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(v->Save({.Title = "mail " + std::to_string(i)}));
    h.app->v = v;
    h.app->screen = scrList;
    h.app->lastInput = h.T0();
    h.app->listScanBytes = 64;
    h.app->search.SetText("mail");
    h.Frame();
    EXPECT_EQ(standing(), 2);
    // Work handed over and not yet taken up when the App goes.
    h.app->synced();
    ASSERT_TRUE(v->Save({.Title = "mail late"}));
    h.Frame();
  }
  EXPECT_EQ(standing(), 0) << "a standing task outlived the App";
}

TEST(ShellScreens, OneDeviceFromFirstRunToANewMasterPassword) {
  std::string dir = ScratchDir();
  Harness h(dir);
  h.Frame();
  ASSERT_EQ(h.app->screen, scrWelcome);

  // ---- welcome and creation
  h.app->deviceName.SetText("");
  typeInto(h, "What to call this device", "  desk  ");
  h.ClickText("Start a new vault");
  ASSERT_EQ(h.app->screen, scrCreate);
  h.Frame();
  EXPECT_TRUE(h.Shows("New vault"));

  typeInto(h, "Master password", "short one");
  typeInto(h, "Again", "short one!");
  h.ClickText("Create the vault");
  EXPECT_EQ(h.app->err, "the two passwords are not the same");
  EXPECT_EQ(h.app->busy, "");

  h.app->masterRe.SetText("short one");
  h.ClickText("Create the vault");
  EXPECT_EQ(h.app->err, "use at least 10 characters for the master password; a few plain words is easiest");
  EXPECT_FALSE(fs::exists(node::Dir(dir))) << "nothing is made before the passwords pass";

  h.app->masterNew.SetText(kPassword);
  h.app->masterRe.SetText(kPassword);
  typeInto(h, "Master password", "");  // Enter in the first field does nothing
  h.h->Key("Enter");
  h.Settle();
  EXPECT_EQ(h.app->busy, "");
  typeInto(h, "Again", "");
  h.h->Key("Enter");
  h.Settle();
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  EXPECT_EQ(h.app->flash, "Vault created. Add your first login with “+”.");
  EXPECT_EQ(h.app->masterNew.Text(), "");
  EXPECT_EQ(h.app->masterRe.Text(), "");
  EXPECT_EQ(h.app->node->DeviceName(), "desk");
  EXPECT_EQ(h.app->shared.load(), h.app->v);
  h.Frame();
  EXPECT_TRUE(h.Shows("No logins yet"));
  EXPECT_TRUE(h.Shows("desk · no other devices paired yet"));

  // ---- a new login
  clickKind(h, "", "fab");
  ASSERT_EQ(h.app->screen, scrEntry);
  h.Frame();
  EXPECT_TRUE(h.Shows("New login"));
  EXPECT_EQ(h.h->Find("Delete", "icon-button"), nullptr);
  typeInto(h, "Title", "  Bank  ");
  typeInto(h, "Username or email", " me@bank.example ");
  typeInto(h, "Password", " pw with spaces ");
  typeInto(h, "Website", " https://bank.example/login ");
  clickKind(h, "Save", "button");
  EXPECT_EQ(h.app->busy, "Saving…");
  clickKind(h, "Save", "button");  // a second press while saving does nothing
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  EXPECT_EQ(h.app->flash, "Saved.");
  auto all = h.app->v->Entries();
  ASSERT_EQ(all.size(), 1u) << "one login, however often Save was pressed";
  EXPECT_EQ(all[0].Title, "Bank");
  EXPECT_EQ(all[0].Username, "me@bank.example");
  EXPECT_EQ(all[0].Password, " pw with spaces ");
  EXPECT_EQ(all[0].URL, "https://bank.example/login");
  EXPECT_EQ(all[0].Device, "desk");

  // ---- searches
  vault::Entry mail{.Title = "Mail", .Username = "me@mail.example", .URL = "http://mail.example"};
  vault::Entry shop{.Title = "shop", .Password = "bank", .Notes = "bank"};
  ASSERT_TRUE(h.app->v->Save(mail));
  ASSERT_TRUE(h.app->v->Save(shop));
  struct Search {
    const char* query;
    std::vector<std::string> titles;
  } searches[] = {
      {"", {"Bank", "Mail", "shop"}},
      {"   ", {"Bank", "Mail", "shop"}},
      {"BANK", {"Bank"}},
      {" mail.EXAMPLE ", {"Mail"}},
      {"me@", {"Bank", "Mail"}},
      {"zzz", {}},
  };
  for (const auto& s : searches) {
    h.app->search.SetText(s.query);
    h.Frame();
    std::vector<std::string> got;
    for (const vault::EntryView* e : h.app->shown) got.emplace_back(e->Title);
    EXPECT_EQ(got, s.titles) << "search " << s.query;
    EXPECT_EQ(h.Shows("3 LOGINS"), !s.titles.empty()) << "search " << s.query;
    EXPECT_EQ(h.Shows("Nothing matches"), s.titles.empty()) << "search " << s.query;
    for (const vault::EntryView* e : h.app->shown) EXPECT_EQ(e->Password, "") << "the list holds no password";
  }
  h.app->search.SetText("");
  h.Frame();
  EXPECT_TRUE(h.Shows("me@bank.example · bank.example/login"));
  EXPECT_TRUE(h.Shows("me@mail.example · mail.example"));

  // ---- open, copy, generate
  clickKind(h, "Bank", "list-row");
  ASSERT_EQ(h.app->screen, scrEntry);
  h.Frame();
  EXPECT_EQ(h.app->fPass.Text(), " pw with spaces ");
  EXPECT_EQ(h.app->fPass.Mask(), kit::kBullet);
  const std::string changed = "Last changed on desk, " + dayAndTime(all[0].Modified);
  EXPECT_NE(scrollTo(h, [&] { return h.h->Find(changed); }), nullptr) << changed;
  const auto copied = h.Now();
  clickKind(h, "Copy password", "icon-button");
  EXPECT_EQ(h.clip.text, " pw with spaces ");
  EXPECT_EQ(h.app->flash, "Password copied. It is cleared from the clipboard in 30 seconds.");
  h.At(copied - h.T0() + 29s);
  h.Frame();
  EXPECT_EQ(h.clip.text, " pw with spaces ");
  h.At(copied - h.T0() + 30s);
  h.Frame();
  EXPECT_EQ(h.clip.text, "");
  EXPECT_EQ(h.app->flash, "Clipboard cleared.");

  clickKind(h, "Generate a password", "icon-button");
  EXPECT_EQ(h.app->fPass.Len(), 20u);
  EXPECT_NE(h.app->fPass.Text(), " pw with spaces ");
  EXPECT_EQ(h.app->fPass.Mask(), kit::kBullet) << "a hidden password stays hidden";
  EXPECT_EQ(h.app->flash, "Generated a 20-character password. Save to keep it.");
  EXPECT_EQ(h.app->v->Get(all[0].ID)->Password, " pw with spaces ") << "nothing stored before Save";

  // ---- delete: Keep, then Delete
  clickKind(h, "Delete", "icon-button");
  EXPECT_TRUE(h.Shows("Delete this login?"));
  clickKind(h, "Keep", "text-button");
  EXPECT_FALSE(h.Shows("Delete this login?"));
  clickKind(h, "Delete", "icon-button");
  clickKind(h, "Delete", "text-button");
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  EXPECT_EQ(h.app->flash, "Deleted, here and on your other devices.");
  h.Frame();
  EXPECT_TRUE(h.Shows("2 LOGINS"));
  EXPECT_FALSE(h.Shows("Bank"));

  // ---- lock, unlock
  h.app->search.SetText("mail");
  h.Frame();
  clickKind(h, "Lock", "icon-button");
  ASSERT_EQ(h.app->screen, scrLocked);
  EXPECT_TRUE(h.Shows("Unlock")) << "the lock screen shows in the frame of the click";
  EXPECT_TRUE(h.Shows("Locked · v0.1.8"));
  EXPECT_TRUE(h.Shows("desk · no other devices paired yet"));
  EXPECT_EQ(h.app->search.Text(), "");
  EXPECT_TRUE(h.app->shown.empty());
  EXPECT_FALSE(h.app->v->Unlocked());

  h.ClickText("Unlock");  // empty password
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, kWrong);
  typeInto(h, "Master password", "not the password");
  h.ClickText("Unlock");
  EXPECT_EQ(h.app->busy, "Unlocking…");
  EXPECT_EQ(h.app->flash, "");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, kWrong);
  EXPECT_EQ(h.app->screen, scrLocked);
  EXPECT_EQ(h.app->unlockPw.Text(), "not the password") << "a failed unlock keeps the text";

  h.app->unlockPw.SetText(kPassword);
  h.At(100s);
  typeInto(h, "Master password", "");
  h.h->Key("Enter");
  h.Settle();
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(h.app->unlockPw.Text(), "");
  EXPECT_EQ(h.app->lastInput, h.Now()) << "the idle lock counts from the unlock";
  h.Frame();
  EXPECT_TRUE(h.Shows("2 LOGINS"));

  // ---- the master password (the devices screen leads here)
  h.app->screen = scrChangePw;
  h.Frame();
  EXPECT_TRUE(h.Shows("Master password"));
  typeInto(h, "Current master password", "wrong wrong wrong");
  typeInto(h, "New master password", "a new password");
  typeInto(h, "New, again", "a new passwort");
  h.ClickText("Change it");
  EXPECT_EQ(h.app->err, "the two passwords are not the same");
  EXPECT_EQ(h.app->busy, "") << "a mismatch starts no work";

  h.app->newPwRe.SetText("a new password");
  h.ClickText("Change it");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, kWrong);
  EXPECT_EQ(h.app->screen, scrChangePw);

  h.app->oldPw.SetText(kPassword);
  h.app->newPw.SetText("too short");
  h.app->newPwRe.SetText("too short");
  h.ClickText("Change it");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, "use at least 10 characters for the master password; a few plain words is easiest");

  h.app->newPw.SetText("a new password");
  h.app->newPwRe.SetText("a new password");
  typeInto(h, "New, again", "");
  h.h->Key("Enter");
  h.Settle();
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(h.app->screen, scrDevices);
  EXPECT_EQ(h.app->flash, "Master password changed. Your other devices use the new one after their next sync.");
  EXPECT_EQ(h.app->oldPw.Text() + h.app->newPw.Text() + h.app->newPwRe.Text(), "");
  EXPECT_TRUE(h.app->v->Unlocked());

  h.app->lock();
  EXPECT_EQ(h.app->screen, scrLocked);
  h.app->unlockPw.SetText(kPassword);
  h.Frame();
  h.ClickText("Unlock");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, kWrong) << "the old password no longer opens the vault";
  h.app->unlockPw.SetText("a new password");
  h.ClickText("Unlock");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->screen, scrList) << h.app->err;
  EXPECT_EQ(h.app->v->Entries().size(), 2u);
}

TEST(ShellScreens, AFailedCreationAfterAFreshStartLeavesNoLibrary) {
  std::string dir = ScratchDir();
  {
    Harness h(dir);
    ASSERT_EQ(h.app->screen, scrWelcome);
    // A store that admits no content: the node starts, but the vault
    // header cannot be written.
    quorl::repo::BlobAdmission = [](const std::string&, int64_t size) -> quorl::base::Status {
      return quorl::base::Failf("store full (%d bytes offered)", size);
    };
    struct Admit {
      ~Admit() { quorl::repo::BlobAdmission = nullptr; }
    } admitAgain;
    h.app->screen = scrCreate;
    h.app->masterNew.SetText(kPassword);
    h.app->masterRe.SetText(kPassword);
    h.app->createVault();
    EXPECT_EQ(h.app->busy, "Making your vault…");
    ASSERT_TRUE(waitIdle(h));
    EXPECT_NE(h.app->err, "");
    EXPECT_EQ(h.app->screen, scrCreate);
    EXPECT_FALSE(h.app->node);
    EXPECT_EQ(h.app->masterNew.Text(), kPassword) << "a failed creation keeps the passwords";
    EXPECT_FALSE(fs::exists(node::Dir(dir)));
  }
  Harness again(dir);
  EXPECT_EQ(again.app->screen, scrWelcome) << "the next start is a first run again";
}

TEST(ShellScreens, ACreationOverALibraryThatAlreadyHoldsAVaultKeepsIt) {
  std::string dir = ScratchDir();
  Harness h(dir);
  ASSERT_EQ(h.app->screen, scrWelcome);
  // Another start made the library and its vault after this one began.
  {
    node::Config c;
    c.Dir = node::Dir(dir);
    c.Device = "desk";
    c.Port = node::AnyPort;
    auto n = node::Start(std::move(c));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE(vault::New((*n)->Backend(), "desk")->Create(kPassword));
    (*n)->Stop();
  }
  h.app->screen = scrCreate;
  h.app->masterNew.SetText("another password");
  h.app->masterRe.SetText("another password");
  h.app->createVault();
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, "this device already has a vault");
  EXPECT_TRUE(node::Exists(node::Dir(dir))) << "a library this creation did not make stays";
}

TEST(ShellScreens, EntryFormRules) {
  Harness h(ScratchDir());
  auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
  ASSERT_TRUE(v->Create(kPassword));
  h.app->v = v;
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  h.Frame();
  EXPECT_TRUE(h.Shows("No logins yet"));
  EXPECT_FALSE(h.Shows("0 LOGINS"));
  h.app->search.SetText("nothing");
  h.Frame();
  EXPECT_TRUE(h.Shows("No logins yet")) << "a search in an empty vault is still empty, not unmatched";
  h.app->search.SetText("");

  // A title of spaces is refused and stays in the form.
  h.app->open(vault::Entry{});
  h.Frame();
  typeInto(h, "Title", "   ");
  clickKind(h, "Save", "button");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->err, "give the entry a title");
  EXPECT_EQ(h.app->screen, scrEntry);
  EXPECT_EQ(h.app->fTitle.Text(), "   ");

  // A stored login with an empty title keeps it in the bar.
  auto untitled = v->Save(vault::Entry{.Title = "x", .Password = "p"});
  ASSERT_TRUE(untitled);
  vault::Entry blank = *untitled;
  blank.Title = "";
  h.app->open(blank);
  EXPECT_EQ(h.app->editing->Title, "x") << "open takes the stored login";
  h.app->editing->Title = "";
  h.Frame();
  EXPECT_FALSE(h.Shows("New login"));
  EXPECT_NE(h.h->Find("Delete", "icon-button"), nullptr);

  // Back over unsaved changes asks first; Keep editing stays, the back
  // arrow again leaves and the editors keep what was typed; a lock empties
  // them and forgets the login.
  h.app->fPass.SetText("typed");
  h.h->Key("Back");
  h.Settle();
  EXPECT_EQ(h.app->screen, scrEntry);
  EXPECT_TRUE(h.Shows("Discard your changes?"));
  clickKind(h, "Keep editing", "text-button");
  EXPECT_EQ(h.app->screen, scrEntry);
  EXPECT_FALSE(h.Shows("Discard your changes?"));
  clickKind(h, "Back", "icon-button");
  EXPECT_TRUE(h.Shows("Discard your changes?"));
  clickKind(h, "Back", "icon-button");
  EXPECT_EQ(h.app->screen, scrList);
  EXPECT_EQ(h.app->fPass.Text(), "typed");
  h.app->open(*untitled);
  h.Frame();
  clickKind(h, "Back", "icon-button");
  EXPECT_EQ(h.app->screen, scrList) << "nothing changed: Back leaves at once";
  h.app->open(vault::Entry{});
  h.app->fNotes.SetText("a note");
  h.Frame();
  clickKind(h, "Back", "icon-button");
  clickKind(h, "Discard", "text-button");
  EXPECT_EQ(h.app->screen, scrList) << "Discard leaves";
  h.app->lock();
  EXPECT_EQ(h.app->fPass.Text(), "");
  EXPECT_FALSE(h.app->editing);
}

TEST(ShellScreens, SkippedRecordsAreCountedUnderTheList) {
  Harness h(ScratchDir());
  auto mem = std::make_shared<vault::MemoryBackend>();
  auto v = vault::New(mem, "desk");
  ASSERT_TRUE(v->Create(kPassword));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto e = v->Save(vault::Entry{.Title = "t" + std::to_string(i)});
    ASSERT_TRUE(e);
    ids.push_back(e->ID);
  }
  for (const auto& id : ids)
    for (const auto& blob : mem->Current(vault::EntryName(id))) mem->Withhold(blob.Hash);
  ASSERT_TRUE(v->Refresh());
  h.app->v = v;
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  h.Frame();
  EXPECT_TRUE(h.Shows("No logins yet"));
  EXPECT_TRUE(h.Shows("3 item(s) still arriving from a paired device."));
}


// A login as a person types it: a title in Chinese, a password with an
// emoji and a mathematical letter, notes of two lines (Enter in the notes
// makes a new line). Everything reaches the vault byte for byte; a login
// whose notes arrived with thirty lines from another device opens; a
// master password with an emoji unlocks.
TEST(ShellScreens, EveryCharacterAndEveryLineReachTheVault) {
  Harness h(ScratchDir());
  auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
  const std::string master = "horse \xF0\x9F\x90\xB4 battery staple";
  ASSERT_TRUE(v->Create(master));
  h.app->v = v;
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  const std::string title = "\xE4\xB8\xAD\xE6\x96\x87\xE9\x93\xB6\xE8\xA1\x8C";  // 中文银行
  const std::string pass = "pa\xF0\x9F\x94\x91ss-\xF0\x9D\x95\x8F-word";        // pa🔑ss-𝕏-word
  h.app->open(vault::Entry{});
  h.Frame();
  typeInto(h, "Title", title);
  typeInto(h, "Password", pass);
  typeInto(h, "Notes", "a");
  h.h->Key("Enter");
  h.h->Type("b");
  h.Settle();
  EXPECT_EQ(h.app->fNotes.Text(), "a\nb");
  clickKind(h, "Save", "button");
  ASSERT_TRUE(waitIdle(h));
  ASSERT_EQ(h.app->screen, scrList) << h.app->err;
  auto all = v->Entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Title, title);
  EXPECT_EQ(all[0].Password, pass);
  EXPECT_EQ(all[0].Notes, "a\nb");
  h.Frame();
  EXPECT_NE(h.h->Find(title, "list-row"), nullptr);
  EXPECT_NE(h.h->Find("\xE4\xB8\xAD", "avatar"), nullptr);

  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  auto long_ = v->Save(vault::Entry{.Title = "Long notes", .Notes = thirty});
  ASSERT_TRUE(long_);
  h.app->open(*long_);
  for (int i = 0; i < 3; ++i) h.Frame();
  EXPECT_EQ(h.app->fNotes.Text(), thirty);
  const kit::Laid* notes = editorUnder(h, "Notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_LE(notes->rect.h, 8 * 16 * h.h->Density()) << "eight lines at most; the rest scrolls";

  h.app->lock();
  h.Frame();
  typeInto(h, "Master password", master);
  clickKind(h, "Unlock", "button");
  ASSERT_TRUE(waitIdle(h));
  EXPECT_EQ(h.app->screen, scrList) << h.app->err;
}

// Tab and Shift+Tab move through the entry form's fields in their order.
TEST(ShellScreens, TabMovesThroughTheEntryForm) {
  Harness h(ScratchDir());
  auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
  ASSERT_TRUE(v->Create(kPassword));
  h.app->v = v;
  h.app->lastInput = h.T0();
  h.app->open(vault::Entry{});
  h.Frame();
  typeInto(h, "Title", "Bank");
  h.h->Key("Tab");
  h.Settle();
  EXPECT_TRUE(h.app->fUser.Focused());
  h.h->Type("me");
  h.h->Key("Tab");
  h.Settle();
  EXPECT_TRUE(h.app->fPass.Focused());
  h.h->Key("Shift+Tab");
  h.Settle();
  EXPECT_TRUE(h.app->fUser.Focused());
  EXPECT_EQ(h.app->fTitle.Text(), "Bank");
  EXPECT_EQ(h.app->fUser.Text(), "me");
  EXPECT_EQ(h.app->fPass.Text(), "");
}

// What an action reports stands in the window whatever the page is
// scrolled to: under a long list scrolled to its top, and under a form.
TEST(ShellScreens, MessagesStandInViewWhereverThePageIsScrolled) {
  Harness h(ScratchDir());
  auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
  ASSERT_TRUE(v->Create(kPassword));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(v->Save(vault::Entry{.Title = "Login " + std::to_string(100 + i)}));
  h.app->v = v;
  h.app->screen = scrList;
  h.app->lastInput = h.T0();
  h.app->flash = "Saved.";
  h.app->err = "Sync: the other device did not answer";
  h.Frame();
  const float windowH = 780;
  for (const char* text : {"Saved.", "Sync: the other device did not answer"}) {
    const kit::Laid* note = h.FindWrapped(text);
    ASSERT_NE(note, nullptr) << text;
    EXPECT_GE(note->rect.y, 0);
    EXPECT_LE(note->rect.y + note->rect.h, windowH) << text;
  }
  const kit::Laid* last = h.h->Find("Login 139", "list-row");
  EXPECT_EQ(last, nullptr) << "the list is still at its top";

  h.app->open(vault::Entry{});
  h.Frame();
  h.h->Move({220, 400});
  h.h->Wheel(-20);
  h.Settle();
  clickKind(h, "Save", "button");
  ASSERT_TRUE(waitIdle(h));
  h.Frame();
  const kit::Laid* err = h.FindWrapped("give the entry a title");
  ASSERT_NE(err, nullptr);
  EXPECT_LE(err->rect.y + err->rect.h, windowH);
}

// A vault of `n` logins written straight to its backend (saving them one by
// one would read the whole table again after each), unlocked.
std::shared_ptr<vault::Vault> vaultOf(int n) {
  auto mem = std::make_shared<vault::MemoryBackend>();
  auto v = vault::New(mem, "desk");
  EXPECT_TRUE(v->Create(kPassword));
  vault::Secret key = v->Key();
  for (int i = 0; i < n; ++i) {
    vault::Entry e{.ID = vault::NewID(), .Title = b::Sprintf("Login %05d", i), .Username = "user",
                   .Password = "pw", .Modified = 1, .Device = "desk"};
    std::string name = vault::EntryName(e.ID);
    auto sealed = vault::Seal(key.span(), vault::EntryAAD(name), b::AsBytes(vault::MarshalEntry(e)));
    EXPECT_TRUE(sealed && mem->Put(name, *sealed, {}));
  }
  EXPECT_TRUE(v->Refresh());
  return v;
}

// Only the rows a frame lays out are asked for clicks: a row scrolled
// deep into a long list opens its own login, before and after a search
// that cannot narrow the last one (a letter deleted) scans them all again.
TEST(ShellScreens, ARowDeepInALongListOpensItsLogin) {
  Harness h(ScratchDir());
  h.app->v = vaultOf(3000);
  h.app->lastInput = h.T0();
  h.app->screen = scrList;
  h.Frame();
  auto openRow = [&](std::string_view title) {
    const kit::Laid* row = scrollTo(h, [&] { return h.h->Find(title, "list-row"); });
    ASSERT_NE(row, nullptr) << title;
    h.h->Click(row->rect.Centre());
    h.Settle();
    ASSERT_EQ(h.app->screen, scrEntry) << title;
    EXPECT_EQ(h.app->fTitle.Text(), title);
    h.h->Key("Back");
    h.Settle();
    ASSERT_EQ(h.app->screen, scrList);
  };
  h.app->page.first = 2500;
  h.Frame();
  openRow("Login 02505");
  for (std::string_view q : {"login 02", "login 021", "login 02"}) {
    h.app->search.SetText(q);
    h.Frame();
  }
  EXPECT_EQ(h.app->shown.size(), 1000u) << "login 02000 to 02999";
  h.app->page.first = 700;
  h.Frame();
  openRow("Login 02705");
}

// A frame in which neither the search text nor the table changed does no
// work that follows the vault's size: after the first frame, after a
// search, after the box is emptied again, after a save and after a scroll
// deep into the list, the frames that follow step over no login in the
// filtering, and the list holds a click handle only for the rows it has
// drawn, the same for a vault four times the size.
TEST(ShellScreens, AFrameWhereNothingChangedDoesNoWorkThatFollowsTheVaultsSize) {
  std::map<std::string, std::vector<size_t>> steady;  // each step's visits, by vault size
  std::vector<size_t> handles;
  // A new table's result read in frames, and (a smaller budget, which the
  // listing's rows outgrow) made aside.
  for (size_t budget : {size_t(1) << 20, size_t(64) * 1000})
  for (int n : {1500, 6000}) {
    SCOPED_TRACE(::testing::Message() << n << " logins, " << budget << " bytes a frame");
    Harness h(ScratchDir("." + std::to_string(n) + "." + std::to_string(budget)));
    auto v = vaultOf(n);
    h.app->listScanBytes = budget;
    h.app->v = v;
    h.app->screen = scrList;
    h.app->lastInput = h.T0();
    h.Frame();
    auto settle = [&] {
      h.Frame();
      while (h.app->listSearching()) ASSERT_TRUE(h.NextFrame()) << "the search never ends";
      h.Frame();
    };
    auto still = [&](const std::string& after) {
      const size_t before = h.app->listRowsVisited;
      for (int i = 0; i < 5; ++i) h.Frame();
      steady[after].push_back(h.app->listRowsVisited - before);
    };
    still("the first frame");
    h.app->search.SetText("login 01");
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(h.app->shown.size(), n == 1500 ? 500u : 1000u);
    still("a search");
    h.app->search.SetText("");
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(h.app->shown.size(), size_t(n));
    still("the box emptied");
    ASSERT_TRUE(v->Save({.Title = "Login new"}));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(h.app->shown.size(), size_t(n) + 1);
    still("a save");
    h.app->page.first = size_t(n) / 2;
    h.Frame();
    ASSERT_NE(h.h->Find(b::Sprintf("Login %05d", n / 2), "list-row"), nullptr);
    still("a scroll");
    handles.push_back(h.app->rows.size());
  }
  for (const auto& [after, visits] : steady)
    EXPECT_EQ(visits, (std::vector<size_t>{0, 0, 0, 0}))
        << "five frames after " << after << " stepped over logins (1,500 then 6,000; read in frames, then aside)";
  EXPECT_EQ(handles, (std::vector<size_t>{handles[0], handles[0], handles[0], handles[0]}))
      << "click handles, 1,500 logins then 6,000";
  EXPECT_LT(handles[0], 200u) << "click handles for the rows drawn only";
}

// The round "+" adds a login whatever lies under it: with 9 and with 10,000
// logins a row lies under the button, and a click at its exact centre
// opens the form for a new login, with its title field focused; the keys
// typed right after the click, a Tab and more keys in the same frame all
// land where they were aimed; Save adds one login and changes no other.
TEST(ShellScreens, ThePlusButtonAddsALoginWhateverLiesUnderIt) {
  for (int n : {9, 10000}) {
    SCOPED_TRACE(n);
    Harness h(ScratchDir("." + std::to_string(n)));
    auto v = vaultOf(n);
    h.app->v = v;
    h.app->screen = scrList;
    h.app->lastInput = h.T0();
    h.Frame();
    h.Frame();
    const auto before = v->Entries();
    ASSERT_EQ(before.size(), size_t(n));
    const kit::Laid* fab = h.h->Find("", "fab");
    ASSERT_NE(fab, nullptr);
    const kit::Point at = fab->rect.Centre();
    bool rowUnder = false;
    for (const auto& l : h.h->Trace())
      if (l.kind == "list-row" && l.rect.Contains(at)) rowUnder = true;
    ASSERT_TRUE(rowUnder) << "a login's row lies under the button";

    h.h->Click(at);
    h.h->Type("GitHub");
    h.h->Key("Tab");
    h.h->Type("octo");
    h.h->Key("Tab");
    h.h->Type("hunter2 hunter2");
    h.Settle();
    ASSERT_EQ(h.app->screen, scrEntry);
    EXPECT_TRUE(h.Shows("New login"));
    EXPECT_EQ(h.app->fTitle.Text(), "GitHub");
    EXPECT_EQ(h.app->fUser.Text(), "octo");
    EXPECT_EQ(h.app->fPass.Text(), "hunter2 hunter2");
    clickKind(h, "Save", "button");
    ASSERT_TRUE(waitIdle(h));
    ASSERT_EQ(h.app->screen, scrList) << h.app->err;
    auto after = v->Entries();
    ASSERT_EQ(after.size(), size_t(n) + 1);
    size_t added = 0;
    for (const auto& e : after) {
      auto was = std::find_if(before.begin(), before.end(), [&](const vault::Entry& x) { return x.ID == e.ID; });
      if (was == before.end()) {
        ++added;
        EXPECT_EQ(e.Title, "GitHub");
        EXPECT_EQ(e.Username, "octo");
        EXPECT_EQ(e.Password, "hunter2 hunter2");
        continue;
      }
      EXPECT_EQ(e.Title, was->Title);
      EXPECT_EQ(e.Username, was->Username);
      EXPECT_EQ(e.Password, was->Password);
      EXPECT_EQ(e.Modified, was->Modified) << "no other login changed";
    }
    EXPECT_EQ(added, 1u);
  }
}

// The field a person expects has the focus as a screen opens: the
// password on the lock screen, the first field of the vault's creation, of
// a new login and of the change of master password. Enter in a field that
// does not submit moves to the next field, so the keys after it land
// there and no field is left without the focus.
TEST(ShellScreens, ScreensOpenOnTheirFieldAndEnterMovesOn) {
  Harness h(ScratchDir());
  auto v = vaultOf(2);
  v->Lock();
  h.app->v = v;
  h.app->screen = scrLocked;
  h.Frame();
  h.h->Type("typed at once");
  h.Settle();
  EXPECT_TRUE(h.app->unlockPw.Focused());
  EXPECT_EQ(h.app->unlockPw.Text(), "typed at once");
  h.app->unlockPw.Clear();

  // The creation screen (the vault of this harness plays no part there).
  h.app->screen = scrCreate;
  h.Frame();
  h.h->Type("first one");
  h.h->Key("Enter");
  h.h->Type("second");
  h.Settle();
  EXPECT_EQ(h.app->masterNew.Text(), "first one");
  EXPECT_EQ(h.app->masterRe.Text(), "second");
  EXPECT_TRUE(h.app->masterRe.Focused());
  EXPECT_EQ(h.app->busy, "") << "Enter in the first field creates nothing";
  h.app->masterNew.Clear();
  h.app->masterRe.Clear();

  ASSERT_TRUE(v->Unlock(kPassword));
  h.app->screen = scrList;
  h.Frame();
  h.app->open(vault::Entry{});
  h.Frame();
  struct Step {
    kit::Editor* field;
    const char* text;
  } steps[] = {{&h.app->fTitle, "Bank"}, {&h.app->fUser, "me"}, {&h.app->fPass, "pw"}, {&h.app->fURL, "bank.example"}};
  for (const auto& st : steps) {
    h.h->Type(st.text);
    h.h->Key("Enter");
  }
  h.h->Type("note");
  h.Settle();
  for (const auto& st : steps) EXPECT_EQ(st.field->Text(), st.text);
  EXPECT_EQ(h.app->fNotes.Text(), "note");
  EXPECT_TRUE(h.app->fNotes.Focused());

  h.app->screen = scrChangePw;
  h.Frame();
  h.h->Type("old");
  h.h->Key("Enter");
  h.h->Type("new");
  h.h->Key("Enter");
  h.h->Type("again");
  h.Settle();
  EXPECT_EQ(h.app->oldPw.Text(), "old");
  EXPECT_EQ(h.app->newPw.Text(), "new");
  EXPECT_EQ(h.app->newPwRe.Text(), "again");
  EXPECT_TRUE(h.app->newPwRe.Focused());
  EXPECT_EQ(h.app->busy, "");
}

// Feedback where the eye is: the delete confirmation scrolls into view as
// it opens, however the form was scrolled; the missing title's message
// stands right under the form and goes once a title is typed.
TEST(ShellScreens, ConfirmationsOpenInViewAndAnErrorGoesWithItsCause) {
  // At 1.5 pixels a dp the form with its confirmation is taller than the
  // window.
  Harness h(ScratchDir(), node::AnyPort, nullptr, {}, 1.5f);
  auto v = vaultOf(1);
  h.app->v = v;
  h.app->lastInput = h.T0();
  h.app->screen = scrList;
  h.Frame();
  std::string notes;
  for (int i = 0; i < 8; ++i) notes += "line\n";
  auto saved = v->Save(vault::Entry{.Title = "Bank", .Notes = notes});
  ASSERT_TRUE(saved);
  h.app->open(*saved);
  h.Frame();
  h.Frame();
  const kit::Laid* bin = h.h->Find("Delete", "icon-button");
  ASSERT_NE(bin, nullptr);
  h.h->Click(bin->rect.Centre());
  h.Settle();
  const kit::Laid* keep = h.h->Find("Keep", "text-button");
  ASSERT_NE(keep, nullptr) << "the confirmation is laid out in view";
  EXPECT_LE(keep->rect.y + keep->rect.h, pageBottom(h));
  EXPECT_GE(keep->rect.y, 0);

  h.app->open(vault::Entry{});
  h.Frame();
  clickKind(h, "Save", "button");
  ASSERT_TRUE(waitIdle(h));
  h.Frame();
  const kit::Laid* msg = h.FindWrapped("give the entry a title");
  const kit::Laid* save = h.h->Find("Save", "button");
  ASSERT_NE(msg, nullptr);
  ASSERT_NE(save, nullptr);
  EXPECT_LT(msg->rect.y - (save->rect.y + save->rect.h), 40 * h.h->Density()) << "right under the form";
  typeInto(h, "Title", "Bank");
  EXPECT_EQ(h.app->fTitle.Text(), "Bank");
  EXPECT_EQ(h.app->err, "");
  EXPECT_EQ(h.FindWrapped("give the entry a title"), nullptr);
}

// The Back key answers "no" to every question a screen asks: pressed while
// one is open it closes it and keeps what it protects (the typed changes,
// the login, the paired device), on the same screen; pressed again with no
// question open it is Back as usual. Escape never discards, deletes or
// removes anything.
TEST(ShellScreens, TheBackKeyAnswersNoToEveryQuestion) {
  struct Case {
    std::string name;
    // Opens the question on the screen it belongs to.
    std::function<void(Harness&, const vault::Entry&)> ask;
    std::string question;
    Screen on;
    // What the question protects is still there.
    std::function<void(Harness&, const vault::Entry&)> kept;
    // Where a second Back, with no question open, goes.
    Screen thenBack;
  };
  const std::vector<Case> cases = {
      {"discard the changes to a login",
       [](Harness& h, const vault::Entry& e) {
         h.app->open(e);
         h.Frame();
         typeInto(h, "Password", "-more");
         h.h->Key("Back");
         h.Settle();
       },
       "Discard your changes?", scrEntry,
       [](Harness& h, const vault::Entry& e) {
         EXPECT_EQ(h.app->fPass.Text(), e.Password + "-more") << "the typed change stays in the form";
         EXPECT_TRUE(h.app->entryEdited());
       },
       // Still edited: Back asks again rather than leave.
       scrEntry},
      {"discard the changes, asked by the back arrow",
       [](Harness& h, const vault::Entry& e) {
         h.app->open(e);
         h.Frame();
         typeInto(h, "Title", " two");
         clickKind(h, "Back", "icon-button");
       },
       "Discard your changes?", scrEntry,
       [](Harness& h, const vault::Entry& e) { EXPECT_EQ(h.app->fTitle.Text(), e.Title + " two"); }, scrEntry},
      {"delete a login",
       [](Harness& h, const vault::Entry& e) {
         h.app->open(e);
         h.Frame();
         clickKind(h, "Delete", "icon-button");
       },
       "Delete this login?", scrEntry,
       [](Harness& h, const vault::Entry& e) {
         auto still = h.app->v->Get(e.ID);
         ASSERT_TRUE(still) << "the login is still in the vault";
         EXPECT_EQ(still->Title, e.Title);
       },
       scrList},
      {"remove a paired device",
       [](Harness& h, const vault::Entry&) {
         h.app->screen = scrDevices;
         h.Frame();
         node::Peer phone;
         phone.Name = "phone";
         phone.ID = std::string(64, 'b');
         h.app->removing = phone;
         h.Frame();
       },
       "Remove phone?", scrDevices,
       [](Harness& h, const vault::Entry&) {
         auto removed = h.app->v->RemovedDevices();
         ASSERT_TRUE(removed);
         EXPECT_TRUE(removed->empty()) << "nothing was removed";
         EXPECT_FALSE(h.app->removing);
       },
       scrList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ScratchDir());
    auto v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
    ASSERT_TRUE(v->Create(kPassword));
    vault::Entry bank;
    bank.Title = "Bank";
    bank.Username = "ann";
    bank.Password = "pw-1";
    auto saved = v->Save(bank);
    ASSERT_TRUE(saved);
    h.app->v = v;
    h.app->screen = scrList;
    h.app->lastInput = h.T0();
    h.Frame();

    c.ask(h, *saved);
    ASSERT_EQ(h.app->screen, c.on);
    ASSERT_TRUE(h.Shows(c.question)) << "the question is open";

    h.h->Key("Back");
    h.Settle();
    EXPECT_EQ(h.app->screen, c.on) << "Escape stays on the screen";
    EXPECT_FALSE(h.Shows(c.question)) << "Escape closed the question";
    c.kept(h, *saved);
    EXPECT_EQ(v->Entries().size(), 1u);

    h.h->Key("Back");
    h.Settle();
    EXPECT_EQ(h.app->screen, c.thenBack);
    if (c.thenBack == scrEntry) {
      EXPECT_TRUE(h.Shows(c.question)) << "edits still unsaved: the next Back asks again";
      h.h->Key("Back");
      h.Settle();
      EXPECT_EQ(h.app->screen, scrEntry) << "and Escape answers no again";
      EXPECT_FALSE(h.Shows(c.question));
      c.kept(h, *saved);
    }
  }
}

// The sync port taken by another program is said on the welcome screen,
// before anything is asked for, and again on each way on; once it is free
// the creation goes on. Taken again when the creation starts the node, the
// failed start leaves no library behind.
TEST(ShellScreens, APortInUseIsSaidBeforeTheMasterPassword) {
  std::string dir = ScratchDir();
  auto held = quorl::stream::ListenTCP(":0");
  ASSERT_TRUE(held);
  const int port = (*held)->Port();
  Harness h(dir, port);
  h.Frame();
  ASSERT_EQ(h.app->screen, scrWelcome);
  const std::string taken = b::Sprintf("port %d, which Brindlock syncs on, is taken", port);
  EXPECT_EQ(h.app->err.rfind(taken, 0), 0u) << h.app->err;
  // On the window's 440 x 780 both ways on and the line under them stand
  // whole above the clash line, unscrolled.
  for (std::string_view above : {"Start a new vault", "Pair with my other device"}) {
    const kit::Laid* l = h.h->Find(above, "button");
    ASSERT_NE(l, nullptr) << above;
    EXPECT_LE(l->rect.y + l->rect.h, pageBottom(h)) << above << " is under the fold";
  }
  const kit::Laid* hint = h.FindWrapped("Pair if Brindlock is already set up on your phone or PC.");
  ASSERT_NE(hint, nullptr);
  EXPECT_LE(hint->rect.y + hint->rect.h, pageBottom(h));
  h.ClickText("Start a new vault");
  EXPECT_EQ(h.app->screen, scrWelcome);
  EXPECT_EQ(h.app->err.rfind(taken, 0), 0u);
  ASSERT_TRUE((*held)->Close());
  held->reset();
  h.ClickText("Start a new vault");
  ASSERT_EQ(h.app->screen, scrCreate);
  EXPECT_EQ(h.app->err, "");

  auto again = quorl::stream::ListenTCP(b::Sprintf(":%d", port));
  ASSERT_TRUE(again);
  h.app->masterNew.SetText(kPassword);
  h.app->masterRe.SetText(kPassword);
  h.app->createVault();
  ASSERT_TRUE(waitIdle(h));
  EXPECT_NE(h.app->err, "");
  EXPECT_EQ(h.app->screen, scrCreate);
  EXPECT_FALSE(fs::exists(node::Dir(dir))) << "the failed start left no library";
}

// A second copy over a folder that already holds a library, its sync port
// held by another program or by a Brindlock with another data folder, is
// told just that on the failure screen: not to use "the window that is
// open", which holds another vault if any.
TEST(ShellScreens, AStartOnATakenPortNamesWhatMayHoldIt) {
  std::string dir = ScratchDir();
  {
    node::Config c;
    c.Dir = node::Dir(dir);
    c.Port = node::AnyPort;
    auto n = node::Start(std::move(c));
    ASSERT_TRUE(n) << n.error().Message();
    (*n)->Stop();
  }
  auto held = quorl::stream::ListenTCP(":0");
  ASSERT_TRUE(held);
  const int port = (*held)->Port();
  Harness h(dir, port);
  ASSERT_TRUE(waitIdle(h));
  h.Frame();
  EXPECT_EQ(h.app->screen, scrFailed);
  EXPECT_EQ(h.app->err, node::PortTaken(port));
  EXPECT_NE(h.app->err.find("another Brindlock with its own data folder, or another program"), std::string::npos);
  EXPECT_TRUE(h.Shows("Brindlock could not start"));
  EXPECT_NE(h.FindWrapped(h.app->err), nullptr) << "the cause stands under the screen";
}

}  // namespace
}  // namespace brindlock::shell
