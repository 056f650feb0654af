// TKF91: single residues are inserted at rate lambda and deleted at rate mu
// while they substitute along the PAM matrix. The probability of a pair,
// summed over all alignments, comes from a forward recursion over three
// states: D (a residue of seq1 without descendant), M (a residue of seq1
// with its first descendant, which is the surviving residue or a new one
// after its death) and I (a further residue of seq2 inserted behind it).
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <functional>
#include <vector>

#include "models/tables.h"

namespace zelvo {

struct Tkf91Inputs {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  double expected_length;
  double mu;
  double distance;
  const gsl_matrix* S;  // substitution matrix at the distance
  const gsl_vector* pi;
};

struct Tkf91Tables {
  Table D, M, I;
  double negloglik;
};

// The straightforward recursion with whole tables, kept as the reference
// the fast kernel is checked against.
Tkf91Tables tkf91_reference_tables(const Tkf91Inputs& in);
double tkf91_reference(const Tkf91Inputs& in);

// Working memory of the fast kernels: two rows of scaled cells and the step
// weights of the current inputs. Reusing one workspace across evaluations
// (as an estimator does) allocates nothing once it has grown to the pair.
// The exponents are per cell (cell-scaled kernel) or per block of columns.
struct Tkf91Workspace {
  std::vector<double> total_prev, exponent_prev;  // row i-1: D + M + I
  std::vector<double> total_cur, exponent_cur;    // row i
  std::vector<double> del, match, exponent_up;    // row i before the inserts
  std::vector<double> insert_weight;              // per column j
  std::vector<double> match_weight;               // per residue of seq1, per column
  std::vector<double> odds_match;                 // the same in odds, for the block kernel
  std::vector<double> odds_table;                 // the odds weights per pair of codes
  std::vector<int> slot_of_code;                  // residue code -> match_weight row
  std::vector<int> codes;                         // the residue codes of seq1
  // The caller's check between rows (row_check.h); null: none.
  const std::function<void()>* between_rows = nullptr;
};

// The kernel the library uses: the same recursion in scaled probabilities
// over two rolling rows, a scale per block of columns where the range
// allows and one per cell elsewhere (models/tkf91_fast.cpp).
double tkf91_fast(const Tkf91Inputs& in);
double tkf91_fast(const Tkf91Inputs& in, Tkf91Workspace& work);

}  // namespace zelvo
