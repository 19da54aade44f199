// The feed of a stack while processes write its layers: an administrator's process writes the
// site layer and a user's process the user's store over it, while a watcher reads the stack. The
// watcher is given no change that the user's value hides, each layer's changes in order, and ends
// on what the stack holds; a reader resumed from a position the watcher was given ends there too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "persist/stack_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using std::chrono::milliseconds;
using vimo_test::Child;

// A shell loop of `rounds` tool runs on the store `file`: each sets PATH to PREFIX and its round,
// the paths taken in turn from `paths`.
std::vector<std::string> writerLoop(const std::string& file, const std::string& prefix,
                                    const std::string& paths, int rounds) {
  return {"/bin/sh", "-c",
          "set -e; i=0; while [ $i -lt " + std::to_string(rounds) + " ]; do i=$((i+1)); " +
              "for p in " + paths + "; do '" + VIMO_TOOL_FILE + "' --store '" + file + "' set $p " +
              prefix + "$i; done; done"};
}

class StackFeed : public vimo_test::StoreFolderTest {};

TEST_F(StackFeed, AWatcherOfWritingProcessesSeesWhatShowsInOrderAndEndsOnTheStack) {
  const std::string site = location.database + ".site";
  const std::string user = location.database;
  auto stack = std::make_shared<persist::StackStore>(std::vector<persist::Layer>{
      {"user",
       std::make_shared<persist::SqliteStore>(persist::SqliteLocation{user, location.keyFile}),
       true, false},
      {"site",
       std::make_shared<persist::SqliteStore>(persist::SqliteLocation{site, location.keyFile}),
       false, false}});
  // Both files exist before the watch starts, so its first position holds both layers.
  stack->layers()[1].store->set(Kind::plain, "p:/0", "s0");
  stack->set(Kind::plain, "p:/9", "u0");
  const persist::StackPosition start = stack->stackFeedEnd();

  Child admin(writerLoop(site, "s", "p:/1 p:/2 p:/3 p:/4", 15), settings());
  Child owner(writerLoop(user, "u", "p:/3 p:/4", 15), settings());
  struct Seen {
    std::string layer;
    std::string path;
    std::string value;
    persist::StackPosition after;
  };
  std::vector<Seen> seen;
  persist::StackPosition position = start;
  std::atomic<bool> writersDone{false};
  std::thread watcher([&] {
    std::map<std::string, std::uint64_t> newest;  // each layer's newest position given
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Three empty reads once both writers are gone end the watch.
    for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < deadline;) {
      const persist::StackFeed feed = stack->stackChangesAfter(position, 100, milliseconds(50));
      for (const persist::StackChange& change : feed.changes) {
        std::uint64_t& last = newest[change.layer];
        EXPECT_GE(change.change.position, last) << "a layer's changes out of order";
        last = change.change.position;
        seen.push_back({change.layer, change.change.path, change.change.value, change.after});
      }
      position = feed.end;
      quiet = writersDone && feed.changes.empty() ? quiet + 1 : 0;
    }
  });
  const int adminEnd = admin.wait();
  const int ownerEnd = owner.wait();
  writersDone = true;
  watcher.join();
  ASSERT_EQ(vimo_test::exitCode(adminEnd), 0) << admin.readAll();
  ASSERT_EQ(vimo_test::exitCode(ownerEnd), 0) << owner.readAll();
  // Once the user's value shows, the site's of that path never does again.
  std::map<std::string, bool> usersShown;
  std::map<std::string, std::string> last;
  for (const Seen& change : seen) {
    if (usersShown[change.path]) {
      EXPECT_EQ(change.layer, "user") << change.path << " showed a change of the site's, "
                                      << change.value << ", under the user's value";
      EXPECT_EQ(change.value[0], 'u') << change.path;
    }
    usersShown[change.path] = usersShown[change.path] || change.value[0] == 'u';
    last[change.path] = change.value;
  }
  for (const char* path : {"p:/1", "p:/2", "p:/3", "p:/4"}) {
    bool found = false;
    EXPECT_EQ(last[path], stack->get(Kind::plain, path, found)) << path;
  }
  EXPECT_EQ(last["p:/3"], "u15");
  EXPECT_EQ(last["p:/1"], "s15");
  // A reader resumed from the middle ends on the same values.
  ASSERT_GT(seen.size(), 2U);
  persist::StackPosition resumed = seen[seen.size() / 2].after;
  std::map<std::string, std::string> resumedLast;
  for (int round = 0; round < 100; ++round) {
    const persist::StackFeed feed = stack->stackChangesAfter(resumed, 100, milliseconds(0));
    for (const persist::StackChange& change : feed.changes) {
      resumedLast[change.change.path] = change.change.value;
    }
    resumed = feed.end;
    if (feed.changes.empty()) {
      break;
    }
  }
  for (const auto& [path, value] : resumedLast) {
    EXPECT_EQ(value, last[path]) << path;
  }
  EXPECT_EQ(resumed, position);
}

}  // namespace
