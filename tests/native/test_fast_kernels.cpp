// The fast kernels against the reference recursions they replace, over a
// few hundred random inputs: random lengths (0, 1, very unequal ones),
// random valid parameters up to their extremes, random row-stochastic
// matrices, and degenerate inputs (zero frequencies, zero matrix entries)
// whose likelihood is 0. Results must agree within 1e-10 relative, and
// infinities and NaN must be the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "models/fragment_fast.h"
#include "models/fragment_paths.h"
#include "models/kernel_path.h"
#include "models/tkf91.h"
#include "models/tkf91_paths.h"
#include "numeric/gsl_ptr.h"

namespace {

constexpr unsigned kSeed = 20240611;
constexpr int kCases = 300;

// The one tolerance rule of these tests.
::testing::AssertionResult kernels_agree(double fast, double reference) {
  if (std::isnan(fast) || std::isnan(reference)) {
    if (std::isnan(fast) && std::isnan(reference)) return ::testing::AssertionSuccess();
  } else if (std::isinf(fast) || std::isinf(reference)) {
    if (fast == reference) return ::testing::AssertionSuccess();
  } else if (std::fabs(fast - reference) <=
             1e-10 * std::fmax(std::fabs(fast), std::fabs(reference)) + 1e-13) {
    return ::testing::AssertionSuccess();
  }
  char text[200];
  std::snprintf(text, sizeof text, "fast %.17g, reference %.17g", fast, reference);
  return ::testing::AssertionFailure() << text;
}

// Reusing a workspace must give the very same double (or NaN again).
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

struct RandomPair {
  std::vector<int> seq1, seq2;
  zelvo::matrix_ptr S, S2;  // S2: a second matrix for the two-class model
  zelvo::vector_ptr pi;
  std::string what;
};

double log_uniform(std::mt19937& rng, double lo, double hi) {
  return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
}

zelvo::matrix_ptr random_stochastic(std::mt19937& rng, int n, bool with_zeros) {
  std::uniform_real_distribution<double> u(0, 1);
  zelvo::matrix_ptr S = zelvo::make_matrix(n, n);
  for (int a = 0; a < n; ++a) {
    double row = 0;
    for (int b = 0; b < n; ++b) {
      double v = u(rng);
      if (a == b) v += 2;  // diagonal-heavy like a PAM matrix
      if (with_zeros && u(rng) < 0.3) v = 0;
      gsl_matrix_set(S.get(), a, b, v);
      row += v;
    }
    for (int b = 0; b < n; ++b) {
      gsl_matrix_set(S.get(), a, b, row > 0 ? gsl_matrix_get(S.get(), a, b) / row : 1.0 / n);
    }
  }
  return S;
}

// Lengths chosen to hit the corners: empty, single residues, very unequal.
std::pair<int, int> random_lengths(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 11);
  std::uniform_int_distribution<int> small(0, 3), medium(1, 60), large(200, 500);
  switch (pick(rng)) {
    case 0: return {small(rng), small(rng)};
    case 1: return {small(rng), medium(rng)};
    case 2: return {medium(rng), small(rng)};
    case 3: return {small(rng) + 1, large(rng)};
    case 4: return {large(rng), small(rng) + 1};
    case 5: return {medium(rng), large(rng)};
    case 6: return {10, 2000};
    case 7: return {2000, 10};
    default: return {medium(rng), medium(rng)};
  }
}

RandomPair random_pair(std::mt19937& rng, int index) {
  std::uniform_real_distribution<double> u(0, 1);
  const int alphabets[] = {1, 2, 4, 20, 20, 20};
  const int n = alphabets[std::uniform_int_distribution<int>(0, 5)(rng)];
  const bool degenerate = u(rng) < 0.15;
  RandomPair p;
  p.pi = zelvo::make_vector(n);
  double total = 0;
  for (int a = 0; a < n; ++a) {
    double v = 0.2 + u(rng);
    if (degenerate && u(rng) < 0.2) v = 0;
    gsl_vector_set(p.pi.get(), a, v);
    total += v;
  }
  for (int a = 0; a < n; ++a) {
    gsl_vector_set(p.pi.get(), a, total > 0 ? gsl_vector_get(p.pi.get(), a) / total : 0);
  }
  p.S = random_stochastic(rng, n, degenerate);
  p.S2 = random_stochastic(rng, n, degenerate && u(rng) < 0.5);
  const auto lengths = random_lengths(rng);
  std::uniform_int_distribution<int> code(0, n - 1);
  for (int i = 0; i < lengths.first; ++i) p.seq1.push_back(code(rng));
  for (int j = 0; j < lengths.second; ++j) p.seq2.push_back(code(rng));
  char text[120];
  std::snprintf(text, sizeof text, "case %d: %d x %d, alphabet %d%s", index, lengths.first,
                lengths.second, n, degenerate ? ", degenerate" : "");
  p.what = text;
  return p;
}

// Parameters in their valid range, a fifth of them at an extreme.
struct Params {
  double L, mu, t, r, Ps;
};

Params random_params(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  Params p{log_uniform(rng, 1, 1000), log_uniform(rng, 1e-3, 1), log_uniform(rng, 0.05, 2000),
           std::uniform_real_distribution<double>(0.01, 0.99)(rng), u(rng)};
  if (u(rng) < 0.2) {
    switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
      case 0: p.t = log_uniform(rng, 1e-8, 1e-3); break;
      case 1: p.t = log_uniform(rng, 2000, 1e5); break;
      case 2: p.mu = log_uniform(rng, 1e-7, 1e-4); break;
      case 3: p.mu = log_uniform(rng, 1, 50); break;
      case 4: p.L = log_uniform(rng, 1e-3, 1); break;
      case 5: p.r = u(rng) < 0.5 ? 1e-6 : 1 - 1e-6; break;
      default: p.Ps = u(rng) < 0.5 ? 0 : 1;
    }
  }
  return p;
}

TEST(FastKernels, Tkf91AgreesWithReference) {
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  int impossible = 0;  // pairs of probability 0 met on the way
  for (int c = 0; c < kCases; ++c) {
    const RandomPair p = random_pair(rng, c);
    const Params q = random_params(rng);
    const zelvo::Tkf91Inputs in{p.seq1.data(), p.seq2.data(), static_cast<int>(p.seq1.size()),
                                static_cast<int>(p.seq2.size()), q.L, q.mu, q.t, p.S.get(),
                                p.pi.get()};
    const double reference = zelvo::tkf91_reference(in);
    impossible += std::isinf(reference);
    EXPECT_TRUE(kernels_agree(zelvo::tkf91_fast(in), reference))
        << p.what << ", L " << q.L << ", mu " << q.mu << ", t " << q.t;
  }
  EXPECT_GT(impossible, 0);
}

TEST(FastKernels, Tkf92AgreesWithReference) {
  std::printf("random seed %u\n", kSeed + 2);
  std::mt19937 rng(kSeed + 2);
  int impossible = 0;  // pairs of probability 0 met on the way
  for (int c = 0; c < kCases; ++c) {
    const RandomPair p = random_pair(rng, c);
    const Params q = random_params(rng);
    const zelvo::Tkf92Inputs in{p.seq1.data(), p.seq2.data(), static_cast<int>(p.seq1.size()),
                                static_cast<int>(p.seq2.size()), q.L, q.mu, q.r, q.t, p.S.get(),
                                p.pi.get()};
    const double reference = zelvo::tkf92_reference(in);
    impossible += std::isinf(reference);
    EXPECT_TRUE(kernels_agree(zelvo::tkf92_fast(in), reference))
        << p.what << ", L " << q.L << ", mu " << q.mu << ", r " << q.r << ", t " << q.t;
  }
  EXPECT_GT(impossible, 0);
}

TEST(FastKernels, Tkf92hgAgreesWithReference) {
  std::printf("random seed %u\n", kSeed + 3);
  std::mt19937 rng(kSeed + 3);
  int impossible = 0;  // pairs of probability 0 met on the way
  for (int c = 0; c < kCases; ++c) {
    const RandomPair p = random_pair(rng, c);
    const Params q = random_params(rng);
    const zelvo::Tkf92hgInputs in{p.seq1.data(), p.seq2.data(), static_cast<int>(p.seq1.size()),
                                  static_cast<int>(p.seq2.size()), q.L, q.mu, q.r, q.Ps, q.t,
                                  p.S.get(), p.S2.get(), p.pi.get()};
    const double reference = zelvo::tkf92hg_reference(in);
    impossible += std::isinf(reference);
    EXPECT_TRUE(kernels_agree(zelvo::tkf92hg_fast(in), reference))
        << p.what << ", L " << q.L << ", mu " << q.mu << ", r " << q.r << ", Ps " << q.Ps
        << ", t " << q.t;
  }
  EXPECT_GT(impossible, 0);
}

// The instruction-set paths this machine can run: the plain one always,
// AVX2 with FMA and AVX-512 where the processor has them.
std::vector<zelvo::KernelPath> runnable_paths() {
  std::vector<zelvo::KernelPath> paths{zelvo::KernelPath::plain};
  const zelvo::KernelPath best = zelvo::best_kernel_path();
  if (zelvo::runs(best, zelvo::KernelPath::avx2_fma)) paths.push_back(zelvo::KernelPath::avx2_fma);
  if (zelvo::runs(best, zelvo::KernelPath::avx512)) paths.push_back(zelvo::KernelPath::avx512);
  return paths;
}

const char* path_name(zelvo::KernelPath path) {
  return path == zelvo::KernelPath::plain      ? "plain"
         : path == zelvo::KernelPath::avx2_fma ? "avx2+fma"
                                               : "avx512";
}

// Each TKF91 kernel on its own, on every path, over the same table: the
// block-scaled kernel wherever it accepts the input (and it must accept
// most of them, or the table would not test it), the cell-scaled one
// wherever its weights are usable.
TEST(FastKernels, Tkf91EveryKernelAndPathAgreesWithReference) {
  std::mt19937 rng(kSeed);
  int block_accepted = 0, cell_accepted = 0;
  for (int c = 0; c < kCases; ++c) {
    const RandomPair p = random_pair(rng, c);
    const Params q = random_params(rng);
    const zelvo::Tkf91Inputs in{p.seq1.data(), p.seq2.data(), static_cast<int>(p.seq1.size()),
                                static_cast<int>(p.seq2.size()), q.L, q.mu, q.t, p.S.get(),
                                p.pi.get()};
    const double reference = zelvo::tkf91_reference(in);
    zelvo::Tkf91Workspace work;
    double value;
    if (zelvo::tkf91_cell_scaled(in, work, &value)) {
      ++cell_accepted;
      EXPECT_TRUE(kernels_agree(value, reference)) << "cell-scaled, " << p.what;
    }
    for (const zelvo::KernelPath path : runnable_paths()) {
      if (!zelvo::tkf91_block_scaled(in, work, path, &value)) continue;
      block_accepted += path == zelvo::KernelPath::plain;
      EXPECT_TRUE(kernels_agree(value, reference))
          << "block-scaled " << path_name(path) << ", " << p.what << ", L " << q.L << ", mu "
          << q.mu << ", t " << q.t;
    }
  }
  std::printf("TKF91 block-scaled kernel took %d of %d inputs, cell-scaled %d\n", block_accepted,
              kCases, cell_accepted);
  EXPECT_GT(block_accepted, kCases / 2);
}

// The same for the fragment kernels, TKF92 and TKF92HG on the same pairs.
TEST(FastKernels, FragmentEveryKernelAndPathAgreesWithReference) {
  std::mt19937 rng(kSeed + 2);
  int block_accepted[2] = {0, 0}, cell_accepted[2] = {0, 0};
  for (int c = 0; c < kCases; ++c) {
    const RandomPair p = random_pair(rng, c);
    const Params q = random_params(rng);
    const int len1 = static_cast<int>(p.seq1.size()), len2 = static_cast<int>(p.seq2.size());
    const zelvo::Tkf92Inputs in{p.seq1.data(), p.seq2.data(), len1, len2, q.L, q.mu, q.r, q.t,
                                p.S.get(), p.pi.get()};
    const zelvo::Tkf92hgInputs hg{p.seq1.data(), p.seq2.data(), len1, len2, q.L, q.mu, q.r,
                                  q.Ps, q.t, p.S.get(), p.S2.get(), p.pi.get()};
    const zelvo::FragmentQuantities f = zelvo::fragment_quantities(q.L, q.mu, q.r, q.t);
    const zelvo::FragmentProblem problems[2] = {zelvo::tkf92_problem(in, f),
                                                zelvo::tkf92hg_problem(hg, f)};
    const double references[2] = {zelvo::tkf92_reference(in), zelvo::tkf92hg_reference(hg)};
    for (int model = 0; model < 2; ++model) {
      const char* name = model == 0 ? "TKF92" : "TKF92HG";
      zelvo::FragmentWorkspace work;
      double value;
      if (zelvo::fragment_cell_scaled(problems[model], work, &value)) {
        ++cell_accepted[model];
        EXPECT_TRUE(kernels_agree(value, references[model]))
            << name << " cell-scaled, " << p.what;
      }
      for (const zelvo::KernelPath path : runnable_paths()) {
        if (!zelvo::fragment_block_scaled(problems[model], work, path, &value)) continue;
        block_accepted[model] += path == zelvo::KernelPath::plain;
        EXPECT_TRUE(kernels_agree(value, references[model]))
            << name << " block-scaled " << path_name(path) << ", " << p.what << ", L " << q.L
            << ", mu " << q.mu << ", r " << q.r << ", Ps " << q.Ps << ", t " << q.t;
      }
    }
  }
  for (int model = 0; model < 2; ++model) {
    std::printf("%s block-scaled kernel took %d of %d inputs, cell-scaled %d\n",
                model == 0 ? "TKF92" : "TKF92HG", block_accepted[model], kCases,
                cell_accepted[model]);
    EXPECT_GT(block_accepted[model], kCases / 2);
  }
}

// A related pair as proteins are: seq2 is seq1 with a quarter of its
// residues substituted and one in twenty deleted or followed by an insert.
RandomPair related_pair(std::mt19937& rng, int len) {
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> code(0, 19);
  RandomPair p;
  p.pi = zelvo::make_vector(20);
  double total = 0;
  for (int a = 0; a < 20; ++a) total += (p.pi->data[a] = 0.3 + u(rng));
  for (int a = 0; a < 20; ++a) p.pi->data[a] /= total;
  p.S = random_stochastic(rng, 20, false);
  p.S2 = random_stochastic(rng, 20, false);
  for (int i = 0; i < len; ++i) p.seq1.push_back(code(rng));
  for (int i = 0; i < len; ++i) {
    const double x = u(rng);
    if (x < 0.05) continue;
    p.seq2.push_back(x < 0.3 ? code(rng) : p.seq1[i]);
    if (x > 0.95) p.seq2.push_back(code(rng));
  }
  return p;
}

// The block-scaled kernels must take the inputs they are for: related
// protein-sized pairs over the parameters an analysis meets (slow and fast
// indel rates, close and distant pairs). A range check that rejected them
// would leave every result right and every evaluation slow.
TEST(FastKernels, BlockKernelsTakeTypicalProteinPairs) {
  std::mt19937 rng(kSeed + 6);
  const zelvo::KernelPath path = zelvo::best_kernel_path();
  for (const int len : {50, 300, 1000}) {
    const RandomPair p = related_pair(rng, len);
    const int len1 = static_cast<int>(p.seq1.size()), len2 = static_cast<int>(p.seq2.size());
    for (const double mu : {0.001, 0.01, 0.05}) {
      for (const double t : {1.0, 10.0, 100.0, 500.0}) {
        const double L = len, r = 0.5, Ps = 0.7;
        const zelvo::Tkf91Inputs in91{p.seq1.data(), p.seq2.data(), len1, len2, L, mu, t,
                                      p.S.get(), p.pi.get()};
        zelvo::Tkf91Workspace work91;
        EXPECT_TRUE(zelvo::tkf91_evaluate(in91, work91, path).used ==
                    zelvo::KernelUsed::block_scaled)
            << "TKF91, " << len1 << " x " << len2 << ", mu " << mu << ", t " << t;
        const zelvo::Tkf92hgInputs hg{p.seq1.data(), p.seq2.data(), len1, len2, L, mu, r, Ps, t,
                                      p.S.get(), p.S2.get(), p.pi.get()};
        const zelvo::Tkf92Inputs in92{p.seq1.data(), p.seq2.data(), len1, len2, L, mu, r, t,
                                      p.S.get(), p.pi.get()};
        const zelvo::FragmentQuantities f = zelvo::fragment_quantities(L, mu, r, t);
        zelvo::FragmentWorkspace work;
        double value;
        EXPECT_TRUE(zelvo::fragment_block_scaled(zelvo::tkf92_problem(in92, f), work, path, &value))
            << "TKF92, " << len1 << " x " << len2 << ", mu " << mu << ", t " << t;
        EXPECT_TRUE(
            zelvo::fragment_block_scaled(zelvo::tkf92hg_problem(hg, f), work, path, &value))
            << "TKF92HG, " << len1 << " x " << len2 << ", mu " << mu << ", t " << t;
      }
    }
  }
}

// The saturated corners of the fit domain (mu t in the hundreds with r
// near 1 and long fragments), where the replacement weight cN is far below
// any scaled range but negligible beside a deletion then an insertion: the
// cell-scaled kernel takes them, as the reference gives them.
TEST(FastKernels, SaturatedCornersStayOffTheLogSpaceRecursion) {
  std::mt19937 rng(kSeed + 7);
  const RandomPair p = related_pair(rng, 300);
  const int len1 = static_cast<int>(p.seq1.size()), len2 = static_cast<int>(p.seq2.size());
  const struct {
    double mu, r, t;
  } corners[] = {{10, 0.9999, 100}, {10, 0.9999, 2000}, {1, 0.9999, 2000}, {10, 0.5, 2000}};
  for (const auto& q : corners) {
    const double L = 300, Ps = 0.7;
    const zelvo::FragmentQuantities f = zelvo::fragment_quantities(L, q.mu, q.r, q.t);
    const zelvo::Tkf92Inputs in{p.seq1.data(), p.seq2.data(), len1, len2, L, q.mu, q.r, q.t,
                                p.S.get(), p.pi.get()};
    const zelvo::Tkf92hgInputs hg{p.seq1.data(), p.seq2.data(), len1, len2, L, q.mu, q.r,
                                  Ps, q.t, p.S.get(), p.S2.get(), p.pi.get()};
    zelvo::FragmentWorkspace work;
    double value;
    ASSERT_TRUE(zelvo::fragment_cell_scaled(zelvo::tkf92_problem(in, f), work, &value))
        << "mu " << q.mu << ", r " << q.r << ", t " << q.t;
    EXPECT_TRUE(kernels_agree(value, zelvo::tkf92_reference(in)))
        << "TKF92, mu " << q.mu << ", r " << q.r << ", t " << q.t;
    ASSERT_TRUE(zelvo::fragment_cell_scaled(zelvo::tkf92hg_problem(hg, f), work, &value));
    EXPECT_TRUE(kernels_agree(value, zelvo::tkf92hg_reference(hg)))
        << "TKF92HG, mu " << q.mu << ", r " << q.r << ", t " << q.t;
  }
}

// Outside the models' domain (r at or above 1, Ps outside 0..1, a
// non-positive rate) the reference defines the result, NaN or not.
TEST(FastKernels, FragmentModelsOutsideTheDomain) {
  std::mt19937 rng(kSeed + 4);
  const struct {
    double L, mu, r, Ps, t;
  } cases[] = {{100, 0.05, 1.0, 0.5, 100},  {100, 0.05, 1.5, 0.5, 100}, {100, 0.05, 0.5, 1.5, 100},
               {100, 0.05, 0.5, -0.5, 100}, {100, -0.05, 0.5, 0.5, 100}, {100, 0.05, 0.5, 0.5, 0},
               {100, 0.05, 0.5, 0.5, -3},   {0, 0.05, 0.5, 0.5, 100}};
  for (const auto& q : cases) {
    const RandomPair p = random_pair(rng, 0);
    const int len1 = static_cast<int>(p.seq1.size()), len2 = static_cast<int>(p.seq2.size());
    const zelvo::Tkf92Inputs in{p.seq1.data(), p.seq2.data(), len1, len2, q.L, q.mu, q.r, q.t,
                                p.S.get(), p.pi.get()};
    EXPECT_TRUE(kernels_agree(zelvo::tkf92_fast(in), zelvo::tkf92_reference(in))) << p.what;
    const zelvo::Tkf92hgInputs hg{p.seq1.data(), p.seq2.data(), len1, len2, q.L, q.mu, q.r,
                                  q.Ps, q.t, p.S.get(), p.S2.get(), p.pi.get()};
    EXPECT_TRUE(kernels_agree(zelvo::tkf92hg_fast(hg), zelvo::tkf92hg_reference(hg))) << p.what;
  }
}

// One workspace serves inputs of every size in turn, as in an estimator
// that is reused; stale contents of a larger earlier pair must not leak.
TEST(FastKernels, Tkf91WorkspaceReuse) {
  std::mt19937 rng(kSeed + 1);
  zelvo::Tkf91Workspace work;
  for (int c = 0; c < 40; ++c) {
    const RandomPair p = random_pair(rng, c);
    const Params q = random_params(rng);
    const zelvo::Tkf91Inputs in{p.seq1.data(), p.seq2.data(), static_cast<int>(p.seq1.size()),
                                static_cast<int>(p.seq2.size()), q.L, q.mu, q.t, p.S.get(),
                                p.pi.get()};
    EXPECT_TRUE(same_value(zelvo::tkf91_fast(in, work), zelvo::tkf91_fast(in))) << p.what;
  }
}

TEST(FastKernels, FragmentWorkspaceReuse) {
  std::mt19937 rng(kSeed + 5);
  zelvo::FragmentWorkspace work;
  for (int c = 0; c < 40; ++c) {
    const RandomPair p = random_pair(rng, c);
    const Params q = random_params(rng);
    const int len1 = static_cast<int>(p.seq1.size()), len2 = static_cast<int>(p.seq2.size());
    const zelvo::Tkf92Inputs in{p.seq1.data(), p.seq2.data(), len1, len2, q.L, q.mu, q.r, q.t,
                                p.S.get(), p.pi.get()};
    EXPECT_TRUE(same_value(zelvo::tkf92_fast(in, work), zelvo::tkf92_fast(in))) << p.what;
    const zelvo::Tkf92hgInputs hg{p.seq1.data(), p.seq2.data(), len1, len2, q.L, q.mu, q.r,
                                  q.Ps, q.t, p.S.get(), p.S2.get(), p.pi.get()};
    EXPECT_TRUE(same_value(zelvo::tkf92hg_fast(hg, work), zelvo::tkf92hg_fast(hg))) << p.what;
  }
}

}  // namespace
