// Forward and backward passes in block-scaled odds (block_scaled.h) that
// give, besides the pair's probability Z, the derivative of log Z in every
// weight of the recursion: the posterior expected number of times each
// weight is paid, divided by the weight. A path's probability is a product
// of step weights, so
//   d log Z / d w = E[number of w steps | pair] / w,
// and the gradient in any parameter follows by the chain rule through the
// weights alone (adjoint_gradient.h), in one forward and one backward pass
// whatever the number of parameters.
//
// The backward value of a state at a cell is the derivative of Z in its
// forward value: the sum over the steps out of it of their weight times
// the backward value of the state they reach, with 1 for the end. The
// expected number of uses of a weight is the sum over its steps of forward
// value of the source, times weight, times backward value of the target,
// over Z; every such product is formed at the source cell, where the
// forward and the backward rows share their block layout.
//
// Memory: the forward rows are kept whole when they fit a budget; past it
// every K-th row is kept and each segment of K rows is recomputed from its
// checkpoint as the backward pass reaches it (RowBudget below).
//
// Both functions return false, with nothing promised in the output, when
// the inputs or the range of the values along a block are outside what the
// block-scaled arithmetic carries exactly (the same bounds as the forward
// value kernels); the caller then differentiates by forward-mode numbers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "models/fast_support.h"
#include "models/kernel_path.h"

namespace zelvo {

// The TKF91 recursion in probabilities (differentiated_recursions.h):
// the start E0, per residue code a the weights pi(a) del, pi(b) ins and
// the n x n match table pi(a) km(a, b).
struct Tkf91AdjointInputs {
  const int* seq1;
  const int* seq2;
  int len1, len2;
  int n;             // residue codes
  const double* pi;  // n
  double E0, del, ins;
  const double* match;  // n x n, row: the code of seq1
};

struct Tkf91Adjoint {
  double negloglik;
  // Expected number of match steps by residue pair (n x n). Every path
  // pays E0 once, len1 - (matches) deletions and len2 - (matches) inserts.
  std::vector<double> matched;
  double matches;
};

// The fragment recursion of differentiated_recursions.h with one or two
// classes: the boundary weights, the step weights and the n x n emission
// tables pi(a) S_k(a, b).
struct FragmentAdjointInputs {
  const int* seq1;
  const int* seq2;
  int len1, len2;
  int classes;  // 1 or 2
  int n;
  const double* pi;
  double E0, first_deletion, first_insertion, extend;
  double open1, open2, cN, cD, cI, r, rr;
  const double* emit1;
  const double* emit2;  // classes == 2 only
};

struct FragmentAdjoint {
  double negloglik;
  // d log Z / d w of the step weights.
  double open1, open2, cN, cD, cI, r, rr;
  // Expected uses of the boundary weights (each path pays E0 or one of the
  // first steps once).
  double E0, first_deletion, first_insertion, extend;
  // Expected number of match steps of each class by residue pair (n x n).
  std::vector<double> emitted1, emitted2;
};

// How many forward rows the passes hold at once. All of them (len1 + 1)
// when they fit in `whole_bytes`: one forward pass then feeds the backward
// pass (the TKF91 passes lower the budget to what stays in the caches: their
// rows cost less to recompute than to read back from memory). Otherwise the forward pass keeps two rows and a checkpoint every
// K-th row, and the backward pass recomputes each segment of K rows from its
// checkpoint as it reaches it. K is as many rows as fit in `segment_bytes`,
// about half the processor's second-level cache (the rest holds the two
// backward rows, the match odds and the counts), so that the recomputed
// segment is still there when the backward pass reads it (and the forward
// pass over two rows runs in the cache too: a second pass over a segment
// costs less than reading a whole table back from memory). When the checkpoints would
// then take more than `checkpoint_bytes`, K is the square root of len1
// instead (or the segment's rows, if more), where the checkpoints and the
// segment take least memory together, O(sqrt(len1) len2). A pair of 1000
// residues under TKF92HG (rows of 57 KB) holds a segment of 9 rows and 112
// checkpoints, 6.9 MB for each thread that runs the passes.
struct RowBudget {
  std::size_t whole_bytes = std::size_t(10) << 20;
  std::size_t segment_bytes = std::size_t(1) << 19;
  std::size_t checkpoint_bytes = std::size_t(16) << 20;
};
// Past this much memory for the segment and the checkpoints together (a
// pair of some 25,000 residues and more under the fragment models) the
// passes give up, and the caller's method that works in linear memory
// takes over.
constexpr std::size_t adjoint_most_bytes = std::size_t(512) << 20;
inline bool rows_fit_in_memory(int len1, int every, std::size_t row_bytes) {
  if (every > len1) return true;
  const std::size_t rows = static_cast<std::size_t>(every) + len1 / every + 1;
  return rows * row_bytes <= adjoint_most_bytes;
}
// The K above, or len1 + 1 when the whole table is kept.
inline int rows_per_segment(int len1, std::size_t row_bytes, const RowBudget& budget) {
  if (static_cast<std::size_t>(len1 + 1) * row_bytes <= budget.whole_bytes) return len1 + 1;
  const int fit = static_cast<int>(
      std::max<std::size_t>(2, std::min<std::size_t>(budget.segment_bytes / row_bytes, len1)));
  const std::size_t checkpoints = static_cast<std::size_t>(len1 / fit + 1) * row_bytes;
  if (checkpoints <= budget.checkpoint_bytes) return fit;
  const int root = static_cast<int>(std::ceil(std::sqrt(len1 + 1.0)));
  return std::max(fit, root);
}

// Where the passes keep forward row i (its `size` doubles): with the whole
// table, at row i of `rows`; otherwise at its checkpoint when i is a
// multiple of K (`every`), else in the forward pass in one of two rows in
// turn (`in_pass`) and in the backward pass at its place in the segment of
// K rows that is recomputed from the checkpoint below it.
struct CheckpointRows {
  double* rows;         // K rows (all len1 + 1 of them for a whole table)
  double* checkpoints;  // rows 0, K, 2K, ... up to len1; null for a whole table
  std::size_t size;
  int every;
  bool whole;

  double* kept(int i) const {
    return whole || i % every != 0 ? nullptr
                                   : checkpoints + static_cast<std::size_t>(i / every) * size;
  }
  // Row i as the backward pass reads it (and the recomputation writes it).
  double* in_segment(int i) const {
    double* c = kept(i);
    return c ? c : rows + static_cast<std::size_t>(i % every) * size;
  }
  // Row i as the forward pass writes it.
  double* in_pass(int i) const {
    double* c = kept(i);
    return c ? c : rows + static_cast<std::size_t>(whole ? i % every : i % 2) * size;
  }
  // The first row of the segment that holds row i.
  int segment_start(int i) const { return (i / every) * every; }
};

// The rows of a pair of len1 residues in rows of `size` doubles, in the
// workspace's buffers; false when they would take more than the passes may
// hold (rows_fit_in_memory).
inline bool checkpoint_rows(int len1, std::size_t size, const RowBudget& budget,
                            std::vector<double>& rows, std::vector<double>& checkpoints,
                            CheckpointRows* out) {
  const int every = rows_per_segment(len1, size * sizeof(double), budget);
  if (!rows_fit_in_memory(len1, every, size * sizeof(double))) return false;
  const bool whole = every > len1;
  out->size = size;
  out->every = every;
  out->whole = whole;
  // Rows of a whole number of groups of eight keep the alignment of the
  // first (row_buffer_for_groups) in every row.
  out->rows = row_buffer_for_groups(rows, static_cast<std::size_t>(every) * size);
  out->checkpoints =
      whole ? nullptr
            : row_buffer_for_groups(checkpoints, static_cast<std::size_t>(len1 / every + 1) * size);
  return true;
}

// The log of the background probability of both sequences' residues,
// sum log pi(a): by code, one logarithm for each code rather than for each
// residue (`tally` is working memory).
inline double log_background(const int* seq1, int len1, const int* seq2, int len2,
                             const double* pi, int n, std::vector<int>& tally) {
  tally.assign(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < len1; ++i) ++tally[seq1[i]];
  for (int j = 0; j < len2; ++j) ++tally[seq2[j]];
  double sum = 0;
  for (int a = 0; a < n; ++a) {
    if (tally[a] > 0) sum += tally[a] * std::log(pi[a]);
  }
  return sum;
}

// Optional outputs and hooks of the passes. With `aligned` (len1 x len2,
// column-major: cell (i, j) at (i-1) + (j-1) len1), the passes also write
// the posterior probability that a_i and b_j are homologous (descend one
// from the other); for TKF91 `homologous_share` (n x n) is the part of a
// match weight that is the surviving residue's (the rest is a new residue
// after its death, not homologous). `between_rows` is called between the
// rows of every pass (it may throw to interrupt).
struct PassOptions {
  double* aligned = nullptr;
  const double* homologous_share = nullptr;
  const std::function<void()>* between_rows = nullptr;
  // What the passes may hold in memory (the tests shrink it to try many
  // layouts of checkpoints on small pairs).
  RowBudget rows;
  // With `aligned`, whether the expected counts are wanted too (the TKF91
  // passes skip them otherwise, and their counts in the output are 0).
  bool match_counts = true;
};

// Working memory, kept by an evaluator across calls.
struct AdjointWorkspace {
  std::vector<double> forward_rows, checkpoints;
  std::vector<double> backward[2];
  std::vector<double> scratch;
  std::vector<double> odds1, odds2;      // per code of seq1, per column: the match odds
  std::vector<double> share;             // the same layout: the homologous share (TKF91)
  std::vector<double> counts1, counts2;  // the same layout: expected match steps
  std::vector<int> slot_of_code, codes, tally;
  // Set once the TKF91 passes have needed blocks narrower than the value
  // kernel's for this pair (tkf91_backward.cpp).
  bool tkf91_narrow_blocks = false;
};

bool tkf91_adjoint(const Tkf91AdjointInputs& in, AdjointWorkspace& work, KernelPath path,
                   Tkf91Adjoint* out, const PassOptions& options = {});
bool fragment_adjoint(const FragmentAdjointInputs& in, AdjointWorkspace& work, KernelPath path,
                      FragmentAdjoint* out, const PassOptions& options = {});

}  // namespace zelvo
