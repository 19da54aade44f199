// Attribute access: the caller's objects reach the store unchanged, store answers and errors pass.
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/Resource.h"
#include "support/recorded.h"
#include "vimo/vimo.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo_test::Recorded;

class AttributeTest : public ::testing::Test {
 protected:
  // The first access opens the session. Clearing the journal afterwards drops what that recorded,
  // so the tests can compare the journal exactly with their own calls.
  void SetUp() override {
    vimo::read("open:/session");
    journal.clear();
  }

  Recorded recorded;
  // Bound to a member of `recorded`, which therefore has to be declared first.
  vimo_test::Journal& journal = *recorded.journal;
};

// A store error that a test can tell apart from any other by its type and serial number.
struct StoreFault : std::runtime_error {
  explicit StoreFault(int number) : std::runtime_error("disk on fire"), serial(number) {}
  int serial;
};

TEST_F(AttributeTest, ReadsHandTheCallersPathWithAFalseFoundFlagAndReturnTheStoreAnswer) {
  // The explicit length keeps the zero byte and the "w" behind it; from the bare literal the
  // string would end after "v", and a cut at the zero byte would go unnoticed.
  recorded.store->answer = std::string("v\0w", 3);
  const std::string path = "a:/x";
  EXPECT_EQ(vimo::read(path), std::string("v\0w", 3));
  EXPECT_EQ(vimo::readSecret(path), std::string("v\0w", 3));
  const auto calls = journal.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    // Compares addresses, not text: a copy of the path with equal characters would fail here.
    EXPECT_EQ(call.path, &path) << call.text;
    EXPECT_FALSE(call.foundOnEntry) << call.text;
  }
  EXPECT_EQ(calls[0].text, "get a:/x");
  EXPECT_EQ(calls[1].text, "get-secret a:/x");
}

TEST_F(AttributeTest, WritesHandTheCallersPathAndValueObjectsInOrder) {
  const std::string path = "a:/x";
  const std::string value = "v";
  vimo::write(path, value);
  vimo::writeSecret(path, value);
  const auto calls = journal.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "set a:/x=v");
  EXPECT_EQ(calls[1].text, "set-secret a:/x=v");
  // As for reads, the addresses must be those of the caller's own strings, for the value as well
  // as the path.
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, &path);
    EXPECT_EQ(call.value, &value);
  }
}

TEST_F(AttributeTest, PathsAreNotCheckedOrChanged) {
  // The paths are an empty one, one without a separator, one with a second colon, and five
  // characters with a zero byte after the "a". Each must arrive as it is.
  for (const std::string& path : {std::string(), std::string("no key form"), std::string("a:/b:c"),
                                  std::string("a\0:/b", 5)}) {
    journal.clear();
    vimo::read(path);
    EXPECT_THAT(journal.texts(), ElementsAre("get " + path));
  }
}

TEST_F(AttributeTest, RefusedWriteReturnsNormallyAndTracesNothing) {
  recorded.store->setAnswer = false;
  EXPECT_NO_THROW(vimo::write("a:/x", "v"));
  EXPECT_NO_THROW(vimo::writeSecret("a:/x", "v"));
  // The list is exact, so a trace record about the refusal, or a second attempt at the write,
  // would fail the test.
  EXPECT_THAT(journal.texts(), ElementsAre("set a:/x=v", "set-secret a:/x=v"));
}

TEST_F(AttributeTest, StoreErrorsReachTheCallerUnchangedAndTheSessionStaysOpen) {
  int serial = 0;
  // Each call into the store throws with the next number, so the catch below can tell this call's
  // error from an earlier one.
  recorded.store->beforeCall = [&](const std::string&) { throw StoreFault(++serial); };
  const std::vector<std::function<void()>> calls = {
      [] { vimo::read("a:/x"); }, [] { vimo::readSecret("a:/x"); },
      [] { vimo::write("a:/x", "v"); }, [] { vimo::writeSecret("a:/x", "v"); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error arrived";
    } catch (const StoreFault& fault) {
      EXPECT_EQ(fault.serial, serial);
      EXPECT_STREQ(fault.what(), "disk on fire");
    }
  }
  // Four accesses raised four errors: each reached the store once and none was tried again.
  EXPECT_EQ(serial, 4);
  EXPECT_TRUE(persist::clientRegistered());
}

TEST_F(AttributeTest, NoPathOrValueEverReachesTheTraceLibrary) {
  // Closing the session first makes the next write open a new one, so the records of opening and,
  // at the end, of closing are searched too.
  vimo::disconnect();
  journal.clear();
  vimo::write("plain:/path-p", "value-p");
  vimo::writeSecret("secret:/path-s", "value-s");
  vimo::read("plain:/path-p");
  vimo::readSecret("secret:/path-s");
  char buffer[8];
  read("flat:/path-f", buffer, 8);
  write("flat:/path-f", "value-f");
  vimo::disconnect();
  for (const auto& call : journal.calls()) {
    // Only entries beginning with "msg " or "log " are searched, since the store's own entries do
    // hold paths and values, as in "set a:/x=v". Every path used above contains "path" and every
    // value "value", so these two words find any leak.
    if (call.text.rfind("msg ", 0) == 0 || call.text.rfind("log ", 0) == 0) {
      for (const char* secret : {"path", "value"}) {
        EXPECT_THAT(call.text, Not(HasSubstr(secret)));
      }
    }
  }
}

}  // namespace
