// Each thread keeps a note of the connections it holds; the store owns them. A thread that ends
// gives its connections back, for the next new thread; a store that closes closes them all.
#include "thread_connections.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "persist/store.h"

namespace persist {

struct ThreadConnections::Shared {
  Shared(std::string name, bool isLayer) : fileName(std::move(name)), layer(isLayer) {}

  // Every member below is guarded by the mutex, but the connections themselves: each is used by
  // the thread it is lent to alone.
  std::mutex mutex;
  std::string fileName;
  bool layer;
  std::unique_ptr<DatabaseFile> file;  // outlives the connections below
  std::vector<std::unique_ptr<Connection>> all;
  std::vector<Connection*> idle;  // lent to no living thread
  Connection* writer = nullptr;   // the group commits'

  void giveBack(Connection* connection) noexcept {
    const std::lock_guard<std::mutex> guard(mutex);
    try {
      idle.push_back(connection);
    } catch (...) {  // kept open, unused, until the store closes
    }
  }
};

namespace {

std::atomic<std::uint64_t> lastId{0};

// A thread's connections of every store it uses; given back when the thread ends.
struct Held {
  std::uint64_t store;
  std::weak_ptr<ThreadConnections::Shared> owner;
  Connection* connection;
  std::unique_ptr<ValueCache> values;  // where a new note of another store cannot move it
};

// Set once the thread's notes are gone; a plain flag, so that it outlives them.
thread_local bool notesGone = false;

struct HeldByThread {
  std::vector<Held> held;
  ~HeldByThread() {
    for (Held& one : held) {
      if (const auto owner = one.owner.lock()) {
        owner->giveBack(one.connection);
      }
    }
    notesGone = true;
  }
};

thread_local HeldByThread heldByThread;

}  // namespace

ThreadConnections::ThreadConnections(std::string file, bool layer)
    : shared_(std::make_shared<Shared>(std::move(file), layer)), id_(++lastId) {}

ThreadConnections::~ThreadConnections() = default;

DatabaseFile& ThreadConnections::file() {
  const std::lock_guard<std::mutex> guard(shared_->mutex);
  if (shared_->file == nullptr) {
    shared_->file = std::make_unique<DatabaseFile>(shared_->fileName, shared_->layer);
  }
  return *shared_->file;
}

ThreadConnections::Mine ThreadConnections::mine() {
  // The destructor of a thread-local object of the caller's may run after the notes' own.
  if (notesGone) {
    throw StoreError(
        "persist: the durable store cannot be used by a thread that is ending once it has given "
        "back its connections");
  }
  std::vector<Held>& held = heldByThread.held;
  for (const Held& one : held) {
    if (one.store == id_) {
      return {*one.connection, *one.values};
    }
  }
  // The thread's first call: notes of closed stores go, and an idle connection is taken over
  // or a new one opened.
  held.erase(
      std::remove_if(held.begin(), held.end(), [](const Held& one) { return one.owner.expired(); }),
      held.end());
  held.reserve(held.size() + 1);
  auto values = std::make_unique<ValueCache>();
  Connection& connection = unused();
  held.push_back({id_, shared_, &connection, std::move(values)});
  return {connection, *held.back().values};
}

Connection& ThreadConnections::writer() {
  {
    const std::lock_guard<std::mutex> guard(shared_->mutex);
    if (shared_->writer != nullptr) {
      return *shared_->writer;
    }
  }
  Connection& connection = unused();
  const std::lock_guard<std::mutex> guard(shared_->mutex);
  shared_->writer = &connection;
  return connection;
}

Connection& ThreadConnections::unused() {
  {
    const std::lock_guard<std::mutex> guard(shared_->mutex);
    if (!shared_->idle.empty()) {
      Connection* connection = shared_->idle.back();
      shared_->idle.pop_back();
      return *connection;
    }
  }
  auto opened = std::make_unique<Connection>(file());
  const std::lock_guard<std::mutex> guard(shared_->mutex);
  shared_->all.push_back(std::move(opened));
  return *shared_->all.back();
}

}  // namespace persist
