// Ambiguity codes as sets of residues. A sequencer or a curator writes B
// when a residue is D or N, Z for E or Q, J for I or L and X for any
// residue. The pair models emit residues through two tables only, the
// frequencies pi and the substitution probabilities P(t), and every emission
// is a product of one factor per residue; so a set of residues is emitted
// with the sum of its members' emissions, and both tables extend to the
// codes that stand for sets:
//
//   pi_ext(A)   = sum_{a in A} pi(a)
//   P_ext(A, B) = sum_{a in A} pi(a) sum_{b in B} P(a, b) / pi_ext(A)
//
// so that pi_ext(A) P_ext(A, B) = sum_{a in A, b in B} pi(a) P(a, b), the
// probability of the pair of sets at equilibrium. A single residue is the
// set of itself, so the leading n x n block is P, and the kernels, which
// index pi and P by residue code, take the extended tables as they are. The
// extension is linear in P for fixed pi, so the same function extends the
// derivative dP/dt.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zelvo {

// The letters that stand for sets, in the order of their codes: the code of
// ambiguity_letters[k] is n + k for an alphabet of n residues.
inline constexpr char ambiguity_letters[] = "BZJX";
inline constexpr std::size_t ambiguity_code_count = 4;

// For each extra code n + k, the residue codes (0 .. n - 1) it stands for.
// A set may be empty when the alphabet lacks all its members (a toy
// alphabet without D and N has no B); such a code stands for nothing and
// must not occur in a sequence.
struct AmbiguitySets {
  std::size_t residues = 0;               // n, the size of the plain alphabet
  std::vector<std::vector<int>> members;  // one set per extra code
  std::size_t size() const { return residues + members.size(); }
};

// The sets of B, Z, J and X over an alphabet given as its residue letters
// in code order (the model's residue order, as "ARNDCQEGHILKMFPSTWYV"),
// matched ignoring case. Throws std::invalid_argument for an empty alphabet.
AmbiguitySets ambiguity_sets_for_alphabet(const std::string& residue_letters);

// pi_ext into `out` (size n + number of sets). Throws std::invalid_argument
// when the sizes disagree.
void extend_frequencies_for_ambiguity(const gsl_vector* pi, const AmbiguitySets& sets,
                                      gsl_vector* out);

// P_ext into `out` ((n + m) x (n + m)) for P (n x n) and pi. The rows and
// columns of a code that stands for nothing are NaN. Throws
// std::invalid_argument when the sizes disagree.
void extend_for_ambiguity(const gsl_matrix* P, const gsl_vector* pi, const AmbiguitySets& sets,
                          gsl_matrix* out);

}  // namespace zelvo
