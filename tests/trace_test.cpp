// The trace stand-in: the enabled level, the record line, the file setting, the sink.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording.h"
#include "trace/trace.h"
#include "trace/trace_sink.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Checks tracing from the level test to the written line. The fixture puts a recording sink in
// place of the real output, so its tests read the calls back from a journal; the format test needs
// no sink, and the settings test runs a child process that logs to a real file. Sink and level
// belong to the whole process, so the fixture resets both after each test.
void setEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { trace::setSink(sink); }
  void TearDown() override {
    trace::setSink(nullptr);
    trace::setLevel(0);
  }

  // Declared before `sink`, whose initializer uses it: members are initialized in order of
  // declaration.
  std::shared_ptr<vimo_test::Journal> journal = std::make_shared<vimo_test::Journal>();
  std::shared_ptr<vimo_test::RecordingTrace> sink =
      std::make_shared<vimo_test::RecordingTrace>(journal);
};

TEST_F(TraceTest, LevelsUpToTheSettingAreEnabled) {
  trace::setLevel(2);
  // Level 0 is not enabled even when the setting is higher.
  EXPECT_EQ(trace_enabled(0), 0);
  EXPECT_NE(trace_enabled(1), 0);
  EXPECT_NE(trace_enabled(2), 0);
  EXPECT_EQ(trace_enabled(3), 0);
  trace::setLevel(0);
  EXPECT_EQ(trace_enabled(1), 0);
}

TEST_F(TraceTest, RecordCarriesTheAskedLevelAndEveryField) {
  trace::setLevel(3);
  // Called for its side effect: kel_trc_log() takes no level, and the record gets the 2 asked for
  // here, not the 3 set above.
  trace_enabled(2);
  kel_trc_log("src/x.cpp", 12, "fn", "COMP", kel_trc_msg("hello"));
  const auto calls = journal->calls();
  // kel_trc_msg() is an argument, so its call is recorded before the log call.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "msg hello");
  EXPECT_EQ(calls[1].text, "log COMP fn: hello");
  EXPECT_EQ(calls[1].level, 2);
  EXPECT_EQ(calls[1].file, "src/x.cpp");
  EXPECT_EQ(calls[1].line, 12);
}

TEST_F(TraceTest, FailingSinkPassesItsErrorOut) {
  sink->beforeCall = [](const std::string& call) {
    // Lets the msg call through, so that the error comes from the log call.
    if (call.rfind("log ", 0) == 0) {
      throw std::runtime_error("full");
    }
  };
  EXPECT_THROW(kel_trc_log("f", 1, "fn", "C", kel_trc_msg("m")), std::runtime_error);
}

TEST(TraceFormat, OneLineWithTimeComponentLevelFunctionPlaceAndMessage) {
  trace::Record record{std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)),
                       "VIMO",
                       1,
                       "chkSession",
                       "src/vimo.cpp",
                       33,
                       "hello there"};
  // 1234 ms after the epoch is 1 s and 234 ms.
  EXPECT_EQ(trace::formatRecord(record),
            "1970-01-01T00:00:01.234Z VIMO 1 chkSession src/vimo.cpp:33 hello there");
}

TEST(TraceSettingsDeathTest, LevelAndFileComeFromTheEnvironment) {
  // This style runs the program anew for the child, so the settings are read there afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "trace_settings_test.log";
  // A file left by an earlier run would supply the line read below.
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        setEnvironment(trace::levelVariable, "1");
        setEnvironment(trace::fileVariable, path);
        const bool enabled = trace_enabled(2) == 0 && trace_enabled(1) != 0;
        kel_trc_log("f.cpp", 5, "fn", "COMP", kel_trc_msg("to the file"));
        std::exit(enabled ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream file(path);
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  // The child asks for level 1 last, just before it logs, hence the 1.
  EXPECT_THAT(line, MatchesRegex(".*Z COMP 1 fn f\\.cpp:5 to the file"));
}

}  // namespace
