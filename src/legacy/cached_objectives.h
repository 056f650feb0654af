// The objectives the estimators iterate over. They compute what the
// exported objectives compute (TKF91LikelihoodFunction1D etc.), but from a
// cache that lives for one estimator call: the one-unit matrix is
// eigen-decomposed once, each evaluation only forms V diag(lambda^d) V^-1
// into a preallocated matrix (the numbers PAMn gives, with its realness
// check), and the kernels reuse their rows and weight tables. Nothing is
// allocated per evaluation.
//
// The blocks extend the exported parameter blocks with a pointer to the
// cache, so an objective reads the same fields the exported one does.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "legacy/params.h"
#include "matrix/pam.h"
#include "models/fragment_fast.h"
#include "models/tkf91.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {

// How an estimator evaluates its objective. `reference` is the plain loop
// the cache replaces: PAMn and the reference recursion, with their
// allocations, at every evaluation; the benchmarks measure against it.
enum class EvaluationMode { fast, reference };

struct EvaluationSettings {
  EvaluationMode mode = EvaluationMode::fast;
  long* evaluations = nullptr;  // when set, receives the number of evaluations
};

class ObjectiveCache {
 public:
  ObjectiveCache(const gsl_matrix* one_unit, EvaluationMode mode);
  ObjectiveCache(const ObjectiveCache&) = delete;
  ObjectiveCache& operator=(const ObjectiveCache&) = delete;

  // The one-unit matrix at `distance` in the first or second matrix.
  const gsl_matrix* power(double distance, int which);

  EvaluationMode mode() const { return mode_; }
  long evaluations = 0;
  Tkf91Workspace tkf91;
  FragmentWorkspace fragment;

 private:
  const gsl_matrix* one_unit_;
  EvaluationMode mode_;
  bool decomposed_ = false;
  int decomposition_status_ = 0;
  PamDecomposition pam_;
  matrix_ptr powered_[2];
};

struct Tkf91Block1D {
  TKF91Params1D params;
  ObjectiveCache* cache;
};
struct Tkf92Block1D {
  TKF92Params1D params;
  ObjectiveCache* cache;
};
struct Tkf92hgBlock1D {
  TKF92HGParams1D params;
  ObjectiveCache* cache;
};
// The multidimensional objectives of all three models share one block, as
// the exported ones do.
struct BlockND {
  TKF91Params2D params;
  ObjectiveCache* cache;
};

double tkf91_cached_1d(double distance, void* block);
double tkf91_cached_2d(const gsl_vector* x, void* block);
double tkf92_cached_1d(double distance, void* block);
double tkf92_cached_3d(const gsl_vector* x, void* block);
double tkf92hg_cached_1d(double distance, void* block);
double tkf92hg_cached_5d(const gsl_vector* x, void* block);

}  // namespace zelvo
