/*
 * Turns the ambiguity letters into lists of residue codes, then widens the frequencies and the
 * substitution matrix so that a set's code indexes them just as a residue's does. The sets are
 * built once from the alphabet and passed to both extension functions, which must receive tables
 * in that same residue order. Plain residues keep codes 0 to n - 1 and the sets follow in the
 * order they were added. Sizes are checked before anything is written, so a throw leaves the
 * output untouched.
 */
#include "matrix/ambiguity.h"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace zelvo {

namespace {

int code_of_letter(const std::string& residue_letters, char letter) {
  // toupper is undefined for negative values, hence the cast to unsigned char.
  const char wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (std::size_t k = 0; k < residue_letters.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(residue_letters[k])) == wanted) {
      return static_cast<int>(k);
    }
  }
  // Absence is an ordinary result: present() drops the letter, so a set can shrink or end up
  // empty.
  return -1;
}

// The members of a set that the alphabet has.
std::vector<int> present(const std::string& residue_letters, const char* letters) {
  std::vector<int> codes;
  for (const char* c = letters; *c != '\0'; ++c) {
    const int code = code_of_letter(residue_letters, *c);
    if (code >= 0) codes.push_back(code);
  }
  return codes;
}

void check_sizes(std::size_t n, std::size_t pi_size, const AmbiguitySets& sets) {
  if (n == 0 || n != sets.residues || pi_size != n) {
    throw std::invalid_argument(
        "ambiguity extension: the matrix, the frequencies and the ambiguity sets must be over "
        "one alphabet of " +
        std::to_string(sets.residues) + " residues");
  }
}

}  // namespace

AmbiguitySets ambiguity_sets_for_alphabet(const std::string& residue_letters) {
  if (residue_letters.empty()) {
    throw std::invalid_argument("ambiguity sets: the alphabet is empty");
  }
  AmbiguitySets sets;
  sets.residues = residue_letters.size();
  // The order of these pushes must match ambiguity_letters, and an empty set is still pushed, or
  // later codes would shift. With "ARNDCQEGHILKMFPSTWYV", B is code 20 and holds {3, 2}, while X
  // is code 23.
  sets.members.push_back(present(residue_letters, "DN"));  // B
  sets.members.push_back(present(residue_letters, "EQ"));  // Z
  sets.members.push_back(present(residue_letters, "IL"));  // J
  std::vector<int> any(sets.residues);                     // X
  for (std::size_t a = 0; a < sets.residues; ++a) any[a] = static_cast<int>(a);
  sets.members.push_back(any);
  return sets;
}

void extend_frequencies_for_ambiguity(const gsl_vector* pi, const AmbiguitySets& sets,
                                      gsl_vector* out) {
  check_sizes(pi->size, pi->size, sets);
  if (out->size != sets.size()) {
    throw std::invalid_argument("ambiguity extension: the output frequencies must have " +
                                std::to_string(sets.size()) + " entries");
  }
  const std::size_t n = sets.residues;
  for (std::size_t a = 0; a < n; ++a) gsl_vector_set(out, a, gsl_vector_get(pi, a));
  // An empty set gets frequency 0 here, whereas its matrix cells become NaN.
  for (std::size_t k = 0; k < sets.members.size(); ++k) {
    double total = 0;
    for (int a : sets.members[k]) total += gsl_vector_get(pi, a);
    gsl_vector_set(out, n + k, total);
  }
}

void extend_for_ambiguity(const gsl_matrix* P, const gsl_vector* pi, const AmbiguitySets& sets,
                          gsl_matrix* out) {
  if (P->size1 != P->size2) {
    throw std::invalid_argument("ambiguity extension: the matrix must be square");
  }
  check_sizes(P->size1, pi->size, sets);
  const std::size_t n = sets.residues;
  const std::size_t size = sets.size();
  if (out->size1 != size || out->size2 != size) {
    throw std::invalid_argument("ambiguity extension: the output matrix must be " +
                                std::to_string(size) + " x " + std::to_string(size));
  }
  // A residue or a set as a list of residue codes, so that one double sum
  // covers the four kinds of cell (residue or set, as ancestor and as
  // descendant).
  std::vector<std::vector<int>> set_of_code(size);
  for (std::size_t a = 0; a < n; ++a) set_of_code[a] = {static_cast<int>(a)};
  for (std::size_t k = 0; k < sets.members.size(); ++k) set_of_code[n + k] = sets.members[k];

  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t A = 0; A < size; ++A) {
    const std::vector<int>& ancestors = set_of_code[A];
    double pi_A = 0;
    for (int a : ancestors) pi_A += gsl_vector_get(pi, a);
    for (std::size_t B = 0; B < size; ++B) {
      const std::vector<int>& descendants = set_of_code[B];
      if (ancestors.empty() || descendants.empty()) {
        gsl_matrix_set(out, A, B, nan);
        continue;
      }
      // The general formula would multiply and divide by pi(a), which can alter the last bit.
      if (A < n && B < n) {
        // Plain residues: P itself, bit for bit.
        gsl_matrix_set(out, A, B, gsl_matrix_get(P, A, B));
        continue;
      }
      double joint = 0;  // sum over a in A, b in B of pi(a) P(a, b)
      for (int a : ancestors) {
        double to_set = 0;
        for (int b : descendants) to_set += gsl_matrix_get(P, a, b);
        joint += gsl_vector_get(pi, a) * to_set;
      }
      // Dividing by pi_A makes the joint sum conditional on the ancestor set. With pi(D) = 0.06,
      // pi(N) = 0.04, P(D, b) = 0.1 and P(N, b) = 0.2, the cell (B, b) is (0.006 + 0.008) / 0.1 =
      // 0.14.
      gsl_matrix_set(out, A, B, joint / pi_A);
    }
  }
}

}  // namespace zelvo
