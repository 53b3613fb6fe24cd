// The real program with additions for the window tests: once the App
// exists, it copies $PROBE_SECRET to the clipboard as a password (arming
// its wipe) or $PROBE_PLAIN as a user name; with $PROBE_TRACE it writes,
// after every frame, what the frame laid out to that file (one widget a
// line: kind, text, the centre and size of its rectangle in window pixels
// and its main colour as RRGGBB, tab-separated; the first two lines give
// the frame's number and the screen), replacing the file whole so a reader never sees
// half a frame. So that two instances can run on one machine, $PROBE_PORT
// and $PROBE_OFFER_PORT set the sync and pairing offer ports ("any": one
// the system chooses) and $PROBE_ADDRS (comma-separated) this device's
// addresses. With $PROBE_SEED=N, the first frame that finds the vault
// unlocked and holding a login saves N more into it ("Seed i", user "seed-i", password
// "pw-i Seed!", site https://seed-i.example/).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brindlock/app.h"
#include "cmd/brindlock/window.h"

namespace {

std::string flat(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\t') c = ' ';
  return s;
}

// Trace rows: kind, text, centre x, centre y, width, height, colour; the
// "input" row gives the frames laid out since input was last left queued,
// and where the last pointer move applied put the pointer.
void writeTrace(const char* path, brindlock::kit::Frame& f, int screen, uint64_t frameNo, uint64_t idleFrames) {
  std::string out = "frame\t" + std::to_string(frameNo) + "\t0\t0\t0\t0\t000000\n";
  out += "screen\t" + std::to_string(screen) + "\t0\t0\t0\t0\t000000\n";
  const brindlock::kit::Point p = f.PointerApplied();
  out += "input\t" + std::to_string(idleFrames) + "\t" + std::to_string(int(p.x)) + "\t" + std::to_string(int(p.y)) +
         "\t0\t0\t000000\n";
  for (const auto& l : f.Traced()) {
    char geo[128];
    std::snprintf(geo, sizeof geo, "\t%d\t%d\t%d\t%d\t%02X%02X%02X\n", int(l.rect.x + l.rect.w / 2),
                  int(l.rect.y + l.rect.h / 2), int(l.rect.w), int(l.rect.h), l.colour.r, l.colour.g, l.colour.b);
    out += l.kind + "\t" + flat(l.text) + geo;
  }
  std::string tmp = std::string(path) + ".tmp";
  if (FILE* fp = std::fopen(tmp.c_str(), "w")) {
    std::fwrite(out.data(), 1, out.size(), fp);
    std::fclose(fp);
    std::rename(tmp.c_str(), path);
  }
}

// A port from the environment: "any" for one the system chooses, a number,
// or (unset) the standard one.
int64_t portFrom(const char* name) {
  const char* s = std::getenv(name);
  if (!s || !*s) return 0;
  if (std::string_view(s) == "any") return brindlock::node::AnyPort;
  return std::strtoll(s, nullptr, 10);
}

void configure(brindlock::shell::Options& o) {
  o.port = portFrom("PROBE_PORT");
  o.offerPort = portFrom("PROBE_OFFER_PORT");
  if (const char* s = std::getenv("PROBE_ADDRS")) {
    std::vector<std::string> addrs;
    std::string_view rest = s;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) comma = rest.size();
      if (comma > 0) addrs.emplace_back(rest.substr(0, comma));
      rest.remove_prefix(std::min(rest.size(), comma + 1));
    }
    o.addresses = [addrs] { return addrs; };
  }
}

}  // namespace

int main() {
  const char* trace = std::getenv("PROBE_TRACE");
  return brindlock::shell::RunWindow(
      [](brindlock::shell::App& app) {
        if (const char* s = std::getenv("PROBE_SECRET")) app.copySecret(s, app.now());
        if (const char* s = std::getenv("PROBE_PLAIN")) app.copyPlain(s);
      },
      [trace, frameNo = uint64_t(0), idle = uint64_t(0), seed = std::getenv("PROBE_SEED")](
          brindlock::shell::App& app, brindlock::kit::Frame& f) mutable {
        if (seed && app.v && app.v->Unlocked() && !app.v->Entries().empty()) {
          for (int i = 0, n = std::atoi(seed); i < n; ++i) {
            std::string k = std::to_string(i);
            (void)app.v->Save({.Title = "Seed " + k, .Username = "seed-" + k, .Password = "pw-" + k + " Seed!",
                               .URL = "https://seed-" + k + ".example/"});
          }
          seed = nullptr;
          f.Redraw();
        }
        idle = f.InputPending() ? 0 : idle + 1;
        if (trace) writeTrace(trace, f, app.screen, ++frameNo, idle);
      },
      configure);
}
