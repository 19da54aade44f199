#include "registry_feed.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>
#include <tuple>
#include <utility>

#include "registry_values.h"
#include "value_names.h"

namespace persist {
namespace {

// The store's value of the newest position of a removal whose mark was dropped.
constexpr const wchar_t* forgottenValue = L"feed forgotten";
// The store's value that says that every mark of the newest removalsKept positions is indexed.
constexpr const wchar_t* indexedValue = L"feed indexed";
constexpr DWORD indexedLayout = 1;

constexpr auto lastPosition = static_cast<std::uint64_t>(INT64_MAX);

// The value name of `position` in the index: sixteen lowercase hexadecimal digits.
std::wstring indexName(std::uint64_t position) {
  std::wstring name(16, L'0');
  for (std::size_t digit = name.size(); digit-- > 0; position >>= 4) {
    name[digit] = L"0123456789abcdef"[position & 0xf];
  }
  return name;
}

int kindNumber(Kind kind) {
  return static_cast<int>(std::find(std::begin(everyKind), std::end(everyKind), kind) -
                          std::begin(everyKind));
}

}  // namespace

// A position mark: REG_QWORD for a set, REG_NONE with the same 8 bytes for a removal.
struct RegistryFeed::Mark {
  std::uint64_t position = 0;
  bool removed = false;

  static std::optional<Mark> of(DWORD type, const BYTE* data, DWORD size) {
    if ((type != REG_QWORD && type != REG_NONE) || size != sizeof(std::uint64_t)) {
      return std::nullopt;
    }
    Mark mark;
    std::memcpy(&mark.position, data, sizeof mark.position);
    mark.removed = type == REG_NONE;
    return mark;
  }
};

// An index entry: REG_BINARY, the number of the change's kind in everyKind, then its value name
// in ASCII (the store makes no other).
struct RegistryFeed::IndexEntry {
  Kind kind = Kind::plain;
  std::wstring name;
};

// A mark with the entry it is of.
struct RegistryFeed::Marked {
  Mark mark;
  Kind kind = Kind::plain;
  std::string path;
};

RegistryFeed::Lock::Lock(RegistryFeed& feed) : feed_(feed) {
  const bool abandoned = feed_.share_.lock();
  try {
    if (abandoned) {
      // Under Wine, the last registry call of a process killed with the lock may land after the
      // lock was given on: it is let land before the marks are read.
      constexpr DWORD landing = 100;  // ms
      Sleep(landing);
    }
    if (abandoned || feed_.share_.state().ready == 0) {
      feed_.findEnd();
    }
  } catch (...) {
    feed_.share_.unlock();
    throw;
  }
}

std::uint64_t RegistryFeed::end() {
  if (share_.state().ready == 0) {
    const Lock held(*this);
  }
  return share_.end();
}

// Under the lock, in the first process after a restart or after a holder died with the lock: finds
// the newest position, never below the one shared now. A holder that died between its mark and the
// shared position left a mark at the next position, after its index entry there: its change is
// given from now on, and its position never used again. After a restart the newest position is
// found from the marks and the dropped removals; a store whose marks are not indexed yet (of the
// previous release) gets its index then.
void RegistryFeed::findEnd() {
  volatile SharedFeed& feed = share_.state();
  if (feed.ready != 0 && isIndexed()) {
    const std::uint64_t next = share_.end() + 1;
    const std::optional<IndexEntry> entry = indexEntry(next);
    const std::optional<Mark> mark = entry ? markOf(entry->kind, entry->name) : std::nullopt;
    if (mark && mark->position == next) {
      InterlockedExchange64(&feed.end, static_cast<LONGLONG>(next));
    }
  } else {
    std::uint64_t newest = std::max(feed.ready != 0 ? share_.end() : 0, forgotten());
    const bool indexed = isIndexed();
    std::vector<std::pair<IndexEntry, Mark>> unindexed;
    for (const Kind kind : everyKind) {
      forEachMark(kind, [&](const std::wstring& name, const Mark& mark) {
        newest = std::max(newest, mark.position);
        if (!indexed) {
          unindexed.push_back({{kind, name}, mark});
        }
      });
    }
    if (!unindexed.empty()) {
      index(unindexed, newest);
    }
    InterlockedExchange64(&feed.end, static_cast<LONGLONG>(newest));
  }
  if (feed.sweeps % 2 != 0) {
    InterlockedIncrement(&feed.sweeps);  // a holder died while it dropped marks
  }
  InterlockedExchange(&feed.ready, 1);
}

// Indexes the marks among the newest removalsKept positions up to `newest`, and drops the older
// removals, once for a store that has marks without an index.
void RegistryFeed::index(const std::vector<std::pair<IndexEntry, Mark>>& marks,
                         std::uint64_t newest) {
  std::uint64_t dropped = 0;
  for (const auto& [entry, mark] : marks) {
    if (mark.position + RegistryStore::removalsKept <= newest) {
      dropped = mark.removed ? std::max(dropped, mark.position) : dropped;
    } else if (const LSTATUS status = writeIndexEntry(mark.position, entry.kind, entry.name);
               status != ERROR_SUCCESS) {
      keys_.failFeed("index the positions", static_cast<DWORD>(status));
    }
  }
  if (dropped > forgotten()) {
    raiseForgotten(dropped);
  }
  for (const auto& [entry, mark] : marks) {
    if (mark.removed && mark.position + RegistryStore::removalsKept <= newest) {
      dropMark(entry.kind, entry.name);
    }
  }
  markIndexed();
}

bool RegistryFeed::isIndexed() {
  if (indexed_.load(std::memory_order_acquire)) {
    return true;
  }
  const HKEY root = keys_.subkey(Place::root, false);
  DWORD type = 0;
  std::string data;
  LSTATUS status = ERROR_SUCCESS;
  if (root != nullptr && query(root, indexedValue, type, data, status)) {
    indexed_.store(true, std::memory_order_release);
  } else if (root != nullptr && status != ERROR_FILE_NOT_FOUND) {
    keys_.failFeed("read whether the positions are indexed", static_cast<DWORD>(status));
  }
  return indexed_.load(std::memory_order_acquire);
}

void RegistryFeed::markIndexed() {
  const LSTATUS status =
      RegSetValueExW(keys_.subkey(Place::root, true), indexedValue, 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&indexedLayout), sizeof indexedLayout);
  if (status != ERROR_SUCCESS) {
    keys_.failFeed("write that the positions are indexed", static_cast<DWORD>(status));
  }
  indexed_.store(true, std::memory_order_release);
}

LSTATUS RegistryFeed::writeIndexEntry(std::uint64_t position, Kind kind, const std::wstring& name) {
  std::string data(1, static_cast<char>(kindNumber(kind)));
  data.append(name.begin(), name.end());  // ASCII
  return RegSetValueExW(keys_.subkey(Place::positionIndex, true), indexName(position).c_str(), 0,
                        REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

std::optional<RegistryFeed::IndexEntry> RegistryFeed::indexEntry(std::uint64_t position) {
  const HKEY handle = keys_.subkey(Place::positionIndex, false);
  if (handle == nullptr) {
    return std::nullopt;
  }
  DWORD type = 0;
  std::string data;
  LSTATUS status = ERROR_SUCCESS;
  if (!query(handle, indexName(position), type, data, status)) {
    if (status != ERROR_FILE_NOT_FOUND) {
      keys_.failFeed("read the index of positions", static_cast<DWORD>(status));
    }
    return std::nullopt;
  }
  const auto kind = data.empty() ? std::size_t{0} : static_cast<unsigned char>(data[0]);
  if (type != REG_BINARY || data.empty() || kind >= std::size(everyKind)) {
    return std::nullopt;  // not an entry of this store: the marks are what holds
  }
  return IndexEntry{everyKind[kind], std::wstring(data.begin() + 1, data.end())};
}

std::optional<RegistryFeed::Mark> RegistryFeed::markOf(Kind kind, const std::wstring& name) {
  const HKEY handle = keys_.keeps(kind) ? keys_.subkey(positionsOf(kind), false) : nullptr;
  if (handle == nullptr) {
    return std::nullopt;
  }
  DWORD type = 0;
  std::string data;
  LSTATUS status = ERROR_SUCCESS;
  if (!query(handle, name, type, data, status)) {
    if (status != ERROR_FILE_NOT_FOUND) {
      keys_.failFeed("read the positions", static_cast<DWORD>(status));
    }
    return std::nullopt;
  }
  return Mark::of(type, reinterpret_cast<const BYTE*>(data.data()),
                  static_cast<DWORD>(data.size()));
}

std::uint64_t RegistryFeed::markCount() {
  std::uint64_t count = 0;
  for (const Kind kind : everyKind) {
    const HKEY handle = keys_.keeps(kind) ? keys_.subkey(positionsOf(kind), false) : nullptr;
    DWORD values = 0;
    if (handle != nullptr) {
      const LSTATUS status = RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, &values, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) {
        keys_.failFeed("count the positions", static_cast<DWORD>(status));
      }
    }
    count += values;
  }
  return count;
}

// Calls `visit` with the name and the mark of each position mark of `kind`, if the store keeps
// that kind.
template <typename Visit>
void RegistryFeed::forEachMark(Kind kind, Visit visit) {
  const HKEY handle = keys_.keeps(kind) ? keys_.subkey(positionsOf(kind), false) : nullptr;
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
      keys_.failFeed("read the positions", static_cast<DWORD>(status));
    }
    if (const std::optional<Mark> mark = Mark::of(type, data, size)) {
      visit(std::wstring(name.data(), length), *mark);
    }
  }
}

std::uint64_t RegistryFeed::forgotten() {
  const HKEY root = keys_.subkey(Place::root, false);
  if (root == nullptr) {
    return 0;
  }
  DWORD type = 0;
  std::string data;
  LSTATUS status = ERROR_SUCCESS;
  if (!query(root, forgottenValue, type, data, status)) {
    if (status != ERROR_FILE_NOT_FOUND) {
      keys_.failFeed("read the forgotten position", static_cast<DWORD>(status));
    }
    return 0;
  }
  // A REG_QWORD alone: a removal's REG_NONE form is no position here.
  const std::optional<Mark> mark = type == REG_QWORD
                                       ? Mark::of(type, reinterpret_cast<const BYTE*>(data.data()),
                                                  static_cast<DWORD>(data.size()))
                                       : std::nullopt;
  if (!mark) {
    throw StoreError("persist: the value 'feed forgotten' of " + keys_.fullName(Place::root) +
                     " is no position: it was not written by this store");
  }
  return mark->position;
}

// The index entry of the change at `position` (the change's kind and value name) comes first, then
// its position mark, then the value, then the flush, and last the shared newest position. A crash
// between two steps (the next holder of the lock then finds the position from the marks) may give
// a change whose value did not change, or give one twice, but never loses one; a failure once the
// mark is written still makes its position the newest, as a crash found later would.
void RegistryFeed::change(Kind kind, const std::string& path, const std::string* data) {
  const std::uint64_t position = share_.end() + 1;
  if (position > lastPosition) {
    throw StoreError("persist: cannot write to " + keys_.fullName(kind) +
                     ": its change feed has reached its last position, " +
                     std::to_string(lastPosition) + ", so no change can follow it");
  }
  const auto fail = [&](const char* doing, LSTATUS status) {
    keys_.fail(doing, kind, path, status);
  };
  if (!isIndexed()) {
    markIndexed();  // a new store: every mark it gets is indexed
  }
  forgetOldest(position);
  const std::wstring name = valueName(path);
  LSTATUS status = writeIndexEntry(position, kind, name);
  if (status != ERROR_SUCCESS) {
    fail("record the change of", status);
  }
  const HKEY positions = keys_.subkey(positionsOf(kind), true);
  status = RegSetValueExW(positions, name.c_str(), 0, data ? REG_QWORD : REG_NONE,
                          reinterpret_cast<const BYTE*>(&position), sizeof position);
  if (status != ERROR_SUCCESS) {
    fail("record the change of", status);
  }
  const auto publish = [&] {
    InterlockedExchange64(&share_.state().end, static_cast<LONGLONG>(position));
  };
  try {
    const HKEY values = keys_.subkey(kind, true);
    status = data != nullptr ? RegSetValueExW(values, name.c_str(), 0, REG_BINARY,
                                              reinterpret_cast<const BYTE*>(data->data()),
                                              static_cast<DWORD>(data->size()))
                             : RegDeleteValueW(values, name.c_str());
    if (status != ERROR_SUCCESS && !(data == nullptr && status == ERROR_FILE_NOT_FOUND)) {
      fail(data ? "write" : "remove", status);
    }
    status = RegFlushKey(values);
    if (status != ERROR_SUCCESS) {
      fail("flush", status);
    }
  } catch (...) {
    publish();
    throw;
  }
  publish();
}

// Before the change at `position`: the change at the position that now leaves the newest
// removalsKept leaves the index, and if it is its entry's removal, its mark goes too, after the
// forgotten position is raised to it. One position a write, so the lock is never held long.
void RegistryFeed::forgetOldest(std::uint64_t position) {
  if (position <= RegistryStore::removalsKept) {
    return;
  }
  const std::uint64_t oldest = position - RegistryStore::removalsKept;
  const std::optional<IndexEntry> entry = indexEntry(oldest);
  if (!entry) {
    return;
  }
  const std::optional<Mark> mark = markOf(entry->kind, entry->name);
  if (mark && mark->removed && mark->position == oldest) {
    raiseForgotten(oldest);
    dropMark(entry->kind, entry->name);
  }
  const LSTATUS status =
      RegDeleteValueW(keys_.subkey(Place::positionIndex, true), indexName(oldest).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    keys_.failFeed("drop an old position", static_cast<DWORD>(status));
  }
}

void RegistryFeed::raiseForgotten(std::uint64_t position) {
  const LSTATUS status =
      RegSetValueExW(keys_.subkey(Place::root, true), forgottenValue, 0, REG_QWORD,
                     reinterpret_cast<const BYTE*>(&position), sizeof position);
  if (status != ERROR_SUCCESS) {
    keys_.failFeed("write the forgotten position", static_cast<DWORD>(status));
  }
}

// Drops the mark of a removal; readers retake a listing of the marks while `sweeps` is odd or has
// moved, as a value dropped meanwhile moves the rest.
void RegistryFeed::dropMark(Kind kind, const std::wstring& name) {
  volatile SharedFeed& feed = share_.state();
  InterlockedIncrement(&feed.sweeps);
  const LSTATUS status = RegDeleteValueW(keys_.subkey(positionsOf(kind), true), name.c_str());
  InterlockedIncrement(&feed.sweeps);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    keys_.failFeed("drop an old removal", static_cast<DWORD>(status));
  }
}

// Waits up to `wait` for a change after `position`, woken by the registry when the store's keys
// change; returns the newest position then. A writer changes the registry before it moves the
// newest position, so a wake waits for the lock: a writer lets go of it only after.
std::uint64_t RegistryFeed::waitPast(std::uint64_t position, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    keys_.failFeed("wait for a change", GetLastError());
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
        const LSTATUS opened = RegOpenKeyExW(rootKeyOf(keys_.hive()), wide(keys_.key()).c_str(), 0,
                                             KEY_NOTIFY, &watched);
        if (opened != ERROR_SUCCESS) {
          watched = nullptr;
          if (opened != ERROR_FILE_NOT_FOUND) {
            keys_.failFeed("watch", static_cast<DWORD>(opened));
          }
        }
      }
      if (watched != nullptr && !armed) {
        const LSTATUS status = RegNotifyChangeKeyValue(
            watched, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
        if (status != ERROR_SUCCESS) {
          keys_.failFeed("watch", static_cast<DWORD>(status));
        }
        armed = true;
      }
      const std::uint64_t end = share_.end();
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

// The marks of the changes after `position` up to `end`, oldest first, at most `limit`: looked up
// by position in the index when there are fewer positions to look at than marks, and while the
// index still holds every position after `position`; else found in a listing of every mark.
std::vector<RegistryFeed::Marked> RegistryFeed::marksBetween(std::uint64_t position,
                                                             std::uint64_t end, std::size_t limit) {
  if (isIndexed() && end - position <= markCount()) {
    std::vector<Marked> marks;
    for (std::uint64_t next = position + 1; next <= end && marks.size() < limit; ++next) {
      const std::optional<IndexEntry> entry = indexEntry(next);
      // An entry whose mark has moved on is of a change that a later one of its entry replaced.
      const std::optional<Mark> mark = entry ? markOf(entry->kind, entry->name) : std::nullopt;
      if (mark && mark->position == next) {
        if (std::optional<NamedPath> named =
                pathOfValueName(entry->name.data(), entry->name.size())) {
          marks.push_back({*mark, entry->kind, std::move(named->path)});
        }
      }
    }
    // A writer drops from the index the position that leaves the newest removalsKept before it
    // makes its own the newest.
    if (share_.end() + 1 <= position + RegistryStore::removalsKept) {
      return marks;
    }
  }
  return listedMarksBetween(position, end, limit);
}

std::vector<RegistryFeed::Marked> RegistryFeed::listedMarksBetween(std::uint64_t position,
                                                                   std::uint64_t end,
                                                                   std::size_t limit) {
  volatile SharedFeed& feed = share_.state();
  std::vector<Marked> marks;
  for (;;) {
    const LONG sweeps = feed.sweeps;
    marks.clear();
    for (const Kind kind : everyKind) {
      forEachMark(kind, [&](const std::wstring& name, const Mark& mark) {
        if (mark.position > position && mark.position <= end) {
          if (std::optional<NamedPath> named = pathOfValueName(name.data(), name.size())) {
            marks.push_back({mark, kind, std::move(named->path)});
          }
        }
      });
    }
    // A mark dropped meanwhile moves the rest, so that one may have been passed over.
    if (sweeps % 2 == 0 && feed.sweeps == sweeps) {
      break;
    }
    std::this_thread::yield();
  }
  const auto order = [](const Marked& m) { return std::tie(m.mark.position, m.kind, m.path); };
  std::sort(marks.begin(), marks.end(),
            [&](const Marked& a, const Marked& b) { return order(a) < order(b); });
  // A mark written meanwhile moves the rest on, so that one may have come twice.
  marks.erase(std::unique(marks.begin(), marks.end(),
                          [&](const Marked& a, const Marked& b) { return order(a) == order(b); }),
              marks.end());
  if (marks.size() > limit) {
    marks.resize(limit);
  }
  return marks;
}

// The changes after `position` up to `end`, oldest first, at most `limit`.
std::vector<Change> RegistryFeed::changesBetween(std::uint64_t position, std::uint64_t end,
                                                 std::size_t limit, const StoredBytes& stored) {
  std::vector<Marked> marks = marksBetween(position, end, limit);
  std::vector<Change> changes;
  changes.reserve(marks.size());
  for (Marked& marked : marks) {
    // The attribute as it is now: as new as the change, or newer. A mark whose attribute is not as
    // it says was left by a crash between the steps of a write (a later change comes later in the
    // feed): the attribute as it is is given, so that a reader never holds an attribute that the
    // store does not, nor misses one that it does.
    std::optional<std::string> value = stored(marked.kind, marked.path);
    Change change{marked.mark.position, marked.kind, std::move(marked.path), !value, {}};
    if (value && change.kind != Kind::secret) {
      change.value = std::move(*value);
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

std::vector<Change> RegistryFeed::changesAfter(std::uint64_t position, std::size_t limit,
                                               std::chrono::milliseconds wait,
                                               const StoredBytes& stored) {
  std::uint64_t newest = end();
  if (position > newest) {
    throw StoreError("persist: the change feed of " + keys_.fullName(Place::root) +
                     " has no position " + std::to_string(position) + "; its newest is " +
                     std::to_string(newest));
  }
  if (limit == 0) {
    return {};
  }
  if (newest == position) {
    newest = waitPast(position, wait);
    if (newest == position) {
      return {};
    }
  }
  std::vector<Change> changes = changesBetween(position, newest, limit, stored);
  // Read after the changes: the forgotten position only grows, so a removal dropped meanwhile is
  // caught here.
  const std::uint64_t dropped = forgotten();
  if (position < dropped) {
    throw FeedGap("persist: the change feed of " + keys_.fullName(Place::root) +
                  " no longer holds the removals after position " + std::to_string(position) +
                  "; it holds those after " + std::to_string(dropped));
  }
  return changes;
}

}  // namespace persist
