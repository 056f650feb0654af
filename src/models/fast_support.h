// Bookkeeping shared by the fast kernels: the step weights that depend on a
// residue of seq1 and a residue of seq2 are laid out as one row over the
// columns j for every distinct residue code of seq1, so that the inner
// loops read them as plain contiguous arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvo {

// codes: the distinct residue codes of seq1 in order of first appearance;
// slot_of_code[c]: the index of code c in `codes` (-1 when absent). Codes
// are known to be in 0 .. alphabet - 1.
inline void index_residues(const int* seq, int len, std::size_t alphabet,
                           std::vector<int>& slot_of_code, std::vector<int>& codes) {
  slot_of_code.assign(alphabet, -1);
  codes.clear();
  for (int i = 0; i < len; ++i) {
    if (slot_of_code[seq[i]] < 0) {
      slot_of_code[seq[i]] = static_cast<int>(codes.size());
      codes.push_back(seq[i]);
    }
  }
}

// Resizes without giving back capacity: a workspace reused for the same
// pair allocates nothing.
inline double* row_buffer(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// The same for a row whose columns 1 .. n-1 are read and written in
// vectors of eight from column 1 on: the row starts one double before a
// 64-byte boundary, so that each group of eight columns lies on one cache
// line (a vector across two lines costs two accesses, and a store across
// two lines more). The vector keeps seven doubles of room for the shift.
inline double* row_buffer_for_groups(std::vector<double>& v, std::size_t n) {
  double* data = row_buffer(v, n + 7);
  const std::uintptr_t column1 = reinterpret_cast<std::uintptr_t>(data + 1);
  const std::size_t shift = ((64 - column1 % 64) % 64) / sizeof(double);
  return data + shift;
}

// The stride of a table of such rows (columns 0 .. len2 each), a whole
// number of groups of eight, so that every row starts as the first does.
inline std::size_t group_row_stride(int len2) {
  return (static_cast<std::size_t>(len2) + 1 + 7) / 8 * 8;
}

}  // namespace zelvo
