// The list of int listeners the send benchmarks fan out to.
#pragma once

#include <cstdio>
#include <string>

#include "vimo/vimo.h"

namespace vimo_bench {

/// The key of listener `index`: every key of a list has the same length.
inline std::string listenerKey(int index) {
  char key[32];
  std::snprintf(key, sizeof key, "display:/k%06d", index);
  return key;
}

/// `count` int listeners that add what they receive to `sink`; the one of listenerKey(count / 2)
/// is the one a send reaches.
inline vimo::Notifications listeners(int count, int& sink) {
  vimo::Notifications list;
  for (int i = 0; i < count; ++i) {
    list.addNotification(
        vimo::Notification<int>(listenerKey(i), [&sink](int value) { sink += value; }));
  }
  return list;
}

/// A send's loop by hand: every callback of the list called with the key and the value.
inline void sendByHand(const vimo::Notifications& list, const std::string& key,
                       const std::string& value) {
  for (const auto& callback : list.notifications) {
    callback(key, value);
  }
}

}  // namespace vimo_bench
