// Resource: registration tracking and forwarding to the process-wide store.
#include "persist/Resource.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "persist/store.h"

namespace persist {
namespace {

// The owner of the process-wide store, and a plain pointer to it for the hot paths, which must
// not queue behind a lock.
struct ActiveStore {
  std::mutex mutex;
  std::shared_ptr<Store> owner = storeFromEnvironment();  // until useStore chooses another
  std::atomic<Store*> pointer{owner.get()};
  std::atomic<bool> registered{false};
  std::string client;  // the registered client's name, while one is registered
};

ActiveStore& active() {
  static ActiveStore instance;
  return instance;
}

// Gets and sets are served whether or not a client is registered: a client may disconnect on
// one thread while its other threads are still inside a get or set, and that is allowed.
Store& servingStore() { return *active().pointer.load(std::memory_order_acquire); }

}  // namespace

std::shared_ptr<Store> useStore(std::shared_ptr<Store> store) {
  if (store == nullptr) {
    throw std::invalid_argument("persist: useStore needs a store");
  }
  ActiveStore& state = active();
  const std::lock_guard<std::mutex> guard(state.mutex);
  state.pointer.store(store.get(), std::memory_order_release);
  return std::exchange(state.owner, std::move(store));
}

std::shared_ptr<Store> currentStore() {
  ActiveStore& state = active();
  const std::lock_guard<std::mutex> guard(state.mutex);
  return state.owner;
}

bool clientRegistered() { return active().registered.load(std::memory_order_acquire); }

}  // namespace persist

// The name comes by value: that is the call's signature, which its callers are built against.
void Resource::RegisterPersistClient(
    std::string name) {  // NOLINT(performance-unnecessary-value-param)
  persist::ActiveStore& state = persist::active();
  const std::lock_guard<std::mutex> guard(state.mutex);
  // The same name again is accepted: a client library that was unloaded with its registration
  // in force and then loaded again registers anew.
  if (state.registered.load() && state.client != name) {
    throw std::logic_error("persist: the store client '" + state.client +
                           "' is registered already");
  }
  state.owner->registerClient(name);
  state.client = name;
  state.registered.store(true, std::memory_order_release);
}

void Resource::UnregisterPersistClient() {
  persist::ActiveStore& state = persist::active();
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.registered.load()) {
    throw std::logic_error("persist: unregistering while no store client is registered");
  }
  state.owner->unregisterClient();
  state.client.clear();
  state.registered.store(false, std::memory_order_release);
}

std::string Resource::getStringAttributeByPathUnconverted(const std::string& path, bool& found) {
  return persist::servingStore().get(persist::Kind::plain, path, found);
}

std::string Resource::getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                                bool& found) {
  return persist::servingStore().get(persist::Kind::secret, path, found);
}

bool Resource::setStringAttributeByPathUnconverted(const std::string& path,
                                                   const std::string& value) {
  return persist::servingStore().set(persist::Kind::plain, path, value);
}

bool Resource::setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                         const std::string& value) {
  return persist::servingStore().set(persist::Kind::secret, path, value);
}
