// TKF92HG recursion on its reference tables: the class tables at the ends
// of the class share, the reduction to TKF92, the closed form of the
// smallest pair, and the 5-D objective's domain.
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "legacy/params.h"
#include "exports.h"
#include "models/fragment_steps.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gsl_ptr.h"

namespace {

using zelvo::matrix_ptr;
using zelvo::vector_ptr;

// Log of probability zero, the value a table cell holds when no alignment can reach it.
const double neg_inf = -std::numeric_limits<double>::infinity();

// The returned pointer owns the vector, so a caller must keep it alive while any raw pointer from
// get() is in use.
vector_ptr frequencies(std::initializer_list<double> values) {
  vector_ptr pi = zelvo::make_vector(values.size());
  size_t i = 0;
  for (double v : values) gsl_vector_set(pi.get(), i++, v);
  return pi;
}

// The running index k gives row k / n and column k % n: with n = 3, k = 5 lands in row 1, column
// 2. The list must not hold more than n * n values, or the row index leaves the matrix.
matrix_ptr square(size_t n, std::initializer_list<double> row_major) {
  matrix_ptr m = zelvo::make_matrix(n, n);
  size_t k = 0;
  for (double v : row_major) {
    gsl_matrix_set(m.get(), k / n, k % n, v);
    ++k;
  }
  return m;
}

// Two matrices at the distance: a slowly and a quickly substituting class.
struct Fixture {
  // pi and each matrix row sum to 1. pi is not in balance with S1 (0.5 * 0.15 = 0.075 against 0.3
  // * 0.1 = 0.03), so swapping the roles of the two sequences changes a substitution's weight.
  vector_ptr pi = frequencies({0.5, 0.3, 0.2});
  matrix_ptr S1 = square(3, {0.8, 0.15, 0.05, 0.1, 0.7, 0.2, 0.1, 0.3, 0.6});
  matrix_ptr S2 = square(3, {0.4, 0.35, 0.25, 0.3, 0.4, 0.3, 0.25, 0.3, 0.45});
  double L = 3.5, mu = 0.05, r = 0.4, t = 7;

  // The result only borrows the sequences, the matrices and pi, so all of them must outlive it.
  // Class one is fixed to S1; passing S1 again as second makes the two classes alike.
  zelvo::Tkf92hgInputs hg(const std::vector<int>& a, const std::vector<int>& b, double Ps,
                          const gsl_matrix* second) const {
    return zelvo::Tkf92hgInputs{a.data(),
                                b.data(),
                                static_cast<int>(a.size()),
                                static_cast<int>(b.size()),
                                L,
                                mu,
                                r,
                                Ps,
                                t,
                                S1.get(),
                                second,
                                pi.get()};
  }
  zelvo::Tkf92Inputs tkf92(const std::vector<int>& a, const std::vector<int>& b,
                           const gsl_matrix* S) const {
    return zelvo::Tkf92Inputs{
        a.data(), b.data(), static_cast<int>(a.size()), static_cast<int>(b.size()), L, mu, r, t,
        S,        pi.get()};
  }
};

// Residues index pi and the 3x3 matrices, so they must stay within 0 to 2. Tests also pick entries
// by position, so new sequences belong at the end.
const std::vector<std::vector<int>> sequences = {
    {}, {1}, {0, 2}, {2, 2, 1}, {0, 1, 2, 0, 0, 1}, {1, 0, 0, 2, 2, 1, 0}};

TEST(Tkf92hgTables, AClassWithoutShareStaysImpossible) {
  const Fixture fx;
  const std::vector<int>& a = sequences[5];
  const std::vector<int>& b = sequences[4];
  struct Case {
    double Ps;
    bool class1_empty;
  };
  // With Ps = 1 the first class takes everything and M2 must be empty; with Ps = 0 the roles swap.
  for (const Case c : {Case{1.0, false}, Case{0.0, true}}) {
    const zelvo::Tkf92hgTables t = zelvo::tkf92hg_reference_tables(fx.hg(a, b, c.Ps, fx.S2.get()));
    const zelvo::Table& empty = c.class1_empty ? t.M1 : t.M2;
    const zelvo::Table& full = c.class1_empty ? t.M2 : t.M1;
    for (size_t i = 0; i <= a.size(); ++i) {
      for (size_t j = 0; j <= b.size(); ++j) {
        if (i == 0 && j == 0) continue;
        // Exact comparison works here because equal infinities match, while a NaN from mixing
        // infinities would fail.
        EXPECT_EQ(empty(i, j), neg_inf) << "Ps " << c.Ps << " cell " << i << "," << j;
        // Adding an impossible class must not change a single bit of the sum, and border cells may
        // be impossible in both tables.
        EXPECT_EQ(full(i, j), t.M(i, j)) << "Ps " << c.Ps << " cell " << i << "," << j;
      }
    }
  }
}

TEST(Tkf92hgLikelihood, IsTkf92WhenOneClassTakesAllOrBothSubstituteAlike) {
  const Fixture fx;
  for (const auto& a : sequences) {
    for (const auto& b : sequences) {
      const double tkf92_S1 = zelvo::tkf92_reference(fx.tkf92(a, b, fx.S1.get()));
      const double tkf92_S2 = zelvo::tkf92_reference(fx.tkf92(a, b, fx.S2.get()));
      // Ps = 1: the second class never opens, the result is TKF92's exactly.
      EXPECT_EQ(zelvo::tkf92hg_reference(fx.hg(a, b, 1.0, fx.S2.get())), tkf92_S1);
      // The tolerance is relative with a floor of 1e-12, so it still holds when the likelihood is
      // near zero, as it may be for short or empty sequences.
      EXPECT_NEAR(zelvo::tkf92hg_reference(fx.hg(a, b, 0.0, fx.S2.get())), tkf92_S2,
                  1e-12 * (1 + std::fabs(tkf92_S2)));
      // one matrix for both classes: any share gives TKF92
      for (double Ps : {0.2, 0.5, 0.9}) {
        // Ps * s + (1 - Ps) * s equals s only up to rounding, hence a tolerance instead of
        // equality.
        EXPECT_NEAR(zelvo::tkf92hg_reference(fx.hg(a, b, Ps, fx.S1.get())), tkf92_S1,
                    1e-12 * (1 + std::fabs(tkf92_S1)));
      }
    }
  }
}

TEST(Tkf92hgLikelihood, TwoSingleResiduesHaveTheirClosedForm) {
  const Fixture fx;
  const zelvo::FragmentQuantities f = zelvo::fragment_quantities(fx.L, fx.mu, fx.r, fx.t);
  for (double Ps : {0.0, 0.3, 1.0}) {
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        const std::vector<int> s1{a}, s2{b};
        const double pa = gsl_vector_get(fx.pi.get(), a), pb = gsl_vector_get(fx.pi.get(), b);
        // The class share mixes the two substitution probabilities: for Ps = 0.3, a = 0, b = 1
        // this is 0.3 * 0.15 + 0.7 * 0.35 = 0.29.
        const double copy =
            Ps * gsl_matrix_get(fx.S1.get(), a, b) + (1 - Ps) * gsl_matrix_get(fx.S2.get(), a, b);
        // pa is common to every path and factors out. The copy term depends on both residues,
        // while the other two draw b from pi regardless of a. E0 is already a log, so it is added
        // outside, and the sign turns the sum into a negative log-likelihood.
        const double expected =
            -(f.q.E0 + std::log(pa) + std::log(f.w.cM * copy + f.w.cN * pb + f.w.cD * f.w.cI * pb));
        EXPECT_NEAR(zelvo::tkf92hg_reference(fx.hg(s1, s2, Ps, fx.S2.get())), expected, 1e-13);
      }
    }
  }
}

TEST(Tkf92hgLikelihood, KfActsOnlyThroughTheSecondMatrix) {
  const Fixture fx;
  const std::vector<int>& a = sequences[5];
  const std::vector<int>& b = sequences[3];
  // Both matrices are passed ready-made, so Kf has nothing left to scale. The last two arguments
  // are the lengths of a and b and must follow if other sequences are chosen.
  const double base = TKF92HGLikelihoodFunction(a.data(), b.data(), fx.L, fx.mu, fx.r, 0.4, 1.0,
                                                fx.t, fx.S1.get(), fx.S2.get(), fx.pi.get(), 7, 3);
  EXPECT_TRUE(std::isfinite(base));
  EXPECT_NEAR(base, zelvo::tkf92hg_reference(fx.hg(a, b, 0.4, fx.S2.get())), 1e-10 * base);
  // Even a negative Kf must leave the result bit for bit the same; the range check on it belongs
  // to the 5-D objective tested below.
  for (double Kf : {0.01, 2.0, 50.0, -3.0}) {
    EXPECT_EQ(TKF92HGLikelihoodFunction(a.data(), b.data(), fx.L, fx.mu, fx.r, 0.4, Kf, fx.t,
                                        fx.S1.get(), fx.S2.get(), fx.pi.get(), 7, 3),
              base);
  }
}

TEST(Tkf92hgObjectives, FiveDimensionalIsInfiniteOutsideTheDomainAndAgreesInside) {
  // pi is stationary under U: 2/3 * 0.9 + 1/3 * 0.2 = 2/3.
  const matrix_ptr U = square(2, {0.9, 0.1, 0.2, 0.8});
  const vector_ptr pi = frequencies({2.0 / 3, 1.0 / 3});
  const std::vector<int> a{0, 1, 1, 0, 0};
  const std::vector<int> b{1, 1, 0, 0};
  TKF92HGParams5D block5{2.5, U.get(), pi.get(), a.data(), b.data(), 5, 4};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double good[5] = {5, 0.05, 0.4, 0.6, 1.5};
  // each coordinate in turn set to values outside the domain
  const std::vector<std::vector<double>> bad_values = {{0, -2, nan, inf},
                                                       {0, -0.01, nan, inf},
                                                       {0, -0.1, 1, 1.2, nan, inf},
                                                       {0, -0.3, 1.0001, 2, nan, inf},
                                                       {0, -1, nan, inf}};
  for (size_t k = 0; k < 5; ++k) {
    for (double v : bad_values[k]) {
      double point[5];
      // Starting again from the good point leaves exactly one coordinate at fault, so an infinite
      // result can be traced to it.
      std::copy(good, good + 5, point);
      point[k] = v;
      gsl_vector_const_view x = gsl_vector_const_view_array(point, 5);
      EXPECT_EQ(TKF92HGLikelihoodFunction5D(&x.vector, &block5), inf)
          << "coordinate " << k << " = " << v;
    }
  }
  // These points sit close to the limits: a share of exactly 1, a share of 1e-6, and r = 0.99.
  const double inside[][5] = {
      {5, 0.05, 0.4, 0.6, 1.5}, {5, 0.05, 0.4, 1.0, 3.0}, {0.5, 1.5, 0.99, 1e-6, 0.2}};
  for (const auto& point : inside) {
    gsl_vector_const_view x = gsl_vector_const_view_array(point, 5);
    // The 1-D objective varies only the first coordinate, so the other four go into its block. The
    // leading 2.5 must match block5, or the exact comparison below fails.
    TKF92HGParams1D block1{2.5,      point[1], point[2], point[3], point[4], U.get(),
                           pi.get(), a.data(), b.data(), 5,        4};
    const double value = TKF92HGLikelihoodFunction5D(&x.vector, &block5);
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_EQ(value, TKF92HGLikelihoodFunction1D(point[0], &block1));
  }
}

}  // namespace
