// The pair models' transition and emission weights, from the same derived
// quantities as the likelihood recursions (derived.h, fragment_steps.h), so
// that the forward pass over this description gives the likelihood of the
// model's own kernel.
#include "models/pair_hmm.h"

#include <cmath>
#include <initializer_list>

#include "models/derived.h"
#include "models/fragment_steps.h"
#include "models/tables.h"

namespace zelvo {

namespace {

PairHmm empty_hmm(const HmmPair& pair, int n_states, double log_start, std::size_t alphabet) {
  PairHmm hmm;
  hmm.n_states = n_states;
  hmm.log_start = log_start;
  hmm.alphabet = static_cast<int>(alphabet);
  hmm.seq1 = pair.seq1;
  hmm.seq2 = pair.seq2;
  hmm.len1 = pair.len1;
  hmm.len2 = pair.len2;
  for (int from = 0; from <= max_hmm_states; ++from) {
    for (int to = 0; to < max_hmm_states; ++to) {
      hmm.open[from][to] = 0;
      hmm.extend[from][to] = 0;
    }
  }
  for (int s = 0; s < max_hmm_states; ++s) hmm.flags[s] = Flags::none;
  return hmm;
}

void define_state(PairHmm& hmm, int s, Emission emission, ColumnKind kind, Flags flags) {
  hmm.emission[s] = emission;
  hmm.kind[s] = kind;
  hmm.flags[s] = flags;
}

// Opening weight `w` into `to` from each of `from` (state indices; the
// start is always among the predecessors of an opening step).
void open_from(PairHmm& hmm, int to, double w, std::initializer_list<int> from) {
  for (int s : from) hmm.open[s][to] = w;
  hmm.open[hmm.start()][to] = w;
}

// pi(a) S(a, b) * factor for every pair of codes.
std::vector<double> substitution_emission(const gsl_matrix* S, const gsl_vector* pi,
                                          double factor) {
  const std::size_t n = S->size1;
  std::vector<double> e(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      e[a * n + b] = freq(pi, static_cast<int>(a)) *
                     subst(S, static_cast<int>(a), static_cast<int>(b)) * factor;
    }
  }
  return e;
}

// pi(a) pi(b) * factor: two residues unrelated by descent.
std::vector<double> independent_emission(const gsl_vector* pi, std::size_t n, double factor) {
  std::vector<double> e(n * n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      e[a * n + b] = freq(pi, static_cast<int>(a)) * freq(pi, static_cast<int>(b)) * factor;
    }
  }
  return e;
}

std::vector<double> single_emission(const gsl_vector* pi, std::size_t n) {
  std::vector<double> e(n);
  for (std::size_t a = 0; a < n; ++a) e[a] = freq(pi, static_cast<int>(a));
  return e;
}

// The states the two fragment models share, after their match states
// (indices `first` ..): D, I, N, Na, Nb. `matches` are the match states.
void define_fragment_states(PairHmm& hmm, const FragmentQuantities& f, int first,
                            std::initializer_list<int> matches, const gsl_vector* pi,
                            std::size_t n) {
  const int D = first, I = first + 1, N = first + 2, Na = first + 3, Nb = first + 4;
  define_state(hmm, D, Emission::first, ColumnKind::deletion, Flags::row);
  define_state(hmm, I, Emission::second, ColumnKind::insertion, Flags::column);
  define_state(hmm, N, Emission::pair, ColumnKind::replacement, Flags::both);
  // The longer of a dying fragment and its replacement continues alone:
  // Na down a row (switched off in row 1), Nb along a column (column 1).
  define_state(hmm, Na, Emission::first, ColumnKind::deletion, Flags::row);
  define_state(hmm, Nb, Emission::second, ColumnKind::insertion, Flags::column);
  std::vector<int> all(matches);
  for (int s : {D, I, N, Na, Nb}) all.push_back(s);
  for (int s : all) {
    hmm.open[s][D] = f.w.cD;
    hmm.open[s][N] = f.w.cN;
    if (s != D) hmm.open[s][I] = f.w.cI;  // an insertion never follows a deletion
  }
  hmm.open[hmm.start()][D] = f.w.cD;
  hmm.open[hmm.start()][I] = f.w.cI;
  hmm.open[hmm.start()][N] = f.w.cN;
  hmm.extend[D][D] = f.r;
  hmm.extend[I][I] = f.r;
  hmm.extend[N][N] = f.r * f.r;
  hmm.extend[N][Na] = f.r;
  hmm.extend[Na][Na] = f.r;
  hmm.extend[N][Nb] = f.r;
  hmm.extend[Nb][Nb] = f.r;
  hmm.emit[D] = single_emission(pi, n);
  hmm.emit[I] = single_emission(pi, n);
  hmm.emit[N] = independent_emission(pi, n, 1.0);
  hmm.emit[Na] = single_emission(pi, n);
  hmm.emit[Nb] = single_emission(pi, n);
}

}  // namespace

PairHmm tkf91_hmm(const HmmPair& pair, double expected_length, double mu, double distance,
                  const gsl_matrix* S) {
  const LinkQuantities q = link_quantities(tkf91_birth_rate(expected_length, mu), mu, distance);
  const std::size_t n = S->size1;
  enum { H, R, D, I };
  PairHmm hmm = empty_hmm(pair, 4, q.E0, n);
  hmm.layout = HmmLayout::tkf91;
  define_state(hmm, H, Emission::pair, ColumnKind::homologous, Flags::none);
  define_state(hmm, R, Emission::pair, ColumnKind::replacement, Flags::none);
  define_state(hmm, D, Emission::first, ColumnKind::deletion, Flags::none);
  define_state(hmm, I, Emission::second, ColumnKind::insertion, Flags::none);
  const double ratio = std::exp(q.log_ratio);
  // Each residue of seq1 contributes lambda/mu; it then leaves no
  // descendant (mu beta), or its surviving copy (pH S) or a new residue
  // (pN pi); each further residue behind it is an insertion (lambda beta).
  open_from(hmm, D, ratio * std::exp(q.log_mu_beta), {H, R, D, I});
  open_from(hmm, H, ratio, {H, R, D, I});
  open_from(hmm, R, ratio, {H, R, D, I});
  open_from(hmm, I, std::exp(q.log_lambda_beta), {H, R, I});
  hmm.emit[H] = substitution_emission(S, pair.pi, q.pH);
  hmm.emit[R] = independent_emission(pair.pi, n, q.pN);
  hmm.emit[D] = single_emission(pair.pi, n);
  hmm.emit[I] = single_emission(pair.pi, n);
  return hmm;
}

PairHmm tkf92_hmm(const HmmPair& pair, double expected_length, double mu, double r, double distance,
                  const gsl_matrix* S) {
  const FragmentQuantities f = fragment_quantities(expected_length, mu, r, distance);
  const std::size_t n = S->size1;
  enum { M, D, I, N, Na, Nb };
  PairHmm hmm = empty_hmm(pair, 6, f.q.E0, n);
  hmm.layout = HmmLayout::tkf92;
  define_state(hmm, M, Emission::pair, ColumnKind::homologous, Flags::both);
  define_fragment_states(hmm, f, D, {M}, pair.pi, n);
  open_from(hmm, M, f.w.cM, {M, D, I, N, Na, Nb});
  hmm.extend[M][M] = f.r;
  hmm.emit[M] = substitution_emission(S, pair.pi, 1.0);
  return hmm;
}

PairHmm tkf92hg_hmm(const HmmPair& pair, double expected_length, double mu, double r, double Ps,
                    double distance, const gsl_matrix* S1, const gsl_matrix* S2) {
  const FragmentQuantities f = fragment_quantities(expected_length, mu, r, distance);
  const std::size_t n = S1->size1;
  enum { M1, M2, D, I, N, Na, Nb };
  PairHmm hmm = empty_hmm(pair, 7, f.q.E0, n);
  hmm.layout = HmmLayout::tkf92hg;
  define_state(hmm, M1, Emission::pair, ColumnKind::homologous, Flags::both);
  define_state(hmm, M2, Emission::pair, ColumnKind::homologous, Flags::both);
  define_fragment_states(hmm, f, D, {M1, M2}, pair.pi, n);
  // A new surviving fragment picks its class whatever closed before it; a
  // continuing one keeps its class.
  open_from(hmm, M1, Ps * f.w.cM, {M1, M2, D, I, N, Na, Nb});
  open_from(hmm, M2, f.w.cM * (1 - Ps), {M1, M2, D, I, N, Na, Nb});
  hmm.extend[M1][M1] = f.r;
  hmm.extend[M2][M2] = f.r;
  hmm.emit[M1] = substitution_emission(S1, pair.pi, 1.0);
  hmm.emit[M2] = substitution_emission(S2, pair.pi, 1.0);
  return hmm;
}

}  // namespace zelvo
