// SPDX-License-Identifier: MIT
// The C interface: each call checks its arguments, goes to the process-wide store (the one that
// Resource, and so the C++ library, forwards to) and answers with a status, never an exception.
#include "vimo/vimo_c.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_guard.h"
#include "persist/store.h"

namespace {

using vimo_c::guarded;
using vimo_c::refuse;

// Whether a pointer and its size describe bytes: NULL goes with a size of 0 alone.
bool described(const void* pointer, std::size_t size) { return pointer != nullptr || size == 0; }

vimo_status refuseNull(const char* function) {
  return refuse(VIMO_BAD_ARGUMENT,
                (std::string(function) + ": a NULL pointer with a size other than 0").c_str());
}

std::string bytes(const char* data, std::size_t size) {
  return size == 0 ? std::string() : std::string(data, size);
}

// Overwrites the bytes of `text` in a way that the compiler cannot leave out as a dead store.
void wipe(std::string& text) noexcept {
  volatile char* byte = text.data();
  for (std::size_t index = 0; index < text.size(); ++index) {
    byte[index] = '\0';
  }
}

// A value that is wiped when it goes: the copies of secrets that this library makes. An
// aggregate, so that the string a store returns is built in place, never moved out of a copy
// that would keep its bytes.
struct Wiped {
  std::string text;
  ~Wiped() { wipe(text); }
};

std::shared_ptr<persist::Store> store() { return persist::currentStore(); }

vimo_status get(const char* function, persist::Kind kind, const char* path, std::size_t path_size,
                char* buffer, std::size_t buffer_size, std::size_t* value_size) {
  return guarded([&] {
    if (value_size == nullptr) {
      return refuse(VIMO_BAD_ARGUMENT, (std::string(function) + ": value_size is NULL").c_str());
    }
    *value_size = 0;
    if (!described(path, path_size) || !described(buffer, buffer_size)) {
      return refuseNull(function);
    }
    bool found = false;
    // Plain values are wiped too: one way for both kinds.
    const Wiped value{store()->get(kind, bytes(path, path_size), found)};
    if (!found) {
      return refuse(VIMO_NOT_FOUND, (std::string(function) + ": no attribute at the path").c_str());
    }
    *value_size = value.text.size();
    if (value.text.size() > buffer_size) {
      return refuse(VIMO_TOO_SMALL,
                    (std::string(function) + ": the buffer is smaller than the value, whose size "
                                             "value_size holds")
                        .c_str());
    }
    std::copy(value.text.begin(), value.text.end(), buffer);  // no terminating zero: bytes
    return VIMO_OK;
  });
}

vimo_status set(const char* function, persist::Kind kind, const char* path, std::size_t path_size,
                const char* value, std::size_t value_size) {
  return guarded([&] {
    if (!described(path, path_size) || !described(value, value_size)) {
      return refuseNull(function);
    }
    const Wiped copy{bytes(value, value_size)};
    if (!store()->set(kind, bytes(path, path_size), copy.text)) {
      return refuse(VIMO_STORE_ERROR,
                    (std::string(function) + ": the store did not store the value").c_str());
    }
    return VIMO_OK;
  });
}

vimo_kind kindOf(persist::Kind kind) {
  switch (kind) {
    case persist::Kind::secret:
      return VIMO_KIND_SECRET;
    case persist::Kind::lock:
      return VIMO_KIND_LOCK;
    case persist::Kind::plain:
      break;
  }
  return VIMO_KIND_PLAIN;
}

}  // namespace

vimo_status VIMO_CALL vimo_get(const char* path, size_t path_size, char* buffer, size_t buffer_size,
                               size_t* value_size) {
  return get("vimo_get", persist::Kind::plain, path, path_size, buffer, buffer_size, value_size);
}

vimo_status VIMO_CALL vimo_get_secret(const char* path, size_t path_size, char* buffer,
                                      size_t buffer_size, size_t* value_size) {
  return get("vimo_get_secret", persist::Kind::secret, path, path_size, buffer, buffer_size,
             value_size);
}

vimo_status VIMO_CALL vimo_set(const char* path, size_t path_size, const char* value,
                               size_t value_size) {
  return set("vimo_set", persist::Kind::plain, path, path_size, value, value_size);
}

vimo_status VIMO_CALL vimo_set_secret(const char* path, size_t path_size, const char* value,
                                      size_t value_size) {
  return set("vimo_set_secret", persist::Kind::secret, path, path_size, value, value_size);
}

vimo_status VIMO_CALL vimo_remove(const char* path, size_t path_size) {
  return guarded([&] {
    if (!described(path, path_size)) {
      return refuseNull("vimo_remove");
    }
    if (!store()->remove(persist::Kind::plain, bytes(path, path_size))) {
      return refuse(VIMO_NOT_FOUND, "vimo_remove: no attribute at the path");
    }
    return VIMO_OK;
  });
}

vimo_status VIMO_CALL vimo_compare_and_set(const char* path, size_t path_size, const char* expected,
                                           size_t expected_size, int expect_missing,
                                           const char* value, size_t value_size) {
  return guarded([&] {
    if (!described(path, path_size) || !described(expected, expected_size) ||
        !described(value, value_size)) {
      return refuseNull("vimo_compare_and_set");
    }
    if (expect_missing != 0 && expected_size != 0) {
      return refuse(VIMO_BAD_ARGUMENT,
                    "vimo_compare_and_set: expected bytes given with expect_missing");
    }
    std::optional<std::string> condition;
    if (expect_missing == 0) {
      condition = bytes(expected, expected_size);
    }
    if (!store()->compareAndSet(persist::Kind::plain, bytes(path, path_size), condition,
                                bytes(value, value_size))) {
      return refuse(VIMO_CONDITION_FAILED,
                    expect_missing != 0
                        ? "vimo_compare_and_set: the attribute exists"
                        : "vimo_compare_and_set: the attribute is missing or holds another value");
    }
    return VIMO_OK;
  });
}

vimo_status VIMO_CALL vimo_list(const char* prefix, size_t prefix_size, vimo_list_callback callback,
                                void* user) {
  return guarded([&] {
    if (!described(prefix, prefix_size)) {
      return refuseNull("vimo_list");
    }
    if (callback == nullptr) {
      return refuse(VIMO_BAD_ARGUMENT, "vimo_list: the callback is NULL");
    }
    for (const std::string& path :
         store()->list(persist::Kind::plain, bytes(prefix, prefix_size))) {
      if (callback(user, path.data(), path.size()) != 0) {
        break;
      }
    }
    return VIMO_OK;
  });
}

vimo_status VIMO_CALL vimo_feed_end(uint64_t* position) {
  return guarded([&] {
    if (position == nullptr) {
      return refuse(VIMO_BAD_ARGUMENT, "vimo_feed_end: the position is NULL");
    }
    *position = store()->feedEnd();
    return VIMO_OK;
  });
}

vimo_status VIMO_CALL vimo_changes_after(uint64_t position, size_t limit,
                                         uint32_t wait_milliseconds, vimo_change_callback callback,
                                         void* user) {
  return guarded([&] {
    if (callback == nullptr) {
      return refuse(VIMO_BAD_ARGUMENT, "vimo_changes_after: the callback is NULL");
    }
    if (limit == 0) {
      return refuse(VIMO_BAD_ARGUMENT, "vimo_changes_after: a limit of 0 asks for nothing");
    }
    const std::vector<persist::Change> changes =
        store()->changesAfter(position, limit, std::chrono::milliseconds(wait_milliseconds));
    for (const persist::Change& change : changes) {
      if (callback(user, change.position, kindOf(change.kind), change.removed ? 1 : 0,
                   change.path.data(), change.path.size(), change.value.data(),
                   change.value.size()) != 0) {
        break;
      }
    }
    return VIMO_OK;
  });
}

const char* VIMO_CALL vimo_last_error(void) { return vimo_c::lastError(); }
