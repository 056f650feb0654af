// Recurrences along a row in the lanes of an AVX-512 vector (eight columns
// j .. j+7, lane k holding column j+k), shared by the value kernels and
// the passes of the adjoint: a recurrence y(j) = c y(j-1) + x(j) runs as
//   y = (c, c^2, .., c^8) * carry + V,   V_k = sum_{l<=k} c^(k-l) x_l,
// V by three shifted multiply-adds (by 1, 2 and 4 lanes, with c, c^2 and
// c^4), and one from the right, y(j) = c y(j+1) + x(j), as
//   y = (c^8, c^7, .., c) * carry + W,   W_k = sum_{l>=k} c^(l-k) x_l.
// The carry to the next group is one multiply-add (or the group's end lane
// broadcast), so the chain from group to group is short however long the
// row.
#pragma once

#include "models/block_scaled.h"
#include "models/vectorised_rows.h"

#if ZELVO_HAVE_AVX512_PATH
#include <immintrin.h>

namespace zelvo {
namespace lanes {

// V_k = sum_{l<=k} c^(k-l) x_l over the lanes (lanes below each shift take 0).
ZELVO_TARGET_AVX512 inline __m512d scan(__m512d x, __m512d c1, __m512d c2, __m512d c4) {
  const __m512i by1 = _mm512_setr_epi64(0, 0, 1, 2, 3, 4, 5, 6);
  const __m512i by2 = _mm512_setr_epi64(0, 0, 0, 1, 2, 3, 4, 5);
  const __m512i by4 = _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 2, 3);
  x = _mm512_fmadd_pd(c1, _mm512_maskz_permutexvar_pd(0xfe, by1, x), x);
  x = _mm512_fmadd_pd(c2, _mm512_maskz_permutexvar_pd(0xfc, by2, x), x);
  return _mm512_fmadd_pd(c4, _mm512_maskz_permutexvar_pd(0xf0, by4, x), x);
}

// W_k = sum_{l>=k} c^(l-k) x_l over the lanes (lanes above each shift take
// 0): the scan of a recurrence from the right.
ZELVO_TARGET_AVX512 inline __m512d scan_leftward(__m512d x, __m512d c1, __m512d c2, __m512d c4) {
  const __m512i by1 = _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 0);
  const __m512i by2 = _mm512_setr_epi64(2, 3, 4, 5, 6, 7, 0, 0);
  const __m512i by4 = _mm512_setr_epi64(4, 5, 6, 7, 0, 0, 0, 0);
  x = _mm512_fmadd_pd(c1, _mm512_maskz_permutexvar_pd(0x7f, by1, x), x);
  x = _mm512_fmadd_pd(c2, _mm512_maskz_permutexvar_pd(0x3f, by2, x), x);
  return _mm512_fmadd_pd(c4, _mm512_maskz_permutexvar_pd(0x0f, by4, x), x);
}

// (c^8, c^7, .., c) from the powers c, c^2, .., c^8.
ZELVO_TARGET_AVX512 inline __m512d reversed_powers(const double* powers) {
  return _mm512_permutexvar_pd(_mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_loadu_pd(powers));
}

// The lanes of x moved up by one, the last lane of `before` in lane 0: the
// values of columns j-1 .. j+6 from those of j .. j+7.
ZELVO_TARGET_AVX512 inline __m512d after(__m512d x, __m512d before) {
  return _mm512_castsi512_pd(
      _mm512_alignr_epi64(_mm512_castpd_si512(x), _mm512_castpd_si512(before), 7));
}

// The lanes of x moved down by one, lane 0 of `next` in lane 7: the values
// of columns j+1 .. j+8 from those of j .. j+7.
ZELVO_TARGET_AVX512 inline __m512d before(__m512d x, __m512d next) {
  return _mm512_castsi512_pd(
      _mm512_alignr_epi64(_mm512_castpd_si512(next), _mm512_castpd_si512(x), 1));
}

ZELVO_TARGET_AVX512 inline __m512d last_everywhere(__m512d x) {
  return _mm512_permutexvar_pd(_mm512_set1_epi64(7), x);
}

ZELVO_TARGET_AVX512 inline __m512d first_everywhere(__m512d x) {
  return _mm512_broadcastsd_pd(_mm512_castpd512_pd128(x));
}

ZELVO_TARGET_AVX512 inline double last_lane(__m512d x) {
  const __m128d top = _mm512_extractf64x2_pd(x, 3);
  return _mm_cvtsd_f64(_mm_unpackhi_pd(top, top));
}

// The smallest and the largest value of a block from their per-lane bounds.
// A row needs them exactly only when the block fails or is to be
// renormalised; for any other the pair (floor, 1), which passes the same
// tests, spares the reductions across the lanes. `floor` is the least value
// the block may hold.
ZELVO_TARGET_AVX512 inline void block_bounds(__m512d lo, __m512d hi, double floor, double* smallest,
                                             double* largest) {
  const __mmask8 kept = _mm512_cmp_pd_mask(lo, _mm512_set1_pd(floor), _CMP_GE_OQ);
  const __mmask8 not_above =
      _mm512_cmp_pd_mask(hi, _mm512_set1_pd(blocks::renormalise_above), _CMP_LE_OQ);
  const __mmask8 not_below =
      _mm512_cmp_pd_mask(hi, _mm512_set1_pd(blocks::renormalise_below), _CMP_GE_OQ);
  if (kept == 0xff && not_above == 0xff && not_below != 0) {
    *smallest = floor;
    *largest = 1;
    return;
  }
  *smallest = _mm512_reduce_min_pd(lo);
  *largest = _mm512_reduce_max_pd(hi);
}

}  // namespace lanes
}  // namespace zelvo
#endif
