#include "engine/staticembed/staticembed.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/base/tempdir_test_util.h"
#include "engine/staticembed/internal.h"

namespace quorl::staticembed {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using json = nlohmann::json;

using quorl::base::testing::TempDir;

void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(b::WriteFileAtomic(path, data)) << path;
}

// A safetensors file: the length, the header text, then the data bytes.
std::string safetensors(std::string_view header, std::string_view data) {
  std::string out(8, '\0');
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char(n >> (8 * i));
  return out.append(header).append(data);
}

std::string floatBytes(const std::vector<float>& v) {
  std::string out;
  for (float f : v) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(char(bits >> (8 * i)));
  }
  return out;
}

// A tiny model: one line per token, a table of rows × dims numbers from a
// fixed seed (widely spread magnitudes, so that rounding matters).
std::vector<float> writeModel(const std::string& dir, const std::vector<std::string>& tokens, int dims,
                              uint32_t seed = 7, std::string_view lineEnd = "\n") {
  std::string vocab;
  for (const auto& t : tokens) vocab.append(t).append(lineEnd);
  writeFile(dir + "/vocab.txt", vocab);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> scale(-6, 6);
  std::vector<float> table(tokens.size() * size_t(dims));
  for (float& f : table) f = std::ldexp(normal(rng), scale(rng));
  const json header = {{"__metadata__", {{"format", "pt"}}},
                       {"embeddings",
                        {{"dtype", "F32"},
                         {"shape", {tokens.size(), dims}},
                         {"data_offsets", {0, table.size() * 4}}}}};
  writeFile(dir + "/model.safetensors", safetensors(header.dump(), floatBytes(table)));
  return table;
}

Model load(const std::string& dir) {
  auto m = Model::Load(dir);
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(m).value();
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) appendUTF8(out, c);
  return out;
}

// ------------------------------------------------------------ words

TEST(StaticWords, NormaliseAndSplit) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // words joined by "|"
  };
  const Case cases[] = {
      {"accents, case and punctuation", "Héllo, WORLD!", "hello|,|world|!"},
      {"CJK ideographs split without spaces", "ab中国cd人", "ab|中|国|cd|人"},
      {"extension B ideograph", "x\U00020000y", "x|\U00020000|y"},
      {"tab, newline and CR act as spaces", "a\tb\nc\r\nd", "a|b|c|d"},
      {"other controls vanish without splitting", std::string("a\x0b" "b\x0c" "c\x01" "d\x7f" "e\u0085" "f"),
       "abcdef"},
      {"NUL vanishes", std::string("a\0b", 3), "ab"},
      {"U+FFFD and invalid bytes vanish", "a\uFFFDb\xff" "c\xed\xa0\x80" "d\xc0\xaf" "e", "abcde"},
      {"format and private-use characters vanish", "a\u200Db\u00ADc\uE000d", "abcd"},
      {"unassigned characters vanish", "a\u0378b", "ab"},
      {"no-break and ideographic spaces split", "a\u00A0b\u3000c\u2028d", "a|b|c|d"},
      {"ASCII symbols are words", "x$y+z^w~v`u", "x|$|y|+|z|^|w|~|v|`|u"},
      {"Unicode punctuation is a word", "«quote»—ok", "«|quote|»|—|ok"},
      {"symbols outside ASCII stay in words", "a€b", "a€b"},
      {"combining accent dropped", "e\u0301te\u0300", "ete"},
      {"simple lower-casing only", "STRAẞE ΣΑΣ Ǆ", "straße|σασ|ǆ"},
      {"dotted capital I loses its dot", "İ", "i"},
      {"hangul decomposed to jamo", "한", "\u1112\u1161\u11ab"},
      {"compatibility forms are kept", "ﬁ", "ﬁ"},
      {"only spaces", " \t\n ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::u32string norm = normalize(c.in);
    std::string got;
    for (const auto w : preTokenize(norm)) got += (got.empty() ? "" : "|") + utf8(w);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ------------------------------------------------------------ WordPiece

class StaticTokenize : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("tok");
    writeModel(dir_, tokens_, 4);
    model_ = load(dir_);
    ASSERT_TRUE(model_);
  }
  int32_t id(const std::string& tok) const {
    for (size_t i = 0; i < tokens_.size(); ++i)
      if (tokens_[i] == tok) return int32_t(i);
    ADD_FAILURE() << "no token " << tok;
    return -2;
  }
  std::vector<std::string> tokens_ = {"[PAD]", "[UNK]", "hello", "world", ",", "!", "un", "##aff", "##able",
                                      "##a",   "aff",   "a",     "中",    "国",  "unaf", "##fable", "able"};
  std::string dir_;
  std::optional<Model> model_;
};

TEST_F(StaticTokenize, Pieces) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"four words", "Héllo, WORLD!", {"hello", ",", "world", "!"}},
      {"pieces, longest first", "unaffable", {"unaf", "##fable"}},
      {"a tail with no ## piece drops the whole word", "hello unaffablex world", {"hello", "world"}},
      {"a first piece is never looked up with ##", "fable", {}},
      {"then pieces carry ##", "affable", {"aff", "##able"}},
      {"unknown words are dropped, not pooled", "zzz hello qqq", {"hello"}},
      {"CJK characters are words of their own", "中国人", {"中", "国"}},
      {"nothing known", "zzz, qqq", {","}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> want;
    for (const auto& t : c.want) want.push_back(id(t));
    EXPECT_EQ(model_->Tokenize(c.in), want) << c.name;
  }
}

TEST_F(StaticTokenize, WordLengthLimit) {
  struct Case {
    const char* name;
    size_t chars;
    size_t wantIds;
  };
  const Case cases[] = {
      {"100 characters are split", 100, 100},
      {"101 characters are dropped", 101, 0},
  };
  for (const auto& c : cases) {
    const auto ids = model_->Tokenize(std::string(c.chars, 'a'));
    ASSERT_EQ(ids.size(), c.wantIds) << c.name;
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), id("a")) << c.name;
      EXPECT_EQ(ids.back(), id("##a")) << c.name;
    }
  }
  // Neighbours of a dropped word are kept.
  EXPECT_EQ(model_->Tokenize("hello " + std::string(101, 'a') + " world"),
            (std::vector<int32_t>{id("hello"), id("world")}));
}

TEST_F(StaticTokenize, AtMostMaxTokens) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "a,";
  const auto ids = model_->Tokenize(text);
  ASSERT_EQ(ids.size(), size_t(Model::MaxTokens));
  EXPECT_EQ(ids[510], id("a"));
  EXPECT_EQ(ids[511], id(","));
}

TEST_F(StaticTokenize, EmptyAndUnknownTextsGiveZeros) {
  for (const std::string& text : std::vector<std::string>{"", "   ", "zzz qqq", std::string(101, 'a')}) {
    const Vector v = model_->Embed(text);
    ASSERT_EQ(v.size(), 4u) << text;
    for (double x : v) EXPECT_EQ(x, 0.0) << text;
  }
}

// The median line length times MaxTokens bounds the characters read: here
// the two middle lengths of six lines are 5 and 6, so 2560 characters.
TEST(StaticCut, MedianLineLength) {
  const std::string dir = TempDir("cut");
  writeModel(dir, {"a", "[UNK]", "hello", "world!", "abcdef", "abcdefgh"}, 3);
  const Model m = load(dir);
  struct Case {
    const char* name;
    std::string in;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"last character inside the cut", std::string(2559, ' ') + "a", {0}},
      {"first character past the cut", std::string(2560, ' ') + "a", {}},
      {"the cut splits a word", std::string(2556, ' ') + "hello", {}},
      {"an invalid byte counts as one character", std::string(2559, '\xff') + "a", {0}},
      {"a multi-byte character counts as one", "é" + std::string(2558, ' ') + "a", {0}},
      {"what lies past the cut is never read", std::string(2555, ' ') + "hello" + std::string(9000, 'a'), {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Tokenize(c.in), c.want) << c.name;
}

// ------------------------------------------------------------ pooling

TEST(StaticPool, PairwiseSumBlocks) {
  // Values chosen so that a plain left-to-right sum rounds differently.
  std::vector<float> v(1031);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? 1e-8f : 1.0f;
  struct Case {
    size_t n;
    float want;
  };
  // Worked out by hand from the blocking rules.
  const auto block = [&](size_t from, size_t n) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = v[from + size_t(j)];
    size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (int j = 0; j < 8; ++j) r[j] += v[from + i + size_t(j)];
    float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += v[from + i];
    return s;
  };
  EXPECT_EQ(pairwiseSum(v.data(), 0), 0.0f);
  EXPECT_EQ(pairwiseSum(v.data(), 7), ((((((0.0f + 1.0f) + 1e-8f) + 1.0f) + 1e-8f) + 1.0f) + 1e-8f) + 1.0f);
  EXPECT_EQ(pairwiseSum(v.data(), 13), block(0, 13));
  EXPECT_EQ(pairwiseSum(v.data(), 128), block(0, 128));
  // 300 splits at 144 (half, down to a multiple of 8), then 144 at 72 and
  // 156 at 72.
  EXPECT_EQ(pairwiseSum(v.data(), 300), (block(0, 72) + block(72, 72)) + (block(144, 72) + block(216, 84)));
}

// The whole chain against an independent reference: Python's Unicode
// tables for the words, NumPy's float32 arithmetic for the vectors. Every
// element must match bit for bit.
TEST(StaticReference, VectorsMatchNumPyBitForBit) {
  if (::access("/usr/bin/python3", X_OK) != 0) FAIL() << "needs /usr/bin/python3 with python3-numpy";
  const std::vector<std::string> tokens = {
      "[PAD]", "[UNK]", "[CLS]", "hello", "world", ",", "!", ".", "?", "un", "##aff", "##able", "the", "quick",
      "brown", "fox", "jump", "##s", "over", "lazy", "dog", "ca", "##fe", "naive", "deja", "vu", "ça", "va",
      "中", "国", "a", "b", "##a", "##b", "—", "x", "##y", "##z"};
  std::string longText;
  for (int i = 0; i < 400; ++i) longText += i % 3 ? "a, " : "b! ";
  const std::vector<std::string> texts = {
      "",
      "Héllo, WORLD!",
      "The quick brown fox jumps over the lazy dog.",
      "unaffable",
      "Naïve café — déjà vu? Ça va!",
      "中国人 hello 中",
      "zzz qqq",
      "hello\tworld\nfox\r\nthe\x0b" "dog",
      "xyzzy xyz xy x",
      longText,
      "hello hello hello hello world",
  };
  const std::string base = TempDir("ref");
  writeFile(base + "/texts.json", json(texts).dump());

  for (int dims : {1, 5, 8, 9, 37, 128, 129, 300, 1031}) {
    SCOPED_TRACE("dims " + std::to_string(dims));
    const std::string dir = base + "/d" + std::to_string(dims);
    fs::create_directory(dir);
    writeModel(dir, tokens, dims, uint32_t(dims));
    const Model m = load(dir);
    ASSERT_EQ(m.Dims(), dims);

    const std::string cmd = "/usr/bin/python3 '" QUORL_STATIC_REFERENCE "' '" + dir + "' '" + base + "/texts.json'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reference failed (is python3-numpy installed?)";
    const json ref = json::parse(out);
    ASSERT_EQ(ref.size(), texts.size());

    for (size_t t = 0; t < texts.size(); ++t) {
      EXPECT_EQ(m.Tokenize(texts[t]), ref[t]["ids"].get<std::vector<int32_t>>()) << "text " << t;
      const Vector v = m.Embed(texts[t]);
      ASSERT_EQ(v.size(), size_t(dims));
      const auto bits = ref[t]["bits"].get<std::vector<uint32_t>>();
      size_t diff = 0;
      for (size_t i = 0; i < v.size(); ++i) {
        // Every element is a widened float32, exactly.
        EXPECT_EQ(double(float(v[i])), v[i]);
        diff += std::bit_cast<uint32_t>(float(v[i])) != bits[i];
      }
      EXPECT_EQ(diff, 0u) << "text " << t << ": " << diff << " of " << dims << " elements differ";
    }
  }
}

// ------------------------------------------------------------ loading

TEST(StaticLoad, LineEndsAndMedian) {
  for (const std::string_view end : {"\n", "\r\n"}) {
    const std::string dir = TempDir("ends");
    writeModel(dir, {"[UNK]", "hello", "world"}, 2, 1, end);
    const Model m = load(dir);
    EXPECT_EQ(m.Tokenize("hello world"), (std::vector<int32_t>{1, 2}));
  }
  // A last line without its end counts.
  const std::string dir = TempDir("lastline");
  writeModel(dir, {"[UNK]", "hello", "world"}, 2);
  writeFile(dir + "/vocab.txt", "[UNK]\nhello\nworld");
  EXPECT_EQ(load(dir).Tokenize("world"), (std::vector<int32_t>{2}));
}

TEST(StaticLoad, Refusals) {
  const std::string good = json{{"embeddings", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}}}}.dump();
  const std::string data16(16, '\0');
  const auto header = [](std::string dtype, json shape, json offsets, json extra = json::object()) {
    json h = extra;
    h["embeddings"] = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", offsets}};
    return h.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> vocab;  // none: no vocab.txt
    std::optional<std::string> model;  // none: no model.safetensors
    std::string want;                  // "<dir>" and "<path>" stand for themselves
  };
  const std::string big = std::to_string(uint64_t(1) << 62);
  const Case cases[] = {
      {"no vocabulary", std::nullopt, safetensors(good, data16), "open <dir>/vocab.txt: no such file or directory"},
      {"no [UNK]", "a\nb\n", safetensors(good, data16), "<dir>: vocab.txt has no [UNK]"},
      {"[UNK] with trailing space is not [UNK]", "a\n[UNK] \n", safetensors(good, data16),
       "<dir>: vocab.txt has no [UNK]"},
      {"line over 1 MiB", "[UNK]\n" + std::string((1 << 20) + 1, 'x') + "\n", safetensors(good, data16),
       "<dir>: vocab.txt line 2 is longer than 1048576 bytes"},
      {"no tensor file", "[UNK]\na\n", std::nullopt, "open <path>: no such file or directory"},
      {"too short", "[UNK]\na\n", std::string("\x02\0\0\0", 4), "<path>: too short"},
      {"header past the file", "[UNK]\na\n", std::string("\x03\0\0\0\0\0\0\0", 8) + "{}",
       "<path>: header length 3"},
      {"header length near 2^64", "[UNK]\na\n", std::string(8, '\xff') + "{}",
       "<path>: header length 18446744073709551615"},
      {"header not JSON", "[UNK]\na\n", safetensors("{nope", ""), "<path>: header: "},
      {"header not an object", "[UNK]\na\n", safetensors("[1,2]", ""), "<path>: header: "},
      {"no embeddings", "[UNK]\na\n", safetensors(R"({"other":{}})", ""), "<path>: no \"embeddings\" tensor"},
      {"embeddings not an object", "[UNK]\na\n", safetensors(R"({"embeddings":5})", ""), "<path>: embeddings: "},
      {"shape of texts", "[UNK]\na\n", safetensors(header("F32", {"2", "2"}, {0, 16}), data16),
       "<path>: embeddings: "},
      {"token weights", "[UNK]\na\n",
       safetensors(header("F32", {2, 2}, {0, 16}, {{"weights", {{"dtype", "F32"}}}}), data16),
       "<path>: token weights are not supported"},
      {"F16", "[UNK]\na\n", safetensors(header("F16", {2, 2}, {0, 8}), data16),
       "<path>: embeddings are F16 [2 2], want F32 [rows dims]"},
      {"three dimensions", "[UNK]\na\n", safetensors(header("F32", {2, 2, 1}, {0, 16}), data16),
       "<path>: embeddings are F32 [2 2 1], want F32 [rows dims]"},
      {"offsets short of the shape", "[UNK]\na\n", safetensors(header("F32", {2, 2}, {0, 12}), data16),
       "<path>: data offsets 0..12 for shape [2 2]"},
      {"offsets past the file", "[UNK]\na\n", safetensors(header("F32", {2, 2}, {4, 20}), data16),
       "<path>: data offsets 4..20 for shape [2 2]"},
      {"negative begin", "[UNK]\na\n", safetensors(header("F32", {2, 2}, {-4, 12}), data16),
       "<path>: data offsets -4..12 for shape [2 2]"},
      {"negative dimensions", "[UNK]\na\n", safetensors(header("F32", {-2, -2}, {0, 16}), data16),
       "<path>: data offsets 0..16 for shape [-2 -2]"},
      // 2^62 × 1 × 4 wraps to 0, and (2^62 + 1) × 4 to 4: both would match
      // a tiny data range and then size an enormous table.
      {"byte size wraps to zero", "[UNK]\na\n", safetensors(header("F32", {uint64_t(1) << 62, 1}, {0, 0}), data16),
       "<path>: data offsets 0..0 for shape [" + big + " 1]"},
      {"byte size wraps to four", "[UNK]\na\n",
       safetensors(header("F32", {(uint64_t(1) << 62) + 1, 1}, {0, 4}), data16),
       "<path>: data offsets 0..4 for shape [" + std::to_string((uint64_t(1) << 62) + 1) + " 1]"},
      {"rows times dims overflows", "[UNK]\na\n",
       safetensors(header("F32", {uint64_t(1) << 40, uint64_t(1) << 40}, {0, 16}), data16),
       "<path>: data offsets 0..16 for shape [1099511627776 1099511627776]"},
      {"more rows than tokens", "[UNK]\n", safetensors(good, data16),
       "<dir>: 2 table rows for 1 tokens (a quantized or mapped model; not supported)"},
      {"a repeated line, one row per line", "[UNK]\na\na\n",
       safetensors(header("F32", {3, 1}, {0, 12}), std::string(12, '\0')),
       "<dir>: 3 table rows for 2 tokens (a quantized or mapped model; not supported)"},
      {"a repeated line, one row per token", "[UNK]\na\na\nb\n",
       safetensors(header("F32", {3, 1}, {0, 12}), std::string(12, '\0')),
       "<dir>: 3 table rows for 4 vocabulary lines (a token is listed twice)"},
  };
  for (const auto& c : cases) {
    const std::string dir = TempDir("refuse");
    if (c.vocab) writeFile(dir + "/vocab.txt", *c.vocab);
    if (c.model) writeFile(dir + "/model.safetensors", *c.model);
    std::string want = c.want;
    for (auto [key, value] : {std::pair<std::string, std::string>{"<dir>", dir},
                              {"<path>", dir + "/model.safetensors"}})
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    auto m = Model::Load(dir);
    ASSERT_FALSE(m) << c.name;
    const std::string& got = m.error().Message();
    if (want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << c.name << ": " << got;
    else
      EXPECT_EQ(got, want) << c.name;
  }
}

TEST(StaticLoad, ReadErrorsKeepTheirCause) {
  const std::string dir = TempDir("enoent");
  auto m = Model::Load(dir);
  ASSERT_FALSE(m);
  EXPECT_TRUE(b::IsNotExist(m.error()));
}

// ------------------------------------------------------------ the process's model

class StaticCache : public ::testing::Test {
 protected:
  std::string embedDir() {
    const std::string d = TempDir("cache");
    fs::create_directory(d + "/potion-base-32M");
    return d;
  }
  static std::string modelDir(const std::string& embed) { return embed + "/potion-base-32M"; }
  const std::vector<std::string> tokens_ = {"[UNK]", "hello", "world"};
};

TEST_F(StaticCache, NotInstalledIsNotKept) {
  const std::string d = embedDir();
  b::testing::ScopedEnv env("QUORL_EMBED_DIR", (" " + d + "\n").c_str());
  EXPECT_EQ(StaticDir(), modelDir(d));
  EXPECT_FALSE(StaticInstalled());
  const std::vector<std::string> texts = {"hello"};
  auto r = EmbedStatic(texts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the static embedder is not installed — run `orvantis embed install --static` (129 MB)");

  // An empty file is not an installed one.
  writeFile(modelDir(d) + "/vocab.txt", "");
  writeFile(modelDir(d) + "/model.safetensors", "x");
  EXPECT_FALSE(StaticInstalled());

  writeModel(modelDir(d), tokens_, 3);
  EXPECT_TRUE(StaticInstalled());
  r = EmbedStatic(texts);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], load(modelDir(d)).Embed("hello"));
}

TEST_F(StaticCache, OutcomeKeptPerDirectory) {
  const std::string broken = embedDir(), good = embedDir();
  writeModel(modelDir(broken), {"a", "b"}, 2);  // no [UNK]
  writeModel(modelDir(good), tokens_, 3);
  const std::vector<std::string> texts = {"hello world", "", "world"};

  base::Error first;
  {
    b::testing::ScopedEnv env("QUORL_EMBED_DIR", broken.c_str());
    auto r = EmbedStatic(texts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), modelDir(broken) + ": vocab.txt has no [UNK]");
    first = r.error();
    // Mended on disk, but the failure stands for this directory.
    writeModel(modelDir(broken), tokens_, 3);
    r = EmbedStatic(texts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(first));
  }
  std::vector<Vector> want;
  {
    b::testing::ScopedEnv env("QUORL_EMBED_DIR", good.c_str());
    auto r = EmbedStatic(texts);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 3u);
    const Model direct = load(modelDir(good));
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*r)[i], direct.Embed(texts[i])) << i;
    EXPECT_EQ((*r)[1], Vector(3, 0.0));
    want = *r;
    // The loaded model stays, even when its files go.
    fs::remove(modelDir(good) + "/model.safetensors");
    r = EmbedStatic(texts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want);
  }
  {
    // Back to the first directory: loaded afresh, now from the mended files.
    b::testing::ScopedEnv env("QUORL_EMBED_DIR", broken.c_str());
    auto r = EmbedStatic(texts);
    ASSERT_TRUE(r) << r.error().Message();
  }
}

TEST_F(StaticCache, ManyCallersAtOnce) {
  const std::string d = embedDir();
  writeModel(modelDir(d), tokens_, 16);
  b::testing::ScopedEnv env("QUORL_EMBED_DIR", d.c_str());
  const std::vector<std::string> texts = {"hello", "world hello", "nothing known"};
  std::vector<b::Result<std::vector<Vector>>> got(8);
  {
    std::vector<std::thread> callers;
    for (auto& g : got) callers.emplace_back([&] { g = EmbedStatic(texts); });
    for (auto& t : callers) t.join();
  }
  const Model direct = load(modelDir(d));
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Message();
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*g)[i], direct.Embed(texts[i]));
  }
}

}  // namespace
}  // namespace quorl::staticembed
