// Uses the installed library: a write read back, a key type, a listener.
#include <cstdio>
#include <string>

#include "vimo/vimo.h"

int main() {
  vimo::write("consumer:/value", "42");
  int delivered = 0;
  vimo::Notifications changes;
  changes.addNotification(
      vimo::Notification<int>("consumer:/value", [&](int v) { delivered = v; }));
  changes.sendNotifications("consumer:/value", vimo::read("consumer:/value"));
  const bool ok = delivered == 42 && vimo::keyType("consumer:/value") == "consumer";
  vimo::disconnect();
  std::puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
