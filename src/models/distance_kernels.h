// The likelihood of a pair with its first two derivatives in the distance,
// as a Newton fit of the distance asks for them at every step, in the form
// of the value kernels: block-scaled odds (block_scaled.h), rows of plain
// arrays, the insert recurrence four columns to a vector.
//
// Every step weight w of the recursion depends on the distance; so does
// every cell value X. Carried as a value with its first two derivatives
// (X, X', X''), a step X = w Y reads
//   X = w Y,   X' = w Y' + w' Y,   X'' = w Y'' + 2 w' Y' + w'' Y,
// linear in the cell values again: the derivative rows obey the value
// row's recurrences with the same weight w, fed by what the lower orders
// bring. So the insert recurrence along a row is three first-order
// recurrences with the one multiplier ki, each scanned as the value kernel
// scans its own. The derivatives share their cell's block exponent (the
// derivative of m 2^e with e held), and the ratios X'/X, X''/X that the
// fit needs do not see it.
//
// The reference beside it is the recursion of differentiated_recursions.h
// at Taylor2 (one exponent per cell), which the pair evaluator falls back to
// when an input is outside what the block kernel carries exactly.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <functional>
#include <vector>

#include "models/kernel_path.h"
#include "models/link_forms.h"
#include "numeric/dual.h"

namespace zelvo {

// TKF91 at distance t: the link quantities with their derivatives in t
// (link_forms at Taylor2 seeded in t), P(t) with its first two
// derivatives, and the frequencies.
struct Tkf91DistanceInputs {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  const LinkForms<Taylor2>* q;
  const gsl_matrix* P;
  const gsl_matrix* dP;
  const gsl_matrix* ddP;
  const gsl_vector* pi;
};

// minus the log-likelihood, and its first and second derivatives in t.
struct DistanceDerivativesOfPair {
  double negloglik;
  double first;
  double second;
};

// Two rows of values and derivatives with their block exponents, and the
// match weights in odds per residue code of seq1. Once grown to a pair it
// allocates nothing.
struct DistanceWorkspace {
  struct Row {
    std::vector<double> t0, t1, t2;  // T, T', T'' per column
    std::vector<double> exponent;    // per block
  };
  Row rows[2];
  std::vector<double> match0, match1, match2;  // km, km', km'' per code slot, per column
  std::vector<double> code_table;              // the same per pair of codes
  std::vector<int> slot_of_code, codes;
  // The caller's check between rows (row_check.h); null: none.
  const std::function<void()>* between_rows = nullptr;
};

// The fragment models at distance t: the step weights with their
// derivatives in t (fragment_forms at Taylor2 seeded in t), the openings of
// the classes, and per class k the matrix P(c_k t) with its derivatives in
// its own argument: those in t are c_k P'(c_k t) and c_k^2 P''(c_k t), with
// c_1 = 1 and c_2 = class2_rate (Kf in TKF92HG). With P2 null it is TKF92.
struct FragmentDistanceInputs {
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
  const FragmentForms<Taylor2>* f;
  Taylor2 open1, open2;
  const gsl_matrix* P1;
  const gsl_matrix* dP1;
  const gsl_matrix* ddP1;
  const gsl_matrix* P2;
  const gsl_matrix* dP2;
  const gsl_matrix* ddP2;
  double class2_rate;
  const gsl_vector* pi;
};

// Two rows of the six states' values and derivatives, and the match
// weights of both classes in odds.
struct FragmentDistanceWorkspace {
  struct Row {
    // per order 0, 1, 2: S6 (in the first pass the part of S5 fed by the
    // row above), M1, M2, D, N, Na
    std::vector<double> sum[3], M1[3], M2[3], D[3], N[3], Na[3];
    std::vector<double> exponent;  // per block
  };
  Row rows[2];
  std::vector<double> match1[3], match2[3];  // per code slot, per column
  std::vector<double> code_table1, code_table2;  // the same per pair of codes
  std::vector<int> slot_of_code, codes;
  // The caller's check between rows (row_check.h); null: none.
  const std::function<void()>* between_rows = nullptr;
};

bool fragment_distance_block_scaled(const FragmentDistanceInputs& in,
                                    FragmentDistanceWorkspace& work, KernelPath path,
                                    DistanceDerivativesOfPair* out);

// The reference: fragment_forward at Taylor2 over the same inputs.
DistanceDerivativesOfPair fragment_distance_reference(const FragmentDistanceInputs& in);

// The block-scaled kernel on the given path. False, with nothing written,
// when the inputs or the range along a block are outside what it carries
// exactly (the caller then runs the reference).
bool tkf91_distance_block_scaled(const Tkf91DistanceInputs& in, DistanceWorkspace& work,
                                 KernelPath path, DistanceDerivativesOfPair* out);

// The reference: tkf91_forward at Taylor2 over the same inputs in
// probabilities. Non-finite where that recursion's one scale per cell does
// not hold (the evaluator then widens its numbers).
DistanceDerivativesOfPair tkf91_distance_reference(const Tkf91DistanceInputs& in);

}  // namespace zelvo
