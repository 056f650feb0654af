// The TKF91 forward recursion in block-scaled odds (block_scaled.h).
//
// Divided by the background probability of the residues consumed, the
// recursion of tkf91_reference.cpp reads
//   D(i,j) = kd        * T(i-1, j)            T = D + M + I
//   M(i,j) = km(a_i,b_j) * T(i-1, j-1)        U = M + I
//   I(i,j) = ki        * U(i, j-1)
// with kd = (lambda/mu) mu beta, ki = lambda beta and km(a, b) = (lambda/mu)
// (S(a,b) pH / pi(b) + pN); kd and ki no longer depend on the residues.
// One pass along a row does it all: D and M read the row above, and
//   U(i,j) = ki U(i,j-1) + M(i,j),   T(i,j) = D(i,j) + U(i,j)
// is a first-order recurrence whose latency (one multiply-add per cell)
// bounds a plain loop. Four cells at a time it reads
//   U(j+k) = ki^(k+1) U(j-1) + V_k,   V_k = sum_{l<=k} ki^(k-l) M(j+l),
// so that the recurrence carried from group to group is one multiply-add
// per four cells and the V_k run beside it; the AVX-512 path takes groups
// of eight.
//
// The boundary lines are the reference's log-space values in odds; the end
// multiplies the background probabilities back.
// clang-format off
#include "models/vectorised_rows.h"  // first: its options cover the code below
// clang-format on

#include <cmath>
#include <utility>

#include "models/kernel_path.h"
#include "models/lane_scans.h"
#if ZELVO_HAVE_AVX2_PATH || ZELVO_HAVE_AVX512_PATH
#include <immintrin.h>
#endif

#include "models/block_scaled.h"
#include "models/derived.h"
#include "models/fast_support.h"
#include "models/row_check.h"
#include "models/tkf91.h"
#include "models/tkf91_paths.h"
#include "numeric/logspace.h"

namespace zelvo {

namespace {

using scaled::exponent_of;
using scaled::pow2;

struct OddsWeights {
  double del;           // kd
  double ins;           // ki
  const double* match;  // km(a, b_j), one row per residue code of seq1
  blocks::Layout layout;
};

// The weights in odds; false when one of them is outside the range the
// block kernel carries (the caller then uses the cell-scaled kernel).
bool prepare_odds(const Tkf91Inputs& in, const LinkQuantities& q, Tkf91Workspace& w,
                  OddsWeights* k) {
  const int n2 = in.len2 + 1;
  index_residues(in.seq1, in.len1, in.pi->size, w.slot_of_code, w.codes);
  const std::size_t stride = group_row_stride(in.len2);
  double* match = row_buffer_for_groups(w.odds_match, w.codes.size() * stride);
  const double ratio = std::exp(q.log_ratio);
  k->del = std::exp(q.log_ratio + q.log_mu_beta);
  k->ins = std::exp(q.log_lambda + q.log_beta);
  k->match = match;
  k->layout = blocks::value_layout_for(std::min(k->ins, k->del));
  bool usable = blocks::usable_weight(k->del) && blocks::usable_weight(k->ins) && k->ins <= 1 &&
                std::isfinite(q.E0);
  for (int j = 1; j <= in.len2 && usable; ++j) {
    usable = blocks::usable_weight(freq(in.pi, in.seq2[j - 1]));
  }
  for (int i = 0; i < in.len1 && usable; ++i) {
    usable = blocks::usable_weight(freq(in.pi, in.seq1[i]));
  }
  if (!usable) return false;
  // The weight of every pair of codes first (a few hundred, NaN where it is
  // unusable or pi(b) is 0: only those the pair meets must be usable), then
  // the rows gathered from them.
  const int n = static_cast<int>(in.pi->size);
  double* table = row_buffer(w.odds_table, static_cast<std::size_t>(n) * n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const double pi_b = freq(in.pi, b);
      const double km = ratio * (subst(in.S, a, b) * q.pH / pi_b + q.pN);
      table[a * n + b] = pi_b > 0 && blocks::usable_weight(km) ? km : NAN;
    }
  }
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const double* weights = table + static_cast<std::size_t>(w.codes[s]) * n;
    double* row = match + s * stride;
    double checked = 0;  // NaN once an unusable weight is met
    for (int j = 1; j <= in.len2; ++j) {
      row[j] = weights[in.seq2[j - 1]];
      checked += row[j];
    }
    if (std::isnan(checked)) return false;
  }
  return true;
}

struct BlockRow {
  double* total;     // T(i, j), j = 0 .. len2, each on its block's exponent
  double* exponent;  // one per block
  double exponent0;  // of column 0
};

// One block of row i: columns first .. last, on exponent `scale` (that of
// the block above, possibly raised). `diag` is T(i-1, first-1) and `carry`
// U(i, first-1), both already on `scale`. Returns U at the last column and
// writes the block's smallest read value and largest total.
ZELVO_ALWAYS_INLINE double block_of_row(int first, int last, double kd, double ki,
                                        const double* __restrict km, const double* __restrict t_up,
                                        double diag, double carry, double* __restrict t_out,
                                        double* smallest, double* largest) {
  const double k2 = ki * ki, k3 = k2 * ki, k4 = k3 * ki;
  double lo = *smallest, hi = *largest;
  double u = carry, t_diag = diag;
  int j = first;
  for (; j + 3 <= last; j += 4) {
    const double up0 = t_up[j], up1 = t_up[j + 1], up2 = t_up[j + 2], up3 = t_up[j + 3];
    // match: a_i with its first descendant b_j
    const double m0 = km[j] * t_diag, m1 = km[j + 1] * up0;
    const double m2 = km[j + 2] * up1, m3 = km[j + 3] * up2;
    // the group's inserts, apart from what the carry brings
    const double v1 = ki * m0 + m1, v2 = ki * v1 + m2, v3 = ki * v2 + m3;
    const double u0 = ki * u + m0, u1 = k2 * u + v1, u2 = k3 * u + v2;
    u = k4 * u + v3;
    // delete: a_i without descendant
    const double t0 = kd * up0 + u0, t1 = kd * up1 + u1;
    const double t2 = kd * up2 + u2, t3 = kd * up3 + u;
    t_out[j] = t0;
    t_out[j + 1] = t1;
    t_out[j + 2] = t2;
    t_out[j + 3] = t3;
    lo = std::min(lo, std::min(std::min(u0, u1), std::min(u2, u)));
    hi = std::max(hi, std::max(std::max(t0, t1), std::max(t2, t3)));
    t_diag = up3;
  }
  for (; j <= last; ++j) {
    const double up = t_up[j];
    u = ki * u + km[j] * t_diag;
    const double t = kd * up + u;
    t_out[j] = t;
    lo = std::min(lo, u);
    hi = std::max(hi, t);
    t_diag = up;
  }
  *smallest = lo;
  *largest = hi;
  return u;
}

#if ZELVO_HAVE_AVX2_PATH
// The same block four columns to a vector. In the lanes of a group,
//   M = km * T(i-1, j-1 .. j+2),   V = M scanned with ki (two shifted
//   multiply-adds),   U = (ki, ki^2, ki^3, ki^4) * carry + V,
//   T = kd * T(i-1, j .. j+3) + U,
// and the carry to the next group is ki^4 carry + V_3 in a scalar register:
// one multiply-add per four cells is all the recurrence asks.
ZELVO_TARGET_AVX2_FMA inline double block_of_row_avx2(int first, int last, double kd, double ki,
                                                      const double* __restrict km,
                                                      const double* __restrict t_up, double diag,
                                                      double carry, double* __restrict t_out,
                                                      double* smallest, double* largest) {
  const double k2 = ki * ki, k3 = k2 * ki, k4 = k3 * ki;
  const __m256d powers = _mm256_setr_pd(ki, k2, k3, k4);
  const __m256d k1v = _mm256_set1_pd(ki), k2v = _mm256_set1_pd(k2), kdv = _mm256_set1_pd(kd);
  const __m256d zero = _mm256_setzero_pd();
  __m256d lo = _mm256_set1_pd(*smallest), hi = _mm256_set1_pd(*largest);
  double u = carry;
  int j = first;
  for (; j + 3 <= last; j += 4) {
    const __m256d up = _mm256_loadu_pd(t_up + j);
    __m256d diagonal = _mm256_loadu_pd(t_up + j - 1);
    // The first column's diagonal lies in the block to the left, on its
    // exponent: it comes in scaled.
    if (j == first) diagonal = _mm256_blend_pd(diagonal, _mm256_set1_pd(diag), 1);
    const __m256d m = _mm256_mul_pd(_mm256_loadu_pd(km + j), diagonal);
    // prefix over the lanes: v_k = sum_{l <= k} ki^(k-l) m_l
    const __m256d m_shift1 =
        _mm256_blend_pd(_mm256_permute4x64_pd(m, _MM_SHUFFLE(2, 1, 0, 0)), zero, 1);
    const __m256d v1 = _mm256_fmadd_pd(k1v, m_shift1, m);
    const __m256d v1_shift2 = _mm256_permute2f128_pd(v1, v1, 0x08);
    const __m256d v = _mm256_fmadd_pd(k2v, v1_shift2, v1);
    const __m256d ug = _mm256_fmadd_pd(powers, _mm256_set1_pd(u), v);
    const __m256d t = _mm256_fmadd_pd(kdv, up, ug);
    _mm256_storeu_pd(t_out + j, t);
    lo = _mm256_min_pd(lo, ug);
    hi = _mm256_max_pd(hi, t);
    const __m128d v_high = _mm256_extractf128_pd(v, 1);
    u = k4 * u + _mm_cvtsd_f64(_mm_unpackhi_pd(v_high, v_high));
  }
  __m128d lo2 = _mm_min_pd(_mm256_castpd256_pd128(lo), _mm256_extractf128_pd(lo, 1));
  __m128d hi2 = _mm_max_pd(_mm256_castpd256_pd128(hi), _mm256_extractf128_pd(hi, 1));
  double lo_s = std::min(_mm_cvtsd_f64(lo2), _mm_cvtsd_f64(_mm_unpackhi_pd(lo2, lo2)));
  double hi_s = std::max(_mm_cvtsd_f64(hi2), _mm_cvtsd_f64(_mm_unpackhi_pd(hi2, hi2)));
  double t_diag = j == first ? diag : t_up[j - 1];
  for (; j <= last; ++j) {
    const double up = t_up[j];
    u = ki * u + km[j] * t_diag;
    const double t = kd * up + u;
    t_out[j] = t;
    lo_s = std::min(lo_s, u);
    hi_s = std::max(hi_s, t);
    t_diag = up;
  }
  *smallest = lo_s;
  *largest = hi_s;
  return u;
}
#endif

#if ZELVO_HAVE_AVX512_PATH
// What the AVX-512 block needs of the weights, built once per call: the
// powers of ki and the broadcasts (built per block, they cost as much as a
// block's loop; the powers go through memory, and a vector load of eight
// scalar stores cannot be forwarded).
struct Avx512Weights {
  __m512d powers;  // ki, ki^2, .., ki^8
  __m512d k1, k2, k4, kd;
  double k8;
};

ZELVO_TARGET_AVX512 inline Avx512Weights avx512_weights(double kd, double ki) {
  double p[8];
  p[0] = ki;
  for (int l = 1; l < 8; ++l) p[l] = p[l - 1] * ki;
  return Avx512Weights{_mm512_loadu_pd(p),   _mm512_set1_pd(ki), _mm512_set1_pd(p[1]),
                       _mm512_set1_pd(p[3]), _mm512_set1_pd(kd), p[7]};
}

// Eight columns to a vector: the scan inside a group takes three shifted
// multiply-adds (by 1, 2 and 4 lanes, with ki, ki^2 and ki^4), and the
// carry to the next group is ki^8 carry + V_7, one multiply-add per eight
// cells.
ZELVO_TARGET_AVX512 inline double block_of_row_avx512(int first, int last, const Avx512Weights& w,
                                                      double kd, double ki,
                                                      const double* __restrict km,
                                                      const double* __restrict t_up, double diag,
                                                      double carry, double* __restrict t_out,
                                                      double* smallest, double* largest) {
  const __m512i by1 = _mm512_setr_epi64(0, 0, 1, 2, 3, 4, 5, 6);
  const __m512i by2 = _mm512_setr_epi64(0, 0, 0, 1, 2, 3, 4, 5);
  const __m512i by4 = _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 2, 3);
  __m512d lo = _mm512_set1_pd(blocks::largest_value), hi = _mm512_setzero_pd();
  double u = carry;
  int j = first;
  // One group of the block's columns from j; `diagonal` holds T(i-1, j-1 .. j+6).
  auto group = [&](__m512d diagonal) __attribute__((always_inline)) ZELVO_TARGET_AVX512 {
    const __m512d up = _mm512_loadu_pd(t_up + j);
    const __m512d m = _mm512_mul_pd(_mm512_loadu_pd(km + j), diagonal);
    // prefix over the lanes: v_k = sum_{l <= k} ki^(k-l) m_l (lanes below
    // each shift take 0)
    const __m512d v1 = _mm512_fmadd_pd(w.k1, _mm512_maskz_permutexvar_pd(0xfe, by1, m), m);
    const __m512d v2 = _mm512_fmadd_pd(w.k2, _mm512_maskz_permutexvar_pd(0xfc, by2, v1), v1);
    const __m512d v = _mm512_fmadd_pd(w.k4, _mm512_maskz_permutexvar_pd(0xf0, by4, v2), v2);
    const __m512d ug = _mm512_fmadd_pd(w.powers, _mm512_set1_pd(u), v);
    const __m512d t = _mm512_fmadd_pd(w.kd, up, ug);
    _mm512_storeu_pd(t_out + j, t);
    lo = _mm512_min_pd(lo, ug);
    hi = _mm512_max_pd(hi, t);
    const __m128d top = _mm512_extractf64x2_pd(v, 3);
    u = w.k8 * u + _mm_cvtsd_f64(_mm_unpackhi_pd(top, top));
  };
  if (j + 7 <= last) {
    // The first column's diagonal lies in the block to the left, on its
    // exponent: it comes in scaled.
    group(_mm512_mask_mov_pd(_mm512_loadu_pd(t_up + j - 1), 1, _mm512_set1_pd(diag)));
    for (j += 8; j + 7 <= last; j += 8) group(_mm512_loadu_pd(t_up + j - 1));
  }
  lanes::block_bounds(lo, hi, blocks::smallest_read, smallest, largest);
  if (j <= last) {
    // The last columns, four and then one at a time.
    const double t_diag = j == first ? diag : t_up[j - 1];
    return block_of_row_avx2(j, last, kd, ki, km, t_up, t_diag, u, t_out, smallest, largest);
  }
  return u;
}
#endif

// What a path's block kernel takes beside the weights, built once per call
// (only the AVX-512 one takes anything).
struct NoPathWeights {};
template <int Wide>
struct PathWeights {
  using type = NoPathWeights;
  static type make(double, double) { return {}; }
};
#if ZELVO_HAVE_AVX512_PATH
template <>
struct PathWeights<2> {
  using type = Avx512Weights;
  ZELVO_TARGET_AVX512 static type make(double kd, double ki) { return avx512_weights(kd, ki); }
};
#endif

// Row i from row i-1, block by block; false when a block leaves the range.
template <int Wide>
ZELVO_ALWAYS_INLINE bool next_row(int len2, blocks::Layout layout, double kd, double ki,
                                  const typename PathWeights<Wide>::type& path_weights,
                                  const double* km, BlockRow& prev, BlockRow& cur) {
  double carry = 0, carry_exponent = scaled::no_exponent;  // column 0 holds D only
  const int n_blocks = layout.count(len2);
  for (int b = 0; b < n_blocks; ++b) {
    const int first = layout.first_column(b), last = layout.last_column(b, len2);
    const double diag_exponent = b == 0 ? prev.exponent0 : prev.exponent[b - 1];
    double scale = prev.exponent[b];
    // What comes in from the left must not be far above the block's scale:
    // otherwise the block moves to the scale of its incoming values.
    const double diag_in = prev.total[first - 1];
    double lead = scaled::no_exponent;
    if (diag_in > 0) lead = diag_exponent + exponent_of(diag_in) - scale;
    if (carry > 0) lead = std::max(lead, carry_exponent + exponent_of(carry) - scale);
    if (lead > 100) {
      const double f = pow2(-lead);
      for (int j = first; j <= last; ++j) prev.total[j] *= f;
      scale += lead;
      prev.exponent[b] = scale;
    }
    // Every T and U is positive, so a value below the normal range was
    // flushed (for b = 0 the carry is the 0 of column 0, on no exponent).
    if (blocks::flushed_across(diag_in, diag_exponent - scale) ||
        blocks::flushed_across(carry, carry_exponent - scale)) {
      return false;
    }
    double smallest = blocks::largest_value, largest = 0;
    const double diag = diag_in * pow2(diag_exponent - scale);
    const double carry_in = carry * pow2(carry_exponent - scale);
    double u;
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Wide == 2) {
      u = block_of_row_avx512(first, last, path_weights, kd, ki, km, prev.total, diag, carry_in,
                              cur.total, &smallest, &largest);
    } else
#endif
#if ZELVO_HAVE_AVX2_PATH
        if constexpr (Wide == 1) {
      u = block_of_row_avx2(first, last, kd, ki, km, prev.total, diag, carry_in, cur.total,
                            &smallest, &largest);
    } else
#endif
    {
      u = block_of_row(first, last, kd, ki, km, prev.total, diag, carry_in, cur.total, &smallest,
                       &largest);
    }
    if (!blocks::block_in_range(smallest, largest)) return false;
    const double shift = blocks::renormalisation(largest);
    if (shift != 0) {
      const double f = pow2(-shift);
      for (int j = first; j <= last; ++j) cur.total[j] *= f;
      u *= f;
      scale += shift;
    }
    cur.exponent[b] = scale;
    carry = u;
    carry_exponent = scale;
  }
  return true;
}

template <int Wide>
ZELVO_ALWAYS_INLINE bool all_rows(const Tkf91Inputs& in, const LinkQuantities& q,
                                  const OddsWeights& k, Tkf91Workspace& w, double* log_odds) {
  const blocks::Layout layout = k.layout;
  const int n2 = in.len2 + 1, n_blocks = layout.count(in.len2);
  const typename PathWeights<Wide>::type path_weights = PathWeights<Wide>::make(k.del, k.ins);
  BlockRow prev{row_buffer_for_groups(w.total_prev, n2), row_buffer(w.exponent_prev, n_blocks), 0};
  BlockRow cur{row_buffer_for_groups(w.total_cur, n2), row_buffer(w.exponent_cur, n_blocks), 0};
  // Row 0: the start, then residues of seq2 inserted at the immortal link;
  // in odds each of them weighs lambda beta. Each block takes the exponent
  // of its first (largest) value.
  {
    const scaled::Value start = scaled::from_log(q.E0);
    prev.total[0] = start.mantissa;
    prev.exponent0 = start.exponent;
    for (int b = 0; b < n_blocks; ++b) {
      const int first = layout.first_column(b), last = layout.last_column(b, in.len2);
      const double scale = scaled::from_log(q.E0 + first * q.log_lambda_beta).exponent;
      double smallest = blocks::largest_value, largest = 0;
      for (int j = first; j <= last; ++j) {
        const double v = std::exp((q.E0 + j * q.log_lambda_beta) - scale * scaled::ln2_hi -
                                  scale * scaled::ln2_lo);
        prev.total[j] = v;
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
      }
      if (!blocks::block_in_range(smallest, largest)) return false;
      prev.exponent[b] = scale;
    }
  }
  const RowCheck check = row_check(w.between_rows, in.len2);
  for (int i = 1; i <= in.len1; ++i) {
    check(i);
    // Column 0: residues of seq1 all deleted, each weighing (lambda/mu) mu beta.
    const scaled::Value d0 = scaled::from_log(i * q.log_ratio + q.E0 + i * q.log_mu_beta);
    cur.total[0] = d0.mantissa;
    cur.exponent0 = d0.exponent;
    const double* km = k.match + static_cast<std::size_t>(w.slot_of_code[in.seq1[i - 1]]) *
                                     group_row_stride(in.len2);
    if (!next_row<Wide>(in.len2, layout, k.del, k.ins, path_weights, km, prev, cur)) return false;
    std::swap(prev, cur);
  }
  const int last_block = n_blocks - 1;
  *log_odds = scaled::to_log(prev.total[in.len2], prev.exponent[last_block]);
  return std::isfinite(*log_odds);
}

bool all_rows_plain(const Tkf91Inputs& in, const LinkQuantities& q, const OddsWeights& k,
                    Tkf91Workspace& w, double* log_odds) {
  return all_rows<0>(in, q, k, w, log_odds);
}

#if ZELVO_HAVE_AVX2_PATH
ZELVO_TARGET_AVX2_FMA bool all_rows_avx2(const Tkf91Inputs& in, const LinkQuantities& q,
                                         const OddsWeights& k, Tkf91Workspace& w,
                                         double* log_odds) {
  return all_rows<1>(in, q, k, w, log_odds);
}
#endif

#if ZELVO_HAVE_AVX512_PATH
ZELVO_TARGET_AVX512 bool all_rows_avx512(const Tkf91Inputs& in, const LinkQuantities& q,
                                         const OddsWeights& k, Tkf91Workspace& w,
                                         double* log_odds) {
  return all_rows<2>(in, q, k, w, log_odds);
}
#endif

}  // namespace

bool tkf91_block_scaled(const Tkf91Inputs& in, Tkf91Workspace& w, KernelPath path,
                        double* negloglik) {
  if (in.len1 == 0 || in.len2 == 0) return false;
  const LinkQuantities q =
      link_quantities(tkf91_birth_rate(in.expected_length, in.mu), in.mu, in.distance);
  OddsWeights k;
  if (!prepare_odds(in, q, w, &k)) return false;
  double log_odds;
  bool done;
#if ZELVO_HAVE_AVX512_PATH
  if (runs(path, KernelPath::avx512)) {
    done = all_rows_avx512(in, q, k, w, &log_odds);
  } else
#endif
#if ZELVO_HAVE_AVX2_PATH
      if (runs(path, KernelPath::avx2_fma)) {
    done = all_rows_avx2(in, q, k, w, &log_odds);
  } else
#endif
  {
    (void)path;
    done = all_rows_plain(in, q, k, w, &log_odds);
  }
  if (!done) return false;
  // The background probabilities of both sequences, divided out above.
  const LogFrequencies log_pi(in.pi);
  double background = 0;
  for (int i = 0; i < in.len1; ++i) background += log_pi(in.seq1[i]);
  for (int j = 0; j < in.len2; ++j) background += log_pi(in.seq2[j]);
  *negloglik = -(log_odds + background);
  return true;
}

}  // namespace zelvo
