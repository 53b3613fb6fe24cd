// The gallery in a real window under a virtual X server: the screenshot's
// window background is the palette's paper and its QR code decodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool Have(const char* prog) { return !Shell(std::string("command -v ") + prog).empty(); }

// The colour of one pixel of an image as RRGGBB.
std::string Pixel(const std::string& png, int x, int y) {
  std::string s = Shell("convert '" + png + "' -format '%[hex:u.p{" + std::to_string(x) + "," + std::to_string(y) +
                        "}]' info:");
  return s.substr(0, 6);
}

TEST(Window, GalleryUnderXvfbShowsPaperAndAReadableQRCode) {
  for (const char* prog : {"xvfb-run", "import", "convert", "zbarimg"})
    if (!Have(prog)) GTEST_SKIP() << prog << " is missing: run make deps (xvfb, imagemagick, zbar-tools)";
  struct Case {
    const char* name;
    const char* flag;
    const char* paper;
  };
  for (const Case& c : {Case{"dark", "", "121417"}, Case{"light", "--light", "F5F3EE"}}) {
    SCOPED_TRACE(c.name);
    std::string shot = std::string("gallery-") + c.name + ".png";
    std::remove(shot.c_str());
    std::string cmd = std::string("xvfb-run -a -s '-screen 0 1024x1000x24 -noreset' ") + KIT_GALLERY + " " + c.flag +
                      " --shot " + shot + " 2>&1";
    std::string out = Shell(cmd);
    ASSERT_FALSE(Shell("test -s " + shot + " && echo ok").empty()) << out;
    // Beside the top bar's mark, under nothing but the window's background.
    EXPECT_EQ(Pixel(shot, 2, 2), c.paper);
    // Outside the window the X server's root stays black.
    EXPECT_EQ(Pixel(shot, 1020, 990), "000000");
    EXPECT_EQ(Shell("zbarimg --raw -q '" + shot + "'"), "brindlock gallery: the quick brown fox\n");
  }
}

}  // namespace
