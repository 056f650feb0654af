// Registration of the .Call routines with their argument counts, and the
// console the core prints on. Every routine R may call is in the table, the
// gradient estimator and the benchmark routine too: R then checks each
// call's argument count against the table, where a routine found by its
// symbol alone would read arguments that were never passed. R's search of
// the library's other symbols is switched off, so nothing else is reachable
// from R.
#include <R_ext/Print.h>
#include <R_ext/Rdynload.h>

#include "host/routines.h"
#include "numeric/console.h"

namespace {

const R_CallMethodDef call_routines[] = {
    {"TKF91LikelihoodFunctionWrapper", (DL_FUNC)&TKF91LikelihoodFunctionWrapper, 7},
    {"TKF91LikelihoodFunction1DMain", (DL_FUNC)&TKF91LikelihoodFunction1DMain, 6},
    {"TKF91LikelihoodFunction2DMainNM", (DL_FUNC)&TKF91LikelihoodFunction2DMainNM, 5},
    {"TKF92LikelihoodFunctionWrapper", (DL_FUNC)&TKF92LikelihoodFunctionWrapper, 8},
    {"TKF92LikelihoodFunction1DMain", (DL_FUNC)&TKF92LikelihoodFunction1DMain, 7},
    {"TKF92LikelihoodFunction3DMainNM", (DL_FUNC)&TKF92LikelihoodFunction3DMainNM, 5},
    {"TKF92HGLikelihoodFunctionWrapper", (DL_FUNC)&TKF92HGLikelihoodFunctionWrapper, 10},
    {"TKF92HGLikelihoodFunction1DMain", (DL_FUNC)&TKF92HGLikelihoodFunction1DMain, 9},
    {"TKF92HGLikelihoodFunction5DMainNM", (DL_FUNC)&TKF92HGLikelihoodFunction5DMainNM, 5},
    {"zelvo_pairwise_fits", (DL_FUNC)&zelvo_pairwise_fits, 14},
    {"zelvo_fit", (DL_FUNC)&zelvo_fit, 13},
    {"zelvo_gamma_rates", (DL_FUNC)&zelvo_gamma_rates, 2},
    {"zelvo_fit_from", (DL_FUNC)&zelvo_fit_from, 13},
    {"zelvo_shared_fit", (DL_FUNC)&zelvo_shared_fit, 13},
    {"zelvo_shared_score", (DL_FUNC)&zelvo_shared_score, 15},
    {"zelvo_negloglik", (DL_FUNC)&zelvo_negloglik, 12},
    {"zelvo_posterior_alignment", (DL_FUNC)&zelvo_posterior_alignment, 15},
    {"zelvo_sample_alignments", (DL_FUNC)&zelvo_sample_alignments, 12},
    {"zelvo_kmer_matches", (DL_FUNC)&zelvo_kmer_matches, 7},
    {"TKF91LikelihoodFunction2DMain", (DL_FUNC)&TKF91LikelihoodFunction2DMain, 5},
    {"zelvo_bench_estimator", (DL_FUNC)&zelvo_bench_estimator, 7},
    {"zelvo_constants", (DL_FUNC)&zelvo_constants, 0},
    {nullptr, nullptr, 0}};

// The core's console lines, as R prints them.
void print_on_r_console(const char* text) { Rprintf("%s", text); }

}  // namespace

extern "C" void R_init_Zelvo(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  zelvo::set_console_sink(print_on_r_console);
}
