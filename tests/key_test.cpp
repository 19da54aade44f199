// Key utilities: the key type of `<type>:/<rest>` keys, broken keys, the enum translation.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assertion/assertion_mode.h"
#include "vimo/vimo.h"

namespace {

using ::testing::EndsWith;

const std::string firstCheck = "Did not find the type in the key: [index != std::string::npos]";
const std::string secondCheck = "Invalid key: [key.find(\":\", index + 1) == std::string::npos]";

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override { assertion::setMode(assertion::Mode::raise); }

  // Returns the record that keyType handed to the assertion library for `key`.
  static assertion::FatalError brokenKeyRecord(const std::string& key) {
    try {
      vimo::keyType(key);
    } catch (const assertion::FatalError& record) {
      return record;
    }
    throw std::logic_error("keyType accepted the broken key");
  }
};

TEST_F(KeyTest, ValidKeysGiveTheBytesBeforeTheFirstSeparator) {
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
  for (const auto& c : cases) {
    const auto record = brokenKeyRecord(c.key);
    EXPECT_EQ(record.component(), "VIMO") << c.key;
    EXPECT_EQ(record.function(), "vimo::keyType") << c.key;
    EXPECT_EQ(record.message(), c.message) << c.key;
  }
}

TEST_F(KeyTest, BrokenKeyRecordsNameTheLibrarysSourceAndAPlaceOfTheirOwn) {
  const auto missingSeparator = brokenKeyRecord("abc");
  const auto colonAfterSeparator = brokenKeyRecord("a:/b:c");
  for (const auto& record : {missingSeparator, colonAfterSeparator}) {
    EXPECT_THAT(record.file(), EndsWith("vimo.cpp")) << record.message();
    EXPECT_GT(record.line(), 0) << record.message();
  }
  EXPECT_EQ(missingSeparator.file(), colonAfterSeparator.file());
  EXPECT_NE(missingSeparator.line(), colonAfterSeparator.line());
}

TEST(EnumTranslation, AnswersOneForEveryTextAndCount) {
  for (const char* text : {"", "false", "0", "anything at all"}) {
    for (int count : {-5, 0, 2, 1000}) {
      EXPECT_EQ(vimo::translateFromEnumString(text, count), 1) << text << " " << count;
    }
  }
}

}  // namespace
