// The pieces of a posterior alignment, one at a time, per model at
// 1000 x 1000 residues: the block-scaled forward-backward passes that
// write the match posteriors, the gap posteriors from them, the maximum
// expected accuracy decoding (on the fastest path and in scalar strips),
// and the most probable path (Viterbi) in the
// block-scaled form and in log space. The one-unit matrix is exp(Q) of a
// random reversible rate matrix with about 1% change per unit, like PAM 1.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "exports.h"
#include "models/decode.h"
#include "models/pair_hmm.h"
#include "models/posterior.h"
#include "numeric/gsl_errors.h"
#include "random_models.h"

namespace {

// Times one step of posterior decoding per benchmark, for each model crossed with each step, on a
// synthetic sequence pair. A run rebuilds its inputs from fixed seeds, so the steps of one model
// see the same pair and matrices and their times can be compared. Everything ahead of the state
// loop is untimed setup; the switch inside the loop picks the call being measured. The decoding
// steps read posterior buffers that the setup has to fill first.
enum class Kind { tkf91, tkf92, tkf92hg };
enum class Piece {
  passes,
  posteriors,
  mea,
  mea_plain,
  mea_reference,
  viterbi_scaled,
  viterbi_log_space
};

// seq2 is seq1 with substitutions, insertions and deletions.
std::pair<std::vector<int>, std::vector<int>> related(int len1, int len2) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, test_models::kAlphabet - 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> a(len1), b;
  for (int& x : a) x = code(rng);
  // Walks a cyclically, so b can grow longer than a. len1 must be positive whenever len2 is, since
  // i is reduced modulo len1.
  for (int i = 0; static_cast<int>(b.size()) < len2; i = (i + 1) % len1) {
    const double x = u(rng);
    // One draw x settles the whole turn: below 0.05 the residue is dropped, from 0.10 to 0.3 it is
    // replaced, above that it is copied. With x = 0.07 two random codes are pushed and a[i] is not
    // copied, because x < 0.3 holds as well.
    if (x < 0.05) continue;
    if (x < 0.10) b.push_back(code(rng));
    b.push_back(x < 0.3 ? code(rng) : a[i]);
  }
  // An insertion pushes two codes in one turn, so b can overshoot by one: from 999 to 1001 when
  // len2 is 1000.
  b.resize(len2);
  return {a, b};
}

void piece(benchmark::State& state, Kind kind, Piece what, int len1, int len2) {
  zelvo::GslHandlerScope handler;
  std::mt19937 rng(11);
  const test_models::Model model = test_models::reversible_model(rng);
  const auto [a, b] = related(len1, len2);
  const int n = test_models::kAlphabet;
  zelvo::matrix_ptr S1 = zelvo::make_matrix(n, n), S2 = zelvo::make_matrix(n, n);
  // The 80 here is also the distance passed to the HMM builders below, so change them together. S2
  // is read by TKF92HG alone.
  PAMn(model.one_unit.get(), 80, S1.get());
  PAMn(model.one_unit.get(), 160, S2.get());
  const zelvo::HmmPair pair{a.data(), b.data(), len1, len2, model.pi.get()};
  const double L = 0.5 * (len1 + len2);
  const zelvo::PairHmm hmm =
      kind == Kind::tkf91   ? zelvo::tkf91_hmm(pair, L, 0.01, 80, S1.get())
      : kind == Kind::tkf92 ? zelvo::tkf92_hmm(pair, L, 0.01, 0.5, 80, S1.get())
                            : zelvo::tkf92hg_hmm(pair, L, 0.01, 0.5, 0.6, 80, S1.get(), S2.get());
  // The cast comes before the product, so the cell count is computed in size_t and cannot overflow
  // int for long pairs.
  std::vector<double> aligned(static_cast<std::size_t>(len1) * len2), deleted(len1),
      inserted(len2);
  const zelvo::PosteriorOutput out{aligned.data(), deleted.data(), inserted.data()};
  // The decoders take these posteriors as input. Filling them once here keeps that cost out of the
  // decoding times; without it they would decode all-zero vectors.
  if (what == Piece::mea || what == Piece::mea_plain || what == Piece::mea_reference) {
    zelvo::posterior_probabilities(hmm, out);
  }
  for (auto _ : state) {
    double value = 0;
    switch (what) {
      case Piece::passes:
        if (!zelvo::scaled_homologous_posteriors(hmm, aligned.data(), [] {}, &value)) {
          state.SkipWithError("the scaled passes gave up");
        }
        break;
      case Piece::posteriors:
        value = zelvo::posterior_probabilities(hmm, out);
        break;
      case Piece::mea:
        value = static_cast<double>(
            zelvo::maximum_expected_accuracy(aligned.data(), deleted.data(), inserted.data(),
                                             len1, len2, 1.0)
                .size());
        break;
      // Same inputs and same final 1.0 as the mea case, with only the kernel path pinned, so the
      // two times differ by the path alone.
      case Piece::mea_plain:
        value = static_cast<double>(
            zelvo::maximum_expected_accuracy(aligned.data(), deleted.data(), inserted.data(),
                                             len1, len2, 1.0, zelvo::KernelPath::plain)
                .size());
        break;
      case Piece::mea_reference:
        value = static_cast<double>(
            zelvo::maximum_expected_accuracy_reference(aligned.data(), deleted.data(),
                                                       inserted.data(), len1, len2, 1.0)
                .size());
        break;
      case Piece::viterbi_scaled:
        zelvo::most_probable_path(hmm, &value);
        break;
      case Piece::viterbi_log_space:
        zelvo::most_probable_path_log_space(hmm, &value);
        break;
    }
    // Keeps the compiler from dropping a call whose result is otherwise unused.
    benchmark::DoNotOptimize(value);
  }
  // The library multiplies this count by the iterations and divides by the time: a million cells
  // at 10 ms per iteration reads as 1e8 per second.
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(len1) * len2, benchmark::Counter::kIsIterationInvariantRate);
}

void register_all() {
  const std::pair<Kind, const char*> models[] = {
      {Kind::tkf91, "TKF91"}, {Kind::tkf92, "TKF92"}, {Kind::tkf92hg, "TKF92HG"}};
  const std::pair<Piece, const char*> pieces[] = {{Piece::passes, "passes"},
                                                  {Piece::posteriors, "posteriors"},
                                                  {Piece::mea, "mea"},
                                                  {Piece::mea_plain, "mea_plain"},
                                                  {Piece::mea_reference, "mea_reference"},
                                                  {Piece::viterbi_scaled, "viterbi_scaled"},
                                                  {Piece::viterbi_log_space, "viterbi_log_space"}};
  for (const auto& m : models) {
    for (const auto& p : pieces) {
      // The size in the name is literal text, so it must be edited along with the two 1000
      // arguments below.
      const std::string name = std::string("align/") + m.second + "/" + p.second + "/1000x1000";
      benchmark::RegisterBenchmark(name.c_str(), piece, m.first, p.first, 1000, 1000)
          ->Unit(benchmark::kMillisecond);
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
