// Inputs the fuzz target (tests/fuzz) found, kept as regression cases:
// extreme but valid inputs on which the TKF91 fast kernel and the reference
// recursion disagreed. The scaled kernel takes step weights as they come
// out of exp() and products; when such a weight underflows to exactly 0 it
// looked like an impossible step, while the reference, in log space, still
// sums a tiny positive probability. And a birth rate that underflows to 0
// left a replacement probability rounded below 0, so that the reference
// took the log of a negative number.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "models/derived.h"
#include "models/tkf91.h"
#include "numeric/gsl_ptr.h"

namespace {

constexpr double denormal = std::numeric_limits<double>::denorm_min();

struct Model {
  zelvo::matrix_ptr S;
  zelvo::vector_ptr pi;
};

// S at the distance is the identity (substitutions impossible), so the
// match weight of two unlike residues rests on the replacement term alone.
Model identity_model(std::vector<double> frequencies) {
  const size_t n = frequencies.size();
  Model m{zelvo::make_matrix(n, n), zelvo::make_vector(n)};
  gsl_matrix_set_identity(m.S.get());
  for (size_t i = 0; i < n; ++i) gsl_vector_set(m.pi.get(), i, frequencies[i]);
  return m;
}

struct Evaluation {
  double fast, reference;
};

Evaluation tkf91_both(const std::vector<int>& a, const std::vector<int>& b, double L, double mu,
                      double t, const Model& m) {
  const zelvo::Tkf91Inputs in{a.data(), b.data(), static_cast<int>(a.size()),
                              static_cast<int>(b.size()), L, mu, t, m.S.get(), m.pi.get()};
  return {zelvo::tkf91_fast(in), zelvo::tkf91_reference(in)};
}

void expect_close(const Evaluation& e) {
  EXPECT_TRUE(std::isfinite(e.reference)) << e.reference;
  EXPECT_NEAR(e.fast, e.reference, 1e-9 * std::fabs(e.reference));
}

TEST(FuzzRegressions, ReplacementIsNotNegativeWhenTheBirthRateUnderflowsToZero) {
  for (double mu : {1e-3, 0.0077417300830260076, 0.5, 1.0, 3.0}) {
    for (double t : {1e-3, 0.5, 10.0, 1594.6708194313467}) {
      const zelvo::LinkQuantities q = zelvo::link_quantities(0.0, mu, t);
      EXPECT_GE(q.pN, 0) << "mu " << mu << " t " << t;
    }
  }
}

TEST(FuzzRegressions, PairsAreImpossibleNotNaNWhenTheBirthRateUnderflowsToZero) {
  // mu L / (L + 1) is 0 for the smallest expected length: no residue can
  // exist, so every non-empty pair has probability 0.
  const Model m = identity_model({0.53433476394849788, 0.46566523605150212});
  const Evaluation e = tkf91_both({0, 0, 0, 1, 0, 0}, {0, 1}, denormal, 0.0077417300830260076,
                                  1594.6708194313467, m);
  EXPECT_EQ(e.reference, std::numeric_limits<double>::infinity());
  EXPECT_EQ(e.fast, e.reference);
}

TEST(FuzzRegressions, FastKernelKeepsADenormalBirthRate) {
  // For mu near 1 the birth rate is about the denormal L itself: every
  // residue is some e^-744 likely (lambda/mu in its match weight), and so
  // is each insertion, but neither is impossible.
  expect_close(tkf91_both({0}, {0, 0}, denormal, 1.3716866187107073, 0.0010478210865796024,
                          identity_model({0.062500953688868544})));
  const std::vector<int> twelve(12, 0), eleven(11, 0);
  expect_close(tkf91_both(twelve, eleven, denormal, 1.0, 0.039801121516514833,
                          identity_model({2.7516420605129794e-135})));
}

TEST(FuzzRegressions, FastKernelKeepsInsertionsOfAResidueWithADenormalFrequency) {
  // Residue 0 is some e^-744 frequent; as an insertion in seq2 its weight
  // lambda beta pi(0) underflowed to 0 in the fast kernel.
  const Model m = identity_model({denormal, 0.0064698252841992833});
  expect_close(tkf91_both({1, 1, 1}, {1, 0, 1}, 1.3400646362339084, 1e-4, 6.3874559622765092, m));
  const Model m2 = identity_model({1e-300, 0.5, 0.7});
  expect_close(tkf91_both({0, 2, 2}, {1, 1, 2, 0}, 1e-8, 1e-8, 1e-8, m2));
}

}  // namespace
