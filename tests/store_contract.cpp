// What every store promises, on every store: byte-exact round trips with plain and secret apart,
// case kept, a second set replacing the first, a missing attribute, listing under a prefix in byte
// order, removal, the change feed with its positions and its wait; batches, which land whole or
// not at all and come in the feed together; compare-and-set, which writes only when its condition
// holds, and of many racing on one attribute each success is its own.
#include "store_contract.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

namespace vimo_test {
namespace {

using persist::Change;
using persist::Kind;
using persist::Write;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Turns the found flag of get into an optional. A missing attribute reads as "" too, so without
// the flag it could not be told from one that holds an empty value; here the first is nullopt and
// the second is "".
std::optional<std::string> valueAt(persist::Store& store, Kind kind, const std::string& path) {
  bool found = false;
  std::string value = store.get(kind, path, found);
  return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

// The paths of the changes after `position`, read to the end.
std::vector<std::string> changedAfter(persist::Store& store, std::uint64_t position) {
  std::vector<std::string> paths;
  // The wait of 0 ms makes this return at once, and the limit of 1000 is far above what the
  // callers here change, so nothing is cut off.
  for (const Change& change : store.changesAfter(position, 1000, milliseconds(0))) {
    paths.push_back(change.path + (change.removed ? " removed" : ""));
  }
  return paths;
}

// Whether the store offers an operation; one that it does not offer must raise NotSupported.
bool offers(bool offered, const std::function<void()>& attempt) {
  // The attempt runs only where the operation is not offered. On a store that offers it nothing is
  // called, so the attribute "c:/x" that some callers name in their attempt is not created. The
  // result tells the caller whether to go on or to skip.
  if (!offered) {
    EXPECT_THROW(attempt(), persist::NotSupported);
  }
  return offered;
}

TEST_P(StoreContract, RoundTripsAreByteExactAndPlainAndSecretLiveApart) {
  std::string everyByte;
  // The counter is an int because a char cannot reach 256, and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  // The large value is below 1 MiB, the most the registry store takes, with room for "secret:".
  const struct {
    // Path and value are std::string built with explicit lengths where they hold a zero byte,
    // since a plain literal would end there: "a\0:/b" is five bytes, and without the 5 it would be
    // "a".
    std::string path;
    std::string value;
  } cases[] = {
      {"a:/b", "plain text"}, {"", "the empty path"},
      {"a:/empty", ""},       {std::string("a\0:/b", 5), std::string("v\0w\0", 4)},
      {everyByte, everyByte}, {"a:/large", std::string((1 << 20) - 64, '\xa5')},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(store->set(Kind::plain, c.path, c.value));
    // The prefix makes the two values under one path differ, so a store that mixes the kinds up is
    // caught. It also sets the largest value: 1,048,576 - 64 + 7 = 1,048,519 bytes, still below 1
    // MiB.
    EXPECT_TRUE(store->set(Kind::secret, c.path, "secret:" + c.value));
  }
  // Everything is written before anything is read, so a path that overwrites another one shows up
  // in the reads below.
  reopen();
  for (const auto& c : cases) {
    EXPECT_EQ(valueAt(*store, Kind::plain, c.path), c.value) << ::testing::PrintToString(c.path);
    EXPECT_EQ(valueAt(*store, Kind::secret, c.path), "secret:" + c.value)
        << ::testing::PrintToString(c.path);
  }
}

TEST_P(StoreContract, PathsThatDifferOnlyInCaseStayApart) {
  const std::string paths[] = {"a:/name", "A:/name", "a:/NAME", "A:/NaMe"};
  for (const std::string& path : paths) {
    // The value names its own path, so when two spellings fall together the mismatch shows which
    // one was written last.
    store->set(Kind::plain, path, "value of " + path);
  }
  reopen();
  for (const std::string& path : paths) {
    EXPECT_EQ(valueAt(*store, Kind::plain, path), "value of " + path);
  }
}

TEST_P(StoreContract, ASecondSetOfAPathReplacesTheFirst) {
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    // The first value is the longer one, so a store that overwrites without cutting off the old
    // tail would give "second" with leftovers behind it.
    EXPECT_TRUE(store->set(kind, "a:/x", "first, and longer than the second"));
    EXPECT_TRUE(store->set(kind, "a:/x", "second"));
  }
  reopen();
  EXPECT_EQ(valueAt(*store, Kind::plain, "a:/x"), "second");
  EXPECT_EQ(valueAt(*store, Kind::secret, "a:/x"), "second");
}

TEST_P(StoreContract, AMissingAttributeIsEmptyAndNotFound) {
  store->set(Kind::plain, "a:/there", "1");
  const struct {
    Kind kind;
    const char* path;
  } missing[] = {{Kind::plain, "a:/missing"},
                 {Kind::secret, "a:/missing"},
                 {Kind::secret, "a:/there"},  // only the plain one exists
                 {Kind::plain, "A:/there"}};
  for (const auto& m : missing) {
    // Starts as true, so that get has to clear it; a get that leaves the flag alone on a missing
    // attribute fails here.
    bool found = true;
    EXPECT_EQ(store->get(m.kind, m.path, found), "") << m.path;
    EXPECT_FALSE(found) << m.path;
  }
}

TEST_P(StoreContract, ListsThePathsOfOneKindUnderAPrefixInByteOrder) {
  // The paths are set out of order, so a store that lists in order of insertion fails. "a:0"
  // matters because '0' is the byte right after '/', which makes it the first path past all those
  // under "a:/". "\xff" must come last, which it does only if bytes are compared as unsigned.
  const std::vector<std::string> plain{"\xff", "a",           "a:/",  std::string("a:/\0z", 5),
                                       "a:/x", "a:/x/1",      "a:/y", "a:/\xff",
                                       "A:/1", "a:/\xff\xff", "a:0",  "b"};
  for (const std::string& path : plain) {
    store->set(Kind::plain, path, "v");
  }
  // A secret under "a:/" must stay out of each plain listing below, and be the only one in the
  // secret listing.
  store->set(Kind::secret, "a:/secret", "s");
  reopen();
  const struct {
    // A prefix is compared as bytes, not as a folder: "a:/x" matches itself and "a:/x/1", while
    // "a:/x/1/" matches nothing. Prefixes ending in 0xff are the hard ones for a range search,
    // since their last byte cannot be raised by one to get an upper bound, and "\xff" has no upper
    // bound at all.
    std::string prefix;
    std::vector<std::string> paths;
  } cases[] = {
      {"",
       {"A:/1", "a", "a:/", std::string("a:/\0z", 5), "a:/x", "a:/x/1", "a:/y", "a:/\xff",
        "a:/\xff\xff", "a:0", "b", "\xff"}},
      {"a:/",
       {"a:/", std::string("a:/\0z", 5), "a:/x", "a:/x/1", "a:/y", "a:/\xff", "a:/\xff\xff"}},
      {"a:/x", {"a:/x", "a:/x/1"}},
      {std::string("a:/\0", 4), {std::string("a:/\0z", 5)}},
      {"a:/\xff", {"a:/\xff", "a:/\xff\xff"}},
      {"\xff", {"\xff"}},
      {"A:", {"A:/1"}},
      {"a:/x/1/", {}},
      {"c", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(store->list(Kind::plain, c.prefix), ElementsAreArray(c.paths))
        << "prefix " << ::testing::PrintToString(c.prefix);
  }
  EXPECT_THAT(store->list(Kind::secret, ""), ElementsAre("a:/secret"));
  EXPECT_THAT(store->list(Kind::secret, "b"), ElementsAre());
}

TEST_P(StoreContract, ARemovalSaysWhetherTheAttributeWasThereAndLeavesTheOtherKind) {
  store->set(Kind::plain, "a:/x", "plain");
  store->set(Kind::secret, "a:/x", "secret");
  store->set(Kind::plain, "a:/y", "kept");
  EXPECT_TRUE(store->remove(Kind::plain, "a:/x"));
  // The second removal finds nothing, so the result must come from what was there and not from the
  // call having succeeded.
  EXPECT_FALSE(store->remove(Kind::plain, "a:/x"));
  EXPECT_FALSE(store->remove(Kind::plain, "a:/missing"));
  // Only "a:/y" exists. A removal that ignores case would return true here and lose the value
  // checked after the reopening.
  EXPECT_FALSE(store->remove(Kind::plain, "A:/y"));
  reopen();
  EXPECT_EQ(valueAt(*store, Kind::plain, "a:/x"), std::nullopt);
  EXPECT_EQ(valueAt(*store, Kind::secret, "a:/x"), "secret");
  EXPECT_EQ(valueAt(*store, Kind::plain, "a:/y"), "kept");
  EXPECT_THAT(store->list(Kind::plain, ""), ElementsAre("a:/y"));
  EXPECT_TRUE(store->remove(Kind::secret, "a:/x"));
  EXPECT_THAT(store->list(Kind::secret, ""), ElementsAre());
}

// A prefix goes in one change: every entry of the kind whose path starts with it, and nothing
// else, neither a path beside it nor an entry of another kind; the empty prefix, which would take
// everything, is refused with nothing changed.
TEST_P(StoreContract, ARemovalOfAPrefixTakesItsPathsOfOneKindInOneChange) {
  if (!offers(GetParam().batches, [&] { store->removePrefix(Kind::plain, "d:/"); })) {
    GTEST_SKIP() << "this store changes one attribute at a time";
  }
  const std::vector<std::string> under{"d:/", "d:/a", std::string("d:/\0z", 5), "d:/b/c",
                                       "d:/\xff"};
  const std::vector<std::string> beside{"D:/a", "d:", "d:.", "d;/a", "\xff"};  // byte order
  for (const std::string& path : under) {
    store->set(Kind::plain, path, "v");
  }
  for (const std::string& path : beside) {
    store->set(Kind::plain, path, "kept");
  }
  store->set(Kind::secret, "d:/a", "secret");
  store->set(Kind::lock, "d:/b", persist::lockOfPrefix);
  const std::uint64_t before = GetParam().feed ? store->feedEnd() : 0;
  EXPECT_THROW(store->removePrefix(Kind::plain, ""), std::invalid_argument);
  EXPECT_EQ(store->removePrefix(Kind::plain, "d:/"), under.size());
  EXPECT_EQ(store->removePrefix(Kind::plain, "d:/"), 0U) << "a second removal";
  reopen();
  EXPECT_THAT(store->list(Kind::plain, ""), ElementsAreArray(beside));
  EXPECT_EQ(valueAt(*store, Kind::secret, "d:/a"), "secret");
  EXPECT_EQ(valueAt(*store, Kind::lock, "d:/b"), persist::lockOfPrefix);
  if (GetParam().feed) {
    // The removals alone, at the positions of one change: one position where the store numbers
    // a change by its commit, else positions that follow on with none between them.
    const std::vector<Change> changes = store->changesAfter(before, 1000, milliseconds(0));
    std::vector<Expected> wanted;
    for (const std::string& path : under) {
      wanted.push_back({Kind::plain, path, true, ""});
    }
    EXPECT_THAT(contents(changes), UnorderedElementsAreArray(wanted));
    ASSERT_FALSE(changes.empty());
    for (std::size_t at = 1; at < changes.size(); ++at) {
      EXPECT_EQ(changes[at].position,
                changes[0].position + (GetParam().positionsFollowOn ? at : 0U));
    }
  }
  EXPECT_EQ(store->removePrefix(Kind::secret, "d:/"), 1U);
  EXPECT_EQ(store->removePrefix(Kind::lock, "d:/"), 1U);
  EXPECT_THAT(store->list(Kind::secret, ""), ElementsAre());
  EXPECT_THAT(store->list(Kind::lock, ""), ElementsAre());
  EXPECT_THAT(store->list(Kind::plain, ""), ElementsAreArray(beside));
}

// A store says what it offers, as the cases find it, so that a caller need not know its class.
TEST_P(StoreContract, ItsDescriptionSaysWhatItOffers) {
  const persist::Description described = store->describe();
  EXPECT_EQ(described.batches, GetParam().batches);
  EXPECT_EQ(described.compareAndSet, GetParam().compareAndSet);
  EXPECT_EQ(described.feed, GetParam().feed);
  EXPECT_EQ(described.longestBatch, GetParam().longestBatch);
  EXPECT_TRUE(described.locks);
}

// Locks are entries of a space of their own: the same path holds a plain attribute, a secret and
// a lock apart, a lock's value comes back as it was set, and the feed gives its changes with it.
TEST_P(StoreContract, LocksLiveApartFromTheAttributesAndComeInTheFeed) {
  const std::uint64_t start = GetParam().feed ? store->feedEnd() : 0;
  store->set(Kind::plain, "a:/x", "plain");
  store->set(Kind::secret, "a:/x", "secret");
  store->set(Kind::lock, "a:/x", persist::lockOfPath);
  store->set(Kind::lock, "a:/", persist::lockOfPrefix);
  reopen();
  EXPECT_EQ(valueAt(*store, Kind::plain, "a:/x"), "plain");
  EXPECT_EQ(valueAt(*store, Kind::secret, "a:/x"), "secret");
  EXPECT_EQ(valueAt(*store, Kind::lock, "a:/x"), persist::lockOfPath);
  EXPECT_EQ(valueAt(*store, Kind::lock, "a:/"), persist::lockOfPrefix);
  EXPECT_THAT(store->list(Kind::lock, ""), ElementsAre("a:/", "a:/x"));
  EXPECT_THAT(store->list(Kind::plain, ""), ElementsAre("a:/x"));
  EXPECT_TRUE(store->remove(Kind::lock, "a:/x"));
  EXPECT_EQ(valueAt(*store, Kind::plain, "a:/x"), "plain");
  EXPECT_THAT(store->list(Kind::lock, ""), ElementsAre("a:/"));
  if (GetParam().feed) {
    std::vector<Expected> locks;
    for (const Expected& change : contents(store->changesAfter(start, 1000, milliseconds(0)))) {
      if (change.kind == Kind::lock) {
        locks.push_back(change);
      }
    }
    // In order; a feed that keeps every change also gives the set of "a:/x" before its removal.
    std::vector<Expected> wanted;
    if (!GetParam().coalesces) {
      wanted.push_back({Kind::lock, "a:/x", false, persist::lockOfPath});
    }
    wanted.push_back({Kind::lock, "a:/", false, persist::lockOfPrefix});
    wanted.push_back({Kind::lock, "a:/x", true, ""});
    EXPECT_THAT(locks, ElementsAreArray(wanted));
  }
}

// The feed gives a reader that resumes after any position the changes since, in their order: each
// path changed since, with its newest change; only that one, where the store coalesces.
TEST_P(StoreContract, TheFeedGivesTheChangesAfterAnyPositionInOrderWithEachPathsNewest) {
  if (!offers(GetParam().feed, [&] { store->feedEnd(); })) {
    GTEST_SKIP() << "this store keeps no change feed";
  }
  store->set(Kind::plain, "a:/before", "old");
  const std::uint64_t start = store->feedEnd();
  const std::string zero("a:/\0", 4);
  const struct Step {
    Kind kind;
    std::string path;
    std::optional<std::string> value;  // none: a removal
  } steps[] = {
      {Kind::plain, "a:/x", "1"},
      {Kind::secret, "a:/s", "never in the feed"},
      {Kind::plain, "a:/x", std::nullopt},
      {Kind::plain, "a:/never-there", std::nullopt},  // changes nothing, so it is no change
      {Kind::plain, zero, std::string("v\0w", 3)},
      {Kind::plain, "a:/x", "2"},
      {Kind::secret, "a:/s", std::nullopt},
      {Kind::secret, "a:/kept", "the newest change of its path, and never in the feed"},
      {Kind::plain, zero, "last"},
      {Kind::plain, "a:/newest", "set and removed at once"},
      {Kind::plain, "a:/newest", std::nullopt},  // removes the newest change's attribute
  };
  std::vector<std::pair<std::uint64_t, Expected>> history;  // each change with its position
  std::uint64_t end = start;
  for (const Step& step : steps) {
    const bool changed = step.value ? store->set(step.kind, step.path, *step.value)
                                    : store->remove(step.kind, step.path);
    const std::uint64_t now = store->feedEnd();
    if (GetParam().positionsFollowOn) {
      EXPECT_EQ(now, changed ? end + 1 : end) << ::testing::PrintToString(step.path);
    }
    if (changed) {
      EXPECT_GT(now, end);
      const bool shown = step.kind == Kind::plain && step.value;
      history.push_back({now, {step.kind, step.path, !step.value, shown ? *step.value : ""}});
    }
    end = now;
  }
  reopen();
  EXPECT_EQ(store->feedEnd(), end);
  for (std::uint64_t after = start; after <= end; ++after) {
    // The changes after the position; of each path only its newest, where the feed coalesces.
    std::vector<std::uint64_t> positions;
    std::vector<Expected> wanted;
    for (std::size_t i = 0; i < history.size(); ++i) {
      const auto& [position, change] = history[i];
      const bool newer =
          std::any_of(history.begin() + static_cast<std::ptrdiff_t>(i) + 1, history.end(),
                      [&](const auto& later) {
                        return later.second.kind == change.kind && later.second.path == change.path;
                      });
      if (position > after && !(GetParam().coalesces && newer)) {
        positions.push_back(position);
        wanted.push_back(change);
      }
    }
    const std::vector<Change> changes = store->changesAfter(after, 100, milliseconds(0));
    EXPECT_THAT(contents(changes), ElementsAreArray(wanted)) << "after position " << after;
    std::vector<std::uint64_t> given;
    for (const Change& change : changes) {
      given.push_back(change.position);
    }
    EXPECT_THAT(given, ElementsAreArray(positions)) << "after position " << after;
  }
  EXPECT_EQ(store->changesAfter(start, 2, milliseconds(0)).size(), 2U) << "the limit";
  if (GetParam().refusesPositionsPastItsEnd) {
    // Positions from 2^63 on are past the end too, not negative numbers before its start.
    for (const std::uint64_t past : {end + 1, std::uint64_t{1} << 63, UINT64_MAX}) {
      try {
        store->changesAfter(past, 100, milliseconds(0));
        ADD_FAILURE() << "position " << past << " past the feed's end was taken";
      } catch (const persist::FeedGap&) {
        ADD_FAILURE() << "position " << past << " past the end is no gap";
      } catch (const persist::StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("has no position " + std::to_string(past)));
      }
    }
  }
}

TEST_P(StoreContract, AWaitForTheFeedEndsWithTheFirstChangeOrWithNoneAtItsTimeout) {
  if (!offers(GetParam().feed, [&] { store->feedEnd(); })) {
    GTEST_SKIP() << "this store keeps no change feed";
  }
  const std::uint64_t end = store->feedEnd();
  // The clock is read before the call, so the measured time includes the whole wait. It is the
  // steady clock, which a change of the system time does not move.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_THAT(store->changesAfter(end, 10, milliseconds(30)), ElementsAre());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, milliseconds(30))
      << "ended before its timeout";
  // The delay lets the reader below start waiting first. If the writer is quicker the test still
  // holds, since the reader asks for changes after a position taken before the thread started.
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    store->set(Kind::plain, "a:/late", "here");
  });
  // The change ends the wait, long before its timeout.
  const auto start = std::chrono::steady_clock::now();
  // The timeout is four times the 5000 ms allowed below, so a store that sleeps through the change
  // and finds it only at the timeout fails.
  const std::vector<Change> changes = store->changesAfter(end, 10, std::chrono::seconds(20));
  const auto waited =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(waited.count(), 5000) << "ms waited for a change made after 50 ms";
  writer.join();
  EXPECT_THAT(contents(changes), ElementsAre(Expected{Kind::plain, "a:/late", false, "here"}));
}

TEST_P(StoreContract, ABatchMakesItsWritesInOrderAndTheFeedGivesThemTogether) {
  if (!offers(GetParam().batches, [&] { store->apply({}); })) {
    GTEST_SKIP() << "this store offers no batches";
  }
  store->set(Kind::plain, "b:/gone", "here");
  store->set(Kind::plain, "b:/kept", "as it was");
  // Taken after both sets, so that only the batch's changes are counted.
  const std::uint64_t before = store->feedEnd();
  const std::vector<Write> batch{
      Write::set(Kind::plain, "b:/new", "first"),  Write::set(Kind::secret, "b:/secret", "sealed"),
      Write::removal(Kind::plain, "b:/gone"),      Write::removal(Kind::plain, "b:/never-there"),
      Write::set(Kind::plain, "b:/new", "second"),  // the later write of a path wins
  };
  EXPECT_EQ(store->apply(batch), 1U) << "removals that found their attribute";
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/new"), "second");
  EXPECT_EQ(valueAt(*store, Kind::secret, "b:/secret"), "sealed");
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/gone"), std::nullopt);
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/kept"), "as it was");
  // Three changes come from five writes: "b:/new" appears once although it is written twice, and
  // the removal of "b:/never-there" is no change. The order inside a batch is left open.
  EXPECT_THAT(changedAfter(*store, before),
              UnorderedElementsAre("b:/secret", "b:/gone removed", "b:/new"));
  EXPECT_EQ(store->apply({}), 0U);
  EXPECT_THAT(changedAfter(*store, before), ::testing::SizeIs(3)) << "an empty batch changed";
}

// A batch is stored whole however it ends: its last write, a removal of nothing, changes nothing.
TEST_P(StoreContract, ABatchWhoseLastWriteChangesNothingIsStoredWhole) {
  if (!offers(GetParam().batches, [&] { store->apply({}); })) {
    GTEST_SKIP() << "this store offers no batches";
  }
  const std::uint64_t before = store->feedEnd();
  EXPECT_EQ(store->apply({Write::set(Kind::plain, "b:/new", "stored"),
                          Write::removal(Kind::plain, "b:/never-there")}),
            0U);
  reopen();
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/new"), "stored");
  EXPECT_THAT(changedAfter(*store, before), ElementsAre("b:/new"));
}

TEST_P(StoreContract, ABatchWithARefusedSecretChangesNothing) {
  if (!offers(GetParam().batches, [&] { store->apply({}); })) {
    GTEST_SKIP() << "this store offers no batches";
  }
  if (!GetParam().withoutKey) {
    GTEST_SKIP() << "this store cannot refuse a write";
  }
  store->set(Kind::secret, "b:/first", "sealed");
  store->set(Kind::plain, "b:/kept", "as it was");
  store = GetParam().withoutKey(store);
  const std::uint64_t before = store->feedEnd();
  EXPECT_THROW(
      store->apply({Write::set(Kind::plain, "b:/new", "v"), Write::removal(Kind::plain, "b:/kept"),
                    Write::set(Kind::secret, "b:/second", "refused")}),
      persist::StoreError);
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/new"), std::nullopt);
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/kept"), "as it was");
  EXPECT_EQ(store->feedEnd(), before);
  EXPECT_TRUE(store->apply({Write::set(Kind::plain, "b:/after", "v")}) == 0U)
      << "a batch of plain writes after the refusal";
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/after"), "v");
  // Removing a secret seals nothing, so it needs no key.
  EXPECT_EQ(store->apply({Write::removal(Kind::secret, "b:/first")}), 1U);
  EXPECT_EQ(valueAt(*store, Kind::secret, "b:/first"), std::nullopt);
}

TEST_P(StoreContract, ACompareAndSetWritesOnlyWhenItsConditionHolds) {
  if (!offers(GetParam().compareAndSet,
              [&] { store->compareAndSet(Kind::plain, "c:/x", std::nullopt, "v"); })) {
    GTEST_SKIP() << "this store offers no compare-and-set";
  }
  const std::optional<std::string> absent;
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> expected;
    bool writes;
  } cases[] = {
      {"missing, expected missing", absent, absent, true},
      {"missing, expected a value", absent, "old", false},
      {"present, expected missing", "old", absent, false},
      {"present, expected its value", "old", "old", true},
      {"present, expected another value", "old", "other", false},
      {"present and empty, expected empty", "", "", true},
      {"present and empty, expected missing", "", absent, false},
      {"with a zero byte, expected without it", std::string("o\0d", 3), "o", false},
  };
  // Runs on across both kinds, giving paths 0 to 7 to the plain cases and 8 to 15 to the secret
  // ones. No case meets an attribute left by another, so "missing" really is missing.
  int index = 0;
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    for (const auto& c : cases) {
      const std::string path = "c:/" + std::to_string(index++);
      SCOPED_TRACE(std::string(kind == Kind::secret ? "secret, " : "plain, ") + c.name);
      if (c.before) {
        store->set(kind, path, *c.before);
      }
      // Taken after the set that prepares the case, so that the change counted below is that of
      // the compare-and-set alone.
      const std::uint64_t before = store->feedEnd();
      EXPECT_EQ(store->compareAndSet(kind, path, c.expected, "new"), c.writes);
      // A refused write leaves the earlier value, or leaves a missing attribute missing instead of
      // creating it empty.
      EXPECT_EQ(valueAt(*store, kind, path), c.writes ? "new" : c.before);
      EXPECT_EQ(changedAfter(*store, before).size(), c.writes ? 1U : 0U);
    }
  }
}

// Threads add one to a counter by compare-and-set, each trying again until it wins: the counter
// ends at the number of wins, and no two threads won with the same value.
TEST_P(StoreContract, ConcurrentCompareAndSetsEachWinOnce) {
  if (!offers(GetParam().compareAndSet,
              [&] { store->compareAndSet(Kind::plain, "c:/x", std::nullopt, "v"); })) {
    GTEST_SKIP() << "this store offers no compare-and-set";
  }
  constexpr std::size_t threads = 4;
  constexpr std::size_t increments = 15;
  store->set(Kind::plain, "c:/counter", "0");
  // Each thread appends only to its own inner vector, and the outer one is sized before the
  // threads start, so no lock is needed.
  std::vector<std::vector<int>> won(threads);
  std::vector<std::thread> workers;
  // A compare-and-set that never wins fails the test instead of holding it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (won[t].size() < increments && std::chrono::steady_clock::now() < deadline) {
        // Another thread may change the counter between this read and the write; the
        // compare-and-set then fails and the loop reads again. If the counter were missing, -1
        // would be expected, which does not match a missing attribute, so the loop would run to
        // the deadline.
        const int seen = std::stoi(valueAt(*store, Kind::plain, "c:/counter").value_or("-1"));
        if (store->compareAndSet(Kind::plain, "c:/counter", std::to_string(seen),
                                 std::to_string(seen + 1))) {
          won[t].push_back(seen + 1);
        }
      }
    });
  }
  // The results are read only after all threads have ended.
  for (auto& worker : workers) {
    worker.join();
  }
  std::set<int> values;
  for (const auto& ofThread : won) {
    values.insert(ofThread.begin(), ofThread.end());
  }
  // The set drops duplicates. If two threads both turned 7 into 8, the 8 would be kept once and at
  // most 59 values would remain of 4 * 15 = 60. A thread stopped by the deadline lowers the number
  // as well.
  EXPECT_EQ(values.size(), threads * increments) << "a value won twice";
  EXPECT_EQ(valueAt(*store, Kind::plain, "c:/counter"), std::to_string(threads * increments));
}

}  // namespace
}  // namespace vimo_test
