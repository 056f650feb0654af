/*
 * Asks the processor for its features, widest path first, so the first full match wins.
 */
#include "models/kernel_path.h"

namespace zelvo {

KernelPath best_kernel_path() {
#if ZELVO_HAVE_AVX512_PATH
  // The AVX-512 loops are compiled for all these features together; lacking one falls through to
  // the AVX2 test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma")) {
    return KernelPath::avx512;
  }
#endif
#if ZELVO_HAVE_AVX2_PATH
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return KernelPath::avx2_fma;
  }
#endif
  return KernelPath::plain;
}

}  // namespace zelvo
