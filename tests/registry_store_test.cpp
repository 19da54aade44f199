// The registry store: its limits, what it leaves in the registry, sealed secrets, the settings that
// name it, clear errors, and several threads at once.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/registry_store.h"
#include "persist/store.h"
#include "support/registry_key.h"
#include "vimo/vimo.h"

namespace {

using persist::Kind;
using persist::RegistryStore;
using persist::StoreError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vimo_test::rawValue;
using vimo_test::writeRawValue;

class RegistryStoreTest : public ::testing::Test {
 protected:
  vimo_test::RegistryKey key;
  RegistryStore store{key.name()};

  std::string plainKey() const { return key.name() + "\\plain"; }
  std::string secretKey() const { return key.name() + "\\secret"; }

  // Expects `call` to raise StoreError with every one of `parts` in its message.
  template <typename Call>
  static void expectStoreError(Call call, const std::vector<std::string>& parts) {
    try {
      call();
      ADD_FAILURE() << "no StoreError";
    } catch (const StoreError& error) {
      for (const std::string& part : parts) {
        EXPECT_THAT(error.what(), HasSubstr(part));
      }
    }
  }
};

TEST_F(RegistryStoreTest, KeepsEachPathAsTheHexOfItsBytesAndEachValueAsBinaryData) {
  store.set(Kind::plain, std::string("Ab\0\xff", 4), std::string("v\0", 2));
  DWORD type = 0;
  const std::string name = plainKey();
  const std::wstring subkey(name.begin(), name.end());
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), L"416200ff", RRF_RT_ANY, &type, nullptr,
                         nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(rawValue(plainKey(), L"416200ff"), std::string("v\0", 2));
}

TEST_F(RegistryStoreTest, TakesTheLongestPathAndValueAndRefusesLongerOnesWritingNothing) {
  const std::string longest(RegistryStore::longestPath, 'p');
  const std::string largest(RegistryStore::longestValue, 'v');
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    EXPECT_TRUE(store.set(kind, longest, largest));
    bool found = false;
    EXPECT_EQ(store.get(kind, longest, found), largest);
    store.set(kind, "a:/x", "before");
    expectStoreError([&] { store.set(kind, longest + "p", "v"); },
                     {"8192 bytes", "8191", key.name()});
    expectStoreError([&] { store.set(kind, "a:/x", largest + "v"); },
                     {"1048577 bytes", "1048576", "a:/x"});
    expectStoreError([&] { store.get(kind, longest + "p", found); }, {"8192 bytes"});
    EXPECT_EQ(store.get(kind, "a:/x", found), "before");
  }
  EXPECT_THAT(store.list(Kind::plain, ""), ElementsAre("a:/x", longest));
}

TEST_F(RegistryStoreTest, SecretsLieInTheirOwnKeySealedAndPlainValuesInTheClear) {
  store.set(Kind::plain, "a:/plain", "PLAIN-MARKER-1234");
  store.set(Kind::secret, "a:/secret", "SECRET-MARKER-5678");
  EXPECT_EQ(rawValue(plainKey(), L"613a2f706c61696e"), "PLAIN-MARKER-1234");
  const std::string sealed = rawValue(secretKey(), L"613a2f736563726574");
  EXPECT_THAT(sealed, Not(HasSubstr("SECRET-MARKER-5678")));
  EXPECT_GT(sealed.size(), std::string("SECRET-MARKER-5678").size());
}

TEST_F(RegistryStoreTest, ASealedSecretOpensOnlyAtItsOwnPathAndUnchanged) {
  const std::string secret = "SECRET-VALUE " + std::string(1000, 's');
  store.set(Kind::secret, "a:/s", secret);
  const std::string sealed = rawValue(secretKey(), L"613a2f73");
  std::string changedInTheMiddle = sealed;
  changedInTheMiddle[sealed.size() / 2] ^= 1;
  std::string changedAtTheEnd = sealed;
  changedAtTheEnd.back() ^= 1;
  const struct {
    const char* what;
    std::string key;
    std::wstring name;  // of the value
    const char* path;   // it stands for
    std::string data;
  } cases[] = {
      {"moved to another path", secretKey(), L"613a2f74", "a:/t", sealed},
      {"moved to a path differing in case", secretKey(), L"413a2f73", "A:/s", sealed},
      {"a byte changed in the middle", secretKey(), L"613a2f73", "a:/s", changedInTheMiddle},
      {"a byte changed at the end", secretKey(), L"613a2f73", "a:/s", changedAtTheEnd},
      {"cut short", secretKey(), L"613a2f73", "a:/s", sealed.substr(0, sealed.size() - 1)},
      {"plain data in the secrets' key", secretKey(), L"613a2f73", "a:/s", secret},
  };
  for (const auto& c : cases) {
    writeRawValue(c.key, c.name, REG_BINARY, c.data);
    bool found = true;
    expectStoreError([&] { store.get(Kind::secret, c.path, found); },
                     {"does not decrypt", c.path, secretKey()});
    try {
      store.get(Kind::secret, c.path, found);
    } catch (const StoreError& error) {
      EXPECT_THAT(error.what(), Not(HasSubstr("SECRET-VALUE"))) << c.what;
    }
    EXPECT_FALSE(found) << c.what;
    writeRawValue(secretKey(), L"613a2f73", REG_BINARY, sealed);
  }
  bool found = false;
  EXPECT_EQ(store.get(Kind::secret, "a:/s", found), secret);
}

TEST_F(RegistryStoreTest, ValuesItDidNotWriteAreRefusedOrLeftOut) {
  store.set(Kind::plain, "a:/ours", "v");
  writeRawValue(plainKey(), L"613a2f74", REG_SZ, std::string("t\0e\0x\0t\0\0\0", 10));
  writeRawValue(plainKey(), L"not a path", REG_BINARY, "x");
  writeRawValue(plainKey(), L"613", REG_BINARY, "odd length");
  bool found = true;
  expectStoreError([&] { store.get(Kind::plain, "a:/t", found); },
                   {"is not binary data", "a:/t", plainKey()});
  EXPECT_FALSE(found);
  EXPECT_THAT(store.list(Kind::plain, ""), ElementsAre("a:/ours", "a:/t"));
  EXPECT_EQ(rawValue(plainKey(), L"not a path"), "x");  // left as it was
}

TEST_F(RegistryStoreTest, AKeyThatCannotBeOpenedFailsClearlyWithTheSystemsText) {
  // A volatile key cannot hold the store's lasting keys.
  HKEY volatileKey = nullptr;
  const std::string parent = key.name() + "\\volatile";
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(parent.begin(), parent.end()).c_str(), 0,
                      nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &volatileKey, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(volatileKey);
  RegistryStore inVolatile(parent + "\\store");
  const std::string named = "HKEY_CURRENT_USER\\" + parent + "\\store\\";
  expectStoreError([&] { inVolatile.set(Kind::plain, "a:/x", "v"); },
                   {named + "plain", "(error 1021)"});
  expectStoreError([&] { inVolatile.set(Kind::secret, "a:/x", "v"); }, {named + "secret"});
}

TEST_F(RegistryStoreTest, ReadsListingsAndRemovalsOfAMissingStoreMakeNoKey) {
  store.registerClient("me");
  bool found = true;
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    EXPECT_EQ(store.get(kind, "a:/x", found), "");
    EXPECT_FALSE(found);
    EXPECT_THAT(store.list(kind, ""), ElementsAre());
    EXPECT_FALSE(store.remove(kind, "a:/x"));
  }
  const std::wstring name(key.name().begin(), key.name().end());
  HKEY handle = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &handle),
            ERROR_FILE_NOT_FOUND);
  store.set(Kind::secret, "a:/x", "v");  // the first set makes the keys; the store sees them
  EXPECT_EQ(store.get(Kind::secret, "a:/x", found), "v");
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &handle), ERROR_SUCCESS);
  RegCloseKey(handle);
}

TEST_F(RegistryStoreTest, SettingsNameAKeyUnderTheCurrentUserOrAreRefused) {
  const struct {
    const char* setting;
    const char* key;  // nullptr: refused
  } cases[] = {
      {"HKCU\\Software\\x\\y", "Software\\x\\y"},
      {"hkey_current_user\\Software\\x", "Software\\x"},
      {"hKcU\\a", "a"},
      {"", nullptr},
      {"C:\\Users\\me\\attributes.db", nullptr},
      {"HKLM\\Software\\x", nullptr},
      {"HKCU", nullptr},
      {"HKCU\\", nullptr},
      {"HKCU\\a\\\\b", nullptr},
      {"HKCU\\a\\", nullptr},
      {"HKCU\\\\a", nullptr},
      {"registry:HKCU\\a", nullptr},
      {"HKCU\\a\nb", nullptr},
      {"HKCU\\caf\xc3\xa9", nullptr},
  };
  for (const auto& c : cases) {
    if (c.key != nullptr) {
      EXPECT_EQ(RegistryStore::keyOfSetting(c.setting), c.key);
      const auto chosen = persist::storeFromSetting(c.setting);
      const auto* registry = dynamic_cast<RegistryStore*>(chosen.get());
      ASSERT_NE(registry, nullptr) << c.setting;
      EXPECT_EQ(registry->key(), c.key);
    } else {
      EXPECT_THROW(persist::storeFromSetting(c.setting), StoreError) << c.setting;
    }
  }
  expectStoreError([] { RegistryStore(std::string(256, 'k')); }, {"longer than 255"});
  EXPECT_NO_THROW(RegistryStore(std::string(255, 'k') + "\\" + std::string(255, 'k')));
}

TEST_F(RegistryStoreTest, TheEnvironmentChoosesTheDefaultKeyOrTheKeyItNames) {
  ASSERT_EQ(_putenv_s(persist::storeVariable, ""), 0);  // unsets it
  auto chosen = persist::storeFromEnvironment();
  ASSERT_NE(dynamic_cast<RegistryStore*>(chosen.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RegistryStore&>(*chosen).key(), "Software\\vimo\\attributes");
  ASSERT_EQ(_putenv_s(persist::storeVariable, ("HKCU\\" + key.name()).c_str()), 0);
  chosen = persist::storeFromEnvironment();
  EXPECT_EQ(dynamic_cast<RegistryStore&>(*chosen).key(), key.name());
  ASSERT_EQ(_putenv_s(persist::storeVariable, "attributes.db"), 0);
  EXPECT_THROW(persist::storeFromEnvironment(), StoreError);
  ASSERT_EQ(_putenv_s(persist::storeVariable, ""), 0);
}

TEST_F(RegistryStoreTest, TellsItsPlacesAndHasNoChangeFeedBatchOrCompareAndSet) {
  EXPECT_THAT(
      store.places(),
      ElementsAre(
          std::make_pair(std::string("plain attributes"), "HKEY_CURRENT_USER\\" + plainKey()),
          std::make_pair(std::string("secret attributes"), "HKEY_CURRENT_USER\\" + secretKey())));
  EXPECT_THROW(store.feedEnd(), persist::NotSupported);
  EXPECT_THROW(store.changesAfter(0, 1, std::chrono::milliseconds(0)), persist::NotSupported);
  try {
    store.apply({persist::Write::set(Kind::plain, "a:/x", "v")});
    ADD_FAILURE() << "a batch was taken";
  } catch (const persist::NotSupported& error) {
    EXPECT_THAT(error.what(), HasSubstr("changes one value at a time"));
  }
  EXPECT_THROW(store.compareAndSet(Kind::plain, "a:/x", std::nullopt, "v"), persist::NotSupported);
  bool found = true;
  store.get(Kind::plain, "a:/x", found);
  EXPECT_FALSE(found) << "a refused batch wrote";
}

TEST_F(RegistryStoreTest, ThreadsWriteAndReadSideBySide) {
  constexpr int threads = 8;
  constexpr int writes = 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const Kind kind = t % 2 == 0 ? Kind::plain : Kind::secret;
      for (int i = 0; i < writes; ++i) {
        const std::string name = std::to_string(t) + "/" + std::to_string(i);
        bool found = false;
        store.set(kind, "a:/" + name, "value " + name);
        EXPECT_EQ(store.get(kind, "a:/" + name, found), "value " + name);
        store.set(Kind::plain, "a:/shared", "written by " + std::to_string(t));
        EXPECT_THAT(store.get(Kind::plain, "a:/shared", found), HasSubstr("written by "));
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  RegistryStore reopened(key.name());
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < writes; ++i) {
      const std::string name = std::to_string(t) + "/" + std::to_string(i);
      bool found = false;
      EXPECT_EQ(reopened.get(t % 2 == 0 ? Kind::plain : Kind::secret, "a:/" + name, found),
                "value " + name);
    }
  }
  EXPECT_EQ(reopened.list(Kind::plain, "").size(), threads / 2 * writes + 1u);
}

TEST_F(RegistryStoreTest, TheLibraryWritesAndReadsThroughIt) {
  const auto previous = persist::useStore(std::make_shared<RegistryStore>(key.name()));
  vimo::write("display:/brightness", "70");
  vimo::writeSecret("account:/token", "t0ken");
  EXPECT_EQ(vimo::read("display:/brightness"), "70");
  EXPECT_EQ(vimo::readSecret("account:/token"), "t0ken");
  vimo::disconnect();
  persist::useStore(previous);
  EXPECT_EQ(rawValue(plainKey(), L"646973706c61793a2f6272696768746e657373"), "70");
}

}  // namespace
