// Whole dynamic-programming tables for the reference kernels: one GSL
// matrix of log-space values per model state, (len1 + 1) x (len2 + 1), row i
// counting the residues of seq1 consumed and column j those of seq2.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "numeric/gsl_ptr.h"

namespace zelvo {

struct Table {
  matrix_ptr cells;
  double& operator()(std::size_t i, std::size_t j) {
    return cells->data[i * cells->tda + j];
  }
  double operator()(std::size_t i, std::size_t j) const {
    return cells->data[i * cells->tda + j];
  }
};

inline Table make_table(int len1, int len2) {
  return Table{make_matrix(static_cast<std::size_t>(len1) + 1,
                           static_cast<std::size_t>(len2) + 1)};
}

// Plain reads of the model's inputs: residue codes are validated before
// they reach a kernel, so no range check is needed here.
inline double freq(const gsl_vector* pi, int a) { return pi->data[a * pi->stride]; }
inline double subst(const gsl_matrix* S, int a, int b) { return S->data[a * S->tda + b]; }

// log pi(a) for every code, for the loops that sum them along a sequence:
// the alphabet's few logarithms in place of one a residue (the same
// numbers, since log is a function of its argument).
class LogFrequencies {
 public:
  explicit LogFrequencies(const gsl_vector* pi) : heap_(pi->size > stack_size ? pi->size : 0) {
    values_ = heap_.empty() ? stack_ : heap_.data();
    for (std::size_t a = 0; a < pi->size; ++a) values_[a] = std::log(freq(pi, static_cast<int>(a)));
  }
  LogFrequencies(const LogFrequencies&) = delete;
  LogFrequencies& operator=(const LogFrequencies&) = delete;
  double operator()(int a) const { return values_[a]; }

 private:
  static constexpr std::size_t stack_size = 64;
  double stack_[stack_size];
  std::vector<double> heap_;
  double* values_;
};

}  // namespace zelvo
