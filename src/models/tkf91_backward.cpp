// The TKF91 recursion forward and backward in block-scaled odds, for the
// expected number of match steps by residue pair (adjoint_counts.h).
// Divided by the background probability of the residues consumed, the
// forward recursion reads (tkf91_blocks.cpp)
//   U(i,j) = km(a_i, b_j) T(i-1, j-1) + ki U(i, j-1)     (M + I)
//   T(i,j) = kd T(i-1, j) + U(i,j)                        (D + M + I)
// and the backward values, the derivatives of Z in T and in U,
//   BT(i,j) = kd BT(i+1, j) + km(a_{i+1}, b_{j+1}) G(i+1, j+1)
//   G(i,j)  = BT(i,j) + ki G(i, j+1)
// with BT = G = 1 at the end cell. The expected number of matches of
// a_{i+1} with b_{j+1} is T(i,j) km G(i+1,j+1) / Z. Every path pays E0 once
// and, beside its matches, len1 - matches deletions and len2 - matches
// insertions, so the matches are all the counts a gradient needs.
//
// Block scaling and its bounds as in fragment_backward.cpp, and so is the
// AVX-512 path: both recurrences along a row (U forward, G backward from
// the right) as scans over the lanes of eight columns (lane_scans.h), a
// backward group in one pass.
//
// An alignment wants the posterior of each match, T km G share / Z, and
// not the counts: the passes then skip the counts, and the rows of
// posteriors go through a tile of eight rows into the column-major matrix
// (PosteriorTile). A TKF91 cell costs so little that memory decides the
// speed: the blocks are as wide as the value kernel's, and the forward
// rows of a long pair are checkpointed rather than kept whole.
// clang-format off
#include "models/vectorised_rows.h"  // first: its options cover the code below
// clang-format on

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "models/adjoint_counts.h"
#include "models/block_scaled.h"
#include "models/fast_support.h"
#include "models/kernel_path.h"
#include "models/lane_scans.h"
#include "models/scaled.h"
#if ZELVO_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace zelvo {

namespace {

using scaled::pow2;

constexpr double smallest_kept = 0x1p-800;
constexpr double largest_kept = 0x1p900;
constexpr double largest_count_exponent = 960;
constexpr std::size_t tkf91_whole_bytes = std::size_t(4) << 20;

struct Odds {
  double kd, ki;
  double log_E0, log_kd, log_ki;
  blocks::Layout layout;
  int len1, len2, n2, n_blocks;
  // ki, ki^2, .., ki^8 for the scans of the AVX-512 path, usable when ki^8
  // is normal.
  double ki_powers[8];
  bool scans_usable;
};

// Forward row: T by column, then the exponents (column 0, then per block).
struct ForwardRow {
  double *T, *exponent;
};

std::size_t in_groups(std::size_t n) { return (n + 7) / 8 * 8; }

// Each array a whole number of groups of eight columns, in buffers that
// start one double before a 64-byte boundary (row_buffer_for_groups): the
// groups of eight from column 1 on lie on one cache line each.
std::size_t forward_row_size(int n2, int n_blocks) {
  return in_groups(n2) + in_groups(n_blocks + 1);
}

// Backward row: BT and G by column, one exponent per block.
struct BackwardRow {
  double *BT, *G, *exponent;
};

BackwardRow backward_row_at(std::vector<double>& v, int n2, int n_blocks) {
  const std::size_t n = in_groups(n2);
  double* base = row_buffer_for_groups(v, 2 * n + n_blocks);
  return {base, base + n, base + 2 * n};
}

double from_log_on(double log_value, double exponent) {
  return std::exp((log_value - exponent * scaled::ln2_hi) - exponent * scaled::ln2_lo);
}

bool forward_first_row(const Odds& k, const ForwardRow& row) {
  const scaled::Value start = scaled::from_log(k.log_E0);
  row.T[0] = start.mantissa;
  row.exponent[0] = start.exponent;
  for (int b = 0; b < k.n_blocks; ++b) {
    const int first = k.layout.first_column(b), last = k.layout.last_column(b, k.len2);
    const double scale = scaled::from_log(k.log_E0 + first * k.log_ki).exponent;
    for (int j = first; j <= last; ++j) {
      row.T[j] = from_log_on(k.log_E0 + j * k.log_ki, scale);
      if (!(row.T[j] >= smallest_kept)) return false;
    }
    row.exponent[1 + b] = scale;
  }
  return true;
}

#if ZELVO_HAVE_AVX2_PATH
// Columns first + 1 .. last of a forward block four to a vector (as the
// value kernel, tkf91_blocks.cpp): in the lanes of a group
//   M = km * fu T(i-1, j-1 .. j+2),   V = M scanned with ki,
//   U = (ki, ki^2, ki^3, ki^4) * carry + V,   T = kd fu T(i-1, j .. j+3) + U,
// the carry to the next group one multiply-add in a scalar register.
// Returns U at the last column; lowers *lo to the smallest U and raises *hi
// to the largest T.
ZELVO_TARGET_AVX2_FMA inline double rest_of_block_avx2(int from, int last, double kdu, double fu,
                                                       double ki, const double* __restrict km,
                                                       const double* __restrict t_up, double u,
                                                       double* __restrict t, double* lo,
                                                       double* hi) {
  const double k2 = ki * ki, k3 = k2 * ki, k4 = k3 * ki;
  const __m256d powers = _mm256_setr_pd(ki, k2, k3, k4);
  const __m256d k1v = _mm256_set1_pd(ki), k2v = _mm256_set1_pd(k2), kdv = _mm256_set1_pd(kdu);
  const __m256d fuv = _mm256_set1_pd(fu), zero = _mm256_setzero_pd();
  __m256d lov = _mm256_set1_pd(*lo), hiv = _mm256_set1_pd(*hi);
  int j = from;
  for (; j + 3 <= last; j += 4) {
    const __m256d up = _mm256_loadu_pd(t_up + j);
    const __m256d diagonal = _mm256_mul_pd(_mm256_loadu_pd(t_up + j - 1), fuv);
    const __m256d m = _mm256_mul_pd(_mm256_loadu_pd(km + j), diagonal);
    const __m256d m_shift1 =
        _mm256_blend_pd(_mm256_permute4x64_pd(m, _MM_SHUFFLE(2, 1, 0, 0)), zero, 1);
    const __m256d v1 = _mm256_fmadd_pd(k1v, m_shift1, m);
    const __m256d v1_shift2 = _mm256_permute2f128_pd(v1, v1, 0x08);
    const __m256d v = _mm256_fmadd_pd(k2v, v1_shift2, v1);
    const __m256d ug = _mm256_fmadd_pd(powers, _mm256_set1_pd(u), v);
    const __m256d tv = _mm256_fmadd_pd(kdv, up, ug);
    _mm256_storeu_pd(t + j, tv);
    lov = _mm256_min_pd(lov, ug);
    hiv = _mm256_max_pd(hiv, tv);
    const __m128d v_high = _mm256_extractf128_pd(v, 1);
    u = k4 * u + _mm_cvtsd_f64(_mm_unpackhi_pd(v_high, v_high));
  }
  const __m128d lo2 = _mm_min_pd(_mm256_castpd256_pd128(lov), _mm256_extractf128_pd(lov, 1));
  const __m128d hi2 = _mm_max_pd(_mm256_castpd256_pd128(hiv), _mm256_extractf128_pd(hiv, 1));
  double lo_s = std::min(_mm_cvtsd_f64(lo2), _mm_cvtsd_f64(_mm_unpackhi_pd(lo2, lo2)));
  double hi_s = std::max(_mm_cvtsd_f64(hi2), _mm_cvtsd_f64(_mm_unpackhi_pd(hi2, hi2)));
  for (; j <= last; ++j) {
    u = ki * u + (km[j] * fu) * t_up[j - 1];
    const double v = kdu * t_up[j] + u;
    t[j] = v;
    lo_s = std::min(lo_s, u);
    hi_s = std::max(hi_s, v);
  }
  *lo = lo_s;
  *hi = hi_s;
  return u;
}
#endif

#if ZELVO_HAVE_AVX512_PATH
// Columns first .. end - 1 of a forward block (whole groups of eight),
// eight to a vector: M = km * f T(i-1, j-1 ..) with f the factor of the
// diagonal's block (fd for column first, whose diagonal lies in the block to
// the left, fu for the rest), U = (ki, .., ki^8) * carry + scan of M, and
// T = kd fu T(i-1, j ..) + U; the carry to the next group ki^8 carry + V_7
// in every lane. `u` is U of the column before first, on the block's
// scale; returns U of column end - 1. Lowers *lo to the smallest U and
// raises *hi to the largest T. With Unit, fu is 1 (the row above on the
// block's scale, nearly every block) and only column first takes a factor.
template <bool Unit>
ZELVO_TARGET_AVX512 inline double forward_groups_avx512(int first, int end, const Odds& k,
                                                        double kdu, double fu, double fd,
                                                        const double* __restrict km,
                                                        const double* __restrict t_up, double u,
                                                        double* __restrict t, double* lo,
                                                        double* hi) {
  const __m512d k1 = _mm512_set1_pd(k.ki), k2 = _mm512_set1_pd(k.ki_powers[1]);
  const __m512d k4 = _mm512_set1_pd(k.ki_powers[3]), k8 = _mm512_set1_pd(k.ki_powers[7]);
  const __m512d powers = _mm512_loadu_pd(k.ki_powers);
  const __m512d kdv = _mm512_set1_pd(kdu), fuv = _mm512_set1_pd(fu);
  __m512d carry = _mm512_set1_pd(u);
  __m512d lov = _mm512_set1_pd(*lo), hiv = _mm512_set1_pd(*hi);
  for (int j = first; j < end; j += 8) {
    __m512d diagonal = _mm512_loadu_pd(t_up + j - 1);
    if (!Unit || j == first) {
      diagonal = _mm512_mul_pd(
          diagonal, j == first ? _mm512_mask_mov_pd(fuv, 1, _mm512_set1_pd(fd)) : fuv);
    }
    const __m512d m = _mm512_mul_pd(_mm512_loadu_pd(km + j), diagonal);
    const __m512d v = lanes::scan(m, k1, k2, k4);
    const __m512d ug = _mm512_fmadd_pd(powers, carry, v);
    carry = _mm512_fmadd_pd(k8, carry, lanes::last_everywhere(v));
    const __m512d tv = _mm512_fmadd_pd(kdv, _mm512_loadu_pd(t_up + j), ug);
    _mm512_storeu_pd(t + j, tv);
    lov = _mm512_min_pd(lov, ug);
    hiv = _mm512_max_pd(hiv, tv);
  }
  lanes::block_bounds(lov, hiv, smallest_kept, lo, hi);
  return _mm512_cvtsd_f64(carry);
}
#endif

template <int Wide>
ZELVO_ALWAYS_INLINE bool forward_row(const Odds& k, int i, const double* __restrict km,
                                     const ForwardRow& up, const ForwardRow& cur) {
  {
    const scaled::Value d0 = scaled::from_log(k.log_E0 + i * k.log_kd);
    cur.T[0] = d0.mantissa;
    cur.exponent[0] = d0.exponent;
  }
  double carry = 0, carry_exponent = scaled::no_exponent;  // column 0 holds D only
  const double kd = k.kd, ki = k.ki;
  for (int b = 0; b < k.n_blocks; ++b) {
    const int first = k.layout.first_column(b), last = k.layout.last_column(b, k.len2);
    const double up_exponent = up.exponent[1 + b], diag_exponent = up.exponent[b];
    double scale = up_exponent;
    if (up.T[first - 1] > 0) scale = std::max(scale, diag_exponent);
    if (carry > 0) scale = std::max(scale, carry_exponent);
    const double fu = pow2(up_exponent - scale);
    const double* __restrict t_up = up.T;
    double* __restrict t = cur.T;
    const double carried = carry * pow2(carry_exponent - scale);
    const double kdu = kd * fu;
    double u = carried, lo, hi;
    bool in_groups_of_eight = false;
    if constexpr (Wide == 2) in_groups_of_eight = last - first + 1 >= 8;
#if ZELVO_HAVE_AVX512_PATH
    if (in_groups_of_eight) {
      const int end = first + ((last - first + 1) & ~7);
      lo = largest_kept;
      hi = 0;
      if constexpr (Wide == 2) {
        const double fd = pow2(diag_exponent - scale);
        u = fu == 1 ? forward_groups_avx512<true>(first, end, k, kdu, fu, fd, km, t_up, carried,
                                                  t, &lo, &hi)
                    : forward_groups_avx512<false>(first, end, k, kdu, fu, fd, km, t_up, carried,
                                                   t, &lo, &hi);
      }
      for (int j = end; j <= last; ++j) {
        u = ki * u + (km[j] * fu) * t_up[j - 1];
        const double v = kdu * t_up[j] + u;
        t[j] = v;
        lo = std::min(lo, u);
        hi = std::max(hi, v);
      }
    } else
#endif
    {
      u = ki * carried + km[first] * (t_up[first - 1] * pow2(diag_exponent - scale));
      t[first] = kdu * t_up[first] + u;
      lo = u;
      hi = t[first];
#if ZELVO_HAVE_AVX2_PATH
      if constexpr (Wide >= 1) {
        u = rest_of_block_avx2(first + 1, last, kdu, fu, ki, km, t_up, u, t, &lo, &hi);
      } else
#endif
      {
        // Four cells at a time: U(j+k) = ki^(k+1) U(j-1) + V_k with
        // V_k = sum_{l<=k} ki^(k-l) M(j+l), so that the recurrence carried from
        // group to group is one multiply-add.
        const double k2 = ki * ki, k3 = k2 * ki, k4 = k3 * ki;
        int j = first + 1;
        for (; j + 3 <= last; j += 4) {
          const double m0 = (km[j] * fu) * t_up[j - 1], m1 = (km[j + 1] * fu) * t_up[j];
          const double m2 = (km[j + 2] * fu) * t_up[j + 1], m3 = (km[j + 3] * fu) * t_up[j + 2];
          const double v1 = ki * m0 + m1, v2 = ki * v1 + m2, v3 = ki * v2 + m3;
          const double u0 = ki * u + m0, u1 = k2 * u + v1, u2 = k3 * u + v2;
          u = k4 * u + v3;
          const double t0 = kdu * t_up[j] + u0, t1 = kdu * t_up[j + 1] + u1;
          const double t2 = kdu * t_up[j + 2] + u2, t3 = kdu * t_up[j + 3] + u;
          t[j] = t0;
          t[j + 1] = t1;
          t[j + 2] = t2;
          t[j + 3] = t3;
          lo = std::min(lo, std::min(std::min(u0, u1), std::min(u2, u)));
          hi = std::max(hi, std::max(std::max(t0, t1), std::max(t2, t3)));
        }
        for (; j <= last; ++j) {
          u = ki * u + (km[j] * fu) * t_up[j - 1];
          const double v = kdu * t_up[j] + u;
          t[j] = v;
          lo = std::min(lo, u);
          hi = std::max(hi, v);
        }
      }
    }
    if (!(lo >= smallest_kept) || !(hi < largest_kept)) return false;
    const double shift = blocks::renormalisation(hi);
    if (shift != 0) {
      const double f = pow2(-shift);
      for (int j = first; j <= last; ++j) t[j] *= f;
      u *= f;
      scale += shift;
    }
    cur.exponent[1 + b] = scale;
    carry = u;
    carry_exponent = scale;
  }
  return true;
}

struct Total {
  double mantissa, exponent;
};

bool count_factor(double ef, double eb, const Total& z, double* f) {
  const double e = ef + eb - z.exponent;
  if (e > largest_count_exponent) return false;
  *f = pow2(e) / z.mantissa;
  return true;
}

#if ZELVO_HAVE_AVX512_PATH
// Columns first .. end - 1 of a backward block (whole groups of eight) from
// right to left, eight to a vector and in one pass: tM = km(j+1) f G(i+1,
// j+1), BT = kd fb BT(i+1, j) + tM, the match counts, and
//   G = (ki^8, ki^7, .., ki) * gr + W(BT)
// (the scan from the right) with gr the G of the column to the group's
// right. With `edge` the group that ends at end - 1 holds the block's last
// column, whose diagonal lies in the block to the right (on fbd) or, unless
// `inside`, outside the table. Returns G of column first; lowers *lo to the
// smallest BT and raises *hi to the largest G. With Unit, fb is 1 and only
// the diagonal out of the block takes a factor. With Counts the match
// counts go into c; with Aligned the match posteriors into the posterior
// row `a` (column j at a[j]): each match's count times its homologous
// share, the same product as the row's plain loop (the factors of the
// blocks are powers of two, exact in any order).
template <bool Unit, bool Counts, bool Aligned>
struct BackwardGroups {
  __m512d k1, k2, k4, powers, f, kdb, fcv;
  const double* __restrict km;
  const double* __restrict bt_below;
  const double* __restrict g_below;
  const double* __restrict t;
  double* __restrict bt;
  double* __restrict g;
  double* __restrict c;
  double* __restrict a;
  const double* __restrict share;
  __m512d carry, lov, hiv;

  // The group of columns j .. j+7; with Edge its last lane is the block's
  // last column, with the factor fdiag in that lane and only the lanes of
  // diag_lanes having a diagonal successor.
  template <bool Edge>
  ZELVO_TARGET_AVX512 ZELVO_ALWAYS_INLINE void group(int j, __m512d fdiag, __mmask8 diag_lanes) {
    __m512d tM;
    if constexpr (Edge) {
      tM = _mm512_mul_pd(_mm512_maskz_loadu_pd(diag_lanes, km + j + 1),
                         _mm512_maskz_loadu_pd(diag_lanes, g_below + j + 1));
      tM = _mm512_mul_pd(tM, fdiag);
    } else {
      tM = _mm512_mul_pd(_mm512_loadu_pd(km + j + 1), _mm512_loadu_pd(g_below + j + 1));
      if (!Unit) tM = _mm512_mul_pd(tM, f);
    }
    const __m512d btv = _mm512_fmadd_pd(kdb, _mm512_loadu_pd(bt_below + j), tM);
    const __m512d into = _mm512_mul_pd(_mm512_mul_pd(_mm512_loadu_pd(t + j), fcv), tM);
    if constexpr (Aligned) {
      if constexpr (Edge) {
        _mm512_mask_storeu_pd(
            a + j, diag_lanes,
            _mm512_mul_pd(into, _mm512_maskz_loadu_pd(diag_lanes, share + j + 1)));
      } else {
        _mm512_storeu_pd(a + j, _mm512_mul_pd(into, _mm512_loadu_pd(share + j + 1)));
      }
    }
    if constexpr (Counts) {
      if constexpr (Edge) {
        _mm512_mask_storeu_pd(c + j + 1, diag_lanes,
                              _mm512_add_pd(_mm512_maskz_loadu_pd(diag_lanes, c + j + 1), into));
      } else {
        _mm512_storeu_pd(c + j + 1, _mm512_add_pd(_mm512_loadu_pd(c + j + 1), into));
      }
    }
    const __m512d gv = _mm512_fmadd_pd(powers, carry, lanes::scan_leftward(btv, k1, k2, k4));
    carry = lanes::first_everywhere(gv);
    _mm512_storeu_pd(bt + j, btv);
    _mm512_storeu_pd(g + j, gv);
    lov = _mm512_min_pd(lov, btv);
    hiv = _mm512_max_pd(hiv, gv);
  }
};

template <bool Unit, bool Counts, bool Aligned>
ZELVO_TARGET_AVX512 inline double backward_groups_avx512(
    int first, int end, bool edge, bool inside, const Odds& k, double fb, double fbd, double fc,
    const double* __restrict km, const double* __restrict bt_below,
    const double* __restrict g_below, const double* __restrict t, double* __restrict bt,
    double* __restrict g, double* __restrict c, double* __restrict a,
    const double* __restrict share, double gr, double* lo, double* hi) {
  BackwardGroups<Unit, Counts, Aligned> x{_mm512_set1_pd(k.ki),
                                          _mm512_set1_pd(k.ki_powers[1]),
                                          _mm512_set1_pd(k.ki_powers[3]),
                                          lanes::reversed_powers(k.ki_powers),
                                          _mm512_set1_pd(fb),
                                          _mm512_set1_pd(k.kd * fb),
                                          _mm512_set1_pd(fc),
                                          km,
                                          bt_below,
                                          g_below,
                                          t,
                                          bt,
                                          g,
                                          c,
                                          a,
                                          share,
                                          _mm512_set1_pd(gr),
                                          _mm512_set1_pd(*lo),
                                          _mm512_set1_pd(*hi)};
  int j = end - 8;
  if (edge && j >= first) {
    // The block's last column: its diagonal on the next block's scale, or
    // none past the table's last column.
    if (inside) {
      x.template group<true>(j, _mm512_mask_mov_pd(x.f, 0x80, _mm512_set1_pd(fbd)), 0xff);
    } else {
      x.template group<true>(j, x.f, 0x7f);
    }
    j -= 8;
  }
  for (; j >= first; j -= 8) x.template group<false>(j, x.f, 0xff);
  lanes::block_bounds(x.lov, x.hiv, smallest_kept, lo, hi);
  return _mm512_cvtsd_f64(x.carry);
}

// The kernel above for the outputs wanted (counts, posteriors or both) and
// for fb = 1 (nearly every block) or not.
ZELVO_TARGET_AVX512 inline double backward_groups_for(
    bool unit, bool counts, bool aligned, int first, int end, bool edge, bool inside, const Odds& k,
    double fb, double fbd, double fc, const double* km, const double* bt_below,
    const double* g_below, const double* t, double* bt, double* g, double* c, double* a,
    const double* share, double gr, double* lo, double* hi) {
#define ZELVO_GROUPS(U, C, A)                                                                      \
  backward_groups_avx512<U, C, A>(first, end, edge, inside, k, fb, fbd, fc, km, bt_below, g_below, \
                                  t, bt, g, c, a, share, gr, lo, hi)
  if (!aligned) return unit ? ZELVO_GROUPS(true, true, false) : ZELVO_GROUPS(false, true, false);
  if (!counts) return unit ? ZELVO_GROUPS(true, false, true) : ZELVO_GROUPS(false, false, true);
  return unit ? ZELVO_GROUPS(true, true, true) : ZELVO_GROUPS(false, true, true);
#undef ZELVO_GROUPS
}
#endif

// Backward row i from row i + 1 (`below`, null for the last row), with the
// match counts out of forward row i into c (the row of a_{i+1}; null when
// only the posteriors are wanted) and the match posteriors into
// aligned_row (when not null); km the match odds of a_{i+1} by column.
template <int Wide>
ZELVO_ALWAYS_INLINE bool backward_row(const Odds& k, const BackwardRow* below,
                                      const double* __restrict km, const ForwardRow& F,
                                      const BackwardRow& cur, double* __restrict c, const Total& z,
                                      double* aligned_row, const double* share) {
  const bool last_row = below == nullptr;
  const int m = k.len2;
  const double kd = k.kd, ki = k.ki;
  double right = 0, right_exponent = scaled::no_exponent;
  for (int b = k.n_blocks - 1; b >= 0; --b) {
    const int first = k.layout.first_column(b), last = k.layout.last_column(b, m);
    double scale = scaled::no_exponent;
    double below_exponent = scaled::no_exponent, diag_exponent = scaled::no_exponent;
    if (!last_row) {
      below_exponent = below->exponent[b];
      scale = below_exponent;
      if (last < m) {
        diag_exponent = below->exponent[b + 1];
        scale = std::max(scale, diag_exponent);
      }
    }
    if (right > 0) scale = std::max(scale, right_exponent);
    const bool seed = last_row && last == m;
    if (seed) scale = std::max(scale, 0.0);
    double* __restrict bt = cur.BT;
    double* __restrict g = cur.G;
    // Columns split .. last by the loops below; on the AVX-512 path the
    // whole groups of eight from `first` run in backward_groups_avx512
    // afterwards (the last row, with the seed, runs the loops below).
    int split = first;
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Wide == 2) {
      if (!last_row && last - first + 1 >= 8) split = first + ((last - first + 1) & ~7);
    }
#endif
    double fc = 0, fb = 0, fbd = 0;
    if (!last_row) {
      if (!count_factor(F.exponent[1 + b], scale, z, &fc)) return false;
      fb = pow2(below_exponent - scale);
      fbd = pow2(diag_exponent - scale);
      const double kdb = kd * fb;
      const double* __restrict bt_below = below->BT;
      const double* __restrict g_below = below->G;
      const double* __restrict t = F.T;
      if (c) {
        for (int j = split; j < last; ++j) {
          const double tM = (km[j + 1] * fb) * g_below[j + 1];
          bt[j] = kdb * bt_below[j] + tM;
          c[j + 1] += (t[j] * fc) * tM;
        }
      } else {
        for (int j = split; j < last; ++j)
          bt[j] = kdb * bt_below[j] + (km[j + 1] * fb) * g_below[j + 1];
      }
      if (split <= last) {
        double tM = 0;
        if (last < m) {
          tM = km[last + 1] * g_below[last + 1] * fbd;
          if (c) c[last + 1] += (t[last] * fc) * tM;
        }
        bt[last] = kdb * bt_below[last] + tM;
      }
      if (aligned_row) {
        // The posterior of the homologous match into (i + 1, j + 1), along
        // the row (PosteriorTile turns it into the column-major result);
        // columns first .. split - 1 come from the groups below.
        double* __restrict a = aligned_row;
        for (int j = split; j < last; ++j) {
          a[j] = (t[j] * fc) * (km[j + 1] * fb * g_below[j + 1]) * share[j + 1];
        }
        if (split <= last && last < m) {
          a[last] = (t[last] * fc) * (km[last + 1] * fbd * g_below[last + 1]) * share[last + 1];
        }
      }
    } else {
      for (int j = first; j <= last; ++j) bt[j] = 0;
    }
    if (seed) bt[m] += pow2(-scale);
    double gr = right * pow2(right_exponent - scale);
    double lo = largest_kept, hi = 0;
    // Four cells at a time, from the right, as the forward recurrence.
    const double k2 = ki * ki, k3 = k2 * ki, k4 = k3 * ki;
    int j = last;
    for (; j - 3 >= split; j -= 4) {
      const double w0 = bt[j], w1 = bt[j - 1] + ki * w0;
      const double w2 = bt[j - 2] + ki * w1, w3 = bt[j - 3] + ki * w2;
      const double g0 = ki * gr + w0, g1 = k2 * gr + w1, g2 = k3 * gr + w2;
      gr = k4 * gr + w3;
      g[j] = g0;
      g[j - 1] = g1;
      g[j - 2] = g2;
      g[j - 3] = gr;
      lo = std::min(lo, last_row
                            ? std::min(std::min(g0, g1), std::min(g2, gr))
                            : std::min(std::min(w0, bt[j - 1]), std::min(bt[j - 2], bt[j - 3])));
      hi = std::max(hi, std::max(std::max(g0, g1), std::max(g2, gr)));
    }
    for (; j >= split; --j) {
      gr = bt[j] + ki * gr;
      g[j] = gr;
      lo = std::min(lo, last_row ? gr : bt[j]);
      hi = std::max(hi, gr);
    }
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Wide == 2) {
      if (split > first) {
        double lo_v = lo, hi_v = hi;
        gr = backward_groups_for(fb == 1, c != nullptr, aligned_row != nullptr, first, split,
                                 split > last, last < m, k, fb, fbd, fc, km, below->BT, below->G,
                                 F.T, bt, g, c, aligned_row, share, gr, &lo_v, &hi_v);
        lo = lo_v;
        hi = hi_v;
      }
    }
#endif
    if (!(lo >= smallest_kept) || !(hi < largest_kept)) return false;
    const double shift = blocks::renormalisation(hi);
    if (shift != 0) {
      const double f = pow2(-shift);
      for (int j = first; j <= last; ++j) {
        bt[j] *= f;
        g[j] *= f;
      }
      gr *= f;
      scale += shift;
    }
    cur.exponent[b] = scale;
    right = gr;
    right_exponent = scale;
  }
  return true;
}

// The match out of column 0 of forward row i into (i + 1, 1).
bool column_zero_counts(const double* km, const ForwardRow& F, const BackwardRow& below, double* c,
                        const Total& z, double* aligned_cell, const double* share) {
  double f;
  if (!count_factor(F.exponent[0], below.exponent[0], z, &f)) return false;
  const double p = (F.T[0] * f) * (km[1] * below.G[1]);
  if (c) c[1] += p;
  if (aligned_cell) *aligned_cell = p * share[1];
  return true;
}

// The matches out of row 0 (j >= 1) into row 1.
bool row_zero_counts(const Odds& k, const double* km, const ForwardRow& F, const BackwardRow& below,
                     double* c, const Total& z, double* aligned_row, const double* share) {
  for (int j = 1; j < k.len2; ++j) {
    double f;
    if (!count_factor(F.exponent[1 + (j - 1) / k.layout.width], below.exponent[j / k.layout.width],
                      z, &f)) {
      return false;
    }
    const double p = (F.T[j] * f) * (km[j + 1] * below.G[j + 1]);
    if (c) c[j + 1] += p;
    if (aligned_row) aligned_row[j] = p * share[j + 1];
  }
  return true;
}

// The posterior matrix is column-major (cell (i, j) at i + j len1) while
// the backward pass produces it a row at a time, from the last row up: a
// row written straight into it would touch a cache line (and a page, at
// 8 KB a column) per cell. The rows go instead into a tile of eight rows,
// row-major, and each tile is stored column by column once its top row is
// done: eight consecutive doubles a column, where row i0 = 8 k starts.
struct PosteriorTile {
  static constexpr int height = 8;
  double* out;  // len1 x len2, column-major
  int len1, len2;
  std::size_t stride;
  double* rows;

  double* row(int i) const { return rows + static_cast<std::size_t>(i % height) * stride; }
  // Rows i0 .. i0 + 7 (or up to len1 - 1) into the matrix.
  void store_from(int i0) const {
    const std::size_t n1 = static_cast<std::size_t>(len1);
    double* __restrict to = out + i0;
    const double* __restrict from = rows;
    const int count = std::min(height, len1 - i0);
    if (count == height) {
      for (int j = 0; j < len2; ++j) {
        double* column = to + j * n1;
        for (int r = 0; r < height; ++r) column[r] = from[r * stride + j];
      }
      return;
    }
    for (int j = 0; j < len2; ++j) {
      double* column = to + j * n1;
      for (int r = 0; r < count; ++r) column[r] = from[r * stride + j];
    }
  }
};

struct Problem {
  const Tkf91AdjointInputs* in;
  Odds k;
  AdjointWorkspace* w;
  const PassOptions* options;
};

void call_between_rows(const PassOptions& o) {
  if (o.between_rows) (*o.between_rows)();
}

template <int Wide>
ZELVO_ALWAYS_INLINE bool passes(const Problem& p, Tkf91Adjoint* out) {
  const Tkf91AdjointInputs& in = *p.in;
  const Odds& k = p.k;
  AdjointWorkspace& w = *p.w;
  const int n1 = in.len1, n2 = k.n2;
  // The forward rows, whole or checkpointed (adjoint_counts.h). A TKF91
  // row costs so little to recompute that the table is kept whole only
  // while it stays in the processor's caches (a pair of some 600 residues):
  // a whole table of a pair of 1000 residues (8 MB) goes to memory and
  // back, and that costs more than a second forward pass over segments
  // that stay in the cache.
  RowBudget budget = p.options->rows;
  budget.whole_bytes = std::min(budget.whole_bytes, tkf91_whole_bytes);
  CheckpointRows table;
  if (!checkpoint_rows(n1, forward_row_size(n2, k.n_blocks), budget, w.forward_rows, w.checkpoints,
                       &table)) {
    return false;
  }
  const auto at = [&](double* base) { return ForwardRow{base, base + in_groups(n2)}; };
  const auto row = [&](int i) { return at(table.in_segment(i)); };
  // The forward pass writes the last segment's rows where the backward pass
  // reads them, so that segment needs no second pass (the rows of the pass
  // before it, two in turn, share the segment's buffer and are done with).
  const int last_segment = table.whole ? 0 : table.segment_start(n1);
  const auto pass_row = [&](int i) {
    return at(i >= last_segment ? table.in_segment(i) : table.in_pass(i));
  };
  const auto slot = [&](int i) {
    return static_cast<std::size_t>(w.slot_of_code[in.seq1[i - 1]]) * n2;
  };
  const double* odds = w.odds1.data();
  double* aligned = p.options->aligned;
  const double* share = aligned ? w.share.data() : nullptr;
  PosteriorTile tile{aligned, in.len1, in.len2, in_groups(in.len2), nullptr};
  if (aligned) {
    tile.rows = row_buffer(w.scratch, PosteriorTile::height * tile.stride);
  }
  const auto aligned_row = [&](int i) { return aligned ? tile.row(i) : nullptr; };
  const auto store_tile = [&](int i) {
    if (aligned && i % PosteriorTile::height == 0) tile.store_from(i);
  };
  const auto share_row = [&](int i) { return share ? share + slot(i) : nullptr; };
  if (!forward_first_row(k, pass_row(0))) return false;
  for (int i = 1; i <= n1; ++i) {
    call_between_rows(*p.options);
    if (!forward_row<Wide>(k, i, odds + slot(i), pass_row(i - 1), pass_row(i))) return false;
  }
  const ForwardRow end = pass_row(n1);
  const Total z{end.T[in.len2], end.exponent[k.n_blocks]};
  if (!(z.mantissa > 0) || !std::isfinite(z.mantissa)) return false;

  BackwardRow below = backward_row_at(w.backward[0], n2, k.n_blocks);
  BackwardRow cur = backward_row_at(w.backward[1], n2, k.n_blocks);
  // Without the counts (an alignment wants the posteriors only) every
  // count pointer is null and the rows skip them.
  const bool with_counts = p.options->match_counts || !aligned;
  double* counts = with_counts ? w.counts1.data() : nullptr;
  if (with_counts) std::fill(w.counts1.begin(), w.counts1.begin() + w.codes.size() * n2, 0.0);
  const auto counts_row = [&](int i) { return counts ? counts + slot(i) : nullptr; };
  // Rows held_from .. held_from + K - 1 are in the segment (all of them for
  // a whole table); each segment below the last is recomputed from its
  // checkpoint when the backward pass reaches it.
  int held_from = last_segment;
  for (int i = n1; i >= 1; --i) {
    if (i < held_from) {
      held_from = table.segment_start(i);
      for (int r = held_from + 1; r <= i; ++r) {
        call_between_rows(*p.options);
        forward_row<Wide>(k, r, odds + slot(r), row(r - 1), row(r));
      }
    }
    call_between_rows(*p.options);
    const bool last = i == n1;
    const ForwardRow F = row(i);
    if (!last && !column_zero_counts(odds + slot(i + 1), F, below, counts_row(i + 1), z,
                                     aligned_row(i), share_row(i + 1))) {
      return false;
    }
    if (!backward_row<Wide>(k, last ? nullptr : &below, last ? nullptr : odds + slot(i + 1), F, cur,
                            last ? nullptr : counts_row(i + 1), z, last ? nullptr : aligned_row(i),
                            last ? nullptr : share_row(i + 1))) {
      return false;
    }
    if (!last) store_tile(i);
    std::swap(below, cur);
  }
  const ForwardRow F0 = row(0);
  if (!column_zero_counts(odds + slot(1), F0, below, counts_row(1), z, aligned_row(0),
                          share_row(1)) ||
      !row_zero_counts(k, odds + slot(1), F0, below, counts_row(1), z, aligned_row(0),
                       share_row(1))) {
    return false;
  }
  store_tile(0);
  const double background =
      log_background(in.seq1, in.len1, in.seq2, in.len2, in.pi, in.n, w.tally);
  out->negloglik = -(scaled::to_log(z.mantissa, z.exponent) + background);
  out->matched.assign(static_cast<std::size_t>(in.n) * in.n, 0.0);
  out->matches = 0;
  for (std::size_t s = 0; counts && s < w.codes.size(); ++s) {
    double* matched = out->matched.data() + static_cast<std::size_t>(w.codes[s]) * in.n;
    const double* c = counts + s * n2;
    for (int j = 1; j <= in.len2; ++j) matched[in.seq2[j - 1]] += c[j];
  }
  // The total by residue pair: a few hundred sums rather than one chain
  // of len2 dependent additions per code.
  for (const double m : out->matched) out->matches += m;
  return std::isfinite(out->negloglik);
}

bool passes_plain(const Problem& p, Tkf91Adjoint* out) { return passes<0>(p, out); }

#if ZELVO_HAVE_AVX2_PATH
ZELVO_TARGET_AVX2_FMA bool passes_avx2(const Problem& p, Tkf91Adjoint* out) {
  return passes<1>(p, out);
}
#endif

#if ZELVO_HAVE_AVX512_PATH
ZELVO_TARGET_AVX512 bool passes_avx512(const Problem& p, Tkf91Adjoint* out) {
  return passes<2>(p, out);
}
#endif

bool run_passes(const Problem& p, KernelPath path, Tkf91Adjoint* out) {
#if ZELVO_HAVE_AVX512_PATH
  if (runs(path, KernelPath::avx512) && p.k.scans_usable) return passes_avx512(p, out);
#endif
#if ZELVO_HAVE_AVX2_PATH
  return runs(path, KernelPath::avx2_fma) ? passes_avx2(p, out) : passes_plain(p, out);
#else
  (void)path;
  return passes_plain(p, out);
#endif
}

}  // namespace

bool tkf91_adjoint(const Tkf91AdjointInputs& in, AdjointWorkspace& work, KernelPath path,
                   Tkf91Adjoint* out, const PassOptions& options) {
  if (in.len1 == 0 || in.len2 == 0) return false;
  if (!blocks::usable_weight(in.del) || !blocks::usable_weight(in.ins) || !(in.ins <= 1) ||
      !(in.E0 > 0) || !std::isfinite(in.E0)) {
    return false;
  }
  Problem p;
  p.in = &in;
  p.w = &work;
  p.options = &options;
  Odds& k = p.k;
  k.kd = in.del;
  k.ki = in.ins;
  k.log_E0 = std::log(in.E0);
  k.log_kd = std::log(in.del);
  k.log_ki = std::log(in.ins);
  k.len1 = in.len1;
  k.len2 = in.len2;
  k.n2 = in.len2 + 1;
  const int n2 = k.n2;
  index_residues(in.seq1, in.len1, static_cast<std::size_t>(in.n), work.slot_of_code, work.codes);
  const std::size_t cells = work.codes.size() * n2;
  if (options.match_counts || !options.aligned) row_buffer(work.counts1, cells);
  double* odds = row_buffer(work.odds1, cells);
  double* share = options.aligned ? row_buffer(work.share, cells) : nullptr;
  for (int i = 0; i < in.len1; ++i) {
    if (!blocks::usable_weight(in.pi[in.seq1[i]])) return false;
  }
  for (int j = 0; j < in.len2; ++j) {
    if (!blocks::usable_weight(in.pi[in.seq2[j]])) return false;
  }
  for (std::size_t s = 0; s < work.codes.size(); ++s) {
    const int a = work.codes[s];
    odds[s * n2] = 0;
    for (int j = 1; j <= in.len2; ++j) {
      const int b = in.seq2[j - 1];
      const double v = in.match[static_cast<std::size_t>(a) * in.n + b] / (in.pi[a] * in.pi[b]);
      if (!blocks::usable_weight(v)) return false;
      odds[s * n2 + j] = v;
      if (share)
        share[s * n2 + j] = options.homologous_share[static_cast<std::size_t>(a) * in.n + b];
    }
  }
  k.ki_powers[0] = k.ki;
  for (int l = 1; l < 8; ++l) k.ki_powers[l] = k.ki_powers[l - 1] * k.ki;
  k.scans_usable = k.ki >= 0x1p-100;  // ki^8 normal (ki <= 1)
  // Blocks as wide as the value kernel's first: a TKF91 cell costs little
  // beside the per-block bookkeeping of both passes. The backward values
  // of a pair much longer one way than the other can span more along such
  // a block than the bounds allow; the passes then run again on the
  // narrower blocks, and the workspace remembers it for the pair's next
  // calls. Blocks differ only in powers of two, so both give the same
  // numbers.
  const double decay = std::min(in.ins, in.del);
  const blocks::Layout wide = blocks::value_layout_for(decay), narrow = blocks::layout_for(decay);
  if (wide.width != narrow.width && !work.tkf91_narrow_blocks) {
    k.layout = wide;
    k.n_blocks = wide.count(in.len2);
    if (run_passes(p, path, out)) return true;
    work.tkf91_narrow_blocks = true;
  }
  k.layout = narrow;
  k.n_blocks = narrow.count(in.len2);
  return run_passes(p, path, out);
}

}  // namespace zelvo
