/*
 * Runs every googletest test inside the sandbox, with SIGPIPE ignored.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/harness/sandbox.h"

int main(int argc, char** argv) {
  harness::enterSandbox(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
