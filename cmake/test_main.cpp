// Main of every test binary: points VELTRANO_BIN_DIR and VELTRANO_SOURCE_DIR
// at this build unless the environment already names them, so tests find
// the programs and fixtures however they are started (ctest, by hand, gdb).
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("VELTRANO_BIN_DIR", VELTRANO_TEST_BIN_DIR, 0);
  setenv("VELTRANO_SOURCE_DIR", VELTRANO_TEST_SOURCE_DIR, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
