// One owner for every GSL object: unique_ptr aliases whose deleters are the
// matching gsl_*_free functions, and allocators that throw instead of
// returning null, so no path can forget a free.
#pragma once

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_min.h>
#include <gsl/gsl_multimin.h>
#include <gsl/gsl_permutation.h>
#include <gsl/gsl_vector.h>

#include <cstddef>
#include <memory>

namespace zelvo {

// The free function's parameter must not be called Free: R's headers
// define a function-like macro Free(p) (R_Free), which in a translation unit
// that includes R.h first would turn the deleter into R's free of the bare
// struct, leaking the GSL block behind it.
template <class T, void (*free_object)(T*)>
struct GslDeleter {
  void operator()(T* p) const {
    if (p) free_object(p);
  }
};

using matrix_ptr = std::unique_ptr<gsl_matrix, GslDeleter<gsl_matrix, gsl_matrix_free>>;
using vector_ptr = std::unique_ptr<gsl_vector, GslDeleter<gsl_vector, gsl_vector_free>>;
using cmatrix_ptr = std::unique_ptr<gsl_matrix_complex,
                                    GslDeleter<gsl_matrix_complex, gsl_matrix_complex_free>>;
using cvector_ptr = std::unique_ptr<gsl_vector_complex,
                                    GslDeleter<gsl_vector_complex, gsl_vector_complex_free>>;
using permutation_ptr =
    std::unique_ptr<gsl_permutation, GslDeleter<gsl_permutation, gsl_permutation_free>>;
using eigen_workspace_ptr =
    std::unique_ptr<gsl_eigen_nonsymmv_workspace,
                    GslDeleter<gsl_eigen_nonsymmv_workspace, gsl_eigen_nonsymmv_free>>;
using symmetric_eigen_workspace_ptr =
    std::unique_ptr<gsl_eigen_symmv_workspace,
                    GslDeleter<gsl_eigen_symmv_workspace, gsl_eigen_symmv_free>>;
using min_fminimizer_ptr =
    std::unique_ptr<gsl_min_fminimizer, GslDeleter<gsl_min_fminimizer, gsl_min_fminimizer_free>>;
using multimin_fminimizer_ptr =
    std::unique_ptr<gsl_multimin_fminimizer,
                    GslDeleter<gsl_multimin_fminimizer, gsl_multimin_fminimizer_free>>;
using multimin_fdfminimizer_ptr =
    std::unique_ptr<gsl_multimin_fdfminimizer,
                    GslDeleter<gsl_multimin_fdfminimizer, gsl_multimin_fdfminimizer_free>>;

// Allocators: throw zelvo::gsl_failure (with GSL's message) on failure.
matrix_ptr make_matrix(std::size_t rows, std::size_t cols);
vector_ptr make_vector(std::size_t n);
cmatrix_ptr make_cmatrix(std::size_t rows, std::size_t cols);
cmatrix_ptr make_cmatrix_zero(std::size_t rows, std::size_t cols);
cvector_ptr make_cvector(std::size_t n);
permutation_ptr make_permutation(std::size_t n);

}  // namespace zelvo
