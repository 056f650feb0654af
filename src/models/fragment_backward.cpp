// The fragment recursion (differentiated_recursions.h) forward and
// backward in block-scaled odds, for the expected number of uses of every
// weight (adjoint_counts.h). Divided by the background probability of the
// residues consumed, the forward steps into cell (i, j) read
//   M_k(i,j) = (open_k S6 + r M_k)(i-1,j-1) * e_k(a_i, b_j),  e_k = S_k(a,b) / pi(b)
//   N(i,j)   = (cN S6 + rr N)(i-1,j-1)
//   D(i,j)   = (cD S6 + r D)(i-1,j)
//   Na(i,j)  = r (N + Na)(i-1,j)
//   I(i,j)   = (cI S5 + r I)(i,j-1)
//   Nb(i,j)  = r (N + Nb)(i,j-1)
// with S6 the sum of a cell's states and S5 the same without D. Row 0
// (insertions at the immortal start) and column 0 (deletions) are the
// boundary lines, read by the interior through their sums alone.
//
// Writing t_X for the backward value of state X at the cell a step out of
// (i, j) reaches, times that step's emission (tM_k = e_k(i+1,j+1)
// bM_k(i+1,j+1), tN = bN(i+1,j+1), tD = bD(i+1,j), tNa = bNa(i+1,j),
// tI = bI(i,j+1), tNb = bNb(i,j+1)), and
//   g6 = open_1 tM_1 + open_2 tM_2 + cN tN + cD tD,   g5 = cI tI
// (what a unit of S6 and of S5 is worth), the backward values are
//   bM_k = g6 + g5 + r tM_k      bD  = g6 + r tD
//   bN   = g6 + g5 + rr tN + r tNa + r tNb
//   bNa  = g6 + g5 + r tNa       bI  = g6 + g5 + r tI      bNb = g6 + g5 + r tNb
// with g6 = 1 at the end cell. bI and bNb are recurrences along the row,
// from right to left; the rest reads the row below. The same products give
// the counts: d Z / d cD, say, is the sum over cells of S6 tD.
//
// Block scaling as in the forward value kernels: every block of a row (of
// forward or backward values) has one exponent, taken from the largest of
// its inputs and renormalised when its largest value leaves [2^-64, 2^64].
// Every value read later must be at least 2^-800 of its block's scale (a
// contribution flushed on the way in is then some 2^-118 of it at most),
// except the values that are 0 by the model; a block that breaks the bound
// makes the passes give up.
//
// On the AVX-512 path the whole groups of eight columns of a block run in
// one loop each way (groups_avx512, backward_groups_avx512), the
// recurrences along the row as scans over the lanes (lane_scans.h), the
// backward ones from the right: a backward group takes its steps from
// below, its scan (bNb is bI) and its steps along the row in registers, stores
// each backward value once, and keeps the count sums in vectors until the
// block is done.
// clang-format off
#include "models/vectorised_rows.h"  // first: its options cover the code below
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("associative-math", "no-signed-zeros")
#endif
// clang-format on

#include <algorithm>
#include <cmath>
#include <utility>

#include "models/adjoint_counts.h"
#include "models/block_scaled.h"
#include "models/fast_support.h"
#include "models/scaled.h"
#if ZELVO_HAVE_AVX2_PATH
#include <immintrin.h>
#endif
#include "models/kernel_path.h"
#include "models/lane_scans.h"

namespace zelvo {

namespace {

using scaled::pow2;

constexpr double smallest_kept = 0x1p-800;
constexpr double largest_kept = 0x1p900;
// A product of a forward and a backward value is brought onto the pair's
// probability by one power of 2; past this exponent it would not be exact.
constexpr double largest_count_exponent = 960;

struct Odds {
  double open1, open2, cN, cD, cI, r, rr;
  blocks::Layout layout;
  int len1, len2, n2, n_blocks;
  // The powers c, c^2, .., c^8 of the two recurrences along a forward row,
  // r (Nb's) and cI + r (I's), for the scans of the AVX-512 path; usable
  // when they all stay normal.
  double r_powers[8], g_powers[8];
  bool scans_usable;
};

// A row of forward values: the arrays of the states (M2 with two classes
// only), then the exponents (column 0 first, then one per block). Each
// array takes a whole number of groups of eight columns and the buffers
// start one double before a 64-byte boundary (row_buffer_for_groups), so
// that in every row the groups of eight from column 1 on lie on one cache
// line each: a vector store across two lines costs two. I and Nb are kept
// as their sum A: the next row reads neither, and the backward pass only
// their sum (the two take the same steps out, so their backward values
// are equal).
struct ForwardRow {
  double *S6, *M1, *M2, *N, *D, *Na, *A, *exponent;
};

std::size_t in_groups(std::size_t n) { return (n + 7) / 8 * 8; }

std::size_t forward_row_size(int n2, int n_blocks, int classes) {
  return (classes == 2 ? 7 : 6) * in_groups(n2) + in_groups(n_blocks + 1);
}

ForwardRow forward_row_at(double* base, int n2, int classes) {
  const std::size_t n = in_groups(n2);
  double* next = base + 2 * n;
  double* m2 = nullptr;
  if (classes == 2) {
    m2 = next;
    next += n;
  }
  return {base, base + n, m2, next, next + n, next + 2 * n, next + 3 * n, next + 4 * n};
}

// A row of backward values and one exponent per block.
struct BackwardRow {
  double *M1, *M2, *N, *D, *Na, *I, *Nb, *exponent;
};

BackwardRow backward_row_at(std::vector<double>& v, int n2, int n_blocks) {
  // one column past the last, for the steps along the row
  const std::size_t n = in_groups(static_cast<std::size_t>(n2) + 1);
  double* base = row_buffer_for_groups(v, 7 * n + n_blocks);
  return {base,         base + n,     base + 2 * n, base + 3 * n,
          base + 4 * n, base + 5 * n, base + 6 * n, base + 7 * n};
}

// The log odds of the boundary lines.
struct Boundaries {
  double log_E0, log_first_deletion, log_first_insertion, log_extend;
  double column(int i) const { return log_first_deletion + (i - 1) * log_extend; }
  double row(int j) const { return log_first_insertion + (j - 1) * log_extend; }
};

double from_log_on(double log_value, double exponent) {
  return std::exp((log_value - exponent * scaled::ln2_hi) - exponent * scaled::ln2_lo);
}

// The exponent a block needs for what it reads from a neighbour on
// exponent `e`, whose largest value there is x: low enough that x comes in
// at no more than the top of the renormalisation band (2^64), and never
// above e. Near the diagonal of a related pair the values fall by a factor
// at every column, so a neighbour's edge next to a block is far below the
// neighbour's scale; taking the neighbour's exponent itself would put the
// block's own values below the band at every row, and a scan and a
// renormalisation pass over the block would follow each time. The factors
// are exact powers of 2, and no value is smaller relative to the block's
// scale than on the neighbour's exponent, so the bounds on a block's range
// hold as before, and the values are the same to the bit.
double exponent_needed(double e, double x) {
  constexpr double band_top = 64;  // the exponent of blocks::renormalise_above
  return e + std::min(0.0, std::max(-900.0, scaled::exponent_of(x) - band_top));
}

void clear_states(const ForwardRow& row, int j) {
  row.M1[j] = row.N[j] = row.D[j] = row.Na[j] = row.A[j] = 0;
  if (row.M2) row.M2[j] = 0;
}

bool forward_first_row(const Odds& k, const Boundaries& bd, const ForwardRow& row) {
  const scaled::Value start = scaled::from_log(bd.log_E0);
  row.S6[0] = start.mantissa;
  row.exponent[0] = start.exponent;
  clear_states(row, 0);
  for (int b = 0; b < k.n_blocks; ++b) {
    const int first = k.layout.first_column(b), last = k.layout.last_column(b, k.len2);
    double top = bd.row(first);
    for (int j = first + 1; j <= last; ++j) top = std::max(top, bd.row(j));
    const double scale = scaled::from_log(top).exponent;
    for (int j = first; j <= last; ++j) {
      row.S6[j] = from_log_on(bd.row(j), scale);
      clear_states(row, j);
      if (!(row.S6[j] >= smallest_kept)) return false;
    }
    row.exponent[1 + b] = scale;
  }
  return true;
}

template <int Classes>
void scale_forward_block(const ForwardRow& row, int first, int last, double f) {
  for (int j = first; j <= last; ++j) {
    row.S6[j] *= f;
    row.M1[j] *= f;
    if (Classes == 2) row.M2[j] *= f;
    row.N[j] *= f;
    row.D[j] *= f;
    row.Na[j] *= f;
    row.A[j] *= f;
  }
}

// Cells from .. to - 1 of forward row i: the states fed by the row above
// (on the block's scale through fu), with their part of S5 in `part`. Plain
// arrays, so that the loop runs in vector lanes. Nonzero when one of them is
// below its bound (Checked: a row recomputed from a checkpoint repeats
// operations that passed the bounds already).
template <int Classes, bool Checked>
ZELVO_ALWAYS_INLINE long from_above(int from, int to, const Odds& k, double fu, double m1_bound,
                                    double m2_bound, double na_bound, const double* __restrict e1,
                                    const double* __restrict e2, const double* __restrict s6u,
                                    const double* __restrict m1u, const double* __restrict m2u,
                                    const double* __restrict nu, const double* __restrict du,
                                    const double* __restrict nau, double* __restrict m1o,
                                    double* __restrict m2o, double* __restrict no,
                                    double* __restrict d_o, double* __restrict nao,
                                    double* __restrict part) {
  const double o1 = k.open1 * fu, o2 = k.open2 * fu, ru = k.r * fu, rru = k.rr * fu,
               cNu = k.cN * fu, cDu = k.cD * fu;
  constexpr double bound = smallest_kept;
  long small = 0;
  for (int j = from; j < to; ++j) {
    const double m1 = (o1 * s6u[j - 1] + ru * m1u[j - 1]) * e1[j];
    const double m2 = Classes == 2 ? (o2 * s6u[j - 1] + ru * m2u[j - 1]) * e2[j] : 0.0;
    const double n = cNu * s6u[j - 1] + rru * nu[j - 1];
    const double d = cDu * s6u[j] + ru * du[j];
    const double na = ru * (nu[j] + nau[j]);
    m1o[j] = m1;
    if (Classes == 2) m2o[j] = m2;
    no[j] = n;
    d_o[j] = d;
    nao[j] = na;
    part[j] = m1 + m2 + n + na;
    if (Checked) {
      small |= (m1 < m1_bound) | (Classes == 2 && m2 < m2_bound) | (n < bound) | (d < bound) |
               (na < na_bound);
    }
  }
  return small;
}

// What a forward block passes along its row to the next column, on the
// block's scale: R = S5 - I, I, N and Nb of the last column done.
struct AlongCarry {
  double rest, ins, n, nb;
};

#if ZELVO_HAVE_AVX512_PATH
ZELVO_TARGET_AVX512 inline bool any_below(__m512d x, double bound) {
  return _mm512_cmp_pd_mask(x, _mm512_set1_pd(bound), _CMP_LT_OQ) != 0;
}

// Columns first .. end - 1 of a forward block (whole groups of eight), both
// passes in one loop as the AVX-512 value kernel does them
// (fragment_blocks.cpp): the states from the row above in the lanes, then
// Nb's and I's recurrences along the row as scans over the lanes,
//   y = (c, c^2, .., c^8) * carry + V,   V_k = sum_{l<=k} c^(k-l) x_l,
// the carry to the next group c^8 carry + V_7 in every lane. Column `first`
// reads its diagonal from the block to the left: its states from the row
// above are already in `cur` (done apart, on scaled copies), and lane 0 of
// the first group takes them from there. `left` is what comes in from the
// left, and on return what goes out to the right. Raises *hi to the
// largest S6 and lowers *low to the smallest I and Nb (but those of column
// 1, 0 by the model); true when a state from the row above is below its
// bound. Without `Checked` (a row recomputed from a checkpoint, whose
// operations passed the bounds the first time) only the largest S6 is
// kept; without `KeepAlong` (a row of the first pass that is not kept)
// I and Nb are not stored: only the next row reads this one, and it reads
// neither.
template <int Classes, bool Checked, bool KeepAlong>
ZELVO_TARGET_AVX512 inline bool groups_avx512(int first, int end, const Odds& k, double fu,
                                              double m1_bound, double m2_bound, double na_bound,
                                              const double* __restrict e1,
                                              const double* __restrict e2, const ForwardRow& up,
                                              const ForwardRow& cur, AlongCarry& left, double* hi,
                                              double* low) {
  const __m512d o1 = _mm512_set1_pd(k.open1 * fu), o2 = _mm512_set1_pd(k.open2 * fu);
  const __m512d ru = _mm512_set1_pd(k.r * fu), rru = _mm512_set1_pd(k.rr * fu);
  const __m512d cNu = _mm512_set1_pd(k.cN * fu), cDu = _mm512_set1_pd(k.cD * fu);
  const __m512d r1 = _mm512_set1_pd(k.r), r2 = _mm512_set1_pd(k.r_powers[1]);
  const __m512d r4 = _mm512_set1_pd(k.r_powers[3]), r8 = _mm512_set1_pd(k.r_powers[7]);
  const __m512d g1 = _mm512_set1_pd(k.g_powers[0]), g2 = _mm512_set1_pd(k.g_powers[1]);
  const __m512d g4 = _mm512_set1_pd(k.g_powers[3]), g8 = _mm512_set1_pd(k.g_powers[7]);
  const __m512d r_powers = _mm512_loadu_pd(k.r_powers), g_powers = _mm512_loadu_pd(k.g_powers);
  const __m512d cI = _mm512_set1_pd(k.cI);
  const __m512d large = _mm512_set1_pd(largest_kept);
  __m512d lo_m1 = large, lo_m2 = large, lo_states = large, lo_na = large, lo_left = large;
  __m512d top = _mm512_setzero_pd();
  __m512d n_before = _mm512_set1_pd(left.n), nb_carry = _mm512_set1_pd(left.nb);
  __m512d i_carry = _mm512_set1_pd(left.ins), rest_before = _mm512_set1_pd(left.rest);
  const __mmask8 checked_first = first == 1 ? 0xfe : 0xff;
  // What the first half of a group hands to the second: R and Nb.
  struct Half {
    __m512d rest, nb;
  };
  // A group's steps form a chain of some thirty dependent operations, more
  // than the processor looks ahead past: each turn of the loop takes the
  // first half of one group (the states from the row above, Nb and R) and
  // the second half (I and S6) of the group before it, so that two
  // independent halves sit side by side (as in the value kernel).
  auto first_half = [&](int j) __attribute__((always_inline)) ZELVO_TARGET_AVX512 {
    const __m512d s_d = _mm512_loadu_pd(up.S6 + j - 1), m1_d = _mm512_loadu_pd(up.M1 + j - 1);
    const __m512d n_d = _mm512_loadu_pd(up.N + j - 1);
    const __m512d s_u = _mm512_loadu_pd(up.S6 + j), d_u = _mm512_loadu_pd(up.D + j);
    const __m512d n_u = _mm512_loadu_pd(up.N + j), na_u = _mm512_loadu_pd(up.Na + j);
    __m512d m1 =
        _mm512_mul_pd(_mm512_fmadd_pd(o1, s_d, _mm512_mul_pd(ru, m1_d)), _mm512_loadu_pd(e1 + j));
    __m512d m2 = _mm512_setzero_pd();
    if (Classes == 2) {
      m2 =
          _mm512_mul_pd(_mm512_fmadd_pd(o2, s_d, _mm512_mul_pd(ru, _mm512_loadu_pd(up.M2 + j - 1))),
                        _mm512_loadu_pd(e2 + j));
    }
    __m512d n = _mm512_fmadd_pd(cNu, s_d, _mm512_mul_pd(rru, n_d));
    __m512d d = _mm512_fmadd_pd(cDu, s_u, _mm512_mul_pd(ru, d_u));
    __m512d na = _mm512_mul_pd(ru, _mm512_add_pd(n_u, na_u));
    __mmask8 checked = 0xff;
    if (j == first) {
      m1 = _mm512_mask_loadu_pd(m1, 1, cur.M1 + j);
      if (Classes == 2) m2 = _mm512_mask_loadu_pd(m2, 1, cur.M2 + j);
      n = _mm512_mask_loadu_pd(n, 1, cur.N + j);
      d = _mm512_mask_loadu_pd(d, 1, cur.D + j);
      na = _mm512_mask_loadu_pd(na, 1, cur.Na + j);
      checked = checked_first;
    }
    _mm512_storeu_pd(cur.M1 + j, m1);
    if (Classes == 2) _mm512_storeu_pd(cur.M2 + j, m2);
    _mm512_storeu_pd(cur.N + j, n);
    _mm512_storeu_pd(cur.D + j, d);
    _mm512_storeu_pd(cur.Na + j, na);
    if (Checked) {
      lo_m1 = _mm512_min_pd(lo_m1, m1);
      if (Classes == 2) lo_m2 = _mm512_min_pd(lo_m2, m2);
      lo_states = _mm512_min_pd(lo_states, _mm512_min_pd(n, d));
      lo_na = _mm512_min_pd(lo_na, na);
    }
    const __m512d part = _mm512_add_pd(_mm512_add_pd(m1, m2), _mm512_add_pd(n, na));
    // Nb(j) = r Nb(j-1) + r N(j-1)
    const __m512d v_nb = lanes::scan(_mm512_mul_pd(r1, lanes::after(n, n_before)), r1, r2, r4);
    const __m512d nb = _mm512_fmadd_pd(r_powers, nb_carry, v_nb);
    nb_carry = _mm512_fmadd_pd(r8, nb_carry, lanes::last_everywhere(v_nb));
    n_before = n;
    if (Checked) lo_left = _mm512_mask_min_pd(lo_left, checked, lo_left, nb);
    return Half{_mm512_add_pd(part, nb), nb};  // R = S5 - I
  };
  // I(j) = (cI + r) I(j-1) + cI R(j-1), and S6 = I + R + D.
  auto second_half = [&](int j, Half h, __m512d before) __attribute__((always_inline))
  ZELVO_TARGET_AVX512 {
    const __m512d rest = h.rest;
    const __m512d v_i = lanes::scan(_mm512_mul_pd(cI, lanes::after(rest, before)), g1, g2, g4);
    const __m512d ins = _mm512_fmadd_pd(g_powers, i_carry, v_i);
    i_carry = _mm512_fmadd_pd(g8, i_carry, lanes::last_everywhere(v_i));
    const __m512d s6 = _mm512_add_pd(ins, _mm512_add_pd(rest, _mm512_loadu_pd(cur.D + j)));
    if (KeepAlong) _mm512_storeu_pd(cur.A + j, _mm512_add_pd(ins, h.nb));
    _mm512_storeu_pd(cur.S6 + j, s6);
    top = _mm512_max_pd(top, s6);
    if (Checked) {
      lo_left = _mm512_mask_min_pd(lo_left, j == first ? checked_first : 0xff, lo_left, ins);
    }
  };
  Half half = first_half(first);
  for (int j = first + 8; j < end; j += 8) {
    const Half next = first_half(j);
    second_half(j - 8, half, rest_before);
    rest_before = half.rest;
    half = next;
  }
  second_half(end - 8, half, rest_before);
  rest_before = half.rest;
  left = AlongCarry{lanes::last_lane(rest_before), _mm512_cvtsd_f64(i_carry),
                    lanes::last_lane(n_before), _mm512_cvtsd_f64(nb_carry)};
  // The largest S6 and the smallest I and Nb of the group.
  double smallest, largest;
  lanes::block_bounds(lo_left, top, smallest_kept, &smallest, &largest);
  *hi = std::max(*hi, largest);
  *low = std::min(*low, smallest);
  if (!Checked) return false;
  return any_below(lo_m1, m1_bound) || (Classes == 2 && any_below(lo_m2, m2_bound)) ||
         any_below(lo_states, smallest_kept) || any_below(lo_na, na_bound);
}
#endif

// Forward row i (>= 1) from row i - 1; e1, e2 the match odds of a_i by
// column. With Wide 2 (the AVX-512 path, where the scans are usable) the
// whole groups of eight columns of a block run in groups_avx512 (which
// stores I and Nb only with KeepAlong: see there).
template <int Classes, bool Checked = true, int Wide = 0, bool KeepAlong = true>
ZELVO_ALWAYS_INLINE bool forward_row(const Odds& k, int i, const Boundaries& bd,
                                     const double* __restrict e1, const double* __restrict e2,
                                     const ForwardRow& up, const ForwardRow& cur) {
  {
    const scaled::Value d0 = scaled::from_log(bd.column(i));
    cur.S6[0] = d0.mantissa;
    cur.exponent[0] = d0.exponent;
    clear_states(cur, 0);
  }
  const bool first_row = i == 1;
  // What column 0 passes on to the right: nothing (it holds deletions).
  // `rest` is S5 without I.
  double left_rest = 0, left_I = 0, left_N = 0, left_Nb = 0;
  double left_exponent = scaled::no_exponent;
  constexpr double bound = smallest_kept;
  for (int b = 0; b < k.n_blocks; ++b) {
    const int first = k.layout.first_column(b), last = k.layout.last_column(b, k.len2);
    const double up_exponent = up.exponent[1 + b], diag_exponent = up.exponent[b];
    const int c = first - 1;
    double scale = up_exponent;
    if (up.S6[c] > 0) scale = std::max(scale, exponent_needed(diag_exponent, up.S6[c]));
    if (left_rest > 0 || left_N > 0) {
      const double carried = std::max(std::max(left_rest, left_I), std::max(left_N, left_Nb));
      scale = std::max(scale, exponent_needed(left_exponent, carried));
    }
    const double fu = pow2(up_exponent - scale), fd = pow2(diag_exponent - scale);
    const double fl = pow2(left_exponent - scale);
    const double open1 = k.open1, open2 = k.open2, r = k.r, rr = k.rr, cN = k.cN, cD = k.cD;
    // Bounds of the states that are not 0 by the model: a class that never
    // opens, and Na of row 1 (nothing to continue in row 0).
    const double m1_bound = open1 > 0 ? bound : 0.0;
    const double m2_bound = open2 > 0 ? bound : 0.0;
    const double na_bound = first_row ? 0.0 : bound;
    long small = 0;
    {
      // The first column's diagonal lies in the block to the left. S6 holds
      // the part of S5 from the row above until the second pass.
      const int j = first;
      const double s = up.S6[c] * fd;
      const double m1 = (open1 * s + r * (up.M1[c] * fd)) * e1[j];
      const double m2 = Classes == 2 ? (open2 * s + r * (up.M2[c] * fd)) * e2[j] : 0.0;
      const double n = cN * s + rr * (up.N[c] * fd);
      const double d = (cD * up.S6[j] + r * up.D[j]) * fu;
      const double na = r * (up.N[j] + up.Na[j]) * fu;
      cur.M1[j] = m1;
      if (Classes == 2) cur.M2[j] = m2;
      cur.N[j] = n;
      cur.D[j] = d;
      cur.Na[j] = na;
      cur.S6[j] = m1 + m2 + n + na;
      small |= (m1 < m1_bound) | (Classes == 2 && m2 < m2_bound) | (n < bound) | (d < bound) |
               (na < na_bound);
    }
    double rest_left = left_rest * fl, ins_left = left_I * fl, n_left = left_N * fl,
           nb_left = left_Nb * fl;
    // The smallest I and Nb (a minimum takes fewer instructions than a
    // comparison and a flag for every value).
    double hi = 0, low = largest_kept;
    int j = first;  // the first column of the scalar passes along the row
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Wide == 2) {
      if (last - first + 1 >= 8) {
        const int end = first + ((last - first + 1) & ~7);
        AlongCarry carry{rest_left, ins_left, n_left, nb_left};
        small |= groups_avx512<Classes, Checked, KeepAlong>(first, end, k, fu, m1_bound, m2_bound, na_bound, e1, e2, up,
                                        cur, carry, &hi, &low);
        rest_left = carry.rest;
        ins_left = carry.ins;
        n_left = carry.n;
        nb_left = carry.nb;
        j = end;
      }
    }
#endif
    if (j <= last) {
      small |= from_above<Classes, Checked>(
          j == first ? first + 1 : j, last + 1, k, fu, m1_bound, m2_bound, na_bound, e1, e2, up.S6,
          up.M1, up.M2, up.N, up.D, up.Na, cur.M1, cur.M2, cur.N, cur.D, cur.Na, cur.S6);
    }
    // Along the row, with R = S5 - I:
    //   Nb(j) = r Nb(j-1) + r N(j-1),   I(j) = (cI + r) I(j-1) + cI R(j-1),
    // two columns at a time so that what is carried is one multiply-add per
    // two columns.
    const double cI = k.cI, grow = cI + r;
    const double r2 = r * r, grow2 = grow * grow, grow_cI = grow * cI;
    double* __restrict sum = cur.S6;
    const double* __restrict d = cur.D;
    const double* __restrict n = cur.N;
    if (j == 1) {  // I and Nb of column 1 are 0 by the model
      const double part = sum[j];
      cur.A[j] = 0;
      sum[j] = part + d[j];
      hi = sum[j];
      rest_left = part;
      ins_left = 0;
      n_left = n[j];
      nb_left = 0;
      ++j;
    }
    for (; j + 1 <= last; j += 2) {
      const double nb0 = r * nb_left + r * n_left;
      const double nb1 = r2 * nb_left + (r2 * n_left + r * n[j]);
      const double rest0 = sum[j] + nb0, rest1 = sum[j + 1] + nb1;
      const double ins0 = grow * ins_left + cI * rest_left;
      const double ins1 = grow2 * ins_left + (grow_cI * rest_left + cI * rest0);
      const double s6_0 = ins0 + (rest0 + d[j]), s6_1 = ins1 + (rest1 + d[j + 1]);
      cur.A[j] = ins0 + nb0;
      cur.A[j + 1] = ins1 + nb1;
      sum[j] = s6_0;
      sum[j + 1] = s6_1;
      hi = std::max(hi, std::max(s6_0, s6_1));
      low = std::min(low, std::min(std::min(ins0, nb0), std::min(ins1, nb1)));
      rest_left = rest1;
      ins_left = ins1;
      n_left = n[j + 1];
      nb_left = nb1;
    }
    if (j <= last) {
      const double nb = r * nb_left + r * n_left;
      const double rest = sum[j] + nb;
      const double ins = grow * ins_left + cI * rest_left;
      const double s6 = ins + (rest + d[j]);
      cur.A[j] = ins + nb;
      sum[j] = s6;
      hi = std::max(hi, s6);
      low = std::min(low, std::min(ins, nb));
      rest_left = rest;
      ins_left = ins;
      n_left = n[j];
      nb_left = nb;
    }
    if (small || low < bound || !(hi < largest_kept)) return false;
    const double shift = blocks::renormalisation(hi);
    if (shift != 0) {
      const double f = pow2(-shift);
      scale_forward_block<Classes>(cur, first, last, f);
      rest_left *= f;
      ins_left *= f;
      n_left *= f;
      nb_left *= f;
      scale += shift;
    }
    cur.exponent[1 + b] = scale;
    left_rest = rest_left;
    left_I = ins_left;
    left_N = n_left;
    left_Nb = nb_left;
    left_exponent = scale;
  }
  return true;
}

// Derivative sums of one pass, relative to Z.
struct Sums {
  double open1 = 0, open2 = 0, cN = 0, cD = 0, cI = 0, r = 0, rr = 0;
  double start = 0, first_deletion = 0, first_insertion = 0, extend = 0;
};

struct Total {
  double mantissa, exponent;
};

// The factor that brings a product of a forward value on exponent `ef` and
// a backward one on `eb` onto the pair's probability; false when it would
// not be exact.
bool count_factor(double ef, double eb, const Total& z, double* f) {
  const double e = ef + eb - z.exponent;
  if (e > largest_count_exponent) return false;
  *f = pow2(e) / z.mantissa;
  return true;
}

template <int Classes>
void scale_backward_block(const BackwardRow& row, int first, int last, double f) {
  for (int j = first; j <= last; ++j) {
    row.M1[j] *= f;
    if (Classes == 2) row.M2[j] *= f;
    row.N[j] *= f;
    row.D[j] *= f;
    row.Na[j] *= f;
    row.I[j] *= f;
    row.Nb[j] *= f;
  }
}

// The count sums of a block, relative to Z before the block's factor.
struct BlockSums {
  double open1 = 0, open2 = 0, cN = 0, rr = 0, cD = 0, r = 0, cI = 0;
};

// Cells from .. to - 1 of a backward row: their values from the row below
// (tM_k, tN at column j + 1, tD, tNa at column j, brought onto the block's
// scale by f) and the counts of the steps down and along the diagonal out
// of the forward cells. Plain arrays, so that the loop runs in vector lanes.
template <int Classes>
ZELVO_ALWAYS_INLINE void from_below(
    int from, int to, const Odds& k, double f, const double* __restrict e1,
    const double* __restrict e2, const double* __restrict bm1, const double* __restrict bm2,
    const double* __restrict bn, const double* __restrict bdn, const double* __restrict bna,
    const double* __restrict s6, const double* __restrict fm1, const double* __restrict fm2,
    const double* __restrict fn, const double* __restrict fdl, const double* __restrict fna,
    double* __restrict m1o, double* __restrict m2o, double* __restrict no, double* __restrict d_o,
    double* __restrict nao, double* __restrict g6o, BlockSums& sums) {
  const double open1 = k.open1, open2 = Classes == 2 ? k.open2 : 0.0, r = k.r, rr = k.rr, cN = k.cN,
               cD = k.cD;
  double s_open1 = 0, s_open2 = 0, s_cN = 0, s_rr = 0, s_cD = 0, s_r = 0;
  for (int j = from; j < to; ++j) {
    const double tM1 = e1[j + 1] * bm1[j + 1] * f;
    const double tM2 = Classes == 2 ? e2[j + 1] * bm2[j + 1] * f : 0.0;
    const double tN = bn[j + 1] * f, tD = bdn[j] * f, tNa = bna[j] * f;
    const double g6 = open1 * tM1 + open2 * tM2 + cN * tN + cD * tD;
    m1o[j] = g6 + r * tM1;
    if (Classes == 2) m2o[j] = g6 + r * tM2;
    no[j] = g6 + rr * tN + r * tNa;
    d_o[j] = g6 + r * tD;
    nao[j] = g6 + r * tNa;
    g6o[j] = g6;
    s_open1 += s6[j] * tM1;
    s_cN += s6[j] * tN;
    s_cD += s6[j] * tD;
    s_rr += fn[j] * tN;
    s_r += fm1[j] * tM1 + fdl[j] * tD + (fn[j] + fna[j]) * tNa;
    if (Classes == 2) {
      s_open2 += s6[j] * tM2;
      s_r += fm2[j] * tM2;
    }
  }
  sums.open1 += s_open1;
  sums.open2 += s_open2;
  sums.cN += s_cN;
  sums.rr += s_rr;
  sums.cD += s_cD;
  sums.r += s_r;
}

// Bounds on a block of backward values (see block_scaled.h): a value read
// later below the smallest kept, one above the renormalisation band, all
// below it.
struct BlockFlags {
  long small = 0, above = 0, below_band = 1;
};

// Cells from .. to - 1: what the steps along the row add to the other
// states, given tI and tNb (bI and bNb at column j + 1, in ti[j], tnb[j]),
// the counts of those steps, and the bounds. D is not checked in the last
// row (d_bound 0), where it is 0 by the model away from the end.
template <int Classes>
ZELVO_ALWAYS_INLINE void along_row(
    int from, int to, const Odds& k, double d_bound, const double* __restrict ti,
    const double* __restrict tnb, double* __restrict m1, double* __restrict m2,
    double* __restrict n, double* __restrict na, const double* __restrict bi,
    const double* __restrict bnb, const double* __restrict bd, const double* __restrict fm1,
    const double* __restrict fm2, const double* __restrict fn, const double* __restrict fna,
    const double* __restrict fa, BlockSums& sums, BlockFlags& flags) {
  const double cI = k.cI, r = k.r;
  constexpr double bound = smallest_kept;
  constexpr double high = blocks::renormalise_above, low = blocks::renormalise_below;
  double s_cI = 0, s_r = 0;
  long small = 0, above = 0, below_band = 1;
  for (int j = from; j < to; ++j) {
    const double tI = ti[j], tNb = tnb[j];
    const double g5 = cI * tI;
    const double v1 = m1[j] + g5, va = na[j] + g5, vn = n[j] + g5 + r * tNb;
    m1[j] = v1;
    na[j] = va;
    n[j] = vn;
    double v2 = bound;
    if (Classes == 2) {
      v2 = m2[j] + g5;
      m2[j] = v2;
    }
    // fa = I + Nb: both continue at r into their own state, whose backward
    // values are equal (tI = tNb but for rounding), and N continues into Nb
    const double s5 = fm1[j] + (Classes == 2 ? fm2[j] : 0.0) + fn[j] + fna[j] + fa[j];
    s_cI += s5 * tI;
    s_r += fa[j] * tI + fn[j] * tNb;
    const double vi = bi[j], vb = bnb[j], vd = bd[j];
    small |= (v1 < bound) | (v2 < bound) | (va < bound) | (vn < bound) | (vi < bound) |
             (vb < bound) | (vd < d_bound);
    // The sum bounds the largest: a renormalisation a few times early is
    // harmless, and one comparison replaces seven.
    const double total = ((v1 + va) + (vn + vi)) + ((vb + vd) + (Classes == 2 ? v2 : 0.0));
    above |= !(total <= high);
    below_band &= total < low;
  }
  sums.cI += s_cI;
  sums.r += s_r;
  flags.small |= small;
  flags.above |= above;
  flags.below_band &= below_band;
}

#if ZELVO_HAVE_AVX512_PATH
// Columns first .. end - 1 of a backward block (whole groups of eight),
// from right to left, in one pass over the rows: per group the values from
// the row below (from_below), the recurrence of bI along the row as a scan
// over the lanes from the right,
//   bI  = (G^8, G^7, .., G) * tI + W(g6),   G = cI + r,
// with tI the value of the column to the group's right, and what it adds to
// the other states (along_row); bNb equals bI (see the loop). The count
// sums stay in vector registers until the block is done. With `edge` the
// group that ends at end - 1 holds the block's last column, whose diagonal
// lies in the block to the right (on fbd) or, unless `inside`, outside the
// table. tI comes in as the value of column end. With Unit, fb is 1.
template <int Classes, bool Unit, bool Counts>
ZELVO_TARGET_AVX512 inline void backward_groups_avx512(
    int first, int end, bool edge, bool inside, const Odds& k, double fb, double fbd, double fc,
    const double* __restrict e1, const double* __restrict e2, const BackwardRow& below,
    const ForwardRow& F, const BackwardRow& cur, double* __restrict c1, double* __restrict c2,
    double tI_in, BlockSums& sums, BlockFlags& flags) {
  const __m512d open1 = _mm512_set1_pd(k.open1), open2 = _mm512_set1_pd(k.open2);
  const __m512d cN = _mm512_set1_pd(k.cN), cD = _mm512_set1_pd(k.cD), cI = _mm512_set1_pd(k.cI);
  const __m512d r = _mm512_set1_pd(k.r), rr = _mm512_set1_pd(k.rr);
  const __m512d g1 = _mm512_set1_pd(k.g_powers[0]), g2 = _mm512_set1_pd(k.g_powers[1]);
  const __m512d g4 = _mm512_set1_pd(k.g_powers[3]);
  const __m512d g_powers = lanes::reversed_powers(k.g_powers);
  const __m512d f = _mm512_set1_pd(fb), fcv = _mm512_set1_pd(fc);
  const __m512d zero = _mm512_setzero_pd();
  __m512d s_open1 = zero, s_open2 = zero, s_cN = zero, s_rr = zero, s_cD = zero, s_r = zero,
          s_cI = zero;
  __m512d lo = _mm512_set1_pd(largest_kept);
  __mmask8 above = 0, in_band = 0;
  __m512d tI = _mm512_set1_pd(tI_in);
  for (int j = end - 8; j >= first; j -= 8) {
    const bool edge_group = edge && j + 8 == end;
    __m512d fdiag = f;
    __mmask8 diag_lanes = 0xff;
    if (edge_group) {
      if (inside) {
        fdiag = _mm512_mask_mov_pd(f, 0x80, _mm512_set1_pd(fbd));
      } else {
        diag_lanes = 0x7f;
      }
    }
    __m512d tM1 = _mm512_mul_pd(_mm512_maskz_loadu_pd(diag_lanes, e1 + j + 1),
                                _mm512_maskz_loadu_pd(diag_lanes, below.M1 + j + 1));
    __m512d tM2 = zero;
    if (Classes == 2) {
      tM2 = _mm512_mul_pd(_mm512_maskz_loadu_pd(diag_lanes, e2 + j + 1),
                          _mm512_maskz_loadu_pd(diag_lanes, below.M2 + j + 1));
    }
    __m512d tN = _mm512_maskz_loadu_pd(diag_lanes, below.N + j + 1);
    __m512d tD = _mm512_loadu_pd(below.D + j), tNa = _mm512_loadu_pd(below.Na + j);
    // With the row below on the block's scale (Unit, nearly every block)
    // only the diagonal out of the block takes a factor.
    if (!Unit || (edge_group && inside)) {
      tM1 = _mm512_mul_pd(tM1, fdiag);
      if (Classes == 2) tM2 = _mm512_mul_pd(tM2, fdiag);
      tN = _mm512_mul_pd(tN, fdiag);
    }
    if (!Unit) {
      tD = _mm512_mul_pd(tD, f);
      tNa = _mm512_mul_pd(tNa, f);
    }
    __m512d g6 = _mm512_fmadd_pd(cN, tN, _mm512_mul_pd(cD, tD));
    g6 = _mm512_fmadd_pd(open1, tM1, g6);
    if (Classes == 2) g6 = _mm512_fmadd_pd(open2, tM2, g6);
    // the forward values of the cells
    const __m512d s6 = _mm512_loadu_pd(F.S6 + j), fm1 = _mm512_loadu_pd(F.M1 + j);
    const __m512d fn = _mm512_loadu_pd(F.N + j), fd = _mm512_loadu_pd(F.D + j);
    const __m512d fna = _mm512_loadu_pd(F.Na + j), fa = _mm512_loadu_pd(F.A + j);
    const __m512d fm2 = Classes == 2 ? _mm512_loadu_pd(F.M2 + j) : zero;
    if (Counts) {
      s_open1 = _mm512_fmadd_pd(s6, tM1, s_open1);
      s_cN = _mm512_fmadd_pd(s6, tN, s_cN);
      s_cD = _mm512_fmadd_pd(s6, tD, s_cD);
      s_rr = _mm512_fmadd_pd(fn, tN, s_rr);
      s_r = _mm512_fmadd_pd(fm1, tM1, s_r);
      s_r = _mm512_fmadd_pd(fd, tD, s_r);
      s_r = _mm512_fmadd_pd(_mm512_add_pd(fn, fna), tNa, s_r);
      if (Classes == 2) {
        s_open2 = _mm512_fmadd_pd(s6, tM2, s_open2);
        s_r = _mm512_fmadd_pd(fm2, tM2, s_r);
      }
    }
    // along the row: bI, then tI of every column (that of the column to its
    // right). bNb is bI: I and Nb take the same steps out (to S6's states and,
    // with S5, into I at cI, and their own continuation at r), and both are
    // 0 past the last column, so tNb = tI as well.
    const __m512d bi = _mm512_fmadd_pd(g_powers, tI, lanes::scan_leftward(g6, g1, g2, g4));
    const __m512d ti = lanes::before(bi, tI);
    tI = lanes::first_everywhere(bi);
    const __m512d g5 = _mm512_mul_pd(cI, ti);
    const __m512d v1 = _mm512_add_pd(_mm512_fmadd_pd(r, tM1, g6), g5);
    const __m512d vd = _mm512_fmadd_pd(r, tD, g6);
    const __m512d va = _mm512_add_pd(_mm512_fmadd_pd(r, tNa, g6), g5);
    const __m512d vn = _mm512_fmadd_pd(
        r, ti, _mm512_add_pd(_mm512_fmadd_pd(r, tNa, _mm512_fmadd_pd(rr, tN, g6)), g5));
    // the visits to the match states of the cells, by the pair of residues
    if (Counts) {
      _mm512_storeu_pd(c1 + j,
                       _mm512_fmadd_pd(_mm512_mul_pd(fm1, v1), fcv, _mm512_loadu_pd(c1 + j)));
    }
    _mm512_storeu_pd(cur.M1 + j, v1);
    _mm512_storeu_pd(cur.N + j, vn);
    _mm512_storeu_pd(cur.D + j, vd);
    _mm512_storeu_pd(cur.Na + j, va);
    _mm512_storeu_pd(cur.I + j, bi);
    _mm512_storeu_pd(cur.Nb + j, bi);
    __m512d total = _mm512_add_pd(_mm512_add_pd(v1, va), _mm512_add_pd(vn, bi));
    total = _mm512_add_pd(total, _mm512_add_pd(bi, vd));
    // Every state is g6 plus values that are not negative (bI and bNb too:
    // their scans start with g6), so g6 bounds them all from below.
    lo = _mm512_min_pd(lo, g6);
    if (Classes == 2) {
      const __m512d v2 = _mm512_add_pd(_mm512_fmadd_pd(r, tM2, g6), g5);
      _mm512_storeu_pd(cur.M2 + j, v2);
      if (Counts) {
        _mm512_storeu_pd(c2 + j,
                         _mm512_fmadd_pd(_mm512_mul_pd(fm2, v2), fcv, _mm512_loadu_pd(c2 + j)));
      }
      total = _mm512_add_pd(total, v2);
    }
    // the states that continue at r into I and Nb (I + Nb and N), and S5
    if (Counts) {
      const __m512d along = _mm512_add_pd(fa, fn);
      const __m512d s5 = _mm512_add_pd(along, _mm512_add_pd(_mm512_add_pd(fm1, fm2), fna));
      s_cI = _mm512_fmadd_pd(s5, ti, s_cI);
      s_r = _mm512_fmadd_pd(along, ti, s_r);
    }
    above |= _mm512_cmp_pd_mask(total, _mm512_set1_pd(blocks::renormalise_above), _CMP_NLE_UQ);
    in_band |= _mm512_cmp_pd_mask(total, _mm512_set1_pd(blocks::renormalise_below), _CMP_NLT_UQ);
  }
  sums.open1 += _mm512_reduce_add_pd(s_open1);
  if (Classes == 2) sums.open2 += _mm512_reduce_add_pd(s_open2);
  sums.cN += _mm512_reduce_add_pd(s_cN);
  sums.rr += _mm512_reduce_add_pd(s_rr);
  sums.cD += _mm512_reduce_add_pd(s_cD);
  sums.r += _mm512_reduce_add_pd(s_r);
  sums.cI += _mm512_reduce_add_pd(s_cI);
  if (_mm512_cmp_pd_mask(lo, _mm512_set1_pd(smallest_kept), _CMP_LT_OQ) != 0) {
    // Below the bound somewhere: the states themselves decide.
    __m512d least = _mm512_set1_pd(largest_kept);
    for (int j = first; j < end; j += 8) {
      for (const double* x : {cur.M1, cur.N, cur.D, cur.Na, cur.I, cur.Nb}) {
        least = _mm512_min_pd(least, _mm512_loadu_pd(x + j));
      }
      if (Classes == 2) least = _mm512_min_pd(least, _mm512_loadu_pd(cur.M2 + j));
    }
    flags.small |= _mm512_cmp_pd_mask(least, _mm512_set1_pd(smallest_kept), _CMP_LT_OQ) != 0;
  }
  flags.above |= above != 0;
  flags.below_band &= in_band == 0;
}
#endif

// Backward row i from row i + 1 (`below`, null for the last row), with the
// counts of the steps out of the cells of forward row i. e1, e2 are the
// match odds of a_{i+1} by column; c1, c2 are the rows of match counts of
// a_i, which gain the match steps into the cells of row i.
template <int Classes, int Wide, bool Counts>
ZELVO_ALWAYS_INLINE bool backward_row(const Odds& k, const BackwardRow* below,
                                      const double* __restrict e1, const double* __restrict e2,
                                      const ForwardRow& F, const BackwardRow& cur,
                                      double* __restrict g6_row, double* __restrict c1,
                                      double* __restrict c2, const Total& z, Sums& sums,
                                      double* aligned_row, int stride) {
  const bool last_row = below == nullptr;
  const int m = k.len2;
  double right_I = 0, right_Nb = 0, right_exponent = scaled::no_exponent;
  const double open1 = k.open1, open2 = Classes == 2 ? k.open2 : 0.0, r = k.r, rr = k.rr, cN = k.cN,
               cD = k.cD, cI = k.cI;
  for (int b = k.n_blocks - 1; b >= 0; --b) {
    const int first = k.layout.first_column(b), last = k.layout.last_column(b, m);
    double scale = scaled::no_exponent;
    double below_exponent = scaled::no_exponent, diag_exponent = scaled::no_exponent;
    if (!last_row) {
      below_exponent = below->exponent[b];
      scale = below_exponent;
      if (last < m) {
        diag_exponent = below->exponent[b + 1];
        const int j = last + 1;
        double diagonal = std::max(e1[j] * below->M1[j], below->N[j]);
        if (Classes == 2) diagonal = std::max(diagonal, e2[j] * below->M2[j]);
        scale = std::max(scale, exponent_needed(diag_exponent, diagonal));
      }
    }
    if (right_I > 0 || right_Nb > 0) {
      scale = std::max(scale, exponent_needed(right_exponent, std::max(right_I, right_Nb)));
    }
    const bool seed = last_row && last == m;
    if (seed) scale = std::max(scale, 0.0);
    double fc;
    if (!count_factor(F.exponent[1 + b], scale, z, &fc)) return false;
    const double fb = pow2(below_exponent - scale), fbd = pow2(diag_exponent - scale);
    BlockSums block;
    // Columns split .. last by the loops below; on the AVX-512 path the
    // whole groups of eight from `first` run in backward_groups_avx512
    // afterwards (the last row, with the seed, runs the loops below).
    int split = first;
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Wide == 2) {
      if (!last_row && last - first + 1 >= 8) split = first + ((last - first + 1) & ~7);
    }
#endif
    if (!last_row && split <= last) {
      from_below<Classes>(split, last, k, fb, e1, e2, below->M1, below->M2, below->N, below->D,
                          below->Na, F.S6, F.M1, F.M2, F.N, F.D, F.Na, cur.M1, cur.M2, cur.N, cur.D,
                          cur.Na, g6_row, block);
      // The last column's diagonal lies in the block to the right (or
      // outside the table).
      const int j = last;
      const bool inside = last < m;
      const double tM1 = inside ? e1[j + 1] * below->M1[j + 1] * fbd : 0.0;
      const double tM2 = Classes == 2 && inside ? e2[j + 1] * below->M2[j + 1] * fbd : 0.0;
      const double tN = inside ? below->N[j + 1] * fbd : 0.0;
      const double tD = below->D[j] * fb, tNa = below->Na[j] * fb;
      const double g6 = open1 * tM1 + open2 * tM2 + cN * tN + cD * tD;
      cur.M1[j] = g6 + r * tM1;
      if (Classes == 2) cur.M2[j] = g6 + r * tM2;
      cur.N[j] = g6 + rr * tN + r * tNa;
      cur.D[j] = g6 + r * tD;
      cur.Na[j] = g6 + r * tNa;
      g6_row[j] = g6;
      const double s6 = F.S6[j];
      block.open1 += s6 * tM1;
      block.cN += s6 * tN;
      block.cD += s6 * tD;
      block.rr += F.N[j] * tN;
      block.r += F.M1[j] * tM1 + F.D[j] * tD + (F.N[j] + F.Na[j]) * tNa;
      if (Classes == 2) {
        block.open2 += s6 * tM2;
        block.r += F.M2[j] * tM2;
      }
    } else if (last_row) {
      for (int j = first; j <= last; ++j) {
        cur.M1[j] = cur.N[j] = cur.D[j] = cur.Na[j] = g6_row[j] = 0;
        if (Classes == 2) cur.M2[j] = 0;
      }
    }
    if (seed) {
      // The end: a unit of S6 at (len1, len2) is worth 1.
      const double g = pow2(-scale);
      g6_row[m] += g;
      cur.M1[m] += g;
      if (Classes == 2) cur.M2[m] += g;
      cur.N[m] += g;
      cur.D[m] += g;
      cur.Na[m] += g;
    }
    // Along the row, from right to left: with tI = bI and tNb = bNb of the
    // cell to the right,
    //   bI = (cI + r) tI + g6,   bNb = r tNb + (g6 + cI tI),
    // two recurrences of one multiply-add, two columns at a time; the rest
    // of the row reads them afterwards.
    const double fr = pow2(right_exponent - scale);
    const double tI_right = right_I * fr, tNb_right = right_Nb * fr;
    {
      // Four columns at a time: with G = cI + r,
      //   bI(j-k)  = G^(k+1) tI + sum_{l<=k} G^(k-l) g6(j-l),
      //   bNb(j-k) = r^(k+1) tNb + sum_{l<=k} r^(k-l) (g6(j-l) + cI bI(j-l+1)),
      // so that each recurrence carries one multiply-add per four columns.
      const double G = cI + r, G2 = G * G, G3 = G2 * G, G4 = G3 * G;
      const double r2 = r * r, r3 = r2 * r, r4 = r3 * r;
      double tI = tI_right, tNb = tNb_right;
      double* __restrict bi = cur.I;
      double* __restrict bnb = cur.Nb;
      const double* __restrict g6 = g6_row;
      int j = last;
      for (; j - 3 >= split; j -= 4) {
        const double w1 = G * g6[j] + g6[j - 1];
        const double w2 = G * w1 + g6[j - 2], w3 = G * w2 + g6[j - 3];
        const double bi0 = G * tI + g6[j], bi1 = G2 * tI + w1;
        const double bi2 = G3 * tI + w2, bi3 = G4 * tI + w3;
        const double a0 = g6[j] + cI * tI, a1 = g6[j - 1] + cI * bi0;
        const double a2 = g6[j - 2] + cI * bi1, a3 = g6[j - 3] + cI * bi2;
        const double x1 = r * a0 + a1, x2 = r * x1 + a2, x3 = r * x2 + a3;
        const double bnb0 = r * tNb + a0, bnb1 = r2 * tNb + x1;
        const double bnb2 = r3 * tNb + x2, bnb3 = r4 * tNb + x3;
        bi[j] = bi0;
        bi[j - 1] = bi1;
        bi[j - 2] = bi2;
        bi[j - 3] = bi3;
        bnb[j] = bnb0;
        bnb[j - 1] = bnb1;
        bnb[j - 2] = bnb2;
        bnb[j - 3] = bnb3;
        tI = bi3;
        tNb = bnb3;
      }
      for (; j >= split; --j) {
        const double bi0 = G * tI + g6[j];
        const double bnb0 = r * tNb + (g6[j] + cI * tI);
        bi[j] = bi0;
        bnb[j] = bnb0;
        tI = bi0;
        tNb = bnb0;
      }
    }
    // What the steps along the row add to the other states, their counts,
    // and the bounds. Column last + 1 holds the carry from the block to the
    // right for the moment (0 past the last column).
    const double saved_I = cur.I[last + 1], saved_Nb = cur.Nb[last + 1];
    cur.I[last + 1] = tI_right;
    cur.Nb[last + 1] = tNb_right;
    BlockFlags flags;
    along_row<Classes>(split, last + 1, k, last_row ? 0.0 : smallest_kept, cur.I + 1, cur.Nb + 1,
                       cur.M1, cur.M2, cur.N, cur.Na, cur.I, cur.Nb, cur.D, F.M1, F.M2, F.N, F.Na,
                       F.A, block, flags);
    cur.I[last + 1] = saved_I;
    cur.Nb[last + 1] = saved_Nb;
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Wide == 2) {
      if (split > first) {
        const bool edge = split > last;
        const double tI_in = edge ? tI_right : cur.I[split];
        if (fb == 1) {
          backward_groups_avx512<Classes, true, Counts>(first, split, edge, last < m, k, fb, fbd,
                                                        fc, e1, e2, *below, F, cur, c1, c2, tI_in,
                                                        block, flags);
        } else {
          backward_groups_avx512<Classes, false, Counts>(first, split, edge, last < m, k, fb, fbd,
                                                         fc, e1, e2, *below, F, cur, c1, c2, tI_in,
                                                         block, flags);
        }
      }
    }
#endif
    // The visits to the match states of the cells, by the pair of residues:
    // each visit is entered by one match step, so F M_k bM_k / Z counts the
    // match steps into the cell (the groups above add theirs in the lanes).
    if (Counts) {
      for (int j = split; j <= last; ++j) {
        c1[j] += (F.M1[j] * cur.M1[j]) * fc;
        if (Classes == 2) c2[j] += (F.M2[j] * cur.M2[j]) * fc;
      }
    }
    if (flags.small) return false;
    double hi = 1;  // within the band unless a flag says otherwise
    if (flags.above || flags.below_band) {
      hi = 0;
      for (int j = first; j <= last; ++j) {
        for (const double* x : {cur.M1, cur.N, cur.D, cur.Na, cur.I, cur.Nb}) {
          hi = std::max(hi, x[j]);
        }
        if (Classes == 2) hi = std::max(hi, cur.M2[j]);
      }
      if (!(hi < largest_kept)) return false;
    }
    if (aligned_row) {
      // The posterior of the match states of the cells, on the block's scale.
      for (int j = first; j <= last; ++j) {
        const double hom = F.M1[j] * cur.M1[j] + (Classes == 2 ? F.M2[j] * cur.M2[j] : 0.0);
        aligned_row[static_cast<std::size_t>(j - 1) * stride] = hom * fc;
      }
    }
    double tI = cur.I[first], tNb = cur.Nb[first];
    sums.open1 += block.open1 * fc;
    sums.open2 += block.open2 * fc;
    sums.cN += block.cN * fc;
    sums.rr += block.rr * fc;
    sums.cD += block.cD * fc;
    sums.cI += block.cI * fc;
    sums.r += block.r * fc;
    const double shift = blocks::renormalisation(hi);
    if (shift != 0) {
      const double f = pow2(-shift);
      scale_backward_block<Classes>(cur, first, last, f);
      tI *= f;
      tNb *= f;
      scale += shift;
    }
    cur.exponent[b] = scale;
    right_I = tI;
    right_Nb = tNb;
    right_exponent = scale;
  }
  return true;
}

// The steps out of column 0 of forward row i (i < len1), into the diagonal
// cell (i + 1, 1): the path leaves the boundary there (or at the start, for
// i = 0).
template <int Classes>
bool column_zero_counts(const Odds& k, int i, const double* e1, const double* e2,
                        const ForwardRow& F, const BackwardRow& below, const Total& z,
                        Sums& sums) {
  double f;
  if (!count_factor(F.exponent[0], below.exponent[0], z, &f)) return false;
  const double s6 = F.S6[0] * f;
  const double tM1 = e1[1] * below.M1[1];
  const double tM2 = Classes == 2 ? e2[1] * below.M2[1] : 0.0;
  const double tN = below.N[1];
  const double leave = s6 * (k.open1 * tM1 + k.open2 * tM2 + k.cN * tN);
  if (i == 0) {
    sums.start += leave;
  } else {
    sums.first_deletion += leave;
    sums.extend += (i - 1) * leave;
  }
  sums.open1 += s6 * tM1;
  sums.cN += s6 * tN;
  if (Classes == 2) sums.open2 += s6 * tM2;
  return true;
}

// The steps out of row 0 (j >= 1) into row 1.
template <int Classes>
bool row_zero_counts(const Odds& k, const double* e1, const double* e2, const ForwardRow& F,
                     const BackwardRow& below, const Total& z, Sums& sums) {
  const int m = k.len2;
  for (int j = 1; j <= m; ++j) {
    const int b = (j - 1) / k.layout.width;
    double fD, fM = 0;
    if (!count_factor(F.exponent[1 + b], below.exponent[b], z, &fD)) return false;
    double tM1 = 0, tM2 = 0, tN = 0;
    if (j < m) {
      const int bd = j / k.layout.width;
      if (!count_factor(F.exponent[1 + b], below.exponent[bd], z, &fM)) return false;
      tM1 = e1[j + 1] * below.M1[j + 1] * fM;
      if (Classes == 2) tM2 = e2[j + 1] * below.M2[j + 1] * fM;
      tN = below.N[j + 1] * fM;
    }
    const double tD = below.D[j] * fD;
    const double s6 = F.S6[j];
    const double leave = s6 * (k.open1 * tM1 + k.open2 * tM2 + k.cN * tN + k.cD * tD);
    sums.first_insertion += leave;
    sums.extend += (j - 1) * leave;
    sums.open1 += s6 * tM1;
    sums.cN += s6 * tN;
    sums.cD += s6 * tD;
    if (Classes == 2) sums.open2 += s6 * tM2;
  }
  return true;
}

struct Problem {
  const FragmentAdjointInputs* in;
  Odds k;
  Boundaries bd;
  AdjointWorkspace* w;
  const PassOptions* options;
};

void call_between_rows(const PassOptions& o) {
  if (o.between_rows) (*o.between_rows)();
}

const double* odds_row(const std::vector<double>& v, const AdjointWorkspace& w, int code, int n2) {
  return v.data() + static_cast<std::size_t>(w.slot_of_code[code]) * n2;
}

double* count_row(std::vector<double>& v, const AdjointWorkspace& w, int code, int n2) {
  return v.data() + static_cast<std::size_t>(w.slot_of_code[code]) * n2;
}

template <int Classes, int Wide>
ZELVO_ALWAYS_INLINE bool passes(const Problem& p, FragmentAdjoint* out) {
  const FragmentAdjointInputs& in = *p.in;
  const Odds& k = p.k;
  AdjointWorkspace& w = *p.w;
  const int n1 = in.len1, n2 = k.n2;
  double* aligned = p.options->aligned;
  // The forward rows, whole or checkpointed (adjoint_counts.h).
  CheckpointRows table;
  if (!checkpoint_rows(n1, forward_row_size(n2, k.n_blocks, Classes), p.options->rows,
                       w.forward_rows, w.checkpoints, &table)) {
    return false;
  }
  const auto at = [&](double* base) { return forward_row_at(base, n2, Classes); };
  const auto row = [&](int i) { return at(table.in_segment(i)); };
  const auto pass_row = [&](int i) { return at(table.in_pass(i)); };
  const auto e1_of = [&](int i) { return odds_row(w.odds1, w, in.seq1[i - 1], n2); };
  const auto e2_of = [&](int i) {
    return Classes == 2 ? odds_row(w.odds2, w, in.seq1[i - 1], n2) : nullptr;
  };
  if (!forward_first_row(k, p.bd, pass_row(0))) return false;
  for (int i = 1; i <= n1; ++i) {
    call_between_rows(*p.options);
    // Only the rows that are kept (the whole table, or the checkpoints) are
    // read by the backward pass; the others feed the next row alone.
    const bool kept = table.whole || table.kept(i) != nullptr;
    const bool done =
        kept ? forward_row<Classes, true, Wide, true>(k, i, p.bd, e1_of(i), e2_of(i),
                                                       pass_row(i - 1), pass_row(i))
             : forward_row<Classes, true, Wide, false>(k, i, p.bd, e1_of(i), e2_of(i),
                                                        pass_row(i - 1), pass_row(i));
    if (!done) return false;
  }
  const ForwardRow end = pass_row(n1);
  const Total z{end.S6[in.len2], end.exponent[k.n_blocks]};
  if (!(z.mantissa > 0) || !std::isfinite(z.mantissa)) return false;

  BackwardRow below = backward_row_at(w.backward[0], n2, k.n_blocks);
  BackwardRow cur = backward_row_at(w.backward[1], n2, k.n_blocks);
  double* g6_row = row_buffer_for_groups(w.scratch, n2);
  const std::size_t cells = w.codes.size() * n2;
  std::fill(w.counts1.begin(), w.counts1.begin() + cells, 0.0);
  if (Classes == 2) std::fill(w.counts2.begin(), w.counts2.begin() + cells, 0.0);
  const auto c1_of = [&](int i) { return count_row(w.counts1, w, in.seq1[i - 1], n2); };
  const auto c2_of = [&](int i) {
    return Classes == 2 ? count_row(w.counts2, w, in.seq1[i - 1], n2) : nullptr;
  };
  Sums sums;
  // Rows held_from .. held_from + K - 1 are in the segment (all of them for
  // a whole table); each segment is recomputed from its checkpoint when the
  // backward pass reaches it, the one of row len1 first.
  int held_from = table.whole ? 0 : n1 + 1;
  for (int i = n1; i >= 1; --i) {
    if (i < held_from) {
      held_from = table.segment_start(i);
      for (int r = held_from + 1; r <= i; ++r) {
        call_between_rows(*p.options);
        // the same operations on the same numbers as the forward pass: the
        // bounds held there
        forward_row<Classes, false, Wide>(k, r, p.bd, e1_of(r), e2_of(r), row(r - 1), row(r));
      }
    }
    call_between_rows(*p.options);
    const bool last = i == n1;
    const ForwardRow F = row(i);
    if (!last &&
        !column_zero_counts<Classes>(k, i, e1_of(i + 1), e2_of(i + 1), F, below, z, sums)) {
      return false;
    }
    const BackwardRow* from = last ? nullptr : &below;
    const double* e1 = last ? nullptr : e1_of(i + 1);
    const double* e2 = last ? nullptr : e2_of(i + 1);
    // An alignment needs the posteriors of the cells alone, not the counts.
    const bool done =
        aligned ? backward_row<Classes, Wide, false>(k, from, e1, e2, F, cur, g6_row, c1_of(i),
                                                     c2_of(i), z, sums, aligned + (i - 1), n1)
                : backward_row<Classes, Wide, true>(k, from, e1, e2, F, cur, g6_row, c1_of(i),
                                                    c2_of(i), z, sums, nullptr, n1);
    if (!done) return false;
    std::swap(below, cur);
  }
  const ForwardRow F0 = row(0);
  if (!column_zero_counts<Classes>(k, 0, e1_of(1), e2_of(1), F0, below, z, sums) ||
      !row_zero_counts<Classes>(k, e1_of(1), e2_of(1), F0, below, z, sums)) {
    return false;
  }

  const double background =
      log_background(in.seq1, in.len1, in.seq2, in.len2, in.pi, in.n, w.tally);
  out->negloglik = -(scaled::to_log(z.mantissa, z.exponent) + background);
  out->open1 = sums.open1;
  out->open2 = sums.open2;
  out->cN = sums.cN;
  out->cD = sums.cD;
  out->cI = sums.cI;
  out->r = sums.r;
  out->rr = sums.rr;
  out->E0 = sums.start;
  out->first_deletion = sums.first_deletion;
  out->first_insertion = sums.first_insertion;
  out->extend = sums.extend;
  const std::size_t nn = static_cast<std::size_t>(in.n) * in.n;
  out->emitted1.assign(nn, 0.0);
  out->emitted2.assign(Classes == 2 ? nn : 0, 0.0);
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const std::size_t a = static_cast<std::size_t>(w.codes[s]);
    for (int j = 1; j <= in.len2; ++j) {
      const std::size_t ab = a * in.n + in.seq2[j - 1];
      out->emitted1[ab] += w.counts1[s * n2 + j];
      if (Classes == 2) out->emitted2[ab] += w.counts2[s * n2 + j];
    }
  }
  return std::isfinite(out->negloglik);
}

bool passes_plain(const Problem& p, FragmentAdjoint* out) {
  return p.in->classes == 2 ? passes<2, 0>(p, out) : passes<1, 0>(p, out);
}

#if ZELVO_HAVE_AVX2_PATH
ZELVO_TARGET_AVX2_FMA bool passes_avx2(const Problem& p, FragmentAdjoint* out) {
  return p.in->classes == 2 ? passes<2, 1>(p, out) : passes<1, 1>(p, out);
}
#endif

#if ZELVO_HAVE_AVX512_PATH
ZELVO_TARGET_AVX512 bool passes_avx512(const Problem& p, FragmentAdjoint* out) {
  return p.in->classes == 2 ? passes<2, 2>(p, out) : passes<1, 2>(p, out);
}
#endif

bool run_passes(const Problem& p, KernelPath path, FragmentAdjoint* out) {
#if ZELVO_HAVE_AVX512_PATH
  // The forward rows in AVX-512 scans; the backward rows run their AVX2/FMA
  // loops compiled for the wider unit.
  if (runs(path, KernelPath::avx512) && p.k.scans_usable) return passes_avx512(p, out);
#endif
#if ZELVO_HAVE_AVX2_PATH
  return runs(path, KernelPath::avx2_fma) ? passes_avx2(p, out) : passes_plain(p, out);
#else
  (void)path;
  return passes_plain(p, out);
#endif
}

bool usable_or_zero(double w) { return w == 0 || blocks::usable_weight(w); }

bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

// The match odds per code of seq1 and column; false when one is outside the
// blocks' range.
bool prepare_odds(const FragmentAdjointInputs& in, AdjointWorkspace& w) {
  const int n2 = in.len2 + 1;
  index_residues(in.seq1, in.len1, static_cast<std::size_t>(in.n), w.slot_of_code, w.codes);
  const std::size_t cells = w.codes.size() * n2;
  row_buffer(w.counts1, cells);
  double* odds1 = row_buffer(w.odds1, cells);
  double* odds2 = in.classes == 2 ? row_buffer(w.odds2, cells) : nullptr;
  if (in.classes == 2) row_buffer(w.counts2, cells);
  for (int i = 0; i < in.len1; ++i) {
    if (!blocks::usable_weight(in.pi[in.seq1[i]])) return false;
  }
  for (int j = 0; j < in.len2; ++j) {
    if (!blocks::usable_weight(in.pi[in.seq2[j]])) return false;
  }
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const int a = w.codes[s];
    odds1[s * n2] = 0;
    if (odds2) odds2[s * n2] = 0;
    for (int j = 1; j <= in.len2; ++j) {
      const int b = in.seq2[j - 1];
      const double background = in.pi[a] * in.pi[b];
      const std::size_t ab = static_cast<std::size_t>(a) * in.n + b;
      odds1[s * n2 + j] = in.emit1[ab] / background;
      if (!blocks::usable_weight(odds1[s * n2 + j])) return false;
      if (odds2) {
        odds2[s * n2 + j] = in.emit2[ab] / background;
        if (!blocks::usable_weight(odds2[s * n2 + j])) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool fragment_adjoint(const FragmentAdjointInputs& in, AdjointWorkspace& work, KernelPath path,
                      FragmentAdjoint* out, const PassOptions& options) {
  if (in.len1 == 0 || in.len2 == 0) return false;
  Problem p;
  p.in = &in;
  p.w = &work;
  p.options = &options;
  Odds& k = p.k;
  k.open1 = in.open1;
  k.open2 = in.classes == 2 ? in.open2 : 0.0;
  k.cN = in.cN;
  k.cD = in.cD;
  k.cI = in.cI;
  k.r = in.r;
  k.rr = in.rr;
  // Blocks as wide as the value kernels take (128 columns where the same
  // bound on a block's span allows, blocks::fragment_gap_decay): the
  // bookkeeping of a block is a large part of the passes' time beside the
  // vector loops.
  k.layout = blocks::value_layout_for(blocks::fragment_gap_decay(in.cD, in.cI, in.r));
  k.len1 = in.len1;
  k.len2 = in.len2;
  k.n2 = in.len2 + 1;
  k.n_blocks = k.layout.count(in.len2);
  const bool usable = usable_or_zero(k.open1) && usable_or_zero(k.open2) &&
                      (k.open1 > 0 || k.open2 > 0) && blocks::usable_weight(k.cN) &&
                      blocks::usable_weight(k.cD) && blocks::usable_weight(k.cI) &&
                      blocks::usable_weight(k.r) && blocks::usable_weight(k.rr) && k.r < 1 &&
                      positive_finite(in.E0) && positive_finite(in.first_deletion) &&
                      positive_finite(in.first_insertion) && positive_finite(in.extend);
  if (!usable || !prepare_odds(in, work)) return false;
  p.bd = Boundaries{std::log(in.E0), std::log(in.first_deletion), std::log(in.first_insertion),
                    std::log(in.extend)};
  {
    const double g = k.cI + k.r;
    k.r_powers[0] = k.r;
    k.g_powers[0] = g;
    for (int l = 1; l < 8; ++l) {
      k.r_powers[l] = k.r_powers[l - 1] * k.r;
      k.g_powers[l] = k.g_powers[l - 1] * g;
    }
    // r^8 and (cI + r)^8 normal: r at least 2^-100, cI + r at most 2^100
    k.scans_usable = k.r >= 0x1p-100 && g <= 0x1p100;
  }
  if (run_passes(p, path, out)) return true;
  // As in the value kernels: the blocks the extension weight alone allows
  // when the wider ones fail.
  const blocks::Layout narrow = blocks::layout_for(in.r);
  if (narrow.width >= k.layout.width) return false;
  k.layout = narrow;
  k.n_blocks = narrow.count(in.len2);
  return run_passes(p, path, out);
}

}  // namespace zelvo
