// The library's exported native surface: plain C functions under their
// undecorated names. Everything here works on GSL objects and plain arrays
// and needs none of R's headers; the R-facing routines are declared in
// host/routines.h.
#pragma once

#include <gsl/gsl_complex.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#ifdef __cplusplus
extern "C" {
#endif

// Series helpers
double log1x(double x);
double exp1x(double x);

// Matrix utilities
void printGSLMatrix(const gsl_matrix* m);
void printGSLMatrixComplex(const gsl_matrix_complex* m);
void asDiagonalComplex(const gsl_vector_complex* v, gsl_matrix_complex* m);
void create_identity_matrix(gsl_matrix_complex* m);
int matrix_add(gsl_matrix* result, const gsl_matrix* a, const gsl_matrix* b);
int matrix_sub(gsl_matrix* result, const gsl_matrix* a, const gsl_matrix* b);
int matrix_add_constant(gsl_matrix* result, const gsl_matrix* a, double x);
int matrix_complex_add(gsl_matrix_complex* result, const gsl_matrix_complex* a,
                       const gsl_matrix_complex* b);
int matrix_complex_sub(gsl_matrix_complex* result, const gsl_matrix_complex* a,
                       const gsl_matrix_complex* b);
int matrix_complex_add_constant(gsl_matrix_complex* result,
                                const gsl_matrix_complex* a, gsl_complex x);
void gsl_matrix_inverse(const gsl_matrix* a, gsl_matrix* inverse);
void gsl_matrix_complex_inverse(const gsl_matrix_complex* a,
                                gsl_matrix_complex* inverse);
void gsl_matrix_complex_conjug(gsl_matrix_complex* result,
                               const gsl_matrix_complex* a);

// The one-unit substitution matrix raised to a real distance. A power that
// is not real within 1e-12, or inconsistent sizes, are reported through
// GSL's error handler (GSL_EDOM / GSL_EBADLEN) and leave NaN in the output.
void PAMn(const gsl_matrix* substModel, double distance, gsl_matrix* out);

// Pair likelihoods: negative natural log of the probability of the pair
// summed over all alignments.
double TKF91LikelihoodFunction(const int* seq1, const int* seq2,
                               double expectedLength, double mu,
                               double distance, const gsl_matrix* substModel,
                               const gsl_vector* substModelBF, int len1,
                               int len2);
double TKF92LikelihoodFunction(const int* seq1, const int* seq2,
                               double expectedLength, double mu, double r,
                               double distance, const gsl_matrix* substModel,
                               const gsl_vector* substModelBF, int len1,
                               int len2);
double TKF92HGLikelihoodFunction(const int* seq1, const int* seq2,
                                 double expectedLength, double mu, double r,
                                 double Ps, double Kf, double distance,
                                 const gsl_matrix* substModel1,
                                 const gsl_matrix* substModel2,
                                 const gsl_vector* substModelBF, int len1,
                                 int len2);

#ifdef __cplusplus
}
#endif
