// Points of a pair model's domain that a local search started inside may
// not reach. The likelihood of a pair is far from concave over the whole
// domain: it has plateaus where the two sequences look unrelated (the
// distance or the indel rate so large that nothing is shared, reached
// along any path where the gradient vanishes), ridges where one TKF92HG
// class is identical and the other carries the whole distance, and edges
// (r near 1 when one sequence is much shorter than the other: all of the
// extra residues one long fragment). A local search from a few interior
// starts can stop short of all of them. The fit engine holds its end point
// against these probes and goes on from any that is better.
//
// The probes are a coarse product grid over the free parameters, with the
// ends of every parameter's domain among its levels (so the corners of the
// distance and mu, r near 0 and near 1, Kf at 1 and large, the gamma shape
// at its ends), r also at the value that makes the residues one sequence
// has beyond the other one fragment on average (the mode of a pair of very
// unequal lengths is narrow in r, and lies between coarse levels); and the
// end point itself with each free parameter moved to either end of its
// domain and along a finer line across it. For TKF92HG the grid over
// (distance, mu, r) keeps the classes of the end point, and a smaller grid
// over (distance, mu) crosses a few class splits (the ridge with Kf at
// 10^3 and at its upper end among them), so that the grid stays a few
// hundred points.
#pragma once

#include <vector>

#include "models/pair_evaluator.h"

namespace zelvo {

enum class ProbeKind { edge, grid, line };

struct DomainProbe {
  ModelPoint point;
  ProbeKind kind;  // the end point moved to an edge, a point of the grid, or of a line
};

// The probes for `model` with `gamma_categories` rate categories, over the
// parameters free in `free` (the others at their values in `at`), around
// the end point `at`, for sequences whose lengths differ by
// `length_difference`. Every probe lies in the domain.
std::vector<DomainProbe> domain_probes(PairModelKind model, int gamma_categories,
                                       const bool* free, const ModelPoint& at,
                                       int length_difference);

}  // namespace zelvo
