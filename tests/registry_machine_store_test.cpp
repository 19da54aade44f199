// The registry store under HKEY_LOCAL_MACHINE: plain attributes and locks under the machine's key,
// no secrets, and apart from the user's store of the same key name, feed and all.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/registry_store.h"
#include "persist/store.h"
#include "store_contract.h"
#include "support/registry_key.h"

namespace {

using persist::Kind;
using persist::RegistryHive;
using persist::RegistryStore;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vimo_test::Expected;
using vimo_test::rawValue;

constexpr auto machine = RegistryHive::localMachine;

std::optional<std::string> valueAt(RegistryStore& store, Kind kind, const std::string& path) {
  bool found = false;
  std::string value = store.get(kind, path, found);
  return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

bool keyExists(RegistryHive hive, const std::string& key) {
  HKEY handle = nullptr;
  const std::wstring name(key.begin(), key.end());
  if (RegOpenKeyExW(vimo_test::rootKeyOf(hive), name.c_str(), 0, KEY_READ, &handle) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

// Expects `call` to raise StoreError with `part` in its message.
template <typename Call>
void expectStoreError(Call call, const std::string& part) {
  try {
    call();
    ADD_FAILURE() << "no StoreError";
  } catch (const persist::StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr(part));
  }
}

// Gives `key` of `hive`, and each of its `subkeys`, the access control list that `sddl` writes.
void setAccess(RegistryHive hive, const std::string& key,
               std::initializer_list<const char*> subkeys, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  for (const char* subkey : subkeys) {
    const std::string name = *subkey == '\0' ? key : key + "\\" + subkey;
    HKEY handle = nullptr;
    ASSERT_EQ(RegOpenKeyExW(vimo_test::rootKeyOf(hive),
                            std::wstring(name.begin(), name.end()).c_str(), 0, WRITE_DAC, &handle),
              ERROR_SUCCESS)
        << name;
    EXPECT_EQ(RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  LocalFree(descriptor);
}

class MachineRegistryStore : public ::testing::Test {
 protected:
  vimo_test::RegistryKey key{machine};
  RegistryStore store{key.name(), machine};
  std::string full() const { return "HKEY_LOCAL_MACHINE\\" + key.name(); }
};

TEST_F(MachineRegistryStore, KeepsPlainAttributesAndLocksUnderTheMachinesKeyAndGivesThemInTheFeed) {
  const vimo_test::RegistryKey userKey(RegistryHive::currentUser, key.name());
  EXPECT_THAT(store.places(),
              ElementsAre(std::make_pair(std::string("plain attributes"), full() + "\\plain"),
                          std::make_pair(std::string("locks"), full() + "\\locks")));
  EXPECT_TRUE(store.describe().locks);
  store.set(Kind::plain, "a:/x", "machine");
  store.set(Kind::lock, "a:/", persist::lockOfPrefix);
  EXPECT_TRUE(store.compareAndSet(Kind::lock, "a:/x", std::nullopt, persist::lockOfPath))
      << "the path's attribute was taken for its lock";
  EXPECT_EQ(rawValue(key.name() + "\\plain", L"a:/x", machine), "machine");
  EXPECT_EQ(rawValue(key.name() + "\\locks", L"a:/", machine), persist::lockOfPrefix);
  EXPECT_FALSE(keyExists(RegistryHive::currentUser, key.name())) << "written under the user's";

  RegistryStore reopened(key.name(), machine);
  EXPECT_EQ(valueAt(reopened, Kind::plain, "a:/x"), "machine");
  EXPECT_EQ(valueAt(reopened, Kind::lock, "a:/x"), persist::lockOfPath);
  EXPECT_THAT(reopened.list(Kind::lock, ""), ElementsAre("a:/", "a:/x"));
  const std::uint64_t end = reopened.feedEnd();
  EXPECT_TRUE(reopened.remove(Kind::lock, "a:/x"));
  EXPECT_THAT(vimo_test::contents(reopened.changesAfter(0, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/x", false, "machine"},
                          Expected{Kind::lock, "a:/", false, persist::lockOfPrefix},
                          Expected{Kind::lock, "a:/x", true, ""}));

  // A waiter is woken by the machine's key: the write lands well before the wait would end.
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    store.set(Kind::lock, "b:/", persist::lockOfPrefix);
  });
  const auto asked = std::chrono::steady_clock::now();
  const std::vector<persist::Change> woken = reopened.changesAfter(end + 1, 10, milliseconds(5000));
  const auto waited = std::chrono::steady_clock::now() - asked;
  writer.join();
  EXPECT_THAT(vimo_test::contents(woken),
              ElementsAre(Expected{Kind::lock, "b:/", false, persist::lockOfPrefix}));
  EXPECT_LT(waited, milliseconds(2500)) << "the wait was not woken by the write";
}

TEST_F(MachineRegistryStore, RefusesSecretsWritingNothing) {
  for (const auto& write :
       {+[](RegistryStore& s) { s.set(Kind::secret, "a:/s", "v"); },
        +[](RegistryStore& s) { s.compareAndSet(Kind::secret, "a:/s", std::nullopt, "v"); }}) {
    expectStoreError([&] { write(store); }, "secrets stay in the user's own store");
    expectStoreError([&] { write(store); }, full());
  }
  EXPECT_FALSE(keyExists(machine, key.name())) << "a refused secret made the store";
  EXPECT_EQ(store.feedEnd(), 0U);
}

// A secret and its mark that something else left under the key are none of the store's, even to
// the first process that finds the feed's end from the marks.
TEST_F(MachineRegistryStore, FindsNoSecretsThatOthersLeftUnderItsKey) {
  const std::uint64_t position = 5;
  vimo_test::writeRawValue(key.name() + "\\secret", L"a:/s", REG_BINARY, "sealed", machine);
  vimo_test::writeRawValue(key.name() + "\\positions\\secret", L"a:/s", REG_QWORD,
                           std::string(reinterpret_cast<const char*>(&position), sizeof position),
                           machine);
  store.set(Kind::plain, "a:/p", "v");
  EXPECT_EQ(valueAt(store, Kind::secret, "a:/s"), std::nullopt);
  EXPECT_THAT(store.list(Kind::secret, ""), ElementsAre());
  EXPECT_FALSE(store.remove(Kind::secret, "a:/s"));
  EXPECT_EQ(rawValue(key.name() + "\\secret", L"a:/s", machine), "sealed") << "removed";
  EXPECT_EQ(store.feedEnd(), 1U) << "the secret's mark was taken for a change";
  EXPECT_THAT(vimo_test::contents(store.changesAfter(0, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/p", false, "v"}));
}

// A user may read what an administrator wrote under the machine's key, and not write it: the
// store opens the keys for reading, and a write fails naming the key, with the system's text.
TEST_F(MachineRegistryStore, AReaderThatMayNotWriteTheKeyReadsItAndItsWritesFailClearly) {
  store.set(Kind::plain, "a:/x", "machine");
  store.set(Kind::lock, "a:/x", persist::lockOfPath);
  const auto subkeys = {"", "plain", "locks", "positions", "positions\\plain", "positions\\locks"};
  setAccess(machine, key.name(), subkeys, L"D:P(A;;KR;;;WD)");  // everyone may only read
  RegistryStore reader(key.name(), machine);
  EXPECT_NO_THROW(reader.registerClient("me"));
  EXPECT_EQ(valueAt(reader, Kind::plain, "a:/x"), "machine");
  EXPECT_THAT(reader.list(Kind::lock, ""), ElementsAre("a:/x"));
  EXPECT_EQ(reader.feedEnd(), 2U);
  EXPECT_EQ(reader.changesAfter(0, 10, milliseconds(0)).size(), 2U);
  expectStoreError([&] { reader.set(Kind::plain, "a:/y", "v"); }, full() + "\\plain");
  expectStoreError([&] { reader.set(Kind::plain, "a:/y", "v"); }, "(error 5)");
  EXPECT_EQ(valueAt(reader, Kind::plain, "a:/y"), std::nullopt);
  setAccess(machine, key.name(), subkeys, L"D:P(A;;KA;;;WD)");  // so that the key can go
}

// The user's store and the machine's of one key name: their attributes, locks, positions and
// waits are their own.
TEST_F(MachineRegistryStore, AndTheUsersStoreOfTheSameKeyNameKeepTheirAttributesAndFeedsApart) {
  const vimo_test::RegistryKey userKey(RegistryHive::currentUser, key.name());
  RegistryStore user(key.name());
  user.set(Kind::plain, "a:/x", "user");
  store.set(Kind::plain, "a:/x", "machine");
  store.set(Kind::lock, "a:/x", persist::lockOfPath);
  EXPECT_EQ(valueAt(user, Kind::plain, "a:/x"), "user");
  EXPECT_EQ(valueAt(store, Kind::plain, "a:/x"), "machine");
  EXPECT_THAT(user.list(Kind::lock, ""), ElementsAre());
  EXPECT_EQ(user.feedEnd(), 1U);
  EXPECT_EQ(store.feedEnd(), 2U);
  EXPECT_THAT(vimo_test::contents(user.changesAfter(0, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/x", false, "user"}));
  EXPECT_THAT(vimo_test::contents(store.changesAfter(0, 10, milliseconds(0))),
              ElementsAre(Expected{Kind::plain, "a:/x", false, "machine"},
                          Expected{Kind::lock, "a:/x", false, persist::lockOfPath}));

  // A write of the machine's store ends no wait of the user's.
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    store.set(Kind::plain, "a:/y", "machine");
  });
  const auto asked = std::chrono::steady_clock::now();
  const std::vector<persist::Change> changes = user.changesAfter(1, 10, milliseconds(400));
  const auto waited = std::chrono::steady_clock::now() - asked;
  writer.join();
  EXPECT_THAT(changes, ElementsAre());
  EXPECT_GE(waited, milliseconds(350)) << "the machine's write ended the user's wait";
  EXPECT_EQ(user.feedEnd(), 1U);
}

}  // namespace
