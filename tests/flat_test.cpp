// The flat interface: zero-terminated texts in, results copied by the buffer copy rule.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assertion/assertion_mode.h"
#include "support/recorded.h"
#include "vimo/vimo.h"

namespace {

using ::testing::ElementsAre;
using vimo_test::Recorded;

constexpr char canary = '#';

// A buffer of `size` bytes between guard bytes, all filled with canaries.
struct GuardedBuffer {
  explicit GuardedBuffer(int size)
      : bytes(static_cast<std::size_t>(size > 0 ? size : 0) + 8, canary) {}
  char* data() { return bytes.data() + 4; }
  // The buffer and its guards as text: the zero byte shows as '0'.
  std::string shown() const {
    std::string text(bytes.begin(), bytes.end());
    for (char& c : text) {
      c = c == '\0' ? '0' : c;
    }
    return text;
  }
  std::vector<char> bytes;
};

class FlatTest : public ::testing::Test {
 protected:
  Recorded recorded;
  vimo_test::Journal& journal = *recorded.journal;
};

TEST_F(FlatTest, KeyTypeCopiesByTheBufferRule) {
  const struct {
    const char* key;
    int size;
    const char* expected;  // the guards, then the buffer, then the guards
  } cases[] = {
      {"a:/b", 8, "####a0#####0####"},  // fits: bytes after the zero keep their canaries
      {"abc:/x", 4, "####abc0####"},    // fits exactly
      {"abc:/x", 3, "####ab0####"},     // cut without notice
      {"abc:/x", 1, "####0####"},       // size 1: always the empty text
      {":/x", 5, "####0###0####"},      // empty type
      {"abc:/x", 0, "########"},        // nothing written
      {"abc:/x", -3, "########"},       // nothing written
  };
  for (const auto& c : cases) {
    GuardedBuffer buffer(c.size);
    keyType(c.key, buffer.data(), c.size);
    EXPECT_EQ(buffer.shown(), c.expected) << c.key << " size " << c.size;
  }
}

TEST_F(FlatTest, KeyTypeNeverTouchesTheStore) {
  char buffer[8];
  keyType("a:/b", buffer, 8);
  EXPECT_TRUE(journal.texts().empty());
}

TEST_F(FlatTest, BrokenKeyLeavesTheBufferAsItWas) {
  GuardedBuffer buffer(8);
  EXPECT_THROW(keyType("no separator", buffer.data(), 8), assertion::FatalError);
  EXPECT_EQ(buffer.shown(), std::string(16, canary));
}

TEST_F(FlatTest, ReadCopiesTheStoreAnswerByTheBufferRule) {
  const struct {
    std::string answer;
    int size;
    const char* expected;
  } cases[] = {
      {"value", 6, "####value0####"},  // length plus one equals size
      {"value", 9, "####value0##0####"},
      {"value", 4, "####val0####"},
      {std::string("a\0b", 3), 4, "####a0b0####"},  // bytes after an inner zero arrive too
      {std::string("a\0bcd", 5), 4, "####a0b0####"},
      {"", 3, "####0#0####"},
      {"value", 0, "########"},
  };
  for (const auto& c : cases) {
    recorded.store->answer = c.answer;
    GuardedBuffer buffer(c.size);
    read("a:/x", buffer.data(), c.size);
    EXPECT_EQ(buffer.shown(), c.expected) << "size " << c.size;
  }
}

TEST_F(FlatTest, SizeZeroStillDoesTheOtherWork) {
  GuardedBuffer buffer(0);
  read("a:/x", buffer.data(), 0);
  EXPECT_THAT(journal.texts(),
              ElementsAre("msg initialize persist session for vimo",
                          "log VIMO chkSession: initialize persist session for vimo",
                          "register vimo", "get a:/x"));
  EXPECT_THROW(keyType("broken", buffer.data(), -1), assertion::FatalError);
}

TEST_F(FlatTest, TheSameMemoryMayServeAsTextAndBuffer) {
  char key[] = "type:/rest";
  keyType(key, key, sizeof key);
  EXPECT_STREQ(key, "type");

  recorded.store->answer = "a much longer answer";
  char path[] = "p:/q";
  read(path, path, sizeof path);
  EXPECT_STREQ(path, "a mu");
  EXPECT_EQ(journal.texts().back(), "get p:/q");
}

TEST_F(FlatTest, WriteHandsBothTextsToTheStore) {
  write("a:/x", "");
  write("a:/y", "value");
  const auto texts = journal.texts();
  EXPECT_EQ(texts[texts.size() - 2], "set a:/x=");
  EXPECT_EQ(texts.back(), "set a:/y=value");
}

TEST_F(FlatTest, FirstAccessAfterDisconnectOpensTheSessionAgain) {
  char buffer[8];
  read("a:/x", buffer, 8);
  vimo::disconnect();
  trace::setLevel(0);
  journal.clear();
  write("a:/x", "v");
  read("a:/x", buffer, 8);
  EXPECT_THAT(journal.texts(), ElementsAre("register vimo", "set a:/x=v", "get a:/x"));
}

TEST_F(FlatTest, ReadAndWriteOpenTheSessionBeforeTheyCopyTheirTexts) {
  // The registration changes the caller's texts: what the store receives shows when they were
  // copied.
  char path[] = "a:/x";
  char value[] = "old";
  recorded.store->beforeCall = [&](const std::string& call) {
    if (call == "register vimo") {
      path[0] = 'b';
      std::memcpy(value, "new", sizeof value);
    }
  };
  trace::setLevel(0);
  char buffer[8];
  read(path, buffer, 8);
  vimo::disconnect();
  path[0] = 'a';
  std::memcpy(value, "old", sizeof value);
  write(path, value);
  EXPECT_THAT(journal.texts(), ElementsAre("register vimo", "get b:/x", "unregister",
                                           "register vimo", "set b:/x=new"));
}

}  // namespace
