// The exported likelihood functions can be called from C directly, without
// the R layer's validation. A residue code outside the alphabet would read
// outside the kernels' tables, so each call checks its inputs first and
// reports a bad one through GSL's error handler (the value is then NaN).
#pragma once

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <cstddef>

namespace zelvo {

inline bool codes_in_range(const int* seq, int len, std::size_t alphabet) {
  if (len < 0 || (len > 0 && seq == nullptr)) return false;
  for (int k = 0; k < len; ++k) {
    if (seq[k] < 0 || static_cast<std::size_t>(seq[k]) >= alphabet) return false;
  }
  return true;
}

// True when the matrices are square of one size n, the frequencies hold at
// least n values and every code is below n; otherwise reports the problem.
inline bool kernel_inputs_valid(const int* seq1, int len1, const int* seq2, int len2,
                                const gsl_matrix* S1, const gsl_matrix* S2,
                                const gsl_vector* pi) {
  if (!S1 || !pi || S1->size1 == 0 || S1->size1 != S1->size2 ||
      (S2 && (S2->size1 != S1->size1 || S2->size2 != S1->size2))) {
    gsl_error("substitution matrices must be square, non-empty and of one size", __FILE__,
              __LINE__, GSL_EBADLEN);
    return false;
  }
  const std::size_t n = S1->size1;
  if (pi->size < n) {
    gsl_error("fewer frequencies than residue kinds", __FILE__, __LINE__, GSL_EBADLEN);
    return false;
  }
  if (!codes_in_range(seq1, len1, n) || !codes_in_range(seq2, len2, n)) {
    gsl_error("a residue code is outside the alphabet of the substitution matrix", __FILE__,
              __LINE__, GSL_EINVAL);
    return false;
  }
  return true;
}

}  // namespace zelvo
