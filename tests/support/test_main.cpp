// The main of every test binary. Death tests run in the "threadsafe" style: the child starts
// this binary afresh and runs only its test up to the dying statement. A plain fork would copy
// the test servers' threads' locks (the allocator's among them) in whatever state they are,
// and a child that needs one of them hangs.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
