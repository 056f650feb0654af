/*
 * Averages the powers of one decomposed matrix over K equally weighted rates, with optional
 * derivatives, and remembers recent results. Each rate multiplies the distance, the power at that
 * product lands in scratch matrices, and a weighted sum builds up in the caller's outputs. The
 * memory is searched first; on a miss the mixture is computed straight into the outputs and copied
 * from there into an entry. Only leading n x n blocks are touched, so matrices may be larger than
 * n.
 */
#include "matrix/pam_mixture.h"

#include <gsl/gsl_errno.h>

#include <algorithm>

namespace zelvo {

namespace {

// Reallocates only when too small, so scratch that has grown for one n serves smaller ones too.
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
  // The shape derivative is built from P' as well, so P' is computed even when the caller did not
  // ask for S'.
  const bool derivatives = out.first || out.shape;
  if (derivatives) ensure(scratch->first, n);
  if (out.second) ensure(scratch->second, n);
  zero_block(out.value, n);
  if (out.first) zero_block(out.first, n);
  if (out.second) zero_block(out.second, n);
  if (out.shape) zero_block(out.shape, n);
  // With rates 0.5 and 1.5 at distance 2, the powers are taken at 1 and 3; P' then enters S' with
  // weights 0.25 and 0.75, and P'' enters S'' with 0.125 and 1.125.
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

namespace {

// The leading n x n block of m into v, and back.
void keep_block(const gsl_matrix* m, std::size_t n, std::vector<double>* v) {
  v->resize(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    std::copy(m->data + a * m->tda, m->data + a * m->tda + n, v->data() + a * n);
  }
}

void restore_block(const std::vector<double>& v, std::size_t n, gsl_matrix* m) {
  for (std::size_t a = 0; a < n; ++a) {
    std::copy(v.data() + a * n, v.data() + (a + 1) * n, m->data + a * m->tda);
  }
}

}  // namespace

// The decomposition is not part of the match, so one object must serve a single matrix.
int MixturePowers::power(PamDecomposition* pam, double distance, const std::vector<double>& rates,
                         const std::vector<double>* rate_slopes, MixtureScratch* scratch,
                         const MixtureOutputs& out) {
  const std::size_t n = pam->n;
  const auto holds = [&](const Entry& e) {
    // Equality is exact, and a NaN distance matches no entry.
    if (!(e.distance == distance) || e.rates != rates) return false;
    // An entry kept without a block now wanted is a miss; the point is computed again and takes an
    // entry of its own.
    if ((out.first && e.first.empty()) || (out.second && e.second.empty())) return false;
    return !out.shape || (!e.shape.empty() && rate_slopes && e.slopes == *rate_slopes);
  };
  for (const Entry& e : entries_) {
    if (!holds(e)) continue;
    restore_block(e.value, n, out.value);
    if (out.first) restore_block(e.first, n, out.first);
    if (out.second) restore_block(e.second, n, out.second);
    if (out.shape) restore_block(e.shape, n, out.shape);
    return GSL_SUCCESS;
  }
  const int status = power_pam_mixture(pam, distance, rates, rate_slopes, scratch, out);
  // Returning before an entry is claimed leaves the memory unchanged.
  if (status != GSL_SUCCESS) return status;
  // The oldest entry makes way once all are used.
  Entry* kept;
  if (entries_.size() < capacity) {
    entries_.emplace_back();
    kept = &entries_.back();
  } else {
    kept = &entries_[next_];
    // Hits do not move this index, so age counts from computation: the 17th result overwrites
    // entry 0, the 18th entry 1.
    next_ = (next_ + 1) % capacity;
  }
  Entry& e = *kept;
  e.distance = distance;
  e.rates = rates;
  if (out.shape) {
    e.slopes = *rate_slopes;
  } else {
    e.slopes.clear();
  }
  keep_block(out.value, n, &e.value);
  const auto keep = [&](const gsl_matrix* m, std::vector<double>* v) {
    if (m) {
      keep_block(m, n, v);
    } else {
      // A reused entry may still hold an older distance's block; emptying it marks the block as
      // not kept.
      v->clear();
    }
  };
  keep(out.first, &e.first);
  keep(out.second, &e.second);
  keep(out.shape, &e.shape);
  return GSL_SUCCESS;
}

}  // namespace zelvo
