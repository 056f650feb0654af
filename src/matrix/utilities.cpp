// Small real and complex matrix helpers over GSL objects: console printing,
// diagonal and identity construction, element-wise sums into a separate
// result, inversion through an LU decomposition and the complex conjugate.
// Nothing else in the library calls them; they are part of its exported
// surface. GSL reports dimension mismatches and singular matrices through its
// error handler, which every entry point of this package sets to record the
// error instead of aborting.
#include <gsl/gsl_complex_math.h>
#include <gsl/gsl_linalg.h>

#include "exports.h"
#include "matrix/inverse.h"
#include "numeric/console.h"
#include "numeric/gsl_ptr.h"

extern "C" void printGSLMatrix(const gsl_matrix* m) {
  for (size_t i = 0; i < m->size1; ++i) {
    for (size_t j = 0; j < m->size2; ++j) zelvo::console_printf("%g ", gsl_matrix_get(m, i, j));
    zelvo::console_printf("\n");
  }
}

extern "C" void printGSLMatrixComplex(const gsl_matrix_complex* m) {
  for (size_t i = 0; i < m->size1; ++i) {
    for (size_t j = 0; j < m->size2; ++j) {
      zelvo::console_printf("%g ", GSL_REAL(gsl_matrix_complex_get(m, i, j)));
    }
    zelvo::console_printf("\n");
  }
}

extern "C" void asDiagonalComplex(const gsl_vector_complex* v, gsl_matrix_complex* m) {
  for (size_t i = 0; i < m->size1; ++i) {
    gsl_matrix_complex_set(m, i, i, gsl_vector_complex_get(v, i));
  }
}

extern "C" void create_identity_matrix(gsl_matrix_complex* m) {
  const size_t n = m->size1;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      gsl_matrix_complex_set(m, i, j, gsl_complex_rect(i == j ? 1 : 0, 0));
    }
  }
}

// The arithmetic family: copy a into the result, then update it in place.
// With result == b the copy overwrites b first, so matrix_add gives 2a.
extern "C" int matrix_add(gsl_matrix* result, const gsl_matrix* a, const gsl_matrix* b) {
  gsl_matrix_memcpy(result, a);
  return gsl_matrix_add(result, b);
}

extern "C" int matrix_sub(gsl_matrix* result, const gsl_matrix* a, const gsl_matrix* b) {
  gsl_matrix_memcpy(result, a);
  return gsl_matrix_sub(result, b);
}

extern "C" int matrix_add_constant(gsl_matrix* result, const gsl_matrix* a, double x) {
  gsl_matrix_memcpy(result, a);
  return gsl_matrix_add_constant(result, x);
}

extern "C" int matrix_complex_add(gsl_matrix_complex* result, const gsl_matrix_complex* a,
                                  const gsl_matrix_complex* b) {
  gsl_matrix_complex_memcpy(result, a);
  return gsl_matrix_complex_add(result, b);
}

extern "C" int matrix_complex_sub(gsl_matrix_complex* result, const gsl_matrix_complex* a,
                                  const gsl_matrix_complex* b) {
  gsl_matrix_complex_memcpy(result, a);
  return gsl_matrix_complex_sub(result, b);
}

extern "C" int matrix_complex_add_constant(gsl_matrix_complex* result,
                                           const gsl_matrix_complex* a, gsl_complex x) {
  gsl_matrix_complex_memcpy(result, a);
  return gsl_matrix_complex_add_constant(result, x);
}

extern "C" void gsl_matrix_inverse(const gsl_matrix* a, gsl_matrix* inverse) {
  if (a->size1 == 0 || a->size1 != a->size2) {
    GSL_ERROR_VOID("matrix to invert must be square and non-empty", GSL_ENOTSQR);
  }
  zelvo::matrix_ptr work(gsl_matrix_alloc(a->size1, a->size2));
  zelvo::permutation_ptr perm(gsl_permutation_alloc(a->size1));
  if (!work || !perm) return;  // GSL has reported the failed allocation
  gsl_matrix_memcpy(work.get(), a);
  int sign = 0;
  gsl_linalg_LU_decomp(work.get(), perm.get(), &sign);
  gsl_linalg_LU_invert(work.get(), perm.get(), inverse);
}

extern "C" void gsl_matrix_complex_inverse(const gsl_matrix_complex* a,
                                           gsl_matrix_complex* inverse) {
  zelvo::complex_inverse(a, inverse);
}

extern "C" void gsl_matrix_complex_conjug(gsl_matrix_complex* result,
                                          const gsl_matrix_complex* a) {
  gsl_matrix_complex_memcpy(result, a);
  for (size_t i = 0; i < result->size1; ++i) {
    for (size_t j = 0; j < result->size2; ++j) {
      gsl_complex* z = gsl_matrix_complex_ptr(result, i, j);
      *z = gsl_complex_conjugate(*z);
    }
  }
}
