// The TKF91 forward recursion with whole tables, cell by cell in the order
// and form of its equations. In probability terms, each residue of seq1
// contributes (lambda/mu) pi(a) and then either leaves no descendant
// (mu beta: D), or a first descendant (M: the surviving residue S(a, b) pH,
// or a new one pi(b) pN); each further residue of seq2 behind it contributes
// lambda beta pi(b) (I); the origin carries (1 - lambda/mu)(1 - lambda beta).
#include <cmath>

#include "models/derived.h"
#include "models/tkf91.h"
#include "numeric/logspace.h"

namespace zelvo {

Tkf91Tables tkf91_reference_tables(const Tkf91Inputs& in) {
  const LinkQuantities q =
      link_quantities(tkf91_birth_rate(in.expected_length, in.mu), in.mu, in.distance);
  const int* a = in.seq1;  // a_i is a[i - 1]
  const int* b = in.seq2;
  Tkf91Tables t{make_table(in.len1, in.len2), make_table(in.len1, in.len2),
                make_table(in.len1, in.len2), 0};
  Table& D = t.D;
  Table& M = t.M;
  Table& I = t.I;

  D(0, 0) = neg_inf;
  I(0, 0) = neg_inf;
  M(0, 0) = q.E0;

  // Column 0: residues of seq1 all deleted.
  double deletions = 0;
  for (int i = 1; i <= in.len1; ++i) {
    deletions += std::log(freq(in.pi, a[i - 1]));
    deletions += q.log_mu_beta;
    D(i, 0) = i * q.log_ratio + q.E0 + deletions;
    M(i, 0) = neg_inf;
    I(i, 0) = neg_inf;
  }
  // Row 0: residues of seq2 all inserted at the immortal link.
  double insertions = 0;
  for (int j = 1; j <= in.len2; ++j) {
    insertions += std::log(freq(in.pi, b[j - 1]));
    I(0, j) = q.E0 + j * q.log_lambda_beta + insertions;
    M(0, j) = neg_inf;
    D(0, j) = neg_inf;
  }

  for (int i = 1; i <= in.len1; ++i) {
    const double log_pi_a = std::log(freq(in.pi, a[i - 1]));
    for (int j = 1; j <= in.len2; ++j) {
      const double pi_b = freq(in.pi, b[j - 1]);
      // delete: a_i leaves no descendant
      D(i, j) = log_pi_a + q.log_ratio + q.log_mu_beta +
                lse({D(i - 1, j), M(i - 1, j), I(i - 1, j)});
      // match: a_i with its first descendant b_j
      M(i, j) = log_pi_a + q.log_ratio +
                std::log(subst(in.S, a[i - 1], b[j - 1]) * q.pH + pi_b * q.pN) +
                lse({D(i - 1, j - 1), M(i - 1, j - 1), I(i - 1, j - 1)});
      // insert: b_j behind a match or an insert, never behind a deletion
      if (!is_finite(M(i, j - 1)) && !is_finite(I(i, j - 1))) {
        I(i, j) = neg_inf;
      } else {
        I(i, j) = q.log_lambda + std::log(pi_b) + q.log_beta + lse({M(i, j - 1), I(i, j - 1)});
      }
    }
  }
  t.negloglik = -lse({D(in.len1, in.len2), M(in.len1, in.len2), I(in.len1, in.len2)});
  return t;
}

double tkf91_reference(const Tkf91Inputs& in) { return tkf91_reference_tables(in).negloglik; }

}  // namespace zelvo
