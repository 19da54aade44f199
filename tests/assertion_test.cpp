// The assertion stand-in: one record with five fields, then abort or raise.
#include <gtest/gtest.h>

#include "assertion/Assertion.h"
#include "assertion/assertion_mode.h"

namespace {

// Raising mode lets one process check each field on its own; in abort mode fatal would end the
// test program.
TEST(Assertion, RaisingModeThrowsTheFiveFields) {
  assertion::setMode(assertion::Mode::raise);
  try {
    Assertion::fatal("COMP", "dir/file.cpp", "ns::function", 42, "it broke: [x != y]");
    // Reached only when fatal comes back without throwing; without this line the test would then
    // pass with no field checked.
    FAIL() << "fatal returned";
  } catch (const assertion::FatalError& error) {
    EXPECT_EQ(error.component(), "COMP");
    EXPECT_EQ(error.file(), "dir/file.cpp");
    EXPECT_EQ(error.function(), "ns::function");
    EXPECT_EQ(error.line(), 42);
    EXPECT_EQ(error.message(), "it broke: [x != y]");
    EXPECT_STREQ(error.what(), "FATAL COMP dir/file.cpp:42 ns::function: it broke: [x != y]");
  }
}

TEST(AssertionDeathTest, AbortModeWritesTheRecordAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so abort mode is not left set for later tests in this
  // one. The text is matched as a pattern against the child's stderr.
  EXPECT_DEATH(
      {
        assertion::setMode(assertion::Mode::abort);
        Assertion::fatal("COMP", "file.cpp", "f", 7, "gone");
      },
      "FATAL COMP file.cpp:7 f: gone");
}

}  // namespace
