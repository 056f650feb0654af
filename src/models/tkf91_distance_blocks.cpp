// TKF91 with its first two distance derivatives in block-scaled odds
// (distance_kernels.h). In odds the recursion is the one of
// tkf91_blocks.cpp,
//   D = kd T(i-1, j),   M = km T(i-1, j-1),   U = ki U(i, j-1) + M,
//   T = D + U,
// with kd, ki and km(a, b) now carrying their derivatives in t. Each cell
// holds T, T', T'' (and the row its U's on the way); U' and U'' obey
//   U'  = ki U'(j-1)  + (M'  + ki' U(j-1)),
//   U'' = ki U''(j-1) + (M'' + 2 ki' U'(j-1) + ki'' U(j-1)),
// the recurrence of U with inputs that the lower orders give, so the four-
// column scan of the value kernel serves all three.
//
// Exactness is that of the value kernel: values and derivatives of a block
// share its exponent, so whatever a flush loses is some 2^-1074 of the
// block's scale, against values that are read only when at least 2^-900 of
// it. The derivatives need no range check of their own: one that overflowed
// is infinite or NaN, which every later cell inherits (each step weighs it
// by a positive weight), so the total's derivatives are not finite and the
// kernel gives up there.
// clang-format off
#include "models/vectorised_rows.h"  // first: its options cover the code below
// clang-format on

#include <cmath>
#include <utility>

#include "models/distance_kernels.h"
#include "models/kernel_path.h"
#if ZELVO_HAVE_AVX2_PATH || ZELVO_HAVE_AVX512_PATH
#include <immintrin.h>
#endif

#include "models/block_scaled.h"
#include "models/differentiated_recursions.h"
#include "models/fast_support.h"
#include "models/tables.h"
#include "models/row_check.h"

namespace zelvo {

namespace {

using scaled::exponent_of;
using scaled::pow2;

// A weight with its two derivatives, as plain doubles for the row loops.
struct Weight {
  double v, d1, d2;
};

Weight weight_of(const Taylor2& x) { return {x.v, x.d1, x.d2}; }

bool finite_weight(const Taylor2& x) {
  return std::isfinite(x.v) && std::isfinite(x.d1) && std::isfinite(x.d2);
}

// The derivatives of a weight must not be far above what the block range
// leaves them: a derivative 2^40 times the largest weight still keeps a
// row's growth far inside the room between 2^64 and the largest value.
bool usable_slopes(const Taylor2& x) {
  return std::fabs(x.d1) <= 0x1p80 && std::fabs(x.d2) <= 0x1p80;
}

bool usable(const Taylor2& x) {
  return finite_weight(x) && blocks::usable_weight(x.v) && usable_slopes(x);
}

struct OddsSteps {
  Weight del, ins;
  blocks::Layout layout;
};

bool prepare_odds(const Tkf91DistanceInputs& in, DistanceWorkspace& w, OddsSteps* k) {
  const LinkForms<Taylor2>& q = *in.q;
  const Taylor2 kd = q.ratio * q.mu_beta, ki = q.lambda_beta;
  if (!usable(kd) || !usable(ki) || !(ki.v <= 1) || !finite_weight(q.E0) || !(q.E0.v > 0)) {
    return false;
  }
  k->del = weight_of(kd);
  k->ins = weight_of(ki);
  k->layout = blocks::layout_for(std::min(ki.v, kd.v));
  for (int j = 0; j < in.len2; ++j) {
    if (!blocks::usable_weight(freq(in.pi, in.seq2[j]))) return false;
  }
  for (int i = 0; i < in.len1; ++i) {
    if (!blocks::usable_weight(freq(in.pi, in.seq1[i]))) return false;
  }
  // The weights of every pair of codes first (a few hundred), then the
  // rows gathered from them: a row per distinct residue of seq1.
  const int n = static_cast<int>(in.pi->size);
  double* table = row_buffer(w.code_table, 3 * static_cast<std::size_t>(n) * n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const double pi_b = freq(in.pi, b);
      if (!(pi_b > 0)) {  // no residue of seq2 has it (checked above)
        table[3 * (static_cast<std::size_t>(a) * n + b)] = NAN;
        continue;
      }
      const Taylor2 S{subst(in.P, a, b), subst(in.dP, a, b), subst(in.ddP, a, b)};
      const Taylor2 km = q.ratio * (S * q.pH * (1 / pi_b) + q.pN);
      double* entry = table + 3 * (static_cast<std::size_t>(a) * n + b);
      entry[0] = km.v;
      entry[1] = km.d1;
      entry[2] = km.d2;
      // An unusable weight is marked NaN: only the pairs the sequences meet
      // must be usable.
      if (!usable(km)) entry[0] = NAN;
    }
  }
  const int n2 = in.len2 + 1;
  index_residues(in.seq1, in.len1, in.pi->size, w.slot_of_code, w.codes);
  const std::size_t cells = w.codes.size() * n2;
  double* m0 = row_buffer(w.match0, cells);
  double* m1 = row_buffer(w.match1, cells);
  double* m2 = row_buffer(w.match2, cells);
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const double* row = table + 3 * static_cast<std::size_t>(w.codes[s]) * n;
    double checked = 0;  // NaN once an unusable weight is met
    for (int j = 1; j <= in.len2; ++j) {
      const double* entry = row + 3 * in.seq2[j - 1];
      const std::size_t c = s * n2 + j;
      m0[c] = entry[0];
      m1[c] = entry[1];
      m2[c] = entry[2];
      checked += entry[0];
    }
    if (std::isnan(checked)) return false;
  }
  return true;
}

// One row: values, derivatives, the block exponents and column 0's.
struct BlockRow {
  double *t0, *t1, *t2;
  double* exponent;
  double exponent0;
};

BlockRow block_row(DistanceWorkspace::Row& row, int n2, int n_blocks) {
  return {row_buffer(row.t0, n2), row_buffer(row.t1, n2), row_buffer(row.t2, n2),
          row_buffer(row.exponent, n_blocks), 0};
}

// A value with two derivatives in three doubles, as the row loops pass it.
struct Triple {
  double v, d1, d2;
};

Triple scaled_by(const Triple& x, double f) { return {x.v * f, x.d1 * f, x.d2 * f}; }

// What a block hands back: the U carried to the next block, and the range
// of what it wrote.
struct BlockRange {
  double smallest;  // of the U values (every one is read again)
  double largest;   // of the totals
};

struct MatchRow {
  const double *m0, *m1, *m2;
};

// The plain path, a column at a time.
ZELVO_ALWAYS_INLINE Triple block_plain(int first, int last, const Weight& kd, const Weight& ki,
                                       const MatchRow& km, const BlockRow& up, Triple diag,
                                       Triple u, const BlockRow& out, BlockRange* range) {
  double lo = range->smallest, hi = range->largest;
  const double ki1x2 = 2 * ki.d1, kd1x2 = 2 * kd.d1;
  double g0 = diag.v, g1 = diag.d1, g2 = diag.d2;
  for (int j = first; j <= last; ++j) {
    const double a0 = up.t0[j], a1 = up.t1[j], a2 = up.t2[j];
    const double k0 = km.m0[j], k1 = km.m1[j], k2 = km.m2[j];
    const double m0 = k0 * g0;
    const double m1 = k0 * g1 + k1 * g0;
    const double m2 = k0 * g2 + (2 * k1) * g1 + k2 * g0;
    const double u2 = ki.v * u.d2 + ki1x2 * u.d1 + ki.d2 * u.v + m2;
    const double u1 = ki.v * u.d1 + ki.d1 * u.v + m1;
    const double u0 = ki.v * u.v + m0;
    u = Triple{u0, u1, u2};
    const double t0 = kd.v * a0 + u0;
    const double t1 = kd.v * a1 + kd.d1 * a0 + u1;
    const double t2 = kd.v * a2 + kd1x2 * a1 + kd.d2 * a0 + u2;
    out.t0[j] = t0;
    out.t1[j] = t1;
    out.t2[j] = t2;
    lo = std::min(lo, u0);
    hi = std::max(hi, t0);
    g0 = a0;
    g1 = a1;
    g2 = a2;
  }
  *range = BlockRange{lo, hi};
  return u;
}

#if ZELVO_HAVE_AVX2_PATH
// Four columns to a vector. For a group, with S(x, c) the lanes of x moved
// up by one and c put in the first (the values one column to the left),
//   M   = km T(i-1, j-1..),  M' = km T' + km' T,  M'' = km T'' + 2 km' T' + km'' T,
//   U   = P c0 + scan(M),
//   U'  = P c1 + scan(M'  + ki' S(U, c0)),
//   U'' = P c2 + scan(M'' + 2 ki' S(U', c1) + ki'' S(U, c0)),
// P = (ki, ki^2, ki^3, ki^4), scan the prefix with ki of the value kernel,
// and each carry to the next group ki^4 c + scan(..)_3: one multiply-add
// per four cells on every chain.
struct Avx2Scan {
  __m256d k1, k2, powers, zero;
};

ZELVO_TARGET_AVX2_FMA inline __m256d scan_avx2(const Avx2Scan& s, __m256d x) {
  const __m256d shift1 = _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 0)), s.zero, 1);
  const __m256d v1 = _mm256_fmadd_pd(s.k1, shift1, x);
  return _mm256_fmadd_pd(s.k2, _mm256_permute2f128_pd(v1, v1, 0x08), v1);
}

ZELVO_TARGET_AVX2_FMA inline __m256d shift_in_avx2(__m256d x, double c) {
  return _mm256_blend_pd(_mm256_permute4x64_pd(x, _MM_SHUFFLE(2, 1, 0, 0)), _mm256_set1_pd(c), 1);
}

ZELVO_TARGET_AVX2_FMA inline double last_lane_avx2(__m256d x) {
  const __m128d high = _mm256_extractf128_pd(x, 1);
  return _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
}

ZELVO_TARGET_AVX2_FMA inline double lanes_min_avx2(__m256d x) {
  const __m128d m = _mm_min_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
  return std::min(_mm_cvtsd_f64(m), _mm_cvtsd_f64(_mm_unpackhi_pd(m, m)));
}

ZELVO_TARGET_AVX2_FMA inline double lanes_max_avx2(__m256d x) {
  const __m128d m = _mm_max_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
  return std::max(_mm_cvtsd_f64(m), _mm_cvtsd_f64(_mm_unpackhi_pd(m, m)));
}

ZELVO_TARGET_AVX2_FMA inline Triple block_avx2(int first, int last, const Weight& kd,
                                               const Weight& ki, const MatchRow& km,
                                               const BlockRow& up, Triple diag, Triple u,
                                               const BlockRow& out, BlockRange* range) {
  const double k2 = ki.v * ki.v, k3 = k2 * ki.v, k4 = k3 * ki.v;
  const Avx2Scan s{_mm256_set1_pd(ki.v), _mm256_set1_pd(k2), _mm256_setr_pd(ki.v, k2, k3, k4),
                   _mm256_setzero_pd()};
  const __m256d kd0 = _mm256_set1_pd(kd.v), kd1 = _mm256_set1_pd(kd.d1),
                kd1x2 = _mm256_set1_pd(2 * kd.d1), kd2 = _mm256_set1_pd(kd.d2);
  const __m256d ki1 = _mm256_set1_pd(ki.d1), ki1x2 = _mm256_set1_pd(2 * ki.d1),
                ki2 = _mm256_set1_pd(ki.d2), two = _mm256_set1_pd(2.0);
  __m256d lo = _mm256_set1_pd(range->smallest), hi = _mm256_set1_pd(range->largest);
  int j = first;
  for (; j + 3 <= last; j += 4) {
    __m256d g0 = _mm256_loadu_pd(up.t0 + j - 1), g1 = _mm256_loadu_pd(up.t1 + j - 1),
            g2 = _mm256_loadu_pd(up.t2 + j - 1);
    // The first column's diagonal lies in the block to the left, on its
    // exponent: it comes in scaled.
    if (j == first) {
      g0 = _mm256_blend_pd(g0, _mm256_set1_pd(diag.v), 1);
      g1 = _mm256_blend_pd(g1, _mm256_set1_pd(diag.d1), 1);
      g2 = _mm256_blend_pd(g2, _mm256_set1_pd(diag.d2), 1);
    }
    const __m256d c0 = _mm256_loadu_pd(km.m0 + j), c1 = _mm256_loadu_pd(km.m1 + j),
                  c2 = _mm256_loadu_pd(km.m2 + j);
    const __m256d m0 = _mm256_mul_pd(c0, g0);
    const __m256d m1 = _mm256_fmadd_pd(c0, g1, _mm256_mul_pd(c1, g0));
    const __m256d m2 = _mm256_fmadd_pd(c0, g2, _mm256_fmadd_pd(_mm256_mul_pd(two, c1), g1,
                                                               _mm256_mul_pd(c2, g0)));
    const __m256d w0 = scan_avx2(s, m0);
    const __m256d u0 = _mm256_fmadd_pd(s.powers, _mm256_set1_pd(u.v), w0);
    const __m256d left0 = shift_in_avx2(u0, u.v);
    const __m256d w1 = scan_avx2(s, _mm256_fmadd_pd(ki1, left0, m1));
    const __m256d u1 = _mm256_fmadd_pd(s.powers, _mm256_set1_pd(u.d1), w1);
    const __m256d left1 = shift_in_avx2(u1, u.d1);
    const __m256d w2 =
        scan_avx2(s, _mm256_fmadd_pd(ki1x2, left1, _mm256_fmadd_pd(ki2, left0, m2)));
    const __m256d u2 = _mm256_fmadd_pd(s.powers, _mm256_set1_pd(u.d2), w2);
    const __m256d a0 = _mm256_loadu_pd(up.t0 + j), a1 = _mm256_loadu_pd(up.t1 + j),
                  a2 = _mm256_loadu_pd(up.t2 + j);
    const __m256d t0 = _mm256_fmadd_pd(kd0, a0, u0);
    const __m256d t1 = _mm256_fmadd_pd(kd0, a1, _mm256_fmadd_pd(kd1, a0, u1));
    const __m256d t2 =
        _mm256_fmadd_pd(kd0, a2, _mm256_fmadd_pd(kd1x2, a1, _mm256_fmadd_pd(kd2, a0, u2)));
    _mm256_storeu_pd(out.t0 + j, t0);
    _mm256_storeu_pd(out.t1 + j, t1);
    _mm256_storeu_pd(out.t2 + j, t2);
    lo = _mm256_min_pd(lo, u0);
    hi = _mm256_max_pd(hi, t0);
    u = Triple{k4 * u.v + last_lane_avx2(w0), k4 * u.d1 + last_lane_avx2(w1),
               k4 * u.d2 + last_lane_avx2(w2)};
  }
  BlockRange rest{lanes_min_avx2(lo), lanes_max_avx2(hi)};
  if (j <= last) {
    const Triple g = j == first ? diag : Triple{up.t0[j - 1], up.t1[j - 1], up.t2[j - 1]};
    u = block_plain(j, last, kd, ki, km, up, g, u, out, &rest);
  }
  *range = rest;
  return u;
}
#endif

#if ZELVO_HAVE_AVX512_PATH
// Eight columns to a vector: the scan takes three shifted multiply-adds
// (by 1, 2 and 4 lanes with ki, ki^2, ki^4), and the carry of every chain
// is one multiply-add per eight cells.
struct Avx512Scan {
  __m512d k1, k2, k4, powers;
  __m512i by1, by2, by4;
};

ZELVO_TARGET_AVX512 inline __m512d scan_avx512(const Avx512Scan& s, __m512d x) {
  // Lanes below the shift take 0 (the zero-masked permutes).
  const __m512d v1 = _mm512_fmadd_pd(s.k1, _mm512_maskz_permutexvar_pd(0xfe, s.by1, x), x);
  const __m512d v2 = _mm512_fmadd_pd(s.k2, _mm512_maskz_permutexvar_pd(0xfc, s.by2, v1), v1);
  return _mm512_fmadd_pd(s.k4, _mm512_maskz_permutexvar_pd(0xf0, s.by4, v2), v2);
}

ZELVO_TARGET_AVX512 inline __m512d shift_in_avx512(const Avx512Scan& s, __m512d x, double c) {
  return _mm512_mask_permutexvar_pd(_mm512_set1_pd(c), 0xfe, s.by1, x);
}

ZELVO_TARGET_AVX512 inline double last_lane_avx512(__m512d x) {
  const __m128d top = _mm512_extractf64x2_pd(x, 3);
  return _mm_cvtsd_f64(_mm_unpackhi_pd(top, top));
}

ZELVO_TARGET_AVX512 inline Triple block_avx512(int first, int last, const Weight& kd,
                                               const Weight& ki, const MatchRow& km,
                                               const BlockRow& up, Triple diag, Triple u,
                                               const BlockRow& out, BlockRange* range) {
  double p[8];
  p[0] = ki.v;
  for (int l = 1; l < 8; ++l) p[l] = p[l - 1] * ki.v;
  const double k8 = p[7];
  const Avx512Scan s{_mm512_set1_pd(ki.v),
                     _mm512_set1_pd(p[1]),
                     _mm512_set1_pd(p[3]),
                     _mm512_loadu_pd(p),
                     _mm512_setr_epi64(0, 0, 1, 2, 3, 4, 5, 6),
                     _mm512_setr_epi64(0, 0, 0, 1, 2, 3, 4, 5),
                     _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 2, 3)};
  const __m512d kd0 = _mm512_set1_pd(kd.v), kd1 = _mm512_set1_pd(kd.d1),
                kd1x2 = _mm512_set1_pd(2 * kd.d1), kd2 = _mm512_set1_pd(kd.d2);
  const __m512d ki1 = _mm512_set1_pd(ki.d1), ki1x2 = _mm512_set1_pd(2 * ki.d1),
                ki2 = _mm512_set1_pd(ki.d2), two = _mm512_set1_pd(2.0);
  __m512d lo = _mm512_set1_pd(range->smallest), hi = _mm512_set1_pd(range->largest);
  int j = first;
  for (; j + 7 <= last; j += 8) {
    __m512d g0 = _mm512_loadu_pd(up.t0 + j - 1), g1 = _mm512_loadu_pd(up.t1 + j - 1),
            g2 = _mm512_loadu_pd(up.t2 + j - 1);
    if (j == first) {
      g0 = _mm512_mask_mov_pd(g0, 1, _mm512_set1_pd(diag.v));
      g1 = _mm512_mask_mov_pd(g1, 1, _mm512_set1_pd(diag.d1));
      g2 = _mm512_mask_mov_pd(g2, 1, _mm512_set1_pd(diag.d2));
    }
    const __m512d c0 = _mm512_loadu_pd(km.m0 + j), c1 = _mm512_loadu_pd(km.m1 + j),
                  c2 = _mm512_loadu_pd(km.m2 + j);
    const __m512d m0 = _mm512_mul_pd(c0, g0);
    const __m512d m1 = _mm512_fmadd_pd(c0, g1, _mm512_mul_pd(c1, g0));
    const __m512d m2 = _mm512_fmadd_pd(c0, g2, _mm512_fmadd_pd(_mm512_mul_pd(two, c1), g1,
                                                               _mm512_mul_pd(c2, g0)));
    const __m512d w0 = scan_avx512(s, m0);
    const __m512d u0 = _mm512_fmadd_pd(s.powers, _mm512_set1_pd(u.v), w0);
    const __m512d left0 = shift_in_avx512(s, u0, u.v);
    const __m512d w1 = scan_avx512(s, _mm512_fmadd_pd(ki1, left0, m1));
    const __m512d u1 = _mm512_fmadd_pd(s.powers, _mm512_set1_pd(u.d1), w1);
    const __m512d left1 = shift_in_avx512(s, u1, u.d1);
    const __m512d w2 =
        scan_avx512(s, _mm512_fmadd_pd(ki1x2, left1, _mm512_fmadd_pd(ki2, left0, m2)));
    const __m512d u2 = _mm512_fmadd_pd(s.powers, _mm512_set1_pd(u.d2), w2);
    const __m512d a0 = _mm512_loadu_pd(up.t0 + j), a1 = _mm512_loadu_pd(up.t1 + j),
                  a2 = _mm512_loadu_pd(up.t2 + j);
    const __m512d t0 = _mm512_fmadd_pd(kd0, a0, u0);
    const __m512d t1 = _mm512_fmadd_pd(kd0, a1, _mm512_fmadd_pd(kd1, a0, u1));
    const __m512d t2 =
        _mm512_fmadd_pd(kd0, a2, _mm512_fmadd_pd(kd1x2, a1, _mm512_fmadd_pd(kd2, a0, u2)));
    _mm512_storeu_pd(out.t0 + j, t0);
    _mm512_storeu_pd(out.t1 + j, t1);
    _mm512_storeu_pd(out.t2 + j, t2);
    lo = _mm512_min_pd(lo, u0);
    hi = _mm512_max_pd(hi, t0);
    u = Triple{k8 * u.v + last_lane_avx512(w0), k8 * u.d1 + last_lane_avx512(w1),
               k8 * u.d2 + last_lane_avx512(w2)};
  }
  BlockRange rest{_mm512_reduce_min_pd(lo), _mm512_reduce_max_pd(hi)};
  if (j <= last) {
    const Triple g = j == first ? diag : Triple{up.t0[j - 1], up.t1[j - 1], up.t2[j - 1]};
    u = block_plain(j, last, kd, ki, km, up, g, u, out, &rest);
  }
  *range = rest;
  return u;
}
#endif

void scale_columns(const BlockRow& row, int first, int last, double f) {
  for (int j = first; j <= last; ++j) {
    row.t0[j] *= f;
    row.t1[j] *= f;
    row.t2[j] *= f;
  }
}

// Row i from row i-1, block by block (the bookkeeping of tkf91_blocks.cpp,
// the derivatives riding along with their values); false when a block
// leaves the range.
template <KernelPath Path>
ZELVO_ALWAYS_INLINE bool next_row(int len2, const OddsSteps& k, const MatchRow& km, BlockRow& prev,
                                  BlockRow& cur) {
  const blocks::Layout layout = k.layout;
  Triple carry{0, 0, 0};  // column 0 holds D only
  double carry_exponent = scaled::no_exponent;
  const int n_blocks = layout.count(len2);
  for (int b = 0; b < n_blocks; ++b) {
    const int first = layout.first_column(b), last = layout.last_column(b, len2);
    const double diag_exponent = b == 0 ? prev.exponent0 : prev.exponent[b - 1];
    double scale = prev.exponent[b];
    const double diag_in = prev.t0[first - 1];
    double lead = scaled::no_exponent;
    if (diag_in > 0) lead = diag_exponent + exponent_of(diag_in) - scale;
    if (carry.v > 0) lead = std::max(lead, carry_exponent + exponent_of(carry.v) - scale);
    if (lead > 100) {
      scale_columns(prev, first, last, pow2(-lead));
      scale += lead;
      prev.exponent[b] = scale;
    }
    if (blocks::flushed_across(diag_in, diag_exponent - scale) ||
        blocks::flushed_across(carry.v, carry_exponent - scale)) {
      return false;
    }
    const Triple diag = scaled_by(Triple{diag_in, prev.t1[first - 1], prev.t2[first - 1]},
                                  pow2(diag_exponent - scale));
    const Triple u_in = scaled_by(carry, pow2(carry_exponent - scale));
    BlockRange range{blocks::largest_value, 0};
    Triple u;
#if ZELVO_HAVE_AVX512_PATH
    if constexpr (Path == KernelPath::avx512) {
      u = block_avx512(first, last, k.del, k.ins, km, prev, diag, u_in, cur, &range);
    } else
#endif
#if ZELVO_HAVE_AVX2_PATH
        if constexpr (Path == KernelPath::avx2_fma) {
      u = block_avx2(first, last, k.del, k.ins, km, prev, diag, u_in, cur, &range);
    } else
#endif
    {
      u = block_plain(first, last, k.del, k.ins, km, prev, diag, u_in, cur, &range);
    }
    if (!blocks::block_in_range(range.smallest, range.largest)) return false;
    const double shift = blocks::renormalisation(range.largest);
    if (shift != 0) {
      const double f = pow2(-shift);
      scale_columns(cur, first, last, f);
      u = scaled_by(u, f);
      scale += shift;
    }
    cur.exponent[b] = scale;
    carry = u;
    carry_exponent = scale;
  }
  return true;
}

// A boundary value start * w^count with its derivatives, from the logs and
// the relative derivatives of start and w: with a = log, (a' , a'') of the
// product are count times w's plus start's, and X'/X = a', X''/X = a'' + a'^2.
struct Relative {
  double log, d1, d2;  // log x, x'/x, (log x)''
};

Relative relative_of(const Taylor2& x) {
  const double r1 = x.d1 / x.v;
  return {std::log(x.v), r1, x.d2 / x.v - r1 * r1};
}

// Stores start * w^count at column j on `exponent`.
void store_boundary(const BlockRow& row, int j, const Relative& start, const Relative& w,
                    int count, double exponent) {
  const double log_value = start.log + count * w.log;
  const double v =
      std::exp((log_value - exponent * scaled::ln2_hi) - exponent * scaled::ln2_lo);
  const double a1 = start.d1 + count * w.d1, a2 = start.d2 + count * w.d2;
  row.t0[j] = v;
  row.t1[j] = v * a1;
  row.t2[j] = v * (a2 + a1 * a1);
}

template <KernelPath Path>
ZELVO_ALWAYS_INLINE bool all_rows(const Tkf91DistanceInputs& in, const OddsSteps& k,
                                  DistanceWorkspace& w, Triple* total, double* exponent) {
  const blocks::Layout layout = k.layout;
  const int n2 = in.len2 + 1, n_blocks = layout.count(in.len2);
  BlockRow prev = block_row(w.rows[0], n2, n_blocks);
  BlockRow cur = block_row(w.rows[1], n2, n_blocks);
  const Relative start = relative_of(in.q->E0);
  const Relative ins = relative_of(Taylor2{k.ins.v, k.ins.d1, k.ins.d2});
  const Relative del = relative_of(Taylor2{k.del.v, k.del.d1, k.del.d2});
  // Row 0: the start, then residues of seq2 inserted at the immortal link,
  // each block on the exponent of its first (largest) value.
  prev.exponent0 = scaled::from_log(start.log).exponent;
  store_boundary(prev, 0, start, ins, 0, prev.exponent0);
  for (int b = 0; b < n_blocks; ++b) {
    const int first = layout.first_column(b), last = layout.last_column(b, in.len2);
    const double scale = scaled::from_log(start.log + first * ins.log).exponent;
    double smallest = blocks::largest_value, largest = 0, slope = 0;
    for (int j = first; j <= last; ++j) {
      store_boundary(prev, j, start, ins, j, scale);
      smallest = std::min(smallest, prev.t0[j]);
      largest = std::max(largest, prev.t0[j]);
      slope = std::max(slope, std::max(std::fabs(prev.t1[j]), std::fabs(prev.t2[j])));
    }
    if (!blocks::block_in_range(smallest, largest) || !(slope < blocks::largest_value)) {
      return false;
    }
    prev.exponent[b] = scale;
  }
  const RowCheck check = row_check(w.between_rows, in.len2);
  for (int i = 1; i <= in.len1; ++i) {
    check(i);
    // Column 0: residues of seq1 all deleted.
    cur.exponent0 = scaled::from_log(start.log + i * del.log).exponent;
    store_boundary(cur, 0, start, del, i, cur.exponent0);
    if (!(std::fabs(cur.t1[0]) < blocks::largest_value) ||
        !(std::fabs(cur.t2[0]) < blocks::largest_value)) {
      return false;
    }
    const std::size_t offset = static_cast<std::size_t>(w.slot_of_code[in.seq1[i - 1]]) * n2;
    const MatchRow km{w.match0.data() + offset, w.match1.data() + offset,
                      w.match2.data() + offset};
    if (!next_row<Path>(in.len2, k, km, prev, cur)) return false;
    std::swap(prev, cur);
  }
  *total = Triple{prev.t0[in.len2], prev.t1[in.len2], prev.t2[in.len2]};
  *exponent = prev.exponent[n_blocks - 1];
  return total->v > 0 && std::isfinite(total->v);
}

bool all_rows_plain(const Tkf91DistanceInputs& in, const OddsSteps& k, DistanceWorkspace& w,
                    Triple* total, double* exponent) {
  return all_rows<KernelPath::plain>(in, k, w, total, exponent);
}

#if ZELVO_HAVE_AVX2_PATH
ZELVO_TARGET_AVX2_FMA bool all_rows_avx2(const Tkf91DistanceInputs& in, const OddsSteps& k,
                                         DistanceWorkspace& w, Triple* total, double* exponent) {
  return all_rows<KernelPath::avx2_fma>(in, k, w, total, exponent);
}
#endif

#if ZELVO_HAVE_AVX512_PATH
ZELVO_TARGET_AVX512 bool all_rows_avx512(const Tkf91DistanceInputs& in, const OddsSteps& k,
                                         DistanceWorkspace& w, Triple* total, double* exponent) {
  return all_rows<KernelPath::avx512>(in, k, w, total, exponent);
}
#endif

bool run_path(KernelPath path, const Tkf91DistanceInputs& in, const OddsSteps& k,
              DistanceWorkspace& w, Triple* total, double* exponent) {
#if ZELVO_HAVE_AVX512_PATH
  if (runs(path, KernelPath::avx512)) return all_rows_avx512(in, k, w, total, exponent);
#endif
#if ZELVO_HAVE_AVX2_PATH
  if (runs(path, KernelPath::avx2_fma)) return all_rows_avx2(in, k, w, total, exponent);
#endif
  (void)path;
  return all_rows_plain(in, k, w, total, exponent);
}

// minus the log of total 2^exponent (odds) and the background, with the
// derivatives: nll' = -T'/T, nll'' = (T'/T)^2 - T''/T.
DistanceDerivativesOfPair from_total(double log_total, double d1, double d2, double background) {
  const double slope = d1;
  return {-(log_total + background), -slope, slope * slope - d2};
}

double background_of(const Tkf91DistanceInputs& in) {
  double background = 0;
  for (int i = 0; i < in.len1; ++i) background += std::log(freq(in.pi, in.seq1[i]));
  for (int j = 0; j < in.len2; ++j) background += std::log(freq(in.pi, in.seq2[j]));
  return background;
}

}  // namespace

bool tkf91_distance_block_scaled(const Tkf91DistanceInputs& in, DistanceWorkspace& w,
                                 KernelPath path, DistanceDerivativesOfPair* out) {
  if (in.len1 == 0 || in.len2 == 0) return false;
  OddsSteps k;
  if (!prepare_odds(in, w, &k)) return false;
  Triple total;
  double exponent;
  if (!run_path(path, in, k, w, &total, &exponent)) return false;
  const double log_total = scaled::to_log(total.v, exponent);
  const DistanceDerivativesOfPair d =
      from_total(log_total, total.d1 / total.v, total.d2 / total.v, background_of(in));
  if (!std::isfinite(d.negloglik) || !std::isfinite(d.first) || !std::isfinite(d.second)) {
    return false;
  }
  *out = d;
  return true;
}

DistanceDerivativesOfPair tkf91_distance_reference(const Tkf91DistanceInputs& in) {
  const LinkForms<Taylor2>& q = *in.q;
  const std::size_t n = in.pi->size;
  std::vector<Taylor2> del(n), insert(n), match(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    const double pi_a = freq(in.pi, static_cast<int>(a));
    del[a] = q.ratio * q.mu_beta * pi_a;
    insert[a] = q.lambda_beta * pi_a;
    for (std::size_t b = 0; b < n; ++b) {
      const Taylor2 S{subst(in.P, a, b), subst(in.dP, a, b), subst(in.ddP, a, b)};
      match[a * n + b] = q.ratio * (S * q.pH + q.pN * freq(in.pi, static_cast<int>(b))) * pi_a;
    }
  }
  const Tkf91Steps<Taylor2> steps{in.seq1, in.seq2, in.len1, in.len2, static_cast<int>(n),
                                  q.E0, del.data(), insert.data(), match.data()};
  std::vector<Tkf91CellOf<Taylor2>> rows;
  const ScaledTotal<Taylor2> total = tkf91_forward(steps, rows);
  const double log_total = -scaled_negloglik(total);
  return from_total(log_total, total.total.d1 / total.total.v, total.total.d2 / total.total.v, 0);
}

}  // namespace zelvo
