// The likelihood of a pair whose sequences may hold the ambiguity codes B,
// Z, J and X (codes n .. n+3 after the model's n residues). The one-unit
// matrix is raised to the distance as for plain residues, then the powered
// matrix and the frequencies are extended to the sets (matrix/ambiguity.h)
// and handed to the same kernels: they index the tables by code, so a set
// is emitted with the sum over its members.
#include <string>
#include <vector>

#include "exports.h"
#include "host/boundary.h"
#include "host/convert.h"
#include "host/routines.h"
#include "matrix/ambiguity.h"
#include "matrix/pam.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

// The model's residue letters in code order, one single-letter string each.
std::string residue_letters_arg(SEXP alphabet, std::size_t n) {
  if (TYPEOF(alphabet) != STRSXP) {
    throw bad_argument("argument 'alphabet' must be a character vector of residue letters, not " +
                       std::string(Rf_type2char(TYPEOF(alphabet))));
  }
  if (Rf_xlength(alphabet) != static_cast<R_xlen_t>(n)) {
    throw bad_argument("argument 'alphabet' must have one letter per residue kind (" +
                       std::to_string(n) + "), but has " +
                       std::to_string(static_cast<long long>(Rf_xlength(alphabet))));
  }
  std::string letters;
  for (std::size_t k = 0; k < n; ++k) {
    SEXP element = STRING_ELT(alphabet, static_cast<R_xlen_t>(k));
    if (element == NA_STRING || std::string(CHAR(element)).size() != 1) {
      throw bad_argument("argument 'alphabet' must hold single letters, but element " +
                         std::to_string(k + 1) + " is not one");
    }
    letters += CHAR(element)[0];
  }
  return letters;
}

// Codes of a set that stands for no residue of this alphabet are refused
// here: their rows of the extended tables are NaN.
void check_sets_used(const std::vector<int>& seq, const AmbiguitySets& sets, const char* name) {
  for (std::size_t k = 0; k < seq.size(); ++k) {
    const int code = seq[k];
    if (static_cast<std::size_t>(code) >= sets.residues &&
        sets.members[code - sets.residues].empty()) {
      throw bad_argument("argument '" + std::string(name) + "' has the ambiguity code " +
                         std::string(1, ambiguity_letters[code - sets.residues]) + " at position " +
                         std::to_string(k + 1) + ", which stands for no residue of this alphabet");
    }
  }
}

struct ModelShape {
  const char* name;
  std::vector<const char*> parameters;  // the order of `parameters`, distance first
};

const ModelShape& model_shape_arg(SEXP model) {
  static const ModelShape shapes[] = {{"TKF91", {"PAM", "Mu"}},
                                      {"TKF92", {"PAM", "Mu", "r"}},
                                      {"TKF92HG", {"PAM", "Mu", "r", "Ps", "Kf"}}};
  if (TYPEOF(model) == STRSXP && Rf_xlength(model) == 1 && STRING_ELT(model, 0) != NA_STRING) {
    const std::string wanted = CHAR(STRING_ELT(model, 0));
    for (const ModelShape& shape : shapes) {
      if (wanted == shape.name) return shape;
    }
  }
  throw bad_argument("argument 'model' must be \"TKF91\", \"TKF92\" or \"TKF92HG\"");
}

std::vector<double> parameters_arg(SEXP parameters, std::size_t count) {
  if (TYPEOF(parameters) != REALSXP || Rf_xlength(parameters) != static_cast<R_xlen_t>(count)) {
    throw bad_argument("argument 'parameters' must be a double vector of " + std::to_string(count) +
                       " values (the distance first)");
  }
  return std::vector<double>(REAL(parameters), REAL(parameters) + count);
}

}  // namespace

extern "C" SEXP zelvo_ambiguous_negloglik(SEXP model, SEXP seq1, SEXP seq2, SEXP parameters,
                                          SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                                          SEXP alphabet) {
  return run_routine([&](CallContext&) {
    const ModelShape& shape = model_shape_arg(model);
    const std::vector<double> p = parameters_arg(parameters, shape.parameters.size());
    const double L = scalar_arg(expectedLength, "expectedLength");
    matrix_ptr one_unit = substitution_matrix_arg(substModel, "substModel");
    const std::size_t n = one_unit->size1;
    vector_ptr pi = frequencies_arg(substModelBF, n, "substModelBF");
    const AmbiguitySets sets = ambiguity_sets_for_alphabet(residue_letters_arg(alphabet, n));
    const std::vector<int> a = sequence_arg(seq1, sets.size(), "seq1");
    const std::vector<int> b = sequence_arg(seq2, sets.size(), "seq2");
    check_sets_used(a, sets, "seq1");
    check_sets_used(b, sets, "seq2");
    const int len1 = static_cast<int>(a.size());
    const int len2 = static_cast<int>(b.size());

    vector_ptr pi_ext = make_vector(sets.size());
    extend_frequencies_for_ambiguity(pi.get(), sets, pi_ext.get());
    // Extends P(t) for a distance, reusing one powered plain matrix.
    matrix_ptr powered = make_matrix(n, n);
    auto extended_at = [&](double distance) {
      pam_power_or_throw(one_unit.get(), distance, powered.get());
      matrix_ptr out = make_matrix(sets.size(), sets.size());
      extend_for_ambiguity(powered.get(), pi.get(), sets, out.get());
      return out;
    };

    const double t = p[0];
    double nll = 0;
    matrix_ptr S1 = extended_at(t);
    if (shape.parameters.size() == 2) {
      nll = TKF91LikelihoodFunction(a.data(), b.data(), L, p[1], t, S1.get(), pi_ext.get(), len1,
                                    len2);
    } else if (shape.parameters.size() == 3) {
      nll = TKF92LikelihoodFunction(a.data(), b.data(), L, p[1], p[2], t, S1.get(), pi_ext.get(),
                                    len1, len2);
    } else {
      matrix_ptr S2 = extended_at(t * p[4]);
      nll = TKF92HGLikelihoodFunction(a.data(), b.data(), L, p[1], p[2], p[3], p[4], t, S1.get(),
                                      S2.get(), pi_ext.get(), len1, len2);
    }
    throw_if_gsl_error();
    std::vector<std::pair<const char*, double>> result;
    for (std::size_t k = 0; k < p.size(); ++k) result.push_back({shape.parameters[k], p[k]});
    result.push_back({"negLogLikelihood", nll});
    return named_result(result);
  });
}
