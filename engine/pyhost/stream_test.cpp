// The text/mark split without a process: pieces fed by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pyhost/pyhost.h"

namespace pyhost = quorl::pyhost;
namespace b = quorl::base;

namespace {

const std::string nonce = "0123456789abcdef0123456789abcdef";
const std::string marker = std::string(1, '\x1e') + nonce + " ";

std::string mark(const std::string& json) { return marker + json + "\n"; }

// Everything a reader sees: text and marks in order, as "T:<text>" and
// "M:<json>", draining with Mark then Take.
std::vector<std::string> drain(pyhost::Stream& s) {
  std::vector<std::string> got;
  while (auto m = s.Mark()) {
    if (auto t = s.Take(); !t.empty()) got.push_back("T:" + t);
    got.push_back("M:" + *m);
  }
  if (auto t = s.Take(); !t.empty()) got.push_back("T:" + t);
  return got;
}

TEST(PyhostStream, SplitsTextAndMarksAcrossEveryCut) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"text, mark, text", "a\n" + mark(R"({"n":1})") + "b\n", {"T:a\n", R"(M:{"n":1})", "T:b\n"}},
      {"two marks in a row", "x" + mark("1") + "y" + mark("2"), {"T:x", "M:1", "T:y", "M:2"}},
      {"mark at the very start", mark("{}") + "tail", {"M:{}", "T:tail"}},
      {"another nonce is text", "\x1e" "ffffffffffffffffffffffffffffffff {}\n",
       {"T:\x1e" "ffffffffffffffffffffffffffffffff {}\n"}},
      {"stray record separators", "\x1e\x1e" + mark("k") + "\x1ez", {"T:\x1e\x1e", "M:k", "T:\x1ez"}},
      {"empty mark", mark(""), {"M:"}},
  };
  for (const auto& c : cases) {
    // Whole, and cut at every position across two feeds.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      pyhost::Stream s(marker);
      s.Feed(std::string_view(c.bytes).substr(0, cut));
      s.Feed(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(drain(s), c.want) << c.name << ", cut at " << cut;
    }
  }
}

TEST(PyhostStream, HeldBackMarkerBecomesTextAtTheEnd) {
  // A marker cut short by the end of the stream, and a mark without its line
  // feed: both are text once the stream ends.
  for (const std::string& tail : {marker.substr(0, 5), marker + R"({"unfinished")"}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string bytes = "before" + tail;
    ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(p[1]);
    pyhost::Stream s(marker);
    s.Pump(p[0]);
    ::close(p[0]);
    EXPECT_TRUE(s.Eof());
    EXPECT_FALSE(s.Mark());
    EXPECT_EQ(s.Take(), bytes);
  }
}

TEST(PyhostStream, TakeAndPeek) {
  pyhost::Stream s(marker);
  s.Feed("one" + mark("1") + "two" + mark("2") + "three");
  // Peek sees all captured text and polls by length.
  auto [all, len] = s.Peek(0);
  EXPECT_EQ(all, "onetwothree");
  EXPECT_EQ(s.Peek(int64_t(len)).first, "");
  EXPECT_EQ(s.Peek(-1).first, "onetwothree");
  EXPECT_EQ(s.Peek(int64_t(len) + 5).first, "onetwothree");
  s.Feed("!");
  EXPECT_EQ(s.Peek(int64_t(len)), std::make_pair(std::string("!"), len + 1));

  EXPECT_EQ(s.Mark(), "1");
  EXPECT_EQ(s.Take(), "one");
  // A Take without a popped mark takes everything; the queued mark keeps
  // nothing before it, never text that came after it.
  EXPECT_EQ(s.Take(), "twothree!");
  s.Feed("later");
  EXPECT_EQ(s.Mark(), "2");
  EXPECT_EQ(s.Take(), "");
  EXPECT_EQ(s.Take(), "later");
}

TEST(PyhostStream, CapDropsTextButNeverMarks) {
  pyhost::Stream s(marker);
  const std::string chunk(32768, 'x');
  for (int i = 0; i < 64; ++i) s.Feed(chunk);  // 2 MiB
  s.Feed(mark("done") + "dropped too");
  EXPECT_EQ(s.Mark(), "done");
  EXPECT_EQ(s.Take(), std::string(pyhost::StreamCap, 'x'));
  EXPECT_EQ(s.Take(), "");
  s.Feed("room again");
  EXPECT_EQ(s.Take(), "room again");
}

TEST(PyhostStream, OverlongUnfinishedMarkIsText) {
  pyhost::Stream s(marker);
  s.Feed(marker);
  const std::string chunk(32768, 'j');
  for (size_t n = 0; n <= pyhost::StreamCap; n += chunk.size()) s.Feed(chunk);
  s.Feed("\n" + mark("ok"));
  EXPECT_EQ(s.Mark(), "ok");
  const std::string text = s.Take();
  EXPECT_EQ(text.size(), pyhost::StreamCap);
  EXPECT_TRUE(text.starts_with(marker));
}

TEST(PyhostStream, WaitNoteKeepsAPingNobodyWaitedFor) {
  pyhost::Stream s(marker);
  s.Feed("x");
  EXPECT_TRUE(s.WaitNote(b::Context::Background()));
  auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
  cancel();
  EXPECT_FALSE(s.WaitNote(ctx));
}

}  // namespace
