// The gradient from the expected counts of the backward passes (the
// adjoint, models/adjoint_counts.h) against the gradient carried by
// forward-mode numbers through the recursion, over a table of pairs that
// reaches the parameters' bounds, tiny distances, single residues and very
// unequal lengths, for every model, with and without rate categories and
// ambiguity codes; and the expected counts themselves against a sum over
// every path of the pair model's states on tiny pairs.
#include <gtest/gtest.h>

#include <gsl/gsl_blas.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "exports.h"
#include "matrix/ambiguity.h"
#include "matrix/pam.h"
#include "models/adjoint_counts.h"
#include "models/derived.h"
#include "models/fragment_steps.h"
#include "models/kernel_path.h"
#include "models/pair_evaluator.h"
#include "models/pair_hmm.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "random_models.h"

namespace {

using zelvo::GradientMethod;
using zelvo::ModelPoint;
using zelvo::PairEvaluator;
using zelvo::PairModelKind;

// Each test that draws random input seeds its own generator, with kSeed or kSeed plus 1 to 4, and
// prints the number, so a failing run can be repeated. The uniform distributions are not fixed by
// the standard, so the same seed can give other sequences with another standard library.
constexpr unsigned kSeed = 20261225;
using test_models::kAlphabet;
// The position of a letter is its residue code, 0 for A up to 19 for V. The length must stay equal
// to kAlphabet, because related_pair takes the codes from kAlphabet upwards for ambiguity codes.
const char* const kLetters = "ARNDCQEGHILKMFPSTWYV";

using test_models::Model;
using test_models::reversible_model;

// seq2 a mutated copy of seq1; with `codes` above the alphabet, some
// residues become ambiguity codes.
std::pair<std::vector<int>, std::vector<int>> related_pair(std::mt19937& rng, int len1, int len2,
                                                           int codes) {
  std::uniform_int_distribution<int> code(0, kAlphabet - 1), extra(kAlphabet, codes - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> a(len1), b(len2);
  for (int& x : a) x = code(rng);
  // A position both sequences have is copied with probability 0.7 and otherwise drawn afresh,
  // which can hit the same residue again: about 0.7 + 0.3 / 20 = 0.715 of them agree. The test j <
  // len1 comes first, as a[j] does not exist past the end of seq1.
  for (int j = 0; j < len2; ++j) b[j] = j < len1 && u(rng) < 0.7 ? a[j] : code(rng);
  if (codes > kAlphabet) {
    // Codes are put in after the copy and separately in the two sequences, so a code can stand
    // against a plain residue, against the residue it replaced or against another code.
    for (int& x : a) x = u(rng) < 0.15 ? extra(rng) : x;
    for (int& x : b) x = u(rng) < 0.15 ? extra(rng) : x;
  }
  return {a, b};
}

// The result becomes part of a gtest parameter name, so it may hold letters, digits and
// underscores alone, and two kinds must not share a name.
const char* model_name(PairModelKind kind) {
  return kind == PairModelKind::tkf91 ? "TKF91" : kind == PairModelKind::tkf92 ? "TKF92" : "TKF92HG";
}

// One row of the table, used for all the variants. The five parameters go into ModelPoint in this
// order, and a model with fewer parameters has just its leading ones compared.
struct Case {
  const char* what;
  int len1, len2;
  double distance, mu, r, Ps, Kf;
  bool adjoint;  // whether the block-scaled passes carry the case
};

// The cases of a variant draw from one generator in turn, so a row put in or taken out changes the
// models and sequences of the rows after it. New rows are least disruptive at the end.
const Case kCases[] = {
    {"ordinary", 40, 45, 30, 0.02, 0.5, 0.7, 3, true},
    {"single residues", 1, 1, 20, 0.05, 0.3, 0.4, 2, true},
    {"one residue against thirty", 1, 30, 50, 0.01, 0.6, 0.5, 5, true},
    {"unequal lengths 5 x 300", 5, 300, 80, 0.01, 0.4, 0.6, 2.5, true},
    {"unequal lengths 300 x 5", 300, 5, 80, 0.01, 0.4, 0.6, 2.5, true},
    {"r at its lower bound in fits", 30, 28, 40, 0.02, 1e-8, 0.5, 3, true},
    {"r near 1", 30, 33, 40, 0.02, 1 - 1e-6, 0.5, 3, true},
    {"mu small", 30, 31, 40, 1e-5, 0.5, 0.5, 3, true},
    {"large mu", 30, 24, 40, 2, 0.5, 0.5, 3, true},
    {"Ps exactly 0", 30, 31, 40, 0.02, 0.5, 0, 3, true},
    {"Ps exactly 1", 30, 31, 40, 0.02, 0.5, 1, 3, true},
    {"Kf below 1", 30, 31, 40, 0.02, 0.5, 0.5, 0.2, true},
    {"distance 1e-3", 25, 25, 1e-3, 0.02, 0.5, 0.5, 3, true},
    {"distance 1e-6", 25, 25, 1e-6, 0.02, 0.5, 0.5, 3, true},
    {"distance 0.05", 25, 26, 0.05, 0.02, 0.5, 0.5, 3, true},
    {"large distance", 40, 35, 1500, 0.005, 0.5, 0.5, 1.5, true},
    {"long pair", 300, 280, 60, 0.01, 0.5, 0.7, 2, true},
    // Forward rows past the segment budget: checkpoints and recomputed
    // segments, for every model.
    {"long first sequence", 4000, 300, 60, 0.01, 0.5, 0.7, 2, true},
    // Weights far outside the blocks' range: forward-mode numbers take over.
    {"mu 1e-200", 20, 24, 40, 1e-200, 0.5, 0.5, 3, false},
    {"distance 1e-130", 20, 20, 1e-130, 0.02, 0.5, 0.5, 3, false},
};

// The one tolerance rule of this file: relative, with an absolute floor for
// an entry that is the difference of much larger terms.
::testing::AssertionResult close(double a, double b, double relative, double floor) {
  // The larger of the two sizes sets the scale, so the order of a and b does not matter. With a =
  // 100 and relative = 1e-8 the two may differ by about 1e-6. A NaN makes the comparison false and
  // so counts as a failure.
  if (std::fabs(a - b) <= relative * std::fmax(std::fabs(a), std::fabs(b)) + floor) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a << " and " << b << " differ by " << std::fabs(a - b);
}

// More than one category turns the rate categories on and adds the gamma shape to the entries
// compared.
struct Variant {
  PairModelKind kind;
  int categories;
  bool ambiguity;
};

// Serves both as the gtest parameter name and in failure messages. Variant{tkf92hg, 4, true} gives
// TKF92HG_rates_ambiguity. The number of categories is not part of the name, so two variants that
// differ in 2 against 4 categories would collide.
std::string variant_name(const Variant& v) {
  return std::string(model_name(v.kind)) + (v.categories > 1 ? "_rates" : "") +
         (v.ambiguity ? "_ambiguity" : "");
}

class AdjointTable : public ::testing::TestWithParam<Variant> {};

// For each case the same evaluator gives the value and gradient twice, first by the method it
// chooses itself and then by forward-mode numbers, which serve as the reference. A case the
// adjoint does not carry is still compared, which checks the value and gradient of the fallback
// too.
TEST_P(AdjointTable, EqualsTheForwardModeGradient) {
  const Variant v = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet(kLetters);
  // The ambiguity sets are counted by code with the plain residues included, so their number is
  // the first code past the end. Without ambiguity related_pair gets kAlphabet and leaves the
  // residues plain.
  const int codes = v.ambiguity ? static_cast<int>(sets.size()) : kAlphabet;
  const int k = zelvo::parameter_count(v.kind);
  for (const Case& c : kCases) {
    const Model model = reversible_model(rng);
    const auto [seq1, seq2] = related_pair(rng, c.len1, c.len2, codes);
    const std::string where = variant_name(v) + ", " + c.what;
    // The expected length handed over is the mean of the two lengths, 152.5 for the 5 x 300 case,
    // so it lies far from both when they are very unequal.
    PairEvaluator evaluator(v.kind, model.one_unit.get(), model.pi.get(),
                            zelvo::SequencePair{seq1.data(), seq2.data(), c.len1, c.len2},
                            0.5 * (c.len1 + c.len2), v.categories,
                            v.ambiguity ? &sets : nullptr);
    const ModelPoint at{{c.distance, c.mu, c.r, c.Ps, c.Kf, 0.6}};
    double adjoint[zelvo::max_parameters], forward[zelvo::max_parameters];
    const double value = evaluator.negloglik_gradient(at, adjoint);
    // Read before the forward-mode call below, so that it speaks of the gradient just computed.
    const GradientMethod method = evaluator.last_gradient_method();
    const double reference = evaluator.negloglik_gradient_forward_mode(at, forward);
    // Ends the test for this variant when it fails: with a value that is not finite, the floor
    // further down would be meaningless as well.
    ASSERT_TRUE(std::isfinite(value)) << where;
    // Checks the choice of method in both directions: an ordinary case that slips to the slower
    // forward-mode numbers fails here even though its gradient would be right.
    EXPECT_EQ(method == GradientMethod::adjoint, c.adjoint) << where;
    EXPECT_TRUE(close(value, reference, 1e-12, 0)) << where;
    std::vector<int> entries;
    for (int p = 0; p < k; ++p) entries.push_back(p);
    // The gamma shape is added apart from the first k entries, and left out with a single
    // category.
    if (v.categories > 1) entries.push_back(zelvo::p_gamma_shape);
    // The floor: what the rounding of sums of terms of the size of the
    // log-likelihood leaves, per unit of the parameter.
    for (int p : entries) {
      // For a value of 200 and mu = 0.02 the floor is 1e-12 * 200 / 0.02 = 1e-8. The bound of 1e-3
      // keeps the division finite where a parameter is 0, as Ps is in one case: there the floor is
      // 2e-7.
      const double floor = 1e-12 * std::fabs(value) / std::fmax(std::fabs(at.values[p]), 1e-3);
      EXPECT_TRUE(close(adjoint[p], forward[p], 1e-8, floor)) << where << ", parameter " << p;
    }
  }
}

// Nine of the twelve combinations: each model plain and with four categories, then ambiguity codes
// without categories for TKF91 and TKF92 and with them for TKF92HG, so that the two features also
// meet.
INSTANTIATE_TEST_SUITE_P(
    Models, AdjointTable,
    ::testing::Values(Variant{PairModelKind::tkf91, 1, false}, Variant{PairModelKind::tkf92, 1, false},
                      Variant{PairModelKind::tkf92hg, 1, false},
                      Variant{PairModelKind::tkf91, 4, false}, Variant{PairModelKind::tkf92, 4, false},
                      Variant{PairModelKind::tkf92hg, 4, false},
                      Variant{PairModelKind::tkf91, 1, true}, Variant{PairModelKind::tkf92, 1, true},
                      Variant{PairModelKind::tkf92hg, 4, true}),
    [](const ::testing::TestParamInfo<Variant>& info) { return variant_name(info.param); });

// ---------------------------------------------------------------------------
// Expected counts against every path of the pair model's states.

// Expected counts of the kinds the adjoint reports, summed over every path
// from the start to the end cell. A step's weight is an opening part and a
// continuation part (pair_hmm.h): each is counted with its share.
struct Enumerated {
  // The weight of all paths together, which is the likelihood of the pair. The other fields are
  // sums of path weights too and become expected counts once divided by it.
  double total = 0;
  std::vector<double> matched[2];  // by class (TKF91: H and R both), n x n
  // Paths by the way they leave the start: straight into the interior, onto the column j = 0, or
  // onto the row i = 0. The last field takes the further steps along those two lines.
  double start = 0, first_deletion = 0, first_insertion = 0, extend = 0;
  // Steps between interior cells split by share: the opening parts by the state entered, the
  // continuation parts into r and rr.
  double open[2] = {0, 0}, cN = 0, cD = 0, cI = 0, r = 0, rr = 0;
};

// Walks depth first through every path of positive weight, with no table and no scaling, so it
// shares none of the recursions' shortcuts. The cost grows exponentially with the lengths. It
// refers to the model without owning it, so the PairHmm has to outlive it, and out.matched must be
// sized before the walk.
struct Walker {
  const zelvo::PairHmm& hmm;
  // False for TKF91, where the matched pairs are the only counts taken besides the total.
  bool fragment;
  int classes;
  Enumerated out;
  // counts along the current path
  struct Step {
    // i and j are the cell the step arrives at, so the residues it emits are seq1[i - 1] and
    // seq2[j - 1].
    int from, to, i, j;
  };
  // The steps from the start to the current cell, used as a stack: walk pushes a step before going
  // deeper and pops it on the way back.
  std::vector<Step> path;

  // Called once for each complete path. A step adds the weight of the whole path, not its own
  // weight, so a path that uses a pair twice counts twice for it.
  void add_path(double weight) {
    out.total += weight;
    const int n = hmm.alphabet;
    for (const Step& s : path) {
      const bool boundary = s.i == 0 || s.j == 0;
      const double w = zelvo::step_weight(hmm, s.from, s.to, s.i, s.j);
      // With an opening part of 0.3 in a step weight of 0.5, 0.6 of the path's weight counts as
      // opening and 0.4 as continuation. The divisor is above zero because walk drops the steps
      // without weight.
      const double open = hmm.open[s.from][s.to] / w, cont = 1 - open;
      const bool pair = hmm.emission[s.to] == zelvo::Emission::pair;
      // TKF91 pools all states that emit a pair, since its passes use one match table for them.
      // The fragment models count the match classes, numbered from 0, and leave out the other pair
      // state, N.
      if (pair && (!fragment || s.to < classes)) {
        const int k = fragment ? s.to : 0;
        out.matched[k][hmm.seq1[s.i - 1] * n + hmm.seq2[s.j - 1]] += weight;
      }
      if (!fragment) continue;
      // Boundary steps have weights of their own in the passes, so they are booked here whole and
      // never reach the split into opening and continuation below.
      if (boundary) {
        if (s.from == hmm.start()) {
          (s.j == 0 ? out.first_deletion : out.first_insertion) += weight;
        } else {
          out.extend += weight;
        }
        continue;
      }
      // No early exit here: a first step into the interior counts as a start and also for the
      // state it enters.
      if (s.from == hmm.start()) out.start += weight;
      const int D = classes, I = classes + 1, N = classes + 2;
      if (s.to < classes) out.open[s.to] += open * weight;
      if (s.to == N) out.cN += open * weight;
      if (s.to == D) out.cD += open * weight;
      if (s.to == I) out.cI += open * weight;
      (s.to == N && s.from == N ? out.rr : out.r) += cont * weight;
    }
  }

  // weight is the product of the start weight and all steps and emissions up to and including cell
  // (i, j). Each step raises i, j or both, so the recursion ends after at most len1 + len2 steps.
  void walk(int state, int i, int j, double weight) {
    if (i == hmm.len1 && j == hmm.len2) {
      add_path(weight);
      if (state != hmm.start()) return;
    }
    for (int to = 0; to < hmm.n_states; ++to) {
      int ti = i, tj = j;
      // A state that emits in the first sequence or in both moves down a row, and one that emits
      // in the second or in both moves along a column.
      if (hmm.emission[to] != zelvo::Emission::second) ++ti;
      if (hmm.emission[to] != zelvo::Emission::first) ++tj;
      if (ti > hmm.len1 || tj > hmm.len2) continue;
      const double w = zelvo::step_weight(hmm, state, to, ti, tj);
      // Written this way round so that a NaN is dropped along with zero. A zero step that stayed
      // in would make add_path divide by zero.
      if (!(w > 0)) continue;
      path.push_back({state, to, ti, tj});
      walk(to, ti, tj, weight * w * zelvo::emission_at(hmm, to, ti, tj));
      path.pop_back();
    }
  }
};

// There is no Kf here: the test puts the second class at three times the distance.
struct TinyCase {
  int len1, len2;
  double distance, mu, r, Ps;
};

// The sizes are kept this small for the walk's sake. A 3 x 3 pair already has 63 ways through its
// cells by single, double and diagonal moves of one, before the choice between pair states
// multiplies them.
const TinyCase kTiny[] = {
    {1, 1, 30, 0.03, 0.4, 0.6}, {2, 3, 80, 0.05, 0.6, 0.3}, {3, 2, 10, 0.02, 0.2, 0.8},
    {3, 3, 150, 0.08, 0.5, 0.5}, {1, 4, 40, 0.04, 0.7, 0.5}};

class CountsByEnumeration : public ::testing::TestWithParam<PairModelKind> {};

// The same parameters go two ways: into a PairHmm that the Walker sums path by path, and into the
// tables and weights the passes take. Agreement therefore also checks that the inputs are put
// together as the pair model defines them.
TEST_P(CountsByEnumeration, EqualTheSumOverEveryPath) {
  const PairModelKind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 1);
  std::mt19937 rng(kSeed + 1);
  const Model model = reversible_model(rng);
  const int n = kAlphabet;
  const double L = 3;
  for (const TinyCase& c : kTiny) {
    const auto [seq1, seq2] = related_pair(rng, c.len1, c.len2, n);
    const std::string where = std::string(model_name(kind)) + " " + std::to_string(c.len1) + "x" +
                              std::to_string(c.len2);
    zelvo::matrix_ptr S1 = zelvo::make_matrix(n, n), S2 = zelvo::make_matrix(n, n);
    PAMn(model.one_unit.get(), c.distance, S1.get());
    PAMn(model.one_unit.get(), 3 * c.distance, S2.get());
    const zelvo::HmmPair pair{seq1.data(), seq2.data(), c.len1, c.len2, model.pi.get()};
    std::vector<double> pi(n), table1(n * n), table2(n * n);
    for (int a = 0; a < n; ++a) pi[a] = gsl_vector_get(model.pi.get(), a);
    zelvo::AdjointWorkspace work;
    const zelvo::KernelPath path = zelvo::best_kernel_path();
    if (kind == PairModelKind::tkf91) {
      const zelvo::PairHmm hmm = zelvo::tkf91_hmm(pair, L, c.mu, c.distance, S1.get());
      Walker walker{hmm, false, 1, {}, {}};
      walker.out.matched[0].assign(n * n, 0.0);
      // Beginning with the model's start weight makes the total the full likelihood, so that its
      // negative logarithm can be set against negloglik.
      walker.walk(hmm.start(), 0, 0, std::exp(hmm.log_start));
      const zelvo::LinkQuantities q =
          zelvo::link_quantities(zelvo::tkf91_birth_rate(L, c.mu), c.mu, c.distance);
      const double ratio = std::exp(q.log_ratio);
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
          // The two ways of emitting a pair, a homologous one through S1 with pH and an
          // independent one with pN * pi[b], are added into a single weight. That is why the
          // Walker pools the TKF91 pair states.
          table1[a * n + b] = ratio * (gsl_matrix_get(S1.get(), a, b) * q.pH + q.pN * pi[b]) * pi[a];
        }
      }
      const zelvo::Tkf91AdjointInputs in{seq1.data(), seq2.data(), c.len1, c.len2, n, pi.data(),
                                         std::exp(q.E0), ratio * std::exp(q.log_mu_beta),
                                         std::exp(q.log_lambda_beta), table1.data()};
      zelvo::Tkf91Adjoint out;
      ASSERT_TRUE(zelvo::tkf91_adjoint(in, work, path, &out)) << where;
      EXPECT_TRUE(close(out.negloglik, -std::log(walker.out.total), 1e-12, 0)) << where;
      double matches = 0;
      for (int ab = 0; ab < n * n; ++ab) {
        const double expected = walker.out.matched[0][ab] / walker.out.total;
        // Most of the 400 residue pairs do not occur in so short a pair and expect exactly 0. The
        // floor of 1e-15 lets them carry rounding, which a relative tolerance alone would refuse.
        EXPECT_TRUE(close(out.matched[ab], expected, 1e-10, 1e-15)) << where << ", pair " << ab;
        matches += expected;
      }
      EXPECT_TRUE(close(out.matches, matches, 1e-10, 1e-15)) << where;
      continue;
    }
    const bool two = kind == PairModelKind::tkf92hg;
    const zelvo::PairHmm hmm =
        two ? zelvo::tkf92hg_hmm(pair, L, c.mu, c.r, c.Ps, c.distance, S1.get(), S2.get())
            : zelvo::tkf92_hmm(pair, L, c.mu, c.r, c.distance, S1.get());
    const int classes = two ? 2 : 1;
    Walker walker{hmm, true, classes, {}, {}};
    // Both lists are sized even with one class, when the second stays at zero.
    for (auto& m : walker.out.matched) m.assign(n * n, 0.0);
    walker.walk(hmm.start(), 0, 0, std::exp(hmm.log_start));
    const Enumerated& e = walker.out;
    const double Z = e.total;

    const zelvo::FragmentQuantities f = zelvo::fragment_quantities(L, c.mu, c.r, c.distance);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        // The passes take the joint weight of a residue pair, so the frequency of the first
        // residue is multiplied in here.
        table1[a * n + b] = pi[a] * gsl_matrix_get(S1.get(), a, b);
        table2[a * n + b] = pi[a] * gsl_matrix_get(S2.get(), a, b);
      }
    }
    const double ratio = f.q.lambda / f.q.mu;
    zelvo::FragmentAdjointInputs in;
    in.seq1 = seq1.data();
    in.seq2 = seq2.data();
    in.len1 = c.len1;
    in.len2 = c.len2;
    in.classes = classes;
    in.n = n;
    in.pi = pi.data();
    in.E0 = std::exp(f.q.E0);
    in.first_deletion = std::exp(zelvo::first_deletion(f, 0));
    in.first_insertion = std::exp(zelvo::first_insertion(f, 0));
    // A further residue on the boundary either goes on in the same fragment, with r, or ends it
    // and opens a new one, with (1 - r) times the weight of a link. With r = 0.4 and a link weight
    // of 0.5 that is 0.4 + 0.6 * 0.5 = 0.7. Deletions and insertions share this one weight, as the
    // Walker's extend does.
    in.extend = c.r + (1 - c.r) * std::exp(f.q.log_lambda_beta);
    // Ps divides the match opening between the classes: with Ps = 0.6 they get 0.6 and 0.4 of cM.
    // One class takes all of it.
    in.open1 = two ? c.Ps * f.w.cM : f.w.cM;
    in.open2 = two ? (1 - c.Ps) * f.w.cM : 0;
    in.cN = f.w.cN;
    in.cD = f.w.cD;
    in.cI = f.w.cI;
    in.r = c.r;
    // From N to N both sequences go on with their fragments at once, hence r twice.
    in.rr = c.r * c.r;
    in.emit1 = table1.data();
    in.emit2 = two ? table2.data() : nullptr;
    (void)ratio;
    zelvo::FragmentAdjoint out;
    ASSERT_TRUE(zelvo::fragment_adjoint(in, work, path, &out)) << where;
    EXPECT_TRUE(close(out.negloglik, -std::log(Z), 1e-12, 0)) << where;
    const double tol = 1e-10, floor = 1e-14;
    // This entry and the next three are counts already and are compared as they are. The opening
    // and continuation entries come per unit of their weight and need multiplying by it: a result
    // of 4 at a weight of 0.2 is an expected count of 0.8.
    EXPECT_TRUE(close(out.E0, e.start / Z, tol, floor)) << where << ", start";
    EXPECT_TRUE(close(out.first_deletion, e.first_deletion / Z, tol, floor)) << where;
    EXPECT_TRUE(close(out.first_insertion, e.first_insertion / Z, tol, floor)) << where;
    EXPECT_TRUE(close(out.extend, e.extend / Z, tol, floor)) << where << ", extend";
    EXPECT_TRUE(close(out.open1 * in.open1, e.open[0] / Z, tol, floor)) << where << ", open1";
    if (two) EXPECT_TRUE(close(out.open2 * in.open2, e.open[1] / Z, tol, floor)) << where;
    EXPECT_TRUE(close(out.cN * in.cN, e.cN / Z, tol, floor)) << where << ", cN";
    EXPECT_TRUE(close(out.cD * in.cD, e.cD / Z, tol, floor)) << where << ", cD";
    EXPECT_TRUE(close(out.cI * in.cI, e.cI / Z, tol, floor)) << where << ", cI";
    EXPECT_TRUE(close(out.r * in.r, e.r / Z, tol, floor)) << where << ", r";
    EXPECT_TRUE(close(out.rr * in.rr, e.rr / Z, tol, floor)) << where << ", rr";
    // Every path leaves the boundary once: at the start or off a boundary line.
    EXPECT_TRUE(close(out.E0 + out.first_deletion + out.first_insertion, 1, 1e-12, 0)) << where;
    // Class 0 is held in emitted1 and class 1 in emitted2, with the same row-by-row order of pairs
    // as the Walker's lists.
    for (int k = 0; k < classes; ++k) {
      const std::vector<double>& counts = k == 0 ? out.emitted1 : out.emitted2;
      for (int ab = 0; ab < n * n; ++ab) {
        EXPECT_TRUE(close(counts[ab], e.matched[k][ab] / Z, tol, floor))
            << where << ", class " << k << ", pair " << ab;
      }
    }
  }
}

// The plain path and each wider path of the passes (where the processor
// has them) on pairs long enough for every loop's vector body and remainder.
TEST(AdjointPaths, PlainAndVectorPathsAgree) {
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 2);
  std::mt19937 rng(kSeed + 2);
  const Model model = reversible_model(rng);
  const int n = kAlphabet;
  const zelvo::KernelPath best = zelvo::best_kernel_path();
  // Reported as skipped instead of passed, since without a wider path there is nothing to compare
  // with the plain one.
  if (best == zelvo::KernelPath::plain) GTEST_SKIP() << "no AVX2/FMA on this processor";
  std::vector<double> pi(n), table1(n * n), table2(n * n);
  for (int a = 0; a < n; ++a) pi[a] = gsl_vector_get(model.pi.get(), a);
  // 200 x 1500: rows of many blocks, some of which take the row below on
  // another scale than their own (the factored steps from below).
  const int sizes[][2] = {{150, 171}, {5, 300}, {300, 7}, {1, 1}, {200, 1500}};
  for (const auto& size : sizes) {
    const auto [seq1, seq2] = related_pair(rng, size[0], size[1], n);
    zelvo::matrix_ptr S1 = zelvo::make_matrix(n, n), S2 = zelvo::make_matrix(n, n);
    PAMn(model.one_unit.get(), 60, S1.get());
    PAMn(model.one_unit.get(), 150, S2.get());
    const double L = 0.5 * (size[0] + size[1]), mu = 0.01, r = 0.55;
    const zelvo::LinkQuantities q = zelvo::link_quantities(zelvo::tkf91_birth_rate(L, mu), mu, 60);
    const double ratio = std::exp(q.log_ratio);
    const zelvo::FragmentQuantities f = zelvo::fragment_quantities(L, mu, r, 60);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const double s1 = gsl_matrix_get(S1.get(), a, b);
        table2[a * n + b] = pi[a] * gsl_matrix_get(S2.get(), a, b);
        table1[a * n + b] = pi[a] * s1;
      }
    }
    std::vector<double> match(n * n);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        // Kept in a table of its own, because this test runs both recursions on the pair and the
        // fragment passes need table1 without the TKF91 factors.
        match[a * n + b] = ratio * (gsl_matrix_get(S1.get(), a, b) * q.pH + q.pN * pi[b]) * pi[a];
      }
    }
    const zelvo::Tkf91AdjointInputs in91{seq1.data(), seq2.data(), size[0], size[1], n,
                                         pi.data(), std::exp(q.E0),
                                         ratio * std::exp(q.log_mu_beta),
                                         std::exp(q.log_lambda_beta), match.data()};
    // Every wider path this processor runs (AVX2/FMA, and AVX-512 beside it).
    std::vector<zelvo::KernelPath> wider;
    // A path the processor lacks must be left out, as running it would stop the test program on an
    // unknown instruction.
    for (const zelvo::KernelPath path : {zelvo::KernelPath::avx2_fma, zelvo::KernelPath::avx512}) {
      if (zelvo::runs(best, path)) wider.push_back(path);
    }
    // One workspace serves both recursions and all paths for this size, so the results must not
    // depend on what an earlier call left in it.
    zelvo::AdjointWorkspace work;
    zelvo::Tkf91Adjoint plain91, wide91;
    ASSERT_TRUE(zelvo::tkf91_adjoint(in91, work, zelvo::KernelPath::plain, &plain91));
    for (const zelvo::KernelPath path : wider) {
      ASSERT_TRUE(zelvo::tkf91_adjoint(in91, work, path, &wide91));
      EXPECT_TRUE(close(plain91.negloglik, wide91.negloglik, 1e-13, 0));
      for (int ab = 0; ab < n * n; ++ab) {
        // The floor of 1e-300 matters just for entries next to zero, and for the rest the relative
        // 1e-11 decides. Paths may add in another order, so equality to the last bit is not asked
        // for.
        EXPECT_TRUE(close(plain91.matched[ab], wide91.matched[ab], 1e-11, 1e-300));
      }
    }
    for (int classes = 1; classes <= 2; ++classes) {
      zelvo::FragmentAdjointInputs in;
      in.seq1 = seq1.data();
      in.seq2 = seq2.data();
      in.len1 = size[0];
      in.len2 = size[1];
      in.classes = classes;
      in.n = n;
      in.pi = pi.data();
      in.E0 = std::exp(f.q.E0);
      in.first_deletion = std::exp(zelvo::first_deletion(f, 0));
      in.first_insertion = std::exp(zelvo::first_insertion(f, 0));
      in.extend = r + (1 - r) * std::exp(f.q.log_lambda_beta);
      in.open1 = classes == 2 ? 0.4 * f.w.cM : f.w.cM;
      in.open2 = classes == 2 ? 0.6 * f.w.cM : 0;
      in.cN = f.w.cN;
      in.cD = f.w.cD;
      in.cI = f.w.cI;
      in.r = r;
      in.rr = r * r;
      in.emit1 = table1.data();
      in.emit2 = classes == 2 ? table2.data() : nullptr;
      zelvo::FragmentAdjoint plain, wide;
      ASSERT_TRUE(zelvo::fragment_adjoint(in, work, zelvo::KernelPath::plain, &plain));
      for (const zelvo::KernelPath path : wider) {
        ASSERT_TRUE(zelvo::fragment_adjoint(in, work, path, &wide));
        const std::string where = std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                  ", classes " + std::to_string(classes) +
                                  ", path " + std::to_string(static_cast<int>(path));
        EXPECT_TRUE(close(plain.negloglik, wide.negloglik, 1e-13, 0)) << where;
        for (auto [x, y] : {std::pair{plain.open1, wide.open1}, {plain.open2, wide.open2},
                            {plain.cN, wide.cN}, {plain.cD, wide.cD}, {plain.cI, wide.cI},
                            {plain.r, wide.r}, {plain.rr, wide.rr}, {plain.E0, wide.E0},
                            {plain.extend, wide.extend}}) {
          EXPECT_TRUE(close(x, y, 1e-11, 1e-300)) << where;
        }
        for (int ab = 0; ab < n * n; ++ab) {
          EXPECT_TRUE(close(plain.emitted1[ab], wide.emitted1[ab], 1e-11, 1e-300)) << where;
          // With one class no second emission table is handed in, so emitted2 is not read.
          if (classes == 2) {
            EXPECT_TRUE(close(plain.emitted2[ab], wide.emitted2[ab], 1e-11, 1e-300)) << where;
          }
        }
      }
    }
  }
}

// Inputs of the passes for a pair: TKF91, and the fragment recursion with
// one or two classes, at a distance of 60 with r = 0.55.
struct PassInputs {
  // The input structs below point into these vectors and into the caller's sequences. The vectors
  // must not be resized once the pointers are set, the sequences must outlive the struct, and a
  // copy would still point into the original.
  std::vector<double> pi, match, table1, table2, share;
  zelvo::Tkf91AdjointInputs tkf91;
  // Indexed by the number of classes less one.
  zelvo::FragmentAdjointInputs fragment[2];
};

// Sizes and fills the tables first and takes their addresses afterwards. The sequences are not
// copied, so the caller keeps them alive while the inputs are in use.
void fill_pass_inputs(const Model& model, const std::vector<int>& seq1,
                      const std::vector<int>& seq2, PassInputs& in) {
  const int n = kAlphabet, len1 = static_cast<int>(seq1.size()),
            len2 = static_cast<int>(seq2.size());
  in.pi.resize(n);
  for (int a = 0; a < n; ++a) in.pi[a] = gsl_vector_get(model.pi.get(), a);
  zelvo::matrix_ptr S1 = zelvo::make_matrix(n, n), S2 = zelvo::make_matrix(n, n);
  PAMn(model.one_unit.get(), 60, S1.get());
  PAMn(model.one_unit.get(), 150, S2.get());
  const double L = 0.5 * (len1 + len2), mu = 0.01, r = 0.55;
  const zelvo::LinkQuantities q = zelvo::link_quantities(zelvo::tkf91_birth_rate(L, mu), mu, 60);
  const double ratio = std::exp(q.log_ratio);
  const zelvo::FragmentQuantities f = zelvo::fragment_quantities(L, mu, r, 60);
  in.match.resize(n * n);
  in.table1.resize(n * n);
  in.table2.resize(n * n);
  // The same share of 0.7 for all residue pairs, which the tests hand on through PassOptions.
  in.share.assign(n * n, 0.7);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const double s1 = gsl_matrix_get(S1.get(), a, b);
      in.match[a * n + b] = ratio * (s1 * q.pH + q.pN * in.pi[b]) * in.pi[a];
      in.table1[a * n + b] = in.pi[a] * s1;
      in.table2[a * n + b] = in.pi[a] * gsl_matrix_get(S2.get(), a, b);
    }
  }
  in.tkf91 = {seq1.data(),    seq2.data(), len1, len2, n, in.pi.data(), std::exp(q.E0),
              ratio * std::exp(q.log_mu_beta), std::exp(q.log_lambda_beta), in.match.data()};
  for (int classes = 1; classes <= 2; ++classes) {
    zelvo::FragmentAdjointInputs& x = in.fragment[classes - 1];
    x.seq1 = seq1.data();
    x.seq2 = seq2.data();
    x.len1 = len1;
    x.len2 = len2;
    x.classes = classes;
    x.n = n;
    x.pi = in.pi.data();
    x.E0 = std::exp(f.q.E0);
    x.first_deletion = std::exp(zelvo::first_deletion(f, 0));
    x.first_insertion = std::exp(zelvo::first_insertion(f, 0));
    x.extend = r + (1 - r) * std::exp(f.q.log_lambda_beta);
    // The two classes get 0.4 and 0.6 of cM, which add up to the opening weight of the single
    // class.
    x.open1 = classes == 2 ? 0.4 * f.w.cM : f.w.cM;
    x.open2 = classes == 2 ? 0.6 * f.w.cM : 0;
    x.cN = f.w.cN;
    x.cD = f.w.cD;
    x.cI = f.w.cI;
    x.r = r;
    x.rr = r * r;
    x.emit1 = in.table1.data();
    x.emit2 = classes == 2 ? in.table2.data() : nullptr;
  }
}

// Everything the passes give, in one list of numbers.
std::vector<double> results_of(const zelvo::Tkf91Adjoint& c, const std::vector<double>& aligned) {
  // The order gives meaning to the entry number in a failure message: 0 is negloglik, 1 the
  // matches, then come the 400 pair counts, and the posteriors of the cells start at 402.
  std::vector<double> v{c.negloglik, c.matches};
  v.insert(v.end(), c.matched.begin(), c.matched.end());
  v.insert(v.end(), aligned.begin(), aligned.end());
  return v;
}

std::vector<double> results_of(const zelvo::FragmentAdjoint& c,
                               const std::vector<double>& aligned) {
  // Entries 0 to 11 are the scalars in this order. The counts of the first class begin at 12, and
  // the posteriors come last.
  std::vector<double> v{c.negloglik, c.open1, c.open2, c.cN, c.cD, c.cI, c.r, c.rr, c.E0,
                        c.first_deletion, c.first_insertion, c.extend};
  v.insert(v.end(), c.emitted1.begin(), c.emitted1.end());
  v.insert(v.end(), c.emitted2.begin(), c.emitted2.end());
  v.insert(v.end(), aligned.begin(), aligned.end());
  return v;
}

// The passes keep the whole table of forward rows, or checkpoints from
// which they recompute segments of rows: every layout (segments of two rows
// up to len1, len1 a multiple of the segment or not, a segment grown for the
// checkpoints' budget) gives the counts and the match posteriors of the
// whole table, on every path. The recomputed rows are the same operations
// on the same numbers, so the results agree to the last digits.
TEST(AdjointCheckpoints, EveryLayoutGivesTheWholeTablesResults) {
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 3);
  std::mt19937 rng(kSeed + 3);
  const Model model = reversible_model(rng);
  std::vector<zelvo::KernelPath> paths{zelvo::KernelPath::plain};
  if (zelvo::best_kernel_path() != zelvo::KernelPath::plain) {
    paths.push_back(zelvo::best_kernel_path());
  }
  // 24 rows divide evenly into segments of 2, 3, 4, 6, 8 or 12, while 25 rows leave a shorter last
  // segment for all of these.
  const int sizes[][2] = {{24, 70}, {25, 9}};
  for (const auto& size : sizes) {
    const auto [seq1, seq2] = related_pair(rng, size[0], size[1], kAlphabet);
    PassInputs in;
    fill_pass_inputs(model, seq1, seq2, in);
    const std::size_t cells = static_cast<std::size_t>(size[0]) * size[1];
    // One column of a row of the forward values of each recursion: the
    // budgets below step through every number of rows per segment.
    const std::size_t column = sizeof(double) * (size[1] + 1);
    for (const zelvo::KernelPath path : paths) {
      // 0 is TKF91, and 1 and 2 are the fragment recursion with that many classes.
      for (int which = 0; which < 3; ++which) {
        // The fragment recursion is budgeted at eight columns to a row. For len2 = 70 a column is
        // 8 * 71 = 568 bytes, so the budgets go up in steps of 568 or 4544 bytes.
        const std::size_t row = which == 0 ? column : 8 * column;
        const auto run = [&](const zelvo::RowBudget& budget) {
          // A new workspace for each run, so that a checkpointed run cannot find rows that the
          // whole table left behind.
          zelvo::AdjointWorkspace work;
          // No posterior is negative, so a cell that one layout writes and another misses shows up
          // as a difference from -1.
          std::vector<double> aligned(cells, -1.0);
          zelvo::PassOptions options;
          options.aligned = aligned.data();
          options.homologous_share = in.share.data();
          options.rows = budget;
          if (which == 0) {
            zelvo::Tkf91Adjoint out;
            EXPECT_TRUE(zelvo::tkf91_adjoint(in.tkf91, work, path, &out, options));
            return results_of(out, aligned);
          }
          zelvo::FragmentAdjoint out;
          EXPECT_TRUE(zelvo::fragment_adjoint(in.fragment[which - 1], work, path, &out, options));
          return results_of(out, aligned);
        };
        const std::vector<double> whole = run(zelvo::RowBudget{});
        // Begins at no budget at all and goes past the number of rows, so both ends of the range
        // of layouts are reached.
        for (int x = 0; x <= size[0] + 2; ++x) {
          for (int budget_kind = 0; budget_kind < 2; ++budget_kind) {
            zelvo::RowBudget budget;
            // A budget of zero for the whole table forces checkpoints. The first kind then varies
            // the segment's budget with ample room, 1 GiB, for checkpoints. The second gives the
            // segment nothing and lets the checkpoints' budget decide.
            budget.whole_bytes = 0;
            budget.segment_bytes = budget_kind == 0 ? x * row : 0;
            budget.checkpoint_bytes = budget_kind == 0 ? std::size_t(1) << 30 : x * row;
            const std::vector<double> got = run(budget);
            // Must hold before the loop below uses one index for both lists.
            ASSERT_EQ(got.size(), whole.size());
            for (std::size_t e = 0; e < got.size(); ++e) {
              // No absolute floor: an entry that is zero with the whole table must be exactly zero
              // here as well.
              EXPECT_TRUE(close(got[e], whole[e], 1e-14, 0))
                  << size[0] << "x" << size[1] << ", recursion " << which << ", budget of " << x
                  << " rows (" << (budget_kind == 0 ? "segment" : "checkpoints")
                  << "), entry " << e;
            }
          }
        }
      }
    }
  }
}

// An alignment asks the TKF91 passes for the match posteriors alone: they
// then skip the counts and, on the vector path, write the posteriors from
// the vector groups themselves. Every cell must be what the passes with
// the counts write on the same path (the same products), and what the
// plain path's row loops write, also where a block's edge group and the
// table's last column meet, with whole and checkpointed tables.
TEST(AdjointCheckpoints, PosteriorsWithoutCountsAreThoseWithCounts) {
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 4);
  std::mt19937 rng(kSeed + 4);
  const Model model = reversible_model(rng);
  const int sizes[][2] = {{1, 1}, {7, 300}, {40, 129}, {300, 136}, {90, 257}};
  for (const auto& size : sizes) {
    const auto [seq1, seq2] = related_pair(rng, size[0], size[1], kAlphabet);
    PassInputs in;
    fill_pass_inputs(model, seq1, seq2, in);
    const std::size_t cells = static_cast<std::size_t>(size[0]) * size[1];
    for (const bool whole : {true, false}) {
      const auto run = [&](zelvo::KernelPath path, bool counts) {
        zelvo::AdjointWorkspace work;
        std::vector<double> aligned(cells, -1.0);
        zelvo::PassOptions options;
        options.aligned = aligned.data();
        options.homologous_share = in.share.data();
        options.match_counts = counts;
        if (!whole) {
          options.rows.whole_bytes = 0;
          // Five rows' worth of bytes, with 16 doubles to spare in each: for len2 = 300 that is 5
          // * 8 * 316 = 12640 bytes. The checkpoints keep their default budget.
          options.rows.segment_bytes = 5 * sizeof(double) * (size[1] + 16);
        }
        zelvo::Tkf91Adjoint out;
        EXPECT_TRUE(zelvo::tkf91_adjoint(in.tkf91, work, path, &out, options));
        // The likelihood goes in behind the last cell, so one loop checks both, and an entry
        // number equal to the number of cells means the likelihood.
        aligned.push_back(out.negloglik);
        return aligned;
      };
      const std::vector<double> plain = run(zelvo::KernelPath::plain, true);
      for (const zelvo::KernelPath path : {zelvo::KernelPath::plain, zelvo::best_kernel_path()}) {
        const std::vector<double> with_counts = run(path, true), alone = run(path, false);
        for (std::size_t e = 0; e < plain.size(); ++e) {
          // Bit for bit, since leaving out the counts must not change how a posterior is computed.
          // The comparison with the plain path below allows for rounding. Both use ASSERT, as a
          // broken path could otherwise report each of up to 40800 cells.
          ASSERT_EQ(alone[e], with_counts[e])
              << size[0] << "x" << size[1] << (whole ? ", whole table" : ", checkpoints")
              << ", entry " << e;
          ASSERT_TRUE(close(alone[e], plain[e], 1e-12, 1e-300))
              << size[0] << "x" << size[1] << (whole ? ", whole table" : ", checkpoints")
              << ", entry " << e << ": " << alone[e] << " on the plain path " << plain[e];
        }
      }
    }
  }
}

// The memory the passes hold: the whole table within its budget, otherwise
// at least two rows to a segment and never more than the budgets beside the
// least memory of any layout (a segment of the square root of len1 rows and
// its checkpoints); at 1000 residues under the fragment models (64 KB a
// row) a segment of half the second-level cache.
TEST(AdjointCheckpoints, RowsHeldStayWithinTheBudgets) {
  const zelvo::RowBudget budget;
  for (const int len1 : {1, 2, 3, 10, 999, 1000, 4000, 20000}) {
    for (const std::size_t row : {std::size_t(64), std::size_t(8) << 10, std::size_t(64) << 10,
                                  std::size_t(1300) << 10}) {
      const int every = zelvo::rows_per_segment(len1, row, budget);
      // One more row than residues, for the row of the boundary before the first residue.
      const std::size_t table = static_cast<std::size_t>(len1 + 1) * row;
      if (table <= budget.whole_bytes) {
        EXPECT_EQ(every, len1 + 1);
        continue;
      }
      EXPECT_GE(every, 2);
      // With a single residue the lower limit of two rows is already above len1, so the upper
      // limit has to give way to 2.
      EXPECT_LE(every, std::max(len1, 2));
      // The rows of one segment plus the checkpoints: for len1 = 1000 and segments of 8 that is 8
      // + 125 + 1 = 134 rows.
      const std::size_t held = (static_cast<std::size_t>(every) + len1 / every + 1) * row;
      // For len1 = 1000 the root rounds up to 32, so the layout with the least memory is put at 2
      // * 32 + 1 = 65 rows. Longer or shorter segments may hold more than that, but not by more
      // than the two budgets together.
      const int root = static_cast<int>(std::ceil(std::sqrt(len1 + 1.0)));
      const std::size_t root_held = (2 * static_cast<std::size_t>(root) + 1) * row;
      EXPECT_LE(held, root_held + budget.segment_bytes + budget.checkpoint_bytes)
          << len1 << " rows of " << row << " bytes";
    }
  }
  // Eight rows of 64 KiB make 512 KiB. This pins the default budgets, so a change to them has to
  // change the number here too.
  EXPECT_EQ(zelvo::rows_per_segment(1000, std::size_t(64) << 10, budget), 8);
}

INSTANTIATE_TEST_SUITE_P(Models, CountsByEnumeration,
                         ::testing::Values(PairModelKind::tkf91, PairModelKind::tkf92,
                                           PairModelKind::tkf92hg),
                         [](const ::testing::TestParamInfo<PairModelKind>& info) {
                           // Names the instances after the models, so one of them can be picked
                           // with a gtest filter.
                           return std::string(model_name(info.param));
                         });

}  // namespace
