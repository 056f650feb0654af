/*
 * Inverts a complex matrix by LU factorisation, leaving the input unchanged and handing GSL's
 * status back to the caller.
 */
#include "matrix/inverse.h"

#include <gsl/gsl_linalg.h>

#include "numeric/gsl_ptr.h"

namespace zelvo {

int complex_inverse(const gsl_matrix_complex* a, gsl_matrix_complex* inverse) {
  if (a->size1 == 0 || a->size1 != a->size2) {
    GSL_ERROR("matrix to invert must be square and non-empty", GSL_ENOTSQR);
  }
  cmatrix_ptr work(gsl_matrix_complex_alloc(a->size1, a->size2));
  permutation_ptr perm(gsl_permutation_alloc(a->size1));
  if (!work || !perm) return GSL_ENOMEM;  // GSL has reported it
  // The factorisation overwrites its argument, so it works on this copy.
  gsl_matrix_complex_memcpy(work.get(), a);
  int sign = 0;
  const int status = gsl_linalg_complex_LU_decomp(work.get(), perm.get(), &sign);
  if (status) return status;
  // Uses the factors and the row permutation together; sign matters only for determinants.
  return gsl_linalg_complex_LU_invert(work.get(), perm.get(), inverse);
}

}  // namespace zelvo
