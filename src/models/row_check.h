// A long pass can be stopped between its rows: the caller hands down a hook
// (it throws to stop the pass, as an interrupt or a time limit does), and
// the pass calls it about every `cells_between_checks` cells, so that a
// check costs nothing beside the rows whatever their width, and a pass of
// two 20,000-residue sequences stops within a millisecond or so of being
// asked. Without a hook nothing is called.
#pragma once

#include <functional>

namespace zelvo {

constexpr long cells_between_checks = 1L << 18;

struct RowCheck {
  const std::function<void()>* hook = nullptr;
  int every = 1;  // rows between two calls

  // Call at row i of the pass (any numbering that moves by one a row).
  void operator()(int i) const {
    if (hook && i % every == 0) (*hook)();
  }
};

inline RowCheck row_check(const std::function<void()>* hook, int row_width) {
  const long width = row_width > 1 ? row_width : 1;
  const long every = cells_between_checks / width;
  return RowCheck{hook && *hook ? hook : nullptr, every > 1 ? static_cast<int>(every) : 1};
}

}  // namespace zelvo
