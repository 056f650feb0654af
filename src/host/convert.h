// Conversions between R's arguments and the native forms the models use.
// Every precondition a caller can violate is checked here and reported as
// an exception whose message names the argument, so that the numerical core
// never meets a wrong type, a wrong size or a residue code out of range.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "matrix/ambiguity.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {
namespace host {

class bad_argument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Element 0 of a double vector.
double scalar_arg(SEXP x, const char* name);

// All elements of a double vector, at least one.
std::vector<double> doubles_arg(SEXP x, const char* name);

// The one-unit substitution matrix: a square double matrix, at least 1x1.
// Native (i, j) is R's row i+1, column j+1.
matrix_ptr substitution_matrix_arg(SEXP x, const char* name);

// Equilibrium frequencies: a double vector of length n.
vector_ptr frequencies_arg(SEXP x, std::size_t n, const char* name);

// Residue codes: an integer vector of codes in 0 .. n-1 (no NA).
std::vector<int> sequence_arg(SEXP x, std::size_t n, const char* name);

// The arguments every routine shares: two sequences, the one-unit matrix and
// the frequencies, checked against each other.
struct PairArgs {
  std::vector<int> seq1;
  std::vector<int> seq2;
  matrix_ptr subst;
  vector_ptr freqs;
  // The ambiguity codes' sets (pair_args_with_alphabet), or none.
  std::unique_ptr<AmbiguitySets> sets;
  int len1() const { return static_cast<int>(seq1.size()); }
  int len2() const { return static_cast<int>(seq2.size()); }
};

PairArgs pair_args(SEXP seq1, SEXP seq2, SEXP substModel, SEXP substModelBF);

// The ambiguity codes B, Z, J and X (codes n .. n+3) as sets of residues,
// from the model's residue letters in code order (`alphabet`), or none when
// `alphabet` is NULL. With sets, residue codes up to n + 3 are taken.
std::unique_ptr<AmbiguitySets> ambiguity_arg(SEXP alphabet, std::size_t n);

// The shared arguments where the sequences may hold ambiguity codes.
PairArgs pair_args(SEXP seq1, SEXP seq2, SEXP substModel, SEXP substModelBF,
                   const AmbiguitySets* sets);

// The same with the sets of `alphabet` (ambiguity_arg), the matrix converted
// once for both.
PairArgs pair_args_with_alphabet(SEXP seq1, SEXP seq2, SEXP substModel, SEXP substModelBF,
                                 SEXP alphabet);

// Codes of a set that stands for no residue of the alphabet are refused:
// they stand for nothing.
void check_sets_used(const std::vector<int>& seq, const AmbiguitySets& sets, const char* name);

// A named double vector, values in order with their names.
SEXP named_result(const std::vector<std::pair<const char*, double>>& values);

}  // namespace host
}  // namespace zelvo
