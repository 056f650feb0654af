// The posteriors of the block-scaled passes (posterior.h) against the
// log-space passes over the same pair HMM, on tiny pairs and on long thin
// pairs of 20,000 residues at a short and a long distance, where the range
// of the values along a row spans thousands of orders of magnitude; and
// the row sums of the homologous posteriors plus the gap posteriors are 1;
// and the passes' working memory, kept between calls on a thread, leaves no
// trace in a later call's numbers.
#include <gtest/gtest.h>

#include <gsl/gsl_blas.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exports.h"
#include "models/pair_hmm.h"
#include "models/posterior.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "random_models.h"

namespace {

constexpr unsigned kSeed = 20261226;
using test_models::kAlphabet;

using test_models::Model;
using test_models::reversible_model;

struct Case {
  int len1, len2;
  double distance, mu, r, Ps, Kf;
};

const Case kCases[] = {
    {1, 1, 30, 0.03, 0.4, 0.6, 3},      {2, 3, 80, 0.05, 0.6, 0.3, 2},
    {3, 2, 10, 0.02, 0.2, 0.8, 4},      {4, 4, 150, 0.08, 0.5, 0.5, 2},
    {60, 55, 100, 0.02, 0.5, 0.6, 3},   {20000, 25, 0.05, 0.01, 0.5, 0.6, 3},
    {25, 20000, 1500, 0.01, 0.5, 0.6, 2}, {20000, 30, 1500, 0.005, 0.4, 0.5, 1.5},
    {30, 20000, 0.05, 0.02, 0.6, 0.5, 3}};

enum class Kind { tkf91, tkf92, tkf92hg };

class ScaledPosteriors : public ::testing::TestWithParam<Kind> {};

TEST_P(ScaledPosteriors, EqualTheLogSpacePassesAndSumToOne) {
  const Kind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const Model model = reversible_model(rng);
  std::uniform_int_distribution<int> code(0, kAlphabet - 1);
  std::uniform_real_distribution<double> u(0, 1);
  for (const Case& c : kCases) {
    std::vector<int> a(c.len1), b(c.len2);
    for (int& x : a) x = code(rng);
    for (int j = 0; j < c.len2; ++j) b[j] = j < c.len1 && u(rng) < 0.7 ? a[j] : code(rng);
    zelvo::matrix_ptr S1 = zelvo::make_matrix(kAlphabet, kAlphabet);
    zelvo::matrix_ptr S2 = zelvo::make_matrix(kAlphabet, kAlphabet);
    PAMn(model.one_unit.get(), c.distance, S1.get());
    PAMn(model.one_unit.get(), c.distance * c.Kf, S2.get());
    const zelvo::HmmPair pair{a.data(), b.data(), c.len1, c.len2, model.pi.get()};
    const double L = 0.5 * (c.len1 + c.len2);
    const zelvo::PairHmm hmm =
        kind == Kind::tkf91   ? zelvo::tkf91_hmm(pair, L, c.mu, c.distance, S1.get())
        : kind == Kind::tkf92 ? zelvo::tkf92_hmm(pair, L, c.mu, c.r, c.distance, S1.get())
                              : zelvo::tkf92hg_hmm(pair, L, c.mu, c.r, c.Ps, c.distance, S1.get(),
                                                   S2.get());
    const std::string where = std::to_string(c.len1) + " x " + std::to_string(c.len2) +
                              " at distance " + std::to_string(c.distance);
    const std::size_t cells = static_cast<std::size_t>(c.len1) * c.len2;
    std::vector<double> aligned(cells), deleted(c.len1), inserted(c.len2);
    std::vector<double> ref_aligned(cells), ref_deleted(c.len1), ref_inserted(c.len2);
    double scaled_nll;
    ASSERT_TRUE(zelvo::scaled_homologous_posteriors(hmm, aligned.data(), [] {}, &scaled_nll))
        << where;
    const double nll = zelvo::posterior_probabilities(
        hmm, zelvo::PosteriorOutput{aligned.data(), deleted.data(), inserted.data()});
    const double ref_nll = zelvo::posterior_probabilities_log_space(
        hmm, zelvo::PosteriorOutput{ref_aligned.data(), ref_deleted.data(), ref_inserted.data()});
    EXPECT_NEAR(nll, ref_nll, 1e-10 * std::fabs(ref_nll)) << where;
    EXPECT_EQ(nll, scaled_nll) << where;
    double worst = 0;
    for (std::size_t k = 0; k < cells; ++k) worst = std::fmax(worst, std::fabs(aligned[k] - ref_aligned[k]));
    for (int i = 0; i < c.len1; ++i) worst = std::fmax(worst, std::fabs(deleted[i] - ref_deleted[i]));
    for (int j = 0; j < c.len2; ++j) worst = std::fmax(worst, std::fabs(inserted[j] - ref_inserted[j]));
    // The log-space reference rounds every cell's log value, of magnitude
    // up to the negative log-likelihood, and carries those errors along the
    // pair: at 20,000 residues its posteriors are good to some 5e-9, the
    // scaled ones (relative rounding per step) to far better. The bound is
    // 1e-10, or the reference's own rounding where that is larger.
    const double reference_rounding =
        4 * 0x1p-52 * std::fabs(ref_nll) * std::sqrt(static_cast<double>(c.len1 + c.len2));
    EXPECT_LE(worst, std::fmax(1e-10, reference_rounding)) << where;
    // Every residue is homologous to one of the other sequence or gapped.
    for (int i = 0; i < c.len1; ++i) {
      double row = deleted[i];
      for (int j = 0; j < c.len2; ++j) row += aligned[i + static_cast<std::size_t>(j) * c.len1];
      ASSERT_NEAR(row, 1, 1e-12) << where << ", residue " << i + 1 << " of seq1";
    }
    for (int j = 0; j < c.len2; ++j) {
      double column = inserted[j];
      for (int i = 0; i < c.len1; ++i) column += aligned[i + static_cast<std::size_t>(j) * c.len1];
      ASSERT_NEAR(column, 1, 1e-12) << where << ", residue " << j + 1 << " of seq2";
    }
  }
}

// The posteriors of one pair, with the HMM's inputs kept alive.
struct PairPosteriors {
  std::vector<int> a, b;
  zelvo::matrix_ptr S1, S2;

  PairPosteriors(Kind kind, const Model& model, int len1, int len2, unsigned seed)
      : a(len1), b(len2), kind_(kind), model_(model) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> code(0, kAlphabet - 1);
    std::uniform_real_distribution<double> u(0, 1);
    for (int& x : a) x = code(rng);
    for (int j = 0; j < len2; ++j) b[j] = j < len1 && u(rng) < 0.7 ? a[j] : code(rng);
    S1 = zelvo::make_matrix(kAlphabet, kAlphabet);
    S2 = zelvo::make_matrix(kAlphabet, kAlphabet);
    PAMn(model.one_unit.get(), 60, S1.get());
    PAMn(model.one_unit.get(), 150, S2.get());
  }
  std::vector<double> run() const {
    const int len1 = static_cast<int>(a.size()), len2 = static_cast<int>(b.size());
    const zelvo::HmmPair pair{a.data(), b.data(), len1, len2, model_.pi.get()};
    const double L = 0.5 * (len1 + len2);
    const zelvo::PairHmm hmm =
        kind_ == Kind::tkf91 ? zelvo::tkf91_hmm(pair, L, 0.03, 60, S1.get())
        : kind_ == Kind::tkf92
            ? zelvo::tkf92_hmm(pair, L, 0.03, 0.5, 60, S1.get())
            : zelvo::tkf92hg_hmm(pair, L, 0.03, 0.5, 0.6, 60, S1.get(), S2.get());
    std::vector<double> aligned(a.size() * b.size() + 1);
    EXPECT_TRUE(zelvo::scaled_homologous_posteriors(
        hmm, aligned.data(), [] {}, &aligned.back()));
    return aligned;
  }

 private:
  Kind kind_;
  const Model& model_;
};

TEST_P(ScaledPosteriors, DoNotDependOnWhatEarlierCallsLeftInMemory) {
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const Model model = reversible_model(rng);
  // A short pair alone, then after a longer one has used (and filled) the
  // memory of the passes, and on a thread of its own: the same numbers, to
  // the bit (the pair's negative log-likelihood last).
  const PairPosteriors small(GetParam(), model, 61, 45, kSeed + 1);
  const PairPosteriors large(GetParam(), model, 300, 333, kSeed + 2);
  const std::vector<double> first = small.run();
  large.run();
  const std::vector<double> after_large = small.run();
  std::vector<double> on_new_thread;
  std::thread([&] {
    zelvo::GslHandlerScope thread_handler;
    on_new_thread = small.run();
  }).join();
  ASSERT_EQ(first.size(), after_large.size());
  ASSERT_EQ(first.size(), on_new_thread.size());
  for (std::size_t k = 0; k < first.size(); ++k) {
    ASSERT_EQ(first[k], after_large[k]) << "value " << k;
    ASSERT_EQ(first[k], on_new_thread[k]) << "value " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ScaledPosteriors,
                         ::testing::Values(Kind::tkf91, Kind::tkf92, Kind::tkf92hg),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param == Kind::tkf91   ? "TKF91"
                                              : info.param == Kind::tkf92 ? "TKF92"
                                                                          : "TKF92HG");
                         });

}  // namespace
