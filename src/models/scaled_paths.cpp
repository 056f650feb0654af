// Forward rows in cell-scaled probabilities and the tracebacks over them:
// the stochastic one (sums over the predecessors) and the most probable
// path (maxima over them, the Viterbi recursion).
//
// A row holds for each cell j the mantissas of the n_states states and, in
// the slot where the log-space rows keep the start, the cell's binary
// exponent (the start has a value only at (0, 0), and that value is kept
// apart). State s of the cell is mantissa_s * 2^exponent, the largest
// mantissa in [1, 2); a cell whose states are all 0 has the exponent
// no_exponent. The recursion
//   P_s(i, j) = e_s(i, j) * sum_{s'} w(s' -> s) P_{s'}(pred)
// is a weighted sum over the mantissas of the one predecessor cell, on
// that cell's exponent; the new cell takes the largest exponent of its
// states and moves each state onto it by a power of 2. The Viterbi rows
// are the same with the largest weighted mantissa in place of the sum.
//
// Exactness. With every step weight and emission 0 or in [2^-200, 2^40],
// and every stored nonzero mantissa at least 2^-600, each product and sum
// above is a normal double, so a stored value carries only the ordinary
// rounding, relative to itself, and a mantissa is 0 exactly when its state
// is impossible at that cell. A state that is possible but would fall
// below 2^-600 of the largest of its cell (the states of one cell spanning
// more than 2^600) stops the pass, and the caller's log-space sampler
// takes over.
//
// The traceback chooses the predecessor state of a path in state s at
// cell (i, j) with weights w(s' -> s) P_{s'}(pred): the predecessor cell's
// mantissas times the weights, one exponent for all of them. Memory and
// order of work as in the log-space traceback (decode.cpp): every K-th
// forward row is kept (K about the square root of len1), the blocks of K
// rows are recomputed from the last to the first, and every path is moved
// through a block while it is held. The most probable path is traced the
// same way as one path that takes, at every step, the predecessor state of
// the largest weight (the first of equal ones, as in log space).
#include "models/scaled_paths.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "models/kernel_path.h"
#include "models/scaled.h"

namespace zelvo {

namespace {

constexpr double smallest_weight = 0x1p-200;
constexpr double largest_weight = 0x1p40;
constexpr double smallest_kept = 0x1p-600;

bool usable(double w) { return w == 0 || (w >= smallest_weight && w <= largest_weight); }

// The model's steps and the value of the start, ready for the rows.
struct Rows {
  const PairHmm* hmm = nullptr;
  int S = 0;       // states; index S is the start, and in a stored cell its exponent
  int width = 0;   // S + 1
  std::size_t size = 0;
  // weight[2 y + z][to][from] (from = S: the start), y and z the flags of
  // the target cell (pair_hmm.h).
  double weight[4][max_hmm_states][max_hmm_states + 1];
  double start_mantissa = 0, start_exponent = scaled::no_exponent;
  // A cell of zeros, for the predecessors outside the table.
  double nothing[max_hmm_states + 1];
  // The model whose state order the rows unroll for (generic: none).
  HmmLayout layout = HmmLayout::generic;
  // Maxima over the predecessors (the Viterbi rows), else sums.
  bool maximum = false;
};

int flag_index(int i, int j) { return 2 * (i == 1 ? 0 : 1) + (j == 1 ? 0 : 1); }

// Every code that occurs in a sequence, once.
std::vector<int> codes_of(const int* seq, int len) {
  std::vector<int> codes(seq, seq + len);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

bool layout_matches(const PairHmm& hmm);

// The weights and the emissions that the pair can use; false when one is
// outside the range the rows carry exactly.
bool prepare(const PairHmm& hmm, Rows* k) {
  k->hmm = &hmm;
  k->S = hmm.n_states;
  k->width = cell_width(hmm);
  k->size = row_size(hmm);
  std::fill(k->nothing, k->nothing + max_hmm_states + 1, 0.0);
  k->nothing[k->S] = scaled::no_exponent;
  k->layout = layout_matches(hmm) ? hmm.layout : HmmLayout::generic;
  const StepTable steps = step_table(hmm);
  for (int y = 0; y < 2; ++y) {
    for (int z = 0; z < 2; ++z) {
      for (int to = 0; to < k->S; ++to) {
        for (int from = 0; from <= k->S; ++from) {
          const double w = steps.w[2 * y + z][from][to];
          if (!usable(w)) return false;
          k->weight[2 * y + z][to][from] = w;
        }
      }
    }
  }
  const std::vector<int> codes1 = codes_of(hmm.seq1, hmm.len1);
  const std::vector<int> codes2 = codes_of(hmm.seq2, hmm.len2);
  const std::size_t n = static_cast<std::size_t>(hmm.alphabet);
  for (int s = 0; s < k->S; ++s) {
    const std::vector<double>& e = hmm.emit[s];
    switch (hmm.emission[s]) {
      case Emission::pair:
        for (int a : codes1) {
          for (int b : codes2) {
            if (!usable(e[a * n + b])) return false;
          }
        }
        break;
      case Emission::first:
        for (int a : codes1) {
          if (!usable(e[a])) return false;
        }
        break;
      case Emission::second:
        for (int b : codes2) {
          if (!usable(e[b])) return false;
        }
        break;
    }
  }
  if (!std::isfinite(hmm.log_start)) return false;
  const scaled::Value start = scaled::from_log(hmm.log_start);
  k->start_mantissa = start.mantissa;
  k->start_exponent = start.exponent;
  return true;
}

// The kind of step of each state (0 a pair, 1 a residue of seq1 alone, 2
// one of seq2 alone) in the three models' own state orders (pair_hmm.h),
// so that the loops over the states unroll with their predecessor cells
// known; a generic HMM reads them at run time.
template <HmmLayout L>
constexpr int layout_states() {
  return L == HmmLayout::tkf91 ? 4 : L == HmmLayout::tkf92 ? 6 : L == HmmLayout::tkf92hg ? 7 : 0;
}

template <HmmLayout L>
constexpr int layout_group(int s) {
  constexpr int tkf91[] = {0, 0, 1, 2};               // H R D I
  constexpr int tkf92[] = {0, 1, 2, 0, 1, 2};         // M D I N Na Nb
  constexpr int tkf92hg[] = {0, 0, 1, 2, 0, 1, 2};    // M1 M2 D I N Na Nb
  return L == HmmLayout::tkf91 ? tkf91[s] : L == HmmLayout::tkf92 ? tkf92[s] : tkf92hg[s];
}

// Whether the HMM's states are in its layout's order.
bool layout_matches(const PairHmm& hmm) {
  const auto check = [&](auto tag) {
    constexpr HmmLayout L = decltype(tag)::value;
    if (hmm.n_states != layout_states<L>()) return false;
    for (int s = 0; s < hmm.n_states; ++s) {
      if (static_cast<int>(hmm.emission[s]) != layout_group<L>(s)) return false;
    }
    return true;
  };
  switch (hmm.layout) {
    case HmmLayout::tkf91:
      return check(std::integral_constant<HmmLayout, HmmLayout::tkf91>{});
    case HmmLayout::tkf92:
      return check(std::integral_constant<HmmLayout, HmmLayout::tkf92>{});
    case HmmLayout::tkf92hg:
      return check(std::integral_constant<HmmLayout, HmmLayout::tkf92hg>{});
    default:
      return false;
  }
}

// One row's view of the emissions: a pair state's row of a_i (read at
// b_j), a state of seq1 alone its one value for a_i, a state of seq2 alone
// its table (read at b_j).
struct RowEmissions {
  int group[max_hmm_states];
  const double* table[max_hmm_states];
  int by_column[max_hmm_states];
};

RowEmissions row_emissions(const PairHmm& hmm, int i) {
  RowEmissions e;
  const std::size_t n = static_cast<std::size_t>(hmm.alphabet);
  for (int s = 0; s < hmm.n_states; ++s) {
    const double* t = hmm.emit[s].data();
    e.group[s] = static_cast<int>(hmm.emission[s]);
    switch (hmm.emission[s]) {
      case Emission::pair:
        e.table[s] = i > 0 ? t + static_cast<std::size_t>(hmm.seq1[i - 1]) * n : t;
        e.by_column[s] = 1;
        break;
      case Emission::first:
        e.table[s] = i > 0 ? t + hmm.seq1[i - 1] : t;
        e.by_column[s] = 0;
        break;
      case Emission::second:
      default:
        e.table[s] = t;
        e.by_column[s] = 1;
        break;
    }
  }
  return e;
}

// One cell from its three predecessor cells (a cell of zeros where there
// is none; the start's value beside each, nonzero for the origin only);
// false when its states span more than the rows keep.
template <HmmLayout L, bool maximum>
ZELVO_ALWAYS_INLINE bool forward_cell(const Rows& k, const RowEmissions& e, int flag,
                                      std::size_t column, const double* const from_cell[3],
                                      const double start[3], double* cell) {
  constexpr int fixed = layout_states<L>();
  const int S = fixed > 0 ? fixed : k.S;
  const double exponent[3] = {from_cell[0][S], from_cell[1][S], from_cell[2][S]};
  double value[max_hmm_states];
  double largest0 = 0, largest1 = 0, largest2 = 0;
#pragma GCC unroll 8
  for (int s = 0; s < S; ++s) {
    const int g = fixed > 0 ? layout_group<L>(s) : e.group[s];
    const double* p = from_cell[g];
    const double* w = k.weight[flag][s];
    double acc = w[S] * start[g];
#pragma GCC unroll 8
    for (int from = 0; from < S; ++from) {
      if constexpr (maximum) {
        acc = std::max(acc, w[from] * p[from]);
      } else {
        acc += w[from] * p[from];
      }
    }
    const double v = acc * e.table[s][fixed > 0 ? (layout_group<L>(s) == 1 ? 0 : column)
                                                : column * e.by_column[s]];
    value[s] = v;
    if (g == 0) largest0 = std::max(largest0, v);
    else if (g == 1) largest1 = std::max(largest1, v);
    else largest2 = std::max(largest2, v);
  }
  double top = scaled::no_exponent;
  if (largest0 > 0) top = exponent[0] + scaled::exponent_of(largest0);
  if (largest1 > 0) top = std::max(top, exponent[1] + scaled::exponent_of(largest1));
  if (largest2 > 0) top = std::max(top, exponent[2] + scaled::exponent_of(largest2));
  if (top == scaled::no_exponent) {
    for (int s = 0; s < S; ++s) cell[s] = 0;
    cell[S] = scaled::no_exponent;
    return true;
  }
  const double factor[3] = {scaled::pow2(exponent[0] - top), scaled::pow2(exponent[1] - top),
                            scaled::pow2(exponent[2] - top)};
  bool lost = false;
#pragma GCC unroll 8
  for (int s = 0; s < S; ++s) {
    const int g = fixed > 0 ? layout_group<L>(s) : e.group[s];
    const double m = value[s] * factor[g];
    lost |= value[s] > 0 && !(m >= smallest_kept);
    cell[s] = m;
  }
  cell[S] = top;
  return !lost;
}

// Row i of the forward values from row i - 1 (`above`, unused for i = 0);
// false when a cell's states span more than the rows keep.
template <HmmLayout L, bool maximum>
bool forward_row_of(const Rows& k, int i, const double* above, double* row) {
  const PairHmm& hmm = *k.hmm;
  const int S = k.S, W = k.width;
  const RowEmissions e = row_emissions(hmm, i);
  // Cells 0 and 1 (and all of row 0) read the origin or the outside.
  const int edge = i == 0 ? hmm.len2 : std::min(1, hmm.len2);
  for (int j = 0; j <= edge; ++j) {
    double* cell = row + static_cast<std::size_t>(j) * W;
    if (i == 0 && j == 0) {
      for (int s = 0; s < S; ++s) cell[s] = 0;
      cell[S] = k.start_exponent;
      continue;
    }
    const double* from_cell[3] = {
        i > 0 && j > 0 ? above + static_cast<std::size_t>(j - 1) * W : k.nothing,
        i > 0 ? above + static_cast<std::size_t>(j) * W : k.nothing,
        j > 0 ? row + static_cast<std::size_t>(j - 1) * W : k.nothing,
    };
    const double start[3] = {i == 1 && j == 1 ? k.start_mantissa : 0.0,
                             i == 1 && j == 0 ? k.start_mantissa : 0.0,
                             i == 0 && j == 1 ? k.start_mantissa : 0.0};
    const std::size_t column = j > 0 ? static_cast<std::size_t>(hmm.seq2[j - 1]) : 0;
    if (!forward_cell<L, maximum>(k, e, flag_index(i, j), column, from_cell, start, cell)) {
      return false;
    }
  }
  // The interior of the row: every predecessor inside, no start.
  const int flag = flag_index(i, 2);
  const double no_start[3] = {0, 0, 0};
  for (int j = edge + 1; j <= hmm.len2; ++j) {
    double* cell = row + static_cast<std::size_t>(j) * W;
    const double* from_cell[3] = {above + static_cast<std::size_t>(j - 1) * W,
                                  above + static_cast<std::size_t>(j) * W, cell - W};
    const std::size_t column = static_cast<std::size_t>(hmm.seq2[j - 1]);
    if (!forward_cell<L, maximum>(k, e, flag, column, from_cell, no_start, cell)) return false;
  }
  return true;
}

template <bool maximum>
bool forward_row_in(const Rows& k, int i, const double* above, double* row) {
  switch (k.layout) {
    case HmmLayout::tkf91:
      return forward_row_of<HmmLayout::tkf91, maximum>(k, i, above, row);
    case HmmLayout::tkf92:
      return forward_row_of<HmmLayout::tkf92, maximum>(k, i, above, row);
    case HmmLayout::tkf92hg:
      return forward_row_of<HmmLayout::tkf92hg, maximum>(k, i, above, row);
    default:
      return forward_row_of<HmmLayout::generic, maximum>(k, i, above, row);
  }
}

bool forward_row(const Rows& k, int i, const double* above, double* row) {
  return k.maximum ? forward_row_in<true>(k, i, above, row)
                   : forward_row_in<false>(k, i, above, row);
}

// Forward rows 0, K, 2K, ... (below len1) and the last one.
struct Kept {
  int every = 1;
  std::vector<std::vector<double>> rows;
  std::vector<double> last;
};

bool forward_checkpoints(const Rows& k, const RowHook& between_rows, Kept* kept) {
  const int len1 = k.hmm->len1;
  kept->every = std::max(1, static_cast<int>(std::ceil(std::sqrt(len1 + 1.0))));
  std::vector<double> previous(k.size), current(k.size);
  if (!forward_row(k, 0, nullptr, current.data())) return false;
  for (int i = 0;; ++i) {
    if (i % kept->every == 0 && i < len1) kept->rows.push_back(current);
    if (i == len1) break;
    std::swap(previous, current);
    between_rows();
    if (!forward_row(k, i + 1, previous.data(), current.data())) return false;
  }
  if (kept->rows.empty()) kept->rows.push_back(current);  // len1 = 0: one block of row 0
  kept->last = std::move(current);
  return true;
}

// A path being traced back: its state and cell, its columns so far (last
// first) and the number of draws it has taken.
struct Trace {
  int state = 0, i = 0, j = 0, draws = 0;
  bool done = false;
  std::vector<ColumnKind> columns;
};

// Chooses among the weights of a path's next state: by the draw u, or the
// largest (the first of equal ones) for the most probable path.
int choose_state(const double* weights, int count, bool maximum, double u) {
  if (!maximum) return draw_by_weight(weights, count, u);
  int best = 0;
  for (int k = 1; k < count; ++k) {
    if (weights[k] > weights[best]) best = k;
  }
  return best;
}

// The paths traced back over the rows of `k` (sums or maxima), uniform(p,
// k) giving the draws of the sampled ones; *end_log gets the log of the
// end cell's total (sums) or largest state (maxima). False, with *paths
// untouched, when the rows give up; *paths empty when no path has a
// positive probability.
bool trace_paths(const PairHmm& hmm, Rows& k, int count,
                 const std::function<double(int, int)>& uniform, const RowHook& between_rows,
                 std::vector<std::vector<ColumnKind>>* paths, double* end_log) {
  Kept kept;
  if (!forward_checkpoints(k, between_rows, &kept)) return false;
  const int S = k.S, W = k.width;
  const bool maximum = k.maximum;

  // The last state of each path, by the states' shares of the end cell.
  double weights[max_hmm_states + 1];
  const double* end = kept.last.data() + static_cast<std::size_t>(hmm.len2) * W;
  bool possible = false;
  for (int s = 0; s < S; ++s) {
    weights[s] = end[s];
    possible = possible || end[s] > 0;
  }
  const bool origin = hmm.len1 == 0 && hmm.len2 == 0;
  weights[S] = origin ? k.start_mantissa : 0.0;
  possible = possible || weights[S] > 0;
  if (!possible) {
    paths->clear();
    *end_log = -INFINITY;
    return true;
  }
  double total = 0;
  for (int s = 0; s <= S; ++s) total = maximum ? std::max(total, weights[s]) : total + weights[s];
  *end_log = scaled::to_log(total, origin ? k.start_exponent : end[S]);
  std::vector<Trace> traces(static_cast<std::size_t>(count));
  for (int p = 0; p < count; ++p) {
    Trace& t = traces[p];
    t.i = hmm.len1;
    t.j = hmm.len2;
    t.state = choose_state(weights, W, maximum, maximum ? 0.0 : uniform(p, 0));
    t.draws = 1;
    t.done = t.state == S;
    t.columns.reserve(static_cast<std::size_t>(hmm.len1) + hmm.len2);
  }

  const int blocks = static_cast<int>(kept.rows.size());
  std::vector<double> block;
  for (int b = blocks - 1; b >= 0; --b) {
    const int first = b * kept.every;
    const int last = std::min((b + 1) * kept.every, hmm.len1);
    block.resize(static_cast<std::size_t>(last - first + 1) * k.size);
    std::copy(kept.rows[b].begin(), kept.rows[b].end(), block.begin());
    for (int i = first + 1; i <= last; ++i) {
      const std::size_t r = static_cast<std::size_t>(i - first);
      between_rows();
      // The same rows as the first pass, which passed.
      if (!forward_row(k, i, block.data() + (r - 1) * k.size, block.data() + r * k.size)) {
        return false;
      }
    }
    for (int p = 0; p < count; ++p) {
      Trace& t = traces[p];
      between_rows();  // a path is some rows' work: the caller may interrupt
      while (!t.done && (t.i > first || b == 0)) {
        int pi, pj;
        predecessor_cell(hmm, t.state, t.i, t.j, &pi, &pj);
        const double* cell =
            block.data() + static_cast<std::size_t>(pi - first) * k.size +
            static_cast<std::size_t>(pj) * W;
        const double* w = k.weight[flag_index(t.i, t.j)][t.state];
        for (int from = 0; from < S; ++from) weights[from] = w[from] * cell[from];
        weights[S] = pi == 0 && pj == 0 ? w[S] * k.start_mantissa : 0.0;
        const double u = maximum ? 0.0 : uniform(p, t.draws);
        ++t.draws;
        t.columns.push_back(hmm.kind[t.state]);
        t.state = choose_state(weights, W, maximum, u);
        t.i = pi;
        t.j = pj;
        t.done = t.state == S;
      }
    }
  }
  paths->clear();
  paths->reserve(traces.size());
  for (Trace& t : traces) {
    std::reverse(t.columns.begin(), t.columns.end());
    paths->push_back(std::move(t.columns));
  }
  return true;
}

}  // namespace

bool sample_paths_scaled(const PairHmm& hmm, int count,
                         const std::function<double(int, int)>& uniform,
                         const RowHook& between_rows, std::vector<std::vector<ColumnKind>>* paths) {
  Rows k;
  if (!prepare(hmm, &k)) return false;
  double end_log;
  return trace_paths(hmm, k, count, uniform, between_rows, paths, &end_log);
}

bool most_probable_path_scaled(const PairHmm& hmm, const RowHook& between_rows,
                               std::vector<ColumnKind>* path, double* log_probability) {
  Rows k;
  if (!prepare(hmm, &k)) return false;
  k.maximum = true;
  std::vector<std::vector<ColumnKind>> paths;
  if (!trace_paths(hmm, k, 1, [](int, int) { return 0.0; }, between_rows, &paths,
                   log_probability)) {
    return false;
  }
  if (paths.empty()) {
    path->clear();
  } else {
    *path = std::move(paths[0]);
  }
  return true;
}

}  // namespace zelvo
