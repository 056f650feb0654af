// The fit engine; the strategy is described in fit_engine.h.
//
// The curvature for standard errors is the Hessian of the negative
// log-likelihood in the natural scale, by central differences of the exact
// gradient: H_ij = (g_j(x + h_i e_i) - g_j(x - h_i e_i)) / (2 h_i),
// symmetrised, with h_i = 1e-4 of the estimate (of its distance to the
// nearer end for the probabilities r and Ps). Differencing an exact
// gradient loses only one order of the step, so the error is of order
// 1e-8 of H.
#include "estimation/fit_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <memory>
#include <vector>

#include "estimation/box_quasi_newton.h"
#include "estimation/domain_probes.h"
#include "estimation/evaluator_team.h"
#include "estimation/brent_search.h"
#include "estimation/fit_statistics.h"
#include "estimation/newton_distance.h"
#include "estimation/search_scale.h"
#include "numeric/gsl_errors.h"

namespace zelvo {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A joint fit starts at start_values, mu over start_mu_grid
// (fit_statistics.h), unless a nested fit gives better.
// A fragment model started from the model nested in it: r just above 0,
// Ps at 1 (class 2 empty).
constexpr double nested_r = 1e-4;
// The distances a grid start tries, geometric over the useful range.
constexpr double distance_grid[] = {2.0, 6.0, 18.0, 50.0, 130.0, 350.0, 1000.0};
// Every start runs this many iterations; the best goes on (and a runner-up
// in another mode, see follow_trials).
constexpr int trial_iterations = 4;
// A probe of the domain counts as better than the local search's end point
// when it is lower by more than this (absolute, in log-likelihood units),
// and the local search goes on from the best few such probes.
constexpr double probe_margin = 1e-6;
constexpr std::size_t probes_continued = 3;
// Besides those, the best few probes at least this far from the end point
// in the search scale (sup norm) are tried, and up to leads_followed of
// those trials go on when they are within lead_margin of the end point.
constexpr std::size_t probes_elsewhere = 4;
constexpr double probe_separation = 1.5;
constexpr double lead_margin = 1.0;
constexpr std::size_t leads_followed = 2;
// How much higher than both ends a point between two end points must be
// for them to count as separate modes.
constexpr double barrier_height = 0.01;
// The class splits a TKF92HG end point in the TKF92 limit is held against
// (see search_held_classes), and the iterations of each held fit.
struct ClassHeld {
  double Ps, Kf;
};
constexpr int held_class_iterations = 30;

// The threads of a fit's team, within a budget for its evaluators' memory.
// An evaluator's gradient keeps checkpoint rows of its passes, measured at
// some 110 (len1 len2)^0.75 bytes (48 MB for TKF92HG at 6000 x 6000) and
// counted here as 128 of them (350 MB at 20,000 x 20,000) besides a few MB
// of its own; a team of 15 at
// the largest sizes would take gigabytes for a speed the machine's memory
// bandwidth would not give.
constexpr double team_memory_budget = 1024.0 * 1024 * 1024;
int team_threads(const PairProblem& p, int requested) {
  const double cells = static_cast<double>(p.pair.len1) * static_cast<double>(p.pair.len2);
  const double per_evaluator = 128.0 * std::pow(cells, 0.75) + 4.0 * 1024 * 1024;
  const double affordable = std::floor(team_memory_budget / per_evaluator);
  return static_cast<int>(std::max(1.0, std::min(static_cast<double>(requested), affordable)));
}

std::unique_ptr<PairEvaluator> evaluator_for(const PairProblem& p, PairModelKind model) {
  return std::make_unique<PairEvaluator>(model, p.one_unit, p.frequencies, p.pair,
                                         p.expected_length, p.gamma_categories, p.ambiguity);
}

// The fit's check between iterations, also between the rows of every pass
// of the evaluator while the fit runs (a single pass of a long pair is
// some seconds), and the evaluator's own check again after it.
class RowsChecked {
 public:
  RowsChecked(PairEvaluator& evaluator, const std::function<void()>& check)
      : evaluator_(evaluator), before_(evaluator.between_rows()) {
    evaluator_.set_between_rows(check);
  }
  ~RowsChecked() { evaluator_.set_between_rows(std::move(before_)); }
  RowsChecked(const RowsChecked&) = delete;
  RowsChecked& operator=(const RowsChecked&) = delete;

 private:
  PairEvaluator& evaluator_;
  std::function<void()> before_;
};

const std::function<void()>& rows_check(const FitRequest& request) {
  return request.between_rows ? request.between_rows : request.between_iterations;
}

std::vector<int> free_indices(PairModelKind model, int categories, const bool* free) {
  std::vector<int> out;
  for (int k = 0; k < max_parameters; ++k) {
    if (parameter_in_model(model, categories, k) && free[k]) out.push_back(k);
  }
  return out;
}

// The pair's values already computed in one fit, by point. The starts, the
// probes of the domain and the lines of the saturated edge meet some points
// more than once (a probe on a start's grid, a line's ends on grid levels,
// a start that is also a probe), and every value is a pass over the whole
// pair; a gradient's pass gives the value at its point too. Gradients are
// kept as well: a search that goes on from where a trial stopped, and the
// curvature at the estimate, start at points whose gradient is known.
//
// A batch of points whose values do not depend on one another (a grid, the
// probes, the gradients of the curvature) goes to the team's evaluators
// side by side when the fit has one; the values are the same as one after
// the other (evaluator_team.h), and so is the count of evaluations.
class RememberedValues {
 public:
  using Key = std::array<double, max_parameters>;  // a point's values
  RememberedValues(PairEvaluator& evaluator, EvaluatorTeam* team)
      : evaluator_(evaluator), team_(team) {}
  PairModelKind model() const { return evaluator_.model(); }
  int gamma_categories() const { return evaluator_.gamma_categories(); }
  EvaluatorTeam* team() const { return team_; }
  double negloglik(const ModelPoint& x) {
    const auto known = known_.seen.find(key(x));
    if (known != known_.seen.end()) return known->second;
    const double v = evaluator_.negloglik(x);
    known_.seen.emplace(key(x), v);
    return v;
  }
  double negloglik_gradient(const ModelPoint& x, double* gradient) {
    const Key k = key(x);
    const auto known = known_.gradients.find(k);
    if (known != known_.gradients.end()) {
      std::copy(known->second.second.begin(), known->second.second.end(), gradient);
      return known->second.first;
    }
    const double v = evaluator_.negloglik_gradient(x, gradient);
    known_.seen.emplace(k, v);
    Key g;
    std::copy(gradient, gradient + max_parameters, g.begin());
    known_.gradients.emplace(k, std::make_pair(v, g));
    return v;
  }
  // What is known, to seed the values of a search on another evaluator and
  // to take what that search found back.
  struct Known {
    std::map<Key, double> seen;
    std::map<Key, std::pair<double, Key>> gradients;  // the value of the pass, the gradient
  };
  const Known& known() const { return known_; }
  void seed(const Known& k) { known_ = k; }
  void add(const Known& k) {
    known_.seen.insert(k.seen.begin(), k.seen.end());
    known_.gradients.insert(k.gradients.begin(), k.gradients.end());
  }
  // The values at every point; `between` runs before each point not met
  // before, as before each evaluation of a search.
  std::vector<double> negloglik_all(const std::vector<ModelPoint>& points,
                                    const std::function<void()>& between) {
    return batch(points, nullptr, between);
  }
  // The gradients at every point (max_parameters values each) and their values.
  std::vector<double> negloglik_gradient_all(const std::vector<ModelPoint>& points,
                                             std::vector<double>* gradients,
                                             const std::function<void()>& between) {
    gradients->assign(points.size() * max_parameters, 0.0);
    return batch(points, gradients->data(), between);
  }

 private:
  // Evaluates the points not met before (each once) on the team, or here
  // when there is no team or one point, then reads every point as known.
  std::vector<double> batch(const std::vector<ModelPoint>& points, double* gradients,
                            const std::function<void()>& between) {
    std::vector<ModelPoint> fresh;
    std::vector<Key> fresh_keys;
    std::set<Key> taken;
    for (const ModelPoint& x : points) {
      const Key k = key(x);
      const bool met = gradients ? known_.gradients.count(k) > 0 : known_.seen.count(k) > 0;
      if (met || !taken.insert(k).second) continue;
      fresh.push_back(x);
      fresh_keys.push_back(k);
    }
    if (team_ && team_->threads() > 1 && fresh.size() > 1) {
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (between) between();
      }
      std::vector<double> values(fresh.size()), g;
      if (gradients) g.resize(fresh.size() * max_parameters);
      team_->evaluate(fresh, values.data(), gradients ? g.data() : nullptr, between);
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        const double v = values[i];
        known_.seen.emplace(fresh_keys[i], v);
        if (gradients) {
          Key gk;
          std::copy(g.begin() + static_cast<std::ptrdiff_t>(i * max_parameters),
                    g.begin() + static_cast<std::ptrdiff_t>((i + 1) * max_parameters), gk.begin());
          known_.gradients.emplace(fresh_keys[i], std::make_pair(v, gk));
        }
      }
    }
    std::vector<double> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!gradients) {
        if (between && !known_.seen.count(key(points[i]))) between();
        out[i] = negloglik(points[i]);
      } else {
        if (between && !known_.gradients.count(key(points[i]))) between();
        out[i] = negloglik_gradient(points[i], gradients + i * max_parameters);
      }
    }
    return out;
  }

  static Key key(const ModelPoint& x) {
    Key k;
    std::copy(std::begin(x.values), std::end(x.values), k.begin());
    return k;
  }
  PairEvaluator& evaluator_;
  EvaluatorTeam* team_;  // may be null: every evaluation here
  // The values by point, and the gradients with the value of their pass.
  Known known_;
};

// One model's free parameters in the search scale.
struct Search {
  RememberedValues& evaluator;
  ModelPoint base;  // the held values
  std::vector<int> free;

  ModelPoint at(const double* z) const { return from_search_point(base, free, z); }
  std::vector<double> search_point(const ModelPoint& x) const { return to_search_point(free, x); }

  BoxProblem problem(const std::function<void()>& between) const {
    BoxProblem p;
    search_box(free, &p.lower, &p.upper);
    // The stop hook runs before every evaluation too, not only between
    // iterations: an iteration of a long pair costs several evaluations,
    // and an interrupt or a time limit should not wait for all of them.
    p.value = [this, between](const double* z) {
      if (between) between();
      return evaluator.negloglik(at(z));
    };
    p.value_gradient = [this, between](const double* z, double* g) {
      if (between) between();
      const ModelPoint x = at(z);
      double natural[max_parameters];
      const double f = evaluator.negloglik_gradient(x, natural);
      for (std::size_t i = 0; i < free.size(); ++i) {
        const int k = free[i];
        g[i] = natural[k] * search_slope(k, x.values[k]);
      }
      return f;
    };
    p.between_iterations = between;
    return p;
  }
};

struct Candidate {
  ModelPoint point;
  double value;
};

// Searches from starts, each in its search's box with its options (a
// search that holds some parameters is a box of fewer): side by side on
// the team's evaluators when the fit has one, each with values of its own
// seeded with those the fit knows, which join the fit's afterwards. A
// search's course depends only on the values it meets, the same on every
// evaluator, so each outcome is the one it would have been alone (only the
// count of evaluations can grow, by the points two searches both meet).
// Every search is over the fit's values; `between` as in Search::problem.
struct SearchStart {
  const Search* search;
  std::vector<double> z;
  BoxOptions options;
};
std::vector<BoxOutcome> searches_from(RememberedValues& values,
                                      const std::vector<SearchStart>& starts,
                                      const std::function<void()>& between) {
  std::vector<BoxOutcome> out(starts.size());
  EvaluatorTeam* team = values.team();
  if (!team || team->threads() < 2 || starts.size() < 2) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const SearchStart& s = starts[i];
      out[i] = minimise_in_box(s.search->problem(between), s.z, s.options);
    }
    return out;
  }
  std::vector<RememberedValues::Known> found(starts.size());
  team->run(
      starts.size(),
      [&](std::size_t k, PairEvaluator& e, const std::function<void()>& stopped) {
        const SearchStart& s = starts[k];
        RememberedValues own_values(e, nullptr);
        own_values.seed(values.known());
        const Search own{own_values, s.search->base, s.search->free};
        out[k] = minimise_in_box(own.problem(stopped), s.z, s.options);
        found[k] = own_values.known();
      },
      between);
  for (const RememberedValues::Known& k : found) values.add(k);
  return out;
}

// Brent's distance with everything else at `x`.
Candidate brent_distance(PairEvaluator& evaluator, ModelPoint x,
                         const std::function<void()>& between, BrentOutcome* outcome = nullptr) {
  // What an evaluation throws (its check between rows stopping it) must not
  // cross GSL's C frames: it is kept, GSL sees NaN, and it is thrown again
  // once GSL has returned.
  struct Closure {
    PairEvaluator* evaluator;
    ModelPoint x;
    std::exception_ptr stopped;
  } closure{&evaluator, x, nullptr};
  gsl_function f;
  f.function = [](double d, void* c) {
    auto* self = static_cast<Closure*>(c);
    if (self->stopped) return std::numeric_limits<double>::quiet_NaN();
    ModelPoint y = self->x;
    y.values[p_distance] = d;
    try {
      return self->evaluator->negloglik(y);
    } catch (...) {
      self->stopped = std::current_exception();
      return std::numeric_limits<double>::quiet_NaN();
    }
  };
  f.params = &closure;
  const auto rethrow_stop = [&closure] {
    if (closure.stopped) std::rethrow_exception(closure.stopped);
  };
  BrentOutcome b{};
  try {
    b = brent_search(f, [&] {
      rethrow_stop();
      if (between) between();
    });
  } catch (...) {
    rethrow_stop();
    throw;
  }
  rethrow_stop();
  if (outcome) *outcome = b;
  x.values[p_distance] = b.estimate;
  return {x, b.value};
}

// The starting points of a joint fit over `free`: the best few Brent
// distances over the mu grid (when both are free), else one.
std::vector<Candidate> grid_starts(RememberedValues& evaluator, const ModelPoint& base,
                                   const bool* free, const FitRequest& request) {
  std::vector<Candidate> starts;
  if (!free[p_distance]) {
    starts.push_back({base, evaluator.negloglik(base)});
    return starts;
  }
  std::vector<double> mus;
  if (free[p_mu]) {
    mus.assign(std::begin(start_mu_grid), std::end(start_mu_grid));
  } else {
    mus.push_back(base.values[p_mu]);
  }
  std::vector<ModelPoint> grid;
  for (double mu : mus) {
    ModelPoint x = base;
    x.values[p_mu] = mu;
    for (double d : distance_grid) {
      x.values[p_distance] = d;
      grid.push_back(x);
    }
  }
  const std::vector<double> values = evaluator.negloglik_all(grid, request.between_iterations);
  const std::size_t per_mu = std::size(distance_grid);
  for (std::size_t m = 0; m < mus.size(); ++m) {
    Candidate best{grid[m * per_mu], infinity};
    for (std::size_t i = m * per_mu; i < (m + 1) * per_mu; ++i) {
      if (values[i] < best.value) best = {grid[i], values[i]};
    }
    if (std::isfinite(best.value)) starts.push_back(best);
  }
  std::stable_sort(starts.begin(), starts.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
  // The fragment models also start from the optimum of the model nested in
  // them, which is usually the best start: two grid starts fewer there.
  const int wanted = evaluator.model() == PairModelKind::tkf91 ? request.control.starts
                                                               : request.control.starts - 2;
  const std::size_t keep = static_cast<std::size_t>(std::max(1, wanted));
  if (starts.size() > keep) starts.resize(keep);
  return starts;
}

// TKF92HG starts from a TKF92 optimum x: classes split as (Ps, Kf) over a
// small grid, the class-1 distance chosen so that the mean distance over
// the classes stays that of x, with x's r and with a moderate one (an
// optimum of TKF92 with r on its edge says little about that of a split);
// the `keep` best by their value. mu follows the class-1 distance so that
// the indel time mu d, which the classes share, stays that of x (a start
// that shrank it by the factor the distance shrank would ask the search to
// climb back along mu from a poor point).
//
// Among the starts are points on the ridge where class 1 is identical
// (its distance at the lower end) and class 2 carries the whole distance,
// Kf at the ratio of the two: a pair with a conserved core and variable
// loops often fits best there, and a search from the interior approaches
// that corner along a long, flat valley.
//
// The starts kept are the `keep` best by value, and beside them the best
// start of every class ratio (every Kf of the grid, the ridge, class 2
// saturated) not among those: a start's value says little about where its
// search ends, and a split whose starts all lie a little below the best
// ones (say the optimum at Kf 14, between the grid's 10 and 30) is often
// the one the best optimum is reached from.
std::vector<Candidate> class_split_starts(RememberedValues& evaluator, const ModelPoint& x,
                                          const bool* free, int keep,
                                          const std::function<void()>& between) {
  constexpr double shares[] = {0.9, 0.7, 0.5, 0.3};
  constexpr double factors[] = {2.0, 4.0, 10.0, 30.0, 100.0, 1000.0};
  constexpr double ridge_shares[] = {0.05, 0.2, 0.5};
  // Class 2 saturated (its distance well past the upper end, its fragments
  // unrelated) beside a class 1 at the distance of x.
  constexpr double saturated_shares[] = {0.9, 0.7};
  constexpr double saturated_class_distance = 1e4;
  const double* v = x.values;
  ModelPoint moderate = x, short_fragments = x;
  if (free[p_r]) {
    moderate.values[p_r] = std::max(x.values[p_r], 0.5);
    short_fragments.values[p_r] = nested_r;
  }
  const auto keep_indel_time = [&](ModelPoint* y) {
    if (!free[p_mu] || !free[p_distance]) return;
    y->values[p_mu] = std::min(parameter_upper[p_mu],
                               v[p_mu] * v[p_distance] / y->values[p_distance]);
  };
  std::vector<Candidate> out;
  std::vector<int> ratio;  // the class ratio each start has: the index of its Kf, then ridge, saturated
  constexpr int ridge_group = static_cast<int>(std::size(factors));
  constexpr int saturated_group = ridge_group + 1;
  for (const ModelPoint& from : {x, moderate, short_fragments}) {
    for (double ps : shares) {
      for (std::size_t f = 0; f < std::size(factors); ++f) {
        const double kf = factors[f];
        ModelPoint y = from;
        if (free[p_Ps]) y.values[p_Ps] = ps;
        if (free[p_Kf]) y.values[p_Kf] = kf;
        if (free[p_distance]) {
          const double mean = y.values[p_Ps] + (1 - y.values[p_Ps]) * y.values[p_Kf];
          y.values[p_distance] =
              std::max(parameter_lower[p_distance], x.values[p_distance] / mean);
        }
        keep_indel_time(&y);
        out.push_back({y, infinity});
        ratio.push_back(static_cast<int>(f));
        if (!free[p_Kf]) break;
      }
      if (!free[p_Ps]) break;
    }
    if (!(free[p_distance] && free[p_Kf])) continue;
    for (double ps : ridge_shares) {
      ModelPoint y = from;
      if (free[p_Ps]) y.values[p_Ps] = ps;
      y.values[p_distance] = parameter_lower[p_distance];
      const double share2 = 1 - y.values[p_Ps];
      if (!(share2 > 0)) continue;
      y.values[p_Kf] = std::min(parameter_upper[p_Kf],
                                std::max(parameter_lower[p_Kf],
                                         v[p_distance] / (parameter_lower[p_distance] * share2)));
      keep_indel_time(&y);
      out.push_back({y, infinity});
      ratio.push_back(ridge_group);
      if (!free[p_Ps]) break;
    }
    for (double ps : saturated_shares) {
      ModelPoint y = from;
      if (free[p_Ps]) y.values[p_Ps] = ps;
      y.values[p_Kf] = std::min(parameter_upper[p_Kf],
                                std::max(parameter_lower[p_Kf],
                                         saturated_class_distance / v[p_distance]));
      out.push_back({y, infinity});
      ratio.push_back(saturated_group);
      if (!free[p_Ps]) break;
    }
  }
  std::vector<ModelPoint> points;
  for (const Candidate& c : out) points.push_back(c.point);
  const std::vector<double> values = evaluator.negloglik_all(points, between);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].value = values[i];
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return out[a].value < out[b].value;
  });
  std::vector<Candidate> kept;
  std::vector<bool> ratio_kept(saturated_group + 1, false);
  const std::size_t best_kept = static_cast<std::size_t>(std::max(1, keep));
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const std::size_t i = order[rank];
    if (rank >= best_kept && ratio_kept[ratio[i]]) continue;
    if (rank >= best_kept && !std::isfinite(out[i].value)) continue;
    ratio_kept[ratio[i]] = true;
    kept.push_back(out[i]);
  }
  return kept;
}

struct JointResult {
  ModelPoint point;
  double value = infinity;
  BoxOutcome box;
  int iterations = 0;
  bool found = false;
  SearchOrigin origin = SearchOrigin::local_search;
  // The best probe with the distance at the upper end: where the search of
  // the saturated edge starts.
  Candidate saturated{ModelPoint{}, infinity};
  int probes = 0;
  double probe_gain = 0;  // how much lower the end point is than the local search's
};

// A trial: a few iterations from one start, and where the start came from.
struct Trial {
  BoxOutcome run;
  SearchOrigin origin;
};

bool apart_in_search_scale(const std::vector<double>& a, const std::vector<double>& b) {
  double far = 0;
  for (std::size_t i = 0; i < a.size(); ++i) far = std::max(far, std::fabs(a[i] - b[i]));
  return far >= probe_separation;
}

// Every trial better than the end point (as the trials before left it) goes
// on to the end; of the others, up to leads_followed, each in a mode of its
// own (away from the end point and from those followed before it, with a
// barrier between: a trial that went back to a mode already followed says
// nothing new), and none still more than lead_margin below the end point
// after its trial iterations. The end point becomes the best of them when
// that is better.
void follow_trials(const BoxProblem& box, const BoxOptions& options, const BoxOptions& trial,
                   std::vector<Trial> trials, JointResult* best) {
  std::stable_sort(trials.begin(), trials.end(),
                   [](const Trial& a, const Trial& b) { return a.run.value < b.run.value; });
  struct Followed {
    std::vector<double> z;
    double value;
  };
  std::vector<Followed> followed{{best->box.z, best->value}};
  // A trial is in a mode of its own when it is away from every end point
  // followed and a barrier separates it from each: on the segment between
  // them some point is higher than both ends. Without a barrier it would
  // only climb to the same end point again, at the cost of a whole search.
  const auto new_mode = [&](const BoxOutcome& run) {
    for (const Followed& f : followed) {
      if (!apart_in_search_scale(run.z, f.z)) return false;
      const double top = std::max(run.value, f.value) + barrier_height;
      bool barrier = false;
      std::vector<double> z(run.z.size());
      for (double t : {0.25, 0.5, 0.75}) {
        for (std::size_t i = 0; i < z.size(); ++i) z[i] = run.z[i] + t * (f.z[i] - run.z[i]);
        const double v = box.value(z.data());
        if (!(v <= top)) {
          barrier = true;
          break;
        }
      }
      if (!barrier) return false;
    }
    return true;
  };
  const double end_value = best->value;
  std::size_t other_modes = 0;
  for (Trial& t : trials) {
    if (!(t.run.value < end_value + lead_margin)) break;
    // Better than the end point as it stands: the trials before may have
    // moved it already (then a trial between the two says nothing new).
    if (!(t.run.value < best->value - probe_margin)) {
      if (other_modes == leads_followed || !new_mode(t.run)) continue;
      ++other_modes;
    }
    BoxOutcome lead = t.run;
    if (lead.status == BoxStatus::iteration_limit &&
        options.max_iterations > trial.max_iterations) {
      BoxOptions rest = options;
      rest.max_iterations = options.max_iterations - lead.iterations;
      const BoxOutcome run = continue_in_box(box, lead, rest);
      best->iterations += run.iterations;
      if (std::isfinite(run.value) && run.value <= lead.value) lead = run;
    }
    followed.push_back({lead.z, lead.value});
    if (!(lead.value < best->value)) continue;
    if (t.origin != SearchOrigin::local_search) best->probe_gain = end_value - lead.value;
    best->value = lead.value;
    best->box = lead;
    best->origin = t.origin;
  }
}

// Holds the local search's end point against the probes of the domain
// (domain_probes.h), evaluated with the value kernel; when some are better,
// a few iterations from each of the best few, then the best of those to the
// end, as from the starts. The end point changes only when that is better.
void hold_against_probes(const PairProblem& problem, PairModelKind model, const bool* free,
                         RememberedValues& evaluator, const Search& search, const BoxProblem& box,
                         const BoxOptions& options, const BoxOptions& trial, JointResult* best) {
  const ModelPoint end = search.at(best->box.z.data());
  struct Better {
    ModelPoint point;
    double value;
    ProbeKind kind;
  };
  const std::vector<double> z_end = best->box.z;
  const auto apart = [&](const ModelPoint& a, const std::vector<double>& zb) {
    return apart_in_search_scale(search.search_point(a), zb);
  };
  std::vector<Better> better, elsewhere;
  const int length_difference = std::abs(problem.pair.len1 - problem.pair.len2);
  const std::vector<DomainProbe> probes =
      domain_probes(model, problem.gamma_categories, free, end, length_difference);
  std::vector<ModelPoint> points;
  for (const DomainProbe& probe : probes) points.push_back(probe.point);
  const std::vector<double> values = evaluator.negloglik_all(points, box.between_iterations);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const DomainProbe& probe = probes[i];
    ++best->probes;
    const double v = values[i];
    if (!std::isfinite(v)) continue;
    if (probe.point.values[p_distance] >= parameter_upper[p_distance] &&
        v < best->saturated.value) {
      best->saturated = {probe.point, v};
    }
    if (v < best->value - probe_margin) {
      better.push_back({probe.point, v, probe.kind});
    } else if (apart(probe.point, z_end)) {
      elsewhere.push_back({probe.point, v, probe.kind});
    }
  }
  const auto by_value = [](const Better& a, const Better& b) { return a.value < b.value; };
  std::stable_sort(better.begin(), better.end(), by_value);
  if (better.size() > probes_continued) better.resize(probes_continued);
  // The best probes away from the end point (and from each other) are
  // tried too although they are worse: a coarse grid misses the peak of
  // another mode by a few log-units, and a few iterations from its best
  // point tell whether that mode is higher. Under the fragment models the
  // modes differ mostly in r (short fragments against long ones), and a
  // plateau of nearly equal probes elsewhere would take every place: the
  // best probe of each r level of the grid comes first, then the best of
  // the rest.
  std::stable_sort(elsewhere.begin(), elsewhere.end(), by_value);
  std::size_t taken = 0;
  const auto take = [&](const Better& b) {
    if (taken == probes_elsewhere) return;
    for (const Better& c : better) {
      if (!apart(b.point, search.search_point(c.point))) return;
    }
    better.push_back(b);
    ++taken;
  };
  if (model != PairModelKind::tkf91 && free[p_r]) {
    std::vector<double> levels_seen;
    for (const Better& b : elsewhere) {
      if (b.kind != ProbeKind::grid) continue;
      const double r = b.point.values[p_r];
      if (std::find(levels_seen.begin(), levels_seen.end(), r) != levels_seen.end()) continue;
      levels_seen.push_back(r);
      take(b);
    }
  }
  for (const Better& b : elsewhere) take(b);
  if (better.empty()) return;
  std::vector<SearchStart> starts;
  for (const Better& b : better) starts.push_back({&search, search.search_point(b.point), trial});
  const std::vector<BoxOutcome> runs = searches_from(evaluator, starts, box.between_iterations);
  std::vector<Trial> trials;
  for (std::size_t i = 0; i < better.size(); ++i) {
    const BoxOutcome& run = runs[i];
    best->iterations += run.iterations;
    if (std::isfinite(run.value)) {
      trials.push_back({run, better[i].kind == ProbeKind::edge ? SearchOrigin::domain_edge
                                                               : SearchOrigin::coarse_grid});
    }
  }
  follow_trials(box, options, trial, std::move(trials), best);
}

JointResult fit_joint(const PairProblem& problem, RememberedValues& evaluator, const bool* free,
                      const ModelPoint& held, const FitRequest& request, bool probe,
                      long* evaluations);

// Held fits from an end point, each held[i] from from[i]: the parameters
// a search does not free stay at their values there; `found` keeps the
// best held optimum.
void fit_held(const std::vector<Search>& held, const std::vector<ModelPoint>& from,
              const BoxProblem& box, const BoxOptions& held_options, JointResult* best,
              Candidate* found) {
  if (held.empty()) return;
  std::vector<SearchStart> starts;
  for (std::size_t i = 0; i < held.size(); ++i) {
    starts.push_back({&held[i], held[i].search_point(from[i]), held_options});
  }
  const std::vector<BoxOutcome> runs =
      searches_from(held.front().evaluator, starts, box.between_iterations);
  for (std::size_t i = 0; i < held.size(); ++i) {
    const BoxOutcome& run = runs[i];
    best->iterations += run.iterations;
    if (std::isfinite(run.value) && run.value < found->value - probe_margin) {
      *found = {held[i].at(run.z.data()), run.value};
    }
  }
}

// The whole search goes on from the best held fit when it beats the end
// point, and its end replaces the end point when it is better still.
void go_on_from_held(const Candidate& found, const Search& search, const BoxProblem& box,
                     const BoxOptions& options, JointResult* best) {
  if (!(found.value < best->value - probe_margin)) return;
  const BoxOutcome run = minimise_in_box(box, search.search_point(found.point), options);
  best->iterations += run.iterations;
  if (!(std::isfinite(run.value) && run.value < best->value)) return;
  best->probe_gain += best->value - run.value;
  best->value = run.value;
  best->box = run;
  best->origin = SearchOrigin::domain_edge;
}

// A TKF92HG end point in the TKF92 limit (one class empty, or both alike)
// says little about the splits next to it: on a short pair the landscape
// towards the limit is so flat that every start's short trial slides into
// it, although a split of the classes with longer fragments may be higher
// by some tenths of a log-unit. From such an end point the classes are
// held at a few interior splits while the rest is fitted (a search of
// fewer parameters, where the classes cannot escape to the limit), and
// the whole search goes on from the best held fit that beats the end point.
// The end point changes only when that is better.
void search_held_classes(const PairProblem& problem, RememberedValues& evaluator,
                         const bool* free, const Search& search, const BoxProblem& box,
                         const BoxOptions& options, JointResult* best) {
  if (evaluator.model() != PairModelKind::tkf92hg || !free[p_Ps] || !free[p_Kf]) return;
  const ModelPoint end = search.at(best->box.z.data());
  const double* e = end.values;
  const bool in_limit = e[p_Ps] <= 0 || e[p_Ps] >= 1 || e[p_Kf] <= parameter_lower[p_Kf];
  if (!in_limit) return;
  // The limit's fragments at their distance: in class 1 when Ps = 1 or
  // Kf = 1, else (Ps = 0) in class 2.
  const double limit_distance = e[p_Ps] <= 0 ? e[p_distance] * e[p_Kf] : e[p_distance];
  const double limit_mu = e[p_Ps] <= 0 ? e[p_mu] / e[p_Kf] : e[p_mu];
  constexpr ClassHeld splits[] = {{0.7, 4.0}, {0.5, 4.0}, {0.8, 12.0}};
  bool held_free[max_parameters];
  std::copy(free, free + max_parameters, held_free);
  held_free[p_Ps] = held_free[p_Kf] = false;
  BoxOptions held_options = options;
  held_options.max_iterations = std::min(options.max_iterations, held_class_iterations);
  Candidate found{end, best->value};
  std::vector<Search> held;
  std::vector<ModelPoint> from;
  for (const ClassHeld& split : splits) {
    ModelPoint x = end;
    x.values[p_Ps] = split.Ps;
    x.values[p_Kf] = split.Kf;
    // The mean distance over the classes, and the indel time mu d, of the limit.
    const double c = split.Ps + (1 - split.Ps) * split.Kf;
    if (free[p_distance]) {
      x.values[p_distance] = std::min(std::max(limit_distance / c, parameter_lower[p_distance]),
                                      parameter_upper[p_distance]);
    }
    if (free[p_mu]) {
      x.values[p_mu] = std::min(std::max(limit_mu * limit_distance / x.values[p_distance],
                                         parameter_lower[p_mu]),
                                parameter_upper[p_mu]);
    }
    Search h{evaluator, x, free_indices(evaluator.model(), problem.gamma_categories, held_free)};
    if (h.free.empty()) continue;
    held.push_back(h);
    from.push_back(x);
  }
  fit_held(held, from, box, held_options, best, &found);
  go_on_from_held(found, search, box, options, best);
}

// From an end point with r on its lower end (single-residue fragments: the
// TKF91 limit), fits the other parameters with r held at a few interior
// values, and goes on from the best that beats the end point. Pairs at a
// few hundred PAM have a second mode with fragments of two or three
// residues at a shorter distance and higher indel rate, a few tenths of a
// log-unit higher; the probes' lines through the end point hold the
// distance and mu of the TKF91 mode and fall short of it, and a trial from
// the grid does not climb to it within its few iterations.
void search_held_fragments(RememberedValues& evaluator, int gamma_categories, const bool* free,
                           const Search& search, const BoxProblem& box,
                           const BoxOptions& options, JointResult* best) {
  if (evaluator.model() == PairModelKind::tkf91 || !free[p_r]) return;
  const ModelPoint end = search.at(best->box.z.data());
  if (end.values[p_r] > parameter_lower[p_r]) return;
  constexpr double held_r[] = {0.3, 0.5, 0.7};
  bool held_free[max_parameters];
  std::copy(free, free + max_parameters, held_free);
  held_free[p_r] = false;
  const std::vector<int> held_indices = free_indices(evaluator.model(), gamma_categories, held_free);
  if (held_indices.empty()) return;
  BoxOptions held_options = options;
  held_options.max_iterations = std::min(options.max_iterations, held_class_iterations);
  Candidate found{end, best->value};
  std::vector<Search> held;
  std::vector<ModelPoint> from;
  for (const double r : held_r) {
    ModelPoint x = end;
    x.values[p_r] = r;
    held.push_back(Search{evaluator, x, held_indices});
    from.push_back(x);
  }
  fit_held(held, from, box, held_options, best, &found);
  go_on_from_held(found, search, box, options, best);
}

// The optimum of the model nested in `model` (TKF91 in TKF92, TKF92 in
// TKF92HG) over the same free parameters, as a start of `model`.
bool nested_start(const PairProblem& problem, PairModelKind model, const bool* free,
                  const ModelPoint& held, const FitRequest& request, ModelPoint* start,
                  long* evaluations) {
  PairModelKind inner;
  bool inner_free[max_parameters];
  std::copy(free, free + max_parameters, inner_free);
  ModelPoint x = held;
  if (model == PairModelKind::tkf92 && free[p_r]) {
    inner = PairModelKind::tkf91;
    inner_free[p_r] = false;
  } else if (model == PairModelKind::tkf92hg && free[p_Ps]) {
    inner = PairModelKind::tkf92;
    inner_free[p_Ps] = inner_free[p_Kf] = false;
  } else {
    return false;
  }
  if (free_indices(inner, problem.gamma_categories, inner_free).empty()) return false;
  // TKF91 inside TKF92 is not held against probes of its own: the TKF92
  // grid holds the TKF91 one at r = 1e-8.
  const bool probe = inner != PairModelKind::tkf91;
  std::unique_ptr<PairEvaluator> inner_evaluator = evaluator_for(problem, inner);
  inner_evaluator->set_between_rows(rows_check(request));
  EvaluatorTeam inner_team([&] { return evaluator_for(problem, inner); },
                           team_threads(problem, request.threads));
  RememberedValues inner_values(*inner_evaluator, &inner_team);
  FitRequest inner_request = request;
  // TKF91 inside TKF92 only starts TKF92 near r = 0 and keeps its order:
  // TKF92's own grid start and its probes (the grid at r = 1e-8 among them)
  // search the rest of the domain, so two grid starts fewer suffice there,
  // as for the fragment models' own grid starts.
  if (inner == PairModelKind::tkf91) {
    inner_request.control.starts = std::max(1, request.control.starts - 2);
  }
  const JointResult inner_fit =
      fit_joint(problem, inner_values, inner_free, held, inner_request, probe, evaluations);
  *evaluations += inner_evaluator->evaluations() + inner_team.evaluations();
  if (!inner_fit.found) return false;
  x = inner_fit.point;
  if (inner == PairModelKind::tkf91) {
    x.values[p_r] = nested_r;
  } else {
    x.values[p_Ps] = 1.0;
    if (free[p_Kf]) x.values[p_Kf] = start_values[p_Kf];
  }
  // Parameters the nested model does not have keep their held values.
  for (int k = 0; k < max_parameters; ++k) {
    if (!free[k]) x.values[k] = held.values[k];
  }
  *start = x;
  return true;
}

// The joint fit of evaluator's model over `free`; the evaluations of the
// nested fits are added to *evaluations, those of `evaluator` are its own
// count (the caller builds it and reads it).
JointResult fit_joint(const PairProblem& problem, RememberedValues& evaluator, const bool* free,
                      const ModelPoint& held, const FitRequest& request, bool probe,
                      long* evaluations) {
  const PairModelKind model = evaluator.model();
  ModelPoint base = held;
  for (int k = 0; k < max_parameters; ++k) {
    if (parameter_in_model(model, problem.gamma_categories, k) && free[k]) {
      base.values[k] = start_values[k];
    }
  }
  std::vector<Candidate> starts;
  ModelPoint nested;
  const bool have_nested =
      nested_start(problem, model, free, held, request, &nested, evaluations);
  if (have_nested && model == PairModelKind::tkf92hg) {
    // The two classes' landscape has several optima: starts around the
    // TKF92 optimum with the classes split in a few ways instead of the
    // mu grid.
    starts = class_split_starts(evaluator, nested, free, request.control.starts + 4,
                                request.between_iterations);
  } else {
    starts = grid_starts(evaluator, base, free, request);
  }
  if (have_nested) starts.push_back({nested, evaluator.negloglik(nested)});
  Search search{evaluator, held, free_indices(model, problem.gamma_categories, free)};
  BoxProblem box = search.problem(request.between_iterations);
  BoxOptions options;
  options.max_iterations = request.control.max_iterations;
  options.gradient_tolerance = request.control.tolerance;
  // A few iterations from every start, then the best one to the end, and
  // a runner-up in another mode that is close behind it.
  JointResult best;
  BoxOptions trial = options;
  trial.max_iterations = std::min(trial_iterations, options.max_iterations);
  std::vector<Trial> trials;
  // The TKF91 optimum as a TKF92 start (r just above 0) is stationary in
  // the distance and mu, and in the logit of r its slope is r (1 - r)
  // times that in r: a trial from it creeps, its value unchanged to the
  // third decimal after its iterations. It is ranked by its value and
  // gradient alone, and goes on like any trial when it is the best.
  const bool nested_creeps = have_nested && model == PairModelKind::tkf92;
  BoxOptions still = trial;
  still.max_iterations = 0;
  std::vector<SearchStart> trial_starts;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Candidate& start = starts[i];
    if (!std::isfinite(start.value)) continue;
    const bool is_nested = nested_creeps && i + 1 == starts.size();
    trial_starts.push_back({&search, search.search_point(start.point), is_nested ? still : trial});
  }
  for (const BoxOutcome& run :
       searches_from(evaluator, trial_starts, request.between_iterations)) {
    best.iterations += run.iterations;
    if (std::isfinite(run.value)) trials.push_back({run, SearchOrigin::local_search});
  }
  std::stable_sort(trials.begin(), trials.end(),
                   [](const Trial& a, const Trial& b) { return a.run.value < b.run.value; });
  if (!trials.empty()) {
    best.found = true;
    best.value = trials.front().run.value;
    best.box = trials.front().run;
    trials.erase(trials.begin());
  }
  if (best.found && best.box.status == BoxStatus::iteration_limit &&
      options.max_iterations > trial.max_iterations) {
    BoxOptions rest = options;
    rest.max_iterations = options.max_iterations - best.box.iterations;
    const BoxOutcome run = continue_in_box(box, best.box, rest);
    best.iterations += run.iterations;
    if (std::isfinite(run.value) && run.value <= best.value) {
      best.value = run.value;
      best.box = run;
    }
  }
  if (best.found) follow_trials(box, options, trial, std::move(trials), &best);
  if (best.found) {
    if (probe) {
      hold_against_probes(problem, model, free, evaluator, search, box, options, trial, &best);
      search_held_classes(problem, evaluator, free, search, box, options, &best);
      search_held_fragments(evaluator, problem.gamma_categories, free, search, box, options, &best);
    }
    best.point = search.at(best.box.z.data());
  }
  return best;
}

// The TKF92HG fit with class 1 empty (Ps = 0) is the TKF92 limit with all
// fragments at Kf d; it is reported in the canonical form Ps = 1 at that
// distance, when it lies in the range.
void canonical_fragment_limit(ModelPoint* x) {
  double* v = x->values;
  if (v[p_Ps] > 0) return;
  const double d = v[p_distance] * v[p_Kf];
  const double mu = v[p_mu] / v[p_Kf];
  if (d > parameter_upper[p_distance] || mu < parameter_lower[p_mu]) return;
  v[p_distance] = d;
  v[p_mu] = mu;
  v[p_Ps] = 1.0;
}

// Fills the outcome's gradient, bounds and Hessian at its estimate, and
// returns whether the curvature over the differentiated parameters is
// positive definite.
bool describe_end_point(RememberedValues& evaluator, PairModelKind model, const bool* free,
                        const std::function<void()>& between, FitOutcome* out) {
  const int categories = evaluator.gamma_categories();
  const auto used = [&](int k) { return parameter_in_model(model, categories, k); };
  double g[max_parameters];
  out->negloglik = evaluator.negloglik_gradient(out->estimate, g);
  for (int k = 0; k < max_parameters; ++k) {
    const bool fitted = used(k) && free[k];
    out->gradient[k] = fitted ? g[k] : 0.0;
    out->at_lower[k] = fitted && on_bound(k, out->estimate.values[k], true);
    out->at_upper[k] = fitted && on_bound(k, out->estimate.values[k], false);
    for (int j = 0; j < max_parameters; ++j) out->hessian[k][j] = out->covariance[k][j] = nan_value;
  }
  // One class empty (Ps at 0 or 1) or both alike (Kf at 1): the TKF92
  // limit, where Ps and Kf are not identifiable.
  out->fragment_limit = model == PairModelKind::tkf92hg &&
                        (out->estimate.values[p_Ps] <= 0 || out->estimate.values[p_Ps] >= 1 ||
                         out->estimate.values[p_Kf] <= parameter_lower[p_Kf]);
  std::vector<int> differentiated;
  for (int k = 0; k < max_parameters; ++k) {
    if (!used(k) || !free[k] || out->at_lower[k] || out->at_upper[k]) continue;
    if (out->fragment_limit && (k == p_Ps || k == p_Kf)) continue;
    differentiated.push_back(k);
  }
  const std::size_t m = differentiated.size();
  std::vector<ModelPoint> steps;  // up, then down, for each parameter
  std::vector<double> step_sizes(m);
  for (std::size_t i = 0; i < m; ++i) {
    const int k = differentiated[i];
    const double x = out->estimate.values[k];
    const double h = step_sizes[i] = hessian_step(k, x);
    ModelPoint up = out->estimate, down = out->estimate;
    up.values[k] = x + h;
    down.values[k] = x - h;
    steps.push_back(up);
    steps.push_back(down);
  }
  std::vector<double> step_gradients;
  evaluator.negloglik_gradient_all(steps, &step_gradients, between);
  std::vector<double> rows(m * max_parameters);
  for (std::size_t i = 0; i < m; ++i) {
    const double h = step_sizes[i];
    const double* gu = step_gradients.data() + (2 * i) * max_parameters;
    const double* gd = step_gradients.data() + (2 * i + 1) * max_parameters;
    for (int j = 0; j < max_parameters; ++j) {
      rows[i * max_parameters + j] = used(j) ? (gu[j] - gd[j]) / (2 * h) : nan_value;
    }
  }
  std::vector<double> block(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const double hij = 0.5 * (rows[i * max_parameters + differentiated[j]] +
                                rows[j * max_parameters + differentiated[i]]);
      block[i * m + j] = hij;
      out->hessian[differentiated[i]][differentiated[j]] = hij;
    }
  }
  std::vector<double> inverse;
  if (m == 0) return true;
  if (!invert_positive_definite(block, m, &inverse)) return false;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      out->covariance[differentiated[i]][differentiated[j]] = inverse[i * m + j];
    }
  }
  return true;
}

// The smallest value of f over [a, b] by Brent's method: successive
// parabolas through the three best points, golden-section steps where a
// parabola would not shrink the bracket enough, until the estimate is
// within tolerance / 2 of both ends. x in [a, b] is the lowest point known,
// with value fx, below or at the values fa and fb at the ends; the
// parabolas start from the ends, so a smooth profile costs a few
// evaluations where golden sections alone cost a dozen.
struct LineMinimum {
  double at, value;
};
template <class F>
LineMinimum bracketed_minimum(const F& f, double a, double fa, double b, double fb, double x,
                              double fx, double tolerance) {
  constexpr double golden = 0.3819660112501051;  // (3 - sqrt 5) / 2
  const double tol1 = tolerance / 4, tol2 = 2 * tol1;
  // w, v: the second and third lowest points so far.
  double w = a, fw = fa, v = b, fv = fb;
  if (fb < fa) std::swap(w, v), std::swap(fw, fv);
  double step = 0, before = b - a;
  for (int iteration = 0; iteration < 100; ++iteration) {
    const double middle = 0.5 * (a + b);
    if (std::fabs(x - middle) <= tol2 - 0.5 * (b - a)) break;
    bool parabolic = false;
    if (std::fabs(before) > tol1) {
      double r = (x - w) * (fx - fv), q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0) p = -p;
      q = std::fabs(q);
      const double older = before;
      before = step;
      if (q > 0 && std::fabs(p) < std::fabs(0.5 * q * older) && p > q * (a - x) &&
          p < q * (b - x)) {
        step = p / q;
        const double u = x + step;
        if (u - a < tol2 || b - u < tol2) step = x < middle ? tol1 : -tol1;
        parabolic = true;
      }
    }
    if (!parabolic) {
      before = x < middle ? b - x : a - x;
      step = golden * before;
    }
    const double u = std::fabs(step) >= tol1 ? x + step : x + (step > 0 ? tol1 : -tol1);
    const double fu = f(u);
    if (fu <= fx) {
      (u < x ? b : a) = x;
      v = w, fv = fw;
      w = x, fw = fx;
      x = u, fx = fu;
    } else {
      (u < x ? a : b) = u;
      if (fu <= fw || w == x) {
        v = w, fv = fw;
        w = u, fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u, fv = fu;
      }
    }
  }
  return {x, fx};
}

// The negative log-likelihood of the pair at the model's saturated edge,
// the distance at the upper end of its range, where the residues of the two
// sequences are as unrelated as the substitution model can make them, with
// the indel parameters at their best there: mu (at its upper end every
// residue of one sequence is deleted and every residue of the other
// inserted, so that only the lengths and the residue frequencies count;
// lower, the aligned residues are unrelated but the lengths are explained
// by fewer indels) and, for the fragment models, r. Found along mu, then r,
// from x (the best probe of the domain there, whose value is start_value),
// each by a scan in the search scale and a golden section around its best
// point; the other parameters stay as in x.
double unrelated_negloglik(RememberedValues& evaluator, const bool* free, ModelPoint x,
                           double start_value, const std::function<void()>& between) {
  constexpr double line_tolerance = 3e-2;
  constexpr int line_scan_intervals = 10;
  x.values[p_distance] = parameter_upper[p_distance];
  const auto along = [&](int k) {
    if (!free[k]) return evaluator.negloglik(x);
    // The parameter at z in the search scale, within its domain.
    const auto natural = [&](double z) {
      return std::min(std::max(from_search(k, z), parameter_lower[k]), parameter_upper[k]);
    };
    const auto f = [&](double z) {
      if (between) between();
      ModelPoint y = x;
      y.values[k] = natural(z);
      return evaluator.negloglik(y);
    };
    // A scan first: the profile need not be unimodal (in r, a pair of
    // unequal lengths has a narrow mode near 1 beside the one near 0).
    const double lo = to_search(k, parameter_lower[k]), hi = to_search(k, parameter_upper[k]);
    const double step = (hi - lo) / line_scan_intervals;
    std::vector<ModelPoint> points(line_scan_intervals + 1, x);
    for (int i = 0; i <= line_scan_intervals; ++i) points[i].values[k] = natural(lo + i * step);
    const std::vector<double> scan = evaluator.negloglik_all(points, between);
    int best_i = 0;
    for (int i = 0; i <= line_scan_intervals; ++i) {
      if (scan[i] < scan[best_i]) best_i = i;
    }
    const int left = std::max(0, best_i - 1), right = std::min(line_scan_intervals, best_i + 1);
    const LineMinimum m =
        bracketed_minimum(f, lo + left * step, scan[left], lo + right * step, scan[right],
                          lo + best_i * step, scan[best_i], line_tolerance);
    x.values[k] = natural(m.at);
    return m.value;
  };
  double value = std::min(start_value, along(p_mu));
  if (evaluator.model() != PairModelKind::tkf91 && free[p_r]) value = std::min(value, along(p_r));
  return value;
}

bool any_at_bound(const FitOutcome& o) {
  for (int k = 0; k < max_parameters; ++k) {
    if (o.at_lower[k] || o.at_upper[k]) return true;
  }
  return false;
}

// The distance alone: Newton's method on the exact derivatives, with
// Brent's method over the same range as the fallback.
FitOutcome fit_distance(const PairProblem& problem, const FitRequest& request,
                       PairEvaluator& evaluator_of_problem) {
  PairEvaluator* const evaluator = &evaluator_of_problem;
  FitOutcome out{};
  out.method = "newton";
  ModelPoint x = request.point;
  const auto derivatives = [&](double d) {
    ModelPoint y = x;
    y.values[p_distance] = d;
    DistanceDerivatives r;
    r.value = evaluator->negloglik_distance_derivatives(y, &r.first, &r.second);
    return r;
  };
  NewtonOutcome newton = newton_distance(derivatives, brent_start, parameter_lower[p_distance],
                                         parameter_upper[p_distance], request.between_iterations);
  const char* method = "Newton's method";
  if (!newton.converged) {
    // Brent's search, then the derivatives at its estimate.
    BrentOutcome brent;
    const Candidate c = brent_distance(*evaluator, x, request.between_iterations, &brent);
    newton.estimate = c.point.values[p_distance];
    newton.at = derivatives(newton.estimate);
    newton.iterations += brent.iterations;
    newton.converged = brent.converged || brent.at_end != RangeEnd::none;
    newton.at_end = brent.at_end;
    method = "Brent's method";
    out.method = "brent";
  }
  x.values[p_distance] = newton.estimate;
  out.estimate = x;
  out.negloglik = newton.at.value;
  out.iterations = newton.iterations;
  for (int k = 0; k < max_parameters; ++k) {
    out.gradient[k] = 0;
    out.at_lower[k] = out.at_upper[k] = false;
    for (int j = 0; j < max_parameters; ++j) out.hessian[k][j] = out.covariance[k][j] = nan_value;
  }
  out.gradient[p_distance] = newton.at.first;
  out.at_lower[p_distance] = newton.at_end == RangeEnd::lower;
  out.at_upper[p_distance] = newton.at_end == RangeEnd::upper;
  const double second = newton.at.second;
  if (newton.at_end == RangeEnd::none) {
    out.hessian[p_distance][p_distance] = second;
    if (second > 0) out.covariance[p_distance][p_distance] = 1 / second;
  }
  const std::string how = std::string(method) + " after " + std::to_string(newton.iterations) +
                          " iterations";
  if (newton.at_end != RangeEnd::none) {
    out.code = FitCode::converged_at_bound;
    out.reason = std::string("the likelihood is highest at the ") +
                 (newton.at_end == RangeEnd::lower ? "lower" : "upper") +
                 " end of the distance range (" + how + ")";
  } else if (!newton.converged) {
    out.code = FitCode::iteration_limit;
    out.reason = "the distance search did not converge (" + how + ")";
  } else if (!(second > 0)) {
    out.code = FitCode::not_positive_definite;
    out.reason = "the likelihood is flat in the distance at the estimate";
  } else {
    out.code = FitCode::converged;
    out.reason = "converged by " + how;
  }
  out.origin = SearchOrigin::local_search;
  out.probes = 0;
  out.probe_gain = 0;
  out.unrelated_negloglik = nan_value;
  out.evaluations = evaluator->evaluations();
  return out;
}

// One local search from request.start, for the points of a likelihood
// profile: the fit's optimum, or the optimum at a neighbouring value of the
// profiled parameter, is a start close enough that the grid and the nested
// starts would only cost time. With a held mean distance m the distance is
// d = m / c, c = Ps + (1 - Ps) Kf, so the gradient over Ps and Kf takes the
// distance's share through dd/dPs = -d (1 - Kf) / c and dd/dKf = -d (1 - Ps) / c.
FitOutcome fit_from_start(const PairProblem& problem, const FitRequest& request,
                       PairEvaluator& evaluator_of_problem) {
  PairEvaluator* const evaluator = &evaluator_of_problem;
  RememberedValues values(*evaluator, nullptr);
  Search search{values, request.point,
                free_indices(problem.model, problem.gamma_categories, request.free)};
  const bool hold_mean = std::isfinite(request.held_mean_distance);
  const double mean = request.held_mean_distance;
  // The distance that keeps the mean, inside its range; whether it is inside.
  const auto with_mean = [&](ModelPoint* x) {
    double* v = x->values;
    const double d = mean / (v[p_Ps] + (1 - v[p_Ps]) * v[p_Kf]);
    v[p_distance] = std::min(std::max(d, parameter_lower[p_distance]), parameter_upper[p_distance]);
    return v[p_distance] == d;
  };
  BoxProblem box = search.problem(request.between_iterations);
  if (hold_mean) {
    // Where the distance that keeps the mean leaves its range, the mean
    // cannot be held: outside the search's domain.
    const std::function<void()>& between = request.between_iterations;
    box.value = [&](const double* z) {
      if (between) between();
      ModelPoint x = search.at(z);
      return with_mean(&x) ? evaluator->negloglik(x) : infinity;
    };
    box.value_gradient = [&](const double* z, double* g) {
      if (between) between();
      ModelPoint x = search.at(z);
      if (!with_mean(&x)) {
        for (std::size_t i = 0; i < search.free.size(); ++i) g[i] = 0;
        return infinity;
      }
      double natural[max_parameters];
      const double f = evaluator->negloglik_gradient(x, natural);
      const double* v = x.values;
      const double c = v[p_Ps] + (1 - v[p_Ps]) * v[p_Kf];
      natural[p_Ps] -= natural[p_distance] * v[p_distance] * (1 - v[p_Kf]) / c;
      natural[p_Kf] -= natural[p_distance] * v[p_distance] * (1 - v[p_Ps]) / c;
      for (std::size_t i = 0; i < search.free.size(); ++i) {
        const int k = search.free[i];
        g[i] = natural[k] * search_slope(k, v[k]);
      }
      return f;
    };
  }
  BoxOptions options;
  options.max_iterations = request.control.max_iterations;
  options.gradient_tolerance = request.control.tolerance;
  ModelPoint start = *request.start;
  if (hold_mean && !with_mean(&start) && request.free[p_Kf]) {
    // The start's classes cannot carry the mean with a distance in range:
    // the distance at the nearer end, and Kf from c = mean / d.
    double* v = start.values;
    const double c = mean / v[p_distance];
    if (v[p_Ps] < 1) {
      v[p_Kf] = std::min(std::max((c - v[p_Ps]) / (1 - v[p_Ps]), parameter_lower[p_Kf]),
                         parameter_upper[p_Kf]);
    }
    with_mean(&start);
  }
  const BoxOutcome run = minimise_in_box(box, search.search_point(start), options);

  FitOutcome out{};
  out.estimate = search.at(run.z.data());
  if (hold_mean) with_mean(&out.estimate);
  out.negloglik = run.value;
  out.iterations = run.iterations;
  for (int k = 0; k < max_parameters; ++k) {
    const bool fitted = parameter_in_model(problem.model, problem.gamma_categories, k) &&
                        request.free[k];
    out.gradient[k] = nan_value;
    out.at_lower[k] = fitted && on_bound(k, out.estimate.values[k], true);
    out.at_upper[k] = fitted && on_bound(k, out.estimate.values[k], false);
    for (int j = 0; j < max_parameters; ++j) out.hessian[k][j] = out.covariance[k][j] = nan_value;
  }
  switch (run.status) {
    case BoxStatus::converged:
      out.code = any_at_bound(out) ? FitCode::converged_at_bound : FitCode::converged;
      out.reason = "converged after " + std::to_string(run.iterations) +
                   " quasi-Newton iterations from the given start";
      break;
    case BoxStatus::iteration_limit:
      out.code = FitCode::iteration_limit;
      out.reason = "the iteration limit was reached from the given start";
      break;
    case BoxStatus::no_progress:
      out.code = FitCode::no_progress;
      out.reason = "the line search found no decrease although the gradient is not small";
      break;
    default:
      out.code = FitCode::not_finite;
      out.reason = "the likelihood is not finite at the given start";
  }
  out.evaluations = evaluator->evaluations();
  return out;
}

}  // namespace

const char* search_origin_name(SearchOrigin origin) {
  switch (origin) {
    case SearchOrigin::domain_edge:
      return "domain edge";
    case SearchOrigin::coarse_grid:
      return "coarse grid";
    default:
      return "local search";
  }
}

const char* fit_code_name(FitCode code) {
  switch (code) {
    case FitCode::converged:
      return "converged";
    case FitCode::converged_at_bound:
      return "converged at a bound";
    case FitCode::iteration_limit:
      return "iteration limit";
    case FitCode::no_progress:
      return "no progress";
    case FitCode::not_positive_definite:
      return "not positive definite";
    default:
      return "not finite";
  }
}

FitOutcome fit_pair_model(const PairProblem& problem, const FitRequest& request) {
  std::unique_ptr<PairEvaluator> evaluator = evaluator_for(problem, problem.model);
  return fit_pair_model(problem, request, *evaluator);
}

FitOutcome fit_pair_model(const PairProblem& problem, const FitRequest& request,
                          PairEvaluator& evaluator_of_problem) {
  PairEvaluator* const evaluator = &evaluator_of_problem;
  const RowsChecked rows_checked(*evaluator, rows_check(request));
  if (request.start) return fit_from_start(problem, request, *evaluator);
  const std::vector<int> free =
      free_indices(problem.model, problem.gamma_categories, request.free);
  if (free.size() == 1 && free[0] == p_distance) return fit_distance(problem, request, *evaluator);

  FitOutcome out{};
  long evaluations = 0;
  EvaluatorTeam team([&] { return evaluator_for(problem, problem.model); },
                     team_threads(problem, request.threads));
  RememberedValues values(*evaluator, &team);
  const JointResult best =
      fit_joint(problem, values, request.free, request.point, request, true, &evaluations);
  if (!best.found) {
    out.estimate = request.point;
    out.negloglik = infinity;
    for (int k = 0; k < max_parameters; ++k) {
      out.gradient[k] = nan_value;
      for (int j = 0; j < max_parameters; ++j) out.hessian[k][j] = out.covariance[k][j] = nan_value;
    }
    out.code = FitCode::not_finite;
    out.reason = "the likelihood is not finite at any starting point";
    out.origin = SearchOrigin::local_search;
    out.unrelated_negloglik = nan_value;
    out.evaluations = evaluations + evaluator->evaluations() + team.evaluations();
    return out;
  }
  out.estimate = best.point;
  // An estimate on its bound is the bound exactly, not its image through
  // the search scale and back.
  snap_to_bounds(free, &out.estimate);
  if (problem.model == PairModelKind::tkf92hg) canonical_fragment_limit(&out.estimate);
  out.iterations = best.iterations;
  out.origin = best.origin;
  out.probes = best.probes;
  out.probe_gain = best.probe_gain;
  const bool curved =
      describe_end_point(values, problem.model, request.free, request.between_iterations, &out);
  const int iterations_used = best.iterations;
  switch (best.box.status) {
    case BoxStatus::converged:
      if (!curved) {
        out.code = FitCode::not_positive_definite;
        out.reason = "the gradient is small but the Hessian is not positive definite: a saddle "
                     "point or a flat likelihood";
      } else if (any_at_bound(out)) {
        out.code = FitCode::converged_at_bound;
        out.reason = "converged after " + std::to_string(iterations_used) +
                     " quasi-Newton iterations, with an estimate on the edge of its domain";
      } else {
        out.code = FitCode::converged;
        out.reason = "converged after " + std::to_string(iterations_used) +
                     " quasi-Newton iterations (projected gradient below the tolerance)";
      }
      break;
    case BoxStatus::iteration_limit:
      out.code = FitCode::iteration_limit;
      out.reason = "the iteration limit (" + std::to_string(request.control.max_iterations) +
                   ") was reached before the gradient was small";
      break;
    default:
      out.code = FitCode::no_progress;
      out.reason = "the line search found no decrease although the gradient is not small";
  }
  const bool probed = std::isfinite(best.saturated.value);
  out.unrelated_negloglik =
      unrelated_negloglik(values, request.free, probed ? best.saturated.point : out.estimate,
                          best.saturated.value, request.between_iterations);
  out.evaluations = evaluations + evaluator->evaluations() + team.evaluations();
  return out;
}

}  // namespace zelvo
