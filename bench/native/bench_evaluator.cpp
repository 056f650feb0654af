// The pair evaluator: one value (the fast kernel), one exact gradient and
// one pair of distance derivatives, per model and pair size, in cells
// (len1 x len2) per second; the ratio of a gradient to a value is what a
// gradient-based fit pays per step. The one-unit matrix is exp(Q) of a
// random reversible rate matrix with about 1% change per unit, like PAM 1.
// With ZELVO_BENCH_LONG set, a TKF92HG gradient of two 20,000-residue
// sequences runs once too (half a minute; its memory is the point: run it
// under /usr/bin/time -v to read the peak).
#include <benchmark/benchmark.h>
#include <gsl/gsl_blas.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "models/pair_evaluator.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

constexpr int alphabet = 20;

struct BenchModel {
  zelvo::matrix_ptr one_unit;
  zelvo::vector_ptr pi;
};

BenchModel pam_like_model() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  BenchModel m{zelvo::make_matrix(alphabet, alphabet), zelvo::make_vector(alphabet)};
  double total = 0;
  for (int a = 0; a < alphabet; ++a) total += (m.pi->data[a] = 0.3 + u(rng));
  for (int a = 0; a < alphabet; ++a) m.pi->data[a] /= total;
  zelvo::matrix_ptr Q = zelvo::make_matrix(alphabet, alphabet);
  gsl_matrix_set_zero(Q.get());
  for (int a = 0; a < alphabet; ++a) {
    for (int b = 0; b < a; ++b) {
      const double s = 0.02 * u(rng);
      gsl_matrix_set(Q.get(), a, b, m.pi->data[b] * s);
      gsl_matrix_set(Q.get(), b, a, m.pi->data[a] * s);
    }
  }
  for (int a = 0; a < alphabet; ++a) {
    double row = 0;
    for (int b = 0; b < alphabet; ++b) row += gsl_matrix_get(Q.get(), a, b);
    gsl_matrix_set(Q.get(), a, a, -row);
  }
  zelvo::matrix_ptr term = zelvo::make_matrix(alphabet, alphabet),
                    next = zelvo::make_matrix(alphabet, alphabet);
  gsl_matrix_set_identity(term.get());
  gsl_matrix_set_identity(m.one_unit.get());
  for (int k = 1; k <= 25; ++k) {
    gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0 / k, term.get(), Q.get(), 0.0, next.get());
    std::swap(term, next);
    gsl_matrix_add(m.one_unit.get(), term.get());
  }
  return m;
}

// seq2 is seq1 with substitutions, insertions and deletions.
std::pair<std::vector<int>, std::vector<int>> related(int len1, int len2) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, alphabet - 1);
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

enum class What { value, gradient, forward_mode_gradient, distance_derivatives };

// The point of every benchmark, and for the fragment models a second one
// near their single-residue limit (r small, at a slow indel rate), where
// fits of related pairs spend many evaluations (the nested model's optimum
// is a start there).
const zelvo::ModelPoint typical{{100, 0.05, 0.5, 0.6, 3}};
const zelvo::ModelPoint short_fragments{{120, 0.001, 1e-4, 0.6, 3}};

void evaluate(benchmark::State& state, zelvo::PairModelKind kind, What what, int len1, int len2,
              zelvo::ModelPoint at) {
  const BenchModel model = pam_like_model();
  const auto [seq1, seq2] = related(len1, len2);
  zelvo::GslHandlerScope handler;
  zelvo::PairEvaluator evaluator(kind, model.one_unit.get(), model.pi.get(),
                                 zelvo::SequencePair{seq1.data(), seq2.data(), len1, len2},
                                 0.5 * (len1 + len2));
  double gradient[zelvo::max_parameters], first, second;
  for (auto _ : state) {
    switch (what) {
      case What::value:
        benchmark::DoNotOptimize(evaluator.negloglik(at));
        break;
      case What::gradient:
        benchmark::DoNotOptimize(evaluator.negloglik_gradient(at, gradient));
        break;
      case What::forward_mode_gradient:
        benchmark::DoNotOptimize(evaluator.negloglik_gradient_forward_mode(at, gradient));
        break;
      case What::distance_derivatives:
        benchmark::DoNotOptimize(evaluator.negloglik_distance_derivatives(at, &first, &second));
        break;
    }
  }
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(len1) * len2, benchmark::Counter::kIsIterationInvariantRate);
}

void register_all() {
  const std::pair<zelvo::PairModelKind, const char*> models[] = {
      {zelvo::PairModelKind::tkf91, "TKF91"},
      {zelvo::PairModelKind::tkf92, "TKF92"},
      {zelvo::PairModelKind::tkf92hg, "TKF92HG"}};
  const std::pair<What, const char*> whats[] = {{What::value, "value"},
                                                {What::gradient, "gradient"},
                                                {What::forward_mode_gradient, "forward_mode"},
                                                {What::distance_derivatives, "distance2"}};
  const int sizes[][2] = {{300, 300}, {1000, 1000}, {100, 1000}};
  for (const auto& m : models) {
    for (const auto& s : sizes) {
      for (const auto& w : whats) {
        const std::string name = std::string("evaluator/") + m.second + "/" + w.second + "/" +
                                 std::to_string(s[0]) + "x" + std::to_string(s[1]);
        benchmark::RegisterBenchmark(name.c_str(), evaluate, m.first, w.first, s[0], s[1], typical)
            ->Unit(benchmark::kMillisecond);
        if (m.first != zelvo::PairModelKind::tkf91 &&
            (w.first == What::value || w.first == What::gradient)) {
          benchmark::RegisterBenchmark((name + "/short_fragments").c_str(), evaluate, m.first,
                                       w.first, s[0], s[1], short_fragments)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  if (std::getenv("ZELVO_BENCH_LONG")) {
    benchmark::RegisterBenchmark("evaluator/TKF92HG/gradient/20000x20000", evaluate,
                                 zelvo::PairModelKind::tkf92hg, What::gradient, 20000, 20000,
                                 typical)
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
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
