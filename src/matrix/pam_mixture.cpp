#include "matrix/pam_mixture.h"

#include <gsl/gsl_errno.h>

namespace zelvo {

namespace {

void ensure(matrix_ptr& m, std::size_t n) {
  if (!m || m->size1 < n || m->size2 < n) m = make_matrix(n, n);
}

void zero_block(gsl_matrix* m, std::size_t n) {
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) gsl_matrix_set(m, a, b, 0.0);
  }
}

// m += w x over the leading n x n block.
void add_scaled(gsl_matrix* m, const gsl_matrix* x, double w, std::size_t n) {
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      gsl_matrix_set(m, a, b, gsl_matrix_get(m, a, b) + w * gsl_matrix_get(x, a, b));
    }
  }
}

}  // namespace

int power_pam_mixture(PamDecomposition* pam, double distance, const std::vector<double>& rates,
                      const std::vector<double>* rate_slopes, MixtureScratch* scratch,
                      const MixtureOutputs& out) {
  const std::size_t n = pam->n;
  const std::size_t K = rates.size();
  if (K == 0) GSL_ERROR("no rate categories", GSL_EINVAL);
  if (out.shape && (!rate_slopes || rate_slopes->size() != K)) {
    GSL_ERROR("the shape derivative needs one rate slope per category", GSL_EINVAL);
  }
  if (K == 1 && rates[0] == 1.0 && !out.shape) {
    // The plain power: nothing to mix.
    int status = power_pam(pam, distance, out.value);
    if (status == GSL_SUCCESS && out.first) {
      status = power_pam_derivatives(pam, distance, out.first, out.second);
    }
    return status;
  }
  ensure(scratch->power, n);
  const bool derivatives = out.first || out.shape;
  if (derivatives) ensure(scratch->first, n);
  if (out.second) ensure(scratch->second, n);
  zero_block(out.value, n);
  if (out.first) zero_block(out.first, n);
  if (out.second) zero_block(out.second, n);
  if (out.shape) zero_block(out.shape, n);
  const double w = 1.0 / static_cast<double>(K);
  for (std::size_t k = 0; k < K; ++k) {
    const double r = rates[k];
    int status = power_pam(pam, r * distance, scratch->power.get());
    if (status != GSL_SUCCESS) return status;
    add_scaled(out.value, scratch->power.get(), w, n);
    if (!derivatives) continue;
    status = power_pam_derivatives(pam, r * distance, scratch->first.get(),
                                   out.second ? scratch->second.get() : nullptr);
    if (status != GSL_SUCCESS) return status;
    if (out.first) add_scaled(out.first, scratch->first.get(), w * r, n);
    if (out.second) add_scaled(out.second, scratch->second.get(), w * r * r, n);
    if (out.shape) add_scaled(out.shape, scratch->first.get(), w * distance * (*rate_slopes)[k], n);
  }
  return GSL_SUCCESS;
}

}  // namespace zelvo
