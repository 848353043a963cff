/*
 * Checks that a scope counts the bytes allocated after it opens.
 */
#include "support/alloc_counter.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vorlen::test_support {
namespace {

TEST(AllocationScope, CountsOnlyWhileOpen) {
    std::vector<char> before(1000);
    AllocationScope scope;
    std::vector<char> inside(5000);
    std::vector<char> more(300);
    // 5000 + 300 gives the lower bound; counting `before` too would give 6300, above the upper
    // one.
    EXPECT_GE(scope.bytes(), 5300u);
    EXPECT_LT(scope.bytes(), 6000u);
}

}  // namespace
}  // namespace vorlen::test_support
