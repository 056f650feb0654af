// TKF92HG evaluation on native arguments. The exported function runs the
// fast kernel; the reference recursion lives beside it for the tests. Kf
// acts only through the second matrix, which the caller powers at Kf times
// the distance, so the function does not read it.
#include <limits>

#include "models/tkf92hg.h"

#include "exports.h"
#include "models/input_check.h"
#include "numeric/gsl_errors.h"

extern "C" double TKF92HGLikelihoodFunction(const int* seq1, const int* seq2, double expectedLength,
                                            double mu, double r, double Ps, double /* Kf */,
                                            double distance, const gsl_matrix* substModel1,
                                            const gsl_matrix* substModel2,
                                            const gsl_vector* substModelBF, int len1, int len2) {
  const zelvo::Tkf92hgInputs in{seq1, seq2, len1,     len2,        expectedLength, mu,
                                r,    Ps,   distance, substModel1, substModel2,    substModelBF};
  if (!zelvo::kernel_inputs_valid(seq1, len1, seq2, len2, substModel1, substModel2, substModelBF)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return zelvo::nan_on_exception([&] { return zelvo::tkf92hg_fast(in); });
}
