// Parameter blocks: the plain records an estimation driver fills on its
// stack and hands to its objective through GSL's user-parameter pointer.
// They own nothing; the driver owns what their pointers refer to.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

extern "C" {

struct TKF91Params1D {
  double expectedLength;
  double mu;
  const gsl_matrix* substModel;  // one PAM unit
  const gsl_vector* substModelBF;
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
};

// Shared by the TKF91 2-D, TKF92 3-D and TKF92HG 5-D objectives.
struct TKF91Params2D {
  double expectedLength;
  const gsl_matrix* substModel;
  const gsl_vector* substModelBF;
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
};

struct TKF92Params1D {
  double expectedLength;
  double mu;
  double r;
  const gsl_matrix* substModel;
  const gsl_vector* substModelBF;
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
};

typedef TKF91Params2D TKF92Params3D;

struct TKF92HGParams1D {
  double expectedLength;
  double mu;
  double r;
  double Ps;
  double Kf;
  const gsl_matrix* substModel;
  const gsl_vector* substModelBF;
  const int* seq1;
  const int* seq2;
  int len1;
  int len2;
};

typedef TKF91Params2D TKF92HGParams5D;

// Objectives, in the shapes GSL's minimisers call back.
double TKF91LikelihoodFunction1D(double distance, void* params);
double TKF91LikelihoodFunction2D(const gsl_vector* x, void* params);
void TKF91LikelihoodFunction2D_df(const gsl_vector* x, void* params, gsl_vector* g);
void TKF91LikelihoodFunction2D_fdf(const gsl_vector* x, void* params, double* f,
                                   gsl_vector* g);
double TKF92LikelihoodFunction1D(double distance, void* params);
double TKF92LikelihoodFunction3D(const gsl_vector* x, void* params);
double TKF92HGLikelihoodFunction1D(double distance, void* params);
double TKF92HGLikelihoodFunction5D(const gsl_vector* x, void* params);
}
