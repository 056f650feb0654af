// The fragment models with their first two distance derivatives in
// block-scaled odds (distance_kernels.h). The recursion in odds is that of
// fragment_blocks.cpp,
//   M_k(i,j) = (open_k S6 + r M_k)(i-1,j-1) * e_k(a_i, b_j)
//   N(i,j)   = (cN S6 + r r N)(i-1,j-1)
//   D(i,j)   = (cD S6 + r D)(i-1,j)
//   Na(i,j)  = r (N + Na)(i-1,j)
//   I(i,j)   = (cI S5 + r I)(i,j-1)
//   Nb(i,j)  = r (N + Nb)(i,j-1)
// where open_k, cN, cD, cI and e_k = S_k(a, b) / pi(b) depend on the
// distance and r does not: the steps with r alone are the same for every
// order, and each other step X = w Y reads, order by order,
//   X = w Y,   X' = w Y' + w' Y,   X'' = w Y'' + 2 w' Y' + w'' Y.
//
// A block of a row takes two passes, as in the value kernel. The first (the
// states fed by the row above) has no dependency between columns and is
// written over plain arrays, so that the compiler runs it in vector lanes:
// the same loop is compiled for the plain, AVX2 and AVX-512 paths. The
// second carries I and Nb along the row; with R = P + Nb (P the first
// pass's part of S5) and g = cI + r,
//   I(j) = g I(j-1) + cI R(j-1),
// whose orders chain through one multiply-add each.
//
// Exactness is the value kernel's (block_scaled.h): every state's value is
// read and checked against the bound except those 0 by the model, and the
// derivatives share their cell's exponent. The derivatives need no range
// check of their own: one that overflowed is infinite or NaN, which every
// later cell inherits (each step weighs it by a positive weight), so the
// total's derivatives are not finite and the kernel gives up there.
// (They are within a factor (len1 + len2) times the largest relative
// derivative of a weight, squared for the second, of their values.)
// clang-format off
#include "models/vectorised_rows.h"  // first: its options cover the code below
// clang-format on

#include <cmath>
#include <utility>

#include "models/block_scaled.h"
#include "models/differentiated_recursions.h"
#include "models/distance_kernels.h"
#include "models/fast_support.h"
#include "models/kernel_path.h"
#include "models/tables.h"
#include "models/row_check.h"

namespace zelvo {

namespace {

using scaled::exponent_of;
using scaled::pow2;

struct Weight {
  double v, d1, d2;
};

Weight weight_of(const Taylor2& x) { return {x.v, x.d1, x.d2}; }

bool usable(const Taylor2& x) {
  return std::isfinite(x.d1) && std::isfinite(x.d2) && blocks::usable_weight(x.v) &&
         std::fabs(x.d1) <= 0x1p80 && std::fabs(x.d2) <= 0x1p80;
}

struct OddsSteps {
  Weight open1, open2, cD, cI, cN;
  double r, rr;
  blocks::Layout layout;
};

// Per order: the arrays of one row.
struct BlockRow {
  double* sum[3];
  double* M1[3];
  double* M2[3];
  double* D[3];
  double* N[3];
  double* Na[3];
  double* exponent;
  double exponent0;
};

BlockRow block_row(FragmentDistanceWorkspace::Row& row, int n, int n_blocks, int classes) {
  BlockRow b;
  for (int o = 0; o < 3; ++o) {
    b.sum[o] = row_buffer(row.sum[o], n);
    b.M1[o] = row_buffer(row.M1[o], n);
    b.M2[o] = classes == 2 ? row_buffer(row.M2[o], n) : nullptr;
    b.D[o] = row_buffer(row.D[o], n);
    b.N[o] = row_buffer(row.N[o], n);
    b.Na[o] = row_buffer(row.Na[o], n);
  }
  b.exponent = row_buffer(row.exponent, n_blocks);
  b.exponent0 = 0;
  return b;
}

struct Emissions {
  const double* e1[3];
  const double* e2[3];
};

// w Y + c Z for a weight w with derivatives, a constant c, and Y, Z given
// order by order.
ZELVO_ALWAYS_INLINE void open_or_continue(const Weight& w, double y0, double y1, double y2,
                                          double c, double z0, double z1, double z2, double* x0,
                                          double* x1, double* x2) {
  *x0 = w.v * y0 + c * z0;
  *x1 = w.v * y1 + w.d1 * y0 + c * z1;
  *x2 = w.v * y2 + 2 * w.d1 * y1 + w.d2 * y0 + c * z2;
}

// e X for an emission weight e with derivatives.
ZELVO_ALWAYS_INLINE void emit(double e0, double e1, double e2, double x0, double x1, double x2,
                              double* m0, double* m1, double* m2) {
  *m0 = e0 * x0;
  *m1 = e0 * x1 + e1 * x0;
  *m2 = e0 * x2 + 2 * e1 * x1 + e2 * x0;
}

// The states of column j fed by the row above, from the diagonal values g*
// and those above; writes them with their part of S5 in cur.sum. Returns
// whether a value is below the bound (Na too unless `first_row`).
template <int Classes>
ZELVO_ALWAYS_INLINE bool cell_from_above(const OddsSteps& k, const Emissions& em, int j,
                                         const double* gs, const double* gm1, const double* gm2,
                                         const double* gn, const BlockRow& up, bool first_row,
                                         const BlockRow& cur) {
  double x0, x1, x2, m10, m11, m12, m20 = 0, m21 = 0, m22 = 0;
  open_or_continue(k.open1, gs[0], gs[1], gs[2], k.r, gm1[0], gm1[1], gm1[2], &x0, &x1, &x2);
  emit(em.e1[0][j], em.e1[1][j], em.e1[2][j], x0, x1, x2, &m10, &m11, &m12);
  if (Classes == 2) {
    open_or_continue(k.open2, gs[0], gs[1], gs[2], k.r, gm2[0], gm2[1], gm2[2], &x0, &x1, &x2);
    emit(em.e2[0][j], em.e2[1][j], em.e2[2][j], x0, x1, x2, &m20, &m21, &m22);
  }
  double n0, n1, n2, d0, d1, d2;
  open_or_continue(k.cN, gs[0], gs[1], gs[2], k.rr, gn[0], gn[1], gn[2], &n0, &n1, &n2);
  open_or_continue(k.cD, up.sum[0][j], up.sum[1][j], up.sum[2][j], k.r, up.D[0][j], up.D[1][j],
                   up.D[2][j], &d0, &d1, &d2);
  const double na0 = k.r * (up.N[0][j] + up.Na[0][j]);
  const double na1 = k.r * (up.N[1][j] + up.Na[1][j]);
  const double na2 = k.r * (up.N[2][j] + up.Na[2][j]);
  cur.M1[0][j] = m10;
  cur.M1[1][j] = m11;
  cur.M1[2][j] = m12;
  if (Classes == 2) {
    cur.M2[0][j] = m20;
    cur.M2[1][j] = m21;
    cur.M2[2][j] = m22;
  }
  cur.N[0][j] = n0;
  cur.N[1][j] = n1;
  cur.N[2][j] = n2;
  cur.D[0][j] = d0;
  cur.D[1][j] = d1;
  cur.D[2][j] = d2;
  cur.Na[0][j] = na0;
  cur.Na[1][j] = na1;
  cur.Na[2][j] = na2;
  cur.sum[0][j] = m10 + m20 + n0 + na0;
  cur.sum[1][j] = m11 + m21 + n1 + na1;
  cur.sum[2][j] = m12 + m22 + n2 + na2;
  constexpr double bound = blocks::smallest_read;
  const double na_bound = first_row ? 0.0 : bound;
  return (m10 < bound) | (Classes == 2 && m20 < bound) | (n0 < bound) | (d0 < bound) |
         (na0 < na_bound);
}

// The first pass over columns first + 1 .. last: every cell reads its
// diagonal from the row above in this block, so the loop has no
// dependency between columns (the arrays of the two rows never overlap).
template <int Classes>
ZELVO_ALWAYS_INLINE bool first_pass(int first, int last, const OddsSteps& k, const Emissions& em,
                                    const BlockRow& up, bool first_row, const BlockRow& cur) {
  const Weight o1 = k.open1, o2 = k.open2, cN = k.cN, cD = k.cD;
  const double r = k.r, rr = k.rr;
  constexpr double bound = blocks::smallest_read;
  const double na_bound = first_row ? 0.0 : bound;
  const double *s0 = up.sum[0], *s1 = up.sum[1], *s2 = up.sum[2];
  const double *a0 = up.M1[0], *a1 = up.M1[1], *a2 = up.M1[2];
  const double *b0 = up.M2[0], *b1 = up.M2[1], *b2 = up.M2[2];
  const double *dd0 = up.D[0], *dd1 = up.D[1], *dd2 = up.D[2];
  const double *nn0 = up.N[0], *nn1 = up.N[1], *nn2 = up.N[2];
  const double *na_0 = up.Na[0], *na_1 = up.Na[1], *na_2 = up.Na[2];
  const double *e10 = em.e1[0], *e11 = em.e1[1], *e12 = em.e1[2];
  const double *e20 = em.e2[0], *e21 = em.e2[1], *e22 = em.e2[2];
  double *p0 = cur.sum[0], *p1 = cur.sum[1], *p2 = cur.sum[2];
  double *om10 = cur.M1[0], *om11 = cur.M1[1], *om12 = cur.M1[2];
  double *om20 = cur.M2[0], *om21 = cur.M2[1], *om22 = cur.M2[2];
  double *od0 = cur.D[0], *od1 = cur.D[1], *od2 = cur.D[2];
  double *on0 = cur.N[0], *on1 = cur.N[1], *on2 = cur.N[2];
  double *ona0 = cur.Na[0], *ona1 = cur.Na[1], *ona2 = cur.Na[2];
  long small = 0;
#pragma GCC ivdep
  for (int j = first + 1; j <= last; ++j) {
    const double g0 = s0[j - 1], g1 = s1[j - 1], g2 = s2[j - 1];
    double x0, x1, x2, m10, m11, m12, m20 = 0, m21 = 0, m22 = 0;
    open_or_continue(o1, g0, g1, g2, r, a0[j - 1], a1[j - 1], a2[j - 1], &x0, &x1, &x2);
    emit(e10[j], e11[j], e12[j], x0, x1, x2, &m10, &m11, &m12);
    if (Classes == 2) {
      open_or_continue(o2, g0, g1, g2, r, b0[j - 1], b1[j - 1], b2[j - 1], &x0, &x1, &x2);
      emit(e20[j], e21[j], e22[j], x0, x1, x2, &m20, &m21, &m22);
    }
    double n0, n1, n2, d0, d1, d2;
    open_or_continue(cN, g0, g1, g2, rr, nn0[j - 1], nn1[j - 1], nn2[j - 1], &n0, &n1, &n2);
    open_or_continue(cD, s0[j], s1[j], s2[j], r, dd0[j], dd1[j], dd2[j], &d0, &d1, &d2);
    const double na0 = r * (nn0[j] + na_0[j]);
    const double na1 = r * (nn1[j] + na_1[j]);
    const double na2 = r * (nn2[j] + na_2[j]);
    om10[j] = m10;
    om11[j] = m11;
    om12[j] = m12;
    if (Classes == 2) {
      om20[j] = m20;
      om21[j] = m21;
      om22[j] = m22;
    }
    on0[j] = n0;
    on1[j] = n1;
    on2[j] = n2;
    od0[j] = d0;
    od1[j] = d1;
    od2[j] = d2;
    ona0[j] = na0;
    ona1[j] = na1;
    ona2[j] = na2;
    p0[j] = m10 + m20 + n0 + na0;
    p1[j] = m11 + m21 + n1 + na1;
    p2[j] = m12 + m22 + n2 + na2;
    small |= (m10 < bound) | (Classes == 2 && m20 < bound) | (n0 < bound) | (d0 < bound) |
             (na0 < na_bound);
  }
  return small != 0;
}

// What the second pass carries from a cell to the next one, per order.
struct Left {
  double S5[3], I[3], N[3], Nb[3];
};

Left scaled_left(const Left& l, double f) {
  Left out;
  for (int o = 0; o < 3; ++o) {
    out.S5[o] = l.S5[o] * f;
    out.I[o] = l.I[o] * f;
    out.N[o] = l.N[o] * f;
    out.Nb[o] = l.Nb[o] * f;
  }
  return out;
}

struct PassRange {
  double largest;  // of S6
};

// The second pass: Nb and I along the row, then the sums. `checked_from`
// is the first column whose I and Nb are checked (2 in block 0: column 1
// has none). Returns whether I or Nb was small.
ZELVO_ALWAYS_INLINE bool second_pass(int first, int last, int checked_from, const OddsSteps& k,
                                     Left& left, const BlockRow& cur, PassRange* range) {
  constexpr double bound = blocks::smallest_read;
  const double r = k.r;
  const Weight c = k.cI;
  const double g0 = c.v + r, g1x2 = 2 * c.d1, c1x2 = 2 * c.d1;
  double* s0 = cur.sum[0];
  double* s1 = cur.sum[1];
  double* s2 = cur.sum[2];
  const double *d0 = cur.D[0], *d1 = cur.D[1], *d2 = cur.D[2];
  const double *n0 = cur.N[0], *n1 = cur.N[1], *n2 = cur.N[2];
  double lo = blocks::largest_value, hi = 0;
  // R(j-1) = S5(j-1) - I(j-1), per order
  double q0 = left.S5[0] - left.I[0], q1 = left.S5[1] - left.I[1], q2 = left.S5[2] - left.I[2];
  double i0 = left.I[0], i1 = left.I[1], i2 = left.I[2];
  double l0 = left.N[0], l1 = left.N[1], l2 = left.N[2];
  double b0 = left.Nb[0], b1 = left.Nb[1], b2 = left.Nb[2];
  int j = first;
  if (j < checked_from) {  // column 1: I and Nb are 0, with nothing on their left
    q0 = s0[j];
    q1 = s1[j];
    q2 = s2[j];
    s0[j] = q0 + d0[j];
    s1[j] = q1 + d1[j];
    s2[j] = q2 + d2[j];
    hi = s0[j];
    l0 = n0[j];
    l1 = n1[j];
    l2 = n2[j];
    ++j;
  }
  for (; j <= last; ++j) {
    const double nb0 = r * (b0 + l0), nb1 = r * (b1 + l1), nb2 = r * (b2 + l2);
    const double in0 = g0 * i0 + c.v * q0;
    const double in1 = g0 * i1 + (c.d1 * i0 + (c.v * q1 + c.d1 * q0));
    const double in2 =
        g0 * i2 + (g1x2 * i1 + c.d2 * i0 + (c.v * q2 + c1x2 * q1 + c.d2 * q0));
    const double r0 = s0[j] + nb0, r1 = s1[j] + nb1, r2 = s2[j] + nb2;
    const double t0 = in0 + (r0 + d0[j]), t1 = in1 + (r1 + d1[j]), t2 = in2 + (r2 + d2[j]);
    s0[j] = t0;
    s1[j] = t1;
    s2[j] = t2;
    hi = std::max(hi, t0);
    lo = std::min(lo, std::min(in0, nb0));
    q0 = r0;
    q1 = r1;
    q2 = r2;
    i0 = in0;
    i1 = in1;
    i2 = in2;
    b0 = nb0;
    b1 = nb1;
    b2 = nb2;
    l0 = n0[j];
    l1 = n1[j];
    l2 = n2[j];
  }
  left = Left{{q0 + i0, q1 + i1, q2 + i2}, {i0, i1, i2}, {l0, l1, l2}, {b0, b1, b2}};
  *range = PassRange{hi};
  return !(lo >= bound);
}

template <int Classes>
void scale_columns(const BlockRow& row, int first, int last, double f) {
  for (int o = 0; o < 3; ++o) {
    for (int j = first; j <= last; ++j) {
      row.sum[o][j] *= f;
      row.M1[o][j] *= f;
      if (Classes == 2) row.M2[o][j] *= f;
      row.D[o][j] *= f;
      row.N[o][j] *= f;
      row.Na[o][j] *= f;
    }
  }
}

// Row i from row i-1, block by block (the bookkeeping of the value
// kernel); false when a block leaves the range.
template <int Classes>
ZELVO_ALWAYS_INLINE bool next_row(int len2, const OddsSteps& k, const Emissions& em,
                                  bool first_row, BlockRow& prev, BlockRow& cur) {
  const blocks::Layout layout = k.layout;
  Left left{};  // column 0 holds D only
  double left_exponent = scaled::no_exponent;
  const int n_blocks = layout.count(len2);
  for (int b = 0; b < n_blocks; ++b) {
    const int first = layout.first_column(b), last = layout.last_column(b, len2);
    const double diag_exponent = b == 0 ? prev.exponent0 : prev.exponent[b - 1];
    double scale = prev.exponent[b];
    const int c = first - 1;
    const double diag_sum = prev.sum[0][c];
    double lead = scaled::no_exponent;
    if (diag_sum > 0) lead = diag_exponent + exponent_of(diag_sum) - scale;
    if (left.S5[0] > 0) lead = std::max(lead, left_exponent + exponent_of(left.S5[0]) - scale);
    if (lead > 100) {
      scale_columns<Classes>(prev, first, last, pow2(-lead));
      scale += lead;
      prev.exponent[b] = scale;
    }
    if (b > 0) {
      const double gap = diag_exponent - scale;
      bool flushed = blocks::flushed_across(diag_sum, gap);
      if (!first_row) {
        flushed = flushed || blocks::flushed_across(prev.M1[0][c], gap) ||
                  (Classes == 2 && blocks::flushed_across(prev.M2[0][c], gap)) ||
                  blocks::flushed_across(prev.N[0][c], gap);
      }
      const double left_gap = left_exponent - scale;
      flushed = flushed || blocks::flushed_across(left.S5[0], left_gap) ||
                blocks::flushed_across(left.I[0], left_gap) ||
                blocks::flushed_across(left.N[0], left_gap) ||
                blocks::flushed_across(left.Nb[0], left_gap);
      if (flushed) return false;
    }
    const double f_diag = pow2(diag_exponent - scale);
    double gs[3], gm1[3], gm2[3] = {0, 0, 0}, gn[3];
    for (int o = 0; o < 3; ++o) {
      gs[o] = prev.sum[o][c] * f_diag;
      gm1[o] = prev.M1[o][c] * f_diag;
      if (Classes == 2) gm2[o] = prev.M2[o][c] * f_diag;
      gn[o] = prev.N[o][c] * f_diag;
    }
    left = scaled_left(left, pow2(left_exponent - scale));
    const bool small_first =
        cell_from_above<Classes>(k, em, first, gs, gm1, gm2, gn, prev, first_row, cur);
    const bool small_above = first_pass<Classes>(first, last, k, em, prev, first_row, cur);
    PassRange range;
    const bool small_left = second_pass(first, last, b == 0 ? 2 : first, k, left, cur, &range);
    if (small_first || small_above || small_left || !(range.largest < blocks::largest_value)) {
      return false;
    }
    const double shift = blocks::renormalisation(range.largest);
    if (shift != 0) {
      const double f = pow2(-shift);
      scale_columns<Classes>(cur, first, last, f);
      left = scaled_left(left, f);
      scale += shift;
    }
    cur.exponent[b] = scale;
    left_exponent = scale;
  }
  return true;
}

// A boundary value as a cell of one state (D in column 0, none in row 0,
// where only S6 is read): start w^count, from logs and relative
// derivatives, on the given exponent.
struct Relative {
  double log, d1, d2;  // log x, x'/x, (log x)''
};

Relative relative_of(const Taylor2& x) {
  const double r1 = x.d1 / x.v;
  return {std::log(x.v), r1, x.d2 / x.v - r1 * r1};
}

double log_boundary(const Relative& start, const Relative& w, int count) {
  return start.log + count * w.log;
}

template <int Classes>
void store_boundary(const BlockRow& row, int j, const Relative& start, const Relative& w,
                    int count, double exponent, bool as_deletion) {
  const double v = std::exp((log_boundary(start, w, count) - exponent * scaled::ln2_hi) -
                            exponent * scaled::ln2_lo);
  const double a1 = start.d1 + count * w.d1, a2 = start.d2 + count * w.d2;
  const double values[3] = {v, v * a1, v * (a2 + a1 * a1)};
  for (int o = 0; o < 3; ++o) {
    row.sum[o][j] = values[o];
    row.M1[o][j] = 0;
    if (Classes == 2) row.M2[o][j] = 0;
    row.D[o][j] = as_deletion ? values[o] : 0;
    row.N[o][j] = 0;
    row.Na[o][j] = 0;
  }
}

struct Total {
  double v, d1, d2, exponent;
};

template <int Classes>
ZELVO_ALWAYS_INLINE bool forward(const FragmentDistanceInputs& p, const OddsSteps& k,
                                 FragmentDistanceWorkspace& w, Total* total) {
  const blocks::Layout layout = k.layout;
  const int n2 = p.len2 + 1, n_blocks = layout.count(p.len2);
  BlockRow prev = block_row(w.rows[0], n2, n_blocks, Classes);
  BlockRow cur = block_row(w.rows[1], n2, n_blocks, Classes);
  const FragmentForms<Taylor2>& f = *p.f;
  const Relative start = relative_of(f.q.E0), extend = relative_of(f.extend);
  const Relative first_insertion = relative_of(f.first_insertion);
  const Relative first_deletion = relative_of(f.first_deletion);
  // Row 0: the start (in the sums only), then the insertions at the
  // immortal start, each block on the exponent of its largest value.
  prev.exponent0 = scaled::from_log(start.log).exponent;
  store_boundary<Classes>(prev, 0, start, extend, 0, prev.exponent0, false);
  for (int b = 0; b < n_blocks; ++b) {
    const int first = layout.first_column(b), last = layout.last_column(b, p.len2);
    double top = log_boundary(first_insertion, extend, first - 1);
    for (int j = first + 1; j <= last; ++j) {
      top = std::max(top, log_boundary(first_insertion, extend, j - 1));
    }
    const double scale = scaled::from_log(top).exponent;
    double smallest = blocks::largest_value, slope = 0;
    for (int j = first; j <= last; ++j) {
      store_boundary<Classes>(prev, j, first_insertion, extend, j - 1, scale, false);
      smallest = std::min(smallest, prev.sum[0][j]);
      slope = std::max(slope, std::max(std::fabs(prev.sum[1][j]), std::fabs(prev.sum[2][j])));
    }
    if (!(smallest >= blocks::smallest_read) || !(slope < blocks::largest_value)) return false;
    prev.exponent[b] = scale;
  }
  const RowCheck check = row_check(w.between_rows, p.len2);
  for (int i = 1; i <= p.len1; ++i) {
    check(i);
    cur.exponent0 = scaled::from_log(log_boundary(first_deletion, extend, i - 1)).exponent;
    store_boundary<Classes>(cur, 0, first_deletion, extend, i - 1, cur.exponent0, true);
    if (!(std::fabs(cur.sum[1][0]) < blocks::largest_value) ||
        !(std::fabs(cur.sum[2][0]) < blocks::largest_value)) {
      return false;
    }
    const std::size_t offset = static_cast<std::size_t>(w.slot_of_code[p.seq1[i - 1]]) * n2;
    Emissions em;
    for (int o = 0; o < 3; ++o) {
      em.e1[o] = w.match1[o].data() + offset;
      em.e2[o] = Classes == 2 ? w.match2[o].data() + offset : nullptr;
    }
    if (!next_row<Classes>(p.len2, k, em, i == 1, prev, cur)) return false;
    std::swap(prev, cur);
  }
  *total = Total{prev.sum[0][p.len2], prev.sum[1][p.len2], prev.sum[2][p.len2],
                 prev.exponent[n_blocks - 1]};
  return total->v > 0 && std::isfinite(total->v);
}

bool forward_plain(const FragmentDistanceInputs& p, const OddsSteps& k,
                   FragmentDistanceWorkspace& w, Total* total) {
  return p.P2 ? forward<2>(p, k, w, total) : forward<1>(p, k, w, total);
}

#if ZELVO_HAVE_AVX2_PATH
ZELVO_TARGET_AVX2_FMA bool forward_avx2(const FragmentDistanceInputs& p, const OddsSteps& k,
                                        FragmentDistanceWorkspace& w, Total* total) {
  return p.P2 ? forward<2>(p, k, w, total) : forward<1>(p, k, w, total);
}
#endif

#if ZELVO_HAVE_AVX512_PATH
ZELVO_TARGET_AVX512 bool forward_avx512(const FragmentDistanceInputs& p, const OddsSteps& k,
                                        FragmentDistanceWorkspace& w, Total* total) {
  return p.P2 ? forward<2>(p, k, w, total) : forward<1>(p, k, w, total);
}
#endif

// The match weights in odds, e_k = S_k(a, b_j) / pi(b_j) with their
// derivatives; false when one is outside the block kernel's range.
// The odds weights e = S(a, b) / pi(b) with derivatives for every pair of
// codes, rate scaling the derivatives; an unusable one (or one whose pi(b)
// is 0, met by no residue of seq2) marked NaN.
void code_table(const gsl_matrix* P, const gsl_matrix* dP, const gsl_matrix* ddP, double rate,
                const gsl_vector* pi, std::vector<double>& out) {
  const int n = static_cast<int>(pi->size);
  double* table = row_buffer(out, 3 * static_cast<std::size_t>(n) * n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      double* entry = table + 3 * (static_cast<std::size_t>(a) * n + b);
      const double pi_b = freq(pi, b);
      if (!(pi_b > 0)) {
        entry[0] = NAN;
        continue;
      }
      const double inverse = 1 / pi_b;
      const Taylor2 e{subst(P, a, b) * inverse, rate * subst(dP, a, b) * inverse,
                      rate * rate * subst(ddP, a, b) * inverse};
      entry[0] = usable(e) ? e.v : NAN;
      entry[1] = e.d1;
      entry[2] = e.d2;
    }
  }
}

// The rows of match weights per residue code of seq1, gathered from the
// table; false when one the pair meets is unusable.
bool gather_rows(const FragmentDistanceInputs& p, const std::vector<double>& table,
                 const FragmentDistanceWorkspace& w, std::vector<double>* rows) {
  const int n = static_cast<int>(p.pi->size), n2 = p.len2 + 1;
  const std::size_t cells = w.codes.size() * n2;
  double* m[3] = {row_buffer(rows[0], cells), row_buffer(rows[1], cells),
                  row_buffer(rows[2], cells)};
  for (std::size_t s = 0; s < w.codes.size(); ++s) {
    const double* row = table.data() + 3 * static_cast<std::size_t>(w.codes[s]) * n;
    double checked = 0;  // NaN once an unusable weight is met
    for (int j = 1; j <= p.len2; ++j) {
      const double* entry = row + 3 * p.seq2[j - 1];
      const std::size_t c = s * n2 + j;
      m[0][c] = entry[0];
      m[1][c] = entry[1];
      m[2][c] = entry[2];
      checked += entry[0];
    }
    if (std::isnan(checked)) return false;
  }
  return true;
}

bool prepare_odds(const FragmentDistanceInputs& p, double class1_rate,
                  FragmentDistanceWorkspace& w) {
  for (int i = 0; i < p.len1; ++i) {
    if (!blocks::usable_weight(freq(p.pi, p.seq1[i]))) return false;
  }
  for (int j = 0; j < p.len2; ++j) {
    if (!blocks::usable_weight(freq(p.pi, p.seq2[j]))) return false;
  }
  index_residues(p.seq1, p.len1, p.pi->size, w.slot_of_code, w.codes);
  code_table(p.P1, p.dP1, p.ddP1, class1_rate, p.pi, w.code_table1);
  if (!gather_rows(p, w.code_table1, w, w.match1)) return false;
  if (!p.P2) return true;
  code_table(p.P2, p.dP2, p.ddP2, p.class2_rate, p.pi, w.code_table2);
  return gather_rows(p, w.code_table2, w, w.match2);
}

bool zero(const Taylor2& x) { return x.v == 0 && x.d1 == 0 && x.d2 == 0; }

// A class that never opens (Ps = 1 or 0 in TKF92HG) holds 0 in every cell:
// the recursion is the one-class one of the other class, whose matrix keeps
// its rate (written to *class1_rate).
FragmentDistanceInputs without_closed_class(const FragmentDistanceInputs& p,
                                            double* class1_rate) {
  FragmentDistanceInputs one = p;
  *class1_rate = 1;
  if (p.P2 && zero(p.open2)) {
    one.P2 = nullptr;
  } else if (p.P2 && zero(p.open1)) {
    one.P1 = p.P2;
    one.dP1 = p.dP2;
    one.ddP1 = p.ddP2;
    one.open1 = p.open2;
    one.P2 = nullptr;
    *class1_rate = p.class2_rate;
  }
  return one;
}

}  // namespace

bool fragment_distance_block_scaled(const FragmentDistanceInputs& in,
                                    FragmentDistanceWorkspace& w, KernelPath path,
                                    DistanceDerivativesOfPair* out) {
  double class1_rate;
  const FragmentDistanceInputs p = without_closed_class(in, &class1_rate);
  if (p.len1 == 0 || p.len2 == 0) return false;
  const FragmentForms<Taylor2>& f = *p.f;
  const double r = f.r.v;
  if (!(r > 0 && r < 1) || !blocks::usable_weight(r) || !blocks::usable_weight(r * r)) {
    return false;
  }
  const Taylor2 open2 = p.P2 ? p.open2 : Taylor2{1, 0, 0};
  for (const Taylor2* x : {&p.open1, &open2, &f.cD, &f.cI, &f.cN}) {
    if (!usable(*x)) return false;
  }
  for (const Taylor2* x : {&f.q.E0, &f.extend, &f.first_insertion, &f.first_deletion}) {
    if (!(x->v > 0) || !std::isfinite(x->v) || !std::isfinite(x->d1) || !std::isfinite(x->d2)) {
      return false;
    }
  }
  OddsSteps k{weight_of(p.open1),
              weight_of(open2),
              weight_of(f.cD),
              weight_of(f.cI),
              weight_of(f.cN),
              r,
              r * r,
              blocks::layout_for(blocks::fragment_gap_decay(f.cD.v, f.cI.v, r))};
  if (!prepare_odds(p, class1_rate, w)) return false;
  const auto run = [&](Total* total) {
#if ZELVO_HAVE_AVX512_PATH
    if (runs(path, KernelPath::avx512)) return forward_avx512(p, k, w, total);
#endif
#if ZELVO_HAVE_AVX2_PATH
    if (runs(path, KernelPath::avx2_fma)) return forward_avx2(p, k, w, total);
#endif
    (void)path;
    return forward_plain(p, k, w, total);
  };
  Total total;
  bool done = run(&total);
  // The blocks the extension weight alone allows when the wider ones fail
  // (see fragment_block_scaled).
  const blocks::Layout narrow = blocks::layout_for(r);
  if (!done && narrow.width < k.layout.width) {
    k.layout = narrow;
    done = run(&total);
  }
  if (!done) return false;
  double background = 0;
  for (int i = 0; i < p.len1; ++i) background += std::log(freq(p.pi, p.seq1[i]));
  for (int j = 0; j < p.len2; ++j) background += std::log(freq(p.pi, p.seq2[j]));
  const double slope = total.d1 / total.v;
  const DistanceDerivativesOfPair d{-(scaled::to_log(total.v, total.exponent) + background),
                                    -slope, slope * slope - total.d2 / total.v};
  if (!std::isfinite(d.negloglik) || !std::isfinite(d.first) || !std::isfinite(d.second)) {
    return false;
  }
  *out = d;
  return true;
}

DistanceDerivativesOfPair fragment_distance_reference(const FragmentDistanceInputs& in) {
  const std::size_t n = in.pi->size;
  std::vector<double> pi(n);
  for (std::size_t a = 0; a < n; ++a) pi[a] = freq(in.pi, static_cast<int>(a));
  const auto table = [&](const gsl_matrix* P, const gsl_matrix* dP, const gsl_matrix* ddP,
                         double c) {
    std::vector<Taylor2> t(n * n);
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        t[a * n + b] =
            Taylor2{subst(P, a, b), c * subst(dP, a, b), c * c * subst(ddP, a, b)} * pi[a];
      }
    }
    return t;
  };
  const std::vector<Taylor2> emit1 = table(in.P1, in.dP1, in.ddP1, 1.0);
  const std::vector<Taylor2> emit2 =
      in.P2 ? table(in.P2, in.dP2, in.ddP2, in.class2_rate) : std::vector<Taylor2>();
  const FragmentSteps<Taylor2> steps{in.seq1,        in.seq2,    in.len1,      in.len2,
                                     static_cast<int>(n), in.f,  in.open1,     in.open2,
                                     pi.data(),      emit1.data(), in.P2 ? emit2.data() : nullptr};
  std::vector<FragmentCellOf<Taylor2>> rows;
  const ScaledTotal<Taylor2> total = in.P2 ? fragment_forward<Taylor2, 2>(steps, rows)
                                           : fragment_forward<Taylor2, 1>(steps, rows);
  const double slope = total.total.d1 / total.total.v;
  return {scaled_negloglik(total), -slope, slope * slope - total.total.d2 / total.total.v};
}

}  // namespace zelvo
