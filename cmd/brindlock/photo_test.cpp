// The photo import's screens, headless, on a camera and a text reader that
// the test drives: live reading, marking, taking the photo, the result
// screen, re-reading and the fill into the entry screen.
#include <gtest/gtest.h>

#include <future>

#include "cmd/brindlock/app_test_util.h"
#include "internal/photo/photo_test_util.h"

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
using namespace testing;
using photo::MakeRect;
using photo::testing::FakeCamera;
using photo::testing::FakeReader;
using photo::testing::Read;

photo::TextBox box(photo::Rect r, std::u32string text) { return photo::TextBox{r, photo::Reading{std::move(text), {}, {}}}; }

// A login page: two labels, each with its value to the right.
const photo::Rect kTitleLabel = MakeRect(10, 10, 60, 30), kTitle = MakeRect(70, 10, 150, 30);
const photo::Rect kPassLabel = MakeRect(10, 50, 90, 70), kPass = MakeRect(100, 50, 220, 70);
const std::string kSecret = "s3cr3t-Pa55";

// A reader that stops in a harder read until the test lets it go, and
// reads every pixel of the frames it was given meanwhile.
class GateReader final : public photo::TextReader {
 public:
  explicit GateReader(std::shared_ptr<FakeReader> inner) : inner_(std::move(inner)) {}
  b::Result<std::vector<photo::TextBox>> Page(const photo::GreyImage& f) override { return inner_->Page(f); }
  b::Result<std::vector<photo::Reading>> Read(std::span<const photo::GreyImage> frames, photo::Rect r, bool harder) override {
    if (harder && gate) {
      entered.set_value();
      release.get_future().wait();
      for (const auto& f : frames)
        for (uint8_t p : f.pix) sum += p;
    }
    return inner_->Read(frames, r, harder);
  }
  bool gate = false;
  std::promise<void> entered, release;
  uint64_t sum = 0;

 private:
  std::shared_ptr<FakeReader> inner_;
};

// An App on the entry screen over a fake camera and reader, its log kept.
struct Rig {
  std::shared_ptr<FakeCamera> cam = std::make_shared<FakeCamera>();
  photo::Scanner scanner{cam};
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<GateReader> gate = std::make_shared<GateReader>(reader);
  std::mutex mu;
  std::string log;
  std::unique_ptr<Harness> h;
  Rig() {
    h = std::make_unique<Harness>(ScratchDir(), node::AnyPort, [this](Options& o) {
      o.scanner = &scanner;
      o.reader = gate;
      o.log = [this](std::string_view l) {
        std::lock_guard lk(mu);
        log.append(l).push_back('\n');
      };
    });
    h->app->screen = scrEntry;
    reader->SetPage({box(kTitleLabel, U"Title"), box(kTitle, U"GitHub"), box(kPassLabel, U"Password"),
                     box(kPass, U"s3cr3t-Pa55")});
    reader->Set(kTitle, {.normal = {Read(U"GitHub")}});
    reader->Set(kPass, {.normal = {Read(U"s3cr3t-Pa55"), Read(U"s3cr3t-Pa55")}});
  }
  ~Rig() { h.reset(); }
  App& app() { return *h->app; }
  std::string Log() {
    std::lock_guard lk(mu);
    return log;
  }
  // Opens the camera screen with one frame in the ring and a preview.
  std::shared_ptr<std::vector<uint8_t>> open() {
    // Attached before the App's own start, so the frame lands in the ring.
    EXPECT_TRUE(cam->StartPhoto(scanner));
    app().startPhoto();
    // The preview shows (and asks for the centre focus) before anything can
    // be read: the reader only sees frames in the ring.
    scanner.SetPreview(std::make_shared<photo::GreyImage>(photo::GreyImage::Make(400, 300)));
    h->Frame();
    EXPECT_EQ(app().focusU, 0.5);
    return cam->PushFlat(200, 400, 300);
  }
  // Live readings until the summary names the password.
  bool readLive() {
    return h->FramesUntil([&] { return app().pageFieldsFound().starts_with("Found title, password (read in "); });
  }
  // Takes the photo and waits for the result screen.
  bool take() {
    h->ClickText("Take the photo");
    return h->FramesUntil([&] { return app().busy.empty() && app().screen != scrPhoto; });
  }
};

bool allZero(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

TEST(PhotoImport, EndToEndReadsTitleAndPasswordAndFillsTheEntry) {
  Rig rig;
  auto ring = rig.open();
  ASSERT_TRUE(rig.readLive()) << rig.app().pageFieldsFound();
  EXPECT_EQ(rig.h->h->All("outline").size(), 4u) << "every box is outlined";
  EXPECT_EQ(rig.app().focusedOn, (photo::Point{160, 60})) << "focus follows the password box";

  ASSERT_TRUE(rig.take());
  ASSERT_EQ(rig.app().screen, scrPhotoResult) << rig.app().err;
  EXPECT_TRUE(allZero(*ring)) << "the camera's ring is wiped once the photo is taken";
  ASSERT_EQ(rig.app().candidates.size(), 2u);
  EXPECT_EQ(rig.app().candidates[0]->Field, photo::TitleField);
  EXPECT_EQ(rig.app().candidates[1]->text(), kSecret);
  EXPECT_TRUE(rig.h->Shows("Check what was read"));
  EXPECT_TRUE(rig.h->Shows("Fill in 2 checked"));
  EXPECT_TRUE(rig.h->Shows("PASSWORD"));
  std::vector<kit::Picture> pictures;
  for (auto& c : rig.app().candidates) {
    ASSERT_TRUE(c->pictureOp);
    EXPECT_FALSE(c->pictureOp->Blank());
    pictures.push_back(*c->pictureOp);
  }
  ASSERT_EQ(rig.app().photoFrames.size(), 1u);

  rig.h->ClickText("Fill in 2 checked");
  EXPECT_EQ(rig.app().screen, scrEntry);
  EXPECT_EQ(rig.app().fTitle.Text(), "GitHub");
  EXPECT_EQ(rig.app().fPass.Text(), kSecret);
  EXPECT_EQ(rig.app().fPass.Mask(), 0u) << "the password shows in clear";
  EXPECT_EQ(rig.app().flash, "Filled in the title and password. Check them against the other screen before you save.");
  for (auto& p : pictures) EXPECT_TRUE(p.Blank()) << "the crops are wiped";
  EXPECT_TRUE(rig.app().candidates.empty());
  EXPECT_TRUE(rig.app().photoFrames.empty());
  EXPECT_TRUE(rig.app().livePage.empty());

  const std::string log = rig.Log();
  EXPECT_NE(log.find("page: 4 boxes in "), std::string::npos) << log;
  EXPECT_NE(log.find("labels [box 0 at (10,10) 50x20 box 2 at (10,50) 80x20]"), std::string::npos) << log;
  EXPECT_NE(log.find("ocr: read 2 fields from 1 frames in "), std::string::npos) << log;
  EXPECT_NE(log.find(": title 6 chars, password 11 chars"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "no text read reaches the log";
  EXPECT_EQ(log.find("GitHub"), std::string::npos);
}

TEST(PhotoImport, DroppingThePhotoWhileAReReadRunsLeavesTheWorkerItsOwnFrames) {
  Rig rig;
  rig.open();
  ASSERT_TRUE(rig.readLive());
  ASSERT_TRUE(rig.take());
  ASSERT_EQ(rig.app().candidates.size(), 2u);
  rig.gate->gate = true;
  auto quiet = rig.h->h->All("quiet");
  ASSERT_EQ(quiet.size(), 2u);
  rig.h->h->Click(quiet[1].rect.Centre());
  rig.h->Settle();
  EXPECT_EQ(rig.app().busy, "Reading it again…");
  rig.gate->entered.get_future().wait();

  // Back while the worker reads: the photo goes, the worker keeps reading.
  rig.h->ClickText("Back");
  EXPECT_EQ(rig.app().screen, scrEntry);
  EXPECT_TRUE(rig.app().photoFrames.empty());
  rig.gate->release.set_value();
  ASSERT_TRUE(rig.h->FramesUntil([&] { return rig.app().busy.empty(); }));
  EXPECT_EQ(rig.gate->sum, uint64_t(200) * 400 * 300) << "the worker read its copy whole, not zeros";
  EXPECT_EQ(rig.app().screen, scrEntry);
  EXPECT_TRUE(rig.app().candidates.empty());
  EXPECT_EQ(rig.app().flash, "") << "nothing is reported about a photo that is gone";
  EXPECT_EQ(rig.app().err, "");
}

TEST(PhotoImport, AReReadStepsAroundRejectedTextsAndKeepsTheCheckBox) {
  Rig rig;
  rig.reader->Set(kPass, {.normal = {Read(U"s3cr3t-Pa55"), Read(U"s3cr3t-Pa55")}, .harder = {Read(U"s3cr3t-Pa56")}});
  rig.open();
  ASSERT_TRUE(rig.readLive());
  ASSERT_TRUE(rig.take());
  ASSERT_EQ(rig.app().candidates.size(), 2u);
  rig.h->ClickText("PASSWORD");
  EXPECT_FALSE(rig.app().candidates[1]->bring.Value());
  EXPECT_TRUE(rig.h->Shows("Fill in 1 checked"));

  auto reread = [&] {
    rig.h->h->Click(rig.h->h->All("quiet")[1].rect.Centre());
    rig.h->Settle();
    return rig.h->FramesUntil([&] { return rig.app().busy.empty(); });
  };
  ASSERT_TRUE(reread());
  candidate& c = *rig.app().candidates[1];
  EXPECT_EQ(c.text(), "s3cr3t-Pa56");
  EXPECT_EQ(c.rereads, 1);
  EXPECT_FALSE(c.bring.Value()) << "the check box stays as it was";
  ASSERT_TRUE(c.rejected);
  EXPECT_TRUE(c.rejected->count(kSecret));
  EXPECT_FALSE(c.picture.Empty()) << "the crop passes to the new reading";
  rig.h->Frame();
  EXPECT_TRUE(std::any_of(rig.h->h->Trace().begin(), rig.h->h->Trace().end(),
                          [](const kit::Laid& l) { return l.text.find("read again 1×") != std::string::npos; }));

  // Both texts rejected and nothing else read: the field keeps its reading.
  ASSERT_TRUE(reread());
  EXPECT_EQ(rig.app().candidates[1]->text(), "s3cr3t-Pa56");
  EXPECT_EQ(rig.app().flash, "No other reading of that. Fix it by hand, or take another photo closer up.");
  const std::string log = rig.Log();
  EXPECT_NE(log.find("ocr: read password again: 11 chars, new reading true"), std::string::npos) << log;
  EXPECT_NE(log.find("new reading false"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

TEST(PhotoImport, TakingThePhotoTooEarly) {
  Rig rig;
  rig.app().startPhoto();
  rig.h->Frame();
  EXPECT_TRUE(rig.h->Shows("Starting the camera…"));
  EXPECT_TRUE(rig.h->Shows("Read another screen"));
  rig.h->ClickText("Take the photo");
  EXPECT_EQ(rig.app().err, "The camera has not started yet.");
  EXPECT_EQ(rig.app().screen, scrPhoto);

  // A frame, but a page without labels: nothing is marked.
  rig.reader->SetPage({box(MakeRect(10, 10, 60, 30), U"hello"), box(MakeRect(10, 50, 60, 70), U"world")});
  EXPECT_TRUE(rig.cam->StartPhoto(rig.scanner));
  auto ring = rig.cam->PushFlat(90, 400, 300);
  rig.scanner.SetPreview(std::make_shared<photo::GreyImage>(photo::GreyImage::Make(400, 300)));
  ASSERT_TRUE(rig.h->FramesUntil([&] { return rig.app().pageSize.w != 0; }));
  EXPECT_EQ(rig.app().pageFieldsFound(), "2 pieces of text; no field labels found. Tap the password's text, then mark it.");
  rig.h->ClickText("Take the photo");
  EXPECT_EQ(rig.app().err, "Nothing marked yet: tap the password's text on the preview.");
  EXPECT_EQ(rig.app().screen, scrPhoto);
  EXPECT_FALSE(allZero(*ring)) << "the ring stays for the live reading";

  // While busy there is no take action.
  rig.app().busy = "Reading the text…";
  rig.h->Frame();
  EXPECT_FALSE(rig.h->Shows("Take the photo"));
}

TEST(PhotoImport, ThisPlatformHasNoCameraAndNoReader) {
  Harness h(ScratchDir(), node::AnyPort);
  h.app->screen = scrEntry;
  h.app->startPhoto();
  ASSERT_TRUE(h.FramesUntil([&] { return !h.app->err.empty(); }));
  EXPECT_EQ(h.app->err, "scanning is not available on this device");
  EXPECT_TRUE(h.Shows("Starting the camera…"));
  h.ClickText("Back");
  EXPECT_EQ(h.app->screen, scrEntry);
}

TEST(PhotoImport, AReaderFailureEndsTheLiveReading) {
  Rig rig;
  rig.reader->SetPage({}, b::Errorf("reading text is not available on this device"));
  rig.open();
  ASSERT_TRUE(rig.h->FramesUntil([&] { return !rig.app().err.empty(); }));
  EXPECT_EQ(rig.app().err, "reading text is not available on this device");
  EXPECT_EQ(rig.reader->Pages(), 1) << "not tried again in this opening";
}

// -------------------------------------------------------- focus and marks

TEST(PhotoImport, AutoFocusFollowsThePasswordWhenItMovesOrResizes) {
  struct Case {
    const char* name;
    int cx, cy, w;
    bool manual, want;
  };
  const Case cases[] = {
      {"moved 99 px", 399, 200, 150, false, false}, {"moved 100 px", 400, 200, 120, false, true},
      {"width 160", 300, 200, 160, false, true},    {"width 90", 300, 200, 90, false, true},
      {"width 150", 300, 200, 150, false, false},   {"after a tap", 500, 300, 120, true, false},
  };
  Rig rig;
  for (const Case& c : cases) {
    App& a = rig.app();
    a.pageSize = {600, 400};
    a.focusedOn = {300, 200};
    a.focusedW = 120;
    a.focusManual = c.manual;
    a.livePage = {liveBox{MakeRect(10, 10, 50, 30), "x", photo::UsernameField, false},
                  liveBox{MakeRect(c.cx - c.w / 2, c.cy - 10, c.cx + c.w / 2, c.cy + 10), "", photo::PasswordField, false}};
    a.autoFocus();
    EXPECT_EQ(a.focusedOn != (photo::Point{300, 200}) || a.focusedW != 120, c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(a.focusedOn, (photo::Point{c.cx, c.cy})) << c.name;
      EXPECT_DOUBLE_EQ(a.focusU, c.cx / 600.0) << c.name;
    }
  }
  // Nothing focused yet: the first password found is focused on.
  rig.app().focusedOn = {};
  rig.app().focusManual = false;
  rig.app().autoFocus();
  EXPECT_EQ(rig.app().focusedOn, (photo::Point{500, 300}));
}

TEST(PhotoImport, ATapOnThePreviewSelectsAndTurnsAutoFocusOff) {
  Rig rig;
  rig.open();
  ASSERT_TRUE(rig.readLive());
  EXPECT_DOUBLE_EQ(rig.app().focusU, 160 / 400.0) << "auto-focus on the password";
  // The preview shows the 400 × 300 page at its own size on this window.
  auto img = rig.h->h->All("image");
  ASSERT_EQ(img.size(), 1u);
  const float sx = img[0].rect.w / 400, sy = img[0].rect.h / 300;
  // A few pixels above the title value (20 px high) still selects it.
  rig.h->h->Click({img[0].rect.x + 100 * sx, img[0].rect.y + 3 * sy});
  rig.h->Settle();
  EXPECT_EQ(rig.app().selected, kTitle);
  EXPECT_TRUE(rig.app().focusManual);
  EXPECT_TRUE(rig.h->Shows("Mark the selected text as:"));
  EXPECT_EQ(rig.h->h->All("ring").size(), 1u) << "the focus ring shows where the tap was";
  EXPECT_NE(rig.Log().find("; auto-focus off"), std::string::npos);

  // Marked as the password: the page's own password box loses it.
  const kit::Laid* button = rig.h->h->Find("Password", "quiet");
  ASSERT_NE(button, nullptr);
  rig.h->h->Click(button->rect.Centre());
  rig.h->Settle();
  EXPECT_TRUE(rig.app().selected.Dx() == 0);
  int passwords = 0;
  for (const auto& bx : rig.app().livePage) passwords += bx.field == photo::PasswordField;
  EXPECT_EQ(passwords, 1);
  ASSERT_TRUE(rig.h->FramesUntil([&] { return rig.app().pageFieldsFound().starts_with("Found password (read in "); }))
      << rig.app().pageFieldsFound();
  for (const auto& bx : rig.app().livePage)
    if (bx.rect == kTitle) { EXPECT_EQ(bx.field, photo::PasswordField) << "the mark holds over later readings"; }

  // The focus ring goes 1.2 s after the tap without further input.
  rig.h->At(rig.h->Now() - rig.h->T0() + 2s);
  rig.h->Frame();
  EXPECT_TRUE(rig.h->h->All("ring").empty());
}

TEST(PhotoImport, Overlaps) {
  struct Case {
    const char* name;
    photo::Rect a, b;
    bool want;
  };
  const Case cases[] = {
      {"shifted 5 of 10", MakeRect(0, 0, 10, 10), MakeRect(5, 0, 15, 10), false},
      {"shifted 4 of 10", MakeRect(0, 0, 10, 10), MakeRect(4, 0, 14, 10), true},
      {"apart", MakeRect(0, 0, 10, 10), MakeRect(20, 0, 30, 10), false},
      {"inside a larger one", MakeRect(0, 0, 100, 100), MakeRect(10, 10, 20, 20), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(overlaps(c.b, c.a), c.want) << c.name;
  }
}

TEST(PhotoImport, MarksReplaceAndHeldFieldsFade) {
  Rig rig;
  App& a = rig.app();
  std::vector<photo::TextBox> page{box(MakeRect(0, 0, 100, 20), U"one"), box(MakeRect(0, 40, 100, 60), U"two"),
                                   box(MakeRect(0, 80, 100, 100), U"three")};
  a.pageSize = {400, 300};
  photo::Fields none;
  a.livePage = a.markFields(page, none);

  // A password moves from box to box; notes lines add up.
  for (int i : {0, 1}) {
    a.selected = page[size_t(i)].rect;
    a.mark(photo::PasswordField);
  }
  EXPECT_EQ(a.livePage[0].field, photo::NoField);
  EXPECT_EQ(a.livePage[1].field, photo::PasswordField);
  for (int i : {0, 2}) {
    a.selected = page[size_t(i)].rect;
    a.mark(photo::NotesField);
  }
  EXPECT_EQ(a.livePage[0].field, photo::NotesField);
  EXPECT_EQ(a.livePage[2].field, photo::NotesField);
  EXPECT_EQ(a.assigned.size(), 3u);
  // Neither: the mark on the box goes.
  a.selected = page[0].rect;
  a.mark(photo::NoField);
  a.livePage = a.markFields(page, none);
  EXPECT_EQ(a.livePage[0].field, photo::NoField);
  EXPECT_EQ(a.livePage[1].field, photo::PasswordField);

  // A user name found automatically, then missed: held for 2 s.
  a.assigned.clear();
  photo::Fields found;
  found.At[photo::UsernameField] = 2;
  a.livePage = a.markFields(page, found);
  EXPECT_EQ(a.livePage[2].field, photo::UsernameField);
  rig.h->At(rig.h->Now() - rig.h->T0() + 2s);
  a.livePage = a.markFields(page, none);
  EXPECT_EQ(a.livePage[2].field, photo::UsernameField) << "held at 2 s";
  rig.h->At(rig.h->Now() - rig.h->T0() + 1ms);
  a.livePage = a.markFields(page, none);
  EXPECT_EQ(a.livePage[2].field, photo::NoField) << "gone after 2 s";
}

TEST(PhotoImport, Summary) {
  Rig rig;
  App& a = rig.app();
  EXPECT_EQ(a.pageFieldsFound(), "Reading…");
  a.pageSize = {400, 300};
  a.pageTook = 123ms;
  a.livePage = {liveBox{MakeRect(0, 0, 10, 10), "a", photo::PasswordField, false},
                liveBox{MakeRect(0, 20, 10, 30), "b", photo::TitleField, false}};
  EXPECT_EQ(a.pageFieldsFound(),
            "Found title, password (read in 120ms). Take the photo when they match the screen; tap any text to mark it "
            "yourself.");
  a.livePage.erase(a.livePage.begin());
  EXPECT_EQ(a.pageFieldsFound(), "Found title. Tap the password's text, then mark it.");
}

// ------------------------------------------------------ the result screen

TEST(PhotoImport, JoinAndAndSiteName) {
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"password"}), "password");
  EXPECT_EQ(joinAnd({"title", "password"}), "title and password");
  EXPECT_EQ(joinAnd({"title", "username", "password"}), "title, username and password");
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Example.com:8443/login?x=1", "Example.com"}, {"https://www.GitHub.com/", "GitHub.com"},
      {"  http://[::1]:80/ ", "::1"},                {"exa mple.com/x", ""},
      {"", ""},                                      {"www.", ""},
      {"https://user@host.org", "host.org"},
  };
  for (const Case& c : cases) EXPECT_EQ(siteName(c.in), c.want) << "\"" << c.in << "\"";
}

std::unique_ptr<candidate> made(photo::Field f, std::string text) {
  photo::Candidate c;
  c.Text = std::move(text);
  c.Field = f;
  return newCandidate(std::move(c));
}

TEST(PhotoImport, FillRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<photo::Field, std::string>> read;
    std::string title, notes;  // before
    std::string wantTitle, wantURL, wantNotes, wantUser;
  };
  const Case cases[] = {
      {"website names the title", {{photo::URLField, " www.example.org:80/a "}}, "", "", "example.org",
       "www.example.org:80/a", "", ""},
      {"a title typed stays", {{photo::URLField, "example.org"}}, "Mine", "", "Mine", "example.org", "", ""},
      {"a title read wins", {{photo::TitleField, " Bank "}, {photo::URLField, "example.org"}}, "", "", "Bank",
       "example.org", "", ""},
      {"notes appended", {{photo::NotesField, " pin 1234 "}}, "", "old", "", "", "old\npin 1234", ""},
      {"same notes kept", {{photo::NotesField, "old "}}, "", " old", "", "", "old", ""},
      {"user name as shown", {{photo::UsernameField, " octo "}}, "", "", "", "", "", " octo "},
  };
  for (const Case& c : cases) {
    Rig rig;
    App& a = rig.app();
    a.fTitle.SetText(c.title);
    a.fNotes.SetText(c.notes);
    for (auto& [f, t] : c.read) a.candidates.push_back(made(f, t));
    for (auto& cand : a.candidates) a.fill(*cand);
    EXPECT_EQ(a.fTitle.Text(), c.wantTitle) << c.name;
    EXPECT_EQ(a.fURL.Text(), c.wantURL) << c.name;
    EXPECT_EQ(a.fNotes.Text(), c.wantNotes) << c.name;
    EXPECT_EQ(a.fUser.Text(), c.wantUser) << c.name;
  }
  // An unchecked title reading still keeps the website from naming it.
  Rig rig;
  App& a = rig.app();
  a.candidates.push_back(made(photo::TitleField, "Bank"));
  a.candidates.push_back(made(photo::URLField, "example.org"));
  a.candidates[0]->bring.Set(false);
  a.screen = scrPhotoResult;
  rig.h->Frame();
  EXPECT_TRUE(rig.h->Shows("Fill in 1 checked"));
  rig.h->ClickText("Fill in 1 checked");
  EXPECT_EQ(a.fTitle.Text(), "");
  EXPECT_EQ(a.fURL.Text(), "example.org");
  EXPECT_EQ(a.flash, "Filled in the website. Check them against the other screen before you save.");
}

TEST(PhotoImport, CharacterTapsCycleThroughTheChoices) {
  Rig rig;
  App& a = rig.app();
  photo::Candidate c;
  c.Text = "hO";
  c.Field = photo::PasswordField;
  c.Conf = {0.99f, 0.40f};
  c.Alts = {photo::Runes{}, photo::Runes{U'0', U'Q'}};
  a.candidates.push_back(newCandidate(c));
  a.screen = scrPhotoResult;
  rig.h->Frame();
  EXPECT_TRUE(rig.h->Shows("1 unsure: tap to change"));
  const photo::Runes choices = c.Choices(1);
  ASSERT_GE(choices.size(), 3u);
  std::string shown;
  for (size_t n = 1; n <= choices.size(); ++n) {
    auto cells = rig.h->h->All("cell-unsure");
    ASSERT_EQ(cells.size(), 1u) << "the outline stays where the reader was unsure";
    rig.h->h->Click(cells[0].rect.Centre());
    rig.h->Settle();
    EXPECT_EQ(a.candidates[0]->grid.runes[1], choices[n % choices.size()]) << n;
  }
  EXPECT_EQ(a.candidates[0]->text(), "hO") << "back at the voted character";
  // A sure character with a single choice does not change.
  auto sure = rig.h->h->All("cell");
  ASSERT_EQ(sure.size(), 1u);
  rig.h->h->Click(sure[0].rect.Centre());
  rig.h->Settle();
  EXPECT_EQ(a.candidates[0]->text(), "hO");
  // Nothing read: the body text and no action.
  a.candidates.clear();
  rig.h->Frame();
  EXPECT_NE(rig.h->FindWrapped("Nothing could be read there. Move closer so the text is larger, and hold still."), nullptr);
  EXPECT_FALSE(rig.h->Shows("Nothing checked to fill in."));
}

}  // namespace
}  // namespace brindlock::shell
