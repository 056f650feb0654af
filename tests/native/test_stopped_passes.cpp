// The evaluator's check between the rows of its passes: a hook that asks
// to stop after k checks stops the value, the gradient (its forward and
// backward passes, and the forward-mode numbers of inputs beyond their
// range) and the distance derivatives of one long pair inside
// the pass, at the k-th check; the evaluator then gives the same values as
// a fresh one. A distance fit and a joint fit whose check stops them a few
// passes in end with the hook's exception. No clock: the hook counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "estimation/fit_engine.h"
#include "models/pair_evaluator.h"
#include "models/row_check.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "random_models.h"

namespace {

constexpr unsigned kSeed = 20261228;
using test_models::kAlphabet;

struct Stop {};

// Throws Stop at its k-th call; counts every call.
struct StopAfter {
  int k;
  int* calls;
  void operator()() const {
    if (++*calls >= k) throw Stop{};
  }
};

const char* name_of(zelvo::PairModelKind m) {
  return m == zelvo::PairModelKind::tkf91   ? "TKF91"
         : m == zelvo::PairModelKind::tkf92 ? "TKF92"
                                            : "TKF92HG";
}

class StoppedPasses : public ::testing::TestWithParam<zelvo::PairModelKind> {};

TEST_P(StoppedPasses, StopAtTheCheckThatAsks) {
  const zelvo::PairModelKind model = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const test_models::Model m = test_models::reversible_model(rng);
  // 256 columns: a check every 1024 rows, three in a forward pass of 4000.
  const int len1 = 4000, len2 = 256;
  ASSERT_EQ(zelvo::row_check(nullptr, len2).every, 1024);
  std::uniform_int_distribution<int> code(0, kAlphabet - 1);
  std::vector<int> a(len1), b(len2);
  for (int& x : a) x = code(rng);
  for (int j = 0; j < len2; ++j) b[j] = a[4 * j];
  const zelvo::SequencePair pair{a.data(), b.data(), len1, len2};
  const zelvo::ModelPoint at{{100, 0.05, 0.5, 0.6, 3, 1}};
  zelvo::PairEvaluator evaluator(model, m.one_unit.get(), m.pi.get(), pair, 0.5 * (len1 + len2));
  zelvo::PairEvaluator fresh(model, m.one_unit.get(), m.pi.get(), pair, 0.5 * (len1 + len2));
  double g[zelvo::max_parameters], first, second;
  const std::vector<std::pair<const char*, std::function<double()>>> calls = {
      {"value", [&] { return evaluator.negloglik(at); }},
      {"gradient", [&] { return evaluator.negloglik_gradient(at, g); }},
      {"forward-mode gradient", [&] { return evaluator.negloglik_gradient_forward_mode(at, g); }},
      {"distance derivatives",
       [&] { return evaluator.negloglik_distance_derivatives(at, &first, &second); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(std::string(name_of(model)) + " " + what);
    for (int k : {1, 2}) {
      int count = 0;
      evaluator.set_between_rows(StopAfter{k, &count});
      EXPECT_THROW(call(), Stop);
      EXPECT_EQ(count, k);
    }
    // A hook that never stops sees every check, and changes nothing.
    int count = 0;
    evaluator.set_between_rows([&count] { ++count; });
    const double checked = call();
    EXPECT_GE(count, 3);
    evaluator.set_between_rows({});
    EXPECT_EQ(call(), checked);
  }
  EXPECT_EQ(evaluator.negloglik(at), fresh.negloglik(at));
  double g_fresh[zelvo::max_parameters];
  EXPECT_EQ(evaluator.negloglik_gradient(at, g), fresh.negloglik_gradient(at, g_fresh));
  for (int p = 0; p < zelvo::parameter_count(model); ++p) EXPECT_EQ(g[p], g_fresh[p]);
}

TEST_P(StoppedPasses, StopAFitInsideAPass) {
  const zelvo::PairModelKind model = GetParam();
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 1);
  const test_models::Model m = test_models::reversible_model(rng);
  const int len1 = 4000, len2 = 256;
  std::uniform_int_distribution<int> code(0, kAlphabet - 1);
  std::vector<int> a(len1), b(len2);
  for (int& x : a) x = code(rng);
  for (int j = 0; j < len2; ++j) b[j] = a[4 * j];
  const zelvo::PairProblem problem{model, m.one_unit.get(), m.pi.get(),
                                   zelvo::SequencePair{a.data(), b.data(), len1, len2},
                                   0.5 * (len1 + len2)};
  // The fit's check is called between its iterations and, at least three
  // times a pass, between rows: the one that stops it is a few passes in,
  // wherever that falls.
  for (bool joint : {false, true}) {
    zelvo::FitRequest request;
    request.point = zelvo::ModelPoint{{100, 0.05, 0.5, 0.6, 3, 1}};
    request.free[zelvo::p_mu] = joint;
    int count = 0;
    request.between_iterations = StopAfter{7, &count};
    EXPECT_THROW(zelvo::fit_pair_model(problem, request), Stop)
        << name_of(model) << (joint ? " joint" : " distance");
    EXPECT_EQ(count, 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, StoppedPasses,
                         ::testing::Values(zelvo::PairModelKind::tkf91,
                                           zelvo::PairModelKind::tkf92,
                                           zelvo::PairModelKind::tkf92hg),
                         [](const ::testing::TestParamInfo<zelvo::PairModelKind>& info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
