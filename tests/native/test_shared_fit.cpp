// Shared indel parameters of a set: the composite gradient, summed from the
// pairs' partial gradients at their own best distances (the envelope
// theorem), against central differences of the profiled composite itself;
// a pass whose distance searches start from another pass's distances
// against one from the usual start; results that do not depend on the
// number of threads; a pass stopped from
// the polling thread ends with its workers joined.
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "estimation/shared_fit.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

using zelvo::ModelPoint;
using zelvo::PairJob;
using zelvo::PairModelKind;
using zelvo::SequenceCodes;

constexpr int letters = 4;

// One PAM unit of a four-letter Jukes-Cantor process.
zelvo::matrix_ptr one_unit_matrix() {
  zelvo::matrix_ptr P = zelvo::make_matrix(letters, letters);
  const double change = 0.0075;
  for (int i = 0; i < letters; ++i)
    for (int j = 0; j < letters; ++j)
      gsl_matrix_set(P.get(), i, j, i == j ? 1 - change : change / (letters - 1));
  return P;
}

zelvo::vector_ptr uniform_frequencies() {
  zelvo::vector_ptr pi = zelvo::make_vector(letters);
  gsl_vector_set_all(pi.get(), 1.0 / letters);
  return pi;
}

// A family with substitutions, deletions and insertions, so that every
// shared parameter has an interior optimum. Fixed seed.
std::vector<std::vector<int>> family(int count, int length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter(0, letters - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> ancestor(length);
  for (int& a : ancestor) a = letter(rng);
  std::vector<std::vector<int>> out;
  for (int k = 0; k < count; ++k) {
    std::vector<int> s;
    for (std::size_t i = 0; i < ancestor.size(); ++i) {
      const double x = u(rng);
      if (x < 0.04) {  // a deletion of a short stretch
        i += static_cast<std::size_t>(u(rng) * 3);
        continue;
      }
      if (x < 0.07) s.push_back(letter(rng));  // an insertion before it
      s.push_back(x < 0.07 + 0.06 * (k + 1) ? letter(rng) : ancestor[i]);
    }
    out.push_back(s);
  }
  return out;
}

struct Family {
  std::vector<std::vector<int>> codes;
  zelvo::SharedPairs pairs;
  zelvo::matrix_ptr P = one_unit_matrix();
  zelvo::vector_ptr pi = uniform_frequencies();

  explicit Family(int count) : codes(family(count, 60, 20261223)) {
    for (const auto& c : codes) {
      pairs.sequences.push_back(SequenceCodes{c.data(), static_cast<int>(c.size())});
    }
    for (int i = 0; i < count; ++i)
      for (int j = i + 1; j < count; ++j) pairs.jobs.push_back(PairJob{i, j});
  }

  // Every parameter of the model shared, the gamma shape too when there
  // are rate categories.
  zelvo::SharedFitSettings settings(PairModelKind model, int gamma_categories = 1) const {
    zelvo::SharedFitSettings s;
    s.model = model;
    s.gamma_categories = gamma_categories;
    s.expected_length = 60;
    s.substModel = P.get();
    s.substModelBF = pi.get();
    for (int k = 0; k < zelvo::max_parameters; ++k) {
      s.request.free[k] = zelvo::parameter_in_model(model, gamma_categories, k);
    }
    return s;
  }
};

const std::function<void()> no_poll;

TEST(SharedFit, CompositeGradientMatchesDifferencesOfTheProfile) {
  zelvo::GslHandlerScope handler;
  Family f(4);
  struct Case {
    PairModelKind model;
    int gamma_categories;
    ModelPoint at;
  };
  // The last entry is the gamma shape, a parameter only with categories.
  const Case cases[] = {
      {PairModelKind::tkf91, 1, {{0, 0.02, 0, 0, 0, 0}}},
      {PairModelKind::tkf92, 1, {{0, 0.01, 0.4, 0, 0, 0}}},
      {PairModelKind::tkf92hg, 1, {{0, 0.01, 0.4, 0.6, 3.0, 0}}},
      {PairModelKind::tkf91, 4, {{0, 0.02, 0, 0, 0, 0.7}}},
      {PairModelKind::tkf92, 4, {{0, 0.01, 0.4, 0, 0, 2.5}}},
      {PairModelKind::tkf92hg, 3, {{0, 0.01, 0.4, 0.6, 3.0, 0.4}}},
  };
  for (const Case& c : cases) {
    const zelvo::SharedFitSettings s = f.settings(c.model, c.gamma_categories);
    const zelvo::CompositePass pass = zelvo::composite_pass(s, f.pairs, c.at, true, 2, no_poll);
    for (int k = 1; k < zelvo::max_parameters; ++k) {
      if (!zelvo::parameter_in_model(c.model, c.gamma_categories, k)) {
        EXPECT_EQ(pass.gradient[k], 0) << "parameter " << k << " is not in the model";
        continue;
      }
      const double h = 1e-5 * c.at.values[k];
      ModelPoint up = c.at, down = c.at;
      up.values[k] += h;
      down.values[k] -= h;
      const double difference =
          (zelvo::composite_pass(s, f.pairs, up, false, 2, no_poll).value -
           zelvo::composite_pass(s, f.pairs, down, false, 2, no_poll).value) /
          (2 * h);
      EXPECT_NEAR(pass.gradient[k], difference, 1e-4 * (1 + std::fabs(difference)))
          << "model " << static_cast<int>(c.model) << ", " << c.gamma_categories
          << " categories, parameter " << k;
    }
  }
}

TEST(SharedFit, APassFromTheDistancesOfAnotherGivesThePassFromTheUsualStart) {
  zelvo::GslHandlerScope handler;
  Family f(5);
  const zelvo::SharedFitSettings s = f.settings(PairModelKind::tkf92);
  const ModelPoint theta{{0, 0.01, 0.4, 0, 0, 0}};
  const zelvo::CompositePass cold = zelvo::composite_pass(s, f.pairs, theta, true, 2, no_poll);
  // Starts from a pass far away, and some on the ends of the range, where
  // a search would stay whatever the optimum inside.
  std::vector<double> starts;
  zelvo::composite_pass(s, f.pairs, ModelPoint{{0, 0.1, 0.8, 0, 0, 0}}, false, 2, no_poll,
                        &starts);
  ASSERT_EQ(starts.size(), f.pairs.jobs.size());
  starts[0] = zelvo::parameter_upper[zelvo::p_distance];
  starts[1] = zelvo::parameter_lower[zelvo::p_distance];
  const zelvo::CompositePass warm =
      zelvo::composite_pass(s, f.pairs, theta, true, 2, no_poll, &starts);
  EXPECT_EQ(starts, warm.distances);
  for (std::size_t p = 0; p < f.pairs.jobs.size(); ++p) {
    EXPECT_NEAR(warm.distances[p], cold.distances[p], 1e-6 * cold.distances[p]) << "pair " << p;
    EXPECT_NEAR(warm.negloglik[p], cold.negloglik[p], 1e-10 * std::fabs(cold.negloglik[p]))
        << "pair " << p;
  }
  for (int k : {zelvo::p_mu, zelvo::p_r}) {
    EXPECT_NEAR(warm.gradient[k], cold.gradient[k], 1e-6 * (1 + std::fabs(cold.gradient[k])));
  }
}

TEST(SharedFit, EstimateDoesNotDependOnTheNumberOfThreads) {
  zelvo::GslHandlerScope handler;
  Family f(5);
  const zelvo::SharedFitSettings s = f.settings(PairModelKind::tkf92);
  const zelvo::SharedFitOutcome one = zelvo::fit_shared_model(s, f.pairs, 1, no_poll);
  const zelvo::SharedFitOutcome four = zelvo::fit_shared_model(s, f.pairs, 4, no_poll);
  EXPECT_EQ(one.estimate.values[zelvo::p_mu], four.estimate.values[zelvo::p_mu]);
  EXPECT_EQ(one.estimate.values[zelvo::p_r], four.estimate.values[zelvo::p_r]);
  EXPECT_EQ(one.at_estimate.distances, four.at_estimate.distances);
  // At an interior optimum the composite gradient vanishes and the
  // sandwich is a positive variance.
  EXPECT_EQ(one.code, zelvo::FitCode::converged);
  for (int k : {zelvo::p_mu, zelvo::p_r}) {
    EXPECT_LT(std::fabs(one.at_estimate.gradient[k] * one.estimate.values[k]),
              1e-3 * f.pairs.jobs.size());
    EXPECT_GT(one.covariance[k][k], 0);
  }
}

TEST(SharedFit, PollThatThrowsStopsThePassAndJoinsTheWorkers) {
  zelvo::GslHandlerScope handler;
  Family f(8);
  const zelvo::SharedFitSettings s = f.settings(PairModelKind::tkf92hg);
  int polls = 0;
  const std::function<void()> stop_at_first_poll = [&polls] {
    ++polls;
    throw std::runtime_error("interrupted");
  };
  // The poll runs while a pass waits for its workers and between the
  // minimiser's iterations, so it runs at the latest before the second
  // iteration, whatever the speed of the machine; its exception leaves the
  // fit after the workers of the pass have been joined.
  EXPECT_THROW(zelvo::fit_shared_model(s, f.pairs, 3, stop_at_first_poll), std::runtime_error);
  EXPECT_EQ(polls, 1);
}

}  // namespace
