// The typed listeners Notification<int>, <bool> and <std::string>: key matching, conversions,
// copies and moves.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/allocation.h"
#include "vimo/vimo.h"

namespace {

using ::testing::ElementsAre;
using vimo::Notification;

// Listens for `key` and keeps every value it is given, as delivered.
template <typename T>
struct Listening {
  // The callback holds this, so a Listening must stay where it was built. A copy or move of its
  // listener taken on its own still delivers into this object's received.
  explicit Listening(const std::string& key)
      : listener(key, [this](vimo::NotificationValue<T> value) { received.push_back(value); }) {}

  // Declared ahead of listener, so it exists before the callback that fills it and is destroyed
  // after it.
  std::vector<T> received;
  Notification<T> listener;
};

// Google Test instantiates this template once for each type of ValueTypes, so every TYPED_TEST
// below runs for int, bool and std::string.
template <typename T>
class ListenerTest : public ::testing::Test {};

using ValueTypes = ::testing::Types<int, bool, std::string>;
TYPED_TEST_SUITE(ListenerTest, ValueTypes);

TYPED_TEST(ListenerTest, AnswersOnlyToItsOwnKeyByteForByte) {
  // The empty key would expose a listener that takes it for a wildcard, the key with an inner zero
  // byte one that compares only up to the zero.
  for (const std::string& key :
       {std::string("display:/mode"), std::string(), std::string("a\0b", 3)}) {
    Listening<TypeParam> listening(key);
    // None of these may equal a key under test. For the empty key the derived ones become a space,
    // an "x" and a lone zero byte, all different from "".
    std::vector<std::string> others = {key + " ",
                                       " " + key,
                                       key + "x",
                                       std::string("DISPLAY:/MODE"),
                                       std::string("display"),
                                       std::string("mode"),
                                       key + std::string(1, '\0'),
                                       std::string("x")};
    // back() needs at least one character, so the empty key goes without this case.
    if (!key.empty()) {
      std::string lastByteDiffers = key;  // after the inner zero byte, where there is one
      // "display:/mode" becomes "display:/modf", and the key with the inner zero byte now ends in
      // c instead of b.
      ++lastByteDiffers.back();
      others.push_back(lastByteDiffers);
    }
    for (const std::string& other : others) {
      listening.listener(other, "1");
    }
    EXPECT_TRUE(listening.received.empty()) << "key " << key;
    listening.listener(key, "1");
    EXPECT_EQ(listening.received.size(), 1u) << "key " << key;
  }
}

TYPED_TEST(ListenerTest, EmptyCallbackRaisesOnlyOnItsOwnKey) {
  // Calling an empty std::function throws bad_function_call, so silence for "other" shows that the
  // key is compared before the callback is touched.
  const Notification<TypeParam> listener("k", nullptr);
  EXPECT_NO_THROW(listener("other", "1"));
  EXPECT_THROW(listener("k", "1"), std::bad_function_call);
}

TYPED_TEST(ListenerTest, CallbackErrorsPassUnchanged) {
  const Notification<TypeParam> listener(
      "k", [](vimo::NotificationValue<TypeParam>) { throw std::out_of_range("mine"); });
  EXPECT_THROW(listener("k", "1"), std::out_of_range);
}

TYPED_TEST(ListenerTest, MovedFromListenerHasTheEmptyKeyAndAnEmptyCallback) {
  Listening<TypeParam> listening("k");
  Notification<TypeParam> moved(std::move(listening.listener));
  // The standard leaves a moved-from string or std::function valid but unspecified. This test
  // demands more: both are empty afterwards.
  EXPECT_EQ(listening.listener.key, "");
  EXPECT_FALSE(listening.listener.callback);
  EXPECT_NO_THROW(listening.listener("k", "1"));
  // The key is now empty, so the empty key matches and the call gets as far as the empty callback.
  EXPECT_THROW(listening.listener("", "1"), std::bad_function_call);

  // Starts with another key and no callback, so the delivery below works only if the assignment
  // replaces both.
  Notification<TypeParam> assigned("other", nullptr);
  assigned = std::move(moved);
  EXPECT_EQ(moved.key, "");
  EXPECT_FALSE(moved.callback);
  assigned("k", "1");
  // The callback has moved twice and still points at listening, whose vector gets the single
  // value.
  EXPECT_EQ(listening.received.size(), 1u);
}

TYPED_TEST(ListenerTest, CopiesAnswerToTheSameKeyWithTheirOwnCallable) {
  int calls = 0;
  // own lives inside the callable and is copied with it, while calls is shared by reference and
  // shows the count of whichever callable ran last.
  auto counting = [&calls, own = 0](vimo::NotificationValue<TypeParam>) mutable { calls = ++own; };
  const Notification<TypeParam> original("k", counting);
  const Notification<TypeParam> copy(original);
  Notification<TypeParam> assigned("other", nullptr);
  // Both copies are made while own is still 0, so the first call of each has to report 1.
  assigned = original;
  original("k", "1");
  original("k", "1");
  EXPECT_EQ(calls, 2);
  copy("k", "1");
  EXPECT_EQ(calls, 1);  // the copy counts on its own
  assigned("k", "1");
  // A counter shared with the original would give 3 here, one shared with the copy 2.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(assigned.key, "k");
}

TYPED_TEST(ListenerTest, SelfAssignmentLeavesTheListenerWorking) {
  Listening<TypeParam> listening("k");
  Notification<TypeParam>& self = listening.listener;
  listening.listener = self;
  // A plain member by member move from itself could leave the key or the callback empty, hence the
  // checks of the key and of a delivery after it.
  listening.listener = std::move(self);
  EXPECT_EQ(listening.listener.key, "k");
  listening.listener("k", "1");
  EXPECT_EQ(listening.received.size(), 1u);
}

TYPED_TEST(ListenerTest, ReachedThroughANotificationsList) {
  Listening<TypeParam> listening("k");
  vimo::Notifications list;
  // The list stores a copy of the listener as an ordinary entry and calls it for both keys; the
  // listener itself drops "other". The copied callback still writes to listening.received.
  list.addNotification(listening.listener);
  list.sendNotifications("other", "1");
  list.sendNotifications("k", "1");
  EXPECT_EQ(listening.received.size(), 1u);
}

TEST(IntListener, ReadsTheDecimalNumberAtTheStartOfTheValueAsStrtolDoes) {
  // White space is skipped, then one sign and decimal digits are read up to the first other byte;
  // without a digit the result is 0. So "0x1A" stops at the x and gives 0. A number outside int
  // becomes the nearer limit, also where long is wider than int: "2147483648" gives INT_MAX.
  const struct {
    std::string value;
    int delivered;
  } cases[] = {
      {"42", 42},
      {"  -7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"3.9", 3},
      {"0x1A", 0},
      {"abc", 0},
      {"-", 0},
      {"+-3", 0},
      {"", 0},
      {" \t\n\v\f\r9", 9},
      {"- 4", 0},
      {"007", 7},
      {"2147483646", INT_MAX - 1},  // just inside the range, on both sides
      {"-2147483647", INT_MIN + 1},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"1000000000", 1000000000},  // ten digits, in range
      {"1999999999", 1999999999},
      {"-1000000001", -1000000001},
      {"00000000000000000000000042", 42},  // leading zeros do not count as digits
      {"-00000000000000000000002147483648", INT_MIN},
      {"+000000000000000000000002147483647", INT_MAX},
      {"00000000000000000000000000", 0},
      {" +7", 7},  // each kind of white space, before either sign
      {"\t-7", -7},
      {"\n7", 7},
      {"\v-7", -7},
      {"\f+7", 7},
      {"\r7", 7},
      {"\b7", 0},  // the bytes next to the white space run are no white space
      {"\x0e"
       "7",
       0},
      {"\x1f"
       "7",
       0},
      {"\xa0"
       "7",
       0},
      {"--7", 0},
      {"+ 7", 0},
      {"99999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999", INT_MIN},
      {std::string("12\0"
                   "34",
                   5),
       12},
      {std::string("\0"
                   "5",
                   2),
       0},
  };
  for (const auto& c : cases) {
    // A new listener for each case, so that one element means exactly one delivery, also for
    // values that hold no number.
    Listening<int> listening("k");
    listening.listener("k", c.value);
    EXPECT_THAT(listening.received, ElementsAre(c.delivered)) << "value '" << c.value << "'";
  }
}

TEST(BoolListener, DeliversTrueForEveryValue) {
  for (const std::string& value : {std::string("true"), std::string("false"), std::string("0"),
                                   std::string(), std::string("\0", 1)}) {
    Listening<bool> listening("k");
    listening.listener("k", value);
    EXPECT_THAT(listening.received, ElementsAre(true)) << "value '" << value << "'";
  }
}

TEST(StringListener, ReceivesTheCallersOwnValueObject) {
  for (const std::string& value :
       {std::string("  spaced  "), std::string(), std::string("a\0b", 3)}) {
    const std::string* seen = nullptr;
    // Only the address is kept. A copy made anywhere between the call and the callback would have
    // another one.
    const Notification<std::string> listener("k", [&](const std::string& v) { seen = &v; });
    listener("k", value);
    EXPECT_EQ(seen, &value);
  }
}

class ListenerAllocationTest : public vimo_test::AllocationCounted<> {
 protected:
  // A callable too large for std::function's inline buffer, so that every copy allocates.
  struct Big {
    int id;
    char padding[64];
    void operator()(int) const {}
  };
  const std::string targetKey = "the target's own key, long enough to be allocated";
  const std::string sourceKey = "the source's key, long enough to be allocated";
};

TEST_F(ListenerAllocationTest, NonMatchingAndMatchingCallsAllocateNothing) {
  const std::string key = "a key long enough to live on the heap";
  const std::string other = "a key long enough to live on the heap, but another";
  const std::string value = "a value long enough to live on the heap: 123";
  int delivered = 0;
  const Notification<int> number(key, [&](int v) { delivered = v; });
  const Notification<std::string> text(key, [&](const std::string& v) { delivered = v[0]; });
  // Read after the strings and listeners are built, since building them allocates.
  const long before = vimo_test::allocations();
  number(other, value);
  // "42" becomes a temporary string short enough for the string's inline buffer, so the argument
  // adds no allocation of its own.
  number(key, "42");
  text(key, value);
  EXPECT_EQ(vimo_test::allocations(), before);
  // The string listener runs last, so the first byte of value replaces the 42 delivered before it.
  EXPECT_EQ(delivered, 'a');
}

TEST_F(ListenerAllocationTest, FailedCopyAssignmentLeavesTheListenerExactlyAsItWas) {
  const Notification<int> source(sourceKey, Big{2, {}});
  // Each round makes a later allocation fail, until the assignment needs fewer than n and
  // succeeds. That way every allocation inside it fails once.
  for (long n = 1;; ++n) {
    Notification<int> target(targetKey, Big{1, {}});
    vimo_test::failAllocation(n);
    try {
      target = source;
      // Switched off before the checks, which must not run into the armed failure.
      vimo_test::failAllocation(0);
      EXPECT_EQ(target.key, source.key);
      EXPECT_EQ(target.callback.target<Big>()->id, 2);
      break;
    } catch (const std::bad_alloc&) {
      vimo_test::failAllocation(0);
      // Key and callable have to be the old ones together. An assignment that replaced the key
      // before copying the callable could end with the source's key and id 1.
      EXPECT_EQ(target.key, targetKey) << n;
      EXPECT_EQ(target.callback.target<Big>()->id, 1) << n;
    }
  }
}

TEST_F(ListenerAllocationTest, SelfCopyAssignmentCopiesNothingAndCannotFail) {
  Notification<int> listener(targetKey, Big{1, {}});
  const Notification<int>& self = listener;
  const long before = vimo_test::allocations();
  // The first allocation would fail, so an assignment that copied the key or the callable would
  // throw.
  vimo_test::failAllocation(1);
  EXPECT_NO_THROW(listener = self);
  vimo_test::failAllocation(0);
  EXPECT_EQ(vimo_test::allocations(), before);
  EXPECT_EQ(listener.key, targetKey);
  EXPECT_EQ(listener.callback.target<Big>()->id, 1);
}

TEST_F(ListenerAllocationTest, MoveAssignmentReleasesTheOwnKeyInsideTheCall) {
  // Callables that std::function holds inline: the only block to release is the former key.
  Notification<int> target(targetKey, [](int) {});
  Notification<int> source(sourceKey, [](int) {});
  const long before = vimo_test::releases();
  target = std::move(source);
  // The target's old buffer is freed and the source's taken over. A swap would release nothing
  // here and hand the old key to the source, where it would live on.
  EXPECT_EQ(vimo_test::releases() - before, 1);
  EXPECT_EQ(target.key, sourceKey);
  EXPECT_EQ(source.key, "");
}

}  // namespace
