// Rate variation among sites: the discrete gamma category means against
// numerical integration of the gamma density, the mixture of matrix powers
// against the direct sum of powers, and the evaluator with rate categories
// against the reference recursions run on the directly mixed matrices,
// value and gradient (the shape's included) alike.
#include <gtest/gtest.h>

#include <gsl/gsl_integration.h>
#include <gsl/gsl_sf_gamma.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "exports.h"
#include "matrix/pam.h"
#include "matrix/pam_mixture.h"
#include "models/pair_evaluator.h"
#include "models/tkf91.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gamma_categories.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "random_models.h"

namespace {

using zelvo::ModelPoint;
using zelvo::PairEvaluator;
using zelvo::PairModelKind;

// The seed is fixed, so a failing run repeats with the same models and sequences. Tests that add 1
// or 2 to it draw other inputs than those that use it as it stands.
constexpr unsigned kSeed = 20261224;
using test_models::kAlphabet;

::testing::AssertionResult close(double a, double b, double relative, double absolute = 0) {
  // The larger magnitude scales the relative bound, so the order of a and b does not matter; the
  // absolute part decides when both are near 0. For 1 against 1.0001 with relative 1e-3, the gap
  // 1e-4 is below 1.0001e-3 and passes. A NaN on either side makes the comparison false and so
  // fails.
  if (std::fabs(a - b) <= relative * std::fmax(std::fabs(a), std::fabs(b)) + absolute) {
    return ::testing::AssertionSuccess();
  }
  char text[160];
  std::snprintf(text, sizeof text, "%.15g against %.15g", a, b);
  return ::testing::AssertionFailure() << text;
}

// The gamma density with shape a and rate a (mean 1), and x times it.
struct Density {
  double a;
  bool times_x;
};

double density(double x, void* p) {
  const Density* d = static_cast<Density*>(p);
  // Returning 0 here keeps log(x) away from 0 and below; written as a negation, the test catches a
  // NaN x too.
  if (!(x > 0)) return 0;
  // The sum is taken in logs, so a^a and Gamma(a) are never formed on their own: at shape 60 they
  // are near 5e106 and 1.4e80, yet their quotient is moderate.
  const double log_f = d->a * std::log(d->a) + (d->a - 1) * std::log(x) - d->a * x -
                       std::lgamma(d->a);
  return std::exp(log_f) * (d->times_x ? x : 1.0);
}

// The integral of the density (or of x times it) over [lo, hi] by adaptive
// quadrature, which copes with the density's singularity at 0 for a < 1.
double integral(double a, bool times_x, double lo, double hi) {
  Density d{a, times_x};
  // f keeps a pointer to the local d, so d has to live until the quadrature returns.
  gsl_function f{&density, &d};
  // The 2000 subintervals allocated here are the same limit both quadrature calls pass; GSL
  // refuses a limit above the size of the workspace.
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(2000);
  double value = 0, error = 0;
  // An infinite upper end needs the routine for half-infinite ranges. Both calls set the absolute
  // tolerance to 0, so only the relative 1e-13 counts and tiny integrals near 0 keep their digits.
  if (std::isinf(hi)) {
    gsl_integration_qagiu(&f, lo, 0, 1e-13, 2000, w, &value, &error);
  } else {
    gsl_integration_qags(&f, lo, hi, 0, 1e-13, 2000, w, &value, &error);
  }
  gsl_integration_workspace_free(w);
  return value;
}

// The p quantile by bisection on the integrated density.
double quantile_by_integration(double a, double p) {
  // The upper end doubles until the mass below it reaches p, so [lo, hi] brackets the quantile. p
  // has to be below 1; the caller asks for (k + 1) / K only while k + 1 < K.
  double lo = 0, hi = 1;
  while (integral(a, false, 0, hi) < p) hi *= 2;
  // The width is measured against hi, not against 1, because quantiles can be tiny: for shape 0.2
  // and p = 1/8 it is about 1e-4. The cap of 200 halvings ends the loop if rounding keeps the
  // width above the bound.
  for (int i = 0; i < 200 && hi - lo > 1e-15 * hi; ++i) {
    // Too little mass below mid means the quantile lies above it, so lo moves up; otherwise hi
    // moves down. The bracket holds after each step.
    const double mid = 0.5 * (lo + hi);
    (integral(a, false, 0, mid) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(GammaCategories, MeansMatchIntegrationOfTheDensity) {
  zelvo::GslHandlerScope handler;
  gsl_set_error_handler_off();  // the quadrature's own warnings are not failures here
  const double shapes[] = {0.2, 0.5, 1, 2.5, 10, 60};
  for (double a : shapes) {
    for (int K : {2, 4, 8}) {
      const std::vector<double> rates = zelvo::gamma_category_rates(a, K);
      ASSERT_EQ(rates.size(), static_cast<std::size_t>(K));
      double lo = 0, mean = 0;
      for (int k = 0; k < K; ++k) {
        // The categories are cut at equal probabilities: for K = 4 at the quantiles 0.25, 0.5 and
        // 0.75, with the last category running to infinity.
        const double hi = k + 1 < K ? quantile_by_integration(a, (k + 1.0) / K) : INFINITY;
        // Each category has probability 1/K, so its mean is the integral of x times the density
        // divided by 1/K, hence the factor K.
        const double expected = K * integral(a, true, lo, hi);
        EXPECT_TRUE(close(rates[k], expected, 1e-8, 1e-12))
            << "shape " << a << ", K " << K << ", category " << k;
        if (k > 0) EXPECT_GT(rates[k], rates[k - 1]);
        mean += rates[k] / K;
        // The upper cut of one category is the lower cut of the next, so the ranges tile the half
        // line without gaps and each quantile is searched for once.
        lo = hi;
      }
      EXPECT_NEAR(mean, 1.0, 1e-14);
    }
  }
}

TEST(GammaCategories, UniformLimitsAndExtremeShapes) {
  zelvo::GslHandlerScope handler;
  // An infinite shape means no variation, and a single category holds the whole distribution,
  // whose mean is 1. Both must give 1 exactly, so the comparison has no tolerance.
  for (double r : zelvo::gamma_category_rates(INFINITY, 4)) EXPECT_EQ(r, 1.0);
  for (double r : zelvo::gamma_category_rates(0.3, 1)) EXPECT_EQ(r, 1.0);
  // Large shapes: every rate within a few 1/sqrt(alpha) of 1, spread as the
  // normal limit says (the outer categories' means at +-1.27 sd for K = 4).
  for (double a : {1e4, 1e6, 1e9}) {
    const std::vector<double> rates = zelvo::gamma_category_rates(a, 4);
    // A gamma with mean 1 and shape a has variance 1/a. The mean of the top quarter of a normal is
    // 4 times its density at 0.6745, 4 x 0.3178 = 1.2711 sd; at a = 1e4 the last rate is thus
    // about 1.0127.
    const double sd = 1 / std::sqrt(a);
    EXPECT_TRUE(close((rates[3] - 1) / sd, 1.2711, 0.01)) << a;
    EXPECT_TRUE(close((1 - rates[0]) / sd, 1.2711, 0.01)) << a;
  }
  // The smallest shapes: finite, increasing, mean 1, nearly all the rate in
  // the last category.
  for (double a : {1e-3, 0.01, 0.05}) {
    const std::vector<double> rates = zelvo::gamma_category_rates(a, 4);
    double mean = 0;
    for (double r : rates) {
      EXPECT_TRUE(std::isfinite(r) && r >= 0) << a;
      mean += r / 4;
    }
    EXPECT_NEAR(mean, 1.0, 1e-14) << a;
    // Four rates of mean 1 sum to 4, so a last rate above 3.9 leaves less than 0.1 for the other
    // three together.
    EXPECT_GT(rates[3], 3.9) << a;
  }
  // Arguments outside the domain are reported by an exception, not by a special value: shape 0, a
  // NaN shape, no categories, and one category more than the maximum.
  EXPECT_THROW(zelvo::gamma_category_rates(0, 4), zelvo::gsl_failure);
  EXPECT_THROW(zelvo::gamma_category_rates(NAN, 4), zelvo::gsl_failure);
  EXPECT_THROW(zelvo::gamma_category_rates(1, 0), zelvo::gsl_failure);
  EXPECT_THROW(zelvo::gamma_category_rates(1, zelvo::gamma_categories_most + 1),
               zelvo::gsl_failure);
}

TEST(GammaCategories, SlopesMatchDifferencesOfTheMeans) {
  zelvo::GslHandlerScope handler;
  for (double a : {0.1, 0.7, 3.0, 40.0}) {
    const std::vector<double> slopes = zelvo::gamma_category_rate_slopes(a, 4);
    // The step scales with the shape, so a - h stays positive and the relative error of the
    // central difference, of order (h / a)^2 = 1e-6, fits the tolerance of 1e-5.
    const double h = 1e-3 * a;
    const std::vector<double> up = zelvo::gamma_category_rates(a + h, 4),
                              down = zelvo::gamma_category_rates(a - h, 4);
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(close(slopes[k], (up[k] - down[k]) / (2 * h), 1e-5, 1e-9)) << a << " " << k;
      sum += slopes[k];
    }
    EXPECT_NEAR(sum, 0.0, 1e-8);  // the mean stays 1 at every shape
  }
}

using test_models::Model;
using test_models::reversible_model;

// (1/K) sum_k PAMn(r_k u), each power by the exported matrix power.
zelvo::matrix_ptr direct_mixture(const gsl_matrix* one_unit, double u,
                                 const std::vector<double>& rates) {
  const std::size_t n = one_unit->size1;
  zelvo::matrix_ptr sum = zelvo::make_matrix(n, n), power = zelvo::make_matrix(n, n);
  gsl_matrix_set_zero(sum.get());
  for (double r : rates) {
    PAMn(one_unit, r * u, power.get());
    // The weight 1/K goes on each power before it is added, so the sum is already the mean when
    // the loop ends, and its rows sum to 1 if those of the powers do.
    gsl_matrix_scale(power.get(), 1.0 / rates.size());
    gsl_matrix_add(sum.get(), power.get());
  }
  return sum;
}

TEST(RateMixture, EqualsTheDirectSumOfPowersWithItsDerivatives) {
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const Model m = reversible_model(rng);
  zelvo::PamDecomposition pam;
  ASSERT_EQ(zelvo::decompose_pam(m.one_unit.get(), &pam), GSL_SUCCESS);
  const int n = kAlphabet;
  zelvo::MixtureScratch scratch;
  zelvo::matrix_ptr S = zelvo::make_matrix(n, n), dS = zelvo::make_matrix(n, n),
                    ddS = zelvo::make_matrix(n, n), A = zelvo::make_matrix(n, n);
  for (double alpha : {0.08, 0.5, 2.0, 30.0}) {
    for (double u : {0.5, 40.0, 700.0}) {
      const std::vector<double> rates = zelvo::gamma_category_rates(alpha, 4);
      const std::vector<double> slopes = zelvo::gamma_category_rate_slopes(alpha, 4);
      zelvo::MixtureOutputs out;
      // The four outputs are the mixture, its first and second derivatives in u, and its
      // derivative in the shape, which also needs the slopes of the rates.
      out.value = S.get();
      out.first = dS.get();
      out.second = ddS.get();
      out.shape = A.get();
      ASSERT_EQ(zelvo::power_pam_mixture(&pam, u, rates, &slopes, &scratch, out), GSL_SUCCESS);
      const zelvo::matrix_ptr direct = direct_mixture(m.one_unit.get(), u, rates);
      // Steps are proportional to u, so the same relative accuracy holds from u = 0.5 to u = 700
      // and u - h stays positive.
      const double h = 1e-4 * u;
      const zelvo::matrix_ptr up = direct_mixture(m.one_unit.get(), u + h, rates),
                              down = direct_mixture(m.one_unit.get(), u - h, rates);
      // The second difference on a wider step, its rounding (1e-16 / h2^2)
      // in the tolerance.
      const double h2 = 1e-3 * u;
      const zelvo::matrix_ptr up2 = direct_mixture(m.one_unit.get(), u + h2, rates),
                              down2 = direct_mixture(m.one_unit.get(), u - h2, rates);
      // The shape acts on the mixture only through the rates, so the reference for its derivative
      // moves alpha, recomputes the rates and keeps u and the matrix fixed.
      const double ha = 1e-4 * alpha;
      const zelvo::matrix_ptr a_up =
          direct_mixture(m.one_unit.get(), u, zelvo::gamma_category_rates(alpha + ha, 4));
      const zelvo::matrix_ptr a_down =
          direct_mixture(m.one_unit.get(), u, zelvo::gamma_category_rates(alpha - ha, 4));
      for (int a = 0; a < n; ++a) {
        double row = 0;
        for (int b = 0; b < n; ++b) {
          const std::string where = "alpha " + std::to_string(alpha) + ", u " +
                                    std::to_string(u) + ", (" + std::to_string(a) + ", " +
                                    std::to_string(b) + ")";
          const double v = gsl_matrix_get(S.get(), a, b);
          row += v;
          EXPECT_TRUE(close(v, gsl_matrix_get(direct.get(), a, b), 1e-12, 1e-15)) << where;
          const double d1 = (gsl_matrix_get(up.get(), a, b) - gsl_matrix_get(down.get(), a, b)) /
                            (2 * h);
          // Dividing by h2^2 magnifies rounding: at u = 0.5, h2 is 5e-4 and its square 2.5e-7, so
          // the absolute tolerance 1e-15 / h2^2 becomes 4e-9.
          const double d2 = (gsl_matrix_get(up2.get(), a, b) -
                             2 * gsl_matrix_get(direct.get(), a, b) +
                             gsl_matrix_get(down2.get(), a, b)) /
                            (h2 * h2);
          const double da =
              (gsl_matrix_get(a_up.get(), a, b) - gsl_matrix_get(a_down.get(), a, b)) / (2 * ha);
          EXPECT_TRUE(close(gsl_matrix_get(dS.get(), a, b), d1, 1e-6, 1e-12)) << where;
          EXPECT_TRUE(close(gsl_matrix_get(ddS.get(), a, b), d2, 1e-3, 1e-15 / (h2 * h2)))
              << where;
          EXPECT_TRUE(close(gsl_matrix_get(A.get(), a, b), da, 1e-5, 1e-11)) << where;
        }
        // An average of matrices whose rows sum to 1 has rows that sum to 1 as well, whatever the
        // rates.
        EXPECT_NEAR(row, 1.0, 1e-11);
      }
    }
  }
}

// The remembered powers are the very numbers a fresh power gives, whatever
// was asked before at the same distance: other rates, fewer or more of the
// derivatives, or so many other distances that the distance was let go.
TEST(RateMixture, RememberedPowersEqualFreshOnesExactly) {
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const Model m = reversible_model(rng);
  zelvo::PamDecomposition pam;
  ASSERT_EQ(zelvo::decompose_pam(m.one_unit.get(), &pam), GSL_SUCCESS);
  const int n = kAlphabet;
  // The two computations get separate scratch space, so the remembering one cannot pass a
  // comparison through leftovers it shares with the fresh one.
  zelvo::MixtureScratch scratch, fresh_scratch;
  // This object lives through all the requests below; what it keeps from earlier ones is what the
  // test examines.
  zelvo::MixturePowers powers;
  // Matrices for the outputs one request asks for, and the request.
  struct Outputs {
    zelvo::matrix_ptr value, first, second, shape;
    // The view only borrows the matrices, so the Outputs it came from must outlive it. A matrix
    // that was not made shows up as a null pointer, meaning that output is not requested.
    zelvo::MixtureOutputs view() const {
      zelvo::MixtureOutputs out;
      out.value = value.get();
      out.first = first.get();
      out.second = second.get();
      out.shape = shape.get();
      return out;
    }
  };
  // Order 0 asks for the value alone, order 1 adds the first derivative and order 2 the second;
  // the shape derivative is chosen separately.
  const auto outputs = [&](int order, bool shape) {
    Outputs out;
    out.value = zelvo::make_matrix(n, n);
    if (order > 0) out.first = zelvo::make_matrix(n, n);
    if (order > 1) out.second = zelvo::make_matrix(n, n);
    if (shape) out.shape = zelvo::make_matrix(n, n);
    return out;
  };
  const auto same = [&](const gsl_matrix* x, const gsl_matrix* y) {
    // Both sides are built from the same request, so an output absent on one side is absent on the
    // other, and there is nothing to compare.
    if (!x) return true;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        // Exact equality without a tolerance: a difference in the last bit fails, and so does a
        // NaN, which is not equal even to itself.
        if (!(gsl_matrix_get(x, a, b) == gsl_matrix_get(y, a, b))) return false;
      }
    }
    return true;
  };
  struct Ask {
    double u, alpha;
    int order;
    bool shape;
  };
  std::vector<Ask> asks;
  // Revisits with the same and with other rates, with more and with fewer
  // outputs, then twenty other distances and the first ones again.
  for (double alpha : {0.5, 2.0, 0.5}) {
    // The orders rise from 0 to 2 and fall back to 0, so a revisit needs first more than is
    // already there and then less; alpha goes from 0.5 to 2 and back, so the rates change and
    // return.
    for (int order : {0, 1, 2, 0}) asks.push_back({40.0, alpha, order, false});
    asks.push_back({40.0, alpha, 1, true});
    asks.push_back({40.0, alpha, 1, false});
  }
  asks.push_back({1.0, 1.0, 0, false});  // one category: the plain power
  // The distances run from 3 to 3 + 17 x 19 = 326, with the orders cycling through 0, 1, 2 and the
  // shape derivative asked on every even k.
  for (int k = 0; k < 20; ++k) asks.push_back({3.0 + 17.0 * k, 2.0, k % 3, k % 2 == 0});
  // 40 was last asked for before the twenty others, while 3 and 20 are the first two of them (k =
  // 0 and 1).
  for (double u : {40.0, 3.0, 20.0}) asks.push_back({u, 2.0, 1, true});
  for (const Ask& ask : asks) {
    // Distance 1 marks the single-category request; no other request uses it, since the others are
    // at 40 or 3 + 17k. Its rate is 1 at every shape, hence the slope 0 below.
    const int categories = ask.u == 1.0 ? 1 : 4;
    const std::vector<double> rates = categories == 1 ? std::vector<double>{1.0}
                                                       : zelvo::gamma_category_rates(ask.alpha, 4);
    const std::vector<double> slopes = categories == 1
                                           ? std::vector<double>{0.0}
                                           : zelvo::gamma_category_rate_slopes(ask.alpha, 4);
    const Outputs kept_matrices = outputs(ask.order, ask.shape);
    const Outputs fresh_matrices = outputs(ask.order, ask.shape);
    const zelvo::MixtureOutputs kept = kept_matrices.view(), fresh = fresh_matrices.view();
    ASSERT_EQ(powers.power(&pam, ask.u, rates, &slopes, &scratch, kept), GSL_SUCCESS);
    ASSERT_EQ(zelvo::power_pam_mixture(&pam, ask.u, rates, &slopes, &fresh_scratch, fresh),
              GSL_SUCCESS);
    const std::string where = "u " + std::to_string(ask.u) + ", alpha " +
                              std::to_string(ask.alpha) + ", order " + std::to_string(ask.order);
    EXPECT_TRUE(same(kept.value, fresh.value)) << where;
    EXPECT_TRUE(same(kept.first, fresh.first)) << where;
    EXPECT_TRUE(same(kept.second, fresh.second)) << where;
    EXPECT_TRUE(same(kept.shape, fresh.shape)) << where;
  }
}

// The evaluator with rate categories against the reference recursions run
// on the directly mixed matrices.
struct Fixture {
  Model model;
  std::vector<int> seq1, seq2;
  double L;
  int categories;
};

// x holds the parameters in the order of ModelPoint: distance, mu, r, Ps, Kf, shape. The
// categories enter only through the mixed matrices; the recursions themselves still take the
// unscaled distance x[0] as their time.
double reference_negloglik(const Fixture& f, PairModelKind kind, const double* x) {
  const std::vector<double> rates = zelvo::gamma_category_rates(x[zelvo::p_gamma_shape],
                                                                f.categories);
  const zelvo::matrix_ptr S1 = direct_mixture(f.model.one_unit.get(), x[zelvo::p_distance], rates);
  const int len1 = static_cast<int>(f.seq1.size()), len2 = static_cast<int>(f.seq2.size());
  switch (kind) {
    case PairModelKind::tkf91:
      return zelvo::tkf91_reference(zelvo::Tkf91Inputs{f.seq1.data(), f.seq2.data(), len1, len2,
                                                       f.L, x[1], x[0], S1.get(),
                                                       f.model.pi.get()});
    case PairModelKind::tkf92:
      return zelvo::tkf92_reference(zelvo::Tkf92Inputs{f.seq1.data(), f.seq2.data(), len1, len2,
                                                       f.L, x[1], x[2], x[0], S1.get(),
                                                       f.model.pi.get()});
    case PairModelKind::tkf92hg: {
      // The second matrix is mixed at Kf times the distance with the same rates: with distance 60
      // and Kf 3 it is the mixture at 180.
      const zelvo::matrix_ptr S2 =
          direct_mixture(f.model.one_unit.get(), x[zelvo::p_Kf] * x[0], rates);
      return zelvo::tkf92hg_reference(zelvo::Tkf92hgInputs{
          f.seq1.data(), f.seq2.data(), len1, len2, f.L, x[1], x[2], x[3], x[0], S1.get(),
          S2.get(), f.model.pi.get()});
    }
  }
  // Reached only for a kind outside the three above; the NaN then fails every comparison made with
  // close.
  return NAN;
}

std::pair<std::vector<int>, std::vector<int>> related_pair(std::mt19937& rng, int len1,
                                                           int len2) {
  std::uniform_int_distribution<int> code(0, kAlphabet - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> a(len1), b(len2);
  for (int& x : a) x = code(rng);
  // Each position within the first sequence's length copies its residue with probability 0.7 and
  // is otherwise drawn at random, which can still hit the same code. Positions past len1 are
  // always random, and no gaps are placed.
  for (int j = 0; j < len2; ++j) b[j] = j < len1 && u(rng) < 0.7 ? a[j] : code(rng);
  return {a, b};
}

const char* model_name(PairModelKind m) {
  return m == PairModelKind::tkf91 ? "TKF91" : m == PairModelKind::tkf92 ? "TKF92" : "TKF92HG";
}

struct RateCase {
  const char* what;
  int len1, len2, categories;
  double distance, mu, r, Ps, Kf, shape;
};

const RateCase kRateCases[] = {
    {"strong variation", 40, 44, 4, 60, 0.02, 0.5, 0.7, 3, 0.3},
    {"moderate variation, 8 categories", 35, 30, 8, 120, 0.01, 0.4, 0.6, 2, 1.5},
    {"weak variation", 30, 33, 4, 25, 0.02, 0.6, 0.5, 4, 40},
    {"two categories, large distance", 25, 28, 2, 900, 0.005, 0.5, 0.5, 1.5, 0.8},
    {"smallest fitted shape", 30, 31, 4, 50, 0.02, 0.5, 0.5, 3, 0.05},
};

class RateEvaluatorTable : public ::testing::TestWithParam<PairModelKind> {};

TEST_P(RateEvaluatorTable, ValueAndEveryGradientEntryMatchTheReferenceOnMixedMatrices) {
  const PairModelKind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed + 1);
  for (const RateCase& c : kRateCases) {
    // The sequences and L start empty and are filled just below, before the evaluator takes
    // pointers to them.
    Fixture f{reversible_model(rng), {}, {}, 0, c.categories};
    std::tie(f.seq1, f.seq2) = related_pair(rng, c.len1, c.len2);
    f.L = 0.5 * (c.len1 + c.len2);
    const std::string where = std::string(model_name(kind)) + ", " + c.what;
    PairEvaluator evaluator(kind, f.model.one_unit.get(), f.model.pi.get(),
                            zelvo::SequencePair{f.seq1.data(), f.seq2.data(), c.len1, c.len2},
                            f.L, c.categories);
    // The order of these six values must match the parameter indices, because the reference reads
    // them by position as well as by name.
    const ModelPoint at{{c.distance, c.mu, c.r, c.Ps, c.Kf, c.shape}};
    double gradient[zelvo::max_parameters];
    const double value = evaluator.negloglik(at);
    ASSERT_TRUE(std::isfinite(value)) << where;
    EXPECT_TRUE(close(evaluator.negloglik_gradient(at, gradient), value, 1e-10)) << where;
    EXPECT_TRUE(close(reference_negloglik(f, kind, at.values), value, 1e-9)) << where;

    // The kind's own parameters come first and the shape is added by hand, so simpler models skip
    // the parameters they lack but still have their shape entry checked.
    std::vector<int> parameters;
    for (int p = 0; p < zelvo::parameter_count(kind); ++p) parameters.push_back(p);
    parameters.push_back(zelvo::p_gamma_shape);
    for (int p : parameters) {
      // A central difference extrapolated once (Richardson), inside the domain.
      const double x = at.values[p];
      // r and Ps are bounded on both sides, so the room is the distance to the nearer of 0 and 1;
      // the others need only stay positive. For r = 0.6 the room is 0.4 and the step is min(6e-5,
      // 0.02) = 6e-5.
      const double room = p == zelvo::p_r || p == zelvo::p_Ps ? std::fmin(x, 1 - x) : x;
      const double h = std::fmin(1e-4 * x, 0.05 * room);
      const auto g = [&](double v) {
        double y[zelvo::max_parameters];
        for (int q = 0; q < zelvo::max_parameters; ++q) y[q] = at.values[q];
        y[p] = v;
        return reference_negloglik(f, kind, y);
      };
      const auto central = [&](double s) { return (g(x + s) - g(x - s)) / (2 * s); };
      // A central difference errs by about c h^2, and at half the step by c h^2 / 4; four times
      // the second minus the first cancels that term and leaves three times the derivative.
      const double numerical = (4 * central(h / 2) - central(h)) / 3;
      // Rounding in the likelihood is divided by the step, so the tolerance grows as h shrinks:
      // for a value of 500 and h = 6e-3 it is about 8e-8.
      const double floor = 1e-12 * std::fabs(value) / h;
      EXPECT_TRUE(close(gradient[p], numerical, 1e-5, floor)) << where << ", parameter " << p;
    }
    // The distance derivatives agree with the gradient's distance entry.
    double first, second;
    EXPECT_TRUE(close(evaluator.negloglik_distance_derivatives(at, &first, &second), value, 1e-10));
    EXPECT_TRUE(close(first, gradient[zelvo::p_distance], 1e-9, 1e-12)) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, RateEvaluatorTable,
                         ::testing::Values(PairModelKind::tkf91, PairModelKind::tkf92,
                                           PairModelKind::tkf92hg),
                         [](const ::testing::TestParamInfo<PairModelKind>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, which the model names satisfy.
                           return std::string(model_name(info.param));
                         });

TEST(RateEvaluator, OneCategoryOrAnInfiniteShapeIsTheModelWithoutRates) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 2);
  const Model m = reversible_model(rng);
  const auto [seq1, seq2] = related_pair(rng, 50, 47);
  // The pair holds bare pointers into seq1 and seq2, so both vectors must outlive the evaluators
  // built from it.
  const zelvo::SequencePair pair{seq1.data(), seq2.data(), 50, 47};
  for (PairModelKind kind : {PairModelKind::tkf91, PairModelKind::tkf92, PairModelKind::tkf92hg}) {
    PairEvaluator plain(kind, m.one_unit.get(), m.pi.get(), pair, 48);
    PairEvaluator one(kind, m.one_unit.get(), m.pi.get(), pair, 48, 1);
    PairEvaluator four(kind, m.one_unit.get(), m.pi.get(), pair, 48, 4);
    const ModelPoint base{{70, 0.02, 0.5, 0.6, 3, 0.4}};
    ModelPoint uniform = base, huge = base;
    uniform.values[zelvo::p_gamma_shape] = INFINITY;
    // At shape 1e13 the rates have variance 1e-13. Their mean is 1, so first-order effects cancel
    // and the likelihood moves only at about that order, well within 1e-10.
    huge.values[zelvo::p_gamma_shape] = 1e13;
    const double expected = plain.negloglik(base);
    // A single category must take exactly the same value as the evaluator built without a category
    // count, although base carries a finite shape of 0.4.
    EXPECT_EQ(one.negloglik(base), expected) << model_name(kind);
    EXPECT_TRUE(close(four.negloglik(uniform), expected, 1e-13)) << model_name(kind);
    EXPECT_TRUE(close(four.negloglik(huge), expected, 1e-10)) << model_name(kind);
    // Strong variation changes the likelihood.
    EXPECT_GT(std::fabs(four.negloglik(base) - expected), 1e-3) << model_name(kind);
    double g_plain[zelvo::max_parameters], g_uniform[zelvo::max_parameters];
    plain.negloglik_gradient(base, g_plain);
    four.negloglik_gradient(uniform, g_uniform);
    for (int p = 0; p < zelvo::parameter_count(kind); ++p) {
      EXPECT_TRUE(close(g_uniform[p], g_plain[p], 1e-10, 1e-12)) << model_name(kind) << " " << p;
    }
    // With all rates equal to 1 the likelihood no longer depends on the shape, so this entry must
    // be exactly 0, not a NaN from an infinite shape.
    EXPECT_EQ(g_uniform[zelvo::p_gamma_shape], 0.0);
    // Shapes below the smallest are outside the domain.
    ModelPoint below = base;
    // The evaluator answers a shape outside its domain with an infinite negative log-likelihood
    // instead of an exception, and a NaN shape must give the same infinity, not a NaN.
    below.values[zelvo::p_gamma_shape] = 1e-4;
    EXPECT_EQ(four.negloglik(below), INFINITY);
    below.values[zelvo::p_gamma_shape] = NAN;
    EXPECT_EQ(four.negloglik(below), INFINITY);
  }
}

}  // namespace
