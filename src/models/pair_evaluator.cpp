// The pair evaluator: one decomposition of the one-unit matrix, powered at
// every candidate distance into matrices it owns, and workspaces that the
// kernels reuse, so that repeated evaluations allocate nothing once grown.
//
// The value comes from the fast kernels, and so do the first two
// derivatives in the distance where the block-scaled kernels of
// distance_kernels.h take the input (a Newton step of a distance fit then
// costs about three values). The gradient comes from the expected counts of
// a forward and a backward pass in block-scaled odds (adjoint_counts.h),
// chained through the step weights as forward-mode numbers. The gradient
// and the distance derivatives of inputs those passes do not carry come
// from the
// recursions of differentiated_recursions.h over forward-mode numbers: the
// substitution matrix enters as P(t) with its derivative
// P'(t) = V diag(log(l) l^t) V^-1 (and P'' for the second order); the
// second class of TKF92HG substitutes along P(Kf t), whose derivative is
// Kf P'(Kf t) in the distance and t P'(Kf t) in Kf.
//
// R builds at -O2, where GCC leaves the short tangent loops of the number
// types (five lanes for TKF92HG) rolled and scalar; they are most of the
// gradient's work, and at -O3 it runs about twice as fast (6.6 rather than
// 16 times one value evaluation at 300 x 300). No result changes: no
// floating-point operation here traps. Before every include, so that the
// inline functions they define are covered too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3", "no-trapping-math")
#endif

#include "models/pair_evaluator.h"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "matrix/ambiguity.h"
#include "matrix/pam.h"
#include "matrix/pam_mixture.h"
#include "models/adjoint_counts.h"
#include "models/differentiated_recursions.h"
#include "models/distance_kernels.h"
#include "models/fragment_fast.h"
#include "models/row_check.h"
#include "models/spare_workspaces.h"
#include "models/kernel_path.h"
#include "models/link_forms.h"
#include "models/tkf91.h"
#include "numeric/dual.h"
#include "numeric/gamma_categories.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"
#include "numeric/logspace.h"

namespace zelvo {

namespace {

// Numbers that vary with parameter `index` (distance, mu, r, Ps, Kf), for
// each number type.
template <class N>
struct Seeds;

template <int K>
struct Seeds<Jet<K>> {
  static Jet<K> variable(double v, int index) {
    Jet<K> x;
    x.v = v;
    if (index < K) x.d[index] = 1;
    return x;
  }
  // An entry of P(c t): value P, derivative c P' in the distance and, when
  // the matrix is the second class's, t P' in Kf; with rate categories,
  // `shape_slope` in the gamma shape, carried by lane `shape_lane` (the
  // one after the model's own parameters; -1 when there is none).
  static Jet<K> matrix_entry(double P, double P1, double /* P2 */, double c, double kf_slope,
                             double shape_slope, int shape_lane) {
    Jet<K> x;
    x.v = P;
    x.d[p_distance] = c * P1;
    if constexpr (K > p_Kf) x.d[p_Kf] += kf_slope * P1;
    if (shape_lane >= 0 && shape_lane < K) x.d[shape_lane] += shape_slope;
    return x;
  }
  static void write_gradient(const Jet<K>& total, double* gradient, int shape_lane) {
    for (int k = 0; k < K; ++k) {
      gradient[k == shape_lane ? p_gamma_shape : k] = -total.d[k] / total.v;
    }
  }
};

template <>
struct Seeds<Taylor2> {
  static Taylor2 variable(double v, int index) {
    return index == p_distance ? Taylor2{v, 1, 0} : Taylor2{v, 0, 0};
  }
  static Taylor2 matrix_entry(double P, double P1, double P2, double c, double, double, int) {
    return Taylor2{P, c * P1, c * c * P2};
  }
};

// Per number type: the emission tables and the two rows of the recursion.
template <class N>
struct DerivativeStore {
  std::vector<N> table1, table2, del, insert;
  std::vector<Tkf91CellOf<N>> rows91;
  std::vector<FragmentCellOf<N>> fragment_rows;
};

bool finite_positive(double x) { return std::isfinite(x) && x > 0; }

// Everything an evaluator holds; PairEvaluator::State is this record, and
// the helpers below work on it.
struct EvaluatorCore {
  PairModelKind model;
  const gsl_matrix* one_unit;
  const gsl_vector* frequencies;
  SequencePair pair;
  double expected_length;
  std::size_t n = 0;         // codes: the residues, and the ambiguity sets if any
  std::size_t residues = 0;  // the residues of the substitution model
  const AmbiguitySets* ambiguity = nullptr;
  vector_ptr extended_frequencies;  // pi over the residues and the sets
  matrix_ptr plain;                 // an n x n power before its extension
  PamDecomposition pam;
  matrix_ptr P1, P2, dP1, dP2, ddP1, ddP2;
  // Rate categories: their number, the shape the rates (and their slopes
  // in it) were last computed for, and the shape derivatives of the two
  // classes' mixtures.
  int categories = 1;
  double rates_shape = std::nan("");
  bool slopes_ready = false;
  std::vector<double> rates{1.0}, rate_slopes{0.0};
  MixtureScratch scratch;
  MixturePowers powers;  // the powers of the last few distances
  matrix_ptr A1, A2;
  std::vector<double> pi;
  Tkf91Workspace tkf91_work;
  FragmentWorkspace fragment_work;
  DistanceWorkspace distance_work;
  FragmentDistanceWorkspace fragment_distance_work;
  DerivativeStore<Jet<2>> jets2;
  DerivativeStore<Jet<3>> jets3;
  DerivativeStore<Jet<4>> jets4;
  DerivativeStore<Jet<5>> jets5;
  DerivativeStore<Jet<6>> jets6;
  DerivativeStore<Taylor2> taylor;
  // Taken from the spares at the first gradient (spare_workspaces.h) and
  // handed back with the evaluator; one that only gives values takes none.
  std::unique_ptr<BorrowedWorkspace> adjoint_memory;
  AdjointWorkspace& adjoint_work() {
    if (!adjoint_memory) adjoint_memory = std::make_unique<BorrowedWorkspace>();
    return adjoint_memory->get();
  }
  std::vector<double> emit_values1, emit_values2;
  Tkf91Adjoint tkf91_counts;
  FragmentAdjoint fragment_counts;
  GradientMethod last_gradient = GradientMethod::adjoint;
  long evaluations = 0;
  // The caller's check between the rows of the passes (empty: none), and
  // its count of the adjoint passes' rows, which call it every row.
  std::function<void()> between_rows;
  std::function<void()> adjoint_rows;
  PassOptions adjoint_options;

  DerivativeStore<Jet<2>>& store(Jet<2>*) { return jets2; }
  DerivativeStore<Jet<3>>& store(Jet<3>*) { return jets3; }
  DerivativeStore<Jet<4>>& store(Jet<4>*) { return jets4; }
  DerivativeStore<Jet<5>>& store(Jet<5>*) { return jets5; }
  DerivativeStore<Jet<6>>& store(Jet<6>*) { return jets6; }
  DerivativeStore<Taylor2>& store(Taylor2*) { return taylor; }
};

using State = EvaluatorCore;

}  // namespace

struct PairEvaluator::State : EvaluatorCore {};

namespace {

// The lane of the gamma shape in the gradient's numbers: after the model's
// own parameters, when there are rate categories.
int shape_lane(const State& s) { return s.categories > 1 ? parameter_count(s.model) : -1; }

// The model's domain; outside it every result is +infinity.
bool inside_domain(const State& s, const ModelPoint& at) {
  const double* x = at.values;
  if (!finite_positive(x[p_distance]) || !finite_positive(x[p_mu])) return false;
  if (s.categories > 1 && !(x[p_gamma_shape] >= gamma_shape_smallest)) return false;
  if (s.model == PairModelKind::tkf91) return true;
  if (!(x[p_r] >= 0 && x[p_r] < 1)) return false;
  if (s.model == PairModelKind::tkf92) return true;
  return x[p_Ps] >= 0 && x[p_Ps] <= 1 && finite_positive(x[p_Kf]) &&
         std::isfinite(x[p_Kf] * x[p_distance]);
}

// An entry of a matrix the evaluator owns, read without GSL's range check:
// the tables below read every entry of every power at every evaluation.
inline double entry(const gsl_matrix* M, std::size_t a, std::size_t b) {
  return M->data[a * M->tda + b];
}

bool has_negative_entry(const gsl_matrix* P, std::size_t n) {
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (!(entry(P, a, b) >= 0)) return true;
    }
  }
  return false;
}

// Each powered matrix (written in its leading residues x residues block)
// extended to the ambiguity sets; the extension is linear in the matrix, so
// the derivatives extend alike.
void extend_powers(State& s, int order) {
  const std::size_t n = s.residues;
  const auto extend = [&](gsl_matrix* M) {
    gsl_matrix_const_view block = gsl_matrix_const_submatrix(M, 0, 0, n, n);
    gsl_matrix_memcpy(s.plain.get(), &block.matrix);
    extend_for_ambiguity(s.plain.get(), s.frequencies, *s.ambiguity, M);
  };
  extend(s.P1.get());
  if (order > 0) extend(s.dP1.get());
  if (order > 1) extend(s.ddP1.get());
  if (s.model == PairModelKind::tkf92hg) {
    extend(s.P2.get());
    if (order > 0) extend(s.dP2.get());
    if (order > 1) extend(s.ddP2.get());
  }
  // The derivatives in the gamma shape, where the gradient asked for them.
  if (order == 1 && s.categories > 1) {
    extend(s.A1.get());
    if (s.model == PairModelKind::tkf92hg) extend(s.A2.get());
  }
}

// The category rates at the point's shape (and their slopes in it, when
// asked), recomputed only when the shape changes.
void update_rates(State& s, double alpha, bool slopes) {
  if (s.categories == 1) return;
  if (alpha != s.rates_shape) {
    s.rates = gamma_category_rates(alpha, s.categories);
    s.rates_shape = alpha;
    s.slopes_ready = false;
  }
  if (slopes && !s.slopes_ready) {
    s.rate_slopes = gamma_category_rate_slopes(alpha, s.categories);
    s.slopes_ready = true;
  }
}

// P(t) (and P(Kf t) for two classes) into the evaluator's matrices, with
// their derivatives to the order asked for (0, 1 or 2), each the mixture
// over the rate categories. False when a
// powered matrix is not a substitution matrix: a one-unit matrix that is no
// continuous-time process (its logarithm has negative rates) has real
// negative entries at small powers, where no likelihood is defined; the
// kernels' logarithms would be NaN, and every method says +infinity alike.
bool power_matrices(State& s, const ModelPoint& at, int order) {
  const double t = at.values[p_distance];
  const bool shape = order == 1 && s.categories > 1;
  update_rates(s, at.values[p_gamma_shape], shape);
  const auto power = [&](double u, gsl_matrix* P, gsl_matrix* dP, gsl_matrix* ddP,
                         gsl_matrix* A) {
    MixtureOutputs out;
    out.value = P;
    out.first = order > 0 ? dP : nullptr;
    out.second = order > 1 ? ddP : nullptr;
    out.shape = shape ? A : nullptr;
    check_gsl_status(s.powers.power(&s.pam, u, s.rates, &s.rate_slopes, &s.scratch, out),
                     "matrix power");
  };
  power(t, s.P1.get(), s.dP1.get(), s.ddP1.get(), s.A1.get());
  if (s.model == PairModelKind::tkf92hg) {
    power(at.values[p_Kf] * t, s.P2.get(), s.dP2.get(), s.ddP2.get(), s.A2.get());
  }
  const bool valid = !has_negative_entry(s.P1.get(), s.residues) &&
                     (s.model != PairModelKind::tkf92hg || !has_negative_entry(s.P2.get(), s.residues));
  if (s.ambiguity) extend_powers(s, order);
  return valid;
}

// The frequencies the kernels index by code: extended to the sets if any.
const gsl_vector* kernel_frequencies(const State& s) {
  return s.ambiguity ? s.extended_frequencies.get() : s.frequencies;
}

double fast_value(State& s, const ModelPoint& at) {
  const double* x = at.values;
  const SequencePair& p = s.pair;
  switch (s.model) {
    case PairModelKind::tkf91: {
      const Tkf91Inputs in{p.seq1, p.seq2, p.len1, p.len2, s.expected_length,
                           x[p_mu], x[p_distance], s.P1.get(), kernel_frequencies(s)};
      return tkf91_fast(in, s.tkf91_work);
    }
    case PairModelKind::tkf92: {
      const Tkf92Inputs in{p.seq1, p.seq2, p.len1,      p.len2,       s.expected_length,
                           x[p_mu], x[p_r], x[p_distance], s.P1.get(), kernel_frequencies(s)};
      return tkf92_fast(in, s.fragment_work);
    }
    case PairModelKind::tkf92hg: {
      const Tkf92hgInputs in{p.seq1,       p.seq2,     p.len1,     p.len2,
                             s.expected_length, x[p_mu], x[p_r], x[p_Ps],
                             x[p_distance], s.P1.get(), s.P2.get(), kernel_frequencies(s)};
      return tkf92hg_fast(in, s.fragment_work);
    }
  }
  return pos_inf;
}

// The n x n table pi(a) S(a, b) with S = P(c t), as numbers of type N.
// `A`, when not null, is the matrix's derivative in the gamma shape.
template <class N>
void emission_table(const State& s, const gsl_matrix* P, const gsl_matrix* dP,
                    const gsl_matrix* ddP, const gsl_matrix* A, double c, double kf_slope,
                    std::vector<N>& out) {
  const std::size_t n = s.n;
  const int lane = A ? shape_lane(s) : -1;
  out.resize(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      const double P_ab = entry(P, a, b);
      const double P1 = entry(dP, a, b);
      const double P2 = ddP ? entry(ddP, a, b) : 0.0;
      const double shape = A ? entry(A, a, b) : 0.0;
      out[a * n + b] = Seeds<N>::matrix_entry(P_ab, P1, P2, c, kf_slope, shape, lane) * s.pi[a];
    }
  }
}

// The recursions scale once per cell, which carries every product of a
// cell value with one or two weights as long as no weight is far below the
// rounding of a product (some 2^-400: at absurdly small rates or
// distances). Below that, or when the scaled result is not finite, the
// recursion runs again in numbers that carry their own exponents.
constexpr double smallest_scaled_weight = 0x1p-400;

template <class N>
bool tiny(const N& x) {
  const double v = std::fabs(value_of(x));
  return v > 0 && v < smallest_scaled_weight;
}

template <class N>
bool any_tiny(std::initializer_list<const N*> weights, const std::vector<N>* tables[2]) {
  for (const N* w : weights) {
    if (tiny(*w)) return true;
  }
  for (int k = 0; k < 2; ++k) {
    if (!tables[k]) continue;
    for (const N& w : *tables[k]) {
      if (tiny(w)) return true;
    }
  }
  return false;
}

template <class N>
std::vector<Wide<N>> widened(const N* values, std::size_t n) {
  std::vector<Wide<N>> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = widen(values[i]);
  return out;
}

template <class N>
ScaledTotal<N> narrowed(const ScaledTotal<Wide<N>>& t) {
  return {t.total.m, t.total.e + t.exponent};
}

template <class N>
ScaledTotal<N> tkf91_forward_wide(const Tkf91Steps<N>& s) {
  const std::size_t n = static_cast<std::size_t>(s.n);
  const std::vector<Wide<N>> del = widened(s.del, n), insert = widened(s.insert, n),
                             match = widened(s.match, n * n);
  const Tkf91Steps<Wide<N>> wide{s.seq1,      s.seq2,        s.len1,       s.len2,
                                 s.n,         widen(s.E0),   del.data(),   insert.data(),
                                 match.data(), s.between_rows};
  std::vector<Tkf91CellOf<Wide<N>>> rows;
  return narrowed(tkf91_forward(wide, rows));
}

template <class N, int Classes>
ScaledTotal<N> fragment_forward_wide(const FragmentSteps<N>& s) {
  const FragmentForms<N>& f = *s.f;
  FragmentForms<Wide<N>> w;
  w.q.E0 = widen(f.q.E0);
  w.r = widen(f.r);
  w.rr = widen(f.rr);
  w.cM = widen(f.cM);
  w.cD = widen(f.cD);
  w.cI = widen(f.cI);
  w.cN = widen(f.cN);
  w.extend = widen(f.extend);
  w.first_deletion = widen(f.first_deletion);
  w.first_insertion = widen(f.first_insertion);
  const std::size_t cells = static_cast<std::size_t>(s.n) * s.n;
  const std::vector<Wide<N>> emit1 = widened(s.emit1, cells);
  const std::vector<Wide<N>> emit2 =
      Classes == 2 ? widened(s.emit2, cells) : std::vector<Wide<N>>();
  const FragmentSteps<Wide<N>> wide{s.seq1,      s.seq2,       s.len1,       s.len2,
                                    s.n,         &w,           widen(s.open1), widen(s.open2),
                                    s.pi,        emit1.data(), Classes == 2 ? emit2.data() : nullptr,
                                    s.between_rows};
  std::vector<FragmentCellOf<Wide<N>>> rows;
  return narrowed(fragment_forward<Wide<N>, Classes>(wide, rows));
}

template <class N>
bool finite_total(const ScaledTotal<N>& t) {
  return std::isfinite(scaled_negloglik(t));
}

template <class N>
bool tiny_insertions(const std::vector<N>& insert) {
  const std::vector<N>* tables[2] = {&insert, nullptr};
  return any_tiny<N>({}, tables);
}

template <class N, int Classes>
ScaledTotal<N> fragment_total(const FragmentSteps<N>& steps, DerivativeStore<N>& store) {
  const FragmentForms<N>& f = *steps.f;
  const std::vector<N>* tables[2] = {&store.table1, Classes == 2 ? &store.table2 : nullptr};
  if (any_tiny<N>({&f.q.E0, &f.r, &f.rr, &f.cM, &f.cD, &f.cI, &f.cN, &f.extend,
                   &f.first_deletion, &f.first_insertion, &steps.open1, &steps.open2},
                  tables)) {
    return fragment_forward_wide<N, Classes>(steps);
  }
  const ScaledTotal<N> total = fragment_forward<N, Classes>(steps, store.fragment_rows);
  return finite_total(total) ? total : fragment_forward_wide<N, Classes>(steps);
}

// The pair's probability as a number of type N, the matrices powered.
template <class N>
ScaledTotal<N> differentiated_total(State& s, const ModelPoint& at) {
  const double* x = at.values;
  DerivativeStore<N>& store = s.store(static_cast<N*>(nullptr));
  const bool second = std::is_same<N, Taylor2>::value;
  const gsl_matrix* ddP1 = second ? s.ddP1.get() : nullptr;
  // The shape lane exists in the gradient's numbers only.
  const bool shape = !second && s.categories > 1;
  const gsl_matrix* A1 = shape ? s.A1.get() : nullptr;
  const N t = Seeds<N>::variable(x[p_distance], p_distance);
  const N mu = Seeds<N>::variable(x[p_mu], p_mu);
  const SequencePair& p = s.pair;
  const std::size_t n = s.n;
  if (s.model == PairModelKind::tkf91) {
    const LinkForms<N> q = link_forms(tkf91_birth_rate_of(s.expected_length, mu), mu, t);
    const N del = q.ratio * q.mu_beta;
    store.del.resize(n);
    store.insert.resize(n);
    store.table1.resize(n * n);
    for (std::size_t a = 0; a < n; ++a) {
      store.del[a] = del * s.pi[a];
      store.insert[a] = q.lambda_beta * s.pi[a];
    }
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        const double P2 = second ? entry(ddP1, a, b) : 0.0;
        const double A = shape ? entry(A1, a, b) : 0.0;
        const N S = Seeds<N>::matrix_entry(entry(s.P1.get(), a, b),
                                           entry(s.dP1.get(), a, b), P2, 1.0, 0.0, A,
                                           shape ? shape_lane(s) : -1);
        store.table1[a * n + b] = q.ratio * (S * q.pH + q.pN * s.pi[b]) * s.pi[a];
      }
    }
    const Tkf91Steps<N> steps{p.seq1,           p.seq2,           p.len1,
                              p.len2,           static_cast<int>(n), q.E0,
                              store.del.data(), store.insert.data(), store.table1.data(),
                              s.tkf91_work.between_rows};
    const std::vector<N>* tables[2] = {&store.del, &store.table1};
    if (any_tiny<N>({&q.E0}, tables) || tiny_insertions(store.insert)) {
      return tkf91_forward_wide(steps);
    }
    const ScaledTotal<N> total = tkf91_forward(steps, store.rows91);
    return finite_total(total) ? total : tkf91_forward_wide(steps);
  }
  const N r = Seeds<N>::variable(x[p_r], p_r);
  const FragmentForms<N> f = fragment_forms(s.expected_length, mu, r, t);
  emission_table<N>(s, s.P1.get(), s.dP1.get(), ddP1, A1, 1.0, 0.0, store.table1);
  if (s.model == PairModelKind::tkf92) {
    const FragmentSteps<N> steps{p.seq1, p.seq2, p.len1,           p.len2,  static_cast<int>(n),
                                 &f,     f.cM,   N{},              s.pi.data(),
                                 store.table1.data(), nullptr, s.fragment_work.between_rows};
    return fragment_total<N, 1>(steps, store);
  }
  const double Kf = x[p_Kf];
  const N Ps = Seeds<N>::variable(x[p_Ps], p_Ps);
  emission_table<N>(s, s.P2.get(), s.dP2.get(), second ? s.ddP2.get() : nullptr,
                    shape ? s.A2.get() : nullptr, Kf, x[p_distance], store.table2);
  const FragmentSteps<N> steps{p.seq1, p.seq2,     p.len1,     p.len2, static_cast<int>(n),
                               &f,     Ps * f.cM,  f.cM * (1.0 - Ps), s.pi.data(),
                               store.table1.data(), store.table2.data(),
                               s.fragment_work.between_rows};
  return fragment_total<N, 2>(steps, store);
}

// The distance derivatives from the block-scaled kernel of the model where
// it has one and takes the input; false otherwise (the caller runs the
// recursion over Taylor2 numbers).
bool fast_distance_derivatives(State& s, const ModelPoint& at, DistanceDerivativesOfPair* out) {
  const double* x = at.values;
  const Taylor2 t = Seeds<Taylor2>::variable(x[p_distance], p_distance);
  const Taylor2 mu = Seeds<Taylor2>::variable(x[p_mu], p_mu);
  const SequencePair& p = s.pair;
  const KernelPath path = best_kernel_path();
  if (s.model == PairModelKind::tkf91) {
    const LinkForms<Taylor2> q = link_forms(tkf91_birth_rate_of(s.expected_length, mu), mu, t);
    const Tkf91DistanceInputs in{p.seq1,     p.seq2,      p.len1,       p.len2,
                                 &q,         s.P1.get(),  s.dP1.get(),  s.ddP1.get(),
                                 kernel_frequencies(s)};
    return tkf91_distance_block_scaled(in, s.distance_work, path, out);
  }
  const Taylor2 r = Seeds<Taylor2>::variable(x[p_r], p_r);
  const FragmentForms<Taylor2> f = fragment_forms(s.expected_length, mu, r, t);
  FragmentDistanceInputs in{p.seq1,  p.seq2,     p.len1,      p.len2,       &f,
                            f.cM,    Taylor2{},  s.P1.get(),  s.dP1.get(),  s.ddP1.get(),
                            nullptr, nullptr,    nullptr,     1.0,          kernel_frequencies(s)};
  if (s.model == PairModelKind::tkf92hg) {
    const double Ps = x[p_Ps];
    in.open1 = f.cM * Ps;
    in.open2 = f.cM * (1.0 - Ps);
    in.P2 = s.P2.get();
    in.dP2 = s.dP2.get();
    in.ddP2 = s.ddP2.get();
    in.class2_rate = x[p_Kf];
  }
  return fragment_distance_block_scaled(in, s.fragment_distance_work, path, out);
}

template <class N>
ScaledTotal<N> run_jets(State& s, const ModelPoint& at, double* gradient, double* value) {
  const ScaledTotal<N> total = differentiated_total<N>(s, at);
  *value = scaled_negloglik(total);
  Seeds<N>::write_gradient(total.total, gradient, shape_lane(s));
  return total;
}


// The gradient from the expected counts (adjoint_counts.h): the weights of
// the recursion as numbers of type Jet<K>, the same weights the
// forward-mode recursion above carries, and d log Z / d theta as the sum
// over the weights of d log Z / d w times d w / d theta.
template <int K>
void add_log_slope(const Jet<K>& w, double uses, double* slope) {
  if (uses == 0) return;
  for (int k = 0; k < K; ++k) slope[k] += uses * (w.d[k] / w.v);
}

template <int K>
void add_slope(const Jet<K>& w, double derivative, double* slope) {
  for (int k = 0; k < K; ++k) slope[k] += derivative * w.d[k];
}

template <int K>
void write_adjoint_gradient(const double* slope, double* gradient, int lane) {
  for (int k = 0; k < K; ++k) gradient[k == lane ? p_gamma_shape : k] = -slope[k];
}

// The expected counts of a table of emissions (n x n) times their log
// slopes; entries never used are skipped, so that a 0 weight is no
// division by 0.
template <int K>
void add_table_slopes(const std::vector<Jet<K>>& table, const std::vector<double>& counts,
                      double* slope) {
  for (std::size_t c = 0; c < table.size(); ++c) {
    if (counts[c] != 0) add_log_slope(table[c], counts[c], slope);
  }
}

template <int K>
std::vector<double>& values_of(const std::vector<Jet<K>>& table, std::vector<double>& out) {
  out.resize(table.size());
  for (std::size_t c = 0; c < table.size(); ++c) out[c] = table[c].v;
  return out;
}

template <int K>
bool adjoint_gradient(State& s, const ModelPoint& at, double* gradient, double* value) {
  using N = Jet<K>;
  const double* x = at.values;
  DerivativeStore<N>& store = s.store(static_cast<N*>(nullptr));
  const bool shape = s.categories > 1;
  const int lane = shape_lane(s);
  const gsl_matrix* A1 = shape ? s.A1.get() : nullptr;
  const N t = Seeds<N>::variable(x[p_distance], p_distance);
  const N mu = Seeds<N>::variable(x[p_mu], p_mu);
  const SequencePair& p = s.pair;
  const std::size_t n = s.n;
  const KernelPath path = best_kernel_path();
  double slope[K] = {};
  if (s.model == PairModelKind::tkf91) {
    const LinkForms<N> q = link_forms(tkf91_birth_rate_of(s.expected_length, mu), mu, t);
    const N del = q.ratio * q.mu_beta;
    store.table1.resize(n * n);
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        const double A = shape ? entry(A1, a, b) : 0.0;
        const N S = Seeds<N>::matrix_entry(entry(s.P1.get(), a, b),
                                           entry(s.dP1.get(), a, b), 0.0, 1.0, 0.0, A,
                                           lane);
        store.table1[a * n + b] = q.ratio * (S * q.pH + q.pN * s.pi[b]) * s.pi[a];
      }
    }
    const Tkf91AdjointInputs in{p.seq1,   p.seq2, p.len1, p.len2, static_cast<int>(n),
                                s.pi.data(), q.E0.v, del.v, q.lambda_beta.v,
                                values_of(store.table1, s.emit_values1).data()};
    Tkf91Adjoint& c = s.tkf91_counts;
    if (!tkf91_adjoint(in, s.adjoint_work(), path, &c, s.adjoint_options)) return false;
    add_log_slope(q.E0, 1.0, slope);
    add_log_slope(del, p.len1 - c.matches, slope);
    add_log_slope(q.lambda_beta, p.len2 - c.matches, slope);
    add_table_slopes(store.table1, c.matched, slope);
    *value = c.negloglik;
    write_adjoint_gradient<K>(slope, gradient, lane);
    return true;
  }
  const N r = Seeds<N>::variable(x[p_r], p_r);
  const FragmentForms<N> f = fragment_forms(s.expected_length, mu, r, t);
  emission_table<N>(s, s.P1.get(), s.dP1.get(), nullptr, A1, 1.0, 0.0, store.table1);
  const bool two = s.model == PairModelKind::tkf92hg;
  N open1 = f.cM, open2{};
  if (two) {
    const N Ps = Seeds<N>::variable(x[p_Ps], p_Ps);
    emission_table<N>(s, s.P2.get(), s.dP2.get(), nullptr, shape ? s.A2.get() : nullptr,
                      x[p_Kf], x[p_distance], store.table2);
    open1 = Ps * f.cM;
    open2 = f.cM * (1.0 - Ps);
  }
  FragmentAdjointInputs in;
  in.seq1 = p.seq1;
  in.seq2 = p.seq2;
  in.len1 = p.len1;
  in.len2 = p.len2;
  in.classes = two ? 2 : 1;
  in.n = static_cast<int>(n);
  in.pi = s.pi.data();
  in.E0 = f.q.E0.v;
  in.first_deletion = f.first_deletion.v;
  in.first_insertion = f.first_insertion.v;
  in.extend = f.extend.v;
  in.open1 = open1.v;
  in.open2 = open2.v;
  in.cN = f.cN.v;
  in.cD = f.cD.v;
  in.cI = f.cI.v;
  in.r = f.r.v;
  in.rr = f.rr.v;
  in.emit1 = values_of(store.table1, s.emit_values1).data();
  in.emit2 = two ? values_of(store.table2, s.emit_values2).data() : nullptr;
  FragmentAdjoint& c = s.fragment_counts;
  if (!fragment_adjoint(in, s.adjoint_work(), path, &c, s.adjoint_options)) return false;
  add_log_slope(f.q.E0, c.E0, slope);
  add_log_slope(f.first_deletion, c.first_deletion, slope);
  add_log_slope(f.first_insertion, c.first_insertion, slope);
  add_log_slope(f.extend, c.extend, slope);
  add_slope(open1, c.open1, slope);
  if (two) add_slope(open2, c.open2, slope);
  add_slope(f.cN, c.cN, slope);
  add_slope(f.cD, c.cD, slope);
  add_slope(f.cI, c.cI, slope);
  add_slope(f.r, c.r, slope);
  add_slope(f.rr, c.rr, slope);
  add_table_slopes(store.table1, c.emitted1, slope);
  if (two) add_table_slopes(store.table2, c.emitted2, slope);
  *value = c.negloglik;
  write_adjoint_gradient<K>(slope, gradient, lane);
  return true;
}

// The gradient by the adjoint where the block-scaled passes carry the
// inputs, by forward-mode numbers elsewhere.
template <int K>
void gradient_of(State& s, const ModelPoint& at, double* gradient, double* value,
                 bool forward_mode) {
  if (!forward_mode && adjoint_gradient<K>(s, at, gradient, value)) {
    s.last_gradient = GradientMethod::adjoint;
    return;
  }
  s.last_gradient = GradientMethod::forward_mode;
  run_jets<Jet<K>>(s, at, gradient, value);
}

}  // namespace

PairEvaluator::PairEvaluator(PairModelKind model, const gsl_matrix* one_unit,
                             const gsl_vector* frequencies, SequencePair pair,
                             double expected_length, int gamma_categories,
                             const AmbiguitySets* ambiguity, const PamDecomposition* decomposed)
    : state_(new State) {
  State& s = *state_;
  s.model = model;
  s.one_unit = one_unit;
  s.frequencies = frequencies;
  s.pair = pair;
  s.expected_length = expected_length;
  if (!(gamma_categories >= 1 && gamma_categories <= gamma_categories_most)) {
    throw gsl_failure("the number of rate categories must be from 1 to " +
                      std::to_string(gamma_categories_most));
  }
  s.categories = gamma_categories;
  if (decomposed) {
    copy_pam_decomposition(*decomposed, &s.pam);
  } else {
    check_gsl_status(decompose_pam(one_unit, &s.pam), "matrix power");
  }
  s.residues = s.pam.n;
  s.n = s.residues;
  if (ambiguity) {
    s.ambiguity = ambiguity;
    s.n = ambiguity->size();
    s.extended_frequencies = make_vector(s.n);
    extend_frequencies_for_ambiguity(frequencies, *ambiguity, s.extended_frequencies.get());
    s.plain = make_matrix(s.residues, s.residues);
  }
  s.P1 = make_matrix(s.n, s.n);
  s.dP1 = make_matrix(s.n, s.n);
  s.ddP1 = make_matrix(s.n, s.n);
  if (model == PairModelKind::tkf92hg) {
    s.P2 = make_matrix(s.n, s.n);
    s.dP2 = make_matrix(s.n, s.n);
    s.ddP2 = make_matrix(s.n, s.n);
  }
  if (s.categories > 1) {
    s.A1 = make_matrix(s.n, s.n);
    if (model == PairModelKind::tkf92hg) s.A2 = make_matrix(s.n, s.n);
  }
  const gsl_vector* pi = kernel_frequencies(s);
  s.pi.resize(s.n);
  for (std::size_t a = 0; a < s.n; ++a) s.pi[a] = gsl_vector_get(pi, a);
}

PairEvaluator::~PairEvaluator() = default;

PairModelKind PairEvaluator::model() const { return state_->model; }

void PairEvaluator::set_between_rows(std::function<void()> hook) {
  State& s = *state_;
  s.between_rows = std::move(hook);
  const std::function<void()>* h = s.between_rows ? &s.between_rows : nullptr;
  s.tkf91_work.between_rows = h;
  s.fragment_work.between_rows = h;
  s.distance_work.between_rows = h;
  s.fragment_distance_work.between_rows = h;
  s.adjoint_options.between_rows = nullptr;
  s.adjoint_rows = nullptr;
  if (h) {
    s.adjoint_rows = [check = row_check(h, s.pair.len2), rows = 0]() mutable { check(++rows); };
    s.adjoint_options.between_rows = &s.adjoint_rows;
  }
}

const std::function<void()>& PairEvaluator::between_rows() const { return state_->between_rows; }

int PairEvaluator::gamma_categories() const { return state_->categories; }

long PairEvaluator::evaluations() const { return state_->evaluations; }

double PairEvaluator::negloglik(const ModelPoint& at) {
  State& s = *state_;
  ++s.evaluations;
  if (!inside_domain(s, at) || !power_matrices(s, at, 0)) return pos_inf;
  const double v = fast_value(s, at);
  return std::isfinite(v) ? v : pos_inf;
}

double PairEvaluator::negloglik_gradient(const ModelPoint& at, double* gradient) {
  return gradient_by(at, gradient, false);
}

double PairEvaluator::negloglik_gradient_forward_mode(const ModelPoint& at, double* gradient) {
  return gradient_by(at, gradient, true);
}

GradientMethod PairEvaluator::last_gradient_method() const { return state_->last_gradient; }

double PairEvaluator::gradient_by(const ModelPoint& at, double* gradient, bool forward_mode) {
  State& s = *state_;
  ++s.evaluations;
  const int k = parameter_count(s.model);
  const bool shape = s.categories > 1;
  const auto undefined = [&] {
    for (int i = 0; i < k; ++i) gradient[i] = std::nan("");
    if (shape) gradient[p_gamma_shape] = std::nan("");
    return pos_inf;
  };
  if (!inside_domain(s, at) || !power_matrices(s, at, 1)) return undefined();
  double value = pos_inf;
  switch (s.model) {
    case PairModelKind::tkf91:
      if (shape) {
        gradient_of<3>(s, at, gradient, &value, forward_mode);
      } else {
        gradient_of<2>(s, at, gradient, &value, forward_mode);
      }
      break;
    case PairModelKind::tkf92:
      if (shape) {
        gradient_of<4>(s, at, gradient, &value, forward_mode);
      } else {
        gradient_of<3>(s, at, gradient, &value, forward_mode);
      }
      break;
    case PairModelKind::tkf92hg:
      if (shape) {
        gradient_of<6>(s, at, gradient, &value, forward_mode);
      } else {
        gradient_of<5>(s, at, gradient, &value, forward_mode);
      }
      break;
  }
  if (!std::isfinite(value)) return undefined();
  return value;
}

double PairEvaluator::negloglik_distance_derivatives(const ModelPoint& at, double* first,
                                                     double* second) {
  State& s = *state_;
  ++s.evaluations;
  if (!inside_domain(s, at) || !power_matrices(s, at, 2)) {
    *first = *second = std::nan("");
    return pos_inf;
  }
  DistanceDerivativesOfPair fast;
  if (fast_distance_derivatives(s, at, &fast)) {
    *first = fast.first;
    *second = fast.second;
    return fast.negloglik;
  }
  const ScaledTotal<Taylor2> total = differentiated_total<Taylor2>(s, at);
  const double value = scaled_negloglik(total);
  if (!std::isfinite(value)) {
    *first = *second = std::nan("");
    return pos_inf;
  }
  // nll = -log T: nll' = -T'/T, nll'' = (T'/T)^2 - T''/T.
  const double slope = total.total.d1 / total.total.v;
  *first = -slope;
  *second = slope * slope - total.total.d2 / total.total.v;
  return value;
}

}  // namespace zelvo
