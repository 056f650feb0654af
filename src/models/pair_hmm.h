// The three pair models as one pair hidden Markov model, for the
// algorithms that need the states themselves rather than the total: the
// posterior probabilities of aligned residues, the most probable path and
// paths drawn from the posterior.
//
// A state emits a residue pair (a_i, b_j) from cell (i-1, j-1), a residue
// a_i of seq1 alone from (i-1, j), or b_j of seq2 alone from (i, j-1). Cell
// (0, 0) holds only the start, the probability E0 of two empty sequences.
// Every step of the likelihood recursions is a weighted sum over the states
// of one predecessor cell,
//   P_s(i, j) = e_s(i, j) * sum_{s'} w(s' -> s) P_{s'}(pred),
// and the weight of a step is an opening part, paid from any allowed
// predecessor, plus a continuation part, paid only from the listed ones and
// switched off in row 1 (the row flag y) and column 1 (the column flag z),
// where the predecessor is the start or a boundary cell that cannot be
// continued (see fragment_steps.h). Written this way, the same tables serve
// sums (the forward and backward passes) and maxima (the most probable path).
//
// The states and which of them are homologous:
//   TKF91   H  a_i and its surviving, substituted copy b_j (homologous)
//           R  a_i died and b_j is its first new descendant
//           D  a_i left no descendant, I  b_j inserted
//   (the TKF91 match table is H + R: the two share every transition and
//   differ only in their emission, pH S(a, b) against pN pi(b));
//   TKF92   M (homologous), D, I, N, Na, Nb as in fragment_steps.h;
//   TKF92HG M1 and M2, the two classes of surviving fragments (both
//           homologous), then D, I, N, Na, Nb.
// The residues of a non-homologous pair state (R, N) are not related by
// descent: for alignment purposes a_i is deleted and b_j inserted.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <vector>

namespace zelvo {

enum class Emission { pair, first, second };

// Which flags switch a state's continuation part off.
enum class Flags { none, row, column, both };

constexpr int max_hmm_states = 8;

// What a path step means for the alignment of the two sequences.
enum class ColumnKind { homologous = 0, replacement = 1, deletion = 2, insertion = 3 };

// Which model's states an HMM holds, in the order the builders below give
// them, so that the passes written for that model can take it.
enum class HmmLayout { generic, tkf91, tkf92, tkf92hg };

struct PairHmm {
  HmmLayout layout = HmmLayout::generic;
  int n_states = 0;  // the states proper; index n_states stands for the start
  Emission emission[max_hmm_states];
  ColumnKind kind[max_hmm_states];
  Flags flags[max_hmm_states];
  // Transition weights from state `from` (0 .. n_states, the start last) to
  // state `to`: open[from][to] always, extend[from][to] times the target
  // cell's flags.
  double open[max_hmm_states + 1][max_hmm_states];
  double extend[max_hmm_states + 1][max_hmm_states];
  double log_start;  // E0

  // Emission probabilities by residue code: pair states alphabet x alphabet
  // (row: the code of seq1), single-residue states one value per code.
  int alphabet = 0;
  std::vector<double> emit[max_hmm_states];

  const int* seq1 = nullptr;
  const int* seq2 = nullptr;
  int len1 = 0;
  int len2 = 0;

  int start() const { return n_states; }
};

// The weight of the step from `from` into `to` at target cell (i, j).
inline double step_weight(const PairHmm& hmm, int from, int to, int i, int j) {
  const double y = i == 1 ? 0.0 : 1.0;
  const double z = j == 1 ? 0.0 : 1.0;
  double flag = 1;
  switch (hmm.flags[to]) {
    case Flags::none:
      break;
    case Flags::row:
      flag = y;
      break;
    case Flags::column:
      flag = z;
      break;
    case Flags::both:
      flag = y * z;
      break;
  }
  return hmm.open[from][to] + hmm.extend[from][to] * flag;
}

// The emission probability of state s at cell (i, j) (i, j >= 1 as needed).
inline double emission_at(const PairHmm& hmm, int s, int i, int j) {
  switch (hmm.emission[s]) {
    case Emission::pair:
      return hmm
          .emit[s][static_cast<std::size_t>(hmm.seq1[i - 1]) * hmm.alphabet + hmm.seq2[j - 1]];
    case Emission::first:
      return hmm.emit[s][hmm.seq1[i - 1]];
    case Emission::second:
    default:
      return hmm.emit[s][hmm.seq2[j - 1]];
  }
}

// The cell a state's step comes from.
inline void predecessor_cell(const PairHmm& hmm, int s, int i, int j, int* pi, int* pj) {
  *pi = hmm.emission[s] == Emission::second ? i : i - 1;
  *pj = hmm.emission[s] == Emission::first ? j : j - 1;
}

// The models' parameters, in the order distance, mu, r, Ps, Kf (the first
// 2, 3 or 5 used).
struct HmmPair {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  const gsl_vector* pi;
};

PairHmm tkf91_hmm(const HmmPair& pair, double expected_length, double mu, double distance,
                  const gsl_matrix* S);
PairHmm tkf92_hmm(const HmmPair& pair, double expected_length, double mu, double r, double distance,
                  const gsl_matrix* S);
PairHmm tkf92hg_hmm(const HmmPair& pair, double expected_length, double mu, double r, double Ps,
                    double distance, const gsl_matrix* S1, const gsl_matrix* S2);

}  // namespace zelvo
