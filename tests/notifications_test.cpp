// The Notifications fan-out list: order, the caller's own objects, errors, copies and moves.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/allocation.h"
#include "vimo/vimo.h"

namespace {

using ::testing::ElementsAre;
using vimo::NotificationCallback;
using vimo::Notifications;

// A callable that journals its name, counts its own calls, and counts live copies and copies made.
// Larger than std::function's inline buffer, so every copy allocates.
struct Probe {
  // Held by shared_ptr from the fixture and from each copy of a probe, so the counts outlast the
  // lists and callables under test.
  struct Tally {
    // Constructions less destructions, temporaries included, so a leaked or doubly destroyed
    // callable shows as a wrong number.
    int live = 0;
    int copies = 0;
    std::vector<std::string> calls;
    std::vector<std::string> destroyed;      // names, in the order of destruction
    const Notifications* watched = nullptr;  // its entry count is noted with each destruction
  };

  Probe(std::string probeName, std::shared_ptr<Tally> probeTally)
      : name(std::move(probeName)), tally(std::move(probeTally)) {
    // Uses the member, as the parameter has been moved from by now.
    ++tally->live;
  }
  // Declaring this constructor leaves Probe without a move constructor, so moving a Probe copies
  // it and is counted. Moving a std::function that holds one on the heap only hands over the
  // pointer and counts nothing. The call count is copied along. The tally changes only once all
  // members are copied, so a copy that fails on the way leaves live correct.
  Probe(const Probe& other) : name(other.name), tally(other.tally), count(other.count) {
    ++tally->live;
    ++tally->copies;
  }
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    --tally->live;
    if (tally->watched != nullptr) {
      // The size is read at the moment of destruction, which shows whether the watched list had
      // already given up its entries.
      tally->destroyed.push_back(name + " while the source holds " +
                                 std::to_string(tally->watched->notifications.size()));
    }
  }

  void operator()(const std::string&, const std::string&) {
    // Kept in the callable itself, unlike the tally, so countOf can tell one copy from another.
    ++count;
    tally->calls.push_back(name);
  }

  std::string name;
  std::shared_ptr<Tally> tally;
  int count = 0;
  char padding[64] = {};
};

class NotificationsTest : public ::testing::Test {
 protected:
  Probe probe(const std::string& name) { return Probe(name, tally); }
  const std::vector<std::string>& calls() const { return tally->calls; }
  // Only for entries that were added as probes: target gives null for a callable of another type.
  // The index must be within the list.
  static int countOf(const Notifications& list, std::size_t entry) {
    return list.notifications[entry].target<Probe>()->count;
  }

  std::shared_ptr<Probe::Tally> tally = std::make_shared<Probe::Tally>();
};

TEST_F(NotificationsTest, EverySendCallsEveryEntryInTheOrderOfAddition) {
  Notifications list;
  list.addNotification(probe("A"));
  list.addNotification(probe("B"));
  // The same name again makes a second entry, not a replacement, and is called at its own place in
  // each send.
  list.addNotification(probe("A"));
  list.sendNotifications("k", "v");
  list.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("A", "B", "A", "A", "B", "A"));
}

TEST_F(NotificationsTest, EveryEntryReceivesTheCallersOwnKeyAndValueObjects) {
  // The second pair has an empty key and an empty value, which must be passed on like others. The
  // pairs live as long as the loop, so the addresses of key and value stay valid for the
  // comparison.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"k", "v"}, {"", ""}}) {
    std::vector<std::pair<const std::string*, const std::string*>> seen;
    Notifications list;
    for (int i = 0; i < 3; ++i) {
      list.addNotification(
          [&seen](const std::string& k, const std::string& v) { seen.emplace_back(&k, &v); });
    }
    list.sendNotifications(key, value);
    // Checked first, since the loop below would pass on an empty vector.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [k, v] : seen) {
      EXPECT_EQ(k, &key);
      EXPECT_EQ(v, &value);
    }
  }
}

TEST_F(NotificationsTest, SendOnAnEmptyOrMovedFromListDoesNothing) {
  Notifications empty;
  EXPECT_NO_THROW(empty.sendNotifications("k", "v"));

  Notifications source;
  source.addNotification(probe("A"));
  Notifications constructed(std::move(source));
  EXPECT_TRUE(source.notifications.empty());
  source.sendNotifications("k", "v");

  Notifications assigned;
  assigned = std::move(constructed);
  EXPECT_TRUE(constructed.notifications.empty());
  constructed.sendNotifications("k", "v");
  // Covers all three sends so far: on the list that never had entries and on the two that were
  // moved from.
  EXPECT_TRUE(calls().empty());

  assigned.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("A"));
}

TEST_F(NotificationsTest, EmptyEntryEndsEverySendThereAndTheListStaysAsItWas) {
  Notifications list;
  list.addNotification(probe("A"));
  // Stored as an empty std::function, which throws when its turn comes: A has run by then, B is
  // never reached. The second send begins at A again.
  list.addNotification(nullptr);
  list.addNotification(probe("B"));
  EXPECT_THROW(list.sendNotifications("k", "v"), std::bad_function_call);
  EXPECT_THAT(calls(), ElementsAre("A"));
  EXPECT_EQ(list.notifications.size(), 3u);
  EXPECT_THROW(list.sendNotifications("k", "v"), std::bad_function_call);
  EXPECT_THAT(calls(), ElementsAre("A", "A"));
}

TEST_F(NotificationsTest, ErrorOfAnEntryPassesUnchangedAndTheEntriesBehindAreNotCalled) {
  // Not derived from std::exception, so it arrives here only if the list lets it through without
  // wrapping it.
  struct Refusal {
    int id;
  };
  Notifications list;
  list.addNotification(probe("A"));
  list.addNotification([](const std::string&, const std::string&) { throw Refusal{7}; });
  list.addNotification(probe("B"));
  try {
    list.sendNotifications("k", "v");
    FAIL() << "the error did not arrive";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.id, 7);
  }
  EXPECT_THAT(calls(), ElementsAre("A"));
}

TEST_F(NotificationsTest, CopiesHoldTheirOwnCallables) {
  Notifications original;
  original.addNotification(probe("A"));
  Notifications copy(original);
  copy.sendNotifications("k", "v");
  copy.sendNotifications("k", "v");
  original.sendNotifications("k", "v");
  // Two sends through the copy and one through the original. A shared callable would show 3 in
  // both.
  EXPECT_EQ(countOf(copy, 0), 2);
  EXPECT_EQ(countOf(original, 0), 1);
}

TEST_F(NotificationsTest, EntryIsIndependentOfTheCallersFunctionObject) {
  Notifications list;
  std::function<void(const std::string&, const std::string&)> callback = probe("A");
  list.addNotification(callback);
  // Replaces and then empties the caller's object only; the entry was copied when it was added.
  callback = probe("changed");
  callback = nullptr;
  list.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("A"));
}

TEST_F(NotificationsTest, CopyAssignmentHoldsCopiesOfTheSourceAndDestroysTheFormerCallables) {
  Notifications target;
  target.addNotification(probe("old"));
  target.addNotification(probe("old"));
  Notifications source;
  source.addNotification(probe("B1"));
  source.addNotification(probe("B2"));
  source.addNotification(probe("B3"));
  // The source is longer than the target, so the assignment has to replace the two old entries and
  // also add a third.
  target = source;
  EXPECT_EQ(tally->live, 6);  // three in each list; the two old ones are gone
  target.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("B1", "B2", "B3"));

  // Each list gets an entry of its own, which would turn up in the other if they shared storage.
  target.addNotification(probe("only target"));
  source.addNotification(probe("only source"));
  tally->calls.clear();
  target.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("B1", "B2", "B3", "only target"));
}

TEST_F(NotificationsTest, AssigningAnEmptyListEmptiesIt) {
  Notifications list;
  list.addNotification(probe("A"));
  list = Notifications();
  EXPECT_TRUE(list.notifications.empty());
  // Checked while the list still exists, so it is the assignment that destroyed the probe and not
  // the end of the scope.
  EXPECT_EQ(tally->live, 0);
}

TEST_F(NotificationsTest, SelfAssignmentChangesNothing) {
  Notifications list;
  list.addNotification(probe("A"));
  list.addNotification(probe("B"));
  const int copies = tally->copies;
  Notifications& self = list;
  list = self;
  list = std::move(self);
  // Unchanged copies show that the copy assignment noticed itself, and two live probes that the
  // move did not drop the entries, as a vector moved onto itself may.
  EXPECT_EQ(tally->copies, copies);
  EXPECT_EQ(tally->live, 2);
  list.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("A", "B"));
}

TEST_F(NotificationsTest, AddingCopiesTheParameterAndNeverMovesFromIt) {
  Notifications list;
  NotificationCallback callback = probe("A");
  // The count is read after this line because wrapping a probe in a std::function copies it.
  const int copies = tally->copies;
  list.addNotification(std::move(callback));  // moves into the parameter, copying nothing
  // The one copy is the one from the parameter into the list.
  EXPECT_EQ(tally->copies - copies, 1);
  EXPECT_EQ(tally->live, 1);  // the parameter's callable is gone with the call
}

TEST_F(NotificationsTest, MoveConstructionTakesOverTheEntriesWhole) {
  Notifications source;
  source.addNotification(probe("A"));
  source.addNotification(probe("B"));
  // The vector hands over its buffer in a move, so the same address afterwards means that the
  // entries themselves stayed in place.
  const auto* storage = source.notifications.data();
  const int copies = tally->copies;
  const Notifications moved(std::move(source));
  EXPECT_EQ(moved.notifications.data(), storage);
  EXPECT_EQ(tally->copies, copies);
  EXPECT_EQ(tally->live, 2);
}

TEST_F(NotificationsTest, MoveAssignmentDestroysTheTargetsEntriesFirstAndTakesOverTheSourceWhole) {
  Notifications target;
  target.addNotification(probe("old1"));
  target.addNotification(probe("old2"));
  Notifications source;
  source.addNotification(probe("A"));
  source.addNotification(probe("B"));
  const auto* storage = source.notifications.data();
  const int copies = tally->copies;
  // Set only after the lists are filled: the temporaries destroyed while adding would be
  // journalled too.
  tally->watched = &source;
  target = std::move(source);
  // Must be reset before the scope ends. source is destroyed before target, whose probes would
  // otherwise read the size of a list that is gone.
  tally->watched = nullptr;
  // Two entries in the source both times: the old callables go before anything is taken from it.
  EXPECT_THAT(tally->destroyed,
              ElementsAre("old1 while the source holds 2", "old2 while the source holds 2"));
  EXPECT_EQ(target.notifications.data(), storage);
  EXPECT_EQ(tally->copies, copies);
  EXPECT_EQ(tally->live, 2);
  target.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("A", "B"));

  // A moved-from list can be used again and holds only what is added from now on.
  source.addNotification(probe("new"));
  tally->calls.clear();
  source.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("new"));
}

TEST_F(NotificationsTest, NestedSendRunsEveryEntryBeforeTheOuterSendGoesOn) {
  Notifications list;
  bool nested = false;
  list.addNotification(probe("A"));
  list.addNotification([&](const std::string& key, const std::string& value) {
    tally->calls.push_back("nest");
    if (!nested) {
      // Set before the inner send, which calls this same entry again and would otherwise recurse
      // without end. The order is A and nest from the outer send, A, nest and C from the inner
      // one, then the outer C.
      nested = true;
      list.sendNotifications(key, value);
    }
  });
  list.addNotification(probe("C"));
  list.sendNotifications("k", "v");
  EXPECT_THAT(calls(), ElementsAre("A", "nest", "A", "nest", "C", "C"));
}

class NotificationsAllocationTest : public vimo_test::AllocationCounted<NotificationsTest> {};

TEST_F(NotificationsAllocationTest, SendAllocatesNothing) {
  Notifications list;
  for (int i = 0; i < 10; ++i) {
    list.addNotification(probe("A"));
    // Listens for another key, so the send also passes through listeners that drop the call.
    list.addNotification(vimo::Notification<int>("other", [](int) {}));
  }
  // The ten probes journal their names during the send. Without room set aside, the growing vector
  // would be counted as an allocation of the send.
  tally->calls.reserve(100);
  const std::string key = "a key long enough to live on the heap";
  const std::string value = "a value long enough to live on the heap";
  const long before = vimo_test::allocations();
  list.sendNotifications(key, value);
  EXPECT_EQ(vimo_test::allocations(), before);
}

TEST_F(NotificationsAllocationTest, FailedAddLeavesTheListAsItWas) {
  // An add may need fewer than n allocations and then succeeds, so the checks after the try block
  // hold with one entry or with two.
  for (long n = 1; n <= 4; ++n) {
    Notifications list;
    list.addNotification(probe("A"));
    const Probe extra = probe("B");
    vimo_test::failAllocation(n);
    try {
      // The failure can strike while extra is wrapped for the parameter, while that is copied into
      // the list or while the vector grows.
      list.addNotification(extra);
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(list.notifications.size(), 1u) << "failing allocation " << n;
    }
    // Outside the try block, so that a failure not yet used up is switched off as well.
    vimo_test::failAllocation(0);
    tally->calls.clear();
    list.sendNotifications("k", "v");
    EXPECT_EQ(calls().front(), "A");
  }
  // The lists and extras of all rounds are gone, so a probe left over from a failed add would show
  // here.
  EXPECT_EQ(tally->live, 0);
}

TEST_F(NotificationsAllocationTest, FailedCopyConstructionLeavesNothingBehind) {
  Notifications source;
  for (const char* name : {"A", "B", "C"}) {
    source.addNotification(probe(name));
  }
  for (long n = 1;; ++n) {
    vimo_test::failAllocation(n);
    try {
      Notifications copy(source);
      vimo_test::failAllocation(0);
      break;  // n is beyond the allocations a copy makes
    } catch (const std::bad_alloc&) {
      vimo_test::failAllocation(0);
      // Only the source's three. When the copy of B fails, for instance, the finished copy of A
      // has to be destroyed again.
      EXPECT_EQ(tally->live, 3) << "failing allocation " << n;
    }
  }
}

TEST_F(NotificationsAllocationTest, FailedCopyAssignmentLeavesAValidList) {
  Notifications source;
  for (const char* name : {"A", "B", "C"}) {
    source.addNotification(probe(name));
  }
  for (long n = 1;; ++n) {
    // A new target for each round, because a failed assignment may have changed the old one.
    Notifications target;
    target.addNotification(probe("old1"));
    target.addNotification(probe("old2"));
    vimo_test::failAllocation(n);
    try {
      target = source;
      vimo_test::failAllocation(0);
      break;
    } catch (const std::bad_alloc&) {
      vimo_test::failAllocation(0);
      tally->calls.clear();
      target.sendNotifications("k", "v");
      // Weaker than for a single listener: which entries remain is left open, but there are no
      // more than the source's three and each can be called.
      EXPECT_LE(calls().size(), 3u) << "failing allocation " << n;
      // The list must still take new entries after the failure.
      target.addNotification(probe("after"));
    }
  }
  // The targets are gone with their rounds, which leaves the three probes of the source.
  EXPECT_EQ(tally->live, 3);
}

}  // namespace
