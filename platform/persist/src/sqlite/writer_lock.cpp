// The turn of a store's writers.
#include "writer_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "persist/sqlite_store.h"

namespace persist {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* lockWhat = "the store's lock file";
constexpr off_t turnByte = 0;    // locked by the writer whose turn it is
constexpr off_t ticketByte = 1;  // locked by a writer while it draws a ticket
// The place of ticket T in the queue is the byte at 16 + T, locked by its writer from drawing the
// ticket to the end of its turn.
constexpr off_t firstPlace = 16;
constexpr off_t noPlace = -1;
// What the file holds: the count of tickets drawn, in the byte order of the machine. The word that
// wakes waiting writers is a touch of the file's times, which the waiters' watch hears apart from
// the writes of the count, so that writers drawing tickets are not taken for a turn that moves.
constexpr off_t ticketsAt = 4;
// How many turns a writer goes on taking while others queue. A process that waited has lost its
// caches to others, so its first turn is slower than later ones: a few turns in a row keep that
// cost to a small share. A run counted in turns, not in time, keeps a writer's wait for the
// others' runs a like number of commits whatever a commit costs on its disk.
constexpr unsigned turnsInARun = 12;
// A writer that writes now and then keeps its run this long at most, so that it does not cut in
// before those that queue, turn after turn, for as long as it writes.
constexpr std::chrono::milliseconds longestRun{20};
// The longest sleep between two looks: how long a writer killed in its turn, one that ended its
// run without a word (it had no more to write), or a word that could not be given delays the
// next.
constexpr std::chrono::milliseconds longestSleep{2};
// A turn that lies free this long while the writer before waits has not been handed over: that
// writer is stopped or paused, and the next one goes. A hand-over takes well under a millisecond,
// but a busy machine can leave a woken writer unscheduled for tens of milliseconds, and passing
// it over then would serve the queue out of order.
constexpr std::chrono::milliseconds passOverAfter{100};
// How long a writer tries for the count of tickets, held for two system calls at a time; once
// past, its holder is stopped and the writer queues without a place.
constexpr std::chrono::milliseconds longestTicketWait{2};
constexpr std::chrono::microseconds ticketRetry{20};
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

timespec timespecOf(Clock::duration duration) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return timespec{static_cast<time_t>(nanoseconds / 1000000000),
                  static_cast<long>(nanoseconds % 1000000000)};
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

WriterLock::WriterLock(const OwnerFolder& folder, std::string entry)
    : folder_(folder), entry_(std::move(entry)), name_(folder.pathOf(entry_)) {
  open();
}

void WriterLock::check(const OwnerFolder& folder, const std::string& entry) {
  struct stat status {};
  if (entryStatus(folder, entry, lockWhat, status)) {
    requireOwnerFile(status, folder.pathOf(entry), lockWhat);
  }
}

WriterLock::~WriterLock() { close(); }

void WriterLock::open() {
  const OwnerFile file = openOwnerFile(folder_, entry_, lockWhat);
  descriptor_ = file.descriptor;
  device_ = file.status.st_dev;
  inode_ = file.status.st_ino;
}

void WriterLock::close() noexcept {
  if (watch_ >= 0) {
    ::close(watch_);
    watch_ = -1;
  }
  watchless_ = false;
  if (descriptor_ >= 0) {
    ::close(descriptor_);  // drops the locks of this descriptor alone
    descriptor_ = -1;
  }
}

// Opens the file again if its name leads elsewhere now (it was deleted, or replaced), so that this
// writer queues with the writers that open it from now on. Called between turns, holding nothing.
void WriterLock::followName() {
  struct stat status {};
  if (descriptor_ >= 0 &&
      ::fstatat(folder_.descriptor(), entry_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == device_ && status.st_ino == inode_) {
    return;
  }
  close();
  open();
}

void WriterLock::take() {
  followName();
  // A writer goes on taking turns while no one queues, and for the rest of its run once someone
  // does.
  const auto now = Clock::now();
  if (runEnded(now) && !othersQueue()) {
    runStart_ = now;
    turnsTaken_ = 0;
  }
  if (!runEnded(now) && tryLock(turnByte)) {
    ++turnsTaken_;
    return;
  }
  // In the queue, the writer of the ticket before this one goes first: its place is free once
  // its turn has ended, or it gave up, or it died.
  const auto deadline = now + busyTimeout();
  const std::optional<std::uint32_t> ticket = drawTicket();
  place_ = ticket && tryLock(placeOf(*ticket)) ? placeOf(*ticket) : noPlace;
  const off_t before = ticket ? placeOf(*ticket - 1U) : noPlace;
  try {
    drainWords();                  // its own, and those before it queued
    auto lastMove = Clock::now();  // when a turn was last seen held, or heard to end
    for (;;) {
      const auto then = Clock::now();
      const bool mayGo =
          before == noPlace || then - lastMove >= passOverAfter || !heldByOthers(before, 1);
      if (mayGo && tryLock(turnByte)) {
        break;
      }
      if (mayGo || heldByOthers(turnByte, 1)) {
        lastMove = then;  // a writer holds the turn
      }
      if (then >= deadline) {
        throw StoreError("persist: cannot write: the writers before this one have held " +
                         std::string(lockWhat) + " " + printable(name_) + " for longer than " +
                         std::to_string(busyTimeout().count()) + " ms (" + busyTimeoutVariable +
                         "); nothing was written");
      }
      if (waitForWord(std::min<Clock::duration>(longestSleep, deadline - then))) {
        lastMove = Clock::now();
      }
    }
  } catch (...) {
    leavePlace();
    throw;
  }
  runStart_ = Clock::now();
  turnsTaken_ = 1;
}

bool WriterLock::runEnded(Clock::time_point now) const {
  return turnsTaken_ >= turnsInARun || now - runStart_ >= longestRun;
}

void WriterLock::release() noexcept {
  unlock(turnByte);
  leavePlace();
  // A writer within its run takes the next turn at once: a word would only wake the others to
  // find the turn taken, or to take it from between two of its turns, cutting its run short.
  if (runEnded(Clock::now()) && othersQueue()) {
    // A word that cannot be given leaves the waiters to look again a little later.
    ::futimens(descriptor_, nullptr);
  }
}

void WriterLock::leavePlace() noexcept {
  if (place_ != noPlace) {
    unlock(place_);
    place_ = noPlace;
  }
}

// The next ticket of the count in the file, or none if the count is held too long. A count that
// was cut short reads as 0, and one that cannot be written orders later writers less well:
// neither gives anyone a turn.
std::optional<std::uint32_t> WriterLock::drawTicket() {
  const auto giveUp = Clock::now() + longestTicketWait;
  while (!tryLock(ticketByte)) {
    if (Clock::now() >= giveUp) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(ticketRetry);
  }
  std::uint32_t ticket = 0;
  if (::pread(descriptor_, &ticket, sizeof ticket, ticketsAt) != sizeof ticket) {
    ticket = 0;
  }
  const std::uint32_t next = ticket + 1U;
  const ssize_t written = ::pwrite(descriptor_, &next, sizeof next, ticketsAt);
  static_cast<void>(written);
  unlock(ticketByte);
  return ticket;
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

// Waits up to `longest` for the word of a writer that ended its run; true if one came. The watch
// hears the open file, not its name.
bool WriterLock::waitForWord(Clock::duration longest) {
  if (watch_ < 0 && !watchless_) {
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string file = "/proc/self/fd/" + std::to_string(descriptor_);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, file.c_str(), IN_ATTRIB) < 0) {
      ::close(watch_);
      watch_ = -1;
    }
    watchless_ = watch_ < 0;
  }
  const timespec timeout = timespecOf(longest);
  if (watch_ < 0) {
    ::nanosleep(&timeout, nullptr);
    return false;
  }
  pollfd waiting{watch_, POLLIN, 0};
  if (::ppoll(&waiting, 1, &timeout, nullptr) <= 0) {
    return false;
  }
  drainWords();
  return true;
}

// Takes the words heard so far out of the watch.
void WriterLock::drainWords() const noexcept {
  if (watch_ >= 0) {
    alignas(inotify_event) char events[4096];
    while (::read(watch_, events, sizeof events) > 0) {
    }
  }
}

}  // namespace persist
