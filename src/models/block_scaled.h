// Block-scaled probabilities for the fast forward kernels.
//
// The cell-scaled kernels (scaled.h) give every cell its own binary
// exponent, which costs a few integer operations per cell. Most of that is
// not needed: in odds relative to the background frequencies (each residue
// of seq1 and of seq2 divided by pi of it, a factor per row and per column
// that the recursion carries exactly and the end multiplies back), a cell
// of a related pair is within a few powers of ten of its neighbours. So a
// row shares one exponent per block of `width` columns, and column 0 (the
// deletions of the boundary) has its own. A block is computed on the
// exponent of the block above it; afterwards it is renormalised when its
// largest value has drifted far from 1.
//
// Exactness. A stored value carries an absolute error of at most 2^-1074
// of its block's scale (what the flush of a subnormal loses) on top of the
// ordinary rounding. Every value the recursion reads later must be at least
// 2^-900 of the scale, so that error stays below 2^-174 relative to it, far
// under the rounding of the reference recursion. A block whose smallest such
// value falls below that bound (the range along a block would not hold:
// tiny gap weights at a tiny distance, say), or whose largest value is not
// below 2^900 (overflow, infinities), makes the kernel give up; the caller
// then runs the cell-scaled kernel, which holds any range.
#pragma once

#include <algorithm>
#include <cmath>

#include "models/scaled.h"

namespace zelvo {
namespace blocks {

// Columns 1 .. len2 of a row in blocks of `width` columns; column 0 apart.
struct Layout {
  int width;
  int count(int len2) const { return (len2 + width - 1) / width; }
  int first_column(int b) const { return 1 + b * width; }
  int last_column(int b, int len2) const { return std::min(len2, (b + 1) * width); }
};

// Along a row, values fall by about `decay` per column away from the
// diagonal (the weight of one more gap), times the growing number of ways
// to place the gaps: blocks are as wide as keeps the first part within
// 2^-350 over a block, 64 columns for most inputs, fewer for tiny gap
// weights (a slow indel rate at a short distance). Wide blocks cost less
// per cell.
inline Layout layout_for(double decay) {
  const double fall = std::log2(decay);
  if (fall * 64 >= -350) return Layout{64};
  if (fall * 32 >= -350) return Layout{32};
  return Layout{16};
}

// The value kernels do little per cell beside the per-block bookkeeping
// (the incoming scales, the range tests, the renormalisation): where the
// same bound allows, they take blocks of 128 columns.
inline Layout value_layout_for(double decay) {
  if (std::log2(decay) * 128 >= -350) return Layout{128};
  return layout_for(decay);
}

// The decay along a row of the fragment models. A gap of k residues there
// is one fragment or several: the ways to cut it sum to about
// (c + r)^k, with c the weight of opening a fragment of that kind of gap
// and r that of extending one, so the values fall by c + r per column, not
// by r alone (r is tiny near the single-residue limit while c is not). The
// gaps to the left of the diagonal are deletions, those to the right
// insertions: the steeper of the two decides.
inline double fragment_gap_decay(double cD, double cI, double r) { return std::min(cD, cI) + r; }

// Bounds on a block's values relative to its scale (see above).
constexpr double smallest_read = 0x1p-900;
constexpr double largest_value = 0x1p900;

// A block is renormalised when its largest value leaves [2^-64, 2^64]. Far
// from the diagonal a block falls by the weight of a gap at every row, and
// its values already span up to 2^-350 and more (see layout_for): kept near
// 1 it keeps its smallest ones far above the bound. A renormalisation is one
// pass over the block, every few rows at most.
constexpr double renormalise_above = 0x1p64;
constexpr double renormalise_below = 0x1p-64;

// Weights of the block kernels must lie in [2^-250, 2^40]: a product of
// four of them (the unrolled insert recurrence) stays normal, and one row
// cannot grow a value of 2^200 past the largest one allowed.
inline bool usable_weight(double w) { return w >= 0x1p-250 && w <= 0x1p40; }

// Whether a block passed: every read value representable, nothing too large
// (the comparison is false for NaN too).
inline bool block_in_range(double smallest, double largest) {
  return smallest >= smallest_read && largest < largest_value;
}

// A value that is not a normal double has lost its digits: it carries an
// absolute error of up to 2^-1074 of its own block's scale. Read by a block
// whose scale is more than 2^100 below that one, the error would no longer
// be small beside the reader's values (at least 2^-900 of its scale), so
// such a read makes the kernel give up. Values that are 0 by the model
// carry no error and are not passed here.
inline bool flushed_across(double value, double exponent_gap) {
  return value < 0x1p-1022 && exponent_gap > 100;
}

// The exponent to move a block's values by so that its largest is near 1,
// or 0 when it is near 1 already.
inline double renormalisation(double largest) {
  if (largest <= renormalise_above && largest >= renormalise_below) return 0;
  return scaled::exponent_of(largest);
}

}  // namespace blocks
}  // namespace zelvo
