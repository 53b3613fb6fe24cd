// A window showing every widget of the kit in one palette, for looking at
// the kit and for the window test: with --shot it photographs the screen
// (ImageMagick's import) once the gallery is on it, then closes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/kit/kit.h"

using namespace brindlock::kit;

// Opens one window, lays out a fixed set of sample widgets in the dark or light palette, and runs
// the window's loop until it ends. Widget state is created once here, and the frame callback
// builds the widget tree from it on each call. With a screenshot path given, the presented
// callback runs an external command to capture the screen and then closes the window. The exit
// status is 2 when setup fails, 1 when the loop reports an error and 0 otherwise.
int main(int argc, char** argv) {
  bool light = false;
  std::string shot;
  // Unknown arguments are ignored without a message, and so is --shot as the last argument, since
  // it has no path after it.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--light") light = true;
    else if (a == "--shot" && i + 1 < argc) shot = argv[++i];
  }
  Theme th = NewTheme();
  UsePalette(light ? lightPalette : darkPalette, &th);

  auto win = Window::Open({.title = "Kit gallery", .position = Point{0, 0}});
  if (!win) {
    std::fprintf(stderr, "%s\n", win.error().Message().c_str());
    return 2;
  }
  auto qr = NewQR("brindlock gallery: the quick brown fox");
  if (!qr) {
    std::fprintf(stderr, "%s\n", qr.error().Message().c_str());
    return 2;
  }
  // These objects are declared outside the frame callback so that clicks, typed text and list
  // position last from one frame to the next. The callback captures them by reference, so they
  // must outlive the Loop call.
  Clickable act, primary, secondary, text, icon, fab, rowClick;
  Editor plain, secret, notes({.singleLine = false});
  Secrets secrets;
  secrets.Register(secret);
  secret.SetText("correct horse");
  notes.SetText("first line\nsecond line");
  ListState page;
  Bar bar{.back = nullptr, .title = "Gallery", .version = true};

  auto frame = [&](Frame& f) {
    bar.actions = {IconButton(act, icLock, "Lock", ink)};
    // The rows are built anew on each call because the list below takes them by move.
    Rows rows{
        qr->Layout(240),
        Gap(8),
        Hero("Brindlock", "Every widget of the kit"),
        Section("Logins", Rows{ListRow(&rowClick, Avatar("GitHub"), "GitHub", "me · github.com", Chevron()),
                               ListRow(nullptr, IconIn(icPhone, good), "Phone", "seen just now", Widget()),
                               ListRow(nullptr, Avatar(""), "", "", Chevron())}),
        Field("Username", plain, "name@example.com", {}),
        Field("Password", secret, "Password", {}),
        Field("Notes", notes, "Notes", {}),
        Row({Weighted(12, Weight::Normal, "Synced just now", muted), Note("a note", good)}),
        Body("A paragraph of body text that wraps across the width of the window when it is long enough."),
        Button(primary, icAdd, "Primary", true),
        Gap(8),
        Button(secondary, {}, "Secondary", false),
        TextButton(text, "Text button", accent),
        Row({IconButton(icon, icCopy, "Copy", ink), Mark(28), IconIn(icKey, accent)}),
        Empty(icKey, "No logins yet", "Tap + to add your first."),
        Note("Something went wrong.", danger),
    };
    Widget pageW = Overlay(List(page, std::move(rows), 6, 18), Fab(fab, icAdd), 20);
    f.Layout(Column({TopBar(bar), Flexed(pageW), Inset(Working("Working…"), 8, 18, 0, 18),
                     Centered(Inset(Weighted(11, Weight::Normal, "Brindlock gallery", muted), 6, 18, 10, 18))}),
             paper);
  };
  bool shotTaken = false;
  std::printf("density %.2f\n", double(win->get()->Density()));
  // Piped stdout is usually block-buffered, so without the flush a reader might not see the
  // density until the program exits.
  std::fflush(stdout);
  auto st = win->get()->Loop({.focus = nullptr,
                              .frame = frame,
                              .presented = [&](uint64_t n) {
                                // A few frames in, the gallery is on the screen.
                                if (shot.empty() || shotTaken || n < 3) return;
                                // Set before the command runs, so a failed capture is not tried
                                // again on a later frame.
                                shotTaken = true;
                                std::string cmd = "import -window root '" + shot + "'";
                                // The call blocks until the command ends, which keeps the window
                                // open during the capture. A failure is only printed: the window
                                // still closes and the exit status does not change.
                                int rc = std::system(cmd.c_str());
                                if (rc != 0) std::fprintf(stderr, "import failed: %d\n", rc);
                                win->get()->Close();
                              }});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
