// The estimators iterate over cached objectives (one eigen decomposition
// per call, reused kernel workspaces). They must give exactly the values of
// the exported objectives at the same points, inside and outside the
// domain, so that the estimators' console rows and results are those of a
// loop over the exported objectives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "console_double.h"
#include "legacy/cached_objectives.h"
#include "legacy/tkf91.h"
#include "legacy/tkf92.h"
#include "legacy/tkf92hg.h"
#include "numeric/gsl_errors.h"

// Every C++ allocation of the test program is counted, so that a test can
// tell that an evaluation allocates nothing.
namespace {
std::atomic<long> allocations{0};
}
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zelvo::EvaluationMode;
using zelvo::ObjectiveCache;

bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A one-unit matrix reversible with respect to pi (so its powers are real):
// P = I + c Q with Q_ab = R_ab pi_b for a symmetric R.
struct Pair {
  zelvo::matrix_ptr unit;
  zelvo::vector_ptr pi;
  std::vector<int> seq1, seq2;
  zelvo::PairData data() const {
    return {seq1.data(), seq2.data(), static_cast<int>(seq1.size()),
            static_cast<int>(seq2.size()), unit.get(), pi.get()};
  }
};

Pair related_pair() {
  constexpr int n = 20;
  std::mt19937 rng(31);
  std::uniform_real_distribution<double> u(0.2, 1);
  Pair p;
  p.pi = zelvo::make_vector(n);
  double total = 0;
  for (int a = 0; a < n; ++a) total += (p.pi->data[a] = u(rng));
  for (int a = 0; a < n; ++a) p.pi->data[a] /= total;
  std::vector<double> R(n * n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b <= a; ++b) R[a * n + b] = R[b * n + a] = u(rng);
  }
  p.unit = zelvo::make_matrix(n, n);
  for (int a = 0; a < n; ++a) {
    double off = 0;
    for (int b = 0; b < n; ++b) {
      if (a == b) continue;
      const double q = 0.01 * R[a * n + b] * p.pi->data[b];
      gsl_matrix_set(p.unit.get(), a, b, q);
      off += q;
    }
    gsl_matrix_set(p.unit.get(), a, a, 1 - off);
  }
  std::uniform_int_distribution<int> code(0, n - 1);
  for (int i = 0; i < 60; ++i) p.seq1.push_back(code(rng));
  for (int i = 0; i < 60; ++i) {
    if (i % 9 == 4) continue;
    p.seq2.push_back(i % 4 == 0 ? code(rng) : p.seq1[i]);
  }
  return p;
}

// Points of the estimators' parameter vectors: inside the domain, at its
// edges and outside (zero, negative, r at 1, Ps above 1, NaN).
const std::vector<std::vector<double>> points = {
    {100, 0.05, 0.5, 0.5, 1.2},   {0.0494497, 0.05, 0.5, 0.5, 1.2}, {2000, 0.05, 0.5, 0.5, 1.2},
    {37.5, 0.002, 0.9, 0.1, 3},   {250, 0.3, 0.05, 0.9, 0.4},      {100, 0, 0.5, 0.5, 1.2},
    {-1, 0.05, 0.5, 0.5, 1.2},    {100, 0.05, 1, 0.5, 1.2},        {100, 0.05, 0.5, 1.5, 1.2},
    {100, NAN, 0.5, 0.5, 1.2},    {100, 0.05, 0.5, 0.5, 1.2}};

gsl_vector_const_view first(const std::vector<double>& x, size_t n) {
  return gsl_vector_const_view_array(x.data(), n);
}

class CachedObjectives : public ::testing::Test {
 protected:
  zelvo::GslHandlerScope handler;
  Pair p = related_pair();
  ObjectiveCache cache{p.unit.get(), EvaluationMode::fast};
  TKF91Params2D shared{150, p.unit.get(), p.pi.get(), p.seq1.data(),
                       p.seq2.data(), static_cast<int>(p.seq1.size()),
                       static_cast<int>(p.seq2.size())};
  void TearDown() override { zelvo::clear_gsl_error(); }
};

TEST_F(CachedObjectives, OneDimensionalEqualExported) {
  TKF91Params1D b91{150, 0.05, shared.substModel, shared.substModelBF, shared.seq1,
                    shared.seq2, shared.len1, shared.len2};
  TKF92Params1D b92{150, 0.05, 0.5, shared.substModel, shared.substModelBF, shared.seq1,
                    shared.seq2, shared.len1, shared.len2};
  TKF92HGParams1D bhg{150, 0.05, 0.5, 0.3, 2.5, shared.substModel, shared.substModelBF,
                      shared.seq1, shared.seq2, shared.len1, shared.len2};
  zelvo::Tkf91Block1D c91{b91, &cache};
  zelvo::Tkf92Block1D c92{b92, &cache};
  zelvo::Tkf92hgBlock1D chg{bhg, &cache};
  for (const auto& x : points) {
    const double d = x[0];
    if (!(d > 0)) continue;  // the Brent objectives are only called inside the bracket
    EXPECT_TRUE(same_value(zelvo::tkf91_cached_1d(d, &c91), TKF91LikelihoodFunction1D(d, &b91)))
        << d;
    EXPECT_TRUE(same_value(zelvo::tkf92_cached_1d(d, &c92), TKF92LikelihoodFunction1D(d, &b92)))
        << d;
    EXPECT_TRUE(
        same_value(zelvo::tkf92hg_cached_1d(d, &chg), TKF92HGLikelihoodFunction1D(d, &bhg)))
        << d;
  }
  EXPECT_FALSE(zelvo::gsl_error_pending());
}

TEST_F(CachedObjectives, MultiDimensionalEqualExportedInsideAndOutsideTheDomain) {
  zelvo::BlockND block{shared, &cache};
  for (const auto& x : points) {
    const auto v2 = first(x, 2), v3 = first(x, 3), v5 = first(x, 5);
    EXPECT_TRUE(same_value(zelvo::tkf91_cached_2d(&v2.vector, &block),
                           TKF91LikelihoodFunction2D(&v2.vector, &shared)))
        << x[0] << " " << x[1];
    EXPECT_TRUE(same_value(zelvo::tkf92_cached_3d(&v3.vector, &block),
                           TKF92LikelihoodFunction3D(&v3.vector, &shared)))
        << x[0] << " " << x[1] << " " << x[2];
    EXPECT_TRUE(same_value(zelvo::tkf92hg_cached_5d(&v5.vector, &block),
                           TKF92HGLikelihoodFunction5D(&v5.vector, &shared)))
        << x[0] << " " << x[1] << " " << x[2] << " " << x[3] << " " << x[4];
  }
  EXPECT_EQ(cache.evaluations, 3 * static_cast<long>(points.size()));
}

// Once the workspaces have grown to the pair, an evaluation allocates
// nothing (GSL's objects are allocated with malloc; power_pam makes none).
TEST_F(CachedObjectives, EvaluationsAllocateNothing) {
  zelvo::BlockND block{shared, &cache};
  const std::vector<double> warm = {100, 0.05, 0.5, 0.5, 1.2};
  const auto v = first(warm, 5);
  const long start = allocations.load();
  zelvo::tkf91_cached_2d(&v.vector, &block);
  zelvo::tkf92hg_cached_5d(&v.vector, &block);
  const long before = allocations.load();
  EXPECT_GT(before, start);  // the counter sees the workspaces grow
  for (const auto& x : points) {
    const auto v2 = first(x, 2), v3 = first(x, 3), v5 = first(x, 5);
    zelvo::tkf91_cached_2d(&v2.vector, &block);
    zelvo::tkf92_cached_3d(&v3.vector, &block);
    zelvo::tkf92hg_cached_5d(&v5.vector, &block);
  }
  EXPECT_EQ(allocations.load(), before);
}

// The plain loop the benchmarks compare with: PAMn and the reference
// recursion at every evaluation, equal to the cached values up to the
// rounding of the two kernels.
TEST_F(CachedObjectives, ReferenceLoopAgreesWithCached) {
  ObjectiveCache plain(p.unit.get(), EvaluationMode::reference);
  zelvo::BlockND fast{shared, &cache}, reference{shared, &plain};
  for (const auto& x : points) {
    const auto v5 = first(x, 5);
    const double a = zelvo::tkf92hg_cached_5d(&v5.vector, &fast);
    const double b = zelvo::tkf92hg_cached_5d(&v5.vector, &reference);
    if (std::isfinite(a) || std::isfinite(b)) {
      EXPECT_NEAR(a, b, 1e-10 * std::fabs(b)) << x[0];
    } else {
      EXPECT_TRUE(same_value(a, b));
    }
  }
}

// Whole runs: the estimator over its cached objective prints the very rows
// and returns the very result of the same loop over the exported objective.
TEST_F(CachedObjectives, EstimatorsRunAsOverTheExportedObjectives) {
  const zelvo::DriverOptions options;
  const zelvo::PairData pair = p.data();
  zelvo_test::take_console();

  long evaluations = 0;
  const zelvo::BrentOutcome cached_brent =
      zelvo::tkf92_estimate_distance(pair, 0.05, 0.5, 150, options, {EvaluationMode::fast,
                                                                      &evaluations});
  const std::string cached_brent_rows = zelvo_test::take_console();
  TKF92Params1D b92{150, 0.05, 0.5, shared.substModel, shared.substModelBF, shared.seq1,
                    shared.seq2, shared.len1, shared.len2};
  const zelvo::BrentOutcome plain_brent =
      zelvo::run_brent(gsl_function{&TKF92LikelihoodFunction1D, &b92}, options);
  EXPECT_EQ(cached_brent_rows, zelvo_test::take_console());
  EXPECT_EQ(cached_brent.estimate, plain_brent.estimate);
  EXPECT_EQ(cached_brent.value, plain_brent.value);
  EXPECT_GT(evaluations, cached_brent.iterations);

  const zelvo::MultiminOutcome cached_simplex = zelvo::tkf91_estimate_simplex(pair, 150, options);
  const std::string cached_simplex_rows = zelvo_test::take_console();
  const zelvo::SimplexSlots slots{{&TKF91LikelihoodFunction2D, 2, &shared},
                                  {100, 0.049787068367863944},
                                  {1, 0.01},
                                  "converged to minimu at \n",
                                  "%5d %10.3e %10.3e f() = %7.3f size = %.5f\n"};
  const zelvo::MultiminOutcome plain_simplex = zelvo::run_simplex(slots, options);
  EXPECT_EQ(cached_simplex_rows, zelvo_test::take_console());
  EXPECT_EQ(cached_simplex.x, plain_simplex.x);
  EXPECT_EQ(cached_simplex.value, plain_simplex.value);
}

}  // namespace
