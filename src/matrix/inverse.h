#pragma once

#include <gsl/gsl_matrix.h>

namespace zelvo {

// inverse = a^-1 through a complex LU decomposition of a copy of a. Shared by
// the exported inversion utility and the matrix power's eigenvector inverse.
// Failures (non-square, singular, allocation) go through GSL's handler and
// come back as a nonzero GSL status.
int complex_inverse(const gsl_matrix_complex* a, gsl_matrix_complex* inverse);

}  // namespace zelvo
