// The etcd store against a real three-member cluster with TLS and logins: round trips, the
// sealing of secrets, the refusals of bad certificates and logins, listing, removal, the feed.
#include "persist/etcd_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/etcd_cluster.h"

namespace {

using persist::Kind;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// One cluster for the suite: starting one with TLS takes seconds.
class EtcdStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new vimo_test::EtcdCluster();
    cluster->useEnvironment(cluster->folder() + "/secret.key");
  }

  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }

  // A store on the cluster under a prefix of this test's own.
  static std::shared_ptr<persist::Store> store(const std::vector<int>& members = {0, 1, 2}) {
    return persist::storeFromSetting(cluster->setting(prefix(), members));
  }

  static std::string prefix() {
    return std::string("t/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The raw values under `key` and the keys after it, as etcd holds them.
  static std::string raw(const std::string& key) {
    return cluster->etcdctl("get --prefix '" + key + "'");
  }

  static std::string read(persist::Store& store, Kind kind, const std::string& path) {
    bool found = false;
    std::string value = store.get(kind, path, found);
    EXPECT_TRUE(found) << path;
    return value;
  }

  static vimo_test::EtcdCluster* cluster;
};

vimo_test::EtcdCluster* EtcdStoreTest::cluster = nullptr;

// Runs `call`, which must raise a StoreError that says `expected`.
template <typename Call>
void expectError(const Call& call, const std::string& expected) {
  try {
    call();
    ADD_FAILURE() << "no error; expected one that says: " << expected;
  } catch (const persist::StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr(expected));
  }
}

// Just under etcd's default request limit of 1.5 MiB, with room for key, seal and framing.
constexpr std::size_t largestValue = 1500 * 1024;

TEST_F(EtcdStoreTest, ValuesRoundTripByteForByteInBothKinds) {
  const auto shared = store();
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) {
    everyByte.push_back(static_cast<char>(byte));
  }
  const struct {
    std::string path;
    std::string value;
  } cases[] = {
      {"app/name", "value"},
      {"app/empty", ""},
      {std::string("zero\0path", 9), std::string("a\0b\xff", 4)},
      {"every/byte", everyByte},
      {"\xff\xfe/high", "\xc3\xa9t\xc3\xa9"},
      {"large", std::string(largestValue, 'x')},
  };
  for (const auto& entry : cases) {
    for (const Kind kind : {Kind::plain, Kind::secret}) {
      ASSERT_TRUE(shared->set(kind, entry.path, entry.value)) << entry.path;
      EXPECT_EQ(read(*shared, kind, entry.path), entry.value) << entry.path;
    }
  }
  // A store of its own reads them back from the cluster, on another member first.
  const auto other = store({2, 1, 0});
  for (const auto& entry : cases) {
    EXPECT_EQ(read(*other, Kind::secret, entry.path), entry.value) << entry.path;
  }
}

TEST_F(EtcdStoreTest, PlainAndSecretOfOnePathAreApartAndSecretsAreSealed) {
  const auto shared = store();
  shared->set(Kind::plain, "db/password", "plain-visible-value");
  shared->set(Kind::secret, "db/password", "secret-hidden-value");
  EXPECT_EQ(read(*shared, Kind::plain, "db/password"), "plain-visible-value");
  EXPECT_EQ(read(*shared, Kind::secret, "db/password"), "secret-hidden-value");
  bool found = true;
  shared->get(Kind::secret, "db/other", found);
  EXPECT_FALSE(found);

  const std::string everything = raw(prefix());
  EXPECT_THAT(everything, HasSubstr(prefix() + "/p/db/password"));
  EXPECT_THAT(everything, HasSubstr("plain-visible-value"));
  EXPECT_THAT(everything, HasSubstr(prefix() + "/s/db/password"));
  EXPECT_THAT(everything, Not(HasSubstr("secret-hidden")));
}

TEST_F(EtcdStoreTest, ValueAboveTheRequestLimitIsRefusedAndKeepsTheOldOne) {
  const auto shared = store();
  shared->set(Kind::plain, "big", "old");
  expectError([&] { shared->set(Kind::plain, "big", std::string(2 * 1024 * 1024, 'y')); },
              "too large");
  EXPECT_EQ(read(*shared, Kind::plain, "big"), "old");
}

TEST_F(EtcdStoreTest, KeyOfAnotherStoreIsRefused) {
  const auto shared = store();
  shared->set(Kind::secret, "s", "sealed with the first key");
  const vimo_test::ScopedVariable otherKey("VIMO_KEY_FILE", cluster->folder() + "/other.key");
  const auto stranger = store();
  bool found = false;
  expectError([&] { stranger->get(Kind::secret, "s", found); }, "missing");
  // With a key file of its own, it still may not seal: the cluster knows the first key.
  ::system(("umask 077 && head -c 32 /dev/urandom > " + cluster->folder() + "/other.key").c_str());
  expectError([&] { stranger->set(Kind::secret, "t", "value"); }, "belongs to another store");
  expectError([&] { stranger->get(Kind::secret, "s", found); }, "belongs to another store");
  EXPECT_EQ(read(*shared, Kind::secret, "s"), "sealed with the first key");
}

// A store whose every call fails with a message containing `expected`, within the deadline.
void expectRefusal(persist::Store& store, const std::string& expected) {
  const auto start = Clock::now();
  expectError([&] { store.set(Kind::plain, "p", "v"); }, expected);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

TEST_F(EtcdStoreTest, CertificateThatDoesNotVerifyIsRefused) {
  const vimo_test::ScopedVariable ca("VIMO_ETCD_CA", cluster->otherCa());
  expectRefusal(*store(), "does not verify");
}

TEST_F(EtcdStoreTest, PlainHttpToTheTlsClusterFails) {
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "1000");
  ::unsetenv("VIMO_ETCD_CA");
  ::unsetenv("VIMO_ETCD_CERT");
  ::unsetenv("VIMO_ETCD_KEY");
  expectRefusal(*store(), "etcd member");
  cluster->useEnvironment(cluster->folder() + "/secret.key");
}

TEST_F(EtcdStoreTest, MissingClientCertificateFailsWithinTheDeadline) {
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "1000");
  ::unsetenv("VIMO_ETCD_CERT");
  ::unsetenv("VIMO_ETCD_KEY");
  expectRefusal(*store(), "no etcd member");
  cluster->useEnvironment(cluster->folder() + "/secret.key");
}

TEST_F(EtcdStoreTest, WrongPasswordIsARefusedLogin) {
  const std::string file = cluster->folder() + "/wrong-password";
  ::system(("umask 077 && echo wrong > " + file).c_str());
  const vimo_test::ScopedVariable password("VIMO_ETCD_PASSWORD_FILE", file);
  expectRefusal(*store(), "refused the login of root");
}

TEST_F(EtcdStoreTest, PasswordFileOpenToOthersIsRefused) {
  const std::string file = cluster->folder() + "/open-password";
  ::system(("cp " + cluster->folder() + "/password " + file + " && chmod 644 " + file).c_str());
  const vimo_test::ScopedVariable password("VIMO_ETCD_PASSWORD_FILE", file);
  expectRefusal(*store(), "open to group or others");
}

TEST_F(EtcdStoreTest, NoLoginOnAClusterThatWantsOneIsRefused) {
  ::unsetenv("VIMO_ETCD_USER");
  ::unsetenv("VIMO_ETCD_PASSWORD_FILE");
  expectRefusal(*store(), "refused a write");
  cluster->useEnvironment(cluster->folder() + "/secret.key");
}

TEST_F(EtcdStoreTest, ExpiredLoginIsRenewed) {
  const auto shared = store();
  shared->set(Kind::plain, "p", "before");
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the cluster's token lifetime
  shared->set(Kind::plain, "p", "after");
  EXPECT_EQ(read(*shared, Kind::plain, "p"), "after");
}

TEST_F(EtcdStoreTest, ListsInByteOrderAndRemoves) {
  const auto shared = store();
  for (const char* path : {"b/2", "a/1", "b/1", "b\xff", "c"}) {
    shared->set(Kind::plain, path, "v");
  }
  shared->set(Kind::secret, "b/secret", "v");
  EXPECT_EQ(shared->list(Kind::plain, "b"), (std::vector<std::string>{"b/1", "b/2", "b\xff"}));
  EXPECT_EQ(shared->list(Kind::plain, "").size(), 5U);
  EXPECT_EQ(shared->list(Kind::secret, ""), (std::vector<std::string>{"b/secret"}));
  EXPECT_TRUE(shared->remove(Kind::plain, "b/1"));
  EXPECT_FALSE(shared->remove(Kind::plain, "b/1"));
  EXPECT_FALSE(shared->remove(Kind::plain, "b/secret"));
  EXPECT_EQ(shared->list(Kind::plain, "b/"), (std::vector<std::string>{"b/2"}));
  bool found = true;
  shared->get(Kind::plain, "b/1", found);
  EXPECT_FALSE(found);
}

TEST_F(EtcdStoreTest, FeedGivesEveryChangeInOrderWithPlainValuesOnly) {
  const auto shared = store();
  const std::uint64_t start = shared->feedEnd();
  shared->set(Kind::plain, "a", "1");
  shared->set(Kind::secret, "s", "hidden");
  shared->remove(Kind::plain, "a");
  store()->set(Kind::plain, std::string("b\0", 2), "2");
  const auto changes = shared->changesAfter(start, 10, std::chrono::milliseconds(2000));
  ASSERT_EQ(changes.size(), 4U);
  EXPECT_EQ(changes[0].path, "a");
  EXPECT_EQ(changes[0].value, "1");
  EXPECT_EQ(changes[1].kind, Kind::secret);
  EXPECT_EQ(changes[1].value, "");
  EXPECT_TRUE(changes[2].removed);
  EXPECT_EQ(changes[3].path, std::string("b\0", 2));
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GT(changes[i].position, changes[i - 1].position);
  }
  EXPECT_EQ(shared->feedEnd(), changes.back().position);
  // Resuming after any change gives the rest; a limit cuts the batch.
  const auto rest = shared->changesAfter(changes[1].position, 1, std::chrono::milliseconds(2000));
  ASSERT_EQ(rest.size(), 1U);
  EXPECT_EQ(rest[0].position, changes[2].position);
}

TEST_F(EtcdStoreTest, FeedWaitsForTheNextChangeAndTimesOut) {
  const auto shared = store();
  const std::uint64_t end = shared->feedEnd();
  const auto before = Clock::now();
  EXPECT_TRUE(shared->changesAfter(end, 10, std::chrono::milliseconds(300)).empty());
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));

  std::thread writer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    store()->set(Kind::plain, "late", "v");
  });
  const auto changes = shared->changesAfter(end, 10, std::chrono::milliseconds(3000));
  writer.join();
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].path, "late");
}

TEST_F(EtcdStoreTest, CompactedPositionIsAFeedGap) {
  const auto shared = store();
  const std::uint64_t start = shared->feedEnd();
  shared->set(Kind::plain, "a", "1");
  shared->set(Kind::plain, "a", "2");
  cluster->etcdctl("compact " + std::to_string(shared->feedEnd()));
  try {
    shared->changesAfter(start, 10, std::chrono::milliseconds(1000));
    FAIL() << "changes after a compacted position";
  } catch (const persist::FeedGap& gap) {
    EXPECT_THAT(gap.what(), HasSubstr("compacted"));
  }
}

TEST_F(EtcdStoreTest, PlacesNameTheMembersAndThePrefix) {
  const auto places = store({1, 0})->places();
  ASSERT_GE(places.size(), 3U);
  EXPECT_EQ(places[0].second, "https://" + cluster->clientEndpoint(1));
  EXPECT_EQ(places[1].second, "https://" + cluster->clientEndpoint(0));
  EXPECT_EQ(places[2], (std::pair<std::string, std::string>("key prefix", prefix())));
}

// Runs the tool on the cluster under this test's prefix; returns its output and exit code.
std::pair<std::string, int> tool(const std::string& setting, const std::vector<std::string>& words,
                                 const std::string& input = "") {
  std::vector<std::string> arguments = {VIMO_TOOL_FILE, "--store", setting};
  arguments.insert(arguments.end(), words.begin(), words.end());
  vimo_test::ChildOptions options;
  options.input = input;
  vimo_test::Child child(arguments, options);
  std::string output = child.readAll();
  return {output, vimo_test::exitCode(child.wait())};
}

TEST_F(EtcdStoreTest, ToolWorksOnTheStoreThroughTheLibrary) {
  const std::string setting = cluster->setting(prefix(), {1, 2});
  EXPECT_EQ(tool(setting, {"set", "app/name", "shared"}).second, 0);
  EXPECT_EQ(tool(setting, {"set-secret", "app/token"}, "hidden\n").second, 0);
  EXPECT_EQ(tool(setting, {"get", "app/name"}), (std::pair<std::string, int>("shared\n", 0)));
  EXPECT_EQ(tool(setting, {"get-secret", "app/token"}),
            (std::pair<std::string, int>("hidden\n", 0)));
  EXPECT_EQ(read(*store(), Kind::secret, "app/token"), "hidden");
  EXPECT_EQ(tool(setting, {"list", "app/"}), (std::pair<std::string, int>("app/name\n", 0)));
  const auto where = tool(setting, {"where"});
  EXPECT_EQ(where.second, 0);
  EXPECT_THAT(where.first, HasSubstr(cluster->clientEndpoint(2)));
  EXPECT_THAT(where.first, HasSubstr(prefix()));

  // The watch of one process shows the change that another made, from a position.
  const std::uint64_t start = store()->feedEnd();
  EXPECT_EQ(tool(setting, {"unset", "app/name"}).second, 0);
  EXPECT_EQ(tool(setting, {"unset", "app/name"}).second, 5);
  vimo_test::Child watcher(
      {VIMO_TOOL_FILE, "--store", setting, "watch", "--from", std::to_string(start)}, {});
  std::string change;
  while (change.find("app/name") == std::string::npos) {  // after its notice on stderr
    ASSERT_TRUE(watcher.readLine(change));
  }
  EXPECT_THAT(change, HasSubstr("unset"));
  EXPECT_THAT(change, HasSubstr("app/name"));
  watcher.kill();
  watcher.wait();

  const auto refused = tool(cluster->setting(prefix(), {}) + "x", {"get", "app/name"});
  EXPECT_EQ(refused.second, 1);
  EXPECT_THAT(refused.first, HasSubstr("etcd"));
}

TEST(EtcdSettingsTest, BadSettingsAreRefused) {
  for (const char* setting :
       {"etcd://", "etcd://127.0.0.1:2379", "etcd://127.0.0.1:2379/", "etcd://127.0.0.1/p",
        "etcd://127.0.0.1:x/p", "etcd://127.0.0.1:1,/p", "etcd://a@b:1/p"}) {
    EXPECT_THROW(persist::EtcdSettings::fromSetting(setting), persist::StoreError) << setting;
  }
  for (const char* variable : {"VIMO_ETCD_CA", "VIMO_ETCD_USER", "VIMO_ETCD_TIMEOUT_MS"}) {
    const vimo_test::ScopedVariable empty(variable, "");
    EXPECT_THROW(persist::EtcdSettings::fromSetting("etcd://a:1/p"), persist::StoreError)
        << variable;
  }
  for (const char* timeout : {"0", "-1", "12x", "3600001"}) {
    const vimo_test::ScopedVariable bad("VIMO_ETCD_TIMEOUT_MS", timeout);
    EXPECT_THROW(persist::EtcdSettings::fromSetting("etcd://a:1/p"), persist::StoreError)
        << timeout;
  }
  const auto settings = persist::EtcdSettings::fromSetting("etcd://a:1,b:2/vimo/x");
  EXPECT_EQ(settings.endpoints, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(settings.prefix, "vimo/x");
}

}  // namespace
