// Evaluators of one pair that work side by side on the points of a batch.
// A joint fit evaluates whole sets of points whose values do not depend on
// one another: the grid its starts are chosen from, the probes of the
// domain its end point is held against, the scan of the saturated edge and
// the gradients the curvature is differenced from. Those are most of a
// fit's passes, and each is a pass over the whole pair, so they spread over
// threads with nothing shared but the inputs.
//
// Every evaluator of a pair gives the same value at the same point to the
// bit (the kernels are deterministic, and an evaluator's cache of matrix
// powers only spares their recomputation), so a batch gives what the same
// points evaluated one after the other would give, whatever the number of
// threads: a fit's answer does not depend on it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "models/pair_evaluator.h"

namespace zelvo {

class EvaluatorTeam {
 public:
  using Make = std::function<std::unique_ptr<PairEvaluator>()>;

  // `threads` workers, each with an evaluator of its own made by `make`,
  // started at the first batch and kept for the later ones.
  EvaluatorTeam(Make make, int threads);
  ~EvaluatorTeam();
  EvaluatorTeam(const EvaluatorTeam&) = delete;
  EvaluatorTeam& operator=(const EvaluatorTeam&) = delete;

  int threads() const { return threads_; }

  // values[i] = negloglik(points[i]); with `gradients`, the gradient's
  // pass instead, its max_parameters values at gradients + i *
  // max_parameters. `poll` runs on the calling thread while the workers
  // run (it may throw, as an interrupt does: the workers are stopped at
  // their next row check, and the batch waits for them before the
  // exception goes on). What an evaluation throws is thrown again here, the
  // first point's first.
  void evaluate(const std::vector<ModelPoint>& points, double* values, double* gradients,
                const std::function<void()>& poll);

  // task(k, evaluator, stopped) for k in [0, n), side by side, each on an
  // evaluator of the team's; `stopped` is a check for the task to call
  // between its evaluations (and the evaluator calls it between rows): it
  // throws once the batch is stopped. `poll` and failures as in evaluate.
  using Task = std::function<void(std::size_t, PairEvaluator&, const std::function<void()>&)>;
  void run(std::size_t n, const Task& task, const std::function<void()>& poll);

  // The evaluations the team's evaluators have made.
  long evaluations() const;

 private:
  struct Workers;
  void start_workers();
  void stop_workers();
  void work(int index);

  Make make_;
  int threads_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace zelvo
