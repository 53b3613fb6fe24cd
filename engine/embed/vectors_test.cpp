// The pure parts of the embedders: vector encodings, text cuts, refusals,
// loader errors and the settings read from the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/base/env_test_util.h"
#include "engine/embed/embed.h"
#include "engine/embed/internal.h"

namespace {

namespace e = quorl::embed;
namespace b = quorl::base;
using quorl::base::testing::ScopedEnv;

TEST(VectorJSON, WritesShortestSinglePrecisionText) {
  struct Case {
    const char* name;
    e::Vector in;
    const char* want;
  };
  const Case cases[] = {
      {"mixed", {0.5, -0.00001, 0.1}, "[0.5,-1e-05,0.1]"},
      {"empty", {}, "[]"},
      {"whole numbers", {0, 1, -3, 100000}, "[0,1,-3,100000]"},
      {"exponent from 1e6", {1e6, 123456, 1234567}, "[1e+06,123456,1.234567e+06]"},
      {"small plain down to 1e-4", {0.0001, 0.00012345}, "[0.0001,0.00012345]"},
      {"double rounded to single", {0.1 + 1e-12, 1.0 / 3}, "[0.1,0.33333334]"},
      {"negative zero", {-0.0}, "[-0]"},
      {"large exponent", {3.4e38, 1e-38}, "[3.4e+38,1e-38]"},
      // Eight numbers or more go through the processor's vector lanes where
      // it has them: the rounding to single precision and the values set
      // apart there (out of range, too small, powers of two) come out alike.
      {"eight at once",
       {0.1 + 1e-12, 1.0 / 3, 1e39, -1e-50, 0.5, 2, 1e-7, 123456.7},
       "[0.1,0.33333334,null,-0,0.5,2,1e-07,123456.7]"},
  };
  for (const auto& c : cases) EXPECT_EQ(e::VectorJSON(c.in), c.want) << c.name;
}

TEST(VectorJSON, ReadsBackToTheSameSinglePrecisionValues) {
  e::Vector v;
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float f = static_cast<float>(static_cast<int32_t>(seed)) / 3.0e6f * ((i % 7) ? 1e-3f : 1e3f);
    v.push_back(f);
  }
  const auto parsed = nlohmann::json::parse(e::VectorJSON(v));
  ASSERT_EQ(parsed.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(static_cast<float>(parsed[i].get<double>()), static_cast<float>(v[i])) << i;
}

float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint32_t bitsOf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// The edges of single precision and of the two written forms: each number's
// text is its shortest, and reading that text gives back the very same bits.
TEST(VectorJSON, AwkwardFloatsReadBackExactly) {
  struct Case {
    const char* name;
    float in;
    const char* want;
  };
  const Case cases[] = {
      {"smallest subnormal", fromBits(0x00000001), "1e-45"},
      {"1e-45 written as such", 1e-45f, "1e-45"},
      {"largest subnormal", fromBits(0x007fffff), "1.1754942e-38"},
      {"smallest normal", fromBits(0x00800000), "1.1754944e-38"},
      {"largest", fromBits(0x7f7fffff), "3.4028235e+38"},
      {"largest negative", -fromBits(0x7f7fffff), "-3.4028235e+38"},
      {"negative zero", -0.0f, "-0"},
      {"zero", 0.0f, "0"},
      {"nearest 1e-4 stays plain", 1e-4f, "0.0001"},
      {"just below 1e-4", fromBits(bitsOf(1e-4f) - 1), "9.999999e-05"},
      {"just above -1e-4", -fromBits(bitsOf(1e-4f) - 1), "-9.999999e-05"},
      {"just below 1e6", fromBits(bitsOf(1e6f) - 1), "999999.94"},
      {"1e6", 1e6f, "1e+06"},
      {"one unit above 1", fromBits(0x3f800001), "1.0000001"},
      {"2 to the 24th", 16777216.0f, "1.6777216e+07"},
      {"nine digits, hundreds", fromBits(0x42fa1949), "125.049385"},
      {"nine digits, tenths", fromBits(0x3ded5e14), "0.115902096"},
      {"nine digits, hundredths", fromBits(0x3c7d401b), "0.0154571785"},
      {"nine digits, ten thousands", fromBits(0x464aa895), "12970.1455"},
  };
  for (const auto& c : cases) {
    const std::string got = e::VectorJSON({c.in});
    EXPECT_EQ(got, std::string("[") + c.want + "]") << c.name;
    const std::string text = got.substr(1, got.size() - 2);
    EXPECT_EQ(bitsOf(std::strtof(text.c_str(), nullptr)), bitsOf(c.in)) << c.name << ": " << text;
  }
  EXPECT_EQ(e::VectorJSON({std::numeric_limits<double>::infinity(), std::nan("")}), "[null,null]");
}

// The numbers are written by hand for speed; std::to_chars, which wrote them
// before, says what every stored text must stay. Bit patterns spread over the
// whole range (both signs, subnormals, NaNs), and every pattern near the
// edges where the digit count or the form changes.
TEST(VectorJSON, SameTextAsStandardShortestForm) {
  auto standard = [](float f) -> std::string {
    if (!std::isfinite(f)) return "null";
    const float a = std::fabs(f);
    const auto form = a == 0 || (a >= 1e-4f && a < 1e6f) ? std::chars_format::fixed : std::chars_format::scientific;
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, f, form).ptr);
  };
  std::vector<uint32_t> patterns;
  for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += 9973) patterns.push_back(uint32_t(bits));
  for (int k = -45; k <= 38; ++k)
    for (int d = -300; d <= 300; ++d)
      patterns.push_back(uint32_t(std::max<int64_t>(0, int64_t(bitsOf(static_cast<float>(std::pow(10.0, k)))) + d)));
  for (uint32_t bits = 0; bits < 64; ++bits) patterns.push_back(bits);  // the smallest subnormals
  e::Vector v;
  std::string want = "[";
  for (uint32_t bits : patterns) {
    const float f = fromBits(bits);
    v.push_back(f);
    if (want.size() > 1) want += ',';
    want += standard(f);
  }
  want += ']';
  // The numbers of a written vector, one text each.
  auto numbers = [](std::string_view text) {
    std::vector<std::string_view> out;
    text = text.substr(1, text.size() - 2);
    for (size_t at = 0, comma; at <= text.size(); at = comma + 1) {
      comma = std::min(text.find(',', at), text.size());
      out.push_back(text.substr(at, comma - at));
    }
    return out;
  };
  // Every width of lanes the processor has, and one by one.
  const struct {
    const char* name;
    e::VectorLanes lanes;
  } writers[] = {{"one by one", e::VectorLanes::None},
                 {"four at once", e::VectorLanes::Four},
                 {"eight at once", e::VectorLanes::Eight}};
  for (const auto& w : writers) {
    if (w.lanes > e::vectorLanes()) {
      std::printf("%s: not on this processor\n", w.name);
      continue;
    }
    std::string got;
    e::appendVectorJSONWith(got, v, w.lanes);
    if (got == want) continue;
    const auto gotNumbers = numbers(got), wantNumbers = numbers(want);
    ASSERT_EQ(gotNumbers.size(), wantNumbers.size()) << w.name;
    int shown = 0;
    for (size_t i = 0; i < v.size() && shown < 5; ++i)  // name the first few that differ
      if (gotNumbers[i] != wantNumbers[i] && ++shown)
        ADD_FAILURE() << w.name << ": " << std::hex << patterns[i] << ": " << gotNumbers[i] << " instead of "
                      << wantNumbers[i];
    ADD_FAILURE() << w.name << ": the texts differ";
  }
}

std::string floatsB64(std::initializer_list<float> fs) {
  b::Bytes bytes;
  for (float f : fs) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  return b::Base64Encode(bytes);
}

TEST(DecodeVector, ReadsLittleEndianFloatsAndNothingElse) {
  EXPECT_EQ(e::DecodeVector(floatsB64({0.5f, -2.25f, 1e-5f})), (e::Vector{0.5, -2.25, static_cast<double>(1e-5f)}));
  struct Case {
    const char* name;
    std::string in;
  };
  const Case empty[] = {
      {"six bytes", b::Base64Encode(b::Bytes{1, 2, 3, 4, 5, 6})},
      {"empty text", ""},
      {"not base64", "not base64!"},
      {"unpadded", floatsB64({1.0f, 2.0f, 3.0f}).substr(0, 15)},
      {"url alphabet", "_-__"},
  };
  for (const auto& c : empty) EXPECT_TRUE(e::DecodeVector(c.in).empty()) << c.name;
}

TEST(VectorEncodings, RoundTripThroughBase64AndJSON) {
  const std::string b64 = floatsB64({0.25f, -0.125f, 3.0e-7f, 12345.678f});
  const e::Vector v = e::DecodeVector(b64);
  ASSERT_EQ(v.size(), 4u);
  const auto parsed = nlohmann::json::parse(e::VectorJSON(v));
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(static_cast<float>(parsed[i].get<double>()), static_cast<float>(v[i]));
}

TEST(BgeCut, NeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string text;
    size_t n;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const Case cases[] = {
      {"ascii", "abcdef", 4, "abcd"},
      {"whole text", "abc", 3, "abc"},
      {"cut inside a 3-byte character", "ab" + euro + "cd", 4, "ab"},
      {"cut after the character", "ab" + euro + "cd", 5, "ab" + euro},
      {"cut inside a 4-byte character", "\xF0\x9F\x98\x80x", 3, ""},
      {"broken byte before the cut", "a\xFF" "bc", 4, "a"},
      {"zero", "abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(e::bgeCut(c.text, c.n), c.want) << c.name;

  std::string long5000;
  while (long5000.size() < 5000) long5000 += "x" + euro;  // characters straddle byte 1500
  const std::string cut = e::bgeCut(long5000, 1500);
  EXPECT_LE(cut.size(), 1500u);
  EXPECT_GE(cut.size(), 1497u);
  EXPECT_EQ(e::bgeCut(cut, cut.size()), cut);
  EXPECT_EQ(long5000.compare(0, cut.size(), cut), 0);
}

TEST(TextDigest, NamesTheTextThatIsSent) {
  const std::string a = std::string(1500, 'a');
  EXPECT_EQ(e::TextDigest(a + "one tail"), e::TextDigest(a + "another tail"));
  EXPECT_EQ(e::TextDigest(a + "x"), e::TextDigest(a));
  EXPECT_NE(e::TextDigest("short one"), e::TextDigest("short two"));
  // First 8 bytes of SHA-256("abc").
  EXPECT_EQ(e::TextDigest("abc"), "ba7816bf8f01cfea");
}

TEST(ErrTooLong, KnowsTheSizeRefusals) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"decision embedder: input is too large to process. increase the physical batch size", true},
      {"decision embedder: the request EXCEEDS the available context size", true},
      {"decision embedder: Context Size is 512", true},
      {"decision embedder: Loading model", false},
      {"decision embedder returned 63 vectors for 64 inputs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(e::errTooLong(b::Errorf("%s", c.text)), c.want) << c.text;
  EXPECT_FALSE(e::errTooLong(b::Error()));
}

TEST(SharedLibraries, NameTheLibraryAndThePackage) {
  struct Case {
    const char* output;
    const char* lib;
  };
  const Case cases[] = {
      {"./llama-server: error while loading shared libraries: libgomp.so.1: cannot open shared object file",
       "libgomp.so.1"},
      {"x: error while loading shared libraries: libvulkan.so.1 cannot", "libvulkan.so.1"},
      {"x: error while loading shared libraries: libcrypto.so.3\nmore", "libcrypto.so.3"},
      {"Available devices:\n  CPU: x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(e::missingSharedLib(c.output), c.lib) << c.output;

  EXPECT_EQ(e::embedLibPackages("libgomp.so.1"), std::vector<std::string>{"libgomp1"});
  EXPECT_EQ(e::embedLibPackages("libssl.so.3"), (std::vector<std::string>{"libssl3t64", "libssl3"}));
  EXPECT_EQ(e::embedLibPackages("libvulkan.so.1"), std::vector<std::string>{"libvulkan1"});
  EXPECT_TRUE(e::embedLibPackages("libfoo.so.2").empty());

  EXPECT_EQ(e::embedMissingLibAdvice("libgomp.so.1", "/e/bin"),
            "llama-server cannot load: libgomp.so.1 is missing from this system — install it (apt install "
            "libgomp1), or drop the file beside the server in /e/bin (its RUNPATH is $ORIGIN)");
  EXPECT_EQ(e::embedMissingLibAdvice("libfoo.so.2", "/e/bin"),
            "llama-server cannot load: libfoo.so.2 is missing from this system — install it, or drop the file "
            "beside the server in /e/bin (its RUNPATH is $ORIGIN)");
}

TEST(Settings, PortDirectoryModelAndBuild) {
  struct PortCase {
    const char* value;
    int want;
  };
  const PortCase ports[] = {{nullptr, 11435}, {"0", 11435},   {"-5", 11435},   {"abc", 11435},
                            {"   ", 11435},   {" 12000 ", 12000}, {"65535", 11435}, {"65534", 65534}};
  for (const auto& c : ports) {
    ScopedEnv p("QUORL_EMBED_PORT", c.value);
    EXPECT_EQ(e::EmbedPort(), c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(e::bgeURL(), "http://127.0.0.1:" + std::to_string(c.want + 1));
  }

  {
    ScopedEnv d("QUORL_EMBED_DIR", "  /srv/embed  ");
    EXPECT_EQ(e::EmbedDir(), "/srv/embed");
    EXPECT_EQ(e::EmbedServerPath(), "/srv/embed/bin/llama-server");
    EXPECT_EQ(e::bgeLogPath(), "/srv/embed/embed-bge.log");
  }
  {
    ScopedEnv d("QUORL_EMBED_DIR", nullptr), x("XDG_CONFIG_HOME", "/cfg"), h("HOME", "/home/u");
    EXPECT_EQ(e::EmbedDir(), "/cfg/orvantis/embed");
  }
  {
    ScopedEnv d("QUORL_EMBED_DIR", nullptr), x("XDG_CONFIG_HOME", nullptr), h("HOME", "/home/u");
    EXPECT_EQ(e::EmbedDir(), "/home/u/.config/orvantis/embed");
  }
  {
    ScopedEnv d("QUORL_EMBED_DIR", nullptr), x("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr),
        t("TMPDIR", "/scratch");
    EXPECT_EQ(e::EmbedDir(), "/scratch/orvantis/embed");
  }

  ScopedEnv d("QUORL_EMBED_DIR", "/nonexistent/embed");
  {
    ScopedEnv m("QUORL_EMBED_MODEL", nullptr), x("QUORL_EMBEDDER", nullptr);
    EXPECT_EQ(e::embedderModel(), "nomic-embed-text");
    EXPECT_FALSE(e::EmbedderConfigured());
    EXPECT_EQ(e::EmbedBuild(), "llama.cpp b10830 linux/amd64 cpu");
  }
  {
    ScopedEnv m("QUORL_EMBED_MODEL", "mxbai-embed-large"), x("QUORL_EMBEDDER", "http://10.0.0.2:11434");
    EXPECT_EQ(e::embedderModel(), "mxbai-embed-large");
    EXPECT_TRUE(e::EmbedderConfigured());
  }
}

}  // namespace
