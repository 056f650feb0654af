/*
 * Turns a minimiser's trial point into a negative log-likelihood for three related models. Each
 * callback casts its block, counts the evaluation and passes the coordinates to its model's value
 * function, which fills the kernel's inputs and picks the reference or the fast path by the
 * cache's mode. On the fast path the matrix powers and kernel workspaces live in the
 * ObjectiveCache and are overwritten from one evaluation to the next, so a cache serves one
 * evaluation at a time. Callbacks taking a vector answer +infinity outside the domain before any
 * matrix work.
 */
#include "legacy/cached_objectives.h"

#include "estimation/objective.h"
#include "exports.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/logspace.h"

namespace zelvo {

// The one-unit matrix is borrowed and must outlive the cache. Both result matrices are allocated
// here, although only the two-class model uses the second.
ObjectiveCache::ObjectiveCache(const gsl_matrix* one_unit, EvaluationMode mode)
    : one_unit_(one_unit), mode_(mode) {
  for (matrix_ptr& m : powered_) m = make_matrix(one_unit->size1, one_unit->size2);
}

// The result points into the cache and holds until the next call with the same `which`, which must
// be 0 or 1.
const gsl_matrix* ObjectiveCache::power(double distance, int which) {
  gsl_matrix* out = powered_[which].get();
  // Decomposed at the first evaluation, inside the objective's guard, so
  // that a failure is reported as PAMn's would be.
  if (!decomposed_) {
    decomposition_status_ = decompose_pam(one_unit_, &pam_);
    // Set whether or not the decomposition succeeded, so a failure is remembered in the status and
    // not attempted again at each evaluation.
    decomposed_ = true;
  }
  if (decomposition_status_) {
    PAMn(one_unit_, distance, out);  // fails again, the same way
  } else {
    power_pam(&pam_, distance, out);
  }
  return out;
}

namespace {

// The plain loop's evaluation: a fresh matrix and PAMn per power.
matrix_ptr plain_power(const TKF91Params2D& p, double distance) {
  matrix_ptr m = make_matrix(p.substModel->size1, p.substModel->size2);
  PAMn(p.substModel, distance, m.get());
  return m;
}

double tkf91_value(const TKF91Params2D& p, ObjectiveCache& c, double distance, double mu) {
  return objective_value([&] {
    Tkf91Inputs in{p.seq1, p.seq2, p.len1, p.len2, p.expectedLength,
                   mu,     distance, nullptr, p.substModelBF};
    if (c.mode() == EvaluationMode::reference) {
      // S owns the matrix that in.S borrows, so it has to stay in scope until the recursion
      // returns.
      const matrix_ptr S = plain_power(p, distance);
      in.S = S.get();
      return tkf91_reference(in);
    }
    in.S = c.power(distance, 0);
    return tkf91_fast(in, c.tkf91);
  });
}

double tkf92_value(const TKF91Params2D& p, ObjectiveCache& c, double distance, double mu,
                   double r) {
  return objective_value([&] {
    Tkf92Inputs in{p.seq1, p.seq2,   p.len1,  p.len2,         p.expectedLength,
                   mu,     r,        distance, nullptr, p.substModelBF};
    if (c.mode() == EvaluationMode::reference) {
      const matrix_ptr S = plain_power(p, distance);
      in.S = S.get();
      return tkf92_reference(in);
    }
    in.S = c.power(distance, 0);
    return tkf92_fast(in, c.fragment);
  });
}

// The second class evolves at Kf times the distance: at distance 100 and Kf 1.2 the two powers are
// 100 and 120.
double tkf92hg_value(const TKF91Params2D& p, ObjectiveCache& c, double distance, double mu,
                     double r, double Ps, double Kf) {
  return objective_value([&] {
    Tkf92hgInputs in{p.seq1, p.seq2,  p.len1,  p.len2,  p.expectedLength, mu,
                     r,      Ps,      distance, nullptr, nullptr,          p.substModelBF};
    if (c.mode() == EvaluationMode::reference) {
      const matrix_ptr S1 = plain_power(p, distance);
      const matrix_ptr S2 = plain_power(p, distance * Kf);
      in.S1 = S1.get();
      in.S2 = S2.get();
      return tkf92hg_reference(in);
    }
    in.S1 = c.power(distance, 0);
    // Needs slot 1: in slot 0 this power would overwrite the matrix in.S1 points to, and both
    // classes would be scored with the same one.
    in.S2 = c.power(distance * Kf, 1);
    return tkf92hg_fast(in, c.fragment);
  });
}

// These overloads keep what the models have in common and drop mu, r, Ps and Kf, which the callers
// pass separately. The initialisers are positional and must follow the field order of
// TKF91Params2D.
TKF91Params2D shared_fields(const TKF91Params1D& p) {
  return {p.expectedLength, p.substModel, p.substModelBF, p.seq1, p.seq2, p.len1, p.len2};
}
TKF91Params2D shared_fields(const TKF92Params1D& p) {
  return {p.expectedLength, p.substModel, p.substModelBF, p.seq1, p.seq2, p.len1, p.len2};
}
TKF91Params2D shared_fields(const TKF92HGParams1D& p) {
  return {p.expectedLength, p.substModel, p.substModelBF, p.seq1, p.seq2, p.len1, p.len2};
}

}  // namespace

// The domain tests are those of the exported objectives of the same shape.

double tkf91_cached_1d(double distance, void* block) {
  // The cast is unchecked, so the block handed to the driver must be the type this callback names.
  auto* b = static_cast<Tkf91Block1D*>(block);
  ++b->cache->evaluations;
  return tkf91_value(shared_fields(b->params), *b->cache, distance, b->params.mu);
}

double tkf91_cached_2d(const gsl_vector* x, void* block) {
  auto* b = static_cast<BlockND*>(block);
  // Counted before the domain test, so rejected points are included in the total.
  ++b->cache->evaluations;
  if (outside_positive_domain(x)) return pos_inf;
  return tkf91_value(b->params, *b->cache, gsl_vector_get(x, 0), gsl_vector_get(x, 1));
}

double tkf92_cached_1d(double distance, void* block) {
  auto* b = static_cast<Tkf92Block1D*>(block);
  ++b->cache->evaluations;
  return tkf92_value(shared_fields(b->params), *b->cache, distance, b->params.mu, b->params.r);
}

double tkf92_cached_3d(const gsl_vector* x, void* block) {
  auto* b = static_cast<BlockND*>(block);
  ++b->cache->evaluations;
  if (outside_tkf92_domain(x)) return pos_inf;
  return tkf92_value(b->params, *b->cache, gsl_vector_get(x, 0), gsl_vector_get(x, 1),
                     gsl_vector_get(x, 2));
}

double tkf92hg_cached_1d(double distance, void* block) {
  auto* b = static_cast<Tkf92hgBlock1D*>(block);
  ++b->cache->evaluations;
  const TKF92HGParams1D& p = b->params;
  return tkf92hg_value(shared_fields(p), *b->cache, distance, p.mu, p.r, p.Ps, p.Kf);
}

double tkf92hg_cached_5d(const gsl_vector* x, void* block) {
  auto* b = static_cast<BlockND*>(block);
  ++b->cache->evaluations;
  if (outside_tkf92hg_domain(x)) return pos_inf;
  // Coordinates are distance, mu, r, Ps and Kf, the order of the start values and steps in
  // tkf92hg_estimate_simplex.
  return tkf92hg_value(b->params, *b->cache, gsl_vector_get(x, 0), gsl_vector_get(x, 1),
                       gsl_vector_get(x, 2), gsl_vector_get(x, 3), gsl_vector_get(x, 4));
}

}  // namespace zelvo
