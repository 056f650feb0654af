#include "matrix/pam.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_complex_math.h>
#include <gsl/gsl_eigen.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <limits>

#include "exports.h"
#include "matrix/inverse.h"
#include "numeric/gsl_errors.h"

namespace zelvo {

void fill_nan_block(gsl_matrix* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      gsl_matrix_set(out, i, j, std::numeric_limits<double>::quiet_NaN());
    }
  }
}

gsl_complex eigenvalue_power_minus_one(gsl_complex eigenvalue, double distance) {
  // l^0 is 1 for every eigenvalue, 0 among them.
  if (distance == 0) return gsl_complex_rect(0, 0);
  const double modulus = gsl_complex_abs(eigenvalue);
  // A zero eigenvalue contributes 0 to every positive power.
  if (modulus == 0) return gsl_complex_rect(distance > 0 ? -1 : GSL_POSINF, 0);
  // l^t = e^{t log|l|} (cos(t arg l) + i sin(t arg l)); its real part minus
  // 1 as expm1(x) cos(y) - 2 sin^2(y / 2), with no cancellation near 0.
  const double x = distance * std::log(modulus);
  const double y = distance * gsl_complex_arg(eigenvalue);
  const double half_sin = std::sin(y / 2);
  const double real = std::expm1(x) * std::cos(y) - 2 * half_sin * half_sin;
  const double imag = std::exp(x) * std::sin(y);
  return gsl_complex_rect(real, imag);
}

int decompose_pam(const gsl_matrix* one_unit, PamDecomposition* out) {
  const std::size_t n = one_unit->size1;
  if (n == 0 || one_unit->size2 != n) {
    GSL_ERROR("substitution matrix must be square with at least one row", GSL_EBADLEN);
  }
  matrix_ptr copy(gsl_matrix_alloc(n, n));
  cvector_ptr eigenvalues(gsl_vector_complex_alloc(n));
  cmatrix_ptr V(gsl_matrix_complex_alloc(n, n));
  if (!copy || !eigenvalues || !V) return GSL_ENOMEM;
  gsl_matrix_memcpy(copy.get(), one_unit);
  {
    eigen_workspace_ptr workspace(gsl_eigen_nonsymmv_alloc(n));
    if (!workspace) return GSL_ENOMEM;
    const int status =
        gsl_eigen_nonsymmv(copy.get(), eigenvalues.get(), V.get(), workspace.get());
    if (status) {
      if (!gsl_error_pending()) {
        GSL_ERROR("eigen decomposition of the substitution matrix failed", status);
      }
      return status;
    }
  }
  gsl_eigen_nonsymmv_sort(eigenvalues.get(), V.get(), GSL_EIGEN_SORT_ABS_DESC);

  cmatrix_ptr V_inverse(gsl_matrix_complex_calloc(n, n));
  cmatrix_ptr D(gsl_matrix_complex_calloc(n, n));
  cmatrix_ptr VD(gsl_matrix_complex_alloc(n, n));
  cmatrix_ptr product(gsl_matrix_complex_alloc(n, n));
  if (!V_inverse || !D || !VD || !product) return GSL_ENOMEM;
  const int inverse_status = complex_inverse(V.get(), V_inverse.get());
  if (inverse_status) return inverse_status;

  out->n = n;
  out->eigenvalues = std::move(eigenvalues);
  out->V = std::move(V);
  out->V_inverse = std::move(V_inverse);
  out->D = std::move(D);
  out->VD = std::move(VD);
  out->product = std::move(product);
  return GSL_SUCCESS;
}

int power_pam(PamDecomposition* pam, double distance, gsl_matrix* out) {
  const std::size_t n = pam->n;
  if (out->size1 < n || out->size2 < n) {
    GSL_ERROR("output matrix is smaller than the substitution matrix", GSL_EBADLEN);
  }
  // Near the identity (every l_i^t within 1/2 of 1, as at small distances)
  // the power is formed as P(t) = I + V diag(l_i^t - 1) V^-1. As
  // V diag(l_i^t) V^-1 its off-diagonal entries, of size t, would be
  // differences of numbers near 1 and drown in their rounding (below about
  // 1e-5 PAM some came out negative, and the likelihoods take their log);
  // with l^t - 1 = expm1(t log l) they keep their own digits. Further out
  // the plain form is as accurate.
  bool near_identity = true;
  for (std::size_t i = 0; i < n; ++i) {
    const gsl_complex l = gsl_vector_complex_get(pam->eigenvalues.get(), i);
    const gsl_complex change = eigenvalue_power_minus_one(l, distance);
    if (!(gsl_complex_abs(change) < 0.5)) near_identity = false;
    gsl_matrix_complex_set(pam->D.get(), i, i, change);
  }
  if (!near_identity) {
    for (std::size_t i = 0; i < n; ++i) {
      gsl_matrix_complex_set(
          pam->D.get(), i, i,
          gsl_complex_pow_real(gsl_vector_complex_get(pam->eigenvalues.get(), i), distance));
    }
  }
  const double identity_part = near_identity ? 1.0 : 0.0;
  const gsl_complex one = gsl_complex_rect(1, 0);
  const gsl_complex zero = gsl_complex_rect(0, 0);
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->V.get(), pam->D.get(), zero,
                 pam->VD.get());
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->VD.get(), pam->V_inverse.get(),
                 zero, pam->product.get());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const gsl_complex z = gsl_matrix_complex_get(pam->product.get(), i, j);
      // The magnitude matters: a large negative imaginary part is as far
      // from a real probability as a large positive one. NaN fails too.
      if (!(std::fabs(GSL_IMAG(z)) < pam_realness_tolerance)) {
        fill_nan_block(out, n);
        char reason[200];
        std::snprintf(reason, sizeof reason,
                      "the substitution matrix raised to distance %g is not real: "
                      "entry (%zu, %zu) has imaginary part %g",
                      distance, i + 1, j + 1, GSL_IMAG(z));
        GSL_ERROR(reason, GSL_EDOM);
      }
      double entry = GSL_REAL(z) + (i == j ? identity_part : 0.0);
      // An entry whose true value is 0 or a positive probability below the
      // rounding of the product (as where the one-unit matrix reaches a
      // residue only through others, and the power at a tiny distance is of
      // order t^2) may come out a rounding's width below 0. It is taken as 0,
      // as no probability can be negative; anything further below is left
      // for the caller to see.
      if (entry < 0 && entry > -pam_realness_tolerance) entry = 0;
      gsl_matrix_set(out, i, j, entry);
    }
  }
  return GSL_SUCCESS;
}

namespace {

// Re(V diag(weights) V^-1) into out, through the decomposition's storage.
void reassemble(PamDecomposition* pam, gsl_matrix* out) {
  const std::size_t n = pam->n;
  const gsl_complex one = gsl_complex_rect(1, 0);
  const gsl_complex zero = gsl_complex_rect(0, 0);
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->V.get(), pam->D.get(), zero,
                 pam->VD.get());
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->VD.get(), pam->V_inverse.get(),
                 zero, pam->product.get());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      gsl_matrix_set(out, i, j, GSL_REAL(gsl_matrix_complex_get(pam->product.get(), i, j)));
    }
  }
}

}  // namespace

int power_pam_derivatives(PamDecomposition* pam, double distance, gsl_matrix* first,
                          gsl_matrix* second) {
  const std::size_t n = pam->n;
  if (first->size1 < n || first->size2 < n ||
      (second && (second->size1 < n || second->size2 < n))) {
    GSL_ERROR("output matrix is smaller than the substitution matrix", GSL_EBADLEN);
  }
  for (int order = 1; order <= (second ? 2 : 1); ++order) {
    for (std::size_t i = 0; i < n; ++i) {
      const gsl_complex l = gsl_vector_complex_get(pam->eigenvalues.get(), i);
      gsl_complex w = gsl_complex_rect(0, 0);
      if (gsl_complex_abs(l) > 0) {
        const gsl_complex log_l = gsl_complex_log(l);
        w = gsl_complex_mul(gsl_complex_pow_real(l, distance),
                            order == 1 ? log_l : gsl_complex_mul(log_l, log_l));
      }
      gsl_matrix_complex_set(pam->D.get(), i, i, w);
    }
    reassemble(pam, order == 1 ? first : second);
  }
  return GSL_SUCCESS;
}

void pam_powers_or_throw(const gsl_matrix* one_unit,
                         std::initializer_list<std::pair<double, gsl_matrix*>> powers) {
  PamDecomposition pam;
  check_gsl_status(decompose_pam(one_unit, &pam), "matrix power");
  for (const auto& [distance, out] : powers) {
    check_gsl_status(power_pam(&pam, distance, out), "matrix power");
  }
}

}  // namespace zelvo

extern "C" void PAMn(const gsl_matrix* substModel, double distance, gsl_matrix* out) {
  zelvo::PamDecomposition pam;
  const int status = zelvo::decompose_pam(substModel, &pam);
  if (status) {
    const std::size_t n = std::min(out->size1, std::min(out->size2, substModel->size1));
    zelvo::fill_nan_block(out, n);
    return;
  }
  zelvo::power_pam(&pam, distance, out);
}
