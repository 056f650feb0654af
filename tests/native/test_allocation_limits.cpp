// The allocators refuse matrices whose size in bytes does not fit in a
// size_t. GSL multiplies the dimensions and the element size without a
// check, so such a request used to come back as a "matrix" over a buffer
// of a few bytes. The reference recursions size their tables from the
// sequence lengths, which R allows up to 2^31 - 1 each.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "models/tables.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace {

constexpr std::size_t two_31 = std::size_t(1) << 31;

TEST(AllocationLimits, MatricesWhoseByteCountOverflowsAreRefused) {
  zelvo::GslHandlerScope handler;
  EXPECT_THROW(zelvo::make_matrix(two_31, two_31), zelvo::gsl_failure);
  EXPECT_THROW(zelvo::make_matrix(SIZE_MAX, 2), zelvo::gsl_failure);
  EXPECT_THROW(zelvo::make_cmatrix(two_31 / 2, two_31 / 2), zelvo::gsl_failure);
  EXPECT_THROW(zelvo::make_cmatrix_zero(two_31 / 2, two_31 / 2), zelvo::gsl_failure);
  zelvo::clear_gsl_error();
}

TEST(AllocationLimits, TablesOfTheLongestSequencesAreRefused) {
  zelvo::GslHandlerScope handler;
  EXPECT_THROW(zelvo::make_table(INT32_MAX, INT32_MAX), zelvo::gsl_failure);
  zelvo::clear_gsl_error();
}

TEST(AllocationLimits, OrdinaryAndEmptySizesStillAllocate) {
  EXPECT_EQ(zelvo::make_matrix(3, 5)->size2, 5u);
  EXPECT_EQ(zelvo::make_cmatrix(4, 4)->size1, 4u);
  EXPECT_EQ(zelvo::make_table(0, 0).cells->size1, 1u);
}

}  // namespace
