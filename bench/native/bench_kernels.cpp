// Reference recursion against fast kernel, per model and pair size, in
// cells (len1 x len2) per second. The pair is related: seq2 is seq1 with
// substitutions, insertions and deletions, cut or extended to its length;
// the matrix is a random diagonal-heavy row-stochastic one, so that the
// figures do not depend on any data file.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "models/fragment_fast.h"
#include "models/tkf91.h"
#include "numeric/gsl_ptr.h"

namespace {

// Measures each model's reference and fast functions on identical inputs, so that their cell rates
// can be set side by side. make_pair derives sequences, matrices and frequencies from one fixed
// seed; the templated benchmark functions pack them into the model's input struct and loop over
// the call chosen by the template flag. register_model enters both instantiations for each size,
// and main must do this before the library runs them.
constexpr int alphabet = 20;

// Owns the data that the input structs point into, so it has to outlive them; each benchmark
// function keeps it as a local.
struct BenchPair {
  std::vector<int> seq1, seq2;
  zelvo::matrix_ptr S, S2;
  zelvo::vector_ptr pi;
};

// Builds a matrix whose rows sum to 1; diagonal should lie between 0 and 1.
zelvo::matrix_ptr stochastic(std::mt19937& rng, double diagonal) {
  std::uniform_real_distribution<double> u(0.1, 1);
  zelvo::matrix_ptr S = zelvo::make_matrix(alphabet, alphabet);
  for (int a = 0; a < alphabet; ++a) {
    double off = 0;
    for (int b = 0; b < alphabet; ++b) {
      if (a != b) off += (S->data[a * S->tda + b] = u(rng));
    }
    for (int b = 0; b < alphabet; ++b) {
      double& v = S->data[a * S->tda + b];
      // Needs the finished off-diagonal sum, hence the second pass. With diagonal 0.4 and off =
      // 10, a draw of 0.5 becomes 0.5 / 10 * 0.6 = 0.03, and the row's other entries share 0.6 in
      // total.
      v = a == b ? diagonal : v / off * (1 - diagonal);
    }
  }
  return S;
}

// All draws come from one generator in sequence, so an added or removed draw changes everything
// generated after it. The matrices therefore also vary with the lengths, but not between reference
// and fast at one size.
BenchPair make_pair(int len1, int len2) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, alphabet - 1);
  std::uniform_real_distribution<double> u(0, 1);
  BenchPair p;
  for (int i = 0; i < len1; ++i) p.seq1.push_back(code(rng));
  // A turn adds one residue on average (0.05 * 2 + 0.90 * 1), so 100x1000 goes round seq1 about
  // ten times.
  for (int i = 0; static_cast<int>(p.seq2.size()) < len2; i = (i + 1) % len1) {
    const double x = u(rng);
    if (x < 0.05) continue;                      // deletion
    if (x < 0.10) p.seq2.push_back(code(rng));   // insertion
    p.seq2.push_back(x < 0.3 ? code(rng) : p.seq1[i]);
  }
  p.seq2.resize(len2);
  p.S = stochastic(rng, 0.4);
  p.S2 = stochastic(rng, 0.2);
  p.pi = zelvo::make_vector(alphabet);
  double total = 0;
  // Weights start at 0.5, which keeps every normalised frequency above about 0.017 (0.5 / 29 at
  // the extreme).
  for (int a = 0; a < alphabet; ++a) total += (p.pi->data[a] = 0.5 + u(rng));
  for (int a = 0; a < alphabet; ++a) p.pi->data[a] /= total;
  return p;
}

void count_cells(benchmark::State& state, int len1, int len2) {
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(len1) * len2, benchmark::Counter::kIsIterationInvariantRate);
}

template <bool Fast>
void tkf91(benchmark::State& state, int len1, int len2) {
  const BenchPair p = make_pair(len1, len2);
  const zelvo::Tkf91Inputs in{p.seq1.data(), p.seq2.data(), len1, len2, 300, 0.05, 100,
                              p.S.get(), p.pi.get()};
  // Declared outside the loop, so whatever it holds carries over from one fast call to the next.
  // The reference call does not take it.
  zelvo::Tkf91Workspace work;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fast ? zelvo::tkf91_fast(in, work) : zelvo::tkf91_reference(in));
  }
  count_cells(state, len1, len2);
}

template <bool Fast>
void tkf92(benchmark::State& state, int len1, int len2) {
  const BenchPair p = make_pair(len1, len2);
  const zelvo::Tkf92Inputs in{p.seq1.data(), p.seq2.data(), len1, len2, 300, 0.05, 0.5, 100,
                              p.S.get(), p.pi.get()};
  zelvo::FragmentWorkspace work;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fast ? zelvo::tkf92_fast(in, work) : zelvo::tkf92_reference(in));
  }
  count_cells(state, len1, len2);
}

template <bool Fast>
void tkf92hg(benchmark::State& state, int len1, int len2) {
  const BenchPair p = make_pair(len1, len2);
  const zelvo::Tkf92hgInputs in{p.seq1.data(), p.seq2.data(), len1,      len2,      300,
                                0.05,          0.5,           0.5,       100,       p.S.get(),
                                p.S2.get(),    p.pi.get()};
  zelvo::FragmentWorkspace work;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fast ? zelvo::tkf92hg_fast(in, work)
                                  : zelvo::tkf92hg_reference(in));
  }
  count_cells(state, len1, len2);
}

using Kernel = void (*)(benchmark::State&, int, int);

void register_model(const std::string& model, Kernel reference, Kernel fast) {
  // 100x1000 has nearly the cells of 300x300 (100,000 against 90,000), so comparing those two
  // shows the effect of shape rather than of size.
  const int sizes[][2] = {{100, 100}, {300, 300}, {1000, 1000}, {100, 1000}};
  for (const auto& s : sizes) {
    const std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]);
    benchmark::RegisterBenchmark((model + "/reference/" + size).c_str(), reference, s[0], s[1])
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((model + "/fast/" + size).c_str(), fast, s[0], s[1])
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_model("TKF91", &tkf91<false>, &tkf91<true>);
  register_model("TKF92", &tkf92<false>, &tkf92<true>);
  register_model("TKF92HG", &tkf92hg<false>, &tkf92hg<true>);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
