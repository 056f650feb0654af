// The R-facing routines: thin adapters that convert R's arguments, call the
// numerical core and build the named result.
#pragma once

#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP TKF91LikelihoodFunctionWrapper(SEXP seq1, SEXP seq2, SEXP distance, SEXP mu,
                                    SEXP expectedLength, SEXP substModel, SEXP substModelBF);
SEXP TKF91LikelihoodFunction1DMain(SEXP seq1, SEXP seq2, SEXP mu, SEXP expectedLength,
                                   SEXP substModel, SEXP substModelBF);
SEXP TKF91LikelihoodFunction2DMainNM(SEXP seq1, SEXP seq2, SEXP expectedLength,
                                     SEXP substModel, SEXP substModelBF);
SEXP TKF91LikelihoodFunction2DMain(SEXP seq1, SEXP seq2, SEXP expectedLength, SEXP substModel,
                                   SEXP substModelBF);
SEXP TKF92LikelihoodFunctionWrapper(SEXP seq1, SEXP seq2, SEXP distance, SEXP mu, SEXP r,
                                    SEXP expectedLength, SEXP substModel, SEXP substModelBF);
SEXP TKF92LikelihoodFunction1DMain(SEXP seq1, SEXP seq2, SEXP mu, SEXP r, SEXP expectedLength,
                                   SEXP substModel, SEXP substModelBF);
SEXP TKF92LikelihoodFunction3DMainNM(SEXP seq1, SEXP seq2, SEXP expectedLength,
                                     SEXP substModel, SEXP substModelBF);
SEXP TKF92HGLikelihoodFunctionWrapper(SEXP seq1, SEXP seq2, SEXP distance, SEXP mu, SEXP r,
                                      SEXP Ps, SEXP Kf, SEXP expectedLength, SEXP substModel,
                                      SEXP substModelBF);
SEXP TKF92HGLikelihoodFunction1DMain(SEXP seq1, SEXP seq2, SEXP mu, SEXP r, SEXP Ps, SEXP Kf,
                                     SEXP expectedLength, SEXP substModel, SEXP substModelBF);
SEXP TKF92HGLikelihoodFunction5DMainNM(SEXP seq1, SEXP seq2, SEXP expectedLength,
                                       SEXP substModel, SEXP substModelBF);
// `alphabet` (NULL or the model's residue letters) lets the sequences hold
// the ambiguity codes B, Z, J, X after the residues.
SEXP zelvo_pairwise_fits(SEXP sequences, SEXP first, SEXP second, SEXP model, SEXP free,
                         SEXP values, SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                         SEXP control, SEXP alphabet, SEXP threads, SEXP gammaCategories,
                         SEXP progress);
// The indel parameters shared by a set of pairs (routines_shared.cpp).
SEXP zelvo_shared_fit(SEXP sequences, SEXP first, SEXP second, SEXP model, SEXP free,
                      SEXP values, SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                      SEXP control, SEXP alphabet, SEXP threads, SEXP gammaCategories);
// The composite gradient (and Hessian) of the shared parameters at given
// values, for one Newton step from them (routines_shared.cpp).
SEXP zelvo_shared_score(SEXP sequences, SEXP first, SEXP second, SEXP model, SEXP free,
                        SEXP values, SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                        SEXP control, SEXP alphabet, SEXP threads, SEXP gammaCategories,
                        SEXP hessian, SEXP startDistances);
SEXP zelvo_fit(SEXP seq1, SEXP seq2, SEXP model, SEXP free, SEXP values, SEXP expectedLength,
               SEXP substModel, SEXP substModelBF, SEXP control, SEXP gammaCategories,
               SEXP alphabet, SEXP progress, SEXP threads);
SEXP zelvo_gamma_rates(SEXP shape, SEXP categories);
SEXP zelvo_fit_from(SEXP seq1, SEXP seq2, SEXP model, SEXP free, SEXP values,
                    SEXP expectedLength, SEXP substModel, SEXP substModelBF, SEXP control,
                    SEXP gammaCategories, SEXP alphabet, SEXP start, SEXP heldMean);
SEXP zelvo_negloglik(SEXP seq1, SEXP seq2, SEXP model, SEXP distances, SEXP parameters,
                     SEXP expectedLength, SEXP substModel, SEXP substModelBF, SEXP gradient,
                     SEXP gammaShape, SEXP gammaCategories, SEXP alphabet);
SEXP zelvo_posterior_alignment(SEXP model, SEXP seq1, SEXP seq2, SEXP parameters,
                               SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                               SEXP method, SEXP gapWeight, SEXP maxCells, SEXP alphabet,
                               SEXP progress, SEXP rates, SEXP letters, SEXP rowNames);
SEXP zelvo_sample_alignments(SEXP model, SEXP seq1, SEXP seq2, SEXP parameters,
                             SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                             SEXP uniforms, SEXP alphabet, SEXP rates, SEXP letters,
                             SEXP rowNames);
// The k-mer prefilter (routines_prefilter.cpp): each query's best matches.
SEXP zelvo_kmer_matches(SEXP sequences, SEXP classMap, SEXP k, SEXP classes, SEXP queries,
                        SEXP keep, SEXP threads);
// The constants R shares with the native code, as a list (routines_constants.cpp).
SEXP zelvo_constants();

// Internal: for bench/ only (routines_bench.cpp).
SEXP zelvo_bench_estimator(SEXP estimator, SEXP plain_loop, SEXP seq1, SEXP seq2,
                           SEXP parameters, SEXP substModel, SEXP substModelBF);
}
