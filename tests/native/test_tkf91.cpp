// The TKF91 recursion's tables and derived quantities against closed forms,
// and the exported function (the fast kernel) against the reference kernel
// over random inputs. The sum over alignments itself is checked from R
// against an enumeration of the birth-death process (tests/testthat).
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "exports.h"
#include "models/derived.h"
#include "models/tkf91.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "numeric/logspace.h"

namespace {

// A 3-letter model; the likelihood needs no stochastic matrix, but a real
// one keeps the numbers in their usual range.
struct Model {
  zelvo::matrix_ptr S = zelvo::make_matrix(3, 3);
  zelvo::vector_ptr pi = zelvo::make_vector(3);
  Model() {
    const double s[9] = {0.8, 0.15, 0.05, 0.1, 0.7, 0.2, 0.05, 0.25, 0.7};
    const double f[3] = {0.5, 0.3, 0.2};
    for (int k = 0; k < 9; ++k) S->data[k] = s[k];
    for (int k = 0; k < 3; ++k) pi->data[k] = f[k];
  }
};

zelvo::Tkf91Inputs inputs(const Model& m, const std::vector<int>& a, const std::vector<int>& b,
                          double L, double mu, double t) {
  return zelvo::Tkf91Inputs{
      a.data(),  b.data(),  static_cast<int>(a.size()), static_cast<int>(b.size()), L, mu, t,
      m.S.get(), m.pi.get()};
}

// The quantities in long double from the well-conditioned forms (expm1
// instead of 1 - exp). The library's own forms take 1 - e^x through
// log1p(-exp(x)), whose rounding is amplified by 1 / |x| when x = (lambda -
// mu) t is small, so that is the tolerance.
TEST(Tkf91Derived, LinkQuantitiesMatchTheirClosedForms) {
  for (double L : {1.0, 150.0}) {
    for (double mu : {1e-4, 0.01, 0.05}) {
      for (double t : {0.05, 10.0, 250.0, 2000.0}) {
        const double lambda = zelvo::tkf91_birth_rate(L, mu);
        EXPECT_NEAR(lambda, mu * L / (L + 1), 1e-15 * mu);
        const zelvo::LinkQuantities q = zelvo::link_quantities(lambda, mu, t);
        const long double x = (static_cast<long double>(lambda) - mu) * t;
        const long double em1 = std::expm1(x);  // e^x - 1
        const long double beta = -em1 / ((mu - lambda) - lambda * em1);
        const long double stop = 1 - lambda * beta;
        const long double mortal_loss = -std::expm1(static_cast<long double>(-mu) * t);
        const double rel = 1e-14 / std::fmin(1.0, std::fabs(static_cast<double>(x)));
        const auto near = [&](double got, long double want, double tolerance, const char* what) {
          EXPECT_NEAR(got, static_cast<double>(want), tolerance)
              << what << " at L " << L << ", mu " << mu << ", t " << t;
        };
        near(q.beta, beta, rel * beta, "beta");
        near(q.log_mu_beta, std::log(mu * beta), rel, "log(mu beta)");
        near(q.log_lambda_beta, std::log(lambda * beta), rel, "log(lambda beta)");
        near(q.log_ratio, std::log(static_cast<long double>(lambda) / mu), 1e-14, "log ratio");
        near(q.E0, std::log((1 - static_cast<long double>(lambda) / mu) * stop), rel, "E0");
        near(q.pH, std::exp(static_cast<long double>(-mu) * t) * stop, rel, "pH");
        // pN = (1 - lambda beta)(1 - e^{-mu t} - mu beta) cancels when t is small.
        near(q.pN, stop * (mortal_loss - mu * beta), rel * mu * beta, "pN");
      }
    }
  }
}

TEST(Tkf91Tables, BoundaryLinesAreTheirClosedForms) {
  Model m;
  const std::vector<int> a = {0, 2, 1, 1};
  const std::vector<int> b = {2, 0, 0};
  const double L = 3, mu = 0.02, t = 40;
  const zelvo::Tkf91Tables tables = zelvo::tkf91_reference_tables(inputs(m, a, b, L, mu, t));
  const zelvo::LinkQuantities q = zelvo::link_quantities(zelvo::tkf91_birth_rate(L, mu), mu, t);
  const double ratio = q.lambda / mu;
  EXPECT_DOUBLE_EQ(tables.M(0, 0), q.E0);
  EXPECT_EQ(tables.D(0, 0), zelvo::neg_inf);
  EXPECT_EQ(tables.I(0, 0), zelvo::neg_inf);
  double p = (1 - ratio) * (1 - q.lambda * q.beta);
  for (int i = 1; i <= 4; ++i) {
    p *= ratio * mu * q.beta * m.pi->data[a[i - 1]];
    EXPECT_NEAR(tables.D(i, 0), std::log(p), 1e-12) << i;
    EXPECT_EQ(tables.M(i, 0), zelvo::neg_inf);
    EXPECT_EQ(tables.I(i, 0), zelvo::neg_inf);
  }
  p = (1 - ratio) * (1 - q.lambda * q.beta);
  for (int j = 1; j <= 3; ++j) {
    p *= q.lambda * q.beta * m.pi->data[b[j - 1]];
    EXPECT_NEAR(tables.I(0, j), std::log(p), 1e-12) << j;
    EXPECT_EQ(tables.M(0, j), zelvo::neg_inf);
    EXPECT_EQ(tables.D(0, j), zelvo::neg_inf);
  }
}

TEST(Tkf91Tables, InsertionsNeverFollowADeletionInColumnOne) {
  // I(i, 1) would need M(i, 0) or I(i, 0), and both are impossible: the
  // cell is -infinity, not the NaN of -inf - -inf.
  Model m;
  const std::vector<int> a = {0, 1, 2, 0, 1};
  const std::vector<int> b = {1, 2};
  const zelvo::Tkf91Tables tables = zelvo::tkf91_reference_tables(inputs(m, a, b, 5, 0.01, 100));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tables.I(i, 1), zelvo::neg_inf) << i;
  for (int i = 1; i <= 5; ++i) {
    for (int j = 1; j <= 2; ++j) {
      EXPECT_TRUE(std::isfinite(tables.D(i, j))) << i << ", " << j;
      EXPECT_TRUE(std::isfinite(tables.M(i, j))) << i << ", " << j;
    }
  }
  EXPECT_TRUE(std::isfinite(tables.I(2, 2)));
}

TEST(Tkf91Tables, EmptySequencesEndAtTheBoundary) {
  Model m;
  const std::vector<int> none;
  const std::vector<int> a = {2, 1};
  const double L = 3, mu = 0.02, t = 40;
  const zelvo::LinkQuantities q = zelvo::link_quantities(zelvo::tkf91_birth_rate(L, mu), mu, t);
  EXPECT_DOUBLE_EQ(zelvo::tkf91_reference(inputs(m, none, none, L, mu, t)), -q.E0);
  const zelvo::Tkf91Tables deleted = zelvo::tkf91_reference_tables(inputs(m, a, none, L, mu, t));
  EXPECT_DOUBLE_EQ(deleted.negloglik, -deleted.D(2, 0));
  const zelvo::Tkf91Tables inserted = zelvo::tkf91_reference_tables(inputs(m, none, a, L, mu, t));
  EXPECT_DOUBLE_EQ(inserted.negloglik, -inserted.I(0, 2));
}

TEST(Tkf91Likelihood, ExportedFunctionAgreesWithTheReferenceOnRandomInputs) {
  Model m;
  std::mt19937 rng(20240613);
  std::uniform_int_distribution<int> code(0, 2), length(0, 12);
  std::uniform_real_distribution<double> log_mu(std::log(1e-4), std::log(0.1)),
      log_t(std::log(0.05), std::log(2000.0)), log_L(0.0, std::log(500.0));
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<int> a(length(rng)), b(length(rng));
    for (int& x : a) x = code(rng);
    for (int& x : b) x = code(rng);
    const double L = std::exp(log_L(rng)), mu = std::exp(log_mu(rng)), t = std::exp(log_t(rng));
    const double reference = zelvo::tkf91_reference(inputs(m, a, b, L, mu, t));
    const double exported =
        TKF91LikelihoodFunction(a.data(), b.data(), L, mu, t, m.S.get(), m.pi.get(),
                                static_cast<int>(a.size()), static_cast<int>(b.size()));
    ASSERT_TRUE(std::isfinite(reference)) << "trial " << trial;
    EXPECT_NEAR(exported, reference, 1e-12 * std::fabs(reference)) << "trial " << trial;
  }
}

TEST(Tkf91Likelihood, ImpossiblePairsArePositiveInfinity) {
  Model m;
  m.pi->data[2] = 0;  // residue 2 never occurs at equilibrium
  const auto nll = [&](const std::vector<int>& a, const std::vector<int>& b) {
    return TKF91LikelihoodFunction(a.data(), b.data(), 5, 0.01, 50, m.S.get(), m.pi.get(),
                                   static_cast<int>(a.size()), static_cast<int>(b.size()));
  };
  // An ancestor holding it has probability 0.
  EXPECT_EQ(nll({0, 2}, {0, 1}), zelvo::pos_inf);
  EXPECT_EQ(nll({2}, {}), zelvo::pos_inf);
  // In the descendant only a substitution can produce it: possible from 0
  // and 1 until the matrix forbids 0 -> 2.
  EXPECT_TRUE(std::isfinite(nll({0}, {2})));
  gsl_matrix_set(m.S.get(), 0, 2, 0);
  EXPECT_EQ(nll({0}, {2}), zelvo::pos_inf);
  EXPECT_EQ(nll({0, 0}, {2, 1}), zelvo::pos_inf);
  EXPECT_TRUE(std::isfinite(nll({1}, {2})));
  EXPECT_EQ(nll({}, {2}), zelvo::pos_inf);
}

}  // namespace
