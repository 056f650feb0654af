#include "matrix/pam.h"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_complex_math.h>
#include <gsl/gsl_eigen.h>
#include <gsl/gsl_linalg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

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

namespace {

int decompose_complex(const gsl_matrix* one_unit, PamDecomposition* out) {
  const std::size_t n = one_unit->size1;
  matrix_ptr copy(gsl_matrix_alloc(n, n));
  cvector_ptr eigenvalues(gsl_vector_complex_alloc(n));
  cmatrix_ptr V(gsl_matrix_complex_alloc(n, n));
  if (!copy || !eigenvalues || !V) return GSL_ENOMEM;
  gsl_matrix_memcpy(copy.get(), one_unit);
  {
    eigen_workspace_ptr workspace(gsl_eigen_nonsymmv_alloc(n));
    if (!workspace) return GSL_ENOMEM;
    const int status = gsl_eigen_nonsymmv(copy.get(), eigenvalues.get(), V.get(), workspace.get());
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
  out->reversible = false;
  out->eigenvalues = std::move(eigenvalues);
  out->V = std::move(V);
  out->V_inverse = std::move(V_inverse);
  out->D = std::move(D);
  out->VD = std::move(VD);
  out->product = std::move(product);
  return GSL_SUCCESS;
}

int power_complex(PamDecomposition* pam, double distance, gsl_matrix* out) {
  const std::size_t n = pam->n;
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
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->V.get(), pam->D.get(), zero, pam->VD.get());
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->VD.get(), pam->V_inverse.get(), zero,
                 pam->product.get());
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

// Re(V diag(weights) V^-1) into out, through the decomposition's storage.
void reassemble(PamDecomposition* pam, gsl_matrix* out) {
  const std::size_t n = pam->n;
  const gsl_complex one = gsl_complex_rect(1, 0);
  const gsl_complex zero = gsl_complex_rect(0, 0);
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->V.get(), pam->D.get(), zero, pam->VD.get());
  gsl_blas_zgemm(CblasNoTrans, CblasNoTrans, one, pam->VD.get(), pam->V_inverse.get(), zero,
                 pam->product.get());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      gsl_matrix_set(out, i, j, GSL_REAL(gsl_matrix_complex_get(pam->product.get(), i, j)));
    }
  }
}

int derivatives_complex(PamDecomposition* pam, double distance, gsl_matrix* first,
                        gsl_matrix* second) {
  const std::size_t n = pam->n;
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

// The stationary vector of P: the solution of pi (P - I) = 0 with
// sum(pi) = 1, one of the balance equations being redundant and replaced by
// the sum. False when the system is singular (a chain of several closed
// classes, the identity among them) or the solution is not a positive
// vector; such a chain has no single D to symmetrise with.
bool stationary_vector(const gsl_matrix* one_unit, gsl_vector* pi) {
  const std::size_t n = one_unit->size1;
  matrix_ptr system = make_matrix(n, n);
  vector_ptr rhs = make_vector(n);
  permutation_ptr permutation = make_permutation(n);
  if (!system || !rhs || !permutation) return false;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double balance = gsl_matrix_get(one_unit, j, i) - (i == j ? 1.0 : 0.0);
      gsl_matrix_set(system.get(), i, j, i + 1 == n ? 1.0 : balance);
    }
    gsl_vector_set(rhs.get(), i, i + 1 == n ? 1.0 : 0.0);
  }
  int sign = 0;
  if (gsl_linalg_LU_decomp(system.get(), permutation.get(), &sign)) return false;
  // Checked here so that the solver never reports a singular matrix
  // through the error handler: singularity only means "not this path".
  double largest_pivot = 0;
  for (std::size_t i = 0; i < n; ++i) {
    largest_pivot = std::max(largest_pivot, std::fabs(gsl_matrix_get(system.get(), i, i)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::fabs(gsl_matrix_get(system.get(), i, i)) > 1e-10 * largest_pivot)) return false;
  }
  if (gsl_linalg_LU_solve(system.get(), permutation.get(), rhs.get(), pi)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = gsl_vector_get(pi, i);
    if (!(p > 0 && std::isfinite(p))) return false;
  }
  return true;
}

// Fills the real path of `out` when `one_unit` is reversible with a positive
// spectrum; returns false, having changed nothing, otherwise.
bool decompose_reversible(const gsl_matrix* one_unit, PamDecomposition* out) {
  const std::size_t n = one_unit->size1;
  vector_ptr pi = make_vector(n);
  if (!pi || !stationary_vector(one_unit, pi.get())) return false;

  // S = D^1/2 P D^-1/2, symmetric to within rounding when P is reversible;
  // the solver reads one triangle, so S is handed over as its symmetric part.
  matrix_ptr S = make_matrix(n, n);
  if (!S) return false;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double scale = std::sqrt(gsl_vector_get(pi.get(), i) / gsl_vector_get(pi.get(), j));
      gsl_matrix_set(S.get(), i, j, scale * gsl_matrix_get(one_unit, i, j));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double upper = gsl_matrix_get(S.get(), i, j), lower = gsl_matrix_get(S.get(), j, i);
      if (!(std::fabs(upper - lower) <= pam_reversibility_tolerance)) return false;
      const double mean = (upper + lower) / 2;
      gsl_matrix_set(S.get(), i, j, mean);
      gsl_matrix_set(S.get(), j, i, mean);
    }
  }

  vector_ptr eigenvalues = make_vector(n);
  matrix_ptr U = make_matrix(n, n);
  if (!eigenvalues || !U) return false;
  {
    symmetric_eigen_workspace_ptr workspace(gsl_eigen_symmv_alloc(n));
    if (!workspace) return false;
    if (gsl_eigen_symmv(S.get(), eigenvalues.get(), U.get(), workspace.get())) return false;
  }
  gsl_eigen_symmv_sort(eigenvalues.get(), U.get(), GSL_EIGEN_SORT_VAL_DESC);
  // A negative eigenvalue has no real fractional power, and a zero one no
  // logarithm for the derivatives: the complex path reports or handles both.
  // A zero eigenvalue comes out of the solver as a rounding's width either
  // side of 0, whose fractional powers (1e-17^0.5 = 3e-9) would be far from
  // the 0 it stands for; a spectrum reaching that close to 0 is left to the
  // complex path as well. A substitution model per unit distance has every
  // eigenvalue near 1.
  const double largest = gsl_vector_get(eigenvalues.get(), 0);
  if (!(gsl_vector_get(eigenvalues.get(), n - 1) > pam_smallest_eigenvalue_ratio * largest)) {
    return false;
  }

  // The stationary mode of a substitution matrix is known exactly:
  // eigenvalue 1 with eigenvector sqrt(pi). The solver's rounding of that 1
  // would be raised to the power t and so grow with the distance (to 1e-12
  // at 5000 PAM); the mode is put in as it is. Only when the solver found
  // that very mode: a matrix whose rows do not sum to 1 may have another.
  double norm = 0;
  for (std::size_t i = 0; i < n; ++i) norm += gsl_vector_get(pi.get(), i);
  const double sign = gsl_matrix_get(U.get(), 0, 0) < 0 ? -1.0 : 1.0;
  bool stationary_mode = std::fabs(largest - 1) < 1e-12;
  for (std::size_t i = 0; i < n && stationary_mode; ++i) {
    const double expected = sign * std::sqrt(gsl_vector_get(pi.get(), i) / norm);
    if (!(std::fabs(gsl_matrix_get(U.get(), i, 0) - expected) < 1e-10)) stationary_mode = false;
  }
  if (stationary_mode) {
    gsl_vector_set(eigenvalues.get(), 0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      gsl_matrix_set(U.get(), i, 0, sign * std::sqrt(gsl_vector_get(pi.get(), i) / norm));
    }
  }
  matrix_ptr left = make_matrix(n, n), right = make_matrix(n, n);
  matrix_ptr scaled_left = make_matrix(n, n), real_product = make_matrix(n, n);
  if (!left || !right || !scaled_left || !real_product) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const double root = std::sqrt(gsl_vector_get(pi.get(), i));
    for (std::size_t k = 0; k < n; ++k) {
      const double u = gsl_matrix_get(U.get(), i, k);
      gsl_matrix_set(left.get(), i, k, u / root);
      gsl_matrix_set(right.get(), k, i, u * root);
    }
  }
  out->n = n;
  out->reversible = true;
  out->real_logs.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    out->real_logs[k] = std::log(gsl_vector_get(eigenvalues.get(), k));
  }
  out->real_eigenvalues = std::move(eigenvalues);
  out->left = std::move(left);
  out->right = std::move(right);
  out->scaled_left = std::move(scaled_left);
  out->real_product = std::move(real_product);
  return true;
}

// C = A B over the leading n x n blocks, each entry summed over k in
// increasing order, one product and one addition a term: the order of the
// reference BLAS product, so that the powers are the same numbers whichever
// BLAS is linked (an optimised one blocks and fuses the sums), and an order
// a compiler can run along the rows of B without reordering any sum. The
// reference BLAS runs a 20 x 20 product about three times slower. R builds
// at -O2, where GCC leaves these loops, of a length known only at run time,
// scalar; at -O3 it runs them along the rows, in AVX2 where the processor
// has it (with no fused multiply-add, which would round otherwise).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default"), optimize("O3")))
#elif defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("O3")))
#endif
void multiply_in_order(const gsl_matrix* A, const gsl_matrix* B, gsl_matrix* C, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double* __restrict c = C->data + i * C->tda;
    const double* __restrict a = A->data + i * A->tda;
    for (std::size_t j = 0; j < n; ++j) c[j] = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double a_ik = a[k];
      const double* __restrict b = B->data + k * B->tda;
      for (std::size_t j = 0; j < n; ++j) c[j] += a_ik * b[j];
    }
  }
}

// left diag(weights) right into the real product.
void reassemble_real(PamDecomposition* pam, const double* weights) {
  const std::size_t n = pam->n;
  gsl_matrix* scaled = pam->scaled_left.get();
  const gsl_matrix* left = pam->left.get();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      scaled->data[i * scaled->tda + k] = left->data[i * left->tda + k] * weights[k];
    }
  }
  multiply_in_order(scaled, pam->right.get(), pam->real_product.get(), n);
}

// Weights per eigenvalue live on the stack: the bundled alphabets have 20
// residues, and a larger one takes the heap once per call.
struct Weights {
  explicit Weights(std::size_t n) : heap(n > 64 ? n : 0) {}
  double* data() { return heap.empty() ? stack : heap.data(); }
  double stack[64];
  std::vector<double> heap;
};

int power_real(PamDecomposition* pam, double distance, gsl_matrix* out) {
  const std::size_t n = pam->n;
  Weights storage(n);
  double* weights = storage.data();
  // As on the complex path: near the identity P(t) = I + L diag(l^t - 1) R,
  // whose small off-diagonal entries keep their own digits; further out the
  // plain form L diag(l^t) R.
  bool near_identity = true;
  for (std::size_t k = 0; k < n; ++k) {
    weights[k] = distance == 0 ? 0.0 : std::expm1(distance * pam->real_logs[k]);
    if (!(std::fabs(weights[k]) < 0.5)) near_identity = false;
  }
  if (!near_identity) {
    for (std::size_t k = 0; k < n; ++k) {
      weights[k] = std::pow(gsl_vector_get(pam->real_eigenvalues.get(), k), distance);
    }
  }
  reassemble_real(pam, weights);
  const double identity_part = near_identity ? 1.0 : 0.0;
  const gsl_matrix* product = pam->real_product.get();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double entry = product->data[i * product->tda + j];
      // Every power of a positive spectrum is real; what can still fail is
      // a distance that is no number, reported as the complex path does.
      if (!std::isfinite(entry)) {
        fill_nan_block(out, n);
        char reason[200];
        std::snprintf(reason, sizeof reason,
                      "the substitution matrix raised to distance %g is not real: "
                      "entry (%zu, %zu) is %g",
                      distance, i + 1, j + 1, entry);
        GSL_ERROR(reason, GSL_EDOM);
      }
      entry += i == j ? identity_part : 0.0;
      // The same floor as the complex path: a rounding's width below 0 is 0.
      if (entry < 0 && entry > -pam_realness_tolerance) entry = 0;
      out->data[i * out->tda + j] = entry;
    }
  }
  return GSL_SUCCESS;
}

int derivatives_real(PamDecomposition* pam, double distance, gsl_matrix* first,
                     gsl_matrix* second) {
  const std::size_t n = pam->n;
  Weights storage(n);
  double* weights = storage.data();
  for (int order = 1; order <= (second ? 2 : 1); ++order) {
    for (std::size_t k = 0; k < n; ++k) {
      const double l = gsl_vector_get(pam->real_eigenvalues.get(), k);
      const double log_l = pam->real_logs[k];
      weights[k] = std::pow(l, distance) * (order == 1 ? log_l : log_l * log_l);
    }
    reassemble_real(pam, weights);
    gsl_matrix* target = order == 1 ? first : second;
    const gsl_matrix* product = pam->real_product.get();
    for (std::size_t i = 0; i < n; ++i) {
      std::copy(product->data + i * product->tda, product->data + i * product->tda + n,
                target->data + i * target->tda);
    }
  }
  return GSL_SUCCESS;
}

}  // namespace

int decompose_pam(const gsl_matrix* one_unit, PamDecomposition* out) {
  const std::size_t n = one_unit->size1;
  if (n == 0 || one_unit->size2 != n) {
    GSL_ERROR("substitution matrix must be square with at least one row", GSL_EBADLEN);
  }
  if (decompose_reversible(one_unit, out)) return GSL_SUCCESS;
  return decompose_complex(one_unit, out);
}

namespace {

vector_ptr copy_of(const vector_ptr& x) {
  if (!x) return nullptr;
  vector_ptr out = make_vector(x->size);
  gsl_vector_memcpy(out.get(), x.get());
  return out;
}

matrix_ptr copy_of(const matrix_ptr& x) {
  if (!x) return nullptr;
  matrix_ptr out = make_matrix(x->size1, x->size2);
  gsl_matrix_memcpy(out.get(), x.get());
  return out;
}

cvector_ptr copy_of(const cvector_ptr& x) {
  if (!x) return nullptr;
  cvector_ptr out = make_cvector(x->size);
  gsl_vector_complex_memcpy(out.get(), x.get());
  return out;
}

cmatrix_ptr copy_of(const cmatrix_ptr& x) {
  if (!x) return nullptr;
  cmatrix_ptr out = make_cmatrix(x->size1, x->size2);
  gsl_matrix_complex_memcpy(out.get(), x.get());
  return out;
}

}  // namespace

void copy_pam_decomposition(const PamDecomposition& from, PamDecomposition* to) {
  to->n = from.n;
  to->reversible = from.reversible;
  to->real_eigenvalues = copy_of(from.real_eigenvalues);
  to->real_logs = from.real_logs;
  to->left = copy_of(from.left);
  to->right = copy_of(from.right);
  to->scaled_left = copy_of(from.scaled_left);
  to->real_product = copy_of(from.real_product);
  to->eigenvalues = copy_of(from.eigenvalues);
  to->V = copy_of(from.V);
  to->V_inverse = copy_of(from.V_inverse);
  to->D = copy_of(from.D);
  to->VD = copy_of(from.VD);
  to->product = copy_of(from.product);
}

int decompose_pam_complex(const gsl_matrix* one_unit, PamDecomposition* out) {
  const std::size_t n = one_unit->size1;
  if (n == 0 || one_unit->size2 != n) {
    GSL_ERROR("substitution matrix must be square with at least one row", GSL_EBADLEN);
  }
  return decompose_complex(one_unit, out);
}

int power_pam(PamDecomposition* pam, double distance, gsl_matrix* out) {
  const std::size_t n = pam->n;
  if (out->size1 < n || out->size2 < n) {
    GSL_ERROR("output matrix is smaller than the substitution matrix", GSL_EBADLEN);
  }
  return pam->reversible ? power_real(pam, distance, out) : power_complex(pam, distance, out);
}

int power_pam_derivatives(PamDecomposition* pam, double distance, gsl_matrix* first,
                          gsl_matrix* second) {
  const std::size_t n = pam->n;
  if (first->size1 < n || first->size2 < n ||
      (second && (second->size1 < n || second->size2 < n))) {
    GSL_ERROR("output matrix is smaller than the substitution matrix", GSL_EBADLEN);
  }
  return pam->reversible ? derivatives_real(pam, distance, first, second)
                         : derivatives_complex(pam, distance, first, second);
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
