// The fragment recursion (fragment_fast.cpp, fragment_steps.h) in
// block-scaled odds (block_scaled.h). Divided by the background
// probability of the residues consumed, the steps into cell (i, j) read
//   M_k(i,j) = (open_k S6 + r M_k)(i-1,j-1) * S_k(a_i,b_j) / pi(b_j)
//   N(i,j)   = (cN S6 + r r N)(i-1,j-1)
//   D(i,j)   = (cD S6 + r D)(i-1,j)
//   Na(i,j)  = r (N + Na)(i-1,j)
//   I(i,j)   = (cI S5 + r I)(i,j-1)
//   Nb(i,j)  = r (N + Nb)(i,j-1)
// so that only the match states keep a weight per residue pair. That
// weight takes the opening weight in: the match step is
//   M_k(i,j) = (S6 + (r / open_k) M_k)(i-1,j-1) * open_k S_k(a_i,b_j) / pi(b_j),
// one multiply-add and one multiply. Both factors are products of two
// usable weights (block_scaled.h) or their quotient, each of which a double
// holds with room to spare; r / open_k multiplies only a stored value.
//
// A block of a row takes two passes. The first computes the states fed by
// the row above (M_k, N, D, Na), with no dependency between columns: it
// runs in vector lanes. The second adds I and Nb, recurrences along the row
// of one multiply-add each, and the sums. The first column of a block reads
// its diagonal from the block to the left, which has its own exponent: it
// is done apart, on scaled copies.
//
// On the AVX-512 path both passes run in one loop, eight columns to a
// vector, and the two recurrences of the second pass run as scans: in the
// lanes of a group, with x the inputs of a recurrence y(j) = c y(j-1) + x(j),
//   y = (c, c^2, .., c^8) * carry + V,   V_k = sum_{l<=k} c^(k-l) x_l,
// V by three shifted multiply-adds (by 1, 2 and 4 lanes, with c, c^2 and
// c^4), and the carry to the next group c^8 carry + V_7: one multiply-add
// per eight cells on each chain, Nb's and I's, where the scalar loop has
// one per cell. The scans cost more operations than the recurrences, but
// they run eight to a vector, and the two chains no longer bound the loop.
//
// Exactness (block_scaled.h) asks every value the recursion reads to be at
// least 2^-900 of its block's scale. Here every state is read (its own
// continuation), so every state of every cell is checked, except the three
// that are exactly 0 by the model: Na in row 1 (nothing to continue from
// row 0), I and Nb in column 1 (column 0 holds deletions only).
// clang-format off
#include "models/vectorised_rows.h"  // first: its options cover the code below
// clang-format on

#include <cmath>
#include <utility>

#include "models/block_scaled.h"
#include "models/fast_support.h"
#include "models/fragment_paths.h"
#include "models/kernel_path.h"
#include "models/lane_scans.h"
#include "models/row_check.h"
#include "numeric/logspace.h"
#if ZELVO_HAVE_AVX512_PATH
#include <immintrin.h>
#endif

namespace zelvo {

namespace {

using scaled::exponent_of;
using scaled::pow2;

struct OddsSteps {
  double open1, open2, cD, cI, cN, r, rr;
  blocks::Layout layout;    // see blocks::fragment_gap_decay
  double extend1, extend2;  // r / open_k
};

struct BlockRow {
  double *sum, *M1, *M2, *D, *N, *Na;  // sum: S6 (in the first pass the diagonal
                                       // and upper states' part of S5)
  double* exponent;                    // one per block
  double exponent0;                    // of column 0
};

BlockRow block_row(FragmentWorkspace::Row& row, int n, int n_blocks, int classes) {
  return {row_buffer_for_groups(row.sum, n),
          row_buffer_for_groups(row.M1, n),
          classes == 2 ? row_buffer_for_groups(row.M2, n) : nullptr,
          row_buffer_for_groups(row.D, n),
          row_buffer_for_groups(row.N, n),
          row_buffer_for_groups(row.Na, n),
          row_buffer(row.exponent, n_blocks),
          0};
}

// The predecessors of a cell in the row above.
struct Diagonal {
  double sum, M1, M2, N;
};
struct Above {
  double sum, D, N, Na;
};

// The states of one cell fed by the row above; writes them to column j of
// `cur` with their part of S5 in cur.sum, and returns whether one of them
// (Na too unless `first_row`) is below the bound.
template <int Classes>
ZELVO_ALWAYS_INLINE bool from_above(const OddsSteps& k, double e1, double e2, const Diagonal& g,
                                    const Above& u, bool first_row, const BlockRow& cur, int j) {
  const double m1 = (g.sum + k.extend1 * g.M1) * e1;
  const double m2 = Classes == 2 ? (g.sum + k.extend2 * g.M2) * e2 : 0.0;
  const double n = k.cN * g.sum + k.rr * g.N;
  const double d = k.cD * u.sum + k.r * u.D;
  const double na = k.r * (u.N + u.Na);
  cur.M1[j] = m1;
  if (Classes == 2) cur.M2[j] = m2;
  cur.N[j] = n;
  cur.D[j] = d;
  cur.Na[j] = na;
  cur.sum[j] = m1 + m2 + n + na;
  constexpr double bound = blocks::smallest_read;
  const bool small = (m1 < bound) | (Classes == 2 && m2 < bound) | (n < bound) | (d < bound);
  return small | (!first_row & (na < bound));
}

// The first pass over columns first + 1 .. last of a row (the first column
// reads a diagonal from the block to its left and is done apart). Plain
// arrays and local weights, so that the loop runs in vector lanes. True when
// a state is below the bound.
template <int Classes>
ZELVO_ALWAYS_INLINE bool first_pass(int first, int last, const OddsSteps& k,
                                    const double* __restrict e1, const double* __restrict e2,
                                    const double* __restrict s, const double* __restrict m1_up,
                                    const double* __restrict m2_up, const double* __restrict d_up,
                                    const double* __restrict n_up, const double* __restrict na_up,
                                    double* __restrict part, double* __restrict m1_out,
                                    double* __restrict m2_out, double* __restrict n_out,
                                    double* __restrict d_out, double* __restrict na_out,
                                    bool first_row) {
  const double extend1 = k.extend1, extend2 = k.extend2, cN = k.cN, cD = k.cD, r = k.r, rr = k.rr;
  constexpr double bound = blocks::smallest_read;
  // Na of row 1 is 0 by the model: its check is switched off.
  const double na_bound = first_row ? 0.0 : bound;
  long small = 0;
  for (int j = first + 1; j <= last; ++j) {
    const double m1 = (s[j - 1] + extend1 * m1_up[j - 1]) * e1[j];
    const double m2 = Classes == 2 ? (s[j - 1] + extend2 * m2_up[j - 1]) * e2[j] : 0.0;
    const double n = cN * s[j - 1] + rr * n_up[j - 1];
    const double d = cD * s[j] + r * d_up[j];
    const double na = r * (n_up[j] + na_up[j]);
    m1_out[j] = m1;
    if (Classes == 2) m2_out[j] = m2;
    n_out[j] = n;
    d_out[j] = d;
    na_out[j] = na;
    part[j] = m1 + m2 + n + na;
    small |=
        (m1 < bound) | (Classes == 2 && m2 < bound) | (n < bound) | (d < bound) | (na < na_bound);
  }
  return small != 0;
}

// What the second pass carries from a cell to the next one on its right.
struct Left {
  double S5, I, N, Nb;
};

// The second pass: I and Nb along the row, then the sums. With P the part
// of S5 from the first pass and R = P + Nb, the steps read
//   Nb(j) = r Nb(j-1) + r N(j-1),   I(j) = (cI + r) I(j-1) + cI R(j-1),
// two recurrences of one multiply-add each. Two columns at a time,
//   Nb(j+1) = r^2 Nb(j-1) + (r^2 N(j-1) + r N(j)),
//   I(j+1)  = (cI + r)^2 I(j-1) + ((cI + r) cI R(j-1) + cI R(j)),
// so that what is carried from pair to pair is one multiply-add per two
// columns and the rest hangs off it. `checked_from` is the first column
// whose I and Nb are checked (2 in block 0: column 1 has none). Writes the
// largest S6 and returns whether I or Nb was small.
ZELVO_ALWAYS_INLINE bool second_pass(int first, int last, int checked_from, const OddsSteps& k,
                                     Left& left, double* __restrict sum, const double* __restrict d,
                                     const double* __restrict n, double* largest) {
  constexpr double bound = blocks::smallest_read;
  const double cI = k.cI, r = k.r, grow = k.cI + k.r;
  const double r2 = r * r, grow2 = grow * grow, grow_cI = grow * cI;
  // The smallest I and Nb and the largest S6 of the block (a running
  // minimum costs less here than the comparisons the first pass uses).
  double lo = blocks::largest_value, hi = 0;
  double rest_left = left.S5 - left.I;  // R(j-1)
  double i_left = left.I, n_left = left.N, nb_left = left.Nb;
  int j = first;
  if (j < checked_from) {  // column 1: I and Nb are 0, with nothing on their left
    const double part = sum[j];
    sum[j] = part + d[j];
    hi = sum[j];
    rest_left = part;
    n_left = n[j];
    ++j;
  }
  for (; j + 1 <= last; j += 2) {
    const double nb0 = r * nb_left + r * n_left;
    const double nb1 = r2 * nb_left + (r2 * n_left + r * n[j]);
    const double rest0 = sum[j] + nb0, rest1 = sum[j + 1] + nb1;
    const double ins0 = grow * i_left + cI * rest_left;
    const double ins1 = grow2 * i_left + (grow_cI * rest_left + cI * rest0);
    const double s6_0 = ins0 + (rest0 + d[j]), s6_1 = ins1 + (rest1 + d[j + 1]);
    sum[j] = s6_0;
    sum[j + 1] = s6_1;
    hi = std::max(hi, std::max(s6_0, s6_1));
    lo = std::min(lo, std::min(std::min(ins0, nb0), std::min(ins1, nb1)));
    rest_left = rest1;
    i_left = ins1;
    n_left = n[j + 1];
    nb_left = nb1;
  }
  if (j <= last) {
    const double nb = r * nb_left + r * n_left;
    const double rest = sum[j] + nb;
    const double ins = grow * i_left + cI * rest_left;
    const double s6 = ins + (rest + d[j]);
    sum[j] = s6;
    hi = std::max(hi, s6);
    lo = std::min(lo, std::min(ins, nb));
    rest_left = rest;
    i_left = ins;
    n_left = n[j];
    nb_left = nb;
  }
  left = Left{rest_left + i_left, i_left, n_left, nb_left};
  *largest = hi;
  return !(lo >= bound);
}

#if ZELVO_HAVE_AVX512_PATH
// The weights of the AVX-512 block as vectors, built once per call. g is
// cI + r, the factor of I's recurrence.
struct Avx512Steps {
  __m512d extend1, extend2, cD, cI, cN, r, rr;
  __m512d r_powers, g_powers;  // c, c^2, .., c^8
  __m512d r2, r4, g1, g2, g4;
  double r8, g8;
};

// Whether the scans keep their powers normal: c^8 must be neither
// subnormal nor near overflow (r < 1, so only g can be large).
inline bool scans_usable(const OddsSteps& k) {
  const double g = k.cI + k.r;
  return k.r >= 0x1p-100 && g <= 0x1p100;
}

ZELVO_TARGET_AVX512 inline Avx512Steps avx512_steps(const OddsSteps& k) {
  double pr[8], pg[8];
  const double g = k.cI + k.r;
  pr[0] = k.r;
  pg[0] = g;
  for (int l = 1; l < 8; ++l) {
    pr[l] = pr[l - 1] * k.r;
    pg[l] = pg[l - 1] * g;
  }
  Avx512Steps s;
  s.extend1 = _mm512_set1_pd(k.extend1);
  s.extend2 = _mm512_set1_pd(k.extend2);
  s.cD = _mm512_set1_pd(k.cD);
  s.cI = _mm512_set1_pd(k.cI);
  s.cN = _mm512_set1_pd(k.cN);
  s.r = _mm512_set1_pd(k.r);
  s.rr = _mm512_set1_pd(k.rr);
  s.r_powers = _mm512_loadu_pd(pr);
  s.g_powers = _mm512_loadu_pd(pg);
  s.r2 = _mm512_set1_pd(pr[1]);
  s.r4 = _mm512_set1_pd(pr[3]);
  s.g1 = _mm512_set1_pd(g);
  s.g2 = _mm512_set1_pd(pg[1]);
  s.g4 = _mm512_set1_pd(pg[3]);
  s.r8 = pr[7];
  s.g8 = pg[7];
  return s;
}

// Whether every lane is at least the bound (false for NaN).
ZELVO_TARGET_AVX512 inline bool all_at_least(__m512d x, double bound) {
  return _mm512_cmp_pd_mask(x, _mm512_set1_pd(bound), _CMP_GE_OQ) == 0xff;
}

// The largest S6 of a block from its per-lane maxima. next_row needs it
// exactly only when the block is to be renormalised or fails; any other
// block answers as its largest would with 1, without the reduction across
// the lanes.
ZELVO_TARGET_AVX512 inline double largest_of(__m512d hi) {
  const __mmask8 not_above =
      _mm512_cmp_pd_mask(hi, _mm512_set1_pd(blocks::renormalise_above), _CMP_LE_OQ);
  const __mmask8 not_below =
      _mm512_cmp_pd_mask(hi, _mm512_set1_pd(blocks::renormalise_below), _CMP_GE_OQ);
  if (not_above == 0xff && not_below != 0) return 1;
  return _mm512_reduce_max_pd(hi);
}

// Both passes over columns first .. last (at least eight) of a row, eight
// columns to a vector, the last last - first + 1 mod 8 columns by the
// scalar passes. `diag_in` is the first column's diagonal, scaled to the
// block; `left` what comes in from the left, scaled, and on return what
// goes out to the right. Writes the largest S6 and returns whether a state
// was below the bound.
//
// A group's steps form a chain of some thirty dependent operations (the
// states from the row above, their sum, Nb's scan, R, I's scan, S6), more
// than the processor looks ahead past: each turn of the loop takes the
// first half of one group (up to R) and the second half (I and S6) of the
// group before it, so that two independent halves sit side by side. The
// carries stay in every lane of a vector (c^8 carry + V_7 broadcast),
// which takes fewer shuffles than a scalar carry.
template <int Classes>
ZELVO_TARGET_AVX512 inline bool block_avx512(int first, int last, int checked_from,
                                             const OddsSteps& k, const Avx512Steps& s,
                                             const double* __restrict e1,
                                             const double* __restrict e2, const BlockRow& prev,
                                             const BlockRow& cur, const Diagonal& diag_in,
                                             bool first_row, Left& left, double* largest) {
  const __m512d large = _mm512_set1_pd(blocks::largest_value);
  const __m512d r8 = _mm512_set1_pd(s.r8), g8 = _mm512_set1_pd(s.g8);
  __m512d lo_above = large, lo_na = large, lo_left = large, hi = _mm512_setzero_pd();
  __m512d n_before = _mm512_set1_pd(left.N), nb_carry = _mm512_set1_pd(left.Nb);
  __m512d i_carry = _mm512_set1_pd(left.I);
  const int end = first + ((last - first + 1) & ~7);  // past the last whole group
  // Column 1 of block 0 has no I and Nb (0 by the model): their check is off.
  const __mmask8 checked_first = first < checked_from ? 0xfe : 0xff;
  // The first half of group j: M_k, N, D, Na (stored), Nb; returns R = P + Nb.
  auto first_half = [&](int j) __attribute__((always_inline)) ZELVO_TARGET_AVX512 {
    __m512d s_d = _mm512_loadu_pd(prev.sum + j - 1), m1_d = _mm512_loadu_pd(prev.M1 + j - 1);
    __m512d m2_d = Classes == 2 ? _mm512_loadu_pd(prev.M2 + j - 1) : _mm512_setzero_pd();
    __m512d n_d = _mm512_loadu_pd(prev.N + j - 1);
    if (j == first) {
      s_d = _mm512_mask_mov_pd(s_d, 1, _mm512_set1_pd(diag_in.sum));
      m1_d = _mm512_mask_mov_pd(m1_d, 1, _mm512_set1_pd(diag_in.M1));
      if (Classes == 2) m2_d = _mm512_mask_mov_pd(m2_d, 1, _mm512_set1_pd(diag_in.M2));
      n_d = _mm512_mask_mov_pd(n_d, 1, _mm512_set1_pd(diag_in.N));
    }
    const __m512d s_u = _mm512_loadu_pd(prev.sum + j), d_u = _mm512_loadu_pd(prev.D + j);
    const __m512d n_u = _mm512_loadu_pd(prev.N + j), na_u = _mm512_loadu_pd(prev.Na + j);
    // match, replacement, delete, replacement-delete
    const __m512d m1 =
        _mm512_mul_pd(_mm512_fmadd_pd(s.extend1, m1_d, s_d), _mm512_loadu_pd(e1 + j));
    __m512d m2 = _mm512_setzero_pd();
    if (Classes == 2) {
      m2 = _mm512_mul_pd(_mm512_fmadd_pd(s.extend2, m2_d, s_d), _mm512_loadu_pd(e2 + j));
    }
    const __m512d n = _mm512_fmadd_pd(s.cN, s_d, _mm512_mul_pd(s.rr, n_d));
    const __m512d d = _mm512_fmadd_pd(s.cD, s_u, _mm512_mul_pd(s.r, d_u));
    const __m512d na = _mm512_mul_pd(s.r, _mm512_add_pd(n_u, na_u));
    _mm512_storeu_pd(cur.M1 + j, m1);
    if (Classes == 2) _mm512_storeu_pd(cur.M2 + j, m2);
    _mm512_storeu_pd(cur.N + j, n);
    _mm512_storeu_pd(cur.D + j, d);
    _mm512_storeu_pd(cur.Na + j, na);
    __m512d part = _mm512_add_pd(m1, n);
    __m512d low = _mm512_min_pd(_mm512_min_pd(m1, n), d);
    if (Classes == 2) {
      part = _mm512_add_pd(part, m2);
      low = _mm512_min_pd(low, m2);
    }
    part = _mm512_add_pd(part, na);
    lo_above = _mm512_min_pd(lo_above, low);
    lo_na = _mm512_min_pd(lo_na, na);
    // replacement-insert: Nb(j) = r Nb(j-1) + r N(j-1)
    const __m512d v_nb =
        lanes::scan(_mm512_mul_pd(s.r, lanes::after(n, n_before)), s.r, s.r2, s.r4);
    const __m512d nb = _mm512_fmadd_pd(s.r_powers, nb_carry, v_nb);
    nb_carry = _mm512_fmadd_pd(r8, nb_carry, lanes::last_everywhere(v_nb));
    lo_left = _mm512_mask_min_pd(lo_left, j == first ? checked_first : 0xff, lo_left, nb);
    n_before = n;
    return _mm512_add_pd(part, nb);
  };
  // The second half of group j: insert, I(j) = g I(j-1) + cI R(j-1), and
  // S6 = I + R + D.
  auto second_half = [&](int j, __m512d rest, __m512d rest_before) __attribute__((always_inline))
  ZELVO_TARGET_AVX512 {
    const __m512d v_i =
        lanes::scan(_mm512_mul_pd(s.cI, lanes::after(rest, rest_before)), s.g1, s.g2, s.g4);
    const __m512d ins = _mm512_fmadd_pd(s.g_powers, i_carry, v_i);
    i_carry = _mm512_fmadd_pd(g8, i_carry, lanes::last_everywhere(v_i));
    const __m512d s6 = _mm512_add_pd(ins, _mm512_add_pd(rest, _mm512_loadu_pd(cur.D + j)));
    _mm512_storeu_pd(cur.sum + j, s6);
    hi = _mm512_max_pd(hi, s6);
    lo_left = _mm512_mask_min_pd(lo_left, j == first ? checked_first : 0xff, lo_left, ins);
  };
  __m512d rest_before = _mm512_set1_pd(left.S5 - left.I);  // R of the column before
  __m512d rest = first_half(first);
  for (int j = first + 8; j < end; j += 8) {
    const __m512d next = first_half(j);
    second_half(j - 8, rest, rest_before);
    rest_before = rest;
    rest = next;
  }
  second_half(end - 8, rest, rest_before);
  const double i_left = _mm512_cvtsd_f64(i_carry);
  left = Left{lanes::last_lane(rest) + i_left, i_left, lanes::last_lane(n_before),
              _mm512_cvtsd_f64(nb_carry)};
  bool small = !all_at_least(lo_above, blocks::smallest_read) ||
               (!first_row && !all_at_least(lo_na, blocks::smallest_read)) ||
               !all_at_least(lo_left, blocks::smallest_read);
  *largest = largest_of(hi);
  if (end <= last) {
    small =
        first_pass<Classes>(end - 1, last, k, e1, e2, prev.sum, prev.M1, prev.M2, prev.D, prev.N,
                            prev.Na, cur.sum, cur.M1, cur.M2, cur.N, cur.D, cur.Na, first_row) ||
        small;
    double tail_largest;
    small = second_pass(end, last, checked_from, k, left, cur.sum, cur.D, cur.N, &tail_largest) ||
            small;
    *largest = std::max(*largest, tail_largest);
  }
  return small;
}
#endif

// What a path's block kernel takes beside the steps, built once per call
// (only the AVX-512 one takes anything).
struct NoPathSteps {};
template <int Wide>
struct PathSteps {
  using type = NoPathSteps;
  static type make(const OddsSteps&) { return {}; }
};
#if ZELVO_HAVE_AVX512_PATH
template <>
struct PathSteps<2> {
  using type = Avx512Steps;
  ZELVO_TARGET_AVX512 static type make(const OddsSteps& k) { return avx512_steps(k); }
};
#endif

template <int Classes>
void scale_columns(const BlockRow& row, int first, int last, double f) {
  for (int j = first; j <= last; ++j) {
    row.sum[j] *= f;
    row.M1[j] *= f;
    if (Classes == 2) row.M2[j] *= f;
    row.D[j] *= f;
    row.N[j] *= f;
    row.Na[j] *= f;
  }
}

// Row i from row i-1, block by block; false when a block leaves the range.
template <int Classes, int Wide>
ZELVO_ALWAYS_INLINE bool next_row(int len2, blocks::Layout layout, const OddsSteps& k,
                                  const typename PathSteps<Wide>::type& path_steps,
                                  const double* e1, const double* e2, bool first_row,
                                  BlockRow& prev, BlockRow& cur) {
  Left left{0, 0, 0, 0};  // column 0 holds D only
  double left_exponent = scaled::no_exponent;
  const int n_blocks = layout.count(len2);
  for (int b = 0; b < n_blocks; ++b) {
    const int first = layout.first_column(b), last = layout.last_column(b, len2);
    const double diag_exponent = b == 0 ? prev.exponent0 : prev.exponent[b - 1];
    double scale = prev.exponent[b];
    // What comes in from the left must not be far above the block's scale:
    // otherwise the block moves to the scale of its incoming values.
    const double diag_sum = prev.sum[first - 1];
    double lead = scaled::no_exponent;
    if (diag_sum > 0) lead = diag_exponent + exponent_of(diag_sum) - scale;
    if (left.S5 > 0) lead = std::max(lead, left_exponent + exponent_of(left.S5) - scale);
    if (lead > 100) {
      scale_columns<Classes>(prev, first, last, pow2(-lead));
      scale += lead;
      prev.exponent[b] = scale;
    }
    const int c = first - 1;
    // Past block 0 every value read from the left is positive, except the
    // states of row 0 (the start's row holds S6 alone): one below the normal
    // range was flushed.
    if (b > 0) {
      const double gap = diag_exponent - scale;
      bool flushed = blocks::flushed_across(diag_sum, gap);
      if (!first_row) {
        flushed = flushed || blocks::flushed_across(prev.M1[c], gap) ||
                  (Classes == 2 && blocks::flushed_across(prev.M2[c], gap)) ||
                  blocks::flushed_across(prev.N[c], gap);
      }
      const double left_gap = left_exponent - scale;
      flushed = flushed || blocks::flushed_across(left.S5, left_gap) ||
                blocks::flushed_across(left.I, left_gap) ||
                blocks::flushed_across(left.N, left_gap) ||
                blocks::flushed_across(left.Nb, left_gap);
      if (flushed) return false;
    }
    const double f_diag = pow2(diag_exponent - scale), f_left = pow2(left_exponent - scale);
    const Diagonal diag_in{diag_sum * f_diag, prev.M1[c] * f_diag,
                           Classes == 2 ? prev.M2[c] * f_diag : 0.0, prev.N[c] * f_diag};
    left = Left{left.S5 * f_left, left.I * f_left, left.N * f_left, left.Nb * f_left};
    bool small = false, done = false;
    double largest;
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Wide == 2) {
      if (last - first >= 7) {
        small = block_avx512<Classes>(first, last, b == 0 ? 2 : first, k, path_steps, e1, e2, prev,
                                      cur, diag_in, first_row, left, &largest);
        done = true;
      }
    }
#endif
    if (!done) {
      (void)path_steps;
      const bool small_first =
          from_above<Classes>(k, e1[first], Classes == 2 ? e2[first] : 0.0, diag_in,
                              Above{prev.sum[first], prev.D[first], prev.N[first], prev.Na[first]},
                              first_row, cur, first);
      const bool small_above =
          first_pass<Classes>(first, last, k, e1, e2, prev.sum, prev.M1, prev.M2, prev.D, prev.N,
                              prev.Na, cur.sum, cur.M1, cur.M2, cur.N, cur.D, cur.Na, first_row) ||
          small_first;
      const bool small_left =
          second_pass(first, last, b == 0 ? 2 : first, k, left, cur.sum, cur.D, cur.N, &largest);
      small = small_above || small_left;
    }
    if (small || !(largest < blocks::largest_value)) return false;
    const double shift = blocks::renormalisation(largest);
    if (shift != 0) {
      const double f = pow2(-shift);
      scale_columns<Classes>(cur, first, last, f);
      left = Left{left.S5 * f, left.I * f, left.N * f, left.Nb * f};
      scale += shift;
    }
    cur.exponent[b] = scale;
    left_exponent = scale;
  }
  return true;
}

// A log-space boundary value as a cell of only one state (D in column 0,
// none in row 0, where only S6 is read), on the given exponent.
template <int Classes>
void store_boundary(const BlockRow& row, int j, double log_value, double exponent,
                    bool as_deletion) {
  const double v = std::exp((log_value - exponent * scaled::ln2_hi) - exponent * scaled::ln2_lo);
  row.sum[j] = v;
  row.M1[j] = 0;
  if (Classes == 2) row.M2[j] = 0;
  row.D[j] = as_deletion ? v : 0;
  row.N[j] = 0;
  row.Na[j] = 0;
}

template <int Classes, int Wide>
ZELVO_ALWAYS_INLINE bool forward(const FragmentProblem& p, const OddsSteps& k, FragmentWorkspace& w,
                                 double* log_odds) {
  const blocks::Layout layout = k.layout;
  const typename PathSteps<Wide>::type path_steps = PathSteps<Wide>::make(k);
  const int n2 = p.len2 + 1, n_blocks = layout.count(p.len2);
  BlockRow prev = block_row(w.rows[0], n2, n_blocks, Classes);
  BlockRow cur = block_row(w.rows[1], n2, n_blocks, Classes);
  const std::size_t stride = group_row_stride(p.len2);
  const std::size_t cells = w.codes.size() * stride;
  const double* match1 = row_buffer_for_groups(w.odds_match1, cells);
  const double* match2 = Classes == 2 ? row_buffer_for_groups(w.odds_match2, cells) : nullptr;
  // Row 0 in odds: the start (its match value not continued), then the
  // insertions at the immortal start, each block on the exponent of its
  // largest value.
  prev.exponent0 = scaled::from_log(p.f->q.E0).exponent;
  store_boundary<Classes>(prev, 0, p.f->q.E0, prev.exponent0, false);
  const LogFrequencies log_pi(p.pi);
  double background = 0;
  double* row_odds = w.first_row.data();
  for (int j = 1; j <= p.len2; ++j) {
    background += log_pi(p.seq2[j - 1]);
    row_odds[j] -= background;
  }
  for (int b = 0; b < n_blocks; ++b) {
    const int first = layout.first_column(b), last = layout.last_column(b, p.len2);
    double top = row_odds[first];
    for (int j = first + 1; j <= last; ++j) top = std::max(top, row_odds[j]);
    const double scale = scaled::from_log(top).exponent;
    double smallest = blocks::largest_value;
    for (int j = first; j <= last; ++j) {
      store_boundary<Classes>(prev, j, row_odds[j], scale, false);
      smallest = std::min(smallest, prev.sum[j]);
    }
    if (!(smallest >= blocks::smallest_read)) return false;
    prev.exponent[b] = scale;
  }
  background = 0;
  const RowCheck check = row_check(w.between_rows, p.len2);
  for (int i = 1; i <= p.len1; ++i) {
    check(i);
    const int a = p.seq1[i - 1];
    background += log_pi(a);
    const double column_odds = w.first_column[i] - background;
    cur.exponent0 = scaled::from_log(column_odds).exponent;
    store_boundary<Classes>(cur, 0, column_odds, cur.exponent0, true);
    const std::size_t offset = static_cast<std::size_t>(w.slot_of_code[a]) * stride;
    if (!next_row<Classes, Wide>(p.len2, layout, k, path_steps, match1 + offset,
                                 Classes == 2 ? match2 + offset : nullptr, i == 1, prev, cur)) {
      return false;
    }
    std::swap(prev, cur);
  }
  *log_odds = scaled::to_log(prev.sum[p.len2], prev.exponent[n_blocks - 1]);
  return std::isfinite(*log_odds);
}

bool forward_plain(const FragmentProblem& p, const OddsSteps& k, FragmentWorkspace& w,
                   double* log_odds) {
  return p.S2 ? forward<2, 0>(p, k, w, log_odds) : forward<1, 0>(p, k, w, log_odds);
}

#if ZELVO_HAVE_AVX2_PATH
ZELVO_TARGET_AVX2_FMA bool forward_avx2(const FragmentProblem& p, const OddsSteps& k,
                                        FragmentWorkspace& w, double* log_odds) {
  return p.S2 ? forward<2, 1>(p, k, w, log_odds) : forward<1, 1>(p, k, w, log_odds);
}
#endif

#if ZELVO_HAVE_AVX512_PATH
ZELVO_TARGET_AVX512 bool forward_avx512(const FragmentProblem& p, const OddsSteps& k,
                                        FragmentWorkspace& w, double* log_odds) {
  return p.S2 ? forward<2, 2>(p, k, w, log_odds) : forward<1, 2>(p, k, w, log_odds);
}
#endif

// The match weights in odds, open_k S_k(a, b_j) / pi(b_j); false when a weight is
// outside the block kernel's range.
bool prepare_odds(const FragmentProblem& p, FragmentWorkspace& w) {
  const int n2 = p.len2 + 1;
  index_residues(p.seq1, p.len1, p.pi->size, w.slot_of_code, w.codes);
  bool usable = true;
  for (int i = 0; i < p.len1 && usable; ++i) usable = blocks::usable_weight(freq(p.pi, p.seq1[i]));
  for (int j = 0; j < p.len2 && usable; ++j) usable = blocks::usable_weight(freq(p.pi, p.seq2[j]));
  if (!usable) return false;
  // The weights of every pair of codes first, NaN where unusable (or where
  // pi(b) is 0): only those the pair meets must be usable; then the rows
  // gathered from them.
  const int n = static_cast<int>(p.pi->size);
  const std::size_t pairs = static_cast<std::size_t>(n) * n;
  double* table = row_buffer(w.odds_table, 2 * pairs);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const double pi_b = freq(p.pi, b);
      const double e1 = subst(p.S1, a, b) / pi_b;
      table[a * n + b] = pi_b > 0 && blocks::usable_weight(e1) ? p.open1 * e1 : NAN;
      if (p.S2) {
        const double e2 = subst(p.S2, a, b) / pi_b;
        table[pairs + a * n + b] = pi_b > 0 && blocks::usable_weight(e2) ? p.open2 * e2 : NAN;
      }
    }
  }
  const std::size_t stride = group_row_stride(p.len2);
  const std::size_t cells = w.codes.size() * stride;
  double* match1 = row_buffer_for_groups(w.odds_match1, cells);
  double* match2 = p.S2 ? row_buffer_for_groups(w.odds_match2, cells) : nullptr;
  double checked = 0;  // NaN once an unusable weight is met
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const std::size_t row = static_cast<std::size_t>(w.codes[s]) * n;
    for (int j = 1; j <= p.len2; ++j) {
      const int b = p.seq2[j - 1];
      const std::size_t c = s * stride + j;
      match1[c] = table[row + b];
      checked += match1[c];
      if (match2) {
        match2[c] = table[pairs + row + b];
        checked += match2[c];
      }
    }
  }
  return !std::isnan(checked);
}

// A class that never opens (Ps = 1 or Ps = 0 in TKF92HG) holds 0 in every
// cell: the recursion is the one-class one of the other class, and gives
// TKF92's very numbers when that is the class of TKF92's matrix.
FragmentProblem without_closed_class(const FragmentProblem& p) {
  FragmentProblem one = p;
  if (p.S2 && p.open2 == 0) {
    one.S2 = nullptr;
  } else if (p.S2 && p.open1 == 0) {
    one.S1 = p.S2;
    one.open1 = p.open2;
    one.S2 = nullptr;
  }
  return one;
}

}  // namespace

bool fragment_block_scaled(const FragmentProblem& problem, FragmentWorkspace& w, KernelPath path,
                           double* negloglik) {
  const FragmentProblem p = without_closed_class(problem);
  if (p.len1 == 0 || p.len2 == 0) return false;
  const FragmentWeights& c = p.f->w;
  const double open2 = p.S2 ? p.open2 : 1.0;
  OddsSteps k{p.open1,
              open2,
              c.cD,
              c.cI,
              c.cN,
              p.f->r,
              p.f->r * p.f->r,
              blocks::value_layout_for(blocks::fragment_gap_decay(c.cD, c.cI, p.f->r)),
              p.f->r / p.open1,
              p.f->r / open2};
  const bool usable = blocks::usable_weight(k.open1) && blocks::usable_weight(k.open2) &&
                      blocks::usable_weight(k.cD) && blocks::usable_weight(k.cI) &&
                      blocks::usable_weight(k.cN) && blocks::usable_weight(k.r) &&
                      blocks::usable_weight(k.rr) && k.r < 1 && std::isfinite(p.f->q.E0) &&
                      prepare_odds(p, w) && fragment_boundaries(p, w);
  if (!usable) return false;
  const auto run = [&](double* log_odds) {
#if ZELVO_HAVE_AVX512_PATH
    if (runs(path, KernelPath::avx512) && scans_usable(k)) return forward_avx512(p, k, w, log_odds);
#endif
#if ZELVO_HAVE_AVX2_PATH
    if (runs(path, KernelPath::avx2_fma)) return forward_avx2(p, k, w, log_odds);
#endif
    (void)path;
    return forward_plain(p, k, w, log_odds);
  };
  double log_odds;
  bool done = run(&log_odds);
  // A pair whose values span more over a block than the gap weights say
  // may still pass in the blocks that the extension weight alone allows.
  const blocks::Layout narrow = blocks::layout_for(p.f->r);
  if (!done && narrow.width < k.layout.width) {
    k.layout = narrow;
    done = run(&log_odds);
  }
  if (!done) return false;
  // The background probabilities of both sequences, divided out above.
  const LogFrequencies log_pi(p.pi);
  double background = 0;
  for (int i = 0; i < p.len1; ++i) background += log_pi(p.seq1[i]);
  for (int j = 0; j < p.len2; ++j) background += log_pi(p.seq2[j]);
  *negloglik = -(log_odds + background);
  return true;
}

}  // namespace zelvo
