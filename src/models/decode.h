// Single alignments from a pair model: the maximum expected accuracy
// alignment (from the posterior probabilities), the most probable path of
// the model's states (Viterbi) and paths drawn from the posterior
// distribution over paths (stochastic traceback).
//
// An alignment is the sequence of its columns, each a ColumnKind:
// homologous (a_i over b_j), deletion (a_i over a gap), insertion (a gap
// over b_j), and, on a path of the model's states, replacement (a_i and b_j
// in one step, unrelated by descent).
#pragma once

#include <functional>
#include <vector>

#include "models/kernel_path.h"
#include "models/pair_hmm.h"
#include "models/posterior.h"

namespace zelvo {

// The alignment maximising
//   2 sum over homologous columns of P(a_i ~ b_j)
//   + gap_weight (sum over gapped a_i of P(a_i deleted) + over gapped b_j of P(b_j inserted)),
// which at gap_weight 1 is the expected number of residues placed
// correctly (with its partner or with a gap). `aligned` is len1 x len2
// column-major. Ties go to a homologous column, then a deletion. Every
// kernel path gives the same alignment (the wider ones run the columns in
// the lanes of vectors).
std::vector<ColumnKind> maximum_expected_accuracy(const double* aligned, const double* deleted,
                                                  const double* inserted, int len1, int len2,
                                                  double gap_weight,
                                                  KernelPath path = best_kernel_path());

// The same by the plain row-by-row recursion: the reference of the one
// above, which must give the same alignment.
std::vector<ColumnKind> maximum_expected_accuracy_reference(const double* aligned,
                                                            const double* deleted,
                                                            const double* inserted, int len1,
                                                            int len2, double gap_weight);

// The most probable path; its log-probability in *log_probability (-inf,
// and no columns, when no path has a positive probability). It runs on
// block-scaled rows (scaled_paths.h) where their range holds, in log space
// otherwise.
std::vector<ColumnKind> most_probable_path(
    const PairHmm& hmm, double* log_probability, const RowHook& between_rows = [] {});

// The same from the log-space maxima, for any range: the reference of the
// scaled one.
std::vector<ColumnKind> most_probable_path_log_space(
    const PairHmm& hmm, double* log_probability, const RowHook& between_rows = [] {});

// `count` paths drawn from the posterior (none when the pair has
// probability 0). uniform(path, k) is the k-th uniform draw (k = 0 ..
// len1 + len2) of path `path`, in [0, 1). The traceback runs on scaled
// forward rows (scaled_paths.h), or in log space where those rows would
// not hold a cell's range.
std::vector<std::vector<ColumnKind>> sample_paths(
    const PairHmm& hmm, int count, const std::function<double(int, int)>& uniform,
    const RowHook& between_rows = [] {});

// The same draws from the log-space forward rows, for any range: the
// reference of the scaled traceback.
std::vector<std::vector<ColumnKind>> sample_paths_log_space(
    const PairHmm& hmm, int count, const std::function<double(int, int)>& uniform,
    const RowHook& between_rows = [] {});

}  // namespace zelvo
