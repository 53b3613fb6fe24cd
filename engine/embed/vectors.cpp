// The encodings of stored vectors.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/embed/internal.h"

namespace quorl::embed {

namespace b = quorl::base;

namespace {

// A number's text is the shortest run of digits that reads back to the same
// single-precision value, the nearest such run when several are as short
// (the even one on a tie): plain decimal while the leading digit's exponent
// lies in [-4, 5], else digits, "e", a sign and two exponent digits. This is
// what std::to_chars writes for a float; it is done here by hand because a
// vector's numbers are most of the hook's work on arrival, and std::to_chars
// takes about twice as long per number. The digits come from the
// Schubfach method: the value and the two ends of the interval that rounds
// to it are scaled by one power of ten, with a 64-bit approximation of that
// power that is exact enough for the comparisons made, so no loop searches
// for the digit count.

// For k in [kMinK, kMinK + 76], 10^-k as its leading 64 bits, plus one:
// floor(10^-k * 2^(63 - floor(log2(10^-k)))) + 1. Every float's k is there.
constexpr int kMinK = -45;
constexpr uint64_t kPow10[] = {
    0xb35dbf821ae4f38c, 0x8f7e32ce7bea5c70, 0xe596b7b0c643c71a, 0xb7abc627050305ae,
    0x92efd1b8d0cf37bf, 0xeb194f8e1ae525fe, 0xbc143fa4e250eb32, 0x96769950b50d88f5,
    0xf0bdc21abb48db21, 0xc097ce7bc90715b4, 0x9a130b963a6c115d, 0xf684df56c3e01bc7,
    0xc5371912364ce306, 0x9dc5ada82b70b59e, 0xfc6f7c4045812297, 0xc9f2c9cd04674edf,
    0xa18f07d736b90be6, 0x813f3978f8940985, 0xcecb8f27f4200f3b, 0xa56fa5b99019a5c9,
    0x84595161401484a1, 0xd3c21bcecceda101, 0xa968163f0a57b401, 0x878678326eac9001,
    0xd8d726b7177a8001, 0xad78ebc5ac620001, 0x8ac7230489e80001, 0xde0b6b3a76400001,
    0xb1a2bc2ec5000001, 0x8e1bc9bf04000001, 0xe35fa931a0000001, 0xb5e620f480000001,
    0x9184e72a00000001, 0xe8d4a51000000001, 0xba43b74000000001, 0x9502f90000000001,
    0xee6b280000000001, 0xbebc200000000001, 0x9896800000000001, 0xf424000000000001,
    0xc350000000000001, 0x9c40000000000001, 0xfa00000000000001, 0xc800000000000001,
    0xa000000000000001, 0x8000000000000001, 0xcccccccccccccccd, 0xa3d70a3d70a3d70b,
    0x83126e978d4fdf3c, 0xd1b71758e219652c, 0xa7c5ac471b478424, 0x8637bd05af6c69b6,
    0xd6bf94d5e57a42bd, 0xabcc77118461cefd, 0x89705f4136b4a598, 0xdbe6fecebdedd5bf,
    0xafebff0bcb24aaff, 0x8cbccc096f5088cc, 0xe12e13424bb40e14, 0xb424dc35095cd810,
    0x901d7cf73ab0acda, 0xe69594bec44de15c, 0xb877aa3236a4b44a, 0x9392ee8e921d5d08,
    0xec1e4a7db69561a6, 0xbce5086492111aeb, 0x971da05074da7bef, 0xf1c90080baf72cb2,
    0xc16d9a0095928a28, 0x9abe14cd44753b53, 0xf79687aed3eec552, 0xc612062576589ddb,
    0x9e74d1b791e07e49, 0xfd87b5f28300ca0e, 0xcad2f7f5359a3b3f, 0xa2425ff75e14fc32,
    0x81ceb32c4b43fcf5,
};

// floor(log10(2^q)), floor(log10(3/4 * 2^q)) and floor(log2(10^e)), exact
// for the exponents a float has.
constexpr int floorLog10Pow2(int q) { return int((int64_t(q) * 661971961083) >> 41); }
constexpr int floorLog10ThreeQuartersPow2(int q) { return int((int64_t(q) * 661971961083 - 274743187321) >> 41); }
constexpr int floorLog2Pow10(int e) { return int((int64_t(e) * 913124641741) >> 38); }

// g * x / 2^95, with any remainder kept as a set lowest bit: enough to
// compare the scaled value with a multiple of 4 exactly.
inline uint32_t scaledRoundOdd(uint64_t g, uint64_t x) {
  const auto hi = uint64_t((static_cast<unsigned __int128>(g) * x) >> 64);
  return uint32_t((hi >> 31) | (((hi & 0xffffffff) + 0xffffffff) >> 32));
}

struct Decimal {
  uint32_t digits;  // at most nine; may end in zeros
  int exp;          // the value is digits * 10^exp
};

// The shortest decimal of a positive finite float given by its bits.
Decimal shortest(uint32_t bits) {
  const int be = int(bits >> 23);
  const uint32_t t = bits & 0x7fffff;
  int q = -149;
  uint32_t c = t;
  if (be != 0) {
    c = t | 0x800000;
    q = be - 150;
  } else if (c < 8) {
    // Too few bits for the scaled comparisons below; these seven are
    // known: 1e-45, 3e-45, 4e-45, 6e-45, 7e-45, 8e-45, 1e-44.
    constexpr uint8_t kTiny[] = {0, 1, 3, 4, 6, 7, 8, 10};
    return {kTiny[c], -45};
  }
  const uint32_t open = c & 1;  // an odd significand's interval leaves out its ends
  const uint64_t cb = uint64_t(c) << 2, cbr = cb + 2;
  uint64_t cbl = cb - 2;
  int k = floorLog10Pow2(q);
  if (c == 0x800000 && q != -149) {
    // A power of two: the float below is half as far as the one above.
    cbl = cb - 1;
    k = floorLog10ThreeQuartersPow2(q);
  }
  const int h = q + floorLog2Pow10(-k) + 32;
  const uint64_t g = kPow10[k - kMinK];
  const uint32_t vb = scaledRoundOdd(g, cb << h);
  const uint32_t vbl = scaledRoundOdd(g, cbl << h);
  const uint32_t vbr = scaledRoundOdd(g, cbr << h);
  const uint32_t s = vb >> 2;
  {
    // One digit fewer, when one such number rounds to the value: the
    // interval is narrower than 10^(k+1), so it holds two of them never.
    const uint32_t sp10 = 10 * (s / 10), tp10 = sp10 + 10;
    const bool upin = vbl + open <= sp10 << 2, wpin = (tp10 << 2) + open <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  const uint32_t t1 = s + 1;
  const bool uin = vbl + open <= s << 2, win = (t1 << 2) + open <= vbr;
  // The one that rounds to the value, or when both do the nearer one, the
  // even one on a tie; chosen without branches, as the choice is a coin toss.
  const int64_t cmp = int64_t(vb) - 2 * int64_t(s + t1);
  const bool up = win & (!uin | (cmp > 0) | ((cmp == 0) & ((s & 1) != 0)));
  return {s + uint32_t(up), k};
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint32_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

inline int digitCount(uint32_t m) {
  const int t = ((32 - __builtin_clz(m | 1)) * 1233) >> 12;
  return t + (m >= kPowers[t]);
}

// x < 10^8 as eight digit characters, the first in the lowest byte: the
// digits are split in all lanes of one register at once.
inline uint64_t eightDigits(uint32_t x) {
  uint64_t v = (x / 10000) | (uint64_t(x % 10000) << 32);
  uint64_t t = ((v * 10486) >> 20) & 0x0000007f0000007f;  // v / 100 in each 32-bit lane
  v = t | ((v - t * 100) << 16);
  t = ((v * 103) >> 10) & 0x000f000f000f000f;  // v / 10 in each 16-bit lane
  v = t | ((v - t * 10) << 8);
  return v | 0x3030303030303030;
}

// A number's digits, m = top * 10^8 + the eight in `low`: written from
// registers, never read back from memory, which would wait for the stores.
struct Digits {
  uint32_t top;
  uint64_t low;
  explicit Digits(uint32_t m) : top(m / 100000000), low(eightDigits(m % 100000000)) {}
  // The last k <= 8 of them, the first in the lowest byte.
  uint64_t last(int k) const { return low >> (8 * (8 - k)); }
  // Writes the last n <= 9 of them at p, overwriting up to p + 9.
  void put(char* p, int n) const {
    p[0] = char('0' + top);
    const uint64_t x = n == 9 ? low : last(n);
    std::memcpy(p + (n == 9), &x, 8);
  }
};

// "-1.23456789e-38" or "-0.000123456789": nine digits at most.
constexpr size_t kMaxFloatText = 15;
// Bytes past a number's text that writing it may overwrite: the pieces are
// copied in fixed widths, which the compiler turns into single moves.
constexpr size_t kFloatSlack = 16;

// Writes f's text at p and returns its end; uses at most kMaxFloatText
// bytes and may overwrite kFloatSlack more.
char* writeFloat(char* p, float f) {
  if (!std::isfinite(f)) {
    // JSON has no text for these; a stored vector must stay readable.
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  *p = '-';
  p += bits >> 31;
  bits &= 0x7fffffff;
  if (bits == 0) {
    *p++ = '0';
    return p;
  }
  auto [m, e] = shortest(bits);
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  const int n = digitCount(m);
  const int lead = e + n - 1;  // the leading digit's exponent
  const Digits d(m);
  if (lead >= -4 && lead <= 5) {
    if (lead < 0) {  // "0.000ddd"
      std::memcpy(p, "0.000000", 8);
      p += 1 - lead;
      d.put(p, n);
      return p + n;
    }
    d.put(p, n);
    if (e >= 0) {  // a whole number
      std::memcpy(p + n, "00000000", 8);
      return p + n + e;
    }
    // The point after the first lead + 1 digits, the rest after it.
    p[lead + 1] = '.';
    const uint64_t tail = d.last(n - lead - 1);
    std::memcpy(p + lead + 2, &tail, 8);
    return p + n + 1;
  }
  // One digit, then the point and the others if there are any.
  p[0] = n == 9 ? char('0' + d.top) : char(d.last(n) & 0xff);
  p += 1;
  if (n > 1) {
    *p = '.';
    const uint64_t tail = d.last(n - 1);
    std::memcpy(p + 1, &tail, 8);
    p += n;
  }
  const int a = lead < 0 ? -lead : lead;
  std::memcpy(p, lead < 0 ? "e-" : "e+", 2);
  std::memcpy(p + 2, kPairs + 2 * a, 2);  // a float's exponent has two digits
  return p + 4;
}

// Eight numbers at a time on processors with the 512-bit vector
// instructions, about three times as fast as one by one: the same steps as
// shortest() and Digits, one lane per number, so the text is the same byte
// for byte (checked against std::to_chars over every float). What the lanes leave for
// the writer: the sign, the nine digits (first one apart), how many of them
// count, and the leading digit's exponent. Zero, subnormal, infinite and
// not-a-number values and powers of two (whose interval is lopsided) are
// marked and written one by one instead.
struct Lanes {
  uint64_t low[8];   // digits 2 to 9 as characters, the first in the lowest byte
  int32_t lead[8];   // the leading digit's exponent
  uint8_t top[8];    // the first digit, as a character
  uint8_t sig[8];    // significant digits, 1 to 9
  uint8_t sign[8];   // 1 when negative
  uint8_t odd;       // bit j set: lane j is written by writeFloat
};

#define QUORL_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512cd,avx512vl")))
// g++ 12's vector headers fill unused operands from undefined registers,
// which -Wuninitialized reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a g++ warning clang does not know
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// scaledRoundOdd(g, cb << h) for h in [32, 35], which is (g * cb) >> sh with
// sh = 64 - h: g is split at bit 32 so that each half is a 32-by-32-bit
// product, and (hi * 2^32 + lo) >> sh = (hi << (32 - sh)) + (lo >> sh)
// exactly, as sh <= 32.
QUORL_AVX512 inline __m512i scaledLanes(__m512i glo, __m512i ghi, __m512i cb, __m512i sh, __m512i shUp) {
  const __m512i p1 = _mm512_mul_epu32(glo, cb), p2 = _mm512_mul_epu32(ghi, cb);
  const __m512i hi = _mm512_add_epi64(_mm512_sllv_epi64(p2, shUp), _mm512_srlv_epi64(p1, sh));
  const __mmask8 sticky = _mm512_test_epi64_mask(hi, _mm512_set1_epi64(0xffffffff));
  const __m512i v = _mm512_and_si512(_mm512_srli_epi64(hi, 31), _mm512_set1_epi64(0xffffffff));
  return _mm512_mask_or_epi64(v, sticky, v, _mm512_set1_epi64(1));
}

QUORL_AVX512 inline void lanes8(const double* in, Lanes& out) {
  const __m256 f = _mm512_cvtpd_ps(_mm512_loadu_pd(in));
  const __m512i bits = _mm512_cvtepu32_epi64(_mm256_castps_si256(f));
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i abs = _mm512_and_si512(bits, _mm512_set1_epi64(0x7fffffff));
  const __m512i be = _mm512_srli_epi64(abs, 23);
  const __m512i t = _mm512_and_si512(abs, _mm512_set1_epi64(0x7fffff));
  out.odd = _mm512_cmpeq_epi64_mask(be, _mm512_setzero_si512()) | _mm512_cmpeq_epi64_mask(be, _mm512_set1_epi64(255)) |
            _mm512_cmpeq_epi64_mask(t, _mm512_setzero_si512());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out.sign), _mm512_cvtepi64_epi8(_mm512_srli_epi64(bits, 31)));

  const __m512i c = _mm512_or_si512(t, _mm512_set1_epi64(0x800000));
  // floorLog10Pow2(q) and floorLog2Pow10(-k) in products that fit 32 bits,
  // exact for a normal float's exponent. A subnormal lane (written one by
  // one) is given the smallest normal exponent, so that its power of ten is
  // still read from inside the table.
  const __m512i q = _mm512_sub_epi64(_mm512_max_epu64(be, one), _mm512_set1_epi64(150));
  const __m512i k = _mm512_srai_epi64(_mm512_mul_epi32(q, _mm512_set1_epi64(1233)), 12);
  const __m512i h = _mm512_add_epi64(
      _mm512_add_epi64(q, _mm512_srai_epi64(_mm512_mul_epi32(_mm512_sub_epi64(_mm512_setzero_si512(), k),
                                                             _mm512_set1_epi64(1741647)),
                                            19)),
      _mm512_set1_epi64(32));
  const __m512i g = _mm512_i64gather_epi64(_mm512_sub_epi64(k, _mm512_set1_epi64(kMinK)),
                                           reinterpret_cast<const long long*>(kPow10), 8);
  const __m512i glo = g, ghi = _mm512_srli_epi64(g, 32);
  const __m512i sh = _mm512_sub_epi64(_mm512_set1_epi64(64), h);
  const __m512i shUp = _mm512_sub_epi64(_mm512_set1_epi64(32), sh);
  const __m512i open = _mm512_and_si512(c, one);
  const __m512i cb = _mm512_slli_epi64(c, 2);
  const __m512i two = _mm512_set1_epi64(2);
  const __m512i vb = scaledLanes(glo, ghi, cb, sh, shUp);
  const __m512i vbl = scaledLanes(glo, ghi, _mm512_sub_epi64(cb, two), sh, shUp);
  const __m512i vbr = scaledLanes(glo, ghi, _mm512_add_epi64(cb, two), sh, shUp);
  const __m512i s = _mm512_srli_epi64(vb, 2);
  const __m512i ten = _mm512_set1_epi64(10);
  const __m512i sp10 = _mm512_mul_epu32(_mm512_srli_epi64(_mm512_mul_epu32(s, _mm512_set1_epi64(0xCCCCCCCD)), 35), ten);
  const __m512i tp10 = _mm512_add_epi64(sp10, ten);
  const __m512i vblo = _mm512_add_epi64(vbl, open);
  const __mmask8 upin = _mm512_cmple_epu64_mask(vblo, _mm512_slli_epi64(sp10, 2));
  const __mmask8 wpin = _mm512_cmple_epu64_mask(_mm512_add_epi64(_mm512_slli_epi64(tp10, 2), open), vbr);
  const __m512i t1 = _mm512_add_epi64(s, one);
  const __mmask8 uin = _mm512_cmple_epu64_mask(vblo, _mm512_slli_epi64(s, 2));
  const __mmask8 win = _mm512_cmple_epu64_mask(_mm512_add_epi64(_mm512_slli_epi64(t1, 2), open), vbr);
  const __m512i cmp = _mm512_sub_epi64(vb, _mm512_slli_epi64(_mm512_add_epi64(s, t1), 1));
  const __mmask8 sOdd = _mm512_test_epi64_mask(s, one);
  const __mmask8 up = win & (__mmask8(~uin) | _mm512_cmpgt_epi64_mask(cmp, _mm512_setzero_si512()) |
                             (_mm512_cmpeq_epi64_mask(cmp, _mm512_setzero_si512()) & sOdd));
  __m512i m = _mm512_mask_add_epi64(s, up, s, one);
  const __m512i shorter = _mm512_mask_blend_epi64(upin, tp10, sp10);
  m = _mm512_mask_blend_epi64(upin ^ wpin, m, shorter);

  // The digit count as digitCount() finds it, then the digits made nine by
  // trailing zeros.
  const __m512i bitLen = _mm512_sub_epi64(_mm512_set1_epi64(64), _mm512_lzcnt_epi64(_mm512_or_si512(m, one)));
  const __m512i tn = _mm512_srli_epi64(_mm512_mul_epu32(bitLen, _mm512_set1_epi64(1233)), 12);
  const __m512i powLo = _mm512_set_epi64(10000000, 1000000, 100000, 10000, 1000, 100, 10, 1);
  const __m512i powHi = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 1000000000, 100000000);
  const __m512i n = _mm512_mask_add_epi64(tn, _mm512_cmpge_epu64_mask(m, _mm512_permutex2var_epi64(powLo, tn, powHi)), tn, one);
  // 10^(9 - n) for n in [1, 9].
  const __m512i pows9 = _mm512_permutex2var_epi64(powLo, _mm512_sub_epi64(_mm512_set1_epi64(9), n), powHi);
  const __m512i m9 = _mm512_mul_epu32(m, pows9);
  const __m512i topv = _mm512_srli_epi64(_mm512_mul_epu32(m9, _mm512_set1_epi64(1441151881)), 57);
  const __m512i low = _mm512_sub_epi64(m9, _mm512_mul_epu32(topv, _mm512_set1_epi64(100000000)));
  const __m512i hi4 = _mm512_srli_epi64(_mm512_mul_epu32(low, _mm512_set1_epi64(3518437209)), 45);
  __m512i v = _mm512_or_si512(hi4, _mm512_slli_epi64(_mm512_sub_epi64(low, _mm512_mul_epu32(hi4, _mm512_set1_epi64(10000))), 32));
  __m512i d = _mm512_and_si512(_mm512_srli_epi32(_mm512_mullo_epi32(v, _mm512_set1_epi32(10486)), 20), _mm512_set1_epi32(0x7f));
  v = _mm512_or_si512(d, _mm512_slli_epi32(_mm512_sub_epi32(v, _mm512_mullo_epi32(d, _mm512_set1_epi32(100))), 16));
  d = _mm512_and_si512(_mm512_srli_epi16(_mm512_mullo_epi16(v, _mm512_set1_epi16(103)), 10), _mm512_set1_epi16(0xf));
  v = _mm512_or_si512(d, _mm512_slli_epi16(_mm512_sub_epi16(v, _mm512_mullo_epi16(d, _mm512_set1_epi16(10))), 8));
  _mm512_storeu_si512(out.low, _mm512_or_si512(v, _mm512_set1_epi8(0x30)));
  // Trailing zero digits are the high bytes that are zero before the
  // characters are made.
  const __m512i zeros = _mm512_srli_epi64(_mm512_lzcnt_epi64(v), 3);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out.sig), _mm512_cvtepi64_epi8(_mm512_sub_epi64(_mm512_set1_epi64(9), zeros)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out.top), _mm512_cvtepi64_epi8(_mm512_add_epi64(topv, _mm512_set1_epi64('0'))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.lead),
                      _mm512_cvtepi64_epi32(_mm512_add_epi64(k, _mm512_sub_epi64(n, one))));
}

// lanes8 over `groups` runs of eight numbers.
QUORL_AVX512 void lanesOf(const double* in, size_t groups, Lanes* out) {
  for (size_t g = 0; g < groups; ++g) lanes8(in + 8 * g, out[g]);
}

// The same steps four lanes at a time for processors with the 256-bit
// instructions only, over twice as fast as one by one. What they lack is
// made up for: signed compares stand in for unsigned ones (every value
// compared is below 2^35), 32-bit arithmetic shifts for 64-bit ones (the
// products shifted fit 32 bits, and their high halves are all sign bits,
// which such a shift keeps), and with no count of leading zero bits the
// digits are counted by compares and a sum of bytes.
#define QUORL_AVX2 __attribute__((target("avx2")))

QUORL_AVX2 inline __m256i scaledLanes4(__m256i glo, __m256i ghi, __m256i cb, __m256i sh, __m256i shUp) {
  const __m256i p1 = _mm256_mul_epu32(glo, cb), p2 = _mm256_mul_epu32(ghi, cb);
  const __m256i hi = _mm256_add_epi64(_mm256_sllv_epi64(p2, shUp), _mm256_srlv_epi64(p1, sh));
  const __m256i exact =
      _mm256_cmpeq_epi64(_mm256_and_si256(hi, _mm256_set1_epi64x(0xffffffff)), _mm256_setzero_si256());
  const __m256i v = _mm256_and_si256(_mm256_srli_epi64(hi, 31), _mm256_set1_epi64x(0xffffffff));
  return _mm256_or_si256(v, _mm256_andnot_si256(exact, _mm256_set1_epi64x(1)));
}

// Four numbers into lanes at .. at + 3 of `out`.
QUORL_AVX2 inline void lanes4(const double* in, Lanes& out, int at) {
  const __m128 f = _mm256_cvtpd_ps(_mm256_loadu_pd(in));
  const __m256i bits = _mm256_cvtepu32_epi64(_mm_castps_si128(f));
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi64x(1);
  const __m256i abs = _mm256_and_si256(bits, _mm256_set1_epi64x(0x7fffffff));
  const __m256i be = _mm256_srli_epi64(abs, 23);
  const __m256i t = _mm256_and_si256(abs, _mm256_set1_epi64x(0x7fffff));
  const __m256i odd = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi64(be, zero), _mm256_cmpeq_epi64(be, _mm256_set1_epi64x(255))),
      _mm256_cmpeq_epi64(t, zero));
  out.odd = uint8_t(out.odd | _mm256_movemask_pd(_mm256_castsi256_pd(odd)) << at);

  const __m256i c = _mm256_or_si256(t, _mm256_set1_epi64x(0x800000));
  // A subnormal lane (written one by one) is given the smallest normal
  // exponent, so that its power of ten is still read from the table.
  const __m256i q = _mm256_sub_epi64(_mm256_max_epi32(be, one), _mm256_set1_epi64x(150));
  const __m256i k = _mm256_srai_epi32(_mm256_mul_epi32(q, _mm256_set1_epi64x(1233)), 12);
  const __m256i h = _mm256_add_epi64(
      _mm256_add_epi64(q, _mm256_srai_epi32(_mm256_mul_epi32(_mm256_sub_epi64(zero, k), _mm256_set1_epi64x(1741647)),
                                            19)),
      _mm256_set1_epi64x(32));
  const __m256i g = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kPow10),
                                           _mm256_sub_epi64(k, _mm256_set1_epi64x(kMinK)), 8);
  const __m256i glo = g, ghi = _mm256_srli_epi64(g, 32);
  const __m256i sh = _mm256_sub_epi64(_mm256_set1_epi64x(64), h);
  const __m256i shUp = _mm256_sub_epi64(_mm256_set1_epi64x(32), sh);
  const __m256i open = _mm256_and_si256(c, one);
  const __m256i cb = _mm256_slli_epi64(c, 2);
  const __m256i two = _mm256_set1_epi64x(2);
  const __m256i vb = scaledLanes4(glo, ghi, cb, sh, shUp);
  const __m256i vbl = scaledLanes4(glo, ghi, _mm256_sub_epi64(cb, two), sh, shUp);
  const __m256i vbr = scaledLanes4(glo, ghi, _mm256_add_epi64(cb, two), sh, shUp);
  const __m256i s = _mm256_srli_epi64(vb, 2);
  const __m256i ten = _mm256_set1_epi64x(10);
  const __m256i sp10 =
      _mm256_mul_epu32(_mm256_srli_epi64(_mm256_mul_epu32(s, _mm256_set1_epi64x(0xCCCCCCCD)), 35), ten);
  const __m256i tp10 = _mm256_add_epi64(sp10, ten);
  const __m256i vblo = _mm256_add_epi64(vbl, open);
  // Each of these four is the opposite of its namesake in lanes8.
  const __m256i notUpin = _mm256_cmpgt_epi64(vblo, _mm256_slli_epi64(sp10, 2));
  const __m256i notWpin = _mm256_cmpgt_epi64(_mm256_add_epi64(_mm256_slli_epi64(tp10, 2), open), vbr);
  const __m256i t1 = _mm256_add_epi64(s, one);
  const __m256i notUin = _mm256_cmpgt_epi64(vblo, _mm256_slli_epi64(s, 2));
  const __m256i notWin = _mm256_cmpgt_epi64(_mm256_add_epi64(_mm256_slli_epi64(t1, 2), open), vbr);
  const __m256i cmp = _mm256_sub_epi64(vb, _mm256_slli_epi64(_mm256_add_epi64(s, t1), 1));
  const __m256i sOdd = _mm256_cmpeq_epi64(_mm256_and_si256(s, one), one);
  const __m256i up = _mm256_andnot_si256(
      notWin, _mm256_or_si256(_mm256_or_si256(notUin, _mm256_cmpgt_epi64(cmp, zero)),
                              _mm256_and_si256(_mm256_cmpeq_epi64(cmp, zero), sOdd)));
  __m256i m = _mm256_add_epi64(s, _mm256_and_si256(up, one));
  const __m256i shorter = _mm256_blendv_epi8(sp10, tp10, notUpin);
  m = _mm256_blendv_epi8(m, shorter, _mm256_xor_si256(notUpin, notWpin));

  // The digit count: 2^q / 10^k lies in [1, 10) and the significand in
  // [2^23, 2^24), so m lies in [2^23 - 10, 10 * 2^24 + 10] and has seven,
  // eight or nine digits. Then the digits made nine by trailing zeros.
  const __m256i has8 = _mm256_cmpgt_epi64(m, _mm256_set1_epi64x(9999999));
  const __m256i has9 = _mm256_cmpgt_epi64(m, _mm256_set1_epi64x(99999999));
  const __m256i n = _mm256_sub_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(7), has8), has9);
  const __m256i pows9 = _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_set1_epi64x(100), _mm256_set1_epi64x(10), has8),
                                           one, has9);
  const __m256i m9 = _mm256_mul_epu32(m, pows9);
  const __m256i topv = _mm256_srli_epi64(_mm256_mul_epu32(m9, _mm256_set1_epi64x(1441151881)), 57);
  const __m256i low = _mm256_sub_epi64(m9, _mm256_mul_epu32(topv, _mm256_set1_epi64x(100000000)));
  const __m256i hi4 = _mm256_srli_epi64(_mm256_mul_epu32(low, _mm256_set1_epi64x(3518437209)), 45);
  __m256i v = _mm256_or_si256(
      hi4, _mm256_slli_epi64(_mm256_sub_epi64(low, _mm256_mul_epu32(hi4, _mm256_set1_epi64x(10000))), 32));
  __m256i d = _mm256_and_si256(_mm256_srli_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(10486)), 20),
                               _mm256_set1_epi32(0x7f));
  v = _mm256_or_si256(d, _mm256_slli_epi32(_mm256_sub_epi32(v, _mm256_mullo_epi32(d, _mm256_set1_epi32(100))), 16));
  d = _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(103)), 10), _mm256_set1_epi16(0xf));
  v = _mm256_or_si256(d, _mm256_slli_epi16(_mm256_sub_epi16(v, _mm256_mullo_epi16(d, _mm256_set1_epi16(10))), 8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.low + at), _mm256_or_si256(v, _mm256_set1_epi8(0x30)));
  // Trailing zero digits are the high bytes that are zero before the
  // characters are made: with each byte ORed with those above it, the
  // bytes still zero are those.
  __m256i above = _mm256_or_si256(v, _mm256_srli_epi64(v, 8));
  above = _mm256_or_si256(above, _mm256_srli_epi64(above, 16));
  above = _mm256_or_si256(above, _mm256_srli_epi64(above, 32));
  const __m256i sig = _mm256_add_epi64(_mm256_sad_epu8(_mm256_min_epu8(above, _mm256_set1_epi8(1)), zero), one);
  // The sign, first digit and digit count, bytes 0 to 2 of each lane, moved
  // to four bytes each: bytes 0 to 3 of the result the signs, 4 to 7 the
  // first digits, 8 to 11 the counts.
  const __m256i small = _mm256_or_si256(
      _mm256_srli_epi64(bits, 31),
      _mm256_or_si256(_mm256_slli_epi64(_mm256_add_epi64(topv, _mm256_set1_epi64x('0')), 8), _mm256_slli_epi64(sig, 16)));
  const __m256i spread = _mm256_shuffle_epi8(
      small, _mm256_setr_epi8(0, 8, -1, -1, 1, 9, -1, -1, 2, 10, -1, -1, -1, -1, -1, -1,  //
                              -1, -1, 0, 8, -1, -1, 1, 9, -1, -1, 2, 10, -1, -1, -1, -1));
  const __m128i bytes = _mm_or_si128(_mm256_castsi256_si128(spread), _mm256_extracti128_si256(spread, 1));
  const uint32_t sign = uint32_t(_mm_cvtsi128_si32(bytes)), top = uint32_t(_mm_extract_epi32(bytes, 1)),
                 count = uint32_t(_mm_extract_epi32(bytes, 2));
  std::memcpy(out.sign + at, &sign, 4);
  std::memcpy(out.top + at, &top, 4);
  std::memcpy(out.sig + at, &count, 4);
  const __m256i lead = _mm256_permutevar8x32_epi32(_mm256_add_epi64(k, _mm256_sub_epi64(n, one)),
                                                   _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.lead + at), _mm256_castsi256_si128(lead));
}

// lanes4 over `groups` runs of eight numbers.
QUORL_AVX2 void lanesOf4(const double* in, size_t groups, Lanes* out) {
  for (size_t g = 0; g < groups; ++g) {
    out[g].odd = 0;
    lanes4(in + 8 * g, out[g], 0);
    lanes4(in + 8 * g + 4, out[g], 4);
  }
}
#pragma GCC diagnostic pop

// One number of a Lanes at p, as writeFloat writes it; same room needed.
inline char* writeLane(char* p, const Lanes& l, int j) {
  *p = '-';
  p += l.sign[j];
  const int lead = l.lead[j], sig = l.sig[j];
  const uint64_t low = l.low[j];
  if (unsigned(lead + 4) < 4) {  // "0.000ddd"
    std::memcpy(p, "0.000000", 8);
    p += 1 - lead;
    p[0] = char(l.top[j]);
    std::memcpy(p + 1, &low, 8);
    return p + sig;
  }
  p[0] = char(l.top[j]);
  if (unsigned(lead) <= 5) {
    std::memcpy(p + 1, &low, 8);
    if (sig <= lead + 1) return p + lead + 1;  // a whole number
    p[lead + 1] = '.';
    const uint64_t tail = low >> (8 * lead);
    std::memcpy(p + lead + 2, &tail, 8);
    return p + sig + 1;
  }
  p[1] = '.';
  std::memcpy(p + 2, &low, 8);
  p += sig + (sig > 1);
  const int a = lead < 0 ? -lead : lead;
  std::memcpy(p, lead < 0 ? "e-" : "e+", 2);
  std::memcpy(p + 2, kPairs + 2 * a, 2);
  return p + 4;
}

// The widest lanes the processor has whose registers the system saves;
// asked once.
VectorLanes widestLanes() {
  static const VectorLanes widest = [] {
    __builtin_cpu_init();  // in case this is reached before the runtime asked
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
        __builtin_cpu_supports("avx512vl"))
      return VectorLanes::Eight;
    return __builtin_cpu_supports("avx2") ? VectorLanes::Four : VectorLanes::None;
  }();
  return widest;
}

}  // namespace

std::string TextDigest(std::string_view text) {
  const auto d = text.size() > BgeMaxBytes ? b::Sha256(bgeCut(text, BgeMaxBytes)) : b::Sha256(text);
  return b::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

size_t VectorJSONBound(size_t n) { return n * (kMaxFloatText + 1) + 2 + kFloatSlack; }

namespace {

void appendVectorJSON(std::string& out, std::span<const double> v, VectorLanes lanes) {
  // Written through a pointer into room made once; the text is cut to
  // its length at the end.
  const size_t at = out.size();
  out.resize_and_overwrite(at + VectorJSONBound(v.size()), [&](char* p, size_t) {
    // Every number is written after a comma, the first one's then made the
    // opening bracket, which spares a test per number.
    char* w = p + at;
    size_t i = 0;
    if (lanes != VectorLanes::None) {
      // The lanes of up to 256 numbers at once, then their text.
      constexpr size_t kGroups = 32;
      Lanes ls[kGroups];
      while (i + 8 <= v.size()) {
        const size_t groups = std::min(kGroups, (v.size() - i) / 8);
        if (lanes == VectorLanes::Eight)
          lanesOf(v.data() + i, groups, ls);
        else
          lanesOf4(v.data() + i, groups, ls);
        for (size_t g = 0; g < groups; ++g, i += 8) {
          const Lanes& l = ls[g];
          if (l.odd == 0) {  // the usual case, with no test per number
            for (int j = 0; j < 8; ++j) {
              *w++ = ',';
              w = writeLane(w, l, j);
            }
            continue;
          }
          for (int j = 0; j < 8; ++j) {
            *w++ = ',';
            w = (l.odd >> j & 1) ? writeFloat(w, static_cast<float>(v[i + j])) : writeLane(w, l, j);
          }
        }
      }
    }
    for (; i < v.size(); ++i) {
      *w++ = ',';
      w = writeFloat(w, static_cast<float>(v[i]));
    }
    if (v.empty()) *w++ = ',';
    p[at] = '[';
    *w++ = ']';
    return size_t(w - p);
  });
}

}  // namespace

void AppendVectorJSON(std::string& out, const Vector& v) { appendVectorJSON(out, v, widestLanes()); }
void AppendVectorJSON(std::string& out, std::span<const double> v) { appendVectorJSON(out, v, widestLanes()); }

VectorLanes vectorLanes() { return widestLanes(); }

void appendVectorJSONWith(std::string& out, const Vector& v, VectorLanes lanes) {
  appendVectorJSON(out, v, std::min(lanes, widestLanes()));
}

std::string VectorJSON(const Vector& v) {
  std::string out;
  AppendVectorJSON(out, v);
  return out;
}

Vector DecodeVector(std::string_view b64) {
  auto bytes = b::Base64Decode(b64);
  if (!bytes || bytes->empty() || bytes->size() % 4 != 0) return {};
  Vector v;
  v.reserve(bytes->size() / 4);
  for (size_t i = 0; i < bytes->size(); i += 4) {
    const uint32_t bits = static_cast<uint32_t>((*bytes)[i]) | static_cast<uint32_t>((*bytes)[i + 1]) << 8 |
                          static_cast<uint32_t>((*bytes)[i + 2]) << 16 | static_cast<uint32_t>((*bytes)[i + 3]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    v.push_back(static_cast<double>(f));
  }
  return v;
}

}  // namespace quorl::embed
