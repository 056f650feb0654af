// An estimator is its driver loop run over a cached objective: one cache
// (one eigen decomposition, preallocated powers and kernel workspaces) per
// estimator call, the block that hands it to the objective, and the count
// of evaluations for the benchmarks. Each model's estimators only fill the
// slots.
#pragma once

#include "legacy/cached_objectives.h"
#include "estimation/drivers.h"
#include "legacy/tkf91.h"

#include <utility>

namespace zelvo {

// Block is {Params params; ObjectiveCache* cache;} for a 1-D objective.
template <class Block, class Params>
BrentOutcome run_cached_brent(const Params& params, double (*objective)(double, void*),
                              const DriverOptions& options, const EvaluationSettings& settings) {
  ObjectiveCache cache(params.substModel, settings.mode);
  Block block{params, &cache};
  gsl_function f{objective, &block};
  const BrentOutcome out = run_brent(f, options);
  if (settings.evaluations) *settings.evaluations = cache.evaluations;
  return out;
}

// The multidimensional objectives share one block; `slots` comes without
// its params pointer, which is set here. `run` is the driver loop.
template <class Slots, class Run>
MultiminOutcome run_cached_multimin(const PairData& pair, double expected_length, Slots slots,
                                    Run run, const DriverOptions& options,
                                    const EvaluationSettings& settings) {
  ObjectiveCache cache(pair.substModel, settings.mode);
  BlockND block{{expected_length, pair.substModel, pair.substModelBF, pair.seq1, pair.seq2,
                 pair.len1, pair.len2},
                &cache};
  slots.objective.params = &block;
  const MultiminOutcome out = run(slots, options);
  if (settings.evaluations) *settings.evaluations = cache.evaluations;
  return out;
}

inline MultiminOutcome run_cached_simplex(const PairData& pair, double expected_length,
                                          SimplexSlots slots, const DriverOptions& options,
                                          const EvaluationSettings& settings) {
  return run_cached_multimin(pair, expected_length, std::move(slots), &run_simplex, options,
                             settings);
}

inline MultiminOutcome run_cached_gradient(const PairData& pair, double expected_length,
                                           GradientSlots slots, const DriverOptions& options,
                                           const EvaluationSettings& settings) {
  return run_cached_multimin(pair, expected_length, std::move(slots), &run_gradient, options,
                             settings);
}

}  // namespace zelvo
