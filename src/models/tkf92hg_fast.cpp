// The TKF92HG kernel the library uses: the fragment recursion in scaled
// probabilities (fragment_fast.cpp) with two classes of surviving
// fragments, class 1 opening with weight Ps cM along S1 and class 2 with
// cM (1 - Ps) along S2. Inputs it cannot carry exactly (Ps outside 0..1
// among them: a negative weight) go to the reference recursion, which
// defines their result.
#include "models/fragment_fast.h"
#include "models/fragment_paths.h"

namespace zelvo {

FragmentProblem tkf92hg_problem(const Tkf92hgInputs& in, const FragmentQuantities& f) {
  return FragmentProblem{in.seq1, in.seq2, in.len1, in.len2, &f, in.S1, in.S2,
                         in.Ps * f.w.cM, f.w.cM * (1 - in.Ps), in.pi};
}

double tkf92hg_fast(const Tkf92hgInputs& in, FragmentWorkspace& work) {
  const FragmentQuantities f = fragment_quantities(in.expected_length, in.mu, in.r, in.distance);
  double negloglik;
  if (fragment_fast(tkf92hg_problem(in, f), work, &negloglik)) return negloglik;
  return tkf92hg_reference(in);
}

double tkf92hg_fast(const Tkf92hgInputs& in) {
  FragmentWorkspace work;
  return tkf92hg_fast(in, work);
}

}  // namespace zelvo
