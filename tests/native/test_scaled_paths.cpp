// Paths drawn from the posterior by the traceback over cell-scaled forward
// rows (scaled_paths.h): on tiny pairs the shares of the drawn alignments
// against the posterior of every alignment, summed over every path of the
// model's states (a chi-square statistic on a fixed seed with a generous
// bound); and on random pairs, with ambiguity codes, with a mixture of rate
// categories and on long thin pairs where the cells span thousands of
// orders of magnitude, the same alignments as the log-space traceback from
// the same random numbers.
// The most probable path on the same rows with maxima: on tiny pairs the
// best of all paths by enumeration, and on the random and the long pairs
// the log-space Viterbi path, its log-probability within 1e-10.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exports.h"
#include "matrix/ambiguity.h"
#include "models/decode.h"
#include "models/pair_hmm.h"
#include "models/scaled_paths.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "random_models.h"

namespace {

constexpr unsigned kSeed = 20261227;
using test_models::kAlphabet;
using test_models::Model;
using test_models::reversible_model;

enum class Kind { tkf91, tkf92, tkf92hg };

const char* name_of(Kind k) {
  return k == Kind::tkf91 ? "TKF91" : k == Kind::tkf92 ? "TKF92" : "TKF92HG";
}

struct Parameters {
  double distance, mu, r, Ps, Kf;
};

// The powered matrices a pair HMM reads, kept beside it.
struct Built {
  zelvo::matrix_ptr S1, S2;
  zelvo::vector_ptr pi;
  zelvo::PairHmm hmm;
};

// S1 and S2 at the distances of the classes, or (rates non-empty) the mean
// of the powers over the rate categories; both extended to the ambiguity
// sets when `sets` is given.
Built build(Kind kind, const Model& model, const std::vector<int>& a, const std::vector<int>& b,
            const Parameters& p, const std::vector<double>& rates = {},
            const zelvo::AmbiguitySets* sets = nullptr) {
  const auto powered = [&](double t) {
    zelvo::matrix_ptr S = zelvo::make_matrix(kAlphabet, kAlphabet);
    if (rates.empty()) {
      PAMn(model.one_unit.get(), t, S.get());
    } else {
      gsl_matrix_set_zero(S.get());
      zelvo::matrix_ptr one = zelvo::make_matrix(kAlphabet, kAlphabet);
      for (double rate : rates) {
        PAMn(model.one_unit.get(), rate * t, one.get());
        gsl_matrix_scale(one.get(), 1.0 / rates.size());
        gsl_matrix_add(S.get(), one.get());
      }
    }
    if (!sets) return S;
    zelvo::matrix_ptr out = zelvo::make_matrix(sets->size(), sets->size());
    zelvo::extend_for_ambiguity(S.get(), model.pi.get(), *sets, out.get());
    return out;
  };
  Built out;
  out.S1 = powered(p.distance);
  out.S2 = powered(p.distance * p.Kf);
  const gsl_vector* pi = model.pi.get();
  if (sets) {
    out.pi = zelvo::make_vector(sets->size());
    zelvo::extend_frequencies_for_ambiguity(model.pi.get(), *sets, out.pi.get());
    pi = out.pi.get();
  }
  const int len1 = static_cast<int>(a.size()), len2 = static_cast<int>(b.size());
  const zelvo::HmmPair pair{a.data(), b.data(), len1, len2, pi};
  const double L = 0.5 * (len1 + len2) + 1;
  out.hmm = kind == Kind::tkf91   ? zelvo::tkf91_hmm(pair, L, p.mu, p.distance, out.S1.get())
            : kind == Kind::tkf92 ? zelvo::tkf92_hmm(pair, L, p.mu, p.r, p.distance, out.S1.get())
                                  : zelvo::tkf92hg_hmm(pair, L, p.mu, p.r, p.Ps, p.distance,
                                                       out.S1.get(), out.S2.get());
  return out;
}

// seq2 related to seq1: a residue copied with probability 0.7.
std::pair<std::vector<int>, std::vector<int>> related(std::mt19937& rng, int len1, int len2,
                                                      int codes) {
  std::uniform_int_distribution<int> code(0, codes - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> a(len1), b(len2);
  for (int& x : a) x = code(rng);
  for (int j = 0; j < len2; ++j) b[j] = j < len1 && u(rng) < 0.7 ? a[j] : code(rng);
  return {a, b};
}

std::string text_of(const std::vector<zelvo::ColumnKind>& columns) {
  std::string s;
  for (zelvo::ColumnKind c : columns) s += "HRDI"[static_cast<int>(c)];
  return s;
}

// The probability of every alignment (as its column kinds) summed over the
// paths of the model's states from the start to the end cell.
void enumerate(const zelvo::PairHmm& hmm, int state, int i, int j, double weight,
               std::string& columns, std::map<std::string, double>& out) {
  if (i == hmm.len1 && j == hmm.len2 && state != hmm.start()) out[columns] += weight;
  for (int to = 0; to < hmm.n_states; ++to) {
    const int ti = i + (hmm.emission[to] != zelvo::Emission::second);
    const int tj = j + (hmm.emission[to] != zelvo::Emission::first);
    if (ti > hmm.len1 || tj > hmm.len2) continue;
    const double w = zelvo::step_weight(hmm, state, to, ti, tj);
    if (!(w > 0)) continue;
    columns.push_back("HRDI"[static_cast<int>(hmm.kind[to])]);
    enumerate(hmm, to, ti, tj, weight * w * zelvo::emission_at(hmm, to, ti, tj), columns, out);
    columns.pop_back();
  }
}

// Draws of `count` paths from one seeded stream, in the sampler's order.
std::vector<double> uniforms(unsigned seed, int count, int draws) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> v(static_cast<std::size_t>(count) * draws);
  for (double& x : v) x = u(rng);
  return v;
}

class ScaledPaths : public ::testing::TestWithParam<Kind> {};

TEST_P(ScaledPaths, DrawAlignmentsInTheirPosteriorShares) {
  const Kind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const Model model = reversible_model(rng);
  struct Tiny {
    int len1, len2;
    Parameters p;
  };
  const Tiny tiny[] = {{1, 1, {30, 0.05, 0.4, 0.6, 3}},
                       {2, 3, {80, 0.08, 0.6, 0.3, 2}},
                       {3, 2, {150, 0.1, 0.3, 0.7, 3}},
                       {3, 3, {60, 0.06, 0.5, 0.5, 2}}};
  for (const Tiny& c : tiny) {
    const auto [a, b] = related(rng, c.len1, c.len2, kAlphabet);
    const Built m = build(kind, model, a, b, c.p);
    std::map<std::string, double> posterior;
    std::string columns;
    enumerate(m.hmm, m.hmm.start(), 0, 0, std::exp(m.hmm.log_start), columns, posterior);
    double total = 0;
    for (const auto& [text, w] : posterior) total += w;
    const int count = 50000, draws = c.len1 + c.len2 + 1;
    const std::vector<double> u = uniforms(kSeed + c.len1 * 10 + c.len2, count, draws);
    std::vector<std::vector<zelvo::ColumnKind>> paths;
    ASSERT_TRUE(zelvo::sample_paths_scaled(
        m.hmm, count, [&](int path, int k) { return u[static_cast<std::size_t>(path) * draws + k]; },
        [] {}, &paths));
    ASSERT_EQ(paths.size(), static_cast<std::size_t>(count));
    std::map<std::string, int> seen;
    for (const auto& path : paths) ++seen[text_of(path)];
    // Chi-square over the alignments expected at least 5 times, the rest
    // pooled; every drawn alignment must be a possible one.
    double statistic = 0, rest_expected = 0;
    int rest_seen = 0, bins = 0;
    for (const auto& [text, n] : seen) EXPECT_EQ(posterior.count(text), 1u) << text;
    for (const auto& [text, w] : posterior) {
      const double expected = count * w / total;
      const auto hit = seen.find(text);
      const int n = hit == seen.end() ? 0 : hit->second;
      if (expected < 5) {
        rest_expected += expected;
        rest_seen += n;
        continue;
      }
      statistic += (n - expected) * (n - expected) / expected;
      ++bins;
    }
    if (rest_expected > 0) {
      statistic += (rest_seen - rest_expected) * (rest_seen - rest_expected) / rest_expected;
      ++bins;
    }
    const double df = std::max(1, bins - 1);
    std::printf("%s %d x %d: %zu alignments, chi-square %.1f on %.0f degrees of freedom\n",
                name_of(kind), c.len1, c.len2, posterior.size(), statistic, df);
    // Six standard deviations above the mean.
    EXPECT_LT(statistic, df + 6 * std::sqrt(2 * df))
        << name_of(kind) << " " << c.len1 << " x " << c.len2;
  }
}

// The scaled and the log-space traceback from the same random numbers.
void expect_same_draws(const zelvo::PairHmm& hmm, int count, unsigned seed,
                       const std::string& where) {
  const int draws = hmm.len1 + hmm.len2 + 1;
  const std::vector<double> u = uniforms(seed, count, draws);
  const auto uniform = [&](int path, int k) { return u[static_cast<std::size_t>(path) * draws + k]; };
  std::vector<std::vector<zelvo::ColumnKind>> scaled;
  ASSERT_TRUE(zelvo::sample_paths_scaled(hmm, count, uniform, [] {}, &scaled)) << where;
  const auto reference = zelvo::sample_paths_log_space(hmm, count, uniform);
  ASSERT_EQ(scaled.size(), reference.size()) << where;
  int same = 0;
  for (std::size_t p = 0; p < scaled.size(); ++p) same += scaled[p] == reference[p];
  // A draw that falls within rounding of a boundary between two choices
  // may go either way: some 1e-13 of the draws.
  EXPECT_EQ(same, count) << where;
}

// The log-probability of the best path of the model's states that gives
// these columns (-infinity when none does), in log space.
double best_log_value_of(const zelvo::PairHmm& hmm, const std::vector<zelvo::ColumnKind>& columns) {
  const int W = hmm.n_states + 1;
  std::vector<double> value(W, -INFINITY), next(W);
  value[hmm.start()] = hmm.log_start;
  int i = 0, j = 0;
  for (zelvo::ColumnKind c : columns) {
    std::fill(next.begin(), next.end(), -INFINITY);
    int ti = i, tj = j;
    for (int to = 0; to < hmm.n_states; ++to) {
      if (hmm.kind[to] != c) continue;
      ti = i + (hmm.emission[to] != zelvo::Emission::second);
      tj = j + (hmm.emission[to] != zelvo::Emission::first);
      if (ti > hmm.len1 || tj > hmm.len2) return -INFINITY;
      const double e = std::log(zelvo::emission_at(hmm, to, ti, tj));
      for (int from = 0; from < W; ++from) {
        const double w = zelvo::step_weight(hmm, from, to, ti, tj);
        if (w > 0 && value[from] > -INFINITY) {
          next[to] = std::max(next[to], value[from] + std::log(w) + e);
        }
      }
    }
    value.swap(next);
    i = ti;
    j = tj;
  }
  if (i != hmm.len1 || j != hmm.len2) return -INFINITY;
  return *std::max_element(value.begin(), value.end());
}

// The scaled and the log-space most probable path: the same path (or, where
// two paths tie, both best within rounding), the same log-probability
// within 1e-10 relative. Returns whether the paths are the same.
bool expect_same_viterbi(const zelvo::PairHmm& hmm, const std::string& where) {
  std::vector<zelvo::ColumnKind> scaled;
  double log_scaled = 0;
  const bool ran = zelvo::most_probable_path_scaled(hmm, [] {}, &scaled, &log_scaled);
  EXPECT_TRUE(ran) << where;
  if (!ran) return false;
  double log_reference = 0;
  const auto reference = zelvo::most_probable_path_log_space(hmm, &log_reference);
  const double tolerance = 1e-10 * std::fabs(log_reference) + 1e-12;
  EXPECT_NEAR(log_scaled, log_reference, tolerance) << where;
  const bool same = scaled == reference;
  if (!same) {
    // Paths of equal probability (the same weights in another order, the
    // same residue at another position) that rounding ranks either way.
    EXPECT_NEAR(best_log_value_of(hmm, scaled), log_reference, tolerance)
        << where << ": " << text_of(scaled) << " against " << text_of(reference);
    EXPECT_NEAR(best_log_value_of(hmm, reference), log_reference, tolerance) << where;
  }
  double log_chosen = 0;
  EXPECT_EQ(zelvo::most_probable_path(hmm, &log_chosen), scaled) << where;
  EXPECT_EQ(log_chosen, log_scaled) << where;
  return same;
}

// The most probable path among all paths of the model's states, and its
// probability.
void best_path(const zelvo::PairHmm& hmm, int state, int i, int j, double weight,
               std::string& columns, double* best, std::string* path) {
  if (i == hmm.len1 && j == hmm.len2 && state != hmm.start() && weight > *best) {
    *best = weight;
    *path = columns;
  }
  for (int to = 0; to < hmm.n_states; ++to) {
    const int ti = i + (hmm.emission[to] != zelvo::Emission::second);
    const int tj = j + (hmm.emission[to] != zelvo::Emission::first);
    if (ti > hmm.len1 || tj > hmm.len2) continue;
    const double w = zelvo::step_weight(hmm, state, to, ti, tj);
    if (!(w > 0)) continue;
    columns.push_back("HRDI"[static_cast<int>(hmm.kind[to])]);
    best_path(hmm, to, ti, tj, weight * w * zelvo::emission_at(hmm, to, ti, tj), columns, best,
              path);
    columns.pop_back();
  }
}

TEST_P(ScaledPaths, FindTheMostProbablePathOfTinyPairs) {
  const Kind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 4);
  std::mt19937 rng(kSeed + 4);
  const Model model = reversible_model(rng);
  const Parameters shapes[] = {{30, 0.05, 0.4, 0.6, 3}, {150, 0.1, 0.3, 0.7, 3},
                               {0.01, 0.001, 0.9, 0.5, 2}, {3000, 0.2, 0.2, 0.4, 4}};
  int k = 0, scaled_runs = 0;
  for (int len1 = 0; len1 <= 3; ++len1) {
    for (int len2 = 0; len2 <= 3; ++len2) {
      const Parameters& p = shapes[k++ % 4];
      const auto [a, b] = related(rng, len1, len2, kAlphabet);
      const Built m = build(kind, model, a, b, p);
      double best = 0;
      std::string columns, path;
      best_path(m.hmm, m.hmm.start(), 0, 0, std::exp(m.hmm.log_start), columns, &best, &path);
      const std::string where = std::string(name_of(kind)) + " " + std::to_string(len1) + " x " +
                                std::to_string(len2);
      // Whichever form runs (the far distances leave the scaled rows'
      // range for some models), the best of all paths.
      double log_chosen = 0;
      EXPECT_EQ(text_of(zelvo::most_probable_path(m.hmm, &log_chosen)), path) << where;
      EXPECT_NEAR(log_chosen, std::log(best), 1e-12 * std::fabs(std::log(best)) + 1e-12)
          << where;
      std::vector<zelvo::ColumnKind> scaled;
      double log_scaled = 0;
      if (zelvo::most_probable_path_scaled(m.hmm, [] {}, &scaled, &log_scaled)) {
        ++scaled_runs;
        EXPECT_EQ(text_of(scaled), path) << where;
        EXPECT_EQ(log_scaled, log_chosen) << where;
      }
    }
  }
  EXPECT_GE(scaled_runs, 8);
}

TEST_P(ScaledPaths, DrawTheLogSpaceAlignmentsFromTheSameNumbers) {
  const Kind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 1);
  std::mt19937 rng(kSeed + 1);
  const Model model = reversible_model(rng);
  const Parameters shapes[] = {{100, 0.02, 0.5, 0.6, 3}, {5, 0.01, 0.3, 0.2, 4},
                               {400, 0.05, 0.8, 0.9, 1.5}};
  const int lengths[][2] = {{0, 0}, {0, 7}, {6, 0}, {1, 1}, {60, 55}, {5, 90}, {120, 4}};
  const zelvo::AmbiguitySets sets = zelvo::ambiguity_sets_for_alphabet("ARNDCQEGHILKMFPSTWYV");
  const std::vector<double> rates{0.2, 0.7, 1.3, 2.8};
  int k = 0;
  for (const auto& len : lengths) {
    const Parameters& p = shapes[k++ % 3];
    const auto [a, b] = related(rng, len[0], len[1], kAlphabet);
    const std::string where = std::string(name_of(kind)) + " " + std::to_string(len[0]) + " x " +
                              std::to_string(len[1]);
    const Built plain = build(kind, model, a, b, p);
    expect_same_draws(plain.hmm, 40, kSeed + k, where);
    expect_same_viterbi(plain.hmm, where);
    // The same states as an HMM of no known layout: the rows' generic loops.
    zelvo::PairHmm generic = plain.hmm;
    generic.layout = zelvo::HmmLayout::generic;
    expect_same_draws(generic, 40, kSeed + k, where + ", generic rows");
    expect_same_viterbi(generic, where + ", generic rows");
    const Built with_rates = build(kind, model, a, b, p, rates);
    expect_same_draws(with_rates.hmm, 40, kSeed + k, where + ", rates");
    expect_same_viterbi(with_rates.hmm, where + ", rates");
    // Ambiguity codes (B, Z, J, X) in both sequences.
    auto [a2, b2] = related(rng, len[0], len[1], static_cast<int>(sets.size()));
    const Built ambiguous = build(kind, model, a2, b2, p, {}, &sets);
    expect_same_draws(ambiguous.hmm, 40, kSeed + k, where + ", ambiguity codes");
    expect_same_viterbi(ambiguous.hmm, where + ", ambiguity codes");
  }
}

TEST_P(ScaledPaths, HoldTheRangeOfLongThinPairs) {
  const Kind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::printf("random seed %u\n", kSeed + 2);
  std::mt19937 rng(kSeed + 2);
  const Model model = reversible_model(rng);
  struct Long {
    int len1, len2;
    Parameters p;
  };
  const Long cases[] = {{20000, 25, {0.05, 0.01, 0.5, 0.6, 3}},
                        {25, 20000, {1500, 0.01, 0.5, 0.6, 2}}};
  for (const Long& c : cases) {
    const auto [a, b] = related(rng, c.len1, c.len2, kAlphabet);
    const Built m = build(kind, model, a, b, c.p);
    const std::string where = std::string(name_of(kind)) + " " + std::to_string(c.len1) + " x " +
                              std::to_string(c.len2);
    expect_same_draws(m.hmm, 5, kSeed, where);
    expect_same_viterbi(m.hmm, where);
  }
}

TEST_P(ScaledPaths, LeaveWeightsBeyondTheirRangeToTheLogSpaceTraceback) {
  const Kind kind = GetParam();
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(kSeed + 3);
  const Model model = reversible_model(rng);
  const auto [a, b] = related(rng, 12, 9, kAlphabet);
  Built m = build(kind, model, a, b, {50, 0.02, 0.5, 0.6, 2});
  // A deletion opened from the start at 1e-70 of its weight: below 2^-200.
  m.hmm.open[m.hmm.start()][kind == Kind::tkf92hg ? 2 : kind == Kind::tkf92 ? 1 : 2] *= 1e-70;
  const int count = 30, draws = 12 + 9 + 1;
  const std::vector<double> u = uniforms(kSeed, count, draws);
  const auto uniform = [&](int path, int k) { return u[static_cast<std::size_t>(path) * draws + k]; };
  std::vector<std::vector<zelvo::ColumnKind>> scaled;
  EXPECT_FALSE(zelvo::sample_paths_scaled(m.hmm, count, uniform, [] {}, &scaled));
  EXPECT_TRUE(scaled.empty());
  EXPECT_EQ(zelvo::sample_paths(m.hmm, count, uniform),
            zelvo::sample_paths_log_space(m.hmm, count, uniform));
  std::vector<zelvo::ColumnKind> path;
  double log_scaled = 1;
  EXPECT_FALSE(zelvo::most_probable_path_scaled(m.hmm, [] {}, &path, &log_scaled));
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(log_scaled, 1);
  double log_chosen, log_reference;
  EXPECT_EQ(zelvo::most_probable_path(m.hmm, &log_chosen),
            zelvo::most_probable_path_log_space(m.hmm, &log_reference));
  EXPECT_EQ(log_chosen, log_reference);
}

INSTANTIATE_TEST_SUITE_P(Models, ScaledPaths,
                         ::testing::Values(Kind::tkf91, Kind::tkf92, Kind::tkf92hg),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
