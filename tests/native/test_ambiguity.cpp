// Ambiguity codes as sets of residues. The extended tables must keep the
// plain block bit for bit, stay a proper chain over the plain residues, be
// linear in the matrix (so they extend dP/dt too) and reversible when P is;
// and through the kernels, a set must be emitted as the sum of its members:
// the probability of a pair with B at some place is the probability with D
// there plus the probability with N, for every model and either sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "exports.h"
#include "matrix/ambiguity.h"
#include "matrix/pam.h"
#include "models/tkf91.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

using zelvo::matrix_ptr;
using zelvo::vector_ptr;

// A reversible 5-state chain over the letters "ADNEL": Q_ij = s_ij pi_j off
// the diagonal, P = I + Q. With this alphabet B = {D, N}, Z = {E} (there is
// no Q), J = {L} (no I) and X = all five.
const std::string kLetters = "ADNEL";
constexpr std::size_t kN = 5;
const double kPi[kN] = {0.3, 0.1, 0.25, 0.15, 0.2};

matrix_ptr reversible_chain(double scale) {
  const double s[kN][kN] = {{0, 0.8, 0.3, 0.5, 0.4},
                            {0.8, 0, 0.6, 0.2, 0.7},
                            {0.3, 0.6, 0, 0.9, 0.1},
                            {0.5, 0.2, 0.9, 0, 0.6},
                            {0.4, 0.7, 0.1, 0.6, 0}};
  matrix_ptr P = zelvo::make_matrix(kN, kN);
  for (std::size_t i = 0; i < kN; ++i) {
    double off = 0;
    for (std::size_t j = 0; j < kN; ++j) {
      if (i == j) continue;
      gsl_matrix_set(P.get(), i, j, scale * s[i][j] * kPi[j]);
      off += scale * s[i][j] * kPi[j];
    }
    gsl_matrix_set(P.get(), i, i, 1 - off);
  }
  return P;
}

vector_ptr frequencies() {
  vector_ptr pi = zelvo::make_vector(kN);
  for (std::size_t i = 0; i < kN; ++i) gsl_vector_set(pi.get(), i, kPi[i]);
  return pi;
}

struct Extended {
  matrix_ptr P;
  vector_ptr pi;
};

Extended extend(const gsl_matrix* P, const gsl_vector* pi, const zelvo::AmbiguitySets& sets) {
  Extended e{zelvo::make_matrix(sets.size(), sets.size()), zelvo::make_vector(sets.size())};
  zelvo::extend_for_ambiguity(P, pi, sets, e.P.get());
  zelvo::extend_frequencies_for_ambiguity(pi, sets, e.pi.get());
  return e;
}

constexpr int B = kN, Z = kN + 1, J = kN + 2, X = kN + 3;

TEST(AmbiguitySets, FollowTheResidueOrderIgnoringCase) {
  const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet("adnEl");
  ASSERT_EQ(sets.residues, kN);
  ASSERT_EQ(sets.size(), kN + 4);
  EXPECT_EQ(sets.members[0], (std::vector<int>{1, 2}));  // B: D, N
  EXPECT_EQ(sets.members[1], (std::vector<int>{3}));     // Z: E (no Q here)
  EXPECT_EQ(sets.members[2], (std::vector<int>{4}));     // J: L (no I here)
  EXPECT_EQ(sets.members[3], (std::vector<int>{0, 1, 2, 3, 4}));

  const zelvo::AmbiguitySets amino = zelvo::ambiguity_sets_for_alphabet("ARNDCQEGHILKMFPSTWYV");
  EXPECT_EQ(amino.members[0], (std::vector<int>{3, 2}));
  EXPECT_EQ(amino.members[1], (std::vector<int>{6, 5}));
  EXPECT_EQ(amino.members[2], (std::vector<int>{9, 10}));
  EXPECT_EQ(amino.members[3].size(), 20u);
  EXPECT_THROW(zelvo::ambiguity_sets_for_alphabet(""), std::invalid_argument);
}

TEST(AmbiguityExtension, KeepsThePlainBlockAndSumsOverTheSets) {
  matrix_ptr P = reversible_chain(0.3);
  vector_ptr pi = frequencies();
  const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet(kLetters);
  Extended e = extend(P.get(), pi.get(), sets);

  for (std::size_t a = 0; a < kN; ++a) {
    EXPECT_EQ(gsl_vector_get(e.pi.get(), a), kPi[a]);
    for (std::size_t b = 0; b < kN; ++b) {
      EXPECT_EQ(gsl_matrix_get(e.P.get(), a, b), gsl_matrix_get(P.get(), a, b));
    }
  }
  EXPECT_DOUBLE_EQ(gsl_vector_get(e.pi.get(), B), kPi[1] + kPi[2]);
  EXPECT_DOUBLE_EQ(gsl_vector_get(e.pi.get(), X), 1.0);

  // Written out by hand: B as ancestor is D or N weighted by frequency; as
  // descendant, the chance of becoming either.
  auto p = [&](int a, int b) { return gsl_matrix_get(P.get(), a, b); };
  EXPECT_NEAR(gsl_matrix_get(e.P.get(), B, 0),
              (kPi[1] * p(1, 0) + kPi[2] * p(2, 0)) / (kPi[1] + kPi[2]), 1e-15);
  EXPECT_NEAR(gsl_matrix_get(e.P.get(), 0, B), p(0, 1) + p(0, 2), 1e-15);
  EXPECT_NEAR(gsl_matrix_get(e.P.get(), B, Z),
              (kPi[1] * p(1, 3) + kPi[2] * p(2, 3)) / (kPi[1] + kPi[2]), 1e-15);

  for (int A = 0; A < static_cast<int>(sets.size()); ++A) {
    // Any ancestor becomes some residue, and anything is X.
    double to_residues = 0;
    for (std::size_t b = 0; b < kN; ++b) to_residues += gsl_matrix_get(e.P.get(), A, b);
    EXPECT_NEAR(to_residues, 1.0, 1e-14) << "row " << A;
    EXPECT_NEAR(gsl_matrix_get(e.P.get(), A, X), 1.0, 1e-14) << "row " << A;
    // A reversible chain stays reversible between sets.
    for (int C = 0; C < static_cast<int>(sets.size()); ++C) {
      EXPECT_NEAR(gsl_vector_get(e.pi.get(), A) * gsl_matrix_get(e.P.get(), A, C),
                  gsl_vector_get(e.pi.get(), C) * gsl_matrix_get(e.P.get(), C, A), 1e-15)
          << A << ", " << C;
    }
  }
  // At equilibrium X as ancestor is the stationary chain: X -> b is pi(b).
  for (std::size_t b = 0; b < kN; ++b) {
    EXPECT_NEAR(gsl_matrix_get(e.P.get(), X, b), kPi[b], 1e-15);
  }
}

TEST(AmbiguityExtension, IsLinearInTheMatrixSoItExtendsTheDerivative) {
  vector_ptr pi = frequencies();
  const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet(kLetters);
  matrix_ptr P1 = reversible_chain(0.1);
  matrix_ptr P2 = reversible_chain(0.4);
  matrix_ptr mix = zelvo::make_matrix(kN, kN);
  const double a = 2.5, b = -1.25;  // a derivative is no probability matrix
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      gsl_matrix_set(mix.get(), i, j,
                     a * gsl_matrix_get(P1.get(), i, j) + b * gsl_matrix_get(P2.get(), i, j));
    }
  }
  Extended e1 = extend(P1.get(), pi.get(), sets);
  Extended e2 = extend(P2.get(), pi.get(), sets);
  Extended em = extend(mix.get(), pi.get(), sets);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (std::size_t j = 0; j < sets.size(); ++j) {
      EXPECT_NEAR(gsl_matrix_get(em.P.get(), i, j),
                  a * gsl_matrix_get(e1.P.get(), i, j) + b * gsl_matrix_get(e2.P.get(), i, j),
                  1e-14);
    }
  }
}

TEST(AmbiguityExtension, ACodeForNoResidueIsNaNAndWrongSizesThrow) {
  matrix_ptr P = reversible_chain(0.2);
  vector_ptr pi = frequencies();
  // "ARCEL": no D or N, so B stands for nothing.
  const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet("ARCEL");
  EXPECT_TRUE(sets.members[0].empty());
  Extended e = extend(P.get(), pi.get(), sets);
  for (std::size_t k = 0; k < sets.size(); ++k) {
    EXPECT_TRUE(std::isnan(gsl_matrix_get(e.P.get(), B, k)));
    EXPECT_TRUE(std::isnan(gsl_matrix_get(e.P.get(), k, B)));
  }
  EXPECT_FALSE(std::isnan(gsl_matrix_get(e.P.get(), Z, X)));

  const zelvo::AmbiguitySets four = zelvo::ambiguity_sets_for_alphabet("ADNE");
  matrix_ptr out = zelvo::make_matrix(kN + 4, kN + 4);
  EXPECT_THROW(zelvo::extend_for_ambiguity(P.get(), pi.get(), four, out.get()),
               std::invalid_argument);
  const zelvo::AmbiguitySets good = zelvo::ambiguity_sets_for_alphabet(kLetters);
  matrix_ptr small = zelvo::make_matrix(kN, kN);
  EXPECT_THROW(zelvo::extend_for_ambiguity(P.get(), pi.get(), good, small.get()),
               std::invalid_argument);
  vector_ptr short_pi = zelvo::make_vector(kN);
  EXPECT_THROW(zelvo::extend_frequencies_for_ambiguity(pi.get(), good, short_pi.get()),
               std::invalid_argument);
}

// Likelihoods of one pair under the three models, through the exported
// functions (the fast kernels) and the reference recursions, on the
// extended tables at one distance.
struct Models {
  Extended S1, S2;  // at t and at Kf t
  double t = 12, mu = 0.03, r = 0.4, Ps = 0.7, Kf = 2.5, L = 4;

  Models() {
    const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet(kLetters);
    matrix_ptr one = reversible_chain(0.01);
    vector_ptr pi = frequencies();
    matrix_ptr P1 = zelvo::make_matrix(kN, kN), P2 = zelvo::make_matrix(kN, kN);
    zelvo::pam_power_or_throw(one.get(), t, P1.get());
    zelvo::pam_power_or_throw(one.get(), Kf * t, P2.get());
    S1 = extend(P1.get(), pi.get(), sets);
    S2 = extend(P2.get(), pi.get(), sets);
  }

  // Probabilities (not logs) from the fast kernels and the reference ones.
  std::vector<double> probabilities(const std::vector<int>& a, const std::vector<int>& b) const {
    const int n1 = static_cast<int>(a.size()), n2 = static_cast<int>(b.size());
    const zelvo::Tkf91Inputs in91{a.data(), b.data(), n1, n2, L, mu, t, S1.P.get(), S1.pi.get()};
    const zelvo::Tkf92Inputs in92{a.data(), b.data(), n1, n2, L, mu, r, t, S1.P.get(), S1.pi.get()};
    const zelvo::Tkf92hgInputs inhg{a.data(), b.data(), n1, n2,         L,          mu,
                                    r,        Ps,       t,  S1.P.get(), S2.P.get(), S1.pi.get()};
    const std::vector<double> nll = {
        TKF91LikelihoodFunction(a.data(), b.data(), L, mu, t, S1.P.get(), S1.pi.get(), n1, n2),
        TKF92LikelihoodFunction(a.data(), b.data(), L, mu, r, t, S1.P.get(), S1.pi.get(), n1, n2),
        TKF92HGLikelihoodFunction(a.data(), b.data(), L, mu, r, Ps, Kf, t, S1.P.get(), S2.P.get(),
                                  S1.pi.get(), n1, n2),
        zelvo::tkf91_reference(in91),
        zelvo::tkf92_reference(in92),
        zelvo::tkf92hg_reference(inhg)};
    std::vector<double> p;
    for (double v : nll) p.push_back(std::exp(-v));
    return p;
  }
};

const char* kModelNames[] = {"TKF91 fast",      "TKF92 fast",      "TKF92HG fast",
                             "TKF91 reference", "TKF92 reference", "TKF92HG reference"};

std::vector<int> with_code(std::vector<int> seq, std::size_t at, int code) {
  seq[at] = code;
  return seq;
}

TEST(AmbiguityInTheKernels, ASetIsEmittedAsTheSumOverItsMembers) {
  zelvo::GslHandlerScope handler;
  const Models models;
  const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet(kLetters);
  const std::vector<int> seq1 = {0, 1, 4, 2}, seq2 = {1, 4, 3};
  for (int side = 0; side < 2; ++side) {
    const std::size_t length = side == 0 ? seq1.size() : seq2.size();
    for (std::size_t at = 0; at < length; ++at) {
      for (std::size_t k = 0; k < sets.members.size(); ++k) {
        const int code = static_cast<int>(kN + k);
        auto pair_with = [&](int c) {
          return side == 0 ? models.probabilities(with_code(seq1, at, c), seq2)
                           : models.probabilities(seq1, with_code(seq2, at, c));
        };
        const std::vector<double> set = pair_with(code);
        std::vector<double> members(set.size(), 0.0);
        for (int a : sets.members[k]) {
          const std::vector<double> one = pair_with(a);
          for (std::size_t m = 0; m < one.size(); ++m) members[m] += one[m];
        }
        for (std::size_t m = 0; m < set.size(); ++m) {
          EXPECT_NEAR(set[m], members[m], 1e-12 * members[m])
              << kModelNames[m] << ", seq" << side + 1 << " position " << at + 1 << ", code "
              << zelvo::ambiguity_letters[k];
        }
      }
    }
  }
  EXPECT_FALSE(zelvo::gsl_error_pending());
}

TEST(AmbiguityInTheKernels, XInPlaceOfAResidueNeverLowersTheProbability) {
  zelvo::GslHandlerScope handler;
  const Models models;
  const std::vector<int> seq1 = {0, 3, 4, 2, 1}, seq2 = {4, 1, 1, 3};
  const std::vector<double> plain = models.probabilities(seq1, seq2);
  for (std::size_t at = 0; at < seq1.size(); ++at) {
    const std::vector<double> masked = models.probabilities(with_code(seq1, at, X), seq2);
    for (std::size_t m = 0; m < plain.size(); ++m) {
      EXPECT_GT(masked[m], plain[m]) << kModelNames[m] << ", seq1 position " << at + 1;
    }
  }
  // Everything masked: the pair is then only about its lengths, and X as
  // descendant of anything has probability 1 (the emission sums to one).
  const std::vector<int> all_x1(seq1.size(), X), all_x2(seq2.size(), X);
  const std::vector<double> lengths_only = models.probabilities(all_x1, all_x2);
  for (std::size_t m = 0; m < plain.size(); ++m) EXPECT_GT(lengths_only[m], plain[m]);
  EXPECT_FALSE(zelvo::gsl_error_pending());
}

}  // namespace
