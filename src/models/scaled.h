// Scaled probabilities for the fast forward kernels.
//
// The reference recursions work in log space: every cell costs a handful of
// exp() and log() calls. The fast kernels work with probabilities instead,
// so that every log-sum-exp becomes a few multiply-adds, and keep them
// representable by giving every cell its own binary exponent: the values of
// the states at cell (i, j) are m_k * 2^e(i,j), one exponent shared by the
// states of the cell. A single scale per row is not enough: along one row
// of a 10 x 2000 problem the cells span thousands of orders of magnitude,
// and the small ones are exactly the ones the far corner needs.
//
// Exponents are integer-valued doubles, so that all the arithmetic of a row
// runs in double lanes; 2^k and floor(log2 x) are bit operations, not
// library calls. A cell that holds probability 0 in every state carries the
// exponent `no_exponent`, far below every real one, so that it never wins a
// comparison and every factor scaling it down is exactly 0.
//
// Invariant of a stored cell: either all its values are 0 (exponent
// no_exponent), or their sum lies in [1, 2^102). Combining two predecessor
// groups onto one exponent drops a group only when it is some 2^-900 of the
// other or less, far under the rounding of the reference recursion.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zelvo {
namespace scaled {

constexpr double no_exponent = -1e15;

// Factors below 2^-1022 (the smallest normal double) are exactly 0.
constexpr double flush_exponent = -1023;

// Sums at or above 2^102 are renormalised; the bound leaves room for every
// factor a step can apply before a value could overflow.
constexpr double renormalise_above = 0x1p102;

// Step weights of a fast kernel must be 0 or lie within these bounds, so
// that a product of two weights with a stored value never underflows.
// Inputs outside them (probabilities below 1e-135 in one step, NaN,
// negative weights) are evaluated by the reference recursion.
constexpr double smallest_weight = 0x1p-450;
constexpr double largest_weight = 0x1p300;

inline bool usable_weight(double w) {
  return w == 0 || (w >= smallest_weight && w <= largest_weight);
}

// 2^52 + 1023: adding it to an integer-valued double k (|k| small) leaves
// k + 1023 in the low mantissa bits.
constexpr double exponent_magic = 4503599627370496.0 + 1023.0;

// floor(log2 x) for a positive normal double x.
inline double exponent_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  std::uint64_t biased = (bits >> 52) | 0x4330000000000000ULL;
  double d;
  std::memcpy(&d, &biased, sizeof d);
  return d - exponent_magic;
}

// 2^k for an integer-valued k, clamped to [-1023, 1023]: every k at or
// below flush_exponent (differences with no_exponent among them) gives a
// zero biased exponent and so exactly 0. Only clamps, no branch: the loops
// that call it stay vectorisable.
inline double pow2(double k) {
  const double low = k > flush_exponent ? k : flush_exponent;
  const double clamped = low < 1023 ? low : 1023;
  const double t = clamped + exponent_magic;
  std::uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits <<= 52;
  double f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// ln 2 split so that k * ln2_hi is exact for |k| < 2^21: the log of a
// scaled value keeps full relative precision however large its exponent.
constexpr double ln2_hi = 6.93147180369123816490e-01;
constexpr double ln2_lo = 1.90821492927058770002e-10;

struct Value {
  double mantissa;
  double exponent;
};

// A log-space value as mantissa * 2^exponent with mantissa in [1, 2).
inline Value from_log(double v) {
  if (v == -INFINITY) return {0.0, no_exponent};
  const double k = std::floor(v / ln2_hi);
  double m = std::exp((v - k * ln2_hi) - k * ln2_lo);
  // The rounding of the quotient may leave m just outside [1, 2).
  if (m >= 2) return {m * 0.5, k + 1};
  if (m < 1) return {m * 2, k - 1};
  return {m, k};
}

// log(mantissa * 2^exponent); -infinity for a zero mantissa.
inline double to_log(double mantissa, double exponent) {
  if (!(mantissa > 0)) return std::log(mantissa);
  return std::log(mantissa) + exponent * ln2_hi + exponent * ln2_lo;
}

}  // namespace scaled
}  // namespace zelvo
