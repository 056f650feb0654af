// The distance-derivative kernels: every instruction-set path of the
// block-scaled kernel against the recursion over Taylor2 numbers it
// replaces, on random inputs (random lengths up to very unequal ones,
// parameters up to their extremes, random matrices and derivative
// matrices), and the derivatives of a real power P(t) against differences
// of the plain reference value.
#include <gtest/gtest.h>

#include <gsl/gsl_blas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "matrix/pam.h"
#include "models/distance_kernels.h"
#include "models/kernel_path.h"
#include "models/link_forms.h"
#include "models/tkf91.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "random_models.h"

namespace {

using zelvo::DistanceDerivativesOfPair;
using zelvo::KernelPath;
using zelvo::Taylor2;

// Each test seeds its own generator from this value plus an offset (0, 1 or 2), so a run always
// meets the same inputs. The draws come in sequence from one stream: adding, removing or
// reordering a draw anywhere changes every later case of that test.
constexpr unsigned kSeed = 20261225;
constexpr int kCases = 300;

// The plain path is always in the list, exactly once. The acceptance counts below rely on that,
// since they count on the plain path only.
std::vector<KernelPath> runnable_paths() {
  std::vector<KernelPath> paths{KernelPath::plain};
  const KernelPath best = zelvo::best_kernel_path();
  if (zelvo::runs(best, KernelPath::avx2_fma)) paths.push_back(KernelPath::avx2_fma);
  if (zelvo::runs(best, KernelPath::avx512)) paths.push_back(KernelPath::avx512);
  return paths;
}

const char* path_name(KernelPath path) {
  return path == KernelPath::plain ? "plain" : path == KernelPath::avx2_fma ? "avx2" : "avx512";
}

// Values within 1e-10 relative. A derivative is a sum of terms of both
// signs, rounded relative to the size of its terms rather than to its own:
// each term is a product over the steps of a path with the derivative of
// some of its weights in place of the weights, so n times the largest
// relative derivative of a weight (n steps on a path) sets the scale of the
// first, and its square with n times the largest relative second
// derivative the scale of the second. -nll'' + nll'^2 = T''/T is one more
// bound on both.
struct TermScale {
  // Absolute sizes, used as lower bounds on the scale that the 1e-10 tolerance is multiplied by.
  double first, second;
};

// The three matrix lists are matched by position and the length of `values` ends the walk, so
// `firsts` and `seconds` must be at least as long. `rate2` applies to every matrix after the
// first.
TermScale term_scale(std::initializer_list<Taylor2> weights,
                     std::initializer_list<const gsl_matrix*> values,
                     std::initializer_list<const gsl_matrix*> firsts,
                     std::initializer_list<const gsl_matrix*> seconds, double rate2, int steps) {
  double r1 = 0, r2 = 0;
  for (const Taylor2& w : weights) {
    // A zero weight has no relative derivative. Dividing by it could give an infinite scale, and
    // an infinite scale would let any two finite derivatives pass as equal.
    if (w.v == 0) continue;
    r1 = std::fmax(r1, std::fabs(w.d1 / w.v));
    r2 = std::fmax(r2, std::fabs(w.d2 / w.v));
  }
  auto v = values.begin(), d1 = firsts.begin(), d2 = seconds.begin();
  for (int k = 0; v != values.end(); ++v, ++d1, ++d2, ++k) {
    // A null entry marks a class the model lacks. Its derivative entries are passed over with it,
    // because all three iterators advance together.
    if (!*v) continue;
    // The second matrix is a function of rate2 * t, so by the chain rule its first derivative in t
    // gains a factor rate2 and its second rate2 squared: with rate2 = 2 they grow 2 and 4 times.
    const double c = k == 0 ? 1 : rate2;
    for (std::size_t a = 0; a < (*v)->size1; ++a) {
      for (std::size_t b = 0; b < (*v)->size2; ++b) {
        const double P = gsl_matrix_get(*v, a, b);
        if (P == 0) continue;
        r1 = std::fmax(r1, std::fabs(c * gsl_matrix_get(*d1, a, b) / P));
        r2 = std::fmax(r2, std::fabs(c * c * gsl_matrix_get(*d2, a, b) / P));
      }
    }
  }
  // For example, 10 steps with r1 = 0.1 and r2 = 0.02 give a first scale of 1 and a second of 0.2
  // + 1 = 1.2.
  return {steps * r1, steps * r2 + steps * r1 * steps * r1};
}

::testing::AssertionResult derivatives_agree(const DistanceDerivativesOfPair& fast,
                                             const DistanceDerivativesOfPair& reference,
                                             const TermScale& terms) {
  // Here first^2 - second is T''/T. With first = 3 and second = 5 the curvature is |9 - 5| + 9 =
  // 13, so the first derivative is judged on a scale of at least sqrt(13), about 3.6, and the
  // second on one of at least 13, even where either is close to zero itself.
  const double curvature = std::fabs(reference.first * reference.first - reference.second) +
                           reference.first * reference.first;
  // A NaN on either side fails, even when both are NaN, because the comparison with a NaN
  // difference is false.
  const auto close = [](double a, double b, double scale) {
    return std::fabs(a - b) <= 1e-10 * std::fmax(std::fmax(std::fabs(a), std::fabs(b)), scale);
  };
  if (close(fast.negloglik, reference.negloglik, 0) &&
      close(fast.first, reference.first, std::fmax(std::sqrt(curvature), terms.first)) &&
      close(fast.second, reference.second, std::fmax(curvature, terms.second))) {
    return ::testing::AssertionSuccess();
  }
  char text[300];
  // 17 significant digits identify a double exactly, so a difference in the last bit still shows
  // in the message.
  std::snprintf(text, sizeof text, "fast (%.17g, %.17g, %.17g), reference (%.17g, %.17g, %.17g)",
                fast.negloglik, fast.first, fast.second, reference.negloglik, reference.first,
                reference.second);
  return ::testing::AssertionFailure() << text;
}

// Uniform in the logarithm, so every decade of the range is equally likely: between 1e-3 and 1, a
// third of the draws fall below 0.01. Both bounds must be positive.
double log_uniform(std::mt19937& rng, double lo, double hi) {
  return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
}

// A random row-stochastic matrix (diagonal-heavy, like a PAM matrix) and two
// signed matrices of its size standing for its derivatives: the kernels
// carry whatever derivative they are given, so the comparison with the
// Taylor2 recursion needs no real power.
struct RandomTables {
  // Residue codes from 0 to n - 1, which index the rows and columns of the matrices and the
  // entries of pi.
  std::vector<int> seq1, seq2;
  zelvo::matrix_ptr P, dP, ddP;
  zelvo::matrix_ptr P2, dP2, ddP2;  // a second class for TKF92HG
  zelvo::vector_ptr pi;
  std::string what;
};

// A random row-stochastic matrix into P, and derivatives of relative size
// `slope` into dP and ddP.
void random_matrices(std::mt19937& rng, int n, bool degenerate, double slope, gsl_matrix* P,
                     gsl_matrix* dP, gsl_matrix* ddP) {
  std::uniform_real_distribution<double> u(0, 1), signed_u(-1, 1);
  for (int a = 0; a < n; ++a) {
    double row = 0;
    for (int b = 0; b < n; ++b) {
      // Before the row is normalised the diagonal lies between 2 and 3 and the other entries
      // between 0 and 1. With 20 letters the diagonal ends near 2.5 / 12, about 0.2.
      double v = u(rng) + (a == b ? 2 : 0);
      if (degenerate && u(rng) < 0.3) v = 0;
      gsl_matrix_set(P, a, b, v);
      row += v;
    }
    for (int b = 0; b < n; ++b) {
      // A degenerate row can lose all its entries, most easily with an alphabet of one letter. It
      // becomes uniform, since dividing by its zero sum would fill it with NaN.
      const double v = row > 0 ? gsl_matrix_get(P, a, b) / row : 1.0 / n;
      gsl_matrix_set(P, a, b, v);
      // Scaling by v keeps the derivatives of a zero entry at zero and bounds the relative ones by
      // slope and slope^2. term_scale can therefore skip zero entries without missing a
      // derivative.
      gsl_matrix_set(dP, a, b, slope * signed_u(rng) * v);
      gsl_matrix_set(ddP, a, b, slope * slope * signed_u(rng) * v);
    }
  }
}

// `index` only labels the case; the contents depend on the state of the generator alone.
RandomTables random_tables(std::mt19937& rng, int index) {
  std::uniform_real_distribution<double> u(0, 1), signed_u(-1, 1);
  // Half the draws give 20 letters; the small alphabets exercise the edges, down to a 1 x 1 matrix
  // whose only entry is 1.
  const int alphabets[] = {1, 2, 4, 20, 20, 20};
  const int n = alphabets[std::uniform_int_distribution<int>(0, 5)(rng)];
  const bool degenerate = u(rng) < 0.15;
  RandomTables p;
  p.pi = zelvo::make_vector(n);
  p.P = zelvo::make_matrix(n, n);
  p.dP = zelvo::make_matrix(n, n);
  p.ddP = zelvo::make_matrix(n, n);
  double total = 0;
  for (int a = 0; a < n; ++a) {
    double v = 0.2 + u(rng);
    if (degenerate && u(rng) < 0.2) v = 0;
    gsl_vector_set(p.pi.get(), a, v);
    total += v;
  }
  for (int a = 0; a < n; ++a) {
    // If every frequency was zeroed, pi stays all zero instead of turning into 0 / 0.
    gsl_vector_set(p.pi.get(), a, total > 0 ? gsl_vector_get(p.pi.get(), a) / total : 0);
  }
  const double slope = log_uniform(rng, 1e-4, 1);
  random_matrices(rng, n, degenerate, slope, p.P.get(), p.dP.get(), p.ddP.get());
  p.P2 = zelvo::make_matrix(n, n);
  p.dP2 = zelvo::make_matrix(n, n);
  p.ddP2 = zelvo::make_matrix(n, n);
  // The second class has zero entries only in a degenerate case, and then half the time, so a
  // class with zeros also meets one without.
  random_matrices(rng, n, degenerate && u(rng) < 0.5, slope, p.P2.get(), p.dP2.get(),
                  p.ddP2.get());
  std::uniform_int_distribution<int> pick(0, 9), small(0, 3), medium(1, 60), large(200, 500);
  int len1, len2;
  switch (pick(rng)) {
    // The only branch that can give an empty sequence: the other uses of `small` add 1. Picks 6 to
    // 9 fall to the default, so four cases in ten have two lengths from 1 to 60.
    case 0: len1 = small(rng), len2 = small(rng); break;
    case 1: len1 = small(rng) + 1, len2 = large(rng); break;
    case 2: len1 = large(rng), len2 = small(rng) + 1; break;
    case 3: len1 = medium(rng), len2 = large(rng); break;
    case 4: len1 = 10, len2 = 1500; break;
    case 5: len1 = 1500, len2 = 10; break;
    default: len1 = medium(rng), len2 = medium(rng);
  }
  std::uniform_int_distribution<int> code(0, n - 1);
  for (int i = 0; i < len1; ++i) p.seq1.push_back(code(rng));
  for (int j = 0; j < len2; ++j) p.seq2.push_back(code(rng));
  char text[120];
  std::snprintf(text, sizeof text, "case %d: %d x %d, alphabet %d%s", index, len1, len2, n,
                degenerate ? ", degenerate" : "");
  p.what = text;
  return p;
}

// Seeds the differentiation: t enters with first derivative 1 and mu as a constant with
// derivatives 0, so each form carries its own first and second derivative in t.
zelvo::LinkForms<Taylor2> tkf91_forms(double L, double mu, double t) {
  const Taylor2 mu_n{mu, 0, 0}, t_n{t, 1, 0};
  return zelvo::link_forms(zelvo::tkf91_birth_rate_of(L, mu_n), mu_n, t_n);
}

TEST(DistanceKernels, Tkf91EveryPathAgreesWithTheTaylorRecursion) {
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<double> u(0, 1);
  int accepted = 0;
  zelvo::DistanceWorkspace work;  // reused across sizes, as an estimator does
  for (int c = 0; c < kCases; ++c) {
    const RandomTables p = random_tables(rng, c);
    double L = log_uniform(rng, 1, 1000), mu = log_uniform(rng, 1e-3, 1),
           t = log_uniform(rng, 0.05, 2000);
    // A quarter of the cases move one parameter outside its usual range while the others keep
    // their ordinary values.
    if (u(rng) < 0.25) {
      switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0: t = log_uniform(rng, 1e-8, 1e-3); break;
        case 1: t = log_uniform(rng, 2000, 1e5); break;
        case 2: mu = log_uniform(rng, 1e-7, 1e-4); break;
        case 3: mu = log_uniform(rng, 1, 50); break;
        default: L = log_uniform(rng, 1e-3, 1);
      }
    }
    const zelvo::LinkForms<Taylor2> q = tkf91_forms(L, mu, t);
    // The inputs hold bare pointers into p and to q, so both must outlive every kernel call made
    // with them.
    const zelvo::Tkf91DistanceInputs in{p.seq1.data(), p.seq2.data(),
                                        static_cast<int>(p.seq1.size()),
                                        static_cast<int>(p.seq2.size()), &q, p.P.get(),
                                        p.dP.get(), p.ddP.get(), p.pi.get()};
    const DistanceDerivativesOfPair reference = zelvo::tkf91_distance_reference(in);
    for (const KernelPath path : runnable_paths()) {
      DistanceDerivativesOfPair fast;
      // Returning false means the kernel declines this input, which is no failure here. The count
      // of accepted inputs keeps the test from passing with hardly anything compared.
      if (!zelvo::tkf91_distance_block_scaled(in, work, path, &fast)) continue;
      // Counted on the plain path only, so an input adds at most 1 however many paths the machine
      // runs.
      accepted += path == KernelPath::plain;
      // A path takes the most steps when no residues are paired: len1 + len2, plus one for the
      // ends, so 86 for 40 x 45. With a single matrix the rate argument has no effect.
      const TermScale terms =
          term_scale({q.E0, q.ratio * q.mu_beta, q.lambda_beta, q.pH, q.pN}, {p.P.get()},
                     {p.dP.get()}, {p.ddP.get()}, 1, in.len1 + in.len2 + 1);
      EXPECT_TRUE(derivatives_agree(fast, reference, terms))
          << path_name(path) << ", " << p.what << ", L " << L << ", mu " << mu << ", t " << t;
    }
  }
  std::printf("TKF91 distance kernel took %d of %d inputs\n", accepted, kCases);
  EXPECT_GT(accepted, kCases / 2);
}

// The same for the fragment models, TKF92 and TKF92HG on the same tables,
// with r and Ps up to their extremes (Ps exactly 0 or 1 closes a class).
TEST(DistanceKernels, FragmentEveryPathAgreesWithTheTaylorRecursion) {
  std::mt19937 rng(kSeed + 2);
  std::uniform_real_distribution<double> u(0, 1);
  int accepted[2] = {0, 0};
  zelvo::FragmentDistanceWorkspace work;
  for (int c = 0; c < kCases; ++c) {
    const RandomTables p = random_tables(rng, c);
    double L = log_uniform(rng, 1, 1000), mu = log_uniform(rng, 1e-3, 1),
           t = log_uniform(rng, 0.05, 2000), r = std::uniform_real_distribution<double>(0.01, 0.99)(rng),
           Ps = u(rng), Kf = log_uniform(rng, 0.2, 5);
    if (u(rng) < 0.25) {
      switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0: t = log_uniform(rng, 1e-8, 1e-3); break;
        case 1: t = log_uniform(rng, 2000, 1e5); break;
        case 2: mu = log_uniform(rng, 1e-7, 1e-4); break;
        case 3: mu = log_uniform(rng, 1, 50); break;
        case 4: L = log_uniform(rng, 1e-3, 1); break;
        // r comes close to 0 or 1 without reaching either, unlike Ps in the next branch.
        case 5: r = u(rng) < 0.5 ? 1e-6 : 1 - 1e-6; break;
        default: Ps = u(rng) < 0.5 ? 0 : 1;
      }
    }
    const Taylor2 mu_n{mu, 0, 0}, r_n{r, 0, 0}, t_n{t, 1, 0};
    const zelvo::FragmentForms<Taylor2> f = zelvo::fragment_forms(L, mu_n, r_n, t_n);
    const int len1 = static_cast<int>(p.seq1.size()), len2 = static_cast<int>(p.seq2.size());
    // The same forms serve both models. TKF92 gives all of cM to the first class and leaves the
    // second with a zero opening weight and null matrices; TKF92HG splits cM by Ps, so its two
    // opening weights add up to cM again.
    const zelvo::FragmentDistanceInputs inputs[2] = {
        {p.seq1.data(), p.seq2.data(), len1, len2, &f, f.cM, Taylor2{}, p.P.get(), p.dP.get(),
         p.ddP.get(), nullptr, nullptr, nullptr, 1.0, p.pi.get()},
        {p.seq1.data(), p.seq2.data(), len1, len2, &f, f.cM * Ps, f.cM * (1 - Ps), p.P.get(),
         p.dP.get(), p.ddP.get(), p.P2.get(), p.dP2.get(), p.ddP2.get(), Kf, p.pi.get()}};
    for (int model = 0; model < 2; ++model) {
      const DistanceDerivativesOfPair reference = zelvo::fragment_distance_reference(inputs[model]);
      for (const KernelPath path : runnable_paths()) {
        DistanceDerivativesOfPair fast;
        if (!zelvo::fragment_distance_block_scaled(inputs[model], work, path, &fast)) continue;
        accepted[model] += path == KernelPath::plain;
        // The undivided cM serves both models, because the constant factors Ps and 1 - Ps cancel
        // in a relative derivative. For TKF92 the null in place of P2 drops the second class,
        // although its derivative matrices are still listed.
        const TermScale terms = term_scale(
            {f.q.E0, f.cM, f.cD, f.cI, f.cN, f.extend, f.first_deletion, f.first_insertion},
            {p.P.get(), model == 1 ? p.P2.get() : nullptr}, {p.dP.get(), p.dP2.get()},
            {p.ddP.get(), p.ddP2.get()}, Kf, len1 + len2 + 1);
        EXPECT_TRUE(derivatives_agree(fast, reference, terms))
            << (model == 0 ? "TKF92 " : "TKF92HG ") << path_name(path) << ", " << p.what
            << ", L " << L << ", mu " << mu << ", r " << r << ", Ps " << Ps << ", t " << t;
      }
    }
  }
  for (int model = 0; model < 2; ++model) {
    std::printf("%s distance kernel took %d of %d inputs\n", model == 0 ? "TKF92" : "TKF92HG",
                accepted[model], kCases);
    EXPECT_GT(accepted[model], kCases / 2);
  }
}

using test_models::Model;
using test_models::reversible_model;

// The derivatives of the kernels on every path against central differences
// (extrapolated twice) of the plain reference value, the first of the
// values and the second of the kernel's own first derivative, for each
// model (TKF92 with r = 0.5, TKF92HG with Ps = 0.6 and Kf = 2 besides).
TEST(DistanceKernels, DerivativesAgreeWithDifferencesOfTheReference) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 1);
  const int n = test_models::kAlphabet;
  const double r = 0.5, Ps = 0.6, Kf = 2;
  const Model model = reversible_model(rng);
  zelvo::PamDecomposition pam;
  // An assertion that ends the test, since every matrix below is computed from this decomposition.
  ASSERT_EQ(zelvo::decompose_pam(model.one_unit.get(), &pam), GSL_SUCCESS);
  // Buffers shared by all kernel calls: each call refills them for its own distance before it
  // builds its inputs. The reference allocates its own matrices and leaves these alone.
  zelvo::matrix_ptr P = zelvo::make_matrix(n, n), dP = zelvo::make_matrix(n, n),
                    ddP = zelvo::make_matrix(n, n), P2 = zelvo::make_matrix(n, n),
                    dP2 = zelvo::make_matrix(n, n), ddP2 = zelvo::make_matrix(n, n);
  // L stays near the sequence lengths, while t runs from 1e-3 to 1500 and one pair has a single
  // residue on one side.
  const struct {
    int len1, len2;
    double L, mu, t;
  } cases[] = {{40, 45, 42, 0.02, 30},  {1, 30, 15, 0.01, 50},   {300, 280, 290, 0.01, 60},
               {25, 25, 25, 0.02, 1e-3}, {40, 35, 37, 0.005, 1500}, {120, 100, 110, 0.05, 5}};
  std::uniform_int_distribution<int> code(0, n - 1);
  std::uniform_real_distribution<double> u(0, 1);
  const char* names[] = {"TKF91", "TKF92", "TKF92HG"};
  for (const auto& c : cases) {
    std::vector<int> a(c.len1), b(c.len2);
    for (int& x : a) x = code(rng);
    // About 70% of the positions copy a[j], which makes the pair related. The length test comes
    // first, so a[j] is never read past the end when b is the longer one.
    for (int j = 0; j < c.len2; ++j) b[j] = j < c.len1 && u(rng) < 0.7 ? a[j] : code(rng);
    for (int m = 0; m < 3; ++m) {
      // Everything that depends on t is recomputed for the distance given, so differences of this
      // function see the change in the matrices as well as in the indel terms.
      const auto reference_value = [&](double t) {
        zelvo::matrix_ptr S = zelvo::make_matrix(n, n), S2 = zelvo::make_matrix(n, n);
        zelvo::power_pam(&pam, t, S.get());
        zelvo::power_pam(&pam, Kf * t, S2.get());
        if (m == 0) {
          return zelvo::tkf91_reference(zelvo::Tkf91Inputs{
              a.data(), b.data(), c.len1, c.len2, c.L, c.mu, t, S.get(), model.pi.get()});
        }
        if (m == 1) {
          return zelvo::tkf92_reference(zelvo::Tkf92Inputs{
              a.data(), b.data(), c.len1, c.len2, c.L, c.mu, r, t, S.get(), model.pi.get()});
        }
        return zelvo::tkf92hg_reference(zelvo::Tkf92hgInputs{a.data(), b.data(), c.len1, c.len2,
                                                             c.L, c.mu, r, Ps, t, S.get(),
                                                             S2.get(), model.pi.get()});
      };
      for (const KernelPath path : runnable_paths()) {
        zelvo::DistanceWorkspace work;
        zelvo::FragmentDistanceWorkspace fragment_work;
        // Takes the distance as an argument for the same reason: its first derivative is itself
        // differenced below, at distances on either side of c.t.
        const auto kernel = [&](double t) {
          zelvo::power_pam(&pam, t, P.get());
          zelvo::power_pam_derivatives(&pam, t, dP.get(), ddP.get());
          zelvo::power_pam(&pam, Kf * t, P2.get());
          // These are derivatives with respect to the power Kf * t, not t. The factor Kf reaches
          // the kernel separately, as class2_rate.
          zelvo::power_pam_derivatives(&pam, Kf * t, dP2.get(), ddP2.get());
          // Starting from NaN makes the comparisons below fail too if a kernel declines without
          // writing a result.
          DistanceDerivativesOfPair d{NAN, NAN, NAN};
          bool taken;
          if (m == 0) {
            const zelvo::LinkForms<Taylor2> q = tkf91_forms(c.L, c.mu, t);
            taken = zelvo::tkf91_distance_block_scaled(
                zelvo::Tkf91DistanceInputs{a.data(), b.data(), c.len1, c.len2, &q, P.get(),
                                           dP.get(), ddP.get(), model.pi.get()},
                work, path, &d);
          } else {
            const zelvo::FragmentForms<Taylor2> f =
                zelvo::fragment_forms(c.L, Taylor2{c.mu, 0, 0}, Taylor2{r, 0, 0}, Taylor2{t, 1, 0});
            zelvo::FragmentDistanceInputs in{a.data(), b.data(), c.len1,  c.len2,  &f,
                                             f.cM,     Taylor2{}, P.get(), dP.get(), ddP.get(),
                                             nullptr,  nullptr,  nullptr, 1.0,     model.pi.get()};
            // The inputs start as TKF92 with the second class closed; TKF92HG then overwrites the
            // split of cM, the second set of matrices and the rate.
            if (m == 2) {
              in.open1 = f.cM * Ps;
              in.open2 = f.cM * (1 - Ps);
              in.P2 = P2.get();
              in.dP2 = dP2.get();
              in.ddP2 = ddP2.get();
              in.class2_rate = Kf;
            }
            taken = zelvo::fragment_distance_block_scaled(in, fragment_work, path, &d);
          }
          // Unlike in the random tests, declining is a failure here: these are ordinary inputs,
          // and the differences need a value at every shifted distance.
          EXPECT_TRUE(taken) << names[m] << ", " << c.len1 << " x " << c.len2 << ", t " << c.t;
          return d;
        };
        const std::string where = std::string(names[m]) + " " + path_name(path) + ", " +
                                  std::to_string(c.len1) + " x " + std::to_string(c.len2) +
                                  ", t " + std::to_string(c.t);
        const DistanceDerivativesOfPair d = kernel(c.t);
        EXPECT_NEAR(d.negloglik, reference_value(c.t), 1e-10 * std::fabs(d.negloglik)) << where;
        // The step is proportional to t, 0.003 at t = 30 and 1e-7 at t = 1e-3, so c.t - h stays
        // positive.
        const double h = 1e-4 * c.t;
        const auto central = [&](const std::function<double(double)>& g, double s) {
          return (g(c.t + s) - g(c.t - s)) / (2 * s);
        };
        // Halving the step cuts the leading error of a central difference to a quarter: if d1 = D
        // + e and d2 = D + e/4, then (4 d2 - d1) / 3 = D. The next error term falls to a
        // sixteenth, which explains the weights 16 and 1 over 15. One call evaluates g six times.
        const auto richardson = [&](const std::function<double(double)>& g) {
          const double d1 = central(g, h), d2 = central(g, h / 2), d4 = central(g, h / 4);
          const double r1 = (4 * d2 - d1) / 3, r2 = (4 * d4 - d2) / 3;
          return (16 * r2 - r1) / 15;
        };
        const double first = richardson(reference_value);
        // Differencing the first derivative once loses far fewer digits than taking second
        // differences of the values.
        const double second = richardson([&](double t) { return kernel(t).first; });
        // Allows for rounding in the differences, which matters where the derivative is near zero:
        // an error of 1e-13 of the value, divided by the smallest step. A value of 200 at t = 30
        // gives 2e-11 / 7.5e-4, about 2.7e-8.
        const double floor = 1e-13 * std::fabs(d.negloglik) / (h / 4);
        EXPECT_NEAR(d.first, first, 1e-6 * std::fabs(first) + floor) << where;
        // A second derivative carries one more factor of 1/t than a first, so the floor is divided
        // by t.
        EXPECT_NEAR(d.second, second, 1e-6 * std::fabs(second) + floor / c.t) << where;
      }
    }
  }
}

}  // namespace
