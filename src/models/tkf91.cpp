// TKF91 evaluation on native arguments. The exported function runs the fast
// kernel (tkf91_fast.cpp); the reference recursion lives beside it for the
// tests and benchmarks.
#include <limits>

#include "models/tkf91.h"

#include "exports.h"
#include "models/input_check.h"
#include "numeric/gsl_errors.h"

extern "C" double TKF91LikelihoodFunction(const int* seq1, const int* seq2,
                                          double expectedLength, double mu,
                                          double distance, const gsl_matrix* substModel,
                                          const gsl_vector* substModelBF, int len1,
                                          int len2) {
  const zelvo::Tkf91Inputs in{seq1, seq2, len1, len2, expectedLength,
                              mu,   distance, substModel, substModelBF};
  if (!zelvo::kernel_inputs_valid(seq1, len1, seq2, len2, substModel, nullptr, substModelBF)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return zelvo::nan_on_exception([&] { return zelvo::tkf91_fast(in); });
}
