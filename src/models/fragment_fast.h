// The fast forward kernel of the fragment models, TKF92 and TKF92HG, in
// scaled probabilities over two rolling rows (fragment_fast.cpp). TKF92 is
// the one-class case of TKF92HG's recursion, so both share this kernel and
// differ only in their match step's weights and matrices.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <functional>
#include <vector>

#include "models/fragment_steps.h"
#include "models/tkf92.h"
#include "models/tkf92hg.h"

namespace zelvo {

// Working memory: two rows of scaled cells, the boundary lines in log
// space and the step weights of the current inputs. An estimator keeps one
// for all its evaluations; once grown to the pair it allocates nothing.
struct FragmentWorkspace {
  struct Row {
    std::vector<double> sum;  // all six states of the cell
    std::vector<double> M1, M2, D, N, Na;
    std::vector<double> exponent;  // per cell, or per block of columns
  };
  Row rows[2];
  std::vector<double> first_column, first_row;  // log D(i, 0), log I(0, j)
  std::vector<double> pi_b;                      // pi(b_j)
  // Per residue code of seq1, per column j: pi(a) S1(a, b_j), pi(a) S2(a, b_j)
  // and pi(a) pi(b_j).
  std::vector<double> emit_match1, emit_match2, emit_replace;
  // The same in odds for the block-scaled kernel: S1(a, b_j) / pi(b_j) and
  // S2(a, b_j) / pi(b_j).
  std::vector<double> odds_match1, odds_match2;
  std::vector<double> odds_table;  // both classes' odds weights per pair of codes
  std::vector<int> slot_of_code, codes;
  // The caller's check between rows (row_check.h); null: none.
  const std::function<void()>* between_rows = nullptr;
};

// One evaluation of the fragment recursion. With S2 null it is TKF92 (one
// class opening with weight open1); otherwise TKF92HG, class k opening with
// open_k and emitting along S_k.
struct FragmentProblem {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  const FragmentQuantities* f;
  const gsl_matrix* S1;
  const gsl_matrix* S2;
  double open1, open2;
  const gsl_vector* pi;
};

// Writes the negative log-likelihood and returns true, or returns false
// when the inputs hold something the scaled arithmetic cannot carry exactly
// (an empty sequence, NaN, a negative weight, a weight below 2^-450); the
// caller then runs its reference recursion, which defines those results.
// It runs the block-scaled kernel where the range allows and the
// cell-scaled one elsewhere (fragment_paths.h).
bool fragment_fast(const FragmentProblem& problem, FragmentWorkspace& work, double* negloglik);

double tkf92_fast(const Tkf92Inputs& in, FragmentWorkspace& work);
double tkf92hg_fast(const Tkf92hgInputs& in, FragmentWorkspace& work);

}  // namespace zelvo
