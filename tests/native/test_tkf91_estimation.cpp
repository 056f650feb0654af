// The TKF91 objectives and the finite-difference gradient of the BFGS
// estimator: the 2-D objective is the 1-D one with mu taken from the point;
// outside the positive quadrant it is +infinity and the likelihood is never
// evaluated; the gradient is the central difference of width h (0.1 in the
// distance, 0.01 in mu) where both half steps stay inside, the forward
// difference of the same width where the backward one would leave it; fdf
// is f and df together.
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "legacy/params.h"
#include "exports.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// A reversible 3-letter chain and a short related pair: enough for the
// likelihood surface to have honest slopes in both coordinates.
struct Fixture {
  zelvo::matrix_ptr unit = zelvo::make_matrix(3, 3);
  zelvo::vector_ptr pi = zelvo::make_vector(3);
  std::vector<int> seq1 = {0, 1, 2, 2, 0, 1, 0, 0, 2, 1};
  std::vector<int> seq2 = {0, 1, 1, 2, 0, 0, 2, 1, 1};
  Fixture() {
    const double f[3] = {0.5, 0.3, 0.2};
    const double s[3][3] = {{0, 1.0, 0.5}, {1.0, 0, 2.0}, {0.5, 2.0, 0}};
    for (int i = 0; i < 3; ++i) {
      double off = 0;
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        const double q = 0.004 * s[i][j] * f[j];
        gsl_matrix_set(unit.get(), i, j, q);
        off += q;
      }
      gsl_matrix_set(unit.get(), i, i, 1 - off);
      gsl_vector_set(pi.get(), i, f[i]);
    }
  }
  TKF91Params2D block2() const {
    return TKF91Params2D{5.0,
                         unit.get(),
                         pi.get(),
                         seq1.data(),
                         seq2.data(),
                         static_cast<int>(seq1.size()),
                         static_cast<int>(seq2.size())};
  }
  TKF91Params1D block1(double mu) const {
    return TKF91Params1D{5.0,
                         mu,
                         unit.get(),
                         pi.get(),
                         seq1.data(),
                         seq2.data(),
                         static_cast<int>(seq1.size()),
                         static_cast<int>(seq2.size())};
  }
};

zelvo::vector_ptr point(double distance, double mu) {
  zelvo::vector_ptr x = zelvo::make_vector(2);
  gsl_vector_set(x.get(), 0, distance);
  gsl_vector_set(x.get(), 1, mu);
  return x;
}

double f2(TKF91Params2D& block, double distance, double mu) {
  zelvo::vector_ptr x = point(distance, mu);
  return TKF91LikelihoodFunction2D(x.get(), &block);
}

std::vector<double> gradient(TKF91Params2D& block, double distance, double mu) {
  zelvo::vector_ptr x = point(distance, mu);
  zelvo::vector_ptr g = zelvo::make_vector(2);
  TKF91LikelihoodFunction2D_df(x.get(), &block, g.get());
  EXPECT_EQ(gsl_vector_get(x.get(), 0), distance) << "df moved its input";
  EXPECT_EQ(gsl_vector_get(x.get(), 1), mu) << "df moved its input";
  return {gsl_vector_get(g.get(), 0), gsl_vector_get(g.get(), 1)};
}

TEST(Tkf91Objectives, TwoDimensionalIsOneDimensionalWithMuFromThePoint) {
  Fixture fx;
  TKF91Params2D block = fx.block2();
  for (double d : {0.0494497, 3.0, 100.0, 2000.0}) {
    for (double m : {1e-5, 0.003, 0.05, 0.5}) {
      TKF91Params1D one = fx.block1(m);
      const double expected = TKF91LikelihoodFunction1D(d, &one);
      ASSERT_TRUE(std::isfinite(expected)) << d << ", " << m;
      EXPECT_EQ(f2(block, d, m), expected) << d << ", " << m;
    }
  }
}

TEST(Tkf91Objectives, OneDimensionalIsTheLikelihoodAtThePoweredMatrix) {
  Fixture fx;
  TKF91Params1D one = fx.block1(0.01);
  zelvo::matrix_ptr powered = zelvo::make_matrix(3, 3);
  PAMn(fx.unit.get(), 42.5, powered.get());
  const double direct = TKF91LikelihoodFunction(fx.seq1.data(), fx.seq2.data(), 5.0, 0.01, 42.5,
                                                powered.get(), fx.pi.get(), 10, 9);
  EXPECT_EQ(TKF91LikelihoodFunction1D(42.5, &one), direct);
}

TEST(Tkf91Objectives, OutsideThePositiveQuadrantIsInfiniteWithoutEvaluating) {
  // A block whose matrix is not square: evaluating the likelihood would
  // record a GSL error. Outside the domain nothing may be evaluated.
  Fixture fx;
  zelvo::matrix_ptr wide = zelvo::make_matrix(3, 4);
  gsl_matrix_set_all(wide.get(), 0.25);
  TKF91Params2D block = fx.block2();
  block.substModel = wide.get();
  zelvo::GslHandlerScope scope;
  const double outside[][2] = {{0, 0.01},        {-1, 0.01},  {100, 0},
                               {100, -1e-9},     {-5, -5},    {nan_value, 0.01},
                               {100, nan_value}, {inf, 0.01}, {100, -inf}};
  for (const auto& p : outside) {
    zelvo::clear_gsl_error();
    EXPECT_EQ(f2(block, p[0], p[1]), inf) << p[0] << ", " << p[1];
    EXPECT_FALSE(zelvo::gsl_error_pending()) << "evaluated at " << p[0] << ", " << p[1];
  }
  // Inside, the same block is evaluated and fails as it should.
  zelvo::clear_gsl_error();
  EXPECT_TRUE(std::isnan(f2(block, 100, 0.01)));
  EXPECT_TRUE(zelvo::gsl_error_pending());
  zelvo::clear_gsl_error();
}

// The slope of the objective along one coordinate by central differences
// extrapolated twice (Richardson), steps well inside the domain.
double objective_slope(TKF91Params2D& block, double d, double m, int coordinate) {
  const double x = coordinate == 0 ? d : m;
  const double h = 1e-3 * x;
  auto central = [&](double s) {
    return coordinate == 0 ? (f2(block, d + s, m) - f2(block, d - s, m)) / (2 * s)
                           : (f2(block, d, m + s) - f2(block, d, m - s)) / (2 * s);
  };
  const double d1 = central(h), d2 = central(h / 2), d4 = central(h / 4);
  const double r1 = (4 * d2 - d1) / 3, r2 = (4 * d4 - d2) / 3;
  return (16 * r2 - r1) / 15;
}

// The gradient is the exact slope of the objective everywhere inside the
// domain: near the lower end of the distance range, and at rates of mu far
// below any fixed difference width (0.0001, 1e-6), where a difference
// quotient would be one-sided or infinite.
TEST(Tkf91Gradient, ExactSlopeOfTheObjectiveInsideTheDomain) {
  Fixture fx;
  TKF91Params2D block = fx.block2();
  for (double d : {0.01, 0.06, 5.0, 120.0, 1500.0}) {
    for (double m : {1e-6, 0.0001, 0.004, 0.02, 0.3}) {
      const std::vector<double> g = gradient(block, d, m);
      for (int k = 0; k < 2; ++k) {
        const double slope = objective_slope(block, d, m, k);
        EXPECT_NEAR(g[k], slope, 1e-6 * std::fabs(slope) + 1e-9)
            << "d/d" << (k == 0 ? "distance" : "mu") << " at " << d << ", " << m;
      }
    }
  }
}

TEST(Tkf91Gradient, ValueAndGradientTogetherAgreeWithTheSeparateCalls) {
  Fixture fx;
  TKF91Params2D block = fx.block2();
  for (const auto& p : std::vector<std::vector<double>>{{100, 0.0498}, {2.5, 0.003}, {0.02, 0.2}}) {
    zelvo::vector_ptr x = point(p[0], p[1]);
    zelvo::vector_ptr g = zelvo::make_vector(2);
    double f = 0;
    TKF91LikelihoodFunction2D_fdf(x.get(), &block, &f, g.get());
    EXPECT_EQ(f, f2(block, p[0], p[1]));
    const std::vector<double> separate = gradient(block, p[0], p[1]);
    EXPECT_EQ(gsl_vector_get(g.get(), 0), separate[0]);
    EXPECT_EQ(gsl_vector_get(g.get(), 1), separate[1]);
    EXPECT_EQ(gsl_vector_get(x.get(), 0), p[0]);
    EXPECT_EQ(gsl_vector_get(x.get(), 1), p[1]);
  }
}

TEST(Tkf91Gradient, PointOutsideTheDomainGivesANonFiniteValueAndGradient) {
  Fixture fx;
  TKF91Params2D block = fx.block2();
  zelvo::vector_ptr x = point(-1, 0.01);
  zelvo::vector_ptr g = zelvo::make_vector(2);
  double f = 0;
  TKF91LikelihoodFunction2D_fdf(x.get(), &block, &f, g.get());
  EXPECT_EQ(f, inf);
  EXPECT_FALSE(std::isfinite(gsl_vector_get(g.get(), 0)));
  EXPECT_FALSE(std::isfinite(gsl_vector_get(g.get(), 1)));
}

}  // namespace
