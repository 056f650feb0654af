// The forward recursions of the three pair models in probabilities, over
// any number type of numeric/dual.h: instantiated at Jet<K> they carry the
// gradient of the pair's probability, at Taylor2 its first two derivatives
// in the distance. The recursion is linear in the cell values, so a
// tangent obeys the same steps as its value plus the derivative of each
// step's weight, and the weights themselves come from link_forms.h.
//
// Probabilities of long pairs leave the range of a double, so every cell
// keeps its own binary exponent, shared by all its states and their
// tangents (the value of a state is m * 2^e): a tangent is the derivative
// of m * 2^e with e held, and ratios such as (d total / total) do not see
// the exponent at all. A cell is rescaled when its sum leaves
// [2^-64, 2^64]; predecessors on other exponents are brought onto the
// cell's by exact powers of 2. Two rolling rows: memory linear in the
// length of seq2.
//
// TKF91 (tkf91_reference.cpp), T = D + M + I:
//   D(i,j) = pi(a) (lambda/mu) mu beta                       * T(i-1, j)
//   M(i,j) = pi(a) (lambda/mu) (S(a,b) pH + pi(b) pN)        * T(i-1, j-1)
//   I(i,j) = lambda beta pi(b)                               * (M + I)(i, j-1)
// The fragment models (fragment_steps.h), S6 the sum of a cell's six
// states and S5 the same without D:
//   M_k(i,j) = (open_k S6 + r M_k)(i-1,j-1) * pi(a) S_k(a, b)
//   N(i,j)   = (cN S6 + r r N)(i-1,j-1)     * pi(a) pi(b)
//   D(i,j)   = (cD S6 + r D)(i-1,j)         * pi(a)
//   Na(i,j)  = (N + Na)(i-1,j)              * r pi(a)
//   I(i,j)   = (cI S5 + r I)(i,j-1)         * pi(b)
//   Nb(i,j)  = (N + Nb)(i,j-1)              * r pi(b)
// The start cell holds E0 in its sums and in no state, which switches off
// the continuations out of it just as the reference's row and column flags
// do.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <functional>
#include <vector>

#include "models/link_forms.h"
#include "numeric/dual.h"
#include "models/row_check.h"

namespace zelvo {

// An exponent below every real one: the cell holds 0 in every value and
// tangent, and every factor that brings it onto another cell is exactly 0.
constexpr int empty_exponent = -1000000;

// 2^k for an integer k in [-1022, 1023], from its bits (ldexp is a library
// call, and this runs three times a cell).
inline double power_of_two(int k) {
  const std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// The exponent e of a positive finite x = m 2^e with m in [1/2, 1), as
// frexp gives it, from its bits where x is normal.
inline int binary_exponent(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) {
    int e;
    std::frexp(x, &e);
    return e;
  }
  return biased - 1022;
}

// 2^(from - to): the factor that brings a value on exponent `from` onto
// exponent `to` (from <= to); exactly 0 below the normal range (a
// contribution some 2^-1022 of the cell's is far below its rounding).
inline double exponent_factor(int from, int to) {
  if (from == to) return 1;
  const int shift = from - to;
  return shift < -1022 ? 0.0 : power_of_two(shift);
}

// The pair's probability: total * 2^exponent.
template <class N>
struct ScaledTotal {
  N total;
  int exponent;
};

// The reference magnitude of a cell: its sum, or (when every value is 0
// but a tangent is not, as at Ps = 0) its largest tangent.
template <class N>
double cell_reference(std::initializer_list<const N*> states, const N& sum) {
  if (value_of(sum) > 0) return value_of(sum);
  double m = 0;
  for (const N* s : states) m = std::fmax(m, magnitude(*s));
  return m;
}

template <class N>
struct Tkf91CellOf {
  N D, M, I, T;
  int e;
};

template <class N>
void settle(Tkf91CellOf<N>& c) {
  const double reference = cell_reference<N>({&c.D, &c.M, &c.I}, c.T);
  if (!(reference > 0)) {
    c.e = reference == 0 ? empty_exponent : c.e;
    return;
  }
  const int k = binary_exponent(reference);
  if (k > 64 || k < -64) {
    const double f = std::ldexp(1.0, -k);
    c.D = c.D * f;
    c.M = c.M * f;
    c.I = c.I * f;
    c.T = c.T * f;
    c.e += k;
  }
}

// Wide numbers carry their own exponents: their cells need no rescaling.
template <class Base>
void settle(Tkf91CellOf<Wide<Base>>&) {}

// Inputs of the TKF91 recursion: per residue code a, delete[a] =
// pi(a) (lambda/mu) mu beta and insert[a] = lambda beta pi(a); match is
// the n x n table pi(a) (lambda/mu) (S(a,b) pH + pi(b) pN).
template <class N>
struct Tkf91Steps {
  const int* seq1;
  const int* seq2;
  int len1, len2;
  int n;
  N E0;
  const N* del;
  const N* insert;
  const N* match;
  const std::function<void()>* between_rows = nullptr;  // the caller's check (row_check.h)
};

template <class N>
ScaledTotal<N> tkf91_forward(const Tkf91Steps<N>& s, std::vector<Tkf91CellOf<N>>& rows) {
  const std::size_t width = static_cast<std::size_t>(s.len2) + 1;
  if (rows.size() < 2 * width) rows.resize(2 * width);
  Tkf91CellOf<N>* prev = rows.data();
  Tkf91CellOf<N>* cur = rows.data() + width;
  const Tkf91CellOf<N> empty{N{}, N{}, N{}, N{}, empty_exponent};

  // Row 0: the start, then residues of seq2 inserted at the immortal link.
  prev[0] = empty;
  prev[0].M = s.E0;
  prev[0].T = s.E0;
  prev[0].e = 0;
  settle(prev[0]);
  for (int j = 1; j <= s.len2; ++j) {
    Tkf91CellOf<N>& c = prev[j];
    c = empty;
    c.I = prev[j - 1].T * s.insert[s.seq2[j - 1]];
    c.T = c.I;
    c.e = prev[j - 1].e;
    settle(c);
  }
  const RowCheck check = row_check(s.between_rows, s.len2);
  for (int i = 1; i <= s.len1; ++i) {
    check(i);
    const int a = s.seq1[i - 1];
    // Column 0: residues of seq1 all deleted.
    cur[0] = empty;
    cur[0].D = prev[0].T * s.del[a];
    cur[0].T = cur[0].D;
    cur[0].e = prev[0].e;
    settle(cur[0]);
    const N& delete_a = s.del[a];
    const N* match_a = s.match + static_cast<std::size_t>(a) * s.n;
    for (int j = 1; j <= s.len2; ++j) {
      const Tkf91CellOf<N>& diag = prev[j - 1];
      const Tkf91CellOf<N>& up = prev[j];
      const Tkf91CellOf<N>& left = cur[j - 1];
      const int b = s.seq2[j - 1];
      int e = diag.e > up.e ? diag.e : up.e;
      if (left.e > e) e = left.e;
      Tkf91CellOf<N>& c = cur[j];
      // delete: a_i leaves no descendant
      c.D = up.T * (delete_a * exponent_factor(up.e, e));
      // match: a_i with its first descendant b_j
      c.M = diag.T * (match_a[b] * exponent_factor(diag.e, e));
      // insert: b_j behind a match or an insert, never behind a deletion
      c.I = (left.M + left.I) * (s.insert[b] * exponent_factor(left.e, e));
      c.T = c.D + c.M + c.I;
      c.e = e;
      settle(c);
    }
    std::swap(prev, cur);
  }
  return {prev[s.len2].T, prev[s.len2].e};
}

template <class N>
struct FragmentCellOf {
  N M1, M2, D, I, Nn, Na, Nb, S5, S6;
  int e;
};

template <class N>
void settle(FragmentCellOf<N>& c) {
  const double reference =
      cell_reference<N>({&c.M1, &c.M2, &c.D, &c.I, &c.Nn, &c.Na, &c.Nb}, c.S6);
  if (!(reference > 0)) {
    c.e = reference == 0 ? empty_exponent : c.e;
    return;
  }
  const int k = binary_exponent(reference);
  if (k > 64 || k < -64) {
    const double f = std::ldexp(1.0, -k);
    for (N* x : {&c.M1, &c.M2, &c.D, &c.I, &c.Nn, &c.Na, &c.Nb, &c.S5, &c.S6}) *x = *x * f;
    c.e += k;
  }
}

template <class Base>
void settle(FragmentCellOf<Wide<Base>>&) {}

// Inputs of the fragment recursion: the weights, the class openings, the
// frequencies and the n x n emission tables pi(a) S_k(a, b) (emit2 only
// for two classes).
template <class N>
struct FragmentSteps {
  const int* seq1;
  const int* seq2;
  int len1, len2;
  int n;
  const FragmentForms<N>* f;
  N open1, open2;
  const double* pi;
  const N* emit1;
  const N* emit2;
  const std::function<void()>* between_rows = nullptr;  // the caller's check (row_check.h)
};

template <class N, int Classes>
ScaledTotal<N> fragment_forward(const FragmentSteps<N>& s,
                                std::vector<FragmentCellOf<N>>& rows) {
  const FragmentForms<N>& f = *s.f;
  const std::size_t width = static_cast<std::size_t>(s.len2) + 1;
  if (rows.size() < 2 * width) rows.resize(2 * width);
  FragmentCellOf<N>* prev = rows.data();
  FragmentCellOf<N>* cur = rows.data() + width;
  const FragmentCellOf<N> empty{N{}, N{}, N{}, N{}, N{}, N{}, N{}, N{}, N{}, empty_exponent};
  const N r = f.r;

  // Row 0: the start (in the sums only), then the insertions at the
  // immortal start: the first opens a fragment, each further one continues
  // it or opens another.
  prev[0] = empty;
  prev[0].S5 = f.q.E0;
  prev[0].S6 = f.q.E0;
  prev[0].e = 0;
  settle(prev[0]);
  for (int j = 1; j <= s.len2; ++j) {
    const double pi_b = s.pi[s.seq2[j - 1]];
    FragmentCellOf<N>& c = prev[j];
    c = empty;
    if (j == 1) {
      c.I = f.first_insertion * pi_b;
      c.e = 0;
    } else {
      c.I = prev[j - 1].I * (f.extend * pi_b);
      c.e = prev[j - 1].e;
    }
    c.S5 = c.I;
    c.S6 = c.I;
    settle(c);
  }
  const RowCheck check = row_check(s.between_rows, s.len2);
  for (int i = 1; i <= s.len1; ++i) {
    check(i);
    const int a = s.seq1[i - 1];
    const double pi_a = s.pi[a];
    // Column 0: the residues of seq1 deleted in fragments.
    cur[0] = empty;
    if (i == 1) {
      cur[0].D = f.first_deletion * pi_a;
      cur[0].e = 0;
    } else {
      cur[0].D = prev[0].D * (f.extend * pi_a);
      cur[0].e = prev[0].e;
    }
    cur[0].S6 = cur[0].D;
    settle(cur[0]);
    const N* emit1_a = s.emit1 + static_cast<std::size_t>(a) * s.n;
    const N* emit2_a = Classes == 2 ? s.emit2 + static_cast<std::size_t>(a) * s.n : nullptr;
    const N r_pi_a = r * pi_a;
    for (int j = 1; j <= s.len2; ++j) {
      const FragmentCellOf<N>& diag = prev[j - 1];
      const FragmentCellOf<N>& up = prev[j];
      const FragmentCellOf<N>& left = cur[j - 1];
      const int b = s.seq2[j - 1];
      const double pi_b = s.pi[b];
      int e = diag.e > up.e ? diag.e : up.e;
      if (left.e > e) e = left.e;
      const double fd = exponent_factor(diag.e, e);
      const double fu = exponent_factor(up.e, e);
      const double fl = exponent_factor(left.e, e);
      FragmentCellOf<N>& c = cur[j];
      // match, class by class: a fragment opens after any state or
      // continues its own class
      c.M1 = (s.open1 * diag.S6 + r * diag.M1) * (emit1_a[b] * fd);
      if (Classes == 2) {
        c.M2 = (s.open2 * diag.S6 + r * diag.M2) * (emit2_a[b] * fd);
      }
      // replacement: a_i beside the first residue of its replacement
      c.Nn = (f.cN * diag.S6 + f.rr * diag.Nn) * (pi_a * pi_b * fd);
      // deletion, and the dying fragment going on past its replacement
      c.D = (f.cD * up.S6 + r * up.D) * (pi_a * fu);
      c.Na = (up.Nn + up.Na) * (r_pi_a * fu);
      // insertion (never behind a deletion), and the replacement going on
      c.I = (f.cI * left.S5 + r * left.I) * (pi_b * fl);
      c.Nb = (left.Nn + left.Nb) * (r * (pi_b * fl));
      c.S5 = c.M1 + c.Nn + c.Na + c.I + c.Nb;
      if (Classes == 2) c.S5 = c.S5 + c.M2;
      c.S6 = c.S5 + c.D;
      c.e = e;
      settle(c);
    }
    std::swap(prev, cur);
  }
  return {prev[s.len2].S6, prev[s.len2].e};
}

// minus the log of total * 2^exponent.
template <class N>
double scaled_negloglik(const ScaledTotal<N>& t) {
  return -(log_of_value(t.total) + t.exponent * 0.69314718055994530942);
}

}  // namespace zelvo
