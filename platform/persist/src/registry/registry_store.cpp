// The registry store of Windows.
#include "persist/registry_store.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "old_layout.h"
#include "printable.h"
#include "registry_values.h"
#include "user_seal.h"
#include "value_names.h"
#include "windows_error.h"

namespace persist {
namespace {

constexpr std::size_t longestKeyName = 255;  // characters of one name in a key path
static_assert(2 * RegistryStore::longestPath <= longestValueName);

HKEY rootKeyOf(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::localMachine:
      return HKEY_LOCAL_MACHINE;
    case RegistryHive::currentUser:
      break;
  }
  return HKEY_CURRENT_USER;
}

const char* nameOf(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::localMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryHive::currentUser:
      break;
  }
  return "HKEY_CURRENT_USER";
}

// Every kind of entry, in the order the store walks them.
constexpr Kind everyKind[] = {Kind::plain, Kind::secret, Kind::lock};

// The keys of a store, under its own key: the entries of each kind, and the position of each
// entry's newest change (or of its removal) under the same value name.
enum class Place { plain, secret, locks, plainPositions, secretPositions, lockPositions, root };
constexpr int placeCount = 7;
const char* const placeNames[placeCount] = {
    "plain", "secret", "locks", "positions\\plain", "positions\\secret", "positions\\locks", ""};

Place valuesOf(Kind kind) {
  switch (kind) {
    case Kind::secret:
      return Place::secret;
    case Kind::lock:
      return Place::locks;
    case Kind::plain:
      break;
  }
  return Place::plain;
}

Place positionsOf(Kind kind) {
  switch (kind) {
    case Kind::secret:
      return Place::secretPositions;
    case Kind::lock:
      return Place::lockPositions;
    case Kind::plain:
      break;
  }
  return Place::plainPositions;
}

// The value of the store's own key that holds the newest position of a removal whose mark was
// dropped.
constexpr const wchar_t* forgottenValue = L"feed forgotten";

// Old removal marks are looked for once every so many positions.
constexpr std::uint64_t sweepEvery = 1024;
constexpr auto lastPosition = static_cast<std::uint64_t>(INT64_MAX);

// The feed's state that every process of the store shares, in a named section of memory: the
// newest position whose change is complete, and a count that is odd while marks are dropped.
struct SharedFeed {
  volatile LONG ready;   // 0 until the first process that holds the lock filled in `end`
  volatile LONG sweeps;  // odd while removal marks are dropped
  volatile LONGLONG end;
};

// Raises StoreError unless `key` is names of printable ASCII joined by single backslashes.
void checkKeyName(const std::string& key, RegistryHive hive) {
  const auto refuse = [&](const char* why) {
    throw StoreError("persist: the registry key '" + printable(key) + "' " + why +
                     "; a key under " + nameOf(hive) + " is wanted, such as " + defaultRegistryKey);
  };
  if (key.empty()) {
    refuse("is empty");
  }
  std::size_t nameLength = 0;
  for (const char c : key) {
    if (c == '\\') {
      if (nameLength == 0) {
        refuse("has an empty name in it");
      }
      nameLength = 0;
    } else if (c < 0x20 || c > 0x7e) {
      refuse("holds a byte that is not printable ASCII");
    } else if (++nameLength > longestKeyName) {
      refuse("has a name longer than 255 characters");
    }
  }
  if (nameLength == 0) {
    refuse("ends with a backslash");
  }
}

// The UTF-16 form of a text of ASCII characters.
std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

bool startsWithIgnoringCase(const std::string& text, const std::string& start) {
  return text.size() >= start.size() &&
         std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

[[noreturn]] void notTogether(const char* what) {
  throw NotSupported(std::string("persist: the registry store offers no ") + what +
                     ": the registry changes one value at a time and readers take no lock, so "
                     "the values could not change together, nor all or none across a crash");
}

// The name of a kernel object of the store at `key` of `hive`: the same for every spelling of the
// key that the registry takes as the same (names ignore case), and apart for any other key or
// hive. A key of HKEY_CURRENT_USER keeps the name it had before there were other hives.
std::wstring objectName(const char* what, RegistryHive hive, const std::string& key) {
  std::wstring name = L"Local\\vimo-registry-";
  if (hive == RegistryHive::localMachine) {
    name += L"machine-";
  }
  name += std::wstring(what, what + std::strlen(what)) + L"-";
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    if (byte == '\\' || byte == nameEscape) {
      appendNameEscape(name, byte);
    } else {
      name += static_cast<wchar_t>(byte);
    }
  }
  return name;
}

std::uint64_t sharedEnd(const SharedFeed& feed) {
  return static_cast<std::uint64_t>(
      InterlockedCompareExchange64(const_cast<LONGLONG*>(&feed.end), 0, 0));
}

// A position mark: REG_QWORD for a set, REG_NONE with the same 8 bytes for a removal.
struct Mark {
  std::uint64_t position = 0;
  bool removed = false;
};

std::optional<Mark> markOf(DWORD type, const BYTE* data, DWORD size) {
  if ((type != REG_QWORD && type != REG_NONE) || size != sizeof(std::uint64_t)) {
    return std::nullopt;
  }
  Mark mark;
  std::memcpy(&mark.position, data, sizeof mark.position);
  mark.removed = type == REG_NONE;
  return mark;
}

}  // namespace

// Hidden, with all it holds: nothing of it belongs to the library's interface.
struct PERSIST_NO_EXPORT RegistryStore::Impl {
  Impl(std::string name, RegistryHive where) : key(std::move(name)), hive(where) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (const auto& handle : handles) {
      if (handle.load() != nullptr) {
        RegCloseKey(handle.load());
      }
    }
    if (feed != nullptr) {
      UnmapViewOfFile(const_cast<SharedFeed*>(feed));
    }
    for (const HANDLE object : {section, writers}) {
      if (object != nullptr) {
        CloseHandle(object);
      }
    }
  }

  // The full name of `place`, for messages and places.
  std::string fullName(Place place) const {
    const std::string name = placeNames[static_cast<int>(place)];
    return nameOf(hive) + ("\\" + key) + (name.empty() ? "" : "\\" + name);
  }
  std::string fullName(Kind kind) const { return fullName(valuesOf(kind)); }

  // Whether the store keeps entries of `kind`: secrets live under the user's own hive alone.
  bool keeps(Kind kind) const { return kind != Kind::secret || hive == RegistryHive::currentUser; }

  // The open key of `place`, kept open once it exists. If it is missing, it is made when
  // `make`, else nullptr is returned: reads never make a store. A read of a key that this process
  // may not write (a machine's, for a user) opens it for reading alone.
  HKEY subkey(Place place, bool make) {
    std::atomic<HKEY>& slot = handles[static_cast<int>(place)];
    HKEY handle = slot.load(std::memory_order_acquire);
    if (handle != nullptr) {
      return handle;
    }
    const std::lock_guard<std::mutex> guard(opening);
    handle = slot.load(std::memory_order_relaxed);
    if (handle != nullptr) {
      return handle;
    }
    const std::string name = placeNames[static_cast<int>(place)];
    const std::wstring full = wide(name.empty() ? key : key + "\\" + name);
    const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    const HKEY root = rootKeyOf(hive);
    LSTATUS status = make ? RegCreateKeyExW(root, full.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                            access, nullptr, &handle, nullptr)
                          : RegOpenKeyExW(root, full.c_str(), 0, access, &handle);
    if (!make && status == ERROR_ACCESS_DENIED) {
      status = RegOpenKeyExW(root, full.c_str(), 0, KEY_QUERY_VALUE, &handle);
    }
    if (!make && status == ERROR_FILE_NOT_FOUND) {
      return nullptr;
    }
    if (status != ERROR_SUCCESS) {
      throw StoreError("persist: cannot open the registry key " + fullName(place) + ": " +
                       windowsError(static_cast<unsigned long>(status)));
    }
    slot.store(handle, std::memory_order_release);
    return handle;
  }
  // The key of the entries of `kind`, as above; nullptr for a kind that the store keeps none of.
  HKEY subkey(Kind kind, bool make) { return keeps(kind) ? subkey(valuesOf(kind), make) : nullptr; }

  // What a message calls the entry of `kind` at `path`.
  std::string attribute(Kind kind, const std::string& path) const {
    const char* what = kind == Kind::secret ? "the secret attribute '"
                       : kind == Kind::lock ? "the lock of '"
                                            : "the attribute '";
    return what + printable(path) + "' in " + fullName(kind);
  }

  [[noreturn]] void fail(const char* doing, Kind kind, const std::string& path,
                         LSTATUS status) const {
    throw StoreError("persist: cannot " + std::string(doing) + " " + attribute(kind, path) + ": " +
                     windowsError(static_cast<unsigned long>(status)));
  }

  [[noreturn]] void failFeed(const std::string& doing, DWORD status) const {
    throw StoreError("persist: cannot " + doing + " of the change feed of " +
                     fullName(Place::root) + ": " + windowsError(status));
  }

  void checkPath(Kind kind, const std::string& path) const {
    if (path.size() > longestPath) {
      throw StoreError("persist: the path of " + std::to_string(path.size()) + " bytes is longer " +
                       "than the " + std::to_string(longestPath) + " bytes that " + fullName(kind) +
                       " accepts");
    }
  }

  // The entropy of a sealed secret: the kind and the path, apart by a zero byte.
  static std::string entropyOf(const std::string& path) {
    return std::string("secret", sizeof "secret") + path;
  }

  // The data that a set of `value` at `path` stores: the value, sealed for a secret. Raises
  // StoreError, before anything is written, for a path or a value longer than the store takes.
  std::string dataToStore(Kind kind, const std::string& path, const std::string& value) const {
    if (!keeps(kind)) {
      throw StoreError("persist: the secret attribute '" + printable(path) + "' cannot be " +
                       "written to " + fullName(Place::root) + ": secrets stay in the user's " +
                       "own store, under HKEY_CURRENT_USER, sealed for the user's logon");
    }
    checkPath(kind, path);
    if (value.size() > longestValue) {
      throw StoreError("persist: the value of " + std::to_string(value.size()) + " bytes for " +
                       attribute(kind, path) + " is longer than the " +
                       std::to_string(longestValue) + " bytes that the store accepts");
    }
    return kind == Kind::secret ? sealForUser(value, entropyOf(path), attribute(kind, path))
                                : value;
  }

  // The stored bytes of the attribute (sealed, for a secret), looked up under its name and, while
  // the store may still hold names of the previous release, under its hexadecimal name.
  std::optional<std::string> stored(Kind kind, const std::string& path) {
    const HKEY handle = subkey(kind, false);
    if (handle == nullptr) {
      return std::nullopt;
    }
    // Known before the first lookup: a rename that ends between two lookups has moved the value.
    const bool readable = namesReadable();
    const std::wstring name = valueName(path);
    std::optional<std::string> data = valueOf(handle, name, kind, path);
    if (data || readable) {
      return data;
    }
    const std::wstring old = hexValueName(path);
    if (old == name) {
      return std::nullopt;
    }
    // While another process renames, a value moves from the old name to the new one: the new
    // one is looked at again after the old.
    data = valueOf(handle, old, kind, path);
    return data ? data : valueOf(handle, name, kind, path);
  }

  // The data of the value `name` of `handle`, which holds the attribute of `kind` at `path`.
  std::optional<std::string> valueOf(HKEY handle, const std::wstring& name, Kind kind,
                                     const std::string& path) const {
    DWORD type = 0;
    std::string data;
    LSTATUS status = ERROR_SUCCESS;
    if (query(handle, name, type, data, status)) {
      if (type != REG_BINARY) {
        throw StoreError("persist: " + attribute(kind, path) +
                         " is not binary data: it was not written by this store");
      }
      return data;
    }
    if (status != ERROR_FILE_NOT_FOUND) {
      fail("read", kind, path, status);
    }
    return std::nullopt;
  }

  // Whether every value has its readable name: known once this process renamed them, else looked
  // up once in the store's layout value. A store found without it is read under both names until
  // this process writes to it.
  bool namesReadable() {
    Layout known = layout.load(std::memory_order_acquire);
    if (known == Layout::unknown) {
      known = hasReadableNames(subkey(Place::root, false)) ? Layout::readable : Layout::old;
      Layout expected = Layout::unknown;
      if (!layout.compare_exchange_strong(expected, known, std::memory_order_acq_rel)) {
        known = expected;  // a rename meanwhile
      }
    }
    return known == Layout::readable;
  }

  std::optional<std::string> read(Kind kind, const std::string& path) {
    std::optional<std::string> data = stored(kind, path);
    if (data && kind == Kind::secret) {
      data = unsealForUser(*data, entropyOf(path), attribute(kind, path));
    }
    return data;
  }

  // ---- The lock and the shared state of the feed
  // -------------------------------------------------

  // Opens the named lock and the shared section of the store's feed, once.
  void openFeed() {
    if (ready.load(std::memory_order_acquire)) {
      return;
    }
    const std::lock_guard<std::mutex> guard(opening);
    if (ready.load(std::memory_order_relaxed)) {
      return;
    }
    writers = CreateMutexW(nullptr, FALSE, objectName("lock", hive, key).c_str());
    if (writers == nullptr) {
      failFeed("make the lock", GetLastError());
    }
    section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                 sizeof(SharedFeed), objectName("feed", hive, key).c_str());
    if (section == nullptr) {
      failFeed("make the shared state", GetLastError());
    }
    feed = static_cast<volatile SharedFeed*>(
        MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedFeed)));
    if (feed == nullptr) {
      failFeed("map the shared state", GetLastError());
    }
    ready.store(true, std::memory_order_release);
  }

  // Holds the lock that every writing process of the store shares. A holder that died with it
  // (WAIT_ABANDONED) may have left a change between its steps: the newest position is found
  // again from the marks, so that the change is given and its position never used twice.
  class Lock {
   public:
    explicit Lock(Impl& impl) : impl_(impl) {
      impl_.openFeed();
      const DWORD waited = WaitForSingleObject(impl_.writers, INFINITE);
      if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        impl_.failFeed("take the lock", GetLastError());
      }
      try {
        if (waited == WAIT_ABANDONED) {
          // Under Wine, the last registry call of a process killed with the lock may land
          // after the lock was given on: it is let land before the marks are read.
          constexpr DWORD landing = 100;  // ms
          Sleep(landing);
        }
        if (waited == WAIT_ABANDONED || impl_.feed->ready == 0) {
          impl_.findEnd();
        }
      } catch (...) {
        ReleaseMutex(impl_.writers);
        throw;
      }
    }
    ~Lock() { ReleaseMutex(impl_.writers); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Impl& impl_;
  };

  // The newest complete position, once a holder of the lock has found it.
  std::uint64_t end() {
    openFeed();
    if (feed->ready == 0) {
      const Lock held(*this);
    }
    return sharedEnd(*const_cast<SharedFeed*>(feed));
  }

  // Under the lock, in the first process after a restart or after a holder died with the lock:
  // finds the newest position from the marks and the dropped removals, never below the one
  // shared now. A holder that died between its mark and the shared position left a mark past
  // it: its change is given from now on, and its position never used again.
  void findEnd() {
    std::uint64_t newest =
        std::max(feed->ready != 0 ? sharedEnd(*const_cast<SharedFeed*>(feed)) : 0, forgotten());
    for (const Kind kind : everyKind) {
      forEachMark(kind, [&](const std::wstring&, const Mark& mark) {
        newest = std::max(newest, mark.position);
      });
    }
    InterlockedExchange64(&feed->end, static_cast<LONGLONG>(newest));
    if (feed->sweeps % 2 != 0) {
      InterlockedIncrement(&feed->sweeps);  // a holder died while it dropped marks
    }
    InterlockedExchange(&feed->ready, 1);
  }

  // Calls `visit` with the name and the mark of each position mark of `kind`, if the store keeps
  // that kind.
  template <typename Visit>
  void forEachMark(Kind kind, Visit visit) {
    const HKEY handle = keeps(kind) ? subkey(positionsOf(kind), false) : nullptr;
    if (handle == nullptr) {
      return;
    }
    std::wstring name(longestValueName + 1, L'\0');
    for (DWORD index = 0;; ++index) {
      auto length = static_cast<DWORD>(name.size());
      DWORD type = 0;
      BYTE data[sizeof(std::uint64_t)];
      DWORD size = sizeof data;
      const LSTATUS status =
          RegEnumValueW(handle, index, name.data(), &length, nullptr, &type, data, &size);
      if (status == ERROR_NO_MORE_ITEMS) {
        break;
      }
      if (status == ERROR_MORE_DATA) {
        continue;  // no mark of this store
      }
      if (status != ERROR_SUCCESS) {
        failFeed("read the positions", static_cast<DWORD>(status));
      }
      if (const std::optional<Mark> mark = markOf(type, data, size)) {
        visit(std::wstring(name.data(), length), *mark);
      }
    }
  }

  std::uint64_t forgotten() {
    const HKEY root = subkey(Place::root, false);
    if (root == nullptr) {
      return 0;
    }
    DWORD type = 0;
    std::string data;
    LSTATUS status = ERROR_SUCCESS;
    if (!query(root, forgottenValue, type, data, status)) {
      if (status != ERROR_FILE_NOT_FOUND) {
        failFeed("read the forgotten position", static_cast<DWORD>(status));
      }
      return 0;
    }
    // A REG_QWORD alone: a removal's REG_NONE form is no position here.
    const std::optional<Mark> mark = type == REG_QWORD
                                         ? markOf(type, reinterpret_cast<const BYTE*>(data.data()),
                                                  static_cast<DWORD>(data.size()))
                                         : std::nullopt;
    if (!mark) {
      throw StoreError("persist: the value 'feed forgotten' of " + fullName(Place::root) +
                       " is no position: it was not written by this store");
    }
    return mark->position;
  }

  // ---- Writes, under the lock
  // --------------------------------------------------------------------

  // Gives every value of the previous release its readable name, once: the store's layout value
  // says it is done. A store that this release makes gets its layout value before any key of
  // values, so that a reader never takes it for one of the previous release.
  void renameOldValues() {
    if (layout.load(std::memory_order_acquire) == Layout::readable) {
      return;
    }
    if (!hasReadableNames(subkey(Place::root, false))) {
      for (const Kind kind : everyKind) {
        if (const HKEY handle = subkey(kind, false)) {
          renameOldNames(handle, fullName(kind),
                         [&](const std::string& path) { return attribute(kind, path); });
        }
      }
      recordReadableNames(subkey(Place::root, true), fullName(Place::root));
    }
    layout.store(Layout::readable, std::memory_order_release);
  }

  // Sets (`data`) or removes (nullptr) the attribute, which the caller has checked, as the next
  // change. Its position mark comes first, then the value, then the flush, and last the shared
  // newest position: a crash between two steps (the next holder of the lock then finds the
  // position from the marks) may give a change whose value did not change, or give one twice, but
  // never loses one.
  void change(Kind kind, const std::string& path, const std::string* data) {
    const std::uint64_t position = sharedEnd(*const_cast<SharedFeed*>(feed)) + 1;
    if (position > lastPosition) {
      throw StoreError("persist: cannot write to " + fullName(kind) +
                       ": its change feed has reached its last position, " +
                       std::to_string(lastPosition) + ", so no change can follow it");
    }
    const std::wstring name = valueName(path);
    const HKEY positions = subkey(positionsOf(kind), true);
    LSTATUS status = RegSetValueExW(positions, name.c_str(), 0, data ? REG_QWORD : REG_NONE,
                                    reinterpret_cast<const BYTE*>(&position), sizeof position);
    if (status != ERROR_SUCCESS) {
      fail("record the change of", kind, path, status);
    }
    const HKEY values = subkey(kind, true);
    status = data != nullptr ? RegSetValueExW(values, name.c_str(), 0, REG_BINARY,
                                              reinterpret_cast<const BYTE*>(data->data()),
                                              static_cast<DWORD>(data->size()))
                             : RegDeleteValueW(values, name.c_str());
    if (status != ERROR_SUCCESS && !(data == nullptr && status == ERROR_FILE_NOT_FOUND)) {
      fail(data ? "write" : "remove", kind, path, status);
    }
    status = RegFlushKey(values);
    if (status != ERROR_SUCCESS) {
      fail("flush", kind, path, status);
    }
    if (position % sweepEvery == 0) {
      dropOldRemovals(position);
    }
    InterlockedExchange64(&feed->end, static_cast<LONGLONG>(position));
  }

  // Drops the removal marks that are no longer among the newest removalsKept positions, after
  // raising the forgotten position over them; readers retake a listing while `sweeps` is odd or
  // has moved.
  void dropOldRemovals(std::uint64_t newest) {
    std::vector<std::pair<Kind, std::wstring>> old;
    std::uint64_t dropped = 0;
    for (const Kind kind : everyKind) {
      forEachMark(kind, [&](const std::wstring& name, const Mark& mark) {
        if (mark.removed && mark.position + removalsKept <= newest) {
          old.emplace_back(kind, name);
          dropped = std::max(dropped, mark.position);
        }
      });
    }
    if (old.empty()) {
      return;
    }
    LSTATUS status = RegSetValueExW(subkey(Place::root, true), forgottenValue, 0, REG_QWORD,
                                    reinterpret_cast<const BYTE*>(&dropped), sizeof dropped);
    if (status != ERROR_SUCCESS) {
      failFeed("write the forgotten position", static_cast<DWORD>(status));
    }
    InterlockedIncrement(&feed->sweeps);
    for (const auto& [kind, name] : old) {
      status = RegDeleteValueW(subkey(positionsOf(kind), true), name.c_str());
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        InterlockedIncrement(&feed->sweeps);
        failFeed("drop an old removal", static_cast<DWORD>(status));
      }
    }
    InterlockedIncrement(&feed->sweeps);
  }

  // ---- Reads of the feed
  // -------------------------------------------------------------------------

  // Waits up to `wait` for a change after `position`, woken by the registry when the store's
  // keys change; returns the newest position then. A writer changes the registry before it moves
  // the newest position, so a wake waits for the lock: a writer lets go of it only after.
  std::uint64_t waitPast(std::uint64_t position, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
      failFeed("wait for a change", GetLastError());
    }
    HKEY watched = nullptr;
    const auto close = [&] {
      if (watched != nullptr) {
        RegCloseKey(watched);
      }
      CloseHandle(event);
    };
    try {
      bool armed = false;
      for (;;) {
        if (watched == nullptr) {
          const LSTATUS opened =
              RegOpenKeyExW(rootKeyOf(hive), wide(key).c_str(), 0, KEY_NOTIFY, &watched);
          if (opened != ERROR_SUCCESS) {
            watched = nullptr;
            if (opened != ERROR_FILE_NOT_FOUND) {
              failFeed("watch", static_cast<DWORD>(opened));
            }
          }
        }
        if (watched != nullptr && !armed) {
          const LSTATUS status = RegNotifyChangeKeyValue(
              watched, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
          if (status != ERROR_SUCCESS) {
            failFeed("watch", static_cast<DWORD>(status));
          }
          armed = true;
        }
        const std::uint64_t end = sharedEnd(*const_cast<SharedFeed*>(feed));
        const auto now = std::chrono::steady_clock::now();
        if (end > position || now >= deadline) {
          close();
          return end;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Before the store's key exists there is nothing to watch: it is looked for again soon.
        constexpr long long lookAgain = 20;
        const auto slice = static_cast<DWORD>(armed ? left : std::min(left, lookAgain));
        if (WaitForSingleObject(event, slice) == WAIT_OBJECT_0) {
          armed = false;
          const Lock held(*this);
        }
      }
    } catch (...) {
      close();
      throw;
    }
  }

  // The changes after `position` up to `end`, oldest first, at most `limit`.
  std::vector<Change> changesBetween(std::uint64_t position, std::uint64_t end, std::size_t limit) {
    std::vector<std::pair<Mark, std::pair<Kind, std::string>>> marks;
    for (;;) {
      const LONG sweeps = feed->sweeps;
      marks.clear();
      for (const Kind kind : everyKind) {
        forEachMark(kind, [&](const std::wstring& name, const Mark& mark) {
          if (mark.position > position && mark.position <= end) {
            if (std::optional<NamedPath> named = pathOfValueName(name.data(), name.size())) {
              marks.push_back({mark, {kind, std::move(named->path)}});
            }
          }
        });
      }
      // A mark dropped meanwhile moves the rest, so that one may have been passed over.
      if (sweeps % 2 == 0 && feed->sweeps == sweeps) {
        break;
      }
      std::this_thread::yield();
    }
    std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.position, a.second) < std::tie(b.first.position, b.second);
    });
    // A mark written meanwhile moves the rest on, so that one may have come twice.
    marks.erase(std::unique(marks.begin(), marks.end(),
                            [](const auto& a, const auto& b) {
                              return a.first.position == b.first.position && a.second == b.second;
                            }),
                marks.end());
    if (marks.size() > limit) {
      marks.resize(limit);
    }
    std::vector<Change> changes;
    changes.reserve(marks.size());
    for (auto& [mark, attribute] : marks) {
      // The attribute as it is now: as new as the change, or newer. A mark whose attribute is
      // not as it says was left by a crash between the steps of a write (a later change comes
      // later in the feed): the attribute as it is is given, so that a reader never holds an
      // attribute that the store does not, nor misses one that it does.
      std::optional<std::string> value = stored(attribute.first, attribute.second);
      Change change{mark.position, attribute.first, std::move(attribute.second), !value, {}};
      if (value && change.kind != Kind::secret) {
        change.value = std::move(*value);
      }
      changes.push_back(std::move(change));
    }
    return changes;
  }

  const std::string key;
  const RegistryHive hive;
  std::mutex opening;
  std::atomic<HKEY> handles[placeCount] = {};  // by Place
  // What the store's values are named by, as far as this process knows.
  enum class Layout { unknown, old, readable };
  std::atomic<Layout> layout{Layout::unknown};
  std::atomic<bool> ready{false};  // the lock and the shared section are open
  HANDLE writers = nullptr;        // the lock that every writing process shares
  HANDLE section = nullptr;
  volatile SharedFeed* feed = nullptr;
};

RegistryStore::RegistryStore(std::string key, RegistryHive hive) {
  checkKeyName(key, hive);
  impl_ = std::make_unique<Impl>(std::move(key), hive);
}

RegistryStore::~RegistryStore() = default;

RegistryLocation RegistryStore::locationOfSetting(const std::string& setting) {
  const struct {
    const char* start;
    RegistryHive hive;
  } roots[] = {{"HKCU\\", RegistryHive::currentUser},
               {"HKEY_CURRENT_USER\\", RegistryHive::currentUser},
               {"HKLM\\", RegistryHive::localMachine},
               {"HKEY_LOCAL_MACHINE\\", RegistryHive::localMachine}};
  for (const auto& root : roots) {
    if (startsWithIgnoringCase(setting, root.start)) {
      std::string key = setting.substr(std::char_traits<char>::length(root.start));
      checkKeyName(key, root.hive);
      return {root.hive, std::move(key)};
    }
  }
  throw StoreError("persist: the store '" + printable(setting) +
                   "' names no registry key: this build keeps attributes in the registry, under "
                   "a key written as HKCU\\Software\\... or HKEY_CURRENT_USER\\Software\\..., "
                   "or HKLM\\Software\\... or HKEY_LOCAL_MACHINE\\Software\\... for a machine's");
}

void RegistryStore::registerClient(const std::string&) {
  for (int place = 0; place < placeCount; ++place) {
    impl_->subkey(static_cast<Place>(place), false);
  }
}

void RegistryStore::unregisterClient() {}

std::string RegistryStore::get(Kind kind, const std::string& path, bool& found) {
  found = false;
  impl_->checkPath(kind, path);
  std::optional<std::string> value = impl_->read(kind, path);
  found = value.has_value();
  return found ? std::move(*value) : std::string();
}

bool RegistryStore::set(Kind kind, const std::string& path, const std::string& value) {
  const std::string data = impl_->dataToStore(kind, path, value);
  const Impl::Lock held(*impl_);
  impl_->renameOldValues();
  impl_->change(kind, path, &data);
  return true;
}

std::vector<std::string> RegistryStore::list(Kind kind, const std::string& prefix) {
  const HKEY handle = impl_->subkey(kind, false);
  std::vector<std::string> paths;
  if (handle == nullptr) {
    return paths;
  }
  // Once the store's values have their readable names, a name of the previous release is another
  // program's, which reads do not find either.
  const bool oldNamesLeftOut = impl_->namesReadable();
  forEachValueName(
      handle,
      [&](LSTATUS status) {
        throw StoreError("persist: cannot list the attributes in " + impl_->fullName(kind) + ": " +
                         windowsError(static_cast<unsigned long>(status)));
      },
      [&](const wchar_t* name, DWORD length) {
        std::optional<NamedPath> named = pathOfValueName(name, length);
        if (named && !(named->old && oldNamesLeftOut) &&
            named->path.compare(0, prefix.size(), prefix) == 0) {
          paths.push_back(std::move(named->path));
        }
      });
  // The names' order is not the paths' byte order.
  std::sort(paths.begin(), paths.end());
  // A value renamed meanwhile, or one that another process removed (which shifts the rest), may
  // come twice.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::size_t RegistryStore::apply(const std::vector<Write>&) { notTogether("batches"); }

bool RegistryStore::compareAndSet(Kind kind, const std::string& path,
                                  const std::optional<std::string>& expected,
                                  const std::string& value) {
  const std::string data = impl_->dataToStore(kind, path, value);
  const Impl::Lock held(*impl_);
  impl_->renameOldValues();
  if (impl_->read(kind, path) != expected) {
    return false;
  }
  impl_->change(kind, path, &data);
  return true;
}

bool RegistryStore::remove(Kind kind, const std::string& path) {
  impl_->checkPath(kind, path);
  if (impl_->subkey(kind, false) == nullptr) {
    return false;  // no store: nothing to remove, and nothing is made
  }
  const Impl::Lock held(*impl_);
  impl_->renameOldValues();
  if (!impl_->stored(kind, path)) {
    return false;
  }
  impl_->change(kind, path, nullptr);
  return true;
}

std::uint64_t RegistryStore::feedEnd() { return impl_->end(); }

std::vector<Change> RegistryStore::changesAfter(std::uint64_t position, std::size_t limit,
                                                std::chrono::milliseconds wait) {
  std::uint64_t end = impl_->end();
  if (position > end) {
    throw StoreError("persist: the change feed of " + impl_->fullName(Place::root) +
                     " has no position " + std::to_string(position) + "; its newest is " +
                     std::to_string(end));
  }
  if (limit == 0) {
    return {};
  }
  if (end == position) {
    end = impl_->waitPast(position, wait);
    if (end == position) {
      return {};
    }
  }
  std::vector<Change> changes = impl_->changesBetween(position, end, limit);
  // Read after the changes: the forgotten position only grows, so a removal dropped meanwhile
  // is caught here.
  const std::uint64_t forgotten = impl_->forgotten();
  if (position < forgotten) {
    throw FeedGap("persist: the change feed of " + impl_->fullName(Place::root) +
                  " no longer holds the removals after position " + std::to_string(position) +
                  "; it holds those after " + std::to_string(forgotten));
  }
  return changes;
}

std::vector<std::pair<std::string, std::string>> RegistryStore::places() {
  std::vector<std::pair<std::string, std::string>> all = {
      {"plain attributes", impl_->fullName(Kind::plain)}};
  if (impl_->keeps(Kind::secret)) {
    all.emplace_back("secret attributes", impl_->fullName(Kind::secret));
  }
  all.emplace_back("locks", impl_->fullName(Kind::lock));
  return all;
}

const std::string& RegistryStore::key() const { return impl_->key; }

RegistryHive RegistryStore::hive() const { return impl_->hive; }

Description RegistryStore::describe() {
  Description description;
  description.compareAndSet = description.feed = description.locks = true;
  description.longestPath = longestPath;
  description.longestValue = longestValue;
  return description;
}

}  // namespace persist
