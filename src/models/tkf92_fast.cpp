// The TKF92 kernel the library uses: the fragment recursion in scaled
// probabilities (fragment_fast.cpp), one class of surviving fragments
// opening with weight cM. Inputs it cannot carry exactly go to the
// reference recursion, which defines their result.
#include "models/fragment_fast.h"
#include "models/fragment_paths.h"

namespace zelvo {

FragmentProblem tkf92_problem(const Tkf92Inputs& in, const FragmentQuantities& f) {
  return FragmentProblem{in.seq1, in.seq2, in.len1, in.len2, &f, in.S, nullptr, f.w.cM, 0.0, in.pi};
}

double tkf92_fast(const Tkf92Inputs& in, FragmentWorkspace& work) {
  const FragmentQuantities f = fragment_quantities(in.expected_length, in.mu, in.r, in.distance);
  double negloglik;
  if (fragment_fast(tkf92_problem(in, f), work, &negloglik)) return negloglik;
  return tkf92_reference(in);
}

double tkf92_fast(const Tkf92Inputs& in) {
  FragmentWorkspace work;
  return tkf92_fast(in, work);
}

}  // namespace zelvo
