// The TKF92 forward recursion with whole tables, cell by cell in the order
// and form of its equations. Only cells that exist are written, so empty
// sequences need no special case: with seq1 empty the pair's probability is
// the immortal start's insertions alone (row 0), with seq2 empty the
// ancestor's deletions alone (column 0), with both empty the start cell E0.
#include <cmath>

#include "models/fragment_steps.h"
#include "models/tkf92.h"
#include "numeric/logspace.h"

namespace zelvo {

namespace {

void set_impossible(Tkf92Tables& t, int i, int j, bool keep_D, bool keep_I) {
  t.M(i, j) = neg_inf;
  if (!keep_D) t.D(i, j) = neg_inf;
  if (!keep_I) t.I(i, j) = neg_inf;
  t.N(i, j) = neg_inf;
  t.Na(i, j) = neg_inf;
  t.Nb(i, j) = neg_inf;
}

}  // namespace

Tkf92Tables tkf92_reference_tables(const Tkf92Inputs& in) {
  const FragmentQuantities f = fragment_quantities(in.expected_length, in.mu, in.r, in.distance);
  const int* a = in.seq1;  // a_i is a[i - 1]
  const int* b = in.seq2;
  Tkf92Tables t{make_table(in.len1, in.len2),
                make_table(in.len1, in.len2),
                make_table(in.len1, in.len2),
                make_table(in.len1, in.len2),
                make_table(in.len1, in.len2),
                make_table(in.len1, in.len2),
                0};

  // Start: two empty sequences.
  set_impossible(t, 0, 0, false, false);
  t.M(0, 0) = f.q.E0;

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
      // match: a_i and its substituted copy b_j; the fragment opens
      // (cM) after any state or continues a match (r)
      t.M(i, j) = open_or_extend(f.w.cM, {diag.M, diag.D, diag.I, diag.N, diag.Na, diag.Nb},
                                 f.r * y * z, diag.M) +
                  std::log(subst(in.S, a[i - 1], b[j - 1])) + log_pi_a;
      fill_unmatched_steps(t, f, i, j, y, z, log_pi_a, log_pi_b);
    }
  }
  t.negloglik = fragment_negloglik(t, in.len1, in.len2);
  return t;
}

double tkf92_reference(const Tkf92Inputs& in) { return tkf92_reference_tables(in).negloglik; }

}  // namespace zelvo
