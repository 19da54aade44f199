// The etcd store's change feed across processes: a reader in a process of its own, on another
// member, sees every change of a writer once and in order, also when it restarts from its last
// position.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "persist/store.h"
#include "support/child_process.h"
#include "support/etcd_cluster.h"

namespace {

using persist::Kind;

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "x";
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += digits[value >> 4];
    text += digits[value & 15];
  }
  return text;
}

// One change as the reader prints it, without its position.
std::string line(Kind kind, bool removed, const std::string& path, const std::string& value) {
  return std::string(kind == Kind::plain ? "plain" : "secret") + (removed ? " removed " : " set ") +
         hex(path) + " " + hex(value);
}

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
    const std::string path = "item/" + std::to_string(round / 3) + std::string("\0\xff", 2);
    const std::string value = "value " + std::to_string(round);
    switch (round % 3) {
      case 0:
        store.set(Kind::plain, path, value);
        return line(Kind::plain, false, path, value);
      case 1:
        store.set(Kind::secret, path, value);
        return line(Kind::secret, false, path, "");
      default:
        store.remove(Kind::plain, path);
        return line(Kind::plain, true, path, "");
    }
  }

  // Reads the reader's lines to its end; `last` gets the position of the last change.
  static std::vector<std::string> changes(vimo_test::Child& child, std::uint64_t& last) {
    std::vector<std::string> lines;
    std::string text;
    while (child.readLine(text)) {
      std::istringstream fields(text);
      std::uint64_t position = 0;
      fields >> position;
      EXPECT_GT(position, last) << text;
      last = position;
      std::string rest;
      std::getline(fields, rest);
      lines.push_back(rest.substr(1));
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

}  // namespace
