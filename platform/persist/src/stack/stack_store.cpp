// The stack of stores: effective reads, guarded writes, and the feed of effective changes.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "persist/schema.h"
#include "persist/stack_store.h"
#include "printable.h"

namespace persist {
namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);
// Where a schema's default comes from: below every layer.
constexpr std::size_t schemaDefault = none - 1;

// How long a wait for the feed of several layers looks at the user's alone before it looks at
// the others again.
constexpr std::chrono::milliseconds feedRound{20};

std::optional<std::string> valueIn(Store& store, Kind kind, const std::string& path) {
  bool found = false;
  std::string value = store.get(kind, path, found);
  return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

}  // namespace

struct StackStore::Impl {
  std::vector<Layer> layers;
  std::string profile;
  std::shared_ptr<const Schemas> schemas;
  std::size_t user = none;
  // Whether each layer's data was seen to exist: it is looked for until then, and a layer that
  // has it keeps it (its store notices when it is gone from its place).
  std::unique_ptr<std::atomic<bool>[]> seen;
  // What each layer's store offers, looked at on the first call that needs it (a store opens
  // nothing before its first call) and then kept: it is the same for the store's life, and a look
  // may cost a system call.
  std::once_flag describing;
  std::vector<Description> described;

  const Description& offered(std::size_t index) {
    std::call_once(describing, [this] {
      for (const Layer& layer : layers) {
        described.push_back(layer.store->describe());
      }
    });
    return described[index];
  }

  // Whether layer `index` is read: the user's always where it is all there is (it makes its
  // data as it does alone); any other, and the user's beside schemas, once its data exists, so
  // that a read of a default makes no store.
  bool readable(std::size_t index) {
    if (seen[index].load(std::memory_order_relaxed)) {
      return true;
    }
    if ((layers.size() == 1 && !hasSchemas()) || layers[index].store->describe().exists) {
      seen[index].store(true, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  // Whether layer `index` (not the user's) locks `path`.
  bool locks(std::size_t index, const std::string& path) {
    const Layer& layer = layers[index];
    if (index == user || !readable(index)) {
      return false;
    }
    if (layer.locksAll) {
      return valueIn(*layer.store, Kind::plain, path).has_value();
    }
    if (!offered(index).locks) {
      return false;
    }
    for (const std::string& locked : layer.store->list(Kind::lock, "")) {
      if (!startsWith(path, locked)) {
        continue;
      }
      const std::optional<std::string> scope = valueIn(*layer.store, Kind::lock, locked);
      if (scope && (*scope == lockOfPrefix || locked == path)) {
        return true;
      }
    }
    return false;
  }

  // The highest layer that locks `path`, or none.
  std::size_t lockingLayer(const std::string& path) {
    for (std::size_t index = 0; index < layers.size(); ++index) {
      if (locks(index, path)) {
        return index;
      }
    }
    return none;
  }

  // Whether any schema is in use: files that were all left out give no rule.
  bool hasSchemas() const { return schemas && !schemas->empty(); }

  // The schema's default of `path`, if it has one.
  const AttributeSchema* defaultOf(const std::string& path) const {
    const AttributeSchema* schema = schemas ? schemas->of(path) : nullptr;
    return schema != nullptr && schema->defaultValue ? schema : nullptr;
  }

  // The value of `path` and the layer that gives or locks it (schemaDefault for a schema's
  // default, none if neither).
  std::pair<std::optional<std::string>, std::size_t> effective(const std::string& path,
                                                               bool& locked) {
    const std::size_t locking = lockingLayer(path);
    locked = locking != none;
    if (locked) {
      return {valueIn(*layers[locking].store, Kind::plain, path), locking};
    }
    for (std::size_t index = 0; index < layers.size(); ++index) {
      if (readable(index)) {
        std::optional<std::string> value = valueIn(*layers[index].store, Kind::plain, path);
        if (value) {
          return {std::move(value), index};
        }
      }
    }
    if (const AttributeSchema* schema = defaultOf(path)) {
      return {schema->defaultValue, schemaDefault};
    }
    return {std::nullopt, none};
  }

  // The paths under `prefix` that have a schema's default, each with its schema file.
  std::map<std::string, std::string> defaultsUnder(const std::string& prefix) const {
    std::map<std::string, std::string> defaults;
    if (schemas) {
      for (const AttributeSchema& schema : schemas->entries()) {
        if (!schema.prefix && schema.defaultValue && startsWith(schema.covers, prefix)) {
          defaults[schema.covers] = schema.file;
        }
      }
    }
    return defaults;
  }

  // What a write of `value` at `path` stores under the path's schema.
  std::string checked(Kind kind, const std::string& path, const std::string& value) const {
    return schemas ? schemas->checked(kind, path, value) : value;
  }

  [[noreturn]] void refuseLocked(const std::string& path, std::size_t locking) {
    throw Locked("persist: the attribute '" + printable(path) + "' is locked by the layer '" +
                 layers[locking].name + "'; nothing was written");
  }

  // Raises Locked if a write of `kind` at `path` would change a locked path.
  void requireUnlocked(Kind kind, const std::string& path) {
    if (kind == Kind::plain) {
      const std::size_t locking = lockingLayer(path);
      if (locking != none) {
        refuseLocked(path, locking);
      }
    }
  }

  // Raises Locked if a layer locks a path that starts with `prefix`, or every path under it: the
  // removal of the prefix is refused whole, whatever the user's store holds under it now.
  void requireNothingLockedUnder(const std::string& prefix) {
    const std::vector<std::map<std::string, bool>> locks = allLocks();
    for (std::size_t index = 0; index < layers.size(); ++index) {
      std::optional<std::string> locked;
      if (layers[index].locksAll && index != user && readable(index)) {
        std::vector<std::string> held = layers[index].store->list(Kind::plain, prefix);
        if (!held.empty()) {
          locked = std::move(held.front());
        }
      }
      for (const auto& [path, prefixed] : locks[index]) {
        if (!locked && (startsWith(path, prefix) || (prefixed && startsWith(prefix, path)))) {
          locked = path;
        }
      }
      if (locked) {
        throw Locked("persist: the layer '" + layers[index].name + "' locks '" +
                     printable(*locked) + "', which a removal of the prefix '" + printable(prefix) +
                     "' would reach; nothing was removed");
      }
    }
  }

  // Locks are set in a layer's own store, never through the stack.
  static void refuseLockKind(Kind kind) {
    if (kind == Kind::lock) {
      throw NotSupported(
          "persist: a lock is set in the store of the layer that holds it, not through the "
          "stack");
    }
  }

  Store& userStore() { return *layers[user].store; }

  // Every lock of every readable layer but the user's: by layer, the locked path or prefix and
  // whether it is a prefix.
  std::vector<std::map<std::string, bool>> allLocks() {
    std::vector<std::map<std::string, bool>> all(layers.size());
    for (std::size_t index = 0; index < layers.size(); ++index) {
      Store& store = *layers[index].store;
      if (index == user || layers[index].locksAll || !readable(index) || !offered(index).locks) {
        continue;
      }
      for (const std::string& locked : store.list(Kind::lock, "")) {
        const std::optional<std::string> scope = valueIn(store, Kind::lock, locked);
        if (scope) {
          all[index][locked] = *scope == lockOfPrefix;
        }
      }
    }
    return all;
  }

  // The effective plain paths under `prefix` with the layer of each.
  std::vector<std::pair<std::string, std::string>> effectiveList(const std::string& prefix) {
    std::vector<std::set<std::string>> held(layers.size());
    std::set<std::string> every;
    for (std::size_t index = 0; index < layers.size(); ++index) {
      if (readable(index)) {
        for (std::string& path : layers[index].store->list(Kind::plain, prefix)) {
          every.insert(path);
          held[index].insert(std::move(path));
        }
      }
    }
    const std::vector<std::map<std::string, bool>> locks = allLocks();
    const auto locking = [&](const std::string& path) {
      for (std::size_t index = 0; index < layers.size(); ++index) {
        if (layers[index].locksAll && index != user && held[index].count(path) != 0) {
          return index;
        }
        for (const auto& [locked, prefixed] : locks[index]) {
          if (locked == path || (prefixed && startsWith(path, locked))) {
            return index;
          }
        }
      }
      return none;
    };
    std::map<std::string, std::string> defaults;  // of the paths that no layer holds
    for (auto& [path, file] : defaultsUnder(prefix)) {
      if (every.insert(path).second) {
        defaults.emplace(path, std::move(file));
      }
    }
    std::vector<std::pair<std::string, std::string>> shown;
    for (const std::string& path : every) {
      std::size_t giving = locking(path);
      if (giving == none) {
        const auto schema = defaults.find(path);
        if (schema != defaults.end()) {
          shown.emplace_back(path, schema->second);
          continue;
        }
        for (giving = 0; held[giving].count(path) == 0; ++giving) {
        }
      }
      if (held[giving].count(path) != 0) {
        shown.emplace_back(path, layers[giving].name);
      }
    }
    return shown;
  }

  // The effective change of `path` after layer `from` changed its value, or none if that
  // change does not show: a lock of another layer, or a higher layer's value, hides it. With
  // `lockChanged`, `from` changed a lock that covers `path`, which shows unless a higher layer
  // locks the path too.
  std::optional<Change> shownChange(std::size_t from, std::uint64_t position,
                                    const std::string& path, bool lockChanged) {
    bool locked = false;
    auto [value, giving] = effective(path, locked);
    const bool shows = lockChanged ? !locked || giving >= from
                       : locked    ? giving == from
                                   : giving == none || from <= giving;
    if (!shows) {
      return std::nullopt;
    }
    Change shown;
    shown.position = position;
    shown.kind = Kind::plain;
    shown.path = path;
    shown.removed = !value;
    shown.value = value ? std::move(*value) : std::string();
    return shown;
  }

  // The effective changes that one change of layer `from` makes, added to `feed`.
  void addChanges(std::size_t from, const Change& change, StackFeed& feed) {
    const auto add = [&](Change shown) {
      feed.changes.push_back({std::move(shown), layers[from].name, feed.end});
    };
    if (change.kind == Kind::secret) {
      if (from == user) {
        add(change);
      }
      return;
    }
    if (change.kind == Kind::plain) {
      if (std::optional<Change> shown = shownChange(from, change.position, change.path, false)) {
        add(std::move(*shown));
      }
      return;
    }
    if (from == user) {
      return;  // the user's own layer sets no locks
    }
    // A lock or unlock: the paths it covers that a layer or a schema's default gives (a path
    // with neither shows no value either way), unless a higher layer locks them too. An
    // unlock's scope is gone with it, so every path under it is given as it shows.
    const bool underPrefix = change.removed || change.value == lockOfPrefix;
    std::set<std::string> covered;
    const auto cover = [&](std::string path) {
      if (underPrefix || path == change.path) {
        covered.insert(std::move(path));
      }
    };
    for (std::size_t index = 0; index < layers.size(); ++index) {
      if (readable(index)) {
        for (std::string& path : layers[index].store->list(Kind::plain, change.path)) {
          cover(std::move(path));
        }
      }
    }
    for (const auto& [path, file] : defaultsUnder(change.path)) {
      cover(path);
    }
    for (const std::string& path : covered) {
      if (std::optional<Change> shown = shownChange(from, change.position, path, true)) {
        add(std::move(*shown));
      }
    }
  }

  // The changes of layer `index` after `feed.end[index]`, added to `feed`; whether there were any.
  bool readLayer(std::size_t index, std::size_t limit, std::chrono::milliseconds wait,
                 StackFeed& feed) {
    if (!readable(index) || !offered(index).feed) {
      if (wait.count() > 0) {
        std::this_thread::sleep_for(wait);
      }
      return false;
    }
    const std::vector<Change> changes =
        layers[index].store->changesAfter(feed.end[index], limit, wait);
    for (const Change& change : changes) {
      feed.end[index] = change.position;
      addChanges(index, change, feed);
    }
    return !changes.empty();
  }
};

StackStore::StackStore(std::vector<Layer> layers, std::string profile,
                       std::shared_ptr<const Schemas> schemas)
    : impl_(std::make_unique<Impl>()) {
  std::set<std::string> names;
  for (std::size_t index = 0; index < layers.size(); ++index) {
    if (layers[index].store == nullptr || !names.insert(layers[index].name).second) {
      throw std::invalid_argument("persist: a stack's layers need a store and a name of their own");
    }
    if (layers[index].user) {
      if (impl_->user != none) {
        throw std::invalid_argument("persist: a stack has one user layer");
      }
      impl_->user = index;
    }
  }
  if (impl_->user == none) {
    throw std::invalid_argument("persist: a stack needs a user layer");
  }
  impl_->seen = std::make_unique<std::atomic<bool>[]>(layers.size());
  impl_->layers = std::move(layers);
  impl_->profile = std::move(profile);
  impl_->schemas = std::move(schemas);
}

StackStore::~StackStore() = default;

// A layer is registered with once its data exists: the user's store, where it is all there is,
// always (it makes its data then, as alone); else its first write makes it.
void StackStore::registerClient(const std::string& name) {
  for (std::size_t index = 0; index < impl_->layers.size(); ++index) {
    if (impl_->readable(index)) {
      impl_->layers[index].store->registerClient(name);
    }
  }
}

void StackStore::unregisterClient() {
  for (const Layer& layer : impl_->layers) {
    layer.store->unregisterClient();
  }
}

std::string StackStore::get(Kind kind, const std::string& path, bool& found) {
  Impl::refuseLockKind(kind);
  if (kind == Kind::secret) {
    return impl_->userStore().get(kind, path, found);
  }
  bool locked = false;
  auto [value, giving] = impl_->effective(path, locked);
  found = value.has_value();
  return value ? std::move(*value) : std::string();
}

bool StackStore::set(Kind kind, const std::string& path, const std::string& value) {
  Impl::refuseLockKind(kind);
  impl_->requireUnlocked(kind, path);
  return impl_->userStore().set(kind, path, impl_->checked(kind, path, value));
}

std::vector<std::string> StackStore::list(Kind kind, const std::string& prefix) {
  Impl::refuseLockKind(kind);
  if (kind == Kind::secret) {
    return impl_->userStore().list(kind, prefix);
  }
  std::vector<std::string> paths;
  for (auto& [path, layer] : impl_->effectiveList(prefix)) {
    paths.push_back(std::move(path));
  }
  return paths;
}

bool StackStore::remove(Kind kind, const std::string& path) {
  Impl::refuseLockKind(kind);
  impl_->requireUnlocked(kind, path);
  return impl_->userStore().remove(kind, path);
}

std::size_t StackStore::apply(const std::vector<Write>& writes) {
  std::vector<Write> stored = writes;
  for (Write& write : stored) {
    Impl::refuseLockKind(write.kind);
    impl_->requireUnlocked(write.kind, write.path);
    if (write.value) {
      write.value = impl_->checked(write.kind, write.path, *write.value);
    }
  }
  return impl_->userStore().apply(stored);
}

std::uint64_t StackStore::compact() { return impl_->userStore().compact(); }

// A schema refuses no removal; the user's store removes the prefix as it does alone.
std::size_t StackStore::removePrefix(Kind kind, const std::string& prefix) {
  refuseEmptyPrefix(prefix);
  Impl::refuseLockKind(kind);
  if (kind == Kind::plain) {
    impl_->requireNothingLockedUnder(prefix);
  }
  return impl_->userStore().removePrefix(kind, prefix);
}

bool StackStore::compareAndSet(Kind kind, const std::string& path,
                               const std::optional<std::string>& expected,
                               const std::string& value) {
  Impl::refuseLockKind(kind);
  impl_->requireUnlocked(kind, path);
  return impl_->userStore().compareAndSet(kind, path, expected, impl_->checked(kind, path, value));
}

std::uint64_t StackStore::feedEnd() {
  if (impl_->layers.size() != 1) {
    throw NotSupported(
        "persist: the feed of a stack of several layers has a position for each layer");
  }
  return impl_->userStore().feedEnd();
}

std::vector<Change> StackStore::changesAfter(std::uint64_t position, std::size_t limit,
                                             std::chrono::milliseconds wait) {
  if (impl_->layers.size() != 1) {
    feedEnd();  // raises
  }
  return impl_->userStore().changesAfter(position, limit, wait);
}

std::vector<std::pair<std::string, std::string>> StackStore::places() {
  if (impl_->layers.size() == 1) {
    return impl_->userStore().places();
  }
  std::vector<std::pair<std::string, std::string>> all;
  if (!impl_->profile.empty()) {
    all.emplace_back("profile", impl_->profile);
  }
  for (const Layer& layer : impl_->layers) {
    for (auto& [name, place] : layer.store->places()) {
      all.emplace_back(layer.name + ": " + name, std::move(place));
    }
  }
  return all;
}

Description StackStore::describe() {
  Description description = impl_->userStore().describe();
  if (impl_->layers.size() != 1) {
    description.feed = false;
    for (std::size_t index = 0; index < impl_->layers.size(); ++index) {
      description.exists = description.exists || impl_->readable(index);
    }
  }
  // A schema's defaults are read like a layer's values, wherever they come from.
  description.exists = description.exists || impl_->hasSchemas();
  return description;
}

Origin StackStore::origin(const std::string& path) {
  Origin found;
  auto [value, giving] = impl_->effective(path, found.locked);
  found.value = std::move(value);
  if (giving == schemaDefault) {
    found.layer = impl_->schemas->of(path)->file;
    found.fromSchema = true;
  } else if (giving != none) {
    found.layer = impl_->layers[giving].name;
  }
  return found;
}

std::vector<std::pair<std::string, std::string>> StackStore::listWithOrigin(
    const std::string& prefix) {
  return impl_->effectiveList(prefix);
}

const std::vector<Layer>& StackStore::layers() const { return impl_->layers; }

const Schemas* StackStore::schemas() const { return impl_->schemas.get(); }

bool StackStore::addsNothing() const { return impl_->layers.size() == 1 && !impl_->hasSchemas(); }

const Layer* StackStore::layer(const std::string& name) const {
  for (const Layer& layer : impl_->layers) {
    if (layer.name == name) {
      return &layer;
    }
  }
  return nullptr;
}

StackPosition StackStore::stackFeedEnd() {
  StackPosition position;
  for (std::size_t index = 0; index < impl_->layers.size(); ++index) {
    Store& store = *impl_->layers[index].store;
    position.push_back(impl_->readable(index) && impl_->offered(index).feed ? store.feedEnd() : 0);
  }
  return position;
}

StackFeed StackStore::stackChangesAfter(const StackPosition& from, std::size_t limit,
                                        std::chrono::milliseconds wait) {
  if (from.size() != impl_->layers.size()) {
    throw std::invalid_argument("persist: a position of this stack has " +
                                std::to_string(impl_->layers.size()) + " parts");
  }
  StackFeed feed;
  feed.end = from;
  const std::size_t user = impl_->user;
  if (impl_->layers.size() == 1) {
    impl_->readLayer(user, limit, wait, feed);
    return feed;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool any = false;
    for (std::size_t index = 0; index < impl_->layers.size(); ++index) {
      if (index != user) {
        any = impl_->readLayer(index, limit, std::chrono::milliseconds(0), feed) || any;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::chrono::milliseconds round =
        any ? std::chrono::milliseconds(0)
            : std::max(std::chrono::milliseconds(0), std::min(left, feedRound));
    any = impl_->readLayer(user, limit, round, feed) || any;
    if (any || std::chrono::steady_clock::now() >= deadline) {
      return feed;
    }
  }
}

std::string StackStore::positionText(const StackPosition& position) const {
  if (impl_->layers.size() == 1 && position.size() == 1) {
    return std::to_string(position[0]);
  }
  std::string text;
  for (std::size_t index = 0; index < position.size() && index < impl_->layers.size(); ++index) {
    text +=
        (index > 0 ? "," : "") + impl_->layers[index].name + "=" + std::to_string(position[index]);
  }
  return text;
}

StackPosition StackStore::positionOf(const std::string& text) const {
  const auto number = [&](const std::string& digits) {
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      throw std::invalid_argument("'" + printable(digits) + "' is not a position number");
    }
    return static_cast<std::uint64_t>(std::stoull(digits));
  };
  const std::vector<Layer>& layers = impl_->layers;
  if (layers.size() == 1 && text.find('=') == std::string::npos) {
    return {number(text)};
  }
  StackPosition position;
  std::size_t start = 0;
  for (const Layer& layer : layers) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, end - start);
    const std::string named = layer.name + "=";
    if (!startsWith(part, named)) {
      throw std::invalid_argument("a position of this stack is " +
                                  positionText(StackPosition(layers.size(), 0)) +
                                  " with the numbers a watch printed, each layer in order");
    }
    position.push_back(number(part.substr(named.size())));
    start = end + 1;
    if (start > text.size() && position.size() < layers.size()) {
      throw std::invalid_argument("the position has fewer parts than the stack has layers");
    }
  }
  if (start <= text.size()) {
    throw std::invalid_argument("the position has more parts than the stack has layers");
  }
  return position;
}

}  // namespace persist
