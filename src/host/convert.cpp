/*
 * Turns the R values given to a routine into C++ and GSL objects that own their data, and named
 * numbers back into an R vector. Each converter checks the type and shape before it copies, and
 * reports a bad argument by throwing with the argument's name. For a pair, the matrix is converted
 * first, because its dimension fixes how many frequencies and alphabet letters are accepted and,
 * without ambiguity sets, which residue codes. Copies out of R run under unwind_protect, so an R
 * longjmp becomes an exception and the vectors already built are destroyed.
 */
#include "host/convert.h"

#include <climits>
#include <cstring>
#include <cstdio>

#include "host/boundary.h"

namespace zelvo {
namespace host {

namespace {

std::string type_name(SEXP x) { return Rf_type2char(TYPEOF(x)); }

[[noreturn]] void fail(const char* name, const std::string& what) {
  throw bad_argument("argument '" + std::string(name) + "' " + what);
}

// Copies doubles out of a possibly ALTREP vector; R may need to run code
// (and could unwind) to produce them.
void copy_doubles(SEXP x, R_xlen_t n, double* out) {
  unwind_protect([&] {
    REAL_GET_REGION(x, 0, n, out);
    return R_NilValue;
  });
}

void copy_ints(SEXP x, R_xlen_t n, int* out) {
  unwind_protect([&] {
    INTEGER_GET_REGION(x, 0, n, out);
    return R_NilValue;
  });
}

}  // namespace

// Integer vectors are refused, not coerced. Values after the first are ignored, and NA or NaN
// passes through unchanged.
double scalar_arg(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP) {
    fail(name, "must be a double (numeric) vector, not " + type_name(x));
  }
  if (Rf_xlength(x) < 1) fail(name, "must hold at least one value, but is empty");
  double value;
  copy_doubles(x, 1, &value);
  return value;
}

std::vector<double> doubles_arg(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP) {
    fail(name, "must be a double (numeric) vector, not " + type_name(x));
  }
  const R_xlen_t n = Rf_xlength(x);
  if (n < 1) fail(name, "must hold at least one value, but is empty");
  std::vector<double> values(static_cast<std::size_t>(n));
  copy_doubles(x, n, values.data());
  return values;
}

matrix_ptr substitution_matrix_arg(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP) {
    fail(name, "must be a double (numeric) matrix, not " + type_name(x));
  }
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) {
    fail(name, "must be a matrix with a \"dim\" attribute of two values");
  }
  int extent[2];
  copy_ints(dim, 2, extent);
  const int rows = extent[0];
  const int cols = extent[1];
  if (rows != cols) {
    fail(name, "must be square, but is " + std::to_string(rows) + " x " +
                   std::to_string(cols));
  }
  // The square test comes first, so 0 x 3 has already been refused there and only 0 x 0 can arrive
  // here.
  if (rows < 1) fail(name, "must have at least one row, but is 0 x 0");
  // Widened before multiplying: for 50000 rows n * n is 2.5e9, which would overflow an int.
  const std::size_t n = static_cast<std::size_t>(rows);
  std::vector<double> column_major(n * n);
  copy_doubles(x, static_cast<R_xlen_t>(n * n), column_major.data());
  matrix_ptr m = make_matrix(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    // R stores a matrix by columns and GSL by rows, so a plain block copy would transpose it. With
    // n = 20, element (1, 2) is read from index 1 + 2 * 20 = 41.
    for (std::size_t j = 0; j < n; ++j) gsl_matrix_set(m.get(), i, j, column_major[i + j * n]);
  }
  return m;
}

vector_ptr frequencies_arg(SEXP x, std::size_t n, const char* name) {
  if (TYPEOF(x) != REALSXP) {
    fail(name, "must be a double (numeric) vector, not " + type_name(x));
  }
  const R_xlen_t length = Rf_xlength(x);
  if (length != static_cast<R_xlen_t>(n)) {
    fail(name, "must have one frequency per residue kind (" + std::to_string(n) +
                   ", the dimension of the substitution matrix), but has " +
                   std::to_string(static_cast<long long>(length)));
  }
  vector_ptr v = make_vector(n);
  // Filling through the data pointer relies on the vector's elements being contiguous (stride 1).
  copy_doubles(x, length, v->data);
  return v;
}

std::vector<int> sequence_arg(SEXP x, std::size_t n, const char* name) {
  // A factor is also stored as integers, but its codes start at 1, so each would be taken for the
  // wrong residue.
  if (TYPEOF(x) != INTSXP || Rf_isFactor(x)) {
    fail(name, "must be an integer vector of 0-based residue codes, not " + type_name(x));
  }
  const R_xlen_t length = Rf_xlength(x);
  if (length > INT_MAX) fail(name, "is too long: at most 2^31 - 1 residues");
  std::vector<int> codes(static_cast<std::size_t>(length));
  // An empty sequence is accepted and gives an empty vector.
  if (length > 0) copy_ints(x, length, codes.data());
  for (R_xlen_t k = 0; k < length; ++k) {
    const int code = codes[k];
    // NA_INTEGER is the smallest int, so the range test below would catch it too; testing it first
    // gives the clearer message. Positions are reported from 1, as R counts.
    if (code == NA_INTEGER) {
      fail(name, "has a missing (NA) residue code at position " + std::to_string(k + 1));
    }
    if (code < 0 || static_cast<std::size_t>(code) >= n) {
      fail(name, "has residue code " + std::to_string(code) + " at position " +
                     std::to_string(k + 1) + ", outside 0.." + std::to_string(n - 1));
    }
  }
  return codes;
}

PairArgs pair_args(SEXP seq1, SEXP seq2, SEXP substModel, SEXP substModelBF) {
  return pair_args(seq1, seq2, substModel, substModelBF, nullptr);
}

namespace {

// The pair's arguments once the matrix is converted.
void convert_pair_rest(PairArgs& args, SEXP seq1, SEXP seq2, SEXP substModelBF,
                       const AmbiguitySets* sets) {
  const std::size_t n = args.subst->size1;
  args.freqs = frequencies_arg(substModelBF, n, "substModelBF");
  // With sets, codes past the plain residues are allowed as well, so the upper limit comes from
  // the sets and not from the matrix.
  const std::size_t codes = sets ? sets->size() : n;
  args.seq1 = sequence_arg(seq1, codes, "seq1");
  args.seq2 = sequence_arg(seq2, codes, "seq2");
  if (sets) {
    // Must follow sequence_arg, whose range check keeps the unchecked indexing in check_sets_used
    // within bounds.
    check_sets_used(args.seq1, *sets, "seq1");
    check_sets_used(args.seq2, *sets, "seq2");
  }
}

}  // namespace

PairArgs pair_args(SEXP seq1, SEXP seq2, SEXP substModel, SEXP substModelBF,
                   const AmbiguitySets* sets) {
  PairArgs args;
  args.subst = substitution_matrix_arg(substModel, "substModel");
  convert_pair_rest(args, seq1, seq2, substModelBF, sets);
  return args;
}

PairArgs pair_args_with_alphabet(SEXP seq1, SEXP seq2, SEXP substModel, SEXP substModelBF,
                                 SEXP alphabet) {
  PairArgs args;
  args.subst = substitution_matrix_arg(substModel, "substModel");
  args.sets = ambiguity_arg(alphabet, args.subst->size1);
  // args owns the sets and only a plain pointer is lent here. A NULL alphabet gives a null
  // pointer, and then only plain residue codes pass.
  convert_pair_rest(args, seq1, seq2, substModelBF, args.sets.get());
  return args;
}

std::unique_ptr<AmbiguitySets> ambiguity_arg(SEXP alphabet, std::size_t n) {
  if (alphabet == R_NilValue) return nullptr;
  if (TYPEOF(alphabet) != STRSXP) {
    fail("alphabet", "must be NULL or a character vector of residue letters, not " +
                         type_name(alphabet));
  }
  if (Rf_xlength(alphabet) != static_cast<R_xlen_t>(n)) {
    fail("alphabet", "must have one letter per residue kind (" + std::to_string(n) +
                         "), but has " + std::to_string(static_cast<long long>(Rf_xlength(alphabet))));
  }
  std::string letters;
  for (std::size_t k = 0; k < n; ++k) {
    SEXP element = STRING_ELT(alphabet, static_cast<R_xlen_t>(k));
    // strlen counts bytes, so an empty string and a letter encoded in several bytes are both
    // refused.
    if (element == NA_STRING || std::strlen(CHAR(element)) != 1) {
      fail("alphabet", "must hold single letters, but element " + std::to_string(k + 1) +
                           " is not one");
    }
    letters += CHAR(element)[0];
  }
  return std::make_unique<AmbiguitySets>(ambiguity_sets_for_alphabet(letters));
}

void check_sets_used(const std::vector<int>& seq, const AmbiguitySets& sets, const char* name) {
  for (std::size_t k = 0; k < seq.size(); ++k) {
    const std::size_t code = static_cast<std::size_t>(seq[k]);
    // Codes below sets.residues are plain residues. Later ones index members from zero: with 20
    // residues, code 22 looks at members[2].
    if (code >= sets.residues && sets.members[code - sets.residues].empty()) {
      fail(name, "has the ambiguity code " +
                     std::string(1, ambiguity_letters[code - sets.residues]) + " at position " +
                     std::to_string(k + 1) + ", which stands for no residue of this alphabet");
    }
  }
}

SEXP named_result(const std::vector<std::pair<const char*, double>>& values) {
  // The allocations may longjmp, so the whole construction runs in one protected call, and the
  // lambda holds no object with a destructor that a jump would skip.
  return unwind_protect([&] {
    const R_xlen_t k = static_cast<R_xlen_t>(values.size());
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, k));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, k));
    for (R_xlen_t p = 0; p < k; ++p) {
      REAL(result)[p] = values[p].second;
      SET_STRING_ELT(names, p, Rf_mkChar(values[p].first));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    // The result leaves unprotected, so a caller must protect it before anything else allocates in
    // R.
    Rf_unprotect(2);
    return result;
  });
}

}  // namespace host
}  // namespace zelvo
