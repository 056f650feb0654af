// The R-facing routine of the k-mer prefilter: builds the index of a set of
// sequences and returns, for each query, its best-scoring others.
#include <cstdint>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "host/pairwise_args.h"
#include "host/routines.h"
#include "prefilter/kmer_index.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

// Takes an integer or double vector of length one and gives back an int within lower and upper,
// both included. The range test is negated so that NaN and NA, which fail every comparison, are
// refused. It also runs before the cast to long long, so the cast only sees values that fit. For
// 2.5 the cast gives 2, which differs from 2.5, and the argument is refused; 3.0 passes as 3.
int whole_arg(SEXP x, const char* name, int lower, int upper) {
  if ((!Rf_isInteger(x) && !Rf_isReal(x)) || Rf_xlength(x) != 1)
    throw std::invalid_argument(std::string("`") + name + "` must be one whole number");
  const double v = Rf_asReal(x);
  if (!(v >= lower && v <= upper) || v != static_cast<double>(static_cast<long long>(v)))
    throw std::invalid_argument(std::string("`") + name + "` must be a whole number from " +
                                std::to_string(lower) + " to " + std::to_string(upper));
  return static_cast<int>(v);
}

}  // namespace

extern "C" SEXP zelvo_kmer_matches(SEXP sequences, SEXP classMap, SEXP k, SEXP classes,
                                   SEXP queries, SEXP keep, SEXP threads) {
  return run_routine([&](CallContext&) -> SEXP {
    KmerSettings settings;
    settings.k = whole_arg(k, "kmer", 1, 16);
    settings.classes = whole_arg(classes, "classes", 2, 64);
    if (!Rf_isInteger(classMap)) throw std::invalid_argument("`classMap` must be integer codes");
    const int* map = INTEGER(classMap);
    for (R_xlen_t i = 0; i < Rf_xlength(classMap); ++i) {
      // NA becomes -1, which lies below the class numbers 0 to classes - 1. With 4 classes, 3 is
      // the highest code the next line lets through.
      const int c = map[i] == NA_INTEGER ? -1 : map[i];
      if (c >= settings.classes) throw std::invalid_argument("`classMap` has a class out of range");
      settings.map.push_back(c);
    }
    if (!Rf_isNewList(sequences)) throw std::invalid_argument("`sequences` must be a list");
    std::vector<std::vector<int>> codes;
    for (R_xlen_t s = 0; s < Rf_xlength(sequences); ++s) {
      SEXP x = VECTOR_ELT(sequences, s);
      if (!Rf_isInteger(x)) throw std::invalid_argument("`sequences` must hold integer codes");
      codes.emplace_back(INTEGER(x), INTEGER(x) + Rf_xlength(x));
    }
    if (!Rf_isInteger(queries)) throw std::invalid_argument("`queries` must be integer");
    std::vector<std::size_t> asked;
    for (R_xlen_t q = 0; q < Rf_xlength(queries); ++q) {
      const int v = INTEGER(queries)[q];
      // Queries count from 0 here, unlike the matches handed back. For an empty set of sequences
      // any query is refused, since no number is below a size of 0.
      if (v == NA_INTEGER || v < 0 || v >= static_cast<int>(codes.size()))
        throw std::invalid_argument("`queries` must be sequence numbers of the set");
      asked.push_back(static_cast<std::size_t>(v));
    }
    const int n_keep = whole_arg(keep, "keep", 1, 1000000);
    const int n_threads = threads_arg(threads);

    KmerIndex index(codes, settings);
    std::vector<std::int32_t> found;
    std::vector<double> scores;
    best_matches_of(index, asked, static_cast<std::size_t>(n_keep), n_threads, found, scores);
    std::vector<int> words;
    // One entry per query in the order asked, so a query given twice has its count twice.
    for (std::size_t q : asked) words.push_back(index.words_of(q));

    // The vectors filled above belong to the enclosing frame, because an R allocation in here may
    // longjmp past C++ destructors.
    return unwind_protect([&] {
      // A column per query, best match first.
      const R_xlen_t cells = static_cast<R_xlen_t>(found.size());
      SEXP result = Rf_protect(Rf_allocVector(VECSXP, 3));
      SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
      SET_STRING_ELT(names, 0, Rf_mkChar("match"));
      SET_STRING_ELT(names, 1, Rf_mkChar("score"));
      SET_STRING_ELT(names, 2, Rf_mkChar("words"));
      Rf_setAttrib(result, R_NamesSymbol, names);
      // R stores a matrix by columns, so the flat results can be copied cell by cell. With n_keep
      // of 3, cell 4 is row 1 of column 1: the second match of the second query. Storing each new
      // matrix in the protected result at once keeps it from the garbage collector.
      SEXP match = SET_VECTOR_ELT(result, 0, Rf_allocMatrix(INTSXP, n_keep, static_cast<int>(asked.size())));
      SEXP score = SET_VECTOR_ELT(result, 1, Rf_allocMatrix(REALSXP, n_keep, static_cast<int>(asked.size())));
      for (R_xlen_t c = 0; c < cells; ++c) {
        // A negative entry marks a place without a match and becomes NA. The others shift from
        // counting from 0 to R's counting from 1, so sequence 0 is returned as 1.
        INTEGER(match)[c] = found[c] < 0 ? NA_INTEGER : found[c] + 1;
        REAL(score)[c] = scores[c];
      }
      SEXP w = SET_VECTOR_ELT(result, 2, Rf_allocVector(INTSXP, static_cast<R_xlen_t>(words.size())));
      for (std::size_t q = 0; q < words.size(); ++q) INTEGER(w)[q] = words[q];
      Rf_unprotect(2);
      return result;
    });
  });
}
