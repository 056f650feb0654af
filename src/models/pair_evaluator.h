// One pair of sequences under one pair model, evaluated many times at
// different parameters: what a fit needs. The one-unit substitution matrix
// is decomposed once; every evaluation powers it at the candidate distance
// (and at Kf times it for TKF92HG) into preallocated matrices, or copies the
// powers of a distance met a little before, and runs a linear-memory kernel. Besides the value, the evaluator gives the exact
// gradient in all the model's parameters and the first two derivatives in
// the distance alone, carried through the same recursion.
//
// Parameters are always in one order, the first 2, 3 or 5 of which a model
// uses: distance (PAM units), mu, r, Ps, Kf. An evaluator built with more
// than one rate category also reads a sixth, the shape alpha of the
// discrete gamma distribution of rates among sites (+infinity: every site
// at rate 1); every match then emits through the mixture
// (1/K) sum_k P(r_k t) of numeric/gamma_categories.h and
// matrix/pam_mixture.h, and the second class of TKF92HG through the same
// mixture at Kf t. Non-finite results (a point
// outside the model's domain) come back as +infinity, never NaN; failures
// of the matrix power throw zelvo::gsl_failure.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <functional>
#include <memory>

namespace zelvo {

struct AmbiguitySets;
struct PamDecomposition;

enum class PairModelKind { tkf91, tkf92, tkf92hg };

// How a gradient was computed: from the expected counts of one forward and
// one backward pass in block-scaled odds (the adjoint), or, for inputs
// whose range those passes do not carry exactly, by forward-mode numbers.
enum class GradientMethod { adjoint, forward_mode };

constexpr int max_parameters = 6;
enum ParameterIndex { p_distance = 0, p_mu = 1, p_r = 2, p_Ps = 3, p_Kf = 4, p_gamma_shape = 5 };

constexpr int parameter_count(PairModelKind model) {
  return model == PairModelKind::tkf91 ? 2 : model == PairModelKind::tkf92 ? 3 : 5;
}

struct SequencePair {
  const int* seq1;  // the ancestor: its residues select the matrix rows
  const int* seq2;
  int len1;
  int len2;
};

struct ModelPoint {
  // distance, mu, r, Ps, Kf, gamma shape; unused entries ignored (the shape
  // with one rate category)
  double values[max_parameters];
};

class PairEvaluator {
 public:
  // `one_unit` and `frequencies` must outlive the evaluator; they are read,
  // never copied or changed. Throws gsl_failure when the matrix cannot be
  // decomposed. `gamma_categories` (1 to gamma_categories_most) is the
  // number of rate categories; 1 is the model without rate variation. With
  // `ambiguity`, residue codes n .. n + 3 stand for the sets B, Z, J, X
  // (matrix/ambiguity.h): every powered matrix and its derivatives are
  // extended to them; the sets must outlive the evaluator. `decomposed`,
  // when given, is the decomposition of `one_unit` (decompose_pam), which
  // the evaluator copies instead of decomposing the matrix again: the
  // evaluators of many pairs under one matrix need it once.
  PairEvaluator(PairModelKind model, const gsl_matrix* one_unit, const gsl_vector* frequencies,
                SequencePair pair, double expected_length, int gamma_categories = 1,
                const AmbiguitySets* ambiguity = nullptr,
                const PamDecomposition* decomposed = nullptr);
  ~PairEvaluator();
  PairEvaluator(const PairEvaluator&) = delete;
  PairEvaluator& operator=(const PairEvaluator&) = delete;

  PairModelKind model() const;
  int gamma_categories() const;

  // The negative log-likelihood (the fast value kernel).
  double negloglik(const ModelPoint& at);
  // The negative log-likelihood, and its partial derivatives in the model's
  // parameter_count(model) parameters written to gradient[0 ..], and with
  // rate categories the one in the gamma shape to gradient[p_gamma_shape]
  // (0 at an infinite shape). `gradient` holds max_parameters values.
  double negloglik_gradient(const ModelPoint& at, double* gradient);
  // The same by forward-mode numbers through the recursion: the reference
  // the adjoint gradient is checked against.
  double negloglik_gradient_forward_mode(const ModelPoint& at, double* gradient);
  // The method of the last negloglik_gradient call.
  GradientMethod last_gradient_method() const;
  // The negative log-likelihood with its first and second derivatives in
  // the distance, the other parameters held.
  double negloglik_distance_derivatives(const ModelPoint& at, double* first, double* second);

  // Likelihood evaluations so far, each kind of call counting one.
  long evaluations() const;

  // A check between the rows of the long passes of every evaluation (the
  // value, the gradient's forward and backward passes, the distance
  // derivatives), called about every 250,000 cells (models/row_check.h):
  // it throws to stop the evaluation, as an interrupt or a time limit
  // does, and the evaluator stays usable. Empty (the default): none. The
  // forward-mode recursions (the gradient's and the derivatives' route for
  // inputs outside the block-scaled passes' range) are checked too; the
  // log-space reference recursions behind the value kernels are not.
  void set_between_rows(std::function<void()> hook);
  const std::function<void()>& between_rows() const;

 private:
  double gradient_by(const ModelPoint& at, double* gradient, bool forward_mode);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelvo
