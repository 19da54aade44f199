// Random sequences of operations on Notifications lists and Notification listeners (add, copy,
// move, assign, self-assignment, send, nested send) against a plain model of the calls expected.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vimo/vimo.h"

namespace {

// What the model knows of an entry: a probe that logs its id, an empty callback, an int listener
// for key "k<id>" that logs its id, or a probe that sends once more on the list being sent.
struct Entry {
  enum Kind { probe, empty, listener, nesting } kind;
  int id;
};
using Model = std::vector<Entry>;

std::vector<int> calls;                        // ids logged by the callables, in order
const vimo::Notifications* sending = nullptr;  // the list of the outermost send
int depth = 0;

std::string keyOf(int id) { return "k" + std::to_string(id); }

vimo::NotificationCallback callableFor(const Entry& entry) {
  switch (entry.kind) {
    case Entry::probe:
      return [id = entry.id](const std::string&, const std::string&) { calls.push_back(id); };
    case Entry::empty:
      return nullptr;
    case Entry::listener:
      return vimo::Notification<int>(keyOf(entry.id),
                                     [id = entry.id](int) { calls.push_back(id); });
    case Entry::nesting:
      return [id = entry.id](const std::string& key, const std::string& value) {
        calls.push_back(id);
        if (depth == 0) {
          struct Level {
            Level() { ++depth; }
            ~Level() { --depth; }
          } nested;
          sending->sendNotifications(key, value);
        }
      };
  }
  return nullptr;
}

// The calls one pass over `model` makes for `key`; false if it ends at an empty entry.
bool expectPass(const Model& model, const std::string& key, std::vector<int>& expected, int level) {
  for (const Entry& entry : model) {
    switch (entry.kind) {
      case Entry::empty:
        return false;
      case Entry::listener:
        if (keyOf(entry.id) == key) {
          expected.push_back(entry.id);
        }
        break;
      case Entry::probe:
        expected.push_back(entry.id);
        break;
      case Entry::nesting:
        expected.push_back(entry.id);
        if (level == 0 && !expectPass(model, key, expected, 1)) {
          return false;
        }
        break;
    }
  }
  return true;
}

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t slots = 3;
  constexpr std::size_t maxEntries = 32;
  std::vector<std::unique_ptr<vimo::Notifications>> lists;
  std::vector<Model> models(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    lists.push_back(std::make_unique<vimo::Notifications>());
  }
  // Two listeners, modelled as (key id, callback id or -1 for empty; key id -1 for the empty key).
  std::vector<vimo::Notification<int>> listeners;
  std::vector<std::pair<int, int>> listenerModels;
  for (int i = 0; i < 2; ++i) {
    listeners.emplace_back(keyOf(i), [i](int) { calls.push_back(100 + i); });
    listenerModels.emplace_back(i, 100 + i);
  }
  int nextId = 0;

  for (std::size_t at = 0; at + 1 < size; at += 2) {
    const unsigned op = data[at] % 13;
    const std::size_t a = data[at + 1] % slots;
    const std::size_t b = (data[at + 1] / slots) % slots;
    const int key = (data[at + 1] / 9) % 4;
    vimo::Notifications& list = *lists[a];
    switch (op) {
      case 0:
      case 1:
      case 2:
      case 3:
        if (models[a].size() < maxEntries) {
          const Entry entry{static_cast<Entry::Kind>(op), nextId++};
          list.addNotification(callableFor(entry));
          models[a].push_back(entry);
        }
        break;
      case 4:
        lists[b] = std::make_unique<vimo::Notifications>(*lists[a]);
        models[b] = models[a];
        break;
      case 5:
        lists[b] = std::make_unique<vimo::Notifications>(std::move(*lists[a]));
        models[b] = std::exchange(models[a], Model());
        break;
      case 6:
        *lists[b] = *lists[a];
        models[b] = models[a];
        break;
      case 7:
        *lists[b] = std::move(*lists[a]);  // a == b: a self-assignment, which changes nothing
        if (a != b) {
          models[b] = std::exchange(models[a], Model());
        }
        break;
      case 8: {
        vimo::Notifications& self = list;
        list = self;
        list = std::move(self);
        break;
      }
      case 9: {
        calls.clear();
        sending = &list;
        std::vector<int> expected;
        const bool completes = expectPass(models[a], keyOf(key), expected, 0);
        bool completed = true;
        try {
          list.sendNotifications(keyOf(key), "1");
        } catch (const std::bad_function_call&) {
          completed = false;
        }
        check(completed == completes && calls == expected);
        break;
      }
      case 10:
        listeners[a % 2] = listeners[b % 2];
        listenerModels[a % 2] = listenerModels[b % 2];
        break;
      case 11:
        listeners[a % 2] = std::move(listeners[b % 2]);
        if (a % 2 != b % 2) {
          listenerModels[a % 2] = std::exchange(listenerModels[b % 2], {-1, -1});
        }
        break;
      case 12: {
        calls.clear();
        const auto [keyId, callbackId] = listenerModels[a % 2];
        const std::string given = key == 3 ? std::string() : keyOf(key);
        const bool matches = keyId == -1 ? given.empty() : given == keyOf(keyId);
        bool raised = false;
        try {
          listeners[a % 2](given, "7");
        } catch (const std::bad_function_call&) {
          raised = true;
        }
        check(raised == (matches && callbackId == -1));
        check(calls ==
              (matches && callbackId != -1 ? std::vector<int>{callbackId} : std::vector<int>{}));
        break;
      }
    }
  }
  return 0;
}
