#include "numeric/gsl_ptr.h"

#include <cstdint>
#include <string>

#include "numeric/gsl_errors.h"

namespace zelvo {

namespace {
// GSL sizes a matrix's block as rows * cols * element bytes without an
// overflow check: dimensions whose byte count overflows would get a tiny
// buffer (two sequences of some 1.5e9 residues make such a table). They
// could never be allocated, so they fail as an allocation does.
void check_matrix_size(std::size_t rows, std::size_t cols, std::size_t element,
                       const char* what) {
  if (cols != 0 && rows > SIZE_MAX / element / cols) {
    throw gsl_failure(std::string("cannot allocate ") + what + " of " + std::to_string(rows) +
                      " x " + std::to_string(cols) + ": too large");
  }
}

template <class Ptr, class Raw>
Ptr owned_or_throw(Raw* raw, const char* what) {
  if (!raw) {
    std::string message = take_gsl_error();
    throw gsl_failure(std::string("cannot allocate ") + what +
                      (message.empty() ? "" : ": " + message));
  }
  return Ptr(raw);
}
}  // namespace

matrix_ptr make_matrix(std::size_t rows, std::size_t cols) {
  check_matrix_size(rows, cols, sizeof(double), "a matrix");
  return owned_or_throw<matrix_ptr>(gsl_matrix_alloc(rows, cols), "a matrix");
}

vector_ptr make_vector(std::size_t n) {
  return owned_or_throw<vector_ptr>(gsl_vector_alloc(n), "a vector");
}

cmatrix_ptr make_cmatrix(std::size_t rows, std::size_t cols) {
  check_matrix_size(rows, cols, 2 * sizeof(double), "a complex matrix");
  return owned_or_throw<cmatrix_ptr>(gsl_matrix_complex_alloc(rows, cols),
                                     "a complex matrix");
}

cmatrix_ptr make_cmatrix_zero(std::size_t rows, std::size_t cols) {
  check_matrix_size(rows, cols, 2 * sizeof(double), "a complex matrix");
  return owned_or_throw<cmatrix_ptr>(gsl_matrix_complex_calloc(rows, cols),
                                     "a complex matrix");
}

cvector_ptr make_cvector(std::size_t n) {
  return owned_or_throw<cvector_ptr>(gsl_vector_complex_alloc(n),
                                     "a complex vector");
}

permutation_ptr make_permutation(std::size_t n) {
  return owned_or_throw<permutation_ptr>(gsl_permutation_alloc(n),
                                         "a permutation");
}

}  // namespace zelvo
