// R builds packages at -O2, where GCC vectorises only loops whose trip
// count is known; the first pass over each row of the fast kernels has no
// dependency between columns and is meant to run in vector lanes (clang does
// so at -O2). The options change no result: no floating-point operation in
// the kernels traps. Include first: the pragma covers what follows it.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-loop-vectorize", "vect-cost-model=dynamic", "no-trapping-math")
#endif
