// The store session, attribute access, key utilities and the flat interface.
#include "vimo/vimo.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "assertion/Assertion.h"
#include "persist/Resource.h"
#include "trace/trace.h"

namespace {

// Guards the session flag and the registration calls. Recursive, so that a store or trace
// callback that comes back into the library on the same thread does not block.
std::recursive_mutex sessionLock;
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

// Opens the store session unless it is open.
void chkSession() {
  const std::lock_guard<std::recursive_mutex> guard(sessionLock);
  if (sessionOpen) {
    return;
  }
  traceRecord(__FILE__, __LINE__, "chkSession", "initialize persist session for vimo");
  Resource::RegisterPersistClient(std::string("vimo"));
  sessionOpen = true;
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

// Hands a broken key to the assertion library. The message is the check's text, then ": [", the
// text of the condition and "]", assembled at compile time so that reporting cannot fail.
#define VIMO_KEY_CHECK(condition, text)                                                          \
  if (!(condition)) {                                                                            \
    Assertion::fatal(component, __FILE__, "vimo::keyType", __LINE__, text ": [" #condition "]"); \
  }

namespace vimo {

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
  const std::lock_guard<std::recursive_mutex> guard(sessionLock);
  if (sessionOpen) {
    traceRecord(__FILE__, __LINE__, "vimo::disconnect", "UnregisterPersistClient vimo");
    Resource::UnregisterPersistClient();
    sessionOpen = false;
  }
}

std::string keyType(const std::string& key) {
  const std::string::size_type index = key.find(":/");
  VIMO_KEY_CHECK(index != std::string::npos, "Did not find the type in the key")
  // The condition's own text is the record's message, so it keeps the string overload of find.
  VIMO_KEY_CHECK(key.find(":", index + 1) == std::string::npos,  // NOLINT(*-faster-string-find)
                 "Invalid key")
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

namespace {

// Reads a decimal number as strtol does with base 10, in place and without a locale: white
// space, one sign, the longest run of digits; 0 where there is none. Clamped to 32 bits.
int decimalPrefix(const char* text) {
  constexpr long long upper = std::numeric_limits<int>::max();
  constexpr long long lower = std::numeric_limits<int>::min();
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') {
    ++text;
  }
  const long long limit = negative ? -lower : upper;
  long long magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (magnitude < limit) {  // beyond the limit the result stays clamped
      magnitude = std::min(magnitude * 10 + (*text - '0'), limit);
    }
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

void deliver(const std::function<void(int)>& callback, const std::string& value) {
  callback(decimalPrefix(value.c_str()));
}

void deliver(const std::function<void(bool)>& callback, const std::string& value) {
  callback(translateFromEnumString(value, 2) == 1);
}

void deliver(const std::function<void(const std::string&)>& callback, const std::string& value) {
  callback(value);
}

}  // namespace

template <typename T, typename U>
Notification<T, U>::Notification(const std::string& listenedKey,
                                 std::function<void(Value)> valueCallback)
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
  // under another key.
  Notification copy(other);
  *this = std::move(copy);
  return *this;
}

template <typename T, typename U>
Notification<T, U>& Notification<T, U>::operator=(Notification&& other) noexcept {
  if (this != &other) {
    key = std::move(other.key);
    callback = std::move(other.callback);
    other.key.clear();
    other.callback = nullptr;
  }
  return *this;
}

template <typename T, typename U>
Notification<T, U>::~Notification() = default;

template <typename T, typename U>
void Notification<T, U>::operator()(const std::string& givenKey, const std::string& value) const {
  if (givenKey.size() != key.size() ||
      std::char_traits<char>::compare(givenKey.data(), key.data(), key.size()) != 0) {
    return;
  }
  deliver(callback, value);
}

template class Notification<int>;
template class Notification<bool>;
template class Notification<std::string>;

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
