// log1x and exp1x against the C library's log1p and expm1, which are
// accurate to an ulp or so everywhere: on both sides of every switch
// between series and runtime function, at the special values, and far out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "exports.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Relative agreement; `rel` is a few ulps where the branch is exact and the
// rounding of 1 + x (or of exp(x) - 1) allows more near the switches.
void expect_close(double got, double want, double rel, double x) {
  EXPECT_LE(std::fabs(got - want), rel * std::fabs(want))
      << "x = " << x << ", got " << got << ", want " << want;
}

double above(double x) { return std::nextafter(x, inf); }
double below(double x) { return std::nextafter(x, -inf); }

TEST(Log1x, ZeroIsZero) { EXPECT_EQ(log1x(0.0), 0.0); }

// 1 + x rounds to an ulp of 1, which is up to ~9 ulps of log(1 + x) at
// |x| = 0.125; the series branches are good to a few ulps.
TEST(Log1x, AgreesWithLog1pOnBothSidesOfEachSwitch) {
  const double rel = 2e-15;
  for (double t : {0.125, -0.125, 0.01, -0.01}) {
    for (double x :
         {below(below(t)), below(t), t, above(t), above(above(t)), t * 1.0001, t * 0.9999}) {
      expect_close(log1x(x), std::log1p(x), rel, x);
    }
  }
}

TEST(Log1x, HasNoVisibleStepAtTheSwitches) {
  for (double t : {0.125, -0.125, 0.01, -0.01}) {
    const double step =
        std::fabs(log1x(above(t)) - log1x(t)) + std::fabs(log1x(t) - log1x(below(t)));
    EXPECT_LE(step, 1e-15 * std::fabs(log1x(t))) << "threshold " << t;
  }
}

TEST(Log1x, AgreesWithLog1pOverTheSeriesRange) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  for (int k = 0; k < 10000; ++k) {
    const double x = u(rng);
    expect_close(log1x(x), std::log1p(x), 2e-15, x);
  }
  // Tiny arguments, where log(1 + x) itself would be worthless.
  for (double x : {1e-300, -1e-300, 1e-20, -1e-20, 1e-9, -1e-9}) {
    expect_close(log1x(x), std::log1p(x), 1e-16, x);
  }
}

TEST(Log1x, SpecialAndLargeArguments) {
  EXPECT_EQ(log1x(-1.0), -inf);
  EXPECT_TRUE(std::isnan(log1x(-1.5)));
  EXPECT_TRUE(std::isnan(log1x(-inf)));
  EXPECT_TRUE(std::isnan(log1x(nan_value)));
  EXPECT_EQ(log1x(inf), inf);
  for (double x : {1.0, 1e3, 1e300, std::numeric_limits<double>::max()}) {
    expect_close(log1x(x), std::log1p(x), 1e-15, x);
  }
}

TEST(Exp1x, ZeroIsZero) { EXPECT_EQ(exp1x(0.0), 0.0); }

// exp(x) - 1 just above the switch cancels about 5 bits (1/0.0433 ~ 23 ulps);
// the polynomial below it is good to a few ulps.
TEST(Exp1x, AgreesWithExpm1OnBothSidesOfTheSwitch) {
  const double t = 0.0433217;
  for (double x : {below(below(t)), below(t), t, above(t), t * 1.0001, t * 0.9999}) {
    expect_close(exp1x(x), std::expm1(x), 1e-14, x);
    expect_close(exp1x(-x), std::expm1(-x), 1e-14, -x);
  }
  const double step = std::fabs(exp1x(t) - exp1x(below(t)));
  EXPECT_LE(step, 1e-14 * std::fabs(exp1x(t)));
}

TEST(Exp1x, AgreesWithExpm1NearZero) {
  std::mt19937_64 rng(20240612);
  std::uniform_real_distribution<double> u(-0.0433, 0.0433);
  for (int k = 0; k < 10000; ++k) {
    const double x = u(rng);
    expect_close(exp1x(x), std::expm1(x), 1e-15, x);
  }
  for (double x : {1e-300, -1e-300, 1e-12, -1e-12}) {
    expect_close(exp1x(x), std::expm1(x), 1e-16, x);
  }
}

TEST(Exp1x, SpecialAndLargeArguments) {
  EXPECT_TRUE(std::isnan(exp1x(nan_value)));
  EXPECT_EQ(exp1x(1000.0), inf);
  EXPECT_EQ(exp1x(inf), inf);
  EXPECT_EQ(exp1x(-1000.0), -1.0);
  EXPECT_EQ(exp1x(-inf), -1.0);
  for (double x : {1.0, -1.0, 50.0, -50.0, 700.0}) {
    expect_close(exp1x(x), std::expm1(x), 1e-15, x);
  }
}

}  // namespace
