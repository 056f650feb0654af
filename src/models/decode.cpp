// Decoding. The maximum expected accuracy alignment is a Needleman-Wunsch
// pass over the posterior probabilities with rolling score columns and a
// byte per cell for the traceback. The most probable path and the sampled
// paths are tracebacks through the model's own forward tables (maxima for
// the one, sums for the other), walked from the last cell back to the
// start: here in log space; both first through the cell-scaled rows of
// scaled_paths.h, which cost no exp() per cell, and through these only
// when a cell's range is beyond those rows. The tables are never held whole: the forward pass keeps
// checkpoint rows (posterior.h), and the tracebacks move through the
// blocks from the last to the first, recomputing each block once for all
// the paths that are in it.
#include "models/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "models/posterior.h"
#include "models/scaled_paths.h"
#include "numeric/logspace.h"

namespace zelvo {

namespace {

enum : std::uint8_t { from_diag, from_up, from_left };

// The objective divided by the larger of its two weights: the same
// alignments maximise it, and no sum of weighted posteriors overflows
// however large the gap weight (at .Machine$double.xmax the scores would
// otherwise be infinite and every comparison a tie).
struct MeaWeights {
  double pair, gap;
};
MeaWeights mea_weights(double gap_weight) {
  const double scale = std::max(2.0, gap_weight);
  return {2 / scale, gap_weight / scale};
}

// The columns from the moves, walked back from the last cell; move(i, j)
// gives the move into cell (i, j).
template <typename Move>
std::vector<ColumnKind> mea_columns(int len1, int len2, const Move& move) {
  std::vector<ColumnKind> columns;
  columns.reserve(static_cast<std::size_t>(len1) + len2);
  int i = len1, j = len2;
  while (i > 0 || j > 0) {
    switch (move(i, j)) {
      case from_diag:
        columns.push_back(ColumnKind::homologous);
        --i;
        --j;
        break;
      case from_up:
        columns.push_back(ColumnKind::deletion);
        --i;
        break;
      default:
        columns.push_back(ColumnKind::insertion);
        --j;
        break;
    }
  }
  std::reverse(columns.begin(), columns.end());
  return columns;
}

}  // namespace

// Column by column, down each column of the posterior matrix as it lies in
// memory (the row-by-row reference reads it with a stride of len1). A
// cell's score is the same sum of the same terms as in the reference, and
// the move is chosen by the same comparisons, so the two give the same
// alignment to the bit. A strip of `lanes` columns runs together, column
// k of the strip k rows behind column 0, so that each column finds the
// cells it needs from its left neighbour (diagonal and left) among that
// neighbour's last two: the strip's chains of dependent additions down the
// columns overlap instead of running one after another.
template <int lanes>
std::vector<ColumnKind> mea_by_strips(const double* aligned, const double* deleted,
                                      const double* inserted, int len1, int len2,
                                      double gap_weight) {
  // The last column writes its scores where the first one has read them:
  // two rows behind it at least.
  static_assert(lanes >= 3, "a strip of at least three columns");
  const MeaWeights w = mea_weights(gap_weight);
  const std::size_t n1 = static_cast<std::size_t>(len1);
  const std::size_t rows = n1 + 1;
  std::vector<std::uint8_t> move(rows * (static_cast<std::size_t>(len2) + 1));
  // The gap terms of the rows, and the scores of the column left of the
  // strip (then of the strip's last column, for the next strip).
  std::vector<double> up_gap(rows), before(rows);
  for (int i = 1; i <= len1; ++i) up_gap[i] = w.gap * deleted[i - 1];
  before[0] = 0;
  move[0] = from_diag;  // the start: never read
  for (int i = 1; i <= len1; ++i) {
    before[i] = before[i - 1] + up_gap[i];
    move[i] = from_up;
  }
  // Cell (i, j) from its diagonal, upper and left scores: the score and the
  // move (ties to the diagonal, then up), by selections rather than
  // branches, whose outcome follows the data.
  const auto cell = [](double diag, double up, double left, std::uint8_t* m) {
    const bool by_up = up > diag;
    const double best = by_up ? up : diag;
    const bool by_left = left > best;
    *m = by_left ? from_left : by_up ? from_up : from_diag;
    return by_left ? left : best;
  };
  int j0 = 1;
  for (; j0 + lanes - 1 <= len2; j0 += lanes) {
    const double* a[lanes];
    std::uint8_t* m[lanes];
    double left_gap[lanes];
    // Each column's last score (row r) and the one before (row r - 1).
    double last[lanes], previous[lanes];
    for (int k = 0; k < lanes; ++k) {
      a[k] = aligned + (j0 + k - 1) * n1;
      m[k] = move.data() + (j0 + k) * rows;
      left_gap[k] = w.gap * inserted[j0 + k - 1];
      last[k] = previous[k] = 0;
    }
    // Step t: column k works on row t - k. Row 0 continues the top edge.
    const int steps = len1 + lanes;
    for (int t = 0; t < steps; ++t) {
      // From the last column to the first, so that column k - 1 still
      // holds the rows column k needs.
#pragma GCC unroll 8
      for (int k = lanes - 1; k >= 0; --k) {
        const int r = t - k;
        if (r < 0 || r > len1) continue;
        // Column k - 1 at rows r - 1 and r, and column k at row r - 1.
        const double diag_score = k == 0 ? (r > 0 ? before[r - 1] : 0.0) : previous[k - 1];
        const double left_score = k == 0 ? before[r] : last[k - 1];
        double v;
        if (r == 0) {
          v = left_score + left_gap[k];
          m[k][0] = from_left;
        } else {
          v = cell(diag_score + w.pair * a[k][r - 1], last[k] + up_gap[r],
                   left_score + left_gap[k], m[k] + r);
        }
        previous[k] = last[k];
        last[k] = v;
        if (k == lanes - 1) before[r] = v;
      }
    }
  }
  // The last columns, one at a time.
  for (int j = j0; j <= len2; ++j) {
    const double* a = aligned + (j - 1) * n1;
    std::uint8_t* m = move.data() + j * rows;
    const double left_gap = w.gap * inserted[j - 1];
    double diag_score = before[0];
    double up_score = before[0] + left_gap;
    m[0] = from_left;
    before[0] = up_score;
    for (int i = 1; i <= len1; ++i) {
      const double v =
          cell(diag_score + w.pair * a[i - 1], up_score + up_gap[i], before[i] + left_gap, m + i);
      diag_score = before[i];
      before[i] = v;
      up_score = v;
    }
  }
  return mea_columns(len1, len2, [&](int i, int jj) { return move[jj * rows + i]; });
}

std::vector<ColumnKind> maximum_expected_accuracy(const double* aligned, const double* deleted,
                                                  const double* inserted, int len1, int len2,
                                                  double gap_weight) {
  return mea_by_strips<4>(aligned, deleted, inserted, len1, len2, gap_weight);
}

std::vector<ColumnKind> maximum_expected_accuracy_reference(const double* aligned,
                                                            const double* deleted,
                                                            const double* inserted, int len1,
                                                            int len2, double gap_weight) {
  const MeaWeights w = mea_weights(gap_weight);
  const double pair_weight = w.pair;
  gap_weight = w.gap;
  const std::size_t n1 = static_cast<std::size_t>(len1);
  const std::size_t cols = static_cast<std::size_t>(len2) + 1;
  std::vector<std::uint8_t> move((n1 + 1) * cols);
  std::vector<double> previous(cols), current(cols);
  previous[0] = 0;
  for (int j = 1; j <= len2; ++j) {
    previous[j] = previous[j - 1] + gap_weight * inserted[j - 1];
    move[j] = from_left;
  }
  for (int i = 1; i <= len1; ++i) {
    current[0] = previous[0] + gap_weight * deleted[i - 1];
    move[i * cols] = from_up;
    for (int j = 1; j <= len2; ++j) {
      const double diag = previous[j - 1] + pair_weight * aligned[(i - 1) + (j - 1) * n1];
      const double up = previous[j] + gap_weight * deleted[i - 1];
      const double left = current[j - 1] + gap_weight * inserted[j - 1];
      double best = diag;
      std::uint8_t m = from_diag;
      if (up > best) {
        best = up;
        m = from_up;
      }
      if (left > best) {
        best = left;
        m = from_left;
      }
      current[j] = best;
      move[i * cols + j] = m;
    }
    std::swap(previous, current);
  }
  return mea_columns(len1, len2, [&](int i, int j) { return move[i * cols + j]; });
}

namespace {

// A path being traced back: its state and cell, and its columns so far
// (last first).
struct Trace {
  int state;
  int i, j;
  int draws = 0;
  std::vector<ColumnKind> columns;
  bool done = false;
};

// Chooses among weights (linear, not all zero) by the largest or by the
// draw u.
int choose(const double* weights, int count, Semiring semiring, double u) {
  if (semiring == Semiring::max) {
    int best = 0;
    for (int k = 1; k < count; ++k) {
      if (weights[k] > weights[best]) best = k;
    }
    return best;
  }
  return draw_by_weight(weights, count, u);
}

// Walks every path back through the checkpointed forward rows.
std::vector<Trace> trace_back(const PairHmm& hmm, Semiring semiring, int count,
                              const std::function<double(int, int)>& uniform, double* end_log_value,
                              const RowHook& between_rows) {
  const StepTable steps = step_table(hmm);
  const Checkpoints checkpoints = forward_checkpoints(hmm, steps, semiring, between_rows);
  const int width = cell_width(hmm);
  const std::size_t size = row_size(hmm);
  *end_log_value = end_value(hmm, checkpoints.last.data(), semiring);
  std::vector<Trace> traces(static_cast<std::size_t>(count));
  if (!std::isfinite(*end_log_value)) {
    return {};  // no path has a positive, finite probability
  }

  // The last state of each path.
  const double* end = checkpoints.last.data() + static_cast<std::size_t>(hmm.len2) * width;
  double weights[max_hmm_states + 1];
  for (int s = 0; s < width; ++s) weights[s] = std::exp(end[s] - *end_log_value);
  for (int p = 0; p < count; ++p) {
    Trace& t = traces[p];
    t.i = hmm.len1;
    t.j = hmm.len2;
    t.state = choose(weights, width, semiring, semiring == Semiring::sum ? uniform(p, 0) : 0);
    t.draws = 1;
    t.done = t.state == hmm.start();
  }

  std::vector<double> block;
  for (int b = checkpoints.blocks() - 1; b >= 0; --b) {
    recompute_block(hmm, steps, semiring, checkpoints, b, block, between_rows);
    const int first = checkpoints.first_row(b);
    for (int p = 0; p < count; ++p) {
      Trace& t = traces[p];
      between_rows();  // a path is some rows' work: the caller may interrupt
      while (!t.done && (t.i > first || b == 0)) {
        int pi, pj;
        predecessor_cell(hmm, t.state, t.i, t.j, &pi, &pj);
        const double* cell =
            block.data() + static_cast<std::size_t>(pi - first) * size + pj * width;
        double pivot = neg_inf;
        for (int s = 0; s < width; ++s) pivot = std::max(pivot, cell[s]);
        for (int from = 0; from < width; ++from) {
          weights[from] = steps.at(t.i, t.j, from)[t.state] * std::exp(cell[from] - pivot);
        }
        const double u = semiring == Semiring::sum ? uniform(p, t.draws) : 0;
        ++t.draws;
        t.columns.push_back(hmm.kind[t.state]);
        t.state = choose(weights, width, semiring, u);
        t.i = pi;
        t.j = pj;
        t.done = t.state == hmm.start();
      }
    }
  }
  for (Trace& t : traces) std::reverse(t.columns.begin(), t.columns.end());
  return traces;
}

}  // namespace

std::vector<ColumnKind> most_probable_path(const PairHmm& hmm, double* log_probability,
                                           const RowHook& between_rows) {
  std::vector<ColumnKind> path;
  if (most_probable_path_scaled(hmm, between_rows, &path, log_probability)) return path;
  return most_probable_path_log_space(hmm, log_probability, between_rows);
}

std::vector<ColumnKind> most_probable_path_log_space(const PairHmm& hmm, double* log_probability,
                                                     const RowHook& between_rows) {
  std::vector<Trace> traces = trace_back(
      hmm, Semiring::max, 1, [](int, int) { return 0.0; }, log_probability, between_rows);
  if (traces.empty()) return {};
  return std::move(traces[0].columns);
}

std::vector<std::vector<ColumnKind>> sample_paths(const PairHmm& hmm, int count,
                                                  const std::function<double(int, int)>& uniform,
                                                  const RowHook& between_rows) {
  std::vector<std::vector<ColumnKind>> paths;
  if (sample_paths_scaled(hmm, count, uniform, between_rows, &paths)) return paths;
  return sample_paths_log_space(hmm, count, uniform, between_rows);
}

std::vector<std::vector<ColumnKind>> sample_paths_log_space(
    const PairHmm& hmm, int count, const std::function<double(int, int)>& uniform,
    const RowHook& between_rows) {
  double log_total;
  std::vector<Trace> traces =
      trace_back(hmm, Semiring::sum, count, uniform, &log_total, between_rows);
  std::vector<std::vector<ColumnKind>> paths;
  paths.reserve(traces.size());
  for (Trace& t : traces) paths.push_back(std::move(t.columns));
  return paths;
}

}  // namespace zelvo
