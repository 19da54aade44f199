// The linearizability checker on histories whose verdict is known: reads that go back in time, a
// late overwrite, removals and compare-and-sets that report what could not have been, and writes
// of unknown outcome that may or may not have taken effect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/linearizability.h"

namespace {

using vimo_test::Operation;
using Type = Operation::Type;

// The tables give times in milliseconds and call() scales them by this factor, so 20 is stored as
// 20000000.
constexpr std::int64_t ms = 1000000;

// An operation of client `client` on path "a" from `from` to `to` milliseconds.
Operation call(int client, Type type, std::int64_t from, std::int64_t to) {
  Operation operation;
  operation.type = type;
  operation.client = client;
  operation.path = "a";
  operation.invoked = from * ms;
  operation.returned = to * ms;
  return operation;
}
Operation set(int client, const std::string& value, std::int64_t from, std::int64_t to) {
  Operation operation = call(client, Type::set, from, to);
  operation.value = value;
  return operation;
}
// The 0 is a filler, not an end time: with from = 11 the call would return before it began.
// Clearing known marks the outcome as open, so the write may take effect at any time after from,
// or not at all.
Operation unknownSet(int client, const std::string& value, std::int64_t from) {
  Operation operation = set(client, value, from, 0);
  operation.known = false;
  return operation;
}
// A missing value and an empty one both leave found as "", so succeeded is what tells them apart.
Operation get(int client, const std::optional<std::string>& found, std::int64_t from,
              std::int64_t to) {
  Operation operation = call(client, Type::get, from, to);
  operation.succeeded = found.has_value();
  operation.found = found.value_or("");
  return operation;
}
// A false removed is an answer, not an error: it claims that the path held no value at that
// moment.
Operation remove(int client, bool removed, std::int64_t from, std::int64_t to) {
  Operation operation = call(client, Type::remove, from, to);
  operation.succeeded = removed;
  return operation;
}
// An expected of nullopt asks that the path hold no value, which makes the call a creation. A
// false stored claims that the current value differed from expected, and the checker has to find a
// moment when that was so.
Operation cas(int client, const std::optional<std::string>& expected, const std::string& value,
              bool stored, std::int64_t from, std::int64_t to) {
  Operation operation = call(client, Type::compareAndSet, from, to);
  operation.expected = expected;
  operation.value = value;
  operation.succeeded = stored;
  return operation;
}
// The operation is taken by value, so the caller's copy keeps its path.
Operation on(const std::string& path, Operation operation) {
  operation.path = path;
  return operation;
}

TEST(LinearizabilityTest, FindsTheHistoriesThatNoOrderExplains) {
  // A history passes if each known operation can be given one moment between its call and its
  // return so that all answers fit. In the slow write case, "2" can land at 15 and "1" at 45,
  // which explains reading "2" by 40 and "1" from 50. A further read of "2" at 70 breaks this,
  // since neither write can land twice. With two increments from "0", whichever goes first leaves
  // "1", so the other cannot match.
  const struct {
    const char* name;
    std::vector<Operation> history;
    bool linearizable;
  } cases[] = {
      {"reads in turn", {set(0, "1", 0, 10), get(1, "1", 20, 30)}, true},
      {"a read before any write finds nothing", {get(1, std::nullopt, 0, 10)}, true},
      {"a read of a value never written", {set(0, "1", 0, 10), get(1, "2", 20, 30)}, false},
      {"a stale read after the newer write returned",
       {set(0, "1", 0, 10), set(1, "2", 20, 30), get(2, "1", 40, 50)},
       false},
      {"a read concurrent with a write sees either value",
       {set(0, "1", 0, 10), set(1, "2", 20, 60), get(2, "1", 30, 40), get(2, "2", 45, 50)},
       true},
      {"1, then 2, then 1 again after 2's write returned",
       {set(0, "1", 0, 100), set(1, "2", 10, 20), get(2, "2", 30, 40), get(2, "1", 50, 60),
        get(2, "2", 70, 80)},
       false},
      {"a slow write that lands late but within its call",
       {set(0, "1", 0, 100), set(1, "2", 10, 20), get(2, "2", 30, 40), get(2, "1", 50, 60)},
       true},
      {"a write that overwrites a newer one after its call returned",
       {set(0, "1", 0, 10), set(1, "2", 20, 30), get(2, "2", 40, 50), get(2, "1", 60, 70)},
       false},
      {"a write of unknown outcome that took effect late",
       {unknownSet(0, "1", 0), set(1, "2", 20, 30), get(2, "1", 40, 50)},
       true},
      {"a write of unknown outcome that never took effect",
       {unknownSet(0, "1", 0), get(2, std::nullopt, 40, 50)},
       true},
      {"a write of unknown outcome takes effect once",
       {unknownSet(0, "1", 0), get(2, "1", 10, 20), set(1, "2", 30, 40), get(2, "2", 50, 60),
        get(2, "1", 70, 80)},
       false},
      {"a removal that found the value", {set(0, "1", 0, 10), remove(1, true, 20, 30)}, true},
      {"a removal that says it removed nothing while there was a value",
       {set(0, "1", 0, 10), remove(1, false, 20, 30)},
       false},
      {"a removal that says it removed what was not there", {remove(1, true, 0, 10)}, false},
      {"a value back after its removal",
       {set(0, "1", 0, 10), remove(1, true, 20, 30), get(2, "1", 40, 50)},
       false},
      {"one of two concurrent creations wins",
       {cas(0, std::nullopt, "x", true, 0, 20), cas(1, std::nullopt, "y", false, 5, 25),
        get(2, "x", 30, 40)},
       true},
      {"both of two concurrent creations win",
       {cas(0, std::nullopt, "x", true, 0, 20), cas(1, std::nullopt, "y", true, 5, 25)},
       false},
      {"two increments from the same value both win",
       {set(0, "0", 0, 5), cas(1, "0", "1", true, 10, 20), cas(2, "0", "1", true, 12, 22)},
       false},
      {"a compare-and-set that fails although the value matched",
       {set(0, "0", 0, 5), cas(1, "0", "1", false, 10, 20)},
       false},
      {"paths are registers of their own",
       {on("a", set(0, "1", 0, 10)), on("b", set(1, "2", 5, 15)), on("a", get(2, "1", 20, 30)),
        on("b", get(2, "2", 20, 30))},
       true},
  };
  for (const auto& entry : cases) {
    const std::string fault = vimo_test::linearizabilityFault(entry.history);
    // An empty fault means that an order was found. The text is printed on a mismatch, but it is
    // empty when a bad history was wrongly accepted, so the case name is printed as well.
    EXPECT_EQ(fault.empty(), entry.linearizable) << entry.name << "\n" << fault;
  }
}

TEST(LinearizabilityTest, OperationsCrossProcessesAsLinesUnchanged) {
  // The three operations differ in what a line could lose: an expected value with a path
  // containing a slash, an unknown outcome, and a found value that is empty.
  Operation operation = cas(3, "old", "new", true, 7, 9);
  operation.path = "p/1";
  Operation unknown = unknownSet(2, "v", 11);
  unknown.path = "q";
  Operation found = get(1, "", 3, 4);  // found, empty
  for (const Operation& original : {operation, unknown, found}) {
    const Operation back = vimo_test::fromLine(vimo_test::toLine(original));
    // Comparing lines alone would miss a field that toLine leaves out, because both lines would
    // lack it and still be equal. The checks below therefore compare expected, known and succeeded
    // directly; a field added to Operation needs a check of its own here.
    EXPECT_EQ(vimo_test::toLine(back), vimo_test::toLine(original));
    EXPECT_EQ(back.expected, original.expected);
    EXPECT_EQ(back.known, original.known);
    EXPECT_EQ(back.succeeded, original.succeeded);
  }
}

}  // namespace
