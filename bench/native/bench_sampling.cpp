// Alignments drawn from the posterior: 1000 paths a run (the forward rows,
// their recomputation and the traceback of every path), by the traceback
// over cell-scaled forward rows and by the log-space one it replaced, per
// model and pair size, in draws per second. The one-unit matrix is exp(Q)
// of a random reversible rate matrix with about 1% change per unit, like
// PAM 1.
#include <benchmark/benchmark.h>
#include <gsl/gsl_blas.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "exports.h"
#include "models/decode.h"
#include "models/pair_hmm.h"
#include "models/scaled_paths.h"
#include "numeric/gsl_errors.h"
#include "random_models.h"

namespace {

// Compares two ways of drawing alignment paths, scaled and log-space, on the same model, sequence
// pair and random numbers. Each run builds the HMM and a table of uniforms before timing starts;
// the timed loop then asks one sampler for kDraws paths, which reads the table through a callback.
// The rate counts paths rather than cells, so it falls as pairs get longer if the cost per path
// grows.
constexpr int kDraws = 1000;

enum class Kind { tkf91, tkf92, tkf92hg };

// seq2 is seq1 with substitutions, insertions and deletions.
std::pair<std::vector<int>, std::vector<int>> related(int len1, int len2) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, test_models::kAlphabet - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> a(len1), b;
  for (int& x : a) x = code(rng);
  for (int i = 0; static_cast<int>(b.size()) < len2; i = (i + 1) % len1) {
    const double x = u(rng);
    if (x < 0.05) continue;
    if (x < 0.10) b.push_back(code(rng));
    b.push_back(x < 0.3 ? code(rng) : a[i]);
  }
  b.resize(len2);
  return {a, b};
}

void sample(benchmark::State& state, Kind kind, bool scaled, int len1, int len2) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(11);
  const test_models::Model model = test_models::reversible_model(rng);
  const auto [a, b] = related(len1, len2);
  const int n = test_models::kAlphabet;
  zelvo::matrix_ptr S1 = zelvo::make_matrix(n, n), S2 = zelvo::make_matrix(n, n);
  // The 100 must agree with the distance given to the HMM builders; S2, at 300, goes to TKF92HG
  // only.
  PAMn(model.one_unit.get(), 100, S1.get());
  PAMn(model.one_unit.get(), 300, S2.get());
  const zelvo::HmmPair pair{a.data(), b.data(), len1, len2, model.pi.get()};
  const double L = 0.5 * (len1 + len2);
  const zelvo::PairHmm hmm =
      kind == Kind::tkf91   ? zelvo::tkf91_hmm(pair, L, 0.05, 100, S1.get())
      : kind == Kind::tkf92 ? zelvo::tkf92_hmm(pair, L, 0.05, 0.5, 100, S1.get())
                            : zelvo::tkf92hg_hmm(pair, L, 0.05, 0.5, 0.6, 100, S1.get(), S2.get());
  // Each alignment column uses up at least one residue, so a path has at most len1 + len2 columns;
  // the row holds one number more. At 300x300 that is 601 per path, 601,000 in all.
  const int per_path = len1 + len2 + 1;
  std::vector<double> u(static_cast<std::size_t>(kDraws) * per_path);
  std::uniform_real_distribution<double> unit(0, 1);
  for (double& x : u) x = unit(rng);
  // Returns number k of the given path's row. Drawing them beforehand keeps the generator out of
  // the timing and feeds both samplers the same values. k must stay below per_path, or it would
  // read into the next path's row.
  const auto uniform = [&](int path, int k) {
    return u[static_cast<std::size_t>(path) * per_path + k];
  };
  for (auto _ : state) {
    // Created anew in each iteration, so allocating and freeing the paths is part of the measured
    // time.
    std::vector<std::vector<zelvo::ColumnKind>> paths;
    if (scaled) {
      if (!zelvo::sample_paths_scaled(hmm, kDraws, uniform, [] {}, &paths)) {
        state.SkipWithError("the scaled rows gave up");
        // A range-for over the state does not end by itself after SkipWithError, so the loop is
        // left here.
        break;
      }
    } else {
      paths = zelvo::sample_paths_log_space(hmm, kDraws, uniform);
    }
    benchmark::DoNotOptimize(paths.data());
  }
  // 1000 draws in 50 ms read as 20,000 per second.
  state.counters["draws_per_second"] =
      benchmark::Counter(kDraws, benchmark::Counter::kIsIterationInvariantRate);
}

void register_all() {
  const std::pair<Kind, const char*> models[] = {
      {Kind::tkf91, "TKF91"}, {Kind::tkf92, "TKF92"}, {Kind::tkf92hg, "TKF92HG"}};
  const int sizes[][2] = {{300, 300}, {1000, 1000}};
  for (const auto& m : models) {
    for (const auto& s : sizes) {
      // Registers the two samplers next to each other for one model and size, twelve benchmarks in
      // all, with names such as sampler/TKF92/log_space/300x300.
      for (const bool scaled : {true, false}) {
        const std::string name = std::string("sampler/") + m.second + "/" +
                                 (scaled ? "scaled" : "log_space") + "/" + std::to_string(s[0]) +
                                 "x" + std::to_string(s[1]);
        benchmark::RegisterBenchmark(name.c_str(), sample, m.first, scaled, s[0], s[1])
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
