// Forward-backward over a pair model's states (pair_hmm.h): the posterior
// probability that residue i of seq1 and residue j of seq2 are homologous
// (descend one from the other), that a_i has no homologue in seq2
// (deleted) and that b_j has none in seq1 (inserted).
//
// Both passes run in log space, one row of cells at a time. The forward
// pass keeps only every K-th row (K about the square root of len1); the
// backward pass walks the rows from the last to the first and recomputes
// each block of K forward rows from its checkpoint when it reaches it, so
// the working memory is O(sqrt(len1) len2) states, at the price of a
// second forward pass. Only the posterior matrix itself, which is the
// result, is len1 x len2.
#pragma once

#include <functional>
#include <vector>

#include "models/kernel_path.h"
#include "models/pair_hmm.h"

namespace zelvo {

// Called between rows of every pass, so that a long computation can be
// interrupted (by an exception) from the caller's side.
using RowHook = std::function<void()>;

// Sums for the forward pass; maxima for the most probable path.
enum class Semiring { sum, max };

// The step weights of every (from, to) pair for the four combinations of
// the row and column flags, so that a cell's steps need no branching.
struct StepTable {
  double w[4][max_hmm_states + 1][max_hmm_states];  // [2 y + z][from][to]
  const double* at(int i, int j, int from) const {
    const int y = i == 1 ? 0 : 1;
    const int z = j == 1 ? 0 : 1;
    return w[2 * y + z][from];
  }
};

StepTable step_table(const PairHmm& hmm);

// A row of cells: cell j holds n_states + 1 log values (the start last).
inline int cell_width(const PairHmm& hmm) { return hmm.n_states + 1; }
inline std::size_t row_size(const PairHmm& hmm) {
  return static_cast<std::size_t>(hmm.len2 + 1) * cell_width(hmm);
}

// Row i of the forward (or Viterbi) values from row i - 1 (`above`, unused
// for i = 0).
void forward_row(const PairHmm& hmm, const StepTable& steps, Semiring semiring, int i,
                 const double* above, double* row);

// Forward rows 0, K, 2K, ... and the last one.
struct Checkpoints {
  int every = 1;
  std::vector<std::vector<double>> rows;  // row k * every
  std::vector<double> last;               // row len1
  int blocks() const { return static_cast<int>(rows.size()); }
  int first_row(int block) const { return block * every; }
  int last_row(int block, int len1) const {
    const int end = (block + 1) * every;
    return end < len1 ? end : len1;
  }
};

Checkpoints forward_checkpoints(const PairHmm& hmm, const StepTable& steps, Semiring semiring,
                                const RowHook& between_rows);

// Recomputes the forward rows of one block, first_row .. last_row, into
// `rows` (row first_row + r at offset r * row_size).
void recompute_block(const PairHmm& hmm, const StepTable& steps, Semiring semiring,
                     const Checkpoints& checkpoints, int block, std::vector<double>& rows,
                     const RowHook& between_rows);

// log of the total over the states of the last cell: the log-likelihood
// (sum) or the log-probability of the most probable path (max).
double end_value(const PairHmm& hmm, const double* last_row, Semiring semiring);

struct PosteriorOutput {
  double* aligned;   // len1 x len2, column-major: P(a_i ~ b_j) at (i-1) + (j-1) len1
  double* deleted;   // len1
  double* inserted;  // len2
};

// The gap posteriors from the posterior matrix `aligned`: each residue's
// probability of having no homologue, 1 minus its row's (its column's)
// sum, kept at 0 or above. Every kernel path gives the same numbers.
void gap_posteriors(const PosteriorOutput& out, int len1, int len2, KernelPath path);

// Fills the posterior matrix and the gap posteriors and returns the
// negative log-likelihood of the forward pass: in block-scaled odds for the
// models' own HMMs where their range allows (adjoint_counts.h), in log
// space otherwise.
double posterior_probabilities(
    const PairHmm& hmm, const PosteriorOutput& out, const RowHook& between_rows = [] {});

// The posterior of every homologous cell (aligned, len1 x len2 column-major)
// and the negative log-likelihood by the block-scaled passes; false, for the
// log-space passes to take over, when the HMM is not one of the three
// models' own or its inputs are outside the blocks' range.
bool scaled_homologous_posteriors(const PairHmm& hmm, double* aligned, const RowHook& hook,
                                  double* negloglik);

// The same in log space over any HMM: the reference of the scaled passes.
double posterior_probabilities_log_space(
    const PairHmm& hmm, const PosteriorOutput& out, const RowHook& between_rows = [] {});

}  // namespace zelvo
