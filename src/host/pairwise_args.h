// The arguments shared by the routines that work on many pairs of a set:
// the sequence list, the pairs as two index vectors, the thread count and
// the expected length.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <vector>

#include "estimation/pairwise.h"
#include "matrix/ambiguity.h"

namespace zelvo {
namespace host {

double positive_arg(SEXP x, const char* name);
int threads_arg(SEXP x);
// A list of residue code vectors over an alphabet of `residues` codes, and
// with `sets` also the ambiguity codes after them (each standing for some
// residue of the alphabet).
std::vector<std::vector<int>> sequences_arg(SEXP x, std::size_t residues,
                                            const AmbiguitySets* sets = nullptr);
// 0-based pair indices into the sequence list.
std::vector<PairJob> jobs_arg(SEXP first, SEXP second, std::size_t n_sequences);
// Views of the code vectors, which must outlive them.
std::vector<SequenceCodes> sequence_views(const std::vector<std::vector<int>>& codes);

}  // namespace host
}  // namespace zelvo
