// The pair models as state machines (pair_hmm.h) against the reference
// recursions: the forward pass over the states, with its checkpoints,
// gives the reference likelihood on random inputs of every shape; the
// posteriors of every residue sum to 1; the most probable path and the
// sampled paths are alignments of the whole pair; and the maximum expected
// accuracy decoding on posteriors whose best alignment is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "models/decode.h"
#include "models/pair_hmm.h"
#include "models/posterior.h"
#include "models/tkf91.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gsl_ptr.h"

namespace {

constexpr unsigned kSeed = 20261223;

struct Inputs {
  std::vector<int> a, b;
  zelvo::matrix_ptr S1, S2;
  zelvo::vector_ptr pi;
  double L, mu, r, Ps, t;
};

zelvo::matrix_ptr random_stochastic(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> u(0, 1);
  zelvo::matrix_ptr S = zelvo::make_matrix(n, n);
  for (int a = 0; a < n; ++a) {
    double row = 0;
    for (int b = 0; b < n; ++b) {
      const double v = u(rng) + (a == b ? 3 : 0);
      gsl_matrix_set(S.get(), a, b, v);
      row += v;
    }
    for (int b = 0; b < n; ++b) gsl_matrix_set(S.get(), a, b, gsl_matrix_get(S.get(), a, b) / row);
  }
  return S;
}

Inputs random_inputs(std::mt19937& rng) {
  const int n = 4;
  std::uniform_int_distribution<int> code(0, n - 1), pick(0, 4), small(0, 3), medium(1, 70);
  Inputs in;
  int len1 = 0, len2 = 0;
  switch (pick(rng)) {
    case 0:
      len1 = small(rng);
      len2 = small(rng);
      break;
    case 1:
      len1 = small(rng);
      len2 = medium(rng);
      break;
    case 2:
      len1 = medium(rng);
      len2 = small(rng);
      break;
    default:
      len1 = medium(rng);
      len2 = medium(rng);
      break;
  }
  for (int k = 0; k < len1; ++k) in.a.push_back(code(rng));
  for (int k = 0; k < len2; ++k) in.b.push_back(code(rng));
  in.S1 = random_stochastic(rng, n);
  in.S2 = random_stochastic(rng, n);
  in.pi = zelvo::make_vector(n);
  std::uniform_real_distribution<double> u(0.05, 1);
  double total = 0;
  for (int k = 0; k < n; ++k) total += (in.pi->data[k] = u(rng));
  for (int k = 0; k < n; ++k) in.pi->data[k] /= total;
  std::uniform_real_distribution<double> lr(std::log(1e-3), std::log(1.0));
  in.mu = std::exp(lr(rng));
  in.t = std::exp(std::uniform_real_distribution<double>(std::log(0.1), std::log(300.0))(rng));
  in.L = std::uniform_real_distribution<double>(1, 300)(rng);
  in.r = std::uniform_real_distribution<double>(0.01, 0.97)(rng);
  in.Ps = std::uniform_real_distribution<double>(0, 1)(rng);
  return in;
}

zelvo::HmmPair hmm_pair(const Inputs& in) {
  return {in.a.data(), in.b.data(), static_cast<int>(in.a.size()), static_cast<int>(in.b.size()),
          in.pi.get()};
}

// The three models of one random input with their reference likelihoods.
struct Case {
  zelvo::PairHmm hmm;
  double reference;
  const char* model;
};

std::vector<Case> cases_of(const Inputs& in) {
  const zelvo::HmmPair p = hmm_pair(in);
  const zelvo::Tkf91Inputs i91{p.seq1, p.seq2, p.len1,      p.len2,     in.L,
                               in.mu,  in.t,   in.S1.get(), in.pi.get()};
  const zelvo::Tkf92Inputs i92{p.seq1, p.seq2, p.len1, p.len2,      in.L,
                               in.mu,  in.r,   in.t,   in.S1.get(), in.pi.get()};
  const zelvo::Tkf92hgInputs ihg{p.seq1, p.seq2, p.len1, p.len2,      in.L,        in.mu,
                                 in.r,   in.Ps,  in.t,   in.S1.get(), in.S2.get(), in.pi.get()};
  return {
      {zelvo::tkf91_hmm(p, in.L, in.mu, in.t, in.S1.get()), zelvo::tkf91_reference(i91), "TKF91"},
      {zelvo::tkf92_hmm(p, in.L, in.mu, in.r, in.t, in.S1.get()), zelvo::tkf92_reference(i92),
       "TKF92"},
      {zelvo::tkf92hg_hmm(p, in.L, in.mu, in.r, in.Ps, in.t, in.S1.get(), in.S2.get()),
       zelvo::tkf92hg_reference(ihg), "TKF92HG"},
  };
}

// The residues an alignment uses, in order, must be the whole of both.
void expect_whole_pair(const std::vector<zelvo::ColumnKind>& columns, int len1, int len2) {
  int i = 0, j = 0;
  for (zelvo::ColumnKind k : columns) {
    if (k != zelvo::ColumnKind::insertion) ++i;
    if (k != zelvo::ColumnKind::deletion) ++j;
  }
  EXPECT_EQ(i, len1);
  EXPECT_EQ(j, len2);
}

TEST(PosteriorAlignment, ForwardPassGivesTheReferenceLikelihoodAndPosteriorsSumToOne) {
  std::printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  for (int trial = 0; trial < 60; ++trial) {
    const Inputs in = random_inputs(rng);
    const int n1 = static_cast<int>(in.a.size()), n2 = static_cast<int>(in.b.size());
    for (const Case& c : cases_of(in)) {
      std::vector<double> aligned(static_cast<std::size_t>(n1) * n2), deleted(n1), inserted(n2);
      const double nll =
          zelvo::posterior_probabilities(c.hmm, {aligned.data(), deleted.data(), inserted.data()});
      SCOPED_TRACE(std::string(c.model) + " " + std::to_string(n1) + " x " + std::to_string(n2));
      EXPECT_NEAR(nll, c.reference, 1e-10 * std::fabs(c.reference) + 1e-12);
      for (int i = 0; i < n1; ++i) {
        double row = deleted[i];
        for (int j = 0; j < n2; ++j) row += aligned[i + static_cast<std::size_t>(j) * n1];
        EXPECT_NEAR(row, 1, 1e-10);
      }
      for (int j = 0; j < n2; ++j) {
        double column = inserted[j];
        for (int i = 0; i < n1; ++i) column += aligned[i + static_cast<std::size_t>(j) * n1];
        EXPECT_NEAR(column, 1, 1e-10);
      }
      double log_best;
      const std::vector<zelvo::ColumnKind> best = zelvo::most_probable_path(c.hmm, &log_best);
      expect_whole_pair(best, n1, n2);
      EXPECT_LE(log_best, -nll + 1e-9);
      std::mt19937 draws(trial);
      std::uniform_real_distribution<double> u(0, 1);
      const auto paths = zelvo::sample_paths(c.hmm, 3, [&](int, int) { return u(draws); });
      ASSERT_EQ(paths.size(), 3u);
      for (const auto& path : paths) expect_whole_pair(path, n1, n2);
    }
  }
}

TEST(PosteriorAlignment, MaximumExpectedAccuracyFollowsTheHighPosteriors) {
  // 3 x 4: a_1 ~ b_1, a_2 ~ b_3, a_3 ~ b_4 with posterior 0.9, b_2 inserted.
  const int n1 = 3, n2 = 4;
  std::vector<double> aligned(n1 * n2, 0.01);
  auto at = [&](int i, int j) -> double& { return aligned[(i - 1) + (j - 1) * n1]; };
  at(1, 1) = at(2, 3) = at(3, 4) = 0.9;
  const std::vector<double> deleted{0.05, 0.05, 0.05}, inserted{0.05, 0.9, 0.05, 0.05};
  using K = zelvo::ColumnKind;
  const std::vector<K> expected{K::homologous, K::insertion, K::homologous, K::homologous};
  EXPECT_EQ(zelvo::maximum_expected_accuracy(aligned.data(), deleted.data(), inserted.data(), n1,
                                             n2, 1.0),
            expected);
  // A heavy gap weight prefers gaps to every pair of posterior 0.9.
  const std::vector<K> all_gaps = zelvo::maximum_expected_accuracy(aligned.data(), deleted.data(),
                                                                   inserted.data(), n1, n2, 1000.0);
  for (K k : all_gaps) EXPECT_NE(k, K::homologous);
  expect_whole_pair(all_gaps, n1, n2);
}

TEST(PosteriorAlignment, MaximumExpectedAccuracyEqualsTheRowByRowReference) {
  // Random posteriors of every shape (empty sequences, single rows and
  // columns, odd and even numbers of columns), some drawn from a few
  // levels so that scores tie and the tie rules decide, and gap weights
  // from 0 to the largest double.
  std::printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed + 1);
  std::uniform_int_distribution<int> length(0, 9), level(0, 3);
  std::uniform_real_distribution<double> u(0, 1);
  const double gap_weights[] = {0, 0.5, 1, 2, 7, 1e200, 1.7976931348623157e308};
  // Every path this processor runs: the scalar strips, and the strips in
  // the lanes of AVX2 and AVX-512 vectors.
  std::vector<zelvo::KernelPath> paths{zelvo::KernelPath::plain};
  const zelvo::KernelPath best = zelvo::best_kernel_path();
  if (zelvo::runs(best, zelvo::KernelPath::avx2_fma)) paths.push_back(zelvo::KernelPath::avx2_fma);
  if (zelvo::runs(best, zelvo::KernelPath::avx512)) paths.push_back(zelvo::KernelPath::avx512);
  for (int trial = 0; trial < 400; ++trial) {
    // The first 80 trials take every shape up to 3 x 19 (strips of 4 and
    // 8 columns, full and with columns left over).
    const int n1 = trial < 80 ? trial % 4 : length(rng) * (trial % 7 == 0 ? 20 : 1);
    const int n2 = trial < 80 ? trial / 4 : length(rng) * (trial % 5 == 0 ? 15 : 1) + trial % 2;
    const bool ties = trial % 3 == 0;
    const auto draw = [&] { return ties ? 0.25 * level(rng) : u(rng); };
    std::vector<double> aligned(static_cast<std::size_t>(n1) * n2), deleted(n1), inserted(n2);
    for (double& x : aligned) x = draw();
    for (double& x : deleted) x = draw();
    for (double& x : inserted) x = draw();
    const double g = gap_weights[trial % 7];
    SCOPED_TRACE(std::to_string(n1) + " x " + std::to_string(n2) + ", gap weight " +
                 std::to_string(g));
    const std::vector<zelvo::ColumnKind> reference = zelvo::maximum_expected_accuracy_reference(
        aligned.data(), deleted.data(), inserted.data(), n1, n2, g);
    for (const zelvo::KernelPath path : paths) {
      SCOPED_TRACE("kernel path " + std::to_string(static_cast<int>(path)));
      EXPECT_EQ(zelvo::maximum_expected_accuracy(aligned.data(), deleted.data(), inserted.data(),
                                                 n1, n2, g, path),
                reference);
    }
  }
}

TEST(PosteriorAlignment, GapPosteriorsAreOneMinusTheSumsOnEveryPath) {
  // Random posterior matrices of every shape up to 9 x 13 and some larger
  // ones: the gap posteriors are 1 minus each row's (column's) sum in the
  // plain order, kept at 0 or above, and every path gives the same bits.
  std::printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed + 2);
  std::uniform_real_distribution<double> u(0, 0.3);
  std::vector<zelvo::KernelPath> paths{zelvo::KernelPath::plain};
  const zelvo::KernelPath best = zelvo::best_kernel_path();
  if (zelvo::runs(best, zelvo::KernelPath::avx2_fma)) paths.push_back(zelvo::KernelPath::avx2_fma);
  if (zelvo::runs(best, zelvo::KernelPath::avx512)) paths.push_back(zelvo::KernelPath::avx512);
  for (int trial = 0; trial < 160; ++trial) {
    const int n1 = trial < 140 ? trial % 10 : 37 + trial;
    const int n2 = trial < 140 ? trial / 10 : 61 + 2 * trial;
    std::vector<double> aligned(static_cast<std::size_t>(n1) * n2);
    for (double& x : aligned) x = u(rng);
    std::vector<double> row(n1, 1.0), column(n2, 0.0);
    for (int j = 0; j < n2; ++j) {
      for (int i = 0; i < n1; ++i) {
        row[i] -= aligned[i + static_cast<std::size_t>(j) * n1];
        column[j] += aligned[i + static_cast<std::size_t>(j) * n1];
      }
    }
    SCOPED_TRACE(std::to_string(n1) + " x " + std::to_string(n2));
    std::vector<double> first_deleted, first_inserted;
    for (const zelvo::KernelPath path : paths) {
      std::vector<double> deleted(n1, -1.0), inserted(n2, -1.0);
      zelvo::gap_posteriors({aligned.data(), deleted.data(), inserted.data()}, n1, n2, path);
      for (int i = 0; i < n1; ++i) EXPECT_EQ(deleted[i], std::max(0.0, row[i]));
      for (int j = 0; j < n2; ++j) EXPECT_EQ(inserted[j], std::max(0.0, 1 - column[j]));
      if (first_deleted.empty() && first_inserted.empty()) {
        first_deleted = deleted;
        first_inserted = inserted;
      }
      EXPECT_EQ(deleted, first_deleted);
      EXPECT_EQ(inserted, first_inserted);
    }
  }
}

}  // namespace
