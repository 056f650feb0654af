// Provisional evaluator: values from the fast kernels, derivatives by
// central differences on the log scale. Stands in until the exact
// derivative kernels land.
#include "models/pair_evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "matrix/pam.h"
#include "models/fragment_fast.h"
#include "models/tkf91.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {

struct PairEvaluator::State {
  PairModelKind model;
  const gsl_vector* pi;
  SequencePair pair;
  double expected_length;
  PamDecomposition pam;
  matrix_ptr S1, S2;
  Tkf91Workspace tkf91;
  FragmentWorkspace fragment;
  long evaluations = 0;

  double value(const ModelPoint& at) {
    const double* v = at.values;
    check_gsl_status(power_pam(&pam, v[p_distance], S1.get()), "the matrix power");
    double nll;
    switch (model) {
      case PairModelKind::tkf91: {
        Tkf91Inputs in{pair.seq1, pair.seq2, pair.len1, pair.len2, expected_length,
                       v[p_mu],   v[p_distance], S1.get(), pi};
        nll = tkf91_fast(in, tkf91);
        break;
      }
      case PairModelKind::tkf92: {
        Tkf92Inputs in{pair.seq1, pair.seq2, pair.len1,     pair.len2, expected_length,
                       v[p_mu],   v[p_r],    v[p_distance], S1.get(),  pi};
        nll = tkf92_fast(in, fragment);
        break;
      }
      default: {
        check_gsl_status(power_pam(&pam, v[p_distance] * v[p_Kf], S2.get()), "the matrix power");
        Tkf92hgInputs in{pair.seq1, pair.seq2, pair.len1, pair.len2,     expected_length,
                         v[p_mu],   v[p_r],    v[p_Ps],   v[p_distance], S1.get(),
                         S2.get(),  pi};
        nll = tkf92hg_fast(in, fragment);
      }
    }
    return std::isfinite(nll) ? nll : std::numeric_limits<double>::infinity();
  }
};

PairEvaluator::PairEvaluator(PairModelKind model, const gsl_matrix* one_unit,
                             const gsl_vector* frequencies, SequencePair pair,
                             double expected_length)
    : state_(new State) {
  State& s = *state_;
  s.model = model;
  s.pi = frequencies;
  s.pair = pair;
  s.expected_length = expected_length;
  check_gsl_status(decompose_pam(one_unit, &s.pam), "the eigen decomposition");
  s.S1 = make_matrix(one_unit->size1, one_unit->size2);
  s.S2 = make_matrix(one_unit->size1, one_unit->size2);
}

PairEvaluator::~PairEvaluator() = default;

PairModelKind PairEvaluator::model() const { return state_->model; }

double PairEvaluator::negloglik(const ModelPoint& at) {
  ++state_->evaluations;
  return state_->value(at);
}

double PairEvaluator::negloglik_gradient(const ModelPoint& at, double* gradient) {
  ++state_->evaluations;
  const double f = state_->value(at);
  for (int k = 0; k < parameter_count(state_->model); ++k) {
    ModelPoint up = at, down = at;
    const double x = at.values[k];
    double h = 1e-5 * x;
    if (k == p_Ps) h = 1e-6;
    up.values[k] = x + h;
    down.values[k] = x - h;
    if (k == p_Ps) {
      up.values[k] = std::min(1.0, x + h);
      down.values[k] = std::max(0.0, x - h);
    }
    gradient[k] =
        (state_->value(up) - state_->value(down)) / (up.values[k] - down.values[k]);
  }
  return f;
}

double PairEvaluator::negloglik_distance_derivatives(const ModelPoint& at, double* first,
                                                     double* second) {
  ++state_->evaluations;
  const double f = state_->value(at);
  const double h = 1e-4 * at.values[p_distance];
  ModelPoint up = at, down = at;
  up.values[p_distance] += h;
  down.values[p_distance] -= h;
  const double fu = state_->value(up), fd = state_->value(down);
  *first = (fu - fd) / (2 * h);
  *second = (fu - 2 * f + fd) / (h * h);
  return f;
}

long PairEvaluator::evaluations() const { return state_->evaluations; }

}  // namespace zelvo
