// Which instruction set the fast kernels run on. The package is compiled
// with R's default flags (SSE2 on x86-64); the row loops are compiled again
// for AVX2 with fused multiply-adds and for AVX-512 (eight doubles to a
// vector), and the choice is made at run time from what the processor
// reports, so the package builds and runs on any machine and uses the wider
// units where they exist. The paths compute the same recursion; with fused
// multiply-adds and other groupings of the scans only the rounding of each
// step differs (well below the 1e-10 the kernels are held to). A kernel
// without a path of its own for AVX-512 runs its AVX2 loops there.
//
// The path is an argument, not a global switch: the tests run both paths on
// the same inputs, and no state is shared between threads.
#pragma once

namespace zelvo {

enum class KernelPath { plain, avx2_fma, avx512 };

// The paths ordered by width: whether `path` may run loops built for `at_least`.
inline bool runs(KernelPath path, KernelPath at_least) {
  return static_cast<int>(path) >= static_cast<int>(at_least);
}

// The fastest path this processor can run.
KernelPath best_kernel_path();

// Which kernel produced a fast evaluation's value: the block-scaled one
// (a scale per block of columns), the cell-scaled one (an exponent per cell,
// the exact fallback where the block range would not hold), or the
// reference recursion (inputs no scaled kernel can carry exactly).
enum class KernelUsed { block_scaled, cell_scaled, reference };

struct FastEvaluation {
  double negloglik;
  KernelUsed used;
};

}  // namespace zelvo

// Row loops are written once as always-inline bodies and instantiated in a
// plain function and in one compiled for AVX2 and FMA.
#if defined(__GNUC__) || defined(__clang__)
#define ZELVO_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZELVO_ALWAYS_INLINE inline
#endif

// Defining ZELVO_DISABLE_AVX2_PATH builds the plain path alone, as on a
// processor family without AVX2 (how that build is checked on this one).
#if !defined(ZELVO_DISABLE_AVX2_PATH) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define ZELVO_HAVE_AVX2_PATH 1
#define ZELVO_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#else
#define ZELVO_HAVE_AVX2_PATH 0
#endif

// Defining ZELVO_DISABLE_AVX512_PATH leaves the AVX-512 loops out (and
// ZELVO_DISABLE_AVX2_PATH does too: the wider path needs the narrower).
#if ZELVO_HAVE_AVX2_PATH && !defined(ZELVO_DISABLE_AVX512_PATH)
#define ZELVO_HAVE_AVX512_PATH 1
#define ZELVO_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))
#else
#define ZELVO_HAVE_AVX512_PATH 0
#endif
