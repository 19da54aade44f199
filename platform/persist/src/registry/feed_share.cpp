#include "feed_share.h"

#include <sddl.h>

#include <cctype>
#include <cstring>
#include <string>

#include "value_names.h"

namespace persist {
namespace {

// The string form of the SID of the process's user.
std::wstring userSid(const RegistryKeys& keys) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    keys.failFeed("read the user of the process for", GetLastError());
  }
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  LPWSTR text = nullptr;
  const bool read = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!read) {
    keys.failFeed("read the user of the process for", error);
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// The name of a kernel object of the store at `key` in `space`, after `owner`: the same for every
// spelling of the key that the registry takes as the same (names ignore case), and apart for any
// other key or owner.
std::wstring objectName(const wchar_t* space, const std::wstring& owner, const char* what,
                        const std::string& key) {
  std::wstring name = std::wstring(space) + L"vimo-registry-" + owner + L"-";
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

// The lowest bit of the lock's word says that a thread may be waiting for it: set by a waiter, and
// by a waiter that takes the lock (others may wait behind it), so that the holder that lets go
// sets the wake event. A waiter that dies leaves no more than one needless wake.
constexpr LONGLONG waitedFor = 1;

// The word of the calling thread in the lock: its id, and the time it started (its low half, less
// the bit above), so that a thread that took over the id of a dead holder is not taken for it.
LONGLONG holderWord() {
  thread_local const LONGLONG word = [] {
    FILETIME started{};
    FILETIME unused{};
    GetThreadTimes(GetCurrentThread(), &started, &unused, &unused, &unused);
    return static_cast<LONGLONG>((static_cast<std::uint64_t>(GetCurrentThreadId()) << 32) |
                                 started.dwLowDateTime) &
           ~waitedFor;
  }();
  return word;
}

// Whether the thread of `word` has ended (or its id now names a thread started since).
bool holderDied(LONGLONG word) {
  const auto id = static_cast<DWORD>(static_cast<std::uint64_t>(word) >> 32);
  // The limited right alone, which a thread of this user grants whatever its integrity level: a
  // thread that refuses it is another user's, so its id was taken over and the holder is gone.
  const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_PARAMETER || error == ERROR_ACCESS_DENIED;
  }
  DWORD exitCode = 0;
  bool died = GetExitCodeThread(thread, &exitCode) && exitCode != STILL_ACTIVE;
  FILETIME started{};
  FILETIME unused{};
  if (!died && GetThreadTimes(thread, &started, &unused, &unused, &unused)) {
    died = (started.dwLowDateTime & ~static_cast<DWORD>(waitedFor)) != static_cast<DWORD>(word);
  }
  CloseHandle(thread);
  return died;
}

}  // namespace

FeedShare::~FeedShare() {
  if (feed_ != nullptr) {
    UnmapViewOfFile(const_cast<SharedFeed*>(feed_));
  }
  for (const HANDLE object : {section_, wake_}) {
    if (object != nullptr) {
      CloseHandle(object);
    }
  }
}

// The section and the event live in the session's own namespace, named after the user (or the
// machine) and the key. HKEY_CURRENT_USER is the user's in every session, but an object in the
// global namespace could be made first by another user, with rights of that user's choosing, and
// then hold or change this user's lock and positions; so sessions of one user (a scheduled task in
// session 0 beside the desktop) keep apart locks and positions of the same key.
void FeedShare::open() {
  if (ready_.load(std::memory_order_acquire)) {
    return;
  }
  const std::lock_guard<std::mutex> guard(opening_);
  if (ready_.load(std::memory_order_relaxed)) {
    return;
  }
  const std::wstring owner =
      keys_.hive() == RegistryHive::currentUser ? userSid(keys_) : L"machine";
  const wchar_t* const space = L"Local\\";
  section_ =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedFeed),
                         objectName(space, owner, "shared", keys_.key()).c_str());
  if (section_ == nullptr) {
    keys_.failFeed("make the shared state", GetLastError());
  }
  wake_ =
      CreateEventW(nullptr, FALSE, FALSE, objectName(space, owner, "wake", keys_.key()).c_str());
  if (wake_ == nullptr) {
    keys_.failFeed("make the lock", GetLastError());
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
  volatile SharedFeed& feed = state();
  const LONGLONG me = holderWord();
  const LONGLONG held = InterlockedCompareExchange64(&feed.holder, me, 0);
  if (held == 0) {
    return false;
  }
  if ((held & ~waitedFor) == me) {
    throw StoreError("persist: a thread that holds the lock of the change feed of " +
                     keys_.fullName(Place::root) + " took it again");
  }
  return lockContended(me);
}

// Waits on the wake event for a holder to let go. A holder that died never does: after each wait
// that timed out, the holder is looked at, and the lock taken from a dead one.
bool FeedShare::lockContended(LONGLONG me) {
  volatile SharedFeed& feed = state();
  constexpr DWORD lookAtTheHolderEvery = 50;  // ms
  bool timedOut = false;
  for (;;) {
    const LONGLONG held = InterlockedCompareExchange64(&feed.holder, me | waitedFor, 0);
    if (held == 0) {
      return false;
    }
    if (timedOut && holderDied(held & ~waitedFor) &&
        InterlockedCompareExchange64(&feed.holder, me | waitedFor, held) == held) {
      return true;
    }
    if ((held & waitedFor) == 0 &&
        InterlockedCompareExchange64(&feed.holder, held | waitedFor, held) != held) {
      continue;  // the lock changed hands meanwhile
    }
    const DWORD waited = WaitForSingleObject(wake_, lookAtTheHolderEvery);
    if (waited == WAIT_FAILED) {
      keys_.failFeed("wait for the lock", GetLastError());
    }
    timedOut = waited == WAIT_TIMEOUT;
  }
}

void FeedShare::unlock() {
  if ((InterlockedExchange64(&state().holder, 0) & waitedFor) != 0) {
    SetEvent(wake_);
  }
}

}  // namespace persist
