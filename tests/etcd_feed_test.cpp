// The etcd store's change feed across processes: a reader in a process of its own, on another
// member, sees every change of a writer once and in order, also when it restarts from its last
// position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "persist/store.h"
#include "support/child_process.h"
#include "support/etcd_cluster.h"

namespace {

using persist::Kind;

// One change as the reader prints it, without its position.
std::string line(const std::string& path, const std::string& value) { return path + "\t" + value; }

class EtcdFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster.useEnvironment(cluster.folder() + "/secret.key"); }

  // A reader of `count` changes after `position`, on the last member only.
  vimo_test::Child reader(std::uint64_t position, int count) const {
    vimo_test::ChildOptions options;
    options.environment = cluster.environment(cluster.folder() + "/secret.key");
    options.environment.push_back("VIMO_STORE=" + cluster.setting("feed", {2}));
    return vimo_test::Child({FEED_READER_FILE, std::to_string(position), std::to_string(count)},
                            options);
  }

  // Makes the `round`th change through `store` and returns the line a reader prints for it: a
  // plain set, a secret set of the same path, the removal of the plain one, then the next path.
  static std::string change(persist::Store& store, int round) {
    const std::string path = "item/\xff" + std::to_string(round / 3);
    const std::string value = "value " + std::to_string(round);
    switch (round % 3) {
      case 0:
        store.set(Kind::plain, path, value);
        return line(path, value);
      case 1:
        store.set(Kind::secret, path, value);
        return line(path, "(secret)");
      default:
        store.remove(Kind::plain, path);
        return line(path, "(removed)");
    }
  }

  // Reads the reader's lines to its end; `last` gets the position of the last change.
  static std::vector<std::string> changes(vimo_test::Child& child, std::uint64_t& last) {
    std::vector<std::string> lines;
    std::string text;
    while (child.readLine(text)) {
      const std::size_t tab = text.find('\t');
      const std::uint64_t position = std::strtoull(text.substr(0, tab).c_str(), nullptr, 10);
      EXPECT_GT(position, last) << text;
      last = position;
      lines.push_back(tab == std::string::npos ? text : text.substr(tab + 1));
    }
    EXPECT_EQ(vimo_test::exitCode(child.wait()), 0);
    return lines;
  }

  vimo_test::EtcdCluster cluster;
};

TEST_F(EtcdFeedTest, ReaderOnAnotherMemberSeesEveryChangeOnceInOrderAcrossItsRestart) {
  const auto writer = persist::storeFromSetting(cluster.setting("feed", {0}));
  std::uint64_t last = writer->feedEnd();
  std::vector<std::string> expected;
  std::vector<std::string> seen;
  {
    vimo_test::Child first = reader(last, 6);
    for (int round = 0; round < 6; ++round) {  // while the reader waits
      expected.push_back(change(*writer, round));
    }
    for (const std::string& text : changes(first, last)) {
      seen.push_back(text);
    }
  }
  for (int round = 6; round < 12; ++round) {  // while no reader runs
    expected.push_back(change(*writer, round));
  }
  vimo_test::Child second = reader(last, 6);
  for (const std::string& text : changes(second, last)) {
    seen.push_back(text);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(EtcdFeedTest, FeedFromPositionZeroHasTheHistoryAndReturnsAsSoonAsItHasChanges) {
  const auto shared = persist::storeFromSetting(cluster.setting("feed"));
  shared->set(Kind::plain, "first", "1");
  shared->set(Kind::plain, "second", "2");
  const auto start = std::chrono::steady_clock::now();
  const auto all = shared->changesAfter(0, 1000, std::chrono::milliseconds(20000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "it waited although it had changes";
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].path, "first");
  EXPECT_EQ(all[1].path, "second");
  const auto next = shared->changesAfter(all[0].position, 1, std::chrono::milliseconds(1000));
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].path, "second");
}

#if defined(WATCHING_EXAMPLE_FILE)
TEST_F(EtcdFeedTest, ListenersOfAnotherProcessOnAnotherMemberReactToEveryWrite) {
  vimo_test::ChildOptions options;
  options.environment = cluster.environment(cluster.folder() + "/secret.key");
  options.environment.push_back("VIMO_STORE=" + cluster.setting("feed", {2}));
  vimo_test::Child listener({WATCHING_EXAMPLE_FILE, "listen", "3"}, options);
  std::string text;
  ASSERT_TRUE(listener.readLine(text));
  EXPECT_THAT(text, ::testing::StartsWith("listening"));

  options.environment.back() = "VIMO_STORE=" + cluster.setting("feed", {0});
  vimo_test::Child writer({WATCHING_EXAMPLE_FILE, "write"}, options);
  EXPECT_EQ(vimo_test::exitCode(writer.wait()), 0) << writer.readAll();
  EXPECT_EQ(listener.readAll(),
            "brightness is now 70%\nnight mode changed, now 'off'\ntheme is now 'dark'\n");
  EXPECT_EQ(vimo_test::exitCode(listener.wait()), 0);
}
#endif

}  // namespace
