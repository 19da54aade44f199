// Many threads mixing sets, removals (some made as batches) and secrets through one durable
// store, whose groups of writes commit or fail together: the feed gives each attribute once, with
// its last acknowledged change, a failed one nowhere, and every attribute holds its last
// acknowledged value. A secret's removal needs no key, batched or not.
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using persist::SqliteStore;
using persist::StoreError;

// What goes wrong while the threads write.
enum class Trouble {
  none,
  keyMissing,  // every secret fails to be sealed, so its group is committed without it
  fullDisk,    // some commits fail as a whole
};

// One change to one attribute as the feed gives it.
struct Change {
  bool removed;
  std::string value;  // empty for a secret
  bool operator==(const Change& other) const {
    return removed == other.removed && value == other.value;
  }
};

using Attribute = std::pair<Kind, std::string>;

// What one thread's acknowledged writes did to its own attributes.
struct Written {
  std::map<Attribute, std::vector<Change>> changes;
  std::map<Attribute, std::optional<std::string>> latest;  // nullopt: removed
  int failed = 0;
};

// Makes `operations` random writes on four plain and four secret attributes of thread `t`.
void writeAtRandom(SqliteStore& store, std::size_t t, int operations, Trouble trouble,
                   Written& written) {
  std::mt19937 random(static_cast<unsigned>(t) + 1);
  for (int i = 0; i < operations; ++i) {
    const Kind kind = random() % 2 == 0 ? Kind::plain : Kind::secret;
    const Attribute attribute{kind, std::to_string(t) + "/" + std::to_string(random() % 4)};
    const bool removal = random() % 3 == 0;
    const bool batched = random() % 2 == 0;  // a removal made as a batch of its own
    // Values of up to 200 kB fill the limited disk with the attributes alone.
    const std::string value =
        std::to_string(i) + std::string(trouble == Trouble::fullDisk ? random() % 200000 : 0, 'x');
    auto& latest = written.latest[attribute];
    try {
      if (removal) {
        const bool existed =
            batched ? store.apply({persist::Write::removal(kind, attribute.second)}) == 1U
                    : store.remove(kind, attribute.second);
        EXPECT_EQ(existed, latest.has_value()) << attribute.second;
        if (existed) {
          written.changes[attribute].push_back({true, ""});
        }
        latest.reset();
      } else {
        store.set(kind, attribute.second, value);
        EXPECT_FALSE(trouble == Trouble::keyMissing && kind == Kind::secret);
        written.changes[attribute].push_back({false, kind == Kind::plain ? value : ""});
        latest = value;
      }
    } catch (const StoreError& error) {
      ++written.failed;
      if (trouble == Trouble::none ||
          (trouble == Trouble::keyMissing && (removal || kind == Kind::plain))) {
        ADD_FAILURE() << error.what();
      }
    }
  }
}

class GroupStress : public vimo_test::StoreFolderTest,
                    public ::testing::WithParamInterface<Trouble> {};

TEST_P(GroupStress, TheFeedGivesEachAttributesLastAcknowledgedWriteOnceAndNoFailedOne) {
  const Trouble trouble = GetParam();
  std::uint64_t start = 0;
  {
    SqliteStore store(location);
    store.set(Kind::secret, "sealed", "s");  // a store with secrets makes no new key
    start = store.feedEnd();
  }
  if (trouble == Trouble::keyMissing) {
    ASSERT_EQ(::unlink(location.keyFile.c_str()), 0);
  }
  constexpr std::size_t threads = 8;
  std::vector<Written> written(threads);
  {
    SqliteStore store(location);
    std::signal(SIGXFSZ, SIG_IGN);  // past the limit, a write fails as on a full disk
    std::unique_ptr<vimo_test::FileSizeLimit> limit;
    if (trouble == Trouble::fullDisk) {
      // Below the attributes at their largest, so that some commits fail, and some fit again after
      // removals.
      limit = std::make_unique<vimo_test::FileSizeLimit>(5000 * 1024);
    }
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] { writeAtRandom(store, t, 150, trouble, written[t]); });
    }
    for (auto& writer : writers) {
      writer.join();
    }
  }
  std::signal(SIGXFSZ, SIG_DFL);

  SqliteStore store(location);
  std::map<Attribute, std::vector<Change>> feed;
  for (std::uint64_t position = start;;) {
    const auto changes = store.changesAfter(position, 1000, std::chrono::milliseconds(0));
    if (changes.empty()) {
      break;
    }
    for (const auto& change : changes) {
      feed[{change.kind, change.path}].push_back({change.removed, change.value});
      position = change.position;
    }
  }
  std::map<Attribute, std::vector<Change>> expected;
  int failed = 0;
  for (const Written& ofThread : written) {
    for (const auto& [attribute, changes] : ofThread.changes) {
      if (!changes.empty()) {
        expected[attribute] = {changes.back()};
      }
    }
    failed += ofThread.failed;
    for (const auto& [attribute, latest] : ofThread.latest) {
      if (trouble == Trouble::keyMissing && attribute.first == Kind::secret) {
        continue;  // cannot be opened
      }
      bool found = false;
      const std::string value = store.get(attribute.first, attribute.second, found);
      EXPECT_EQ(found, latest.has_value()) << attribute.second;
      EXPECT_EQ(value, latest.value_or("")) << attribute.second;
    }
  }
  EXPECT_EQ(feed, expected);
  if (trouble == Trouble::fullDisk) {
    EXPECT_GT(failed, 0);
    EXPECT_GT(static_cast<int>(threads) * 150 - failed, 100) << "too few writes were stored";
  }
  RecordProperty("failed_writes", failed);
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Troubles, GroupStress,
                         ::testing::Values(Trouble::none, Trouble::keyMissing, Trouble::fullDisk),
                         [](const ::testing::TestParamInfo<Trouble>& instance) {
                           switch (instance.param) {
                             case Trouble::none:
                               return "NoTrouble";
                             case Trouble::keyMissing:
                               return "KeyMissing";
                             case Trouble::fullDisk:
                               return "FullDisk";
                           }
                           return "";
                         });

}  // namespace
