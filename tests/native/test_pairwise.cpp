// Pairwise fits on worker threads: the outcomes do not depend on the number
// of threads, a pair's fit is the fit engine's single fit, a failing pair
// keeps its message without stopping the others, and a cancelled run stops
// and joins its workers.
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "estimation/fit_engine.h"
#include "estimation/pairwise.h"
#include "legacy/params.h"
#include "legacy/tkf91.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

using zelvo::PairJob;
using zelvo::PairModelKind;
using zelvo::PairOutcome;
using zelvo::SequenceCodes;

constexpr int letters = 4;

// One PAM unit of a four-letter Jukes-Cantor process with frequencies 1/4:
// reversible, so its powers are real and the pair likelihoods symmetric.
zelvo::matrix_ptr one_unit_matrix() {
  zelvo::matrix_ptr P = zelvo::make_matrix(letters, letters);
  const double change = 0.0075;  // 1 - P_ii = 0.0075, i.e. 0.01 substitutions per unit
  for (int i = 0; i < letters; ++i)
    for (int j = 0; j < letters; ++j)
      gsl_matrix_set(P.get(), i, j, i == j ? 1 - change : change / (letters - 1));
  return P;
}

zelvo::vector_ptr frequencies(double last) {
  zelvo::vector_ptr pi = zelvo::make_vector(letters);
  for (int i = 0; i < letters - 1; ++i) gsl_vector_set(pi.get(), i, (1 - last) / (letters - 1));
  gsl_vector_set(pi.get(), letters - 1, last);
  return pi;
}

// Related sequences: a random ancestor, each descendant with some residues
// replaced and a few deleted. Fixed seed.
std::vector<std::vector<int>> family(int count, int length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> letter(0, letters - 2);  // never the last letter
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> ancestor(length);
  for (int& a : ancestor) a = letter(rng);
  std::vector<std::vector<int>> out;
  for (int k = 0; k < count; ++k) {
    std::vector<int> s;
    for (int a : ancestor) {
      const double x = u(rng);
      if (x < 0.03) continue;
      s.push_back(x < 0.03 + 0.05 * (k + 1) ? letter(rng) : a);
    }
    out.push_back(s);
  }
  return out;
}

std::vector<SequenceCodes> views(const std::vector<std::vector<int>>& s) {
  std::vector<SequenceCodes> v;
  for (const auto& x : s) v.push_back(SequenceCodes{x.data(), static_cast<int>(x.size())});
  return v;
}

std::vector<PairJob> all_pairs(int n) {
  std::vector<PairJob> jobs;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) jobs.push_back(PairJob{i, j});
  return jobs;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class Pairwise : public ::testing::Test {
 protected:
  zelvo::GslHandlerScope handler;  // as the R boundary installs it around a run
  zelvo::matrix_ptr P = one_unit_matrix();
  zelvo::vector_ptr pi = frequencies(0.25);
  std::vector<std::vector<int>> seqs = family(5, 40, 20240611u);

  // The distance alone (mu 0.02 and r 0.4 held), or every parameter.
  enum class Estimate { distance, all };
  zelvo::PairwiseSettings settings(PairModelKind model, Estimate estimate) const {
    zelvo::PairwiseSettings s;
    s.model = model;
    zelvo::FitRequest& r = s.request;
    const double held[] = {100, 0.02, 0.4, 0.5, 2, 1};
    for (int k = 0; k < zelvo::max_parameters; ++k) {
      r.point.values[k] = held[k];
      r.free[k] = k == zelvo::p_distance ||
                  (estimate == Estimate::all && k < zelvo::parameter_count(model));
    }
    s.expected_length = 40;
    s.substModel = P.get();
    s.substModelBF = pi.get();
    return s;
  }
};

TEST_F(Pairwise, OutcomesAreTheSameBitsWhateverTheNumberOfThreads) {
  const struct {
    PairModelKind model;
    Estimate estimate;
  } cases[] = {{PairModelKind::tkf91, Estimate::distance},
               {PairModelKind::tkf91, Estimate::all},
               {PairModelKind::tkf92, Estimate::distance}};
  for (const auto& c : cases) {
    const auto s = settings(c.model, c.estimate);
    const auto one = zelvo::run_pairwise(s, views(seqs), all_pairs(5), 1);
    const auto four = zelvo::run_pairwise(s, views(seqs), all_pairs(5), 4);
    ASSERT_EQ(one.size(), 10u);
    for (size_t k = 0; k < one.size(); ++k) {
      EXPECT_TRUE(one[k].fitted);
      EXPECT_TRUE(one[k].error.empty()) << one[k].error;
      const zelvo::FitOutcome &a = one[k].fit, &b = four[k].fit;
      for (int q = 0; q < zelvo::max_parameters; ++q) {
        EXPECT_TRUE(same_bits(a.estimate.values[q], b.estimate.values[q])) << "pair " << k;
        EXPECT_TRUE(same_bits(a.covariance[q][q], b.covariance[q][q])) << "pair " << k;
      }
      EXPECT_TRUE(same_bits(a.negloglik, b.negloglik));
      EXPECT_EQ(a.iterations, b.iterations);
    }
  }
}

TEST_F(Pairwise, APairsFitIsTheSinglePairFitAtTheBrentOptimum) {
  const auto s = settings(PairModelKind::tkf91, Estimate::distance);
  const auto outcomes = zelvo::run_pairwise(s, views(seqs), {PairJob{3, 1}}, 2);
  ASSERT_EQ(outcomes.size(), 1u);
  const zelvo::FitOutcome& fit = outcomes[0].fit;
  const zelvo::PairProblem problem{PairModelKind::tkf91, P.get(), pi.get(),
                                   zelvo::SequencePair{seqs[3].data(), seqs[1].data(),
                                                       static_cast<int>(seqs[3].size()),
                                                       static_cast<int>(seqs[1].size())},
                                   40};
  const zelvo::FitOutcome single = zelvo::fit_pair_model(problem, s.request);
  EXPECT_TRUE(same_bits(fit.estimate.values[0], single.estimate.values[0]));
  EXPECT_TRUE(same_bits(fit.negloglik, single.negloglik));
  EXPECT_EQ(fit.code, zelvo::FitCode::converged);
  // The same optimum as the registered routines' Brent search, and no worse.
  zelvo::DriverOptions quiet;
  quiet.print = false;
  const zelvo::PairData pair{seqs[3].data(),
                             seqs[1].data(),
                             static_cast<int>(seqs[3].size()),
                             static_cast<int>(seqs[1].size()),
                             P.get(),
                             pi.get()};
  const zelvo::BrentOutcome direct = zelvo::tkf91_estimate_distance(pair, 0.02, 40, quiet);
  EXPECT_NEAR(fit.estimate.values[0], direct.estimate, 1e-5 * direct.estimate);
  EXPECT_LE(fit.negloglik, direct.value + 1e-9);
  // The variance is 1 / f'', f'' here by a wider difference.
  const double d = fit.estimate.values[0], h = 0.02 * d;
  TKF91Params1D block{40, 0.02, P.get(), pi.get(), pair.seq1, pair.seq2, pair.len1, pair.len2};
  const double f2 = (TKF91LikelihoodFunction1D(d + h, &block) - 2 * fit.negloglik +
                     TKF91LikelihoodFunction1D(d - h, &block)) /
                    (h * h);
  EXPECT_NEAR(fit.covariance[0][0], 1 / f2, 1e-3 / f2);
}

TEST_F(Pairwise, WithTheIndelParametersTheDistanceIsLessCertain) {
  // The marginal variance (H^-1)_11 is at least the conditional 1 / H_11.
  const auto fixed = zelvo::run_pairwise(settings(PairModelKind::tkf91, Estimate::distance),
                                         views(seqs), all_pairs(5), 3);
  const auto free = zelvo::run_pairwise(settings(PairModelKind::tkf91, Estimate::all),
                                        views(seqs), all_pairs(5), 3);
  int compared = 0;
  for (size_t k = 0; k < free.size(); ++k) {
    const zelvo::FitOutcome& joint = free[k].fit;
    if (joint.at_lower[zelvo::p_mu]) continue;  // mu at the edge of its domain
    auto s = settings(PairModelKind::tkf91, Estimate::distance);
    s.request.point.values[zelvo::p_mu] = joint.estimate.values[zelvo::p_mu];
    const auto at_free_mu = zelvo::run_pairwise(s, views(seqs), {all_pairs(5)[k]}, 1);
    EXPECT_GE(joint.covariance[0][0], at_free_mu[0].fit.covariance[0][0] * (1 - 1e-3))
        << "pair " << k;
    EXPECT_GT(joint.covariance[1][1], 0);
    ++compared;
  }
  EXPECT_GT(compared, 0);
  EXPECT_EQ(fixed.size(), free.size());
}

TEST_F(Pairwise, AFailingPairKeepsItsMessageAndTheOthersAreFitted) {
  // The last letter has frequency 0 here, so an ancestor holding it has
  // probability 0 at every distance (a descendant may still get it by a
  // substitution).
  zelvo::vector_ptr zero_last = frequencies(0.0);
  auto s = settings(PairModelKind::tkf91, Estimate::distance);
  s.substModelBF = zero_last.get();
  std::vector<std::vector<int>> with_bad = seqs;
  with_bad[0][5] = letters - 1;
  const auto outcomes = zelvo::run_pairwise(s, views(with_bad), all_pairs(5), 3);
  const std::vector<PairJob> jobs = all_pairs(5);
  for (size_t k = 0; k < outcomes.size(); ++k) {
    const bool involves_bad = jobs[k].first == 0;
    EXPECT_TRUE(outcomes[k].fitted);
    EXPECT_EQ(outcomes[k].error.empty(), !involves_bad)
        << "pair " << k << ": " << outcomes[k].error;

  }
  EXPECT_NE(outcomes[0].error.find("probability 0"), std::string::npos) << outcomes[0].error;
  EXPECT_FALSE(zelvo::gsl_error_pending());
}

TEST_F(Pairwise, ACancelledRunStopsAndJoinsItsWorkers) {
  // Long enough that a run takes a good fraction of a second.
  std::vector<std::vector<int>> many = family(12, 400, 7u);
  std::atomic<bool> cancel{true};  // cancelled as soon as the workers start
  const auto outcomes = zelvo::run_pairwise(settings(PairModelKind::tkf91, Estimate::distance),
                                            views(many), all_pairs(12), 4, &cancel);
  ASSERT_EQ(outcomes.size(), 66u);
  size_t fitted = 0;
  for (const PairOutcome& o : outcomes) fitted += o.fitted;
  EXPECT_LT(fitted, outcomes.size());
  for (const PairOutcome& o : outcomes) {
    if (!o.fitted) EXPECT_TRUE(o.error.empty());
  }
}

TEST_F(Pairwise, ARunObjectCanBeDestroyedWhileItsWorkersAreBusy) {
  std::vector<std::vector<int>> many = family(10, 400, 11u);
  {
    zelvo::PairwiseRun run(settings(PairModelKind::tkf91, Estimate::distance), views(many),
                           all_pairs(10), 3);
    EXPECT_EQ(run.threads(), 3);
  }  // the destructor cancels and joins
  zelvo::PairwiseRun empty(settings(PairModelKind::tkf91, Estimate::distance), views(many), {},
                           3);
  EXPECT_EQ(empty.threads(), 0);
  EXPECT_TRUE(empty.wait_for(0));
}

}  // namespace
