// The probes of a pair model's domain; why they are needed is in
// domain_probes.h.
#include "estimation/domain_probes.h"

#include <algorithm>
#include <iterator>

#include "estimation/fit_engine.h"
#include "estimation/search_scale.h"

namespace zelvo {

namespace {

// The coarse levels of each parameter, its ends among them, geometric in
// between for the rates (the search scale is their logarithm).
constexpr double distance_levels[] = {parameter_lower[p_distance], 3.0, 30.0, 120.0, 500.0,
                                      parameter_upper[p_distance]};
constexpr double mu_levels[] = {parameter_lower[p_mu], 1e-5, 1e-3, 1e-2, 0.1,
                                parameter_upper[p_mu]};
constexpr double r_levels[] = {parameter_lower[p_r], 0.5, 0.9, parameter_upper[p_r]};
constexpr double Ps_levels[] = {0.0, 0.5, 1.0};
constexpr double Kf_levels[] = {1.0, 10.0, 1e3, parameter_upper[p_Kf]};
constexpr double shape_levels[] = {parameter_lower[p_gamma_shape], 1.0,
                                   parameter_upper[p_gamma_shape]};
// TKF92HG class splits (Ps, Kf) crossed with the (distance, mu) grid: class
// 2 moderately and much faster, and saturated beside a slow class 1 (with
// class 1 at the lowest distance this is the ridge of an identical class 1).
struct ClassSplit {
  double Ps, Kf;
};
// Shares of class 1 beside a saturated class 2.
constexpr double saturated_shares[] = {0.5, 0.8, 0.95};
// Points of a line through the end point, its ends apart (they are edges).
constexpr int line_points = 16;

constexpr ClassSplit class_splits[] = {{0.5, 10.0}, {0.5, 1e3}, {0.2, 1e6}, {0.8, 1e6}};

struct Levels {
  const double* begin;
  const double* end;
};

Levels levels_of(int k) {
  switch (k) {
    case p_distance:
      return {std::begin(distance_levels), std::end(distance_levels)};
    case p_mu:
      return {std::begin(mu_levels), std::end(mu_levels)};
    case p_r:
      return {std::begin(r_levels), std::end(r_levels)};
    case p_Ps:
      return {std::begin(Ps_levels), std::end(Ps_levels)};
    case p_Kf:
      return {std::begin(Kf_levels), std::end(Kf_levels)};
    default:
      return {std::begin(shape_levels), std::end(shape_levels)};
  }
}

// Each axis's levels: the fixed ones, and for r the one of the lengths.
std::vector<std::vector<double>> axis_levels(const std::vector<int>& axes,
                                             int length_difference) {
  std::vector<std::vector<double>> out;
  for (int k : axes) {
    const Levels l = levels_of(k);
    std::vector<double> v(l.begin, l.end);
    // Fragments of mean length 1 / (1 - r) as long as the length difference.
    if (k == p_r && length_difference >= 3) {
      const double r = std::min(parameter_upper[p_r], 1.0 - 1.0 / length_difference);
      if (r > r_levels[2] && r < parameter_upper[p_r]) v.insert(v.end() - 1, r);
    }
    out.push_back(v);
  }
  return out;
}

// Appends the product grid over `axes` (each free parameter at its
// levels), the other parameters as in `base`.
void append_grid(const std::vector<int>& axes, int length_difference, const ModelPoint& base,
                 std::vector<DomainProbe>* out) {
  const std::vector<std::vector<double>> levels = axis_levels(axes, length_difference);
  std::vector<std::size_t> at(axes.size(), 0);
  while (true) {
    ModelPoint x = base;
    for (std::size_t i = 0; i < axes.size(); ++i) x.values[axes[i]] = levels[i][at[i]];
    out->push_back({x, ProbeKind::grid});
    // The next combination, the first axis fastest.
    std::size_t i = 0;
    for (; i < axes.size(); ++i) {
      if (++at[i] != levels[i].size()) break;
      at[i] = 0;
    }
    if (i == axes.size()) return;
  }
}

}  // namespace

std::vector<DomainProbe> domain_probes(PairModelKind model, int gamma_categories,
                                       const bool* free, const ModelPoint& at,
                                       int length_difference) {
  std::vector<int> axes;
  for (int k = 0; k < max_parameters; ++k) {
    if (parameter_in_model(model, gamma_categories, k) && free[k]) axes.push_back(k);
  }
  std::vector<DomainProbe> out;
  if (axes.empty()) return out;
  // The end point with one free parameter at either end of its domain, and
  // with the distance and mu at the four corners.
  for (int k : axes) {
    for (double end : {parameter_lower[k], parameter_upper[k]}) {
      ModelPoint x = at;
      x.values[k] = end;
      out.push_back({x, ProbeKind::edge});
    }
  }
  // Lines through the end point along each free parameter, finer than the
  // grid: a second mode along one parameter beside the end point (the
  // distance of an unrelated pair with mu on its upper end has two, a few
  // tenths of a log-unit apart) lies between the grid's levels.
  for (int k : axes) {
    const double lo = to_search(k, parameter_lower[k]), hi = to_search(k, parameter_upper[k]);
    for (int i = 1; i < line_points; ++i) {
      ModelPoint x = at;
      x.values[k] = std::min(std::max(from_search(k, lo + (hi - lo) * i / line_points),
                                      parameter_lower[k]),
                             parameter_upper[k]);
      out.push_back({x, ProbeKind::line});
    }
  }
  if (free[p_distance] && free[p_mu]) {
    for (double d : {parameter_lower[p_distance], parameter_upper[p_distance]}) {
      for (double mu : {parameter_lower[p_mu], parameter_upper[p_mu]}) {
        ModelPoint x = at;
        x.values[p_distance] = d;
        x.values[p_mu] = mu;
        out.push_back({x, ProbeKind::edge});
      }
    }
  }
  const bool split_classes = model == PairModelKind::tkf92hg && free[p_Ps] && free[p_Kf];
  if (split_classes) {
    // The two limits of the classes from the end point: class 2 saturated
    // (Kf at its upper end) beside a class 1 of most of the fragments, with
    // short fragments or the end point's; and the ridge of an identical
    // class 1 (its distance at the lower end) with class 2's distance and
    // the indel time mu d of the end point kept.
    for (double ps : saturated_shares) {
      for (double r : {parameter_lower[p_r], at.values[p_r]}) {
        ModelPoint x = at;
        x.values[p_Ps] = ps;
        x.values[p_Kf] = parameter_upper[p_Kf];
        if (free[p_r]) x.values[p_r] = r;
        out.push_back({x, ProbeKind::edge});
      }
    }
    for (double ps : {at.values[p_Ps], 0.2}) {
      ModelPoint x = at;
      const double d = at.values[p_distance], lower = parameter_lower[p_distance];
      x.values[p_Ps] = ps;
      x.values[p_distance] = lower;
      x.values[p_Kf] = std::min(std::max(at.values[p_Kf] * d / lower, parameter_lower[p_Kf]),
                                parameter_upper[p_Kf]);
      if (free[p_mu]) {
        x.values[p_mu] = std::min(std::max(at.values[p_mu] * d / lower, parameter_lower[p_mu]),
                                  parameter_upper[p_mu]);
      }
      out.push_back({x, ProbeKind::edge});
    }
  }
  if (!split_classes) {
    append_grid(axes, length_difference, at, &out);
    return out;
  }
  // TKF92HG with both class parameters free: the grid without them at the
  // end point's classes, then (distance, mu) across the class splits.
  std::vector<int> inner, plane;
  for (int k : axes) {
    if (k != p_Ps && k != p_Kf) inner.push_back(k);
    if (k == p_distance || k == p_mu) plane.push_back(k);
  }
  append_grid(inner, length_difference, at, &out);
  for (const ClassSplit& split : class_splits) {
    ModelPoint x = at;
    x.values[p_Ps] = split.Ps;
    x.values[p_Kf] = split.Kf;
    if (plane.empty()) {
      out.push_back({x, ProbeKind::grid});
    } else {
      append_grid(plane, length_difference, x, &out);
    }
  }
  return out;
}

}  // namespace zelvo
