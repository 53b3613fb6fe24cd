// fdlibm's exp and log in their reference form, kept in exactly
// this association: the file is compiled without contraction, so each
// operation is one IEEE-754 rounding and the results agree on every node.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/decisions/internal.h"

namespace quorl::decisions {

namespace {
constexpr double kLn2Hi = 0.6931471803691238;
constexpr double kLn2Lo = 1.9082149292705877e-10;
}  // namespace

double pexp(double x) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kOverflow = 709.782712893384;
  constexpr double kUnderflow = -745.1332191019411;
  constexpr double kNearZero = 1.0 / (1 << 28);
  constexpr double P1 = 0.16666666666666666;
  constexpr double P2 = -0.0027777777777015593;
  constexpr double P3 = 6.613756321437934e-05;
  constexpr double P4 = -1.6533902205465252e-06;
  constexpr double P5 = 4.1381367970572385e-08;

  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  if (x == -std::numeric_limits<double>::infinity()) return 0;
  if (x > kOverflow) return std::numeric_limits<double>::infinity();
  if (x < kUnderflow) return 0;
  if (-kNearZero < x && x < kNearZero) return 1 + x;

  int k = 0;
  if (x < 0) k = static_cast<int>(kLog2e * x - 0.5);
  else if (x > 0) k = static_cast<int>(kLog2e * x + 0.5);
  const double hi = x - static_cast<double>(k) * kLn2Hi;
  const double lo = static_cast<double>(k) * kLn2Lo;

  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
  const double y = 1 - ((lo - (r * c) / (2 - c)) - hi);
  // y * 2^k: exact, or rounded once where the result is subnormal. Where
  // 2^k is itself a normal double the product is that same rounding, and
  // cheaper than the library call.
  if (k >= -1022 && k <= 1023) return y * std::bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52);
  return std::ldexp(y, k);
}

double plog(double x) {
  constexpr double L1 = 0.6666666666666735;
  constexpr double L2 = 0.3999999999940942;
  constexpr double L3 = 0.2857142874366239;
  constexpr double L4 = 0.22222198432149784;
  constexpr double L5 = 0.1818357216161805;
  constexpr double L6 = 0.15313837699209373;
  constexpr double L7 = 0.14798198605116586;
  constexpr double kHalfSqrt2 = 0.7071067811865476;

  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  if (x < 0) return std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  if (x == 0) return -std::numeric_limits<double>::infinity();

  int ki = 0;
  double f1 = std::frexp(x, &ki);
  if (f1 < kHalfSqrt2) {
    f1 *= 2;
    --ki;
  }
  const double f = f1 - 1;
  const double k = ki;

  const double s = f / (2 + f);
  const double s2 = s * s;
  const double s4 = s2 * s2;
  const double t1 = s2 * (L1 + s4 * (L3 + s4 * (L5 + s4 * L7)));
  const double t2 = s4 * (L2 + s4 * (L4 + s4 * L6));
  const double R = t1 + t2;
  const double hfsq = 0.5 * f * f;
  return k * kLn2Hi - ((hfsq - (s * (hfsq + R) + k * kLn2Lo)) - f);
}

}  // namespace quorl::decisions
