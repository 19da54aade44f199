// The registry store: its limits, what it leaves in the registry, sealed secrets, the settings that
// name it, clear errors, and several threads at once.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sddl.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/registry_store.h"
#include "persist/store.h"
#include "support/registry_key.h"
#include "support/registry_queries.h"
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
  // Must stay below key, whose name it takes when it is built; members are destroyed in reverse
  // order, so the store also goes first.
  RegistryStore store{key.name()};

  std::string plainKey() const { return key.name() + "\\plain"; }
  std::string secretKey() const { return key.name() + "\\secret"; }

  bool hasMark(const std::wstring& name) const {
    const std::wstring subkey(key.name().begin(), key.name().end());
    return RegGetValueW(HKEY_CURRENT_USER, (subkey + L"\\positions\\plain").c_str(), name.c_str(),
                        RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }

  // The paths of the changes after `position`, or "gap" for FeedGap.
  static std::vector<std::string> pathsAfter(RegistryStore& from, std::uint64_t position) {
    std::vector<std::string> paths;
    try {
      for (const persist::Change& change :
           from.changesAfter(position, 100, std::chrono::milliseconds(0))) {
        paths.push_back(change.path);
      }
    } catch (const persist::FeedGap& error) {
      EXPECT_THAT(error.what(), HasSubstr("after position " + std::to_string(position)));
      paths = {"gap"};
    }
    return paths;
  }

  // Expects `call` to raise StoreError with every one of `parts` in its message.
  template <typename Call>
  static void expectStoreError(Call call, const std::vector<std::string>& parts) {
    try {
      call();
      // Reached only when the call returns. An exception of another type passes the handler below
      // and fails the test through GoogleTest.
      ADD_FAILURE() << "no StoreError";
    } catch (const StoreError& error) {
      for (const std::string& part : parts) {
        EXPECT_THAT(error.what(), HasSubstr(part));
      }
    }
  }
};

// Each path is named as itself where the registry's case folding cannot make it collide, and
// escaped elsewhere; every name goes back to its path, which the listing gives.
TEST_F(RegistryStoreTest, NamesEachValueByItsPathEscapingWhatCouldCollideAndKeepsItsBytes) {
  std::wstring hexOfLongest;
  for (std::size_t i = 0; i < RegistryStore::longestPath; ++i) {
    hexOfLongest += L"01";
  }
  // Paths whose readable names have 16383 characters, the most a value name may have, and 16384.
  const std::string longestNamed = std::string(4096, 'A') + std::string(4095, 'p');
  const std::string overLongestNamed = std::string(4097, 'A') + std::string(4093, 'p');
  std::wstring readableOfLongest;
  for (int i = 0; i < 4096; ++i) {
    readableOfLongest += L"%41";
  }
  readableOfLongest += std::wstring(4095, L'p');
  std::wstring hexOfOverLongest;
  for (int i = 0; i < 4097; ++i) {
    hexOfOverLongest += L"41";
  }
  for (int i = 0; i < 4093; ++i) {
    hexOfOverLongest += L"70";
  }
  const struct {
    std::string path;
    std::wstring name;
  } cases[] = {
      {"display:/brightness", L"display:/brightness"},
      {"a:/X", L"a:/%58"},
      {"a:/x", L"a:/x"},
      {"100%", L"100%25"},
      {"%41", L"%2541"},
      {std::string("Ab\0\xff", 4), L"%41b%00%ff"},
      {"a:/\x7f\x1f~ \\", L"a:/%7f%1f~ \\"},
      {"caf\xc3\xa9", L"caf%c3%a9"},
      {"ab", L"%61b"},      // of hexadecimal digits alone: never taken for a hexadecimal name
      {"0123", L"%30123"},  // the same
      {"abc", L"abc"},      // an odd number of them: no hexadecimal name has that
      {"", L""},            // the key's default value
      // A path whose name would pass 16383 characters keeps the hexadecimal name.
      {std::string(RegistryStore::longestPath, '\x01'), hexOfLongest},
      {longestNamed, readableOfLongest},     // exactly as long as a name may be: kept readable
      {overLongestNamed, hexOfOverLongest},  // one character longer
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    store.set(Kind::plain, c.path, "value of " + c.path);
    paths.push_back(c.path);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(store.list(Kind::plain, ""), ::testing::ElementsAreArray(paths));
  const std::string name = plainKey();
  for (const auto& c : cases) {
    DWORD type = 0;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, std::wstring(name.begin(), name.end()).c_str(),
                           c.name.c_str(), RRF_RT_ANY, &type, nullptr, nullptr),
              ERROR_SUCCESS)
        << ::testing::PrintToString(c.path);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(rawValue(plainKey(), c.name), "value of " + c.path);
    bool found = false;
    EXPECT_EQ(RegistryStore(key.name()).get(Kind::plain, c.path, found), "value of " + c.path);
  }
}

// Every byte, in every place of a path, goes to a name and back.
TEST_F(RegistryStoreTest, EveryByteRoundTripsThroughItsName) {
  std::vector<std::string> paths;
  // An int, since a char could not reach 256 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // Each byte is tried as a whole path, in the middle and at the end. The string is built from a
    // count and a character, so that the zero byte is kept.
    for (const std::string& path : {std::string(1, c), std::string("p:/") + c + "/" + c}) {
      store.set(Kind::plain, path, path);
      paths.push_back(path);
    }
  }
  std::sort(paths.begin(), paths.end());
  RegistryStore reopened(key.name());
  // All 512 paths must come back, so A and a may not share one value although the registry ignores
  // case in names.
  EXPECT_THAT(reopened.list(Kind::plain, ""), ::testing::ElementsAreArray(paths));
  for (const std::string& path : paths) {
    bool found = false;
    EXPECT_EQ(reopened.get(Kind::plain, path, found), path);
  }
}

TEST_F(RegistryStoreTest, TakesTheLongestPathAndValueAndRefusesLongerOnesWritingNothing) {
  const std::string longest(RegistryStore::longestPath, 'p');
  const std::string largest(RegistryStore::longestValue, 'v');
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    EXPECT_TRUE(store.set(kind, longest, largest));
    bool found = false;
    EXPECT_EQ(store.get(kind, longest, found), largest);
    // Gives the refused set below something to spoil: the old value must still be there
    // afterwards.
    store.set(kind, "a:/x", "before");
    expectStoreError([&] { store.set(kind, longest + "p", "v"); },
                     {"8192 bytes", "8191", key.name()});
    expectStoreError([&] { store.set(kind, "a:/x", largest + "v"); },
                     {"1048577 bytes", "1048576", "a:/x"});
    // Reading a path that is too long is an error as well, not merely a value that is not found.
    expectStoreError([&] { store.get(kind, longest + "p", found); }, {"8192 bytes"});
    EXPECT_EQ(store.get(kind, "a:/x", found), "before");
  }
  // Had the refused path been stored in any form, it would be listed as a third entry.
  EXPECT_THAT(store.list(Kind::plain, ""), ElementsAre("a:/x", longest));
}

TEST_F(RegistryStoreTest, SecretsLieInTheirOwnKeySealedAndPlainValuesInTheClear) {
  store.set(Kind::plain, "a:/plain", "PLAIN-MARKER-1234");
  store.set(Kind::secret, "a:/secret", "SECRET-MARKER-5678");
  EXPECT_EQ(rawValue(plainKey(), L"a:/plain"), "PLAIN-MARKER-1234");
  // Found under its readable name: sealing hides a secret's bytes, not its path.
  const std::string sealed = rawValue(secretKey(), L"a:/secret");
  EXPECT_THAT(sealed, Not(HasSubstr("SECRET-MARKER-5678")));
  EXPECT_GT(sealed.size(), std::string("SECRET-MARKER-5678").size());
}

TEST_F(RegistryStoreTest, ASealedSecretOpensOnlyAtItsOwnPathAndUnchanged) {
  const std::string secret = "SECRET-VALUE " + std::string(1000, 's');
  store.set(Kind::secret, "a:/s", secret);
  const std::string sealed = rawValue(secretKey(), L"a:/s");
  std::string changedInTheMiddle = sealed;
  // Flipping one bit makes sure that the byte differs, whatever it was; writing a fixed byte could
  // happen to change nothing.
  changedInTheMiddle[sealed.size() / 2] ^= 1;
  std::string changedAtTheEnd = sealed;
  changedAtTheEnd.back() ^= 1;
  // The first two cases keep the sealed bytes whole and change only the path, so they fail only if
  // the path is part of the sealing. The name %41:/s stands for A:/s, which differs from the
  // sealed path in case alone.
  const struct {
    const char* what;
    std::string key;
    std::wstring name;  // of the value
    const char* path;   // it stands for
    std::string data;
  } cases[] = {
      {"moved to another path", secretKey(), L"a:/t", "a:/t", sealed},
      {"moved to a path differing in case", secretKey(), L"%41:/s", "A:/s", sealed},
      {"a byte changed in the middle", secretKey(), L"a:/s", "a:/s", changedInTheMiddle},
      {"a byte changed at the end", secretKey(), L"a:/s", "a:/s", changedAtTheEnd},
      {"cut short", secretKey(), L"a:/s", "a:/s", sealed.substr(0, sealed.size() - 1)},
      {"plain data in the secrets' key", secretKey(), L"a:/s", "a:/s", secret},
  };
  for (const auto& c : cases) {
    writeRawValue(c.key, c.name, REG_BINARY, c.data);
    // Starts as true, so that the check below shows get clearing it before it throws.
    bool found = true;
    expectStoreError([&] { store.get(Kind::secret, c.path, found); },
                     {"does not decrypt", c.path, secretKey()});
    // Called a second time because expectStoreError can only look for text that must be there, not
    // for text that must be missing.
    try {
      store.get(Kind::secret, c.path, found);
    } catch (const StoreError& error) {
      EXPECT_THAT(error.what(), Not(HasSubstr("SECRET-VALUE"))) << c.what;
    }
    EXPECT_FALSE(found) << c.what;
    // Puts the intact secret back, so that each case changes one thing only and the read after the
    // loop can succeed.
    writeRawValue(secretKey(), L"a:/s", REG_BINARY, sealed);
  }
  bool found = false;
  EXPECT_EQ(store.get(Kind::secret, "a:/s", found), secret);
}

TEST_F(RegistryStoreTest, ValuesItDidNotWriteAreRefusedOrLeftOut) {
  store.set(Kind::plain, "a:/ours", "v");
  writeRawValue(plainKey(), L"a:/t", REG_SZ, std::string("t\0e\0x\0t\0\0\0", 10));
  // Names that no path has: an uppercase letter, escapes in uppercase, where none is needed,
  // cut short or of no digits, a character outside ASCII; and a name of the previous release
  // (a:/y) in a store whose values have their readable names.
  const std::wstring foreign[] = {L"Not a path", L"a:/%4A", L"%61:/x",    L"a:/%",
                                  L"a:/%6",      L"a:/%zz", L"caf\u00e9", L"613a2f79"};
  for (const std::wstring& name : foreign) {
    writeRawValue(plainKey(), name, REG_BINARY, "x");
  }
  bool found = true;
  expectStoreError([&] { store.get(Kind::plain, "a:/t", found); },
                   {"is not binary data", "a:/t", plainKey()});
  EXPECT_FALSE(found);
  EXPECT_THAT(store.list(Kind::plain, ""), ElementsAre("a:/ours", "a:/t"));
  RegistryStore reader(key.name());  // as a process's that has not written
  EXPECT_THAT(reader.list(Kind::plain, ""), ElementsAre("a:/ours", "a:/t"));
  reader.get(Kind::plain, "a:/y", found);
  EXPECT_FALSE(found);
  store.set(Kind::plain, "a:/ours", "w");
  for (const std::wstring& name : foreign) {
    EXPECT_EQ(rawValue(plainKey(), name), "x");  // left as it was
  }
}

// A process that has not written reads the store's layout once; from then on a read is one
// registry lookup, found or not, as no value keeps a name of the previous release.
TEST_F(RegistryStoreTest, AReadIsOneLookupOnceTheLayoutIsKnown) {
  store.set(Kind::plain, "a:/x", "x");
  store.set(Kind::lock, "a:/", persist::lockOfPrefix);
  RegistryStore reader(key.name());  // as another process's
  vimo_test::RegistryQueries queries;
  bool found = true;
  reader.get(Kind::plain, "a:/first", found);
  EXPECT_EQ(queries.take(), 2) << "the layout and the value";
  for (const Kind kind : {Kind::plain, Kind::lock}) {
    reader.get(kind, "a:/missing", found);
    EXPECT_FALSE(found);
    EXPECT_EQ(queries.take(), 1) << "a missing read";
  }
  EXPECT_EQ(reader.get(Kind::plain, "a:/x", found), "x");
  EXPECT_EQ(queries.take(), 1) << "a read that finds its value";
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
  // The store's own key is made first, before the keys of its values.
  const std::string named = "HKEY_CURRENT_USER\\" + parent + "\\store: ";
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    expectStoreError([&] { inVolatile.set(kind, "a:/x", "v"); }, {named, "(error 1021)"});
  }
}

TEST_F(RegistryStoreTest, ReadsListingsAndRemovalsOfAMissingStoreMakeNoKey) {
  store.registerClient("me");
  bool found = true;
  for (const Kind kind : {Kind::plain, Kind::secret, Kind::lock}) {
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

TEST_F(RegistryStoreTest, SettingsNameAKeyUnderTheCurrentUserOrTheMachineOrAreRefused) {
  constexpr auto user = persist::RegistryHive::currentUser;
  constexpr auto machine = persist::RegistryHive::localMachine;
  const struct {
    const char* setting;
    std::optional<persist::RegistryLocation> location;  // none: refused
  } cases[] = {
      {"HKCU\\Software\\x\\y", {{user, "Software\\x\\y"}}},
      {"hkey_current_user\\Software\\x", {{user, "Software\\x"}}},
      {"hKcU\\a", {{user, "a"}}},
      {"HKLM\\Software\\x", {{machine, "Software\\x"}}},
      {"hkey_LOCAL_machine\\Software\\Policies\\x", {{machine, "Software\\Policies\\x"}}},
      {"hKlM\\a", {{machine, "a"}}},
      {"", std::nullopt},
      {"C:\\Users\\me\\attributes.db", std::nullopt},
      {"HKCU", std::nullopt},
      {"HKCU\\", std::nullopt},
      {"HKCU\\a\\\\b", std::nullopt},
      {"HKCU\\a\\", std::nullopt},
      {"HKCU\\\\a", std::nullopt},
      {"registry:HKCU\\a", std::nullopt},
      {"HKCU\\a\nb", std::nullopt},
      {"HKCU\\caf\xc3\xa9", std::nullopt},
      {"HKLM", std::nullopt},
      {"HKEY_LOCAL_MACHINE", std::nullopt},
      {"HKLM\\", std::nullopt},
      {"HKLM\\a\\\\b", std::nullopt},
      {"HKLM\\a\tb", std::nullopt},
      {"HKLMX\\a", std::nullopt},
      {"HKU\\S-1-5-18\\a", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.location) {
      const persist::RegistryLocation parsed = RegistryStore::locationOfSetting(c.setting);
      EXPECT_EQ(parsed.key, c.location->key);
      EXPECT_EQ(parsed.hive, c.location->hive) << c.setting;
      const auto chosen = persist::storeFromSetting(c.setting);
      const auto* registry = dynamic_cast<RegistryStore*>(chosen.get());
      ASSERT_NE(registry, nullptr) << c.setting;
      EXPECT_EQ(registry->key(), c.location->key);
      EXPECT_EQ(registry->hive(), c.location->hive) << c.setting;
    } else {
      EXPECT_THROW(persist::storeFromSetting(c.setting), StoreError) << c.setting;
    }
  }
  expectStoreError([] { RegistryStore(std::string(256, 'k')); }, {"longer than 255"});
  EXPECT_NO_THROW(RegistryStore(std::string(255, 'k') + "\\" + std::string(255, 'k')));
}

TEST_F(RegistryStoreTest, TheEnvironmentChoosesTheDefaultKeyOrTheKeyItNames) {
  ASSERT_EQ(_putenv_s(persist::storeVariable, ""), 0);  // unsets it
  auto chosen = persist::userStoreFromEnvironment();
  ASSERT_NE(dynamic_cast<RegistryStore*>(chosen.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RegistryStore&>(*chosen).key(), "Software\\vimo\\attributes");
  EXPECT_EQ(dynamic_cast<RegistryStore&>(*chosen).hive(), persist::RegistryHive::currentUser);
  ASSERT_EQ(_putenv_s(persist::storeVariable, ("HKCU\\" + key.name()).c_str()), 0);
  chosen = persist::userStoreFromEnvironment();
  EXPECT_EQ(dynamic_cast<RegistryStore&>(*chosen).key(), key.name());
  ASSERT_EQ(_putenv_s(persist::storeVariable, "attributes.db"), 0);
  EXPECT_THROW(persist::storeFromEnvironment(), StoreError);
  ASSERT_EQ(_putenv_s(persist::storeVariable, ""), 0);
}

TEST_F(RegistryStoreTest, TellsItsPlacesAndRefusesBatches) {
  EXPECT_THAT(
      store.places(),
      ElementsAre(
          std::make_pair(std::string("plain attributes"), "HKEY_CURRENT_USER\\" + plainKey()),
          std::make_pair(std::string("secret attributes"), "HKEY_CURRENT_USER\\" + secretKey()),
          std::make_pair(std::string("locks"), "HKEY_CURRENT_USER\\" + key.name() + "\\locks")));
  try {
    store.apply({persist::Write::set(Kind::plain, "a:/x", "v")});
    ADD_FAILURE() << "a batch was taken";
  } catch (const persist::NotSupported& error) {
    EXPECT_THAT(error.what(), HasSubstr("changes one value at a time"));
  }
  bool found = true;
  store.get(Kind::plain, "a:/x", found);
  EXPECT_FALSE(found) << "a refused batch wrote";
  EXPECT_EQ(store.feedEnd(), 0U) << "a refused batch moved the feed";
}

// A store as the previous release left it: hexadecimal names, no positions, no layout value.
class OldRegistryStore : public RegistryStoreTest {
 protected:
  // Runs after the fixture has built store, so that object must find these values when it is
  // asked, not when it is made.
  void SetUp() override {
    // Sealed bytes open only at their own path, so a helper store seals the secret for a:/s and
    // the bytes are then copied. They still open under another key, which shows that the key's
    // name is not part of the sealing.
    RegistryStore sealer(key.name() + "\\sealer");
    sealer.set(Kind::secret, "a:/s", "secret");
    const std::string sealed = rawValue(key.name() + "\\sealer\\secret", L"a:/s");
    // Removes the helper's keys, so that what is left under the fixture's key is just the old
    // form.
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(key.name() + "\\sealer").c_str());
    writeRawValue(plainKey(), L"613a2f78", REG_BINARY, "x");  // a:/x
    writeRawValue(plainKey(), L"ab", REG_BINARY, "byte ab");  // the path of the one byte 0xab
    writeRawValue(plainKey(), L"", REG_BINARY, "empty");      // the empty path
    writeRawValue(secretKey(), L"613a2f73", REG_BINARY, sealed);
  }

  static std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

  // The names of the values in `subkey`, sorted.
  std::vector<std::wstring> names(const std::string& subkey) {
    std::vector<std::wstring> all;
    HKEY handle = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(subkey).c_str(), 0, KEY_READ, &handle),
              ERROR_SUCCESS);
    // Room for the longest value name, 16383 characters, and its terminator.
    std::wstring name(16384, L'\0');
    for (DWORD index = 0;; ++index) {
      // Set anew each round, because the call replaces it with the length of the name it found; a
      // longer name would then no longer fit.
      auto length = static_cast<DWORD>(name.size());
      if (RegEnumValueW(handle, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      all.emplace_back(name.data(), length);
    }
    RegCloseKey(handle);
    // The registry promises no order for its values, so the names are sorted before they are
    // compared.
    std::sort(all.begin(), all.end());
    return all;
  }

  void expectEveryValue(RegistryStore& from) {
    bool found = false;
    EXPECT_EQ(from.get(Kind::plain, "a:/x", found), "x");
    EXPECT_EQ(from.get(Kind::plain, "\xab", found), "byte ab");
    EXPECT_EQ(from.get(Kind::plain, "", found), "empty");
    EXPECT_EQ(from.get(Kind::secret, "a:/s", found), "secret");
    EXPECT_THAT(from.list(Kind::secret, ""), ElementsAre("a:/s"));
  }
};

TEST_F(OldRegistryStore, IsReadAsItIsWithAnEmptyFeed) {
  expectEveryValue(store);
  EXPECT_THAT(store.list(Kind::plain, ""), ElementsAre("", "a:/x", "\xab"));
  // The old values carry no positions, so they can be read and listed but do not count as changes.
  EXPECT_EQ(store.feedEnd(), 0U);
  EXPECT_THAT(store.changesAfter(0, 10, std::chrono::milliseconds(0)), ElementsAre());
  bool found = true;
  store.get(Kind::plain, "ab", found);  // whose readable name is not "ab"
  EXPECT_FALSE(found);
  EXPECT_THAT(names(plainKey()), ElementsAre(L"", L"613a2f78", L"ab")) << "a read renamed";
}

TEST_F(OldRegistryStore, GetsReadableNamesAndItsFeedAtItsFirstWrite) {
  EXPECT_FALSE(store.remove(Kind::plain, "a:/missing"));
  store.set(Kind::plain, "ab", "the path ab");
  // The path ab must not overwrite the old value named ab, which belongs to the byte 0xab. That
  // one is now %ab, the new one %61b, and the empty path keeps the default value.
  EXPECT_THAT(names(plainKey()), ElementsAre(L"", L"%61b", L"%ab", L"a:/x"));
  // A write to the plain values renames the secrets too, and the renamed secret still opens below,
  // as its path is the same.
  EXPECT_THAT(names(secretKey()), ElementsAre(L"a:/s"));
  // The number 1 as a DWORD, lowest byte first.
  EXPECT_EQ(rawValue(key.name(), L"layout"), std::string("\1\0\0\0", 4));
  RegistryStore reopened(key.name());
  expectEveryValue(reopened);
  EXPECT_THAT(reopened.list(Kind::plain, ""), ElementsAre("", "a:/x", "ab", "\xab"));
  bool found = false;
  EXPECT_EQ(reopened.get(Kind::plain, "ab", found), "the path ab");
  const std::vector<persist::Change> changes =
      reopened.changesAfter(0, 10, std::chrono::milliseconds(0));
  ASSERT_EQ(changes.size(), 1U) << "the renamed values are older than the feed";
  EXPECT_EQ(changes[0].path, "ab");
  EXPECT_EQ(changes[0].value, "the path ab");
}

// A compare-and-set is a write like a set: it compares with the value under its old name, and
// renames every value first.
TEST_F(OldRegistryStore, GetsReadableNamesAtItsFirstCompareAndSet) {
  EXPECT_TRUE(store.compareAndSet(Kind::plain, "a:/x", std::string("x"), "y"));
  EXPECT_THAT(names(plainKey()), ElementsAre(L"", L"%ab", L"a:/x"));
  EXPECT_THAT(names(secretKey()), ElementsAre(L"a:/s"));
  EXPECT_EQ(rawValue(key.name(), L"layout"), std::string("\1\0\0\0", 4));
  RegistryStore reopened(key.name());
  bool found = false;
  EXPECT_EQ(reopened.get(Kind::plain, "a:/x", found), "y");
  EXPECT_EQ(reopened.get(Kind::plain, "\xab", found), "byte ab");
  EXPECT_EQ(reopened.get(Kind::secret, "a:/s", found), "secret");
  EXPECT_EQ(reopened.changesAfter(0, 10, std::chrono::milliseconds(0)).size(), 1U);
}

// A rename by another process that ends between a reader's lookups moves the value from under
// it: the reader still finds it, whether the rename lands after the reader's first lookup (of the
// layout) or its second (under the readable name).
class OldRegistryStoreRenamedMeanwhile : public OldRegistryStore,
                                         public ::testing::WithParamInterface<long> {};

TEST_P(OldRegistryStoreRenamedMeanwhile, AReadStillFindsTheValue) {
  RegistryStore reader(key.name());
  RegistryStore writer(key.name());  // as another process's
  vimo_test::RegistryQueries queries;
  queries.afterQueries(GetParam(), [&] { writer.set(Kind::plain, "a:/other", "o"); });
  bool found = false;
  EXPECT_EQ(reader.get(Kind::plain, "a:/x", found), "x");
  EXPECT_TRUE(found);
  EXPECT_EQ(rawValue(key.name(), L"layout"), std::string("\1\0\0\0", 4)) << "no rename ran";
}

INSTANTIATE_TEST_SUITE_P(AfterEachLookup, OldRegistryStoreRenamedMeanwhile,
                         ::testing::Values(1L, 2L));

// Names in uppercase hexadecimal are no names of the previous release, which wrote lowercase
// digits alone: such values are another program's, never listed or renamed.
TEST_F(OldRegistryStore, LeavesValuesNamedInUppercaseHexadecimalAlone) {
  const std::wstring foreign[] = {L"613A2F79", L"CD"};  // a:/y and the byte 0xcd, in uppercase
  for (const std::wstring& name : foreign) {
    writeRawValue(plainKey(), name, REG_BINARY, "foreign");
  }
  EXPECT_THAT(store.list(Kind::plain, ""), ElementsAre("", "a:/x", "\xab"));
  store.set(Kind::plain, "a:/new", "n");
  EXPECT_THAT(names(plainKey()), ElementsAre(L"", L"%ab", L"613A2F79", L"CD", L"a:/new", L"a:/x"));
  for (const std::wstring& name : foreign) {
    EXPECT_EQ(rawValue(plainKey(), name), "foreign");
  }
}

// Runs registry_lock_holder (beside this program) to set `path` in the store at `key` and end
// itself at `step` of the set; its exit status.
DWORD runLockHolder(const std::string& key, const std::string& path, int step) {
  std::wstring program(MAX_PATH, L'\0');
  program.resize(GetModuleFileNameW(nullptr, program.data(), MAX_PATH));
  program = program.substr(0, program.find_last_of(L'\\') + 1) + L"registry_lock_holder.exe";
  const std::string arguments = "\"" + key + "\" \"" + path + "\" " + std::to_string(step);
  std::wstring line = L"\"" + program + L"\" " + std::wstring(arguments.begin(), arguments.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "cannot start registry_lock_holder: " << GetLastError();
    return 0;
  }
  DWORD status = 0;
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 20000), WAIT_OBJECT_0);
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

// A writer that dies holding the lock, at each step of its change (before it changes anything,
// and after each of its index entry, its mark, its value and its flush): the next writer takes the
// lock from the dead one, and the feed gives the change from its mark on, as the attribute is,
// with no position given twice.
TEST_F(RegistryStoreTest, AWriterThatDiesHoldingTheLockAtAnyStepLosesNoChange) {
  store.set(Kind::plain, "a:/first", "1");
  for (int step = 0; step <= 4; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const std::string died = "a:/died/" + std::to_string(step);
    const std::string after = "a:/after/" + std::to_string(step);
    const std::uint64_t before = store.feedEnd();
    ASSERT_EQ(runLockHolder(key.name(), died, step), 9U) << "the writer did not die at its step";
    std::atomic<bool> written{false};
    std::thread([&] {
      store.set(Kind::plain, after, "after");
      written = true;
    }).detach();
    for (int waited = 0; !written && waited < 1000; ++waited) {
      Sleep(10);
    }
    if (!written) {
      ADD_FAILURE() << "the lock of a writer that died was never taken";
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 1);  // the writer waits still: nothing can go on
    }
    std::vector<std::string> seen;
    std::uint64_t last = before;
    for (const persist::Change& change :
         store.changesAfter(before, 10, std::chrono::milliseconds(0))) {
      EXPECT_GT(change.position, last) << "a position was given twice";
      last = change.position;
      seen.push_back(change.path + (change.removed ? " removed" : " " + change.value));
    }
    const std::vector<std::string> expected =
        step < 2    ? std::vector<std::string>{after + " after"}
        : step == 2 ? std::vector<std::string>{died + " removed", after + " after"}
                    : std::vector<std::string>{died + " died", after + " after"};
    EXPECT_EQ(seen, expected);
    bool found = false;
    store.get(Kind::plain, died, found);
    EXPECT_EQ(found, step >= 3);
  }
}

// A write that fails once its mark has moved on still takes its position: the next write comes
// after it, and the attribute, as it is, comes in the feed from there, so that a reader behind its
// earlier change does not miss that.
TEST_F(RegistryStoreTest, AWriteThatFailsAfterItsMarkKeepsItsAttributeInTheFeed) {
  store.set(Kind::plain, "a:/x", "before");
  const std::uint64_t before = store.feedEnd() - 1;
  for (const int step : {-3, -4}) {  // the value's set fails, or its flush
    SCOPED_TRACE("failed at step " + std::to_string(-step));
    ASSERT_EQ(runLockHolder(key.name(), "a:/x", step), 3U) << "the write did not fail";
    store.set(Kind::plain, "a:/next", std::to_string(step));
    std::vector<std::string> seen;
    for (const persist::Change& change :
         store.changesAfter(before, 10, std::chrono::milliseconds(0))) {
      seen.push_back(change.path + " " + change.value);
    }
    const std::string x = step == -3 ? "a:/x before" : "a:/x died";
    EXPECT_THAT(seen, ElementsAre(x, "a:/next " + std::to_string(step)));
  }
}

// A user's store names its shared state after the user in the session's namespace, never in the
// global one, where another user could make it first.
TEST_F(RegistryStoreTest, NamesItsSharedStateAfterTheUserInTheSessionsNamespace) {
  store.set(Kind::plain, "a:/x", "1");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  LPWSTR sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid));
  std::wstring name = L"vimo-registry-" + std::wstring(sid) + L"-shared-";
  LocalFree(sid);
  for (const char c : key.name()) {
    name += c == '\\' ? std::wstring(L"%5c") : std::wstring(1, static_cast<wchar_t>(tolower(c)));
  }
  for (const auto& [space, made] : {std::pair{L"Local\\", true}, std::pair{L"Global\\", false}}) {
    const std::wstring full = space + name;
    const HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, full.c_str());
    EXPECT_EQ(section != nullptr, made) << std::string(full.begin(), full.end());
    if (section != nullptr) {
      CloseHandle(section);
    }
  }
}

// A store whose marks were written before there was an index of them: the first process indexes
// the newest removalsKept positions, drops the removals older than those, and reads the feed by
// position from then on.
TEST_F(RegistryStoreTest, IndexesTheMarksOfAStoreWrittenBeforeTheIndex) {
  const auto mark = [&](const std::wstring& name, DWORD type, std::uint64_t position) {
    writeRawValue(key.name() + "\\positions\\plain", name, type,
                  std::string(reinterpret_cast<const char*>(&position), sizeof position));
  };
  constexpr std::uint64_t newest = RegistryStore::removalsKept + 10;
  mark(L"a:/gone", REG_NONE, newest - RegistryStore::removalsKept);  // the newest that goes
  mark(L"a:/left", REG_NONE, newest - RegistryStore::removalsKept + 1);
  for (const auto& [name, position] : {std::pair{L"a:/recent", newest - 1}, {L"a:/kept", newest}}) {
    writeRawValue(plainKey(), name, REG_BINARY, "v");
    mark(name, REG_QWORD, position);
  }
  writeRawValue(key.name(), L"layout", REG_DWORD, std::string("\1\0\0\0", 4));
  EXPECT_EQ(store.feedEnd(), newest);
  EXPECT_FALSE(hasMark(L"a:/gone"));
  EXPECT_TRUE(hasMark(L"a:/left"));
  EXPECT_THAT(pathsAfter(store, 9), ElementsAre("gap"));
  EXPECT_THAT(pathsAfter(store, 10), ElementsAre("a:/left", "a:/recent", "a:/kept"));
  EXPECT_THAT(pathsAfter(store, newest - 2), ElementsAre("a:/recent", "a:/kept"));
  wchar_t name[17];
  swprintf(name, 17, L"%016llx", static_cast<unsigned long long>(newest));
  EXPECT_EQ(rawValue(key.name() + "\\positions\\index", name), std::string(1, '\0') + "a:/kept");
}

// The feed of a store whose newest position is far on: the store's own changes at positions 1 to
// 3, then its newest position planted at removalsKept - 1, as the store's writer leaves it (the
// entry in the index of positions, then the mark).
class FarFeed : public RegistryStoreTest {
 protected:
  static constexpr std::uint64_t kept = RegistryStore::removalsKept;

  void SetUp() override {
    RegistryStore writer(key.name());
    writer.set(Kind::plain, "a:/gone", "g");  // 1
    writer.remove(Kind::plain, "a:/gone");    // 2
    writer.set(Kind::plain, "a:/old", "o");   // 3, the newest change of its path
    plant("a:/kept", kept - 1);
  }

  void plant(const std::string& path, std::uint64_t position) {
    wchar_t name[17];
    swprintf(name, 17, L"%016llx", static_cast<unsigned long long>(position));
    writeRawValue(key.name() + "\\positions\\index", name, REG_BINARY, std::string(1, '\0') + path);
    writeRawValue(key.name() + "\\positions\\plain", std::wstring(path.begin(), path.end()),
                  REG_QWORD,
                  std::string(reinterpret_cast<const char*>(&position), sizeof position));
    writeRawValue(plainKey(), std::wstring(path.begin(), path.end()), REG_BINARY, path);
  }
};

// Each write drops from the feed the position that leaves the newest removalsKept: a removal's
// mark goes, and a reader behind it gets FeedGap from then on; a set that is still its path's
// newest change stays, and leaves no gap.
TEST_F(FarFeed, DropsTheStoresOwnOldRemovalsOneAWriteAndKeepsOldSets) {
  RegistryStore fresh(key.name());
  ASSERT_EQ(fresh.feedEnd(), kept - 1);
  fresh.set(Kind::plain, "a:/w1", "1");  // position 1 leaves the newest kept
  fresh.set(Kind::plain, "a:/w2", "2");  // and 2 ...
  EXPECT_THAT(pathsAfter(fresh, 1), ElementsAre("a:/gone", "a:/old", "a:/kept", "a:/w1", "a:/w2"))
      << "a removal was dropped before its time";
  EXPECT_TRUE(hasMark(L"a:/gone"));
  fresh.set(Kind::plain, "a:/w3", "3");  // position 2, the removal, now
  EXPECT_FALSE(hasMark(L"a:/gone")) << "the store's own removal mark was kept";
  for (const std::uint64_t behind : {std::uint64_t{0}, std::uint64_t{1}}) {
    EXPECT_THAT(pathsAfter(fresh, behind), ElementsAre("gap"));
  }
  fresh.set(Kind::plain, "a:/w4", "4");  // position 3, the old set
  fresh.set(Kind::plain, "a:/w1", "1 again");
  EXPECT_TRUE(hasMark(L"a:/old"));
  EXPECT_THAT(pathsAfter(fresh, 2),
              ElementsAre("a:/old", "a:/kept", "a:/w2", "a:/w3", "a:/w4", "a:/w1"))
      << "an old set was taken for a forgotten removal";
  // Read by position: each path once, at its newest change.
  EXPECT_THAT(pathsAfter(fresh, kept - 1), ElementsAre("a:/w2", "a:/w3", "a:/w4", "a:/w1"));
  EXPECT_THAT(pathsAfter(fresh, kept + 2), ElementsAre("a:/w4", "a:/w1"));
  RegistryStore reopened(key.name());
  EXPECT_THAT(pathsAfter(reopened, kept + 2), ElementsAre("a:/w4", "a:/w1"));
}

// At the last position a signed 64-bit number holds, a write is refused, says why, and writes
// nothing.
TEST_F(FarFeed, RefusesWritesPastTheLastPosition) {
  constexpr auto last = static_cast<std::uint64_t>(INT64_MAX);
  plant("a:/last", last);
  RegistryStore fresh(key.name());
  ASSERT_EQ(fresh.feedEnd(), last);
  expectStoreError([&] { fresh.set(Kind::plain, "a:/next", "n"); },
                   {"last position", std::to_string(last)});
  expectStoreError([&] { fresh.remove(Kind::plain, "a:/old"); }, {"last position"});
  bool found = true;
  fresh.get(Kind::plain, "a:/next", found);
  EXPECT_FALSE(found);
  EXPECT_EQ(fresh.get(Kind::plain, "a:/old", found), "o");
  EXPECT_EQ(fresh.feedEnd(), last);
}

TEST_F(RegistryStoreTest, ThreadsWriteAndReadSideBySide) {
  constexpr int threads = 8;
  constexpr int writes = 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The number is copied because the loop changes it while the threads run; what is taken by
    // reference outlives them, as they are joined below.
    workers.emplace_back([&, t] {
      const Kind kind = t % 2 == 0 ? Kind::plain : Kind::secret;
      for (int i = 0; i < writes; ++i) {
        const std::string name = std::to_string(t) + "/" + std::to_string(i);
        bool found = false;
        store.set(kind, "a:/" + name, "value " + name);
        EXPECT_EQ(store.get(kind, "a:/" + name, found), "value " + name);
        store.set(Kind::plain, "a:/shared", "written by " + std::to_string(t));
        // Another thread may write between the set and this get, so only the common start of the
        // text can be expected, which still rules out an empty or missing value.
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
  // Four of the eight threads write 100 plain values each, and a:/shared, plain for every thread,
  // adds one: 401.
  EXPECT_EQ(reopened.list(Kind::plain, "").size(), threads / 2 * writes + 1u);
}

TEST_F(RegistryStoreTest, TheLibraryWritesAndReadsThroughIt) {
  const auto previous = persist::useStore(std::make_shared<RegistryStore>(key.name()));
  vimo::write("display:/brightness", "70");
  vimo::writeSecret("account:/token", "t0ken");
  EXPECT_EQ(vimo::read("display:/brightness"), "70");
  EXPECT_EQ(vimo::readSecret("account:/token"), "t0ken");
  // Ends the session while the test's store is still in use, before the previous store is put
  // back.
  vimo::disconnect();
  persist::useStore(previous);
  // Read raw, to show that the value reached this key and that the library passed the path on
  // unchanged.
  EXPECT_EQ(rawValue(plainKey(), L"display:/brightness"), "70");
}

}  // namespace
