// The durable store on SQLite.
#include "persist/sqlite_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "group_commit.h"
#include "owner_files.h"
#include "secret_box.h"
#include "sqlite_connection.h"
#include "store_key.h"
#include "thread_connections.h"
#include "value_cache.h"

namespace persist {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// $XDG_<kind>_HOME, else ~/<fallback>, as the XDG base directory rules say.
std::string userFolder(const char* variable, const char* fallback) {
  std::string folder = environment(variable);
  if (!folder.empty() && folder.front() == '/') {
    return folder;
  }
  const std::string home = environment("HOME");
  if (home.empty()) {
    throw StoreError(std::string("persist: neither ") + variable +
                     " nor HOME is set, so the store has no place");
  }
  return home + "/" + fallback;
}

}  // namespace

SqliteLocation SqliteLocation::fromEnvironment() {
  SqliteLocation location;
  // A setting that is present but empty stays empty, and the store refuses it: it is a mistake,
  // not a request for the default.
  const char* database = std::getenv(storeVariable);
  location.database = database != nullptr
                          ? database
                          : userFolder("XDG_DATA_HOME", ".local/share") + "/vimo/attributes.db";
  const char* keyFile = std::getenv(keyFileVariable);
  location.keyFile =
      keyFile != nullptr ? keyFile : userFolder("XDG_CONFIG_HOME", ".config") + "/vimo/secret.key";
  return location;
}

// Hidden, with all it holds: nothing of it belongs to the library's interface.
struct PERSIST_NO_EXPORT SqliteStore::Impl {
  // The files, made absolute once, against the working folder of the first call; a layer has no
  // key file.
  const SqliteLocation& files() {
    const std::lock_guard<std::mutex> guard(filesMutex);
    if (resolved.database.empty()) {
      resolved = {absolutePath(location.database, "the store's file"),
                  location.layer ? "" : absolutePath(location.keyFile, "the key file"),
                  location.layer};
    }
    return resolved;
  }

  // Whether this is a layer whose file is not made yet (missing, or empty as its maker has just
  // created it): its reads find nothing and make nothing, and its first write makes it. Its
  // folders are held to the rules all the same, and an empty file that breaks them is left for
  // the connections to refuse. Once its file was found, the connections watch it as a store's do.
  bool layerAbsent() {
    if (!location.layer || layerFound.load(std::memory_order_acquire)) {
      return false;
    }
    const std::string& file = files().database;
    const std::unique_ptr<OwnerFolder> folder = OwnerFolder::open(file, "the layer", false, false);
    struct stat status {};
    if (folder == nullptr || !entryStatus(*folder, entryOf(file), "the layer", status) ||
        (status.st_size == 0 && trustedFileFault(status).empty())) {
      return true;
    }
    layerFound.store(true, std::memory_order_release);
    return false;
  }

  // Whether a read of `kind` finds nothing without looking: a layer's secret, or anything of a
  // layer not made yet.
  bool findsNothing(Kind kind) { return (kind == Kind::secret && location.layer) || layerAbsent(); }

  // Refuses a write that a layer cannot take: a secret, which stays in the user's own store, or
  // one by a process that may only read the layer's file. Nothing is written.
  void requireLayerWrite(bool secret) {
    if (!location.layer) {
      return;
    }
    if (secret) {
      throw StoreError("persist: the layer " + printable(files().database) +
                       " keeps no secrets: secrets stay in the user's own store; nothing was "
                       "written");
    }
    if (!threadConnections().file().writable()) {
      throw StoreError("persist: the layer " + printable(files().database) +
                       " belongs to another user: this one may read it, not write it; nothing "
                       "was written");
    }
  }

  // The connections to the store's file. Made once and then only read, so that threads share no
  // lock to reach their own.
  ThreadConnections& threadConnections() {
    ThreadConnections* made = madeConnections.load(std::memory_order_acquire);
    if (made == nullptr) {
      const std::lock_guard<std::mutex> guard(databaseMutex);
      if (connections == nullptr) {
        connections = std::make_unique<ThreadConnections>(files().database, location.layer);
        madeConnections.store(connections.get(), std::memory_order_release);
      }
      made = connections.get();
    }
    return *made;
  }

  // This thread's connection to the store's file; the first call makes and checks the file.
  ThreadConnections::Mine reader() { return threadConnections().mine(); }

  Connection& connection() { return reader().connection; }

  // A plain value is answered from the values the thread read, checked against the log's
  // version. A version that differs from the one they were checked under sends them to the
  // feed, which drops those changed since; its query begins after the look at the version, so it
  // sees that version or a newer one. A read begins after the look as well, and what it reads is
  // kept only while the values are at the version looked at: a commit after it changes the
  // version, and the next check drops the value if the commit changed it.
  std::string getPlain(const std::string& path, bool& found) {
    const ThreadConnections::Mine mine = reader();
    mine.connection.requireOwnFile();  // a file put in its place leaves the version as it was
    const std::optional<LogVersion> version = mine.connection.logVersion();
    if (version) {
      if (mine.values.empty()) {
        // Nothing to drop, so no query of the feed: a process that reads once and exits would
        // prepare and run it for nothing.
        mine.values.moveEmptyTo(*version);
      } else if (!mine.values.isAt(*version)) {
        mine.values.moveTo(*version, mine.connection.changedPlainPaths(mine.values.position(),
                                                                       mine.values.mostChecked()));
      }
      if (const Found* kept = mine.values.find(path, *version)) {
        found = kept->found;
        return kept->value;
      }
    }
    Found read;
    read.found = mine.connection.get(Kind::plain, path, read.value);
    if (version) {
      mine.values.keep(path, *version, read);
    }
    found = read.found;
    return std::move(read.value);
  }

  // A read where the disk has no room for the log's index in the -shm file (one that no process
  // has open): made through a connection of its own that keeps the index in memory and holds the
  // file while it reads, so that reads of an existing store go on when the disk is full.
  // Two such reads at once would each hold the file's shared lock while waiting for the other's
  // to go: one that meets another lets go of the file and tries again after a while of its own,
  // until the busy timeout.
  template <typename Read>
  auto readAlone(Read read) {
    const auto deadline = std::chrono::steady_clock::now() + busyTimeout();
    thread_local std::minstd_rand pauses(static_cast<std::minstd_rand::result_type>(
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    for (;;) {
      try {
        Connection alone(threadConnections().file(), Connection::Sharing::alone);
        return read(alone);
      } catch (const Busy&) {
        if (std::chrono::steady_clock::now() >= deadline) {
          throw;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + pauses() % 4000));
      }
    }
  }

  // A read through this thread's connection, or alone where the disk is full.
  template <typename Read>
  auto readEvenWhenFull(Read read) {
    try {
      return read(connection());
    } catch (const DiskFull&) {
      return readAlone(read);
    }
  }

  // The key that opens the secrets `connection` reads.
  const SecretBox& keyToOpen(Connection& connection) {
    return storeKey.known(connection.keyCheck());
  }

  // The key that seals a secret written through `connection`, inside its write transaction. A
  // store knows its key by a check value; a new key is made only for a store without secrets.
  const SecretBox& keyToSeal(Connection& connection) {
    if (const auto check = connection.keyCheck()) {
      return storeKey.known(check);
    }
    const SecretBox* box = nullptr;
    if (const auto secret = connection.anySecret()) {  // sealed before keys were recorded
      box = &storeKey.known(std::nullopt);
      if (!box->opens(secret->first, secret->second)) {
        storeKey.ofAnotherStore();
      }
    } else {
      box = &storeKey.existingOrNew();
    }
    connection.recordKeyCheck(box->check());
    return *box;
  }

  // A failure to find the key that seals a group's secrets: the secrets fail with it, and the
  // group's plain writes are committed without them.
  struct SealingRefused {
    std::exception_ptr error;
  };

  // The key that seals the secrets of a group, on disk before the first of them is acknowledged.
  const SecretBox& sealingKey(Connection& connection) {
    try {
      const SecretBox& box = keyToSeal(connection);
      if (!keyDurable) {
        SecretBox::makeDurable(storeKey.file());
        keyDurable = true;
      }
      return box;
    } catch (...) {
      throw SealingRefused{std::current_exception()};
    }
  }

  // Whether a write needs the key: it seals a secret, or compares one.
  static bool seals(const PendingWrite& write) {
    if (write.batch == nullptr) {
      return write.kind == Kind::secret && !write.removal;
    }
    return std::any_of(write.batch->begin(), write.batch->end(), [](const Write& one) {
      return one.kind == Kind::secret && one.value.has_value();
    });
  }

  // The key of the group's secrets, found on the first use.
  const SecretBox& boxFor(Connection& connection, const SecretBox** box) {
    if (*box == nullptr) {
      *box = &sealingKey(connection);
    }
    return **box;
  }

  // Whether the attribute holds what a compare-and-set expects. A secret is compared opened; one
  // that does not open fails the write as a refused key does.
  bool conditionHolds(Connection& connection, const PendingWrite& write, const SecretBox** box) {
    std::string stored;
    const bool found = connection.get(write.kind, write.path, stored);
    const std::optional<std::string>& expected = *write.condition;
    if (!found || !expected) {
      return found == expected.has_value();
    }
    if (write.kind != Kind::secret) {
      return stored == *expected;
    }
    const SecretBox& key = boxFor(connection, box);
    try {
      return key.open(write.path, stored) == *expected;
    } catch (...) {
      throw SealingRefused{std::current_exception()};
    }
  }

  // Sets, or removes when `value` is null, in the transaction; true if the store changed.
  bool change(Connection& connection, Kind kind, const std::string& path, const std::string* value,
              const SecretBox** box) {
    if (value == nullptr) {
      return connection.remove(kind, path);
    }
    connection.set(kind, path,
                   kind == Kind::secret ? boxFor(connection, box).seal(path, *value) : *value);
    return true;
  }

  // Makes `write` in the transaction `connection` is in, each change in the feed. A secret is
  // sealed with `*box`, found on its first use; without `box`, a write that seals is left out.
  void apply(Connection& connection, PendingWrite& write, const SecretBox** box) {
    write.changed = false;
    write.removed = 0;
    if (write.compacts || (box == nullptr && seals(write))) {
      return;
    }
    if (write.condition != nullptr) {
      write.held = conditionHolds(connection, write, box);
      if (!write.held) {
        return;
      }
    }
    if (write.batch == nullptr) {
      write.changed =
          change(connection, write.kind, write.path, write.removal ? nullptr : &write.value, box);
      write.removed = write.removal && write.changed ? 1U : 0U;
      return;
    }
    for (const Write& one : *write.batch) {
      const bool changed =
          change(connection, one.kind, one.path, one.value ? &*one.value : nullptr, box);
      write.changed = write.changed || changed;
      if (!one.value && changed) {
        ++write.removed;
      }
    }
  }

  // The commit of one group, made by its leader while the group arrives; one at a time.
  struct Committer final : GroupCommit::Committer {
    explicit Committer(Impl& store) : impl(store) {}

    void begin() noexcept override {
      try {
        ThreadConnections& all = impl.threadConnections();
        connection = &all.writer();
        DatabaseFile& file = all.file();
        file.makeDurable();
        if (WriterLock* turn = file.writers()) {
          turn->take();
          writers = turn;  // released by end() once taken
        }
        transaction.emplace(*connection);
      } catch (...) {
        failure = std::current_exception();
      }
    }

    void add(PendingWrite& write) noexcept override {
      if (failure != nullptr || refused != nullptr) {
        return;  // SQLite may have ended the transaction: end() makes the rest in a new one
      }
      try {
        impl.apply(*connection, write, &box);
      } catch (const SealingRefused& sealing) {
        refused = sealing.error;
      } catch (...) {
        failure = std::current_exception();
      }
    }

    // Commits the group; a failed commit fails every write in it. Once the key was refused, the
    // transaction is not trusted (the search for the key may have failed in SQLite): the group's
    // other writes are made again in a transaction of their own. A group that changed nothing
    // (refused secrets, removals of attributes that were not there) is rolled back: it leaves a
    // store of an older layout as it was. Then the file's free pages are given back, if the
    // commit left enough of them or the group holds a compaction.
    void end(const GroupCommit::Group& group) noexcept override {
      const auto changed = [](const PendingWrite* write) { return write->changed; };
      const auto removed = [](const PendingWrite* write) { return write->removed != 0; };
      const bool compacts = std::any_of(group.begin(), group.end(),
                                        [](const PendingWrite* write) { return write->compacts; });
      bool committed = false;
      std::uint64_t free = 0;
      try {
        if (failure == nullptr && refused != nullptr) {
          transaction.emplace(*connection);  // the first one is rolled back
          for (PendingWrite* write : group) {
            impl.apply(*connection, *write, nullptr);
          }
        }
        if (failure == nullptr && std::any_of(group.begin(), group.end(), changed)) {
          free = freeBytes();
          transaction->commit();
          committed = true;
        }
      } catch (...) {
        failure = std::current_exception();
      }
      transaction.reset();  // rolled back, unless committed
      GiveBack given;
      if (failure == nullptr && (compacts || (committed && free >= giveBackAt))) {
        given = giveBack(free);
      }
      // A removed value's bytes leave the log as well as the file, and the file takes the size
      // that giving back left it.
      if (failure == nullptr && (compacts || given.bytes != 0 ||
                                 (committed && std::any_of(group.begin(), group.end(), removed)))) {
        connection->truncateLog(compacts);
      }
      for (PendingWrite* write : group) {
        if (write->compacts) {
          write->givenBack = given.bytes;
          write->error = failure != nullptr ? failure : given.error;
        } else {
          write->error = refused != nullptr && seals(*write) ? refused : failure;
        }
      }
      connection = nullptr;
      if (writers != nullptr) {
        writers->release();
        writers = nullptr;
      }
      box = nullptr;
      failure = nullptr;
      refused = nullptr;
    }

    // The free bytes of the file in the transaction under way; 0 if they cannot be read, which
    // is no reason to fail the group's writes.
    std::uint64_t freeBytes() const noexcept {
      try {
        return connection->freeBytes();
      } catch (...) {
        return 0;
      }
    }

    struct GiveBack {
      std::uint64_t bytes = 0;
      std::exception_ptr error;  // the file kept all it held
    };

    // Gives the file's free pages back, outside the group's transaction. One that fails (a full
    // disk) is tried again by itself only once another giveBackFrom bytes are free, so that the
    // commits that follow do not each pay for a try that fails again.
    GiveBack giveBack(std::uint64_t free) noexcept {
      GiveBack given;
      try {
        given.bytes = connection->giveBackFreePages();
        giveBackAt = SqliteStore::giveBackFrom;
      } catch (...) {
        given.error = std::current_exception();
        giveBackAt = free + SqliteStore::giveBackFrom;
      }
      return given;
    }

    Impl& impl;
    std::uint64_t giveBackAt = SqliteStore::giveBackFrom;  // the free bytes a commit gives back
    Connection* connection = nullptr;                      // the leader's
    WriterLock* writers = nullptr;                         // the turn this commit holds
    std::optional<Connection::Transaction> transaction;
    const SecretBox* box = nullptr;
    std::exception_ptr failure;  // fails every write of the group
    std::exception_ptr refused;  // fails the group's secrets
  };

  // Queues a write for the next group commit and returns once it is durable; raises its error.
  void submit(PendingWrite& write) {
    writes.submit(write);
    if (write.error != nullptr) {
      std::rethrow_exception(write.error);
    }
  }

  SqliteLocation location;
  Committer committer{*this};
  GroupCommit writes{committer};
  std::mutex filesMutex;
  SqliteLocation resolved;
  std::mutex databaseMutex;
  std::unique_ptr<ThreadConnections> connections;
  std::atomic<ThreadConnections*> madeConnections{nullptr};  // connections, once made
  StoreKey storeKey{[this] {
    return StoreKey::Names{files().keyFile, files().keyFile,
                           "the store " + printable(files().database), "restore the key file"};
  }};
  bool keyDurable = false;  // the key's folders synced; used by the committing leader alone
  std::atomic<bool> layerFound{false};  // a layer's file was there once
};

SqliteStore::SqliteStore(SqliteLocation location) : impl_(std::make_unique<Impl>()) {
  impl_->location = std::move(location);
}

SqliteStore::~SqliteStore() = default;

const SqliteLocation& SqliteStore::location() const { return impl_->location; }

void SqliteStore::registerClient(const std::string&) {
  if (impl_->layerAbsent()) {
    return;  // a layer not made yet holds nothing, and is made by its first write
  }
  impl_->readEvenWhenFull([](Connection&) { return 0; });  // the store can be read, if not written
}

void SqliteStore::unregisterClient() {}

std::string SqliteStore::get(Kind kind, const std::string& path, bool& found) {
  if (impl_->findsNothing(kind)) {
    found = false;
    return {};
  }
  const auto read = [&](Connection& connection) {
    std::string stored;
    found = connection.get(kind, path, stored);
    if (!found || kind != Kind::secret) {
      return stored;
    }
    return impl_->keyToOpen(connection).open(path, stored);
  };
  if (kind != Kind::plain) {  // the thread's values are plain ones
    return impl_->readEvenWhenFull(read);
  }
  try {
    return impl_->getPlain(path, found);
  } catch (const DiskFull&) {
    return impl_->readAlone(read);
  }
}

bool SqliteStore::set(Kind kind, const std::string& path, const std::string& value) {
  impl_->requireLayerWrite(kind == Kind::secret);
  PendingWrite write(kind, path, value);
  impl_->submit(write);
  return true;
}

std::vector<std::string> SqliteStore::list(Kind kind, const std::string& prefix) {
  if (impl_->findsNothing(kind)) {
    return {};
  }
  return impl_->readEvenWhenFull(
      [&](Connection& connection) { return connection.list(kind, prefix); });
}

bool SqliteStore::remove(Kind kind, const std::string& path) {
  impl_->requireLayerWrite(kind == Kind::secret);
  const std::string none;
  PendingWrite write(kind, path, none, true);
  impl_->submit(write);
  return write.removed != 0;
}

std::size_t SqliteStore::apply(const std::vector<Write>& writes) {
  impl_->requireLayerWrite(std::any_of(writes.begin(), writes.end(),
                                       [](const Write& one) { return one.kind == Kind::secret; }));
  PendingWrite write(writes);
  impl_->submit(write);
  return write.removed;
}

bool SqliteStore::compareAndSet(Kind kind, const std::string& path,
                                const std::optional<std::string>& expected,
                                const std::string& value) {
  impl_->requireLayerWrite(kind == Kind::secret);
  PendingWrite write(kind, path, value);
  write.condition = &expected;
  impl_->submit(write);
  return write.held;
}

std::uint64_t SqliteStore::compact() {
  if (impl_->layerAbsent()) {
    return 0;  // a layer not made yet holds nothing, and is not made by this
  }
  impl_->requireLayerWrite(false);
  PendingWrite compaction{PendingWrite::Compaction{}};
  impl_->submit(compaction);
  return compaction.givenBack;
}

std::uint64_t SqliteStore::feedEnd() {
  if (impl_->layerAbsent()) {
    return 0;
  }
  return impl_->readEvenWhenFull([](Connection& connection) { return connection.feedEnd(); });
}

std::vector<Change> SqliteStore::changesAfter(std::uint64_t position, std::size_t limit,
                                              std::chrono::milliseconds wait) {
  // Other processes commit to the file without a word to this one, so the feed is polled.
  constexpr std::chrono::milliseconds pollEvery{10};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  struct Round {
    std::vector<Change> changes;
    std::uint64_t end = 0;  // the feed's newest position, read when there are no changes
  };
  for (;;) {
    const bool absent = impl_->layerAbsent();  // a layer not made yet, which may come
    Round round = absent ? Round{} : impl_->readEvenWhenFull([&](Connection& connection) {
      Round read{connection.changesAfter(position, limit), 0};
      if (read.changes.empty()) {
        read.end = connection.feedEnd();
      }
      return read;
    });
    if (!round.changes.empty()) {
      return std::move(round.changes);
    }
    if (position > round.end) {
      throw StoreError("persist: the change feed of " + printable(impl_->files().database) +
                       " has no position " + std::to_string(position) + "; its newest is " +
                       std::to_string(round.end));
    }
    // The open file still reads once its name leads elsewhere, but the processes that open the
    // store from then on reach another file, or none: once it has given every change it holds,
    // its feed ends.
    if (!absent && !impl_->threadConnections().file().isAtItsName()) {
      throw StoreError("persist: the store " + printable(impl_->files().database) +
                       " was deleted, moved or replaced while its changes were read: its name "
                       "no longer leads to the file that was read");
    }
    const auto now = std::chrono::steady_clock::now();
    if (limit == 0 || now >= deadline) {
      return {};
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pollEvery, deadline - now));
  }
}

std::vector<std::pair<std::string, std::string>> SqliteStore::places() {
  const SqliteLocation& files = impl_->files();
  if (files.layer) {
    return {{"store", files.database}};
  }
  return {{"store", files.database}, {"key file", files.keyFile}};
}

Description SqliteStore::describe() {
  Description description;
  description.batches = description.compareAndSet = description.feed = description.locks = true;
  struct stat status {};
  description.exists = ::lstat(impl_->files().database.c_str(), &status) == 0 ||
                       (errno != ENOENT && errno != ENOTDIR);
  return description;
}

}  // namespace persist
