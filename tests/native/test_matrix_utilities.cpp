// The exported matrix utilities: the printers' exact text, what each
// routine writes and leaves alone, aliasing of result and operands, and
// inconsistent arguments reported through GSL's handler instead of
// aborting.
#include <gsl/gsl_complex_math.h>
#include <gsl/gsl_matrix.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "console_double.h"
#include "exports.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

using zelvo::cmatrix_ptr;
using zelvo::matrix_ptr;

// Fills row by row: value k goes to row k / cols, column k % cols, so in a 2 x 3 matrix the fifth
// value (k = 4) lands at (1, 1). Pass exactly rows * cols values; one more would index a row that
// does not exist.
matrix_ptr real_matrix(std::size_t rows, std::size_t cols, std::initializer_list<double> values) {
  matrix_ptr m = zelvo::make_matrix(rows, cols);
  std::size_t k = 0;
  for (double v : values) {
    gsl_matrix_set(m.get(), k / cols, k % cols, v);
    ++k;
  }
  return m;
}

// The tests fill a matrix with one conspicuous value so that an entry the routine did not write
// can be told from one it did.
cmatrix_ptr filled_complex(std::size_t rows, std::size_t cols, gsl_complex z) {
  cmatrix_ptr m = zelvo::make_cmatrix(rows, cols);
  gsl_matrix_complex_set_all(m.get(), z);
  return m;
}

// Entries re + im i with re = 10 i + j and im = -(i + 1) j, distinct everywhere.
cmatrix_ptr numbered_complex(std::size_t rows, std::size_t cols) {
  cmatrix_ptr m = zelvo::make_cmatrix(rows, cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      // At (1, 2) this gives 12 - 4i. The 1.0 turns the sum into a double before the minus sign
      // applies; with the unsigned i alone, -(i + 1) would wrap round to a huge positive number.
      gsl_matrix_complex_set(m.get(), i, j, gsl_complex_rect(10.0 * i + j, -(i + 1.0) * j));
    }
  }
  return m;
}

// Compares to within a few units in the last place and takes -0 as equal to 0, which matters
// because numbered_complex yields an imaginary part of -0 in column 0.
void expect_complex_eq(gsl_complex got, double re, double im) {
  EXPECT_DOUBLE_EQ(GSL_REAL(got), re);
  EXPECT_DOUBLE_EQ(GSL_IMAG(got), im);
}

// Runs `call` under the recording handler and returns GSL's message.
template <class Call>
std::string gsl_error_of(Call&& call) {
  zelvo::GslHandlerScope scope;
  // An error left from earlier would otherwise be taken for one of this call. An empty result
  // means that nothing was recorded, hence the comparisons with "" in the tests.
  zelvo::clear_gsl_error();
  call();
  return zelvo::take_gsl_error();
}

TEST(Printers, RealMatrixRowByRowWithTrailingBlanks) {
  // Throws away whatever earlier tests printed, so that the next take holds this test's text
  // alone.
  zelvo_test::take_console();
  matrix_ptr m = real_matrix(2, 2, {1, 0.5, 2, 3});
  printGSLMatrix(m.get());
  EXPECT_EQ(zelvo_test::take_console(), "1 0.5 \n2 3 \n");
}

TEST(Printers, UsePercentG) {
  zelvo_test::take_console();
  // %g keeps six significant digits and drops trailing zeros. It turns to exponents below 1e-4 and
  // from 1e6 up, so the first two values take that form and -0.25 stays plain.
  matrix_ptr m = real_matrix(1, 3, {1e-7, 123456789, -0.25});
  printGSLMatrix(m.get());
  EXPECT_EQ(zelvo_test::take_console(), "1e-07 1.23457e+08 -0.25 \n");
}

TEST(Printers, ComplexMatrixPrintsItsRealParts) {
  zelvo_test::take_console();
  cmatrix_ptr z = zelvo::make_cmatrix(2, 2);
  // The imaginary parts differ in sign and size, up to 1e9, so any of them reaching the output
  // would change the text.
  gsl_matrix_complex_set(z.get(), 0, 0, gsl_complex_rect(1, 5));
  gsl_matrix_complex_set(z.get(), 0, 1, gsl_complex_rect(0.5, -2));
  gsl_matrix_complex_set(z.get(), 1, 0, gsl_complex_rect(2, 1e9));
  gsl_matrix_complex_set(z.get(), 1, 1, gsl_complex_rect(3, -0.125));
  printGSLMatrixComplex(z.get());
  const std::string complex_text = zelvo_test::take_console();
  // The same real parts in a real matrix: the two printers must agree with each other, and the
  // literal below also pins the text they agree on.
  matrix_ptr m = real_matrix(2, 2, {1, 0.5, 2, 3});
  printGSLMatrix(m.get());
  EXPECT_EQ(complex_text, zelvo_test::take_console());
  EXPECT_EQ(complex_text, "1 0.5 \n2 3 \n");
}

TEST(Printers, MatrixWithoutRowsPrintsNothing) {
  // GSL refuses to allocate an empty matrix, but a view onto nothing exists.
  zelvo_test::take_console();
  // No rows, three columns, a row stride of 3, no data, no block and no ownership. With a null
  // data pointer, a printer that read even one entry would crash.
  gsl_matrix empty{0, 3, 3, nullptr, nullptr, 0};
  printGSLMatrix(&empty);
  gsl_matrix_complex empty_complex{0, 3, 3, nullptr, nullptr, 0};
  printGSLMatrixComplex(&empty_complex);
  EXPECT_EQ(zelvo_test::take_console(), "");
}

TEST(AsDiagonalComplex, WritesTheDiagonalOnly) {
  // 7 + 7i occurs nowhere in the vector, so finding it off the diagonal afterwards shows that
  // those entries were left alone.
  cmatrix_ptr m = filled_complex(3, 3, gsl_complex_rect(7, 7));
  zelvo::cvector_ptr v = zelvo::make_cvector(3);
  for (std::size_t i = 0; i < 3; ++i)
    gsl_vector_complex_set(v.get(), i, gsl_complex_rect(i + 1, -(i + 1.0)));
  asDiagonalComplex(v.get(), m.get());
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const gsl_complex z = gsl_matrix_complex_get(m.get(), i, j);
      if (i == j)
        expect_complex_eq(z, i + 1.0, -(i + 1.0));
      else
        expect_complex_eq(z, 7, 7);
    }
  }
}

TEST(AsDiagonalComplex, UsesTheLeadingEntriesOfALongerVector) {
  // Two rows take entries 0 and 1 of the vector; entries 2 and 3 have no row to go to, and column
  // 2 has no diagonal entry, so it keeps its 7 + 7i.
  cmatrix_ptr m = filled_complex(2, 3, gsl_complex_rect(7, 7));
  zelvo::cvector_ptr v = zelvo::make_cvector(4);
  for (std::size_t i = 0; i < 4; ++i) gsl_vector_complex_set(v.get(), i, gsl_complex_rect(i, i));
  asDiagonalComplex(v.get(), m.get());
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 0, 0), 0, 0);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 1, 1), 1, 1);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 0, 2), 7, 7);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 1, 2), 7, 7);
}

TEST(AsDiagonalComplex, ReportsAVectorShorterThanTheRows) {
  cmatrix_ptr m = filled_complex(3, 3, gsl_complex_rect(7, 7));
  // The third row would need a third entry. Only the report is checked here; what the matrix holds
  // afterwards is left open.
  zelvo::cvector_ptr v = zelvo::make_cvector(2);
  gsl_vector_complex_set_all(v.get(), gsl_complex_rect(1, 0));
  EXPECT_NE(gsl_error_of([&] { asDiagonalComplex(v.get(), m.get()); }), "");
}

TEST(CreateIdentityMatrix, SquareMatrixBecomesTheIdentity) {
  // Starting from 7 + 7i rather than zeros makes the test see that the off-diagonal entries are
  // really set to 0.
  cmatrix_ptr m = filled_complex(3, 3, gsl_complex_rect(7, 7));
  create_identity_matrix(m.get());
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      expect_complex_eq(gsl_matrix_complex_get(m.get(), i, j), i == j ? 1 : 0, 0);
    }
  }
}

TEST(CreateIdentityMatrix, WideMatrixKeepsItsExtraColumns) {
  // The leading 2 x 2 block becomes the identity, zeros included, while column 2 is not touched. A
  // caller who wants zeros there has to set them first.
  cmatrix_ptr m = filled_complex(2, 3, gsl_complex_rect(7, 7));
  create_identity_matrix(m.get());
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 0, 0), 1, 0);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 0, 1), 0, 0);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 1, 0), 0, 0);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 1, 1), 1, 0);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 0, 2), 7, 7);
  expect_complex_eq(gsl_matrix_complex_get(m.get(), 1, 2), 7, 7);
}

TEST(CreateIdentityMatrix, ReportsATallMatrix) {
  // Row 2 has no diagonal entry within two columns, so a tall matrix is an error where a wide one
  // is accepted.
  cmatrix_ptr m = filled_complex(3, 2, gsl_complex_rect(7, 7));
  EXPECT_NE(gsl_error_of([&] { create_identity_matrix(m.get()); }), "");
}

// The real element-wise family: one table of operation and expected entry.
TEST(RealArithmetic, ComputesIntoTheResultAndReturnsGslStatus) {
  matrix_ptr a = real_matrix(2, 3, {1, 2, 3, 4, 5, 6});
  matrix_ptr b = real_matrix(2, 3, {0.5, -1, 10, 0, 2.25, -6});
  // `run` gives the operations one signature and `entry` computes the expected value from the two
  // operand entries. Both are plain function pointers, so the lambdas in the table must not
  // capture anything.
  struct Case {
    const char* name;
    int (*run)(gsl_matrix*, const gsl_matrix*, const gsl_matrix*);
    double (*entry)(double, double);
  };
  const Case cases[] = {
      {"matrix_add", &matrix_add, [](double x, double y) { return x + y; }},
      {"matrix_sub", &matrix_sub, [](double x, double y) { return x - y; }},
      {"matrix_add_constant 2.5",
       [](gsl_matrix* r, const gsl_matrix* x, const gsl_matrix*) {
         // The constant takes the place of the second operand, which this wrapper ignores; 2.5
         // must match the one in `entry` below.
         return matrix_add_constant(r, x, 2.5);
       },
       [](double x, double) { return x + 2.5; }},
  };
  for (const Case& c : cases) {
    // A fresh matrix of 9s for each case, so that values left by the previous operation cannot
    // pass for a result.
    matrix_ptr result = real_matrix(2, 3, {9, 9, 9, 9, 9, 9});
    EXPECT_EQ(c.run(result.get(), a.get(), b.get()), GSL_SUCCESS) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_DOUBLE_EQ(gsl_matrix_get(result.get(), i, j),
                         c.entry(gsl_matrix_get(a.get(), i, j), gsl_matrix_get(b.get(), i, j)))
            << c.name << " at " << i << ", " << j;
      }
    }
    // The last entry of each operand stands for the whole: it is the one a loop over all entries
    // reaches last.
    EXPECT_DOUBLE_EQ(gsl_matrix_get(a.get(), 1, 2), 6) << c.name << " changed a";
    EXPECT_DOUBLE_EQ(gsl_matrix_get(b.get(), 1, 2), -6) << c.name << " changed b";
  }
}

TEST(RealArithmetic, ResultAliasingTheSecondOperandGivesTwiceTheFirst) {
  matrix_ptr a = real_matrix(2, 2, {1, 2, 3, 4});
  matrix_ptr b = real_matrix(2, 2, {100, 100, 100, 100});
  // The first operand is copied into the result before the second is added. Here the result is the
  // second operand, so its 100s are gone by then: entry 0 becomes 1 + 1 = 2, not 101. A caller who
  // wants a + b must not pass b as the result.
  EXPECT_EQ(matrix_add(b.get(), a.get(), b.get()), GSL_SUCCESS);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(b->data[k], 2 * a->data[k]);
  matrix_ptr c = real_matrix(2, 2, {100, 100, 100, 100});
  // By the same order of steps the subtraction becomes a - a, so 0 everywhere instead of 1 - 100 =
  // -99 in entry 0.
  EXPECT_EQ(matrix_sub(c.get(), a.get(), c.get()), GSL_SUCCESS);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(c->data[k], 0);
}

TEST(RealArithmetic, MismatchedSizesAreReportedWithAStatus) {
  matrix_ptr a = real_matrix(2, 2, {1, 2, 3, 4});
  matrix_ptr b = real_matrix(2, 3, {1, 2, 3, 4, 5, 6});
  matrix_ptr result = real_matrix(2, 2, {0, 0, 0, 0});
  // Starts out equal to GSL_SUCCESS, so only the call itself can make the check on the status
  // pass. Because the recording handler returns instead of aborting, the message and the status
  // can both be seen.
  int status = 0;
  EXPECT_NE(gsl_error_of([&] { status = matrix_add(result.get(), a.get(), b.get()); }), "");
  EXPECT_NE(status, GSL_SUCCESS);
  EXPECT_NE(gsl_error_of([&] { status = matrix_sub(result.get(), a.get(), b.get()); }), "");
  EXPECT_NE(status, GSL_SUCCESS);
  // A result of the wrong size: the copy fails, the constant is added to what is there.
  EXPECT_NE(gsl_error_of([&] { matrix_add_constant(b.get(), a.get(), 1.0); }), "");
}

TEST(ComplexArithmetic, ComputesIntoTheResultAndReturnsGslStatus) {
  cmatrix_ptr a = numbered_complex(2, 3);
  cmatrix_ptr b = filled_complex(2, 3, gsl_complex_rect(0.5, -4));
  cmatrix_ptr sum = filled_complex(2, 3, gsl_complex_rect(9, 9));
  cmatrix_ptr difference = filled_complex(2, 3, gsl_complex_rect(9, 9));
  cmatrix_ptr shifted = filled_complex(2, 3, gsl_complex_rect(9, 9));
  EXPECT_EQ(matrix_complex_add(sum.get(), a.get(), b.get()), GSL_SUCCESS);
  EXPECT_EQ(matrix_complex_sub(difference.get(), a.get(), b.get()), GSL_SUCCESS);
  EXPECT_EQ(matrix_complex_add_constant(shifted.get(), a.get(), gsl_complex_rect(1, 2)),
            GSL_SUCCESS);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // Repeats the formula of numbered_complex; change the two together. At (1, 2), a is 12 - 4i,
      // so the sum is 12.5 - 8i, the difference 11.5 + 0i and the shifted entry 13 - 2i.
      const double re = 10.0 * i + j;
      const double im = -(i + 1.0) * j;
      expect_complex_eq(gsl_matrix_complex_get(sum.get(), i, j), re + 0.5, im - 4);
      expect_complex_eq(gsl_matrix_complex_get(difference.get(), i, j), re - 0.5, im + 4);
      // 1 + 2i goes to every entry, off the diagonal too.
      expect_complex_eq(gsl_matrix_complex_get(shifted.get(), i, j), re + 1, im + 2);
    }
  }
}

TEST(ComplexArithmetic, ResultAliasingTheSecondOperandGivesTwiceTheFirst) {
  cmatrix_ptr a = numbered_complex(2, 2);
  cmatrix_ptr b = filled_complex(2, 2, gsl_complex_rect(100, 100));
  // As in the real case, b is overwritten by a before the addition: (1, 1) holds 11 - 2i and ends
  // as 22 - 4i, with nothing left of the 100 + 100i.
  EXPECT_EQ(matrix_complex_add(b.get(), a.get(), b.get()), GSL_SUCCESS);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      expect_complex_eq(gsl_matrix_complex_get(b.get(), i, j), 2 * (10.0 * i + j),
                        -2 * (i + 1.0) * j);
    }
  }
}

TEST(ComplexArithmetic, MismatchedSizesAreReportedWithAStatus) {
  cmatrix_ptr a = numbered_complex(2, 2);
  // One row too many, where the real test has a column too many.
  cmatrix_ptr b = numbered_complex(3, 2);
  cmatrix_ptr result = numbered_complex(2, 2);
  int status = 0;
  EXPECT_NE(gsl_error_of([&] { status = matrix_complex_add(result.get(), a.get(), b.get()); }), "");
  EXPECT_NE(status, GSL_SUCCESS);
  EXPECT_NE(gsl_error_of([&] { status = matrix_complex_sub(result.get(), a.get(), b.get()); }), "");
  EXPECT_NE(status, GSL_SUCCESS);
}

TEST(Conjugate, IntoASeparateResultAndInPlace) {
  cmatrix_ptr a = numbered_complex(2, 3);
  cmatrix_ptr result = filled_complex(2, 3, gsl_complex_rect(9, 9));
  // The separate result has to come first: the in-place call below changes a, and conjugating it a
  // second time would give back the original signs.
  gsl_matrix_complex_conjug(result.get(), a.get());
  gsl_matrix_complex_conjug(a.get(), a.get());
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      expect_complex_eq(gsl_matrix_complex_get(result.get(), i, j), 10.0 * i + j, (i + 1.0) * j);
      expect_complex_eq(gsl_matrix_complex_get(a.get(), i, j), 10.0 * i + j, (i + 1.0) * j);
    }
  }
}

TEST(RealInverse, IdentityAndDiagonal) {
  matrix_ptr identity = real_matrix(2, 2, {1, 0, 0, 1});
  matrix_ptr inverse = real_matrix(2, 2, {9, 9, 9, 9});
  // The 9s must all be overwritten, the zeros off the diagonal included.
  gsl_matrix_inverse(identity.get(), inverse.get());
  EXPECT_EQ(std::vector<double>(inverse->data, inverse->data + 4),
            (std::vector<double>{1, 0, 0, 1}));
  matrix_ptr diagonal = real_matrix(2, 2, {2, 0, 0, 4});
  gsl_matrix_inverse(diagonal.get(), inverse.get());
  // Exact equality is fair here because 1/2 and 1/4 have exact binary values; a diagonal entry of
  // 3 would call for a tolerance. The same output matrix is used again, so the earlier inverse
  // must leave no trace.
  EXPECT_EQ(std::vector<double>(inverse->data, inverse->data + 4),
            (std::vector<double>{0.5, 0, 0, 0.25}));
  // The input must survive. GSL's LU decomposition overwrites the matrix it is given, so an
  // inverse built on it has to factor a copy.
  EXPECT_EQ(std::vector<double>(diagonal->data, diagonal->data + 4),
            (std::vector<double>{2, 0, 0, 4}));
}

TEST(RealInverse, GeneralMatrixTimesItsInverseIsTheIdentity) {
  // The determinant is -8, so the exact inverse has entries in eighths, which doubles hold
  // exactly. That suits the tight 1e-15 below, which leaves room for only a few roundings; a worse
  // conditioned matrix would need more.
  matrix_ptr a = real_matrix(3, 3, {0, 2, 1, 1, 1, 0, 3, -1, 2});  // needs pivoting
  matrix_ptr inverse = zelvo::make_matrix(3, 3);
  gsl_matrix_inverse(a.get(), inverse.get());
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < 3; ++k)
        s += gsl_matrix_get(a.get(), i, k) * gsl_matrix_get(inverse.get(), k, j);
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-15);
    }
  }
}

TEST(RealInverse, SingularAndNonSquareAreReported) {
  // The second row is twice the first, so the determinant is 1 * 4 - 2 * 2 = 0. With these small
  // integers elimination reaches a pivot of exactly 0, not a tiny remainder that would pass for a
  // valid pivot.
  matrix_ptr singular = real_matrix(2, 2, {1, 2, 2, 4});
  matrix_ptr inverse = zelvo::make_matrix(2, 2);
  EXPECT_NE(gsl_error_of([&] { gsl_matrix_inverse(singular.get(), inverse.get()); }), "");
  // The output stays a proper 2 x 2, so the shape of the input is what has to be reported.
  matrix_ptr wide = real_matrix(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_NE(gsl_error_of([&] { gsl_matrix_inverse(wide.get(), inverse.get()); }), "");
}

TEST(ComplexInverse, MatrixTimesItsInverseIsTheIdentityAndTheInputIsKept) {
  cmatrix_ptr a = zelvo::make_cmatrix(2, 2);
  gsl_matrix_complex_set(a.get(), 0, 0, gsl_complex_rect(0, 1));
  gsl_matrix_complex_set(a.get(), 0, 1, gsl_complex_rect(2, 0));
  gsl_matrix_complex_set(a.get(), 1, 0, gsl_complex_rect(1, -1));
  gsl_matrix_complex_set(a.get(), 1, 1, gsl_complex_rect(0.5, 3));
  // A copy taken before the call, compared entry by entry without tolerance: the input must come
  // through unchanged, not merely close.
  cmatrix_ptr kept = zelvo::make_cmatrix(2, 2);
  gsl_matrix_complex_memcpy(kept.get(), a.get());
  cmatrix_ptr inverse = zelvo::make_cmatrix(2, 2);
  gsl_matrix_complex_inverse(a.get(), inverse.get());
  EXPECT_TRUE(gsl_matrix_complex_equal(a.get(), kept.get()));
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      // Accumulates entry (i, j) of a times its inverse. The determinant is -5 + 2.5i, well away
      // from 0, and both parts of the sum are checked, since an error confined to the imaginary
      // part would not show in the real one.
      gsl_complex s = gsl_complex_rect(0, 0);
      for (std::size_t k = 0; k < 2; ++k) {
        s = gsl_complex_add(s, gsl_complex_mul(gsl_matrix_complex_get(a.get(), i, k),
                                               gsl_matrix_complex_get(inverse.get(), k, j)));
      }
      EXPECT_NEAR(GSL_REAL(s), i == j ? 1 : 0, 1e-15);
      EXPECT_NEAR(GSL_IMAG(s), 0, 1e-15);
    }
  }
}

TEST(ComplexInverse, NonSquareIsReported) {
  // Three columns against two rows; as in the real case the output is square, so the input alone
  // is at fault.
  cmatrix_ptr wide = numbered_complex(2, 3);
  cmatrix_ptr inverse = zelvo::make_cmatrix(2, 2);
  EXPECT_NE(gsl_error_of([&] { gsl_matrix_complex_inverse(wide.get(), inverse.get()); }), "");
}

}  // namespace
