// Key utilities: the key type of `<type>:/<rest>` keys, broken keys, the enum translation.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "assertion/assertion_mode.h"
#include "vimo/vimo.h"

namespace {

// Each expected text is the message followed by the condition that must hold, in brackets. The
// tests compare whole strings, so rewording either part in the key check means changing it here
// too.
const std::string firstCheck = "Did not find the type in the key: [index != std::string::npos]";
const std::string secondCheck = "Invalid key: [key.find(\":\", index + 1) == std::string::npos]";

class KeyTest : public ::testing::Test {
 protected:
  // brokenKeyRecord can only catch the report if it arrives as an exception, hence the raise mode
  // before each test.
  void SetUp() override { assertion::setMode(assertion::Mode::raise); }

  // Returns the record that keyType handed to the assertion library for `key`.
  static assertion::FatalError brokenKeyRecord(const std::string& key) {
    try {
      vimo::keyType(key);
    } catch (const assertion::FatalError& record) {
      return record;
    }
    // Reached only when keyType returns normally. It stands outside the try block, so the handler
    // above cannot take it for a record.
    throw std::logic_error("keyType accepted the broken key");
  }
};

TEST_F(KeyTest, ValidKeysGiveTheBytesBeforeTheFirstSeparator) {
  // The explicit lengths keep zero bytes in the keys, where a plain literal would end at the first
  // one. In "a::/c" the separator starts at index 2, so the type keeps its own colon: "a:".
  const struct {
    std::string key;
    std::string type;
  } cases[] = {
      {"a:/b", "a"},
      {"a:/b/c/d", "a"},
      {":/b", ""},
      {":/", ""},
      {"a:/", "a"},
      {"a:b:/c", "a:b"},
      {"a::/c", "a:"},
      {"a/b:/c", "a/b"},
      {std::string("a\0b:/c", 6), std::string("a\0b", 3)},
      {std::string("a:/\0", 4), "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vimo::keyType(c.key), c.type) << "key " << c.key;
  }
}

TEST_F(KeyTest, BrokenKeysGoToTheAssertionLibraryWithTheFailedCheck) {
  const struct {
    std::string key;
    const std::string& message;
  } cases[] = {
      {"abc", firstCheck},
      {"a/:b", firstCheck},
      {"", firstCheck},
      {"a:/b:c", secondCheck},
      {"a:/b:/c", secondCheck},
      {"a:/:", secondCheck},
      {std::string("a\0:/b:", 6), secondCheck},
  };
  // The second search starts one past the separator's colon, so that colon does not count. For
  // "a:/:" the separator is at 1, the search starts at 2 and finds the colon at 3.
  for (const auto& c : cases) {
    const auto record = brokenKeyRecord(c.key);
    EXPECT_EQ(record.component(), "VIMO") << c.key;
    EXPECT_EQ(record.function(), "vimo::keyType") << c.key;
    EXPECT_EQ(record.message(), c.message) << c.key;
  }
}

TEST_F(KeyTest, BrokenKeyRecordsNameTheSourceLineOfTheirCheck) {
  // The source tests the opposite of the condition shown in the message, so the fragments have ==
  // and != swapped.
  for (const auto& [key, check] : {std::pair<std::string, std::string>{"abc", "index =="},
                                   {"a:/b:c", "key.find(':', index + 1) !="}}) {
    const auto record = brokenKeyRecord(key);
    // The build records source files relative to the source tree.
    const std::string file = std::string(VIMO_SOURCE_DIR "/") + record.file();
    std::ifstream source(file);
    ASSERT_TRUE(source) << "cannot open " << file;
    // The check is the condition on the line before the report, and the report itself.
    std::string before;
    std::string text;
    for (int line = 0; line < record.line(); ++line) {
      before = text;
      std::getline(source, text);
    }
    EXPECT_NE(before.find(check), std::string::npos) << record.file() << ":" << record.line();
    EXPECT_NE(text.find("Assertion::fatal"), std::string::npos)
        << record.file() << ":" << record.line();
  }
}

TEST(EnumTranslation, AnswersOneForEveryTextAndCount) {
  for (const char* text : {"", "false", "0", "anything at all"}) {
    for (int count : {-5, 0, 2, 1000}) {
      EXPECT_EQ(vimo::translateFromEnumString(text, count), 1) << text << " " << count;
    }
  }
}

}  // namespace
