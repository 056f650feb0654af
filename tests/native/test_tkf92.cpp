// TKF92 recursion on its reference tables: the cells that the model makes
// impossible, the closed forms of the smallest pairs, the empty sequences,
// degenerate inputs, and the 3-D objective's domain.
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "legacy/params.h"
#include "exports.h"
#include "models/fragment_steps.h"
#include "models/tkf92.h"
#include "numeric/gsl_ptr.h"

namespace {

using zelvo::matrix_ptr;
using zelvo::vector_ptr;

// A three-letter model: frequencies and a row-stochastic matrix (any such
// matrix will do for the recursion, which takes S already at the distance).
vector_ptr three_letter_frequencies() {
  vector_ptr pi = zelvo::make_vector(3);
  const double values[3] = {0.5, 0.3, 0.2};
  for (size_t i = 0; i < 3; ++i) gsl_vector_set(pi.get(), i, values[i]);
  return pi;
}

// Rows are the residue of the first sequence, columns that of the second. The frequencies above
// are not stationary under this matrix: the first entry of pi S is 0.5 * 0.8 + 0.3 * 0.1 + 0.2 *
// 0.1 = 0.45, not 0.5. So a pair and its swap need not have the same likelihood here.
matrix_ptr three_letter_matrix() {
  matrix_ptr S = zelvo::make_matrix(3, 3);
  const double values[3][3] = {{0.8, 0.15, 0.05}, {0.1, 0.7, 0.2}, {0.1, 0.3, 0.6}};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) gsl_matrix_set(S.get(), i, j, values[i][j]);
  return S;
}

// A point strictly inside the parameter domain, so that a cell of -infinity comes from the
// recursion or the residues and not from a parameter on its limit.
struct Model {
  double L = 3.5, mu = 0.05, r = 0.4, t = 7;
};

// The result holds bare pointers into the vectors, S and pi, all of which must outlive it. The
// four parameters are filled by position and are all doubles, so a changed order would still
// compile.
zelvo::Tkf92Inputs inputs(const std::vector<int>& a, const std::vector<int>& b, const Model& m,
                          const gsl_matrix* S, const gsl_vector* pi) {
  return zelvo::Tkf92Inputs{a.data(),
                            b.data(),
                            static_cast<int>(a.size()),
                            static_cast<int>(b.size()),
                            m.L,
                            m.mu,
                            m.r,
                            m.t,
                            S,
                            pi};
}

const double neg_inf = -std::numeric_limits<double>::infinity();

TEST(Tkf92Tables, ImpossibleCellsAreMinusInfinityAndTheRestFinite) {
  const vector_ptr pi = three_letter_frequencies();
  const matrix_ptr S = three_letter_matrix();
  const std::vector<int> a{0, 2, 1, 1, 0};
  const std::vector<int> b{1, 0, 2, 2};
  const zelvo::Tkf92Tables t =
      zelvo::tkf92_reference_tables(inputs(a, b, Model{}, S.get(), pi.get()));
  const int n1 = static_cast<int>(a.size());
  const int n2 = static_cast<int>(b.size());
  for (int i = 0; i <= n1; ++i) {
    for (int j = 0; j <= n2; ++j) {
      // No table cell is ever NaN.
      for (const zelvo::Table* table : {&t.M, &t.D, &t.I, &t.N, &t.Na, &t.Nb}) {
        EXPECT_FALSE(std::isnan((*table)(i, j))) << "cell " << i << "," << j;
      }
      // Every frequency and every entry of S is positive here, so an inner cell could only be
      // impossible through the structure of the recursion.
      if (i >= 1 && j >= 1) {
        EXPECT_TRUE(std::isfinite(t.M(i, j)));
        EXPECT_TRUE(std::isfinite(t.D(i, j)));
        EXPECT_TRUE(std::isfinite(t.N(i, j)));
      }
      // Column 0 holds only deletions, which never precede an insertion.
      if (i >= 1 && j == 1) EXPECT_EQ(t.I(i, 1), neg_inf) << "I(" << i << ",1)";
      // From column 2 on, the cell to the left can end in a match, which an insertion may follow.
      // Row 0 is left to the boundary test below.
      if (i >= 1 && j >= 2) EXPECT_TRUE(std::isfinite(t.I(i, j)));
      // Na needs a replacement above it, Nb one to its left.
      if (i <= 1) EXPECT_EQ(t.Na(i, j), neg_inf) << "Na(" << i << "," << j << ")";
      if (j <= 1) EXPECT_EQ(t.Nb(i, j), neg_inf) << "Nb(" << i << "," << j << ")";
      // The replacement above is N(i - 1, j), possible once i - 1 and j are both at least 1: Na(2,
      // 1) rests on N(1, 1), and by symmetry so does Nb(1, 2).
      if (i >= 2 && j >= 1) EXPECT_TRUE(std::isfinite(t.Na(i, j))) << "Na(" << i << "," << j << ")";
      if (i >= 1 && j >= 2) EXPECT_TRUE(std::isfinite(t.Nb(i, j))) << "Nb(" << i << "," << j << ")";
    }
  }
}

TEST(Tkf92Tables, TwoSingleResiduesHaveTheirClosedForm) {
  const vector_ptr pi = three_letter_frequencies();
  const matrix_ptr S = three_letter_matrix();
  const Model m;
  // The weights are taken from the library, so this test checks how the paths combine them, not
  // the weights themselves.
  const zelvo::FragmentQuantities f = zelvo::fragment_quantities(m.L, m.mu, m.r, m.t);
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      // The frequency of a enters every path and is factored out. That of b enters only where b is
      // drawn afresh; the copy uses S(a, b) instead. Insertion and deletion appear as one product,
      // not two, because the order with the deletion first is excluded, which is also why I(1, 1)
      // must be -infinity.
      const std::vector<int> s1{a}, s2{b};
      const double pa = gsl_vector_get(pi.get(), a), pb = gsl_vector_get(pi.get(), b);
      // the copy of a, a replacement of a, or b inserted and then a deleted
      const double expected =
          -(f.q.E0 + std::log(pa) +
            std::log(f.w.cM * gsl_matrix_get(S.get(), a, b) + f.w.cN * pb + f.w.cD * f.w.cI * pb));
      const zelvo::Tkf92Tables t =
          zelvo::tkf92_reference_tables(inputs(s1, s2, m, S.get(), pi.get()));
      EXPECT_NEAR(t.negloglik, expected, 1e-13);
      EXPECT_EQ(t.I(1, 1), neg_inf);
      EXPECT_EQ(t.Na(1, 1), neg_inf);
      EXPECT_EQ(t.Nb(1, 1), neg_inf);
    }
  }
}

TEST(Tkf92Likelihood, EmptySequencesGiveTheBoundaryLines) {
  const vector_ptr pi = three_letter_frequencies();
  const matrix_ptr S = three_letter_matrix();
  const Model m;
  const zelvo::FragmentQuantities f = zelvo::fragment_quantities(m.L, m.mu, m.r, m.t);
  const std::vector<int> none;
  const std::vector<int> run{2, 0, 0, 1};
  // A lone run: the first residue opens a fragment (cD or cI), each later
  // one continues it (r) or opens another ((1 - r) lambda beta).
  double lone = 0;
  // Starts at 1 because the first residue is priced apart, with cD or cI. For the run 2, 0, 0, 1
  // the loop takes the frequencies 0.5, 0.5 and 0.3, and the opening takes 0.2. The same sum
  // serves inserted and deleted runs, since a further residue costs the same factor in both.
  for (size_t k = 1; k < run.size(); ++k) {
    lone += std::log(gsl_vector_get(pi.get(), run[k]) * (m.r + (1 - m.r) * f.q.lambda * f.q.beta));
  }
  const double first = gsl_vector_get(pi.get(), run[0]);
  struct Case {
    std::vector<int> a, b;
    double expected;
  };
  const Case cases[] = {
      {none, none, -f.q.E0},
      {none, run, -(f.q.E0 + std::log(f.w.cI * first) + lone)},
      {run, none, -(f.q.E0 + std::log(f.w.cD * first) + lone)},
  };
  for (const Case& c : cases) {
    const zelvo::Tkf92Tables t =
        zelvo::tkf92_reference_tables(inputs(c.a, c.b, m, S.get(), pi.get()));
    EXPECT_NEAR(t.negloglik, c.expected, 1e-12);
    // The exported function is held to the closed form directly, not only to the reference; its
    // lengths come last.
    const double exported =
        TKF92LikelihoodFunction(c.a.data(), c.b.data(), m.L, m.mu, m.r, m.t, S.get(), pi.get(),
                                static_cast<int>(c.a.size()), static_cast<int>(c.b.size()));
    EXPECT_NEAR(exported, c.expected, 1e-12);
  }
  // exactly the boundary cells
  const zelvo::Tkf92Tables ins =
      zelvo::tkf92_reference_tables(inputs(none, run, m, S.get(), pi.get()));
  // Compared exactly: the other end states must add nothing to the sum, not even rounding.
  EXPECT_EQ(ins.negloglik, -ins.I(0, run.size()));
  const zelvo::Tkf92Tables del =
      zelvo::tkf92_reference_tables(inputs(run, none, m, S.get(), pi.get()));
  EXPECT_EQ(del.negloglik, -del.D(run.size(), 0));
}

TEST(Tkf92Likelihood, PairsOfProbabilityZeroGiveInfinityNotNaN) {
  // A residue of frequency 0 in seq1 leaves whole rows without a possible
  // predecessor; a zero substitution probability removes the match paths.
  vector_ptr pi = three_letter_frequencies();
  // Residue 2 is the second of a, so row 2 becomes impossible in every column, and row 3 can only
  // be reached through it. Summing such cells in log space risks -inf - -inf, which is NaN.
  gsl_vector_set(pi.get(), 2, 0.0);
  const matrix_ptr S = three_letter_matrix();
  const std::vector<int> a{0, 2, 1};
  const std::vector<int> b{1, 0};
  const zelvo::Tkf92Tables t =
      zelvo::tkf92_reference_tables(inputs(a, b, Model{}, S.get(), pi.get()));
  for (int i = 0; i <= 3; ++i)
    for (int j = 0; j <= 2; ++j)
      for (const zelvo::Table* table : {&t.M, &t.D, &t.I, &t.N, &t.Na, &t.Nb})
        EXPECT_FALSE(std::isnan((*table)(i, j))) << "cell " << i << "," << j;
  EXPECT_EQ(t.M(3, 2), neg_inf);
  EXPECT_EQ(t.negloglik, std::numeric_limits<double>::infinity());
}

// A two-letter one-unit matrix, for the objectives (which power it).
matrix_ptr two_letter_unit() {
  matrix_ptr U = zelvo::make_matrix(2, 2);
  gsl_matrix_set(U.get(), 0, 0, 0.9);
  gsl_matrix_set(U.get(), 0, 1, 0.1);
  gsl_matrix_set(U.get(), 1, 0, 0.2);
  gsl_matrix_set(U.get(), 1, 1, 0.8);
  return U;
}

TEST(Tkf92Objectives, ThreeDimensionalIsInfiniteOutsideTheDomainAndAgreesInside) {
  const matrix_ptr U = two_letter_unit();
  vector_ptr pi = zelvo::make_vector(2);
  // Stationary for the matrix U: the flow 2/3 * 0.1 equals 1/3 * 0.2.
  gsl_vector_set(pi.get(), 0, 2.0 / 3);
  gsl_vector_set(pi.get(), 1, 1.0 / 3);
  const std::vector<int> a{0, 1, 1, 0, 0};
  const std::vector<int> b{1, 1, 0, 0};
  // The block carries neither mu nor r, which come from the point in the order distance, mu, r.
  // The literal lengths 5 and 4 must follow a and b.
  TKF92Params3D block3{2.5, U.get(), pi.get(), a.data(), b.data(), 5, 4};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Nearly every row spoils one coordinate of the valid point (5, 0.05, 0.4). Both ends of r are
  // excluded, 0 and 1 alike. NaN fails every ordered comparison, so a domain test that only
  // rejects x <= 0 would let it through.
  const double outside[][3] = {{0, 0.05, 0.4},   {-1, 0.05, 0.4}, {5, 0, 0.4},    {5, -0.05, 0.4},
                               {5, 0.05, 0},     {5, 0.05, -0.1}, {5, 0.05, 1},   {5, 0.05, 1.5},
                               {nan, 0.05, 0.4}, {5, nan, 0.4},   {5, 0.05, nan}, {inf, 0.05, 0.4},
                               {5, inf, 0.4},    {5, 0.05, inf}};
  for (const auto& point : outside) {
    gsl_vector_const_view x = gsl_vector_const_view_array(point, 3);
    EXPECT_EQ(TKF92LikelihoodFunction3D(&x.vector, &block3), inf)
        << point[0] << " " << point[1] << " " << point[2];
  }
  const double inside[][3] = {{5, 0.05, 0.4}, {0.3, 2.0, 0.999}, {40, 0.001, 1e-6}};
  for (const auto& point : inside) {
    gsl_vector_const_view x = gsl_vector_const_view_array(point, 3);
    TKF92Params1D block1{2.5, point[1], point[2], U.get(), pi.get(), a.data(), b.data(), 5, 4};
    const double value = TKF92LikelihoodFunction3D(&x.vector, &block3);
    // Needed beside the equality, which two infinities would also satisfy.
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_EQ(value, TKF92LikelihoodFunction1D(point[0], &block1));
  }
}

}  // namespace
