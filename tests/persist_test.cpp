// The persistence stand-in: registration tracking, forwarding, the in-memory store.
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/Resource.h"
#include "persist/store.h"
#include "support/recording.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { previous = persist::useStore(store); }
  void TearDown() override {
    if (persist::clientRegistered()) {
      Resource::UnregisterPersistClient();
    }
    persist::useStore(previous);
  }

  std::shared_ptr<vimo_test::Journal> journal = std::make_shared<vimo_test::Journal>();
  std::shared_ptr<vimo_test::RecordingStore> store =
      std::make_shared<vimo_test::RecordingStore>(journal);
  std::shared_ptr<persist::Store> previous;
};

TEST_F(ResourceTest, CallsWithoutARegisteredClientFailLoudly) {
  bool found = false;
  const std::string path = "a:/x";
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"get", [&] { Resource::getStringAttributeByPathUnconverted(path, found); }},
      {"get-secret", [&] { Resource::getStringAttributeByPathUnconvertedSecret(path, found); }},
      {"set", [&] { Resource::setStringAttributeByPathUnconverted(path, "v"); }},
      {"set-secret", [&] { Resource::setStringAttributeByPathUnconvertedSecret(path, "v"); }},
      {"unregister", [] { Resource::UnregisterPersistClient(); }},
  };
  for (const auto& c : calls) {
    try {
      c.call();
      ADD_FAILURE() << c.name << " went through";
    } catch (const std::logic_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("no store client is registered")) << c.name;
    }
  }
  EXPECT_TRUE(journal->texts().empty());
}

TEST_F(ResourceTest, RegistersOnceAndForwardsEveryCallToTheStore) {
  Resource::RegisterPersistClient("me");
  EXPECT_THROW(Resource::RegisterPersistClient("me"), std::logic_error);
  bool found = true;
  Resource::getStringAttributeByPathUnconverted("p", found);
  Resource::setStringAttributeByPathUnconvertedSecret("p", "v");
  Resource::UnregisterPersistClient();
  EXPECT_THAT(journal->texts(),
              ElementsAre("register me", "get p", "set-secret p=v", "unregister"));
}

TEST_F(ResourceTest, RefusedRegistrationLeavesNoClientRegistered) {
  store->beforeCall = [](const std::string&) { throw std::runtime_error("no"); };
  EXPECT_THROW(Resource::RegisterPersistClient("me"), std::runtime_error);
  EXPECT_FALSE(persist::clientRegistered());
}

TEST(Stores, UseStoreRefusesAMissingStore) {
  EXPECT_THROW(persist::useStore(nullptr), std::invalid_argument);
}

TEST(MemoryStore, KeepsPlainAndSecretAttributesApartAndReportsWhatItHolds) {
  persist::MemoryStore store;
  const std::string binary("a\0b", 3);
  EXPECT_TRUE(store.set(persist::Kind::plain, binary, "plain"));
  EXPECT_TRUE(store.set(persist::Kind::secret, binary, std::string("s\0", 2)));
  bool found = false;
  EXPECT_EQ(store.get(persist::Kind::plain, binary, found), "plain");
  EXPECT_TRUE(found);
  EXPECT_EQ(store.get(persist::Kind::secret, binary, found), std::string("s\0", 2));
  EXPECT_TRUE(found);
  EXPECT_EQ(store.get(persist::Kind::plain, "a", found), "");
  EXPECT_FALSE(found);
}

}  // namespace
