// TKF92HG: TKF92 with two classes of surviving fragments. A fragment that
// opens and survives is of class 1 with probability Ps and substitutes along
// the matrix at the distance t (S1), or of class 2 and substitutes along the
// matrix at Kf t (S2); it keeps its class while it continues. Deleted,
// inserted and replaced material has no class. The match state of TKF92 is
// split into the class tables M1 and M2, and their log-sum M takes its place
// everywhere else in the recursion.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "models/tables.h"

namespace zelvo {

struct Tkf92hgInputs {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  double expected_length;
  double mu;
  double r;
  double Ps;
  double distance;
  const gsl_matrix* S1;  // substitution matrix at the distance
  const gsl_matrix* S2;  // substitution matrix at Kf times the distance
  const gsl_vector* pi;
};

struct Tkf92hgTables {
  Table M, M1, M2, D, I, N, Na, Nb;
  double negloglik;
};

// The straightforward recursion with whole tables, kept as the reference
// the fast kernel is checked against.
Tkf92hgTables tkf92hg_reference_tables(const Tkf92hgInputs& in);
double tkf92hg_reference(const Tkf92hgInputs& in);

// The kernel the library uses.
double tkf92hg_fast(const Tkf92hgInputs& in);

}  // namespace zelvo
