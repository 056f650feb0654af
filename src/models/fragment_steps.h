// The steps of the TKF92 fragment recursion, shared by TKF92 and TKF92HG
// (which only splits the match state by substitution class).
//
// In TKF92 the links of the birth-death process are fragments of residues
// with geometric lengths: a fragment of k residues weighs (1 - r) r^(k-1).
// The (1 - r) is paid when a fragment opens, an r for every residue that
// continues it. A state's cell at (i, j) sums all alignments of a_1..a_i
// with b_1..b_j whose last column is in that state:
//   M   a residue of a surviving ancestral fragment and its substituted copy;
//   D   a residue of an ancestral fragment that died without descendants;
//   I   a residue of an inserted fragment (behind a surviving fragment, the
//       immortal start, or a dying fragment's first replacement);
//   N   a residue of a dying ancestral fragment beside a residue of the
//       first new fragment that took its place (independent, pi(a) pi(b));
//   Na  the dying fragment is longer than its replacement: its further
//       residues, alone;
//   Nb  the replacement is longer: its further residues, alone.
// Laying the dying fragment and its first replacement side by side first
// (N), then the longer one's rest (Na or Nb), counts each pair of lengths
// once. A new fragment opens after any state (weight cM, cD, cI or cN times
// the log-sum over the predecessors), except that an insertion never follows
// a deletion: insertions behind a deleted fragment belong to the link before
// it and are written before it.
//
// Continuing a fragment reads the state's own cell one step back. In row 1
// and column 1 that cell is the start (0, 0), which is not a fragment, or a
// boundary cell that cannot continue the state, so the continuation is
// switched off there by the row flag y (0 in row 1) and the column flag z
// (0 in column 1). Each flag only ever concerns its own direction: Na steps
// down a row (y), Nb along a column (z).
#pragma once

#include <gsl/gsl_sf_log.h>
#include <gsl/gsl_sys.h>

#include <cmath>
#include <initializer_list>

#include "models/derived.h"
#include "models/tables.h"
#include "numeric/logspace.h"

namespace zelvo {

// Everything a fragment recursion derives from (L, mu, r, t), once per call.
struct FragmentQuantities {
  LinkQuantities q;
  FragmentWeights w;
  double r;
  double log_r;
  // The start's first fragment alone in one sequence: log((1 - lambda/mu)
  // lambda/mu (1 - r)) for a deletion, log(1 - r) for an insertion.
  double log_open_deletion;
  double log_one_minus_r;
  // A further residue alone in one sequence on the boundary: it continues
  // the fragment (r) or opens another one ((1 - r) lambda beta), as
  // log r + log1p((1 - r) lambda beta / r), in two algebraic forms.
  double log_extend_deletions;
  double log_extend_insertions;
};

// log(r + (1 - r) lambda beta), a further residue on the boundary, from
// its factored form log r + log1p(odds), odds = (1 - r) lambda beta / r.
// The odds overflow where r is tiny beside lambda beta (r 1e-9 at mu 1e300:
// lambda / r alone passes the largest double); the sum itself is at most 1,
// so it is taken unfactored there.
inline double log_extend_fragment(double log_r, double odds, double r, double lambda_beta) {
  if (std::isfinite(odds)) return log_r + gsl_log1p(odds);
  return std::log(r + (1 - r) * lambda_beta);
}

inline FragmentQuantities fragment_quantities(double expected_length, double mu, double r,
                                              double distance) {
  FragmentQuantities f;
  f.q = link_quantities(tkf92_birth_rate(expected_length, mu, r), mu, distance);
  f.w = fragment_weights(f.q, r);
  f.r = r;
  f.log_r = std::log(r);
  const LinkQuantities& q = f.q;
  const double ratio = q.lambda / q.mu;
  f.log_open_deletion = std::log((((1 - ratio) * q.lambda) / q.mu) * (1 - r));
  f.log_one_minus_r = gsl_log1p(-r);
  const double lambda_beta = q.lambda * q.beta;
  f.log_extend_deletions = log_extend_fragment(
      f.log_r, ((std::exp(q.log_mu_beta) * (1 - r)) / r) * q.lambda / q.mu, r, lambda_beta);
  f.log_extend_insertions =
      log_extend_fragment(f.log_r, ((q.lambda / r) * q.beta) * (1 - r), r, lambda_beta);
  return f;
}

// The boundary lines start from the start cell alone: D(1, 0) is
// E0 + log(cD pi(a_1)) and I(0, 1) is E0 + log(cI pi(b_1)), in these forms.
inline double first_deletion(const FragmentQuantities& f, double log_pi_a) {
  return log_pi_a + f.log_open_deletion + f.q.log_one_minus_lambda_beta + f.q.log_mu_beta;
}

inline double first_insertion(const FragmentQuantities& f, double log_pi_b) {
  return log_pi_b + f.log_one_minus_r + f.q.log_one_minus_ratio + f.q.log_lambda +
         f.q.log_one_minus_lambda_beta + f.q.log_beta;
}

// The row and column flags of cell (i, j).
inline double row_flag(int i) { return i == 1 ? 0.0 : 1.0; }
inline double column_flag(int j) { return j == 1 ? 0.0 : 1.0; }

// One state's step into a cell before its emission:
//   log( open * sum_k exp(x_k - p) + extend * exp(own - p) ) + p,
// p the log-sum-exp pivot of the predecessors xs, `own` the state's own
// cell one step back (one of xs, or below them). With no possible
// predecessor (p = -inf) the step is impossible: -inf, never the NaN of
// -inf - -inf (NaN only if a predecessor was NaN).
inline double open_or_extend(double open, std::initializer_list<double> xs, double extend,
                             double own) {
  const double p = lse_pivot(xs);
  double impossible;
  if (lse_all_impossible(xs, p, &impossible)) return impossible;
  return std::log(open * lse_sum(xs, p) + extend * std::exp(own - p)) + p;
}

// The predecessors' values at one cell, for the lists of the recursion:
// "all six" (a new fragment may follow any state) and "the five" (an
// insertion never follows a deletion).
struct FragmentCell {
  double M, D, I, N, Na, Nb;
};

// Deletion D(i, j) from the cell above (i-1, j).
inline double deletion_step(const FragmentQuantities& f, const FragmentCell& up, double y,
                            double log_pi_a) {
  return open_or_extend(f.w.cD, {up.M, up.D, up.I, up.N, up.Na, up.Nb}, f.r * y, up.D) + log_pi_a;
}

// Insertion I(i, j) from the cell to the left (i, j-1).
inline double insertion_step(const FragmentQuantities& f, const FragmentCell& left, double z,
                             double log_pi_b) {
  if (!is_finite(left.M) && !is_finite(left.I) && !is_finite(left.N) && !is_finite(left.Na) &&
      !is_finite(left.Nb)) {
    return neg_inf;
  }
  return open_or_extend(f.w.cI, {left.M, left.I, left.N, left.Na, left.Nb}, f.r * z, left.I) +
         log_pi_b;
}

// Replacement N(i, j) from the diagonal cell (i-1, j-1): a_i and the new
// b_j side by side, both fragments opening (cN) or both continuing (r r).
inline double replacement_step(const FragmentQuantities& f, const FragmentCell& diag, double y,
                               double z, double log_pi_a, double log_pi_b) {
  return open_or_extend(f.w.cN, {diag.M, diag.D, diag.I, diag.N, diag.Na, diag.Nb},
                        f.r * f.r * y * z, diag.N) +
         log_pi_b + log_pi_a;
}

// Na(i, j) from the cell above: the dying fragment continues past its
// replacement.
inline double replacement_deletion_step(const FragmentQuantities& f, const FragmentCell& up,
                                        double y, double log_pi_a) {
  if (!is_finite(up.N) && !is_finite(up.Na)) return neg_inf;
  return lse({up.N, up.Na}) + f.log_r + log_pi_a + std::log(y);
}

// Nb(i, j) from the cell to the left: the replacement continues past the
// dying fragment.
inline double replacement_insertion_step(const FragmentQuantities& f, const FragmentCell& left,
                                         double z, double log_pi_b) {
  if (!is_finite(left.N) && !is_finite(left.Nb)) return neg_inf;
  return lse({left.N, left.Nb}) + f.log_r + log_pi_b + std::log(z);
}

// Column 0 and row 0 of a fragment model's tables: the residues of seq1 all
// deleted in fragments, the residues of seq2 all inserted at the immortal
// start. Only cells that exist are written, so an empty sequence needs no
// special case. `clear(i, j, keep_D, keep_I)` sets a cell's other tables
// to -inf.
template <class Tables, class Inputs, class Clear>
void fill_fragment_boundaries(Tables& t, const FragmentQuantities& f, const Inputs& in,
                              Clear clear) {
  double deletions = 0;
  for (int i = 1; i <= in.len1; ++i) {
    const double log_pi_a = std::log(freq(in.pi, in.seq1[i - 1]));
    clear(i, 0, true, false);
    if (i == 1) {
      t.D(1, 0) = first_deletion(f, log_pi_a);
    } else {
      deletions += log_pi_a + f.log_extend_deletions;
      t.D(i, 0) = t.D(1, 0) + deletions;
    }
  }
  double insertions = 0;
  for (int j = 1; j <= in.len2; ++j) {
    const double log_pi_b = std::log(freq(in.pi, in.seq2[j - 1]));
    clear(0, j, false, true);
    if (j == 1) {
      t.I(0, 1) = first_insertion(f, log_pi_b);
    } else {
      insertions += log_pi_b + f.log_extend_insertions;
      t.I(0, j) = t.I(0, 1) + insertions;
    }
  }
}

// The six combined states of a cell of a fragment model's tables.
template <class Tables>
FragmentCell table_cell(const Tables& t, int i, int j) {
  return FragmentCell{t.M(i, j), t.D(i, j), t.I(i, j), t.N(i, j), t.Na(i, j), t.Nb(i, j)};
}

// The interior states other than the match, the same in both fragment
// models: delete and replacement-delete from the cell above, insert and
// replacement-insert from the cell to the left (already done in this row),
// replacement from the diagonal.
template <class Tables>
void fill_unmatched_steps(Tables& t, const FragmentQuantities& f, int i, int j, double y,
                          double z, double log_pi_a, double log_pi_b) {
  const FragmentCell diag = table_cell(t, i - 1, j - 1);
  const FragmentCell up = table_cell(t, i - 1, j);
  t.D(i, j) = deletion_step(f, up, y, log_pi_a);
  t.I(i, j) = insertion_step(f, table_cell(t, i, j - 1), z, log_pi_b);
  t.N(i, j) = replacement_step(f, diag, y, z, log_pi_a, log_pi_b);
  t.Na(i, j) = replacement_deletion_step(f, up, y, log_pi_a);
  t.Nb(i, j) = replacement_insertion_step(f, table_cell(t, i, j - 1), z, log_pi_b);
}

// Termination: the pair ends in any of the six states.
template <class Tables>
double fragment_negloglik(const Tables& t, int len1, int len2) {
  const FragmentCell end = table_cell(t, len1, len2);
  return -lse({end.M, end.D, end.I, end.N, end.Na, end.Nb});
}

}  // namespace zelvo
