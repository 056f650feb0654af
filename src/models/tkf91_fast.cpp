// The TKF91 forward recursion in cell-scaled probabilities over two rolling
// rows: the exact fallback of the block-scaled kernel (tkf91_blocks.cpp)
// for inputs whose values span more than a block's range, and the place
// where tkf91_fast chooses among the kernels.
//
// In probabilities the recursion of tkf91_reference.cpp reads
//   D(i,j) = kD(a_i)      * T(i-1, j)            T = D + M + I
//   M(i,j) = kM(a_i, b_j) * T(i-1, j-1)
//   I(i,j) = kI(b_j)      * (M + I)(i, j-1)
// with kD(a) = pi(a) (lambda/mu) mu beta, kM(a, b) = pi(a) (lambda/mu)
// (S(a,b) pH + pi(b) pN) and kI(b) = lambda beta pi(b). D and M depend on
// the previous row only: a first pass over the row computes them with no
// dependency between columns, so the compiler can vectorise it. I is a
// first-order recurrence along the row: a second, sequential pass adds it
// and fixes each cell's exponent (models/scaled.h). The boundary lines are
// computed in log space exactly as the reference does and then scaled.
//
// Inputs the scaled arithmetic cannot carry exactly (a NaN or negative
// weight, a weight below 1e-135) go to the reference recursion, which
// defines the result for them.
#include "models/vectorised_rows.h"

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "models/derived.h"
#include "models/fast_support.h"
#include "models/kernel_path.h"
#include "models/scaled.h"
#include "models/tkf91.h"
#include "models/tkf91_paths.h"
#include "models/row_check.h"
#include "numeric/logspace.h"

namespace zelvo {

namespace {

using scaled::exponent_of;
using scaled::no_exponent;
using scaled::pow2;

struct Tkf91Weights {
  double del;             // (lambda/mu) mu beta; times pi(a_i) per row
  const double* match;    // kM(a, b_j) for the codes of seq1, one row each
  const double* insert;   // kI(b_j)
  bool usable;
};

Tkf91Weights prepare_weights(const Tkf91Inputs& in, const LinkQuantities& q,
                             Tkf91Workspace& w) {
  const int n2 = in.len2 + 1;
  index_residues(in.seq1, in.len1, in.pi->size, w.slot_of_code, w.codes);
  double* insert = row_buffer(w.insert_weight, n2);
  double* match = row_buffer(w.match_weight, w.codes.size() * n2);
  bool usable = true;
  const double lambda_beta = std::exp(q.log_lambda + q.log_beta);
  const double ratio = std::exp(q.log_ratio);
  const double del = std::exp(q.log_ratio + q.log_mu_beta);
  // A weight that rounds to 0 although its factors are not 0 is a tiny
  // probability, not an impossible step: it is as unusable as any other
  // weight below the bound.
  const auto usable_product = [](double w, bool factors_nonzero) {
    return scaled::usable_weight(w) && (w != 0 || !factors_nonzero);
  };
  usable = usable && usable_product(del, q.log_ratio + q.log_mu_beta != neg_inf) &&
           usable_product(lambda_beta, q.log_lambda + q.log_beta != neg_inf) &&
           usable_product(ratio, q.log_ratio != neg_inf);
  for (int j = 1; j <= in.len2; ++j) {
    const double pi_b = freq(in.pi, in.seq2[j - 1]);
    insert[j] = lambda_beta * pi_b;
    usable = usable && usable_product(insert[j], lambda_beta != 0 && pi_b != 0);
  }
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const int a = w.codes[s];
    const double pi_a = freq(in.pi, a);
    usable = usable && scaled::usable_weight(pi_a) && scaled::usable_weight(pi_a * del);
    double* row = match + s * n2;
    for (int j = 1; j <= in.len2; ++j) {
      const int b = in.seq2[j - 1];
      const double S_ab = subst(in.S, a, b), pi_b = freq(in.pi, b);
      row[j] = pi_a * ratio * (S_ab * q.pH + pi_b * q.pN);
      const bool factors_nonzero =
          pi_a != 0 && ratio != 0 && ((S_ab != 0 && q.pH != 0) || (pi_b != 0 && q.pN != 0));
      usable = usable && usable_product(row[j], factors_nonzero);
    }
  }
  return {del, match, insert, usable && std::isfinite(q.E0)};
}

// Row i before its inserts: D and M from row i-1, each on the exponent of
// the larger of the two.
void deletes_and_matches(int len2, double kd, const double* __restrict km,
                         const double* __restrict t_prev, const double* __restrict e_prev,
                         double* __restrict del, double* __restrict match,
                         double* __restrict e_up) {
  for (int j = 1; j <= len2; ++j) {
    const double d = kd * t_prev[j];
    const double m = km[j] * t_prev[j - 1];
    const double ed = e_prev[j], em = e_prev[j - 1];
    const double xd_raw = ed + exponent_of(d), xm_raw = em + exponent_of(m);
    const double xd = d > 0 ? xd_raw : no_exponent;
    const double xm = m > 0 ? xm_raw : no_exponent;
    const double e = xd > xm ? xd : xm;
    del[j] = d * pow2(ed - e);
    match[j] = m * pow2(em - e);
    e_up[j] = e;
  }
}

// Adds the inserts along row i and stores each cell's total and exponent.
void inserts(int len2, const double* __restrict ki, double* __restrict del,
             double* __restrict match, const double* __restrict e_up,
             double* __restrict t_cur, double* __restrict e_cur) {
  // The left neighbour of column 1 is column 0, which holds deletions only.
  double m_left = 0, i_left = 0, e_left = no_exponent;
  for (int j = 1; j <= len2; ++j) {
    double e = e_up[j];
    double d = del[j], m = match[j], i;
    const double lead = e_left - e;
    // (A pass-1 part of 0 has no_exponent, so that its lead is huge.)
    if (lead <= 200) {
      // The usual case: the cell keeps the exponent of its first pass. The
      // weight is scaled first, so that the recurrence along the row is
      // one addition and one multiplication.
      i = (m_left + i_left) * (ki[j] * pow2(lead));
    } else {
      const double ins = (m_left + i_left) * ki[j];  // on e_left
      if (ins > 0) {
        // The inserts outweigh the rest of the cell by far (or are all of
        // it): the cell takes their exponent.
        e = e_left + exponent_of(ins);
        const double f = pow2(e_up[j] - e);
        d *= f;
        m *= f;
        i = ins * pow2(e_left - e);
      } else {
        i = 0;
      }
    }
    double t = d + m + i;
    if (t >= scaled::renormalise_above) {
      const double k = exponent_of(t);
      const double f = pow2(-k);
      d *= f;
      m *= f;
      i *= f;
      t *= f;
      e += k;
    }
    // A cell of 0 may keep a real exponent: every reader tests the values.
    t_cur[j] = t;
    e_cur[j] = e;
    m_left = m;
    i_left = i;
    e_left = e;
  }
}

}  // namespace

bool tkf91_cell_scaled(const Tkf91Inputs& in, Tkf91Workspace& w, double* negloglik) {
  if (in.len1 == 0 || in.len2 == 0) return false;  // boundary only: the reference
  const LinkQuantities q =
      link_quantities(tkf91_birth_rate(in.expected_length, in.mu), in.mu, in.distance);
  const Tkf91Weights k = prepare_weights(in, q, w);
  if (!k.usable) return false;

  const int n2 = in.len2 + 1;
  double* t_prev = row_buffer(w.total_prev, n2);
  double* e_prev = row_buffer(w.exponent_prev, n2);
  double* t_cur = row_buffer(w.total_cur, n2);
  double* e_cur = row_buffer(w.exponent_cur, n2);
  double* del = row_buffer(w.del, n2);
  double* match = row_buffer(w.match, n2);
  double* e_up = row_buffer(w.exponent_up, n2);

  const LogFrequencies log_pi(in.pi);
  // Row 0: the start cell, then residues of seq2 inserted at the immortal
  // link, as in the reference.
  {
    const scaled::Value start = scaled::from_log(q.E0);
    t_prev[0] = start.mantissa;
    e_prev[0] = start.exponent;
    double insertions = 0;
    for (int j = 1; j <= in.len2; ++j) {
      insertions += log_pi(in.seq2[j - 1]);
      const scaled::Value v = scaled::from_log(q.E0 + j * q.log_lambda_beta + insertions);
      t_prev[j] = v.mantissa;
      e_prev[j] = v.exponent;
    }
  }
  double deletions = 0;
  const RowCheck check = row_check(w.between_rows, in.len2);
  for (int i = 1; i <= in.len1; ++i) {
    check(i);
    const int a = in.seq1[i - 1];
    // Column 0: residues of seq1 all deleted.
    deletions += log_pi(a);
    deletions += q.log_mu_beta;
    const scaled::Value d0 = scaled::from_log(i * q.log_ratio + q.E0 + deletions);
    t_cur[0] = d0.mantissa;
    e_cur[0] = d0.exponent;

    const double kd = freq(in.pi, a) * k.del;
    const double* km = k.match + static_cast<std::size_t>(w.slot_of_code[a]) * n2;
    deletes_and_matches(in.len2, kd, km, t_prev, e_prev, del, match, e_up);
    inserts(in.len2, k.insert, del, match, e_up, t_cur, e_cur);
    std::swap(t_prev, t_cur);
    std::swap(e_prev, e_cur);
  }
  *negloglik = -scaled::to_log(t_prev[in.len2], e_prev[in.len2]);
  return true;
}

namespace {

// Grows every buffer either kernel may use to the pair at once, so that a
// workspace that has seen the pair allocates nothing again, whichever kernel
// a later evaluation falls to.
void grow_workspace(const Tkf91Inputs& in, Tkf91Workspace& w) {
  const std::size_t n2 = static_cast<std::size_t>(in.len2) + 1;
  index_residues(in.seq1, in.len1, in.pi->size, w.slot_of_code, w.codes);
  for (std::vector<double>* row : {&w.total_prev, &w.exponent_prev, &w.total_cur, &w.exponent_cur,
                                   &w.del, &w.match, &w.exponent_up, &w.insert_weight}) {
    row_buffer(*row, n2);
  }
  row_buffer(w.match_weight, w.codes.size() * n2);
  row_buffer(w.odds_match, w.codes.size() * n2);
}

}  // namespace

FastEvaluation tkf91_evaluate(const Tkf91Inputs& in, Tkf91Workspace& w, KernelPath path) {
  if (in.len1 > 0 && in.len2 > 0) grow_workspace(in, w);
  double negloglik;
  if (tkf91_block_scaled(in, w, path, &negloglik)) return {negloglik, KernelUsed::block_scaled};
  if (tkf91_cell_scaled(in, w, &negloglik)) return {negloglik, KernelUsed::cell_scaled};
  return {tkf91_reference(in), KernelUsed::reference};
}

double tkf91_fast(const Tkf91Inputs& in, Tkf91Workspace& w) {
  return tkf91_evaluate(in, w, best_kernel_path()).negloglik;
}

double tkf91_fast(const Tkf91Inputs& in) {
  Tkf91Workspace w;
  return tkf91_fast(in, w);
}

}  // namespace zelvo
