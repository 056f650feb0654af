// The kernels behind fragment_fast, each callable on its own: the tests
// hold every one of them, on both instruction-set paths, to the reference
// recursions, and check which one a given input reaches.
#pragma once

#include "models/fragment_fast.h"
#include "models/kernel_path.h"

namespace zelvo {

// The block-scaled kernel in odds (fragment_blocks.cpp). False, with
// nothing written, when the inputs or the range of the values along a block
// are outside what it carries exactly.
bool fragment_block_scaled(const FragmentProblem& problem, FragmentWorkspace& work, KernelPath path,
                           double* negloglik);

// The cell-scaled kernel (fragment_fast.cpp): one exponent per cell, any
// range. False when the inputs hold something scaled probabilities cannot
// carry exactly (see fragment_fast).
bool fragment_cell_scaled(const FragmentProblem& problem, FragmentWorkspace& work,
                          double* negloglik);

// The log-space boundary lines of the fragment recursion (column 0 and
// row 0, as the reference writes them) into work.first_column and
// work.first_row; false when one is not a log-probability.
bool fragment_boundaries(const FragmentProblem& problem, FragmentWorkspace& work);

// The problem tkf92_fast and tkf92hg_fast hand to the fragment kernels.
FragmentProblem tkf92_problem(const Tkf92Inputs& in, const FragmentQuantities& f);
FragmentProblem tkf92hg_problem(const Tkf92hgInputs& in, const FragmentQuantities& f);

}  // namespace zelvo
