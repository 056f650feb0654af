// The kernels behind tkf91_fast, each callable on its own: the tests hold
// every one of them, on both instruction-set paths, to the reference
// recursion, and check which one a given input reaches.
#pragma once

#include "models/kernel_path.h"
#include "models/tkf91.h"

namespace zelvo {

// The block-scaled kernel in odds (tkf91_blocks.cpp). False, with nothing
// written, when the inputs or the range of the values along a block are
// outside what it carries exactly.
bool tkf91_block_scaled(const Tkf91Inputs& in, Tkf91Workspace& work, KernelPath path,
                        double* negloglik);

// The cell-scaled kernel (tkf91_fast.cpp): one exponent per cell, any range.
// False when a weight is outside what scaled probabilities carry (NaN, a
// negative weight, one below 2^-450).
bool tkf91_cell_scaled(const Tkf91Inputs& in, Tkf91Workspace& work, double* negloglik);

// The block-scaled kernel, else the cell-scaled one, else the reference.
FastEvaluation tkf91_evaluate(const Tkf91Inputs& in, Tkf91Workspace& work, KernelPath path);

}  // namespace zelvo
