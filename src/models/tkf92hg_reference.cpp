// The TKF92HG forward recursion with whole tables. It is the TKF92
// recursion (tkf92_reference.cpp) with the match step done once per class:
// a class table continues only its own class, while opening a new surviving
// fragment reads the combined table and picks class 1 with weight Ps and
// class 2 with weight 1 - Ps, whatever the class of the fragment that
// closed. The start cell is not a fragment of either class: M(0, 0) holds
// the single start probability E0, so that with Ps = 1 (or S1 = S2) the
// model is TKF92 itself.
#include <cmath>

#include "models/fragment_steps.h"
#include "models/tkf92hg.h"
#include "numeric/logspace.h"

namespace zelvo {

namespace {

void set_impossible(Tkf92hgTables& t, int i, int j, bool keep_D, bool keep_I) {
  t.M(i, j) = neg_inf;
  t.M1(i, j) = neg_inf;
  t.M2(i, j) = neg_inf;
  if (!keep_D) t.D(i, j) = neg_inf;
  if (!keep_I) t.I(i, j) = neg_inf;
  t.N(i, j) = neg_inf;
  t.Na(i, j) = neg_inf;
  t.Nb(i, j) = neg_inf;
}

}  // namespace

Tkf92hgTables tkf92hg_reference_tables(const Tkf92hgInputs& in) {
  const FragmentQuantities f = fragment_quantities(in.expected_length, in.mu, in.r, in.distance);
  const double open_class1 = in.Ps * f.w.cM;
  const double open_class2 = f.w.cM * (1 - in.Ps);
  const int* a = in.seq1;  // a_i is a[i - 1]
  const int* b = in.seq2;
  Tkf92hgTables t{
      make_table(in.len1, in.len2), make_table(in.len1, in.len2), make_table(in.len1, in.len2),
      make_table(in.len1, in.len2), make_table(in.len1, in.len2), make_table(in.len1, in.len2),
      make_table(in.len1, in.len2), make_table(in.len1, in.len2), 0};

  // Start: two empty sequences. The class tables hold E0 too; no step ever
  // continues them from here (the flags are 0 at (1, 1)).
  set_impossible(t, 0, 0, false, false);
  t.M(0, 0) = f.q.E0;
  t.M1(0, 0) = f.q.E0;
  t.M2(0, 0) = f.q.E0;

  fill_fragment_boundaries(t, f, in, [&](int i, int j, bool keep_D, bool keep_I) {
    set_impossible(t, i, j, keep_D, keep_I);
  });

  for (int i = 1; i <= in.len1; ++i) {
    const double log_pi_a = std::log(freq(in.pi, a[i - 1]));
    const double y = row_flag(i);
    for (int j = 1; j <= in.len2; ++j) {
      const double log_pi_b = std::log(freq(in.pi, b[j - 1]));
      const double z = column_flag(j);
      const FragmentCell diag = table_cell(t, i - 1, j - 1);
      // class matches: open (from the combined table) or continue the class
      t.M1(i, j) = open_or_extend(open_class1, {diag.M, diag.D, diag.I, diag.N, diag.Na, diag.Nb},
                                  f.r * y * z, t.M1(i - 1, j - 1)) +
                   std::log(subst(in.S1, a[i - 1], b[j - 1])) + log_pi_a;
      t.M2(i, j) = open_or_extend(open_class2, {diag.M, diag.D, diag.I, diag.N, diag.Na, diag.Nb},
                                  f.r * y * z, t.M2(i - 1, j - 1)) +
                   std::log(subst(in.S2, a[i - 1], b[j - 1])) + log_pi_a;
      t.M(i, j) = lse({t.M1(i, j), t.M2(i, j)});
      fill_unmatched_steps(t, f, i, j, y, z, log_pi_a, log_pi_b);
    }
  }
  t.negloglik = fragment_negloglik(t, in.len1, in.len2);
  return t;
}

double tkf92hg_reference(const Tkf92hgInputs& in) { return tkf92hg_reference_tables(in).negloglik; }

}  // namespace zelvo
