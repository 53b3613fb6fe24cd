#include "engine/bencode/bencode.h"

#include <gtest/gtest.h>

#include "engine/base/heap_test_util.h"

#include <limits>

namespace quorl::bencode {
namespace {

std::string enc(const Value& v) {
  auto r = Encode(v);
  return r ? *r : "ERR " + r.error().Message();
}

TEST(BencodeEncode, Table) {
  struct Case {
    const char* name;
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {"empty dict", Dict{}, "de"},
      {"empty list", List{}, "le"},
      {"empty string", "", "0:"},
      {"zero", 0, "i0e"},
      {"negative", -42, "i-42e"},
      {"int64 extremes", List{INT64_MIN, INT64_MAX}, "li-9223372036854775808ei9223372036854775807ee"},
      {"native int and int64 alike", List{int(7), int64_t(7), uint32_t(7)}, "li7ei7ei7ee"},
      {"sorted keys, null left out", Dict{{"b", 1}, {"a", nullptr}, {"c", "x"}}, "d1:bi1e1:c1:xe"},
      {"keys by unsigned byte", Dict{{"\xff", 1}, {"a", 2}, {"B", 3}}, "d1:Bi3e1:ai2e1:\xffi1ee"},
      {"raw bytes", base::Bytes{0, 1, 0xfe}, std::string("3:\x00\x01\xfe", 5)},
      {"whole float", 2.0, "i2e"},
      {"negative whole float", -3.0, "i-3e"},
      {"fractional float", 2.5, "ERR bencode: non-integer number 2.5"},
      {"nested failure", List{1, Dict{{"k", 0.25}}}, "ERR bencode: non-integer number 0.25"},
      {"not a number", List{std::numeric_limits<double>::quiet_NaN()}, "ERR bencode: non-integer number NaN"},
      {"beyond int64", 1e19, "ERR bencode: number out of range 1e+19"},
      {"null outside a dict", List{nullptr}, "ERR bencode: cannot encode <nil>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.in), c.want) << c.name;
    // The size a frame is made with, and the bytes appended after a header.
    if (c.want.rfind("ERR ", 0) == 0) continue;
    EXPECT_EQ(EncodedSize(c.in), c.want.size()) << c.name;
    std::string out = "hdr";
    ASSERT_TRUE(EncodeTo(out, c.in)) << c.name;
    EXPECT_EQ(out, "hdr" + c.want) << c.name;
    if (const Dict* d = c.in.AsDict()) { EXPECT_EQ(EncodedSize(*d), c.want.size()) << c.name; }
  }
}

TEST(BencodeEncode, OneValueLeftForTheWriterGivesTheSameBytes) {
  struct Case {
    const char* name;
    Dict d;
    std::string key, big;
  };
  const Case cases[] = {
      {"first key", Dict{{"t", "put"}, {"n", 1}}, "a", "xyz"},
      {"between keys", Dict{{"t", "chan-put"}, {"channel", "c"}}, "msgs", std::string(70000, 'm')},
      {"last key", Dict{{"a", 1}}, "z", "tail"},
      {"alone", Dict{}, "msgs", "[]"},
      {"empty value", Dict{{"t", "x"}}, "msgs", ""},
      {"a null left out beside it", Dict{{"m", nullptr}, {"t", "x"}}, "n", "v"},
      {"unsigned byte order", Dict{{"\xff", 1}, {"a", 2}}, "b", "v"},
  };
  for (const auto& c : cases) {
    Dict whole = c.d;
    whole.insert_or_assign(c.key, c.big);
    std::string out = "hdr";
    auto gap = EncodeWithGap(out, c.d, c.key, c.big.size());
    ASSERT_TRUE(gap) << c.name << ": " << gap.error().Message();
    ASSERT_LE(*gap, out.size()) << c.name;
    EXPECT_EQ(out.substr(0, *gap) + c.big + out.substr(*gap), "hdr" + enc(whole)) << c.name;
  }
  std::string out = "hdr";
  auto twice = EncodeWithGap(out, Dict{{"msgs", "x"}}, "msgs", 1);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "bencode: key \"msgs\" given twice");
  auto bad = EncodeWithGap(out, Dict{{"x", 0.5}}, "msgs", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bencode: non-integer number 0.5");
  EXPECT_EQ(out, "hdr");
}

TEST(BencodeDecode, Table) {
  struct Case {
    std::string in;
    std::string want;  // re-encoded value, or "ERR " and the error text
  };
  const Case cases[] = {
      // valid
      {"i-3e", "i-3e"},
      {"i0e", "i0e"},
      {"i 12e", "i12e"},              // leading blanks skipped
      {"i12xe", "i12e"},              // characters after the digits ignored
      {"i+5e", "i5e"},
      {"i-9223372036854775808e", "i-9223372036854775808e"},
      {"3:abc", "3:abc"},
      {"03:abc", "3:abc"},
      {"3x:abc", "3:abc"},            // characters between digits and colon ignored
      {"0:", "0:"},
      {"le", "le"},
      {"de", "de"},
      {"d1:bi2e1:ai1ee", "d1:ai1e1:bi2ee"},  // keys need not be sorted
      {"d1:ai1e1:ai2ee", "d1:ai2ee"},        // a later duplicate wins
      {"l4:spami42ed1:xleee", "l4:spami42ed1:xleee"},
      // truncated
      {"", "ERR bencode: truncated"},
      {"l", "ERR bencode: truncated"},
      {"li1e", "ERR bencode: truncated"},
      {"d1:ai1e", "ERR bencode: truncated"},
      {"d1:a", "ERR bencode: truncated"},
      // trailing bytes
      {"3:abcd", "ERR bencode: 1 trailing bytes"},
      {"i1ei2e", "ERR bencode: 3 trailing bytes"},
      // bad lengths and numbers
      {"5:ab", "ERR bencode: string overruns buffer"},
      {"3abc", "ERR bencode: bad string length"},
      {"9223372036854775807:x", "ERR bencode: string overruns buffer"},
      {"18446744073709551616:x", "ERR bencode: integer overflow in \"18446744073709551616\""},
      {"i1", "ERR bencode: unterminated int"},
      {"ie", "ERR bencode: expected integer in \"\""},
      {"i-e", "ERR bencode: expected integer in \"-\""},
      {"iabecde", "ERR bencode: expected integer in \"ab\""},  // the first e ends it
      {"i9223372036854775808e", "ERR bencode: integer overflow in \"9223372036854775808\""},
      // kinds
      {"x", "ERR bencode: bad type byte 'x'"},
      {"di1ei2ee", "ERR bencode: non-string dict key"},
      {"dlei1ee", "ERR bencode: non-string dict key"},
      {"l1:ax", "ERR bencode: bad type byte 'x'"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    std::string got = v ? enc(*v) : "ERR " + v.error().Message();
    EXPECT_EQ(got, c.want) << "input " << base::Quote(c.in);
  }
}

TEST(BencodeDecode, NestingIsBoundedNotRecursedWithoutLimit) {
  auto nest = [](int n) { return std::string(n, 'l') + std::string(n, 'e'); };
  ASSERT_TRUE(Decode(nest(kMaxDepth)));
  auto deeper = Decode(nest(kMaxDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().Message(), "bencode: nesting deeper than 256 levels");

  // A frame-sized run of openers fails at the bound rather than exhausting the stack.
  std::string bomb(4 << 20, 'l');
  for (size_t i = 1; i < bomb.size(); i += 2) bomb[i] = 'd';
  bomb[1] = 'l';
  auto r = Decode(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bencode: nesting deeper than 256 levels");
}

TEST(BencodeDecode, StringsAreBinaryAndRoundTrip) {
  std::string blob;
  for (int i = 0; i < 256; ++i) blob += static_cast<char>(i);
  Value v = Dict{{"data", blob}, {"n", -1}, {"l", List{Dict{}, List{}, ""}}, {std::string("\0k", 2), 1}};
  auto e = Encode(v);
  ASSERT_TRUE(e);
  auto back = Decode(*e);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(*back->Get("data")->Str(), blob);
  EXPECT_EQ(back->Get("missing"), nullptr);
  EXPECT_EQ(Value(1).Get("x"), nullptr);
}

}  // namespace
}  // namespace quorl::bencode

namespace quorl::bencode {
namespace {

// What a decode builds is spent from its allowance before it is built: a
// message of many small values is refused however little it weighs, one of
// a few large strings costs about its weight.
TEST(BencodeDecodeBudget, WhatTheTreeCostsIsCountedNotWhatTheBytesWeigh) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string in;
    size_t allowance;
    bool ok;
  } cases[] = {
      {"empty strings: 0.5 MiB of input, a 4 MiB allowance", "l" + repeat("0:", 1 << 18) + "e", 4 << 20, false},
      {"empty lists", "l" + repeat("le", 1 << 18) + "e", 4 << 20, false},
      {"empty dictionaries as values", "d" + [&] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += std::to_string(std::to_string(i).size()) + ":" + std::to_string(i) + "de";
         return s;
       }() + "e",
       4 << 20, false},
      {"small integers", "l" + repeat("i1e", 1 << 18) + "e", 4 << 20, false},
      {"four strings of 1 MiB within twice their weight", "l" + repeat("1048576:" + big, 4) + "e", 8 << 20, true},
      {"a handful of keys", "d1:ai1e1:b3:xyz1:cl1:p1:qee", 4096, true},
  };
  for (const auto& c : cases) {
    base::Allowance allow(c.allowance);
    auto v = Decode(c.in, allow);
    EXPECT_EQ(bool(v), c.ok) << c.name << ": " << (v ? "decoded" : v.error().Message());
    if (!c.ok && !v) {
      EXPECT_NE(v.error().Message().find("bencode: decoded value over its budget"), std::string::npos) << c.name;
      // It stopped at the allowance (the last array doubling may pass
      // it), not after building the rest.
      EXPECT_LE(allow.Spent(), 2 * c.allowance) << c.name;
    }
  }
}

// An allowance that asks for more is asked in steps, and what it granted
// is what the decode may hold: a refusal partway stops the decode there.
TEST(BencodeDecodeBudget, MoreIsAskedForInStepsUntilRefused) {
  size_t granted = 0;
  base::Allowance allow(64 << 10, [&](size_t n) {
    EXPECT_GE(n, base::Allowance::kStep);
    if (granted + n > (2 << 20)) return false;
    granted += n;
    return true;
  });
  std::string in = "l";
  for (int i = 0; i < (1 << 20); ++i) in += "0:";
  auto v = Decode(in + "e", allow);
  ASSERT_FALSE(v);
  // The refused step is the last: at most one array doubling past the grant.
  EXPECT_LE(allow.Spent(), 2 * ((64 << 10) + granted) + base::Allowance::kStep);
  EXPECT_GT(granted, 0u);
  // Unlimited, the same input decodes.
  EXPECT_TRUE(Decode(in + "e"));
}

// What a decode holds at its most, as the allocator counts it, stays within
// what its allowance granted: a list's array is paid for whole each time it
// doubles, as the old one is held beside the new while it moves (paid for
// as the difference, a list of empty strings held half as much again).
TEST(BencodeDecodeBudget, WhatADecodeHoldsAtItsMostIsWithinItsAllowance) {
  using base::testing::HeapPeak;
  if (!HeapPeak::Available()) GTEST_SKIP() << "needs the sanitizer's count of live bytes";
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n + 2);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string in;
  } const cases[] = {
      {"empty strings", "l" + repeat("0:", 1 << 20) + "e"},
      {"small integers", "l" + repeat("i1e", 1 << 20) + "e"},
      {"empty lists", "l" + repeat("le", 1 << 20) + "e"},
      {"lists of empty strings", "l" + repeat("l0:0:0:e", 1 << 18) + "e"},
      {"a dictionary of many keys", "d" + [] {
         std::string s;
         for (int i = 0; i < 200000; ++i) s += std::to_string(std::to_string(i).size()) + ":" + std::to_string(i) + "0:";
         return s;
       }() + "e"},
  };
  for (const size_t allowance : {size_t(1) << 20, size_t(6) << 20}) {
    for (const auto& c : cases) {
      base::Allowance allow(allowance);
      HeapPeak::Reset();
      const int64_t before = HeapPeak::Live();
      {
        auto v = Decode(c.in, allow);
        EXPECT_FALSE(v) << c.name;
      }
      EXPECT_LE(HeapPeak::Peak() - before, int64_t(allowance)) << c.name << " under " << (allowance >> 20) << " MiB";
    }
  }
}

}  // namespace
}  // namespace quorl::bencode
