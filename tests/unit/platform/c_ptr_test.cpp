#include "platform/c_ptr.h"

#include <gtest/gtest.h>

using namespace morvak;

namespace {

int frees = 0;

void count_free(int* p) {
    ++frees;
    delete p;
}

// A C call that hands out a new object through its last argument.
void hand_out(int value, int** out) {
    *out = new int(value);
}

using Owned = c_ptr<int, count_free>;

} // namespace

// Each object is freed exactly once, by whichever owner holds it last; c_out takes over what a
// call hands out and frees what the owner held before.
TEST(CPtr, FreesEachObjectOnceAndTakesOverHandedOutOnes) {
    frees = 0;
    {
        Owned first(new int(1));
        Owned second = std::move(first);
        Owned empty;
        hand_out(2, c_out(second));
        EXPECT_EQ(frees, 1) << "the object held before the call";
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, 2);
        EXPECT_FALSE(first);
    }
    EXPECT_EQ(frees, 2) << "the handed-out object; nothing for the moved-from or empty owner";
}
