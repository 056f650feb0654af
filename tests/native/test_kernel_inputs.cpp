// The exported likelihood functions, called from C without the R layer's
// checks: a residue code outside the alphabet, or inconsistent sizes, must
// come back as NaN with a recorded GSL error, never as a read outside the
// tables.
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "exports.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

// An alphabet of two residues, so 0 and 1 are the valid codes. The rows of S and the vector pi sum
// to 1. The members are allocated before the constructor body runs, which therefore only fills
// them in.
struct TwoLetters {
  zelvo::matrix_ptr S = zelvo::make_matrix(2, 2);
  zelvo::vector_ptr pi = zelvo::make_vector(2);
  TwoLetters() {
    gsl_matrix_set(S.get(), 0, 0, 0.9);
    gsl_matrix_set(S.get(), 0, 1, 0.1);
    gsl_matrix_set(S.get(), 1, 0, 0.2);
    gsl_matrix_set(S.get(), 1, 1, 0.8);
    gsl_vector_set(pi.get(), 0, 0.6);
    gsl_vector_set(pi.get(), 1, 0.4);
  }
};

// A finite sum means that all three likelihoods were finite, since one NaN or infinite term would
// carry through the additions.
double all_three(const std::vector<int>& a, const std::vector<int>& b, const TwoLetters& m,
                 const gsl_matrix* S2) {
  const double v91 = TKF91LikelihoodFunction(a.data(), b.data(), 10, 0.05, 20, m.S.get(),
                                             m.pi.get(), (int)a.size(), (int)b.size());
  const double v92 = TKF92LikelihoodFunction(a.data(), b.data(), 10, 0.05, 0.4, 20, m.S.get(),
                                             m.pi.get(), (int)a.size(), (int)b.size());
  const double vhg =
      TKF92HGLikelihoodFunction(a.data(), b.data(), 10, 0.05, 0.4, 0.5, 2, 20, m.S.get(), S2,
                                m.pi.get(), (int)a.size(), (int)b.size());
  if (std::isnan(v91) && std::isnan(v92) && std::isnan(vhg)) return NAN;
  return v91 + v92 + vhg;
}

TEST(KernelInputs, CodesOutsideTheAlphabetGiveNaNAndAnError) {
  // GSL's default handler aborts the process, so the scope has to be in place before the first
  // call that may raise an error.
  zelvo::GslHandlerScope handler;
  const TwoLetters m;
  // 2 is the first code past a two-letter alphabet, -1 lies below it, and 7 stands ahead of valid
  // codes.
  const std::vector<std::vector<int>> bad = {{0, 2}, {-1}, {7, 0, 1}};
  for (const auto& codes : bad) {
    zelvo::clear_gsl_error();
    EXPECT_TRUE(std::isnan(all_three(codes, {0, 1}, m, m.S.get())));
    EXPECT_TRUE(zelvo::gsl_error_pending());
    // Cleared again, so that the message read below comes from the bad codes as second sequence
    // and not from the calls before.
    zelvo::clear_gsl_error();
    EXPECT_TRUE(std::isnan(all_three({0, 1}, codes, m, m.S.get())));
    EXPECT_NE(zelvo::take_gsl_error().find("outside the alphabet"), std::string::npos);
  }
}

TEST(KernelInputs, MismatchedSizesGiveNaNAndAnError) {
  zelvo::GslHandlerScope handler;
  TwoLetters m;
  zelvo::matrix_ptr other = zelvo::make_matrix(3, 3);
  gsl_matrix_set_identity(other.get());
  zelvo::clear_gsl_error();
  // Both sequences are empty, so no residue code can be at fault: only the 2 x 2 and 3 x 3
  // matrices disagree.
  EXPECT_TRUE(std::isnan(TKF92HGLikelihoodFunction(nullptr, nullptr, 10, 0.05, 0.4, 0.5, 2, 20,
                                                   m.S.get(), other.get(), m.pi.get(), 0, 0)));
  EXPECT_TRUE(zelvo::gsl_error_pending());
  zelvo::clear_gsl_error();
  const std::vector<int> a = {0, 1};
  // Codes 0 and 1 are valid for the 3 x 3 matrix and for the two frequencies alike, which leaves
  // the size comparison as the only thing to object to.
  EXPECT_TRUE(std::isnan(TKF91LikelihoodFunction(a.data(), a.data(), 10, 0.05, 20, other.get(),
                                                 m.pi.get(), 2, 2)));
  EXPECT_NE(zelvo::take_gsl_error().find("fewer frequencies"), std::string::npos);
}

TEST(KernelInputs, ValidInputsRecordNothing) {
  zelvo::GslHandlerScope handler;
  const TwoLetters m;
  zelvo::clear_gsl_error();
  EXPECT_TRUE(std::isfinite(all_three({0, 1, 1}, {1, 0}, m, m.S.get())));
  EXPECT_FALSE(zelvo::gsl_error_pending());
}

}  // namespace
