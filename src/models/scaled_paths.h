// Paths drawn from the posterior distribution over paths of a pair model's
// states (stochastic traceback) on forward rows kept in scaled
// probabilities: every cell holds its states' values as mantissas on one
// binary exponent of the cell, so a step of the recursion is a few
// multiply-adds and a step of the traceback chooses among plain products of
// weights and mantissas, with no exp() or log() anywhere.
#pragma once

#include <functional>
#include <vector>

#include "models/pair_hmm.h"
#include "models/posterior.h"

namespace zelvo {

// Chooses index k with probability weights[k] / sum(weights) by the
// uniform draw u in [0, 1): the first k whose cumulative weight passes
// u times the total (weights linear, not all zero). Every sampler of paths
// chooses through it, so that the same draws give the same paths whatever
// form the forward values are kept in.
inline int draw_by_weight(const double* weights, int count, double u) {
  double total = 0;
  for (int k = 0; k < count; ++k) total += weights[k];
  double target = u * total;
  int last_positive = 0;
  for (int k = 0; k < count; ++k) {
    if (weights[k] <= 0) continue;
    last_positive = k;
    if (target < weights[k]) return k;
    target -= weights[k];
  }
  return last_positive;  // rounding left target at the top
}

// `count` paths drawn from the posterior into *paths, uniform(path, k) the
// k-th uniform draw of path `path` (k = 0 for its last state, then one a
// step), taken in the same order as the log-space sampler takes them.
// Returns false, with *paths untouched, when a step weight or an emission
// lies outside [2^-200, 2^40] (and is not 0), or when the states of one
// cell span more than 2^600: the scaled rows would lose digits there, and
// the log-space sampler, which holds any range, takes over. When no path
// has a positive probability, *paths is left empty.
bool sample_paths_scaled(const PairHmm& hmm, int count,
                         const std::function<double(int, int)>& uniform,
                         const RowHook& between_rows, std::vector<std::vector<ColumnKind>>* paths);

// The most probable path (Viterbi) into *path and its log-probability into
// *log_probability, on the same rows with maxima for sums: the path the
// log-space recursion gives (ties to the first state, as there), its
// log-probability within rounding. False, with the outputs untouched, in
// the cases where sample_paths_scaled() gives up; no columns and -infinity
// when no path has a positive probability.
bool most_probable_path_scaled(const PairHmm& hmm, const RowHook& between_rows,
                               std::vector<ColumnKind>* path, double* log_probability);

}  // namespace zelvo
