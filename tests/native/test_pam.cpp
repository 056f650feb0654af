// PAMn, the one-unit matrix raised to a real distance through its eigen
// decomposition, against what a matrix power must be: the identity at 0,
// the matrix itself at 1, ordinary products at whole distances, square
// roots that square back, and the closed forms of small matrices with a
// zero eigenvalue or a complex-conjugate pair. A power that is not real is
// a failure reported through GSL's handler, never a silently wrong matrix.
#include <gsl/gsl_blas.h>
#include <gsl/gsl_matrix.h>
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "exports.h"
#include "matrix/pam.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

using zelvo::matrix_ptr;

matrix_ptr square(std::size_t n, std::initializer_list<double> values) {
  matrix_ptr m = zelvo::make_matrix(n, n);
  std::size_t k = 0;
  for (double v : values) {
    gsl_matrix_set(m.get(), k / n, k % n, v);
    ++k;
  }
  return m;
}

matrix_ptr product(const gsl_matrix* a, const gsl_matrix* b) {
  matrix_ptr c = zelvo::make_matrix(a->size1, b->size2);
  gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0, a, b, 0.0, c.get());
  return c;
}

matrix_ptr identity(std::size_t n) {
  matrix_ptr m = zelvo::make_matrix(n, n);
  gsl_matrix_set_identity(m.get());
  return m;
}

// A reversible 4-state chain: P = I + Q/4 with Q_ij = s_ij pi_j off the
// diagonal. Its eigenvalues are real and positive, like those of a PAM
// matrix, and it has no special structure.
matrix_ptr reversible_chain() {
  const double pi[4] = {0.1, 0.2, 0.3, 0.4};
  const double s[4][4] = {
      {0, 0.8, 0.3, 0.5}, {0.8, 0, 0.6, 0.2}, {0.3, 0.6, 0, 0.9}, {0.5, 0.2, 0.9, 0}};
  matrix_ptr P = zelvo::make_matrix(4, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    double off = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (i == j) continue;
      gsl_matrix_set(P.get(), i, j, s[i][j] * pi[j] / 4);
      off += s[i][j] * pi[j] / 4;
    }
    gsl_matrix_set(P.get(), i, i, 1 - off);
  }
  return P;
}

// PAMn into a fresh n x n matrix, under the recording handler; the GSL
// message (if any) goes to *error.
matrix_ptr power(const gsl_matrix* unit, double distance, std::string* error = nullptr) {
  zelvo::GslHandlerScope scope;
  zelvo::clear_gsl_error();
  matrix_ptr out = zelvo::make_matrix(unit->size1, unit->size2);
  gsl_matrix_set_all(out.get(), -7);
  PAMn(unit, distance, out.get());
  const std::string message = zelvo::take_gsl_error();
  if (error)
    *error = message;
  else
    EXPECT_EQ(message, "") << "distance " << distance;
  return out;
}

void expect_matrix_near(const gsl_matrix* got, const gsl_matrix* want, double tolerance,
                        const std::string& what) {
  ASSERT_EQ(got->size1, want->size1);
  for (std::size_t i = 0; i < want->size1; ++i) {
    for (std::size_t j = 0; j < want->size2; ++j) {
      EXPECT_NEAR(gsl_matrix_get(got, i, j), gsl_matrix_get(want, i, j), tolerance)
          << what << " at (" << i << ", " << j << ")";
    }
  }
}

TEST(PamPower, WholeDistancesAreOrdinaryPowers) {
  matrix_ptr P = reversible_chain();
  expect_matrix_near(power(P.get(), 0).get(), identity(4).get(), 1e-14, "distance 0");
  expect_matrix_near(power(P.get(), 1).get(), P.get(), 1e-14, "distance 1");
  matrix_ptr P2 = product(P.get(), P.get());
  expect_matrix_near(power(P.get(), 2).get(), P2.get(), 1e-14, "distance 2");
  matrix_ptr P3 = product(P2.get(), P.get());
  expect_matrix_near(power(P.get(), 3).get(), P3.get(), 1e-14, "distance 3");
}

TEST(PamPower, FractionalDistancesCompose) {
  matrix_ptr P = reversible_chain();
  matrix_ptr half = power(P.get(), 0.5);
  expect_matrix_near(product(half.get(), half.get()).get(), P.get(), 1e-14, "(P^0.5)^2");
  matrix_ptr a = power(P.get(), 0.3);
  matrix_ptr b = power(P.get(), 1.7);
  expect_matrix_near(product(a.get(), b.get()).get(), power(P.get(), 2).get(), 1e-14,
                     "P^0.3 P^1.7");
  // Rows of a stochastic matrix's power still sum to 1.
  matrix_ptr far = power(P.get(), 250.5);
  for (std::size_t i = 0; i < 4; ++i) {
    double row = 0;
    for (std::size_t j = 0; j < 4; ++j) row += gsl_matrix_get(far.get(), i, j);
    EXPECT_NEAR(row, 1, 1e-12);
  }
}

TEST(PamPower, DiagonalMatrixPowersItsEntries) {
  matrix_ptr D = square(2, {0.5, 0, 0, 0.1});
  expect_matrix_near(power(D.get(), 2).get(), square(2, {0.25, 0, 0, 0.01}).get(), 1e-16,
                     "distance 2");
  expect_matrix_near(power(D.get(), 0.5).get(),
                     square(2, {std::sqrt(0.5), 0, 0, std::sqrt(0.1)}).get(), 1e-16,
                     "distance 0.5");
}

TEST(PamPower, ZeroEigenvalueIsOneAtDistanceZeroAndZeroOtherwise) {
  // Every row the stationary distribution: eigenvalues 1 and exactly 0 (as
  // the eigen solver finds them), so the matrix is its own power at every
  // positive distance, fractional ones included, and the identity at 0.
  matrix_ptr E = square(2, {0.25, 0.75, 0.25, 0.75});
  expect_matrix_near(power(E.get(), 0).get(), identity(2).get(), 1e-15, "distance 0");
  for (double d : {0.5, 1.0, 2.0, 7.25}) {
    expect_matrix_near(power(E.get(), d).get(), E.get(), 1e-15, "distance " + std::to_string(d));
  }
}

TEST(PamPower, ComplexConjugatePairGivesARealPower) {
  // Eigenvalues 0.5 +- 0.5i; the square is the rotation by 90 degrees scaled by 0.5.
  matrix_ptr R = square(2, {0.5, -0.5, 0.5, 0.5});
  expect_matrix_near(power(R.get(), 2).get(), square(2, {0, -0.5, 0.5, 0}).get(), 1e-15,
                     "distance 2");
  expect_matrix_near(power(R.get(), 1).get(), R.get(), 1e-15, "distance 1");
  matrix_ptr half = power(R.get(), 0.5);
  expect_matrix_near(product(half.get(), half.get()).get(), R.get(), 1e-15, "(R^0.5)^2");
}

TEST(PamPower, PowerThatIsNotRealIsReportedAndLeavesNaN) {
  // The exchange matrix has eigenvalues 1 and -1; (-1)^0.5 is i, so its
  // square root has imaginary entries +0.5 and -0.5.
  matrix_ptr X = square(2, {0, 1, 1, 0});
  std::string error;
  matrix_ptr out = power(X.get(), 0.5, &error);
  EXPECT_NE(error.find("distance 0.5"), std::string::npos) << error;
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(out->data[k])) << k;
  // At whole distances its powers are real.
  expect_matrix_near(power(X.get(), 2).get(), identity(2).get(), 1e-15, "distance 2");
  expect_matrix_near(power(X.get(), 1).get(), X.get(), 1e-15, "distance 1");
}

TEST(PamPower, FailureNamesTheDistanceAndThrowsFromTheThrowingForm) {
  matrix_ptr X = square(2, {0, 1, 1, 0});
  matrix_ptr out = zelvo::make_matrix(2, 2);
  zelvo::GslHandlerScope scope;
  zelvo::clear_gsl_error();
  try {
    zelvo::pam_power_or_throw(X.get(), 1.5, out.get());
    ADD_FAILURE() << "no exception";
  } catch (const zelvo::gsl_failure& e) {
    EXPECT_NE(std::string(e.what()).find("distance 1.5"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(zelvo::gsl_error_pending());
}

TEST(PamPower, LargerOutputKeepsEverythingOutsideTheLeadingBlock) {
  matrix_ptr P = reversible_chain();
  matrix_ptr out = zelvo::make_matrix(5, 6);
  gsl_matrix_set_all(out.get(), -7);
  {
    zelvo::GslHandlerScope scope;
    PAMn(P.get(), 2, out.get());
    EXPECT_FALSE(zelvo::gsl_error_pending());
  }
  matrix_ptr P2 = product(P.get(), P.get());
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      if (i < 4 && j < 4)
        EXPECT_NEAR(gsl_matrix_get(out.get(), i, j), gsl_matrix_get(P2.get(), i, j), 1e-14);
      else
        EXPECT_EQ(gsl_matrix_get(out.get(), i, j), -7) << i << ", " << j;
    }
  }
}

TEST(PamPower, InconsistentSizesAreReported) {
  matrix_ptr P = reversible_chain();
  {
    // Output smaller than the matrix: reported, nothing written.
    matrix_ptr small = zelvo::make_matrix(3, 4);
    gsl_matrix_set_all(small.get(), -7);
    zelvo::GslHandlerScope scope;
    zelvo::clear_gsl_error();
    PAMn(P.get(), 2, small.get());
    EXPECT_NE(zelvo::take_gsl_error(), "");
    for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(small->data[k], -7);
  }
  {
    // A non-square one-unit matrix: reported, the block it would fill is NaN.
    matrix_ptr wide = zelvo::make_matrix(2, 3);
    gsl_matrix_set_all(wide.get(), 0.25);
    matrix_ptr out = zelvo::make_matrix(2, 3);
    zelvo::GslHandlerScope scope;
    zelvo::clear_gsl_error();
    PAMn(wide.get(), 2, out.get());
    EXPECT_NE(zelvo::take_gsl_error(), "");
    EXPECT_TRUE(std::isnan(gsl_matrix_get(out.get(), 1, 1)));
  }
}

TEST(PamPower, OneDecompositionServesEveryDistance) {
  matrix_ptr P = reversible_chain();
  zelvo::PamDecomposition pam;
  ASSERT_EQ(zelvo::decompose_pam(P.get(), &pam), GSL_SUCCESS);
  matrix_ptr out = zelvo::make_matrix(4, 4);
  for (double d : {250.0, 0.5, 0.0494497, 2000.0, 1.0}) {
    ASSERT_EQ(zelvo::power_pam(&pam, d, out.get()), GSL_SUCCESS);
    matrix_ptr fresh = power(P.get(), d);
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(out->data[k], fresh->data[k]) << d;
  }
}

TEST(PamPower, InputMatrixIsNotChanged) {
  matrix_ptr P = reversible_chain();
  matrix_ptr kept = reversible_chain();
  power(P.get(), 3.5);
  EXPECT_TRUE(gsl_matrix_equal(P.get(), kept.get()));
}

}  // namespace

namespace {

// A two-state chain, P = ((1 - a, a), (b, 1 - b)): its power is
// P(t)_01 = a/(a+b) (1 - l^t), P(t)_10 = b/(a+b) (1 - l^t) with l = 1 - a - b,
// and its derivatives in t carry log(l) l^t and log(l)^2 l^t. The
// off-diagonal entries, of size t at small t, must keep their relative
// digits (they are probabilities whose logarithms the likelihoods take),
// however small t is.
TEST(PamPower, TinyDistancesKeepTheDigitsOfTheOffDiagonalEntries) {
  const double a = 0.1, b = 0.2, l = 1 - a - b;
  matrix_ptr P = square(2, {1 - a, a, b, 1 - b});
  zelvo::GslHandlerScope scope;
  zelvo::PamDecomposition pam;
  ASSERT_EQ(zelvo::decompose_pam(P.get(), &pam), GSL_SUCCESS);
  matrix_ptr out = zelvo::make_matrix(2, 2), first = zelvo::make_matrix(2, 2),
             second = zelvo::make_matrix(2, 2);
  for (double t : {1e-15, 1e-12, 1e-9, 1e-6, 1e-5, 1e-3, 0.1, 0.5, 3.0, 250.0}) {
    ASSERT_EQ(zelvo::power_pam(&pam, t, out.get()), GSL_SUCCESS);
    ASSERT_EQ(zelvo::power_pam_derivatives(&pam, t, first.get(), second.get()), GSL_SUCCESS);
    const double change = -std::expm1(t * std::log(l));  // 1 - l^t without cancellation
    const double want01 = a / (a + b) * change, want10 = b / (a + b) * change;
    const std::string where = "distance " + std::to_string(t);
    EXPECT_NEAR(gsl_matrix_get(out.get(), 0, 1), want01, 1e-12 * want01) << where;
    EXPECT_NEAR(gsl_matrix_get(out.get(), 1, 0), want10, 1e-12 * want10) << where;
    EXPECT_NEAR(gsl_matrix_get(out.get(), 0, 0), 1 - want01, 1e-15) << where;
    const double slope01 = -a / (a + b) * std::pow(l, t) * std::log(l);
    const double curve01 = -a / (a + b) * std::pow(l, t) * std::log(l) * std::log(l);
    EXPECT_NEAR(gsl_matrix_get(first.get(), 0, 1), slope01, 1e-12 * std::fabs(slope01)) << where;
    EXPECT_NEAR(gsl_matrix_get(first.get(), 0, 0), -slope01, 1e-12 * std::fabs(slope01)) << where;
    EXPECT_NEAR(gsl_matrix_get(second.get(), 1, 0), curve01 * b / a, 1e-12 * std::fabs(curve01))
        << where;
  }
}

// A process with no direct change between two residues (a zero rate in its
// generator Q) reaches one from the other only through a third, so that
// its power there is of order t^2 at small t and positive. A rounding's
// width below 0 is taken as the 0 it stands for, never handed on negative.
TEST(PamPower, EntriesOfOrderTSquaredAreNeverNegative) {
  // P = exp(Q) by its series, Q a birth-death chain (rates 0 between the ends).
  matrix_ptr Q = square(3, {-0.1, 0.1, 0, 0.05, -0.1, 0.05, 0, 0.1, -0.1});
  matrix_ptr P = identity(3), term = identity(3);
  for (int k = 1; k <= 25; ++k) {
    matrix_ptr next = product(term.get(), Q.get());
    gsl_matrix_scale(next.get(), 1.0 / k);
    gsl_matrix_add(P.get(), next.get());
    term = std::move(next);
  }
  zelvo::GslHandlerScope scope;
  matrix_ptr out = zelvo::make_matrix(3, 3);
  for (double t : {1e-12, 1e-9, 1e-6, 1e-3, 0.5, 1.0, 2.0, 40.0}) {
    PAMn(P.get(), t, out.get());
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_GE(gsl_matrix_get(out.get(), i, j), 0) << t << " at " << i << ", " << j;
      }
    }
    // Of order t^2 between the ends: (Q^2)_02 t^2 / 2 = 0.0025 t^2.
    if (t <= 1e-3) EXPECT_LT(gsl_matrix_get(out.get(), 0, 2), 0.003 * t * t) << t;
  }
}

}  // namespace

// The real path. A reversible one-unit matrix (pi_i P_ij = pi_j P_ji) is
// similar to a symmetric one, so its power comes from a real symmetric
// eigen decomposition; it must give the complex path's numbers, and any
// other matrix must still take the complex path and behave exactly as
// before.
#include "bundled_models.h"

namespace {

matrix_ptr from_rows(const double* values, std::size_t n) {
  matrix_ptr m = zelvo::make_matrix(n, n);
  for (std::size_t k = 0; k < n * n; ++k) m->data[k] = values[k];
  return m;
}

struct Bundled {
  const char* name;
  const double* values;
};
const Bundled bundled_models[] = {{"dayhoff", bundled::dayhoff},
                                  {"jtt", bundled::jtt},
                                  {"wag", bundled::wag},
                                  {"lg", bundled::lg}};
const double distance_table[] = {1e-12, 1e-9, 1e-6, 1e-3, 0.05, 0.5, 1,
                                 7.3,   16,   100,  250,  1000, 5000};

double largest_difference(const gsl_matrix* a, const gsl_matrix* b) {
  double worst = 0;
  for (std::size_t k = 0; k < a->size1 * a->size2; ++k) {
    worst = std::max(worst, std::fabs(a->data[k] - b->data[k]));
  }
  return worst;
}

// A copy of either path's decomposition powers to the same bits as the
// original, values and derivatives, whatever distance it powered before.
TEST(PamRealPath, ACopiedDecompositionGivesTheOriginalsPowers) {
  zelvo::GslHandlerScope scope;
  matrix_ptr P = from_rows(bundled::wag, 20);
  zelvo::PamDecomposition real, complex;
  ASSERT_EQ(zelvo::decompose_pam(P.get(), &real), GSL_SUCCESS);
  ASSERT_EQ(zelvo::decompose_pam_complex(P.get(), &complex), GSL_SUCCESS);
  for (zelvo::PamDecomposition* original : {&real, &complex}) {
    zelvo::PamDecomposition copy;
    zelvo::copy_pam_decomposition(*original, &copy);
    EXPECT_EQ(copy.reversible, original->reversible);
    matrix_ptr a = zelvo::make_matrix(20, 20), b = zelvo::make_matrix(20, 20);
    matrix_ptr da = zelvo::make_matrix(20, 20), db = zelvo::make_matrix(20, 20);
    matrix_ptr dda = zelvo::make_matrix(20, 20), ddb = zelvo::make_matrix(20, 20);
    for (double t : distance_table) {
      ASSERT_EQ(zelvo::power_pam(original, t, a.get()), GSL_SUCCESS);
      ASSERT_EQ(zelvo::power_pam(&copy, 2 * t + 1, b.get()), GSL_SUCCESS);
      ASSERT_EQ(zelvo::power_pam(&copy, t, b.get()), GSL_SUCCESS);
      EXPECT_EQ(largest_difference(a.get(), b.get()), 0) << "distance " << t;
      ASSERT_EQ(zelvo::power_pam_derivatives(original, t, da.get(), dda.get()), GSL_SUCCESS);
      ASSERT_EQ(zelvo::power_pam_derivatives(&copy, t, db.get(), ddb.get()), GSL_SUCCESS);
      EXPECT_EQ(largest_difference(da.get(), db.get()), 0) << "distance " << t;
      EXPECT_EQ(largest_difference(dda.get(), ddb.get()), 0) << "distance " << t;
    }
  }
}

TEST(PamRealPath, BundledModelsGiveTheComplexPathsNumbers) {
  zelvo::GslHandlerScope scope;
  for (const Bundled& model : bundled_models) {
    matrix_ptr P = from_rows(model.values, 20);
    zelvo::PamDecomposition real, complex;
    ASSERT_EQ(zelvo::decompose_pam(P.get(), &real), GSL_SUCCESS);
    ASSERT_EQ(zelvo::decompose_pam_complex(P.get(), &complex), GSL_SUCCESS);
    EXPECT_TRUE(real.reversible) << model.name;
    EXPECT_FALSE(complex.reversible) << model.name;
    matrix_ptr a = zelvo::make_matrix(20, 20), b = zelvo::make_matrix(20, 20);
    for (double t : distance_table) {
      const std::string where = std::string(model.name) + " at distance " + std::to_string(t);
      ASSERT_EQ(zelvo::power_pam(&real, t, a.get()), GSL_SUCCESS) << where;
      ASSERT_EQ(zelvo::power_pam(&complex, t, b.get()), GSL_SUCCESS) << where;
      EXPECT_LE(largest_difference(a.get(), b.get()), 1e-12) << where;
      // PAMn takes the real path for these matrices.
      matrix_ptr exported = power(P.get(), t);
      EXPECT_EQ(largest_difference(a.get(), exported.get()), 0) << where;
      // The off-diagonal entries of a short distance, of size t, are formed
      // without the 1 of the diagonal on both paths and agree to a
      // rounding of their own size, not of 1 (the likelihoods take their
      // logs). Rows sum to 1 up to the complex path's rounding of the
      // stationary eigenvalue, which its power multiplies by t.
      for (std::size_t i = 0; i < 20; ++i) {
        double row = 0;
        for (std::size_t j = 0; j < 20; ++j) {
          const double x = gsl_matrix_get(a.get(), i, j), y = gsl_matrix_get(b.get(), i, j);
          row += x;
          EXPECT_GE(x, 0) << where;
          if (i != j && t <= 1e-3) EXPECT_NEAR(x, y, 1e-13 * t) << where;
        }
        EXPECT_NEAR(row, 1, 1e-13 + 4e-15 * t) << where;
      }
    }
  }
}

// Independent of either decomposition: the power at 1 is the matrix, and at
// 16 it is the matrix squared four times.
TEST(PamRealPath, WholePowersOfTheBundledModelsAreProducts) {
  for (const Bundled& model : bundled_models) {
    matrix_ptr P = from_rows(model.values, 20);
    matrix_ptr sixteen = product(P.get(), P.get());
    for (int k = 1; k < 4; ++k) sixteen = product(sixteen.get(), sixteen.get());
    EXPECT_LE(largest_difference(power(P.get(), 1).get(), P.get()), 2e-15) << model.name;
    EXPECT_LE(largest_difference(power(P.get(), 16).get(), sixteen.get()), 5e-14) << model.name;
    // Far out, 4096 = 2^12: the real path is at least as close to the
    // squarings as the complex one.
    matrix_ptr far = std::move(sixteen);
    for (int k = 4; k < 12; ++k) far = product(far.get(), far.get());
    zelvo::PamDecomposition complex;
    ASSERT_EQ(zelvo::decompose_pam_complex(P.get(), &complex), GSL_SUCCESS);
    matrix_ptr by_complex = zelvo::make_matrix(20, 20);
    ASSERT_EQ(zelvo::power_pam(&complex, 4096, by_complex.get()), GSL_SUCCESS);
    const double real_error = largest_difference(power(P.get(), 4096).get(), far.get());
    const double complex_error = largest_difference(by_complex.get(), far.get());
    EXPECT_LE(real_error, std::max(complex_error, 3e-13)) << model.name;
  }
}

// P'(t) and P''(t) on the real path against the complex path's and against
// central differences of the power itself.
TEST(PamRealPath, DerivativesMatchTheComplexPathAndDifferences) {
  zelvo::GslHandlerScope scope;
  for (const Bundled& model : bundled_models) {
    matrix_ptr P = from_rows(model.values, 20);
    zelvo::PamDecomposition real, complex;
    ASSERT_EQ(zelvo::decompose_pam(P.get(), &real), GSL_SUCCESS);
    ASSERT_EQ(zelvo::decompose_pam_complex(P.get(), &complex), GSL_SUCCESS);
    matrix_ptr d1 = zelvo::make_matrix(20, 20), d2 = zelvo::make_matrix(20, 20);
    matrix_ptr c1 = zelvo::make_matrix(20, 20), c2 = zelvo::make_matrix(20, 20);
    matrix_ptr up = zelvo::make_matrix(20, 20), down = zelvo::make_matrix(20, 20);
    matrix_ptr mid = zelvo::make_matrix(20, 20);
    for (double t : {1e-6, 0.5, 7.3, 250.0, 2000.0}) {
      const std::string where = std::string(model.name) + " at distance " + std::to_string(t);
      ASSERT_EQ(zelvo::power_pam_derivatives(&real, t, d1.get(), d2.get()), GSL_SUCCESS);
      ASSERT_EQ(zelvo::power_pam_derivatives(&complex, t, c1.get(), c2.get()), GSL_SUCCESS);
      EXPECT_LE(largest_difference(d1.get(), c1.get()), 1e-13) << where;
      EXPECT_LE(largest_difference(d2.get(), c2.get()), 1e-14) << where;
      // First order alone leaves the second untouched.
      gsl_matrix_set_all(c2.get(), -7);
      ASSERT_EQ(zelvo::power_pam_derivatives(&real, t, c1.get(), nullptr), GSL_SUCCESS);
      EXPECT_EQ(largest_difference(d1.get(), c1.get()), 0) << where;
      const double h = std::min(1e-3, t / 4);
      zelvo::power_pam(&real, t + h, up.get());
      zelvo::power_pam(&real, t - h, down.get());
      zelvo::power_pam(&real, t, mid.get());
      for (std::size_t k = 0; k < 400; ++k) {
        const double slope = (up->data[k] - down->data[k]) / (2 * h);
        const double curve = (up->data[k] - 2 * mid->data[k] + down->data[k]) / (h * h);
        EXPECT_NEAR(d1->data[k], slope, 1e-9 + 1e-6 * std::fabs(slope)) << where;
        if (h > 1e-4) EXPECT_NEAR(d2->data[k], curve, 1e-8 + 1e-4 * std::fabs(curve)) << where;
      }
    }
  }
}

// Matrices the real path must refuse, each then powered exactly as the
// complex path powers it (the same bits), failures included.
TEST(PamRealPath, OtherMatricesKeepTheComplexPath) {
  matrix_ptr rounded = from_rows(bundled::dayhoff, 20);
  // Printed to five digits, as a published table: no longer reversible
  // within rounding.
  for (std::size_t k = 0; k < 400; ++k) {
    rounded->data[k] = std::round(rounded->data[k] * 1e5) / 1e5;
  }
  struct Case {
    const char* what;
    matrix_ptr P;
  };
  Case cases[] = {
      // A drift around a cycle: stationary vector uniform, flow one way.
      {"cyclic drift", square(3, {0.8, 0.15, 0.05, 0.05, 0.8, 0.15, 0.15, 0.05, 0.8})},
      // Reversible, but with eigenvalue -1: no real square root.
      {"exchange", square(2, {0, 1, 1, 0})},
      // Reversible, eigenvalue 0.
      {"projection", square(2, {0.5, 0.5, 0.5, 0.5})},
      // Every vector is stationary: no single frequency vector.
      {"identity", identity(3)},
      // Symmetric, but its rows do not sum to 1: it has no stationary
      // vector to take D from, so the real path leaves it alone.
      {"symmetric, rows short of 1", square(2, {0.5, 0.1, 0.1, 0.3})},
      {"rounded dayhoff", std::move(rounded)},
  };
  for (Case& c : cases) {
    const std::size_t n = c.P->size1;
    zelvo::GslHandlerScope scope;
    zelvo::clear_gsl_error();
    zelvo::PamDecomposition chosen, complex;
    ASSERT_EQ(zelvo::decompose_pam(c.P.get(), &chosen), GSL_SUCCESS) << c.what;
    // Refusing the real path reports nothing.
    EXPECT_EQ(zelvo::take_gsl_error(), "") << c.what;
    EXPECT_FALSE(chosen.reversible) << c.what;
    ASSERT_EQ(zelvo::decompose_pam_complex(c.P.get(), &complex), GSL_SUCCESS) << c.what;
    matrix_ptr a = zelvo::make_matrix(n, n), b = zelvo::make_matrix(n, n);
    for (double t : {0.5, 2.0, 7.3, 250.0}) {
      zelvo::clear_gsl_error();
      const int status_a = zelvo::power_pam(&chosen, t, a.get());
      const std::string error_a = zelvo::take_gsl_error();
      const int status_b = zelvo::power_pam(&complex, t, b.get());
      const std::string error_b = zelvo::take_gsl_error();
      EXPECT_EQ(status_a, status_b) << c.what << " at " << t;
      EXPECT_EQ(error_a, error_b) << c.what << " at " << t;
      for (std::size_t k = 0; k < n * n; ++k) {
        if (std::isnan(b->data[k])) {
          EXPECT_TRUE(std::isnan(a->data[k])) << c.what << " at " << t;
        } else {
          EXPECT_EQ(a->data[k], b->data[k]) << c.what << " at " << t;
        }
      }
    }
  }
  // The exchange matrix still fails its realness check at a half.
  std::string error;
  matrix_ptr half = power(square(2, {0, 1, 1, 0}).get(), 0.5, &error);
  EXPECT_NE(error.find("distance 0.5"), std::string::npos) << error;
  EXPECT_TRUE(std::isnan(gsl_matrix_get(half.get(), 0, 1)));
}

// A distance that is no number fails on the real path as on the complex
// one: a NaN block and a GSL_EDOM report naming the distance.
TEST(PamRealPath, ANanDistanceIsReportedOnTheRealPath) {
  matrix_ptr P = reversible_chain();
  zelvo::PamDecomposition pam;
  ASSERT_EQ(zelvo::decompose_pam(P.get(), &pam), GSL_SUCCESS);
  ASSERT_TRUE(pam.reversible);
  matrix_ptr out = zelvo::make_matrix(4, 4);
  zelvo::GslHandlerScope scope;
  zelvo::clear_gsl_error();
  EXPECT_EQ(zelvo::power_pam(&pam, std::nan(""), out.get()), GSL_EDOM);
  EXPECT_NE(zelvo::take_gsl_error().find("distance nan"), std::string::npos);
  for (std::size_t k = 0; k < 16; ++k) EXPECT_TRUE(std::isnan(out->data[k]));
}

}  // namespace
