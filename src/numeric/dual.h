// Numbers that carry their derivatives: forward-mode differentiation for
// the likelihood recursions, which are written once as templates over the
// number type and so differentiate every derived quantity by the very code
// that computes it.
//
//   Jet<K>   a value and its K first partial derivatives (a gradient);
//   Taylor2  a value with its first and second derivative along one
//            direction (for a Newton step in the distance).
//
// Both offer the arithmetic the recursions use (+, -, *, / and scaling by
// a plain double) and the elementary functions through `chain`, which
// applies the chain rule given f, f' and f'' at the value. Plain doubles
// take the same functions, so a template instantiated at double is the
// undifferentiated computation.
#pragma once

#include <cmath>

namespace zelvo {

template <int K>
struct Jet {
  double v = 0;
  double d[K] = {};
};

template <int K>
inline Jet<K> operator+(const Jet<K>& a, const Jet<K>& b) {
  Jet<K> r;
  r.v = a.v + b.v;
  for (int k = 0; k < K; ++k) r.d[k] = a.d[k] + b.d[k];
  return r;
}

template <int K>
inline Jet<K> operator-(const Jet<K>& a, const Jet<K>& b) {
  Jet<K> r;
  r.v = a.v - b.v;
  for (int k = 0; k < K; ++k) r.d[k] = a.d[k] - b.d[k];
  return r;
}

template <int K>
inline Jet<K> operator-(const Jet<K>& a) {
  Jet<K> r;
  r.v = -a.v;
  for (int k = 0; k < K; ++k) r.d[k] = -a.d[k];
  return r;
}

template <int K>
inline Jet<K> operator*(const Jet<K>& a, const Jet<K>& b) {
  Jet<K> r;
  r.v = a.v * b.v;
  for (int k = 0; k < K; ++k) r.d[k] = a.v * b.d[k] + a.d[k] * b.v;
  return r;
}

template <int K>
inline Jet<K> operator*(const Jet<K>& a, double s) {
  Jet<K> r;
  r.v = a.v * s;
  for (int k = 0; k < K; ++k) r.d[k] = a.d[k] * s;
  return r;
}

template <int K>
inline Jet<K> operator*(double s, const Jet<K>& a) {
  return a * s;
}

template <int K>
inline Jet<K> operator/(const Jet<K>& a, const Jet<K>& b) {
  Jet<K> r;
  r.v = a.v / b.v;
  for (int k = 0; k < K; ++k) r.d[k] = (a.d[k] - r.v * b.d[k]) / b.v;
  return r;
}

template <int K>
inline Jet<K> operator+(const Jet<K>& a, double s) {
  Jet<K> r = a;
  r.v += s;
  return r;
}

template <int K>
inline Jet<K> operator+(double s, const Jet<K>& a) {
  return a + s;
}

template <int K>
inline Jet<K> operator-(double s, const Jet<K>& a) {
  return (-a) + s;
}

template <int K>
inline Jet<K> operator-(const Jet<K>& a, double s) {
  return a + (-s);
}

template <int K>
inline Jet<K> operator/(double s, const Jet<K>& b) {
  Jet<K> one;
  one.v = s;
  return one / b;
}

template <int K>
inline Jet<K> operator/(const Jet<K>& a, double s) {
  return a * (1 / s);
}

// f(x) with f(value) = f0, f'(value) = f1 (f'' is not needed for a jet).
template <int K>
inline Jet<K> chain(const Jet<K>& x, double f0, double f1, double /* f2 */) {
  Jet<K> r;
  r.v = f0;
  for (int k = 0; k < K; ++k) r.d[k] = f1 * x.d[k];
  return r;
}

struct Taylor2 {
  double v = 0;
  double d1 = 0;  // first derivative along the direction
  double d2 = 0;  // second derivative along it
};

inline Taylor2 operator+(const Taylor2& a, const Taylor2& b) {
  return {a.v + b.v, a.d1 + b.d1, a.d2 + b.d2};
}
inline Taylor2 operator-(const Taylor2& a, const Taylor2& b) {
  return {a.v - b.v, a.d1 - b.d1, a.d2 - b.d2};
}
inline Taylor2 operator-(const Taylor2& a) { return {-a.v, -a.d1, -a.d2}; }
inline Taylor2 operator*(const Taylor2& a, const Taylor2& b) {
  return {a.v * b.v, a.v * b.d1 + a.d1 * b.v, a.v * b.d2 + 2 * a.d1 * b.d1 + a.d2 * b.v};
}
inline Taylor2 operator*(const Taylor2& a, double s) { return {a.v * s, a.d1 * s, a.d2 * s}; }
inline Taylor2 operator*(double s, const Taylor2& a) { return a * s; }
inline Taylor2 operator/(const Taylor2& a, const Taylor2& b) {
  // q = a / b: q' = (a' - q b') / b, q'' = (a'' - 2 q' b' - q b'') / b.
  const double q = a.v / b.v;
  const double q1 = (a.d1 - q * b.d1) / b.v;
  return {q, q1, (a.d2 - 2 * q1 * b.d1 - q * b.d2) / b.v};
}
inline Taylor2 operator+(const Taylor2& a, double s) { return {a.v + s, a.d1, a.d2}; }
inline Taylor2 operator+(double s, const Taylor2& a) { return a + s; }
inline Taylor2 operator-(const Taylor2& a, double s) { return a + (-s); }
inline Taylor2 operator-(double s, const Taylor2& a) { return (-a) + s; }
inline Taylor2 operator/(double s, const Taylor2& b) { return Taylor2{s, 0, 0} / b; }
inline Taylor2 operator/(const Taylor2& a, double s) { return a * (1 / s); }

inline Taylor2 chain(const Taylor2& x, double f0, double f1, double f2) {
  return {f0, f1 * x.d1, f2 * x.d1 * x.d1 + f1 * x.d2};
}

// The plain double: no derivatives to carry.
inline double chain(double, double f0, double, double) { return f0; }

inline double value_of(double x) { return x; }
template <int K>
inline double value_of(const Jet<K>& x) {
  return x.v;
}
inline double value_of(const Taylor2& x) { return x.v; }

// The largest magnitude among a number's value and derivatives.
inline double magnitude(double x) { return std::fabs(x); }
template <int K>
inline double magnitude(const Jet<K>& x) {
  double m = std::fabs(x.v);
  for (int k = 0; k < K; ++k) m = std::fmax(m, std::fabs(x.d[k]));
  return m;
}
inline double magnitude(const Taylor2& x) {
  return std::fmax(std::fabs(x.v), std::fmax(std::fabs(x.d1), std::fabs(x.d2)));
}

// A number of type Base (a Jet or a Taylor2) times 2^e, renormalised after
// every operation so that its value lies in [1/2, 1): a value and
// derivatives of any magnitude, however many tiny factors multiply it. The
// slow and sure arithmetic for inputs whose weights are too small for a
// recursion that scales only once per cell. A number whose parts are all 0
// has e = wide_zero_exponent.
constexpr int wide_zero_exponent = -2000000;

template <class Base>
struct Wide {
  Base m{};
  int e = wide_zero_exponent;
};

template <class Base>
inline Wide<Base> normalised(const Base& m, int e) {
  // Scaled by the value, so that its digits are kept however much larger
  // the derivatives are (their ratio to it is the size of a log-derivative,
  // which a double holds); by the derivatives only where the value is 0.
  const double size = value_of(m) != 0 ? std::fabs(value_of(m)) : magnitude(m);
  if (!(size > 0)) {
    // 0 stays 0; NaN and infinities are carried as they are.
    return size == 0 ? Wide<Base>{m, wide_zero_exponent} : Wide<Base>{m, e};
  }
  int k;
  std::frexp(size, &k);
  return Wide<Base>{m * std::ldexp(1.0, -k), e + k};
}

template <class Base>
inline Wide<Base> widen(const Base& x) {
  return normalised(x, 0);
}

template <class Base>
inline Wide<Base> operator+(const Wide<Base>& a, const Wide<Base>& b) {
  if (a.e == wide_zero_exponent) return b;
  if (b.e == wide_zero_exponent) return a;
  const int e = a.e > b.e ? a.e : b.e;
  const int da = a.e - e, db = b.e - e;
  const double fa = da < -1100 ? 0.0 : std::ldexp(1.0, da);
  const double fb = db < -1100 ? 0.0 : std::ldexp(1.0, db);
  return normalised(a.m * fa + b.m * fb, e);
}

template <class Base>
inline Wide<Base> operator*(const Wide<Base>& a, const Wide<Base>& b) {
  if (a.e == wide_zero_exponent || b.e == wide_zero_exponent) return Wide<Base>{};
  return normalised(a.m * b.m, a.e + b.e);
}

template <class Base>
inline Wide<Base> operator*(const Wide<Base>& a, double s) {
  if (a.e == wide_zero_exponent) return a;
  return normalised(a.m * s, a.e);
}

template <class Base>
inline Wide<Base> operator*(double s, const Wide<Base>& a) {
  return a * s;
}

template <class Base>
inline double value_of(const Wide<Base>& x) {
  return std::ldexp(value_of(x.m), x.e);
}

// log of the value, without leaving the range of a double.
inline double log_of_value(double x) { return std::log(x); }
template <int K>
inline double log_of_value(const Jet<K>& x) {
  return std::log(x.v);
}
inline double log_of_value(const Taylor2& x) { return std::log(x.v); }
template <class Base>
inline double log_of_value(const Wide<Base>& x) {
  return std::log(value_of(x.m)) + x.e * 0.69314718055994530942;
}

// The elementary functions, one definition for every number type.
template <class N>
inline N exp_of(const N& x) {
  const double e = std::exp(value_of(x));
  return chain(x, e, e, e);
}

template <class N>
inline N log_of(const N& x) {
  const double u = value_of(x);
  return chain(x, std::log(u), 1 / u, -1 / (u * u));
}

template <class N>
inline N log1p_of(const N& x) {
  const double u = value_of(x);
  return chain(x, std::log1p(u), 1 / (1 + u), -1 / ((1 + u) * (1 + u)));
}

template <class N>
inline N expm1_of(const N& x) {
  const double u = value_of(x);
  const double e = std::exp(u);
  return chain(x, std::expm1(u), e, e);
}

template <class N>
inline N sqrt_of(const N& x) {
  const double s = std::sqrt(value_of(x));
  return chain(x, s, 0.5 / s, -0.25 / (s * value_of(x)));
}

// phi(s) = e^{-s} - 1 + s, of order s^2 / 2 near 0: a difference of two
// terms of order s that a direct formula would lose to rounding. Its series
// sum_{k>=2} (-s)^k / k! serves below 1/2 (20 terms reach the last bit);
// its derivatives 1 - e^{-s} and e^{-s} have no such trouble.
inline double exp_minus_one_plus(double s) {
  if (std::fabs(s) >= 0.5) return std::expm1(-s) + s;
  // With u = -s: e^u - 1 - u = (u^2 / 2)(1 + (u / 3)(1 + (u / 4)(1 + ...))).
  const double u = -s;
  double nested = 1;
  for (int k = 21; k >= 3; --k) nested = 1 + (u / k) * nested;
  return (u * u / 2) * nested;
}

template <class N>
inline N exp_minus_one_plus_of(const N& x) {
  const double s = value_of(x);
  return chain(x, exp_minus_one_plus(s), -std::expm1(-s), std::exp(-s));
}

}  // namespace zelvo
