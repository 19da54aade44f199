// vimo::Watch: the store's changes under a prefix, sent to a Notifications list on the caller's
// thread; its place in the feed, a callback's error, a feed gap, another process's change, and
// the registry's feed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/store.h"
#include "vimo/vimo.h"
#ifdef VIMO_TEST_DURABLE_STORE
#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"
#endif
#ifdef _WIN32
#include "persist/registry_store.h"
#include "support/registry_key.h"
#endif

namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Sent = std::pair<std::string, std::string>;

// Installs `store` as the process-wide store for the test, with the session closed around it.
class StoreInUse {
 public:
  explicit StoreInUse(std::shared_ptr<persist::Store> store)
      : previous_(persist::useStore(std::move(store))) {
    vimo::disconnect();
  }
  ~StoreInUse() {
    vimo::disconnect();
    persist::useStore(previous_);
  }
  StoreInUse(const StoreInUse&) = delete;
  StoreInUse& operator=(const StoreInUse&) = delete;

 private:
  std::shared_ptr<persist::Store> previous_;
};

// A list that keeps every (key, value) it is sent.
struct Keeping {
  Keeping() {
    list.addNotification([this](const std::string& key, const std::string& value) {
      sent.emplace_back(key, value);
    });
  }
  vimo::Notifications list;
  std::vector<Sent> sent;
};

class WatchTest : public ::testing::Test {
 protected:
  StoreInUse store{std::make_shared<persist::MemoryStore>()};
};

TEST_F(WatchTest, SendsThePlainChangesUnderItsPrefixMadeAfterItWasMade) {
  vimo::write("a:/before", "0");
  vimo::write("a:/gone", "1");
  Keeping keeping;
  vimo::Watch watch("a:/", keeping.list);
  vimo::write("a:/x", "1");
  vimo::write("b:/outside", "2");
  vimo::write("a:", "3");  // shorter than the prefix
  vimo::writeSecret("a:/secret", "4");
  vimo::remove("a:/gone");
  vimo::write("a:/x/deeper", "5");
  EXPECT_EQ(watch.deliver(milliseconds(0)), 3u);
  EXPECT_THAT(keeping.sent,
              ElementsAre(Sent{"a:/x", "1"}, Sent{"a:/gone", ""}, Sent{"a:/x/deeper", "5"}));
}

TEST_F(WatchTest, GoesOnFromTheLastChangeItSent) {
  Keeping keeping;
  vimo::Watch watch("", keeping.list);
  vimo::write("a:/1", "1");
  EXPECT_EQ(watch.deliver(milliseconds(0)), 1u);
  vimo::write("a:/2", "2");
  EXPECT_EQ(watch.deliver(milliseconds(0)), 1u);
  EXPECT_EQ(watch.deliver(milliseconds(0)), 0u);
  EXPECT_THAT(keeping.sent, ElementsAre(Sent{"a:/1", "1"}, Sent{"a:/2", "2"}));
}

TEST_F(WatchTest, WaitsPastChangesOutsideItsPrefixForOneUnderIt) {
  Keeping keeping;
  vimo::Watch watch("a:/", keeping.list);
  std::thread writer([] {
    std::this_thread::sleep_for(milliseconds(50));
    vimo::write("b:/noise", "1");
    std::this_thread::sleep_for(milliseconds(100));
    vimo::write("a:/x", "2");
  });
  const auto start = std::chrono::steady_clock::now();
  const std::size_t sent = watch.deliver(std::chrono::seconds(5));
  const auto waited = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_EQ(sent, 1u);
  EXPECT_THAT(keeping.sent, ElementsAre(Sent{"a:/x", "2"}));
  EXPECT_LT(waited, std::chrono::seconds(4)) << "it waited on after the change came";
}

TEST_F(WatchTest, ReturnsNothingOnceTheWaitIsOver) {
  Keeping keeping;
  vimo::Watch watch("a:/", keeping.list);
  vimo::write("b:/noise", "1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.deliver(milliseconds(100)), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(keeping.sent, IsEmpty());
}

TEST_F(WatchTest, ACallbacksErrorPassesOutAndTheChangesAfterItComeNext) {
  std::vector<std::string> sent;
  vimo::Notifications list;
  list.addNotification([&sent](const std::string& key, const std::string&) {
    if (key == "a:/bad") {
      throw std::runtime_error("listener failed");
    }
    sent.push_back(key);
  });
  vimo::Watch watch("a:/", list);
  vimo::write("a:/bad", "1");
  vimo::write("a:/good", "2");
  EXPECT_THROW(watch.deliver(milliseconds(0)), std::runtime_error);
  EXPECT_EQ(watch.deliver(milliseconds(0)), 1u);
  EXPECT_THAT(sent, ElementsAre("a:/good"));
}

// A store whose feed the test moves by hand: it has forgotten the changes before `keptAfter`,
// and holds `changes`.
class ScriptedFeed final : public persist::Store {
 public:
  void registerClient(const std::string&) override {}
  void unregisterClient() override {}
  std::string get(persist::Kind, const std::string&, bool&) override { return {}; }
  bool set(persist::Kind, const std::string&, const std::string&) override { return true; }
  std::uint64_t feedEnd() override { return end; }
  std::vector<persist::Change> changesAfter(std::uint64_t position, std::size_t,
                                            milliseconds) override {
    asked.push_back(position);
    if (position < keptAfter) {
      throw persist::FeedGap("the feed no longer holds the changes after " +
                             std::to_string(position));
    }
    std::vector<persist::Change> after;
    for (const persist::Change& change : changes) {
      if (change.position > position) {
        after.push_back(change);
      }
    }
    return after;
  }

  std::uint64_t end = 10;
  std::uint64_t keptAfter = 0;
  std::vector<persist::Change> changes;
  std::vector<std::uint64_t> asked;
};

TEST(WatchFeedGap, IsRaisedOnceAndTheWatchGoesOnFromTheFeedsEnd) {
  const auto feed = std::make_shared<ScriptedFeed>();
  const StoreInUse inUse(feed);
  Keeping keeping;
  vimo::Watch watch("a:/", keeping.list);  // after position 10
  feed->keptAfter = 20;                    // the changes 11 to 20 are forgotten
  feed->end = 30;
  feed->changes = {{15, persist::Kind::plain, "a:/lost", false, "1"},
                   {31, persist::Kind::plain, "a:/after", false, "2"}};
  EXPECT_THROW(watch.deliver(milliseconds(0)), persist::FeedGap);
  EXPECT_EQ(watch.deliver(milliseconds(0)), 1u);
  EXPECT_THAT(feed->asked, ElementsAre(10u, 30u));
  EXPECT_THAT(keeping.sent, ElementsAre(Sent{"a:/after", "2"}));
}

#ifdef VIMO_TEST_DURABLE_STORE

// The durable store of a fresh folder, in use by the library for the test.
class DurableWatch : public vimo_test::StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    inUse = std::make_unique<StoreInUse>(std::make_shared<persist::SqliteStore>(location));
  }
  void TearDown() override {
    inUse.reset();
    StoreFolderTest::TearDown();
  }

  std::unique_ptr<StoreInUse> inUse;
};

TEST_F(DurableWatch, DeliversAnotherProcesssChangeToAnIntListener) {
  vimo::write("display:/brightness", "10");  // before the watch: not delivered
  std::vector<int> levels;
  vimo::Notifications list;
  list.addNotification(vimo::Notification<int>("display:/brightness",
                                               [&levels](int level) { levels.push_back(level); }));
  vimo::Watch watch("display:/", list);
  vimo_test::Child tool(
      {VIMO_TOOL_FILE, "set", "display:/contrast", "3", "display:/brightness", "70"}, settings());
  for (int round = 0; round < 50 && levels.empty(); ++round) {
    watch.deliver(milliseconds(100));
  }
  EXPECT_EQ(vimo_test::exitCode(tool.wait()), 0) << tool.readAll();
  EXPECT_THAT(levels, ElementsAre(70));
}

#endif

#ifdef _WIN32

// The registry store's feed under a watch: changes made through another store of the same key, as
// another process makes them, reach an int listener and the list's catch-all, a removal as an
// empty value, in their order; a change before the watch and one outside its prefix do not.
TEST(RegistryWatch, DeliversTheChangesMadeThroughAnotherStoreOfTheKey) {
  const vimo_test::RegistryKey key;
  const StoreInUse inUse{std::make_shared<persist::RegistryStore>(key.name())};
  persist::RegistryStore other(key.name());
  other.set(persist::Kind::plain, "display:/brightness", "10");
  other.set(persist::Kind::plain, "display:/mode", "day");
  Keeping keeping;
  std::vector<int> levels;
  keeping.list.addNotification(vimo::Notification<int>(
      "display:/brightness", [&levels](int level) { levels.push_back(level); }));
  vimo::Watch watch("display:/", keeping.list);
  other.set(persist::Kind::plain, "display:/contrast", "3");
  other.set(persist::Kind::plain, "audio:/volume", "5");
  other.set(persist::Kind::plain, "display:/brightness", "70");
  other.remove(persist::Kind::plain, "display:/mode");
  for (int round = 0; round < 50 && keeping.sent.size() < 3; ++round) {
    watch.deliver(milliseconds(100));
  }
  EXPECT_THAT(levels, ElementsAre(70));
  EXPECT_THAT(keeping.sent,
              ElementsAre(Sent{"display:/contrast", "3"}, Sent{"display:/brightness", "70"},
                          Sent{"display:/mode", ""}));
}

#endif

}  // namespace
