// The fragment recursion (fragment_steps.h) in cell-scaled probabilities
// over two rolling rows: the exact fallback of the block-scaled kernel
// (fragment_blocks.cpp) for inputs whose values span more than a block's
// range, and the place where fragment_fast chooses among the kernels. In probabilities, with S6 the sum of the six states of
// a cell and S5 the same without D, the steps into cell (i, j) read
//   M_k(i,j) = (open_k S6 + r M_k)(i-1,j-1)     * pi(a_i) S_k(a_i, b_j)
//   N(i,j)   = (cN S6 + r r N)(i-1,j-1)         * pi(a_i) pi(b_j)
//   D(i,j)   = (cD S6 + r D)(i-1,j)             * pi(a_i)
//   Na(i,j)  = (N + Na)(i-1,j)                  * r pi(a_i)
//   I(i,j)   = (cI S5 + r I)(i,j-1)             * pi(b_j)
//   Nb(i,j)  = (N + Nb)(i,j-1)                  * r pi(b_j)
// with M = M_1 (+ M_2 for two classes). Every log-sum-exp of the reference
// is one of these multiply-adds, and the sums S6 and S5 of a cell serve all
// the states that read it. The row and column flags only ever switch off
// the continuation of the start cell into M(1, 1): every other continuation
// they meet reads a boundary cell where the state is 0 already. So row 0
// stores the start with M_k = 0 (its S6 still holds E0) and the steps need
// no flags.
//
// The diagonal and upper predecessors belong to the previous row: a first
// pass computes M_k, N, D and Na for the whole row with no dependency
// between columns. I and Nb are first-order recurrences along the row: a
// second, sequential pass adds them and settles each cell's exponent
// (scaled.h). The boundary lines come from the reference's own log-space
// formulas.
#include "models/vectorised_rows.h"

#include "models/fragment_fast.h"

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "models/fast_support.h"
#include "models/fragment_paths.h"
#include "models/scaled.h"
#include "models/row_check.h"
#include "numeric/logspace.h"

namespace zelvo {

namespace {

using scaled::exponent_of;
using scaled::no_exponent;
using scaled::pow2;
using scaled::usable_weight;

struct Steps {
  double open1, open2, cD, cI, cN, r, rr;
};

// A boundary value must be a log-probability the scaled form can hold.
bool usable_log(double v) { return v == neg_inf || std::isfinite(v); }

struct RowView {
  double *sum, *M1, *M2, *D, *N, *Na, *exponent;
};

RowView view(FragmentWorkspace::Row& row, int n, int classes) {
  return {row_buffer(row.sum, n),
          row_buffer(row.M1, n),
          classes == 2 ? row_buffer(row.M2, n) : nullptr,
          row_buffer(row.D, n),
          row_buffer(row.N, n),
          row_buffer(row.Na, n),
          row_buffer(row.exponent, n)};
}

void store_log(const RowView& row, int j, double log_value, bool as_deletion) {
  const scaled::Value v = scaled::from_log(log_value);
  row.sum[j] = v.mantissa;
  row.M1[j] = 0;
  if (row.M2) row.M2[j] = 0;
  row.D[j] = as_deletion ? v.mantissa : 0;
  row.N[j] = 0;
  row.Na[j] = 0;
  row.exponent[j] = v.exponent;
}

// Row i before its insertions: every state fed by row i-1. Each of the two
// predecessor groups (diagonal: M_k and N; upper: D and Na) is scaled onto
// the exponent of the larger one.
template <int Classes>
void from_previous_row(int len2, const Steps& k, double pi_a, double r_pi_a,
                       const double* __restrict emit1, const double* __restrict emit2,
                       const double* __restrict emit_n, const double* __restrict sum,
                       const double* __restrict M1, const double* __restrict M2,
                       const double* __restrict D, const double* __restrict N,
                       const double* __restrict Na, const double* __restrict ex,
                       double* __restrict m1_out, double* __restrict m2_out,
                       double* __restrict d_out, double* __restrict n_out,
                       double* __restrict na_out, double* __restrict e_out) {
  for (int j = 1; j <= len2; ++j) {
    const double s_diag = sum[j - 1], e_diag = ex[j - 1];
    const double s_up = sum[j], e_up = ex[j];
    const double m1 = (k.open1 * s_diag + k.r * M1[j - 1]) * emit1[j];
    const double m2 = Classes == 2 ? (k.open2 * s_diag + k.r * M2[j - 1]) * emit2[j] : 0.0;
    const double n = (k.cN * s_diag + k.rr * N[j - 1]) * emit_n[j];
    const double d = (k.cD * s_up + k.r * D[j]) * pi_a;
    const double na = (N[j] + Na[j]) * r_pi_a;
    const double g_diag = m1 + m2 + n, g_up = d + na;
    const double x_diag_raw = e_diag + exponent_of(g_diag);
    const double x_up_raw = e_up + exponent_of(g_up);
    const double x_diag = g_diag > 0 ? x_diag_raw : no_exponent;
    const double x_up = g_up > 0 ? x_up_raw : no_exponent;
    const double e = x_diag > x_up ? x_diag : x_up;
    const double f_diag = pow2(e_diag - e), f_up = pow2(e_up - e);
    m1_out[j] = m1 * f_diag;
    if (Classes == 2) m2_out[j] = m2 * f_diag;
    n_out[j] = n * f_diag;
    d_out[j] = d * f_up;
    na_out[j] = na * f_up;
    e_out[j] = e;
  }
}

// Adds I and Nb along row i and settles each cell: its exponent, its sum
// S6, and a renormalisation when the sum has grown past the bound.
template <int Classes>
void along_row(int len2, const Steps& k, const double* __restrict pi_b, RowView cur) {
  // The left neighbour of column 1 is column 0, where only D is possible.
  double s5_left = 0, i_left = 0, n_left = 0, nb_left = 0, e_left = no_exponent;
  for (int j = 1; j <= len2; ++j) {
    const double e_up = cur.exponent[j];
    double e = e_up;
    double m1 = cur.M1[j], m2 = Classes == 2 ? cur.M2[j] : 0.0;
    double d = cur.D[j], n = cur.N[j], na = cur.Na[j];
    double ins, nb;
    const double lead = e_left - e;
    // (A pass-1 part of 0 has no_exponent, so that its lead is huge.)
    if (lead <= 200) {
      // The usual case: the cell keeps the exponent of its first pass. The
      // weights are scaled first, so that each recurrence along the row is
      // a multiply-add.
      const double w = pi_b[j] * pow2(lead);
      ins = (k.cI * s5_left + k.r * i_left) * w;
      nb = (n_left + nb_left) * (k.r * w);
    } else {
      ins = (k.cI * s5_left + k.r * i_left) * pi_b[j];  // on e_left
      nb = (n_left + nb_left) * k.r * pi_b[j];
      if (ins + nb > 0) {
        // The insertions outweigh the rest of the cell by far, or are all
        // of it: the cell takes their exponent.
        e = e_left + exponent_of(ins + nb);
        const double g = pow2(e_up - e);
        m1 *= g;
        m2 *= g;
        d *= g;
        n *= g;
        na *= g;
        const double f = pow2(e_left - e);
        ins *= f;
        nb *= f;
      }
    }
    double s5 = m1 + m2 + n + na + ins + nb;
    double s6 = s5 + d;
    if (s6 >= scaled::renormalise_above) {
      const double x = exponent_of(s6);
      const double g = pow2(-x);
      m1 *= g;
      m2 *= g;
      d *= g;
      n *= g;
      na *= g;
      ins *= g;
      nb *= g;
      s5 *= g;
      s6 *= g;
      e += x;
    }
    cur.sum[j] = s6;
    cur.M1[j] = m1;
    if (Classes == 2) cur.M2[j] = m2;
    cur.D[j] = d;
    cur.N[j] = n;
    cur.Na[j] = na;
    cur.exponent[j] = e;  // a cell of 0 may keep a real one: readers test values
    s5_left = s5;
    i_left = ins;
    n_left = n;
    nb_left = nb;
    e_left = e;
  }
}

// The per-column and per-residue-pair weights; false when one is unusable.
bool prepare_emissions(const FragmentProblem& p, FragmentWorkspace& w) {
  const int n2 = p.len2 + 1;
  index_residues(p.seq1, p.len1, p.pi->size, w.slot_of_code, w.codes);
  double* pi_b = row_buffer(w.pi_b, n2);
  bool usable = true;
  for (int j = 1; j <= p.len2; ++j) {
    pi_b[j] = freq(p.pi, p.seq2[j - 1]);
    usable = usable && usable_weight(pi_b[j]);
  }
  const std::size_t cells = w.codes.size() * n2;
  double* match1 = row_buffer(w.emit_match1, cells);
  double* match2 = p.S2 ? row_buffer(w.emit_match2, cells) : nullptr;
  double* replace = row_buffer(w.emit_replace, cells);
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const int a = w.codes[s];
    const double pi_a = freq(p.pi, a);
    usable = usable && usable_weight(pi_a) && usable_weight(p.f->r * pi_a);
    for (int j = 1; j <= p.len2; ++j) {
      const int b = p.seq2[j - 1];
      const std::size_t c = s * n2 + j;
      match1[c] = pi_a * subst(p.S1, a, b);
      replace[c] = pi_a * pi_b[j];
      usable = usable && usable_weight(match1[c]) && usable_weight(replace[c]);
      if (match2) {
        match2[c] = pi_a * subst(p.S2, a, b);
        usable = usable && usable_weight(match2[c]);
      }
    }
  }
  return usable;
}

}  // namespace

// The boundary lines in log space, exactly as the reference writes them.
bool fragment_boundaries(const FragmentProblem& p, FragmentWorkspace& w) {
  const FragmentQuantities& f = *p.f;
  double* column = row_buffer(w.first_column, p.len1 + 1);
  double* row = row_buffer(w.first_row, p.len2 + 1);
  bool usable = usable_log(f.q.E0);
  const LogFrequencies log_pi(p.pi);
  double deletions = 0;
  for (int i = 1; i <= p.len1; ++i) {
    const double log_pi_a = log_pi(p.seq1[i - 1]);
    if (i == 1) {
      column[1] = first_deletion(f, log_pi_a);
    } else {
      deletions += log_pi_a + f.log_extend_deletions;
      column[i] = column[1] + deletions;
    }
    usable = usable && usable_log(column[i]);
  }
  double insertions = 0;
  for (int j = 1; j <= p.len2; ++j) {
    const double log_pi_b = log_pi(p.seq2[j - 1]);
    if (j == 1) {
      row[1] = first_insertion(f, log_pi_b);
    } else {
      insertions += log_pi_b + f.log_extend_insertions;
      row[j] = row[1] + insertions;
    }
    usable = usable && usable_log(row[j]);
  }
  return usable;
}

namespace {

template <int Classes>
double forward(const FragmentProblem& p, const Steps& k, FragmentWorkspace& w) {
  const int n2 = p.len2 + 1;
  RowView prev = view(w.rows[0], n2, Classes);
  RowView cur = view(w.rows[1], n2, Classes);
  // Row 0: the start, whose match value is not continued, then the
  // insertions at the immortal start.
  store_log(prev, 0, p.f->q.E0, false);
  for (int j = 1; j <= p.len2; ++j) store_log(prev, j, w.first_row[j], false);
  const RowCheck check = row_check(w.between_rows, p.len2);
  for (int i = 1; i <= p.len1; ++i) {
    check(i);
    const int a = p.seq1[i - 1];
    const double pi_a = freq(p.pi, a);
    const std::size_t offset = static_cast<std::size_t>(w.slot_of_code[a]) * n2;
    store_log(cur, 0, w.first_column[i], true);
    from_previous_row<Classes>(p.len2, k, pi_a, k.r * pi_a, w.emit_match1.data() + offset,
                               Classes == 2 ? w.emit_match2.data() + offset : nullptr,
                               w.emit_replace.data() + offset, prev.sum, prev.M1, prev.M2,
                               prev.D, prev.N, prev.Na, prev.exponent, cur.M1, cur.M2, cur.D,
                               cur.N, cur.Na, cur.exponent);
    along_row<Classes>(p.len2, k, w.pi_b.data(), cur);
    std::swap(prev, cur);
  }
  return -scaled::to_log(prev.sum[p.len2], prev.exponent[p.len2]);
}

}  // namespace

bool fragment_cell_scaled(const FragmentProblem& p, FragmentWorkspace& w, double* negloglik) {
  if (p.len1 == 0 || p.len2 == 0) return false;
  const FragmentWeights& c = p.f->w;
  // A replacement (N) run emits the residues that a deletion run then an
  // insertion run emit, over the same continuations (r r a step against r
  // and r), so a cN far below cD cI adds nothing a double holds and is
  // taken as 0, which this kernel carries exactly. It is so at many
  // saturated points (mu t in the hundreds, r near 1: cN 1e-225 beside
  // cD cI 2.5e-9), whose weight would otherwise be below the kernel's
  // range and send the pair to the log-space recursion, 100 times slower.
  const double cN = c.cN < 0x1p-100 * c.cD * c.cI ? 0.0 : c.cN;
  const Steps k{p.open1, p.S2 ? p.open2 : 0.0, c.cD, c.cI, cN, p.f->r, p.f->r * p.f->r};
  const bool usable = usable_weight(k.open1) && usable_weight(k.open2) &&
                      usable_weight(k.cD) && usable_weight(k.cI) && usable_weight(k.cN) &&
                      usable_weight(k.r) && usable_weight(k.rr) && k.r < 1 &&
                      prepare_emissions(p, w) && fragment_boundaries(p, w);
  if (!usable) return false;
  *negloglik = p.S2 ? forward<2>(p, k, w) : forward<1>(p, k, w);
  return true;
}

namespace {

// Grows every buffer either kernel may use to the pair at once, so that a
// workspace that has seen the pair allocates nothing again, whichever kernel
// a later evaluation falls to.
void grow_workspace(const FragmentProblem& p, FragmentWorkspace& w) {
  const std::size_t n2 = static_cast<std::size_t>(p.len2) + 1;
  index_residues(p.seq1, p.len1, p.pi->size, w.slot_of_code, w.codes);
  for (FragmentWorkspace::Row& row : w.rows) {
    for (std::vector<double>* v : {&row.sum, &row.M1, &row.D, &row.N, &row.Na, &row.exponent}) {
      row_buffer(*v, n2);
    }
    if (p.S2) row_buffer(row.M2, n2);
  }
  row_buffer(w.first_column, static_cast<std::size_t>(p.len1) + 1);
  row_buffer(w.first_row, n2);
  row_buffer(w.pi_b, n2);
  const std::size_t cells = w.codes.size() * n2;
  for (std::vector<double>* v : {&w.emit_match1, &w.emit_replace, &w.odds_match1}) {
    row_buffer(*v, cells);
  }
  if (p.S2) {
    row_buffer(w.emit_match2, cells);
    row_buffer(w.odds_match2, cells);
  }
}

}  // namespace

bool fragment_fast(const FragmentProblem& p, FragmentWorkspace& w, double* negloglik) {
  if (p.len1 > 0 && p.len2 > 0) grow_workspace(p, w);
  return fragment_block_scaled(p, w, best_kernel_path(), negloglik) ||
         fragment_cell_scaled(p, w, negloglik);
}

}  // namespace zelvo
