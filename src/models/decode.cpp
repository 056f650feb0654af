// Decoding. The maximum expected accuracy alignment is a Needleman-Wunsch
// pass over the posterior probabilities with rolling score columns and a
// byte per cell for the traceback. The most probable path and the sampled
// paths are tracebacks through the model's own forward tables (maxima for
// the one, sums for the other), walked from the last cell back to the
// start: here in log space; both first through the cell-scaled rows of
// scaled_paths.h, which cost no exp() per cell, and through these only
// when a cell's range is beyond those rows. The tables are never held
// whole: the forward pass keeps checkpoint rows (posterior.h), and the
// tracebacks move through the blocks from the last to the first,
// recomputing each block once for all the paths that are in it. The
// decoding of the maximum expected accuracy runs strips of columns
// together, in the lanes of vectors on the wider paths.
#include "models/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "models/kernel_path.h"
#include "models/posterior.h"
#include "models/scaled_paths.h"
#include "numeric/logspace.h"

#if ZELVO_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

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

namespace {

// Where the decoding keeps its moves: strips of `lanes` columns from
// column 1 on, each a run of steps t = 0 .. len1 + lanes - 1 of `lanes`
// bytes, the move into cell (t - k, j0 + k) at byte k of step t (the order
// in which the strip computes them), then the last columns one after the
// other, rows 0 .. len1 each.
struct MeaMoves {
  int len1, lanes, strips;
  // Left uninitialised: every byte that is read has been written.
  std::unique_ptr<std::uint8_t[]> bytes;
  MeaMoves(int len1_, int len2, int lanes_)
      : len1(len1_),
        lanes(lanes_),
        strips(len2 / lanes_),
        bytes(new std::uint8_t[static_cast<std::size_t>(strips) * strip_size() +
                               static_cast<std::size_t>(len2 - strips * lanes_) * (len1_ + 1)]) {}
  std::size_t strip_size() const { return static_cast<std::size_t>(len1 + lanes) * lanes; }
  std::uint8_t* strip(int s) { return bytes.get() + static_cast<std::size_t>(s) * strip_size(); }
  std::uint8_t* tail_column(int j) {
    const int tail = j - 1 - strips * lanes;
    return bytes.get() + static_cast<std::size_t>(strips) * strip_size() +
           static_cast<std::size_t>(tail) * (len1 + 1);
  }
  std::uint8_t at(int i, int j) {
    if (j == 0) return from_up;
    const int s = (j - 1) / lanes;
    if (s < strips) {
      const int k = (j - 1) % lanes;
      return strip(s)[static_cast<std::size_t>(i + k) * lanes + k];
    }
    return tail_column(j)[i];
  }
};

// Cell (i, j) from its diagonal, upper and left scores: the score and the
// move (ties to the diagonal, then up), by selections rather than
// branches, whose outcome follows the data.
inline double mea_cell(double diag, double up, double left, std::uint8_t* m) {
  const bool by_up = up > diag;
  const double best = by_up ? up : diag;
  const bool by_left = left > best;
  *m = by_left ? from_left : by_up ? from_up : from_diag;
  return by_left ? left : best;
}

// The scores of one strip of `lanes` columns j0 .. j0 + lanes - 1 in
// scalars, column k of the strip k rows behind column 0, so that each
// column finds the cells it needs from its left neighbour (diagonal and
// left) among that neighbour's last two: the strip's chains of dependent
// additions down the columns overlap instead of running one after another.
// `before` holds the scores of column j0 - 1 and gets those of the strip's
// last column.
template <int lanes>
void mea_strip_plain(const double* aligned, const double* inserted, const double* up_gap, int len1,
                     int j0, MeaWeights w, double* before, std::uint8_t* moves) {
  // The last column writes its scores where the first one has read them:
  // two rows behind it at least.
  static_assert(lanes >= 3, "a strip of at least three columns");
  const std::size_t n1 = static_cast<std::size_t>(len1);
  const double* a[lanes];
  double left_gap[lanes];
  // Each column's last score (row r) and the one before (row r - 1).
  double last[lanes], previous[lanes];
  for (int k = 0; k < lanes; ++k) {
    a[k] = aligned + (j0 + k - 1) * n1;
    left_gap[k] = w.gap * inserted[j0 + k - 1];
    last[k] = previous[k] = 0;
  }
  // Step t: column k works on row t - k. Row 0 continues the top edge.
  const int steps = len1 + lanes;
  for (int t = 0; t < steps; ++t) {
    std::uint8_t* m = moves + static_cast<std::size_t>(t) * lanes;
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
        m[k] = from_left;
      } else {
        v = mea_cell(diag_score + w.pair * a[k][r - 1], last[k] + up_gap[r],
                     left_score + left_gap[k], m + k);
      }
      previous[k] = last[k];
      last[k] = v;
      if (k == lanes - 1) before[r] = v;
    }
  }
}

// The up-gap terms of the rows as a strip's lanes read them: lane k at
// step t takes row t - k, so the run is stored backwards, entry
// len1 + lanes - r for row r, with zeros around it for the rows outside
// 1 .. len1 (whose lanes compute nothing that is kept). A step reads
// `lanes` consecutive entries from len1 + lanes - t.
std::vector<double> reversed_up_gaps(const double* up_gap, int len1, int lanes) {
  std::vector<double> reversed(static_cast<std::size_t>(len1) + 2 * lanes, 0.0);
  for (int r = 1; r <= len1; ++r) reversed[len1 + lanes - r] = up_gap[r];
  return reversed;
}

#if ZELVO_HAVE_AVX512_PATH
// The strip of mea_strip_plain with its eight columns in the lanes of one
// vector: step t computes the cells (t - k, j0 + k) at once. Each lane does
// the scalar lane's additions and comparisons on the same numbers (the
// product of the pair weight and the posterior is rounded before the sum,
// as there, never fused), so the scores and moves are the same to the bit.
// Lanes whose row is outside 0 .. len1 compute values nothing keeps.
ZELVO_TARGET_AVX512
void mea_strip_avx512(const double* aligned, const double* inserted, const double* reversed,
                      int len1, int j0, MeaWeights w, double* before, std::uint8_t* moves) {
  constexpr int lanes = 8;
  const long long n1 = len1;
  const double* column0 = aligned + static_cast<std::size_t>(j0 - 1) * len1;
  // Lane k reads its posterior at (t - 1) + k (len1 - 1) from column0.
  const __m512i lane_offsets =
      _mm512_mullo_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_epi64(n1 - 1));
  double gaps[lanes];
  for (int k = 0; k < lanes; ++k) gaps[k] = w.gap * inserted[j0 + k - 1];
  const __m512d left_gap = _mm512_loadu_pd(gaps);
  const __m512d pair_weight = _mm512_set1_pd(w.pair);
  const __m512d zero = _mm512_setzero_pd();
  const __m512i up_code = _mm512_set1_epi64(from_up), left_code = _mm512_set1_epi64(from_left);
  __m512d last = zero, previous = zero;
  const int steps = len1 + lanes;
  for (int t = 0; t < steps; ++t) {
    // Lanes t - len1 .. t - 1 have a posterior (rows 1 .. len1); lane t is
    // on row 0.
    const int low = std::max(0, t - len1), high = std::min(lanes - 1, t - 1);
    const __mmask8 inside =
        high >= low ? static_cast<__mmask8>(((1u << (high + 1)) - 1) & ~((1u << low) - 1)) : 0;
    const __mmask8 top = t < lanes ? static_cast<__mmask8>(1u << t) : 0;
    // The gathers read eight columns at once, which the processor does not
    // fetch ahead by itself: each step asks for one lane's cache line some
    // 64 rows on, so that every line of the strip is asked for once.
    _mm_prefetch(reinterpret_cast<const char*>(column0 + (t & 7) * n1 + t + 64), _MM_HINT_T0);
    const __m512i at = _mm512_add_epi64(lane_offsets, _mm512_set1_epi64(t - 1));
    const __m512d posterior = _mm512_mask_i64gather_pd(zero, inside, at, column0, 8);
    __m512d product = _mm512_mul_pd(pair_weight, posterior);
    __asm__("" : "+v"(product));  // rounded here, as the scalar lane rounds it
    // Lane 0 takes column j0 - 1 from `before`, lane k > 0 lane k - 1.
    const __m512d diag_in = _mm512_set1_pd(t >= 1 && t - 1 <= len1 ? before[t - 1] : 0.0);
    const __m512d left_in = _mm512_set1_pd(t <= len1 ? before[t] : 0.0);
    const __m512d diag =
        _mm512_add_pd(_mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(previous),
                                                              _mm512_castpd_si512(diag_in), 7)),
                      product);
    const __m512d up = _mm512_add_pd(last, _mm512_loadu_pd(reversed + len1 + lanes - t));
    const __m512d left =
        _mm512_add_pd(_mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(last),
                                                              _mm512_castpd_si512(left_in), 7)),
                      left_gap);
    const __mmask8 by_up = _mm512_cmp_pd_mask(up, diag, _CMP_GT_OQ);
    const __m512d best = _mm512_mask_blend_pd(by_up, diag, up);
    const __mmask8 by_left = _mm512_cmp_pd_mask(left, best, _CMP_GT_OQ) | top;
    const __m512d v = _mm512_mask_blend_pd(by_left, best, left);
    const __m512i code =
        _mm512_mask_blend_epi64(by_left, _mm512_maskz_mov_epi64(by_up, up_code), left_code);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(moves + static_cast<std::size_t>(t) * lanes),
                     _mm512_cvtepi64_epi8(code));
    previous = last;
    last = v;
    const int r = t - (lanes - 1);
    if (r >= 0 && r <= len1) _mm_storeh_pd(before + r, _mm512_extractf64x2_pd(v, 3));
  }
}
#endif

#if ZELVO_HAVE_AVX2_PATH
// [in, x0, x1, x2]: lane k takes lane k - 1, lane 0 the column before.
ZELVO_TARGET_AVX2_FMA inline __m256d shift_in(__m256d x, __m256d in) {
  return _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 0)), in, 1);
}

// The same in four lanes of AVX2.
ZELVO_TARGET_AVX2_FMA
void mea_strip_avx2(const double* aligned, const double* inserted, const double* reversed, int len1,
                    int j0, MeaWeights w, double* before, std::uint8_t* moves) {
  constexpr int lanes = 4;
  const long long n1 = len1;
  const double* column0 = aligned + static_cast<std::size_t>(j0 - 1) * len1;
  const __m256i lane_offsets = _mm256_setr_epi64x(0, n1 - 1, 2 * (n1 - 1), 3 * (n1 - 1));
  const __m256d lane = _mm256_setr_pd(0, 1, 2, 3);
  const __m256d left_gap = _mm256_setr_pd(w.gap * inserted[j0 - 1], w.gap * inserted[j0],
                                          w.gap * inserted[j0 + 1], w.gap * inserted[j0 + 2]);
  const __m256d pair_weight = _mm256_set1_pd(w.pair);
  const __m256d zero = _mm256_setzero_pd();
  __m256d last = zero, previous = zero;
  const int steps = len1 + lanes;
  for (int t = 0; t < steps; ++t) {
    const __m256d row = _mm256_sub_pd(_mm256_set1_pd(t), lane);
    const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(row, _mm256_set1_pd(1), _CMP_GE_OQ),
                                         _mm256_cmp_pd(row, _mm256_set1_pd(len1), _CMP_LE_OQ));
    const __m256d top = _mm256_cmp_pd(row, zero, _CMP_EQ_OQ);
    _mm_prefetch(reinterpret_cast<const char*>(column0 + (t & 3) * n1 + t + 64), _MM_HINT_T0);
    const __m256i at = _mm256_add_epi64(lane_offsets, _mm256_set1_epi64x(t - 1));
    const __m256d posterior = _mm256_mask_i64gather_pd(zero, column0, at, inside, 8);
    __m256d product = _mm256_mul_pd(pair_weight, posterior);
    __asm__("" : "+x"(product));  // rounded here, as the scalar lane rounds it
    const __m256d diag_in = _mm256_set1_pd(t >= 1 && t - 1 <= len1 ? before[t - 1] : 0.0);
    const __m256d left_in = _mm256_set1_pd(t <= len1 ? before[t] : 0.0);
    const __m256d diag = _mm256_add_pd(shift_in(previous, diag_in), product);
    const __m256d up = _mm256_add_pd(last, _mm256_loadu_pd(reversed + len1 + lanes - t));
    const __m256d left = _mm256_add_pd(shift_in(last, left_in), left_gap);
    const __m256d by_up = _mm256_cmp_pd(up, diag, _CMP_GT_OQ);
    const __m256d best = _mm256_blendv_pd(diag, up, by_up);
    const __m256d by_left = _mm256_or_pd(_mm256_cmp_pd(left, best, _CMP_GT_OQ), top);
    const __m256d v = _mm256_blendv_pd(best, left, by_left);
    const int up_bits = _mm256_movemask_pd(by_up), left_bits = _mm256_movemask_pd(by_left);
    std::uint8_t* m = moves + static_cast<std::size_t>(t) * lanes;
    for (int k = 0; k < lanes; ++k) {
      m[k] = (left_bits >> k & 1) ? from_left : (up_bits >> k & 1) ? from_up : from_diag;
    }
    previous = last;
    last = v;
    const int r = t - (lanes - 1);
    if (r >= 0 && r <= len1) _mm_storeh_pd(before + r, _mm256_extractf128_pd(v, 1));
  }
}
#endif

int mea_lanes(KernelPath path) {
#if ZELVO_HAVE_AVX512_PATH
  if (runs(path, KernelPath::avx512)) return 8;
#endif
#if ZELVO_HAVE_AVX2_PATH
  if (runs(path, KernelPath::avx2_fma)) return 4;
#endif
  (void)path;
  return 4;
}

}  // namespace

// Column by column, down each column of the posterior matrix as it lies in
// memory (the row-by-row reference reads it with a stride of len1), in
// strips of columns that run together (mea_strip_plain, and in the lanes
// of a vector on the wider paths). A cell's score is the same sum of the
// same terms as in the reference, and the move is chosen by the same
// comparisons, so every path gives the reference's alignment to the bit.
std::vector<ColumnKind> maximum_expected_accuracy(const double* aligned, const double* deleted,
                                                  const double* inserted, int len1, int len2,
                                                  double gap_weight, KernelPath path) {
  const MeaWeights w = mea_weights(gap_weight);
  const std::size_t rows = static_cast<std::size_t>(len1) + 1;
  const int lanes = mea_lanes(path);
  MeaMoves moves(len1, len2, lanes);
  // The gap terms of the rows, and the scores of the column left of the
  // strip (then of the strip's last column, for the next strip).
  std::vector<double> up_gap(rows), before(rows);
  for (int i = 1; i <= len1; ++i) up_gap[i] = w.gap * deleted[i - 1];
  before[0] = 0;
  for (int i = 1; i <= len1; ++i) before[i] = before[i - 1] + up_gap[i];
  const bool in_vectors = ZELVO_HAVE_AVX2_PATH && runs(path, KernelPath::avx2_fma);
  const std::vector<double> reversed =
      in_vectors ? reversed_up_gaps(up_gap.data(), len1, lanes) : std::vector<double>();
  for (int s = 0; s < moves.strips; ++s) {
    const int j0 = 1 + s * lanes;
#if ZELVO_HAVE_AVX512_PATH
    if (lanes == 8) {
      mea_strip_avx512(aligned, inserted, reversed.data(), len1, j0, w, before.data(),
                       moves.strip(s));
      continue;
    }
#endif
#if ZELVO_HAVE_AVX2_PATH
    if (in_vectors) {
      mea_strip_avx2(aligned, inserted, reversed.data(), len1, j0, w, before.data(),
                     moves.strip(s));
      continue;
    }
#endif
    mea_strip_plain<4>(aligned, inserted, up_gap.data(), len1, j0, w, before.data(),
                       moves.strip(s));
  }
  // The last columns, one at a time.
  const std::size_t n1 = static_cast<std::size_t>(len1);
  for (int j = 1 + moves.strips * lanes; j <= len2; ++j) {
    const double* a = aligned + (j - 1) * n1;
    std::uint8_t* m = moves.tail_column(j);
    const double left_gap = w.gap * inserted[j - 1];
    double diag_score = before[0];
    double up_score = before[0] + left_gap;
    m[0] = from_left;
    before[0] = up_score;
    for (int i = 1; i <= len1; ++i) {
      const double v = mea_cell(diag_score + w.pair * a[i - 1], up_score + up_gap[i],
                                before[i] + left_gap, m + i);
      diag_score = before[i];
      before[i] = v;
      up_score = v;
    }
  }
  return mea_columns(len1, len2, [&](int i, int j) { return moves.at(i, j); });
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
