// Forward and backward rows over the pair model's states, and the
// posterior probabilities of homology and gaps from them. The three models'
// own HMMs go through the block-scaled passes of adjoint_counts.h, which
// write the posterior of every homologous cell; a residue that is not
// homologous to one of the other sequence is gapped (deleted, inserted or
// replaced), so its gap posterior is 1 minus its row's (column's) sum.
// Other HMMs, and inputs outside the blocks' range, take the passes below,
// in log space: each step scales its predecessor cell by the cell's largest
// value before the weighted sum, so a cell costs one exp per state and
// predecessor cell and one log per state.
#include "models/posterior.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/adjoint_counts.h"
#include "models/kernel_path.h"
#include "models/spare_workspaces.h"
#include "numeric/logspace.h"

#if ZELVO_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace zelvo {

namespace {

// Four columns of the posterior matrix, rows i .. i + 3 of each, turned
// so that lane k of vector r holds row i + r of column k.
#if ZELVO_HAVE_AVX2_PATH
ZELVO_TARGET_AVX2_FMA inline void transpose4(__m256d& x0, __m256d& x1, __m256d& x2, __m256d& x3) {
  const __m256d t0 = _mm256_unpacklo_pd(x0, x1), t1 = _mm256_unpackhi_pd(x0, x1);
  const __m256d t2 = _mm256_unpacklo_pd(x2, x3), t3 = _mm256_unpackhi_pd(x2, x3);
  x0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  x1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  x2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  x3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The strips of four columns of gap_posteriors() in vectors: each row's
// deletion posterior loses the four columns' terms in their order, four
// rows at a time, and the four column sums run in the lanes of one vector,
// down the rows in their order. The same additions in the same order as
// the plain loop, so the same numbers to the bit. Returns the first column
// left to the plain loop.
ZELVO_TARGET_AVX2_FMA
int gap_posterior_strips_avx2(const PosteriorOutput& out, int len1, int len2) {
  const std::size_t n1 = static_cast<std::size_t>(len1);
  int j = 0;
  for (; j + 4 <= len2; j += 4) {
    const double* a0 = out.aligned + j * n1;
    const double *a1 = a0 + n1, *a2 = a1 + n1, *a3 = a2 + n1;
    __m256d column = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= n1; i += 4) {
      __m256d x0 = _mm256_loadu_pd(a0 + i), x1 = _mm256_loadu_pd(a1 + i);
      __m256d x2 = _mm256_loadu_pd(a2 + i), x3 = _mm256_loadu_pd(a3 + i);
      __m256d d = _mm256_loadu_pd(out.deleted + i);
      d = _mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(d, x0), x1), x2), x3);
      _mm256_storeu_pd(out.deleted + i, d);
      transpose4(x0, x1, x2, x3);
      column = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_add_pd(column, x0), x1), x2), x3);
    }
    double c[4];
    _mm256_storeu_pd(c, column);
    for (; i < n1; ++i) {
      c[0] += a0[i];
      c[1] += a1[i];
      c[2] += a2[i];
      c[3] += a3[i];
      out.deleted[i] = out.deleted[i] - a0[i] - a1[i] - a2[i] - a3[i];
    }
    for (int k = 0; k < 4; ++k) out.inserted[j + k] = std::max(0.0, 1 - c[k]);
  }
  return j;
}
#endif

}  // namespace

// The gap posteriors from the homologous ones: 1 minus the row's (the
// column's) sum, in the order of the plain loop (a row's terms subtracted
// column after column, a column summed down its rows) but four columns at
// a time, so that four sums run side by side instead of one chain of
// dependent additions (and on the wider paths four rows at a time too).
void gap_posteriors(const PosteriorOutput& out, int len1, int len2, KernelPath path) {
  const std::size_t n1 = static_cast<std::size_t>(len1);
  for (int i = 0; i < len1; ++i) out.deleted[i] = 1;
  int j = 0;
#if ZELVO_HAVE_AVX2_PATH
  if (runs(path, KernelPath::avx2_fma)) j = gap_posterior_strips_avx2(out, len1, len2);
#else
  (void)path;
#endif
  for (; j + 4 <= len2; j += 4) {
    const double* a0 = out.aligned + j * n1;
    const double *a1 = a0 + n1, *a2 = a1 + n1, *a3 = a2 + n1;
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    for (std::size_t i = 0; i < n1; ++i) {
      c0 += a0[i];
      c1 += a1[i];
      c2 += a2[i];
      c3 += a3[i];
      out.deleted[i] = out.deleted[i] - a0[i] - a1[i] - a2[i] - a3[i];
    }
    out.inserted[j] = std::max(0.0, 1 - c0);
    out.inserted[j + 1] = std::max(0.0, 1 - c1);
    out.inserted[j + 2] = std::max(0.0, 1 - c2);
    out.inserted[j + 3] = std::max(0.0, 1 - c3);
  }
  for (; j < len2; ++j) {
    const double* a = out.aligned + j * n1;
    double column = 0;
    for (std::size_t i = 0; i < n1; ++i) {
      column += a[i];
      out.deleted[i] -= a[i];
    }
    out.inserted[j] = std::max(0.0, 1 - column);
  }
  for (int i = 0; i < len1; ++i) out.deleted[i] = std::max(0.0, out.deleted[i]);
}

bool scaled_homologous_posteriors(const PairHmm& hmm, double* aligned, const RowHook& hook,
                                  double* negloglik) {
  if (hmm.layout == HmmLayout::generic || hmm.len1 == 0 || hmm.len2 == 0) return false;
  const int n = hmm.alphabet;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const int start = hmm.start();
  const double E0 = std::exp(hmm.log_start);
  // Spare memory from earlier calls: fresh rows would cost a page fault
  // every 4 KB, a fifth of an alignment of two sequences of 1000 residues.
  BorrowedWorkspace work;
  PassOptions options;
  options.aligned = aligned;
  options.between_rows = &hook;
  if (hmm.layout == HmmLayout::tkf91) {
    enum { H, R, D, I };
    // A match step weighs lambda/mu (its opening) times the emission of H
    // (the surviving residue) or of R (a new one).
    std::vector<double> match(nn), share(nn);
    const double ratio = hmm.open[start][H];
    for (std::size_t ab = 0; ab < nn; ++ab) {
      const double h = hmm.emit[H][ab], r = hmm.emit[R][ab];
      match[ab] = ratio * (h + r);
      share[ab] = h + r > 0 ? h / (h + r) : 0.0;
    }
    options.homologous_share = share.data();
    options.match_counts = false;
    const Tkf91AdjointInputs in{hmm.seq1, hmm.seq2,     hmm.len1,          hmm.len2,
                                n,        hmm.emit[D].data(), E0, hmm.open[start][D],
                                hmm.open[start][I], match.data()};
    Tkf91Adjoint out;
    if (!tkf91_adjoint(in, work.get(), best_kernel_path(), &out, options)) return false;
    *negloglik = out.negloglik;
    return true;
  }
  const int classes = hmm.layout == HmmLayout::tkf92hg ? 2 : 1;
  const int D = classes, I = classes + 1, N = classes + 2;
  FragmentAdjointInputs in;
  in.seq1 = hmm.seq1;
  in.seq2 = hmm.seq2;
  in.len1 = hmm.len1;
  in.len2 = hmm.len2;
  in.classes = classes;
  in.n = n;
  in.pi = hmm.emit[D].data();
  in.open1 = hmm.open[start][0];
  in.open2 = classes == 2 ? hmm.open[start][1] : 0.0;
  in.cD = hmm.open[start][D];
  in.cI = hmm.open[start][I];
  in.cN = hmm.open[start][N];
  in.r = hmm.extend[D][D];
  in.rr = hmm.extend[N][N];
  // The boundary lines: the first residue opens a fragment from the start,
  // each further one continues it or opens another.
  in.E0 = E0;
  in.first_deletion = E0 * in.cD;
  in.first_insertion = E0 * in.cI;
  in.extend = in.cD + in.r;
  in.emit1 = hmm.emit[0].data();
  in.emit2 = classes == 2 ? hmm.emit[1].data() : nullptr;
  FragmentAdjoint out;
  if (!fragment_adjoint(in, work.get(), best_kernel_path(), &out, options)) return false;
  *negloglik = out.negloglik;
  return true;
}

namespace {

// The largest of a cell's values (-inf when every one is -inf) and the
// values scaled by it.
double scale_cell(const double* cell, int width, double* scaled) {
  double p = neg_inf;
  for (int s = 0; s < width; ++s) p = std::max(p, cell[s]);
  if (p == neg_inf) {
    for (int s = 0; s < width; ++s) scaled[s] = 0;
    return p;
  }
  for (int s = 0; s < width; ++s) scaled[s] = std::exp(cell[s] - p);
  return p;
}

// One state's step from a scaled predecessor cell: log(sum or max over
// `from` of w(from -> to) x_from) + p.
double step_from(const StepTable& steps, int i, int j, int to, const double* scaled, double p,
                 int width, Semiring semiring) {
  if (p == neg_inf) return neg_inf;
  double acc = 0;
  for (int from = 0; from < width; ++from) {
    const double term = steps.at(i, j, from)[to] * scaled[from];
    acc = semiring == Semiring::sum ? acc + term : std::max(acc, term);
  }
  return acc > 0 ? std::log(acc) + p : (std::isnan(acc) ? acc : neg_inf);
}

}  // namespace

StepTable step_table(const PairHmm& hmm) {
  StepTable t;
  for (int y = 0; y < 2; ++y) {
    for (int z = 0; z < 2; ++z) {
      // step_weight() reads the flags from a cell: row 1 has y = 0, column
      // 1 has z = 0.
      const int i = y == 0 ? 1 : 2;
      const int j = z == 0 ? 1 : 2;
      for (int from = 0; from <= max_hmm_states; ++from) {
        for (int to = 0; to < max_hmm_states; ++to) {
          t.w[2 * y + z][from][to] =
              from <= hmm.n_states && to < hmm.n_states ? step_weight(hmm, from, to, i, j) : 0;
        }
      }
    }
  }
  return t;
}

void forward_row(const PairHmm& hmm, const StepTable& steps, Semiring semiring, int i,
                 const double* above, double* row) {
  const int width = cell_width(hmm);
  double diag[max_hmm_states + 1], up[max_hmm_states + 1], left[max_hmm_states + 1];
  for (int j = 0; j <= hmm.len2; ++j) {
    double* cell = row + static_cast<std::size_t>(j) * width;
    for (int s = 0; s < width; ++s) cell[s] = neg_inf;
    if (i == 0 && j == 0) {
      cell[hmm.start()] = hmm.log_start;
      continue;
    }
    const double p_diag =
        i > 0 && j > 0 ? scale_cell(above + (j - 1) * width, width, diag) : neg_inf;
    const double p_up = i > 0 ? scale_cell(above + j * width, width, up) : neg_inf;
    const double p_left = j > 0 ? scale_cell(row + (j - 1) * width, width, left) : neg_inf;
    for (int s = 0; s < hmm.n_states; ++s) {
      double v;
      switch (hmm.emission[s]) {
        case Emission::pair:
          v = step_from(steps, i, j, s, diag, p_diag, width, semiring);
          break;
        case Emission::first:
          v = step_from(steps, i, j, s, up, p_up, width, semiring);
          break;
        case Emission::second:
        default:
          v = step_from(steps, i, j, s, left, p_left, width, semiring);
          break;
      }
      cell[s] = v == neg_inf ? neg_inf : v + std::log(emission_at(hmm, s, i, j));
    }
  }
}

Checkpoints forward_checkpoints(const PairHmm& hmm, const StepTable& steps, Semiring semiring,
                                const RowHook& between_rows) {
  Checkpoints c;
  c.every = std::max(1, static_cast<int>(std::ceil(std::sqrt(hmm.len1 + 1.0))));
  const std::size_t size = row_size(hmm);
  std::vector<double> previous(size), current(size);
  forward_row(hmm, steps, semiring, 0, nullptr, current.data());
  for (int i = 0;; ++i) {
    if (i % c.every == 0 && i < hmm.len1) c.rows.push_back(current);
    if (i == hmm.len1) break;
    std::swap(previous, current);
    between_rows();
    forward_row(hmm, steps, semiring, i + 1, previous.data(), current.data());
  }
  if (c.rows.empty()) c.rows.push_back(current);  // len1 = 0: one block of row 0
  c.last = current;
  return c;
}

void recompute_block(const PairHmm& hmm, const StepTable& steps, Semiring semiring,
                     const Checkpoints& checkpoints, int block, std::vector<double>& rows,
                     const RowHook& between_rows) {
  const int first = checkpoints.first_row(block);
  const int last = checkpoints.last_row(block, hmm.len1);
  const std::size_t size = row_size(hmm);
  rows.resize(static_cast<std::size_t>(last - first + 1) * size);
  std::copy(checkpoints.rows[block].begin(), checkpoints.rows[block].end(), rows.begin());
  for (int i = first + 1; i <= last; ++i) {
    const std::size_t r = static_cast<std::size_t>(i - first);
    between_rows();
    forward_row(hmm, steps, semiring, i, rows.data() + (r - 1) * size, rows.data() + r * size);
  }
}

double end_value(const PairHmm& hmm, const double* last_row, Semiring semiring) {
  const int width = cell_width(hmm);
  const double* end = last_row + static_cast<std::size_t>(hmm.len2) * width;
  double scaled[max_hmm_states + 1];
  const double p = scale_cell(end, width, scaled);
  if (p == neg_inf) return neg_inf;
  double acc = 0;
  for (int s = 0; s < width; ++s) {
    acc = semiring == Semiring::sum ? acc + scaled[s] : std::max(acc, scaled[s]);
  }
  return std::log(acc) + p;
}

namespace {

// Backward row i from row i + 1 (`below`, unused for i = len1): the log
// probability of completing the pair from each state of cell (i, j).
void backward_row(const PairHmm& hmm, const StepTable& steps, int i, const double* below,
                  double* row) {
  const int width = cell_width(hmm);
  const int S = hmm.n_states;
  for (int j = hmm.len2; j >= 0; --j) {
    double* cell = row + static_cast<std::size_t>(j) * width;
    if (i == hmm.len1 && j == hmm.len2) {
      for (int s = 0; s < width; ++s) cell[s] = 0;
      continue;
    }
    // The three successor cells and the states that step into each.
    struct Successor {
      int ti, tj;
      const double* values;
      Emission kind;
    } successors[3] = {
        {i + 1, j + 1, below ? below + (j + 1) * width : nullptr, Emission::pair},
        {i + 1, j, below ? below + j * width : nullptr, Emission::first},
        {i, j + 1, row + (j + 1) * width, Emission::second},
    };
    double terms[3][max_hmm_states + 1];
    double pivots[3];
    for (int k = 0; k < 3; ++k) {
      const Successor& t = successors[k];
      pivots[k] = neg_inf;
      for (int s = 0; s < width; ++s) terms[k][s] = 0;
      if (t.ti > hmm.len1 || t.tj > hmm.len2) continue;
      double g[max_hmm_states];
      for (int to = 0; to < S; ++to) {
        g[to] = hmm.emission[to] == t.kind
                    ? t.values[to] + std::log(emission_at(hmm, to, t.ti, t.tj))
                    : neg_inf;
        pivots[k] = std::max(pivots[k], g[to]);
      }
      if (pivots[k] == neg_inf) continue;
      double x[max_hmm_states];
      for (int to = 0; to < S; ++to) x[to] = std::exp(g[to] - pivots[k]);
      for (int from = 0; from < width; ++from) {
        const double* w = steps.at(t.ti, t.tj, from);
        double acc = 0;
        for (int to = 0; to < S; ++to) acc += w[to] * x[to];
        terms[k][from] = acc;
      }
    }
    const double p = std::max({pivots[0], pivots[1], pivots[2]});
    for (int from = 0; from < width; ++from) {
      double acc = 0;
      for (int k = 0; k < 3; ++k) {
        if (pivots[k] != neg_inf) acc += terms[k][from] * std::exp(pivots[k] - p);
      }
      cell[from] = acc > 0 ? std::log(acc) + p : neg_inf;
    }
  }
}

}  // namespace

double posterior_probabilities(const PairHmm& hmm, const PosteriorOutput& out,
                               const RowHook& between_rows) {
  double scaled_negloglik;
  if (scaled_homologous_posteriors(hmm, out.aligned, between_rows, &scaled_negloglik)) {
    gap_posteriors(out, hmm.len1, hmm.len2, best_kernel_path());
    return scaled_negloglik;
  }
  return posterior_probabilities_log_space(hmm, out, between_rows);
}

double posterior_probabilities_log_space(const PairHmm& hmm, const PosteriorOutput& out,
                                         const RowHook& between_rows) {
  const StepTable steps = step_table(hmm);
  const Checkpoints checkpoints = forward_checkpoints(hmm, steps, Semiring::sum, between_rows);
  const double log_total = end_value(hmm, checkpoints.last.data(), Semiring::sum);
  // Posteriors are ratios to the pair's probability: without a positive,
  // finite one (a residue of frequency 0, a NaN in the inputs) there are none.
  if (!std::isfinite(log_total)) {
    throw std::domain_error(
        "the pair has no positive, finite probability at these parameters and inputs, so no "
        "posterior probabilities (negative log-likelihood " +
        std::to_string(-log_total) + ")");
  }
  const std::size_t n1 = static_cast<std::size_t>(hmm.len1);
  std::fill(out.aligned, out.aligned + n1 * hmm.len2, 0.0);
  std::fill(out.deleted, out.deleted + hmm.len1, 0.0);
  std::fill(out.inserted, out.inserted + hmm.len2, 0.0);

  const int width = cell_width(hmm);
  const std::size_t size = row_size(hmm);
  std::vector<double> block, below(size), current(size);
  bool have_below = false;
  for (int b = checkpoints.blocks() - 1; b >= 0; --b) {
    recompute_block(hmm, steps, Semiring::sum, checkpoints, b, block, between_rows);
    const int first = checkpoints.first_row(b);
    const int last = checkpoints.last_row(b, hmm.len1);
    const int lowest = b == 0 ? 0 : first + 1;
    for (int i = last; i >= lowest; --i) {
      between_rows();
      backward_row(hmm, steps, i, have_below ? below.data() : nullptr, current.data());
      const double* forward = block.data() + static_cast<std::size_t>(i - first) * size;
      for (int j = 0; j <= hmm.len2; ++j) {
        for (int s = 0; s < hmm.n_states; ++s) {
          const double f = forward[j * width + s];
          if (f == neg_inf) continue;
          const double p = std::exp(f + current[j * width + s] - log_total);
          switch (hmm.kind[s]) {
            case ColumnKind::homologous:
              out.aligned[(i - 1) + (j - 1) * n1] += p;
              break;
            case ColumnKind::replacement:
              out.deleted[i - 1] += p;
              out.inserted[j - 1] += p;
              break;
            case ColumnKind::deletion:
              out.deleted[i - 1] += p;
              break;
            case ColumnKind::insertion:
              out.inserted[j - 1] += p;
              break;
          }
        }
      }
      std::swap(below, current);
      have_below = true;
    }
  }
  return -log_total;
}

}  // namespace zelvo
