// The fit engine's minimisers on functions whose minima are known: the box
// quasi-Newton method finds interior minima, holds a coordinate on a bound
// that the gradient presses against, and puts on its bound a coordinate
// that only creeps towards it; the Newton distance search converges in a
// few steps and stops at an end of the range when the minimum lies beyond;
// the probes of a model's domain stay in it and hold its corners.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimation/box_quasi_newton.h"
#include "estimation/domain_probes.h"
#include "estimation/fit_engine.h"
#include "estimation/newton_distance.h"

namespace {

// f(z) = sum_i w_i (z_i - c_i)^2 + coupling z_0 z_1, in a box.
zelvo::BoxProblem quadratic(std::vector<double> c, std::vector<double> w, double coupling,
                            std::vector<double> lower, std::vector<double> upper) {
  zelvo::BoxProblem p;
  p.lower = lower;
  p.upper = upper;
  const auto f = [=](const double* z, double* g) {
    double v = coupling * z[0] * z[1];
    for (std::size_t i = 0; i < c.size(); ++i) {
      v += w[i] * (z[i] - c[i]) * (z[i] - c[i]);
      if (g) g[i] = 2 * w[i] * (z[i] - c[i]);
    }
    if (g) {
      g[0] += coupling * z[1];
      g[1] += coupling * z[0];
    }
    return v;
  };
  p.value = [=](const double* z) { return f(z, nullptr); };
  p.value_gradient = f;
  return p;
}

TEST(BoxQuasiNewton, FindsAnInteriorMinimumOfACoupledQuadratic) {
  // Minimum of (z0-1)^2 + 10 (z1+2)^2 + 3 z0 z1: solve the 2 x 2 system.
  const auto p = quadratic({1, -2}, {1, 10}, 3, {-10, -10}, {10, 10});
  const zelvo::BoxOutcome out = zelvo::minimise_in_box(p, {5, 5}, zelvo::BoxOptions{});
  // 2(z0-1) + 3 z1 = 0, 20(z1+2) + 3 z0 = 0.
  const double z0 = (2 + 3 * 40.0 / 20) / (2 - 9.0 / 20), z1 = -(40 + 3 * z0) / 20;
  ASSERT_EQ(out.status, zelvo::BoxStatus::converged);
  EXPECT_NEAR(out.z[0], z0, 1e-5);
  EXPECT_NEAR(out.z[1], z1, 1e-5);
  EXPECT_LT(out.iterations, 30);
}

TEST(BoxQuasiNewton, GoesOnFromAStoppedSearchAsIfItHadNotStopped) {
  // A Rosenbrock valley, where the learnt curvature matters: a search cut
  // at its iteration limit and continued takes the same path as one that
  // ran on, without a gradient at its start again.
  int gradients = 0;
  zelvo::BoxProblem p;
  p.lower = {-5, -5};
  p.upper = {5, 5};
  const auto f = [](const double* z, double* g) {
    const double a = 1 - z[0], b = z[1] - z[0] * z[0];
    if (g) {
      g[0] = -2 * a - 400 * z[0] * b;
      g[1] = 200 * b;
    }
    return a * a + 100 * b * b;
  };
  p.value = [=](const double* z) { return f(z, nullptr); };
  p.value_gradient = [&gradients, f](const double* z, double* g) {
    ++gradients;
    return f(z, g);
  };
  zelvo::BoxOptions whole;
  const zelvo::BoxOutcome straight = zelvo::minimise_in_box(p, {-1.2, 1}, whole);
  ASSERT_EQ(straight.status, zelvo::BoxStatus::converged);
  const int straight_gradients = gradients;
  gradients = 0;
  zelvo::BoxOptions cut = whole;
  cut.max_iterations = 6;
  const zelvo::BoxOutcome first = zelvo::minimise_in_box(p, {-1.2, 1}, cut);
  ASSERT_EQ(first.status, zelvo::BoxStatus::iteration_limit);
  EXPECT_TRUE(first.curvature_learnt);
  zelvo::BoxOptions rest = whole;
  rest.max_iterations = whole.max_iterations - first.iterations;
  const zelvo::BoxOutcome second = zelvo::continue_in_box(p, first, rest);
  ASSERT_EQ(second.status, zelvo::BoxStatus::converged);
  EXPECT_EQ(first.iterations + second.iterations, straight.iterations);
  EXPECT_EQ(gradients, straight_gradients);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(second.z[i], straight.z[i]);
  EXPECT_NEAR(second.z[0], 1, 1e-5);
}

TEST(BoxQuasiNewton, HoldsCoordinatesOnTheBoundsTheGradientPressesAgainst) {
  const struct {
    std::vector<double> centre, expected;
  } cases[] = {
      {{-3, 0.5}, {-1, 0.5}},  // below the lower bound of z0
      {{4, 0.5}, {2, 0.5}},    // above the upper bound of z0
      {{-3, 9}, {-1, 2}},      // both, on a corner
  };
  for (const auto& c : cases) {
    const auto p = quadratic(c.centre, {1, 2}, 0, {-1, -1}, {2, 2});
    const zelvo::BoxOutcome out = zelvo::minimise_in_box(p, {0.3, 0.1}, zelvo::BoxOptions{});
    ASSERT_EQ(out.status, zelvo::BoxStatus::converged);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(out.z[i], c.expected[i], 1e-6);
    for (std::size_t i = 0; i < 2; ++i) {
      const bool on_bound = out.z[i] == p.lower[i] || out.z[i] == p.upper[i];
      EXPECT_EQ(zelvo::held_at_bound(p, out.z, out.gradient, i), on_bound) << i;
    }
  }
}

TEST(BoxQuasiNewton, PutsOnItsBoundACoordinateThatOnlyCreepsTowardsIt) {
  // In a log scale z = log x of f(x) = x: the gradient e^z vanishes as z
  // falls, so a gradient test alone stops short of the bound.
  zelvo::BoxProblem p;
  p.lower = {std::log(1e-10)};
  p.upper = {0};
  p.value = [](const double* z) { return std::exp(z[0]); };
  p.value_gradient = [](const double* z, double* g) {
    g[0] = std::exp(z[0]);
    return std::exp(z[0]);
  };
  zelvo::BoxOptions options;
  options.gradient_tolerance = 1e-5;
  const zelvo::BoxOutcome out = zelvo::minimise_in_box(p, {-1}, options);
  ASSERT_EQ(out.status, zelvo::BoxStatus::converged);
  EXPECT_EQ(out.z[0], p.lower[0]);
}

TEST(DomainProbes, LieInTheDomainAndHoldItsCornersAndTheEdgesOfTheEndPoint) {
  using namespace zelvo;
  const struct {
    PairModelKind model;
    int categories;
  } cases[] = {{PairModelKind::tkf91, 1}, {PairModelKind::tkf92, 1}, {PairModelKind::tkf92hg, 1},
               {PairModelKind::tkf92, 4}};
  for (const auto& c : cases) {
    bool free[max_parameters] = {true, true, true, true, true, c.categories > 1};
    const ModelPoint at{{80.0, 0.003, 0.6, 0.7, 4.0, 2.0}};
    const std::vector<DomainProbe> probes = domain_probes(c.model, c.categories, free, at, 295);
    // A few hundred probes at most: the grid is coarse, its cost modest.
    EXPECT_LT(probes.size(), 1000u);
    bool corners[2][2] = {{false, false}, {false, false}};
    bool long_fragment = false;
    for (const DomainProbe& probe : probes) {
      const double* v = probe.point.values;
      for (int k = 0; k < max_parameters; ++k) {
        if (!parameter_in_model(c.model, c.categories, k)) continue;
        EXPECT_GE(v[k], parameter_lower[k]);
        EXPECT_LE(v[k], parameter_upper[k]);
      }
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
          corners[i][j] = corners[i][j] ||
                          (v[p_distance] == (i ? parameter_upper : parameter_lower)[p_distance] &&
                           v[p_mu] == (j ? parameter_upper : parameter_lower)[p_mu]);
        }
      }
      // The 295 residues one sequence has beyond the other as one fragment.
      long_fragment = long_fragment || std::fabs(v[p_r] - (1 - 1.0 / 295)) < 1e-12;
    }
    EXPECT_TRUE(corners[0][0] && corners[0][1] && corners[1][0] && corners[1][1]);
    EXPECT_EQ(long_fragment, c.model != PairModelKind::tkf91);
  }
}

TEST(NewtonDistance, ConvergesInAFewStepsAndStopsAtTheEndsOfTheRange) {
  // f(d) = a d - b log d has its minimum at d = b / a.
  const auto search = [](double a, double b) {
    int calls = 0;
    const auto f = [&](double d) {
      ++calls;
      return zelvo::DistanceDerivatives{a * d - b * std::log(d), a - b / d, b / (d * d)};
    };
    zelvo::NewtonOutcome out = zelvo::newton_distance(f, 100, 0.0494497, 2000, nullptr);
    return std::make_pair(out, calls);
  };
  const auto [interior, calls] = search(1.0, 35.0);
  EXPECT_TRUE(interior.converged);
  EXPECT_EQ(interior.at_end, zelvo::RangeEnd::none);
  EXPECT_NEAR(interior.estimate, 35.0, 35.0 * 1e-8);
  EXPECT_LE(calls, 8);
  const auto low = search(1.0, 1e-4).first;
  EXPECT_EQ(low.at_end, zelvo::RangeEnd::lower);
  EXPECT_EQ(low.estimate, 0.0494497);
  const auto high = search(1.0, 5000.0).first;
  EXPECT_EQ(high.at_end, zelvo::RangeEnd::upper);
  EXPECT_EQ(high.estimate, 2000.0);
}

TEST(NewtonDistance, GivesUpWhereNoStepLowersTheValueSoThatBrentCanTakeOver) {
  // A value that is not finite away from the start.
  const auto f = [](double d) {
    const double v = d == 100 ? 1.0 : INFINITY;
    return zelvo::DistanceDerivatives{v, 1.0, 1.0};
  };
  const zelvo::NewtonOutcome out = zelvo::newton_distance(f, 100, 0.0494497, 2000, nullptr);
  EXPECT_FALSE(out.converged);
}

}  // namespace
