// log(1 + x) and exp(x) - 1 for small x, where forming 1 + x or subtracting
// 1 from exp(x) cancels most significant digits. Each switches by |x|
// between the runtime's function and a truncated Taylor series.
#include <cmath>

#include "exports.h"

extern "C" double log1x(double x) {
  const double a = std::fabs(x);
  if (a > 0.125) return std::log(1 + x);
  if (a > 0.01) {
    // x - x^2/2 + x^3/3 - ... through x^18/18, term by term.
    double term = -1;
    double sum = 0;
    for (int i = 1; i <= 18; ++i) {
      term *= -x;
      sum += term / i;
    }
    return sum;
  }
  // Eight terms in nested form; also taken for NaN, which propagates.
  return x * (1 - x * (1.0 / 2 - x * (1.0 / 3 - x * (1.0 / 4 - x * (1.0 / 5 -
         x * (1.0 / 6 - x * (1.0 / 7 - x * (1.0 / 8))))))));
}

extern "C" double exp1x(double x) {
  if (std::fabs(x) < 0.0433217) {
    // x + x^2/2! + ... + x^8/8!, nested from the innermost factor outwards.
    double s = 1 + x / 8;
    for (int k = 7; k >= 3; --k) s = 1 + x * s / k;
    s = 1 + x * s / 2;
    return x * s;
  }
  return std::exp(x) - 1;
}
