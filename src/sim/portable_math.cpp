// SPDX-License-Identifier: MIT
#include "sim/portable_math.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace rxsim {

namespace {

#include "sim/kernels/scalar_ops.inc"
#include "sim/kernels/sin_cos.inc"

// ------------------------------------------------------- double-double
// A value carried as an unevaluated sum hi + lo, |lo| at most half an ulp of
// hi: about 106 bits, enough to round the final double correctly but for
// values within about 2^-100 of a halfway point.

struct Double2 {
  double hi;
  double lo;
};

// a + b exactly, any magnitudes.
Double2 two_sum(double a, double b) {
  const double s = a + b;
  const double b_part = s - a;
  return {s, (a - (s - b_part)) + (b - b_part)};
}

// a + b exactly, for |a| >= |b| or a = 0.
Double2 fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a b exactly (barring overflow), from halves of 26 bits whose products
// are exact.
Double2 two_product(double a, double b) {
  constexpr double SPLITTER = 134217729.0;  // 2^27 + 1
  const double p = a * b;
  const double ta = SPLITTER * a;
  const double a_hi = ta - (ta - a);
  const double a_lo = a - a_hi;
  const double tb = SPLITTER * b;
  const double b_hi = tb - (tb - b);
  const double b_lo = b - b_hi;
  return {p, (((a_hi * b_hi - p) + a_hi * b_lo) + a_lo * b_hi) + a_lo * b_lo};
}

Double2 add(Double2 x, Double2 y) {
  const Double2 s = two_sum(x.hi, y.hi);
  return fast_two_sum(s.hi, s.lo + (x.lo + y.lo));
}

Double2 mul(Double2 x, Double2 y) {
  const Double2 p = two_product(x.hi, y.hi);
  return fast_two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

Double2 mul(Double2 x, double d) {
  const Double2 p = two_product(x.hi, d);
  return fast_two_sum(p.hi, p.lo + x.lo * d);
}

Double2 div(Double2 x, Double2 y) {
  const double q1 = x.hi / y.hi;
  Double2 r = add(x, mul(y, -q1));
  const double q2 = r.hi / y.hi;
  r = add(r, mul(y, -q2));
  const double q3 = r.hi / y.hi;
  return add(fast_two_sum(q1, q2), Double2{q3, 0.0});
}

constexpr Double2 LN2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr Double2 LOG2_10 = {0x1.a934f0979a371p+1, 0x1.7f2495fb7fa6dp-53};
constexpr Double2 LOG10_E = {0x1.bcb7b1526e50ep-2, 0x1.95355baaafad3p-57};

// 2^e for -1022 <= e <= 1023, exactly.
double power_of_two(int e) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// x 2^e for -2044 <= e <= 2046 and |x| < 2^970; rounds once, and only
// where the result is subnormal.
double scaled(double x, int e) {
  if (e > 1023) {
    x = x * power_of_two(1023);
    e -= 1023;
  } else if (e < -1022) {
    // The first factor leaves x normal, so it keeps every bit; the least
    // subnormal as the second rounds once, onto the subnormal grid. Scaling
    // by 2^-1022 first would round there already, and then again.
    return (x * power_of_two(e + 1074)) * std::numeric_limits<double>::denorm_min();
  }
  return x * power_of_two(e);
}

// ------------------------------------------------- wide trigonometric reduction

// The binary digits of 2/pi after the point, 64 to a word, with a word of
// zeros in front for the places before the point. Enough for the largest
// double's reduction.
constexpr std::uint64_t TWO_OVER_PI_BITS[] = {
    0x0000000000000000ULL, 0xa2f9836e4e441529ULL, 0xfc2757d1f534ddc0ULL, 0xdb6295993c439041ULL,
    0xfe5163abdebbc561ULL, 0xb7246e3a424dd2e0ULL, 0x06492eea09d1921cULL, 0xfe1deb1cb129a73eULL,
    0xe88235f52ebb4484ULL, 0xe99c7026b45f7e41ULL, 0x3991d639835339f4ULL, 0x9c845f8bbdf9283bULL,
    0x1ff897ffde05980fULL, 0xef2f118b5a0a6d1fULL, 0x6d367ecf27cb09b7ULL, 0x4f463f669e5fea2dULL,
    0x7527bac7ebe5f17bULL, 0x3d0739f78a5292eaULL, 0x6bfb5fb11f8d5d08ULL, 0x56033046fc7b6babULL,
    0xf0cfbc209af4361dULL, 0xa9e391615ee61b08ULL, 0x6599855f14a06840ULL,
};

// 64 digits of 2/pi from place `place` (1 is the first after the point;
// places at or before the point are zeros), for -62 <= place.
std::uint64_t two_over_pi_digits(int place) {
  const int at = place - 1 + 64;
  const int word = at / 64;
  const int shift = at % 64;
  const std::uint64_t high = TWO_OVER_PI_BITS[word] << shift;
  return shift == 0 ? high : high | (TWO_OVER_PI_BITS[word + 1] >> (64 - shift));
}

using Wide = unsigned __int128;

// |x| = n pi/2 + (hi + lo) with |hi + lo| <= pi/4, for finite |x| > 2^23,
// by multiplying x with enough digits of 2/pi as integers. Returns n mod 4.
unsigned reduce_wide(double x, double& hi, double& lo) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int e = biased - 1075;  // |x| = m 2^e, e >= -29 here
  // Digits of 2/pi before place e - 2 add multiples of 4 to x 2/pi, which
  // change neither the quadrant nor the remainder. The 192 from there on,
  // times m, give the quadrant at bits 189 and 190 and 189 bits of fraction.
  const int first = e - 2;
  const std::uint64_t w2 = two_over_pi_digits(first);
  const std::uint64_t w1 = two_over_pi_digits(first + 64);
  const std::uint64_t w0 = two_over_pi_digits(first + 128);
  const Wide t0 = static_cast<Wide>(m) * w0;
  const Wide t1 = static_cast<Wide>(m) * w1;
  const Wide t2 = static_cast<Wide>(m) * w2;
  const auto p0 = static_cast<std::uint64_t>(t0);
  const Wide s1 = static_cast<Wide>(static_cast<std::uint64_t>(t1)) + (t0 >> 64);
  const auto p1 = static_cast<std::uint64_t>(s1);
  const Wide s2 = static_cast<Wide>(static_cast<std::uint64_t>(t2)) + (t1 >> 64) + (s1 >> 64);
  const auto p2 = static_cast<std::uint64_t>(s2);

  unsigned quadrant = static_cast<unsigned>(p2 >> 61) & 3;
  // The top 128 bits of the fraction.
  Wide fraction = (static_cast<Wide>(p2 & ((std::uint64_t{1} << 61) - 1)) << 67) |
                  (static_cast<Wide>(p1) << 3) | (p0 >> 61);
  // From half a quadrant on, count from the next one, with a negative rest.
  const bool negative = (fraction >> 127) != 0;
  if (negative) {
    quadrant = (quadrant + 1) & 3;
    fraction = ~fraction + 1;
  }
  if (fraction == 0) {  // cannot happen for a double, pi being irrational
    hi = 0.0;
    lo = 0.0;
    return quadrant;
  }
  const auto top = static_cast<std::uint64_t>(fraction >> 64);
  const int shift = top != 0 ? std::countl_zero(top)
                             : 64 + std::countl_zero(static_cast<std::uint64_t>(fraction));
  fraction <<= shift;
  // fraction 2^-(128 + shift) as a double-double of two 53-bit integers.
  const auto head = static_cast<std::uint64_t>(fraction >> 75);
  const auto tail = static_cast<std::uint64_t>(fraction >> 22) & ((std::uint64_t{1} << 53) - 1);
  const Double2 f = fast_two_sum(static_cast<double>(head) * power_of_two(-53 - shift),
                                 scaled(static_cast<double>(tail), -106 - shift));
  // Times pi/2.
  const Double2 r = mul(f, Double2{0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54});
  hi = negative ? -r.hi : r.hi;
  lo = negative ? -r.lo : r.lo;
  return quadrant;
}

}  // namespace

void sin_cos(double x, double& sin_x, double& cos_x) {
  if (!(std::fabs(x) <= TRIG_REDUCTION_LIMIT)) {
    sin_cos_beyond(x, sin_x, cos_x);  // what sin_cos_lanes would come to
    return;
  }
  sin_cos_lanes<Scalar>(x, sin_x, cos_x);
}

void sin_cos_beyond(double x, double& sin_x, double& cos_x) {
  if (!std::isfinite(x)) {
    sin_x = x - x;  // not-a-number, the same one on every build
    cos_x = sin_x;
    return;
  }
  double hi = 0.0;
  double lo = 0.0;
  unsigned quadrant = reduce_wide(std::fabs(x), hi, lo);
  if (x < 0.0) {  // sin(-x) = -sin(x), cos(-x) = cos(x)
    hi = -hi;
    lo = -lo;
    quadrant = (4 - quadrant) & 3;
  }
  sin_cos_reduced<Scalar>(hi, lo, quadrant, sin_x, cos_x);
}

double power_of_ten(double y) {
  if (std::isnan(y)) return y + y;
  // Beyond these the exact value overflows, or lies below half the least
  // subnormal.
  if (y > 310.0) return std::numeric_limits<double>::infinity();
  if (y < -330.0) return 0.0;
  // 10^y = 2^k 2^f = 2^k e^(f ln 2), |f| <= 1/2.
  const Double2 t = mul(LOG2_10, y);
  const double k = std::floor(t.hi + 0.5);
  const Double2 f = fast_two_sum(t.hi - k, t.lo);  // t.hi - k is exact
  const Double2 g = mul(f, LN2);
  // e^g by its series, |g| <= 0.35: the 24th term is below 2^-106.
  Double2 sum = {1.0, 0.0};
  Double2 term = {1.0, 0.0};
  for (int n = 1; n <= 24; ++n) {
    term = div(mul(term, g), Double2{static_cast<double>(n), 0.0});
    sum = add(sum, term);
  }
  const int e = static_cast<int>(k);
  double result = scaled(sum.hi, e);
  if (e <= -1022) {
    // Below twice the least normal number the result has fewer bits than
    // sum.hi, and scaling rounds sum.hi a second time. That second rounding
    // can only go wrong where sum.hi lies exactly halfway between two
    // results: the exact value sum.hi + sum.lo then lies beyond the halfway
    // point or short of it, and sum.lo says which. Scaling the result back
    // and subtracting is exact, so the halfway case is seen exactly.
    const double rest = sum.hi - scaled(result, -e);
    const double half_step = power_of_two(-1075 - e);
    const double least = std::numeric_limits<double>::denorm_min();
    if (rest == half_step && sum.lo > 0.0) result += least;
    if (rest == -half_step && sum.lo < 0.0) result -= least;
  }
  return result;
}

double log10_of(double x) {
  if (std::isnan(x)) return x + x;
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x == std::numeric_limits<double>::infinity()) return x;
  // x = m 2^e with sqrt(1/2) <= m < sqrt(2).
  int e = 0;
  if (x < 0x1p-1022) {
    x = x * 0x1p54;
    e = -54;
  }
  const auto bits = std::bit_cast<std::uint64_t>(x);
  e += static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  double m = std::bit_cast<double>((bits & ((std::uint64_t{1} << 52) - 1)) |
                                   (std::uint64_t{1023} << 52));
  if (m > 0x1.6a09e667f3bcdp+0) {
    m = m * 0.5;
    e += 1;
  }
  // ln m = 2 atanh(u) = 2 (u + u^3/3 + u^5/5 + ...), u = (m - 1)/(m + 1),
  // |u| <= 0.172: 21 terms reach 2^-106. m - 1 is exact.
  const Double2 u = div(Double2{m - 1.0, 0.0}, two_sum(m, 1.0));
  const Double2 u2 = mul(u, u);
  constexpr int TERMS = 21;
  Double2 series = div(Double2{1.0, 0.0}, Double2{2.0 * TERMS + 1.0, 0.0});
  for (int k = TERMS - 1; k >= 0; --k) {
    series = add(mul(series, u2), div(Double2{1.0, 0.0}, Double2{2.0 * k + 1.0, 0.0}));
  }
  const Double2 ln_m = mul(mul(u, series), 2.0);
  const Double2 ln_x = add(mul(LN2, static_cast<double>(e)), ln_m);
  return mul(ln_x, LOG10_E).hi;
}

}  // namespace rxsim
