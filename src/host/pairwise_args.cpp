/*
 * Checks and converts the arguments for work on many pairs: sequences become vectors of codes, and
 * the two index vectors become jobs that refer to them by position. The sequences come first,
 * since jobs_arg needs their number to check the indices.
 */
#include "host/pairwise_args.h"

#include <cmath>
#include <string>

#include "host/convert.h"

namespace zelvo {
namespace host {

double positive_arg(SEXP x, const char* name) {
  const double v = scalar_arg(x, name);
  // The negated comparison catches NaN as well as zero and negatives; isfinite is left to refuse
  // +Inf.
  if (!(v > 0) || !std::isfinite(v)) {
    throw bad_argument(std::string("argument '") + name + "' must be positive and finite");
  }
  return v;
}

int threads_arg(SEXP x) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || Rf_xlength(x) != 1) {
    throw bad_argument("argument 'threads' must be a single number");
  }
  const double v = Rf_asReal(x);
  // The range is tested before the cast, which is undefined for a double that does not fit an int.
  // A value such as 2.5 then fails because its cast gives 2.
  if (!(v >= 1) || v > 4096 || v != static_cast<int>(v)) {
    throw bad_argument("argument 'threads' must be a whole number from 1 to 4096");
  }
  return static_cast<int>(v);
}

std::vector<std::vector<int>> sequences_arg(SEXP x, std::size_t residues,
                                            const AmbiguitySets* sets) {
  if (TYPEOF(x) != VECSXP) throw bad_argument("argument 'sequences' must be a list");
  // With sets, their size replaces `residues` as the code limit, and check_sets_used then refuses
  // codes whose set is empty.
  const std::size_t codes = sets ? sets->size() : residues;
  std::vector<std::vector<int>> out(static_cast<std::size_t>(Rf_xlength(x)));
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::string name = "sequences[[" + std::to_string(k + 1) + "]]";
    out[k] = sequence_arg(VECTOR_ELT(x, static_cast<R_xlen_t>(k)), codes, name.c_str());
    if (sets) check_sets_used(out[k], *sets, name.c_str());
  }
  return out;
}

std::vector<PairJob> jobs_arg(SEXP first, SEXP second, std::size_t n_sequences) {
  if (TYPEOF(first) != INTSXP || TYPEOF(second) != INTSXP ||
      Rf_xlength(first) != Rf_xlength(second)) {
    throw bad_argument("arguments 'first' and 'second' must be integer vectors of one length");
  }
  std::vector<PairJob> jobs(static_cast<std::size_t>(Rf_xlength(first)));
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const int a = INTEGER_ELT(first, static_cast<R_xlen_t>(k));
    const int b = INTEGER_ELT(second, static_cast<R_xlen_t>(k));
    // Indices count from 0, so with 3 sequences 2 is the last one accepted, while the message
    // numbers pairs from 1 as R does. A pair of a sequence with itself passes.
    const auto in_range = [&](int i) {
      return i != NA_INTEGER && i >= 0 && static_cast<std::size_t>(i) < n_sequences;
    };
    if (!in_range(a) || !in_range(b)) {
      throw bad_argument("pair " + std::to_string(k + 1) + " has a sequence index outside 0.." +
                         std::to_string(n_sequences - 1));
    }
    jobs[k] = PairJob{a, b};
  }
  return jobs;
}

std::vector<SequenceCodes> sequence_views(const std::vector<std::vector<int>>& codes) {
  std::vector<SequenceCodes> views;
  views.reserve(codes.size());
  for (const std::vector<int>& c : codes) {
    views.push_back(SequenceCodes{c.data(), static_cast<int>(c.size())});
  }
  return views;
}

}  // namespace host
}  // namespace zelvo
