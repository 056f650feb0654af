// Working memory of the forward-backward passes, kept between calls.
//
// The passes of a pair of a few hundred residues hold megabytes of forward
// rows (a whole table of 5 MB for TKF92 at 300 x 300, checkpoints and a
// segment of 7 MB at 1000 x 1000), and memory fresh from the system costs a
// page fault on first touch every 4 KB: some 3 ms for a 5 MB table, the
// price of eight gradients of that pair. A fit makes new evaluators, and new
// threads for its team, every time, so each of them would pay it again at
// its first gradient, and so would every alignment. The workspaces are
// therefore handed back to a store shared by all threads when a call or an
// evaluator is done with them, and the next one takes a spare from there.
//
// The store keeps a bounded amount: spare_workspaces_most of them, and
// spare_bytes_most in all; a workspace grown past spare_bytes_each (the
// rows of a pair of several thousand residues, whose faults are a small
// part of its time) goes back to the system.
#pragma once

#include <cstddef>

#include "models/adjoint_counts.h"

namespace zelvo {

constexpr std::size_t spare_bytes_each = std::size_t(32) << 20;
constexpr std::size_t spare_bytes_most = std::size_t(256) << 20;
constexpr std::size_t spare_workspaces_most = 32;

// A workspace taken from the store (an empty one when there is no spare)
// for as long as this object lives, then handed back.
class BorrowedWorkspace {
 public:
  BorrowedWorkspace();
  ~BorrowedWorkspace();
  BorrowedWorkspace(const BorrowedWorkspace&) = delete;
  BorrowedWorkspace& operator=(const BorrowedWorkspace&) = delete;
  AdjointWorkspace& get() { return work_; }

 private:
  AdjointWorkspace work_;
};

// The memory the store holds now (for the tests).
std::size_t spare_workspace_bytes();

}  // namespace zelvo
