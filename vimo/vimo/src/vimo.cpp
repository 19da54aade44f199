// The store session, attribute access, key utilities, change notifications and the flat interface.
#include "vimo/vimo.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "assertion/Assertion.h"
#include "persist/Resource.h"
#include "session.h"
#include "spin_recursive_lock.h"
#include "trace/trace.h"

namespace {

// Guards the session flag and the registration calls. Recursive, so that a store or trace
// callback that comes back into the library on the same thread does not block. Built at load;
// its destructor is registered with the library's exit handling, so it is destroyed at unload.
vimo::internal::SpinRecursiveLock sessionLock;
// True while the process is registered as the store client.
bool sessionOpen = false;

constexpr int traceLevel = 1;
constexpr const char* component = "VIMO";

// Writes one level-1 trace record of `message`, if that level is enabled.
void traceRecord(const char* file, int line, const char* function, const char* message) {
  if (trace_enabled(traceLevel) == 0) {
    return;
  }
  kel_trc_log(file, line, function, component, kel_trc_msg(message));
}

// Copies `result` into the caller's buffer: whole with its zero byte if it fits, else cut; the
// last byte is always zero. Nothing is written for a size of 0 or less.
void copyToBuffer(const std::string& result, char* buffer, int size) {
  if (size <= 0) {
    return;
  }
  const std::size_t capacity = static_cast<std::size_t>(size);
  std::memcpy(buffer, result.c_str(), std::min(result.size() + 1, capacity));
  buffer[capacity - 1] = '\0';
}

}  // namespace

using vimo::internal::chkSession;

namespace vimo {

void internal::chkSession() {
  const std::lock_guard<vimo::internal::SpinRecursiveLock> guard(sessionLock);
  if (sessionOpen) {
    return;
  }
  traceRecord(__FILE__, __LINE__, "chkSession", "initialize persist session for vimo");
  Resource::RegisterPersistClient(std::string("vimo"));
  sessionOpen = true;
}

std::string read(const std::string& path) {
  chkSession();
  bool found = false;
  return Resource::getStringAttributeByPathUnconverted(path, found);
}

std::string readSecret(const std::string& path) {
  chkSession();
  bool found = false;
  return Resource::getStringAttributeByPathUnconvertedSecret(path, found);
}

void write(const std::string& path, const std::string& value) {
  chkSession();
  Resource::setStringAttributeByPathUnconverted(path, value);
}

void writeSecret(const std::string& path, const std::string& value) {
  chkSession();
  Resource::setStringAttributeByPathUnconvertedSecret(path, value);
}

void disconnect() {
  traceRecord(__FILE__, __LINE__, "vimo::disconnect", "Disconnect vimo");
  const std::lock_guard<vimo::internal::SpinRecursiveLock> guard(sessionLock);
  if (sessionOpen) {
    traceRecord(__FILE__, __LINE__, "vimo::disconnect", "UnregisterPersistClient vimo");
    Resource::UnregisterPersistClient();
    sessionOpen = false;
  }
}

std::string keyType(const std::string& key) {
  // Each record's message names its check, then the condition that failed.
  const std::string::size_type index = key.find(":/");
  if (index == std::string::npos) {
    Assertion::fatal(component, __FILE__, "vimo::keyType", __LINE__,
                     "Did not find the type in the key: [index != std::string::npos]");
  }
  if (key.find(':', index + 1) != std::string::npos) {
    Assertion::fatal(component, __FILE__, "vimo::keyType", __LINE__,
                     "Invalid key: [key.find(\":\", index + 1) == std::string::npos]");
  }
  return key.substr(0, index);
}

int translateFromEnumString(const std::string&, int) { return 1; }

// ---- Notifications ------------------------------------------------------------------------------

Notifications::Notifications() = default;

Notifications::Notifications(const Notifications& other) = default;

Notifications::Notifications(Notifications&& other) noexcept
    : notifications(std::move(other.notifications)) {
  other.notifications.clear();  // the standard leaves a moved-from vector unspecified
}

Notifications::~Notifications() = default;

Notifications& Notifications::operator=(const Notifications& other) {
  if (this != &other) {
    notifications = other.notifications;
  }
  return *this;
}

Notifications& Notifications::operator=(Notifications&& other) noexcept {
  if (this != &other) {
    std::vector<NotificationCallback>().swap(notifications);  // own entries go first
    notifications.swap(other.notifications);
  }
  return *this;
}

// The parameter is taken by value and copied into the entry, as the interface promises.
void Notifications::addNotification(
    NotificationCallback notification) {  // NOLINT(performance-unnecessary-value-param)
  // The same text on every standard library, and the list stays as it was.
  if (notifications.size() >= notifications.max_size()) {
    throw std::length_error("vector<T> too long");
  }
  notifications.push_back(notification);
}

void Notifications::sendNotifications(const std::string& key, const std::string& value) const {
  for (const NotificationCallback& notification : notifications) {
    notification(key, value);
  }
}

// ---- Notification<T> ----------------------------------------------------------------------------

template <typename T, typename U>
Notification<T, U>::Notification(const std::string& listenedKey,
                                 std::function<void(NotificationValue<T>)> valueCallback)
    : key(listenedKey), callback(std::move(valueCallback)) {}

template <typename T, typename U>
Notification<T, U>::Notification(const Notification& other) = default;

template <typename T, typename U>
Notification<T, U>::Notification(Notification&& other) noexcept
    : key(std::move(other.key)), callback(std::move(other.callback)) {
  // The standard leaves moved-from strings and functions unspecified: empty them.
  other.key.clear();
  other.callback = nullptr;
}

template <typename T, typename U>
Notification<T, U>& Notification<T, U>::operator=(const Notification& other) {
  // Copy both first, so that a failure leaves this listener as it was: never one key's callback
  // under another key. The listener itself needs no copy, and so cannot fail.
  if (this != &other) {
    Notification copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <typename T, typename U>
Notification<T, U>& Notification<T, U>::operator=(Notification&& other) noexcept {
  if (this != &other) {
    // Release the own key and callable here rather than park them in the source, as a plain
    // move assignment of the members may.
    std::string().swap(key);
    key.swap(other.key);
    callback = nullptr;
    callback.swap(other.callback);
  }
  return *this;
}

template <typename T, typename U>
Notification<T, U>::~Notification() = default;

// Each member is instantiated, and exported, on its own: a DLL leaves the inline call operator
// out of its export table when the whole class is instantiated at once.
#define VIMO_INSTANTIATE_NOTIFICATION(T)                                                         \
  template VIMO_EXPORT Notification<T>::Notification(const std::string&,                         \
                                                     std::function<void(NotificationValue<T>)>); \
  template VIMO_EXPORT Notification<T>::Notification(const Notification&);                       \
  template VIMO_EXPORT Notification<T>::Notification(Notification&&) noexcept;                   \
  template VIMO_EXPORT Notification<T>& Notification<T>::operator=(const Notification&);         \
  template VIMO_EXPORT Notification<T>& Notification<T>::operator=(Notification&&) noexcept;     \
  template VIMO_EXPORT Notification<T>::~Notification();                                         \
  template VIMO_EXPORT void Notification<T>::operator()(const std::string&, const std::string&)  \
      const;

VIMO_INSTANTIATE_NOTIFICATION(int)
VIMO_INSTANTIATE_NOTIFICATION(bool)
VIMO_INSTANTIATE_NOTIFICATION(std::string)

}  // namespace vimo

void read(const char* path, char* buffer, int size) {
  chkSession();
  const std::string value = vimo::read(std::string(path));
  copyToBuffer(value, buffer, size);
}

void write(const char* path, const char* value) {
  chkSession();
  const std::string valueText(value);
  const std::string pathText(path);
  vimo::write(pathText, valueText);
}

void keyType(const char* key, char* buffer, int size) {
  const std::string type = vimo::keyType(std::string(key));
  copyToBuffer(type, buffer, size);
}
