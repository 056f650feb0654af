// The R-facing routines of posterior alignments: convert and check the
// arguments, build the model's pair HMM at the given parameters, run
// forward-backward and the decoding, and return the results as R data.
//
// The posterior matrix is the one output whose size grows with the product
// of the lengths, so its size is checked against the caller's limit before
// anything is allocated, and it is written straight into the R matrix that
// is returned.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/boundary.h"
#include "matrix/ambiguity.h"
#include "host/convert.h"
#include "host/progress.h"
#include "host/routines.h"
#include "matrix/pam.h"
#include "matrix/pam_mixture.h"
#include "models/decode.h"
#include "models/pair_hmm.h"
#include "models/posterior.h"
#include "numeric/gamma_categories.h"
#include "numeric/gsl_errors.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

std::string single_string(SEXP x, const char* name) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
    throw bad_argument(std::string("argument '") + name + "' must be a single string");
  }
  return CHAR(STRING_ELT(x, 0));
}

enum class AlignModel { tkf91, tkf92, tkf92hg };

AlignModel model_arg(SEXP x) {
  const std::string s = single_string(x, "model");
  if (s == "TKF91") return AlignModel::tkf91;
  if (s == "TKF92") return AlignModel::tkf92;
  if (s == "TKF92HG") return AlignModel::tkf92hg;
  throw bad_argument("argument 'model' must be \"TKF91\", \"TKF92\" or \"TKF92HG\", not \"" + s +
                     "\"");
}

int parameter_count(AlignModel m) {
  return m == AlignModel::tkf91 ? 2 : m == AlignModel::tkf92 ? 3 : 5;
}

// distance, mu, r, Ps, Kf: the first 2, 3 or 5, each inside its domain.
std::vector<double> parameters_arg(SEXP x, AlignModel m) {
  const int k = parameter_count(m);
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != k) {
    throw bad_argument("argument 'parameters' must be a double vector of " + std::to_string(k) +
                       " values (distance, mu" +
                       (k == 2   ? std::string("")
                        : k == 3 ? ", r"
                                 : ", r, Ps, Kf") +
                       ")");
  }
  std::vector<double> v(static_cast<std::size_t>(k));
  for (int p = 0; p < k; ++p) v[p] = REAL_ELT(x, p);
  const char* names[] = {"distance", "mu", "r", "Ps", "Kf"};
  for (int p = 0; p < k; ++p) {
    const double value = v[p];
    bool ok = std::isfinite(value);
    if (p == 2)
      ok = ok && value > 0 && value < 1;
    else if (p == 3)
      ok = ok && value >= 0 && value <= 1;
    else
      ok = ok && value > 0;
    if (!ok) {
      const char* domain = p == 2 ? "in (0, 1)" : p == 3 ? "in [0, 1]" : "positive and finite";
      throw bad_argument(std::string("argument 'parameters': ") + names[p] + " must be " + domain +
                         ", not " + std::to_string(value));
    }
  }
  return v;
}

double positive_arg(SEXP x, const char* name) {
  const double v = scalar_arg(x, name);
  if (!(v > 0) || !std::isfinite(v)) {
    throw bad_argument(std::string("argument '") + name + "' must be positive and finite");
  }
  return v;
}

double non_negative_arg(SEXP x, const char* name) {
  const double v = scalar_arg(x, name);
  if (!(v >= 0) || !std::isfinite(v)) {
    throw bad_argument(std::string("argument '") + name + "' must be non-negative and finite");
  }
  return v;
}

// The model's pair HMM owns nothing of the arguments but reads them, so
// the powered matrices (extended to the ambiguity sets, when the sequences
// may hold them) and the frequencies live beside it.
struct ModelAtParameters {
  matrix_ptr S1, S2;
  vector_ptr extended_frequencies;
  PairHmm hmm;
};

// Rate variation among sites: the category rates of a discrete gamma
// distribution, empty without it.
std::vector<double> rates_arg(SEXP x) {
  if (Rf_isNull(x)) return {};
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 2) {
    throw bad_argument("argument 'rates' must be NULL or a double vector (gamma shape, categories)");
  }
  const double shape = REAL_ELT(x, 0), categories = REAL_ELT(x, 1);
  if (!(shape >= gamma_shape_smallest)) {
    throw bad_argument("argument 'rates': the gamma shape must be at least " +
                       std::to_string(gamma_shape_smallest));
  }
  if (!(categories >= 1 && categories <= gamma_categories_most) ||
      categories != std::floor(categories)) {
    throw bad_argument("argument 'rates': the number of categories must be a whole number from 1 to " +
                       std::to_string(gamma_categories_most));
  }
  if (categories == 1 || std::isinf(shape)) return {};
  return gamma_category_rates(shape, static_cast<int>(categories));
}

// P(t) for the residues, or with rate categories the mixture
// (1/K) sum_k P(r_k t) that every match emits through (the posterior of a
// match is then summed over the categories), then extended to the sets if
// there are any.
matrix_ptr powered(const PairArgs& a, const AmbiguitySets* sets, double distance,
                   const std::vector<double>& rates) {
  const std::size_t n = a.subst->size1;
  matrix_ptr plain = make_matrix(n, n);
  if (rates.empty()) {
    pam_power_or_throw(a.subst.get(), distance, plain.get());
  } else {
    PamDecomposition pam;
    check_gsl_status(decompose_pam(a.subst.get(), &pam), "matrix power");
    MixtureScratch scratch;
    MixtureOutputs out;
    out.value = plain.get();
    check_gsl_status(power_pam_mixture(&pam, distance, rates, nullptr, &scratch, out),
                     "matrix power");
  }
  if (!sets) return plain;
  matrix_ptr out = make_matrix(sets->size(), sets->size());
  extend_for_ambiguity(plain.get(), a.freqs.get(), *sets, out.get());
  return out;
}

ModelAtParameters model_at(AlignModel m, const std::vector<double>& p, double L,
                           const PairArgs& a, const AmbiguitySets* sets,
                           const std::vector<double>& rates) {
  ModelAtParameters out;
  const gsl_vector* pi = a.freqs.get();
  if (sets) {
    out.extended_frequencies = make_vector(sets->size());
    extend_frequencies_for_ambiguity(a.freqs.get(), *sets, out.extended_frequencies.get());
    pi = out.extended_frequencies.get();
  }
  const HmmPair pair{a.seq1.data(), a.seq2.data(), a.len1(), a.len2(), pi};
  out.S1 = powered(a, sets, p[0], rates);
  switch (m) {
    case AlignModel::tkf91:
      out.hmm = tkf91_hmm(pair, L, p[1], p[0], out.S1.get());
      break;
    case AlignModel::tkf92:
      out.hmm = tkf92_hmm(pair, L, p[1], p[2], p[0], out.S1.get());
      break;
    case AlignModel::tkf92hg:
      // Class 2 substitutes over Kf times the distance.
      out.S2 = powered(a, sets, p[0] * p[4], rates);
      out.hmm = tkf92hg_hmm(pair, L, p[1], p[2], p[3], p[0], out.S1.get(), out.S2.get());
      break;
  }
  return out;
}

// R may interrupt (or stop at a time limit) between rows; asking it every
// 64 rows costs nothing next to the rows. The progress, if asked for,
// counts the rows of all passes.
RowHook interrupt_check(SEXP progress = R_NilValue) {
  return [rows = 0, progress]() mutable {
    if (++rows % 64 == 0) {
      check_interrupt();
      report_progress(progress, rows);
    }
  };
}

SEXP column_codes(const std::vector<ColumnKind>& columns) {
  return unwind_protect([&] {
    SEXP v = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(columns.size()));
    int* out = INTEGER(v);
    for (std::size_t k = 0; k < columns.size(); ++k) out[k] = static_cast<int>(columns[k]);
    return v;
  });
}

// The columns of a path, a replacement shown as a deletion then an
// insertion: visit(i, j) for each, with the 1-based positions of the
// residues in their sequences, 0 at a gap. Returns the number of columns.
template <typename Visit>
R_xlen_t walk_columns(const std::vector<ColumnKind>& path, const Visit& visit) {
  R_xlen_t c = 0;
  int i = 0, j = 0;
  for (ColumnKind k : path) {
    switch (k) {
      case ColumnKind::homologous:
        visit(c++, ++i, ++j);
        break;
      case ColumnKind::replacement:
        visit(c++, ++i, 0);
        visit(c++, 0, ++j);
        break;
      case ColumnKind::deletion:
        visit(c++, ++i, 0);
        break;
      case ColumnKind::insertion:
        visit(c++, 0, ++j);
        break;
    }
  }
  return c;
}

R_xlen_t column_count(const std::vector<ColumnKind>& path) {
  R_xlen_t columns = 0;
  for (ColumnKind k : path) columns += k == ColumnKind::replacement ? 2 : 1;
  return columns;
}

// Rows named by `row_names`, columns unnamed. Within unwind_protect.
void name_rows(SEXP m, SEXP row_names) {
  SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 0, row_names);
  Rf_setAttrib(m, R_DimNamesSymbol, dimnames);
  Rf_unprotect(1);
}

// A path as the 2-row character matrix of the alignment: residue letters
// (by code, from `letters`) and "-", the rows named by `row_names`.
// Within unwind_protect.
SEXP alignment_rows(const std::vector<ColumnKind>& path, const PairArgs& a, SEXP letters,
                    SEXP dash, SEXP row_names) {
  SEXP m = Rf_protect(Rf_allocMatrix(STRSXP, 2, static_cast<int>(column_count(path))));
  walk_columns(path, [&](R_xlen_t c, int i, int j) {
    SET_STRING_ELT(m, 2 * c, i > 0 ? STRING_ELT(letters, a.seq1[i - 1]) : dash);
    SET_STRING_ELT(m, 2 * c + 1, j > 0 ? STRING_ELT(letters, a.seq2[j - 1]) : dash);
  });
  name_rows(m, row_names);
  Rf_unprotect(1);
  return m;
}

SEXP alignment_matrix(const std::vector<ColumnKind>& path, const PairArgs& a, SEXP letters,
                      SEXP dash, SEXP row_names) {
  return unwind_protect([&] { return alignment_rows(path, a, letters, dash, row_names); });
}

// A residue's label in the posterior's dimnames: its letter and its
// position ("M1", "K2", ...), in the letter's encoding.
SEXP residue_labels(const std::vector<int>& codes, SEXP letters) {
  SEXP labels = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(codes.size())));
  std::string text;
  char number[24];
  for (std::size_t k = 0; k < codes.size(); ++k) {
    SEXP letter = STRING_ELT(letters, codes[k]);
    const int digits = std::snprintf(number, sizeof number, "%d", static_cast<int>(k + 1));
    text.assign(CHAR(letter));
    text.append(number, static_cast<std::size_t>(digits));
    SET_STRING_ELT(labels, static_cast<R_xlen_t>(k),
                   Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()),
                                  letter == NA_STRING ? CE_NATIVE : Rf_getCharCE(letter)));
  }
  Rf_unprotect(1);
  return labels;
}

// What the decoded alignment shows: its rows of letters, the positions of
// its residues (NA at gaps) and the confidence of each column (the
// posterior of an aligned pair's homology, or of a gapped residue's having
// no homologue), in result[6 ..], and the posterior's dimnames. Within
// unwind_protect.
void decoded_columns(const std::vector<ColumnKind>& path, const PairArgs& a,
                     const PosteriorOutput& out, SEXP letters, SEXP row_names, SEXP result) {
  SEXP dash = Rf_protect(Rf_mkChar("-"));
  SET_VECTOR_ELT(result, 6, alignment_rows(path, a, letters, dash, row_names));
  const int columns = static_cast<int>(column_count(path));
  SEXP positions = Rf_protect(Rf_allocMatrix(INTSXP, 2, columns));
  SEXP confidence = Rf_protect(Rf_allocVector(REALSXP, columns));
  int* at = INTEGER(positions);
  double* p = REAL(confidence);
  const std::size_t n1 = static_cast<std::size_t>(a.len1());
  walk_columns(path, [&](R_xlen_t c, int i, int j) {
    at[2 * c] = i > 0 ? i : NA_INTEGER;
    at[2 * c + 1] = j > 0 ? j : NA_INTEGER;
    p[c] = i > 0 && j > 0 ? out.aligned[(i - 1) + (j - 1) * n1]
           : i > 0        ? out.deleted[i - 1]
                          : out.inserted[j - 1];
  });
  name_rows(positions, row_names);
  SET_VECTOR_ELT(result, 7, positions);
  SET_VECTOR_ELT(result, 8, confidence);
  SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 0, residue_labels(a.seq1, letters));
  SET_VECTOR_ELT(dimnames, 1, residue_labels(a.seq2, letters));
  Rf_setAttrib(VECTOR_ELT(result, 0), R_DimNamesSymbol, dimnames);
  Rf_unprotect(4);
}

// The letters of the residue codes and the two sequences' names, both
// NULL when the caller builds the columns itself.
bool letters_args(SEXP letters, SEXP row_names, const PairArgs& a) {
  if (Rf_isNull(letters) && Rf_isNull(row_names)) return false;
  const int codes = static_cast<int>(a.sets ? a.sets->size() : a.subst->size1);
  if (TYPEOF(letters) != STRSXP || Rf_xlength(letters) < codes) {
    throw bad_argument("argument 'letters' must be a character vector of the " +
                       std::to_string(codes) + " residue letters");
  }
  if (TYPEOF(row_names) != STRSXP || Rf_xlength(row_names) != 2) {
    throw bad_argument("argument 'rowNames' must be a character vector of 2 names");
  }
  return true;
}

void check_cells(int len1, int len2, double max_cells) {
  const double cells = static_cast<double>(len1) * static_cast<double>(len2);
  if (cells > max_cells) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "the posterior matrix of this pair would have %.0f cells (%d x %d), above the "
                  "limit of %.0f; raise it with options(zelvo.max_posterior_cells = %.0f) if "
                  "the memory (9 bytes a cell: the matrix and the decoding) is there",
                  cells, len1, len2, max_cells, cells);
    throw bad_argument(text);
  }
}

}  // namespace

extern "C" SEXP zelvo_posterior_alignment(SEXP model, SEXP seq1, SEXP seq2, SEXP parameters,
                                          SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                                          SEXP method, SEXP gapWeight, SEXP maxCells,
                                          SEXP alphabet, SEXP progress, SEXP rates, SEXP letters,
                                          SEXP rowNames) {
  return run_routine([&](CallContext&) {
    check_progress_arg(progress);
    const AlignModel m = model_arg(model);
    const std::vector<double> p = parameters_arg(parameters, m);
    const double L = positive_arg(expectedLength, "expectedLength");
    const std::string how = single_string(method, "method");
    if (how != "mea" && how != "viterbi") {
      throw bad_argument("argument 'method' must be \"mea\" or \"viterbi\", not \"" + how + "\"");
    }
    const double gap_weight = non_negative_arg(gapWeight, "gapWeight");
    const double max_cells = non_negative_arg(maxCells, "maxCells");
    PairArgs a = pair_args_with_alphabet(seq1, seq2, substModel, substModelBF, alphabet);
    const std::unique_ptr<AmbiguitySets>& sets = a.sets;
    check_cells(a.len1(), a.len2(), max_cells);
    const bool with_columns = letters_args(letters, rowNames, a);
    const ModelAtParameters at = model_at(m, p, L, a, sets.get(), rates_arg(rates));

    // The result list, allocated before the work so the posterior is
    // written in place. It stays protected until the routine returns.
    SEXP result = unwind_protect([&] {
      SEXP list = Rf_protect(Rf_allocVector(VECSXP, 9));
      SET_VECTOR_ELT(list, 0, Rf_allocMatrix(REALSXP, a.len1(), a.len2()));
      SET_VECTOR_ELT(list, 1, Rf_allocVector(REALSXP, a.len1()));
      SET_VECTOR_ELT(list, 2, Rf_allocVector(REALSXP, a.len2()));
      SET_VECTOR_ELT(list, 3, Rf_allocVector(REALSXP, 1));
      SET_VECTOR_ELT(list, 5, Rf_allocVector(REALSXP, 1));
      SEXP names = Rf_allocVector(STRSXP, 9);
      SET_STRING_ELT(names, 0, Rf_mkChar("posterior"));
      SET_STRING_ELT(names, 1, Rf_mkChar("deleted"));
      SET_STRING_ELT(names, 2, Rf_mkChar("inserted"));
      SET_STRING_ELT(names, 3, Rf_mkChar("negloglik"));
      SET_STRING_ELT(names, 4, Rf_mkChar("path"));
      SET_STRING_ELT(names, 5, Rf_mkChar("path_log_probability"));
      SET_STRING_ELT(names, 6, Rf_mkChar("alignment"));
      SET_STRING_ELT(names, 7, Rf_mkChar("positions"));
      SET_STRING_ELT(names, 8, Rf_mkChar("confidence"));
      Rf_setAttrib(list, R_NamesSymbol, names);
      return list;
    });
    const PosteriorOutput out{REAL(VECTOR_ELT(result, 0)), REAL(VECTOR_ELT(result, 1)),
                              REAL(VECTOR_ELT(result, 2))};
    const RowHook between_rows = interrupt_check(progress);
    REAL(VECTOR_ELT(result, 3))[0] = posterior_probabilities(at.hmm, out, between_rows);
    double path_log_probability = NA_REAL;
    std::vector<ColumnKind> columns =
        how == "mea" ? maximum_expected_accuracy(out.aligned, out.deleted, out.inserted, a.len1(),
                                                 a.len2(), gap_weight)
                     : most_probable_path(at.hmm, &path_log_probability, between_rows);
    REAL(VECTOR_ELT(result, 5))[0] = path_log_probability;
    SEXP codes = column_codes(columns);
    SET_VECTOR_ELT(result, 4, codes);
    if (with_columns) {
      unwind_protect([&] {
        decoded_columns(columns, a, out, letters, rowNames, result);
        return R_NilValue;
      });
    }
    Rf_unprotect(1);
    return result;
  });
}

extern "C" SEXP zelvo_sample_alignments(SEXP model, SEXP seq1, SEXP seq2, SEXP parameters,
                                        SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                                        SEXP uniforms, SEXP alphabet, SEXP rates, SEXP letters,
                                        SEXP rowNames) {
  return run_routine([&](CallContext&) {
    const AlignModel m = model_arg(model);
    const std::vector<double> p = parameters_arg(parameters, m);
    const double L = positive_arg(expectedLength, "expectedLength");
    PairArgs a = pair_args_with_alphabet(seq1, seq2, substModel, substModelBF, alphabet);
    const std::unique_ptr<AmbiguitySets>& sets = a.sets;
    // One column of draws per path, len1 + len2 + 1 draws each: the last
    // state, then one per step.
    const R_xlen_t draws = static_cast<R_xlen_t>(a.len1()) + a.len2() + 1;
    SEXP dim = Rf_getAttrib(uniforms, R_DimSymbol);
    if (TYPEOF(uniforms) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
        INTEGER_ELT(dim, 0) != draws) {
      throw bad_argument("argument 'uniforms' must be a double matrix with len1 + len2 + 1 = " +
                         std::to_string(static_cast<long long>(draws)) + " rows");
    }
    const int count = INTEGER_ELT(dim, 1);
    std::vector<double> u(static_cast<std::size_t>(draws) * count);
    for (std::size_t k = 0; k < u.size(); ++k) {
      const double v = REAL_ELT(uniforms, static_cast<R_xlen_t>(k));
      if (!(v >= 0 && v < 1)) {
        throw bad_argument("argument 'uniforms' must hold numbers in [0, 1)");
      }
      u[k] = v;
    }
    const int codes = static_cast<int>(sets ? sets->size() : a.subst->size1);
    if (TYPEOF(letters) != STRSXP || Rf_xlength(letters) < codes) {
      throw bad_argument("argument 'letters' must be a character vector of the " +
                         std::to_string(codes) + " residue letters");
    }
    if (TYPEOF(rowNames) != STRSXP || Rf_xlength(rowNames) != 2) {
      throw bad_argument("argument 'rowNames' must be a character vector of 2 names");
    }
    const ModelAtParameters at = model_at(m, p, L, a, sets.get(), rates_arg(rates));
    const std::vector<std::vector<ColumnKind>> paths = sample_paths(
        at.hmm, count,
        [&](int path, int k) { return u[static_cast<std::size_t>(path) * draws + k]; },
        interrupt_check());
    if (static_cast<int>(paths.size()) != count) {
      throw bad_argument("the pair has probability 0 at these parameters: no path to draw");
    }
    SEXP result = unwind_protect([&] { return Rf_protect(Rf_allocVector(VECSXP, count)); });
    SEXP dash = unwind_protect([&] { return Rf_protect(Rf_mkChar("-")); });
    for (int k = 0; k < count; ++k) {
      SET_VECTOR_ELT(result, k, alignment_matrix(paths[k], a, letters, dash, rowNames));
    }
    Rf_unprotect(2);
    return result;
  });
}
