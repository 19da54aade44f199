#include "registry_feed.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

#include "value_names.h"

namespace persist {
namespace {

// The store's value of the newest position of a removal whose mark was dropped.
constexpr const wchar_t* forgottenValue = L"feed forgotten";

// Old removal marks are looked for once every so many positions.
constexpr std::uint64_t sweepEvery = 1024;
constexpr auto lastPosition = static_cast<std::uint64_t>(INT64_MAX);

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
// the newest position from the marks and the dropped removals, never below the one shared now. A
// holder that died between its mark and the shared position left a mark past it: its change is
// given from now on, and its position never used again.
void RegistryFeed::findEnd() {
  volatile SharedFeed& feed = share_.state();
  std::uint64_t newest = std::max(feed.ready != 0 ? share_.end() : 0, forgotten());
  for (const Kind kind : everyKind) {
    forEachMark(kind, [&](const std::wstring&, const Mark& mark) {
      newest = std::max(newest, mark.position);
    });
  }
  InterlockedExchange64(&feed.end, static_cast<LONGLONG>(newest));
  if (feed.sweeps % 2 != 0) {
    InterlockedIncrement(&feed.sweeps);  // a holder died while it dropped marks
  }
  InterlockedExchange(&feed.ready, 1);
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
  if (!queryValue(root, forgottenValue, type, data, status)) {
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

// Its position mark comes first, then the value, then the flush, and last the shared newest
// position: a crash between two steps (the next holder of the lock then finds the position from
// the marks) may give a change whose value did not change, or give one twice, but never loses one.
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
  const std::wstring name = valueName(path);
  const HKEY positions = keys_.subkey(positionsOf(kind), true);
  LSTATUS status = RegSetValueExW(positions, name.c_str(), 0, data ? REG_QWORD : REG_NONE,
                                  reinterpret_cast<const BYTE*>(&position), sizeof position);
  if (status != ERROR_SUCCESS) {
    fail("record the change of", status);
  }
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
  if (position % sweepEvery == 0) {
    dropOldRemovals(position);
  }
  InterlockedExchange64(&share_.state().end, static_cast<LONGLONG>(position));
}

// Drops the removal marks that are no longer among the newest removalsKept positions, after
// raising the forgotten position over them; readers retake a listing while `sweeps` is odd or has
// moved.
void RegistryFeed::dropOldRemovals(std::uint64_t newest) {
  volatile SharedFeed& feed = share_.state();
  std::vector<std::pair<Kind, std::wstring>> old;
  std::uint64_t dropped = 0;
  for (const Kind kind : everyKind) {
    forEachMark(kind, [&](const std::wstring& name, const Mark& mark) {
      if (mark.removed && mark.position + RegistryStore::removalsKept <= newest) {
        old.emplace_back(kind, name);
        dropped = std::max(dropped, mark.position);
      }
    });
  }
  if (old.empty()) {
    return;
  }
  LSTATUS status = RegSetValueExW(keys_.subkey(Place::root, true), forgottenValue, 0, REG_QWORD,
                                  reinterpret_cast<const BYTE*>(&dropped), sizeof dropped);
  if (status != ERROR_SUCCESS) {
    keys_.failFeed("write the forgotten position", static_cast<DWORD>(status));
  }
  InterlockedIncrement(&feed.sweeps);
  for (const auto& [kind, name] : old) {
    status = RegDeleteValueW(keys_.subkey(positionsOf(kind), true), name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      InterlockedIncrement(&feed.sweeps);
      keys_.failFeed("drop an old removal", static_cast<DWORD>(status));
    }
  }
  InterlockedIncrement(&feed.sweeps);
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

// The changes after `position` up to `end`, oldest first, at most `limit`.
std::vector<Change> RegistryFeed::changesBetween(std::uint64_t position, std::uint64_t end,
                                                 std::size_t limit, const StoredBytes& stored) {
  volatile SharedFeed& feed = share_.state();
  std::vector<std::pair<Mark, std::pair<Kind, std::string>>> marks;
  for (;;) {
    const LONG sweeps = feed.sweeps;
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
    if (sweeps % 2 == 0 && feed.sweeps == sweeps) {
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
    // The attribute as it is now: as new as the change, or newer. A mark whose attribute is not as
    // it says was left by a crash between the steps of a write (a later change comes later in the
    // feed): the attribute as it is is given, so that a reader never holds an attribute that the
    // store does not, nor misses one that it does.
    std::optional<std::string> value = stored(attribute.first, attribute.second);
    Change change{mark.position, attribute.first, std::move(attribute.second), !value, {}};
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
