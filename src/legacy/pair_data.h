// The pair the frozen estimators work on: the two coded sequences and the
// one-unit substitution model, as views of the converted arguments.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

namespace zelvo {

struct PairData {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  const gsl_matrix* substModel;  // one PAM unit
  const gsl_vector* substModelBF;
};

}  // namespace zelvo
