// The turn of a store's writers.
#include "writer_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "persist/sqlite_store.h"

namespace persist {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* lockWhat = "the store's lock file";
constexpr off_t turnByte = 0;  // locked by the writer whose turn it is
// The place of ticket T in the queue is the byte at 16 + T, locked by its writer from drawing the
// ticket to the end of its turn.
constexpr off_t firstPlace = 16;
constexpr off_t noPlace = -1;
constexpr off_t sharedSize = sizeof(WriterLock::Shared);
// How long a writer goes on taking turns while others queue. A process that waited has lost its
// caches to others, so its first turns are slower than later ones: a few turns in a row keep
// that cost to a small share, while every writer still waits for the others' runs alone.
constexpr std::chrono::milliseconds longestRun{5};
// The longest sleep between two tries: how long a writer killed in its turn delays the next.
constexpr std::chrono::milliseconds longestSleep{10};
constexpr std::chrono::milliseconds defaultBusyTimeout{30000};
constexpr long longestBusyTimeout = 3600000;

off_t placeOf(std::uint32_t ticket) { return firstPlace + static_cast<off_t>(ticket); }

// A lock of `type` on the `length` bytes from `at` (0: to the end).
struct flock range(int type, off_t at, off_t length) {
  struct flock lock {};
  lock.l_type = static_cast<decltype(lock.l_type)>(type);
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = length;
  return lock;
}

std::chrono::milliseconds busyTimeoutSetting() {
  const char* text = std::getenv(busyTimeoutVariable);
  if (text == nullptr) {
    return defaultBusyTimeout;
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Digits alone: strtol also takes a sign and leading spaces.
  const bool digits = *text >= '0' && *text <= '9' && *end == '\0';
  if (!digits || errno != 0 || value <= 0 || value > longestBusyTimeout) {
    throw StoreError(std::string("persist: ") + busyTimeoutVariable +
                     " must be a number of milliseconds from 1 to " +
                     std::to_string(longestBusyTimeout) + ", not '" + printable(text) + "'");
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

std::chrono::milliseconds busyTimeout() {
  static const std::chrono::milliseconds timeout = busyTimeoutSetting();
  return timeout;
}

WriterLock::WriterLock(const OwnerFolder& folder, const std::string& entry)
    : name_(folder.pathOf(entry)) {
  const OwnerFile file = openOwnerFile(folder, entry, lockWhat);
  descriptor_ = file.descriptor;
  try {
    // The words must lie within the file: a mapped page past its end cannot be touched.
    if (file.status.st_size < sharedSize && ::ftruncate(descriptor_, sharedSize) != 0) {
      const std::string error = systemError();
      throw StoreError("persist: cannot prepare " + std::string(lockWhat) + " " + printable(name_) +
                       ": " + error);
    }
    void* shared = ::mmap(nullptr, sharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_, 0);
    if (shared == MAP_FAILED) {
      const std::string error = systemError();
      throw StoreError("persist: cannot map " + std::string(lockWhat) + " " + printable(name_) +
                       ": " + error);
    }
    shared_ = static_cast<Shared*>(shared);
  } catch (...) {
    ::close(descriptor_);
    throw;
  }
}

void WriterLock::check(const OwnerFolder& folder, const std::string& entry) {
  struct stat status {};
  if (entryStatus(folder, entry, lockWhat, status)) {
    requireOwnerFile(status, folder.pathOf(entry), lockWhat);
  }
}

WriterLock::~WriterLock() {
  ::munmap(shared_, sharedSize);
  ::close(descriptor_);  // drops the locks of this descriptor alone
}

void WriterLock::take() {
  // A writer goes on taking turns while no one queues, and for longestRun once someone does.
  const auto now = Clock::now();
  if (now - runStart_ >= longestRun && !othersQueue()) {
    runStart_ = now;
  }
  if (now - runStart_ < longestRun && tryLock(turnByte)) {
    return;
  }
  // In the queue, the writer of the ticket before this one goes first: its place is free once
  // its turn has ended, or it gave up, or it died.
  const auto deadline = now + busyTimeout();
  const std::uint32_t ticket = __atomic_fetch_add(&shared_->tickets, 1U, __ATOMIC_SEQ_CST);
  place_ = tryLock(placeOf(ticket)) ? placeOf(ticket) : noPlace;
  const off_t before = placeOf(ticket - 1U);
  try {
    for (;;) {
      const std::uint32_t seen = __atomic_load_n(&shared_->releases, __ATOMIC_SEQ_CST);
      if (!heldByOthers(before, 1) && tryLock(turnByte)) {
        break;
      }
      const auto then = Clock::now();
      if (then >= deadline) {
        throw StoreError("persist: cannot write: the writers before this one have held " +
                         std::string(lockWhat) + " " + printable(name_) + " for longer than " +
                         std::to_string(busyTimeout().count()) + " ms (" + busyTimeoutVariable +
                         "); nothing was written");
      }
      sleepUntilReleased(seen, std::min<Clock::duration>(longestSleep, deadline - then));
    }
  } catch (...) {
    leavePlace();
    throw;
  }
  runStart_ = Clock::now();
}

void WriterLock::release() noexcept {
  unlock(turnByte);
  leavePlace();
  __atomic_add_fetch(&shared_->releases, 1U, __ATOMIC_SEQ_CST);
  ::syscall(SYS_futex, &shared_->releases, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void WriterLock::leavePlace() noexcept {
  if (place_ != noPlace) {
    unlock(place_);
    place_ = noPlace;
  }
}

// Locks byte `at` unless another descriptor holds a lock there.
bool WriterLock::tryLock(off_t at) const {
  struct flock lock = range(F_WRLCK, at, 1);
  if (::fcntl(descriptor_, F_OFD_SETLK, &lock) == 0) {
    return true;
  }
  if (errno == EAGAIN || errno == EACCES) {
    return false;
  }
  const std::string error = systemError();
  throw StoreError("persist: cannot lock " + std::string(lockWhat) + " " + printable(name_) + ": " +
                   error);
}

void WriterLock::unlock(off_t at) const noexcept {
  struct flock lock = range(F_UNLCK, at, 1);
  ::fcntl(descriptor_, F_OFD_SETLK, &lock);
}

// Whether another descriptor holds a lock on the `length` bytes from `at` (0: to the end).
bool WriterLock::heldByOthers(off_t at, off_t length) const {
  struct flock lock = range(F_WRLCK, at, length);
  return ::fcntl(descriptor_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Whether a writer of another descriptor waits in the queue.
bool WriterLock::othersQueue() const { return heldByOthers(firstPlace, 0); }

// Sleeps until the count of ended turns is no longer `seen`, or for `longest`.
void WriterLock::sleepUntilReleased(std::uint32_t seen, Clock::duration longest) const {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(longest).count();
  const timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
  ::syscall(SYS_futex, &shared_->releases, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

}  // namespace persist
