// TKF92: the TKF91 process acting on fragments of residues instead of single
// residues, so that insertions and deletions come in runs of geometric
// length (continuation probability r). The probability of a pair, summed
// over all alignments, comes from a forward recursion over six states (M, D,
// I, N, Na, Nb; see fragment_steps.h for what each one means).
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "models/tables.h"

namespace zelvo {

struct Tkf92Inputs {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  double expected_length;
  double mu;
  double r;
  double distance;
  const gsl_matrix* S;  // substitution matrix at the distance
  const gsl_vector* pi;
};

struct Tkf92Tables {
  Table M, D, I, N, Na, Nb;
  double negloglik;
};

// The straightforward recursion with whole tables, kept as the reference
// the fast kernel is checked against.
Tkf92Tables tkf92_reference_tables(const Tkf92Inputs& in);
double tkf92_reference(const Tkf92Inputs& in);

// The kernel the library uses.
double tkf92_fast(const Tkf92Inputs& in);

}  // namespace zelvo
