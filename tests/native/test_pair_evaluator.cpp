// The pair evaluator against the plain reference recursions: its value
// equals the fast kernel's, its gradient and distance derivatives equal
// Richardson-extrapolated differences of the reference recursion (on
// matrices powered by the exported matrix power), over one table of cases
// per model that reaches the parameters' bounds, tiny and large distances,
// single residues and very unequal lengths.
#include <gtest/gtest.h>

#include <gsl/gsl_blas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "exports.h"
#include "matrix/pam.h"
#include "models/pair_evaluator.h"
#include "models/spare_workspaces.h"
#include "models/tkf91.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "random_models.h"

namespace {

using zelvo::ModelPoint;
using zelvo::PairEvaluator;
using zelvo::PairModelKind;

constexpr unsigned kSeed = 20261223;
using test_models::kAlphabet;

using test_models::Model;
using test_models::reversible_model;

// seq2 a mutated copy of seq1 cut or extended to its length, so that the
// pair is related as real pairs are.
std::pair<std::vector<int>, std::vector<int>> related_pair(std::mt19937& rng, int len1,
                                                           int len2) {
  std::uniform_int_distribution<int> code(0, kAlphabet - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> a(len1), b(len2);
  for (int& x : a) x = code(rng);
  for (int j = 0; j < len2; ++j) b[j] = j < len1 && u(rng) < 0.7 ? a[j] : code(rng);
  return {a, b};
}

struct Case {
  const char* what;
  int len1, len2;
  double distance, mu, r, Ps, Kf;
};

// r is used by the fragment models, Ps and Kf by TKF92HG.
const Case kCases[] = {
    {"ordinary", 40, 45, 30, 0.02, 0.5, 0.7, 3},
    {"single residues", 1, 1, 20, 0.05, 0.3, 0.4, 2},
    {"one residue against thirty", 1, 30, 50, 0.01, 0.6, 0.5, 5},
    {"unequal lengths 5 x 300", 5, 300, 80, 0.01, 0.4, 0.6, 2.5},
    {"unequal lengths 300 x 5", 300, 5, 80, 0.01, 0.4, 0.6, 2.5},
    {"r near 0", 30, 28, 40, 0.02, 1e-6, 0.5, 3},
    {"r near 1", 30, 33, 40, 0.02, 1 - 1e-6, 0.5, 3},
    {"mu near 0", 30, 31, 40, 1e-7, 0.5, 0.5, 3},
    {"large mu", 30, 24, 40, 2, 0.5, 0.5, 3},
    {"Ps exactly 0", 30, 31, 40, 0.02, 0.5, 0, 3},
    {"Ps exactly 1", 30, 31, 40, 0.02, 0.5, 1, 3},
    {"Kf near 1", 30, 31, 40, 0.02, 0.5, 0.5, 1 + 1e-6},
    {"Kf below 1", 30, 31, 40, 0.02, 0.5, 0.5, 0.2},
    {"distance 1e-3", 25, 25, 1e-3, 0.02, 0.5, 0.5, 3},
    {"distance 1e-6", 25, 25, 1e-6, 0.02, 0.5, 0.5, 3},
    {"distance 0.05", 25, 26, 0.05, 0.02, 0.5, 0.5, 3},
    {"large distance", 40, 35, 1500, 0.005, 0.5, 0.5, 1.5},
    {"long pair", 300, 280, 60, 0.01, 0.5, 0.7, 2},
    // Weights far below what one scale per cell carries: the numbers that
    // keep their own exponents take over.
    {"mu 1e-200", 20, 24, 40, 1e-200, 0.5, 0.5, 3},
    {"distance 1e-130", 20, 20, 1e-130, 0.02, 0.5, 0.5, 3},
};

// The bounds of each parameter, for the difference steps.
const double kLower[] = {0, 0, 0, 0, 0};
const double kUpper[] = {INFINITY, INFINITY, 1, 1, INFINITY};

struct Fixture {
  Model model;
  std::vector<int> seq1, seq2;
  double L;
};

// The reference recursion at a point, its matrices from the exported power.
double reference_negloglik(const Fixture& f, PairModelKind kind, const double* x) {
  const int n = kAlphabet;
  zelvo::matrix_ptr S1 = zelvo::make_matrix(n, n);
  PAMn(f.model.one_unit.get(), x[zelvo::p_distance], S1.get());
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
      zelvo::matrix_ptr S2 = zelvo::make_matrix(n, n);
      PAMn(f.model.one_unit.get(), x[zelvo::p_Kf] * x[0], S2.get());
      return zelvo::tkf92hg_reference(zelvo::Tkf92hgInputs{
          f.seq1.data(), f.seq2.data(), len1, len2, f.L, x[1], x[2], x[3], x[0], S1.get(),
          S2.get(), f.model.pi.get()});
    }
  }
  return NAN;
}

// The derivative of g at x along one coordinate: a central difference
// extrapolated twice (Richardson), or a one-sided one (extrapolated once
// more) when x sits on a bound of the coordinate. The step keeps the
// points inside the domain; it is returned for the tolerance.
struct NumericalDerivative {
  double value;
  double step;
};

NumericalDerivative numerical_derivative(const std::function<double(double)>& g, double x,
                                         double lower, double upper) {
  const double room = std::fmin(x - lower, upper - x);
  if (room > 0) {
    const double h = std::fmin(1e-4 * std::fmax(std::fabs(x), 1e-3), 0.05 * room);
    auto central = [&](double s) { return (g(x + s) - g(x - s)) / (2 * s); };
    const double d1 = central(h), d2 = central(h / 2), d4 = central(h / 4);
    const double r1 = (4 * d2 - d1) / 3, r2 = (4 * d4 - d2) / 3;
    return {(16 * r2 - r1) / 15, h / 4};
  }
  const double direction = x == lower ? 1 : -1;
  const double h = 1e-4 * direction;
  auto forward = [&](double s) { return (g(x + s) - g(x)) / s; };
  const double f1 = forward(h), f2 = forward(h / 2), f4 = forward(h / 4);
  const double r1 = 2 * f2 - f1, r2 = 2 * f4 - f2;
  return {(4 * r2 - r1) / 3, std::fabs(h) / 4};
}

// The one tolerance rule of this file for derivatives: 1e-6 relative, with
// an absolute floor for a derivative near 0 of what differences of values
// of size |nll| resolve at the smallest step (their rounding, some 1e-13
// relative after a whole recursion, over the step).
::testing::AssertionResult derivatives_agree(double exact, NumericalDerivative numerical,
                                             double nll) {
  const double floor = 1e-13 * std::fabs(nll) / numerical.step;
  if (std::fabs(exact - numerical.value) <=
      1e-6 * std::fmax(std::fabs(exact), std::fabs(numerical.value)) + floor) {
    return ::testing::AssertionSuccess();
  }
  char text[200];
  std::snprintf(text, sizeof text, "exact %.12g, numerical %.12g (nll %.6g, floor %.3g)", exact,
                numerical.value, nll, floor);
  return ::testing::AssertionFailure() << text;
}

const char* parameter_name(int k) {
  static const char* names[] = {"distance", "mu", "r", "Ps", "Kf"};
  return names[k];
}

const char* model_name(PairModelKind m) {
  return m == PairModelKind::tkf91 ? "TKF91" : m == PairModelKind::tkf92 ? "TKF92" : "TKF92HG";
}

class PairEvaluatorTable : public ::testing::TestWithParam<PairModelKind> {};

TEST_P(PairEvaluatorTable, ValueGradientAndDistanceDerivativesMatchTheReference) {
  const PairModelKind kind = GetParam();
  const int k = zelvo::parameter_count(kind);
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  for (const Case& c : kCases) {
    Fixture f{reversible_model(rng), {}, {}, 0};
    std::tie(f.seq1, f.seq2) = related_pair(rng, c.len1, c.len2);
    f.L = 0.5 * (c.len1 + c.len2);
    const std::string where = std::string(model_name(kind)) + ", " + c.what;
    PairEvaluator evaluator(kind, f.model.one_unit.get(), f.model.pi.get(),
                            zelvo::SequencePair{f.seq1.data(), f.seq2.data(), c.len1, c.len2},
                            f.L);
    const ModelPoint at{{c.distance, c.mu, c.r, c.Ps, c.Kf}};
    double gradient[zelvo::max_parameters];
    const double value = evaluator.negloglik(at);
    const double with_gradient = evaluator.negloglik_gradient(at, gradient);
    ASSERT_TRUE(std::isfinite(value)) << where;
    EXPECT_NEAR(with_gradient, value, 1e-10 * std::fabs(value)) << where;
    EXPECT_NEAR(reference_negloglik(f, kind, at.values), value, 1e-9 * std::fabs(value)) << where;

    for (int p = 0; p < k; ++p) {
      const NumericalDerivative numerical = numerical_derivative(
          [&](double v) {
            double x[zelvo::max_parameters] = {c.distance, c.mu, c.r, c.Ps, c.Kf};
            x[p] = v;
            return reference_negloglik(f, kind, x);
          },
          at.values[p], kLower[p], kUpper[p]);
      EXPECT_TRUE(derivatives_agree(gradient[p], numerical, value))
          << where << ", d/d" << parameter_name(p);
    }

    double first, second;
    const double with_derivatives = evaluator.negloglik_distance_derivatives(at, &first, &second);
    EXPECT_NEAR(with_derivatives, value, 1e-10 * std::fabs(value)) << where;
    EXPECT_NEAR(first, gradient[zelvo::p_distance], 1e-9 * std::fabs(first) + 1e-12) << where;
    // The second derivative against differences of the exact first one,
    // which the line above ties to the reference.
    const NumericalDerivative numerical_second = numerical_derivative(
        [&](double t) {
          ModelPoint moved = at;
          moved.values[zelvo::p_distance] = t;
          double d1, d2;
          evaluator.negloglik_distance_derivatives(moved, &d1, &d2);
          return d1;
        },
        c.distance, 0, INFINITY);
    EXPECT_TRUE(derivatives_agree(second, numerical_second, value)) << where << ", second";
    EXPECT_EQ(evaluator.evaluations(), 3 + 6);  // three, then six for the differences
  }
}

INSTANTIATE_TEST_SUITE_P(Models, PairEvaluatorTable,
                         ::testing::Values(PairModelKind::tkf91, PairModelKind::tkf92,
                                           PairModelKind::tkf92hg),
                         [](const ::testing::TestParamInfo<PairModelKind>& info) {
                           return std::string(model_name(info.param));
                         });

}  // namespace

namespace {

// At every tiny distance the three models are finite, the fast kernels
// agree with the reference, and the likelihood moves monotonically to its
// limit (a pair that differs needs at least one change, so the negative
// log-likelihood grows without bound as the distance shrinks; an identical
// pair's goes to the finite value of no change at all).
TEST(PairEvaluatorTinyDistances, FiniteMonotoneAndFastEqualsReference) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 1);
  Fixture f{reversible_model(rng), {}, {}, 0};
  std::tie(f.seq1, f.seq2) = related_pair(rng, 30, 28);
  f.L = 29;
  const std::vector<int> same = f.seq1;
  const double distances[] = {1e-3, 1e-4, 1e-5, 1e-6, 1e-8, 1e-10, 1e-12};
  for (PairModelKind kind : {PairModelKind::tkf91, PairModelKind::tkf92, PairModelKind::tkf92hg}) {
    for (bool identical : {false, true}) {
      const std::vector<int>& seq2 = identical ? same : f.seq2;
      Fixture g{reversible_model(rng), f.seq1, seq2, f.L};
      PairEvaluator evaluator(kind, g.model.one_unit.get(), g.model.pi.get(),
                              zelvo::SequencePair{g.seq1.data(), seq2.data(),
                                                  static_cast<int>(g.seq1.size()),
                                                  static_cast<int>(seq2.size())},
                              g.L);
      double previous = identical ? INFINITY : -INFINITY;
      double last_step = INFINITY;
      for (double t : distances) {
        const ModelPoint at{{t, 0.02, 0.5, 0.5, 3}};
        const std::string where = std::string(model_name(kind)) +
                                  (identical ? ", identical" : ", related") + ", distance " +
                                  std::to_string(t);
        const double value = evaluator.negloglik(at);
        ASSERT_TRUE(std::isfinite(value)) << where;
        EXPECT_NEAR(reference_negloglik(g, kind, at.values), value, 1e-10 * std::fabs(value))
            << where;
        double gradient[zelvo::max_parameters];
        EXPECT_NEAR(evaluator.negloglik_gradient(at, gradient), value, 1e-10 * std::fabs(value))
            << where;
        if (identical) {
          // Decreasing to its limit, by less and less.
          EXPECT_LT(value, previous) << where;
          if (std::isfinite(previous)) {
            EXPECT_LT(previous - value, last_step) << where;
            last_step = previous - value;
          }
        } else {
          EXPECT_GT(value, previous) << where;
        }
        previous = value;
      }
      // Continuous at 0: the last steps of the identical pair vanish with t.
      if (identical) EXPECT_LT(last_step, 1e-8) << model_name(kind);
    }
  }
}

TEST(PairEvaluatorDomain, OutsideTheDomainEveryMethodSaysInfinity) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 2);
  Fixture f{reversible_model(rng), {}, {}, 10};
  std::tie(f.seq1, f.seq2) = related_pair(rng, 10, 12);
  PairEvaluator evaluator(PairModelKind::tkf92hg, f.model.one_unit.get(), f.model.pi.get(),
                          zelvo::SequencePair{f.seq1.data(), f.seq2.data(), 10, 12}, f.L);
  const ModelPoint outside[] = {{{0, 0.02, 0.5, 0.5, 2}},    {{-1, 0.02, 0.5, 0.5, 2}},
                                {{10, 0, 0.5, 0.5, 2}},      {{10, 0.02, 1, 0.5, 2}},
                                {{10, 0.02, -0.1, 0.5, 2}},  {{10, 0.02, 0.5, 1.5, 2}},
                                {{10, 0.02, 0.5, -0.5, 2}},  {{10, 0.02, 0.5, 0.5, 0}},
                                {{NAN, 0.02, 0.5, 0.5, 2}},  {{INFINITY, 0.02, 0.5, 0.5, 2}}};
  for (const ModelPoint& at : outside) {
    double gradient[zelvo::max_parameters], first, second;
    EXPECT_EQ(evaluator.negloglik(at), INFINITY);
    EXPECT_EQ(evaluator.negloglik_gradient(at, gradient), INFINITY);
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(std::isnan(gradient[k]));
    EXPECT_EQ(evaluator.negloglik_distance_derivatives(at, &first, &second), INFINITY);
  }
  EXPECT_EQ(evaluator.evaluations(), 30);
}

// Reused workspaces give the very same numbers, whatever came between.
TEST(PairEvaluatorReuse, RepeatedEvaluationsAreIdentical) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 3);
  Fixture f{reversible_model(rng), {}, {}, 50};
  std::tie(f.seq1, f.seq2) = related_pair(rng, 50, 60);
  PairEvaluator evaluator(PairModelKind::tkf92hg, f.model.one_unit.get(), f.model.pi.get(),
                          zelvo::SequencePair{f.seq1.data(), f.seq2.data(), 50, 60}, f.L);
  const ModelPoint a{{20, 0.02, 0.5, 0.5, 2}}, b{{200, 0.1, 0.9, 0.1, 7}};
  double g1[5], g2[5], scratch[5];
  const double v1 = evaluator.negloglik_gradient(a, g1);
  evaluator.negloglik_gradient(b, scratch);
  evaluator.negloglik(b);
  const double v2 = evaluator.negloglik_gradient(a, g2);
  EXPECT_EQ(v1, v2);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(g1[k], g2[k]);
}

// An evaluator's gradient passes take their memory from what earlier
// evaluators handed back: a pair's gradient must be the same to the bit
// whether its memory is fresh or served a longer pair of another model
// before (with blocks of another width: r near 0 against r = 0.5), and the
// memory kept stays within its bound however many evaluators hand theirs
// back.
TEST(PairEvaluatorReuse, MemoryHandedOnBetweenEvaluatorsGivesTheSameNumbers) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 4);
  const Model model = reversible_model(rng);
  const auto [a1, b1] = related_pair(rng, 40, 47);
  const auto [a2, b2] = related_pair(rng, 400, 380);
  const zelvo::SequencePair small{a1.data(), b1.data(), 40, 47},
      large{a2.data(), b2.data(), 400, 380};
  const ModelPoint points[] = {{{30, 0.02, 0.5, 0.6, 3}}, {{120, 0.001, 1e-8, 0.6, 3}}};
  for (const PairModelKind kind :
       {PairModelKind::tkf91, PairModelKind::tkf92, PairModelKind::tkf92hg}) {
    for (const ModelPoint& x : points) {
      double first[5], again[5], other[5];
      double v_first, v_again;
      {
        PairEvaluator e(kind, model.one_unit.get(), model.pi.get(), small, 45);
        v_first = e.negloglik_gradient(x, first);
      }
      for (const PairModelKind between :
           {PairModelKind::tkf92hg, PairModelKind::tkf91, PairModelKind::tkf92}) {
        PairEvaluator e(between, model.one_unit.get(), model.pi.get(), large, 390);
        e.negloglik_gradient(points[0], other);
        e.negloglik_gradient(points[1], other);
      }
      {
        PairEvaluator e(kind, model.one_unit.get(), model.pi.get(), small, 45);
        v_again = e.negloglik_gradient(x, again);
      }
      EXPECT_EQ(v_first, v_again) << model_name(kind) << ", r " << x.values[zelvo::p_r];
      for (int k = 0; k < 5; ++k) EXPECT_EQ(first[k], again[k]) << model_name(kind) << ", " << k;
    }
  }
  {
    std::vector<std::unique_ptr<PairEvaluator>> many;
    double g[5];
    for (int i = 0; i < 40; ++i) {
      many.push_back(std::make_unique<PairEvaluator>(PairModelKind::tkf92hg, model.one_unit.get(),
                                                     model.pi.get(), large, 390));
      many.back()->negloglik_gradient(points[0], g);
    }
  }
  EXPECT_GT(zelvo::spare_workspace_bytes(), 0u);
  EXPECT_LE(zelvo::spare_workspace_bytes(), zelvo::spare_bytes_most);
}

}  // namespace

namespace {

double log_uniform(std::mt19937& rng, double lo, double hi) {
  return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
}

// The property-test table of the fast kernels (test_fast_kernels.cpp): random
// lengths up to very unequal ones, random valid parameters with a fifth of
// them at an extreme (tiny and huge distances and rates, a short expected
// length, r at its ends, Ps exactly 0 or 1), here for the gradient against
// the reference recursion's differences.
TEST(PairEvaluatorProperties, RandomCasesMatchTheReference) {
  constexpr int kRandomCases = 100;
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 10);
  std::mt19937 rng(kSeed + 10);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> pick_lengths(0, 4), small(1, 4), medium(5, 40);
  for (int c = 0; c < kRandomCases; ++c) {
    int len1, len2;
    switch (pick_lengths(rng)) {
      case 0: len1 = small(rng), len2 = small(rng); break;
      case 1: len1 = small(rng), len2 = 5 * medium(rng); break;
      case 2: len1 = 5 * medium(rng), len2 = small(rng); break;
      default: len1 = medium(rng), len2 = medium(rng);
    }
    double x[zelvo::max_parameters] = {log_uniform(rng, 0.05, 2000), log_uniform(rng, 1e-3, 1),
                                       std::uniform_real_distribution<double>(0.01, 0.99)(rng),
                                       u(rng), log_uniform(rng, 0.2, 10)};
    double L = log_uniform(rng, 1, 1000);
    if (u(rng) < 0.2) {
      switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0: x[0] = log_uniform(rng, 1e-8, 1e-3); break;
        case 1: x[0] = log_uniform(rng, 2000, 1e5); break;
        case 2: x[1] = log_uniform(rng, 1e-7, 1e-4); break;
        case 3: x[1] = log_uniform(rng, 1, 50); break;
        case 4: L = log_uniform(rng, 1e-3, 1); break;
        case 5: x[2] = u(rng) < 0.5 ? 1e-6 : 1 - 1e-6; break;
        default: x[3] = u(rng) < 0.5 ? 0 : 1;
      }
    }
    Fixture f{reversible_model(rng), {}, {}, L};
    std::tie(f.seq1, f.seq2) = related_pair(rng, len1, len2);
    char what[200];
    std::snprintf(what, sizeof what,
                  "case %d: %d x %d, L %g, distance %g, mu %g, r %g, Ps %g, Kf %g", c, len1, len2,
                  L, x[0], x[1], x[2], x[3], x[4]);
    for (PairModelKind kind :
         {PairModelKind::tkf91, PairModelKind::tkf92, PairModelKind::tkf92hg}) {
      PairEvaluator evaluator(kind, f.model.one_unit.get(), f.model.pi.get(),
                              zelvo::SequencePair{f.seq1.data(), f.seq2.data(), len1, len2}, L);
      ModelPoint at;
      for (int p = 0; p < zelvo::max_parameters; ++p) at.values[p] = x[p];
      double gradient[zelvo::max_parameters];
      const double value = evaluator.negloglik(at);
      const std::string where = std::string(model_name(kind)) + ", " + what;
      ASSERT_TRUE(std::isfinite(value)) << where;
      EXPECT_NEAR(evaluator.negloglik_gradient(at, gradient), value, 1e-10 * std::fabs(value))
          << where;
      for (int p = 0; p < zelvo::parameter_count(kind); ++p) {
        const NumericalDerivative numerical = numerical_derivative(
            [&](double v) {
              double y[zelvo::max_parameters];
              std::copy(x, x + zelvo::max_parameters, y);
              y[p] = v;
              return reference_negloglik(f, kind, y);
            },
            x[p], kLower[p], kUpper[p]);
        EXPECT_TRUE(derivatives_agree(gradient[p], numerical, value))
            << where << ", d/d" << parameter_name(p);
      }
    }
  }
}

}  // namespace
