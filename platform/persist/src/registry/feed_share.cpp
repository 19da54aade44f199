#include "feed_share.h"

#include <cctype>
#include <cstring>
#include <string>

#include "value_names.h"

namespace persist {
namespace {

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

}  // namespace

FeedShare::~FeedShare() {
  if (feed_ != nullptr) {
    UnmapViewOfFile(const_cast<SharedFeed*>(feed_));
  }
  for (const HANDLE object : {section_, writers_}) {
    if (object != nullptr) {
      CloseHandle(object);
    }
  }
}

void FeedShare::open() {
  if (ready_.load(std::memory_order_acquire)) {
    return;
  }
  const std::lock_guard<std::mutex> guard(opening_);
  if (ready_.load(std::memory_order_relaxed)) {
    return;
  }
  writers_ = CreateMutexW(nullptr, FALSE, objectName("lock", keys_.hive(), keys_.key()).c_str());
  if (writers_ == nullptr) {
    keys_.failFeed("make the lock", GetLastError());
  }
  section_ =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedFeed),
                         objectName("feed", keys_.hive(), keys_.key()).c_str());
  if (section_ == nullptr) {
    keys_.failFeed("make the shared state", GetLastError());
  }
  feed_ = static_cast<volatile SharedFeed*>(
      MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedFeed)));
  if (feed_ == nullptr) {
    keys_.failFeed("map the shared state", GetLastError());
  }
  ready_.store(true, std::memory_order_release);
}

volatile SharedFeed& FeedShare::state() {
  open();
  return *feed_;
}

std::uint64_t FeedShare::end() {
  return static_cast<std::uint64_t>(
      InterlockedCompareExchange64(const_cast<LONGLONG*>(&state().end), 0, 0));
}

bool FeedShare::lock() {
  open();
  const DWORD waited = WaitForSingleObject(writers_, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    keys_.failFeed("take the lock", GetLastError());
  }
  return waited == WAIT_ABANDONED;
}

void FeedShare::unlock() { ReleaseMutex(writers_); }

}  // namespace persist
