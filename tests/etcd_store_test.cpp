// The etcd store against a real three-member cluster with TLS and logins: round trips, the
// sealing of secrets, the refusals of bad certificates, logins and files, listing, removal, the
// feed, locks, stores whose prefixes nest, a user whose role covers its prefix alone.
#include "persist/etcd_store.h"
#include "persist/sqlite_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/etcd_cluster.h"
#include "support/fault_proxy.h"

// The module's entry point, which libvimo-persist finds by this name.
extern "C" const char* vimo_persist_etcd_store(const char* version, const std::string& setting,
                                               std::shared_ptr<persist::Store>& store);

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
    return std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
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

// The largest value a request carries, written through one member and read through another.
TEST_F(EtcdStoreTest, TheLargestValueRoundTripsThroughAnotherMember) {
  const auto shared = store();
  const std::string large(largestValue, '\xa5');
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    ASSERT_TRUE(shared->set(kind, "large", large));
  }
  const auto other = store({2, 1, 0});
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    EXPECT_EQ(read(*other, kind, "large"), large);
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

// The changes of `store`'s feed after `start` up to `end`, one line each with its position:
// "POSITION KIND PATH = VALUE" or "POSITION KIND PATH removed".
std::vector<std::string> changesUpTo(persist::Store& store, std::uint64_t start,
                                     std::uint64_t end) {
  std::vector<std::string> lines;
  for (int round = 0; round < 20 && start < end; ++round) {
    for (const persist::Change& change :
         store.changesAfter(start, 100, std::chrono::milliseconds(500))) {
      const char* kind = change.kind == Kind::lock     ? "lock"
                         : change.kind == Kind::secret ? "secret"
                                                       : "plain";
      lines.push_back(std::to_string(change.position) + " " + kind + " " + change.path +
                      (change.removed ? " removed" : " = " + change.value));
      start = change.position;
    }
  }
  return lines;
}

// A machine of the fleet without the key file of its secrets still reads, writes and follows
// the locks: they lie in clear under PREFIX/l/, apart from the plain values and the secrets.
TEST_F(EtcdStoreTest, LocksLieInClearUnderTheirOwnKeysAndNeedNoKeyFile) {
  store()->set(Kind::secret, "db/password", "secret-hidden-value");  // records the key check
  const std::string missing = cluster->folder() + "/" + prefix() + ".key";
  std::shared_ptr<persist::Store> keyless;
  {
    const vimo_test::ScopedVariable key("VIMO_KEY_FILE", missing);
    keyless = store();
  }
  bool found = false;
  expectError([&] { keyless->get(Kind::secret, "db/password", found); }, "missing");

  const std::uint64_t start = keyless->feedEnd();
  ASSERT_TRUE(keyless->set(Kind::lock, "db/password", persist::lockOfPath));
  EXPECT_EQ(keyless->apply({persist::Write::set(Kind::lock, "db/", persist::lockOfPrefix),
                            persist::Write::set(Kind::plain, "db/host", "db.internal"),
                            persist::Write::removal(Kind::secret, "db/password")}),
            1U);
  EXPECT_FALSE(keyless->compareAndSet(Kind::lock, "db/", persist::lockOfPath, "changed"));
  EXPECT_TRUE(
      keyless->compareAndSet(Kind::lock, "db/", persist::lockOfPrefix, persist::lockOfPath));
  EXPECT_TRUE(keyless->compareAndSet(Kind::lock, "app/", std::nullopt, persist::lockOfPrefix));
  EXPECT_TRUE(keyless->remove(Kind::lock, "app/"));
  const std::uint64_t end = keyless->feedEnd();

  EXPECT_EQ(read(*keyless, Kind::lock, "db/password"), persist::lockOfPath);
  EXPECT_EQ(read(*keyless, Kind::lock, "db/"), persist::lockOfPath);
  EXPECT_EQ(keyless->list(Kind::lock, ""), (std::vector<std::string>{"db/", "db/password"}));
  EXPECT_EQ(raw(prefix() + "/l/"),
            prefix() + "/l/db/\npath\n" + prefix() + "/l/db/password\npath\n");
  EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "a key file was made for the locks";

  const std::vector<std::string> changes = changesUpTo(*keyless, start, end);
  ASSERT_EQ(changes.size(), 7U) << ::testing::PrintToString(changes);
  // The batch is one revision; its lock comes with its value, as a plain change does.
  const std::string batch = changes[1].substr(0, changes[1].find(' '));
  EXPECT_THAT(std::vector<std::string>(changes.begin() + 1, changes.begin() + 4),
              ::testing::UnorderedElementsAre(batch + " lock db/ = prefix",
                                              batch + " plain db/host = db.internal",
                                              batch + " secret db/password removed"));
  EXPECT_THAT(changes[0], ::testing::EndsWith(" lock db/password = path"));
  EXPECT_THAT(changes[4], ::testing::EndsWith(" lock db/ = path"));
  EXPECT_THAT(changes[5], ::testing::EndsWith(" lock app/ = prefix"));
  EXPECT_THAT(changes[6], ::testing::EndsWith(" lock app/ removed"));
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
  // Without a login too: one over plain HTTP is refused before any connection.
  for (const char* name : {"VIMO_ETCD_CA", "VIMO_ETCD_CERT", "VIMO_ETCD_KEY", "VIMO_ETCD_USER",
                           "VIMO_ETCD_PASSWORD_FILE"}) {
    ::unsetenv(name);
  }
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

// One way to spoil the files of the login and TLS: `command` runs with F for the file that
// `variable` names and D for the folder that holds all four, and `placed` is where the file is
// then, in D. With `refusal` empty, the store still works.
struct Spoiled {
  const char* name;
  const char* variable;
  const char* command;
  const char* refusal;
  const char* placed = nullptr;
};

// The file in the cluster's folder that the variable names, and its mode there.
const std::pair<const char*, const char*>& fileOf(const std::string& variable) {
  static const std::map<std::string, std::pair<const char*, const char*>> files = {
      {"VIMO_ETCD_CA", {"ca.crt", "644"}},
      {"VIMO_ETCD_CERT", {"client.crt", "644"}},
      {"VIMO_ETCD_KEY", {"client.key", "600"}},
      {"VIMO_ETCD_PASSWORD_FILE", {"password", "600"}}};
  return files.at(variable);
}

// Runs each case on copies of the four files in a folder of its own.
void expectFileCases(const vimo_test::EtcdCluster& cluster, const std::string& prefix,
                     const std::vector<Spoiled>& cases) {
  int count = 0;
  for (const Spoiled& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string folder = cluster.folder() + "/files-" + prefix + std::to_string(count++);
    std::vector<std::unique_ptr<vimo_test::ScopedVariable>> variables;
    std::string copy = "mkdir -m 700 " + folder;
    for (const char* variable :
         {"VIMO_ETCD_CA", "VIMO_ETCD_CERT", "VIMO_ETCD_KEY", "VIMO_ETCD_PASSWORD_FILE"}) {
      const auto& [file, mode] = fileOf(variable);
      copy += std::string(" && cp ") + cluster.folder() + "/" + file + " " + folder + " && chmod " +
              mode + " " + folder + "/" + file;
      const std::string placed =
          entry.placed != nullptr && variable == std::string(entry.variable) ? entry.placed : file;
      variables.push_back(
          std::make_unique<vimo_test::ScopedVariable>(variable, folder + "/" + placed));
    }
    ASSERT_EQ(::system(copy.c_str()), 0);
    const std::string file = folder + "/" + fileOf(entry.variable).first;
    const std::string command = std::string("F=") + file + " D=" + folder + " && " + entry.command;
    ASSERT_EQ(::system(command.c_str()), 0) << command;
    const auto shared = persist::storeFromSetting(cluster.setting(prefix));
    if (*entry.refusal == '\0') {
      EXPECT_NO_THROW(shared->set(Kind::plain, "p", "v"));
      continue;
    }
    const auto start = Clock::now();
    try {
      shared->set(Kind::plain, "p", "v");
      ADD_FAILURE() << "no error; expected one that says: " << entry.refusal;
    } catch (const persist::StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr(entry.refusal));
      EXPECT_THAT(error.what(), HasSubstr(entry.variable));
      EXPECT_THAT(error.what(), Not(HasSubstr("root-password-of-the-test")));
    }
    // Refused before any request: well within half the deadline of one (5 s).
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  }
}

TEST_F(EtcdStoreTest, FilesOfTheLoginAndTlsMustBeKeptFromOthers) {
  const char* const writable = "is writable by group or others";
  const char* const readable = "is open to group or others";
  const char* const openFolder = "is writable by other users";
  expectFileCases(
      *cluster, prefix(),
      {
          {"as made", "VIMO_ETCD_CA", "true", ""},
          {"a CA others may write", "VIMO_ETCD_CA", "chmod 666 $F", writable},
          {"a certificate its group may write", "VIMO_ETCD_CERT", "chmod 664 $F", writable},
          {"a key its group may read", "VIMO_ETCD_KEY", "chmod 640 $F", readable},
          {"a key others may read", "VIMO_ETCD_KEY", "chmod 604 $F", readable},
          {"a password file its group may read", "VIMO_ETCD_PASSWORD_FILE", "chmod 640 $F",
           readable},
          {"a password file others may read", "VIMO_ETCD_PASSWORD_FILE", "chmod 644 $F", readable},
          {"a CA that is a link", "VIMO_ETCD_CA", "mv $F $F.real && ln -s $F.real $F",
           "is a symbolic link"},
          {"a password file that is a link", "VIMO_ETCD_PASSWORD_FILE",
           "mv $F $F.real && ln -s $F.real $F", "is a symbolic link"},
          {"a password file that is a pipe", "VIMO_ETCD_PASSWORD_FILE", "rm $F && mkfifo -m 600 $F",
           "is not a regular file"},
          {"a CA in a folder others may write", "VIMO_ETCD_CA",
           "mkdir -m 777 $D/open && mv $F $D/open/", openFolder, "open/ca.crt"},
          {"a password file in a folder others may write", "VIMO_ETCD_PASSWORD_FILE",
           "mkdir -m 777 $D/open && mv $F $D/open/", openFolder, "open/password"},
          {"a key below a folder others may write", "VIMO_ETCD_KEY",
           "mkdir -m 777 $D/open && mkdir -m 700 $D/open/key && mv $F $D/open/key/", openFolder,
           "open/key/client.key"},
          {"a certificate of this user in a sticky folder others may write", "VIMO_ETCD_CERT",
           "mkdir -m 1777 $D/sticky && mv $F $D/sticky/", "", "sticky/client.crt"},
      });
}

TEST_F(EtcdStoreTest, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user takes root";
  }
  const char* const theirs = "belongs to another user";
  expectFileCases(
      *cluster, prefix(),
      {
          {"a CA of another user", "VIMO_ETCD_CA", "chown 65534 $F", theirs},
          {"a password file of another user", "VIMO_ETCD_PASSWORD_FILE", "chown 65534 $F", theirs},
          {"a key in a folder of another user", "VIMO_ETCD_KEY",
           "mkdir -m 755 $D/theirs && mv $F $D/theirs/ && chown 65534 $D/theirs", theirs,
           "theirs/client.key"},
      });
}

TEST_F(EtcdStoreTest, NoLoginOnAClusterThatWantsOneIsRefused) {
  ::unsetenv("VIMO_ETCD_USER");
  ::unsetenv("VIMO_ETCD_PASSWORD_FILE");
  expectRefusal(*store(), "refused a write");
  cluster->useEnvironment(cluster->folder() + "/secret.key");
}

TEST_F(EtcdStoreTest, UserWithARoleOnItsPrefixAloneUsesItsStoreAndNoOther) {
  // As the README sets it up: a role with read-write permission on PREFIX/ only.
  const std::string user = prefix() + "-user";
  const std::string role = prefix() + "-rw";
  cluster->etcdctl("role add " + role);
  cluster->etcdctl("role grant-permission --prefix=true " + role + " readwrite " + prefix() + "/");
  cluster->etcdctl("user add " + user + " --interactive=false --new-user-password=role-password");
  cluster->etcdctl("user grant-role " + user + " " + role);
  const std::string file = cluster->folder() + "/" + user + ".password";
  ::system(("umask 077 && echo role-password > " + file).c_str());
  const vimo_test::ScopedVariable name("VIMO_ETCD_USER", user);
  const vimo_test::ScopedVariable password("VIMO_ETCD_PASSWORD_FILE", file);

  const auto own = store();
  const std::uint64_t start = own->feedEnd();
  own->set(Kind::plain, "p", "v");
  own->set(Kind::secret, "s", "sealed");  // records the key check in a transaction
  EXPECT_EQ(read(*own, Kind::plain, "p"), "v");
  EXPECT_EQ(read(*own, Kind::secret, "s"), "sealed");
  EXPECT_EQ(own->list(Kind::plain, ""), std::vector<std::string>{"p"});
  EXPECT_EQ(own->changesAfter(start, 10, std::chrono::milliseconds(2000)).size(), 2U);
  EXPECT_TRUE(own->remove(Kind::plain, "p"));

  const auto other = persist::storeFromSetting(cluster->setting(prefix() + "x"));
  expectError([&] { other->set(Kind::plain, "p", "v"); }, "permission denied");
  bool found = false;
  expectError([&] { other->get(Kind::plain, "p", found); }, "permission denied");
}

TEST_F(EtcdStoreTest, ExpiredLoginIsRenewed) {
  const auto shared = store();
  shared->set(Kind::plain, "p", "before");
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the cluster's token lifetime
  shared->set(Kind::plain, "p", "after");
  EXPECT_EQ(read(*shared, Kind::plain, "p"), "after");
}

// The value at `path`, "(missing)", or the error that reading it raised.
std::string valueOrError(persist::Store& store, Kind kind, const std::string& path) {
  try {
    bool found = false;
    std::string value = store.get(kind, path, found);
    return found ? value : "(missing)";
  } catch (const persist::StoreError& error) {
    return error.what();
  }
}

// Whether every change of `store`'s feed after `start` is `value` (plain) or a secret's; waits
// `wait` at most for the first.
void expectOnlyChangesOf(persist::Store& store, std::uint64_t start, const std::string& value,
                         std::chrono::milliseconds wait) {
  for (const persist::Change& change : store.changesAfter(start, 100, wait)) {
    EXPECT_TRUE(change.kind == Kind::secret || change.removed || change.value == value)
        << "a change of another store: " << change.path << " = " << change.value;
  }
}

TEST_F(EtcdStoreTest, StoresOfNestedPrefixesNeverMeet) {
  const struct {
    const char* inner;  // follows the outer prefix
    bool refused;
  } cases[] = {
      {"/p/x", true}, {"/s/x", true}, {"/x", true}, {"x", false}, {"-p", false},
  };
  int count = 0;
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.inner);
    const std::string outerPrefix = prefix() + std::to_string(count++);
    std::shared_ptr<persist::Store> inner;
    {
      // A key of its own: its key check must not meet the outer store's either.
      const vimo_test::ScopedVariable key("VIMO_KEY_FILE",
                                          cluster->folder() + "/" + outerPrefix + ".key");
      try {
        inner = persist::storeFromSetting(cluster->setting(outerPrefix + entry.inner));
        EXPECT_FALSE(entry.refused) << "a prefix with a '/' is taken";
      } catch (const persist::StoreError& error) {
        EXPECT_TRUE(entry.refused) << error.what();
        EXPECT_THAT(error.what(), HasSubstr("a key prefix with a '/'"));
        continue;
      }
    }
    const auto outer = persist::storeFromSetting(cluster->setting(outerPrefix));
    const std::uint64_t outerStart = outer->feedEnd();
    const std::uint64_t innerStart = inner->feedEnd();
    inner->set(Kind::plain, "k", "inner");
    inner->set(Kind::secret, "s", "inner");
    EXPECT_EQ(outer->list(Kind::plain, ""), std::vector<std::string>{});
    EXPECT_EQ(outer->list(Kind::secret, ""), std::vector<std::string>{});
    expectOnlyChangesOf(*outer, outerStart, "outer", std::chrono::milliseconds(300));
    // The paths at which the inner store's keys would lie, were it under the outer one's.
    for (const char* path : {"k", "s", "x/p/k", "x/s/s", "x/key-check"}) {
      for (const Kind kind : {Kind::plain, Kind::secret}) {
        outer->set(kind, path, "outer");
      }
    }
    EXPECT_EQ(valueOrError(*inner, Kind::plain, "k"), "inner");
    EXPECT_EQ(valueOrError(*inner, Kind::secret, "s"), "inner");
    EXPECT_EQ(inner->list(Kind::plain, ""), std::vector<std::string>{"k"});
    EXPECT_EQ(inner->list(Kind::secret, ""), std::vector<std::string>{"s"});
    expectOnlyChangesOf(*inner, innerStart, "inner", std::chrono::milliseconds(1000));
    expectOnlyChangesOf(*outer, outerStart, "outer", std::chrono::milliseconds(1000));
    for (const char* path : {"k", "s", "x/p/k", "x/s/s", "x/key-check"}) {
      for (const Kind kind : {Kind::plain, Kind::secret}) {
        EXPECT_TRUE(outer->remove(kind, path)) << path;
      }
    }
    EXPECT_EQ(valueOrError(*inner, Kind::plain, "k"), "inner");
    EXPECT_EQ(valueOrError(*inner, Kind::secret, "s"), "inner");
    EXPECT_TRUE(inner->remove(Kind::plain, "k"));
    EXPECT_EQ(outer->list(Kind::plain, ""), std::vector<std::string>{});
  }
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
  EXPECT_EQ(refused.second, 4);
  EXPECT_THAT(refused.first, HasSubstr("etcd"));
}

TEST(EtcdSettingsTest, BadSettingsAreRefused) {
  for (const char* setting :
       {"etcd://", "etcd://127.0.0.1:2379", "etcd://127.0.0.1:2379/", "etcd://127.0.0.1/p",
        "etcd://127.0.0.1:x/p", "etcd://127.0.0.1:1,/p", "etcd://a@b:1/p", "etcd://a:1/vimo/x",
        "etcd://a:1/p/", "etcd://a:1//p"}) {
    EXPECT_THROW(persist::EtcdSettings::fromSetting(setting), persist::StoreError) << setting;
  }
  for (const char* variable :
       {"VIMO_ETCD_CA", "VIMO_ETCD_USER", "VIMO_ETCD_TIMEOUT_MS", "VIMO_ETCD_MAX_TXN_OPS"}) {
    const vimo_test::ScopedVariable empty(variable, "");
    EXPECT_THROW(persist::EtcdSettings::fromSetting("etcd://a:1/p"), persist::StoreError)
        << variable;
  }
  for (const char* timeout : {"0", "-1", "12x", "3600001"}) {
    const vimo_test::ScopedVariable bad("VIMO_ETCD_TIMEOUT_MS", timeout);
    EXPECT_THROW(persist::EtcdSettings::fromSetting("etcd://a:1/p"), persist::StoreError)
        << timeout;
  }
  // Three operations at least: a write's record takes two.
  for (const char* limit : {"2", "-128", "128 ops", "1000001"}) {
    const vimo_test::ScopedVariable bad("VIMO_ETCD_MAX_TXN_OPS", limit);
    expectError([] { persist::EtcdSettings::fromSetting("etcd://a:1/p"); },
                "VIMO_ETCD_MAX_TXN_OPS must be a number of operations from 3 to 1000000");
  }
  const auto settings = persist::EtcdSettings::fromSetting("etcd://a:1,b:2/vimo-x.y@z");
  EXPECT_EQ(settings.maxTxnOps, 128U);
  EXPECT_EQ(settings.endpoints, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(settings.prefix, "vimo-x.y@z");
}

TEST(EtcdSettingsTest, RefusalsNameTheRuleAndNeverAPasswordOfTheSetting) {
  const struct {
    const char* setting;
    const char* refusal;
  } cases[] = {
      {"etcd://a:1/vimo/x", "has a key prefix with a '/'"},
      {"etcd://user:hunter2@a:1/p", "the login goes in VIMO_ETCD_USER"},
      {"etcd://user:hunter2@a:1", "the login goes in VIMO_ETCD_USER"},
  };
  for (const auto& entry : cases) {
    try {
      persist::storeFromSetting(entry.setting);
      ADD_FAILURE() << entry.setting << ": taken";
    } catch (const persist::StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr(entry.refusal)) << entry.setting;
      EXPECT_THAT(error.what(), HasSubstr("etcd://HOST:PORT")) << entry.setting;
      EXPECT_THAT(error.what(), Not(HasSubstr("hunter2"))) << entry.setting;
    }
  }
}

TEST(EtcdModuleTest, EntryPointMakesAStoreForItsOwnVersionAlone) {
  std::shared_ptr<persist::Store> store;
  EXPECT_STREQ(vimo_persist_etcd_store("0.0.9", "etcd://a:1/p", store), VIMO_VERSION);
  EXPECT_EQ(store, nullptr);
  EXPECT_THROW(vimo_persist_etcd_store(VIMO_VERSION, "etcd://a:1/a/b", store), persist::StoreError);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(vimo_persist_etcd_store(VIMO_VERSION, "etcd://a:1/p", store), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<persist::EtcdStore>(store), nullptr);
}

TEST(EtcdSettingsTest, SettingThatLooksLikeAUrlButIsNoEtcdOneIsRefused) {
  const struct {
    const char* setting;
    bool url;
  } cases[] = {
      {"ETCD://127.0.0.1:2379/vimo", true},
      {"Etcd://127.0.0.1:2379/vimo", true},
      {"etcd:/127.0.0.1:2379/vimo", true},
      {"etcd:127.0.0.1:2379/vimo", true},
      {"etcd//127.0.0.1:2379/vimo", true},
      {"ETCD//127.0.0.1:2379/vimo", true},
      {"Etcd:127.0.0.1:2379/vimo", true},
      {" etcd://127.0.0.1:2379/vimo", true},
      {"https://user:hunter2@127.0.0.1:2379/vimo", true},
      {"http://127.0.0.1:2379/vimo", true},
      {"file:///tmp/attributes.db", true},
      {"sqlite:/tmp/attributes.db", true},
      {"etcd+tls://127.0.0.1:2379/vimo", true},
      {"attributes.db", false},
      {"/tmp/attributes.db", false},
      {"etcd/attributes.db", false},
      {"etcd", false},
      {"data:1/attributes.db", false},
      {"./etcd://x", false},
      {"C:/attributes.db", false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.setting);
    std::shared_ptr<persist::Store> store;
    try {
      store = persist::storeFromSetting(entry.setting);  // a durable store touches no file yet
    } catch (const persist::StoreError& error) {
      EXPECT_TRUE(entry.url) << error.what();
      EXPECT_THAT(error.what(), HasSubstr("looks like a URL"));
      EXPECT_THAT(error.what(), HasSubstr("etcd://HOST:PORT[,HOST:PORT...]/PREFIX"));
      EXPECT_THAT(error.what(), HasSubstr("relative or absolute path"));
      EXPECT_THAT(error.what(), Not(HasSubstr("hunter2")));
      continue;
    }
    EXPECT_FALSE(entry.url) << "taken as a store";
    EXPECT_NE(std::dynamic_pointer_cast<persist::SqliteStore>(store), nullptr);
  }
}

}  // namespace

namespace {

TEST_F(EtcdStoreTest, BatchLandsWholeAtOneRevisionAndCountsTheRemovalsThatFound) {
  const auto shared = store();
  shared->set(Kind::plain, "there", "old");
  shared->set(Kind::secret, "there", "old secret");
  const std::uint64_t start = shared->feedEnd();
  const std::vector<persist::Write> batch = {
      persist::Write::set(Kind::plain, "new", "1"),
      persist::Write::set(Kind::secret, "sealed", "hidden"),
      persist::Write::removal(Kind::plain, "there"),       // found
      persist::Write::removal(Kind::plain, "never"),       // not found
      persist::Write::set(Kind::plain, "brief", "x"),      // set, then
      persist::Write::removal(Kind::plain, "brief"),       // found what the batch set
      persist::Write::removal(Kind::plain, "brief"),       // then nothing
      persist::Write::removal(Kind::secret, "there"),      // found, then
      persist::Write::set(Kind::secret, "there", "back"),  // set again
  };
  EXPECT_EQ(shared->apply(batch), 3U);
  bool found = true;
  EXPECT_EQ(read(*shared, Kind::plain, "new"), "1");
  EXPECT_EQ(read(*shared, Kind::secret, "sealed"), "hidden");
  EXPECT_EQ(read(*shared, Kind::secret, "there"), "back");
  for (const char* gone : {"there", "never", "brief"}) {
    shared->get(Kind::plain, gone, found);
    EXPECT_FALSE(found) << gone;
  }
  // One revision, given whole even beyond the limit: a reader resumes after a revision.
  const auto changes = shared->changesAfter(start, 2, std::chrono::milliseconds(2000));
  ASSERT_EQ(changes.size(), 4U);
  for (const persist::Change& change : changes) {
    EXPECT_EQ(change.position, changes[0].position) << change.path;
  }
  EXPECT_EQ(shared->feedEnd(), changes[0].position);
  // The record of each write lies apart from the attributes, on a lease, so that it expires.
  const std::string records = cluster->etcdctl("get --prefix -w json '" + prefix() + "/done/'");
  EXPECT_THAT(records, HasSubstr("\"lease\":"));
  EXPECT_THAT(raw(prefix() + "/done/"), HasSubstr("applied 3"));
  EXPECT_EQ(shared->list(Kind::plain, ""), std::vector<std::string>{"new"});
}

TEST_F(EtcdStoreTest, BatchOverTheClustersLimitsIsRefusedWholeBeforeAnythingIsSent) {
  const auto shared = store();
  shared->set(Kind::plain, "kept", "old");
  const auto distinct = [](std::size_t count, std::size_t bytes) {
    std::vector<persist::Write> batch;
    for (std::size_t at = 0; at < count; ++at) {
      batch.push_back(
          persist::Write::set(Kind::plain, "p" + std::to_string(at), std::string(bytes, 'v')));
    }
    batch.push_back(persist::Write::set(Kind::plain, "kept", "new"));
    return batch;
  };
  std::vector<persist::Write> oneKey;
  for (int round = 0; round < 300; ++round) {
    oneKey.push_back(persist::Write::set(Kind::secret, "one", std::to_string(round)));
  }
  oneKey.push_back(persist::Write::set(Kind::plain, "kept", "new"));
  const struct {
    const char* name;
    std::vector<persist::Write> batch;
    const char* refusal;  // none: stored
  } cases[] = {
      {"126 attributes, the record and its guard", distinct(125, 10), nullptr},
      {"127 attributes, the record and its guard", distinct(126, 10), "--max-txn-ops"},
      {"two values of 800 KiB", distinct(2, 800 * 1024), "--max-request-bytes"},
      {"300 writes of one secret", oneKey, nullptr},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    shared->set(Kind::plain, "kept", "old");
    const std::uint64_t before = shared->feedEnd();
    if (entry.refusal == nullptr) {
      EXPECT_EQ(shared->apply(entry.batch), 0U);
      EXPECT_EQ(read(*shared, Kind::plain, "kept"), "new");
      continue;
    }
    expectError([&] { shared->apply(entry.batch); }, entry.refusal);
    expectError([&] { shared->apply(entry.batch); }, "nothing was written");
    EXPECT_EQ(shared->feedEnd(), before) << "something was written";
    EXPECT_EQ(read(*shared, Kind::plain, "kept"), "old");
  }
  EXPECT_EQ(read(*shared, Kind::secret, "one"), "299");
}

TEST_F(EtcdStoreTest, CompareAndSetIncrementsFromThreadsEachSucceedOnce) {
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    SCOPED_TRACE(kind == Kind::plain ? "plain" : "secret");
    const auto shared = store();
    ASSERT_TRUE(shared->compareAndSet(kind, "counter", std::nullopt, "0"));
    EXPECT_FALSE(shared->compareAndSet(kind, "counter", std::nullopt, "0"));
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
      threads.emplace_back([&] {
        const auto own = store();
        for (int attempt = 0; attempt < 8; ++attempt) {
          bool found = false;
          const std::string now = own->get(kind, "counter", found);
          if (own->compareAndSet(kind, "counter", now, std::to_string(std::stoi(now) + 1))) {
            ++successes;
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_GT(successes.load(), 0);
    EXPECT_EQ(read(*shared, kind, "counter"), std::to_string(successes.load()));
  }
}

TEST_F(EtcdStoreTest, ResentWriteReportsTheOutcomeOfTheAttemptThatLanded) {
  // Member 0's answers are lost: each call lands there, then is resent to member 1.
  vimo_test::FaultProxy proxy(cluster->clientEndpoint(0));
  const auto direct = store();
  const auto lossy = persist::storeFromSetting("etcd://" + proxy.endpoint() + "," +
                                               cluster->clientEndpoint(1) + "/" + prefix());
  lossy->set(Kind::plain, "warm", "the login and the lease");
  direct->set(Kind::plain, "counter", "1");
  const std::uint64_t before = direct->feedEnd();
  proxy.setMode(vimo_test::FaultProxy::Mode::swallowAnswers);
  EXPECT_TRUE(lossy->compareAndSet(Kind::plain, "counter", "1", "2"));
  EXPECT_GT(proxy.swallowed(), 0);
  proxy.setMode(vimo_test::FaultProxy::Mode::pass);
  const auto again = persist::storeFromSetting("etcd://" + proxy.endpoint() + "," +
                                               cluster->clientEndpoint(1) + "/" + prefix());
  again->set(Kind::plain, "warm", "again");
  const std::uint64_t between = direct->feedEnd();
  proxy.setMode(vimo_test::FaultProxy::Mode::swallowAnswers);
  EXPECT_TRUE(again->set(Kind::plain, "counter", "3"));
  // Each landed once, though sent twice.
  const auto changes = direct->changesAfter(before, 10, std::chrono::milliseconds(500));
  ASSERT_EQ(changes.size(), 3U);
  EXPECT_EQ(changes[0].value, "2");
  EXPECT_EQ(changes[1].position, between);
  EXPECT_EQ(changes[2].value, "3");
  EXPECT_EQ(read(*direct, Kind::plain, "counter"), "3");
}

// A removal looks at its attribute in its own transaction: a resend that finds the record of the
// landed attempt answers what that attempt found.
TEST_F(EtcdStoreTest, ResentRemovalAnswersWhatTheLandedOneFound) {
  // A lost answer costs a third of the deadline before the resend.
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "3000");
  vimo_test::FaultProxy proxy(cluster->clientEndpoint(0));
  const auto direct = store();
  direct->set(Kind::plain, "present", "v");
  for (const auto& [path, found] : {std::pair<const char*, bool>{"present", true},
                                    std::pair<const char*, bool>{"absent", false}}) {
    SCOPED_TRACE(path);
    // Member 0's answers are lost: the removal lands there, then is resent to member 1.
    proxy.setMode(vimo_test::FaultProxy::Mode::pass);
    const auto lossy = persist::storeFromSetting("etcd://" + proxy.endpoint() + "," +
                                                 cluster->clientEndpoint(1) + "/" + prefix());
    lossy->set(Kind::plain, "warm", "the login and the lease");
    const long swallowed = proxy.swallowed();
    proxy.setMode(vimo_test::FaultProxy::Mode::swallowAnswers);
    EXPECT_EQ(lossy->remove(Kind::plain, path), found);
    EXPECT_GT(proxy.swallowed(), swallowed) << "no answer was lost";
  }
  bool found = false;
  direct->get(Kind::plain, "present", found);
  EXPECT_FALSE(found);
}

}  // namespace

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// Sets `count` plain attributes PREFIX0.. in batches the cluster takes.
void setMany(persist::Store& store, const std::string& prefix, std::size_t count) {
  std::vector<persist::Write> batch;
  for (std::size_t at = 0; at < count; ++at) {
    batch.push_back(persist::Write::set(Kind::plain, prefix + std::to_string(at), "v"));
    if (batch.size() == 100 || at + 1 == count) {
      store.apply(batch);
      batch.clear();
    }
  }
}

// A prefix goes in one range deletion, past the limit of a batch: one revision, one record.
TEST_F(EtcdStoreTest, APrefixOfThreeHundredGoesInOneRequestPastTheBatchLimit) {
  const auto shared = store();
  setMany(*shared, "many/", 300);
  shared->set(Kind::plain, "many", "beside the prefix");
  shared->set(Kind::plain, "manz/0", "beside the prefix");
  shared->set(Kind::secret, "many/0", "another kind");
  const std::uint64_t start = shared->feedEnd();
  const std::string recordsBefore = raw(prefix() + "/done/");
  EXPECT_EQ(shared->removePrefix(Kind::plain, "many/"), 300U);
  const auto changes = shared->changesAfter(start, 10, std::chrono::milliseconds(2000));
  ASSERT_EQ(changes.size(), 300U) << "a revision comes whole, past the limit";
  for (const persist::Change& change : changes) {
    EXPECT_EQ(change.position, changes[0].position) << change.path;
    EXPECT_TRUE(change.removed) << change.path;
  }
  // One record: one write landed.
  const std::string records = raw(prefix() + "/done/");
  EXPECT_EQ(occurrences(records, "\n") - occurrences(recordsBefore, "\n"), 2U) << records;
  EXPECT_EQ(occurrences(records, "applied to a range"), 1U) << records;
  EXPECT_EQ(shared->list(Kind::plain, ""), (std::vector<std::string>{"many", "manz/0"}));
  EXPECT_EQ(read(*shared, Kind::secret, "many/0"), "another kind");
  EXPECT_EQ(shared->removePrefix(Kind::plain, "many/"), 0U);
}

// The tool's import of more attributes than one transaction takes is refused before anything is
// sent, goes in parts with --in-parts, and unset --prefix removes them all in one change.
TEST_F(EtcdStoreTest, ToolImportsPastTheBatchLimitOnlyInPartsAndRemovesAPrefixOfAnySize) {
  const std::string setting = cluster->setting(prefix(), {0, 1, 2});
  const std::string file = cluster->folder() + "/three-hundred.export";
  {
    std::ofstream out(file, std::ios::binary);
    out << "vimo-export 1\n";
    for (int index = 0; index < 300; ++index) {
      out << "plain \"many/" << index << "\" \"" << index << "\"\n";
    }
  }
  const auto refused = tool(setting, {"import", file});
  EXPECT_EQ(refused.second, 8) << refused.first;
  EXPECT_THAT(refused.first, HasSubstr("holds 300 attributes, more than the 126"));
  EXPECT_TRUE(store()->list(Kind::plain, "").empty()) << "nothing was sent";
  const auto inParts = tool(setting, {"import", "--in-parts", file});
  EXPECT_EQ(inParts.second, 0) << inParts.first;
  EXPECT_THAT(inParts.first, HasSubstr("importing in 3 parts of at most 126 attributes"));
  EXPECT_EQ(store()->list(Kind::plain, "many/").size(), 300U);
  const std::uint64_t before = store()->feedEnd();
  EXPECT_EQ(tool(setting, {"unset", "--prefix", "many/"}).second, 0);
  EXPECT_TRUE(store()->list(Kind::plain, "").empty());
  const auto changes = store()->changesAfter(before, 1000, std::chrono::milliseconds(2000));
  ASSERT_EQ(changes.size(), 300U);
  EXPECT_EQ(changes.front().position, changes.back().position) << "one change";
  EXPECT_EQ(tool(setting, {"unset", "--prefix", "many/"}).second, 5);
}

// A removal whose answer is lost is resent with its record: it lands once, and the resend counts
// what the first landing removed.
TEST_F(EtcdStoreTest, ResentPrefixRemovalCountsWhatTheLandedOneRemoved) {
  vimo_test::FaultProxy proxy(cluster->clientEndpoint(0));
  const auto direct = store();
  const auto lossy = persist::storeFromSetting("etcd://" + proxy.endpoint() + "," +
                                               cluster->clientEndpoint(1) + "/" + prefix());
  lossy->set(Kind::plain, "warm", "the login and the lease");
  setMany(*direct, "gone/", 3);
  const std::uint64_t before = direct->feedEnd();
  proxy.setMode(vimo_test::FaultProxy::Mode::swallowAnswers);
  EXPECT_EQ(lossy->removePrefix(Kind::plain, "gone/"), 3U);
  EXPECT_GT(proxy.swallowed(), 0);
  proxy.setMode(vimo_test::FaultProxy::Mode::pass);
  EXPECT_EQ(direct->changesAfter(before, 10, std::chrono::milliseconds(500)).size(), 3U);
  EXPECT_EQ(direct->list(Kind::plain, ""), std::vector<std::string>{"warm"});
}

// The transaction limit comes from its setting: a batch past it is refused before anything is
// sent, naming it; one that the setting allows and the cluster does not is the cluster's refusal,
// a plain StoreError with nothing written. A prefix removal is never held to it.
// A batch that starts with a removal looks at its key in its own transaction where the cluster's
// limit (etcd's default of 128 operations here) leaves room for that, and reads it first where not.
TEST_F(EtcdStoreTest, BatchWithARemovalCountsItUpToTheLongest) {
  const auto shared = store();
  for (const std::size_t count : {std::size_t{125}, std::size_t{126}}) {
    SCOPED_TRACE(count);
    shared->set(Kind::plain, "gone", "v");
    std::vector<persist::Write> writes{persist::Write::removal(Kind::plain, "gone")};
    for (std::size_t at = 1; at < count; ++at) {
      writes.push_back(persist::Write::set(Kind::plain, "b" + std::to_string(at), "v"));
    }
    EXPECT_EQ(shared->apply(writes), 1U);
    bool found = false;
    shared->get(Kind::plain, "gone", found);
    EXPECT_FALSE(found);
  }
}

TEST_F(EtcdStoreTest, TheBatchLimitIsTheClustersAsItsSettingSays) {
  const auto batch = [](std::size_t count) {
    std::vector<persist::Write> writes;
    for (std::size_t at = 0; at < count; ++at) {
      writes.push_back(persist::Write::set(Kind::plain, "b" + std::to_string(at), "v"));
    }
    return writes;
  };
  const struct {
    const char* setting;
    std::size_t longest;
    std::size_t refused;
    const char* refusal;
  } cases[] = {
      {"10", 8, 9, "VIMO_ETCD_MAX_TXN_OPS"},
      {"200", 198, 150, "too many operations"},  // the cluster keeps etcd's default of 128
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.setting);
    const vimo_test::ScopedVariable limit("VIMO_ETCD_MAX_TXN_OPS", entry.setting);
    const auto shared = store();
    EXPECT_EQ(shared->describe().longestBatch, entry.longest);
    shared->set(Kind::plain, "kept", "old");
    const std::uint64_t before = shared->feedEnd();
    try {
      shared->apply(batch(entry.refused));
      ADD_FAILURE() << "a batch past the limit was taken";
    } catch (const persist::OutcomeUnknown& error) {
      ADD_FAILURE() << "a refusal left the outcome unknown: " << error.what();
    } catch (const persist::StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr(entry.refusal));
    }
    EXPECT_EQ(shared->feedEnd(), before) << "something was written";
    EXPECT_EQ(shared->list(Kind::plain, ""), std::vector<std::string>{"kept"});
  }
  const vimo_test::ScopedVariable limit("VIMO_ETCD_MAX_TXN_OPS", "10");
  const auto shared = store();
  EXPECT_EQ(shared->apply(batch(8)), 0U);
  EXPECT_EQ(shared->removePrefix(Kind::plain, "b"), 8U);
}

}  // namespace
